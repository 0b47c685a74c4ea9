// The news tab as a text view: the page's HTML is fetched with the update
// run's own transfer code and shown by Qt's rich-text engine (no scripts, no
// images, no style sheets beyond what that engine understands).

#include "newsview.h"
#include "transfer.h"

#include <QStringDecoder>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>

void showNews(NewsBrowser *view, const QString &url, std::function<void(bool loaded)> done)
{
    view->setOpenLinks(false);
    view->setHtml(newsPlaceholderHtml());
    view->show();

    const QUrl pageUrl(url);
    // A page given again must not open a clicked link twice.
    QObject::disconnect(view, &QTextBrowser::anchorClicked, view, nullptr);
    QObject::connect(view, &QTextBrowser::anchorClicked, view,
                     [pageUrl](const QUrl &link) { openNewsLink(pageUrl.resolved(link)); });

    // The transfer blocks for as long as the server takes, so it runs on a
    // thread of its own; the view keeps the placeholder until it succeeds. A
    // page past kMaxNewsPageBytes fails like any other transfer.
    // The page is handed over under a standard lock, which thread checkers see.
    struct Fetched {
        std::mutex mutex;
        std::optional<QByteArray> page;
    };
    auto fetched = std::make_shared<Fetched>();
    QThread *fetch = QThread::create([url, fetched] {
        QByteArray page;
        if (!fetchToMemoryBounded(url, kMaxNewsPageBytes, page).isDone())
            return;  // no news: the placeholder stays
        const std::lock_guard lock(fetched->mutex);
        fetched->page = std::move(page);
    });
    QObject::connect(fetch, &QThread::finished, view, [view, fetched, done] {
        const std::lock_guard lock(fetched->mutex);
        if (fetched->page) {
            QStringDecoder decode = QStringDecoder::decoderForHtml(*fetched->page);
            view->setHtml(decode(*fetched->page));
        }
        if (done)
            done(fetched->page.has_value());
    });
    QObject::connect(fetch, &QThread::finished, fetch, &QObject::deleteLater);
    fetch->start();
}
