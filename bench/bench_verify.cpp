// A verification of a current installation of a few GB (large packs, some
// medium files, many small ones), in a whole run against the loopback server,
// next to `find DIR -type f -print0 | xargs -0 -P<cores> -n N md5sum` over the
// same tree (and the same with the files sorted largest first, the order the
// verification reads them in): the digests on every core, against the command
// line doing the same reading and hashing. The ratios of the wall times close
// the output (above 1, ours is faster).
//
// The tree is generated once into the temporary folder (PATCHER_BENCH_VERIFY_DIR
// overrides it) and kept, like bench_md5sum's file: generating 3,600 MiB takes a
// while. The page cache cannot be dropped without privileges we do not
// assume, so both sides read a tree that the generation (and a first md5sum
// over it) left in the cache: the figures are the hashing's on every core,
// the bound a disk of the page cache's speed sets. Counters: the run's
// verification phase alone (verify_s, up to the check pass's first summary
// line), its rate (GB/s), and the CPU time of each side.
#include "anchorratio.h"
#include "downloader.h"
#include "loopbackserver.h"
#include "streamdigest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

struct TreeFile {
    QString name;
    qint64 bytes;
};

// Eight packs of 400 MiB and their indexes, 200 files of 1-2 MiB and 2,000
// of up to 96 KiB, a few to a folder: 3,600 MiB.
std::vector<TreeFile> treeFiles()
{
    std::vector<TreeFile> files;
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 8; ++i) {
        files.push_back({QStringLiteral("pack/pack%1.epk").arg(i), 400 * kMiB});
        files.push_back({QStringLiteral("pack/pack%1.eix").arg(i), qint64(random() % (256 * 1024)) + 1024});
    }
    for (int i = 0; i < 200; ++i)
        files.push_back({QStringLiteral("media/%1/m%2.bin").arg(i % 10).arg(i), kMiB + qint64(random() % kMiB)});
    for (int i = 0; i < 2000; ++i)
        files.push_back({QStringLiteral("data/%1/f%2.bin").arg(i % 37).arg(i), qint64(random() % (96 * 1024))});
    return files;
}

struct Tree {
    QString folder;  // ends in '/'
    QByteArray list;
    qint64 bytes = 0;
    int files = 0;
};

// Writes the tree and its list unless the list is there already (it is
// written last). Each file's digest is taken as it is written.
Tree makeTree()
{
    const char *fromEnv = std::getenv("PATCHER_BENCH_VERIFY_DIR");
    Tree tree;
    tree.folder = (fromEnv ? QString::fromLocal8Bit(fromEnv) : QDir::tempPath() + QStringLiteral("/patcher-bench-verify"))
                  + u'/';
    const QString listPath = tree.folder + QStringLiteral("../patcher-bench-verify.pl.txt");
    const std::vector<TreeFile> files = treeFiles();
    for (const TreeFile &file : files)
        tree.bytes += file.bytes;
    tree.files = int(files.size());
    QFile stored(listPath);
    if (stored.open(QIODevice::ReadOnly)) {
        tree.list = stored.readAll();
        return tree;
    }

    std::cerr << "writing the tree into " << qPrintable(tree.folder) << " (" << tree.bytes / kMiB << " MiB)" << std::endl;
    QByteArray block(int(kMiB), Qt::Uninitialized);
    std::mt19937_64 random(7);
    for (qsizetype at = 0; at + 8 <= block.size(); at += 8) {
        const quint64 word = random();
        std::memcpy(block.data() + at, &word, 8);
    }
    // The archive markers of the list's base archives: the run goes straight to the files.
    tree.list = "[Main]\nsize = 1\nhash = x\ndownload = http://127.0.0.1:9/m.zip\n"
                "[Pack]\nsize = 1\nhash = x\ndownload = http://127.0.0.1:9/p.zip\n[Files]\n";
    for (const char *marker : {"BGM/xmas.mp3", "granny2.dll", "pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk"}) {
        QDir().mkpath(QFileInfo(tree.folder + QLatin1String(marker)).path());
        QFile file(tree.folder + QLatin1String(marker));
        if (!file.open(QIODevice::WriteOnly) || file.write("marker") != 6)
            return {};
    }
    int serial = 0;
    for (const TreeFile &entry : files) {
        const QString path = tree.folder + entry.name;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        StreamDigest digest;
        const auto write = [&](QByteArrayView piece) {
            digest.addData(piece);
            return file.write(piece.data(), piece.size()) == piece.size();
        };
        // No two files alike: each starts with its own number, then the block from an offset of its own.
        const QByteArray head = QByteArray::number(++serial).leftJustified(16, ' ');
        const QByteArrayView first = QByteArrayView(head).first(std::min<qint64>(entry.bytes, head.size()));
        if (!write(first))
            return {};
        qint64 left = entry.bytes - first.size();
        for (qint64 offset = serial % 4096; left > 0; offset = 0) {
            const QByteArrayView piece = QByteArrayView(block).sliced(offset, std::min(left, block.size() - offset));
            if (!write(piece))
                return {};
            left -= piece.size();
        }
        tree.list += entry.name.toUtf8() + " = " + QByteArray::number(entry.bytes) + ' ' + digest.finishHex() + '\n';
    }
    if (!stored.open(QIODevice::WriteOnly) || stored.write(tree.list) != tree.list.size())
        return {};
    return tree;
}

const Tree &tree()
{
    static const Tree made = makeTree();
    return made;
}

double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// find | xargs -P md5sum over the tree, its output thrown away (largestFirst:
// the files sorted by size, the largest first, as the verification reads
// them); false when it failed.
bool xargsMd5sum(int perCall, bool largestFirst = false)
{
    const QString files = largestFirst
                              ? QStringLiteral("find \"$0\" -type f -printf '%s\\t%p\\0' | sort -z -rn | cut -z -f2-")
                              : QStringLiteral("find \"$0\" -type f -print0");
    QProcess shell;
    shell.start(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("%1 | xargs -0 -P%2 -n %3 md5sum > /dev/null")
                                           .arg(files)
                                           .arg(std::thread::hardware_concurrency())
                                           .arg(perCall),
                 tree().folder});
    return shell.waitForFinished(-1) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

// Before either side is timed, the tree is in the page cache.
bool warmed()
{
    static const bool once = !tree().list.isEmpty() && xargsMd5sum(1);
    return once;
}

void BM_VerifyRun(benchmark::State &state)
{
    if (!warmed()) {
        state.SkipWithError("cannot write or read the tree");
        return;
    }
    LoopbackServer http;
    http.setRoute("/pl.txt", Route{200, tree().list});
    const RunContext context{http.start(), tree().folder, QStringLiteral("patcher.exe"), RunMode::Verify};
    double verifySeconds = 0;
    double cpuSeconds = 0;
    bool nothingFetched = true;
    for (auto _ : state) {
        Downloader worker(context);
        worker.listPublicKey.clear();  // the served list is unsigned, whatever the build's key
        QString lastLine;
        qint64 verifiedMs = -1;
        QElapsedTimer timer;
        QObject::connect(&worker, &Downloader::updateText, &worker, [&](const QString &line) { lastLine = line; },
                         Qt::DirectConnection);
        QObject::connect(&worker, &Downloader::updateSummary, &worker, [&](const QString &line) {
            if (verifiedMs < 0 && line.startsWith(QStringLiteral("Verificare fisiere")))
                verifiedMs = timer.elapsed();
        }, Qt::DirectConnection);
        const double cpuBefore = processCpuSeconds();
        timer.start();
        worker.start();
        worker.wait();
        cpuSeconds += processCpuSeconds() - cpuBefore;
        verifySeconds += double(verifiedMs) / 1000;
        nothingFetched = nothingFetched && lastLine == QStringLiteral("Nimic de reparat");
    }
    if (!nothingFetched)
        state.SkipWithError("the verification did not end with \"Nimic de reparat\"");
    const double runs = double(state.iterations());
    state.counters["verify_s"] = verifySeconds / runs;
    state.counters["GB/s"] = double(tree().bytes) / 1e9 / (verifySeconds / runs);
    state.counters["cpu_s"] = cpuSeconds / runs;
    state.counters["files"] = tree().files;
    state.SetBytesProcessed(state.iterations() * tree().bytes);
}
BENCHMARK(BM_VerifyRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The anchor, one file per md5sum and a few per md5sum: xargs's default of as
// many as fit one command line would leave the work to one core.
void BM_XargsMd5sum(benchmark::State &state)
{
    if (!warmed()) {
        state.SkipWithError("cannot write or read the tree");
        return;
    }
    const double cpuBefore = childrenCpuSeconds();
    for (auto _ : state) {
        if (!xargsMd5sum(int(state.range(0)))) {
            state.SkipWithError("find | xargs md5sum failed");
            break;
        }
    }
    state.counters["cpu_s"] = (childrenCpuSeconds() - cpuBefore) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * tree().bytes);
}
BENCHMARK(BM_XargsMd5sum)->ArgName("n")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same, one file per md5sum, in the verification's order: what is left
// of the difference is the hashing's and the run's own.
void BM_XargsMd5sumLargestFirst(benchmark::State &state)
{
    if (!warmed()) {
        state.SkipWithError("cannot write or read the tree");
        return;
    }
    const double cpuBefore = childrenCpuSeconds();
    for (auto _ : state) {
        if (!xargsMd5sum(1, true)) {
            state.SkipWithError("find | sort | xargs md5sum failed");
            break;
        }
    }
    state.counters["cpu_s"] = (childrenCpuSeconds() - cpuBefore) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * tree().bytes);
}
BENCHMARK(BM_XargsMd5sumLargestFirst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runWithAnchors(argc, argv,
                          {{"BM_VerifyRun", "BM_XargsMd5sum/n:1"}, {"BM_VerifyRun", "BM_XargsMd5sum/n:16"},
                           {"BM_VerifyRun", "BM_XargsMd5sumLargestFirst"}});
}
