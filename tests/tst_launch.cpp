// Start and Configuration against a stand-in that records how it was started
// (a `wine` on PATH; on Windows the client and configuration tool themselves),
// a refused Start followed by an update run against a loopback server, the
// pure launch rules, and the exit path on this host.

#include "fiforeleaser.h"
#include "folderlock.h"
#include "host.h"
#include "launch.h"
#include "launchrules.h"
#include "loopbackserver.h"
#include "runcontext.h"
#include "runlog.h"
#include "state.h"
#include "testmain.h"
#include "workerrun.h"
#include "programstandin.h"
#include "stdoutcapture.h"
#include "testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

enum class PackFault { Unlisted, MissingOnDisk, ChangedSameSize, Fifo };

// Runs action with this process's standard error on a pipe, then reads the pipe
// to its end. A program that action starts inherits standard error, so the end
// comes only when every such program has ended, and with it written its record.
// False when one was still running after timeoutMs.
bool runAndAwaitStartedPrograms(const std::function<void()> &action, int timeoutMs)
{
#ifdef _WIN32
    // A detached start inherits no handles on Windows: give a program that
    // was wrongly started the time to leave its record.
    Q_UNUSED(timeoutMs);
    action();
    QTest::qWait(1000);
    return true;
#else
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    std::cerr.flush();
    std::fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    {
        const auto restore = qScopeGuard([&] {
            std::cerr.flush();
            std::fflush(stderr);
            dup2(savedStderr, STDERR_FILENO);
            close(savedStderr);
        });
        action();
    }
    const QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    bool ended = false;
    while (!ended) {
        pollfd readable{ends[0], POLLIN, 0};
        if (poll(&readable, 1, int(deadline.remainingTime())) <= 0)
            break;
        ended = read(ends[0], buffer, sizeof buffer) <= 0;
    }
    close(ends[0]);
    return ended;
#endif
}

// How the stand-in says the program was started: through `wine` with the
// program as its one argument, or on Windows as the program itself.
void expectStartedAs(const QMap<QString, QString> &seen, const QString &program)
{
    if constexpr (hostIsWindows) {
        QCOMPARE(seen.value("argc"), QStringLiteral("0"));
    } else {
        QCOMPARE(seen.value("argc"), QStringLiteral("1"));
        QCOMPARE(seen.value("arg1"), saveBasePATH + program);
    }
}

// vftmfzs as the launch must set it: "0" without a volume query; on Windows
// the serial of C: that the test run gave the drive (Wine reads it from the
// file ".windows-serial" at the drive's root), in EXPECTED_C_SERIAL.
QString expectedSerialText()
{
    return hostIsWindows ? qEnvironmentVariable("EXPECTED_C_SERIAL", QStringLiteral("<EXPECTED_C_SERIAL not set>"))
                         : QStringLiteral("0");
}

} // namespace

class TestLaunch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void refusesUnlessAllSixMatch_data();
    void refusesUnlessAllSixMatch();
    void startsClientThroughWineWithBothVariables();
    void configurationAfterStartSeesBothVariables();
    void refusedStartIsMendedByTheNextRun_data();
    void refusedStartIsMendedByTheNextRun();
    void refusedStartWritesNothingThroughALinkedPackFolder();
    void verificationMendsWhatAnUpdateLeaves_data();
    void verificationMendsWhatAnUpdateLeaves();
    void failedStartThrows_data();
    void failedStartThrows();
    void exitPathReplacesAndStartsTheNewImage();
    void failedReplacementKeepsTheOldImage_data();
    void failedReplacementKeepsTheOldImage();
    void unwritableScriptEndsExitPath();

    void digestsMatch_data();
    void digestsMatch();
    void digestPairs();
    void packsToFetchAgain_data();
    void packsToFetchAgain();
    void serialFormatting_data();
    void serialFormatting();
    void commandPerHost_data();
    void commandPerHost();
    void updateScriptCommandLine_data();
    void updateScriptCommandLine();

private:
    QString gamePath(const QString &name) const { return m_game.path() + u'/' + name; }
    QString recordOf(const QString &program) const { return m_records.path() + u'/' + program + QStringLiteral(".rec"); }
    void installGuardedPacks();

    QMap<QString, QByteArray> m_packs;  // guarded pack contents by key, as listed
    QTemporaryDir m_game, m_bin, m_records, m_workDir;
    QByteArray m_savedPath;
    QString m_savedCwd;
};

void TestLaunch::init()
{
    for (QTemporaryDir *dir : {&m_game, &m_bin, &m_records, &m_workDir}) {
        *dir = QTemporaryDir();  // fresh folders per test
        QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    }
    m_savedPath = qgetenv("PATH");
    if constexpr (hostIsWindows) {
        // Started directly: the stand-in is the client and the configuration tool.
        for (const QString &name : {QStringLiteral("ostridclient.bin"), QStringLiteral("config.exe")})
            QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/clientstandin.exe"),
                                m_game.path() + u'/' + name));
    } else {
        QVERIFY(writeProgramStandIn(m_bin.path() + QStringLiteral("/wine")));
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + m_savedPath);
    }
    qputenv("RECORD_DIR", QFile::encodeName(m_records.path()));
    qunsetenv("vftmfzr");
    qunsetenv("vftmfzs");
    // The patcher's working directory differs from the game folder.
    m_savedCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_workDir.path()));
    saveBasePATH = m_game.path() + u'/';
    remoteMD5s = initialRemoteMD5s();
    selfUpdate = false;
}

void TestLaunch::cleanup()
{
    QDir::setCurrent(m_savedCwd);
    qputenv("PATH", m_savedPath);
    selfUpdate = false;
    pendingUpdateScript.clear();
}

// Six packs of distinct content, listed with their digests.
void TestLaunch::installGuardedPacks()
{
    int seed = 0;
    for (const QString &key : guardedPackKeys()) {
        const QByteArray bytes = patternBytes(1000 + seed, seed);
        QVERIFY(writeFile(gamePath(QStringLiteral("pack/") + key), bytes));
        remoteMD5s[key] = md5Hex(bytes);
        m_packs[key] = bytes;
        ++seed;
    }
}

void TestLaunch::refusesUnlessAllSixMatch_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<PackFault>("fault");
    QTest::newRow("pack not in the list") << QStringLiteral("root.epk") << PackFault::Unlisted;
    QTest::newRow("pack missing on disk") << QStringLiteral("uiscript.eix") << PackFault::MissingOnDisk;
    QTest::newRow("pack changed, same size") << QStringLiteral("locale_ro.epk") << PackFault::ChangedSameSize;
#ifndef _WIN32
    QTest::newRow("pack is a FIFO, never read") << QStringLiteral("root.eix") << PackFault::Fifo;
#endif
}

void TestLaunch::refusesUnlessAllSixMatch()
{
    QFETCH(QString, key);
    QFETCH(PackFault, fault);
    installGuardedPacks();
    const QString pack = gamePath(QStringLiteral("pack/") + key);
    switch (fault) {
    case PackFault::Unlisted:
        remoteMD5s[key] = QString();
        break;
    case PackFault::MissingOnDisk:
        QVERIFY(QFile::remove(pack));
        break;
    case PackFault::ChangedSameSize: {
        QByteArray bytes = readFile(pack);
        bytes[10] = char(bytes[10] ^ 0x5a);
        QVERIFY(writeFile(pack, bytes));
        break;
    }
    case PackFault::Fifo:
#ifndef _WIN32
        QVERIFY(QFile::remove(pack));
        QCOMPARE(::mkfifo(QFile::encodeName(pack).constData(), 0600), 0);
#endif
        remoteMD5s[key] = md5Hex(QByteArray());  // what an opened, empty FIFO would give
        break;
    }

    StdoutCapture out;
    const QString logPath = m_workDir.filePath(QStringLiteral("patcher.log"));
    {
        const RunLog log(logPath);
        QVERIFY(log.isOpen());
        const FifoReleaser releaser(pack);
        QVERIFY(runAndAwaitStartedPrograms([] { run_Game(); }, 10000));
    }

    const QStringList lines = out.lines();
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith(QStringLiteral("DEBUG: local\t")));
    QVERIFY(lines[1].startsWith(QStringLiteral("DEBUG: remote\t")));
    QCOMPARE(lines[2], QStringLiteral("DEBUG: MD5s don't match"));
    // The same lines, after their stamps, in the file players send to support.
    QStringList logged;
    for (const QString &line : QString::fromUtf8(readFile(logPath)).split(u'\n', Qt::SkipEmptyParts))
        logged << line.mid(24);
    QCOMPARE(logged, lines);
    if (fault == PackFault::MissingOnDisk || fault == PackFault::Fifo)
        QVERIFY2(lines[0].contains(key + QStringLiteral("=(absent)")), qPrintable(lines[0]));
    QVERIFY(!qEnvironmentVariableIsSet("vftmfzr"));
    QVERIFY(!qEnvironmentVariableIsSet("vftmfzs"));
    QVERIFY(!QFile::exists(recordOf(QStringLiteral("ostridclient.bin"))));
}

void TestLaunch::startsClientThroughWineWithBothVariables()
{
    installGuardedPacks();
    StdoutCapture out;
    run_Game();

    const auto onDisk = [this](const char *key) {
        return md5Hex(readFile(gamePath(QStringLiteral("pack/") + QLatin1String(key))));
    };
    const QString pairs = QStringLiteral("locale_ro.eix=%1 locale_ro.epk=%2 uiscript.eix=%3 uiscript.epk=%4 "
                                         "root.eix=%5 root.epk=%6")
                              .arg(onDisk("locale_ro.eix"), onDisk("locale_ro.epk"), onDisk("uiscript.eix"),
                                   onDisk("uiscript.epk"), onDisk("root.eix"), onDisk("root.epk"));
    const QStringList lines = out.lines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("DEBUG: local\t") + pairs);
    QCOMPARE(lines[1], QStringLiteral("DEBUG: remote\t") + pairs);
    QCOMPARE(lines[2], QStringLiteral("DEBUG: running ostridclient.bin"));

    const QMap<QString, QString> seen = waitForStandInRecord(recordOf(QStringLiteral("ostridclient.bin")));
    QVERIFY2(!seen.isEmpty(), "no record of ostridclient.bin");
    expectStartedAs(seen, QStringLiteral("ostridclient.bin"));
    QCOMPARE(seen.value("cwd"), QFileInfo(m_workDir.path()).canonicalFilePath());
    QCOMPARE(seen.value("vftmfzr"), launchToken);
    QCOMPARE(seen.value("vftmfzs"), expectedSerialText());
    QCOMPARE(qgetenv("vftmfzr"), launchToken.toUtf8());
}

void TestLaunch::configurationAfterStartSeesBothVariables()
{
    installGuardedPacks();
    StdoutCapture out;
    run_Game();
    run_Config_exe();

    QCOMPARE(out.lines().last(), QStringLiteral("DEBUG: running config.exe"));
    const QMap<QString, QString> seen = waitForStandInRecord(recordOf(QStringLiteral("config.exe")));
    QVERIFY2(!seen.isEmpty(), "no record of config.exe");
    expectStartedAs(seen, QStringLiteral("config.exe"));
    QCOMPARE(seen.value("vftmfzr"), launchToken);
    QCOMPARE(seen.value("vftmfzs"), expectedSerialText());
}

void TestLaunch::refusedStartIsMendedByTheNextRun_data()
{
    QTest::addColumn<QString>("damaged");
    QTest::addColumn<QStringList>("fetched");
    // The check pass judges a pack by its length alone: only the partial file
    // a refused Start leaves has the pack fetched again.
    QTest::newRow("pack changed, same size") << QStringLiteral("root.epk") << QStringList("/client/pack/root.epk");
    QTest::newRow("index changed") << QStringLiteral("root.eix")
                                   << QStringList({"/client/pack/root.eix", "/client/pack/root.epk"});
}

void TestLaunch::refusedStartIsMendedByTheNextRun()
{
    QFETCH(QString, damaged);
    QFETCH(QStringList, fetched);
    installGuardedPacks();
    QVERIFY(writeArchiveMarkers(m_game.path()));
    LoopbackServer server;
    const QString url = server.start();
    QByteArray list = "[Main]\nsize = 1\nhash = 0\ndownload = " + url.toUtf8() + "/main.zip\n"
                      "[Pack]\nsize = 1\nhash = 0\ndownload = " + url.toUtf8() + "/pack.zip\n[Files]\n";
    for (auto it = m_packs.cbegin(); it != m_packs.cend(); ++it) {
        list += "pack/" + it.key().toUtf8() + " = " + QByteArray::number(it->size()) + ' ' + md5Hex(*it).toLatin1() + '\n';
        server.setRoute("/client/pack/" + it.key().toUtf8(), Route{200, *it});
    }
    server.setRoute("/pl.txt", Route{200, list});
    QByteArray bytes = readFile(gamePath(QStringLiteral("pack/") + damaged));
    bytes[10] = char(bytes[10] ^ 0x5a);
    QVERIFY(writeFile(gamePath(QStringLiteral("pack/") + damaged), bytes));

    {
        StdoutCapture out;
        run_Game();
        QCOMPARE(out.lines().last(), QStringLiteral("DEBUG: MD5s don't match"));
    }
    // The run reads the game folder from its context, the launch from saveBasePATH.
    const RecordedRun run = runDownloader(RunContext{url, m_game.path() + u'/', QStringLiteral("patcher.exe")});
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QStringList requested;
    for (const RecordedRequest &request : server.requests())
        requested << QString::fromUtf8(request.target);
    QCOMPARE(requested, QStringList("/pl.txt") + fetched);

    StdoutCapture out;
    run_Game();
    QCOMPARE(out.lines().last(), QStringLiteral("DEBUG: running ostridclient.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordOf(QStringLiteral("ostridclient.bin"))), 10000);
    QCOMPARE(QDir(gamePath(QStringLiteral("pack"))).entryList({QStringLiteral("*.part")}), QStringList());
}

// The packs moved to another disk behind a linked "pack": a refused Start
// marks none of them there.
void TestLaunch::refusedStartWritesNothingThroughALinkedPackFolder()
{
    if constexpr (hostIsWindows)
        QSKIP("symbolic links need a privilege on Windows");
    QTemporaryDir outside;
    QVERIFY2(outside.isValid(), qPrintable(outside.errorString()));
    QVERIFY(QFile::link(outside.path(), gamePath(QStringLiteral("pack"))));
    installGuardedPacks();
    QVERIFY(writeFile(gamePath(QStringLiteral("pack/root.epk")), patternBytes(1005, 77)));
    const QStringList before = QDir(outside.path()).entryList(QDir::Files);

    QStringList errors;
    {
        StdoutCapture out;
        StdoutCapture err(std::cerr);
        run_Game();
        QCOMPARE(out.lines().last(), QStringLiteral("DEBUG: MD5s don't match"));
        errors = err.lines();
    }
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(QStringLiteral("not marking pack/root.epk to fetch again: \"pack\" leads outside")),
             qPrintable(errors[0]));
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), before);
}

void TestLaunch::verificationMendsWhatAnUpdateLeaves_data()
{
    QTest::addColumn<QString>("damaged");
    QTest::newRow("guarded pack changed, same size") << QStringLiteral("pack/root.epk");
    QTest::newRow("ordinary pack changed, same size") << QStringLiteral("pack/terrain.epk");
}

// A pack damaged at its listed length passes an update, which tests packs by
// length; the verification finds it, fetches it and puts it right, and Start
// then starts the client.
void TestLaunch::verificationMendsWhatAnUpdateLeaves()
{
    QFETCH(QString, damaged);
    installGuardedPacks();
    const QByteArray terrain = patternBytes(3000, 42);
    QVERIFY(writeFile(gamePath(QStringLiteral("pack/terrain.epk")), terrain));
    QVERIFY(writeArchiveMarkers(m_game.path()));
    LoopbackServer server;
    const QString url = server.start();
    QMap<QString, QByteArray> listed{{QStringLiteral("pack/terrain.epk"), terrain}};
    for (auto it = m_packs.cbegin(); it != m_packs.cend(); ++it)
        listed.insert(QStringLiteral("pack/") + it.key(), *it);
    QByteArray list = "[Main]\n[Pack]\n[Files]\n";
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        list += it.key().toUtf8() + " = " + QByteArray::number(it->size()) + ' ' + md5Hex(*it).toLatin1() + '\n';
        server.setRoute("/client/" + it.key().toUtf8(), Route{200, *it});
    }
    server.setRoute("/pl.txt", Route{200, list});
    QByteArray bytes = listed.value(damaged);
    bytes[10] = char(bytes[10] ^ 0x5a);
    QVERIFY(writeFile(gamePath(damaged), bytes));
    const auto requested = [&server] {
        QStringList targets;
        for (const RecordedRequest &request : server.requests())
            targets << QString::fromUtf8(request.target);
        server.clearRequests();
        return targets;
    };

    // The run reads the game folder from its context, the launch from saveBasePATH.
    const RunContext context{url, m_game.path() + u'/', QStringLiteral("patcher.exe")};
    const RecordedRun update = runDownloader(context);
    QVERIFY(update.ended);
    QCOMPARE(update.enabled, 1);
    QCOMPARE(requested(), QStringList("/pl.txt"));
    QCOMPARE(readFile(gamePath(damaged)), bytes);

    const RecordedRun verification = runDownloader(context.withMode(RunMode::Verify));
    QVERIFY(verification.ended);
    QCOMPARE(verification.enabled, 1);
    QCOMPARE(requested(), QStringList({QStringLiteral("/pl.txt"), QStringLiteral("/client/") + damaged}));
    QCOMPARE(readFile(gamePath(damaged)), listed.value(damaged));
    QCOMPARE(verification.log.last(), QStringLiteral("Reparat: 1 fisiere, 0.1 MB descarcate"));

    StdoutCapture out;
    run_Game();
    QCOMPARE(out.lines().last(), QStringLiteral("DEBUG: running ostridclient.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordOf(QStringLiteral("ostridclient.bin"))), 10000);
}

void TestLaunch::failedStartThrows_data()
{
    QTest::addColumn<bool>("isGame");
    QTest::newRow("Start") << true;
    QTest::newRow("Configuration") << false;
}

void TestLaunch::failedStartThrows()
{
    QFETCH(bool, isGame);
    installGuardedPacks();
    QTemporaryDir emptyBin;
    if constexpr (hostIsWindows) {
        QVERIFY(QFile::remove(gamePath(isGame ? QStringLiteral("ostridclient.bin") : QStringLiteral("config.exe"))));
    } else {
        QVERIFY(emptyBin.isValid());
        qputenv("PATH", QFile::encodeName(emptyBin.path()));  // no `wine` anywhere
    }

    StdoutCapture out;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, isGame ? run_Game() : run_Config_exe());
}

void TestLaunch::exitPathReplacesAndStartsTheNewImage()
{
    if constexpr (hostIsWindows)
        QSKIP("on Windows the exit path starts the update script");
    // A pending self-update: the old image runnable by all, the new one as a
    // download leaves it (not runnable by the group and others).
    pendingUpdateScript = "@echo off\nrem prepared at the handover\n";
    const QString exe = gamePath(QStringLiteral("patcher.exe"));
    QVERIFY(writeFile(exe, "old image"));
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(exe, mode));
    QVERIFY(writeProgramStandIn(exe + QStringLiteral(".part")));
    // The new image is a launcher too: it must find the folder's lock free,
    // although its predecessor (this process) has not ended yet.
    const QString lockPath = gamePath(folderLockName());
    const QString lockRecord = m_records.path() + QStringLiteral("/lock.rec");
    const QString lockProbe = QStringLiteral("if flock -n \"%1\" true; then echo free; else echo held; fi > \"%2.tmp\"\n"
                                             "mv \"%2.tmp\" \"%2\"\n")
                                  .arg(lockPath, lockRecord);
    QVERIFY(writeFile(exe + QStringLiteral(".part"), readFile(exe + QStringLiteral(".part")) + lockProbe.toUtf8()));
    const QByteArray newImage = readFile(exe + QStringLiteral(".part"));
    myself = QStringLiteral("patcher.exe");
    selfUpdate = true;
    FolderLock lock = FolderLock::take(lockPath);
    QVERIFY(lock.isHeld());

    StdoutCapture out;
    int status = -1;
    QVERIFY(runAndAwaitStartedPrograms([&] { status = exitAfterEventLoop(lock); }, 10000));
    QCOMPARE(status, 0);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(lockRecord), QByteArray("free\n"), 10000);
    QCOMPARE(lock.state(), FolderLock::State::Free);
    QCOMPARE(out.lines(), QStringList({QStringLiteral("DEBUG: running patcher.exe")}));
    QCOMPARE(readFile(exe), newImage);
    QCOMPARE(QFile::permissions(exe) & ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), mode);
    QVERIFY(!QFile::exists(exe + QStringLiteral(".part")));
    // The new image ran, without arguments, from the launcher's working directory.
    const QMap<QString, QString> record = waitForStandInRecord(m_records.path() + QStringLiteral("/.rec"));
    QCOMPARE(record.value(QStringLiteral("argc")), QStringLiteral("0"));
    QCOMPARE(record.value(QStringLiteral("cwd")), QDir(m_workDir.path()).canonicalPath());
    // No script on this host.
    QVERIFY(!QFile::exists(m_workDir.path() + u'/' + batchFile));
}

void TestLaunch::failedReplacementKeepsTheOldImage_data()
{
    QTest::addColumn<QString>("newImage");  // what stands where the new image should be
    QTest::newRow("no new image") << "none";
    QTest::newRow("a folder instead of the new image") << "folder";
}

void TestLaunch::failedReplacementKeepsTheOldImage()
{
    if constexpr (hostIsWindows)
        QSKIP("on Windows the exit path starts the update script");
    QFETCH(QString, newImage);
    const QString exe = gamePath(QStringLiteral("patcher.exe"));
    QVERIFY(writeFile(exe, "old image"));
    if (newImage == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(exe + QStringLiteral(".part/x")));
    }
    myself = QStringLiteral("patcher.exe");
    selfUpdate = true;

    FolderLock lock = FolderLock::take(gamePath(folderLockName()));
    QVERIFY(lock.isHeld());

    StdoutCapture out;
    StdoutCapture err(std::cerr);
    int status = -1;
    QVERIFY(runAndAwaitStartedPrograms([&] { status = exitAfterEventLoop(lock); }, 3000));
    QCOMPARE(status, 1);
    QVERIFY(lock.isHeld());  // nothing was started
    QCOMPARE(out.lines(), QStringList());
    QCOMPARE(err.lines().size(), 1);
    QVERIFY2(err.text().startsWith(QStringLiteral("cannot replace %1 with %1.part: ").arg(exe)), qPrintable(err.text()));
    QCOMPARE(readFile(exe), QByteArray("old image"));
    QVERIFY(QDir(m_records.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// The script is written only after the message; when that fails nothing is
// started, the failure goes to standard error, and both images stay for the
// next start.
void TestLaunch::unwritableScriptEndsExitPath()
{
    if constexpr (!hostIsWindows)
        QSKIP("the update script is written on Windows only");
    // A folder where the script must go: fails even for root.
    QVERIFY(QDir(m_workDir.path()).mkdir(batchFile));
    pendingUpdateScript = "@echo off\r\n";
    QVERIFY(writeFile(gamePath(QStringLiteral("patcher.exe")), "old image"));
    QVERIFY(writeFile(gamePath(QStringLiteral("patcher.exe.part")), "new image"));
    selfUpdate = true;

    FolderLock lock = FolderLock::take(gamePath(folderLockName()));
    QVERIFY(lock.isHeld());

    StdoutCapture out;
    StdoutCapture err(std::cerr);
    int status = -1;
    QVERIFY(runAndAwaitStartedPrograms([&] { status = exitAfterEventLoop(lock); }, 3000));
    QCOMPARE(status, 1);
    QVERIFY(lock.isHeld());  // nothing was started
    QCOMPARE(out.lines(), QStringList());
    QCOMPARE(err.lines().size(), 1);
    QVERIFY2(err.text().contains(QStringLiteral("cannot write updatepatcher.cmd")), qPrintable(err.text()));
    QVERIFY(QDir(m_records.path()).isEmpty());
    QVERIFY(QFileInfo(batchFile).isDir());
    QCOMPARE(readFile(gamePath(QStringLiteral("patcher.exe"))), QByteArray("old image"));
    QCOMPARE(readFile(gamePath(QStringLiteral("patcher.exe.part"))), QByteArray("new image"));
}

void TestLaunch::digestsMatch_data()
{
    QTest::addColumn<Digest>("localDigest");
    QTest::addColumn<Digest>("listedDigest");
    QTest::addColumn<bool>("expected");
    const QString abc = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    QTest::newRow("same digest") << Digest(abc) << Digest(abc) << true;
    QTest::newRow("other digest") << Digest(abc) << Digest(abc.toUpper()) << false;
    QTest::newRow("absent local, listed") << Digest() << Digest(abc) << false;
    QTest::newRow("absent local, unlisted (empty)") << Digest() << Digest(QString()) << false;
    QTest::newRow("present local, unlisted (empty)") << Digest(abc) << Digest(QString()) << false;
    QTest::newRow("both absent") << Digest() << Digest() << true;
}

// The fault sits in one pack; the other five always match.
void TestLaunch::digestsMatch()
{
    QFETCH(Digest, localDigest);
    QFETCH(Digest, listedDigest);
    QFETCH(bool, expected);
    std::map<QString, Digest> local, remote;
    for (const QString &key : guardedPackKeys())
        local[key] = remote[key] = md5Hex(key.toUtf8());
    local[QStringLiteral("root.eix")] = localDigest;
    remote[QStringLiteral("root.eix")] = listedDigest;
    QCOMPARE(packDigestsMatch(local, remote), expected);

    remote.erase(QStringLiteral("uiscript.epk"));
    QVERIFY2(!packDigestsMatch(local, remote), "a key missing from the list never matches");
}

void TestLaunch::digestPairs()
{
    std::map<QString, Digest> table = initialRemoteMD5s();
    table[QStringLiteral("locale_ro.eix")] = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    table[QStringLiteral("root.epk")] = std::nullopt;
    QCOMPARE(digestPairsText(table),
             QStringLiteral("locale_ro.eix=900150983cd24fb0d6963f7d28e17f72 locale_ro.epk= uiscript.eix= "
                            "uiscript.epk= root.eix= root.epk=(absent)"));
}

void TestLaunch::packsToFetchAgain_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Digest>("local");
    QTest::addColumn<Digest>("listed");
    QTest::addColumn<bool>("fetchAgain");
    const QString digest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    const QString other = QStringLiteral("00000000000000000000000000000000");
    QTest::newRow("pack differs") << QStringLiteral("root.epk") << Digest(other) << Digest(digest) << true;
    QTest::newRow("pack missing on disk") << QStringLiteral("uiscript.epk") << Digest() << Digest(digest) << true;
    QTest::newRow("pack matches") << QStringLiteral("locale_ro.epk") << Digest(digest) << Digest(digest) << false;
    QTest::newRow("pack not in the list") << QStringLiteral("root.epk") << Digest(digest) << Digest(QString()) << false;
    QTest::newRow("pack listed without digest") << QStringLiteral("root.epk") << Digest(digest) << Digest() << false;
    QTest::newRow("index differs") << QStringLiteral("root.eix") << Digest(other) << Digest(digest) << false;
}

void TestLaunch::packsToFetchAgain()
{
    QFETCH(QString, key);
    QFETCH(Digest, local);
    QFETCH(Digest, listed);
    QFETCH(bool, fetchAgain);
    // Every other guarded pack matches.
    std::map<QString, Digest> mine;
    std::map<QString, Digest> remote;
    for (const QString &guarded : guardedPackKeys())
        mine[guarded] = remote[guarded] = QStringLiteral("0123456789abcdef0123456789abcdef");
    mine[key] = local;
    remote[key] = listed;
    QCOMPARE(::packsToFetchAgain(mine, remote), fetchAgain ? QStringList(key) : QStringList());
}

void TestLaunch::serialFormatting_data()
{
    QTest::addColumn<qint32>("serial");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << qint32(0) << QStringLiteral("0");
    QTest::newRow("small, no leading zeros") << qint32(0x0abc) << QStringLiteral("abc");
    QTest::newRow("negative as signed") << qint32(0xdeadbeefu) << QStringLiteral("deadbeef");
    QTest::newRow("minus one") << qint32(-1) << QStringLiteral("ffffffff");
}

void TestLaunch::serialFormatting()
{
    QFETCH(qint32, serial);
    QFETCH(QString, expected);
    QCOMPARE(serialHex(static_cast<std::uint32_t>(serial)), expected);
}

void TestLaunch::commandPerHost_data()
{
    QTest::addColumn<bool>("forWindows");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    const QString client = QStringLiteral("C:/Game Dir/ostridclient.bin");
    QTest::newRow("Windows: the program itself") << true << client << QStringList();
    QTest::newRow("elsewhere: through wine") << false << QStringLiteral("wine") << QStringList{client};
}

void TestLaunch::commandPerHost()
{
    QFETCH(bool, forWindows);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    const LaunchCommand command = launchCommand(QStringLiteral("C:/Game Dir/ostridclient.bin"), forWindows);
    QCOMPARE(command.program, program);
    QCOMPARE(command.arguments, arguments);
}

void TestLaunch::updateScriptCommandLine_data()
{
    QTest::addColumn<QString>("systemFolder");
    QTest::addColumn<QString>("commandLine");
    QTest::newRow("system folder") << "C:\\Windows\\system32"
                                   << "\"C:\\Windows\\system32\\cmd.exe\" /c updatepatcher.cmd";
    QTest::newRow("folder with a space and a trailing separator") << "D:\\Win Dir\\System32\\"
                                   << "\"D:\\Win Dir\\System32\\cmd.exe\" /c updatepatcher.cmd";
}

void TestLaunch::updateScriptCommandLine()
{
    QFETCH(QString, systemFolder);
    QFETCH(QString, commandLine);
    QCOMPARE(::updateScriptCommandLine(systemFolder), commandLine);
}

PATCHER_TEST_MAIN(TestLaunch)
#include "tst_launch.moc"
