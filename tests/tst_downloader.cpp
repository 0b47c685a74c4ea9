// The update worker: the run as a whole, what it reports when the patch list
// cannot be fetched or read; and the worker's own transfer entries, its
// cancel and its retry announcements, against the loopback server.

#include "downloader.h"
#include "errors.h"
#include "loopbackserver.h"
#include "testfiles.h"
#include "testmain.h"
#include "workerrun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <limits>
#include <thread>

namespace {

// What a list would say about a file of these bytes.
ListedFile listedAs(const QByteArray &bytes)
{
    return {bytes.size(), md5Hex(bytes)};
}

} // namespace

class DownloaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void listFetchFailure_data();
    void listFetchFailure();
    void unreadableListEndsRunSilently_data();
    void unreadableListEndsRunSilently();

    // The worker's own transfer entries, from its context.
    void clientFileFinalMove_data();
    void clientFileFinalMove();
    void downloadFileNeeds200();
    void cancelStopsRunningTransfer();
    void retryAnnouncedThroughSignal_data();
    void retryAnnouncedThroughSignal();
    void closeDuringRetryWaitEndsIt();

private:
    // This case's game folder on the loopback server; the program-wide state is not read.
    RunContext context() const { return {m_baseUrl, m_game->path() + QLatin1Char('/'), QStringLiteral("patcher")}; }
    QString gamePath(const QString &name) const { return m_game->filePath(name); }

    LoopbackServer m_server;
    QString m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_game;
};

void DownloaderTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_baseUrl = m_server.start();
}

void DownloaderTest::init()
{
    m_game = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_game->isValid(), qPrintable(m_game->errorString()));
    m_server.removeRoute("/pl.txt");
    m_server.clearRequests();
}

void DownloaderTest::listFetchFailure_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<int>("status");
    QTest::newRow("server unreachable") << QStringLiteral("http://127.0.0.1:1") << 0;
    QTest::newRow("list answered 404") << QString() << 404;
    QTest::newRow("list answered 500") << QString() << 500;
}

void DownloaderTest::listFetchFailure()
{
    QFETCH(QString, baseUrl);
    QFETCH(int, status);
    RunContext from = context();
    if (!baseUrl.isEmpty())
        from.baseUrl = baseUrl;
    if (status)
        m_server.setRoute("/pl.txt", Route{status, "<html>error page</html>"});

    const RecordedRun run = runDownloader(from);
    QVERIFY(run.ended);
    QCOMPARE(run.log, QStringList({QString(), QStringLiteral("Descarcare lista de fisiere"),
                                   QStringLiteral("EROARE: Nu se poate descarca lista de fisiere")}));
    QCOMPARE(run.status, QStringList({QStringLiteral("Descarcare lista de fisiere..."),
                                      QStringLiteral("Descarcare lista de fisiere... EROARE")}));
    QCOMPARE(run.enabled, 0);
    QVERIFY(!run.forceTerminate);  // a later close still waits and says so
}

void DownloaderTest::unreadableListEndsRunSilently_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::newRow("entry before any section") << QByteArray("size = 1\n[Main]\n");
    QTest::newRow("no [Pack] section") << QByteArray("[Main]\nsize = 1\nhash = x\ndownload = ftp://127.0.0.1/m.zip\n");
    QTest::newRow("empty list") << QByteArray();
}

void DownloaderTest::unreadableListEndsRunSilently()
{
    QFETCH(QByteArray, list);
    m_server.setRoute("/pl.txt", Route{200, list});
    const RecordedRun run = runDownloader(context());
    QVERIFY(run.ended);
    QCOMPARE(run.log, QStringList({QString(), QStringLiteral("Descarcare lista de fisiere"),
                                   QStringLiteral("Verificare fisiere...")}));
    QCOMPARE(run.status.last(), QStringLiteral("Descarcare lista de fisiere... OK"));
    QCOMPARE(run.enabled, 0);
}

// With final_rename the fetched file replaces its target; without, it stays
// beside it (the launcher's own image, which the handover moves).
void DownloaderTest::clientFileFinalMove_data()
{
    QTest::addColumn<bool>("finalRename");
    QTest::addColumn<QByteArray>("inPlace");  // the target after
    QTest::addColumn<QByteArray>("beside");   // the partial file after; empty: none
    QTest::newRow("moved into place") << true << QByteArray("new image") << QByteArray();
    QTest::newRow("without the final move: stays partial") << false << QByteArray("old image")
                                                           << QByteArray("new image");
}

void DownloaderTest::clientFileFinalMove()
{
    QFETCH(bool, finalRename);
    QFETCH(QByteArray, inPlace);
    QFETCH(QByteArray, beside);
    m_server.setRoute("/client/patcher", Route{200, "new image"});
    QVERIFY(writeFile(gamePath("patcher"), "old image"));
    Downloader worker(context());
    QVERIFY(worker.downloadFileToDisk(QStringLiteral("patcher"), listedAs("new image"), finalRename).isDone());
    QCOMPARE(readFile(gamePath("patcher")), inPlace);
    QCOMPARE(QFile::exists(gamePath("patcher.part")), !beside.isEmpty());
    QCOMPARE(readFile(gamePath("patcher.part")), beside);
}

void DownloaderTest::downloadFileNeeds200()
{
    m_server.setRoute("/pl.txt", Route{200, "[Main]\n"});
    Downloader worker(context());
    QCOMPARE(worker.downloadFile(QStringLiteral("/pl.txt")), QByteArray("[Main]\n"));
    m_server.setRoute("/pl.txt", Route{404, "nope"});
    QVERIFY_THROWS_EXCEPTION(UpdateError, worker.downloadFile(QStringLiteral("/pl.txt")));
}

void DownloaderTest::cancelStopsRunningTransfer()
{
    Route slow{200, patternBytes(200000, 6)};
    slow.chunkSize = 1000;
    slow.chunkDelayMs = 50;  // would take ten seconds
    m_server.setRoute("/client/slow.bin", slow);
    m_server.setRoute("/archives/slow.zip", slow);

    Downloader worker(context());
    // The close comes from the transfer's own first report with bytes, so it
    // always meets a running transfer.
    QObject::connect(&worker, &Downloader::updateStatusBar, &worker, [&worker](const QString &text) {
        if (!text.startsWith(QStringLiteral("Descarcat: 0/")))
            worker.forceTerminate = true;
    }, Qt::DirectConnection);
    QElapsedTimer clock;
    clock.start();
    QVERIFY_THROWS_EXCEPTION(UpdateError, worker.downloadFileToDisk(QStringLiteral("slow.bin"), listedAs(slow.body)));
    QVERIFY(!QFile::exists(gamePath("slow.bin")));
    const qint64 received = QFileInfo(gamePath("slow.bin.part")).size();
    QVERIFY2(received > 0 && received < 200000, qPrintable(QString::number(received)));
    // The flag stays raised: the next archive transfer stops at its first report.
    QVERIFY_THROWS_EXCEPTION(UpdateError, worker.downloadFTPFileToDisk(m_baseUrl + QStringLiteral("/archives/slow.zip"),
                                                                       QStringLiteral("main.zip"), slow.body.size()));
    QVERIFY2(clock.elapsed() < 8000, "the transfers were not stopped");
}

// Each transfer entry of the worker has the worker pace its retries: the
// announcement goes out through transferRetry, then the transfer is tried again.
void DownloaderTest::retryAnnouncedThroughSignal_data()
{
    QTest::addColumn<QString>("kind");  // list, file or archive
    QTest::newRow("list") << QStringLiteral("list");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("archive") << QStringLiteral("archive");
}

void DownloaderTest::retryAnnouncedThroughSignal()
{
    QFETCH(QString, kind);
    const QByteArray target = kind == u"list" ? "/pl.txt" : kind == u"file" ? "/client/r.bin" : "/archives/r.zip";
    const QString url = m_baseUrl + QString::fromLatin1(target);
    const QByteArray body = patternBytes(300000, 40);
    m_server.setRouteSequence(target, {Route{503, "<html>busy</html>"}, Route{200, body}});

    Downloader worker(context());
    QSignalSpy announced(&worker, &Downloader::transferRetry);
    bool arrived = false;
    try {
        if (kind == u"list") {
            arrived = worker.downloadFile(QStringLiteral("/pl.txt")) == body;
        } else if (kind == u"file") {
            arrived = worker.downloadFileToDisk(QStringLiteral("r.bin"), listedAs(body)).isDone()
                      && readFile(gamePath("r.bin")) == body;
        } else {
            worker.downloadFTPFileToDisk(url, QStringLiteral("main.zip"), body.size());
            arrived = readFile(gamePath("main.zip")) == body;
        }
    } catch (const UpdateError &) {
    }
    m_server.removeRoute(target);
    QVERIFY(arrived);
    QCOMPARE(announced.size(), 1);
    const QString line = announced[0].value(0).toString();
    QVERIFY2(line.startsWith(QStringLiteral("retrying %1 in 1 s (try 2 of 3): 503 from server").arg(url)),
             qPrintable(line));
}

void DownloaderTest::closeDuringRetryWaitEndsIt()
{
    Route busy{503, "busy"};
    busy.headers.append({QByteArray("Retry-After"), QByteArray("30")});
    m_server.setRoute("/pl.txt", busy);
    Downloader worker(context());
    QElapsedTimer sinceClose;
    std::thread closer;
    // The window's close, a moment after the wait began.
    QObject::connect(&worker, &Downloader::transferRetry, &worker, [&] {
        closer = std::thread([&] {
            QThread::msleep(300);
            sinceClose.start();
            worker.forceTerminate = true;
        });
    }, Qt::DirectConnection);
    QVERIFY_THROWS_EXCEPTION(UpdateError, worker.downloadFile(QStringLiteral("/pl.txt")));
    QVERIFY(closer.joinable());
    closer.join();
    QVERIFY2(sinceClose.elapsed() < 1000, qPrintable(QString::number(sinceClose.elapsed())));
    QCOMPARE(m_server.requestsFor("/pl.txt").size(), 1);
    m_server.removeRoute("/pl.txt");
}

PATCHER_TEST_MAIN(DownloaderTest)
#include "tst_downloader.moc"
