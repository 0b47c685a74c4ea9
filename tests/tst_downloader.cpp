// The update run as a whole: what it reports when the patch list cannot be
// fetched or read.

#include "downloader.h"
#include "loopbackserver.h"
#include "state.h"
#include "testfiles.h"
#include "testmain.h"
#include "workerrun.h"

#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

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

private:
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
    saveBasePATH = m_game->path() + QLatin1Char('/');
    myself = QStringLiteral("patcher");
    baseUpdateURL = m_baseUrl;
    m_server.removeRoute("/pl.txt");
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
    if (!baseUrl.isEmpty())
        baseUpdateURL = baseUrl;
    if (status)
        m_server.setRoute("/pl.txt", Route{status, "<html>error page</html>"});

    const RecordedRun run = runDownloader();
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
    const RecordedRun run = runDownloader();
    QVERIFY(run.ended);
    QCOMPARE(run.log, QStringList({QString(), QStringLiteral("Descarcare lista de fisiere"),
                                   QStringLiteral("Verificare fisiere...")}));
    QCOMPARE(run.status.last(), QStringLiteral("Descarcare lista de fisiere... OK"));
    QCOMPARE(run.enabled, 0);
}

PATCHER_TEST_MAIN(DownloaderTest)
#include "tst_downloader.moc"
