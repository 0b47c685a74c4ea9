// The news tab as a browser engine view. The engine makes no connection of its
// own: every http and https request of the page (the page itself, its images
// and style sheets) goes through the launcher's own schemes "news-http" and
// "news-https", whose handler fetches it with the update run's transfer code.
// So the page is bounded like the transfers and trusts exactly the authorities
// they trust (the built-in ones, or the system's), which the engine's own
// certificate checks could not be made to do.

#include "newsview.h"
#include "transfer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QMimeDatabase>
#include <QPointer>
#include <QThread>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <memory>
#include <mutex>
#include <optional>

namespace {

const QByteArray kNewsHttp = "news-http";
const QByteArray kNewsHttps = "news-https";

// The engine learns of the schemes before anything of it is made.
void registerNewsSchemes()
{
    for (const auto &[name, port] : {std::pair{kNewsHttp, 80}, std::pair{kNewsHttps, 443}}) {
        QWebEngineUrlScheme scheme(name);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::HostAndPort);
        scheme.setDefaultPort(port);
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}
Q_COREAPP_STARTUP_FUNCTION(registerNewsSchemes)

// Serves the news schemes from the web, through the transfer code, off the
// main thread. Bounds: the page kMaxNewsPageBytes, anything else it refers to
// kMaxNewsImageBytes.
class NewsSchemeHandler : public QWebEngineUrlSchemeHandler
{
public:
    NewsSchemeHandler(const QByteArray &caBundle, QObject *parent) : QWebEngineUrlSchemeHandler(parent)
    {
        m_options.caBundle = caBundle;
    }

    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        const QUrl url = newsWebUrl(job->requestUrl());
        if (job->requestMethod() != "GET" || url.isEmpty()) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        const bool document = job->requestHeaders().value("Accept").startsWith("text/html");
        struct Fetched {
            std::mutex mutex;
            std::optional<QByteArray> body;
        };
        auto fetched = std::make_shared<Fetched>();
        QThread *fetch = QThread::create([url, document, fetched, options = m_options] {
            QByteArray body;
            const qint64 bound = document ? kMaxNewsPageBytes : kMaxNewsImageBytes;
            if (!fetchToMemoryBounded(url.toString(QUrl::FullyEncoded), bound, body, options).isDone())
                return;
            const std::lock_guard lock(fetched->mutex);
            fetched->body = std::move(body);
        });
        // A job the engine gave up on (the page closed) is gone, and with it this connection.
        connect(fetch, &QThread::finished, job, [job, url, fetched] {
            const std::lock_guard lock(fetched->mutex);
            if (!fetched->body) {
                job->fail(QWebEngineUrlRequestJob::RequestFailed);
                return;
            }
            // The transfer keeps no headers: the type comes from the name and the bytes.
            const QByteArray type =
                QMimeDatabase().mimeTypeForFileNameAndData(url.fileName(), *fetched->body).name().toLatin1();
            auto *body = new QBuffer(job);
            body->setData(*fetched->body);
            job->reply(type, body);
        });
        connect(fetch, &QThread::finished, fetch, &QObject::deleteLater);
        fetch->start();
    }

private:
    TransferOptions m_options;
};

// Requests the page makes to the web go to the news schemes instead; anything
// else the engine would fetch by itself (files, ftp, web sockets) is refused.
class NewsRequestRoute : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String(kNewsHttp) || scheme == QLatin1String(kNewsHttps) || scheme == u"data"
            || scheme == u"blob")
            return;
        const QUrl engine = newsEngineUrl(url);
        if (engine.isEmpty())
            info.block(true);
        else
            info.redirect(engine);
    }
};

// One engine profile for each set of trusted authorities, kept in memory only,
// living as long as the application (the pages of the views go first).
QWebEngineProfile *newsProfile(const QByteArray &caBundle)
{
    static QHash<QByteArray, QWebEngineProfile *> profiles;
    QWebEngineProfile *&profile = profiles[caBundle];
    if (!profile) {
        profile = new QWebEngineProfile(QCoreApplication::instance());
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        for (const QByteArray &scheme : {kNewsHttp, kNewsHttps})
            profile->installUrlSchemeHandler(scheme, new NewsSchemeHandler(caBundle, profile));
        profile->setUrlRequestInterceptor(new NewsRequestRoute(profile));
    }
    return profile;
}

// How long after the player's click or key a link navigation counts as theirs:
// the engine reports a script's navigation as a clicked link too.
constexpr qint64 kClickToNavigationMs = 1000;

// The news page itself stays in the tab; a link the player follows (a forum
// thread, a shop) opens in the system's browser, where it has room, history
// and the player's logins. Nothing else navigates: no script, no refresh, no
// second load.
class NewsPage : public QWebEnginePage
{
public:
    NewsPage(const NewsOptions &options, QObject *parent) : QWebEnginePage(newsProfile(options.caBundle), parent)
    {
        QWebEngineSettings *set = settings();
        set->setAttribute(QWebEngineSettings::JavascriptEnabled, options.scripts);
        set->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        set->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        set->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        set->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        set->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        set->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
        set->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        set->setAttribute(QWebEngineSettings::WebGLEnabled, false);
        set->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        // A link with target="_blank" asks for a new window: its address goes
        // to the system's browser like any clicked link. A window the page
        // opens by itself (a pop-up) goes nowhere. No page is ever given to
        // the request, so the engine creates no window at all.
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
            if (request.isUserInitiated() && playerJustActed())
                openNewsLink(newsWebUrl(request.requestedUrl()));
        });
    }

    void loadNews(const QUrl &url)
    {
        m_page = newsEngineUrl(url);
        load(m_page);
    }

    // Watches widget, the one that takes the player's input, for clicks and keys.
    void watchInput(QObject *widget)
    {
        if (widget && widget != m_input) {
            widget->installEventFilter(this);
            m_input = widget;
        }
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (isMainFrame && !m_loadAsked && url == m_page) {
            m_loadAsked = true;  // the one load of the page itself
            return true;
        }
        if (!isMainFrame && type != NavigationTypeLinkClicked)
            return true;  // a frame of the page loading, through the news schemes
        if (type == NavigationTypeLinkClicked && playerJustActed())
            openNewsLink(newsWebUrl(url));
        return false;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
            m_lastInput.start();
            break;
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)
                m_lastInput.start();
            break;
        }
        default:
            break;
        }
        return QWebEnginePage::eventFilter(watched, event);
    }

private:
    bool playerJustActed() const
    {
        return m_lastInput.isValid() && m_lastInput.elapsed() <= kClickToNavigationMs;
    }

    QUrl m_page;
    bool m_loadAsked = false;
    QElapsedTimer m_lastInput;
    QPointer<QObject> m_input;
};

} // namespace

void showNews(NewsBrowser *view, const QString &url, std::function<void(bool loaded)> done, const NewsOptions &options)
{
    view->setHtml(newsPlaceholderHtml());
    view->show();

    // The page loads in a hidden view of its own; the tab keeps the
    // placeholder until then. A page gets its view before it loads: the
    // engine expects one as soon as a script asks for a window.
    auto *loader = new QWebEngineView(view);
    loader->hide();
    auto *page = new NewsPage(options, view);
    loader->setPage(page);
    QObject::connect(page, &QWebEnginePage::loadingChanged, view,
                     [view, page, loader, done](const QWebEngineLoadingInfo &info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            QObject::disconnect(page, &QWebEnginePage::loadingChanged, view, nullptr);
            view->setPage(page);
            page->watchInput(view->focusProxy());
            loader->deleteLater();
            if (done)
                done(true);
            return;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            QObject::disconnect(page, &QWebEnginePage::loadingChanged, view, nullptr);
            page->deleteLater();
            loader->deleteLater();
            if (done)
                done(false);
            return;
        }
    });
    page->loadNews(QUrl(url));
}
