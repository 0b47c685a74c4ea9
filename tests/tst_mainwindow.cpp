// The launcher window: layout, texts, the worker's slots, the close handling
// and the news view (the browser engine's; tst_newsview tests the text view).

#include "downloader.h"
#include "loopbackserver.h"
#include "mainwindow.h"
#include "newsview.h"
#include "state.h"
#include "stdoutcapture.h"
#include "testfiles.h"
#include "urlcatcher.h"
#include "threadend.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#ifndef PATCHER_NEWS_TEXT
#include <QWebEnginePage>
#include <QWebEngineView>
#endif

#include <curl/curl.h>

#include <optional>

namespace {

// The window's widgets and layouts, found by their object names the way
// anything outside the window finds them.
struct WindowParts {
    explicit WindowParts(const MainWindow &window)
        : tabWidget(find<QTabWidget>(window, "tabWidget")), tab_web(find<QWidget>(window, "tab_web")),
          info(find<QPlainTextEdit>(window, "info")), progressBar(find<QProgressBar>(window, "progressBar")),
          rezumat(find<QLabel>(window, "rezumat")), statusBar(find<QStatusBar>(window, "statusBar")),
          buton_start(find<QPushButton>(window, "buton_start")),
          buton_config(find<QPushButton>(window, "buton_config")),
          buton_inchide(find<QPushButton>(window, "buton_inchide")),
          buton_reincearca(find<QPushButton>(window, "buton_reincearca")),
          buton_verifica(find<QPushButton>(window, "buton_verifica")),
          verticalLayout(find<QBoxLayout>(window, "verticalLayout")),
          horizontalLayout(find<QBoxLayout>(window, "horizontalLayout"))
    {
    }
    bool complete() const
    {
        return tabWidget && tab_web && info && progressBar && rezumat && statusBar && buton_start && buton_config
               && buton_inchide && buton_reincearca && buton_verifica && verticalLayout && horizontalLayout;
    }

    QTabWidget *tabWidget;
    QWidget *tab_web;
    QPlainTextEdit *info;
    QProgressBar *progressBar;
    QLabel *rezumat;
    QStatusBar *statusBar;
    QPushButton *buton_start;
    QPushButton *buton_config;
    QPushButton *buton_inchide;
    QPushButton *buton_reincearca;
    QPushButton *buton_verifica;
    QBoxLayout *verticalLayout;    // the window's column
    QBoxLayout *horizontalLayout;  // the buttons' row

private:
    template <typename T>
    static T *find(const MainWindow &window, const char *name)
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }
};

// A worker whose flag is raised before it starts, as a completed run or a
// self-update leaves it; it ends at the list.
std::unique_ptr<Downloader> stoppedWorker(const RunContext &context)
{
    auto worker = std::make_unique<Downloader>(context);
    worker->forceTerminate = true;
    return worker;
}

#ifndef PATCHER_NEWS_TEXT
// The window's news view, by its object name.
QWebEngineView *newsView(const MainWindow &window)
{
    return window.findChild<QWebEngineView *>(QStringLiteral("webBrowser"));
}

// The text the view currently shows, read synchronously for the test.
QString viewText(QWebEngineView *view)
{
    // toPlainText() answers later through a callback, so the result is collected in these locals
    // while qWaitFor() runs the event loop for up to 10 seconds. On a time-out the caller gets a
    // fixed sentence instead of an empty string, so its comparison fails with a readable reason.
    QString text;
    bool done = false;
    view->page()->toPlainText([&](const QString &result) {
        text = result;
        done = true;
    });
    return QTest::qWaitFor([&] { return done; }, 10000) ? text : QStringLiteral("<no answer from the view>");
}
#endif

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void opensWithItsInitialLayout();
    void launcherIconHasEverySize();
    void sizeIsBounded_data();
    void sizeIsBounded();
    void textsAndShortcuts_data();
    void textsAndShortcuts();
    void slotsShowWhatTheWorkerSends();
    void enableButoaneColoursBothButtons();
    void summaryShowsUnderTheProgressBar();
    void closeButtonClosesTheWindow();
    void closeWaitsForRunningWorker();
    void closeAfterCompletedRunDoesNotWait();
    void closeAfterSelfUpdateTellsTheUser();
    void retryButtonOnlyAfterAFailedRun_data();
    void retryButtonOnlyAfterAFailedRun();
    void retryRunsTheUpdateAgain();
    void verifyButtonThroughARunsStates_data();
    void verifyButtonThroughARunsStates();
    void closeDuringVerificationEndsItAtOnce();
#ifndef PATCHER_NEWS_TEXT
    void newsPageReplacesPlaceholder();
    void newsLinksOpenInSystemBrowser_data();
    void newsLinksOpenInSystemBrowser();
    void newsPlaceholderStaysWhenPageFails_data();
    void newsPlaceholderStaysWhenPageFails();
    void newsPopUpsAreDropped_data();
    void newsPopUpsAreDropped();
    void retryLoadsTheNewsOnlyWhenItFailed_data();
    void retryLoadsTheNewsOnlyWhenItFailed();
#endif

private:
    // The worker's facts for a run into game; the news page comes from the
    // same server, through baseUpdateURL.
    RunContext contextFor(const QTemporaryDir &game) const
    {
        return {m_baseUrl, game.path() + u'/', QStringLiteral("patcher.exe")};
    }

    // Started once and shared by the tests. A route stays set until it is replaced or removed, so
    // the news tests that must not leave their page behind remove it at the end.
    LoopbackServer m_server;
    // Filled in by initTestCase(), which Qt Test runs before the _data() functions;
    // newsLinksOpenInSystemBrowser_data() relies on that when it builds its links.
    QString m_baseUrl;
};

void MainWindowTest::initTestCase()
{
    // curl's global set-up belongs before other threads use the library, so it is done here on the
    // main thread, before a test starts a worker.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_baseUrl = m_server.start();
}

void MainWindowTest::init()
{
    // Undoes what an earlier test changed: newsPlaceholderStaysWhenPageFails() points the URL at
    // another port, and closeAfterSelfUpdateTellsTheUser() raises selfUpdate.
    baseUpdateURL = m_baseUrl;
    selfUpdate = false;
}

// The icon built in (PATCHER_ICON) with its images for the panel, the title
// bar, the task switcher and large views; each one drawn, not blank.
void MainWindowTest::launcherIconHasEverySize()
{
#ifdef _WIN32
    QSKIP("Windows takes the icon from the executable's resources");
#endif
    const QIcon icon = launcherIcon();
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (const int side : {16, 32, 48, 256}) {
        QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QStringLiteral("no %1 px image").arg(side)));
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        QCOMPARE(image.size(), QSize(side, side));
        bool drawn = false;
        for (int y = 0; y < side && !drawn; ++y)
            for (int x = 0; x < side && !drawn; ++x)
                drawn = image.pixelColor(x, y).alpha() == 255;
        QVERIFY2(drawn, qPrintable(QStringLiteral("%1 px image is blank").arg(side)));
    }
}

void MainWindowTest::opensWithItsInitialLayout()
{
    MainWindow window;
    window.show();
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    QCOMPARE(window.size(), QSize(600, 480));
    QCOMPARE(window.minimumSize(), QSize(320, 240));
    QCOMPARE(window.maximumSize(), QSize(800, 600));
    QCOMPARE(window.sizeIncrement(), QSize(4, 4));
    QCOMPARE(ui.tabWidget->currentWidget(), ui.tab_web);
    QCOMPARE(ui.tab_web->minimumWidth(), 584);
    QVERIFY(ui.info->toPlainText().isEmpty());
    QVERIFY(!ui.info->isReadOnly());
    QCOMPARE(ui.progressBar->value(), 0);
    for (QPushButton *button : {ui.buton_start, ui.buton_config}) {
        QVERIFY(!button->isEnabled());
        QVERIFY(button->styleSheet().isEmpty());
    }
    QVERIFY(ui.buton_inchide->isEnabled());
    // No run has ended yet: nothing to verify with, nothing to retry.
    QVERIFY(!ui.buton_verifica->isVisible());
    QVERIFY(!ui.buton_reincearca->isVisible());
    QCOMPARE(ui.buton_inchide->styleSheet(),
             QStringLiteral("background-color: rgb(255, 0, 0);\ncolor: rgb(255, 255, 255);"));
    // The layout's status bar is the window's.
    QCOMPARE(ui.statusBar, window.statusBar());
    // No worker before start-up asks for one.
    QVERIFY(!window.worker());
}

void MainWindowTest::sizeIsBounded_data()
{
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");
    // Both dimensions leave the range in the first two rows: 1200x900 is cut to the maximum
    // 800x600, and 100x100 is raised to the minimum 320x240.
    QTest::newRow("too large") << QSize(1200, 900) << QSize(800, 600);
    QTest::newRow("too small") << QSize(100, 100) << QSize(320, 240);
    QTest::newRow("within bounds") << QSize(700, 500) << QSize(700, 500);
}

void MainWindowTest::sizeIsBounded()
{
    QFETCH(QSize, requested);
    QFETCH(QSize, expected);
    MainWindow window;
    window.show();
    window.resize(requested);
    QCOMPARE(window.size(), expected);
}

void MainWindowTest::textsAndShortcuts_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shortcut");
    QTest::newRow("start") << "buton_start" << "&Start joc" << "S";
    QTest::newRow("configuration") << "buton_config" << "&Configurare" << "C";
    QTest::newRow("close") << "buton_inchide" << QStringLiteral("&Închide") << "I";
    QTest::newRow("retry") << "buton_reincearca" << "&Reincearca" << "R";
    QTest::newRow("verify") << "buton_verifica" << "&Verifica" << "V";
}

void MainWindowTest::textsAndShortcuts()
{
    QFETCH(QString, objectName);
    QFETCH(QString, text);
    QFETCH(QString, shortcut);
    MainWindow window;
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    QCOMPARE(window.windowTitle(), QStringLiteral("Ostrid Privat & ZAB Autopatcher"));
    QCOMPARE(ui.tabWidget->tabText(0), QStringLiteral("   Noutati   "));
    QCOMPARE(ui.tabWidget->tabText(1), QStringLiteral("Detalii progres"));
    auto *button = window.findChild<QPushButton *>(objectName);
    QVERIFY(button);
    QCOMPARE(button->text(), text);
    QCOMPARE(button->shortcut(), QKeySequence(shortcut));
}

void MainWindowTest::slotsShowWhatTheWorkerSends()
{
    MainWindow window;
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    window.updateTextEdit(QStringLiteral("Descarcare lista de fisiere"));
    window.updateTextEdit(QString());
    window.updateTextEdit(QStringLiteral("Descarcare FINALIZATA"));
    QCOMPARE(ui.info->toPlainText(), QStringLiteral("Descarcare lista de fisiere\n\nDescarcare FINALIZATA"));
    window.updateStatusBar(QStringLiteral("Verifica pack/root.eix"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Verifica pack/root.eix"));
    window.updateProgressBar(42);
    QCOMPARE(ui.progressBar->value(), 42);
}

void MainWindowTest::enableButoaneColoursBothButtons()
{
    MainWindow window;
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    window.enableButoane();
    QVERIFY(ui.buton_start->isEnabled());
    QVERIFY(ui.buton_config->isEnabled());
    QCOMPARE(ui.buton_start->styleSheet(), QStringLiteral("background-color: green; color: white"));
    QCOMPARE(ui.buton_config->styleSheet(), QStringLiteral("background-color: yellow; color: black"));
}

void MainWindowTest::summaryShowsUnderTheProgressBar()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    QCOMPARE(ui.verticalLayout->indexOf(ui.rezumat), ui.verticalLayout->indexOf(ui.progressBar) + 1);
    QVERIFY(ui.rezumat->text().isEmpty());
    // A line longer than the window is cut, not let widen the window.
    const QString line = QStringLiteral("Faza 2 · 2 / 5 pachete · 812 MB / 2.1 GB · 4.3 MB/s · ~6 min").repeated(3);
    window.updateStatusBar(QStringLiteral("FAZA 2"));
    window.updateSummary(line);
    QCOMPARE(ui.rezumat->text(), line);
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("FAZA 2"));
    QCoreApplication::processEvents();
    QCOMPARE(window.size(), QSize(600, 480));
    QVERIFY(ui.rezumat->geometry().top() >= ui.progressBar->geometry().bottom());
}

void MainWindowTest::closeButtonClosesTheWindow()
{
    MainWindow window;
    connectButtons(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    QTest::mouseClick(ui.buton_inchide, Qt::LeftButton);
    QVERIFY(!window.isVisible());
}

void MainWindowTest::closeWaitsForRunningWorker()
{
    // The worker is held in the transfer of a client file whose server goes
    // silent; only the raised flag, seen at its next progress report, ends it.
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    QVERIFY(writeArchiveMarkers(game.path()));
    Route silent{200, QByteArray(100000, 'x')};
    silent.stallAfter = 1000;
    m_server.setRoute("/client/silent.dll", silent);
    m_server.setRoute("/pl.txt",
                      Route{200, "[Main]\n[Pack]\n[Files]\nsilent.dll = 100000 00000000000000000000000000000000\n"});
    m_server.clearRequests();
    MainWindow window;
    window.show();
    std::optional<ThreadEnd> end;
    window.startUpdate([&](RunMode mode) {
        auto worker = std::make_unique<Downloader>(contextFor(game).withMode(mode));
        end.emplace(*worker);
        return worker;
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor("/client/silent.dll").isEmpty(), 30000);

    StdoutCapture out;
    QVERIFY(window.close());
    QVERIFY2(end->wait(0), "the close returned while the worker was still running");
    QCOMPARE(out.lines(), QStringList({QStringLiteral("DEBUG: Trimis semnal catre downloader. Astept sa se termine"),
                                       QStringLiteral("DEBUG: Downloader terminat.")}));
    QVERIFY(window.worker()->forceTerminate);
    QVERIFY(!window.isVisible());
}

void MainWindowTest::closeAfterCompletedRunDoesNotWait()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    m_server.setRoute("/pl.txt", Route{404, "Not Found"});
    MainWindow window;
    window.show();
    window.startUpdate([&](RunMode) { return stoppedWorker(contextFor(game)); });  // the flag alone decides
    QTRY_VERIFY_WITH_TIMEOUT(window.worker()->isFinished(), 30000);
    StdoutCapture out;
    QVERIFY(window.close());
    QVERIFY(out.text().isEmpty());
}

void MainWindowTest::closeAfterSelfUpdateTellsTheUser()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    m_server.setRoute("/pl.txt", Route{404, "Not Found"});
    MainWindow window;
    window.show();
    window.startUpdate([&](RunMode) { return stoppedWorker(contextFor(game)); });
    QTRY_VERIFY_WITH_TIMEOUT(window.worker()->isFinished(), 30000);
    selfUpdate = true;

    QString title, text;
    QTimer::singleShot(100, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    QVERIFY(window.close());
    selfUpdate = false;
    QCOMPARE(title, QStringLiteral("Autopatcher update"));
    QCOMPARE(text, QStringLiteral("Autopatcherul s-a actualizat.\nSe va inchide si va reporni.\n\nVa rugam asteptati!"));
}

namespace {

// Makes workers as start-up does, counting them.
MainWindow::WorkerFactory countingFactory(const RunContext &context, int &made)
{
    return [context, &made](RunMode mode) {
        ++made;
        auto worker = std::make_unique<Downloader>(context.withMode(mode));
        worker->listPublicKey.clear();
        return worker;
    };
}

} // namespace

void MainWindowTest::retryButtonOnlyAfterAFailedRun_data()
{
    QTest::addColumn<int>("listStatus");
    QTest::addColumn<int>("fileStatus");
    QTest::addColumn<QByteArray>("fileBody");  // served for new.dll, listed as "abc"
    QTest::addColumn<bool>("current");  // the file is in the game folder already
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("summaryEnd");  // how the summary line ends
    QTest::newRow("list not found") << 404 << 200 << QByteArray("abc") << false << true
                                    << "Lista de fisiere · oprit · serverul de actualizari nu raspunde";
    QTest::newRow("client file not found") << 200 << 404 << QByteArray("abc") << false << true
                                           << " · oprit · descarcarea a esuat";
    QTest::newRow("client file refused by its digest") << 200 << 200 << QByteArray("abd") << false << true
        << " · oprit · un fisier descarcat nu corespunde listei";
    QTest::newRow("completed run") << 200 << 200 << QByteArray("abc") << false << false << "Gata";
    QTest::newRow("current installation, nothing fetched")
        << 200 << 404 << QByteArray("abc") << true << false << "Gata";
}

void MainWindowTest::retryButtonOnlyAfterAFailedRun()
{
    QFETCH(int, listStatus);
    QFETCH(int, fileStatus);
    QFETCH(QByteArray, fileBody);
    QFETCH(bool, current);
    QFETCH(bool, failed);
    QFETCH(QString, summaryEnd);
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    QVERIFY(writeArchiveMarkers(game.path()));
    if (current)
        QVERIFY(writeFile(game.filePath(QStringLiteral("new.dll")), "abc"));
    m_server.setRoute("/pl.txt", Route{listStatus, "[Main]\n[Pack]\n[Files]\nnew.dll = 3 900150983cd24fb0d6963f7d28e17f72\n"});
    m_server.setRoute("/client/new.dll", Route{fileStatus, fileBody});

    MainWindow window;
    window.show();
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    int made = 0;
    window.startUpdate(countingFactory(contextFor(game), made));
    QVERIFY(!ui.buton_reincearca->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(window.worker()->isFinished(), 30000);
    QTest::qWait(100);  // the end of the run reaches the window queued
    QCOMPARE(ui.buton_reincearca->isVisible(), failed);
    QCOMPARE(ui.buton_start->isEnabled(), !failed);
    QCOMPARE(made, 1);
    QTRY_VERIFY2_WITH_TIMEOUT(ui.rezumat->text().endsWith(summaryEnd), qPrintable(ui.rezumat->text()), 10000);
    // A failure brings the log to the front; a completed run ends full, fetched or not.
    QCOMPARE(ui.tabWidget->currentWidget()->objectName(),
             failed ? QStringLiteral("tab_downloadinfo") : QStringLiteral("tab_web"));
    if (!failed)
        QCOMPARE(ui.progressBar->value(), 100);
    if (failed) {
        QCOMPARE(ui.buton_reincearca->text(), QStringLiteral("&Reincearca"));
        // Beside the other three, in the same row.
        QCOMPARE(ui.horizontalLayout->indexOf(ui.buton_reincearca),
                 ui.horizontalLayout->indexOf(ui.buton_inchide) + 1);
    }
}

void MainWindowTest::retryRunsTheUpdateAgain()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    QVERIFY(writeArchiveMarkers(game.path()));
    m_server.setRoute("/pl.txt", Route{404, "Not Found"});

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    int made = 0;
    window.startUpdate(countingFactory(contextFor(game), made));
    QTRY_VERIFY_WITH_TIMEOUT(ui.buton_reincearca->isVisible(), 30000);
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Descarcare lista de fisiere... EROARE"));

    // The server is back; the player presses the retry button.
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n[Pack]\n[Files]\n"});
    QTest::mouseClick(ui.buton_reincearca, Qt::LeftButton);
    QVERIFY(!ui.buton_reincearca->isVisible());
    QCOMPARE(made, 2);
    QTRY_VERIFY_WITH_TIMEOUT(ui.buton_start->isEnabled(), 30000);
    QVERIFY(ui.buton_config->isEnabled());
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Descarcare FINALIZATA"));
    QTRY_COMPARE_WITH_TIMEOUT(ui.rezumat->text(), QStringLiteral("Gata"), 10000);
    // Both runs in the log, the second from its first (empty) line on.
    QCOMPARE(ui.info->toPlainText(),
             QStringLiteral("Descarcare lista de fisiere\nEROARE: Nu se poate descarca lista de fisiere"
                            "\n\nDescarcare lista de fisiere\nVerificare fisiere...\nFAZA 2\n\nDescarcare FINALIZATA"));
    QTest::qWait(100);
    QVERIFY(!ui.buton_reincearca->isVisible());
    // A completed run has raised the flag: the close does not wait.
    StdoutCapture out;
    QVERIFY(window.close());
    QVERIFY(out.text().isEmpty());
}

namespace {

// What the server does with the file a run fetches.
enum class Serving { Holds, Serves, Refuses };

// The x of Start, Configuration and Close: the row as the player sees it.
QList<int> buttonRow(const WindowParts &ui)
{
    return {ui.buton_start->x(), ui.buton_config->x(), ui.buton_inchide->x()};
}

} // namespace

Q_DECLARE_METATYPE(Serving)

void MainWindowTest::verifyButtonThroughARunsStates_data()
{
    QTest::addColumn<bool>("verifying");  // the run watched is a verification the button started
    QTest::addColumn<Serving>("serving");
    QTest::addColumn<bool>("verifyShown");
    QTest::addColumn<bool>("retryShown");
    QTest::addColumn<bool>("startEnabled");
    QTest::newRow("during an update") << false << Serving::Holds << false << false << false;
    QTest::newRow("after a completed update") << false << Serving::Serves << true << false << true;
    QTest::newRow("after a failed update") << false << Serving::Refuses << true << true << false;
    QTest::newRow("during a verification") << true << Serving::Holds << false << false << false;
    QTest::newRow("after a completed verification") << true << Serving::Serves << true << false << true;
    QTest::newRow("after a failed verification") << true << Serving::Refuses << true << true << false;
}

void MainWindowTest::verifyButtonThroughARunsStates()
{
    QFETCH(bool, verifying);
    QFETCH(Serving, serving);
    QFETCH(bool, verifyShown);
    QFETCH(bool, retryShown);
    QFETCH(bool, startEnabled);
    // An update fetches the missing new.dll and leaves the pack of the listed
    // length alone; a verification finds the pack's content wrong and fetches it.
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    QVERIFY(writeArchiveMarkers(game.path()));
    const QByteArray dll = patternBytes(100000, 1);
    const QByteArray pack = patternBytes(100000, 2);
    QVERIFY(writeFile(game.filePath(QStringLiteral("pack/x.epk")), patternBytes(100000, 3)));
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n[Pack]\n[Files]\nnew.dll = 100000 " + md5Hex(dll).toLatin1()
                                              + "\npack/x.epk = 100000 " + md5Hex(pack).toLatin1() + "\n"});
    const auto route = [&](const QByteArray &bytes) {
        Route served{serving == Serving::Refuses ? 404 : 200, bytes};
        if (serving == Serving::Holds)
            served.stallAfter = 1000;
        return served;
    };
    const QByteArray watched = verifying ? "/client/pack/x.epk" : "/client/new.dll";
    m_server.setRoute("/client/new.dll", verifying ? Route{200, dll} : route(dll));
    m_server.setRoute("/client/pack/x.epk", route(pack));
    m_server.clearRequests();

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    QCOMPARE(ui.horizontalLayout->indexOf(ui.buton_verifica), ui.horizontalLayout->indexOf(ui.buton_reincearca) + 1);
    const QList<int> row = buttonRow(ui);
    int made = 0;
    window.startUpdate(countingFactory(contextFor(game), made));
    if (verifying) {
        QTRY_VERIFY_WITH_TIMEOUT(ui.buton_verifica->isVisible(), 30000);
        QVERIFY(ui.buton_start->isEnabled());
        QTest::mouseClick(ui.buton_verifica, Qt::LeftButton);
        QCOMPARE(made, 2);
        QCOMPARE(window.worker()->context().mode, RunMode::Verify);
        // Start and Configuration wait for the verification, as they waited for the update.
        QVERIFY(!ui.buton_start->isEnabled());
        QVERIFY(!ui.buton_config->isEnabled());
        QVERIFY(ui.buton_start->styleSheet().isEmpty());
    }
    QVERIFY(!ui.buton_verifica->isVisible());

    if (serving == Serving::Holds) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor(watched).isEmpty(), 30000);
        QTest::qWait(100);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(window.worker()->isFinished(), 30000);
        QTest::qWait(100);  // the end of the run reaches the window queued
        QCOMPARE(m_server.requestsFor(watched).size(), 1);
    }
    QCOMPARE(ui.buton_verifica->isVisible(), verifyShown);
    QCOMPARE(ui.buton_reincearca->isVisible(), retryShown);
    QCOMPARE(ui.buton_start->isEnabled(), startEnabled);
    QCOMPARE(ui.buton_config->isEnabled(), startEnabled);
    if (verifying && serving == Serving::Serves)
        QCOMPARE(readFile(game.filePath(QStringLiteral("pack/x.epk"))), pack);
    // Shown or hidden, the verify button leaves the others where they were.
    if (!retryShown)
        QCOMPARE(buttonRow(ui), row);
    StdoutCapture out;
    QVERIFY(window.close());
}

// A close while the verification reads a pack far too large to be read in
// the test's time (a sparse file of a terabyte): the close ends it, by the
// same rule as it ends an update, and returns once the worker has ended.
void MainWindowTest::closeDuringVerificationEndsItAtOnce()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    QVERIFY(writeArchiveMarkers(game.path()));
    constexpr qint64 kHuge = qint64(1) << 40;
    {
        QFile huge(game.filePath(QStringLiteral("pack/huge.epk")));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        if (!huge.resize(kHuge))
            QSKIP("the temporary folder's file system takes no sparse file of a terabyte");
    }
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n[Pack]\n[Files]\npack/huge.epk = " + QByteArray::number(kHuge)
                                              + " 00000000000000000000000000000000\n"});

    MainWindow window;
    window.show();
    const WindowParts ui(window);
    QVERIFY(ui.complete());
    int made = 0;
    window.startUpdate(countingFactory(contextFor(game), made));
    QTRY_VERIFY_WITH_TIMEOUT(ui.buton_verifica->isVisible(), 30000);  // the update tested its length only
    QTest::mouseClick(ui.buton_verifica, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ui.rezumat->text().startsWith(QStringLiteral("Verificare completa · 0 / 1 fisiere · ")), 30000);

    StdoutCapture out;
    QVERIFY(window.close());
    QVERIFY(window.worker()->isFinished());
    QCOMPARE(out.lines(), QStringList({QStringLiteral("DEBUG: Trimis semnal catre downloader. Astept sa se termine"),
                                       QStringLiteral("DEBUG: Fortat la terminare"),
                                       QStringLiteral("DEBUG: Downloader terminat.")}));
    QVERIFY(!window.isVisible());
}

#ifndef PATCHER_NEWS_TEXT
void MainWindowTest::newsPageReplacesPlaceholder()
{
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body>Sezon nou</body></html>"});
    MainWindow window;
    window.show();
    QWebEngineView *view = newsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("Stiri"), 30000);
    QCOMPARE(viewText(view), QStringLiteral("Sezon nou"));
}

void MainWindowTest::newsLinksOpenInSystemBrowser_data()
{
    QTest::addColumn<QString>("link");    // the attributes of the clicked link
    QTest::addColumn<QString>("opened");  // empty: nothing is handed on
    const QString forum = m_baseUrl + QStringLiteral("/forum");
    QTest::newRow("plain link") << "href='" + forum + "'" << forum;
    QTest::newRow("link to a new window") << "href='" + forum + "' target='_blank'" << forum;
    // Mail links must open nothing. The empty second value leaves only the control link in the
    // expected list.
    QTest::newRow("mail link") << QStringLiteral("href='mailto:admin@127.0.0.1'") << QString();
    QTest::newRow("mail link to a new window") << QStringLiteral("href='mailto:admin@127.0.0.1' target='_blank'")
                                               << QString();
}

void MainWindowTest::newsLinksOpenInSystemBrowser()
{
    QFETCH(QString, link);
    QFETCH(QString, opened);
    // Two links filling the top of the page, clicked with the mouse as the
    // player would; the second, plain one shows that the clicks land.
    const QString control = m_baseUrl + QStringLiteral("/control");
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title></head><body style='margin: 0'>"
                                         "<a style='display: block; height: 100px' " + link.toUtf8() + ">Forum</a>"
                                         "<a style='display: block; height: 100px' href='" + control.toUtf8()
                                             + "'>Control</a></body></html>"});
    UrlCatcher catcher({"http", "mailto"});

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QWebEngineView *view = newsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("Stiri"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(view->focusProxy(), 10000);
    QTest::qWait(500);  // the engine routes input once the page is painted
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(40, 50));
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(40, 150));

    QList<QUrl> expected;
    if (!opened.isEmpty())
        expected.append(QUrl(opened));
    expected.append(QUrl(control));
    QTRY_COMPARE_WITH_TIMEOUT(catcher.opened, expected, 10000);
    // The page stays (the engine has it through the launcher's own scheme).
    QCOMPARE(newsWebUrl(view->url()), QUrl(m_baseUrl + QStringLiteral("/web")));
    m_server.removeRoute("/web");
}

void MainWindowTest::newsPlaceholderStaysWhenPageFails_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("server answers 404") << 404;
    // Zero is no HTTP status but the mark for this case: the test then sets no route and points
    // the base URL at a port other than the server's.
    QTest::newRow("server unreachable") << 0;
}

void MainWindowTest::newsPlaceholderStaysWhenPageFails()
{
    QFETCH(int, status);
    if (status)
        m_server.setRoute("/web", Route{status, "<html><body>Not found here</body></html>"});
    else
        baseUpdateURL = QStringLiteral("http://127.0.0.1:1");
    m_server.clearRequests();

    MainWindow window;
    window.show();
    QWebEngineView *view = newsView(window);
    QVERIFY(view);
    auto *loader = view->findChild<QWebEnginePage *>();
    QVERIFY(loader);  // the page that loads the news in the background
    QSignalSpy finished(loader, &QWebEnginePage::loadFinished);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
    QTest::qWait(200);
    QCOMPARE(viewText(view), QStringLiteral("Se incarca stirile..."));
    m_server.removeRoute("/web");
}

void MainWindowTest::retryLoadsTheNewsOnlyWhenItFailed_data()
{
    QTest::addColumn<int>("firstStatus");  // of the news page at the window's start
    QTest::addColumn<int>("newsRequests");  // the news page's requests after the retry
    QTest::newRow("news failed: loaded again") << 404 << 2;
    QTest::newRow("news loaded: left as it is") << 200 << 1;
}

void MainWindowTest::retryLoadsTheNewsOnlyWhenItFailed()
{
    QFETCH(int, firstStatus);
    QFETCH(int, newsRequests);
    const QByteArray page = "<html><head><title>Stiri</title></head><body>Sezon nou</body></html>";
    m_server.setRoute("/web", Route{firstStatus, page});
    m_server.setRoute("/pl.txt", Route{404, "Not Found"});
    m_server.clearRequests();
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    QVERIFY(writeArchiveMarkers(game.path()));

    MainWindow window;
    window.show();
    QWebEngineView *view = newsView(window);
    QVERIFY(view);
    auto *loader = view->findChild<QWebEnginePage *>();
    QVERIFY(loader);  // the page that loads the news in the background
    QSignalSpy finished(loader, &QWebEnginePage::loadFinished);
    int made = 0;
    window.startUpdate(countingFactory(contextFor(game), made));
    const WindowParts ui(window);
    QTRY_VERIFY_WITH_TIMEOUT(ui.buton_reincearca->isVisible(), 30000);
    if (firstStatus == 200)
        QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("Stiri"), 30000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
    QTest::qWait(200);  // the load's end reaches the window

    m_server.setRoute("/web", Route{200, page});
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n[Pack]\n[Files]\n"});
    QTest::mouseClick(ui.buton_reincearca, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ui.buton_start->isEnabled(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("Stiri"), 30000);
    QCOMPARE(viewText(view), QStringLiteral("Sezon nou"));
    QTest::qWait(200);
    QCOMPARE(m_server.requestsFor("/web").size(), newsRequests);
    m_server.removeRoute("/web");
    m_server.removeRoute("/pl.txt");
}

void MainWindowTest::newsPopUpsAreDropped_data()
{
    QTest::addColumn<QString>("script");
    // The three rows ask for the same address at different moments and in different forms: while
    // the head is being parsed, from the load handler, and with a window name and size.
    QTest::newRow("while the page loads") << QStringLiteral("window.open('/popup')");
    QTest::newRow("once it has loaded") << QStringLiteral("window.onload = () => window.open('/popup')");
    QTest::newRow("into a named window") << QStringLiteral("window.open('/popup', 'news', 'width=200')");
}

void MainWindowTest::newsPopUpsAreDropped()
{
    QFETCH(QString, script);
    m_server.setRoute("/web", Route{200, "<html><head><title>Stiri</title><script>" + script.toUtf8()
                                             + "</script></head><body>Sezon nou</body></html>"});
    m_server.setRoute("/popup", Route{200, "<html><body>Oferta</body></html>"});
    m_server.clearRequests();
    UrlCatcher catcher({QStringLiteral("http")});

    MainWindow window;
    window.show();
    QWebEngineView *view = newsView(window);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("Stiri"), 30000);
    QTest::qWait(500);  // time for a pop-up to be asked for and, wrongly, shown
    QCOMPARE(viewText(view), QStringLiteral("Sezon nou"));
    QCOMPARE(catcher.opened, QList<QUrl>());
    QCOMPARE(m_server.requestsFor("/popup").size(), 0);
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (const QWidget *widget : topLevels)
        QVERIFY2(widget == &window || !widget->isVisible(), qPrintable(widget->objectName()));
    m_server.removeRoute("/web");
    m_server.removeRoute("/popup");
}
#endif

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
