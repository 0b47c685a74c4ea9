// The connections of whole update runs, over http and https: how many a run
// opens, that it copes with a server that closes each one, and that only
// trusted certificates for the right name are accepted. The servers present
// certificates of an authority made for this test; the runs trust it alone.
#include "downloader.h"
#include "loopbacknginx.h"
#include "loopbackserver.h"
#include "passfetches.h"
#include "testauthority.h"
#include "testfiles.h"
#include "transferengine.h"
#include "transfer.h"
#include "workerrun.h"

#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <memory>

// Whole update runs and single transfers go to four loopback servers that differ in scheme or in
// the certificate they present. initTestCase builds one client tree and file list and starts the
// servers once; init then gives every row a fresh game folder and resets the servers' behaviour
// and request records. runAgainst points the program at one server and runs the worker, after
// which a test compares the run's log, status and files with what that server saw. The base URL,
// game folder and own name are globals shared by all rows, so rows cannot run side by side.
Q_DECLARE_METATYPE(LoopbackServer::AfterAnswer)

namespace {

constexpr int kChangedFiles = 200;

} // namespace

class ConnectionsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void runReusesConnections_data();
    void runReusesConnections();
    void serverClosingEachConnection_data();
    void serverClosingEachConnection();
    void untrustedCertificateFailsList_data();
    void untrustedCertificateFailsList();
    void trustsOnlyGivenAuthorities_data();
    void trustsOnlyGivenAuthorities();
    void redirectFromHttps_data();
    void redirectFromHttps();
    void http2StreamsShareOneConnection();
    void transfersInFlightByProtocol_data();
    void transfersInFlightByProtocol();

private:
    LoopbackServer *server(const QString &scheme) { return scheme == u"https" ? &m_https : &m_http; }
    // retries, when given, gets the retries the run announced.
    RecordedRun runAgainst(LoopbackServer *server, QStringList *retries = nullptr);
    void verifyAllFetched(const RecordedRun &run);

    TestAuthority m_authority;
    // Signs the certificate of m_otherAuthorityServer; whole runs never trust it, and only
    // trustsOnlyGivenAuthorities hands it to a transfer.
    TestAuthority m_otherAuthority{QStringLiteral("Some Other Authority")};
    LoopbackServer m_http;
    LoopbackServer m_https;
    LoopbackServer m_otherAuthorityServer;
    LoopbackServer m_otherNameServer;
    QTemporaryDir m_client;
    QByteArray m_list;
    // Held by pointer so that init can replace it; assigning the new folder destroys the old one,
    // which removes its files.
    std::unique_ptr<QTemporaryDir> m_game;
};

void ConnectionsTest::initTestCase()
{
    // Done before any server or worker starts, because libcurl's global setup should happen before
    // other threads use the library.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QVERIFY2(m_client.isValid(), qPrintable(m_client.errorString()));
    // None of the servers here is asked for these two archives, so a successful run has to manage
    // with the [Files] entries alone.
    m_list = "[Main]\nsize = 1\nhash = x\ndownload = http://127.0.0.1:9/m.zip\n"
             "[Pack]\nsize = 1\nhash = x\ndownload = http://127.0.0.1:9/p.zip\n[Files]\n";
    for (int i = 0; i < kChangedFiles; ++i) {
        // Forty files to a folder: file 85 is data/2/file85.bin with 1085 bytes.
        const QString name = QStringLiteral("data/%1/file%2.bin").arg(i / 40).arg(i);
        // The length grows with i, so no two files have the same size. runReusesConnections relies
        // on that to recognise a single transfer by its byte count.
        const QByteArray bytes = patternBytes(1000 + i, i);
        QVERIFY(writeFile(m_client.filePath(name), bytes));
        m_list += name.toUtf8() + " = " + QByteArray::number(bytes.size()) + ' ' + md5Hex(bytes).toLatin1() + '\n';
    }

    const TlsIdentity trusted = m_authority.issue(QStringLiteral("IP:127.0.0.1"));
    const TlsIdentity otherName = m_authority.issue(QStringLiteral("DNS:elsewhere.invalid"));
    const TlsIdentity otherAuthority = m_otherAuthority.issue(QStringLiteral("IP:127.0.0.1"));
    QVERIFY2(m_authority.isValid(), qPrintable(m_authority.errorString()));
    QVERIFY2(m_otherAuthority.isValid(), qPrintable(m_otherAuthority.errorString()));

    // All four offer the same list and files, so a refused run can only be due to the certificate
    // and not to missing content.
    for (LoopbackServer *each : {&m_http, &m_https, &m_otherAuthorityServer, &m_otherNameServer}) {
        each->setRoute("/pl.txt", Route{200, m_list});
        each->serveFolder("/client/", m_client.path());
    }
    m_http.start();
    m_https.startTls(trusted);
    m_otherAuthorityServer.startTls(otherAuthority);
    m_otherNameServer.startTls(otherName);
    for (const LoopbackServer *each : {&m_http, &m_https, &m_otherAuthorityServer, &m_otherNameServer})
        QVERIFY(each->port() != 0);
}

void ConnectionsTest::init()
{
    m_game = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_game->isValid(), qPrintable(m_game->errorString()));
    QVERIFY(writeArchiveMarkers(m_game->path()));
    for (LoopbackServer *each : {&m_http, &m_https, &m_otherAuthorityServer, &m_otherNameServer}) {
        each->setAfterAnswer(LoopbackServer::AfterAnswer::KeepOpen);
        each->clearRequests();
    }
}

RecordedRun ConnectionsTest::runAgainst(LoopbackServer *server, QStringList *retries)
{
    const RunContext context{server->baseUrl(), m_game->path() + QLatin1Char('/'), QStringLiteral("patcher.exe")};
    return runDownloader(context, [this, retries](Downloader &worker) {
        worker.transferOptions.caBundle = m_authority.certificatePem();
        if (retries) {
            QObject::connect(&worker, &Downloader::transferRetry, &worker,
                             [retries](const QString &line) { *retries << line; }, Qt::DirectConnection);
        }
    });
}

void ConnectionsTest::verifyAllFetched(const RecordedRun &run)
{
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(run.log.filter(QStringLiteral("Descarca: ")).size(), kChangedFiles);
    for (int i = 0; i < kChangedFiles; i += 37) {
        const QString name = QStringLiteral("data/%1/file%2.bin").arg(i / 40).arg(i);
        QCOMPARE(readFile(m_game->filePath(name)), patternBytes(1000 + i, i));
    }
}

void ConnectionsTest::runReusesConnections_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("http") << QStringLiteral("http");
    QTest::newRow("https: a handshake for each pooled connection only") << QStringLiteral("https");
}

void ConnectionsTest::runReusesConnections()
{
    QFETCH(QString, scheme);
    LoopbackServer *served = server(scheme);

    const RecordedRun run = runAgainst(served);
    verifyAllFetched(run);
    QCOMPARE(served->requests().size(), 1 + kChangedFiles);
    // Several transfers in flight, each connection kept for the next ones.
    QVERIFY2(served->connectionCount() <= kMaxHostConnections, qPrintable(QString::number(served->connectionCount())));
    // The status bar adds up the transfers in flight: every figure shown is a
    // share of some of the files' lengths, and the last one is the last file
    // to end, alone and whole.
    static const QRegularExpression figures(QStringLiteral("^Descarcat: (\\d+)/(\\d+) bytes\\.$"));
    QString lastFigures;
    for (const QString &status : run.status) {
        if (!status.startsWith(QStringLiteral("Descarcat: ")))
            continue;
        const QRegularExpressionMatch match = figures.match(status);
        QVERIFY2(match.hasMatch(), qPrintable(status));
        const qint64 total = match.captured(2).toLongLong();
        QVERIFY2(total >= 1000 && total < kMaxTransfersInFlight * (1000 + kChangedFiles) && match.captured(1).toLongLong() <= total,
                 qPrintable(status));
        lastFigures = status;
    }
    const QRegularExpressionMatch last = figures.match(lastFigures);
    QVERIFY2(last.hasMatch() && last.captured(1) == last.captured(2) && last.captured(2).toInt() < 1000 + kChangedFiles,
             qPrintable(lastFigures));
    // The run released its connections when it ended.
    QTRY_COMPARE_WITH_TIMEOUT(served->openConnectionCount(), 0, 10000);
}

void ConnectionsTest::serverClosingEachConnection_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<LoopbackServer::AfterAnswer>("after");
    using After = LoopbackServer::AfterAnswer;
    QTest::newRow("http, announced") << QStringLiteral("http") << After::Close;
    // The server gives no notice, so the client meets the closed connection only when it sends the
    // next request and has to repeat it on a new one.
    QTest::newRow("http, found closed when reused") << QStringLiteral("http") << After::CloseUnannounced;
    QTest::newRow("https, announced: a handshake for each") << QStringLiteral("https") << After::Close;
    QTest::newRow("https, found closed when reused") << QStringLiteral("https") << After::CloseUnannounced;
}

void ConnectionsTest::serverClosingEachConnection()
{
    QFETCH(QString, scheme);
    QFETCH(LoopbackServer::AfterAnswer, after);
    LoopbackServer *served = server(scheme);
    served->setAfterAnswer(after);

    QStringList retries;
    const RecordedRun run = runAgainst(served, &retries);
    verifyAllFetched(run);
    // Every request on a connection of its own, each one opened again by the run.
    QCOMPARE(served->requests().size(), 1 + kChangedFiles);
    QCOMPARE(served->connectionCount(), 1 + kChangedFiles);
    // A kept connection the server had closed is nothing to wait out: the
    // request goes again at once on a new one, unannounced.
    QVERIFY2(retries.isEmpty(), qPrintable(retries.join(u'\n')));
}

void ConnectionsTest::untrustedCertificateFailsList_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("certificate of another authority") << 0;
    QTest::newRow("certificate for another name") << 1;
}

void ConnectionsTest::untrustedCertificateFailsList()
{
    QFETCH(int, which);
    LoopbackServer *served = which == 0 ? &m_otherAuthorityServer : &m_otherNameServer;

    const RecordedRun run = runAgainst(served);
    QVERIFY(run.ended);
    // The whole log is compared, so the run must stop at the list: a line about any file would
    // fail the test.
    QCOMPARE(run.log, QStringList({QString(), QStringLiteral("Descarcare lista de fisiere"),
                                   QStringLiteral("EROARE: Nu se poate descarca lista de fisiere")}));
    QCOMPARE(run.status.last(), QStringLiteral("Descarcare lista de fisiere... EROARE"));
    // The successful runs end with 1 here.
    QCOMPARE(run.enabled, 0);
    QVERIFY(served->requests().isEmpty());  // nothing was sent to it
}

void ConnectionsTest::trustsOnlyGivenAuthorities_data()
{
    QTest::addColumn<QByteArray>("trusted");  // OWN and OTHER stand for the two authorities' PEM text
    QTest::addColumn<bool>("otherAuthorityServer");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("its authority") << QByteArray("OWN") << false << true;
    QTest::newRow("another authority only") << QByteArray("OTHER") << false << false;
    // The server's signer comes second in the text, so reading only the first certificate would
    // fail this row.
    QTest::newRow("two authorities, the second signed it") << QByteArray("OWN\nOTHER") << true << true;
    // The server is the one accepted in the first row, so the refusal comes from the text alone.
    QTest::newRow("text without a certificate") << QByteArray("not a certificate\n") << false << false;
}

// The authorities are given as text, read from nowhere else: a server is
// accepted only when one of them signed its certificate, and text that holds
// none trusts nothing (the system's store is never a fallback).
void ConnectionsTest::trustsOnlyGivenAuthorities()
{
    QFETCH(QByteArray, trusted);
    QFETCH(bool, otherAuthorityServer);
    QFETCH(bool, accepted);
    // The placeholders become the real certificates here; "not a certificate" contains neither
    // word and passes through unchanged.
    trusted.replace("OWN", m_authority.certificatePem()).replace("OTHER", m_otherAuthority.certificatePem());
    LoopbackServer *served = otherAuthorityServer ? &m_otherAuthorityServer : &m_https;
    TransferOptions options;
    options.caBundle = trusted;

    QByteArray body;
    const TransferResult result = fetchToMemory(served->baseUrl() + QStringLiteral("/pl.txt"), body, options);

    QCOMPARE(result.isDone(), accepted);
    // A refused transfer must leave the body empty, not partly filled.
    QCOMPARE(body, accepted ? m_list : QByteArray());
    QCOMPARE(served->requests().size(), accepted ? 1 : 0);
}

void ConnectionsTest::redirectFromHttps_data()
{
    // PLAIN stands for the plain http server's host and port, TLS for the https one's.
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("follows");
    QTest::newRow("to https") << QByteArray("https://TLS/pl.txt") << true;
    QTest::newRow("to http") << QByteArray("http://PLAIN/pl.txt") << false;
    QTest::newRow("to http, a space in the path") << QByteArray("http://PLAIN/a b") << false;
    QTest::newRow("to http, non-ASCII path") << QByteArray("http://PLAIN/\xc8\x9b.bin") << false;
    QTest::newRow("to http, upper-case scheme") << QByteArray("HTTP://PLAIN/pl.txt") << false;
    QTest::newRow("to http, backslashes") << QByteArray("http:\\\\PLAIN\\pl.txt") << false;
    // Such a Location names no scheme and takes that of the current request, so it is followed.
    QTest::newRow("protocol-relative: stays https") << QByteArray("//TLS/pl.txt") << true;
    QTest::newRow("to ftp") << QByteArray("ftp://PLAIN/pl.txt") << false;
}

// A transfer that starts on https never continues over plain http, whatever
// form the Location takes: nothing reaches the plain server.
void ConnectionsTest::redirectFromHttps()
{
    QFETCH(QByteArray, location);
    QFETCH(bool, follows);
    // The ports are known only once the servers run, so the rows carry placeholders that are
    // filled in here.
    location.replace("PLAIN", "127.0.0.1:" + QByteArray::number(m_http.port()));
    location.replace("TLS", "127.0.0.1:" + QByteArray::number(m_https.port()));
    Route moved(302);
    moved.headers.append({"Location", location});
    // Replaces the route left by the previous row; the other tests never ask for /moved.
    m_https.setRoute("/moved", moved);
    TransferOptions options;
    options.caBundle = m_authority.certificatePem();

    QByteArray body;
    const TransferResult result = fetchToMemory(m_https.baseUrl() + QStringLiteral("/moved"), body, options);

    QCOMPARE(result.isDone(), follows);
    QCOMPARE(body, follows ? m_list : QByteArray());
    // Holds for the followed redirects too, as they lead back to the https server. init cleared
    // the record, so only this row's requests could appear.
    QVERIFY(m_http.requests().isEmpty());
}

// Over https to a server that multiplexes, a transfer started while the
// connection is still being set up waits for it rather than opening one of
// its own: the pass's 200 files are streams of one TLS connection. The list's
// connection is gone by then (nginx drops it after 1 s idle, while the pass
// passes over 250 current files at 10 ms each), so the pass's first transfers
// all start with no connection to share. (Over HTTP/1.1 the bound of
// kMaxHostConnections holds, runReusesConnections.)
void ConnectionsTest::http2StreamsShareOneConnection()
{
    if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
            .isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    QTemporaryDir served;
    QVERIFY2(served.isValid(), qPrintable(served.errorString()));
    QByteArray list = m_list;
    QByteArray current;
    for (int i = 0; i < 250; ++i) {
        const QString name = QStringLiteral("current/file%1.bin").arg(i);
        const QByteArray bytes = patternBytes(100, i);
        QVERIFY(writeFile(m_game->filePath(name), bytes));
        current += name.toUtf8() + " = 100 " + md5Hex(bytes).toLatin1() + '\n';
    }
    list.insert(list.indexOf("[Files]\n") + 8, current);
    QVERIFY(writeFile(served.filePath(QStringLiteral("pl.txt")), list));
    QVERIFY(QFile::link(m_client.path(), served.filePath(QStringLiteral("client"))));

    LoopbackNginx nginx;
    const QString certificate = nginx.filePath(QStringLiteral("server.pem"));
    const QString key = nginx.filePath(QStringLiteral("server.key"));
    const TlsIdentity identity = m_authority.issue(QStringLiteral("IP:127.0.0.1"));
    QVERIFY(writeFile(certificate, identity.certificate.toPem()) && writeFile(key, identity.key.toPem()));
    const QString accessLog = nginx.filePath(QStringLiteral("access.log"));
    const quint16 port = freeLoopbackPort();
    const QString lines = QStringLiteral(" default_type application/octet-stream;\n"
                                         " log_format fetched '$connection $server_protocol $status $request_uri';\n"
                                         " access_log %1 fetched;\n keepalive_timeout 1s;\n"
                                         " server {\n  listen 127.0.0.1:%2 ssl http2;\n  ssl_certificate %3;\n"
                                         "  ssl_certificate_key %4;\n  root %5;\n }")
                              .arg(accessLog)
                              .arg(port)
                              .arg(certificate, key, served.path());
    QVERIFY2(nginx.start(lines, port), qPrintable(readFile(nginx.errorLog())));

    const RunContext context{QStringLiteral("https://127.0.0.1:%1").arg(port), m_game->path() + QLatin1Char('/'),
                             QStringLiteral("patcher.exe")};
    const RecordedRun run = runDownloader(context, [this](Downloader &worker) {
        worker.transferOptions.caBundle = m_authority.certificatePem();
    });
    verifyAllFetched(run);

    // "$connection $server_protocol $status $request_uri", a line per request.
    QSet<QByteArray> listConnections;
    QSet<QByteArray> fileConnections;
    QSet<QByteArray> protocols;
    int files = 0;
    for (const QByteArray &line : readFile(accessLog).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 4)
            continue;
        protocols.insert(fields[1]);
        if (fields[3] == "/pl.txt") {
            listConnections.insert(fields[0]);
        } else {
            ++files;
            fileConnections.insert(fields[0]);
        }
    }
    QCOMPARE(protocols, QSet<QByteArray>{"HTTP/2.0"});
    QCOMPARE(files, kChangedFiles);
    QVERIFY2(!fileConnections.intersects(listConnections), "the list's connection outlived the idle time");
    QCOMPARE(fileConnections.size(), 1);
}

void ConnectionsTest::transfersInFlightByProtocol_data()
{
    QTest::addColumn<bool>("http2");
    QTest::addColumn<int>("files");
    QTest::addColumn<qint64>("fileBytes");
    QTest::addColumn<int>("fewestInFlight");  // the most the slow server held at once lies within these
    QTest::addColumn<int>("mostInFlight");
    QTest::addColumn<int>("requestsPerConnection");  // nginx's keepalive_requests; 0: its default
    QTest::addColumn<int>("streamsPerConnection");   // nginx's http2_max_concurrent_streams; 0: its default
    QTest::newRow("h2: many streams on one connection")
        << true << 150 << qint64(1000) << kMaxTransfersInFlight + 1 << kMaxStreamsInFlight << 0 << 0;
    QTest::newRow("h2, large files: still a few at a time")
        << true << 20 << kLargeFileBytes + 1 << 2 << kMaxLargeInFlight << 0 << 0;
    // The streams in flight past the last one it takes are tried again on the next connection.
    QTest::newRow("h2, the server ending each connection after 50 requests")
        << true << 150 << qint64(1000) << kMaxTransfersInFlight + 1 << kMaxStreamsInFlight << 50 << 0;
    // libcurl keeps to the server's limit, the rest on more of the host's connections.
    QTest::newRow("h2, the server taking 16 streams at a time")
        << true << 150 << qint64(1000) << kMaxTransfersInFlight + 1 << kMaxStreamsInFlight << 0 << 16;
    QTest::newRow("http/1.1 over tls: the host's connections")
        << false << 60 << qint64(1000) << 2 << int(kMaxHostConnections) << 0 << 0;
}

// nginx in front (h2 or HTTP/1.1 over TLS) of a slow loopback server holding
// every client file's answer a while: the requests the slow server holds at
// once are the transfers the pass keeps in flight. Over h2 they are many more
// than over HTTP/1.1 and share the one connection, large files excepted; over
// HTTP/1.1 the host's bound of connections holds.
void ConnectionsTest::transfersInFlightByProtocol()
{
    QFETCH(bool, http2);
    QFETCH(int, files);
    QFETCH(qint64, fileBytes);
    QFETCH(int, fewestInFlight);
    QFETCH(int, mostInFlight);
    QFETCH(int, requestsPerConnection);
    QFETCH(int, streamsPerConnection);
    if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
            .isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
    QTemporaryDir served;
    QVERIFY2(served.isValid(), qPrintable(served.errorString()));
    QByteArray list = m_list.left(m_list.indexOf("[Files]\n") + 8);
    QStringList names;
    for (int i = 0; i < files; ++i) {
        names << QStringLiteral("wide/file%1.bin").arg(i);
        const QByteArray bytes = patternBytes(fileBytes, i);
        QVERIFY(writeFile(served.filePath(QStringLiteral("client/") + names.last()), bytes));
        list += names.last().toUtf8() + " = " + QByteArray::number(bytes.size()) + ' ' + md5Hex(bytes).toLatin1()
                + '\n';
    }
    QVERIFY(writeFile(served.filePath(QStringLiteral("pl.txt")), list));
    LoopbackServer slow;
    slow.serveFolder("/client/", served.filePath(QStringLiteral("client")));
    slow.setFolderAnswerDelay(200);
    slow.start();
    QVERIFY(slow.port() != 0);

    LoopbackNginx nginx;
    const QString certificate = nginx.filePath(QStringLiteral("server.pem"));
    const QString key = nginx.filePath(QStringLiteral("server.key"));
    const TlsIdentity identity = m_authority.issue(QStringLiteral("IP:127.0.0.1"));
    QVERIFY(writeFile(certificate, identity.certificate.toPem()) && writeFile(key, identity.key.toPem()));
    const QString accessLog = nginx.filePath(QStringLiteral("access.log"));
    const quint16 port = freeLoopbackPort();
    const QString lines = QStringLiteral(" default_type application/octet-stream;\n"
                                         " log_format fetched '$connection $server_protocol $status $request_uri';\n"
                                         " access_log %1 fetched;\n%8"
                                         " server {\n  listen 127.0.0.1:%2 ssl%3;\n  ssl_certificate %4;\n"
                                         "  ssl_certificate_key %5;\n  root %6;\n"
                                         "  location /client/ { proxy_pass http://127.0.0.1:%7; }\n }")
                              .arg(accessLog)
                              .arg(port)
                              .arg(http2 ? QStringLiteral(" http2") : QString())
                              .arg(certificate, key, served.path())
                              .arg(slow.port())
                              .arg((requestsPerConnection > 0
                                        ? QStringLiteral(" keepalive_requests %1;\n").arg(requestsPerConnection)
                                        : QString())
                                   + (streamsPerConnection > 0 ? QStringLiteral(" http2_max_concurrent_streams %1;\n")
                                                                     .arg(streamsPerConnection)
                                                               : QString()));
    // A connection to the slow server for every request in flight, and one per client.
    QVERIFY2(nginx.start(lines, port, 4 * kMaxStreamsInFlight), qPrintable(readFile(nginx.errorLog())));

    const RunContext context{QStringLiteral("https://127.0.0.1:%1").arg(port), m_game->path() + QLatin1Char('/'),
                             QStringLiteral("patcher.exe")};
    const RecordedRun run = runDownloader(context, [this](Downloader &worker) {
        worker.transferOptions.caBundle = m_authority.certificatePem();
    });
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    for (int i = 0; i < files; i += 7)
        QCOMPARE(readFile(m_game->filePath(names[i])), patternBytes(fileBytes, i));
    QCOMPARE(slow.requests().size(), files);

    QSet<QByteArray> connections;
    QSet<QByteArray> protocols;
    for (const QByteArray &line : readFile(accessLog).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 4 || fields[3] == "/pl.txt")
            continue;
        QCOMPARE(fields[2], QByteArray("200"));
        protocols.insert(fields[1]);
        connections.insert(fields[0]);
    }
    QCOMPARE(protocols, QSet<QByteArray>{http2 ? "HTTP/2.0" : "HTTP/1.1"});
    if (requestsPerConnection > 0)
        QVERIFY2(connections.size() >= files / requestsPerConnection, qPrintable(QString::number(connections.size())));
    else if (streamsPerConnection > 0)
        QVERIFY2(connections.size() > 1 && connections.size() <= kMaxHostConnections,
                 qPrintable(QString::number(connections.size())));
    else if (http2)
        QCOMPARE(connections.size(), 1);
    else
        QVERIFY2(connections.size() <= kMaxHostConnections, qPrintable(QString::number(connections.size())));
    const int held = slow.maxRequestsInFlight();
    QVERIFY2(held >= fewestInFlight && held <= mostInFlight, qPrintable(QString::number(held)));
}

// The main function without a GUI gives the tests an event loop but needs no display.
QTEST_GUILESS_MAIN(ConnectionsTest)
#include "tst_connections.moc"
