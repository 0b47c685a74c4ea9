// The news tab as a browser engine view: everything it shows comes through the
// launcher's transfer code (bounds, headers, the trusted authorities), scripts
// run only when the build asks for them, and only the player's clicks reach
// the system's browser.

#include "loopbackserver.h"
#include "newsview.h"
#include "testauthority.h"
#include "urlcatcher.h"

#include <QBuffer>
#include <QImage>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <curl/curl.h>

#include <optional>

namespace {

// The body text expected of a view whose page did not load. It is compared whole after trimming,
// so it has to match the view's own placeholder letter for letter.
const QString kPlaceholder = QStringLiteral("Se incarca stirile...");

// The title is fixed because the tests use it as a mark: it stays "Stiri" while the news page is
// shown and none of its scripts has changed it.
QByteArray page(const QByteArray &head, const QByteArray &body)
{
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Stiri</title>" + head + "</head><body>" + body
           + "</body></html>";
}

// The view's page's answer to a script run outside the page's own scripts
// (which may be off); a null variant when none came.
QVariant evaluate(QWebEngineView &view, const QString &script)
{
    // The optional tells "no answer yet" from an answer that is itself a null variant, as a script
    // yielding undefined gives.
    std::optional<QVariant> result;
    view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                               [&result](const QVariant &value) { result = value; });
    // The answer comes through the event loop, which qWaitFor keeps running; a plain blocking wait
    // would never see it.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return {};
    return *result;
}

// Shows the news of url in view; the load's outcome, or none within 60 s.
std::optional<bool> load(QWebEngineView &view, const QString &url, const NewsOptions &options = {})
{
    // Three outcomes are kept apart: loaded, failed and never reported. An empty optional equals
    // neither true nor false, so a load that hangs cannot pass for the failure some tests expect.
    std::optional<bool> loaded;
    showNews(&view, url, [&loaded](bool ok) { loaded = ok; }, options);
    if (!QTest::qWaitFor([&] { return loaded.has_value(); }, 60000))
        return std::nullopt;
    return loaded;
}

} // namespace

// Each test routes its own "/web", loads it into a fresh view and then judges from outside: by the
// document (evaluate), by the requests the servers recorded, or by the addresses handed to the
// system's browser. The two servers run for the whole suite and their routes outlive a test, so a
// test must set the routes it relies on before it loads.
class NewsWebTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void pageThroughTransfers();
    void failedPageKeepsPlaceholder_data();
    void failedPageKeepsPlaceholder();
    void authorities_data();
    void authorities();
    void scriptsOffUnlessAsked();
    void navigationWithoutClickOpensNothing_data();
    void navigationWithoutClickOpensNothing();
    void clickedLinkOpens_data();
    void clickedLinkOpens();

private:
    LoopbackServer m_server;
    LoopbackServer m_other;  // another origin
    QString m_baseUrl;
    QString m_otherUrl;
};

void NewsWebTest::initTestCase()
{
    // Done once before any transfer, since libcurl would otherwise set itself up at the first
    // handle, which is not thread-safe everywhere.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_baseUrl = m_server.start();
    m_otherUrl = m_other.start();
}

void NewsWebTest::init()
{
    // Runs before every test and every data row. The tests expect exact request counts, and "/web"
    // is asked for in nearly all of them, so leftovers would break the counts.
    m_server.clearRequests();
    m_other.clearRequests();
}

void NewsWebTest::pageThroughTransfers()
{
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray image;
    QBuffer buffer(&image);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(picture.save(&buffer, "PNG"));
    m_server.setRoute("/news/head.png", Route{200, image});
    m_server.setRoute("/news/style.css", Route{200, "body { background: rgb(1, 2, 3); }"});
    m_other.setRoute("/cdn/logo.png", Route{200, image});
    // The relative addresses resolve against "/web", giving "/news/style.css" and
    // "/news/head.png"; the logo is absolute, on the second server's port and so of another
    // origin.
    m_server.setRoute("/web", Route{200, page("<link rel='stylesheet' href='news/style.css'>",
                                              "<img src='news/head.png'><img src='" + m_otherUrl.toUtf8()
                                                  + "/cdn/logo.png'><p>Sezon nou</p>")});
    QWebEngineView view;
    view.resize(600, 400);
    view.show();
    QCOMPARE(load(view, m_baseUrl + "/web"), true);
    QCOMPARE(view.title(), QStringLiteral("Stiri"));
    // Two widths, not a width and a height: each picture is 3 wide and 2 high. A picture not
    // decoded reports 0, so "3x3" needs both, and the retry allows for a late one.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view, "document.images[0].naturalWidth + 'x' + document.images[1].naturalWidth"),
                              QVariant(QStringLiteral("3x3")), 30000);
    QCOMPARE(evaluate(view, "getComputedStyle(document.body).backgroundColor"), QVariant("rgb(1, 2, 3)"));
    // Each fetched once, by the transfer code (its headers), the other origin's too.
    for (const auto &[server, path] : {std::pair{&m_server, "/web"}, std::pair{&m_server, "/news/head.png"},
                                       std::pair{&m_server, "/news/style.css"}, std::pair{&m_other, "/cdn/logo.png"}}) {
        const QList<RecordedRequest> sent = server->requestsFor(path);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().headers.value("pragma"), QByteArray("no-cache"));
    }
}

void NewsWebTest::failedPageKeepsPlaceholder_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("server answers 404") << 404 << qsizetype(100);
    // Status 0 marks the row that bypasses the server: the test then loads from port 1, where
    // nothing is expected to listen.
    QTest::newRow("server unreachable") << 0 << qsizetype(0);
    QTest::newRow("page past the bound") << 200 << qsizetype(kMaxNewsPageBytes + 1);
}

void NewsWebTest::failedPageKeepsPlaceholder()
{
    QFETCH(int, status);
    QFETCH(qsizetype, size);
    QByteArray body = page({}, {});
    // Pads with spaces up to size. The empty page is 96 bytes, so size 100 adds 4, size 0 adds
    // none (the max stops a negative count), and the last row ends exactly one byte past the
    // bound.
    body.append(QByteArray(std::max<qsizetype>(0, size - body.size()), ' '));
    m_server.setRoute("/web", Route{status, body});
    QWebEngineView view;
    view.show();
    QCOMPARE(load(view, status ? m_baseUrl + "/web" : QStringLiteral("http://127.0.0.1:1/web")), false);
    QCOMPARE(evaluate(view, "document.body.innerText").toString().trimmed(), kPlaceholder);
}

void NewsWebTest::authorities_data()
{
    QTest::addColumn<QString>("trusted");  // "server": the server's authority; "other": another one; "": the system's
    QTest::addColumn<bool>("loads");
    QTest::newRow("the built-in authorities hold the server's") << "server" << true;
    QTest::newRow("the built-in authorities do not") << "other" << false;
    QTest::newRow("the system's store, which does not") << "" << false;
}

void NewsWebTest::authorities()
{
    QFETCH(QString, trusted);
    QFETCH(bool, loads);
    TestAuthority authority;
    TestAuthority other(QStringLiteral("Other Test Authority"));
    QVERIFY2(authority.isValid() && other.isValid(), qPrintable(authority.errorString() + other.errorString()));
    // The certificate has to name the address as well, or the host check would fail even the row
    // whose authority is trusted.
    const TlsIdentity identity = authority.issue(QStringLiteral("IP:127.0.0.1"));
    QVERIFY(!identity.isNull());
    LoopbackServer tls;
    const QString url = tls.startTls(identity);
    tls.setRoute("/web", Route{200, page({}, "<p>Stiri securizate</p>")});

    NewsOptions options;
    options.caBundle = trusted == u"server" ? authority.certificatePem()
                       : trusted == u"other" ? other.certificatePem()
                                             : QByteArray();
    QWebEngineView view;
    view.show();
    // Server, certificate and page are the same in each row, so only the trusted bundle can decide
    // the outcome.
    QCOMPARE(load(view, url + "/web", options), loads);
    QCOMPARE(evaluate(view, "document.body.innerText").toString().trimmed(),
             loads ? QStringLiteral("Stiri securizate") : kPlaceholder);
}

void NewsWebTest::scriptsOffUnlessAsked()
{
    QCOMPARE(NewsOptions().scripts, bool(PATCHER_NEWS_SCRIPTS));
    m_server.setRoute("/web", Route{200, page({}, "<script>document.title = 'ran';</script>")});
    for (const bool scripts : {false, true}) {
        NewsOptions options;
        options.scripts = scripts;
        // A new view for each round, so neither the title nor the script setting of the first
        // carries over.
        QWebEngineView view;
        view.show();
        QCOMPARE(load(view, m_baseUrl + "/web", options), true);
        // The title starts as "Stiri" and only the inline script makes it "ran"; the change may
        // reach the view slightly after the load is reported, hence the retry.
        QTRY_COMPARE_WITH_TIMEOUT(view.title(), scripts ? QStringLiteral("ran") : QStringLiteral("Stiri"), 10000);
    }
}

void NewsWebTest::navigationWithoutClickOpensNothing_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");
    // The scripts repeat every 100 ms, so they also try well after the load has ended, not just
    // during it.
    QTest::newRow("a script's timer sets the location")
        << QByteArray() << QByteArray("<script>setInterval(function () { location.href = 'http://127.0.0.1:1/ad'; }, 100);"
                                      "</script>");
    QTest::newRow("a script clicks a link")
        << QByteArray() << QByteArray("<a id='l' href='http://127.0.0.1:1/ad'>x</a>"
                                      "<script>setInterval(function () { document.getElementById('l').click(); }, 100);"
                                      "</script>");
    QTest::newRow("a script opens windows")
        << QByteArray() << QByteArray("<script>setInterval(function () { window.open('http://127.0.0.1:1/ad'); }, 100);"
                                      "</script>");
    QTest::newRow("a refresh to another page")
        << QByteArray("<meta http-equiv='refresh' content='0; url=http://127.0.0.1:1/ad'>") << QByteArray();
    // Without an address the refresh reloads the same page, which neither the title nor the
    // catcher would show; the request count does.
    QTest::newRow("a refresh of the page") << QByteArray("<meta http-equiv='refresh' content='0'>") << QByteArray();
}

void NewsWebTest::navigationWithoutClickOpensNothing()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    m_server.setRoute("/web", Route{200, page(head, "<p>Stiri</p>" + body)});
    // In place before the load, so an address opened while the page is still loading is caught
    // too.
    UrlCatcher catcher({"http", "https"});
    NewsOptions options;
    // With scripts off, the script rows would pass without trying anything.
    options.scripts = true;
    QWebEngineView view;
    view.show();
    QCOMPARE(load(view, m_baseUrl + "/web", options), true);
    // An absence cannot be waited for, so the page gets a fixed time: 2 s is about 20 ticks of the
    // timers.
    QTest::qWait(2000);
    QCOMPARE(catcher.opened, QList<QUrl>());
    QCOMPARE(view.title(), QStringLiteral("Stiri"));
    QCOMPARE(m_server.requestsFor("/web").size(), 1);
}

void NewsWebTest::clickedLinkOpens_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("opened");
    QTest::newRow("relative to the page") << "forum/thread?id=3" << "%1/forum/thread?id=3";
    QTest::newRow("another site") << "http://127.0.0.1:1/shop" << "http://127.0.0.1:1/shop";
    QTest::newRow("another site, new window") << "https://127.0.0.1:1/shop' target='_blank"
                                              << "https://127.0.0.1:1/shop";
}

void NewsWebTest::clickedLinkOpens()
{
    QFETCH(QString, href);
    QFETCH(QString, opened);
    // The link fills the page, so a click anywhere lands on it.
    m_server.setRoute("/web", Route{200, page("<style>a { display: block; height: 300px; }</style>",
                                              "<a href='" + href.toUtf8() + "'>Forum</a>")});
    UrlCatcher catcher({"http", "https"});
    QWebEngineView view;
    view.resize(400, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(load(view, m_baseUrl + "/web"), true);
    // The engine's inner widget takes the input, not the view, and it may not exist at once.
    QTRY_VERIFY_WITH_TIMEOUT(view.focusProxy(), 10000);
    QTest::qWait(300);  // the page painted once
    QTest::mouseClick(view.focusProxy(), Qt::LeftButton, {}, QPoint(50, 50));
    // Only the relative row holds %1, which becomes the server's address; replace leaves the other
    // rows as they are. The whole list is compared, so an extra address fails.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.opened, QList<QUrl>{QUrl(QString(opened).replace(QStringLiteral("%1"), m_baseUrl))},
                              10000);
    // The click must not move the view itself: the news page is still the one shown.
    QCOMPARE(view.title(), QStringLiteral("Stiri"));
}

// The views are widgets, so the suite needs a full application object, not a core one.
QTEST_MAIN(NewsWebTest)
#include "tst_newsweb.moc"
