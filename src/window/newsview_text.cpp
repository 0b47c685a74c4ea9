// The news tab as a text view: the page's HTML is fetched with the update
// run's own transfer code, its nesting bounded (newsmarkup.h), and shown by
// Qt's rich-text engine with the images it names (no scripts, no style sheets
// beyond what that engine understands).

#include "newsmarkup.h"
#include "newsview.h"
#include "transfer.h"

#include <QPointer>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextDocument>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>

namespace {

// How many images are fetched at one time.
constexpr int kNewsImageFetches = 4;

// What a fetch thread hands to the main thread, under a standard lock, which
// thread checkers see.
template<typename T>
struct Handover {
    std::mutex mutex;
    std::optional<T> value;
};

// A transparent pixel: what an image shows until (unless) it has arrived.
QImage emptyImage()
{
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

NewsBrowser::NewsBrowser(QWidget *parent) : QTextBrowser(parent)
{
    // Images arrive one by one: the page is laid out again once for a burst.
    m_relayout.setSingleShot(true);
    m_relayout.setInterval(50);
    connect(&m_relayout, &QTimer::timeout, this,
            [this] { document()->markContentsDirty(0, document()->characterCount()); });
}

void NewsBrowser::showPage(const QString &html, const QUrl &page)
{
    ++m_pageNumber;
    m_page = page;
    m_asked.clear();
    m_askedSet.clear();
    m_waiting.clear();
    m_arrived.clear();
    m_html = html;
    m_readAgain = false;
    m_relayout.stop();
    document()->setBaseUrl(page);
    setHtml(html);
}

QVariant NewsBrowser::loadResource(int type, const QUrl &name)
{
    if (type != QTextDocument::ImageResource)
        return {};
    const QUrl url = m_page.resolved(name);
    if (const auto arrived = m_arrived.constFind(url); arrived != m_arrived.cend())
        return *arrived;
    // Images come from the web, under the same rule as a link the player may follow.
    if (newsLinkOpensInBrowser(url) && !m_askedSet.contains(url) && m_asked.size() < kMaxNewsImages) {
        m_asked.append(url);
        m_askedSet.insert(url);
        m_waiting.append(url);
        fetchNext();
    }
    return emptyImage();
}

void NewsBrowser::fetchNext()
{
    while (m_fetching < kNewsImageFetches && !m_waiting.isEmpty()) {
        const QUrl url = m_waiting.takeFirst();
        const quint64 page = m_pageNumber;
        auto fetched = std::make_shared<Handover<QImage>>();
        TransferOptions transfer;
        transfer.caBundle = m_caBundle;
        QThread *fetch = QThread::create([url, fetched, transfer] {
            QByteArray bytes;
            QImage image;
            if (fetchToMemoryBounded(url.toString(QUrl::FullyEncoded), kMaxNewsImageBytes, bytes, transfer).isDone())
                image = decodeNewsImage(bytes);
            const std::lock_guard lock(fetched->mutex);
            fetched->value = std::move(image);
        });
        ++m_fetching;
        connect(fetch, &QThread::finished, this, [this, page, url, fetched] {
            QImage image;
            {
                const std::lock_guard lock(fetched->mutex);
                image = fetched->value.value_or(QImage());
            }
            --m_fetching;
            imageArrived(page, url, image);
            fetchNext();
            if (m_fetching == 0 && m_waiting.isEmpty())
                imagesIn(page);
        });
        connect(fetch, &QThread::finished, fetch, &QObject::deleteLater);
        fetch->start();
    }
}

void NewsBrowser::imageArrived(quint64 page, const QUrl &url, const QImage &image)
{
    if (page != m_pageNumber || image.isNull())
        return;  // an earlier page's, or refused, too large or no image: it stays empty
    m_arrived.insert(url, image);
    document()->addResource(QTextDocument::ImageResource, url, image);
    m_relayout.start();
}

// Qt takes a background image (of the body, a table or a cell) as it reads the
// page, as a brush of what the image was then: the empty pixel. Laying out
// again does not change a brush, so a page that names a background is read
// once more when its images are in; the images come from m_arrived, fetched
// no second time, and the scroll position is kept.
void NewsBrowser::imagesIn(quint64 page)
{
    if (page != m_pageNumber || m_readAgain || m_arrived.isEmpty()
        || !m_html.contains(QLatin1String("background"), Qt::CaseInsensitive))
        return;
    m_readAgain = true;
    const int scrolled = verticalScrollBar()->value();
    m_relayout.stop();
    setHtml(m_html);
    verticalScrollBar()->setValue(scrolled);
}

void showNews(NewsBrowser *view, const QString &url, std::function<void(bool loaded)> done, const NewsOptions &options)
{
    view->setOpenLinks(false);
    view->showPage(newsPlaceholderHtml());
    view->show();

    const QUrl pageUrl(url);
    // A page given again must not open a clicked link twice.
    QObject::disconnect(view, &QTextBrowser::anchorClicked, view, nullptr);
    QObject::connect(view, &QTextBrowser::anchorClicked, view,
                     [pageUrl](const QUrl &link) { openNewsLink(pageUrl.resolved(link)); });

    // The transfer blocks for as long as the server takes, so it runs on a
    // thread of its own; the view keeps the placeholder until it succeeds. A
    // page past kMaxNewsPageBytes fails like any other transfer. The page is
    // decoded and flattened there too: only laying it out needs the main thread.
    auto fetched = std::make_shared<Handover<QString>>();
    view->setCaBundle(options.caBundle);
    TransferOptions transfer;
    transfer.caBundle = options.caBundle;
    QThread *fetch = QThread::create([url, fetched, transfer] {
        QByteArray page;
        if (!fetchToMemoryBounded(url, kMaxNewsPageBytes, page, transfer).isDone())
            return;  // no news: the placeholder stays
        QStringDecoder decode = QStringDecoder::decoderForHtml(page);
        QString html = flattenNewsMarkup(decode(page));
        const std::lock_guard lock(fetched->mutex);
        fetched->value = std::move(html);
    });
    QObject::connect(fetch, &QThread::finished, view, [view, pageUrl, fetched, done] {
        const std::lock_guard lock(fetched->mutex);
        if (fetched->value)
            view->showPage(*fetched->value, pageUrl);
        if (done)
            done(fetched->value.has_value());
    });
    QObject::connect(fetch, &QThread::finished, fetch, &QObject::deleteLater);
    fetch->start();
}
