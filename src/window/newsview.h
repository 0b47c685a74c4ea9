// The news tab: a placeholder at once, the service's page once it has loaded.
// Main thread only.
#pragma once

#include "buildconfig.h"
#include "cabundle.h"
#include "newsbrowser.h"

#include <QString>

#include <functional>

class QImage;
class QUrl;

// Shows the placeholder in view and loads url in the background; the page
// replaces the placeholder only when it loaded successfully, so a server that
// is down or answers with an error never leaves a browser error page behind.
// A link the player clicks goes to the system's browser (see
// newsLinkOpensInBrowser); windows the page opens by itself are dropped.
// done, if given, learns on the main thread whether the page loaded. The view
// may be given a page again, e.g. after one that failed.
// Everything the page needs is fetched with the launcher's transfer code,
// under options (the authorities it trusts among them); the web view runs the
// page's scripts only when options say so.
struct NewsOptions {
    // PEM text of the only authorities trusted for https; empty: the system's store.
    QByteArray caBundle = builtInCaBundle();
    bool scripts = PATCHER_NEWS_SCRIPTS;
};
void showNews(NewsBrowser *view, const QString &url, std::function<void(bool loaded)> done = {},
              const NewsOptions &options = {});

// The most of the news page the text view takes: a longer page is not shown,
// as one that failed to load. The page is laid out whole on the main thread,
// in time that grows with its length; the demo's news template is about 7 KB
// and a page of twenty dated items with a styled table about 20 KB.
inline constexpr qint64 kMaxNewsPageBytes = 128 * 1024;

// The most of each image (or other file) a news page refers to, and the most
// images a page is given; beyond these, images stay empty.
inline constexpr qint64 kMaxNewsImageBytes = 2 * 1024 * 1024;
inline constexpr int kMaxNewsImages = 32;
// Wider or taller images are not decoded: a small file can unpack to gigabytes.
inline constexpr int kMaxNewsImageSide = 4096;

// The image in bytes (any format Qt reads), or a null image when it is none or
// larger than kMaxNewsImageSide either way.
QImage decodeNewsImage(const QByteArray &bytes);

// The text shown while the news page loads (and when it cannot be loaded).
QString newsPlaceholderHtml();

// Whether a clicked news link may go to the system's browser: only http and
// https URLs with a host. Anything else (file:, mailto:, a scheme some local
// program registered) would let the page start programs or open local files.
bool newsLinkOpensInBrowser(const QUrl &url);

// The web view fetches http and https through the launcher's own schemes:
// newsEngineUrl maps a web URL to its scheme ("https" to "news-https"),
// newsWebUrl maps back and leaves a web URL as it is (anything else: an
// empty URL).
QUrl newsEngineUrl(const QUrl &web);
QUrl newsWebUrl(const QUrl &engine);

// Hands url to the system's browser when newsLinkOpensInBrowser allows it.
void openNewsLink(const QUrl &url);
