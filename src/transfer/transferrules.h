// The decisions of the transfers, as plain functions and one small rule object:
// which URLs and redirects may be used, when a slow transfer has failed, when a
// refused resume means starting again, and the progress figures. No network, no
// thread, no file; nothing here throws. Any thread may call them.
#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <deque>
#include <optional>
#include <utility>

// The only schemes any transfer (and any redirect it follows) may use, as
// libcurl's protocol list.
inline constexpr char kAllowedProtocols[] = "http,https,ftp,ftps";

// The scheme libcurl would use for url, lower case ("http" for a bare host,
// as libcurl guesses it); absent when libcurl cannot parse it.
std::optional<QString> transferScheme(const QString &url);

// What a transfer of url may follow a redirect to, as libcurl's protocol list:
// from https or ftps only https and ftps, so libcurl itself keeps a transfer
// encrypted whatever its Location says; otherwise kAllowedProtocols.
const char *redirectProtocolsFor(const QString &url);

// True when url may be fetched at all: its scheme is http, https, ftp or ftps.
bool isAllowedTransferUrl(const QString &url);

// True when a redirect from the request at fromUrl to location (as sent in
// the Location header, absolute or relative) would leave an encrypted scheme
// for plain http or ftp. Locations that cannot be resolved are left to libcurl.
bool isRedirectDowngrade(const QString &fromUrl, const QByteArray &location);

// True when a resumed archive transfer failed because the server cannot send
// the content from the requested offset: over HTTP a 416, or a success code
// without the range (libcurl's range error); over FTP a refused REST, an
// offset beyond the file's size, or a range error. responseCode is the last
// response's code (HTTP status or FTP reply).
bool isResumeRefused(CURLcode code, bool isHttp, long responseCode);

// Bytes a client file's partial file must hold to be continued: fewer save
// little, and are more likely an error page a refused answer left there than
// the start of the file.
inline constexpr qint64 kMinResumeBytes = 64 * 1024;

enum class PartialStart {
    Whole,     // emptied, then fetched from byte 0
    Continue,  // a range request for the bytes after those it holds
    Verify,    // it holds the listed length: its digest alone decides
};

// How a client file's transfer starts from the bytes (keptBytes) its partial
// file holds. An empty partial file (the mark of a pack to fetch) is fetched
// whole, and so is one longer than listed or too short to be worth continuing;
// one of exactly the listed length, whatever its size, is only verified when a
// digest is listed.
PartialStart decidePartialStart(qint64 keptBytes, qint64 listedLength, bool isDigestListed);

// The slow-retrieval rule: a transfer fails when, over any window of
// windowMs, it received less than minimumBytesPerSecond on average. A server
// that goes silent is the extreme case. Fed from the progress reports, which
// libcurl makes at least about once a second; keeps one sample per second of
// the window, so its memory does not grow with the transfer.
class SlowRetrievalRule
{
public:
    SlowRetrievalRule(qint64 windowMs, qint64 minimumBytesPerSecond);
    // received: bytes of this transfer so far, elapsedMs: time since it began.
    // True when the last full window was too slow.
    bool isTooSlow(qint64 elapsedMs, qint64 received);

private:
    qint64 m_windowMs;
    qint64 m_minimumPerWindow;
    std::deque<std::pair<qint64, qint64>> m_samples;  // (elapsedMs, received), oldest first
};

std::optional<int> progressPercent(qint64 received, qint64 total);
