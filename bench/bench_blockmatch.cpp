// The CPU side of a delta fetch over a 200 MiB pack with 1 MiB changed and
// 4 KiB inserted (the figures of the zsync comparison): summing the new file
// into a control file, matching the old copy against it, and assembling the
// new file with its MD5 and SHA-1. Reads from memory, so disk speed is left out.
#include "blockmatch.h"
#include "controlfile.h"
#include "deltaassembly.h"

#include <QBuffer>
#include <QRandomGenerator>

#include <algorithm>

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

// The matcher's worst case: a local copy of zeros (the rolling sum of a zero
// block is 0 at every position) against a control file of a 256 MiB file
// whose blocks all have that rolling sum and different MD4s, crafted; and an
// ordinary control file against the same copy and against a copy it matches.
// The argument is the local copy's size in KiB.
constexpr qint64 kControlLength = qint64(256) << 20;

ControlFile oneRollingSumControl()
{
    ControlFile control;
    control.blockSize = defaultBlockSize(kControlLength);
    control.length = kControlLength;
    control.hashLengths = defaultHashLengths(control.length, control.blockSize);
    control.blockSums.resize(control.blockCount() * control.recordBytes());
    QRandomGenerator generator(23);
    for (qint64 block = 0; block < control.blockCount(); ++block) {
        char *record = control.blockSums.data() + block * control.recordBytes();
        std::fill_n(record, control.hashLengths.rsumBytes, 0);
        for (int i = 0; i < control.hashLengths.checksumBytes; ++i)
            record[control.hashLengths.rsumBytes + i] = char(generator.bounded(256));
    }
    return control;
}

void scanLocalCopy(benchmark::State &state, const QByteArray &local, const ControlFile &control)
{
    qint64 found = 0;
    for (auto _ : state) {
        QBuffer in(const_cast<QByteArray *>(&local));
        in.open(QIODevice::ReadOnly);
        try {
            const BlockSources sources = findLocalBlocks(in, control);
            found = std::count_if(sources.begin(), sources.end(), [](qint64 s) { return s != kBlockMissing; });
            state.counters["refused"] = 0;
        } catch (const std::exception &) {
            state.counters["refused"] = 1;
        }
    }
    state.counters["blocks_found"] = double(found);
    state.SetBytesProcessed(state.iterations() * local.size());
}

void BM_ScanZeros_OneRollingSum(benchmark::State &state)
{
    static const ControlFile control = oneRollingSumControl();
    scanLocalCopy(state, QByteArray(qsizetype(state.range(0)) << 10, '\0'), control);
}

const ControlFile &ordinaryControl()
{
    static const ControlFile control = [] {
        QByteArray bytes(kControlLength, Qt::Uninitialized);
        QRandomGenerator(29).fillRange(reinterpret_cast<quint32 *>(bytes.data()), kControlLength / 4);
        bytes.replace(kControlLength / 2, 1 << 20, QByteArray(1 << 20, 'x'));
        QBuffer in(&bytes);
        in.open(QIODevice::ReadOnly);
        return makeControlFile(in, bytes.size());
    }();
    return control;
}

void BM_ScanZeros_Ordinary(benchmark::State &state)
{
    scanLocalCopy(state, QByteArray(qsizetype(state.range(0)) << 10, '\0'), ordinaryControl());
}

void BM_ScanOldCopy_Ordinary(benchmark::State &state)
{
    QByteArray local(qsizetype(state.range(0)) << 10, Qt::Uninitialized);
    QRandomGenerator(29).fillRange(reinterpret_cast<quint32 *>(local.data()), local.size() / 4);
    scanLocalCopy(state, local, ordinaryControl());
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
BENCHMARK(BM_ScanOldCopy_Ordinary)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(256 << 10);
BENCHMARK(BM_ScanZeros_Ordinary)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(256 << 10);
// 64 KiB: small enough to time the one-sum case on a matcher that tries every
// block at every position (about 65,000 blocks per byte).
BENCHMARK(BM_ScanZeros_OneRollingSum)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(64)->Arg(256 << 10);
BENCHMARK_MAIN();
