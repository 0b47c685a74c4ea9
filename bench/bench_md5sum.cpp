// md5sum over one large file (and MD5 with SHA-256 from the same read, as the
// check pass reads a file the list gives a SHA-256 for), next to coreutils'
// md5sum on the same file in
// the same run (which must print the same digest); the ratio of the two wall
// times closes the output. The file is generated once in the temporary folder
// and kept, so the page cache serves both programs alike.
#include "anchorratio.h"
#include "sum.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

namespace {

constexpr qint64 kLargeFileBytes = qint64(1) << 30;

// A 1 GiB file of pseudo-random bytes; PATCHER_BENCH_FILE overrides the path.
QString largeFile()
{
    const char *fromEnv = std::getenv("PATCHER_BENCH_FILE");
    const QString path = fromEnv ? QString::fromLocal8Bit(fromEnv)
                                 : QDir::tempPath() + QStringLiteral("/patcher-bench-1gib.bin");
    if (QFileInfo(path).size() == kLargeFileBytes)
        return path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    std::mt19937_64 random(42);
    std::vector<quint64> block(1 << 17);  // 1 MiB
    for (qint64 written = 0; written < kLargeFileBytes; written += qint64(block.size() * sizeof(quint64))) {
        for (quint64 &word : block)
            word = random();
        file.write(reinterpret_cast<const char *>(block.data()), qint64(block.size() * sizeof(quint64)));
    }
    return path;
}

void BM_Md5sumLargeFile(benchmark::State &state)
{
    const QString path = largeFile();
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the large file");
        return;
    }
    std::cerr << "file: " << path.toStdString() << std::endl;
    md5sum(path);  // warm the page cache
    for (auto _ : state)
        benchmark::DoNotOptimize(md5sum(path));
    state.SetBytesProcessed(state.iterations() * kLargeFileBytes);
}
BENCHMARK(BM_Md5sumLargeFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The check pass's read where the list gives a SHA-256: both digests from one
// read of the file.
void BM_Md5AndSha256LargeFile(benchmark::State &state)
{
    const QString path = largeFile();
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the large file");
        return;
    }
    md5sum(path);  // warm the page cache
    for (auto _ : state)
        benchmark::DoNotOptimize(fileDigests(path, true));
    state.SetBytesProcessed(state.iterations() * kLargeFileBytes);
}
BENCHMARK(BM_Md5AndSha256LargeFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CoreutilsMd5sum(benchmark::State &state)
{
    const QString path = largeFile();
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the large file");
        return;
    }
    const Digest ours = md5sum(path);  // also warms the page cache
    for (auto _ : state) {
        QProcess coreutils;
        coreutils.start(QStringLiteral("md5sum"), {path});
        if (!coreutils.waitForFinished(-1) || coreutils.exitCode() != 0) {
            state.SkipWithError("md5sum failed (coreutils installed?)");
            break;
        }
        const QString theirs = QString::fromLatin1(coreutils.readAllStandardOutput().left(32));
        if (!ours || theirs != *ours) {
            state.SkipWithError("md5sum printed another digest than ours");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kLargeFileBytes);
}
BENCHMARK(BM_CoreutilsMd5sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return runWithAnchors(argc, argv, {{"BM_Md5sumLargeFile", "BM_CoreutilsMd5sum"}});
}
