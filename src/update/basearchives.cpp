#include "basearchives.h"

#include "archive.h"
#include "errors.h"
#include "sum.h"

#include <QThread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <iostream>

#include <zip.h>

namespace {

struct BaseArchive {
    QString fileName;         // local name in the base folder, also the name shown
    QStringList markers;      // all present: unpacked before
    QString partialsFolder;   // relative to the base folder; empty for the top level
};

BaseArchive mainArchive()
{
    // The first marker is built with the platform's separator, the others with "/".
    QStringList markers = mainArchiveMarkers();
    markers.first() = QDir::toNativeSeparators(markers.first());
    return {QStringLiteral("main.zip"), markers, QString()};
}

BaseArchive packArchive()
{
    return {QStringLiteral("pack.zip"), packArchiveMarkers(), QStringLiteral("pack")};
}

// Only a file counts: a folder of a marker's name is no sign of an unpack.
bool allMarkersExist(const QString &basePath, const QStringList &markers)
{
    for (const QString &marker : markers) {
        if (!QFileInfo(basePath + marker).isFile())
            return false;
    }
    return true;
}

// The archive's listed SHA-256 (lower case), absent when the list gives only its MD5.
std::optional<QString> listedArchiveSha256(const Section &keys)
{
    const std::optional<QString> text = sectionValueIf(keys, QStringLiteral("sha256"));
    return text ? std::optional<QString>(text->toLower()) : std::nullopt;
}

// An archive's content digests as one text, "MD5" or "MD5 SHA256" where the
// list gives a SHA-256, so that an archive made to share the listed MD5 does
// not pass for the listed one.
QString contentText(const QString &md5, const std::optional<QString> &sha256)
{
    return sha256 ? md5 + u' ' + *sha256 : md5;
}

// arrived: the digests computed as the archive arrived; null: read the archive for them.
ArchiveFetch decideFor(const QString &archivePath, const Section &keys, const FileDigests *arrived = nullptr)
{
    const QFileInfo local(archivePath);
    const std::optional<QString> sha256 = listedArchiveSha256(keys);
    return decideArchiveFetch({local.exists(), local.exists() ? local.size() : 0},
                              [&] { return sectionValue(keys, QStringLiteral("size")); },
                              [&] { return contentText(sectionValue(keys, QStringLiteral("hash")), sha256); },
                              [&]() -> Digest {
                                  const std::optional<FileDigests> digests =
                                      arrived ? std::optional<FileDigests>(*arrived)
                                              : fileDigests(archivePath, sha256.has_value());
                                  if (!digests)
                                      return std::nullopt;
                                  return contentText(digests->md5, sha256 ? digests->sha256 : std::nullopt);
                              });
}

// The archive's listed size, the most its download may write.
qint64 listedArchiveSize(const Section &keys)
{
    const QString text = sectionValue(keys, QStringLiteral("size"));
    bool isNumber = false;
    const qint64 size = text.toLongLong(&isNumber);
    if (!isNumber)
        throw UpdateError(QStringLiteral("archive size is not an integer: %1").arg(text));
    return size;
}

// The members of the zip at path; 0 when it cannot be read (the unpack then
// fails with its own cause).
qint64 archiveMemberCount(const QString &path)
{
#ifdef _WIN32
    const QByteArray name = path.toUtf8();  // libzip takes UTF-8 names on Windows
#else
    const QByteArray name = QFile::encodeName(path);
#endif
    int error = 0;
    zip_t *archive = zip_open(name.constData(), ZIP_RDONLY, &error);
    if (!archive)
        return 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    zip_discard(archive);
    return count > 0 ? count : 0;
}

// A step of the archive that the volume cannot take fails like its download,
// before it writes anything.
bool hasRoomFor(const RunTools &tools, const QString &fileName, qint64 need)
{
    if (tools.hasFreeSpaceFor(need))
        return true;
    tools.report.archiveFailed(fileName);
    return false;
}

// One download of the archive, resumed or (Restart) from its first byte: the
// digests of the whole archive as it arrived (the SHA-256 where the list
// gives one), or nothing, reported, when it failed.
std::optional<FileDigests> fetchArchive(const RunTools &tools, const QString &fileName, const QString &archivePath,
                                        const Section &keys, ArchiveFetch fetch)
{
    tools.report.log(QStringLiteral("Descarca: ") + fileName);
    const QString url = sectionValue(keys, QStringLiteral("download"));
    const qint64 size = listedArchiveSize(keys);
    // An archive that cannot be completed by appending (too long, or full but
    // wrong) is fetched again from its first byte.
    // A URL that will be refused leaves the local archive as it is.
    if (fetch == ArchiveFetch::Restart && isAllowedTransferUrl(url) && !QFile::remove(archivePath))
        throw UpdateError(QStringLiteral("cannot delete %1").arg(archivePath));
    const QFileInfo local(archivePath);
    if (!hasRoomFor(tools, fileName, size - (local.isFile() ? local.size() : 0)))
        return std::nullopt;
    tools.report.phase(RunPhase::ArchiveDownload, fileName, 0, size);
    try {
        FileDigests arrived;
        QString sha256;
        const bool withSha256 = listedArchiveSha256(keys).has_value();
        arrived.md5 = downloadArchive(tools, url, fileName, size, withSha256 ? &sha256 : nullptr);
        if (withSha256)
            arrived.sha256 = sha256;
        return arrived;
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        tools.report.archiveFailed(fileName, failureKindOf(e));
        return std::nullopt;
    }
}

// Steps for one archive; false when its download failed and the run must end.
bool installBaseArchive(const RunTools &tools, const BaseArchive &archive, const Section &keys)
{
    const QString &basePath = tools.run.basePath;
    if (allMarkersExist(basePath, archive.markers)) {
        // A run stopped after the last marker went into place but before the
        // archive was deleted leaves the archive behind, and no later run
        // would look at it again.
        const QString leftover = basePath + archive.fileName;
        if (QFileInfo(leftover).isFile())
            QFile::remove(leftover);
        return true;
    }
    tools.report.log(QStringLiteral("Verifica si descarca ") + archive.fileName);

    const QString archivePath = basePath + archive.fileName;
    ArchiveFetch fetch = decideFor(archivePath, keys);
    // Nothing is unpacked that is not exactly the listed archive: a download
    // that ends with another size or digest is fetched once more from byte 0,
    // and a second mismatch fails like a failed download.
    for (int attempt = 1; fetch != ArchiveFetch::None; ++attempt) {
        const std::optional<FileDigests> arrived = fetchArchive(tools, archive.fileName, archivePath, keys, fetch);
        if (!arrived)
            return false;
        fetch = decideFor(archivePath, keys, &*arrived);
        if (fetch == ArchiveFetch::None)
            break;
        std::cerr << archivePath.toStdString() << " does not have the listed size and digests after its download"
                  << (attempt == 1 ? "; fetching it again from byte 0" : "") << std::endl;
        if (!QFile::remove(archivePath))
            throw UpdateError(QStringLiteral("cannot delete %1").arg(archivePath));
        if (attempt == 2) {
            tools.report.archiveFailed(archive.fileName, FailureKind::WrongDigest);
            return false;
        }
        fetch = ArchiveFetch::Resume;  // from byte 0: the archive is gone
    }

    if (!hasRoomFor(tools, archive.fileName, unpackedSize(archivePath)))
        return false;
    // The markers are moved into place last: until the unpack is complete one
    // of them is missing, and the next start unpacks the archive again. A
    // close stops it between two blocks, like a transfer.
    tools.report.phase(RunPhase::Unpack, archive.fileName, archiveMemberCount(archivePath));
    extractArchive(
        archivePath, basePath, tools.run.ownName,
        [&](const QString &storedName) {
            tools.report.log(QStringLiteral("Extrage: ") + storedName);
            tools.report.step();
        },
        archive.markers, tools.stop);
    if (!QFile::remove(archivePath))
        throw UpdateError(QStringLiteral("cannot delete %1").arg(archivePath));
    removePartials(basePath, archive.partialsFolder);
    return true;
}

} // namespace

bool installBaseArchives(const RunTools &tools, const Section &main, const Section &pack)
{
    return installBaseArchive(tools, mainArchive(), main) && installBaseArchive(tools, packArchive(), pack);
}

QString downloadArchive(const RunTools &tools, const QString &url, const QString &fileName, qint64 size,
                        QString *sha256)
{
    const std::unique_ptr<TransferSlot> slot = tools.report.soloTransfer(tools.stop);
    TransferOptions options = tools.fetch.options;
    options.retries = slot.get();
    QString md5;
    const TransferResult result =
        fetchAppend(url, tools.run.basePath + fileName, size, slot.get(), options, &md5, sha256);
    // An archive is closed after its transfer ran, whatever the transfer came to.
    if (result.outcome != TransferOutcome::UrlRefused && result.outcome != TransferOutcome::FileNotOpened)
        QThread::msleep(10);
    if (!result.isDone())
        throw UpdateError(result.volumeFull ? FailureKind::VolumeFull : FailureKind::Other, result.cause);
    // Not a failure, but the operator should know the server breaks resuming.
    if (!result.notice.isEmpty())
        std::cerr << result.notice.toStdString() << std::endl;
    return md5;
}
