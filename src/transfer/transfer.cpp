#include "transfer.h"

#include "errors.h"
#include "filecommit.h"
#include "transferrunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

void ensureParentFolder(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw UpdateError(QStringLiteral("cannot create folder %1").arg(folder));
}

QString listTooLarge(const QString &url)
{
    return QStringLiteral("refused: the patch list %1 is larger than %2 bytes").arg(url).arg(kMaxPatchListBytes);
}

QByteArray fetchBounded(const QString &url, qint64 maxBytes, const QString &tooLarge,
                        const TransferOptions &options)
{
    MemorySink sink(maxBytes, tooLarge);
    TransferSetup setup(options);
    setup.timeoutSeconds = kListTimeoutSeconds;
    // A larger Content-Length is refused before any of the body arrives.
    setup.maxFileSize = maxBytes;
    const Performed result = runTransfer(url, setup, sink);
    if (result.code == CURLE_FILESIZE_EXCEEDED)
        throw TransferError(tooLarge);
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    if (result.responseCode != 200)
        throw TransferError(QStringLiteral("response code %1 for %2").arg(result.responseCode).arg(url));
    return sink.takeBody();
}

} // namespace

QByteArray fetchToMemory(const QString &url, const TransferOptions &options)
{
    return fetchBounded(url, kMaxPatchListBytes, listTooLarge(url), options);
}

QByteArray fetchToMemoryBounded(const QString &url, qint64 maxBytes, const TransferOptions &options)
{
    return fetchBounded(url, maxBytes, QStringLiteral("refused: %1 is larger than %2 bytes").arg(url).arg(maxBytes),
                        options);
}

FileFetch fetchToFile(const QString &url, const QString &target, const ListedFile &listed, bool finalRename,
                      TransferObserver *observer, const TransferOptions &options)
{
    const QString partial = target + QStringLiteral(".part");
    ensureParentFolder(partial);
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return {false, QStringLiteral("cannot open %1: %2").arg(partial, file.errorString())};

    FileSink body(file, listed.length, listed.md5.has_value());
    TransferSetup setup(options, observer);
    // A longer Content-Length is refused before any of the body arrives
    // (0 would mean no limit; the body's own limit covers that case).
    setup.maxFileSize = listed.length;
    const Performed result = runTransfer(url, setup, body);

    // What arrived does not replace anything unless it is what the list says.
    const auto discard = [&](const QString &problem) {
        file.close();
        QFile::remove(partial);
        QThread::msleep(10);
        return FileFetch{false, problem};
    };
    const bool tooLong = body.isOverLimit() || result.code == CURLE_FILESIZE_EXCEEDED;
    if (body.hasWriteFailed())
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(partial, file.errorString()));
    if (tooLong && result.responseCode == 200)
        return discard(QStringLiteral("refused: %1 is longer than its listed %2 bytes").arg(url).arg(listed.length));
    if (result.code != CURLE_OK && !tooLong)
        throw TransferError(result.error);
    if (result.responseCode != 200) {
        file.close();
        QThread::msleep(10);
        return {false, QStringLiteral("response code %1 for %2").arg(result.responseCode).arg(url)};
    }
    if (body.written() != listed.length)
        return discard(QStringLiteral("refused: %1 arrived with %2 bytes, listed %3")
                           .arg(url).arg(body.written()).arg(listed.length));
    if (listed.md5) {
        const QString md5 = body.finishMd5();
        if (md5 != *listed.md5)
            return discard(QStringLiteral("refused: %1 arrived with MD5 %2, listed %3").arg(url, md5, *listed.md5));
    }

    if (!flushToStorage(file))
        throw UpdateError(QStringLiteral("cannot write %1 to storage: %2").arg(partial, file.errorString()));
    file.close();
    QThread::msleep(10);
    if (finalRename)
        commitFile(partial, target);
    return {true, {}};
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

} // namespace

AppendResult fetchAppend(const QString &url, const QString &path, qint64 listedSize, TransferObserver *observer,
                         const TransferOptions &options)
{
    // Before the file is opened or anything is connected.
    if (!isAllowedTransferUrl(url))
        throw TransferError(QStringLiteral("refused: %1 is not an http, https, ftp or ftps URL").arg(url));

    QFile file(path);
    const bool resuming = file.exists();
    if (!file.open((resuming ? QIODevice::Append : QIODevice::WriteOnly) | QIODevice::Unbuffered))
        throw UpdateError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    const qint64 offset = resuming ? file.size() : 0;

    AppendResult outcome;
    Appended appended = appendFrom(url, file, offset, std::max<qint64>(listedSize - offset, 0), observer, options);
    const Performed &first = appended.performed;
    if (offset > 0 && !appended.writeFailed && isResumeRefused(first.code, first.isHttp, first.responseCode)) {
        // The local bytes cannot be completed from this server: start over
        // once, from an empty file, rather than fail on every start.
        outcome.restartedBecause = QStringLiteral("%1 cannot be resumed from byte %2 (%3); fetching it again from byte 0")
                                       .arg(url).arg(offset)
                                       .arg(first.error.isEmpty() ? QStringLiteral("response code %1").arg(first.responseCode)
                                                                  : first.error);
        if (!file.resize(0))
            throw UpdateError(QStringLiteral("cannot empty %1: %2").arg(path, file.errorString()));
        appended = appendFrom(url, file, 0, listedSize, observer, options);
    }
    file.close();
    QThread::msleep(10);

    const Performed &result = appended.performed;
    if (appended.writeFailed)
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    if (appended.overLimit)
        throw TransferError(QStringLiteral("refused: %1 would make %2 longer than its listed size of %3 bytes")
                                .arg(url, path).arg(listedSize));
    if (result.isHttp && result.responseCode >= 400)
        throw TransferError(QStringLiteral("response code %1 for %2").arg(result.responseCode).arg(url));
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    return outcome;
}

RangeAnswer fetchRanges(const QString &url, const QByteArray &rangeSet, qint64 fileLength, const RangeSink &sink,
                        TransferObserver *observer, const TransferOptions &options)
{
    RangeAssembly body(fileLength, sink);
    TransferSetup setup(options, observer);
    setup.ranges = rangeSet;
    const Performed result = runTransfer(url, setup, body);
    if (body.isRefused())
        return RangeAnswer::NotHonoured;
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    if (result.responseCode != 206 || !body.isComplete())
        return RangeAnswer::NotHonoured;
    return RangeAnswer::Received;
}

QByteArray encodeListName(const QString &name)
{
    return name.toUtf8().toPercentEncoding(QByteArrayLiteral("/"));
}
