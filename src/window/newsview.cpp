#include "newsview.h"

#include <QDesktopServices>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

// The news page itself stays in the tab; a link the player follows (a forum
// thread, a shop) opens in the system's browser, where it has room, history
// and the player's logins.
class NewsPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (type == NavigationTypeLinkClicked && isMainFrame) {
            QDesktopServices::openUrl(url);
            return false;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

    // Links with target="_blank" ask for a new window: hand their first
    // navigation to the system's browser instead.
    QWebEnginePage *createWindow(WebWindowType) override
    {
        auto *popup = new QWebEnginePage(this);
        connect(popup, &QWebEnginePage::urlChanged, this, [popup](const QUrl &url) {
            QDesktopServices::openUrl(url);
            popup->deleteLater();
        });
        return popup;
    }
};

} // namespace

QString newsPlaceholderHtml()
{
    return QStringLiteral("<h3 style='color: red'>Se incarca stirile...</h3>");
}

void showNews(QWebEngineView *view, const QString &url)
{
    view->setHtml(newsPlaceholderHtml());
    view->show();

    // The page loads off-screen; the view keeps the placeholder until then.
    auto *page = new NewsPage(view);
    QObject::connect(page, &QWebEnginePage::loadingChanged, view, [view, page](const QWebEngineLoadingInfo &info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            // A page served with an error status still "succeeds" in the engine.
            if (info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain || info.errorCode() < 400) {
                QObject::disconnect(page, &QWebEnginePage::loadingChanged, view, nullptr);
                view->setPage(page);
                return;
            }
            [[fallthrough]];
        case QWebEngineLoadingInfo::LoadStoppedStatus:
        case QWebEngineLoadingInfo::LoadFailedStatus:
            page->deleteLater();
            return;
        }
    });
    page->load(QUrl(url));
}
