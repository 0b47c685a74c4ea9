// The file check pass over a current installation of many files, in a whole
// run against a loopback server. Alongside: the same files' digests alone and
// the real length of the pass's 10 ms sleep, so that the run's time splits
// into the mandated sleeps and the reading and hashing.
#include "benchclient.h"
#include "downloader.h"
#include "loopbackserver.h"
#include "sum.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

constexpr int kFiles = 2000;
constexpr qsizetype kFileBytes = 64 * 1024;

// A game folder with kFiles current files (and the base archive markers).
struct Installation {
    QTemporaryDir dir;
    BenchClient client = writeBenchClient(dir.path(), kFiles, kFileBytes, 100);

    Installation() { writeArchiveMarkers(dir.path()); }
    QString base() const { return dir.path() + u'/'; }
};

Installation &installation()
{
    static Installation instance;
    return instance;
}

void BM_Sleep10ms(benchmark::State &state)
{
    for (auto _ : state)
        QThread::msleep(10);
}
BENCHMARK(BM_Sleep10ms)->Unit(benchmark::kMillisecond)->Iterations(200);

// Reading and hashing alone: md5sum over every listed file.
void BM_HashInstallation(benchmark::State &state)
{
    const Installation &game = installation();
    for (auto _ : state) {
        for (const QString &name : game.client.names)
            benchmark::DoNotOptimize(md5sum(game.base() + name));
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
}
BENCHMARK(BM_HashInstallation)->Unit(benchmark::kMillisecond)->Iterations(3);

double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The whole run; "beyond_sleeps_ms" is its time minus kFiles sleeps of the
// measured length (sensitive to sleep jitter on a loaded machine), "run_cpu_ms"
// the process's CPU time during the run, which the worker spends almost all in
// md5sum (compare with BM_HashInstallation's CPU time).
void BM_CheckPassRun(benchmark::State &state)
{
    const Installation &game = installation();
    LoopbackServer http;
    Route list;
    list.body = game.client.list;
    http.setRoute("/pl.txt", list);
    const RunContext context{http.start(), game.base(), QStringLiteral("patcher.exe")};

    QElapsedTimer sleepTimer;
    sleepTimer.start();
    for (int i = 0; i < 100; ++i)
        QThread::msleep(10);
    const double sleepMs = double(sleepTimer.nsecsElapsed()) / 1e6 / 100;

    double runMs = 0;
    double cpuMs = 0;
    bool completed = true;
    for (auto _ : state) {
        Downloader worker(context);
        int enabled = 0;
        QObject::connect(&worker, &Downloader::enableButoane, &worker, [&] { ++enabled; }, Qt::DirectConnection);
        QElapsedTimer timer;
        const double cpuBefore = processCpuMs();
        timer.start();
        worker.start();
        worker.wait(600000);
        runMs += double(timer.nsecsElapsed()) / 1e6;
        cpuMs += processCpuMs() - cpuBefore;
        completed = completed && enabled == 1;
    }
    if (!completed)
        state.SkipWithError("the run did not complete");
    runMs /= double(state.iterations());
    state.counters["run_cpu_ms"] = cpuMs / double(state.iterations());
    state.counters["sleep_ms"] = sleepMs;
    state.counters["beyond_sleeps_ms"] = runMs - kFiles * sleepMs;
}
BENCHMARK(BM_CheckPassRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace
