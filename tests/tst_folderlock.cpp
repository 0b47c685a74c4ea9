// One launcher per game folder: the lock itself (taken, refused, released,
// against another process that holds it, is killed, or started a program
// before it ended), and the real `patcher` started in a folder another
// launcher holds: it must touch nothing there, ask the holder to come to the
// front, say so on standard error and end -- also with a qt.conf beside it
// that names no Qt at all, which it must not read. The Qt configuration built
// into the launcher instead must keep every Qt path where Qt has it.

#include "folderlock.h"
#include "frontchannel.h"
#include "host.h"
#include "ownfiles.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace {

// Ends the process with the given id (one our probe started detached).
void killProcess(qint64 pid)
{
#ifdef _WIN32
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
#else
    ::kill(pid_t(pid), SIGKILL);
#endif
}

// What a qtpaths probe prints when run from a copy in folder, with the Qt
// configuration files beside it that the map names (file name to text).
QByteArray qtPathsFrom(const QString &probe, const QString &folder, const QMap<QString, QByteArray> &beside)
{
    const QString copy = folder + u'/' + QFileInfo(probe).fileName();
    if (!QFile::copy(probe, copy))
        return {};
    for (auto it = beside.cbegin(); it != beside.cend(); ++it)
        if (!writeFile(folder + u'/' + it.key(), it.value()))
            return {};
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(copy, {});
    if (!run.waitForFinished(10000) || run.exitCode() != 0)
        return {};
    return run.readAllStandardOutput().replace("\r\n", "\n");  // text mode on Windows
}

const QByteArray kNoQt = "[Paths]\nPrefix=/nowhere\nPlugins=/nowhere/plugins\n";

// The probe's next line of output, waited for up to 10 s.
QByteArray probeLine(QProcess &probe)
{
    while (!probe.canReadLine() && probe.waitForReadyRead(10000)) {
    }
    return probe.readLine().trimmed();
}

} // namespace

class FolderLockTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void takenRefusedReleased();
    void anotherProcess_data();
    void anotherProcess();
    void unavailable();
    void listAndArchivesMayNotNameTheLock();
    void channelNames_data();
    void channelNames();
    void secondStartTouchesNothing_data();
    void secondStartTouchesNothing();
    void embeddedQtConfigurationKeepsQtsPaths();

private:
    QString lockPath() const { return m_game.path() + u'/' + folderLockName(); }
    QTemporaryDir m_game;
};

void FolderLockTest::init()
{
    m_game = QTemporaryDir();
    QVERIFY2(m_game.isValid(), qPrintable(m_game.errorString()));
}

void FolderLockTest::takenRefusedReleased()
{
    FolderLock first = FolderLock::take(lockPath());
    QCOMPARE(first.state(), FolderLock::State::Held);
    QVERIFY(first.error().isEmpty());
    // A second open of the file is another launcher, even in this process.
    QCOMPARE(FolderLock::take(lockPath()).state(), FolderLock::State::HeldElsewhere);

    // Moved, the lock stays one.
    FolderLock moved = std::move(first);
    QCOMPARE(first.state(), FolderLock::State::Free);
    QVERIFY(moved.isHeld());
    QCOMPARE(FolderLock::take(lockPath()).state(), FolderLock::State::HeldElsewhere);

    moved.release();
    QCOMPARE(moved.state(), FolderLock::State::Free);
    // The file stays: deleting it would let two launchers lock two files.
    QVERIFY(QFileInfo(lockPath()).isFile());
    QCOMPARE(FolderLock::take(lockPath()).state(), FolderLock::State::Held);
}

void FolderLockTest::anotherProcess_data()
{
    QTest::addColumn<QString>("holder");  // what becomes of the process that took the lock
    QTest::addColumn<FolderLock::State>("expected");
    QTest::newRow("alive: refused") << "alive" << FolderLock::State::HeldElsewhere;
    QTest::newRow("killed: free, no lock left stuck") << "killed" << FolderLock::State::Held;
    QTest::newRow("ended, a program it started runs on: free") << "started" << FolderLock::State::Held;
}

void FolderLockTest::anotherProcess()
{
    QFETCH(QString, holder);
    QFETCH(FolderLock::State, expected);

    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    qint64 startedPid = 0;
    const auto endStarted = qScopeGuard([&] {
        if (startedPid > 0)
            killProcess(startedPid);
    });
    if (holder == u"started") {
        // The started program holds a lock of its own, so it stays until killed.
        const QString otherLock = m_game.path() + QStringLiteral("/other.lock");
        probe.start(QStringLiteral(FOLDERLOCK_PROBE),
                    {lockPath(), QStringLiteral("start"), QStringLiteral(FOLDERLOCK_PROBE), otherLock,
                     QStringLiteral("hold")});
        QCOMPARE(probeLine(probe), QByteArray("held"));
        startedPid = probeLine(probe).toLongLong();
        QVERIFY(startedPid > 0);
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.exitCode(), 0);
        // The started program is up: it holds its own lock.
        QTRY_COMPARE_WITH_TIMEOUT(FolderLock::take(otherLock).state(), FolderLock::State::HeldElsewhere, 10000);
    } else {
        probe.start(QStringLiteral(FOLDERLOCK_PROBE), {lockPath(), QStringLiteral("hold")});
        QCOMPARE(probeLine(probe), QByteArray("held"));
        if (holder == u"killed") {
            probe.kill();
            QVERIFY(probe.waitForFinished(10000));
            QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        }
    }

    QCOMPARE(FolderLock::take(lockPath()).state(), expected);
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(10000);
    }
}

void FolderLockTest::unavailable()
{
    // A folder where the lock file must go: fails even for root.
    QVERIFY(QDir(m_game.path()).mkdir(folderLockName()));
    const FolderLock lock = FolderLock::take(lockPath());
    QCOMPARE(lock.state(), FolderLock::State::Unavailable);
    QVERIFY(!lock.error().isEmpty());
}

// A listed file or a member named like the lock would be locked by the
// running launcher itself, or replace the file a second start locks.
void FolderLockTest::listAndArchivesMayNotNameTheLock()
{
    for (const OwnFileUse use : {OwnFileUse::ListName, OwnFileUse::Member}) {
        QVERIFY(ownFileRefusal(folderLockName(), QStringLiteral("patcher.exe"), use).has_value());
        QVERIFY(ownFileRefusal(folderLockName().toUpper(), QStringLiteral("patcher.exe"), use).has_value());
    }
}

void FolderLockTest::channelNames_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("caseInsensitive");
    QTest::addColumn<bool>("same");
    QTest::newRow("trailing separator or not") << "/games/Ostrid/" << "/games/Ostrid" << false << true;
    QTest::newRow("case kept where names have case") << "/games/Ostrid" << "/games/ostrid" << false << false;
    QTest::newRow("case folded where they have none") << "C:\\Jocuri\\Ostrid" << "c:\\jocuri\\OSTRID" << true << true;
    QTest::newRow("another folder") << "/games/Ostrid" << "/games/Ostrid2" << false << false;
}

void FolderLockTest::channelNames()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, caseInsensitive);
    QFETCH(bool, same);
    const QString name = frontChannelName(first, caseInsensitive);
    QCOMPARE(name == frontChannelName(second, caseInsensitive), same);
    // It becomes a socket's file name in the temporary folder.
    QVERIFY2(name.size() <= 48 && !name.contains(u'/') && !name.contains(u'\\'), qPrintable(name));
}

void FolderLockTest::secondStartTouchesNothing_data()
{
    QTest::addColumn<QString>("besideExe");  // a Qt configuration file beside the executable, or none
    QTest::newRow("a plain folder") << QString();
    // Paths to nowhere: Qt would find no platform plugin and abort.
    QTest::newRow("a qt.conf naming no Qt: not read") << QStringLiteral("qt.conf");
    QTest::newRow("a qt6.conf naming no Qt: not read") << QStringLiteral("qt6.conf");
}

void FolderLockTest::secondStartTouchesNothing()
{
    QFETCH(QString, besideExe);
    const QString game = m_game.path() + QStringLiteral("/Game Dir/");
    const QString exe = game + (hostIsWindows ? QStringLiteral("patcher.exe") : QStringLiteral("patcher"));
    QVERIFY(QDir().mkpath(game));
    QVERIFY(QFile::copy(QStringLiteral(PATCHER_BIN), exe));
    if (!besideExe.isEmpty())
        QVERIFY(writeFile(game + besideExe, kNoQt));
    // A Windows launcher finds its platform plugin beside it, as shipped (Wine
    // passes no QT_ variables on; the argument is Qt's own).
    QStringList arguments;
    if constexpr (hostIsWindows) {
        const QString plugin = QStringLiteral("/platforms/qoffscreen.dll");
        QVERIFY(QDir().mkpath(game + QStringLiteral("platforms")));
        QVERIFY(QFile::copy(QLibraryInfo::path(QLibraryInfo::PluginsPath) + plugin, game + plugin));
        arguments = QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")};
    }
    QStringList before = QDir(game).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    // The running launcher, as far as the second start can tell.
    const FolderLock running = FolderLock::take(game + folderLockName());
    QVERIFY(running.isHeld());
    int frontRequests = 0;
    const FrontChannel channel(frontChannelNameFor(game), [&] { ++frontRequests; });
    QVERIFY(channel.isListening());

    QProcess second;
    // Qt's plugins from nowhere but its own configuration. (The Windows runs
    // find Qt's plugins only through the variable: nothing is installed.)
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if constexpr (!hostIsWindows)
        env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(game);
    second.setStandardOutputFile(QProcess::nullDevice());
    second.start(exe, arguments);
    QVERIFY2(second.waitForStarted(10000), qPrintable(second.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 2000);

    const QString err = QString::fromLocal8Bit(second.readAllStandardError()).remove(u'\r');
    const QString ended = QStringLiteral("ended %1 with status %2: %3")
                              .arg(second.exitStatus() == QProcess::NormalExit ? "normally" : "by a crash")
                              .arg(second.exitCode())
                              .arg(err);
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() != 0, qPrintable(ended));
    QString folder = QDir::toNativeSeparators(QFileInfo(game).canonicalFilePath());
    QCOMPARE(err.split(u'\n', Qt::SkipEmptyParts).filter(QStringLiteral("another launcher")),
             QStringList{anotherLauncherLine(folder)});
    QTRY_COMPARE_WITH_TIMEOUT(frontRequests, 1, 5000);
    // Nothing of the folder touched: no log, nothing added or gone.
    before.append(folderLockName());
    before.sort();
    QStringList after = QDir(game).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    after.sort();
    QCOMPARE(after, before);
    QCOMPARE(QFileInfo(game + folderLockName()).size(), 0);
}

void FolderLockTest::embeddedQtConfigurationKeepsQtsPaths()
{
    QTemporaryDir plain, withFiles, builtinWithFiles;
    for (const QTemporaryDir *dir : {&plain, &withFiles, &builtinWithFiles})
        QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    const QMap<QString, QByteArray> noQt{{QStringLiteral("qt.conf"), kNoQt}, {QStringLiteral("qt6.conf"), kNoQt}};

    const QByteArray builtin = qtPathsFrom(QStringLiteral(QTPATHS_BUILTIN), plain.path(), {});
    // The plugins' folder, absolute.
    const QList<QByteArray> lines = builtin.split('\n');
    const auto plugins = std::find_if(lines.cbegin(), lines.cend(), [](const QByteArray &line) { return line.startsWith("6="); });
    QVERIFY(plugins != lines.cend());
    QVERIFY2(QDir::isAbsolutePath(QString::fromUtf8(plugins->mid(2))), plugins->constData());
    // The files beside would move Qt's paths of a program without the
    // embedded configuration...
    QVERIFY(qtPathsFrom(QStringLiteral(QTPATHS_BUILTIN), builtinWithFiles.path(), noQt).contains("6=/nowhere/plugins"));
    // ...and move none of the launcher's: Qt's own where Qt is installed, and
    // on Windows, where Qt comes with the launcher, below its folder.
    const QByteArray embedded = qtPathsFrom(QStringLiteral(QTPATHS_EMBEDDED), withFiles.path(), noQt);
    if constexpr (hostIsWindows) {
        QVERIFY2(!embedded.contains("nowhere"), embedded.constData());
        const QString folder = QFileInfo(withFiles.path()).canonicalFilePath();
        QVERIFY2(embedded.contains("6=" + folder.toUtf8() + "/plugins\n"), embedded.constData());
    } else {
        QCOMPARE(embedded, builtin);
    }
}

QTEST_GUILESS_MAIN(FolderLockTest)
#include "tst_folderlock.moc"
