// md5sum over one large file, to compare with coreutils' md5sum on the same
// file (run `md5sum` on the path printed below). The file is generated once in
// the temporary folder and kept, so the page cache serves both programs alike.
#include "sum.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

} // namespace

BENCHMARK_MAIN();
