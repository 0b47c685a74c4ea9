// The widget of the news tab, chosen at build time (PATCHER_NEWS_VIEW): a
// browser engine view, or a text view for builds that do not ship an engine.
#pragma once

#ifdef PATCHER_NEWS_TEXT

#include <QTextBrowser>

class NewsBrowser : public QTextBrowser
{
public:
    using QTextBrowser::QTextBrowser;

    // The page is shown as it came: nothing it refers to (images, style
    // sheets) is loaded, neither from the network nor from local files.
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

#else

#include <QWebEngineView>

using NewsBrowser = QWebEngineView;

#endif
