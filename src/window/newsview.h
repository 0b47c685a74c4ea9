// The news tab: a placeholder at once, the service's page once it has loaded.
// Main thread only.
#pragma once

#include <QString>

class QWebEngineView;

// Shows the placeholder in view and loads url in the background; the page
// replaces the placeholder only when it loaded successfully, so a server that
// is down or answers with an error never leaves a browser error page behind.
void showNews(QWebEngineView *view, const QString &url);

// The text shown while the news page loads (and when it cannot be loaded).
QString newsPlaceholderHtml();
