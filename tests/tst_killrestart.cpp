// The launcher's update process killed (SIGKILL) in the middle of each kind of
// transfer, then started again: the installation must converge to the list,
// every listed file must have its listed digest, and nothing a killed
// transfer left half written may be taken for a finished file.

#include "recoveryfixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace recovery;

class KillRestartTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedTransferConverges_data();
    void killedTransferConverges();

private:
    QTemporaryDir m_scratch;
};

void KillRestartTest::initTestCase()
{
    QVERIFY2(m_scratch.isValid(), qPrintable(m_scratch.errorString()));
}

void KillRestartTest::killedTransferConverges_data()
{
    QTest::addColumn<Target>("target");
    QTest::newRow("client file in the first pass") << Target::ClientFile;
    QTest::newRow("pack in FAZA 2") << Target::Pack;
    QTest::newRow("main archive over HTTP") << Target::MainArchive;
}

void KillRestartTest::killedTransferConverges()
{
    QFETCH(Target, target);

    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    const QString base = game.path() + QLatin1Char('/');
    QVERIFY(prepareGameFolder(base, target));

    Installation installation;
    installation.mainZip = zipOf(mainMembers(), m_scratch.filePath(QStringLiteral("main.zip")));
    QVERIFY(!installation.mainZip.isEmpty());
    LoopbackServer server;
    const QString baseUrl = server.start();
    serveAll(server, installation);
    // About 64 slow chunks: several seconds in which the kill lands mid-transfer.
    const QByteArray body = installation.body(target);
    Route slow{200, body};
    slow.chunkSize = body.size() / 64 + 1;
    slow.chunkDelayMs = 100;
    server.setRoute(serverPath(target), slow);

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(UPDATE_RUNNER), {game.path(), baseUrl});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    const QString written = writtenPath(base, target);
    // Mid-transfer: the server got the request and the file has begun to grow.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requestsFor(serverPath(target)).isEmpty()
                                 && QFileInfo(written).size() > 0, 30000);
    const qint64 seenSize = QFileInfo(written).size();
    first.kill();  // SIGKILL: no handler, no cleanup
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    QVERIFY2(QFileInfo(written).size() < body.size(), "the kill came after the transfer had ended");
    QVERIFY(QFileInfo(written).size() >= seenSize);
    QCOMPARE(halfWrittenTarget(base, target), QString());

    serveAll(server, installation);
    server.clearRequests();
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(UPDATE_RUNNER), {game.path(), baseUrl});
    QVERIFY(second.waitForFinished(120000));
    const QByteArray output = second.readAllStandardOutput();
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0, output.constData());
    QCOMPARE(convergenceProblems(base, installation), QStringList());
    if (target == Target::MainArchive) {
        // The archive resumed after the bytes the killed run had written.
        const QList<RecordedRequest> requests = server.requestsFor(serverPath(target));
        QCOMPARE(requests.size(), 1);
        QVERIFY2(requests.first().headers.value("range").startsWith("bytes=")
                     && !requests.first().headers.value("range").startsWith("bytes=0-"),
                 requests.first().headers.value("range").constData());
    }
}

QTEST_GUILESS_MAIN(KillRestartTest)
#include "tst_killrestart.moc"
