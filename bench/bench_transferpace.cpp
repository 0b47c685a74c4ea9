// One large download over loopback: the launcher's file transfer against the
// curl command line followed by "sync FILE" (the launcher flushes a fetched
// file to storage before it counts), the same file from the same server (nginx with sendfile,
// so the server costs little next to either client) into the same folder.
// Runs alternate between the two; each row reports both paces, their ratio
// (curl's time over the launcher's: 1 means curl's pace) for the best and the
// median run, the CPU time each spent per run (steadier than wall time on a
// busy machine), and how many progress updates reached the window's side.
//
// The 512 MiB file is made once below the temp folder and kept for later runs;
// set PATCHER_BENCH_DIR to put it elsewhere.
#include "downloader.h"
#include "loopbacknginx.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

constexpr qint64 kFileBytes = qint64(512) << 20;
const QString kName = QStringLiteral("large.bin");

QString benchFolder()
{
    const QByteArray chosen = qgetenv("PATCHER_BENCH_DIR");
    return chosen.isEmpty() ? QDir::temp().filePath(QStringLiteral("patcher-bench-download"))
                            : QString::fromLocal8Bit(chosen);
}

// Incompressible bytes, made once: 4 MiB of noise, each block stamped with its
// number so no two blocks are alike.
bool makeFileOnce(const QString &path)
{
    if (QFileInfo(path).size() == kFileBytes)
        return true;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(4 << 20, Qt::Uninitialized);
    quint32 seed = 20261215;
    for (qsizetype i = 0; i < block.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        block[i] = char(seed >> 24);
    }
    for (qint64 written = 0, n = 0; written < kFileBytes; written += block.size(), ++n) {
        block.replace(0, 8, QByteArray::number(n).rightJustified(8, '0'));
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

// What the window keeps of the progress signals, received queued on this
// (the main) thread as the window receives them.
struct WindowSide : QObject {
    int updates = 0;
    int lastPercent = 0;
    QString lastStatus;
};

double cpuSeconds(const timeval &user, const timeval &system)
{
    return double(user.tv_sec + system.tv_sec) + double(user.tv_usec + system.tv_usec) / 1e6;
}

// CPU time of this process, all threads (the transfer's and the window side's).
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU time of the child processes waited for so far.
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return cpuSeconds(usage.ru_utime, usage.ru_stime);
}

struct Timed {
    double seconds = -1;
    double cpuSeconds = 0;
};

Timed timeCurl(const QString &url, const QString &target)
{
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), target, url});
    if (!curl.waitForFinished(300000) || curl.exitCode() != 0)
        return {};
    // The launcher makes a fetched file durable before it counts; so must curl's.
    QProcess sync;
    sync.start(QStringLiteral("sync"), {target});
    if (!sync.waitForFinished(300000) || sync.exitCode() != 0)
        return {};
    return {double(timer.nsecsElapsed()) / 1e9, childrenCpuSeconds() - cpuBefore};
}

Timed timeLauncher(const RunContext &context, WindowSide &window)
{
    Downloader worker(context);  // not started: only its file transfer runs, on a thread of its own
    QObject::connect(&worker, &Downloader::updateProgressBar, &window, [&window](int percent) {
        ++window.updates;
        window.lastPercent = percent;
    });
    QObject::connect(&worker, &Downloader::updateStatusBar, &window, [&window](const QString &text) {
        ++window.updates;
        window.lastStatus = text;
    });
    bool fetched = false;
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    // The length is checked as the bytes arrive; no digest is listed, so this
    // is the transfer's own pace (compare_download.sh times the verified one).
    const ListedFile listed{kFileBytes, std::nullopt};
    std::unique_ptr<QThread> thread(
        QThread::create([&] { fetched = worker.downloadFileToDisk(kName, listed).isDone(); }));
    QEventLoop loop;
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    thread->wait();
    QCoreApplication::processEvents();  // the updates still queued
    if (!fetched)
        return {};
    return {seconds, processCpuSeconds() - cpuBefore};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_LargeDownload(benchmark::State &state)
{
    const QString served = benchFolder() + QStringLiteral("/served");
    if (!makeFileOnce(served + QStringLiteral("/client/") + kName)) {
        state.SkipWithError("cannot make the file to serve");
        return;
    }
    const quint16 port = freeLoopbackPort();
    LoopbackNginx nginx;
    const QString server = QStringLiteral(" default_type application/octet-stream;\n access_log off;\n"
                                          " sendfile on;\n tcp_nopush on;\n"
                                          " server { listen 127.0.0.1:%1; root %2; }")
                               .arg(port)
                               .arg(served);
    if (!nginx.start(server, port)) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const QString out = benchFolder() + QStringLiteral("/out/");
    QDir().mkpath(out);
    const RunContext context{QStringLiteral("http://127.0.0.1:%1").arg(port), out, QStringLiteral("patcher.exe")};
    const QString url = context.baseUrl + QStringLiteral("/client/") + kName;
    const QString curlTarget = out + QStringLiteral("curl.bin");

    std::vector<double> curlSeconds, launcherSeconds, curlCpu, launcherCpu;
    WindowSide window;
    int run = 0;
    for (auto _ : state) {
        // Alternate which goes first, so neither always meets a busier moment.
        for (int turn = 0; turn < 2; ++turn) {
            QFile::remove(curlTarget);
            QFile::remove(out + kName);
            const bool curlTurn = (turn + run) % 2 == 0;
            const Timed timed = curlTurn ? timeCurl(url, curlTarget) : timeLauncher(context, window);
            (curlTurn ? curlSeconds : launcherSeconds).push_back(timed.seconds);
            (curlTurn ? curlCpu : launcherCpu).push_back(timed.cpuSeconds);
        }
        ++run;
    }
    QFile::remove(curlTarget);
    QFile::remove(out + kName);
    if (std::count(curlSeconds.begin(), curlSeconds.end(), -1.0)
        || std::count(launcherSeconds.begin(), launcherSeconds.end(), -1.0)) {
        state.SkipWithError("a download failed");
        return;
    }
    const double mb = double(kFileBytes) / 1e6;
    const double bestCurl = *std::min_element(curlSeconds.begin(), curlSeconds.end());
    const double bestLauncher = *std::min_element(launcherSeconds.begin(), launcherSeconds.end());
    state.counters["curl_best_MBps"] = mb / bestCurl;
    state.counters["curl_worst_MBps"] = mb / *std::max_element(curlSeconds.begin(), curlSeconds.end());
    state.counters["launcher_best_MBps"] = mb / bestLauncher;
    state.counters["launcher_worst_MBps"] = mb / *std::max_element(launcherSeconds.begin(), launcherSeconds.end());
    state.counters["pace_best"] = bestCurl / bestLauncher;
    state.counters["pace_median"] = median(curlSeconds) / median(launcherSeconds);
    state.counters["curl_cpu_s"] = median(curlCpu);
    state.counters["launcher_cpu_s"] = median(launcherCpu);
    state.counters["window_updates_per_run"] = double(window.updates) / double(launcherSeconds.size());
}
BENCHMARK(BM_LargeDownload)->Unit(benchmark::kSecond)->Iterations(6)->UseRealTime();

} // namespace
