// The first pass over many small changed files from a server 40 ms away (a
// loopback server behind the test support's latency relay), in a whole update
// run. Prints seconds per file and the connections the server accepted, against
// the ideal of one round trip plus the pass's 10 ms sleep per file.
//
// Arguments of each row: files, round trip in ms, 1 for https (a test
// authority made at start-up, trusted by the run alone).
#include "benchclient.h"
#include "downloader.h"
#include "latencyproxy.h"
#include "loopbackserver.h"
#include "testauthority.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr qsizetype kFileBytes = 4096;

// The served client: files small enough that the round trips dominate.
struct ServedClient {
    QTemporaryDir dir;
    QByteArray list;

    explicit ServedClient(int files) : list(writeBenchClient(dir.path(), files, kFileBytes, 50).list) {}
};

void BM_ChangedFilesFirstPass(benchmark::State &state)
{
    const int files = int(state.range(0));
    const int roundTripMs = int(state.range(1));
    const bool https = state.range(2) != 0;

    const ServedClient client(files);
    TestAuthority authority;
    LoopbackServer server;
    Route list;
    list.body = client.list;
    server.setRoute("/pl.txt", list);
    server.serveFolder("/client/", client.dir.path());
    if (https) {
        const TlsIdentity identity = authority.issue(QStringLiteral("IP:127.0.0.1"));
        if (identity.isNull()) {
            state.SkipWithError(qPrintable(authority.errorString()));
            return;
        }
        server.startTls(identity);
    } else {
        server.start();
    }
    LatencyProxy proxy(server.port(), roundTripMs / 2);
    const QString baseUrl = QStringLiteral("%1://127.0.0.1:%2").arg(https ? "https" : "http").arg(proxy.start());
    const double sleepMs = measuredSleepMs();

    double runMs = 0;
    int connections = 0;
    bool completed = true;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir game;
        writeArchiveMarkers(game.path());
        server.clearRequests();
        Downloader worker(RunContext{baseUrl, game.path() + u'/', QStringLiteral("patcher.exe")});
        if (https)
            worker.transferOptions.caBundle = authority.certificatePem();
        int enabled = 0;
        QObject::connect(&worker, &Downloader::enableButoane, &worker, [&] { ++enabled; }, Qt::DirectConnection);
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        worker.start();
        worker.wait(600000);
        runMs += double(timer.nsecsElapsed()) / 1e6;

        state.PauseTiming();
        completed = completed && enabled == 1 && server.requests().size() == files + 1;
        connections += server.connectionCount();
        state.ResumeTiming();
    }
    if (!completed) {
        state.SkipWithError("the run did not fetch every file");
        return;
    }
    const double iterations = double(state.iterations());
    const double secondsPerFile = runMs / iterations / files / 1e3;
    const double idealSecondsPerFile = (roundTripMs + sleepMs) / 1e3;
    state.counters["s_per_file"] = secondsPerFile;
    state.counters["ideal_s_per_file"] = idealSecondsPerFile;
    state.counters["ratio_to_ideal"] = secondsPerFile / idealSecondsPerFile;
    state.counters["connections"] = connections / iterations;
}
BENCHMARK(BM_ChangedFilesFirstPass)
    ->ArgNames({"files", "rtt_ms", "https"})
    ->Args({200, 40, 0})
    ->Args({200, 40, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();

} // namespace
