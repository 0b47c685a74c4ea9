// Not a test: makes docs/screenshots/verification.png, the window during a
// verification, from the real window on a real display (run it under Xvfb):
//
//   xvfb-run -a -s '-screen 0 1024x768x24' build/tests/verify_screenshot docs/screenshots/verification.png
//
// A loopback server serves the news page and a list of 1,200 small files and
// six sparse packs of 4 GiB, all current in a temporary game folder; the
// window's update run completes (it tests packs by length), the program
// presses Verifica, and once the summary shows the reading's rate and time
// left it takes the window's pixels from the display, then closes the window,
// which ends the verification.
#include "downloader.h"
#include "loopbackserver.h"
#include "mainwindow.h"
#include "state.h"
#include "testfiles.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <curl/curl.h>

#include <iostream>

#ifndef _WIN32
#include <unistd.h>
#endif

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::cerr << "usage: verify_screenshot OUTPUT.png" << std::endl;
        return 2;
    }
#ifndef _WIN32
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    QTemporaryDir game;
    if (!game.isValid())
        return 1;
    QByteArray files;
    writeArchiveMarkers(game.path());
    for (int i = 0; i < 1200; ++i) {
        const QString name = QStringLiteral("data/%1/file%2.bin").arg(i / 100).arg(i);
        const QByteArray bytes = patternBytes(8000 + i, i);
        writeFile(game.filePath(name), bytes);
        files += name.toUtf8() + " = " + QByteArray::number(bytes.size()) + ' ' + md5Hex(bytes).toLatin1() + '\n';
    }
    for (const char *pack : {"root", "uiscript", "locale_ro", "terrain", "sound", "effect"}) {
        const QString name = QStringLiteral("pack/%1.epk").arg(QLatin1String(pack));
        QFile sparse(game.filePath(name));
        if (!sparse.open(QIODevice::WriteOnly) || !sparse.resize(qint64(4) << 30))
            return 1;
        files += name.toUtf8() + " = " + QByteArray::number(qint64(4) << 30) + " 00000000000000000000000000000000\n";
    }

    LoopbackServer server;
    server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body style='font-family: sans-serif'>"
                                       "<h1>Sezon nou pe Ostrid</h1><p>Serverul a fost actualizat. "
                                       "Bine ati revenit!</p></body></html>"});
    server.setRoute("/pl.txt", Route{200, "[Main]\n[Pack]\n[Files]\n" + files});
    baseUpdateURL = server.start();
    const RunContext context{baseUpdateURL, game.path() + u'/', QStringLiteral("patcher.exe")};

    MainWindow window;
    connectButtons(window);
    window.show();
    window.startUpdate([context](RunMode mode) {
        auto worker = std::make_unique<Downloader>(context.withMode(mode));
        worker->listPublicKey.clear();  // the served list is unsigned
        return worker;
    });
    auto *verify = window.findChild<QPushButton *>(QStringLiteral("buton_verifica"));
    auto *summary = window.findChild<QLabel *>(QStringLiteral("rezumat"));
    if (!verify || !summary || !QTest::qWaitFor([&] { return verify->isVisible(); }, 60000))
        return 1;
    QTest::qWait(1000);  // the news page has loaded and painted by now
    verify->click();
    // The rate is known after half a second of reading; a little more shows a steady one.
    if (!QTest::qWaitFor([&] { return summary->text().contains(QStringLiteral("/s · ~")); }, 30000))
        return 1;
    QTest::qWait(1500);
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const bool saved = shot.save(QString::fromLocal8Bit(argv[1]), "PNG");
    std::cerr << "summary: " << qPrintable(summary->text()) << std::endl;
    window.close();
    return saved ? 0 : 1;
}
