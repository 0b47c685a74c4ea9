// A whole update run over many small changed files from nginx on 127.0.0.1
// behind the test support's latency relay, next to the curl command line
// fetching the same URLs (the list, then every file) through the same relay
// with as many transfers in flight as the launcher keeps: `curl -Z
// --parallel-max 8` over HTTP/1.1, `--parallel-max 64` over h2, each file
// written with -o into a folder of its own. The launcher writes every file into
// its game folder (archive markers in place, so the run goes straight to the
// files).
//
// Each row prints, as counters: the launcher's whole run (run_s, also the Time
// column), its first pass alone (pass1_s: from the first "Descarca: " line to
// "FAZA 2"), curl's time (curl_s), run_s / curl_s and pass1_s / curl_s, the
// one-after-another ideal of a round trip plus the check pass's 10 ms sleep per
// file (ideal_s, with the sleep as measured here) and run_s / ideal_s, and the
// connections nginx accepted for each side (distinct $connection numbers in its
// access log). The label names the protocols nginx saw ($server_protocol).
//
// Arguments of each row: files of 4 KiB, round trip in ms, 1 for https (nginx
// with `ssl http2`, its certificate from a test authority made for the row,
// trusted by the run through transferOptions.caBundle and by curl through
// --cacert, nothing system-wide). Rows are picked with --benchmark_filter, for
// example 'files:300/' or 'rtt_ms:40/https:1'.
#include "benchclient.h"
#include "downloader.h"
#include "latencyproxy.h"
#include "loopbacknginx.h"
#include "testauthority.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

constexpr qsizetype kFileBytes = 4096;
// What the launcher keeps in flight (passfetches.h), by protocol.
constexpr int kCurlParallel = 8;
constexpr int kCurlParallelMultiplexed = 64;
// Bounds of one side's run: 2,000 files one after another at 150 ms take ~5.5 min.
constexpr int kRunLimitMs = 20 * 60 * 1000;

// What nginx's access log says about the requests of one side: the log is
// read from where the previous side's part ended.
struct ServedPart {
    int requests = 0;
    int answeredOk = 0;
    QSet<QByteArray> connections;
    QSet<QByteArray> protocols;
};

class AccessLog
{
public:
    explicit AccessLog(QString path) : m_path(std::move(path)) {}

    // The lines written since the last call.
    ServedPart takeNewLines()
    {
        ServedPart part;
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_offset))
            return part;
        const QByteArray text = file.readAll();
        // Whole lines only: one nginx may still be writing waits for the next call.
        const qsizetype end = text.lastIndexOf('\n') + 1;
        m_offset += end;
        // "$connection $server_protocol $status $request_uri", one request a line.
        for (const QByteArray &line : text.left(end).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 4)
                continue;
            ++part.requests;
            part.connections.insert(fields[0]);
            part.protocols.insert(fields[1]);
            part.answeredOk += fields[2] == "200";
        }
        return part;
    }

private:
    const QString m_path;
    qint64 m_offset = 0;
};

QString protocolsText(const QSet<QByteArray> &protocols)
{
    QStringList names;
    for (const QByteArray &protocol : protocols)
        names << QString::fromLatin1(protocol);
    names.sort();
    return names.join(u'+');
}

bool hasEveryFile(const QString &folder, const QStringList &names)
{
    for (const QString &name : names) {
        if (QFileInfo(folder + u'/' + name).size() != kFileBytes)
            return false;
    }
    return true;
}

// The served tree: client files below client/, the list as pl.txt.
struct ServedTree {
    QTemporaryDir root;
    BenchClient client;

    explicit ServedTree(int files)
        : client(writeBenchClient(root.filePath(QStringLiteral("client")), files, kFileBytes, 50))
    {
        writeFile(root.filePath(QStringLiteral("pl.txt")), client.list);
    }
};

QString nginxServerLines(const ServedTree &tree, LoopbackNginx &nginx, quint16 port, const TlsIdentity *identity)
{
    QString lines = QStringLiteral(" default_type application/octet-stream;\n"
                                   " log_format fetched '$connection $server_protocol $status $request_uri';\n"
                                   " access_log %1 fetched;\n sendfile on;\n server {\n")
                        .arg(nginx.filePath(QStringLiteral("access.log")));
    if (identity) {
        const QString certificate = nginx.filePath(QStringLiteral("server.pem"));
        const QString key = nginx.filePath(QStringLiteral("server.key"));
        writeFile(certificate, identity->certificate.toPem());
        writeFile(key, identity->key.toPem());
        lines += QStringLiteral("  listen 127.0.0.1:%1 ssl http2;\n  ssl_certificate %2;\n"
                                "  ssl_certificate_key %3;\n")
                     .arg(port)
                     .arg(certificate, key);
    } else {
        lines += QStringLiteral("  listen 127.0.0.1:%1;\n").arg(port);
    }
    return lines + QStringLiteral("  root %1;\n }").arg(tree.root.path());
}

struct LauncherRun {
    double seconds = -1;
    double firstPassSeconds = -1;
};

// One whole update run from baseUrl into a fresh game folder; seconds -1 when
// it did not complete.
LauncherRun runLauncher(const ServedTree &tree, const QString &baseUrl, const QByteArray &caBundle)
{
    QTemporaryDir game;
    writeArchiveMarkers(game.path());
    Downloader worker(RunContext{baseUrl, game.path() + u'/', QStringLiteral("patcher.exe")});
    worker.listPublicKey.clear();  // the served list is unsigned, whatever the build's key
    worker.transferOptions.caBundle = caBundle;

    QElapsedTimer clock;
    std::atomic<qint64> firstFetchNs{-1};
    std::atomic<qint64> packPassNs{-1};
    // Directly on the thread that says it, so the time is when it was said.
    QObject::connect(
        &worker, &Downloader::updateText, &worker,
        [&](const QString &text) {
            qint64 unset = -1;
            if (text.startsWith(QLatin1String("Descarca: ")))
                firstFetchNs.compare_exchange_strong(unset, clock.nsecsElapsed());
            else if (text == QLatin1String("FAZA 2"))
                packPassNs.compare_exchange_strong(unset, clock.nsecsElapsed());
        },
        Qt::DirectConnection);
    std::atomic<int> enabled{0};
    QObject::connect(&worker, &Downloader::enableButoane, &worker, [&] { ++enabled; }, Qt::DirectConnection);

    clock.start();
    worker.start();
    if (!worker.wait(kRunLimitMs)) {
        worker.forceTerminate = true;
        worker.wait();
        return {};
    }
    LauncherRun run;
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (enabled != 1 || !hasEveryFile(game.path(), tree.client.names))
        return {};
    if (firstFetchNs >= 0 && packPassNs > firstFetchNs)
        run.firstPassSeconds = double(packPassNs - firstFetchNs) / 1e9;
    return run;
}

// curl -Z over the same URLs into a fresh folder; -1 when a transfer failed.
double runCurl(const ServedTree &tree, const QString &baseUrl, const QString &caFile, int parallel)
{
    QTemporaryDir out;
    // -s alone does not silence curl 7.88's meter of parallel transfers; errors still show.
    QStringList arguments = {QStringLiteral("-q"), QStringLiteral("--no-progress-meter"), QStringLiteral("-f"),
                             QStringLiteral("-Z"), QStringLiteral("--parallel-max"), QString::number(parallel)};
    if (!caFile.isEmpty())
        arguments << QStringLiteral("--cacert") << caFile;
    arguments << QStringLiteral("-o") << out.filePath(QStringLiteral("pl.txt")) << baseUrl + QStringLiteral("/pl.txt");
    QStringList written;
    for (const QString &name : tree.client.names) {
        written << QString(name).replace(u'/', u'_');
        arguments << QStringLiteral("-o") << out.filePath(written.back())
                  << baseUrl + QStringLiteral("/client/") + name;
    }
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(kRunLimitMs) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        return -1;
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    return hasEveryFile(out.path(), written) ? seconds : -1;
}

void BM_UpdateRunAgainstCurl(benchmark::State &state)
{
    const int files = int(state.range(0));
    const int roundTripMs = int(state.range(1));
    const bool https = state.range(2) != 0;

    const ServedTree tree(files);
    TestAuthority authority;
    TlsIdentity identity;
    if (https) {
        identity = authority.issue(QStringLiteral("IP:127.0.0.1"));
        if (identity.isNull()) {
            state.SkipWithError(qPrintable(authority.errorString()));
            return;
        }
    }
    const quint16 port = freeLoopbackPort();
    LoopbackNginx nginx;
    // curl opens a connection for each transfer in flight when nginx ends one
    // (after keepalive_requests), and the launcher up to its host bound.
    if (!nginx.start(nginxServerLines(tree, nginx, port, https ? &identity : nullptr), port,
                     4 * kCurlParallelMultiplexed)) {
        state.SkipWithError(qPrintable(QStringLiteral("nginx did not start; see ") + nginx.errorLog()));
        return;
    }
    AccessLog log(nginx.filePath(QStringLiteral("access.log")));
    LatencyProxy relay(port, roundTripMs / 2);
    const QString baseUrl = QStringLiteral("%1://127.0.0.1:%2").arg(https ? "https" : "http").arg(relay.start());
    const QByteArray caBundle = https ? authority.certificatePem() : QByteArray();
    const QString caFile = https ? authority.certificatePath() : QString();
    const double idealSeconds = files * (roundTripMs + measuredSleepMs()) / 1e3;

    double runSeconds = 0, firstPassSeconds = 0, curlSeconds = 0;
    ServedPart launcherPart, curlPart;
    for (auto _ : state) {
        log.takeNewLines();  // nginx's start-up probe, had it asked for anything
        const LauncherRun run = runLauncher(tree, baseUrl, caBundle);
        launcherPart = log.takeNewLines();
        // nginx speaks h2 on its https port only.
        const double curl = runCurl(tree, baseUrl, caFile, https ? kCurlParallelMultiplexed : kCurlParallel);
        curlPart = log.takeNewLines();
        const int wanted = files + 1;  // the list and every file
        if (run.seconds < 0 || launcherPart.answeredOk != wanted || launcherPart.requests != wanted) {
            state.SkipWithError("the launcher's run did not fetch every file once");
            return;
        }
        if (curl < 0 || curlPart.answeredOk != wanted) {
            state.SkipWithError("curl did not fetch every file");
            return;
        }
        state.SetIterationTime(run.seconds);
        runSeconds += run.seconds;
        firstPassSeconds += run.firstPassSeconds;
        curlSeconds += curl;
    }
    const double iterations = double(state.iterations());
    runSeconds /= iterations;
    firstPassSeconds /= iterations;
    curlSeconds /= iterations;
    state.counters["run_s"] = runSeconds;
    state.counters["pass1_s"] = firstPassSeconds;
    state.counters["curl_s"] = curlSeconds;
    state.counters["run_to_curl"] = runSeconds / curlSeconds;
    state.counters["pass1_to_curl"] = firstPassSeconds / curlSeconds;
    state.counters["ideal_s"] = idealSeconds;
    state.counters["run_to_ideal"] = runSeconds / idealSeconds;
    state.counters["conns"] = launcherPart.connections.size();
    state.counters["curl_conns"] = curlPart.connections.size();
    state.counters["curl_parallel"] = https ? kCurlParallelMultiplexed : kCurlParallel;
    state.SetLabel(qPrintable(QStringLiteral("launcher %1, curl %2")
                                  .arg(protocolsText(launcherPart.protocols), protocolsText(curlPart.protocols))));
}
BENCHMARK(BM_UpdateRunAgainstCurl)
    ->ArgNames({"files", "rtt_ms", "https"})
    ->Apply([](benchmark::internal::Benchmark *rows) {
        // The short rows first: 2,000 files one after another at 150 ms take minutes.
        for (const int files : {300, 2000})
            for (const int roundTripMs : {40, 150})
                for (const int https : {0, 1})
                    rows->Args({files, roundTripMs, https});
    })
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

} // namespace
