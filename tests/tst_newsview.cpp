// The news tab built as a text view (the view of builds without a browser
// engine), inside the real window, and the link rule both news views share.

#include "loopbackserver.h"
#include "mainwindow.h"
#include "newsview.h"
#include "state.h"
#include "urlcatcher.h"

#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <curl/curl.h>

namespace {

const QString kPlaceholder = QStringLiteral("Se incarca stirile...");

// The window's news view, by its object name.
QTextBrowser *newsView(const MainWindow &window)
{
    return window.findChild<QTextBrowser *>(QStringLiteral("webBrowser"));
}

// Clicks the middle of the first occurrence of text in the view, as the player would.
void clickText(QTextBrowser *view, const QString &text)
{
    const QTextCursor found = view->document()->find(text);
    QVERIFY2(!found.isNull(), qPrintable(text));
    QTextCursor middle(view->document());
    middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(middle).center());
}

// A page of exactly size bytes, words up to its last one, "Sfarsit".
QByteArray pageOfSize(qsizetype size)
{
    const QByteArray head = "<html><head><title>Stiri</title></head><body>";
    const QByteArray tail = "Sfarsit</body></html>";
    QByteArray words = QByteArray("stiri noi ").repeated(size / 10 + 1);
    words.truncate(size - head.size() - tail.size());
    words.back() = ' ';
    return head + words + tail;
}

} // namespace

class NewsViewTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void linkRule_data();
    void linkRule();
    void pageReplacesPlaceholder_data();
    void pageReplacesPlaceholder();
    void placeholderStaysWhenPageFails_data();
    void placeholderStaysWhenPageFails();
    void pageSizeBound_data();
    void pageSizeBound();
    void clickedLinks_data();
    void clickedLinks();

private:
    LoopbackServer m_server;
    QString m_baseUrl;
};

void NewsViewTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_baseUrl = m_server.start();
}

void NewsViewTest::init()
{
    baseUpdateURL = m_baseUrl;
    m_server.removeRoute("/web");
    m_server.clearRequests();
}

void NewsViewTest::linkRule_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");
    QTest::newRow("http") << "http://127.0.0.1/forum" << true;
    QTest::newRow("https with port, path and query") << "https://127.0.0.1:8443/shop?item=7#top" << true;
    QTest::newRow("scheme in capitals") << "HTTPS://127.0.0.1/shop" << true;
    QTest::newRow("http without host") << "http:forum" << false;
    QTest::newRow("relative") << "/forum" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("local file") << "file:///etc/passwd" << false;
    QTest::newRow("windows share") << "file://server/share/setup.exe" << false;
    QTest::newRow("mail") << "mailto:admin@127.0.0.1" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1/pub" << false;
    QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
    QTest::newRow("program handler") << "steam://run/1" << false;
}

void NewsViewTest::linkRule()
{
    QFETCH(QString, url);
    QFETCH(bool, opens);
    QCOMPARE(newsLinkOpensInBrowser(QUrl(url)), opens);
}

void NewsViewTest::pageReplacesPlaceholder_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("text");
    QTest::newRow("utf-8") << QByteArray("<html><head><title>Stiri</title></head><body>Sezon nou: \xc8\x98tiri</body></html>")
                           << QStringLiteral("Sezon nou: Știri");
    QTest::newRow("latin-1 declared in the page")
        << QByteArray("<html><head><meta charset='iso-8859-1'><title>Stiri</title></head><body>Caf\xe9</body></html>")
        << QStringLiteral("Café");
}

void NewsViewTest::pageReplacesPlaceholder()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, text);
    m_server.setRoute("/web", Route{200, page});
    MainWindow window;
    window.show();
    QTextBrowser *view = newsView(window);
    QVERIFY(view);
    // The page arrives through the event loop: until then the placeholder shows.
    QCOMPARE(view->toPlainText(), kPlaceholder);
    QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
    QCOMPARE(view->toPlainText(), text);
    const QList<RecordedRequest> sent = m_server.requestsFor("/web");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().headers.value("cache-control"), QByteArray("no-cache"));
}

void NewsViewTest::placeholderStaysWhenPageFails_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("server answers 404") << 404;
    QTest::newRow("server answers 500") << 500;
    QTest::newRow("server unreachable") << 0;
}

void NewsViewTest::placeholderStaysWhenPageFails()
{
    QFETCH(int, status);
    if (status)
        m_server.setRoute("/web", Route{status, "<html><head><title>Eroare</title></head><body>Not here</body></html>"});
    else
        baseUpdateURL = QStringLiteral("http://127.0.0.1:1");

    MainWindow window;
    window.show();
    if (status)
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsFor("/web").size(), 1, 30000);
    // The answer is in: give the view the time it takes to show a page.
    QTest::qWait(500);
    const QTextBrowser *view = newsView(window);
    QVERIFY(view);
    QCOMPARE(view->toPlainText(), kPlaceholder);
}

void NewsViewTest::pageSizeBound_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("shown");
    QTest::newRow("exactly at the bound: shown") << qsizetype(kMaxNewsPageBytes) << true;
    QTest::newRow("one byte over: the placeholder stays") << qsizetype(kMaxNewsPageBytes + 1) << false;
}

void NewsViewTest::pageSizeBound()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, shown);
    QCOMPARE(kMaxNewsPageBytes, 2 * 1024 * 1024);
    const QByteArray page = pageOfSize(size);
    QCOMPARE(page.size(), size);
    m_server.setRoute("/web", Route{200, page});

    MainWindow window;
    window.show();
    QTextBrowser *view = newsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsFor("/web").size(), 1, 30000);
    if (shown) {
        QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
        QVERIFY(view->toPlainText().endsWith(QStringLiteral(" Sfarsit")));
        return;
    }
    // The answer is in: give the view the time it takes to show a page.
    QTest::qWait(2000);
    QCOMPARE(view->toPlainText(), kPlaceholder);
}

void NewsViewTest::clickedLinks_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("opened");  // empty: nothing is handed on
    QTest::newRow("web page") << "http://127.0.0.1:1/forum" << "http://127.0.0.1:1/forum";
    QTest::newRow("secure web page in a new window") << "https://127.0.0.1:1/shop' target='_blank"
                                                     << "https://127.0.0.1:1/shop";
    QTest::newRow("relative to the news page") << "forum/thread?id=3" << "%1/forum/thread?id=3";
    QTest::newRow("local file") << "file:///etc/passwd" << "";
    QTest::newRow("mail") << "mailto:admin@127.0.0.1" << "";
}

void NewsViewTest::clickedLinks()
{
    QFETCH(QString, href);
    QFETCH(QString, opened);
    // A second, plain link after the one under test shows that the clicks land.
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body style='font-size: 24pt'>"
                                         "<p><a href='" + href.toUtf8() + "'>Intrati aici</a></p>"
                                         "<p><a href='http://127.0.0.1:1/control'>Forum</a></p></body></html>"});
    UrlCatcher catcher({"http", "https", "file", "mailto"});

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTextBrowser *view = newsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
    clickText(view, QStringLiteral("Intrati aici"));
    clickText(view, QStringLiteral("Forum"));

    QList<QUrl> expected;
    if (!opened.isEmpty())
        expected.append(QUrl(QString(opened).replace(QStringLiteral("%1"), m_baseUrl)));
    expected.append(QUrl(QStringLiteral("http://127.0.0.1:1/control")));
    QTRY_COMPARE_WITH_TIMEOUT(catcher.opened, expected, 5000);
    // The news page itself stays in the tab.
    QCOMPARE(view->documentTitle(), QStringLiteral("Stiri"));
}

QTEST_MAIN(NewsViewTest)
#include "tst_newsview.moc"
