#include "patchwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QThread>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace {

// One frame to make: a patch from an old file, or a compressed copy.
struct FrameJob {
    size_t file = 0;  // index into files and listed
    QString oldPath;  // empty: a compressed copy
};

struct FrameMade {
    std::optional<PatchOffer> offer;  // absent: not worth it, made by another job, or a problem
    QString problem;
    bool reused = false;
};

// The frame files the run's jobs make. Two earlier releases holding the same
// old version make the same frame: one job writes and reads it, the other
// leaves it alone (its line would be a repeat anyway). Without that, Windows
// refuses to commit a frame over the one another thread has mapped.
class FrameClaims
{
public:
    bool claim(const QString &path)
    {
        const std::lock_guard lock(m_mutex);
        if (m_paths.contains(path))
            return false;
        m_paths.insert(path);
        return true;
    }

private:
    std::mutex m_mutex;
    QSet<QString> m_paths;
};

QString hexOf(QCryptographicHash &hash)
{
    return QString::fromLatin1(hash.result().toHex());
}

// The bytes of a file, mapped; empty for an empty file.
class MappedFile
{
public:
    explicit MappedFile(const QString &path) : m_file(path) {}
    bool open()
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return false;
        if (m_file.size() == 0)
            return true;
        m_bytes = m_file.map(0, m_file.size());
        return m_bytes != nullptr;
    }
    QByteArrayView bytes() const { return m_bytes ? QByteArrayView(m_bytes, m_file.size()) : QByteArrayView(); }
    QString errorString() const { return m_file.errorString(); }

private:
    QFile m_file;
    uchar *m_bytes = nullptr;
};

QString md5Of(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Length and digests of a frame file.
std::optional<PatchOffer> describeFrame(const QString &path, const QString &from, QString &problem)
{
    MappedFile frame(path);
    if (!frame.open()) {
        problem = frame.errorString();
        return std::nullopt;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    md5.addData(frame.bytes());
    sha256.addData(frame.bytes());
    return PatchOffer{from, frame.bytes().size(), hexOf(md5), hexOf(sha256)};
}

FrameMade makeFrame(const PatchRequest &request, const FrameJob &job, const ClientFile &file, const FileFacts &facts,
                    FrameClaims &claims)
{
    FrameMade made;
    MappedFile source(file.path);
    if (!source.open())
        return {std::nullopt, source.errorString(), false};
    MappedFile reference(job.oldPath);
    QString from;
    if (!job.oldPath.isEmpty()) {
        if (!reference.open())
            return {std::nullopt, QStringLiteral("%1: %2").arg(job.oldPath, reference.errorString()), false};
        from = md5Of(reference.bytes());
        // Nothing to patch: the same content, or nothing to patch from.
        if (from == facts.digest || reference.bytes().isEmpty())
            return made;
    }
    const QString path = QDir(request.patchFolder).filePath(patchFileName(facts.digest, from));
    if (!claims.claim(path))
        return made;
    const qint64 worthBelow = from.isEmpty() ? facts.length * kCompressedWorthPercent / 100 : facts.length;
    if (!QFileInfo(path).isFile()) {
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return {std::nullopt, QStringLiteral("%1: %2").arg(path, out.errorString()), false};
        if (const std::optional<QString> problem = encodePatch(reference.bytes(), source.bytes(), out,
                                                               request.encoding))
            return {std::nullopt, QStringLiteral("%1: %2").arg(path, *problem), false};
        // Not worth its bytes: not written at all.
        if (out.size() >= worthBelow) {
            out.cancelWriting();
            return made;
        }
        if (!out.commit())
            return {std::nullopt, QStringLiteral("%1: %2").arg(path, out.errorString()), false};
    } else {
        made.reused = true;
    }
    made.offer = describeFrame(path, from, made.problem);
    if (made.offer && made.offer->length >= worthBelow)
        made.offer.reset();
    return made;
}

// The bytes every frame job reads (its new file, and its old one).
qint64 jobBytes(const FrameJob &job, const FileFacts &facts)
{
    return facts.length + (job.oldPath.isEmpty() ? 0 : QFileInfo(job.oldPath).size());
}

} // namespace

PatchesMade makePatches(const PatchRequest &request, const std::vector<ClientFile> &files,
                        const std::vector<ListLine> &listed, const HashProgress &progress)
{
    PatchesMade result;
    if (request.fromFolders.isEmpty() && !request.compress)
        return result;
    if (!QDir().mkpath(request.patchFolder)) {
        result.problems.push_back({request.patchFolder, QStringLiteral("cannot make the folder")});
        return result;
    }
    std::vector<FrameJob> jobs;
    qint64 bytesTotal = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (listed[i].facts.length == 0)
            continue;
        for (const QString &folder : request.fromFolders) {
            const QString old = QDir(folder).filePath(files[i].name);
            if (QFileInfo(old).isFile())
                jobs.push_back({i, old});
        }
        if (request.compress)
            jobs.push_back({i, QString()});
    }
    for (const FrameJob &job : jobs)
        bytesTotal += jobBytes(job, listed[job.file].facts);

    std::vector<FrameMade> made(jobs.size());
    FrameClaims claims;
    std::atomic<qsizetype> done{0};
    std::atomic<qint64> bytesDone{0};
    const auto report = [&] {
        if (progress)
            progress(done, qsizetype(jobs.size()), bytesDone, bytesTotal);
    };
    const int threads = std::min(request.threads > 0 ? request.threads : QThread::idealThreadCount(),
                                 kMaxPatchThreads);
    runInParallel(qsizetype(jobs.size()), threads, [&](qsizetype i) {
        const FrameJob &job = jobs[size_t(i)];
        made[size_t(i)] = makeFrame(request, job, files[job.file], listed[job.file].facts, claims);
        bytesDone += jobBytes(job, listed[job.file].facts);
        ++done;
    }, report);
    report();

    for (size_t i = 0; i < jobs.size(); ++i) {
        const QString &name = files[jobs[i].file].name;
        if (!made[i].problem.isEmpty()) {
            result.problems.push_back({name, made[i].problem});
            continue;
        }
        if (!made[i].offer)
            continue;
        // Two earlier releases holding the same old content make one patch.
        const bool repeated = std::any_of(result.lines.cbegin(), result.lines.cend(), [&](const PatchLine &line) {
            return line.name == name && line.offer.from == made[i].offer->from;
        });
        if (repeated)
            continue;
        result.lines.push_back({name, *made[i].offer});
        result.frameBytes += made[i].offer->length;
        result.reused += made[i].reused ? 1 : 0;
    }
    return result;
}

QByteArray formatPatchSection(const std::vector<PatchLine> &lines)
{
    if (lines.empty())
        return {};
    QByteArray text = "\n[Patches]\n";
    QString current;
    for (const PatchLine &line : lines) {
        // The offers of one file are continuation lines of its entry.
        if (line.name == current) {
            text += "    " + patchOfferLine(line.offer).toLatin1() + '\n';
        } else {
            text += line.name.toUtf8() + " = " + patchOfferLine(line.offer).toLatin1() + '\n';
            current = line.name;
        }
    }
    return text;
}

QByteArray gzipCompressed(const QByteArray &text)
{
    z_stream stream{};
    // 15 window bits, +16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(text.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int code = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return code == Z_STREAM_END ? out : QByteArray();
}
