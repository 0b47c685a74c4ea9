#include "transferrunner.h"

#include "connectionshare.h"
#include "transferengine.h"
#include "transferrules.h"

#include <QElapsedTimer>
#include <QList>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

struct CurlDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// The answer whose body is arriving, as libcurl knows it.
class CurlAnswer : public Answer
{
public:
    explicit CurlAnswer(CURL *handle) : m_handle(handle) {}
    long status() const override
    {
        long code = 0;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    bool isHttp() const override
    {
        char *scheme = nullptr;
        curl_easy_getinfo(m_handle, CURLINFO_SCHEME, &scheme);
        return scheme && qstrnicmp(scheme, "http", 4) == 0;
    }
    QByteArray header(const char *name) const override
    {
        // The last answer's (not a redirect's before it).
        curl_header *found = nullptr;
        if (curl_easy_header(m_handle, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || !found)
            return {};
        return QByteArray(found->value);
    }

private:
    CURL *m_handle;
};

// One transfer as its libcurl callbacks see it. No exception may cross
// libcurl's C frames: a callback that stops the transfer says why in
// stoppedBecause (or the sink does) and returns libcurl's stop value.
struct Exchange {
    CURL *handle = nullptr;
    BodySink *sink = nullptr;
    bool bodyStarted = false;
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
    try {
        if (!exchange->bodyStarted) {
            exchange->bodyStarted = true;
            if (!exchange->sink->begin(CurlAnswer(exchange->handle)))
                return CURL_WRITEFUNC_ERROR;
        }
        return exchange->sink->take(QByteArrayView(data, qsizetype(bytes))) ? bytes : CURL_WRITEFUNC_ERROR;
    } catch (const std::exception &e) {
        exchange->stoppedBecause = QString::fromUtf8(e.what());
        return CURL_WRITEFUNC_ERROR;
    }
}

// Sees every header line of every response, redirects included, before
// libcurl follows one. libcurl's own redirect protocol list keeps a transfer
// that starts encrypted encrypted; a Location that leaves it is stopped here
// first so that the cause names it.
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

int progressTrampoline(void *clientp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
{
    auto *exchange = static_cast<Exchange *>(clientp);
    if (exchange->observer) {
        if (exchange->observer->stopRequested())
            return 1;
        exchange->observer->progress(std::max<curl_off_t>(dlNow, 0), std::max<curl_off_t>(dlTotal, 0));
    }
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
void setCommonOptions(CURL *h, const QString &url, curl_slist *headers, Exchange *exchange,
                      const TransferOptions &options)
{
    exchange->handle = h;
    curl_easy_setopt(h, CURLOPT_URL, url.toUtf8().constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsFor(url));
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
    // With other transfers in flight: a stream on the multiplexed connection
    // being set up, rather than a connection of its own.
    if (options.engine)
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    if (options.freshConnection)
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
}

// The authorities in pem alone, from memory: neither the CA file nor the CA
// folder libcurl was built with is read. A libcurl whose TLS backend cannot
// take them from memory fails the transfer rather than trust its own store.
CURLcode trustOnly(CURL *h, const QByteArray &pem)
{
    if (pem.isEmpty())
        return CURLE_OK;
    curl_blob blob{const_cast<char *>(pem.constData()), size_t(pem.size()), CURL_BLOB_COPY};
    if (const CURLcode set = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob); set != CURLE_OK)
        return set;
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    return CURLE_OK;
}

// File and archive transfers: progress with cancellation, a large receive
// buffer, and the slow-retrieval rule. libcurl's own low-speed check is not
// used: it resets whenever a few seconds run fast, so a server sending short
// bursts between long pauses would pass it.
void setFileTransferOptions(CURL *h, Exchange *exchange, TransferObserver *observer, const TransferOptions &options,
                            qint64 bodyBound)
{
    exchange->observer = observer;
    exchange->slowRule.emplace(qint64(options.stallSeconds) * 1000, options.minimumBytesPerSecond);
    exchange->tooSlow = QStringLiteral("too slow: less than %1 bytes/s on average over %2 s")
                            .arg(options.minimumBytesPerSecond).arg(options.stallSeconds);
    exchange->clock.start();
    // A small file's transfer asks for no more than its body: with dozens in
    // flight on one connection, 4 MiB each would be memory for nothing.
    const long buffer = bodyBound > 0 ? long(std::clamp<qint64>(bodyBound, CURL_MAX_WRITE_SIZE, kReceiveBufferBytes))
                                      : kReceiveBufferBytes;
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, exchange);
}

// What a kind of transfer adds to the common settings.
void setKindOptions(CURL *h, Exchange *exchange, const TransferSetup &setup)
{
    if (setup.isFileTransfer)
        setFileTransferOptions(h, exchange, setup.observer, setup.options, setup.bodyBound);
    if (setup.timeoutSeconds > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT, setup.timeoutSeconds);
    if (setup.maxFileSize > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(setup.maxFileSize));
    if (setup.resumeFrom > 0)
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(setup.resumeFrom));
    if (!setup.ranges.isEmpty())
        curl_easy_setopt(h, CURLOPT_RANGE, setup.ranges.constData());
    if (!setup.acceptEncoding.isEmpty())
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, setup.acceptEncoding.constData());
}

Performed perform(CURL *h, const Exchange &exchange, TransferEngine *engine)
{
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    Performed result;
    result.code = engine ? engine->perform(h) : curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.responseCode);
    char *scheme = nullptr;
    curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
    result.isHttp = scheme && qstrnicmp(scheme, "http", 4) == 0;
    long requestBytes = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
    result.requestSent = requestBytes > 0;
    long connectionsMade = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connectionsMade);
    result.onKeptConnection = connectionsMade == 0;
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    result.multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
    long headerBytes = 0;
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_off_t bodyBytes = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
    result.answerBegan = headerBytes > 0 || bodyBytes > 0;
    if (result.isHttp)
        result.retryAfter = CurlAnswer(h).header("Retry-After");
    if (result.code != CURLE_OK) {
        const QString stopped = !exchange.stoppedBecause.isEmpty() ? exchange.stoppedBecause
                                                                   : exchange.sink->stopCause();
        const QString detail = !stopped.isEmpty() ? stopped
            : QString::fromUtf8(*errorBuffer ? errorBuffer : curl_easy_strerror(result.code));
        result.error = QStringLiteral("transfer error %1: %2").arg(int(result.code)).arg(detail);
    }
    return result;
}

} // namespace

Performed runTransfer(const QString &url, const TransferSetup &setup, BodySink &sink)
{
    Exchange exchange;
    exchange.sink = &sink;
    const HeaderList headers = noCacheHeaders();
    const CurlHandle handle(curl_easy_init());
    if (!handle) {
        Performed failed;
        failed.code = CURLE_FAILED_INIT;
        failed.error = QStringLiteral("cannot create a transfer handle");
        return failed;
    }
    setCommonOptions(handle.get(), url, headers.get(), &exchange, setup.options);
    setKindOptions(handle.get(), &exchange, setup);
    if (const CURLcode trust = trustOnly(handle.get(), setup.options.caBundle); trust != CURLE_OK) {
        Performed failed;
        failed.code = trust;
        failed.error = QStringLiteral("transfer error %1: the built-in certificate authorities cannot be used: %2")
                           .arg(int(trust))
                           .arg(QString::fromUtf8(curl_easy_strerror(trust)));
        return failed;
    }
    return perform(handle.get(), exchange, setup.options.engine);
}
