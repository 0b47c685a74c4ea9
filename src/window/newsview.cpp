#include "newsview.h"

#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

QString newsPlaceholderHtml()
{
    return QStringLiteral("<h3 style='color: red'>Se incarca stirile...</h3>");
}

void showNews(QWebEngineView *view, const QString &url)
{
    view->setHtml(newsPlaceholderHtml());
    view->show();

    // The page loads off-screen; the view keeps the placeholder until then.
    auto *page = new QWebEnginePage(view);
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
