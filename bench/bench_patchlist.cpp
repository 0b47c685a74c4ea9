// Reading a large patch list and taking its [Files] section. The reader must
// stay linear in the number of entries, also when keys repeat (each repeat
// replaces a value in place through a hash look-up).
#include "patchlist.h"

#include <benchmark/benchmark.h>

namespace {

// [Main], [Pack] and `entries` [Files] lines over `distinctKeys` names, so
// every name is written entries / distinctKeys times.
QByteArray generatedList(int entries, int distinctKeys)
{
    QByteArray list = "# generated\n[Main]\nsize=1\nhash=00\ndownload=ftp://127.0.0.1/main.zip\n"
                      "[Pack]\nsize=1\nhash=00\ndownload=ftp://127.0.0.1/pack.zip\n[Files]\n";
    list.reserve(list.size() + qsizetype(entries) * 64);
    for (int i = 0; i < entries; ++i) {
        list += "pack/file" + QByteArray::number(i % distinctKeys) + ".epk=" + QByteArray::number(1000 + i)
              + " 0123456789abcdef0123456789abcdef\r\n";
    }
    return list;
}

void readAndTakeFiles(benchmark::State &state, const QByteArray &list)
{
    for (auto _ : state) {
        const PatchList patchList = PatchList::read(list);
        Section files = patchList.section(QStringLiteral("Files"));
        benchmark::DoNotOptimize(files.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadDistinctEntries(benchmark::State &state)
{
    const int entries = int(state.range(0));
    readAndTakeFiles(state, generatedList(entries, entries));
}

void BM_ReadRepeatedKeys(benchmark::State &state)
{
    const int entries = int(state.range(0));
    readAndTakeFiles(state, generatedList(entries, 100));
}

} // namespace

BENCHMARK(BM_ReadDistinctEntries)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRepeatedKeys)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
