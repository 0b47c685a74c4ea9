#include "transfer.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <curl/curl.h>

#include <filesystem>
#include <memory>

namespace {

struct CurlDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// What the write callback writes into, and how it can refuse bytes.
struct Sink {
    QByteArray *memory = nullptr;
    QFile *file = nullptr;
    CURL *handle = nullptr;
    bool refuseHttpErrors = false;  // archives: an error page must not be appended
    bool writeFailed = false;
};

size_t writeChunk(char *data, size_t size, size_t count, void *userdata)
{
    auto *sink = static_cast<Sink *>(userdata);
    const size_t bytes = size * count;
    if (sink->refuseHttpErrors) {
        long code = 0;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 400)
            return CURL_WRITEFUNC_ERROR;
    }
    if (sink->memory) {
        sink->memory->append(data, qsizetype(bytes));
        return bytes;
    }
    if (sink->file->write(data, qint64(bytes)) != qint64(bytes)) {
        sink->writeFailed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

int progressTrampoline(void *clientp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                       curl_off_t ulNow)
{
    // No exception may cross libcurl's C frames: observers report by result.
    auto *observer = static_cast<TransferObserver *>(clientp);
    return observer->updateFileProgress(double(dlTotal), double(dlNow), double(ulTotal), double(ulNow));
}

HeaderList noCacheHeaders()
{
    curl_slist *list = curl_slist_append(nullptr, "Cache-Control: no-cache");
    list = curl_slist_append(list, "Pragma: no-cache");
    return HeaderList(list);
}

// Settings shared by every transfer.
CurlHandle newHandle(const QByteArray &url, curl_slist *headers, Sink *sink)
{
    CurlHandle handle(curl_easy_init());
    if (!handle)
        throw TransferError(std::string("cannot create a transfer handle"));
    CURL *h = handle.get();
    sink->handle = h;
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeChunk);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    return handle;
}

// File and archive transfers: progress with cancellation, a large receive
// buffer, and a stall limit so a silent server cannot hang the run for ever.
void setFileTransferOptions(CURL *h, TransferObserver *observer, const TransferOptions &options)
{
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, observer);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
}

QString describe(CURLcode code, const char *errorBuffer)
{
    const QString detail = QString::fromUtf8(*errorBuffer ? errorBuffer : curl_easy_strerror(code));
    return QStringLiteral("transfer error %1: %2").arg(int(code)).arg(detail);
}

struct Performed {
    CURLcode code = CURLE_OK;
    long responseCode = 0;
    QString error;
};

Performed perform(CURL *h)
{
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    Performed result;
    result.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.responseCode);
    if (result.code != CURLE_OK)
        result.error = describe(result.code, errorBuffer);
    return result;
}

void ensureParentFolder(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw UpdateError(QStringLiteral("cannot create folder %1").arg(folder));
}

void replaceFile(const QString &from, const QString &to)
{
    // One rename replaces the target on every platform, so there is never a
    // moment without a complete file at the target path.
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()),
                            std::filesystem::path(to.toStdU16String()), error);
    if (error)
        throw UpdateError(QStringLiteral("cannot move %1 to %2: %3")
                              .arg(from, to, QString::fromStdString(error.message())));
}

} // namespace

QByteArray fetchToMemory(const QString &url)
{
    QByteArray body;
    Sink sink;
    sink.memory = &body;
    const HeaderList headers = noCacheHeaders();
    const CurlHandle handle = newHandle(url.toUtf8(), headers.get(), &sink);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, kListTimeoutSeconds);

    const Performed result = perform(handle.get());
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    if (result.responseCode != 200)
        throw TransferError(QStringLiteral("response code %1 for %2").arg(result.responseCode).arg(url));
    return body;
}

bool fetchToFile(const QString &url, const QString &target, bool finalRename, TransferObserver *observer,
                 const TransferOptions &options)
{
    const QString partial = target + QStringLiteral(".part");
    ensureParentFolder(partial);
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;

    Sink sink;
    sink.file = &file;
    const HeaderList headers = noCacheHeaders();
    Performed result;
    {
        const CurlHandle handle = newHandle(url.toUtf8(), headers.get(), &sink);
        setFileTransferOptions(handle.get(), observer, options);
        result = perform(handle.get());
    }
    const bool flushed = file.flush();
    file.close();
    QThread::msleep(10);

    if (sink.writeFailed || !flushed)
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(partial, file.errorString()));
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
    if (result.responseCode != 200)
        return false;
    if (finalRename)
        replaceFile(partial, target);
    return true;
}

void fetchAppend(const QString &url, const QString &path, TransferObserver *observer,
                 const TransferOptions &options)
{
    QFile file(path);
    const bool resuming = file.exists();
    if (!file.open(resuming ? QIODevice::Append : QIODevice::WriteOnly))
        throw UpdateError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    const qint64 offset = resuming ? file.size() : 0;

    Sink sink;
    sink.file = &file;
    sink.refuseHttpErrors = true;
    const HeaderList headers = noCacheHeaders();
    Performed result;
    {
        const CurlHandle handle = newHandle(url.toUtf8(), headers.get(), &sink);
        setFileTransferOptions(handle.get(), observer, options);
        if (offset > 0)
            curl_easy_setopt(handle.get(), CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset));
        result = perform(handle.get());
    }
    const bool flushed = file.flush();
    file.close();
    QThread::msleep(10);

    if (sink.writeFailed || !flushed)
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    const bool httpError = url.startsWith(QStringLiteral("http"), Qt::CaseInsensitive) && result.responseCode >= 400;
    if (httpError)
        throw TransferError(QStringLiteral("response code %1 for %2").arg(result.responseCode).arg(url));
    if (result.code != CURLE_OK)
        throw TransferError(result.error);
}

QByteArray encodeListName(const QString &name)
{
    return name.toUtf8().toPercentEncoding(QByteArrayLiteral("/"));
}

std::optional<int> progressPercent(double received, double total)
{
    if (total == 0)
        return std::nullopt;
    return int(received / total * 100);
}
