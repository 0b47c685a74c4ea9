// Not a test: makes the window's screenshots of docs/screenshots from the real
// window on a real display (scripts/screenshots.sh runs it under Xvfb):
//
//   current-install.png    a current installation: the run completed, the bar
//                          at 100, "Descarcare FINALIZATA", Start green
//   failed-list.png        the server answers 404 for the list: the log tab in
//                          front with the failure, its cause under the bar
//   start-refused.png      a guarded pack damaged on disk after the run, Start
//                          pressed: the window as the player then sees it
//   start-refused-log.png  patcher.log of that start, as a text view shows it:
//                          the digests compared and why Start refused
//
// Each scene is its own window against a loopback server, in a temporary game
// folder. Exits 1 when a scene does not reach what it shows.
#include "downloader.h"
#include "loopbackserver.h"
#include "mainwindow.h"
#include "runlog.h"
#include "state.h"
#include "testfiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <curl/curl.h>

#include <functional>
#include <iostream>
#include <memory>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

const QByteArray kNews = "<html><head><title>Stiri</title></head><body style='font-family: sans-serif'>"
                         "<h1>Sezon nou pe Ostrid</h1><p>Serverul a fost actualizat. "
                         "Bine ati revenit!</p></body></html>";

const char *const kGuardedPacks[] = {"locale_ro.eix", "locale_ro.epk", "uiscript.eix",
                                     "uiscript.epk",  "root.eix",      "root.epk"};

QString g_folder;  // where the PNGs go

// A current installation in game: the base archives' markers, a few files and
// the six guarded packs; the list that describes it.
QByteArray currentInstallation(const QTemporaryDir &game)
{
    QByteArray files;
    writeArchiveMarkers(game.path());
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("data/file%1.bin").arg(i);
    for (const char *pack : kGuardedPacks)
        names << QStringLiteral("pack/") + QLatin1String(pack);
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray bytes = patternBytes(4000 + i, i);
        writeFile(game.filePath(names[i]), bytes);
        files += names[i].toUtf8() + " = " + QByteArray::number(bytes.size()) + ' ' + md5Hex(bytes).toLatin1() + '\n';
    }
    return "[Main]\n[Pack]\n[Files]\n" + files;
}

std::unique_ptr<MainWindow> openWindow(const QTemporaryDir &game)
{
    saveBasePATH = game.path() + u'/';
    myself = QStringLiteral("patcher.exe");
    const RunContext context{baseUpdateURL, saveBasePATH, myself};
    auto window = std::make_unique<MainWindow>();
    connectButtons(*window);
    window->show();
    window->startUpdate([context](RunMode mode) {
        auto worker = std::make_unique<Downloader>(context.withMode(mode));
        worker->listPublicKey.clear();  // the served lists are unsigned
        return worker;
    });
    return window;
}

bool reached(const char *scene, const std::function<bool()> &what)
{
    if (QTest::qWaitFor(what, 60000))
        return true;
    std::cerr << scene << ": the window did not get there" << std::endl;
    return false;
}

bool save(const QPixmap &shot, const QString &name)
{
    const QString path = QDir(g_folder).filePath(name);
    const bool saved = shot.save(path, "PNG");
    // Standard output: standard error goes into the log file being shown.
    std::cout << (saved ? "wrote " : "cannot write ") << qPrintable(path) << std::endl;
    return saved;
}

// The window's own pixels from the display, once the news page has painted.
bool saveWindow(MainWindow &window, const QString &name)
{
    QTest::qWait(1500);
    return save(window.screen()->grabWindow(window.winId()), name);
}

bool completedRun(MainWindow &window)
{
    auto *start = window.findChild<QPushButton *>(QStringLiteral("buton_start"));
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    return start->isEnabled() && bar->value() == 100
        && status->currentMessage() == QStringLiteral("Descarcare FINALIZATA");
}

bool currentInstallScene(LoopbackServer &server)
{
    QTemporaryDir game;
    server.setRoute("/pl.txt", Route{200, currentInstallation(game)});
    const auto window = openWindow(game);
    return reached("current-install", [&] { return completedRun(*window); })
        && saveWindow(*window, QStringLiteral("current-install.png"));
}

bool failedListScene(LoopbackServer &server)
{
    QTemporaryDir game;
    server.setRoute("/pl.txt", Route{404, "<html><body>404 Not Found</body></html>"});
    const auto window = openWindow(game);
    auto *retry = window->findChild<QPushButton *>(QStringLiteral("buton_reincearca"));
    auto *summary = window->findChild<QLabel *>(QStringLiteral("rezumat"));
    return reached("failed-list", [&] {
        return retry->isVisible() && summary->text().endsWith(QStringLiteral("serverul de actualizari nu raspunde"));
    }) && saveWindow(*window, QStringLiteral("failed-list.png"));
}

// The log file as a plain text view shows it, wrapped at the view's width.
bool saveLogText(const QString &path, const QString &name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QPlainTextEdit view;
    view.setWindowTitle(QStringLiteral("patcher.log"));
    view.setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(9);
    view.setFont(mono);
    view.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view.setWordWrapMode(QTextOption::WrapAnywhere);
    view.setPlainText(QString::fromUtf8(file.readAll()));
    view.resize(900, 220);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return false;
    QTest::qWait(300);
    return save(view.grab(), name);
}

bool startRefusedScene(LoopbackServer &server)
{
    QTemporaryDir game;
    server.setRoute("/pl.txt", Route{200, currentInstallation(game)});
    const QString logPath = game.filePath(QStringLiteral("patcher.log"));
    RunLog log(logPath);
    const auto window = openWindow(game);
    if (!reached("start-refused", [&] { return completedRun(*window); }))
        return false;
    // Damaged on disk after the run: the length the list gives, other bytes.
    const QString damaged = game.filePath(QStringLiteral("pack/root.epk"));
    const qint64 length = QFileInfo(damaged).size();
    writeFile(damaged, QByteArray(length, 'x'));
    window->findChild<QPushButton *>(QStringLiteral("buton_start"))->click();
    // The window shows nothing of the refusal; the player looks at the log tab.
    window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))
        ->setCurrentWidget(window->findChild<QWidget *>(QStringLiteral("tab_downloadinfo")));
    return saveWindow(*window, QStringLiteral("start-refused.png"))
        && saveLogText(logPath, QStringLiteral("start-refused-log.png"));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::cerr << "usage: window_screenshots OUTPUT-FOLDER" << std::endl;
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
    g_folder = QString::fromLocal8Bit(argv[1]);

    LoopbackServer server;
    server.setRoute("/web", Route{200, kNews});
    baseUpdateURL = server.start();
    const bool made = currentInstallScene(server) && failedListScene(server) && startRefusedScene(server);
    return made ? 0 : 1;
}
