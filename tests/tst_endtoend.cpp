// The whole launcher against the demo client: demo/make_demo.py generates the
// server tree (news page, base archives, client files, list written by the
// `patchlist` tool), the loopback server serves it, and a fresh game folder
// must become a complete installation. Judged from the game folder (every
// listed file with its listed MD5, computed here independently) and from the
// server's request log.
//
// In-process: window, worker and buttons wired by the entry's own functions,
// Start and Configuration pressed once the run enabled them, through a
// stand-in `wine` on PATH; then a second run that must fetch nothing but the
// list. Out of process: the real `patcher` binary, which talks to the server
// baked in at build time, so the server listens on that port.

#include "buildconfig.h"
#include "downloader.h"
#include "launch.h"
#include "loopbackserver.h"
#include "mainwindow.h"
#include "state.h"
#include "programstandin.h"
#include "testfiles.h"
#include "threadend.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// Runs the generator; the served tree ("www") lies below outDir. Empty on failure.
QString generateDemo(const QString &outDir, const QString &baseUrl)
{
    QProcess generator;
    generator.start(QStringLiteral("python3"),
                    {QStringLiteral(DEMO_GENERATOR), QStringLiteral("build"), QStringLiteral("--out"), outDir,
                     QStringLiteral("--base-url"), baseUrl, QStringLiteral("--patchlist"),
                     QStringLiteral(PATCHLIST_BIN)});
    if (!generator.waitForFinished(60000) || generator.exitStatus() != QProcess::NormalExit
        || generator.exitCode() != 0) {
        qWarning("generator failed: %s", generator.readAllStandardError().constData());
        return {};
    }
    return outDir + QStringLiteral("/www");
}

void serveDemo(LoopbackServer &server, const QString &www)
{
    server.setRoute("/pl.txt", Route(200, readFile(www + QStringLiteral("/pl.txt"))));
    Route news(200, readFile(www + QStringLiteral("/web.html")));
    news.headers.append({QByteArray("Content-Type"), QByteArray("text/html; charset=utf-8")});
    server.setRoute("/web", news);
    server.serveFolder("/news/", www + QStringLiteral("/news"));
    server.serveFolder("/client/", www + QStringLiteral("/client"));
    server.serveFolder("/archives/", www + QStringLiteral("/archives"));
}

// [Files] of a list as written by `patchlist` ("name=length md5"), read here
// without the launcher's reader so that a fault there cannot hide.
QMap<QString, QString> listedDigests(const QString &listPath)
{
    QMap<QString, QString> digests;
    bool inFiles = false;
    for (const QByteArray &raw : readFile(listPath).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'['))
            inFiles = line == u"[Files]";
        else if (inFiles && line.contains(u'='))
            digests.insert(line.section(u'=', 0, 0), line.section(u'=', 1).section(u' ', 1, 1));
    }
    return digests;
}

// Listed names whose local file is missing or has another MD5.
QStringList notCurrent(const QMap<QString, QString> &listed, const QString &gameDir)
{
    QStringList wrong;
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        const bool current = QFile::exists(gameDir + it.key()) && md5Hex(readFile(gameDir + it.key())) == it.value();
        if (!current)
            wrong.append(it.key());
    }
    return wrong;
}

// Request targets, without the news view's (the page, its images and the
// browser's icon request come on their own time).
QStringList fetchedTargets(const LoopbackServer &server)
{
    QStringList targets;
    for (const RecordedRequest &request : server.requests())
        if (request.target != "/web" && !request.target.startsWith("/news/") && request.target != "/favicon.ico")
            targets.append(QString::fromUtf8(request.target));
    targets.sort();
    return targets;
}

// A server on the port baked into the launcher, or null with the reason in
// *why: the build's server is not a loopback port (*notLoopback), or the port
// stayed busy. Another run of these tests (another build tree) may hold the
// port for a while, so this waits for it, bounded.
std::unique_ptr<LoopbackServer> serverOnBakedPort(QString *why, bool *notLoopback)
{
    const QUrl baked(QStringLiteral(PATCHER_UPDATE_URL));
    *notLoopback = baked.host() != u"127.0.0.1" || baked.port() <= 0;
    if (*notLoopback) {
        *why = QStringLiteral("this launcher was built for a server that is not a loopback port (PATCHER_UPDATE_URL)");
        return nullptr;
    }
    std::unique_ptr<LoopbackServer> server;
    const QDeadlineTimer portDeadline(30000);
    do {
        server = std::make_unique<LoopbackServer>();
        server->start(quint16(baked.port()));
        if (server->port() == 0)
            QTest::qWait(500);
    } while (server->port() == 0 && !portDeadline.hasExpired());
    if (server->port() != 0)
        return server;
    *why = QStringLiteral("port %1 stayed busy").arg(baked.port());
    return nullptr;
}

} // namespace

class EndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void freshFolderInstallsStartsAndStaysCurrent();
    void realBinaryConverges();
    void secondLauncherInTheFolderIsRefused();

private:
    QTemporaryDir m_tools;
};

void EndToEndTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QVERIFY2(m_tools.isValid(), qPrintable(m_tools.errorString()));
    // Start goes through `wine` on this host: the stand-in comes first on PATH,
    // ahead of any installed Wine.
    const QString wine = m_tools.filePath(QStringLiteral("wine"));
    QVERIFY(writeProgramStandIn(wine));
    qputenv("PATH", m_tools.path().toUtf8() + ':' + qgetenv("PATH"));
    qputenv("RECORD_DIR", QFile::encodeName(m_tools.path()));
}

void EndToEndTest::freshFolderInstallsStartsAndStaysCurrent()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(QStringLiteral("game")) + u'/';
    QVERIFY(QDir().mkpath(game));

    LoopbackServer server;
    const QString url = server.start();
    QVERIFY(server.port() != 0);
    const QString www = generateDemo(dir.filePath(QStringLiteral("server")), url);
    QVERIFY(!www.isEmpty());
    serveDemo(server, www);
    const QMap<QString, QString> listed = listedDigests(www + QStringLiteral("/pl.txt"));
    QVERIFY(listed.size() > 10);

    // What the entry does, with this folder as the game folder: the news page
    // and the launch read the program-wide state, the worker its context.
    baseUpdateURL = url;
    saveBasePATH = game;
    remoteMD5s = initialRemoteMD5s();
    const RunContext context{url, game, QStringLiteral("patcher")};
    MainWindow window;
    connectButtons(window);
    window.show();
    auto *start = window.findChild<QPushButton *>(QStringLiteral("buton_start"));
    auto *config = window.findChild<QPushButton *>(QStringLiteral("buton_config"));
    auto *info = window.findChild<QPlainTextEdit *>(QStringLiteral("info"));
    QVERIFY(start && config && info);
    std::optional<ThreadEnd> firstEnd;  // Start reads the digests the worker left
    window.startUpdate([&](RunMode mode) {
        auto first = std::make_unique<Downloader>(context.withMode(mode));
        firstEnd.emplace(*first);
        return first;
    });

    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 60000);
    QVERIFY(firstEnd->wait(10000));
    QCOMPARE(notCurrent(listed, game), QStringList());
    QVERIFY(!QFile::exists(game + QStringLiteral("main.zip")));
    QVERIFY(!QFile::exists(game + QStringLiteral("pack.zip")));
    const QStringList log = info->toPlainText().split(u'\n');
    QCOMPARE(log.mid(log.size() - 2), (QStringList{QString(), QStringLiteral("Descarcare FINALIZATA")}));

    // The archives bring the markers (some copies out of date on purpose); the
    // passes fetch only what the archives left missing or different, and the
    // pack of a changed index even though its size matches: by delta, since the
    // list offers it, and the archive's copy already holds every block, so only
    // its control file is fetched.
    QStringList expected{
        QStringLiteral("/pl.txt"),
        QStringLiteral("/archives/main.zip"),
        QStringLiteral("/archives/pack.zip"),
        QStringLiteral("/client/config.exe"),
        QStringLiteral("/client/ostridclient.bin"),
        QStringLiteral("/client/readme.txt"),
        QStringLiteral("/client/locale/ro/locale_game.txt"),
        QStringLiteral("/client/BGM/login.mp3"),
        QStringLiteral("/client/pack/locale_ro.eix"),
        QStringLiteral("/client/pack/locale_ro.epk"),
        QStringLiteral("/client/pack/uiscript.eix"),
        QStringLiteral("/client/pack/uiscript.epk"),
        QStringLiteral("/client/pack/root.eix"),
        QStringLiteral("/client/pack/root.epk.zsync"),
    };
    expected.sort();
    QCOMPARE(fetchedTargets(server), expected);

    // Start: the guarded packs match, so the client starts through `wine`
    // with both launch variables.
    const QString record = m_tools.filePath(QStringLiteral("ostridclient.bin.rec"));
    QFile::remove(record);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    const QMap<QString, QString> started = readStandInRecord(record);
    QCOMPARE(started.value(QStringLiteral("argc")), QStringLiteral("1"));
    QCOMPARE(started.value(QStringLiteral("arg1")), game + QStringLiteral("ostridclient.bin"));
    QCOMPARE(started.value(QStringLiteral("vftmfzr")), launchToken);
    QCOMPARE(started.value(QStringLiteral("vftmfzs")), QStringLiteral("0"));
    const QString configRecord = m_tools.filePath(QStringLiteral("config.exe.rec"));
    QTest::mouseClick(config, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(configRecord), 10000);
    QCOMPARE(readStandInRecord(configRecord).value(QStringLiteral("arg1")), game + QStringLiteral("config.exe"));

    // A second start on the now current folder fetches nothing but the list.
    server.clearRequests();
    Downloader second(context);
    QSignalSpy completed(&second, &Downloader::enableButoane);
    ThreadEnd secondEnd(second);
    second.start();
    QVERIFY(secondEnd.wait(30000));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(fetchedTargets(server), QStringList{QStringLiteral("/pl.txt")});
    QCOMPARE(notCurrent(listed, game), QStringList());
}

void EndToEndTest::realBinaryConverges()
{
    QString why;
    bool notLoopback = false;
    const std::unique_ptr<LoopbackServer> server = serverOnBakedPort(&why, &notLoopback);
    if (notLoopback)
        QSKIP(qPrintable(why));
    QVERIFY2(server, qPrintable(why));

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(QStringLiteral("game")) + u'/';
    QVERIFY(QDir().mkpath(game));
    const QString www = generateDemo(dir.filePath(QStringLiteral("server")), server->baseUrl());
    QVERIFY(!www.isEmpty());
    serveDemo(*server, www);
    const QMap<QString, QString> listed = listedDigests(www + QStringLiteral("/pl.txt"));

    // The game folder is the executable's real folder, whatever it is started
    // through: here a link on the player's desktop, started from there. The
    // desktop's own unfinished download must survive, and nothing may be
    // unpacked beside the link.
    QVERIFY(QFile::copy(QStringLiteral(PATCHER_BIN), game + QStringLiteral("patcher")));
    const QString desktop = dir.filePath(QStringLiteral("desktop")) + u'/';
    QVERIFY(writeFile(desktop + QStringLiteral("movie.mkv.part"), "someone else's download"));
    QVERIFY(QFile::link(game + QStringLiteral("patcher"), desktop + QStringLiteral("Ostrid")));
    QProcess patcher;
    patcher.setWorkingDirectory(desktop);
    patcher.setStandardOutputFile(QProcess::nullDevice());  // its DEBUG lines
    patcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    patcher.start(desktop + QStringLiteral("Ostrid"), {});
    QVERIFY2(patcher.waitForStarted(10000), qPrintable(patcher.errorString()));
    auto stop = qScopeGuard([&] {
        patcher.kill();
        patcher.waitForFinished(10000);
    });

    QTRY_VERIFY_WITH_TIMEOUT(notCurrent(listed, game).isEmpty(), 90000);
    // Converged: the server hears nothing more for a while (bounded).
    const QDeadlineTimer quietDeadline(15000);
    qsizetype seen = -1;
    while (seen != server->requests().size() && !quietDeadline.hasExpired()) {
        seen = server->requests().size();
        QTest::qWait(1500);
    }
    QCOMPARE(patcher.state(), QProcess::Running);  // it keeps its window open
    QCOMPARE(notCurrent(listed, game), QStringList());
    QCOMPARE(server->requestsFor("/pl.txt").size(), 1);
    QCOMPARE(server->requestsFor("/archives/main.zip").size(), 1);
    QCOMPARE(server->requestsFor("/archives/pack.zip").size(), 1);
    QVERIFY(!QFile::exists(game + QStringLiteral("main.zip")));
    QVERIFY(!QFile::exists(game + QStringLiteral("pack.zip")));
    QStringList onDesktop = QDir(desktop).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    onDesktop.sort();
    QCOMPARE(onDesktop, (QStringList{QStringLiteral("Ostrid"), QStringLiteral("movie.mkv.part")}));
}

// Two launchers in one folder would share partial files: the second would
// overwrite the first's download with other bytes of the same length, which
// the first would then rename into place as verified. Here the server answers
// every request after the first for one file with such bytes; the second
// start must touch nothing, and the first must finish with every file right.
// Then the first is killed, and a launcher started after it is not refused.
void EndToEndTest::secondLauncherInTheFolderIsRefused()
{
    QString why;
    bool notLoopback = false;
    const std::unique_ptr<LoopbackServer> server = serverOnBakedPort(&why, &notLoopback);
    if (notLoopback)
        QSKIP(qPrintable(why));
    QVERIFY2(server, qPrintable(why));

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(QStringLiteral("game")) + u'/';
    QVERIFY(QDir().mkpath(game));
    const QString www = generateDemo(dir.filePath(QStringLiteral("server")), server->baseUrl());
    QVERIFY(!www.isEmpty());
    serveDemo(*server, www);
    const QMap<QString, QString> listed = listedDigests(www + QStringLiteral("/pl.txt"));
    const QByteArray shared = "/client/BGM/login.mp3";
    const QByteArray right = readFile(www + QStringLiteral("/client/BGM/login.mp3"));
    QByteArray wrong = right;
    std::reverse(wrong.begin(), wrong.end());
    QVERIFY(wrong != right);
    // Slow enough (about 5 s) that the second start comes while it is on its way.
    Route slow(200, right);
    slow.chunkSize = right.size() / 32 + 1;
    slow.chunkDelayMs = 150;
    server->setRouteSequence(shared, {slow, Route(200, wrong)});

    const QString exe = game + QStringLiteral("patcher");
    QVERIFY(QFile::copy(QStringLiteral(PATCHER_BIN), exe));
    const auto startLauncher = [&](QProcess &launcher) {
        launcher.setWorkingDirectory(game);
        launcher.start(exe, {});
        return launcher.waitForStarted(10000);
    };
    const auto ending = [](QProcess &launcher) {
        return qScopeGuard([&launcher] {
            launcher.kill();
            launcher.waitForFinished(10000);
        });
    };
    QProcess first;
    const auto endFirst = ending(first);
    QVERIFY2(startLauncher(first), qPrintable(first.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(!server->requestsFor(shared).isEmpty(), 60000);

    QProcess second;
    const auto endSecond = ending(second);
    QVERIFY2(startLauncher(second), qPrintable(second.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 2000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY(second.exitCode() != 0);
    QCOMPARE(QString::fromLocal8Bit(second.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts)
                 .filter(QStringLiteral("another launcher")),
             QStringList{QStringLiteral("another launcher is running in ") + QDir::toNativeSeparators(
                             QFileInfo(game).canonicalFilePath())});
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    // The first was asked to come to the front; the second asked the server
    // nothing and left the first's log alone (a start rotates it).
    QByteArray firstOutput;
    const QByteArray front = "DEBUG: another start in this folder: window brought to the front\n";
    QTRY_VERIFY_WITH_TIMEOUT((firstOutput += first.readAllStandardOutput()).contains(front), 5000);
    QVERIFY(!QFile::exists(game + QStringLiteral("patcher.log.1")));

    QTRY_VERIFY_WITH_TIMEOUT(notCurrent(listed, game).isEmpty(), 90000);
    QCOMPARE(server->requestsFor(shared).size(), 1);
    QCOMPARE(server->requestsFor("/pl.txt").size(), 1);
    QCOMPARE(first.state(), QProcess::Running);  // it keeps its window open

    // Killed, the first leaves no lock behind: the next start runs its update.
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QProcess third;
    const auto endThird = ending(third);
    QVERIFY2(startLauncher(third), qPrintable(third.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(server->requestsFor("/pl.txt").size(), 2, 30000);
    QCOMPARE(third.state(), QProcess::Running);
    QVERIFY(QFile::exists(game + QStringLiteral("patcher.log.1")));
}

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
