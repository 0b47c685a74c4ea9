// The news tab: a placeholder at once, the service's page once it has loaded.
// Main thread only.
#pragma once

#include "newsbrowser.h"

#include <QString>

#include <functional>

class QUrl;

// Shows the placeholder in view and loads url in the background; the page
// replaces the placeholder only when it loaded successfully, so a server that
// is down or answers with an error never leaves a browser error page behind.
// A link the player clicks goes to the system's browser (see
// newsLinkOpensInBrowser); windows the page opens by itself are dropped.
// done, if given, learns on the main thread whether the page loaded. The view
// may be given a page again, e.g. after one that failed.
void showNews(NewsBrowser *view, const QString &url, std::function<void(bool loaded)> done = {});

// The most of the news page the text view takes: a longer page is not shown,
// as one that failed to load. The page is held and laid out whole on the main
// thread, and a news page is a small fraction of this.
inline constexpr qint64 kMaxNewsPageBytes = 2 * 1024 * 1024;

// The text shown while the news page loads (and when it cannot be loaded).
QString newsPlaceholderHtml();

// Whether a clicked news link may go to the system's browser: only http and
// https URLs with a host. Anything else (file:, mailto:, a scheme some local
// program registered) would let the page start programs or open local files.
bool newsLinkOpensInBrowser(const QUrl &url);

// Hands url to the system's browser when newsLinkOpensInBrowser allows it.
void openNewsLink(const QUrl &url);
