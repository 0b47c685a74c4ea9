#include "controlfile.h"

#include "errors.h"

#include <QCryptographicHash>
#include <QIODevice>
#include <QLocale>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The header of a control file made for a pack is a few hundred bytes.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr qint64 kMinBlockSize = 512;
// Far beyond any file the launcher fetches, and far from overflowing offsets.
constexpr qint64 kMaxLength = qint64(1) << 50;

[[noreturn]] void refuse(const QString &why)
{
    throw UpdateError(QStringLiteral("control file refused: %1").arg(why));
}

bool isPowerOfTwo(qint64 value) { return value > 0 && (value & (value - 1)) == 0; }

qint64 parseCount(const QByteArray &text, qint64 min, qint64 max, const char *what)
{
    const bool digitsOnly = !text.isEmpty() && text.size() <= 18
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const qint64 value = digitsOnly ? text.toLongLong() : -1;
    if (value < min || value > max)
        refuse(QStringLiteral("%1 \"%2\"").arg(QLatin1String(what), QString::fromLatin1(text.left(40))));
    return value;
}

HashLengths parseHashLengths(const QByteArray &text)
{
    const QList<QByteArray> parts = text.split(',');
    if (parts.size() != 3)
        refuse(QStringLiteral("Hash-Lengths \"%1\"").arg(QString::fromLatin1(text.left(40))));
    // The limits a matcher can work with: one or two blocks in sequence, a
    // rolling sum of at most its 4 bytes, and enough of the MD4 to mean something.
    return {int(parseCount(parts[0], 1, 2, "Hash-Lengths")), int(parseCount(parts[1], 1, 4, "Hash-Lengths")),
            int(parseCount(parts[2], 3, 16, "Hash-Lengths"))};
}

bool isLowerHex40(const QByteArray &text)
{
    return text.size() == 40
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

quint32 ControlFile::storedRsum(qint64 block) const
{
    const auto *record = reinterpret_cast<const uchar *>(blockSums.constData()) + block * recordBytes();
    quint32 value = 0;
    for (int i = 0; i < hashLengths.rsumBytes; ++i)
        value = value << 8 | record[i];
    return value;
}

QByteArrayView ControlFile::storedChecksum(qint64 block) const
{
    return QByteArrayView(blockSums.constData() + block * recordBytes() + hashLengths.rsumBytes,
                          hashLengths.checksumBytes);
}

RollingSum RollingSum::of(const uchar *data, qint64 size)
{
    quint32 a = 0, b = 0;
    for (qint64 i = 0; i < size; ++i) {
        a += data[i];
        b += quint32(size - i) * data[i];
    }
    return {quint16(a), quint16(b)};
}

qint64 defaultBlockSize(qint64 length)
{
    return length < 100000000 ? 2048 : 4096;
}

HashLengths defaultHashLengths(qint64 length, qint64 blockSize)
{
    // Enough bits that a false match among all block positions is unlikely,
    // split over the blocks that must match in sequence. Written with natural
    // logarithms as zsyncmake computes it, so results agree at the rounding edges.
    const double ln2 = std::log(2.0);
    const double len = double(length);
    const int seq = length > blockSize ? 2 : 1;
    const double blocksPlusOne = 1.0 + double(length / blockSize);
    int rsum = int(std::ceil(((std::log(len) + std::log(double(blockSize))) / ln2 - 8.6) / seq / 8));
    rsum = std::clamp(rsum, 2, 4);
    int checksum = int(std::ceil((20 + (std::log(len) + std::log(blocksPlusOne)) / ln2) / seq / 8));
    const int atLeast = int((7.9 + (20 + std::log(blocksPlusOne) / ln2)) / 8);
    checksum = std::min(std::max(checksum, atLeast), 16);
    return {seq, rsum, checksum};
}

QByteArray mtimeText(const QDateTime &time)
{
    return QLocale::c()
        .toString(time.toTimeZone(QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss '+0000'"))
        .toLatin1();
}

ControlFile makeControlFile(QIODevice &in, qint64 length, qint64 blockSize)
{
    ControlFile control;
    control.length = length;
    control.blockSize = blockSize > 0 ? blockSize : defaultBlockSize(length);
    control.hashLengths = defaultHashLengths(length, control.blockSize);
    control.blockSums.reserve(control.blockCount() * control.recordBytes());

    QCryptographicHash sha1(QCryptographicHash::Sha1);
    QCryptographicHash md4(QCryptographicHash::Md4);
    std::vector<uchar> block(size_t(control.blockSize));
    for (qint64 done = 0; done < length;) {
        const qint64 want = std::min(control.blockSize, length - done);
        if (in.read(reinterpret_cast<char *>(block.data()), want) != want)
            throw UpdateError(QStringLiteral("read error while summing blocks: %1").arg(in.errorString()));
        sha1.addData(QByteArrayView(block.data(), want));
        // The last block is summed padded with zeros to a whole block.
        std::fill(block.begin() + want, block.end(), uchar(0));
        const quint32 rsum = RollingSum::of(block.data(), control.blockSize).packed();
        for (int i = control.hashLengths.rsumBytes - 1; i >= 0; --i)
            control.blockSums.append(char(rsum >> (8 * i)));
        md4.reset();
        md4.addData(QByteArrayView(block.data(), qsizetype(block.size())));
        control.blockSums.append(md4.resultView().first(control.hashLengths.checksumBytes));
        done += want;
    }
    control.sha1 = sha1.result().toHex();
    return control;
}

QByteArray writeControlFile(const ControlFile &control)
{
    QByteArray out;
    const auto header = [&out](const char *key, const QByteArray &value) {
        out += key;
        out += ": ";
        out += value;
        out += '\n';
    };
    header("zsync", control.version);
    if (!control.filename.isEmpty())
        header("Filename", control.filename);
    if (!control.mtime.isEmpty())
        header("MTime", control.mtime);
    header("Blocksize", QByteArray::number(control.blockSize));
    header("Length", QByteArray::number(control.length));
    const HashLengths &h = control.hashLengths;
    header("Hash-Lengths", QByteArray::number(h.seqMatches) + ',' + QByteArray::number(h.rsumBytes) + ','
                               + QByteArray::number(h.checksumBytes));
    for (const QByteArray &url : control.urls)
        header("URL", url);
    header("SHA-1", control.sha1);
    out += '\n';
    out += control.blockSums;
    return out;
}

namespace {

// What the header lines read so far said, beyond the fields of ControlFile.
struct HeaderSeen {
    bool blockSize = false;
    bool length = false;
    bool hashLengths = false;
    QList<QByteArray> unknown;  // keys the reader does not know, in order
    QSet<QByteArray> safe;      // keys a Safe header allows it to ignore
};

void readHeaderField(const QByteArray &key, const QByteArray &value, ControlFile &control, HeaderSeen &seen)
{
    if (key == "zsync") {
        control.version = value;
    } else if (key == "Filename") {
        control.filename = value;
    } else if (key == "MTime") {
        control.mtime = value;
    } else if (key == "Blocksize") {
        control.blockSize = parseCount(value, kMinBlockSize, kMaxControlBlockSize, "Blocksize");
        if (!isPowerOfTwo(control.blockSize))
            refuse(QStringLiteral("Blocksize %1 is not a power of two").arg(control.blockSize));
        seen.blockSize = true;
    } else if (key == "Length") {
        control.length = parseCount(value, 1, kMaxLength, "Length");
        seen.length = true;
    } else if (key == "Hash-Lengths") {
        control.hashLengths = parseHashLengths(value);
        seen.hashLengths = true;
    } else if (key == "URL") {
        control.urls.append(value);
    } else if (key == "SHA-1") {
        control.sha1 = value.toLower();
        if (!isLowerHex40(control.sha1))
            refuse(QStringLiteral("SHA-1 \"%1\"").arg(QString::fromLatin1(value.left(40))));
    } else if (key == "Safe") {
        for (const QByteArray &name : value.split(' '))
            if (!name.isEmpty())
                seen.safe.insert(name);
    } else {
        seen.unknown.append(key);
    }
}

} // namespace

ControlFile readControlFile(const QByteArray &data)
{
    const qsizetype headerEnd = data.indexOf("\n\n");
    if (headerEnd < 0 || headerEnd > kMaxHeaderBytes)
        refuse(QStringLiteral("no header end within %1 bytes").arg(kMaxHeaderBytes));

    ControlFile control;
    control.version.clear();
    HeaderSeen seen;
    for (const QByteArray &rawLine : data.left(headerEnd).split('\n')) {
        const QByteArray line = rawLine.endsWith('\r') ? rawLine.chopped(1) : rawLine;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            refuse(QStringLiteral("header line \"%1\"").arg(QString::fromLatin1(line.left(40))));
        readHeaderField(line.left(colon), line.mid(colon + 1).trimmed(), control, seen);
    }
    for (const QByteArray &key : std::as_const(seen.unknown))
        if (!seen.safe.contains(key))
            refuse(QStringLiteral("unsupported header %1").arg(QString::fromLatin1(key.left(40))));
    if (control.version.isEmpty() || !seen.blockSize || !seen.length || !seen.hashLengths || control.sha1.isEmpty())
        refuse(QStringLiteral("a required header is missing"));

    control.blockSums = data.mid(headerEnd + 2);
    if (control.blockSums.size() != control.blockCount() * control.recordBytes())
        refuse(QStringLiteral("block table of %1 bytes for %2 blocks")
                   .arg(control.blockSums.size())
                   .arg(control.blockCount()));
    return control;
}
