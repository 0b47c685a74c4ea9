// Reading a large patch list and taking its [Files] section. The reader must
// stay linear in the number of entries, also when keys repeat (each repeat
// replaces a value in place through a hash look-up). Python's configparser,
// whose rules the list follows, reads the same lists in the same run; the
// ratios of the wall times close the output.
#include "anchorratio.h"
#include "patchlist.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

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

// Reads the list with configparser, keys kept as written and repeats allowed
// (the last value wins), takes [Files] with its values expanded, and prints the
// seconds that took (the interpreter's start left out) and the entry count.
const char kConfigParserRead[] = R"(
import configparser, sys, time
text = open(sys.argv[1], encoding="utf-8", newline="").read()
start = time.perf_counter()
parser = configparser.ConfigParser(strict=False)
parser.optionxform = str
parser.read_string(text)
files = parser.items("Files")
print(time.perf_counter() - start, len(files))
)";

void readWithConfigParser(benchmark::State &state, const QByteArray &list)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pl.txt"));
    QFile file(path);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(list) != list.size()) {
        state.SkipWithError("cannot write the list");
        return;
    }
    file.close();
    const qsizetype ourCount = qsizetype(PatchList::read(list).section(QStringLiteral("Files")).size());
    for (auto _ : state) {
        QProcess python;
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kConfigParserRead), path});
        if (!python.waitForFinished(-1) || python.exitCode() != 0) {
            state.SkipWithError("python3 could not read the list");
            break;
        }
        const QList<QByteArray> answer = python.readAllStandardOutput().trimmed().split(' ');
        if (answer.size() != 2 || answer[1].toLongLong() != ourCount) {
            state.SkipWithError("configparser took another number of [Files] entries than ours");
            break;
        }
        state.SetIterationTime(answer[0].toDouble());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ConfigParserDistinctEntries(benchmark::State &state)
{
    const int entries = int(state.range(0));
    readWithConfigParser(state, generatedList(entries, entries));
}

void BM_ConfigParserRepeatedKeys(benchmark::State &state)
{
    const int entries = int(state.range(0));
    readWithConfigParser(state, generatedList(entries, 100));
}

} // namespace

BENCHMARK(BM_ReadDistinctEntries)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRepeatedKeys)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigParserDistinctEntries)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ConfigParserRepeatedKeys)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char **argv)
{
    return runWithAnchors(argc, argv,
                          {{"BM_ReadDistinctEntries/10000", "BM_ConfigParserDistinctEntries/10000"},
                           {"BM_ReadDistinctEntries/100000", "BM_ConfigParserDistinctEntries/100000"},
                           {"BM_ReadRepeatedKeys/10000", "BM_ConfigParserRepeatedKeys/10000"},
                           {"BM_ReadRepeatedKeys/100000", "BM_ConfigParserRepeatedKeys/100000"}});
}
