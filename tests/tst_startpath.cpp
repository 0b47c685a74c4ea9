// Where the game lives and what the patcher is called, from argument 0.

#include "startpath.h"

#include <QDir>
#include <QTest>

class StartPathTest : public QObject
{
    Q_OBJECT

private slots:
    void fromArgumentZero_data();
    void fromArgumentZero();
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

QTEST_GUILESS_MAIN(StartPathTest)
#include "tst_startpath.moc"
