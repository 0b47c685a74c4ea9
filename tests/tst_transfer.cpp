// Transfers against a real HTTP server (and pyftpdlib) on 127.0.0.1.

#include "downloader.h"
#include "errors.h"
#include "ftpserver.h"
#include "loopbackserver.h"
#include "state.h"
#include "testfiles.h"
#include "transfer.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <thread>

namespace {

// What a list would say about a file of these bytes.
ListedFile listedAs(const QByteArray &bytes)
{
    return {bytes.size(), md5Hex(bytes)};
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
    void clientFileWithoutFinalMoveStaysPartial();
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
    void progressWithoutTotalReportsNothing();
    void progressReportsPercentAndBytes();
    void cancelStopsRunningTransfer();
    void stalledTransferFails();

private:
    QString gamePath(const QString &name) const { return saveBasePATH + name; }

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
    saveBasePATH = m_game->path() + QLatin1Char('/');
    baseUpdateURL = m_baseUrl;
    m_server.clearRequests();
}

void TransferTest::clientFileIsMovedIntoPlace()
{
    m_server.setRoute("/client/data/a.txt", Route{200, "new content"});
    QVERIFY(writeFile(gamePath("data/a.txt"), "old"));
    Downloader downloader;
    QVERIFY(downloader.downloadFileToDisk(QStringLiteral("data/a.txt"), listedAs("new content")));
    QCOMPARE(readFile(gamePath("data/a.txt")), QByteArray("new content"));
    QVERIFY(!QFile::exists(gamePath("data/a.txt.part")));
}

void TransferTest::clientFileErrorKeepsBodyInPartialFile()
{
    Route missing{404, "<html>gone</html>"};
    m_server.setRoute("/client/gone.txt", missing);
    QVERIFY(writeFile(gamePath("gone.txt"), "keep me"));
    Downloader downloader;
    QVERIFY(!downloader.downloadFileToDisk(QStringLiteral("gone.txt"), listedAs("the real file")));
    QCOMPARE(readFile(gamePath("gone.txt.part")), missing.body);
    QCOMPARE(readFile(gamePath("gone.txt")), QByteArray("keep me"));
}

void TransferTest::clientFileCreatesMissingFolders()
{
    m_server.setRoute("/client/a/b/c/deep.bin", Route{200, "deep"});
    Downloader downloader;
    QVERIFY(downloader.downloadFileToDisk(QStringLiteral("a/b/c/deep.bin"), listedAs("deep")));
    QCOMPARE(readFile(gamePath("a/b/c/deep.bin")), QByteArray("deep"));
}

void TransferTest::clientFileWithoutFinalMoveStaysPartial()
{
    m_server.setRoute("/client/patcher", Route{200, "new image"});
    QVERIFY(writeFile(gamePath("patcher"), "old image"));
    Downloader downloader;
    QVERIFY(downloader.downloadFileToDisk(QStringLiteral("patcher"), listedAs("new image"), false));
    QCOMPARE(readFile(gamePath("patcher")), QByteArray("old image"));
    QCOMPARE(readFile(gamePath("patcher.part")), QByteArray("new image"));
}

void TransferTest::listNamesAreEscaped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("space") << QStringLiteral("my file.txt") << QByteArray("/client/my%20file.txt");
    QTest::newRow("hash and question mark") << QStringLiteral("d/a#b?c.txt") << QByteArray("/client/d/a%23b%3Fc.txt");
    QTest::newRow("non-ASCII") << QStringLiteral("sunet/ță.mp3") << QByteArray("/client/sunet/%C8%9B%C4%83.mp3");
    QTest::newRow("unreserved kept") << QStringLiteral("a-b_c.d~e/F9") << QByteArray("/client/a-b_c.d~e/F9");
}

void TransferTest::listNamesAreEscaped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, target);
    m_server.setRoute(target, Route{200, "right file"});
    Downloader downloader;
    QVERIFY(downloader.downloadFileToDisk(name, listedAs("right file")));
    QCOMPARE(readFile(gamePath(name)), QByteArray("right file"));
    QCOMPARE(m_server.requestsFor(target).size(), 1);
}

void TransferTest::patchListNeeds200()
{
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n"});
    Downloader downloader;
    QCOMPARE(downloader.downloadFile(QStringLiteral("/pl.txt")), QByteArray("[Main]\n"));
    m_server.setRoute("/pl.txt", Route{404, "nope"});
    QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFile(QStringLiteral("/pl.txt")));
    m_server.removeRoute("/pl.txt");
}

void TransferTest::redirects_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("five hops are followed") << 5 << true;
    QTest::newRow("six hops fail") << 6 << false;
}

void TransferTest::redirects()
{
    QFETCH(int, hops);
    QFETCH(bool, succeeds);
    const QByteArray chain = "hops" + QByteArray::number(hops);
    m_server.setRoute("/" + chain + "/end", Route{200, "arrived"});
    m_server.addRedirectChain(chain, hops, "/" + chain + "/end");
    m_server.addRedirectChain("client/" + chain, hops, "/" + chain + "/end");

    Downloader downloader;
    if (succeeds) {
        QCOMPARE(downloader.downloadFile("/" + chain + "/1"), QByteArray("arrived"));
        QVERIFY(downloader.downloadFileToDisk(QString::fromLatin1(chain) + QStringLiteral("/1"), listedAs("arrived")));
        QCOMPARE(readFile(gamePath(QString::fromLatin1(chain) + QStringLiteral("/1"))), QByteArray("arrived"));
        downloader.downloadFTPFileToDisk(m_baseUrl + "/" + chain + "/1", QStringLiteral("main.zip"), 7);
        QCOMPARE(readFile(gamePath("main.zip")), QByteArray("arrived"));
    } else {
        QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFile("/" + chain + "/1"));
        QVERIFY_THROWS_EXCEPTION(TransferError,
                                 downloader.downloadFileToDisk(QString::fromLatin1(chain) + QStringLiteral("/1"), listedAs("arrived")));
        QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFTPFileToDisk(m_baseUrl + "/" + chain + "/1",
                                                                                 QStringLiteral("main.zip"), 7));
    }
}

void TransferTest::everyTransferSendsNoCacheHeaders()
{
    m_server.setRoute("/pl.txt", Route{200, "list"});
    m_server.setRoute("/client/f.txt", Route{200, "file"});
    m_server.setRoute("/archives/main.zip", Route{200, "zip"});
    Downloader downloader;
    downloader.downloadFile(QStringLiteral("/pl.txt"));
    QVERIFY(downloader.downloadFileToDisk(QStringLiteral("f.txt"), listedAs("file")));
    downloader.downloadFTPFileToDisk(m_baseUrl + QStringLiteral("/archives/main.zip"), QStringLiteral("main.zip"), 3);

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
    QVERIFY(writeFile(gamePath("main.zip"), archive.left(1000)));
    Downloader downloader;
    downloader.downloadFTPFileToDisk(m_baseUrl + QStringLiteral("/archives/main.zip"), QStringLiteral("main.zip"),
                                     archive.size());
    QCOMPARE(readFile(gamePath("main.zip")), archive);
    const QList<RecordedRequest> requests = m_server.requestsFor("/archives/main.zip");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].headers.value("range"), QByteArray("bytes=1000-"));
}

void TransferTest::archiveStartsFromZeroWhenMissing()
{
    const QByteArray archive = patternBytes(3000, 2);
    m_server.setRoute("/archives/pack.zip", Route{200, archive});
    Downloader downloader;
    downloader.downloadFTPFileToDisk(m_baseUrl + QStringLiteral("/archives/pack.zip"), QStringLiteral("pack.zip"),
                                     archive.size());
    QCOMPARE(readFile(gamePath("pack.zip")), archive);
    QVERIFY(!m_server.requestsFor("/archives/pack.zip").value(0).headers.contains("range"));
}

void TransferTest::archiveHttpErrorLeavesFileAsItWas_data()
{
    QTest::addColumn<Route>("route");
    QTest::newRow("404") << Route{404, "<html>not found</html>"};
    QTest::newRow("500") << Route{500, "<html>server error</html>"};
    Route rangeless{200, patternBytes(5000, 3)};
    rangeless.honourRange = false;  // answers the whole file with 200: cannot resume
    QTest::newRow("server ignores Range") << rangeless;
}

void TransferTest::archiveHttpErrorLeavesFileAsItWas()
{
    QFETCH(Route, route);
    m_server.setRoute("/archives/bad.zip", route);
    const QByteArray before = patternBytes(1000, 4);
    QVERIFY(writeFile(gamePath("main.zip"), before));
    Downloader downloader;
    QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFTPFileToDisk(
                                                m_baseUrl + QStringLiteral("/archives/bad.zip"), QStringLiteral("main.zip"), 5000));
    QCOMPARE(readFile(gamePath("main.zip")), before);
}

void TransferTest::archiveResumesOverFtp()
{
    QTemporaryDir ftpRoot;
    const QByteArray archive = patternBytes(70000, 5);
    QVERIFY(writeFile(ftpRoot.filePath(QStringLiteral("main.zip")), archive));
    FtpServer ftp;
    const QString ftpUrl = ftp.start(ftpRoot.path());
    QVERIFY2(!ftpUrl.isEmpty(), qPrintable(ftp.errorString()));

    QVERIFY(writeFile(gamePath("main.zip"), archive.left(1000)));
    Downloader downloader;
    downloader.downloadFTPFileToDisk(ftpUrl + QStringLiteral("/main.zip"), QStringLiteral("main.zip"), archive.size());
    QCOMPARE(readFile(gamePath("main.zip")), archive);

    // A missing file on the FTP server is a transfer error that adds nothing.
    QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFTPFileToDisk(ftpUrl + QStringLiteral("/none.zip"),
                                                                             QStringLiteral("main.zip"), archive.size()));
    QCOMPARE(readFile(gamePath("main.zip")), archive);
}

void TransferTest::progressWithoutTotalReportsNothing()
{
    QCOMPARE(progressPercent(0, 0), std::nullopt);
    QCOMPARE(progressPercent(500, 0), std::nullopt);
    Downloader downloader;
    QSignalSpy bar(&downloader, &Downloader::updateProgressBar);
    QSignalSpy status(&downloader, &Downloader::updateStatusBar);
    QCOMPARE(downloader.updateFileProgress(0, 0, 0, 0), 0);
    QCOMPARE(bar.size(), 0);
    QCOMPARE(status.size(), 0);
}

void TransferTest::progressReportsPercentAndBytes()
{
    QCOMPARE(progressPercent(999, 1000), 99);  // truncated, not rounded
    QCOMPARE(progressPercent(1000, 1000), 100);
    Downloader downloader;
    QSignalSpy bar(&downloader, &Downloader::updateProgressBar);
    QSignalSpy status(&downloader, &Downloader::updateStatusBar);
    QCOMPARE(downloader.updateFileProgress(4194304, 1048576, 0, 0), 0);
    QCOMPARE(bar.value(0).value(0).toInt(), 25);
    QCOMPARE(status.value(0).value(0).toString(), QStringLiteral("Descarcat: 1048576/4194304 bytes."));
    downloader.forceTerminate = true;
    QCOMPARE(downloader.updateFileProgress(4194304, 2097152, 0, 0), 1);
}

void TransferTest::cancelStopsRunningTransfer()
{
    Route slow{200, patternBytes(200000, 6)};
    slow.chunkSize = 1000;
    slow.chunkDelayMs = 50;  // would take ten seconds
    m_server.setRoute("/client/slow.bin", slow);
    m_server.setRoute("/archives/slow.zip", slow);

    Downloader downloader;
    // The close comes from the transfer's own first report with bytes, so it
    // always meets a running transfer.
    QObject::connect(&downloader, &Downloader::updateStatusBar, &downloader, [&downloader](const QString &text) {
        if (!text.startsWith(QStringLiteral("Descarcat: 0/")))
            downloader.forceTerminate = true;
    }, Qt::DirectConnection);
    QElapsedTimer clock;
    clock.start();
    QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFileToDisk(QStringLiteral("slow.bin"), listedAs(slow.body)));
    QVERIFY(!QFile::exists(gamePath("slow.bin")));
    const qint64 received = QFileInfo(gamePath("slow.bin.part")).size();
    QVERIFY2(received > 0 && received < 200000, qPrintable(QString::number(received)));
    // The flag stays raised: the next archive transfer stops at its first report.
    QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFTPFileToDisk(
                                                m_baseUrl + QStringLiteral("/archives/slow.zip"), QStringLiteral("main.zip"),
                                                slow.body.size()));
    QVERIFY2(clock.elapsed() < 8000, "the transfers were not stopped");
}

void TransferTest::stalledTransferFails()
{
    Route stalling{200, patternBytes(10000, 7)};
    stalling.stallAfter = 100;
    m_server.setRoute("/client/stall.bin", stalling);
    Downloader downloader;
    downloader.transferOptions.stallSeconds = 2;
    QVERIFY_THROWS_EXCEPTION(TransferError, downloader.downloadFileToDisk(QStringLiteral("stall.bin"), listedAs(stalling.body)));
    QVERIFY(!QFile::exists(gamePath("stall.bin")));
}

QTEST_GUILESS_MAIN(TransferTest)
#include "tst_transfer.moc"
