#include "transfer.h"

#include "connectionshare.h"
#include "errors.h"
#include "filecommit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace {

struct CurlDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// One transfer as its libcurl callbacks see it. No exception may cross
// libcurl's C frames: a callback that stops the transfer says why in
// stoppedBecause and returns libcurl's stop value.
struct Exchange {
    CURL *handle = nullptr;
    // Takes a chunk of the body; false stops the transfer.
    std::function<bool(const char *data, qint64 size)> acceptBody;
    TransferObserver *observer = nullptr;
    std::optional<SlowRetrievalRule> slowRule;
    QString tooSlow;  // the slow-retrieval rule's failure, with its figures
    QElapsedTimer clock;
    int headerStatus = 0;  // status of the response whose header lines are arriving
    QString stoppedBecause;
};

size_t receiveBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *exchange = static_cast<Exchange *>(userdata);
    const size_t bytes = size * count;
    return exchange->acceptBody(data, qint64(bytes)) ? bytes : CURL_WRITEFUNC_ERROR;
}

// Sees every header line of every response, redirects included, before
// libcurl follows one: the place to refuse a redirect that leaves https.
size_t receiveHeader(char *data, size_t size, size_t count, void *userdata)
{
    auto *exchange = static_cast<Exchange *>(userdata);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray::fromRawData(data, qsizetype(bytes));
    if (line.startsWith("HTTP/")) {
        exchange->headerStatus = line.split(' ').value(1).toInt();
        return bytes;
    }
    const bool isRedirect = exchange->headerStatus >= 300 && exchange->headerStatus < 400;
    if (isRedirect && line.size() > 9 && qstrnicmp(line.constData(), "location:", 9) == 0) {
        char *current = nullptr;
        curl_easy_getinfo(exchange->handle, CURLINFO_EFFECTIVE_URL, &current);
        const QString from = QString::fromUtf8(current ? current : "");
        const QByteArray location = line.mid(9).trimmed();
        if (isRedirectDowngrade(from, location)) {
            exchange->stoppedBecause = QStringLiteral("refused: %1 redirects to %2, leaving an encrypted scheme")
                                           .arg(from, QString::fromUtf8(location));
            return 0;
        }
    }
    return bytes;
}

int progressTrampoline(void *clientp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow)
{
    auto *exchange = static_cast<Exchange *>(clientp);
    if (exchange->observer
        && exchange->observer->updateFileProgress(double(dlTotal), double(dlNow), double(ulTotal), double(ulNow)) != 0)
        return 1;
    if (exchange->slowRule && exchange->slowRule->isTooSlow(exchange->clock.elapsed(), qint64(dlNow))) {
        exchange->stoppedBecause = exchange->tooSlow;
        return 1;
    }
    return 0;
}

HeaderList noCacheHeaders()
{
    curl_slist *list = curl_slist_append(nullptr, "Cache-Control: no-cache");
    list = curl_slist_append(list, "Pragma: no-cache");
    return HeaderList(list);
}

// Settings shared by every transfer.
CurlHandle newHandle(const QString &url, curl_slist *headers, Exchange *exchange, const TransferOptions &options)
{
    CurlHandle handle(curl_easy_init());
    if (!handle)
        throw TransferError(std::string("cannot create a transfer handle"));
    CURL *h = handle.get();
    exchange->handle = h;
    curl_easy_setopt(h, CURLOPT_URL, url.toUtf8().constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, exchange);
    if (options.share && options.share->handle())
        curl_easy_setopt(h, CURLOPT_SHARE, options.share->handle());
    if (!options.caBundle.isEmpty()) {
        // The bundle's authorities alone: libcurl would otherwise also search
        // the CA folder it was built with.
        curl_easy_setopt(h, CURLOPT_CAINFO, QFile::encodeName(options.caBundle).constData());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    return handle;
}

// File and archive transfers: progress with cancellation, a large receive
// buffer, and the slow-retrieval rule. libcurl's own low-speed check is not
// used: it resets whenever a few seconds run fast, so a server sending short
// bursts between long pauses would pass it.
void setFileTransferOptions(CURL *h, Exchange *exchange, TransferObserver *observer, const TransferOptions &options)
{
    exchange->observer = observer;
    exchange->slowRule.emplace(qint64(options.stallSeconds) * 1000, options.minimumBytesPerSecond);
    exchange->tooSlow = QStringLiteral("too slow: less than %1 bytes/s on average over %2 s")
                            .arg(options.minimumBytesPerSecond).arg(options.stallSeconds);
    exchange->clock.start();
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, exchange);
}

struct Performed {
    CURLcode code = CURLE_OK;
    long responseCode = 0;
    bool isHttp = false;
    QString error;
};

Performed perform(CURL *h, const Exchange &exchange)
{
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    Performed result;
    result.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.responseCode);
    char *scheme = nullptr;
    curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
    result.isHttp = scheme && qstrnicmp(scheme, "http", 4) == 0;
    if (result.code != CURLE_OK) {
        const QString detail = !exchange.stoppedBecause.isEmpty() ? exchange.stoppedBecause
            : QString::fromUtf8(*errorBuffer ? errorBuffer : curl_easy_strerror(result.code));
        result.error = QStringLiteral("transfer error %1: %2").arg(int(result.code)).arg(detail);
    }
    return result;
}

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

} // namespace

namespace {

QByteArray fetchBounded(const QString &url, qint64 maxBytes, const QString &tooLarge,
                        const TransferOptions &options)
{
    QByteArray body;
    Exchange exchange;
    exchange.acceptBody = [&](const char *data, qint64 size) {
        if (size > maxBytes - body.size()) {
            exchange.stoppedBecause = tooLarge;
            return false;
        }
        body.append(data, size);
        return true;
    };
    const HeaderList headers = noCacheHeaders();
    const CurlHandle handle = newHandle(url, headers.get(), &exchange, options);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, kListTimeoutSeconds);
    // A larger Content-Length is refused before any of the body arrives.
    curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBytes));

    const Performed result = perform(handle.get(), exchange);
    if (result.code == CURLE_FILESIZE_EXCEEDED)
        throw TransferError(tooLarge);
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    if (result.responseCode != 200)
        throw TransferError(QStringLiteral("response code %1 for %2").arg(result.responseCode).arg(url));
    return body;
}

// A header of the last answer (not of a redirect before it), or empty text.
QByteArray lastAnswerHeader(CURL *handle, const char *name)
{
    curl_header *header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
        return {};
    return QByteArray(header->value);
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

    FileBody body(file, listed.length, listed.md5.has_value());
    Exchange exchange;
    exchange.acceptBody = [&](const char *data, qint64 size) { return body.append(data, size); };
    const HeaderList headers = noCacheHeaders();
    Performed result;
    {
        const CurlHandle handle = newHandle(url, headers.get(), &exchange, options);
        setFileTransferOptions(handle.get(), &exchange, observer, options);
        // A longer Content-Length is refused before any of the body arrives
        // (0 would mean no limit; the body's own limit covers that case).
        if (listed.length > 0)
            curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(listed.length));
        result = perform(handle.get(), exchange);
    }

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
        const QString md5 = body.md5Hex();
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
    FileBody body(file, maxBytes, false);
    Exchange exchange;
    exchange.acceptBody = [&](const char *data, qint64 size) {
        // An error page must not be appended to the archive.
        long code = 0;
        char *scheme = nullptr;
        curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(exchange.handle, CURLINFO_SCHEME, &scheme);
        if (code >= 400 && scheme && qstrnicmp(scheme, "http", 4) == 0)
            return false;
        return body.append(data, size);
    };
    const HeaderList headers = noCacheHeaders();
    const CurlHandle handle = newHandle(url, headers.get(), &exchange, options);
    setFileTransferOptions(handle.get(), &exchange, observer, options);
    if (offset > 0)
        curl_easy_setopt(handle.get(), CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset));
    Appended appended;
    appended.performed = perform(handle.get(), exchange);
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
    Exchange exchange;
    std::optional<ByteRangeReader> reader;
    bool refused = false;
    exchange.acceptBody = [&](const char *data, qint64 size) {
        if (!reader) {
            long code = 0;
            curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &code);
            if (code == 206)
                reader = ByteRangeReader::forAnswer(lastAnswerHeader(exchange.handle, "Content-Type"),
                                                    lastAnswerHeader(exchange.handle, "Content-Range"), fileLength);
            if (!reader) {
                // A whole file (200) or an error page: not worth a byte more.
                refused = true;
                return false;
            }
        }
        refused = !reader->feed(QByteArrayView(data, qsizetype(size)), sink);
        return !refused;
    };
    const HeaderList headers = noCacheHeaders();
    Performed result;
    {
        const CurlHandle handle = newHandle(url, headers.get(), &exchange, options);
        setFileTransferOptions(handle.get(), &exchange, observer, options);
        curl_easy_setopt(handle.get(), CURLOPT_RANGE, rangeSet.constData());
        result = perform(handle.get(), exchange);
    }
    if (refused)
        return RangeAnswer::NotHonoured;
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    if (result.responseCode != 206 || !reader || !reader->isComplete())
        return RangeAnswer::NotHonoured;
    return RangeAnswer::Received;
}

QByteArray encodeListName(const QString &name)
{
    return name.toUtf8().toPercentEncoding(QByteArrayLiteral("/"));
}
