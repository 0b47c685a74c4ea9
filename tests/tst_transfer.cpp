// The transfers of src/transfer against a real HTTP server (and pyftpdlib) on
// 127.0.0.1, called as the update passes call them: an explicit URL, a target
// in the case's temporary folder and the transfer's options; and the rules
// they decide by, as plain functions.

#include "filecommit.h"
#include "ftpserver.h"
#include "host.h"
#include "loopbackserver.h"
#include "partialfile.h"
#include "recordingobserver.h"
#include "retryrule.h"
#include "testfiles.h"
#include "testmain.h"
#include "transfer.h"
#include "transferrules.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <limits>
#include <optional>

namespace {

// What a list would say about a file of these bytes.
ListedFile listedAs(const QByteArray &bytes)
{
    return {bytes.size(), md5Hex(bytes)};
}

// A slow-retrieval window short enough for a case to wait it out.
TransferOptions stallingAfter(long seconds)
{
    TransferOptions options;
    options.stallSeconds = seconds;
    return options;
}

TransferOptions pacedBy(RecordingPacer &pacer)
{
    TransferOptions options;
    options.retries = &pacer;
    return options;
}

} // namespace

class TransferTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void clientFileIsMovedIntoPlace();
    void clientFileErrorKeepsBodyInPartialFile();
    void clientFileCreatesMissingFolders();
    void listNamesAreEscaped_data();
    void listNamesAreEscaped();
    void patchListNeeds200();
    void redirects_data();
    void redirects();
    void everyTransferSendsNoCacheHeaders();
    void archiveResumesOverHttp();
    void archiveStartsFromZeroWhenMissing();
    void archiveHttpErrorLeavesFileAsItWas_data();
    void archiveHttpErrorLeavesFileAsItWas();
    void archiveResumesOverFtp();
    void progressPercent_data();
    void progressPercent();
    void cancelStopsRunningTransfer();
    void stalledTransferFails();

    // Misbehaving and hostile servers.
    void clientFileNotAsListed_data();
    void clientFileNotAsListed();
    void archiveNotAsListed_data();
    void archiveNotAsListed();
    void resumeRefusedRestartsFromZero_data();
    void resumeRefusedRestartsFromZero();
    void ftpWithoutRestRestartsFromZero();
    void archiveSchemeRefusedBeforeAnything_data();
    void archiveSchemeRefusedBeforeAnything();
    void redirectDowngrade_data();
    void redirectDowngrade();
    void patchListBounded();
    void slowRetrieval_data();
    void slowRetrieval();
    void slowRetrievalRule_data();
    void slowRetrievalRule();

    // Transient failures tried again.
    void retryDecision_data();
    void retryDecision();
    void keptConnectionDeath_data();
    void keptConnectionDeath();
    void transientFailureRetried_data();
    void transientFailureRetried();
    void stopDuringRetryWaitEndsIt_data();
    void stopDuringRetryWaitEndsIt();

    // A partial file continued.
    void partialFileStart_data();
    void partialFileStart();
    void archiveDigestAsItArrives_data();
    void archiveDigestAsItArrives();

private:
    QString gamePath(const QString &name) const { return m_game->filePath(name); }
    QString urlOf(const QByteArray &target) const { return m_baseUrl + QString::fromLatin1(target); }
    // Where the server has a list name's client file, as the passes ask for it.
    QString clientUrl(const QString &name) const
    {
        return m_baseUrl + QStringLiteral("/client/") + QString::fromLatin1(encodeListName(name));
    }

    LoopbackServer m_server;
    QString m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_game;
};

void TransferTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_baseUrl = m_server.start();
}

void TransferTest::init()
{
    m_game = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_game->isValid(), qPrintable(m_game->errorString()));
    m_server.clearRequests();
}

void TransferTest::clientFileIsMovedIntoPlace()
{
    m_server.setRoute("/client/data/a.txt", Route{200, "new content"});
    const QString target = gamePath("data/a.txt");
    QVERIFY(writeFile(target, "old"));
    RecordingObserver observer;
    QVERIFY(fetchToFile(clientUrl("data/a.txt"), target, listedAs("new content"), &observer).isDone());
    QCOMPARE(readFile(target), QByteArray("old"));  // nothing replaced before the commit
    commitFile(partialPath(target), target);
    QCOMPARE(readFile(target), QByteArray("new content"));
    QVERIFY(!QFile::exists(partialPath(target)));
}

void TransferTest::clientFileErrorKeepsBodyInPartialFile()
{
    Route missing{404, "<html>gone</html>"};
    m_server.setRoute("/client/gone.txt", missing);
    const QString target = gamePath("gone.txt");
    QVERIFY(writeFile(target, "keep me"));
    RecordingObserver observer;
    const TransferResult result = fetchToFile(clientUrl("gone.txt"), target, listedAs(patternBytes(1000)), &observer);
    QCOMPARE(result.outcome, TransferOutcome::BadStatus);
    QCOMPARE(readFile(partialPath(target)), missing.body);
    QCOMPARE(readFile(target), QByteArray("keep me"));
}

void TransferTest::clientFileCreatesMissingFolders()
{
    m_server.setRoute("/client/a/b/c/deep.bin", Route{200, "deep"});
    const QString target = gamePath("a/b/c/deep.bin");
    RecordingObserver observer;
    QVERIFY(fetchToFile(clientUrl("a/b/c/deep.bin"), target, listedAs("deep"), &observer).isDone());
    commitFile(partialPath(target), target);
    QCOMPARE(readFile(target), QByteArray("deep"));
}

void TransferTest::listNamesAreEscaped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("space") << QStringLiteral("my file.txt") << QByteArray("/client/my%20file.txt");
    if constexpr (hostIsWindows)  // "?" cannot be in a file name there
        QTest::newRow("hash and percent sign") << QStringLiteral("d/a#b%c.txt") << QByteArray("/client/d/a%23b%25c.txt");
    else
        QTest::newRow("hash and question mark") << QStringLiteral("d/a#b?c.txt") << QByteArray("/client/d/a%23b%3Fc.txt");
    QTest::newRow("non-ASCII") << QStringLiteral("sunet/ță.mp3") << QByteArray("/client/sunet/%C8%9B%C4%83.mp3");
    QTest::newRow("unreserved kept") << QStringLiteral("a-b_c.d~e/F9") << QByteArray("/client/a-b_c.d~e/F9");
}

void TransferTest::listNamesAreEscaped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, target);
    QCOMPARE("/client/" + encodeListName(name), target);
    m_server.setRoute(target, Route{200, "right file"});
    const QString path = gamePath(name);
    RecordingObserver observer;
    QVERIFY(fetchToFile(clientUrl(name), path, listedAs("right file"), &observer).isDone());
    commitFile(partialPath(path), path);
    QCOMPARE(readFile(path), QByteArray("right file"));
    QCOMPARE(m_server.requestsFor(target).size(), 1);
}

void TransferTest::patchListNeeds200()
{
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n"});
    QByteArray list;
    QVERIFY(fetchToMemory(urlOf("/pl.txt"), list).isDone());
    QCOMPARE(list, QByteArray("[Main]\n"));
    m_server.setRoute("/pl.txt", Route{404, "nope"});
    QByteArray refused;
    QCOMPARE(fetchToMemory(urlOf("/pl.txt"), refused).outcome, TransferOutcome::BadStatus);
    QVERIFY(refused.isEmpty());  // the error page is no list
    m_server.removeRoute("/pl.txt");
}

void TransferTest::redirects_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::newRow("five hops are followed") << 5 << TransferOutcome::Done;
    QTest::newRow("six hops fail") << 6 << TransferOutcome::Failed;
}

void TransferTest::redirects()
{
    QFETCH(int, hops);
    QFETCH(TransferOutcome, outcome);
    const QByteArray chain = "hops" + QByteArray::number(hops);
    m_server.setRoute("/" + chain + "/end", Route{200, "arrived"});
    m_server.addRedirectChain(chain, hops, "/" + chain + "/end");
    m_server.addRedirectChain("client/" + chain, hops, "/" + chain + "/end");
    const QString name = QString::fromLatin1(chain) + QStringLiteral("/1");
    const QString file = gamePath(name);
    const QString archive = gamePath("main.zip");

    QByteArray list;
    RecordingObserver observer;
    QCOMPARE(fetchToMemory(urlOf("/" + chain + "/1"), list).outcome, outcome);
    QCOMPARE(fetchToFile(clientUrl(name), file, listedAs("arrived"), &observer).outcome, outcome);
    QCOMPARE(fetchAppend(urlOf("/" + chain + "/1"), archive, 7, &observer).outcome, outcome);
    if (outcome == TransferOutcome::Done) {
        QCOMPARE(list, QByteArray("arrived"));
        QCOMPARE(readFile(partialPath(file)), QByteArray("arrived"));
        QCOMPARE(readFile(archive), QByteArray("arrived"));
    }
}

void TransferTest::everyTransferSendsNoCacheHeaders()
{
    m_server.setRoute("/pl.txt", Route{200, "list"});
    m_server.setRoute("/client/f.txt", Route{200, "file"});
    m_server.setRoute("/archives/main.zip", Route{200, "zip"});
    QByteArray list;
    RecordingObserver observer;
    QVERIFY(fetchToMemory(urlOf("/pl.txt"), list).isDone());
    QVERIFY(fetchToFile(clientUrl("f.txt"), gamePath("f.txt"), listedAs("file"), &observer).isDone());
    QVERIFY(fetchAppend(urlOf("/archives/main.zip"), gamePath("main.zip"), 3, &observer).isDone());

    const QList<RecordedRequest> requests = m_server.requests();
    QCOMPARE(requests.size(), 3);
    for (const RecordedRequest &request : requests) {
        QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache"));
        QCOMPARE(request.headers.value("pragma"), QByteArray("no-cache"));
    }
}

void TransferTest::archiveResumesOverHttp()
{
    const QByteArray archive = patternBytes(5000, 1);
    m_server.setRoute("/archives/main.zip", Route{200, archive});
    const QString path = gamePath("main.zip");
    QVERIFY(writeFile(path, archive.left(1000)));
    RecordingObserver observer;
    QVERIFY(fetchAppend(urlOf("/archives/main.zip"), path, archive.size(), &observer).isDone());
    QCOMPARE(readFile(path), archive);
    const QList<RecordedRequest> requests = m_server.requestsFor("/archives/main.zip");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].headers.value("range"), QByteArray("bytes=1000-"));
}

void TransferTest::archiveStartsFromZeroWhenMissing()
{
    const QByteArray archive = patternBytes(3000, 2);
    m_server.setRoute("/archives/pack.zip", Route{200, archive});
    const QString path = gamePath("pack.zip");
    RecordingObserver observer;
    QVERIFY(fetchAppend(urlOf("/archives/pack.zip"), path, archive.size(), &observer).isDone());
    QCOMPARE(readFile(path), archive);
    QVERIFY(!m_server.requestsFor("/archives/pack.zip").value(0).headers.contains("range"));
}

void TransferTest::archiveHttpErrorLeavesFileAsItWas_data()
{
    QTest::addColumn<Route>("route");
    QTest::newRow("404") << Route{404, "<html>not found</html>"};
    QTest::newRow("500") << Route{500, "<html>server error</html>"};
}

void TransferTest::archiveHttpErrorLeavesFileAsItWas()
{
    QFETCH(Route, route);
    m_server.setRoute("/archives/bad.zip", route);
    const QByteArray before = patternBytes(1000, 4);
    const QString path = gamePath("main.zip");
    QVERIFY(writeFile(path, before));
    // A 500 is tried again: none of the tries may add its page.
    RecordingPacer pacer;
    RecordingObserver observer;
    QCOMPARE(fetchAppend(urlOf("/archives/bad.zip"), path, 5000, &observer, pacedBy(pacer)).outcome,
             TransferOutcome::BadStatus);
    QCOMPARE(readFile(path), before);
}

void TransferTest::archiveResumesOverFtp()
{
    QTemporaryDir ftpRoot;
    QVERIFY2(ftpRoot.isValid(), qPrintable(ftpRoot.errorString()));
    const QByteArray archive = patternBytes(70000, 5);
    QVERIFY(writeFile(ftpRoot.filePath(QStringLiteral("main.zip")), archive));
    FtpServer ftp;
    const QString ftpUrl = ftp.start(ftpRoot.path());
    QVERIFY2(!ftpUrl.isEmpty(), qPrintable(ftp.errorString()));

    const QString path = gamePath("main.zip");
    QVERIFY(writeFile(path, archive.left(1000)));
    RecordingObserver observer;
    QVERIFY(fetchAppend(ftpUrl + QStringLiteral("/main.zip"), path, archive.size(), &observer).isDone());
    QCOMPARE(readFile(path), archive);

    // A missing file on the FTP server is a transfer error that adds nothing.
    QCOMPARE(fetchAppend(ftpUrl + QStringLiteral("/none.zip"), path, archive.size(), &observer).outcome,
             TransferOutcome::Failed);
    QCOMPARE(readFile(path), archive);
}

// The percent a progress report stands for: nothing before the total is
// known, truncated, and sane whatever figures a server announces.
void TransferTest::progressPercent_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");  // -1: nothing to show

    const qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("nothing yet, no total") << qint64(0) << qint64(0) << -1;
    QTest::newRow("bytes, no total yet") << qint64(500) << qint64(0) << -1;
    QTest::newRow("truncated, not rounded") << qint64(999) << qint64(1000) << 99;
    QTest::newRow("the end") << qint64(1000) << qint64(1000) << 100;
    QTest::newRow("Content-Length 2^63 - 1") << qint64(1000) << max << 0;
    QTest::newRow("both near 2^63") << max << max << 100;
    QTest::newRow("more received than announced") << qint64(1000000000000000) << qint64(10) << 100;
}

void TransferTest::progressPercent()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    const std::optional<int> shown = ::progressPercent(received, total);
    QCOMPARE(shown.has_value(), percent >= 0);
    if (shown)
        QCOMPARE(*shown, percent);
}

void TransferTest::cancelStopsRunningTransfer()
{
    Route slow{200, patternBytes(200000, 6)};
    slow.chunkSize = 1000;
    slow.chunkDelayMs = 50;  // would take ten seconds
    m_server.setRoute("/client/slow.bin", slow);
    m_server.setRoute("/archives/slow.zip", slow);

    // The stop comes from the transfer's own first report with bytes, so it
    // always meets a running transfer.
    RecordingObserver observer;
    observer.stopWhen([](qint64 received, qint64) { return received > 0; });
    const QString target = gamePath("slow.bin");
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(fetchToFile(clientUrl("slow.bin"), target, listedAs(slow.body), &observer).outcome,
             TransferOutcome::Failed);
    QVERIFY(!QFile::exists(target));
    const qint64 received = QFileInfo(partialPath(target)).size();
    QVERIFY2(received > 0 && received < 200000, qPrintable(QString::number(received)));
    // The stop stays raised: the next archive transfer stops at its first report.
    const qsizetype reports = observer.reports().size();
    QCOMPARE(fetchAppend(urlOf("/archives/slow.zip"), gamePath("main.zip"), slow.body.size(), &observer).outcome,
             TransferOutcome::Failed);
    QCOMPARE(observer.reports().size(), reports);
    QVERIFY2(clock.elapsed() < 8000, "the transfers were not stopped");
}

void TransferTest::stalledTransferFails()
{
    Route stalling{200, patternBytes(10000, 7)};
    stalling.stallAfter = 100;
    m_server.setRoute("/client/stall.bin", stalling);
    const QString target = gamePath("stall.bin");
    RecordingObserver observer;
    QCOMPARE(fetchToFile(clientUrl("stall.bin"), target, listedAs(stalling.body), &observer, stallingAfter(2)).outcome,
             TransferOutcome::Failed);
    QVERIFY(!QFile::exists(target));
}

// Every way a 200 can bring something other than the listed file: the target
// keeps its bytes, the partial file goes, the fetch is not accepted.
void TransferTest::clientFileNotAsListed_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<bool>("digestListed");
    QTest::addColumn<TransferOutcome>("outcome");

    const QByteArray real = patternBytes(5000, 10);
    QTest::newRow("200 with an HTML error page")
        << Route{200, "<html><body>Service unavailable</body></html>"} << true << TransferOutcome::WrongLength;
    QTest::newRow("truncated body") << Route{200, real.left(2500)} << true << TransferOutcome::WrongLength;
    QTest::newRow("padded body") << Route{200, real + "<!-- cached -->"} << true << TransferOutcome::TooLong;
    QTest::newRow("padded body, no digest listed") << Route{200, real + "x"} << false << TransferOutcome::TooLong;
    QTest::newRow("stale content of the listed length")
        << Route{200, patternBytes(5000, 11)} << true << TransferOutcome::WrongDigest;
    Route huge{200, real};
    huge.declaredLength = std::numeric_limits<qint64>::max();
    QTest::newRow("Content-Length near 2^63") << huge << true << TransferOutcome::TooLong;
}

void TransferTest::clientFileNotAsListed()
{
    QFETCH(Route, route);
    QFETCH(bool, digestListed);
    QFETCH(TransferOutcome, outcome);
    const QByteArray real = patternBytes(5000, 10);
    ListedFile listed = listedAs(real);
    if (!digestListed)
        listed.md5.reset();
    m_server.setRoute("/client/lib/a.dll", route);
    const QString target = gamePath("lib/a.dll");
    const QString url = clientUrl("lib/a.dll");
    QVERIFY(writeFile(target, "good old bytes"));

    RecordingObserver observer;
    const TransferResult refused = fetchToFile(url, target, listed, &observer);
    QCOMPARE(refused.outcome, outcome);
    QVERIFY2(refused.cause.startsWith(QStringLiteral("refused: ")), qPrintable(refused.cause));
    QCOMPARE(readFile(target), QByteArray("good old bytes"));
    QVERIFY(!QFile::exists(partialPath(target)));

    // The same file served as listed is accepted: beside the target until the
    // commit, and again when the partial file already holds it.
    m_server.setRoute("/client/lib/a.dll", Route{200, real});
    QVERIFY(fetchToFile(url, target, listed, &observer).isDone());
    QCOMPARE(readFile(partialPath(target)), real);
    QCOMPARE(readFile(target), QByteArray("good old bytes"));
    QVERIFY(fetchToFile(url, target, listed, &observer).isDone());
    commitFile(partialPath(target), target);
    QCOMPARE(readFile(target), real);
}

// The local archive never grows past the listed size.
void TransferTest::archiveNotAsListed_data()
{
    QTest::addColumn<QByteArray>("local");  // already on disk; empty: no file
    QTest::addColumn<Route>("route");

    const QByteArray archive = patternBytes(5000, 12);
    QTest::newRow("resumed body passes the size") << archive.left(1000) << Route{200, archive + patternBytes(3000, 13)};
    QTest::newRow("whole body passes the size") << QByteArray() << Route{200, archive + "x"};
    Route huge{200, archive + patternBytes(100000, 14)};
    huge.declaredLength = std::numeric_limits<qint64>::max();
    QTest::newRow("Content-Length near 2^63") << QByteArray() << huge;
}

void TransferTest::archiveNotAsListed()
{
    QFETCH(QByteArray, local);
    QFETCH(Route, route);
    m_server.setRoute("/archives/main.zip", route);
    const QString path = gamePath("main.zip");
    if (!local.isEmpty())
        QVERIFY(writeFile(path, local));

    RecordingObserver observer;
    QCOMPARE(fetchAppend(urlOf("/archives/main.zip"), path, 5000, &observer).outcome, TransferOutcome::TooLong);
    QVERIFY(QFileInfo(path).size() <= 5000);
    QVERIFY(readFile(path).startsWith(local));
}

void TransferTest::resumeRefusedRestartsFromZero_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray archive = patternBytes(5000, 15);
    Route rangeless{200, archive};
    rangeless.honourRange = false;  // the whole file with 200 (libcurl's range error)
    QTest::newRow("server ignores Range") << rangeless << archive;
    // The local bytes (1000) reach past the server's file: 416.
    QTest::newRow("416 for a shorter file") << Route{200, archive.left(800)} << archive.left(800);
}

void TransferTest::resumeRefusedRestartsFromZero()
{
    QFETCH(Route, route);
    QFETCH(QByteArray, expected);
    m_server.setRoute("/archives/main.zip", route);
    const QString path = gamePath("main.zip");
    QVERIFY(writeFile(path, patternBytes(1000, 16)));

    RecordingObserver observer;
    const TransferResult result = fetchAppend(urlOf("/archives/main.zip"), path, 5000, &observer);
    QVERIFY2(result.isDone(), qPrintable(result.cause));
    QVERIFY(!result.notice.isEmpty());  // the operator learns the server cannot resume
    QCOMPARE(readFile(path), expected);
    const QList<RecordedRequest> requests = m_server.requestsFor("/archives/main.zip");
    QCOMPARE(requests.size(), 2);  // once only
    QCOMPARE(requests[0].headers.value("range"), QByteArray("bytes=1000-"));
    QVERIFY(!requests[1].headers.contains("range"));
}

void TransferTest::ftpWithoutRestRestartsFromZero()
{
    QTemporaryDir ftpRoot;
    QVERIFY2(ftpRoot.isValid(), qPrintable(ftpRoot.errorString()));
    const QByteArray archive = patternBytes(70000, 17);
    QVERIFY(writeFile(ftpRoot.filePath(QStringLiteral("main.zip")), archive));
    FtpServer ftp;
    const QString ftpUrl = ftp.start(ftpRoot.path(), FtpServer::WithoutRest);
    QVERIFY2(!ftpUrl.isEmpty(), qPrintable(ftp.errorString()));

    const QString path = gamePath("main.zip");
    QVERIFY(writeFile(path, patternBytes(1000, 18)));
    RecordingObserver observer;
    QVERIFY(fetchAppend(ftpUrl + QStringLiteral("/main.zip"), path, archive.size(), &observer).isDone());
    QCOMPARE(readFile(path), archive);
}

// A download URL outside http, https, ftp and ftps: refused before the local
// file is created or anything is connected.
void TransferTest::archiveSchemeRefusedBeforeAnything_data()
{
    QTest::addColumn<QString>("url");  // %1: the loopback server's port, %2: a local file

    QTest::newRow("file") << QStringLiteral("file://%2");
    QTest::newRow("FILE, upper case") << QStringLiteral("FILE://%2");
    QTest::newRow("gopher") << QStringLiteral("gopher://127.0.0.1:%1/1main.zip");
    QTest::newRow("dict") << QStringLiteral("dict://127.0.0.1:%1/d:main.zip");
    QTest::newRow("telnet") << QStringLiteral("telnet://127.0.0.1:%1/");
    QTest::newRow("scp") << QStringLiteral("scp://127.0.0.1:%1/main.zip");
    QTest::newRow("host guessed as dict") << QStringLiteral("dict.localhost:%1/d:main.zip");
}

void TransferTest::archiveSchemeRefusedBeforeAnything()
{
    QFETCH(QString, url);
    QTemporaryDir elsewhere;
    QVERIFY2(elsewhere.isValid(), qPrintable(elsewhere.errorString()));
    const QString secret = elsewhere.filePath(QStringLiteral("secret.zip"));
    QVERIFY(writeFile(secret, "not for the game folder"));
    url.replace(QStringLiteral("%1"), QString::number(m_server.port())).replace(QStringLiteral("%2"), secret);

    const int connectionsBefore = m_server.connectionCount();
    RecordingObserver observer;
    QCOMPARE(fetchAppend(url, gamePath("main.zip"), 100, &observer).outcome, TransferOutcome::UrlRefused);
    QVERIFY(!QFile::exists(gamePath("main.zip")));
    QThread::msleep(200);  // a connection would have reached the server's thread by now
    QCOMPARE(m_server.connectionCount(), connectionsBefore);
}

void TransferTest::redirectDowngrade_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("downgrade");

    const QString https = QStringLiteral("https://patch.example.net/client/a.dll");
    QTest::newRow("https to http") << https << QByteArray("http://patch.example.net/a.dll") << true;
    QTest::newRow("https to ftp") << https << QByteArray("ftp://mirror.example.net/a.dll") << true;
    QTest::newRow("HTTP upper case") << https << QByteArray("HTTP://patch.example.net/a.dll") << true;
    QTest::newRow("padded with spaces") << https << QByteArray("  http://patch.example.net/a.dll \r\n") << true;
    QTest::newRow("ftps to http") << QStringLiteral("ftps://m.example.net/a") << QByteArray("http://x/a") << true;
    QTest::newRow("https to https") << https << QByteArray("https://cdn.example.net/a.dll") << false;
    QTest::newRow("https to ftps") << https << QByteArray("ftps://mirror.example.net/a.dll") << false;
    QTest::newRow("relative path keeps https") << https << QByteArray("/other/a.dll") << false;
    QTest::newRow("scheme-relative keeps https") << https << QByteArray("//cdn.example.net/a.dll") << false;
    QTest::newRow("http to http") << QStringLiteral("http://patch.example.net/a") << QByteArray("http://x/a") << false;
    QTest::newRow("http to https") << QStringLiteral("http://patch.example.net/a") << QByteArray("https://x/a") << false;
}

void TransferTest::redirectDowngrade()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, location);
    QFETCH(bool, downgrade);
    QCOMPARE(isRedirectDowngrade(from, location), downgrade);
}

void TransferTest::patchListBounded()
{
    QByteArray list(kMaxPatchListBytes, 'x');
    m_server.setRoute("/pl.txt", Route{200, list});
    QByteArray body;
    QVERIFY(fetchToMemory(urlOf("/pl.txt"), body).isDone());
    QCOMPARE(body.size(), kMaxPatchListBytes);

    list.append('x');
    m_server.setRoute("/pl.txt", Route{200, list});
    QByteArray refused;
    QCOMPARE(fetchToMemory(urlOf("/pl.txt"), refused).outcome, TransferOutcome::TooLong);
    // Announced too long: refused before the body, whatever follows.
    Route announced{200, "[Main]\n"};
    announced.declaredLength = kMaxPatchListBytes + 1;
    m_server.setRoute("/pl.txt", announced);
    QCOMPARE(fetchToMemory(urlOf("/pl.txt"), refused).outcome, TransferOutcome::TooLong);
    QVERIFY(refused.isEmpty());
    m_server.removeRoute("/pl.txt");
}

// A server that trickles fails like one that stalls; one above the minimum does not.
void TransferTest::slowRetrieval_data()
{
    QTest::addColumn<qint64>("chunkSize");
    QTest::addColumn<int>("chunkDelayMs");
    QTest::addColumn<bool>("fails");

    QTest::newRow("500 bytes/s") << qint64(100) << 200 << true;
    QTest::newRow("16 KiB/s") << qint64(4096) << 250 << false;
}

void TransferTest::slowRetrieval()
{
    QFETCH(qint64, chunkSize);
    QFETCH(int, chunkDelayMs);
    QFETCH(bool, fails);
    Route slow{200, patternBytes(40000, 19)};
    slow.chunkSize = chunkSize;
    slow.chunkDelayMs = chunkDelayMs;
    m_server.setRoute("/client/slow.bin", slow);
    m_server.setRoute("/archives/slow.zip", slow);

    const TransferOptions options = stallingAfter(2);
    RecordingObserver observer;
    const TransferResult file =
        fetchToFile(clientUrl("slow.bin"), gamePath("slow.bin"), listedAs(slow.body), &observer, options);
    if (fails) {
        QCOMPARE(file.outcome, TransferOutcome::Failed);
        QCOMPARE(fetchAppend(urlOf("/archives/slow.zip"), gamePath("main.zip"), slow.body.size(), &observer, options)
                     .outcome,
                 TransferOutcome::Failed);
    } else {
        QVERIFY2(file.isDone(), qPrintable(file.cause));
    }
}

void TransferTest::slowRetrievalRule_data()
{
    // (elapsed ms, bytes received so far) reports; the rule: 1000 bytes/s over 10 s.
    QTest::addColumn<QList<QPair<qint64, qint64>>>("reports");
    QTest::addColumn<int>("firstTooSlow");  // index of the first report judged too slow; -1 none

    using Reports = QList<QPair<qint64, qint64>>;
    Reports silent, trickle, steady, burstThenSilence, burstsBetweenPauses, startsLate;
    for (qint64 s = 1; s <= 30; ++s) {
        silent.append({s * 1000, 0});
        trickle.append({s * 1000, s * 900});
        steady.append({s * 1000, s * 1000});
        burstThenSilence.append({s * 1000, 50000});
        // 9 KB every 10 s: fast for a moment, 900 bytes/s on average.
        burstsBetweenPauses.append({s * 1000, (s / 10) * 9000});
        startsLate.append({s * 1000 + 500, s < 8 ? 0 : 20000 + s * 1000});
    }
    QTest::newRow("silent: fails once a window has passed") << silent << 9;
    QTest::newRow("trickle under the rate") << trickle << 9;
    QTest::newRow("exactly the rate") << steady << -1;
    QTest::newRow("burst, then silence: a window after the burst") << burstThenSilence << 10;
    QTest::newRow("bursts between pauses averaging under the rate") << burstsBetweenPauses << 9;
    QTest::newRow("slow start made good within the window") << startsLate << -1;
}

void TransferTest::slowRetrievalRule()
{
    using Reports = QList<QPair<qint64, qint64>>;
    QFETCH(Reports, reports);
    QFETCH(int, firstTooSlow);
    SlowRetrievalRule rule(10000, 1000);
    int judged = -1;
    for (int i = 0; i < reports.size() && judged < 0; ++i) {
        if (rule.isTooSlow(reports[i].first, reports[i].second))
            judged = i;
    }
    QCOMPARE(judged, firstTooSlow);
}

// What is tried again, after how long, and what is final.
void TransferTest::retryDecision_data()
{
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::addColumn<int>("code");        // CURLcode
    QTest::addColumn<int>("status");      // HTTP status; 0: none
    QTest::addColumn<bool>("requestSent");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("failedTries");
    QTest::addColumn<int>("waitMs");      // -1: not tried again

    const auto failedWith = [](const char *row, CURLcode code, bool requestSent, int waitMs) {
        QTest::newRow(row) << TransferOutcome::Failed << int(code) << 0 << requestSent << QByteArray() << 1 << waitMs;
    };
    failedWith("connection refused", CURLE_COULDNT_CONNECT, false, 1000);
    failedWith("reset while receiving", CURLE_RECV_ERROR, true, 1000);
    failedWith("reset while sending", CURLE_SEND_ERROR, true, 1000);
    failedWith("closed before any answer: final", CURLE_GOT_NOTHING, true, -1);
    failedWith("closed in good order before the body's end: final", CURLE_PARTIAL_FILE, true, -1);
    failedWith("time-out while connecting", CURLE_OPERATION_TIMEDOUT, false, 1000);
    failedWith("time-out after the request: final", CURLE_OPERATION_TIMEDOUT, true, -1);
    failedWith("stopped by the run or too slow: final", CURLE_ABORTED_BY_CALLBACK, true, -1);
    failedWith("name not resolved: final", CURLE_COULDNT_RESOLVE_HOST, false, -1);
    failedWith("certificate refused: final", CURLE_PEER_FAILED_VERIFICATION, false, -1);
    failedWith("too many redirects: final", CURLE_TOO_MANY_REDIRECTS, true, -1);
    failedWith("redirect to a refused scheme: final", CURLE_UNSUPPORTED_PROTOCOL, true, -1);

    const auto status = [](const char *row, int code, int failedTries, int waitMs, QByteArray retryAfter = {}) {
        QTest::newRow(row) << TransferOutcome::BadStatus << int(CURLE_OK) << code << true << retryAfter << failedTries
                           << waitMs;
    };
    for (const int transient : {408, 429, 500, 502, 503, 504})
        status(qPrintable(QStringLiteral("%1").arg(transient)), transient, 1, 1000);
    status("second failure waits longer", 503, 2, 3000);
    status("third failure: the tries are used up", 503, 3, -1);
    status("404: final", 404, 1, -1);
    status("403: final", 403, 1, -1);
    status("416: final", 416, 1, -1);
    status("501: final", 501, 1, -1);
    status("429, Retry-After in seconds", 429, 1, 7000, "7");
    status("429, Retry-After over the cap", 429, 2, 30000, "120");
    status("429, Retry-After as an HTTP-date", 429, 1, 10000, "Wed, 21 Oct 2026 07:28:10 GMT");
    status("429, Retry-After in the past", 429, 1, 0, "Wed, 21 Oct 2026 07:27:00 GMT");
    status("429, Retry-After unreadable: the usual wait", 429, 1, 1000, "soon");
    status("503 honours Retry-After too", 503, 1, 5000, "5");
    status("500 ignores Retry-After", 500, 1, 1000, "5");
    status("Retry-After does not revive a final failure", 429, 3, -1, "5");

    QTest::newRow("503 to a range request") << TransferOutcome::NotHonoured << int(CURLE_OK) << 503 << true
                                            << QByteArray() << 1 << 1000;
    QTest::newRow("ranges not answered as ranges: final")
        << TransferOutcome::NotHonoured << int(CURLE_OK) << 200 << true << QByteArray() << 1 << -1;
    QTest::newRow("verification refused: final")
        << TransferOutcome::WrongDigest << int(CURLE_OK) << 200 << true << QByteArray() << 1 << -1;
    QTest::newRow("longer than listed: final")
        << TransferOutcome::TooLong << int(CURLE_WRITE_ERROR) << 200 << true << QByteArray() << 1 << -1;
    QTest::newRow("scheme refused: final")
        << TransferOutcome::UrlRefused << int(CURLE_OK) << 0 << false << QByteArray() << 1 << -1;
    QTest::newRow("disk full during a 503 body: final")
        << TransferOutcome::FileNotWritten << int(CURLE_WRITE_ERROR) << 503 << true << QByteArray() << 1 << -1;
}

void TransferTest::retryDecision()
{
    QFETCH(TransferOutcome, outcome);
    QFETCH(int, code);
    QFETCH(int, status);
    QFETCH(bool, requestSent);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, failedTries);
    QFETCH(int, waitMs);
    const std::time_t now = QDateTime(QDate(2026, 10, 21), QTime(7, 28), Qt::UTC).toSecsSinceEpoch();
    FailedTry failure;
    failure.outcome = outcome;
    failure.code = CURLcode(code);
    failure.responseCode = status;
    failure.isHttp = status != 0;
    failure.requestSent = requestSent;
    failure.retryAfter = retryAfter;
    const std::optional<std::chrono::milliseconds> wait = retryWait(failure, failedTries, now);
    QCOMPARE(wait ? int(wait->count()) : -1, waitMs);
}

// Which failures are a kept connection the server had closed, made again at
// once on a new one: only those that went on a kept connection and died
// before any of the answer came.
void TransferTest::keptConnectionDeath_data()
{
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("onKeptConnection");
    QTest::addColumn<bool>("answerBegan");
    QTest::addColumn<bool>("madeAgain");
    using O = TransferOutcome;
    QTest::newRow("send failed on a kept one") << O::Failed << int(CURLE_SEND_ERROR) << true << false << true;
    QTest::newRow("reset on a kept one") << O::Failed << int(CURLE_RECV_ERROR) << true << false << true;
    QTest::newRow("closed unanswered on a kept one") << O::Failed << int(CURLE_GOT_NOTHING) << true << false << true;
    QTest::newRow("send failed on a new one") << O::Failed << int(CURLE_SEND_ERROR) << false << false << false;
    QTest::newRow("reset after the answer began") << O::Failed << int(CURLE_RECV_ERROR) << true << true << false;
    QTest::newRow("timed out on a kept one") << O::Failed << int(CURLE_OPERATION_TIMEDOUT) << true << false << false;
    QTest::newRow("a 503 on a kept one") << O::BadStatus << int(CURLE_OK) << true << true << false;
}

void TransferTest::keptConnectionDeath()
{
    QFETCH(TransferOutcome, outcome);
    QFETCH(int, code);
    QFETCH(bool, onKeptConnection);
    QFETCH(bool, answerBegan);
    QFETCH(bool, madeAgain);
    FailedTry failure;
    failure.outcome = outcome;
    failure.code = CURLcode(code);
    failure.onKeptConnection = onKeptConnection;
    failure.answerBegan = answerBegan;
    QCOMPARE(diedOnKeptConnection(failure), madeAgain);
}

// Each kind of transfer tried again after a transient failure, a file
// continuing after the bytes it has; a final failure or used-up tries end it.
void TransferTest::transientFailureRetried_data()
{
    QTest::addColumn<QString>("kind");          // list, file or archive
    QTest::addColumn<QList<Route>>("answers");  // in turn; the last one from then on
    QTest::addColumn<bool>("done");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("lines");     // the announcements, %1 the URL
    QTest::addColumn<QByteArray>("lastRange");  // the last request's Range header

    const QByteArray body = patternBytes(300000, 40);
    const Route ok{200, body};
    const Route busy{503, "<html>busy</html>"};
    const QString first = QStringLiteral("retrying %1 in 1 s (try 2 of 3): 503 from server");
    const QString second = QStringLiteral("retrying %1 in 3 s (try 3 of 3): 503 from server");
    QTest::newRow("list: 503 twice, then served") << "list" << QList<Route>{busy, busy, ok} << true << 3
                                                  << QStringList{first, second} << QByteArray();
    QTest::newRow("file: 503 twice, then served") << "file" << QList<Route>{busy, busy, ok} << true << 3
                                                  << QStringList{first, second} << QByteArray();
    QTest::newRow("archive: 503 three times stands")
        << "archive" << QList<Route>{busy, busy, busy, ok} << false << 3 << QStringList{first, second} << QByteArray();
    Route throttled{429, "slow down"};
    throttled.headers.append({QByteArray("Retry-After"), QByteArray("2")});
    QTest::newRow("file: 429 waits what it asks")
        << "file" << QList<Route>{throttled, ok} << true << 2
        << QStringList{QStringLiteral("retrying %1 in 2 s (try 2 of 3): 429 from server")} << QByteArray();
    Route reset = ok;
    reset.resetAfter = 100000;
    QTest::newRow("archive: reset mid-body continues after its bytes")
        << "archive" << QList<Route>{reset, ok} << true << 2
        << QStringList{QStringLiteral("retrying %1 in 1 s (try 2 of 3): transfer error 56: ")} << QByteArray("bytes=100000-");
    QTest::newRow("file: 404 is final") << "file" << QList<Route>{Route{404, "gone"}, ok} << false << 1 << QStringList()
                                        << QByteArray();
}

void TransferTest::transientFailureRetried()
{
    QFETCH(QString, kind);
#ifdef _WIN32
    // Winsock drops what it had received when the reset arrives, and the
    // failure is not reported as a reset there; to be looked into.
    if (QByteArray(QTest::currentDataTag()).contains("reset mid-body"))
        QSKIP("a reset mid-body is not seen as a reset under Windows sockets");
#endif
    QFETCH(QList<Route>, answers);
    QFETCH(bool, done);
    QFETCH(int, requests);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, lastRange);
    const QByteArray target = kind == u"list" ? "/pl.txt" : kind == u"file" ? "/client/r.bin" : "/archives/r.zip";
    const QString url = urlOf(target);
    const QByteArray body = answers.last().body;
    m_server.setRouteSequence(target, answers);

    RecordingPacer pacer;
    const TransferOptions options = pacedBy(pacer);
    RecordingObserver observer;
    bool arrived = false;
    if (kind == u"list") {
        QByteArray list;
        arrived = fetchToMemory(url, list, options).isDone() && list == body;
    } else if (kind == u"file") {
        const QString path = gamePath("r.bin");
        arrived = fetchToFile(url, path, listedAs(body), &observer, options).isDone()
                  && readFile(partialPath(path)) == body;
    } else {
        const QString path = gamePath("main.zip");
        arrived = fetchAppend(url, path, body.size(), &observer, options).isDone() && readFile(path) == body;
    }
    m_server.removeRoute(target);
    QCOMPARE(arrived, done);
    QCOMPARE(m_server.requestsFor(target).size(), requests);
    const QStringList announced = pacer.lines();
    QCOMPARE(announced.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(announced[i].startsWith(lines[i].arg(url)), qPrintable(announced[i]));
    QCOMPARE(m_server.requestsFor(target).last().headers.value("range"), lastRange);
}

// A run being stopped refuses the wait before the next try: the transfer ends
// with its last try's failure and asks nothing more.
void TransferTest::stopDuringRetryWaitEndsIt_data()
{
    QTest::addColumn<QString>("kind");  // list, file or archive
    QTest::newRow("list") << QStringLiteral("list");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("archive") << QStringLiteral("archive");
}

void TransferTest::stopDuringRetryWaitEndsIt()
{
    QFETCH(QString, kind);
    Route busy{503, "busy"};
    busy.headers.append({QByteArray("Retry-After"), QByteArray("30")});
    const QByteArray target = kind == u"list" ? "/pl.txt" : kind == u"file" ? "/client/r.bin" : "/archives/r.zip";
    const QString url = urlOf(target);
    m_server.setRoute(target, busy);

    RecordingPacer pacer;
    pacer.refuseToWait();
    const TransferOptions options = pacedBy(pacer);
    RecordingObserver observer;
    TransferResult result;
    if (kind == u"list") {
        QByteArray list;
        result = fetchToMemory(url, list, options);
    } else if (kind == u"file") {
        result = fetchToFile(url, gamePath("r.bin"), listedAs(patternBytes(1000)), &observer, options);
    } else {
        result = fetchAppend(url, gamePath("main.zip"), 1000, &observer, options);
    }
    m_server.removeRoute(target);
    QCOMPARE(result.outcome, TransferOutcome::BadStatus);
    QCOMPARE(m_server.requestsFor(target).size(), 1);
    const QStringList announced = pacer.lines();
    QCOMPARE(announced.size(), 1);
    QVERIFY2(announced[0].startsWith(QStringLiteral("retrying %1 in 30 s (try 2 of 3)").arg(url)),
             qPrintable(announced[0]));
}

// What a client file's partial file holds decides how its transfer starts; a
// continuation the server does not honour, or that ends not as listed, is
// fetched whole once more, and only the listed file lands.
void TransferTest::partialFileStart_data()
{
    QTest::addColumn<QByteArray>("kept");        // the partial file before
    QTest::addColumn<Route>("route");
    QTest::addColumn<QByteArrayList>("ranges");  // each request's Range header
    QTest::addColumn<bool>("done");

    const QByteArray body = patternBytes(300000, 50);
    const Route ok{200, body};
    const QByteArray continued = "bytes=100000-";
    QTest::newRow("continued after its bytes") << body.left(100000) << ok << QByteArrayList{continued} << true;
    Route rangeless = ok;
    rangeless.honourRange = false;
    QTest::newRow("range ignored: fetched whole")
        << body.left(100000) << rangeless << QByteArrayList{continued, QByteArray()} << true;
    QTest::newRow("another file's bytes: mismatch at the end, fetched whole")
        << patternBytes(100000, 51) << ok << QByteArrayList{continued, QByteArray()} << true;
    QTest::newRow("longer than listed: fetched whole") << body + "more" << ok << QByteArrayList{QByteArray()} << true;
    QTest::newRow("the whole file already: nothing fetched") << body << ok << QByteArrayList() << true;
    QTest::newRow("the listed length, other bytes: fetched whole")
        << patternBytes(300000, 52) << ok << QByteArrayList{QByteArray()} << true;
    QTest::newRow("too short to be worth it: fetched whole")
        << body.left(kMinResumeBytes - 1) << ok << QByteArrayList{QByteArray()} << true;
    // What a pass left verified but not yet in place, small as most client files are.
    const QByteArray small = body.left(5000);
    QTest::newRow("a small whole file already: nothing fetched") << small << Route{200, small} << QByteArrayList()
                                                                 << true;
    QTest::newRow("a small file's length, other bytes: fetched whole")
        << patternBytes(5000, 53) << Route{200, small} << QByteArrayList{QByteArray()} << true;
    QTest::newRow("empty, the mark of a pack to fetch") << QByteArray() << ok << QByteArrayList{QByteArray()} << true;
    QTest::newRow("404 to the continuation: its bytes stay")
        << body.left(100000) << Route{404, "<html>gone</html>"} << QByteArrayList{continued} << false;
}

void TransferTest::partialFileStart()
{
    QFETCH(QByteArray, kept);
    QFETCH(Route, route);
    QFETCH(QByteArrayList, ranges);
    QFETCH(bool, done);
    // The file as listed: what the route serves when it succeeds.
    const QByteArray body = route.status == 200 ? route.body : patternBytes(300000, 50);
    m_server.setRoute("/client/pack/big.epk", route);
    const QString target = gamePath("pack/big.epk");
    QVERIFY(writeFile(partialPath(target), kept));

    RecordingObserver observer;
    QCOMPARE(fetchToFile(clientUrl("pack/big.epk"), target, listedAs(body), &observer).isDone(), done);
    m_server.removeRoute("/client/pack/big.epk");
    QByteArrayList seen;
    for (const RecordedRequest &request : m_server.requestsFor("/client/pack/big.epk"))
        seen << request.headers.value("range");
    QCOMPARE(seen, ranges);
    // Done leaves the listed file beside its target, for the commit.
    QCOMPARE(readFile(partialPath(target)), done ? body : kept);
    QVERIFY(!QFile::exists(target));
}

// An archive's MD5 comes with its download, the bytes it already had included.
void TransferTest::archiveDigestAsItArrives_data()
{
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<bool>("honourRange");
    const QByteArray archive = patternBytes(200000, 60);
    QTest::newRow("from its start") << QByteArray() << true;
    QTest::newRow("resumed after its bytes") << archive.left(70000) << true;
    QTest::newRow("resume refused: fetched again from byte 0") << patternBytes(70000, 61) << false;
}

void TransferTest::archiveDigestAsItArrives()
{
    QFETCH(QByteArray, kept);
    QFETCH(bool, honourRange);
    const QByteArray archive = patternBytes(200000, 60);
    Route route{200, archive};
    route.honourRange = honourRange;
    m_server.setRoute("/archives/main.zip", route);
    const QString path = gamePath("main.zip");
    if (!kept.isEmpty())
        QVERIFY(writeFile(path, kept));
    RecordingObserver observer;
    QString md5;
    const TransferResult result = fetchAppend(urlOf("/archives/main.zip"), path, archive.size(), &observer, {}, &md5);
    m_server.removeRoute("/archives/main.zip");
    QVERIFY2(result.isDone(), qPrintable(result.cause));
    QCOMPARE(readFile(path), archive);
    QCOMPARE(md5, md5Hex(archive));
}

PATCHER_TEST_MAIN(TransferTest)
#include "tst_transfer.moc"
