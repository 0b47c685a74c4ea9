#include "testzip.h"

#include "testfiles.h"

#include <QFile>

#include <zlib.h>

namespace {

constexpr qint64 kMebibyte = 1024 * 1024;

struct RawEntry {
    QByteArray name;
    quint32 crc = 0;
    qint64 size = 0;
    QByteArray deflated;  // a raw deflate stream; empty for a folder
};

void putLittleEndian(QByteArray &out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char(value >> (8 * i)));
}

// Deflates input as one part of a raw stream (flush: Z_FULL_FLUSH keeps the
// stream open and forgets the history, Z_FINISH ends it).
QByteArray deflatePart(z_stream &stream, const QByteArray &input, int flush)
{
    QByteArray out(qsizetype(deflateBound(&stream, uLong(input.size())) + 64), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, flush);
    out.truncate(out.size() - qsizetype(stream.avail_out));
    return out;
}

RawEntry deflatedEntry(const QByteArray &name, const QByteArray &data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    RawEntry entry{name, quint32(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size()))),
                   data.size(), deflatePart(stream, data, Z_FINISH)};
    deflateEnd(&stream);
    return entry;
}

// After a full flush the compressor starts afresh, so every MiB of zeros
// deflates to the same bytes: one such part repeated, then an empty final
// block, is a valid stream of any number of MiB.
RawEntry zerosEntry(const QByteArray &name, int mebibytes)
{
    const QByteArray zeros(kMebibyte, '\0');
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const QByteArray part = deflatePart(stream, zeros, Z_FULL_FLUSH);
    const QByteArray end = deflatePart(stream, QByteArray(), Z_FINISH);
    deflateEnd(&stream);
    const uLong partCrc = crc32_z(0, reinterpret_cast<const Bytef *>(zeros.constData()), size_t(zeros.size()));
    uLong crc = crc32_z(0, nullptr, 0);
    for (int i = 0; i < mebibytes; ++i)
        crc = crc32_combine(crc, partCrc, kMebibyte);
    return {name, quint32(crc), mebibytes * kMebibyte, part.repeated(mebibytes) + end};
}

// The zip format's headers for entries below 4 GiB, no data descriptors.
QByteArray zipOf(const QList<RawEntry> &entries)
{
    QByteArray zip;
    QByteArray directory;
    for (const RawEntry &entry : entries) {
        const bool isFolder = entry.name.endsWith('/');
        const auto common = [&](QByteArray &out) {
            putLittleEndian(out, 20, 2);                    // version needed: deflate
            putLittleEndian(out, 0x0800, 2);                // names in UTF-8
            putLittleEndian(out, isFolder ? 0 : 8, 2);      // stored (empty) or deflated
            putLittleEndian(out, 0, 2);                     // time
            putLittleEndian(out, 0x21, 2);                  // date: 1980-01-01
            putLittleEndian(out, entry.crc, 4);
            putLittleEndian(out, quint64(entry.deflated.size()), 4);
            putLittleEndian(out, quint64(entry.size), 4);
            putLittleEndian(out, quint64(entry.name.size()), 2);
            putLittleEndian(out, 0, 2);                     // extra field
        };
        const qsizetype offset = zip.size();
        putLittleEndian(zip, 0x04034b50, 4);
        common(zip);
        zip += entry.name + entry.deflated;

        putLittleEndian(directory, 0x02014b50, 4);
        putLittleEndian(directory, 20, 2);                  // made by
        common(directory);
        putLittleEndian(directory, 0, 2 + 2 + 2);           // comment, disk, internal attributes
        putLittleEndian(directory, isFolder ? 0x10 : 0, 4); // external attributes
        putLittleEndian(directory, quint64(offset), 4);
        directory += entry.name;
    }
    const qsizetype directoryOffset = zip.size();
    zip += directory;
    putLittleEndian(zip, 0x06054b50, 4);
    putLittleEndian(zip, 0, 2 + 2);
    putLittleEndian(zip, quint64(entries.size()), 2);
    putLittleEndian(zip, quint64(entries.size()), 2);
    putLittleEndian(zip, quint64(directory.size()), 4);
    putLittleEndian(zip, quint64(directoryOffset), 4);
    putLittleEndian(zip, 0, 2);
    return zip;
}

} // namespace

QString makeZip(const QString &path, const QList<ZipMember> &members)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        return QStringLiteral("zip_open failed with %1").arg(code);
    const auto failure = [archive] {
        const QString error = QString::fromLocal8Bit(zip_strerror(archive));
        zip_discard(archive);
        return error;
    };
    for (const ZipMember &member : members) {
        if (member.name.endsWith('/')) {
            if (zip_dir_add(archive, member.name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                return failure();
            continue;
        }
        zip_source_t *source = zip_source_buffer(archive, member.data.constData(), zip_uint64_t(member.data.size()), 0);
        const zip_int64_t index = source ? zip_file_add(archive, member.name.constData(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0)
            zip_source_free(source);
        if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), member.method, 0) != 0)
            return failure();
    }
    // The buffers above must live until the archive is written here.
    return zip_close(archive) == 0 ? QString() : failure();
}

QByteArray zipFileBytes(const QString &scratchPath, const QList<ZipMember> &members)
{
    return makeZip(scratchPath, members).isEmpty() ? readFile(scratchPath) : QByteArray();
}

QString makeZipWithZeros(const QString &path, const QList<ZipMember> &members, const QByteArray &zerosName,
                         int zeroMebibytes)
{
    if (qint64(zeroMebibytes) * kMebibyte >= (qint64(1) << 32))
        return QStringLiteral("a member of 4 GiB or more needs zip64, which this writer does not make");
    QList<RawEntry> entries;
    for (const ZipMember &member : members)
        entries << (member.name.endsWith('/') ? RawEntry{member.name, 0, 0, {}} : deflatedEntry(member.name, member.data));
    entries << zerosEntry(zerosName, zeroMebibytes);
    return writeFile(path, zipOf(entries)) ? QString() : QStringLiteral("cannot write %1").arg(path);
}

QString makeBaseArchive(const QString &path, const QStringList &markers, const QList<ZipMember> &extra)
{
    QList<ZipMember> members;
    for (const QString &marker : markers)
        members.append({marker.toUtf8(), marker.toUtf8()});
    return makeZip(path, members + extra);
}
