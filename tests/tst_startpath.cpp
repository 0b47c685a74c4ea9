// Where the game lives and what the patcher is called: the pure split of an
// executable's path, and a program started through links and PATH.

#include "startpath.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class StartPathTest : public QObject
{
    Q_OBJECT

private slots:
    void fromArgumentZero_data();
    void fromArgumentZero();
    void realExecutableWhateverTheStart_data();
    void realExecutableWhateverTheStart();
};

void StartPathTest::fromArgumentZero_data()
{
    QTest::addColumn<QString>("argv0");
    QTest::addColumn<QString>("workingDir");
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<QString>("ownName");
    const QString sep = QDir::separator();
    QTest::newRow("full path") << "/games/Ostrid/Patcher.exe" << "/home/player"
                               << QDir::toNativeSeparators("/games/Ostrid/") << "Patcher.exe";
    QTest::newRow("bare name from a shell in the game folder") << "patcher" << "/games/Ostrid"
                                                               << QDir::toNativeSeparators("/games/Ostrid/") << "patcher";
    QTest::newRow("relative path") << "./bin/../Patcher" << "/games/Ostrid"
                                   << QDir::toNativeSeparators("/games/Ostrid/") << "Patcher";
    QTest::newRow("folder with spaces, case kept") << "/Jocuri/Ostrid Privat/AutoPatcher" << "/"
                                                   << QDir::toNativeSeparators("/Jocuri/Ostrid Privat/")
                                                   << "AutoPatcher";
    QTest::newRow("executable at the root") << "/patcher" << "/tmp" << sep << "patcher";
}

void StartPathTest::fromArgumentZero()
{
    QFETCH(QString, argv0);
    QFETCH(QString, workingDir);
    QFETCH(QString, basePath);
    QFETCH(QString, ownName);
    const StartPaths paths = startPathsFrom(argv0, workingDir);
    QCOMPARE(paths.basePath, basePath);
    QCOMPARE(paths.ownName, ownName);
}

void StartPathTest::realExecutableWhateverTheStart_data()
{
    // The command a shell in the folder "elsewhere" runs; "game" holds the
    // real executable "Patcher" and is on PATH.
    QTest::addColumn<QString>("command");
    QTest::newRow("full path") << "\"$GAME/Patcher\"";
    QTest::newRow("link in another folder") << "./Launcher";
    QTest::newRow("link to a link") << "./Shortcut";
    QTest::newRow("bare name found on PATH") << "Patcher";
    QTest::newRow("relative path through a linked folder") << "linked-game/Patcher";
}

void StartPathTest::realExecutableWhateverTheStart()
{
    QFETCH(QString, command);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(game) && QDir().mkpath(elsewhere));
    // A copy, so the real executable lies in the game folder.
    QVERIFY(QFile::copy(QStringLiteral(STARTPATH_PROBE), game + QStringLiteral("/Patcher")));
    QVERIFY(QFile::link(game + QStringLiteral("/Patcher"), elsewhere + QStringLiteral("/Launcher")));
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/Launcher"), elsewhere + QStringLiteral("/Shortcut")));
    QVERIFY(QFile::link(game, elsewhere + QStringLiteral("/linked-game")));

    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), game + u':' + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("GAME"), game);
    shell.setProcessEnvironment(env);
    shell.setWorkingDirectory(elsewhere);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec ") + command});
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 0);

    const QStringList lines = QString::fromUtf8(shell.readAllStandardOutput()).split(u'\n');
    QCOMPARE(lines.value(0), QFileInfo(game).canonicalFilePath() + u'/');
    QCOMPARE(lines.value(1), QStringLiteral("Patcher"));
}

QTEST_GUILESS_MAIN(StartPathTest)
#include "tst_startpath.moc"
