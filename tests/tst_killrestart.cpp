// The launcher's update process killed (SIGKILL) in the middle of each kind of
// transfer, between a changed index and its pack, and while unpacking a base
// archive, then started again: the installation must converge to the list,
// every listed file must have its listed digest, and nothing a killed run left
// half done may be taken for finished.

#include "recoveryfixture.h"
#include "testfiles.h"
#include "testzip.h"
#include "transferrules.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace recovery;

namespace {

QByteArray archiveSection(const char *name, const QByteArray &zip, const QString &url)
{
    return QByteArray("[") + name + "]\nsize = " + QByteArray::number(zip.size()) + "\nhash = "
         + md5Hex(zip).toLatin1() + "\ndownload = " + url.toUtf8() + '\n';
}

bool writeMarkers(const QString &base, const QStringList &markers)
{
    bool ok = true;
    for (const QString &marker : markers)
        ok = ok && writeFile(base + marker, "marker");
    return ok;
}

const QStringList kMainMarkers{QStringLiteral("BGM/xmas.mp3"), QStringLiteral("granny2.dll")};
const QStringList kPackMarkers{QStringLiteral("pack/Zone.epk"), QStringLiteral("pack/PC.epk"),
                               QStringLiteral("pack/pc2.epk")};

// Runs the update to its end; the runner's exit code 0 means "Descarcare FINALIZATA".
bool completedRun(const QString &game, const QString &baseUrl, QByteArray &output)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QStringLiteral(UPDATE_RUNNER), {game, baseUrl});
    if (!run.waitForFinished(120000))
        return false;
    output = run.readAllStandardOutput();
    return run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

} // namespace

class KillRestartTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedTransferConverges_data();
    void killedTransferConverges();
    void killAfterIndexFetchesItsPack();
    void killMidBatchConverges();
    void killWhileUnpackingUnpacksAgain();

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
    // Mid-transfer: the server got the request and the file has grown enough
    // to be worth continuing.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requestsFor(serverPath(target)).isEmpty()
                                 && QFileInfo(written).size() >= kMinResumeBytes, 30000);
    const qint64 seenSize = QFileInfo(written).size();
    first.kill();  // SIGKILL: no handler, no cleanup
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    QVERIFY2(QFileInfo(written).size() < body.size(), "the kill came after the transfer had ended");
    QVERIFY(QFileInfo(written).size() >= seenSize);
    QCOMPARE(halfWrittenTarget(base, target), QString());
    const qint64 kept = QFileInfo(written).size();

    serveAll(server, installation);
    server.clearRequests();
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(UPDATE_RUNNER), {game.path(), baseUrl});
    QVERIFY(second.waitForFinished(120000));
    const QByteArray output = second.readAllStandardOutput();
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0, output.constData());
    QCOMPARE(convergenceProblems(base, installation), QStringList());
    // The transfer continued after the bytes the killed run had written, and
    // the file it completed was verified (convergence above).
    const QList<RecordedRequest> requests = server.requestsFor(serverPath(target));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().headers.value("range"), "bytes=" + QByteArray::number(kept) + "-");
}

void KillRestartTest::killAfterIndexFetchesItsPack()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    const QString base = game.path() + QLatin1Char('/');
    QVERIFY(writeMarkers(base, kMainMarkers + kPackMarkers));
    // The new pack has the old one's length: only its index tells it changed.
    const QByteArray newIndex = patternBytes(5000, 11);
    const QByteArray oldPack = patternBytes(300000, 12);
    const QByteArray newPack = patternBytes(300000, 13);
    const QByteArray slowFile = patternBytes(256 * 1024, 14);
    QVERIFY(writeFile(base + QStringLiteral("pack/root.eix"), "old index"));
    QVERIFY(writeFile(base + QStringLiteral("pack/root.epk"), oldPack));

    LoopbackServer server;
    const QString baseUrl = server.start();
    const QString unused = baseUrl + QStringLiteral("/archives/unused.zip");
    // The file after the index is slow: the kill lands after the index is in
    // place and before "FAZA 2" fetches the pack.
    server.setRoute("/pl.txt", Route{200, archiveSection("Main", "m", unused) + archiveSection("Pack", "p", unused)
                                              + "[Files]\n" + entryLine(QStringLiteral("pack/root.eix"), newIndex)
                                              + entryLine(QStringLiteral("data/slow.bin"), slowFile)
                                              + entryLine(QStringLiteral("pack/root.epk"), newPack)});
    server.setRoute("/client/pack/root.eix", Route{200, newIndex});
    server.setRoute("/client/pack/root.epk", Route{200, newPack});
    Route slow{200, slowFile};
    slow.chunkSize = slowFile.size() / 64 + 1;
    slow.chunkDelayMs = 100;
    server.setRoute("/client/data/slow.bin", slow);

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(UPDATE_RUNNER), {game.path(), baseUrl});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    const QString slowPartial = base + QStringLiteral("data/slow.bin.part");
    QTRY_VERIFY_WITH_TIMEOUT(!server.requestsFor("/client/data/slow.bin").isEmpty()
                                 && QFileInfo(slowPartial).size() > 0, 30000);
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    // The index arrived whole: in place, or verified in its partial file,
    // waiting for its batch to go into place; its pack is marked either way.
    const QString indexPath = base + QStringLiteral("pack/root.eix");
    QVERIFY(readFile(indexPath) == newIndex || readFile(indexPath + QStringLiteral(".part")) == newIndex);
    QVERIFY(QFileInfo::exists(base + QStringLiteral("pack/root.epk.part")));
    QVERIFY2(server.requestsFor("/client/pack/root.epk").isEmpty(), "the kill came after the pack's fetch began");

    server.setRoute("/client/data/slow.bin", Route{200, slowFile});
    server.clearRequests();
    QByteArray output;
    QVERIFY2(completedRun(game.path(), baseUrl, output), output.constData());
    // A verified partial file is used as it is: the index is not fetched again.
    QVERIFY(server.requestsFor("/client/pack/root.eix").isEmpty());
    QCOMPARE(server.requestsFor("/client/pack/root.epk").size(), 1);
    QCOMPARE(md5Hex(readFile(base + QStringLiteral("pack/root.epk"))), md5Hex(newPack));
    QCOMPARE(readFile(base + QStringLiteral("data/slow.bin")), slowFile);
    QCOMPARE(filesBelow(base).filter(QStringLiteral(".part")), QStringList());
}

// Killed while many small files are in flight and those that arrived wait,
// verified, in their partial files for their batch to go into place: the next
// start uses each complete partial file without fetching it again, fetches the
// rest, and converges.
void KillRestartTest::killMidBatchConverges()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    const QString base = game.path() + QLatin1Char('/');
    QVERIFY(writeMarkers(base, kMainMarkers + kPackMarkers));
    QTemporaryDir served;
    QVERIFY2(served.isValid(), qPrintable(served.errorString()));
    constexpr int kFiles = 300;
    QByteArray files;
    QList<QByteArray> contents;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("data/%1/file%2.bin").arg(i / 50).arg(i);
        contents << patternBytes(2000 + i, i);
        QVERIFY(writeFile(served.filePath(name), contents.last()));
        QVERIFY(writeFile(base + name, "old"));
        files += entryLine(name, contents.last());
    }
    LoopbackServer server;
    const QString baseUrl = server.start();
    const QString unused = baseUrl + QStringLiteral("/archives/unused.zip");
    server.setRoute("/pl.txt", Route{200, archiveSection("Main", "m", unused) + archiveSection("Pack", "p", unused)
                                              + "[Files]\n" + files});
    server.serveFolder("/client/", served.path());
    server.setFolderAnswerDelay(50);

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(UPDATE_RUNNER), {game.path(), baseUrl});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() > 40, 30000);
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);

    // What the killed run left: files in place, complete partial files, the rest.
    int inPlace = 0;
    int waiting = 0;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = base + QStringLiteral("data/%1/file%2.bin").arg(i / 50).arg(i);
        const QByteArray bytes = readFile(path);
        QVERIFY2(bytes == "old" || bytes == contents[i], qPrintable(path));
        inPlace += bytes == contents[i];
        waiting += readFile(path + QStringLiteral(".part")) == contents[i];
    }
    QVERIFY2(waiting > 0, "the kill came after every arrived file was in place");

    server.clearRequests();
    QByteArray output;
    QVERIFY2(completedRun(game.path(), baseUrl, output), output.constData());
    int fetched = 0;
    for (const RecordedRequest &request : server.requests())
        fetched += request.target.startsWith("/client/");
    QCOMPARE(fetched, kFiles - inPlace - waiting);
    for (int i = 0; i < kFiles; ++i)
        QCOMPARE(readFile(base + QStringLiteral("data/%1/file%2.bin").arg(i / 50).arg(i)), contents[i]);
    QCOMPARE(filesBelow(base).filter(QStringLiteral(".part")), QStringList());
}

void KillRestartTest::killWhileUnpackingUnpacksAgain()
{
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    const QString base = game.path() + QLatin1Char('/');
    QVERIFY(writeMarkers(base, kPackMarkers));
    // The markers come first in the archive, then members that take a while
    // to write and flush: zeros, a small archive that unpacks to 128 MiB.
    QList<ZipMember> members{{"BGM/xmas.mp3", patternBytes(40000, 3)}, {"granny2.dll", patternBytes(30000, 4)}};
    for (int i = 0; i < 4; ++i)
        members.append({"data/fill-" + QByteArray::number(i) + ".bin", QByteArray(32 * 1024 * 1024, char(i))});
    const QByteArray mainZip = zipFileBytes(m_scratch.filePath(QStringLiteral("unpack.zip")), members);
    QVERIFY(!mainZip.isEmpty());
    // Complete on disk: the run goes straight to unpacking it.
    QVERIFY(writeFile(base + QStringLiteral("main.zip"), mainZip));

    LoopbackServer server;
    const QString baseUrl = server.start();
    const QString url = baseUrl + QStringLiteral("/archives/main.zip");
    server.setRoute("/pl.txt", Route{200, archiveSection("Main", mainZip, url)
                                              + archiveSection("Pack", "p", baseUrl + "/archives/pack.zip")
                                              + "[Files]\n"});
    server.setRoute("/archives/main.zip", Route{200, mainZip});

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QByteArray seen;
    // Killed as soon as the first member after the markers is announced.
    connect(&first, &QProcess::readyReadStandardOutput, this, [&] {
        seen += first.readAllStandardOutput();
        if (seen.contains("LOG: Extrage: data/fill-0.bin\n") && first.state() == QProcess::Running)
            first.kill();
    });
    first.start(QStringLiteral(UPDATE_RUNNER), {game.path(), baseUrl});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning, 60000);
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    QVERIFY2(seen.contains("LOG: Extrage: granny2.dll\n"), seen.constData());
    QVERIFY2(QFileInfo::exists(base + QStringLiteral("main.zip")), "the kill came after the unpack had ended");
    QVERIFY2(!QFileInfo::exists(base + kMainMarkers[0]) || !QFileInfo::exists(base + kMainMarkers[1]),
             "an interrupted unpack left every marker in place");

    QByteArray output;
    QVERIFY2(completedRun(game.path(), baseUrl, output), output.constData());
    QVERIFY2(output.contains("LOG: Extrage: granny2.dll\n"), "the archive was not unpacked again");
    QVERIFY(server.requestsFor("/archives/main.zip").isEmpty());
    QStringList expected = kPackMarkers;
    for (const ZipMember &member : std::as_const(members)) {
        const QString name = QString::fromUtf8(member.name);
        QVERIFY2(readFile(base + name) == member.data, qPrintable(name));
        expected << name;
    }
    expected.sort();
    // Nothing half written is left behind, main.zip included.
    QCOMPARE(filesBelow(base), expected);
}

QTEST_GUILESS_MAIN(KillRestartTest)
#include "tst_killrestart.moc"
