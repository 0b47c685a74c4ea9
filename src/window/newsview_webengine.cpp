// The news tab as a browser engine view.

#include "newsview.h"

#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

// The news page itself stays in the tab; a link the player follows (a forum
// thread, a shop) opens in the system's browser, where it has room, history
// and the player's logins.
class NewsPage : public QWebEnginePage
{
public:
    explicit NewsPage(QObject *parent) : QWebEnginePage(parent)
    {
        // A link with target="_blank" asks for a new window: its address goes
        // to the system's browser like any clicked link. A window the page
        // opens by itself (a pop-up) goes nowhere. No page is ever given to
        // the request, so the engine creates no window at all.
        connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest &request) {
            if (request.isUserInitiated())
                openNewsLink(request.requestedUrl());
        });
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (type == NavigationTypeLinkClicked && isMainFrame) {
            openNewsLink(url);
            return false;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }
};

} // namespace

void showNews(NewsBrowser *view, const QString &url, std::function<void(bool loaded)> done)
{
    view->setHtml(newsPlaceholderHtml());
    view->show();

    // The page loads in a hidden view of its own; the tab keeps the
    // placeholder until then. A page gets its view before it loads: the
    // engine expects one as soon as a script asks for a window.
    // A load stopped by another navigation of the page (a script's redirect,
    // a pop-up it opens while loading) is not the end: that navigation reports.
    auto *loader = new QWebEngineView(view);
    loader->hide();
    auto *page = new NewsPage(view);
    loader->setPage(page);
    QObject::connect(page, &QWebEnginePage::loadingChanged, view,
                     [view, page, loader, done](const QWebEngineLoadingInfo &info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            // A page served with an error status still "succeeds" in the engine.
            if (info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain || info.errorCode() < 400) {
                QObject::disconnect(page, &QWebEnginePage::loadingChanged, view, nullptr);
                view->setPage(page);
                loader->deleteLater();
                if (done)
                    done(true);
                return;
            }
            [[fallthrough]];
        case QWebEngineLoadingInfo::LoadFailedStatus:
            QObject::disconnect(page, &QWebEnginePage::loadingChanged, view, nullptr);
            page->deleteLater();
            loader->deleteLater();
            if (done)
                done(false);
            return;
        }
    });
    page->load(QUrl(url));
}
