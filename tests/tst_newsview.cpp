// The news tab built as a text view (the view of builds without a browser
// engine), inside the real window; the markup bound it lays pages out under;
// and the link rule both news views share.

#include "loopbackserver.h"
#include "mainwindow.h"
#include "newsbrowser.h"
#include "newsmarkup.h"
#include "newsview.h"
#include "state.h"
#include "urlcatcher.h"

#include <QBuffer>
#include <QImage>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <functional>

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

// How deep tables nest in a laid-out document.
int tableNesting(const QTextFrame *frame)
{
    int deepest = 0;
    for (const QTextFrame *child : frame->childFrames())
        deepest = std::max(deepest, tableNesting(child));
    return deepest + (qobject_cast<const QTextTable *>(frame) ? 1 : 0);
}

// Tables nested depth deep, each row with width cells, each innermost cell "x".
QString wideNestedTables(int depth, int width)
{
    if (depth == 0)
        return QStringLiteral("x");
    QString row;
    for (int i = 0; i < width; ++i)
        row += QStringLiteral("<td>") + wideNestedTables(depth - 1, width) + QStringLiteral("</td>");
    return QStringLiteral("<table><tr>") + row + QStringLiteral("</tr></table>");
}

// unit repeated until the text is about bytes long, then tail.
QString repeatedTo(const QString &unit, qsizetype bytes, const QString &tail = QStringLiteral("x"))
{
    return unit.repeated(bytes / unit.size()) + tail;
}

QByteArray png(const QSize &size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

NewsBrowser *textNewsView(const MainWindow &window)
{
    return dynamic_cast<NewsBrowser *>(newsView(window));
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
    void markupKept_data();
    void markupKept();
    void markupNestingBounded_data();
    void markupNestingBounded();
    void hostilePageShown_data();
    void hostilePageShown();
    void images_data();
    void images();
    void backgroundsPaintedWhenArrived_data();
    void backgroundsPaintedWhenArrived();
    void imageCountBound();
    void imageDecodeBound();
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

void NewsViewTest::markupKept_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");  // empty: the same as html
    QTest::newRow("page as written") << "<html><head><title>T</title></head><body><p>a <b>b</b></p></body></html>"
                                     << "";
    QTest::newRow("paragraph ended by the next")
        << "<p>a<p>b<div>c</div>" << "<p>a</p><p>b</p><div>c</div>";
    QTest::newRow("cells and rows ended by the next")
        << "<table><tr><td>a<td>b<tr><th>c</table>" << "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>";
    QTest::newRow("list items and definitions") << "<ul><li>a<li>b</ul><dl><dt>c<dd>d</dl>"
                                                << "<ul><li>a</li><li>b</li></ul><dl><dt>c</dt><dd>d</dd></dl>";
    QTest::newRow("outer end tag ends the inner elements") << "<div><b><i>x</div>y" << "<div><b><i>x</i></b></div>y";
    QTest::newRow("head ended by the body") << "<html><head><title>T</title><body>x"
                                            << "<html><head><title>T</title></head><body>x</body></html>";
    QTest::newRow("end tag of nothing open") << "a</b>c</td>" << "ac";
    QTest::newRow("void elements") << "<p>a<br>b<img src='x.png' width=3><hr><p>c" << "<p>a<br>b<img src='x.png' width=3></p><hr><p>c</p>";
    QTest::newRow("style and script text") << "<style>td > p { color: red }</style><script>if (a<b) s = '</p><table>'</script>"
                                           << "";
    QTest::newRow("comment and doctype") << "<!DOCTYPE html><!-- <table><table><div> -->x" << "";
    QTest::newRow("quoted '>' in attributes") << "<a href=\"x>y\" title='a>b'>t</a>" << "";
    QTest::newRow("lone '<'") << "a < b <3" << "";
    QTest::newRow("tag cut off at the end") << "a<div class=\"x" << "a";
    QTest::newRow("tag names in capitals") << "<TABLE><TR><TD>a</TD></TR></TABLE>" << "";
    QTest::newRow("three tables in one another")
        << "<table><tr><td><table><tr><td><table><tr><td>x</td></tr></table></td></tr></table></td></tr></table>" << "";
}

void NewsViewTest::markupKept()
{
    QFETCH(QString, html);
    QFETCH(QString, expected);
    QCOMPARE(flattenNewsMarkup(html), expected.isEmpty() ? html : expected);
}

void NewsViewTest::markupNestingBounded_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("tag");  // the start tag that nests
    QTest::addColumn<int>("kept");     // how many of them stay
    QTest::addColumn<int>("words");    // how many "x" the text keeps
    QTest::newRow("50 KB of nested tables") << repeatedTo(QStringLiteral("<table><tr><td>"), 50000)
                                            << "<table" << kMaxNewsTableNesting << 1;
    QTest::newRow("25 KB of nested tables, text in each cell")
        << repeatedTo(QStringLiteral("<table><tr><td>x "), 25000) << "<table" << kMaxNewsTableNesting << 25000 / 17 + 1;
    QTest::newRow("six levels of tables, three cells a row")
        << wideNestedTables(6, 3) << "<table" << 1 + 3 + 9 << 729;
    QTest::newRow("deep divs") << repeatedTo(QStringLiteral("<div>"), 50000) << "<div" << kMaxNewsNesting << 1;
    QTest::newRow("deep inline elements")
        << repeatedTo(QStringLiteral("<b><i>"), 50000) << "<b>" << kMaxNewsNesting / 2 << 1;
    QTest::newRow("deep tables in deep divs")
        << repeatedTo(QStringLiteral("<div>"), 5 * (kMaxNewsNesting + 8), QString()) + repeatedTo(QStringLiteral("<table><tr><td>"), 1000)
        << "<table" << 0 << 1;
    QTest::newRow("implied ends do not nest")
        << repeatedTo(QStringLiteral("<p>x<li>x"), 50000, QString()) << "<p" << 50000 / 9 << 2 * (50000 / 9);
    QTest::newRow("many rows") << "<table>" + repeatedTo(QStringLiteral("<tr><td>x</td></tr>"), 50000, QString())
                               << "<tr" << 50000 / 19 << 50000 / 19;
}

void NewsViewTest::markupNestingBounded()
{
    QFETCH(QString, html);
    QFETCH(QString, tag);
    QFETCH(int, kept);
    QFETCH(int, words);
    const QString flat = flattenNewsMarkup(html);
    QCOMPARE(flat.count(tag), kept);
    QCOMPARE(flat.count(u'x'), words);
    // What the view does with it: no deeper tables than kept, every word there.
    QTextDocument document;
    document.setHtml(flat);
    document.setTextWidth(560);
    QVERIFY(document.size().height() > 0);
    QVERIFY(tableNesting(document.rootFrame()) <= kMaxNewsTableNesting);
    QCOMPARE(document.toPlainText().count(u'x'), words);
}

void NewsViewTest::hostilePageShown_data()
{
    QTest::addColumn<QString>("body");
    QTest::newRow("50 KB of nested tables") << repeatedTo(QStringLiteral("<table><tr><td>"), 50000);
    QTest::newRow("deep divs") << repeatedTo(QStringLiteral("<div>"), 100000);
    QTest::newRow("six levels of tables, three cells a row") << wideNestedTables(6, 3);
}

void NewsViewTest::hostilePageShown()
{
    QFETCH(QString, body);
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body>" + body.toUtf8() + "</body></html>"});
    MainWindow window;
    window.show();
    QTextBrowser *view = newsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
    QVERIFY(view->toPlainText().contains(u'x'));
    QVERIFY(tableNesting(view->document()->rootFrame()) <= kMaxNewsTableNesting);
}

void NewsViewTest::images_data()
{
    QTest::addColumn<QString>("markup");  // %1: the image's reference
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QByteArray>("served");  // empty: not found
    QTest::addColumn<bool>("shown");
    const QByteArray image = png(QSize(3, 2), Qt::red);
    const QString img = QStringLiteral("<img src='%1'>");
    const QString cell = QStringLiteral("<table><tr><td background='%1' width=40 height=40>x</td></tr></table>");
    QTest::newRow("image, relative to the page") << img << "news/head.png" << image << true;
    QTest::newRow("image, from the server's root") << img << "/news/head.png" << image << true;
    QTest::newRow("image, absolute url") << img << "%2/news/head.png" << image << true;
    QTest::newRow("cell background") << cell << "news/head.png" << image << true;
    QTest::newRow("image exactly at the size bound")
        << img << "news/head.png" << image + QByteArray(kMaxNewsImageBytes - image.size(), '\0') << true;
    QTest::newRow("image past the size bound: empty")
        << img << "news/head.png" << image + QByteArray(kMaxNewsImageBytes - image.size() + 1, '\0') << false;
    QTest::newRow("not found: empty") << img << "news/head.png" << QByteArray() << false;
    QTest::newRow("not an image: empty") << img << "news/head.png" << QByteArray("<html>no</html>") << false;
}

void NewsViewTest::images()
{
    QFETCH(QString, markup);
    QFETCH(QString, reference);
    QFETCH(QByteArray, served);
    QFETCH(bool, shown);
    m_server.setRoute("/news/head.png", served.isEmpty() ? Route{404, "not here"} : Route{200, served});
    const QString ref = QString(reference).replace(QStringLiteral("%2"), m_baseUrl);
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body>"
                                         + markup.arg(ref).toUtf8() + "</body></html>"});
    MainWindow window;
    window.show();
    NewsBrowser *view = textNewsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
    const QUrl url(m_baseUrl + QStringLiteral("/news/head.png"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsFor("/news/head.png").size(), 1, 30000);
    QCOMPARE(view->imagesAsked(), QList<QUrl>{url});
    const auto resource = [&] { return view->document()->resource(QTextDocument::ImageResource, url).value<QImage>(); };
    if (shown) {
        QTRY_COMPARE_WITH_TIMEOUT(resource().size(), QSize(3, 2), 30000);
        QCOMPARE(resource().pixelColor(1, 1), QColor(Qt::red));
        return;
    }
    // The answer is in: give the view the time it takes to show an image.
    QTest::qWait(500);
    // Nothing shows: a transparent pixel, not Qt's broken-image icon.
    QCOMPARE(resource().size(), QSize(1, 1));
    QCOMPARE(resource().pixelColor(0, 0).alpha(), 0);
}

// A background image is painted once it has arrived, not only fetched: Qt
// takes a cell's or the body's background when it reads the page, so the view
// reads it again when its images are in.
void NewsViewTest::backgroundsPaintedWhenArrived_data()
{
    QTest::addColumn<QString>("markup");
    QTest::addColumn<bool>("body");
    QTest::newRow("cell attribute") << "<table><tr><td background='news/bg.png' width=40 height=40>x</td></tr></table>"
                                    << false;
    QTest::newRow("cell style") << "<table><tr><td style='background-image: url(news/bg.png)' width=40>x</td></tr></table>"
                                << false;
    QTest::newRow("body attribute") << "<p>x</p>" << true;
}

void NewsViewTest::backgroundsPaintedWhenArrived()
{
    QFETCH(QString, markup);
    QFETCH(bool, body);
    m_server.setRoute("/news/bg.png", Route{200, png(QSize(3, 2), Qt::red)});
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body"
                                         + QByteArray(body ? " background='news/bg.png'" : "") + ">"
                                         + markup.toUtf8() + "</body></html>"});
    MainWindow window;
    window.show();
    NewsBrowser *view = textNewsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
    const auto painted = [&] {
        QBrush brush = view->document()->rootFrame()->frameFormat().background();
        if (!body) {
            for (QTextFrame *frame : view->document()->rootFrame()->childFrames()) {
                if (auto *table = qobject_cast<QTextTable *>(frame))
                    brush = table->cellAt(0, 0).format().background();
            }
        }
        return brush.textureImage().size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(painted(), QSize(3, 2), 30000);
}

void NewsViewTest::imageCountBound()
{
    const int offered = kMaxNewsImages + 8;
    QByteArray body;
    for (int i = 0; i < offered; ++i) {
        const QByteArray path = "/news/" + QByteArray::number(i) + ".png";
        m_server.setRoute(path, Route{200, png(QSize(2, 2), Qt::blue)});
        body += "<img src='" + path + "'>";
    }
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body>" + body + "</body></html>"});
    MainWindow window;
    window.show();
    NewsBrowser *view = textNewsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->documentTitle(), QStringLiteral("Stiri"), 30000);
    const auto imageRequests = [&] {
        int count = 0;
        for (int i = 0; i < offered; ++i)
            count += m_server.requestsFor("/news/" + QByteArray::number(i) + ".png").size();
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(imageRequests(), kMaxNewsImages, 30000);
    const QUrl first = view->imagesAsked().first();
    QTRY_COMPARE_WITH_TIMEOUT(view->document()->resource(QTextDocument::ImageResource, first).value<QImage>().size(),
                              QSize(2, 2), 30000);
    // Laid out again with the images: still no more asked for.
    QTest::qWait(500);
    QCOMPARE(imageRequests(), kMaxNewsImages);
    QCOMPARE(view->imagesAsked().size(), kMaxNewsImages);
}

void NewsViewTest::imageDecodeBound()
{
    QCOMPARE(decodeNewsImage(png(QSize(kMaxNewsImageSide, 1), Qt::red)).size(), QSize(kMaxNewsImageSide, 1));
    // A plain image this large is a few kilobytes of PNG.
    QVERIFY(decodeNewsImage(png(QSize(kMaxNewsImageSide + 1, 1), Qt::red)).isNull());
    QVERIFY(decodeNewsImage(png(QSize(1, kMaxNewsImageSide + 1), Qt::red)).isNull());
    QVERIFY(decodeNewsImage("GIF89a").isNull());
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
    QCOMPARE(kMaxNewsPageBytes, 128 * 1024);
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
