#include "transfer.h"

#include "errors.h"
#include "filecommit.h"
#include "partialfile.h"
#include "transferrunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

TransferResult failed(TransferOutcome outcome, const QString &cause)
{
    return {outcome, cause, {}};
}

QString statusCause(const Performed &performed, const QString &url)
{
    return QStringLiteral("response code %1 for %2").arg(performed.responseCode).arg(url);
}

TransferResult fetchBounded(const QString &url, qint64 maxBytes, const QString &tooLarge, QByteArray &body,
                            const TransferOptions &options)
{
    MemorySink sink(maxBytes, tooLarge);
    TransferSetup setup(options);
    setup.timeoutSeconds = kListTimeoutSeconds;
    // A larger Content-Length is refused before any of the body arrives.
    setup.maxFileSize = maxBytes;
    const Performed performed = runTransfer(url, setup, sink);
    if (performed.code == CURLE_FILESIZE_EXCEEDED)
        return failed(TransferOutcome::TooLong, tooLarge);
    if (performed.code != CURLE_OK)
        return failed(sink.isOverLimit() ? TransferOutcome::TooLong : TransferOutcome::Failed, performed.error);
    if (performed.responseCode != 200)
        return failed(TransferOutcome::BadStatus, statusCause(performed, url));
    body = sink.takeBody();
    return {};
}

} // namespace

TransferResult fetchToMemory(const QString &url, QByteArray &body, const TransferOptions &options)
{
    const QString tooLarge =
        QStringLiteral("refused: the patch list %1 is larger than %2 bytes").arg(url).arg(kMaxPatchListBytes);
    return fetchBounded(url, kMaxPatchListBytes, tooLarge, body, options);
}

TransferResult fetchToMemoryBounded(const QString &url, qint64 maxBytes, QByteArray &body,
                                    const TransferOptions &options)
{
    return fetchBounded(url, maxBytes, QStringLiteral("refused: %1 is larger than %2 bytes").arg(url).arg(maxBytes),
                        body, options);
}

namespace {

// What a client file transfer came to, in the order the checks are made: the
// disk first, then the length bound (a longer body is refused whatever else
// went wrong, unless the answer was an error), then the transfer, the status,
// the listed length and the listed MD5.
TransferResult judgeClientFile(const QString &url, const ListedFile &listed, const Performed &performed,
                               FileSink &body, QFile &file)
{
    const bool tooLong = body.isOverLimit() || performed.code == CURLE_FILESIZE_EXCEEDED;
    if (body.hasWriteFailed())
        return failed(TransferOutcome::FileNotWritten,
                      QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    if (tooLong && performed.responseCode == 200)
        return failed(TransferOutcome::TooLong,
                      QStringLiteral("refused: %1 is longer than its listed %2 bytes").arg(url).arg(listed.length));
    if (performed.code != CURLE_OK && !tooLong)
        return failed(TransferOutcome::Failed, performed.error);
    if (performed.responseCode != 200)
        return failed(TransferOutcome::BadStatus, statusCause(performed, url));
    if (body.written() != listed.length)
        return failed(TransferOutcome::WrongLength, QStringLiteral("refused: %1 arrived with %2 bytes, listed %3")
                                                        .arg(url).arg(body.written()).arg(listed.length));
    if (listed.md5) {
        const QString md5 = body.finishMd5();
        if (md5 != *listed.md5)
            return failed(TransferOutcome::WrongDigest,
                          QStringLiteral("refused: %1 arrived with MD5 %2, listed %3").arg(url, md5, *listed.md5));
    }
    return {};
}

bool isNotAsListed(TransferOutcome outcome)
{
    return outcome == TransferOutcome::TooLong || outcome == TransferOutcome::WrongLength
        || outcome == TransferOutcome::WrongDigest;
}

} // namespace

TransferResult fetchToFile(const QString &url, const QString &target, const ListedFile &listed,
                           TransferObserver *observer, const TransferOptions &options)
{
    const QString partial = partialPath(target);
    const QString folder = QFileInfo(partial).absolutePath();
    if (!QDir().mkpath(folder))
        return failed(TransferOutcome::FileNotWritten, QStringLiteral("cannot create folder %1").arg(folder));
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return failed(TransferOutcome::FileNotOpened,
                      QStringLiteral("cannot open %1: %2").arg(partial, file.errorString()));

    FileSink body(file, listed.length, listed.md5.has_value());
    TransferSetup setup(options, observer);
    // A longer Content-Length is refused before any of the body arrives
    // (0 would mean no limit; the body's own limit covers that case).
    setup.maxFileSize = listed.length;
    TransferResult result = judgeClientFile(url, listed, runTransfer(url, setup, body), body, file);

    // What arrived does not replace anything unless it is what the list says.
    if (isNotAsListed(result.outcome)) {
        file.close();
        QFile::remove(partial);
    } else if (result.isDone() && !flushToStorage(file)) {
        result = failed(TransferOutcome::FileNotWritten,
                        QStringLiteral("cannot write %1 to storage: %2").arg(partial, file.errorString()));
    }
    return result;
}

namespace {

struct Appended {
    Performed performed;
    bool overLimit = false;
    bool writeFailed = false;
};

// One archive transfer appending to file from offset on; at most maxBytes more.
Appended appendFrom(const QString &url, QFile &file, qint64 offset, qint64 maxBytes, TransferObserver *observer,
                    const TransferOptions &options)
{
    FileSink body(file, maxBytes, false, FileSink::ErrorPages::Refused);
    TransferSetup setup(options, observer);
    setup.resumeFrom = offset;
    Appended appended;
    appended.performed = runTransfer(url, setup, body);
    appended.overLimit = body.isOverLimit();
    appended.writeFailed = body.hasWriteFailed();
    return appended;
}

// What an archive transfer came to: the disk, the listed size, the status
// (an error page adds nothing), then the transfer.
TransferResult judgeArchive(const QString &url, const QFile &file, qint64 listedSize, const Appended &appended)
{
    const Performed &performed = appended.performed;
    if (appended.writeFailed)
        return failed(TransferOutcome::FileNotWritten,
                      QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    if (appended.overLimit)
        return failed(TransferOutcome::TooLong,
                      QStringLiteral("refused: %1 would make %2 longer than its listed size of %3 bytes")
                          .arg(url, file.fileName()).arg(listedSize));
    if (performed.isHttp && performed.responseCode >= 400)
        return failed(TransferOutcome::BadStatus, statusCause(performed, url));
    if (performed.code != CURLE_OK)
        return failed(TransferOutcome::Failed, performed.error);
    return {};
}

QString restartNotice(const QString &url, qint64 offset, const Performed &refused)
{
    return QStringLiteral("%1 cannot be resumed from byte %2 (%3); fetching it again from byte 0")
        .arg(url).arg(offset)
        .arg(refused.error.isEmpty() ? QStringLiteral("response code %1").arg(refused.responseCode) : refused.error);
}

} // namespace

TransferResult fetchAppend(const QString &url, const QString &path, qint64 listedSize, TransferObserver *observer,
                           const TransferOptions &options)
{
    // Before the file is opened or anything is connected.
    if (!isAllowedTransferUrl(url))
        return failed(TransferOutcome::UrlRefused,
                      QStringLiteral("refused: %1 is not an http, https, ftp or ftps URL").arg(url));

    QFile file(path);
    const bool resuming = file.exists();
    if (!file.open((resuming ? QIODevice::Append : QIODevice::WriteOnly) | QIODevice::Unbuffered))
        return failed(TransferOutcome::FileNotOpened, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    const qint64 offset = resuming ? file.size() : 0;

    QString notice;
    Appended appended = appendFrom(url, file, offset, std::max<qint64>(listedSize - offset, 0), observer, options);
    const Performed &first = appended.performed;
    if (offset > 0 && !appended.writeFailed && isResumeRefused(first.code, first.isHttp, first.responseCode)) {
        // The local bytes cannot be completed from this server: start over
        // once, from an empty file, rather than fail on every start.
        notice = restartNotice(url, offset, first);
        if (!file.resize(0))
            return failed(TransferOutcome::FileNotOpened,
                          QStringLiteral("cannot empty %1: %2").arg(path, file.errorString()));
        appended = appendFrom(url, file, 0, listedSize, observer, options);
    }
    file.close();
    TransferResult result = judgeArchive(url, file, listedSize, appended);
    result.notice = notice;
    return result;
}

TransferResult fetchRanges(const QString &url, const QByteArray &rangeSet, qint64 fileLength, const RangeSink &sink,
                           TransferObserver *observer, const TransferOptions &options)
{
    RangeAssembly body(fileLength, sink);
    TransferSetup setup(options, observer);
    setup.ranges = rangeSet;
    const Performed performed = runTransfer(url, setup, body);
    if (body.isRefused())
        return failed(TransferOutcome::NotHonoured, QStringLiteral("the server did not answer the ranges"));
    if (performed.code != CURLE_OK)
        return failed(TransferOutcome::Failed, performed.error);
    if (performed.responseCode != 206 || !body.isComplete())
        return failed(TransferOutcome::NotHonoured, QStringLiteral("the server did not answer the ranges"));
    return {};
}

QByteArray encodeListName(const QString &name)
{
    return name.toUtf8().toPercentEncoding(QByteArrayLiteral("/"));
}
