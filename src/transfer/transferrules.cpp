#include "transferrules.h"

#include "archivescheme.h"

#include <cmath>
#include <limits>
#include <memory>

namespace {

struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<QString> schemeOf(CURLU *url)
{
    char *scheme = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return std::nullopt;
    const QString result = QString::fromLatin1(scheme).toLower();
    curl_free(scheme);
    return result;
}

} // namespace

std::optional<QString> transferScheme(const QString &url)
{
    // libcurl's own parser, with the guess it makes for a URL without a
    // scheme ("ftp.host/x" is ftp, "dict.host/x" dict, others http), so the
    // answer is the scheme the transfer would really use. CURLU_NON_SUPPORT_SCHEME
    // lets schemes this libcurl lacks through to be refused by name.
    const UrlHandle handle(curl_url());
    if (!handle
        || curl_url_set(handle.get(), CURLUPART_URL, url.toUtf8().constData(),
                        CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return schemeOf(handle.get());
}

bool isAllowedTransferUrl(const QString &url)
{
    const std::optional<QString> scheme = transferScheme(url);
    return scheme && isArchiveScheme(*scheme);
}

bool isRedirectDowngrade(const QString &fromUrl, const QByteArray &location)
{
    const UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, fromUrl.toUtf8().constData(), 0) != CURLUE_OK)
        return false;
    const std::optional<QString> from = schemeOf(handle.get());
    // Setting a URL on a handle that holds one resolves it as a reference
    // relative to it (RFC 3986, section 5), as libcurl does when it follows.
    if (curl_url_set(handle.get(), CURLUPART_URL, location.trimmed().constData(), CURLU_NON_SUPPORT_SCHEME)
        != CURLUE_OK)
        return false;
    const std::optional<QString> to = schemeOf(handle.get());
    const bool fromEncrypted = from == u"https" || from == u"ftps";
    const bool toPlain = to == u"http" || to == u"ftp";
    return fromEncrypted && toPlain;
}

bool isResumeRefused(CURLcode code, bool isHttp, long responseCode)
{
    // libcurl reports a range error for any answer without Content-Range,
    // a 404 included: only a success proves the server ignored the range.
    if (isHttp)
        return responseCode == 416 || (code == CURLE_RANGE_ERROR && responseCode >= 200 && responseCode < 300);
    return code == CURLE_RANGE_ERROR || code == CURLE_FTP_COULDNT_USE_REST || code == CURLE_BAD_DOWNLOAD_RESUME;
}

SlowRetrievalRule::SlowRetrievalRule(qint64 windowMs, qint64 minimumBytesPerSecond)
    : m_windowMs(windowMs), m_minimumPerWindow(minimumBytesPerSecond * windowMs / 1000)
{
    m_samples.emplace_back(0, 0);  // the first window starts with the transfer
}

bool SlowRetrievalRule::isTooSlow(qint64 elapsedMs, qint64 received)
{
    if (elapsedMs - m_samples.back().first >= 1000)
        m_samples.emplace_back(elapsedMs, received);
    // Keep the newest sample that is at least a window old: the start of the
    // last full window.
    const qint64 windowStart = elapsedMs - m_windowMs;
    while (m_samples.size() > 1 && m_samples[1].first <= windowStart)
        m_samples.pop_front();
    const auto &[startMs, startReceived] = m_samples.front();
    return startMs <= windowStart && received - startReceived < m_minimumPerWindow;
}

std::optional<int> progressPercent(qint64 received, qint64 total)
{
    if (total <= 0)
        return std::nullopt;
    const double percent = double(received) / double(total) * 100;
    if (!(percent > 0))
        return 0;
    return percent >= 100 ? 100 : int(percent);
}

const char *redirectProtocolsFor(const QString &url)
{
    const std::optional<QString> scheme = transferScheme(url);
    if (scheme == u"https" || scheme == u"ftps")
        return "https,ftps";
    return kAllowedProtocols;
}

PartialStart decidePartialStart(qint64 keptBytes, qint64 listedLength, bool isDigestListed)
{
    if (keptBytes > listedLength || keptBytes == 0)
        return PartialStart::Whole;
    // Complete files a pass fetched but had not moved into place yet come
    // back as these, of any size: reading one costs less than fetching it.
    if (keptBytes == listedLength)
        return isDigestListed ? PartialStart::Verify : PartialStart::Whole;
    if (keptBytes < kMinResumeBytes)
        return PartialStart::Whole;
    return PartialStart::Continue;
}
