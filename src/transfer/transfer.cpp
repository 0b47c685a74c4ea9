#include "transfer.h"

#include "errors.h"
#include "filecommit.h"
#include "partialfile.h"
#include "retryrule.h"
#include "systemerror.h"
#include "transferrunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <functional>

namespace {

TransferResult failed(TransferOutcome outcome, const QString &cause)
{
    return {outcome, cause, {}};
}

// A write or flush of file that failed with the system's error code.
TransferResult notWritten(const QString &what, const QFile &file, int code)
{
    TransferResult result = failed(TransferOutcome::FileNotWritten,
                                   QStringLiteral("%1 %2: %3")
                                       .arg(what, file.fileName(), code ? systemErrorText(code) : file.errorString()));
    result.volumeFull = isVolumeFullError(code);
    return result;
}

// One try of a transfer: what it came to, and how libcurl ended it.
struct Tried {
    TransferResult result;
    Performed performed;
};

FailedTry failedTryOf(const Tried &tried)
{
    const Performed &performed = tried.performed;
    return {.outcome = tried.result.outcome,
            .code = performed.code,
            .responseCode = performed.responseCode,
            .isHttp = performed.isHttp,
            .requestSent = performed.requestSent,
            .onKeptConnection = performed.onKeptConnection,
            .answerBegan = performed.answerBegan,
            .retryAfter = performed.retryAfter,
            .error = performed.error};
}

// The one place a transfer is tried again. tryOnce makes one try with the
// options it is given (a file's continues from what the earlier tries left).
// A try that died on a kept connection before its answer is made again at
// once on a new one; with a pacer, a transient failure is tried again after
// the retry rule's wait, up to kMaxTransferTries in all. The result is the
// last try's, with the first notice any try gave.
TransferResult withRetries(const QString &url, const TransferOptions &options,
                           const std::function<Tried(const TransferOptions &)> &tryOnce)
{
    TransferOptions onNewConnection = options;
    onNewConnection.freshConnection = true;
    QString notice;
    const auto tryNoting = [&](const TransferOptions &these) {
        Tried tried = tryOnce(these);
        if (notice.isEmpty())
            notice = tried.result.notice;
        tried.result.notice = notice;
        return tried;
    };
    for (int tries = 1;; ++tries) {
        Tried tried = tryNoting(options);
        // A multiplexing connection that ended (a server's GOAWAY after so many
        // requests) is never chosen again by libcurl: the try goes on whatever
        // new connection the others share, rather than one of its own each.
        if (!tried.result.isDone() && diedOnKeptConnection(failedTryOf(tried)))
            tried = tryNoting(tried.performed.multiplexed ? options : onNewConnection);
        if (tried.result.isDone() || !options.retries)
            return tried.result;
        const FailedTry failure = failedTryOf(tried);
        const std::optional<std::chrono::milliseconds> wait = retryWait(failure, tries, std::time(nullptr));
        if (!wait || !options.retries->waitToRetry(retryAnnouncement(url, *wait, tries + 1, failure), *wait))
            return tried.result;
    }
}

QString statusCause(const Performed &performed, const QString &url)
{
    return QStringLiteral("response code %1 for %2").arg(performed.responseCode).arg(url);
}

TransferResult judgeBounded(const QString &url, const QString &tooLarge, const Performed &performed,
                            const MemorySink &sink)
{
    if (performed.code == CURLE_FILESIZE_EXCEEDED)
        return failed(TransferOutcome::TooLong, tooLarge);
    if (performed.code != CURLE_OK)
        return failed(sink.isOverLimit() ? TransferOutcome::TooLong : TransferOutcome::Failed, performed.error);
    if (performed.responseCode != 200)
        return failed(TransferOutcome::BadStatus, statusCause(performed, url));
    return {};
}

TransferResult fetchBounded(const QString &url, qint64 maxBytes, const QString &tooLarge, QByteArray &body,
                            const TransferOptions &options, const QByteArray &acceptEncoding = {})
{
    return withRetries(url, options, [&](const TransferOptions &these) {
        MemorySink sink(maxBytes, tooLarge);
        TransferSetup setup(these);
        setup.acceptEncoding = acceptEncoding;
        setup.timeoutSeconds = kListTimeoutSeconds;
        // A larger Content-Length is refused before any of the body arrives.
        setup.maxFileSize = maxBytes;
        Tried tried;
        tried.performed = runTransfer(url, setup, sink);
        tried.result = judgeBounded(url, tooLarge, tried.performed, sink);
        if (tried.result.isDone())
            body = sink.takeBody();
        return tried;
    });
}

} // namespace

TransferResult fetchToMemory(const QString &url, QByteArray &body, const TransferOptions &options)
{
    const QString tooLarge =
        QStringLiteral("refused: the patch list %1 is larger than %2 bytes").arg(url).arg(kMaxPatchListBytes);
    // The list is text: a server keeping a gzip copy beside it (nginx's
    // gzip_static) sends a quarter of its bytes.
    return fetchBounded(url, kMaxPatchListBytes, tooLarge, body, options, QByteArrayLiteral("gzip"));
}

TransferResult fetchToMemoryBounded(const QString &url, qint64 maxBytes, QByteArray &body,
                                    const TransferOptions &options)
{
    return fetchBounded(url, maxBytes, QStringLiteral("refused: %1 is larger than %2 bytes").arg(url).arg(maxBytes),
                        body, options);
}

namespace {

// The listed digests against those of the bytes in digest: the MD5 first,
// then the SHA-256 where the list gives one (an MD5 twin differs there).
TransferResult judgeDigests(const QString &url, const ListedFile &listed, DigestCheck &digest)
{
    const QString md5 = digest.finishHex();
    if (md5 != *listed.md5)
        return failed(TransferOutcome::WrongDigest,
                      QStringLiteral("refused: %1 arrived with MD5 %2, listed %3").arg(url, md5, *listed.md5));
    if (listed.sha256) {
        const QString sha256 = digest.finishSha256Hex();
        if (sha256 != *listed.sha256)
            return failed(TransferOutcome::WrongDigest, QStringLiteral("refused: %1 arrived with SHA-256 %2, listed %3")
                                                            .arg(url, sha256, *listed.sha256));
    }
    return {};
}

// What a client file transfer came to, in the order the checks are made: the
// disk first, then the length bound (a longer body is refused whatever else
// went wrong, unless the answer was an error), then the transfer, the status,
// the listed length and the listed MD5. kept: the bytes the partial file held
// before (a continued transfer answers 206 and never appends an error page).
TransferResult judgeClientFile(const QString &url, const ListedFile &listed, const Performed &performed,
                               const FileSink &body, const QFile &file, std::optional<DigestCheck> &digest,
                               qint64 kept)
{
    const long expected = kept > 0 ? 206 : 200;
    const bool tooLong = body.isOverLimit() || performed.code == CURLE_FILESIZE_EXCEEDED;
    const bool errorPageRefused = kept > 0 && performed.isHttp && performed.responseCode >= 400;
    if (body.hasWriteFailed())
        return notWritten(QStringLiteral("cannot write"), file, body.writeError());
    if (tooLong && performed.responseCode == expected)
        return failed(TransferOutcome::TooLong,
                      QStringLiteral("refused: %1 is longer than its listed %2 bytes").arg(url).arg(listed.length));
    if (performed.code != CURLE_OK && !tooLong && !errorPageRefused)
        return failed(TransferOutcome::Failed, performed.error);
    if (performed.responseCode != expected)
        return failed(TransferOutcome::BadStatus, statusCause(performed, url));
    const qint64 length = kept + body.written();
    if (length != listed.length)
        return failed(TransferOutcome::WrongLength, QStringLiteral("refused: %1 arrived with %2 bytes, listed %3")
                                                        .arg(url).arg(length).arg(listed.length));
    if (listed.md5)
        return judgeDigests(url, listed, *digest);
    return {};
}

bool isNotAsListed(TransferOutcome outcome)
{
    return outcome == TransferOutcome::TooLong || outcome == TransferOutcome::WrongLength
        || outcome == TransferOutcome::WrongDigest;
}

// Reads the bytes file holds into digest, once, before a transfer continues
// it; the observer can stop it as it stops a transfer. False, with the cause,
// when reading fails or it was stopped.
bool digestKeptBytes(QFile &file, DigestCheck &digest, TransferObserver *observer, TransferResult &problem)
{
    constexpr qint64 kBlockBytes = 1 << 20;
    QByteArray block(kBlockBytes, Qt::Uninitialized);
    if (!file.seek(0)) {
        problem = failed(TransferOutcome::FileNotOpened,
                         QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        return false;
    }
    for (qint64 left = file.size(); left > 0;) {
        if (observer && observer->stopRequested()) {
            problem = failed(TransferOutcome::Failed, QStringLiteral("stopped while reading %1").arg(file.fileName()));
            return false;
        }
        const qint64 read = file.read(block.data(), std::min(left, kBlockBytes));
        if (read <= 0) {
            problem = failed(TransferOutcome::FileNotOpened,
                             QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
            return false;
        }
        digest.add(QByteArrayView(block.constData(), read));
        left -= read;
    }
    return true;
}

// A client file's partial file across the tries of one fetch: the MD5 of the
// bytes it holds (read once, then added to as bytes arrive), and whether those
// bytes are the file's at all.
struct PartialFile {
    PartialFile(QFile &file, const ListedFile &listed) : file(file), listed(listed) {}

    QFile &file;
    const ListedFile &listed;
    std::optional<DigestCheck> digest;
    qint64 digested = -1;         // bytes the digest covers; -1: none yet
    bool holdsFileBytes = true;   // false: an error page a refused answer left

    // The digest of the bytes held now; false (problem set) when they cannot be read.
    bool digestHeld(TransferObserver *observer, TransferResult &problem)
    {
        if (!listed.md5 || digested == file.size())
            return true;
        digest.emplace(listed.sha256.has_value());
        if (!digestKeptBytes(file, *digest, observer, problem))
            return false;
        digested = file.size();
        return true;
    }
    bool empty(TransferResult &problem)
    {
        if (!file.resize(0) || !file.seek(0)) {
            problem = failed(TransferOutcome::FileNotOpened,
                             QStringLiteral("cannot empty %1: %2").arg(file.fileName(), file.errorString()));
            return false;
        }
        if (listed.md5)
            digest.emplace(listed.sha256.has_value());
        digested = 0;
        holdsFileBytes = true;
        return true;
    }
};

// One transfer into the partial file after the bytes it holds (none: whole).
Tried transferInto(const QString &url, PartialFile &partial, TransferObserver *observer, const TransferOptions &options)
{
    const qint64 kept = partial.file.size();
    partial.file.seek(kept);
    FileSink body(partial.file, partial.listed.length - kept, partial.digest ? &*partial.digest : nullptr,
                  kept > 0 ? FileSink::ErrorPages::Refused : FileSink::ErrorPages::Kept);
    TransferSetup setup(options, observer);
    // A longer Content-Length is refused before any of the body arrives
    // (0 would mean no limit; the body's own limit covers that case).
    setup.maxFileSize = partial.listed.length;
    setup.bodyBound = partial.listed.length - kept;
    setup.resumeFrom = kept;
    Tried tried;
    tried.performed = runTransfer(url, setup, body);
    partial.digested = partial.file.size();
    tried.result = judgeClientFile(url, partial.listed, tried.performed, body, partial.file, partial.digest, kept);
    // A fresh transfer keeps an error page in the partial file; it is no start of the file.
    if (kept == 0 && tried.result.outcome == TransferOutcome::BadStatus)
        partial.holdsFileBytes = false;
    return tried;
}

// One try of a client file: continued after the bytes its partial file holds
// where they are worth it, otherwise fetched whole. A continuation the server
// refuses (no range, 416) or that ends not as listed is fetched whole once
// more within the try.
Tried tryClientFile(const QString &url, PartialFile &partial, TransferObserver *observer,
                    const TransferOptions &options)
{
    const qint64 kept = partial.file.size();
    const PartialStart start = partial.holdsFileBytes
        ? decidePartialStart(kept, partial.listed.length, partial.listed.md5.has_value())
        : PartialStart::Whole;
    Tried tried;
    QString notice;
    if (start != PartialStart::Whole) {
        if (!partial.digestHeld(observer, tried.result))
            return tried;
        if (start == PartialStart::Verify) {
            if (judgeDigests(url, partial.listed, *partial.digest).isDone())
                return tried;  // the whole file is there already
            notice = QStringLiteral("%1: the partial file of the listed length is not the file; fetching it whole")
                         .arg(url);
        } else {
            tried = transferInto(url, partial, observer, options);
            const Performed &performed = tried.performed;
            const bool refused = isResumeRefused(performed.code, performed.isHttp, performed.responseCode);
            if (!refused && !isNotAsListed(tried.result.outcome))
                return tried;
            notice = QStringLiteral("%1 cannot be continued from byte %2 (%3); fetching it whole")
                         .arg(url).arg(kept)
                         .arg(refused && tried.result.cause.isEmpty() ? performed.error : tried.result.cause);
        }
    }
    if (!partial.empty(tried.result))
        return tried;
    tried = transferInto(url, partial, observer, options);
    tried.result.notice = notice;
    return tried;
}

} // namespace

// The partial file may hold bytes of an earlier try, an earlier run, or an
// older list's version of the file: nothing tells which. They are continued
// only as a start: the whole file is verified against the listed length and
// MD5 before it replaces anything, and a continuation that ends otherwise is
// fetched whole once more, so a stale start costs one whole fetch, never a
// wrong file, and never a loop.
TransferResult fetchToFile(const QString &url, const QString &target, const ListedFile &listed,
                           TransferObserver *observer, const TransferOptions &options, FileFlush flush)
{
    const QString partial = partialPath(target);
    const QString folder = QFileInfo(partial).absolutePath();
    if (!QDir().mkpath(folder))
        return failed(TransferOutcome::FileNotWritten, QStringLiteral("cannot create folder %1").arg(folder));
    QFile file(partial);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return failed(TransferOutcome::FileNotOpened,
                      QStringLiteral("cannot open %1: %2").arg(partial, file.errorString()));

    PartialFile held(file, listed);
    TransferResult result =
        withRetries(url, options, [&](const TransferOptions &these) { return tryClientFile(url, held, observer, these); });

    // What arrived does not replace anything unless it is what the list says.
    if (isNotAsListed(result.outcome)) {
        file.close();
        QFile::remove(partial);
    } else if (result.isDone() && flush == FileFlush::Now && !flushToStorage(file)) {
        result = notWritten(QStringLiteral("cannot write to storage"), file, lastSystemError());
    }
    return result;
}

namespace {

struct Appended {
    Performed performed;
    bool overLimit = false;
    bool writeFailed = false;
    int writeError = 0;
};

// One archive transfer appending to file from offset on; at most maxBytes
// more, added to digest when there is one.
Appended appendFrom(const QString &url, QFile &file, qint64 offset, qint64 maxBytes, TransferObserver *observer,
                    const TransferOptions &options, DigestCheck *digest)
{
    FileSink body(file, maxBytes, digest, FileSink::ErrorPages::Refused);
    TransferSetup setup(options, observer);
    setup.resumeFrom = offset;
    Appended appended;
    appended.performed = runTransfer(url, setup, body);
    appended.overLimit = body.isOverLimit();
    appended.writeFailed = body.hasWriteFailed();
    appended.writeError = body.writeError();
    return appended;
}

// What an archive transfer came to: the disk, the listed size, the status
// (an error page adds nothing), then the transfer.
TransferResult judgeArchive(const QString &url, const QFile &file, qint64 listedSize, const Appended &appended)
{
    const Performed &performed = appended.performed;
    if (appended.writeFailed)
        return notWritten(QStringLiteral("cannot write"), file, appended.writeError);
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
                           const TransferOptions &options, QString *md5, QString *sha256)
{
    // Before the file is opened or anything is connected.
    if (!isAllowedTransferUrl(url))
        return failed(TransferOutcome::UrlRefused,
                      QStringLiteral("refused: %1 is not an http, https, ftp or ftps URL").arg(url));

    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered))
        return failed(TransferOutcome::FileNotOpened, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    // The digests of the whole archive: the bytes already there read once, then
    // every appended byte as it arrives, across all tries.
    std::optional<DigestCheck> digest;
    if (md5 || sha256) {
        digest.emplace(sha256 != nullptr);
        TransferResult problem;
        if (!digestKeptBytes(file, *digest, observer, problem))
            return problem;
    }

    // Every try appends after what the file holds by then.
    TransferResult result = withRetries(url, options, [&](const TransferOptions &these) {
        const qint64 offset = file.size();
        Tried tried;
        Appended appended = appendFrom(url, file, offset, std::max<qint64>(listedSize - offset, 0), observer, these,
                                       digest ? &*digest : nullptr);
        const Performed &first = appended.performed;
        if (offset > 0 && !appended.writeFailed && isResumeRefused(first.code, first.isHttp, first.responseCode)) {
            // The local bytes cannot be completed from this server: start over
            // once, from an empty file, rather than fail on every start.
            tried.result.notice = restartNotice(url, offset, first);
            if (!file.resize(0)) {
                tried.result = failed(TransferOutcome::FileNotOpened,
                                      QStringLiteral("cannot empty %1: %2").arg(path, file.errorString()));
                return tried;
            }
            if (digest)
                digest.emplace(sha256 != nullptr);
            appended = appendFrom(url, file, 0, listedSize, observer, these, digest ? &*digest : nullptr);
        }
        const QString notice = tried.result.notice;
        tried.performed = appended.performed;
        tried.result = judgeArchive(url, file, listedSize, appended);
        tried.result.notice = notice;
        return tried;
    });
    file.close();
    if (digest && result.isDone()) {
        const QString arrivedMd5 = digest->finishHex();
        if (md5)
            *md5 = arrivedMd5;
        if (sha256)
            *sha256 = digest->finishSha256Hex();
    }
    return result;
}

TransferResult fetchRanges(const QString &url, const QByteArray &rangeSet, qint64 fileLength, const RangeSink &sink,
                           TransferObserver *observer, const TransferOptions &options)
{
    // A retry asks for the same ranges again: what an earlier try handed to
    // the sink is not handed over twice (the ranges arrive in file order).
    qint64 takenUpTo = 0;
    int tries = 0;
    // Ours is always of the bound's form; another set is bounded by the file.
    const RangeBound bound = boundForRangeSet(rangeSet).value_or(RangeBound{fileLength, kAnswerFramingBytes});
    return withRetries(url, options, [&](const TransferOptions &these) {
        const bool isRetry = ++tries > 1;
        const RangeSink onward = [&](qint64 offset, QByteArrayView bytes) {
            if (isRetry) {
                const qint64 skip = std::clamp<qint64>(takenUpTo - offset, 0, bytes.size());
                offset += skip;
                bytes = bytes.sliced(skip);
                if (bytes.isEmpty())
                    return true;
            }
            if (!sink(offset, bytes))
                return false;
            takenUpTo = offset + bytes.size();
            return true;
        };
        RangeAssembly body(fileLength, onward, bound);
        TransferSetup setup(these, observer);
        setup.ranges = rangeSet;
        Tried tried;
        tried.performed = runTransfer(url, setup, body);
        const Performed &performed = tried.performed;
        if (body.isOverBound())
            tried.result = failed(
                TransferOutcome::NotHonoured,
                QStringLiteral("the ranges' answer passed the %1 content and %2 other bytes it may carry")
                    .arg(bound.content)
                    .arg(bound.framing));
        else if (body.isRefused())
            tried.result = failed(TransferOutcome::NotHonoured, QStringLiteral("the server did not answer the ranges"));
        else if (performed.code != CURLE_OK)
            tried.result = failed(TransferOutcome::Failed, performed.error);
        else if (performed.responseCode != 206 || !body.isComplete())
            tried.result = failed(TransferOutcome::NotHonoured, QStringLiteral("the server did not answer the ranges"));
        return tried;
    });
}

QByteArray encodeListName(const QString &name)
{
    return name.toUtf8().toPercentEncoding(QByteArrayLiteral("/"));
}
