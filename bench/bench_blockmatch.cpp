// The CPU side of a delta fetch over a 200 MiB pack with 1 MiB changed and
// 4 KiB inserted (the figures of the zsync comparison): summing the new file
// into a control file, matching the old copy against it, and assembling the
// new file with its MD5 and SHA-1. Reads from memory, so disk speed is left out.
#include "blockmatch.h"
#include "controlfile.h"
#include "deltaassembly.h"

#include <QBuffer>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype kSize = 200 << 20;

struct Files {
    QByteArray oldBytes, newBytes;
    ControlFile control;
};

const Files &files()
{
    static const Files f = [] {
        Files made;
        made.oldBytes.resize(kSize);
        QRandomGenerator generator(17);
        generator.fillRange(reinterpret_cast<quint32 *>(made.oldBytes.data()), kSize / 4);
        made.newBytes = made.oldBytes;
        made.newBytes.replace(kSize / 2, 1 << 20, made.oldBytes.mid(1000, 1 << 20));
        made.newBytes.insert(kSize / 4, made.oldBytes.mid(77, 4096));
        QBuffer in(&made.newBytes);
        in.open(QIODevice::ReadOnly);
        made.control = makeControlFile(in, made.newBytes.size());
        return made;
    }();
    return f;
}

void BM_MakeControlFile(benchmark::State &state)
{
    const Files &f = files();
    for (auto _ : state) {
        QBuffer in(const_cast<QByteArray *>(&f.newBytes));
        in.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(makeControlFile(in, f.newBytes.size()));
    }
    state.SetBytesProcessed(state.iterations() * f.newBytes.size());
}

void BM_FindLocalBlocks(benchmark::State &state)
{
    const Files &f = files();
    qint64 missing = 0;
    for (auto _ : state) {
        QBuffer in(const_cast<QByteArray *>(&f.oldBytes));
        in.open(QIODevice::ReadOnly);
        const BlockSources sources = findLocalBlocks(in, f.control);
        missing = totalSize(missingRanges(sources, f.control.blockSize, f.control.length));
    }
    state.counters["missing_bytes"] = double(missing);
    state.SetBytesProcessed(state.iterations() * f.oldBytes.size());
}

void BM_Assemble(benchmark::State &state)
{
    const Files &f = files();
    QBuffer in(const_cast<QByteArray *>(&f.oldBytes));
    in.open(QIODevice::ReadOnly);
    const BlockSources sources = findLocalBlocks(in, f.control);
    const QList<ByteRange> missing = missingRanges(sources, f.control.blockSize, f.control.length);
    for (auto _ : state) {
        QByteArray result;
        result.reserve(f.newBytes.size());
        QBuffer out(&result);
        out.open(QIODevice::WriteOnly);
        DeltaAssembly assembly(in, out, f.control, sources);
        for (const ByteRange &r : missing)
            assembly.write(r.first, QByteArrayView(f.newBytes).sliced(r.first, r.size()));
        if (!assembly.finish() || assembly.sha1Hex() != f.control.sha1)
            state.SkipWithError("assembly failed");
    }
    state.SetBytesProcessed(state.iterations() * f.newBytes.size());
}

} // namespace

BENCHMARK(BM_MakeControlFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FindLocalBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
