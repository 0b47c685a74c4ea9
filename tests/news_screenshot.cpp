// Not a test: makes the news tab's screenshot in docs/screenshots/ from the
// real window, showing the demo's news page (demo/make_demo.py build writes
// it into www), served on loopback:
//
//   xvfb-run -a -s '-screen 0 1024x768x24' build/tests/news_screenshot OUT.png www     (engine view)
//   QT_QPA_PLATFORM=offscreen wine build/windows/tests/news_screenshot.exe OUT.png www  (text view)
//
// It waits until the page and its images have arrived, then takes the
// window's pixels (from the display, or rendered when there is none).
#include "loopbackserver.h"
#include "mainwindow.h"
#include "state.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <curl/curl.h>

#include <iostream>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::cerr << "usage: news_screenshot OUTPUT.png WWW" << std::endl;
        return 2;
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    const QString www = QString::fromLocal8Bit(argv[2]);
    LoopbackServer server;
    baseUpdateURL = server.start();
    QFile page(www + QStringLiteral("/web.html"));
    if (!page.open(QIODevice::ReadOnly)) {
        std::cerr << "news_screenshot: no web.html in " << argv[2] << std::endl;
        return 1;
    }
    Route news(200, page.readAll());
    news.headers.append({QByteArray("Content-Type"), QByteArray("text/html; charset=utf-8")});
    server.setRoute("/web", news);
    server.serveFolder("/news/", www + QStringLiteral("/news"));
    const int images = int(QDir(www + QStringLiteral("/news")).entryList(QDir::Files).size());

    MainWindow window;
    window.show();
    const auto arrived = [&] {
        int fetched = 0;
        for (const RecordedRequest &request : server.requests())
            fetched += request.target.startsWith("/news/") ? 1 : 0;
        return fetched >= images;
    };
    if (!QTest::qWaitFor(arrived, 60000)) {
        std::cerr << "news_screenshot: the page's images were not fetched" << std::endl;
        return 1;
    }
    QTest::qWait(3000);  // laid out and painted with them
    const QPixmap shot = QGuiApplication::platformName() == u"offscreen"
                             ? window.grab()
                             : window.screen()->grabWindow(window.winId());
    if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::cerr << "news_screenshot: cannot write " << argv[1] << std::endl;
        return 1;
    }
    return 0;
}
