#include "archive.h"

#include "diskbarrier.h"
#include "errors.h"
#include "insidefolder.h"
#include "listsignature.h"
#include "patchlist.h"
#include "systemerror.h"
#include "zipsource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Blocks large enough that the per-call costs of libzip, zlib and write() vanish
// next to inflating and CRC work, small enough to stay in cache.
constexpr qsizetype kReadBlock = 256 * 1024;
constexpr qsizetype kWriteBlock = 1024 * 1024;
// Members made durable by one barrier: a barrier costs one wait for the disk,
// a batch holds its bytes twice on disk (old file and new) until it is moved
// into place. Half a GiB keeps both small next to a base archive.
constexpr qsizetype kBatchMembers = 8192;
constexpr qint64 kBatchBytes = 512 * 1024 * 1024;

struct ZipArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }  // opened read-only
};
struct ZipMemberCloser {
    void operator()(zip_file_t *member) const { zip_fclose(member); }
};
struct InflateEnder {
    void operator()(z_stream *stream) const { inflateEnd(stream); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipMember = std::unique_ptr<zip_file_t, ZipMemberCloser>;

ZipArchive openArchive(const QString &zipPath)
{
    zip_error_t error;
    zip_error_init(&error);
    const auto fail = [&] {
        const QString reason = QString::fromLocal8Bit(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw UpdateError(QStringLiteral("cannot open archive %1: %2").arg(zipPath, reason));
    };
    zip_source_t *source = zipFileSource(zipPath, &error);
    if (!source)
        fail();
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        fail();
    }
    zip_error_fini(&error);
    return ZipArchive(archive);
}

// Reads the member's bytes as they are stored (ZIP_FL_COMPRESSED): inflating
// here lets the CRC be computed once, over exactly the bytes that are written.
class MemberReader
{
public:
    MemberReader(zip_t *archive, zip_uint64_t index, const QString &name)
        : m_member(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED)), m_name(name)
    {
        if (!m_member)
            throw UpdateError(QStringLiteral("cannot read member %1: %2")
                                  .arg(name, QString::fromLocal8Bit(zip_strerror(archive))));
    }
    // Up to size bytes; 0 at the end of the stored data.
    qsizetype read(char *buffer, qsizetype size)
    {
        const zip_int64_t got = zip_fread(m_member.get(), buffer, zip_uint64_t(size));
        if (got < 0)
            throw UpdateError(QStringLiteral("cannot read member %1: %2")
                                  .arg(m_name, QString::fromLocal8Bit(zip_file_strerror(m_member.get()))));
        return qsizetype(got);
    }

private:
    ZipMember m_member;
    QString m_name;
};

// Members written and checked but not yet moved over their targets. A whole
// batch becomes durable in one barrier and is then renamed into place: a crash
// can never leave a member that looks complete and is not. The archive's
// marker files wait until every other member is in place and durable, so an
// unpack that is interrupted, or fails, always leaves a marker missing and the
// next start unpacks the archive again.
class PendingMembers
{
public:
    PendingMembers() = default;
    ~PendingMembers()
    {
        // Whatever was never moved into place goes.
        for (const QList<Move> *moves : {&m_batch, &m_markers}) {
            for (const Move &move : *moves)
                QFile::remove(move.from);
        }
    }
    PendingMembers(const PendingMembers &) = delete;
    PendingMembers &operator=(const PendingMembers &) = delete;

    // The open, complete file at temporary is to replace target; a marker is
    // held back until commitAll().
    void add(QFile &temporary, const QString &target, qint64 bytes, bool isMarker)
    {
        m_barrier.add(temporary);
        (isMarker ? m_markers : m_batch).append({temporary.fileName(), target});
        m_batchBytes += bytes;
    }
    bool isBatchFull() const { return m_batch.size() >= kBatchMembers || m_batchBytes >= kBatchBytes; }
    // Makes the batch durable and moves it into place; the markers stay pending.
    void commitBatch()
    {
        m_barrier.wait();
        moveAll(m_batch);
        m_batchBytes = 0;
    }
    // The end of the archive: the batch, then the markers, each step durable
    // before the next begins.
    void commitAll()
    {
        commitBatch();
        m_barrier.wait();
        moveAll(m_markers);
        m_barrier.wait();
    }

private:
    struct Move {
        QString from;
        QString to;
    };
    // Moves in order; on a failure the moves not made stay listed, to be
    // removed by the destructor.
    static void moveAll(QList<Move> &moves)
    {
        qsizetype done = 0;
        try {
            for (; done < moves.size(); ++done)
                moveIntoPlace(moves.at(done).from, moves.at(done).to);
        } catch (...) {
            moves.remove(0, done);
            throw;
        }
        moves.clear();
    }

    DiskBarrier m_barrier;
    QList<Move> m_batch;
    QList<Move> m_markers;
    qint64 m_batchBytes = 0;
};

using CancelCheck = std::function<bool()>;

void throwIfCancelled(const CancelCheck &isCancelled)
{
    if (isCancelled && isCancelled())
        throw UnpackCancelled();
}

// Writes a member to a file beside its target. The file is handed to the
// pending members only once its length and CRC-32 are right; otherwise it is
// deleted, so a damaged member never replaces a good file with half of one.
class MemberWriter
{
public:
    MemberWriter(const QString &path, qint64 declaredSize, const QString &name, const CancelCheck &isCancelled)
        : m_file(path), m_declared(declaredSize), m_name(name), m_isCancelled(isCancelled)
    {
        // Unbuffered: the blocks are already large, a second copy would only cost.
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw UpdateError(QStringLiteral("cannot create %1: %2").arg(path, m_file.errorString()));
    }
    ~MemberWriter()
    {
        if (!m_handedOver)
            m_file.remove();
    }
    void write(const char *data, qsizetype size)
    {
        throwIfCancelled(m_isCancelled);
        // Checked before writing: a member that inflates far past its declared
        // size (a zip bomb) stops here instead of filling the disk.
        if (size > m_declared - m_written)
            throw UpdateError(QStringLiteral("member %1 inflates past its declared size of %2 bytes")
                                  .arg(m_name).arg(m_declared));
        m_crc = crc32_z(m_crc, reinterpret_cast<const Bytef *>(data), size_t(size));
        m_written += size;
        qint64 written = m_file.write(data, size);
        // A short write (the volume filling up) leaves the system's error to the next one.
        if (written >= 0 && written < size)
            written += std::max<qint64>(m_file.write(data + written, size - written), 0);
        if (written != size)
            throw systemFailure(QStringLiteral("cannot write %1").arg(m_file.fileName()), lastSystemError());
    }
    // The member is complete and right: its write-back starts now, and from
    // here on the pending members own the file.
    void handOver(PendingMembers &pending, const QString &target, bool isMarker)
    {
        pending.add(m_file, target, m_written, isMarker);
        m_file.close();
        m_handedOver = true;
    }
    quint32 crc() const { return quint32(m_crc); }
    qint64 written() const { return m_written; }

private:
    QFile m_file;
    qint64 m_declared;
    QString m_name;
    const CancelCheck &m_isCancelled;
    uLong m_crc = crc32_z(0, nullptr, 0);
    qint64 m_written = 0;
    bool m_handedOver = false;
};

void copyStored(MemberReader &reader, MemberWriter &writer, std::vector<char> &in)
{
    while (const qsizetype got = reader.read(in.data(), qsizetype(in.size())))
        writer.write(in.data(), got);
}

void inflateDeflated(MemberReader &reader, MemberWriter &writer, std::vector<char> &in,
                     std::vector<char> &out, const QString &name)
{
    z_stream stream{};
    // Negative window bits: a raw deflate stream, as zip stores it (zlib manual).
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        throw UpdateError(QStringLiteral("cannot start inflating %1").arg(name));
    const std::unique_ptr<z_stream, InflateEnder> ender(&stream);

    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const qsizetype got = reader.read(in.data(), qsizetype(in.size()));
        if (got == 0)
            throw UpdateError(QStringLiteral("member %1 ends before its deflate stream").arg(name));
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = uInt(got);
        // A full output block may leave output pending inside zlib even when all
        // input is consumed, so go on while the block was filled (zlib's zpipe.c).
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                throw UpdateError(QStringLiteral("member %1 is damaged: %2")
                                      .arg(name, QString::fromLatin1(stream.msg ? stream.msg : "inflate failed")));
            writer.write(out.data(), qsizetype(out.size() - stream.avail_out));
        } while ((stream.avail_in > 0 || stream.avail_out == 0) && status != Z_STREAM_END);
    }
}

// Where a member is written before it is moved over its target: beside it, so
// the move is a rename within one folder. The name depends on the member's
// index only, so a run killed while unpacking leaves files that the next
// unpack of the same archive writes over and moves into place.
QString temporaryPathFor(const QString &target, zip_uint64_t index)
{
    return target + u'.' + QString::number(index) + QStringLiteral(".extracting");
}

void extractFile(zip_t *archive, const zip_stat_t &stat, const QString &target, const QString &name,
                 bool isMarker, PendingMembers &pending, std::vector<char> &in, std::vector<char> &out,
                 const CancelCheck &isCancelled)
{
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        throw UpdateError(QStringLiteral("member %1 is encrypted").arg(name));
    const bool isStored = stat.comp_method == ZIP_CM_STORE;
    if (!isStored && stat.comp_method != ZIP_CM_DEFLATE)
        throw UpdateError(QStringLiteral("member %1 uses unsupported compression %2").arg(name).arg(stat.comp_method));
    if (stat.size > zip_uint64_t(std::numeric_limits<qint64>::max()))
        throw UpdateError(QStringLiteral("member %1 declares an impossible size").arg(name));

    MemberReader reader(archive, stat.index, name);
    MemberWriter writer(temporaryPathFor(target, stat.index), qint64(stat.size), name, isCancelled);
    if (isStored)
        copyStored(reader, writer, in);
    else
        inflateDeflated(reader, writer, in, out, name);
    if (writer.written() != qint64(stat.size))
        throw UpdateError(QStringLiteral("member %1 has %2 bytes instead of %3").arg(name).arg(writer.written()).arg(stat.size));
    if (writer.crc() != stat.crc)
        throw UpdateError(QStringLiteral("member %1 fails its CRC-32 check").arg(name));
    writer.handOver(pending, target, isMarker);
}

zip_stat_t memberStat(zip_t *archive, zip_int64_t index, const QString &zipPath)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, zip_uint64_t(index), 0, &stat) != 0)
        throw UpdateError(QStringLiteral("cannot read entry %1 of %2: %3")
                              .arg(index).arg(zipPath, QString::fromLocal8Bit(zip_strerror(archive))));
    return stat;
}

// Every member's name, and the real folder it would be written to, is tested
// before the first is written, so an archive that names one refused file
// leaves nothing of itself behind, and none is written through a link out of
// the game folder.
void refuseBadMembers(zip_t *archive, zip_int64_t count, const QString &zipPath, const QString &baseFolder,
                      const QString &ownName)
{
    QSet<QString> insideFolders;  // folders found inside already, of many members each
    for (zip_int64_t index = 0; index < count; ++index) {
        const QString storedName = QString::fromUtf8(memberStat(archive, index, zipPath).name);
        const QString relative = safeMemberPath(storedName);
        if (relative.isEmpty())
            continue;  // written nowhere
        std::optional<QString> refusal = memberRefusal(relative, ownName);
        const qsizetype slash = relative.lastIndexOf(u'/');
        const QString folder = storedName.endsWith(u'/') ? relative : relative.first(std::max<qsizetype>(slash, 0));
        if (!refusal && !insideFolders.contains(folder)) {
            refusal = folderOutsideRefusal(baseFolder, folder);
            insideFolders.insert(folder);
        }
        if (refusal)
            throw UpdateError(QStringLiteral("archive %1: member \"%2\" refused: %3")
                                  .arg(zipPath, printableListName(storedName), *refusal));
    }
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw UpdateError(QStringLiteral("cannot create folder %1").arg(path));
}

} // namespace

QString memberTargetPath(const QString &baseFolder, const QString &storedName)
{
    const QString relative = safeMemberPath(storedName);
    if (relative.isEmpty())
        return {};
    QString base = QDir::fromNativeSeparators(baseFolder);
    if (!base.endsWith(u'/'))
        base += u'/';
    return base + relative;
}

qint64 unpackedSize(const QString &zipPath)
{
    const ZipArchive archive = openArchive(zipPath);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    qint64 total = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
        const zip_stat_t stat = memberStat(archive.get(), index, zipPath);
        const QString storedName = QString::fromUtf8(stat.name);
        if (storedName.endsWith(u'/') || safeMemberPath(storedName).isEmpty())
            continue;
        const qint64 room = std::numeric_limits<qint64>::max() - total;
        total += stat.size > zip_uint64_t(room) ? room : qint64(stat.size);
    }
    return total;
}

void extractArchive(const QString &zipPath, const QString &baseFolder, const QString &ownName,
                    const std::function<void(const QString &storedName)> &onMember, const QStringList &markers,
                    const std::function<bool()> &isCancelled)
{
    const ZipArchive archive = openArchive(zipPath);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    refuseBadMembers(archive.get(), count, zipPath, baseFolder, ownName);
    std::vector<char> in(kReadBlock);
    std::vector<char> out(kWriteBlock);
    QStringList markerPaths;
    for (const QString &marker : markers)
        markerPaths << safeMemberPath(marker);
    PendingMembers pending;

    try {
        for (zip_int64_t index = 0; index < count; ++index) {
            throwIfCancelled(isCancelled);
            const zip_stat_t stat = memberStat(archive.get(), index, zipPath);
            const QString storedName = QString::fromUtf8(stat.name);
            onMember(storedName);

            const QString target = memberTargetPath(baseFolder, storedName);
            if (target.isEmpty())
                continue;  // nothing of the name is left to write beneath the folder
            if (storedName.endsWith(u'/')) {
                makeFolder(target);
                continue;
            }
            makeFolder(QFileInfo(target).path());
            // Case is ignored: on Windows it names the same file, elsewhere
            // holding back one more member costs nothing.
            const bool isMarker = markerPaths.contains(safeMemberPath(storedName), Qt::CaseInsensitive);
            extractFile(archive.get(), stat, target, storedName, isMarker, pending, in, out, isCancelled);
            if (pending.isBatchFull()) {
                // A barrier cannot be interrupted: a close that came during
                // the member's last blocks is not kept waiting for it.
                throwIfCancelled(isCancelled);
                pending.commitBatch();
            }
        }
        throwIfCancelled(isCancelled);
    } catch (const UnpackCancelled &) {
        // The window waits for this: nothing pending is worth a wait for the
        // disk now. They go with `pending`; the next start unpacks them again.
        throw;
    } catch (...) {
        // The members before the failure stay, as they did when each was moved
        // into place on its own; the markers do not.
        try {
            pending.commitBatch();
        } catch (const std::exception &) {
            // The first failure is the one to report.
        }
        throw;
    }
    pending.commitAll();
}

void removePartials(const QString &baseFolder, const QString &relativeFolder)
{
    // Matched in the real folder only: through a link out of the game folder
    // these would be someone else's files.
    if (const std::optional<QString> refusal = folderOutsideRefusal(baseFolder, relativeFolder))
        throw UpdateError(QStringLiteral("refused to delete the partial files of \"%1\": %2")
                              .arg(relativeFolder, *refusal));
    QString folder = QDir::fromNativeSeparators(baseFolder);
    if (!folder.endsWith(u'/'))
        folder += u'/';
    const QDir dir(folder + relativeFolder);
    const QFileInfoList partials = dir.entryInfoList({QStringLiteral("*.part")},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &partial : partials) {
        // Matched here rather than by QDir::Hidden, which means other things on Windows.
        if (partial.fileName().startsWith(u'.'))
            continue;
        if (!QFile::remove(partial.filePath()))
            throw UpdateError(QStringLiteral("cannot delete %1").arg(partial.filePath()));
    }
}

ArchiveFetch decideArchiveFetch(const LocalArchive &local,
                                const std::function<QString()> &sizeKey,
                                const std::function<QString()> &hashKey,
                                const std::function<Digest()> &localDigest)
{
    if (!local.exists)
        return ArchiveFetch::Resume;
    const QString sizeText = sizeKey();
    bool isNumber = false;
    const qint64 listedSize = sizeText.toLongLong(&isNumber);
    if (!isNumber)
        throw UpdateError(QStringLiteral("archive size is not an integer: %1").arg(sizeText));
    if (local.size < listedSize)
        return ArchiveFetch::Resume;
    if (local.size > listedSize)
        return ArchiveFetch::Restart;
    const QString listedHash = hashKey();
    return localDigest() == listedHash ? ArchiveFetch::None : ArchiveFetch::Restart;
}
