// Unpacking a base archive with extractArchive, next to Debian's "unzip -o -q"
// followed by "sync" on the same file into the same kind of fresh folder, so
// both pay for getting the members onto stable storage. Both are timed in
// wall-clock time (unzip and sync run as child processes); dirty pages left by
// preparing the folder are written out before the clock starts. Afterwards the
// two output folders of each archive must hold the same files with the same
// bytes.
//
// Two archives, each made once below the temp folder and kept for later runs
// (set PATCHER_BENCH_DIR to put them elsewhere):
// - large: about 300 MB in 600 members of 512 KiB, half text-like and
//   compressible, half incompressible, a few stored;
// - small: 4,000 members of 1 to 32 KiB (about 66 MB), the same mix, where
//   the cost per member (creating, flushing, renaming) dominates.
#include "archive.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <zip.h>

static const QString kOwnName = QStringLiteral("patcher.exe");

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct ArchiveShape {
    const char *name;
    int members;
    // Length of member i.
    qsizetype (*memberBytes)(int i);
};

const ArchiveShape kLarge{"large", 600, [](int) { return qsizetype(512 * 1024); }};
const ArchiveShape kSmall{"small", 4000, [](int i) { return qsizetype(1024 + (i * 7919) % (31 * 1024)); }};

qint64 totalBytes(const ArchiveShape &shape)
{
    qint64 total = 0;
    for (int i = 0; i < shape.members; ++i)
        total += shape.memberBytes(i);
    return total;
}

QString benchFolder()
{
    const QByteArray chosen = qgetenv("PATCHER_BENCH_DIR");
    return chosen.isEmpty() ? QDir::temp().filePath(QStringLiteral("patcher-bench-archive"))
                            : QString::fromLocal8Bit(chosen);
}

// Incompressible bytes from a small linear congruential generator.
QByteArray noise(qsizetype length, quint32 seed)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

// Text-like bytes: numbered lines from a small vocabulary, deflating ~4:1.
QByteArray text(qsizetype length, quint32 seed)
{
    static const char *const words[] = {"zone ", "pack ", "client ", "terrain ", "texture ",
                                        "monster ", "sound ", "effect ", "map ", "index "};
    QByteArray bytes;
    bytes.reserve(length + 64);
    while (bytes.size() < length) {
        seed = seed * 1664525u + 1013904223u;
        bytes += words[(seed >> 16) % 10];
        if ((seed >> 8) % 7 == 0)
            bytes += QByteArray::number(seed % 100000) + '\n';
    }
    bytes.truncate(length);
    return bytes;
}

QString makeArchiveOnce(const ArchiveShape &shape)
{
    const QString folder = benchFolder();
    // The large archive keeps the name it had before there were two.
    const QString zipPath = folder + (&shape == &kLarge ? QStringLiteral("/bench.zip")
                                                        : QStringLiteral("/bench-%1.zip").arg(QLatin1String(shape.name)));
    if (QFileInfo::exists(zipPath))
        return zipPath;
    QDir().mkpath(folder);
    const QString building = zipPath + QStringLiteral(".new");
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(building).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        std::abort();
    std::vector<QByteArray> contents;  // libzip reads the buffers only in zip_close
    contents.reserve(shape.members);
    for (int i = 0; i < shape.members; ++i) {
        const bool compressible = i % 2 == 0;
        const qsizetype length = shape.memberBytes(i);
        contents.push_back(compressible ? text(length, quint32(i)) : noise(length, quint32(i)));
        const QByteArray name = QStringLiteral("data/%1/file%2.bin").arg(i % 16).arg(i).toUtf8();
        zip_source_t *source = zip_source_buffer(archive, contents.back().constData(), contents.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            std::abort();
        zip_set_file_compression(archive, zip_uint64_t(index), i % 10 == 1 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(archive) != 0)
        std::abort();
    QFile::rename(building, zipPath);
    return zipPath;
}

// Output folder of one side ("extract" or "unzip") for one archive.
QString outputFolder(const char *side, const ArchiveShape &shape)
{
    return benchFolder() + QStringLiteral("/out-%1-%2").arg(QLatin1String(side), QLatin1String(shape.name));
}

QString freshOutput(const char *side, const ArchiveShape &shape)
{
    const QString out = outputFolder(side, shape);
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    // The previous round's members, written out now rather than on the clock.
    QProcess::execute(QStringLiteral("sync"), {});
    return out;
}

void reportBytes(benchmark::State &state, const ArchiveShape &shape)
{
    state.SetBytesProcessed(state.iterations() * totalBytes(shape));
    state.counters["members"] = shape.members;
}

void BM_extractArchive(benchmark::State &state, const ArchiveShape &shape)
{
    const QString zipPath = makeArchiveOnce(shape);
    for (auto _ : state) {
        state.PauseTiming();
        const QString out = freshOutput("extract", shape);
        state.ResumeTiming();
        extractArchive(zipPath, out, kOwnName, [](const QString &name) { benchmark::DoNotOptimize(name.size()); });
    }
    reportBytes(state, shape);
}

void BM_unzipThenSync(benchmark::State &state, const ArchiveShape &shape)
{
    const QString zipPath = makeArchiveOnce(shape);
    for (auto _ : state) {
        state.PauseTiming();
        const QString out = freshOutput("unzip", shape);
        state.ResumeTiming();
        const int status = QProcess::execute(QStringLiteral("unzip"),
                                             {QStringLiteral("-o"), QStringLiteral("-q"), zipPath,
                                              QStringLiteral("-d"), out});
        if (status != 0 || QProcess::execute(QStringLiteral("sync"), {}) != 0) {
            state.SkipWithError("unzip or sync failed (is Debian's unzip installed?)");
            break;
        }
    }
    reportBytes(state, shape);
}

// Relative paths of the files below folder, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
}

bool sameBytes(const QString &a, const QString &b)
{
    QFile first(a), second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    while (!first.atEnd()) {
        if (first.read(1 << 20) != second.read(1 << 20))
            return false;
    }
    return true;
}

// The last outputs of both benchmarks for one archive: the same names, the
// same bytes.
int compareOutputs(const ArchiveShape &shape)
{
    const QString ours = outputFolder("extract", shape);
    const QString theirs = outputFolder("unzip", shape);
    if (!QFileInfo::exists(ours) || !QFileInfo::exists(theirs))
        return 0;  // one of them did not run
    const QStringList names = filesBelow(ours);
    if (names != filesBelow(theirs)) {
        std::printf("outputs differ: %s and %s hold other files\n", qPrintable(ours), qPrintable(theirs));
        return 1;
    }
    for (const QString &name : names) {
        if (!sameBytes(ours + u'/' + name, theirs + u'/' + name)) {
            std::printf("outputs differ: %s\n", qPrintable(name));
            return 1;
        }
    }
    std::printf("outputs: the same %lld files in %s and %s\n", qlonglong(names.size()), qPrintable(ours),
                qPrintable(theirs));
    return 0;
}

} // namespace

BENCHMARK_CAPTURE(BM_extractArchive, large, kLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(BM_unzipThenSync, large, kLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(BM_extractArchive, small, kSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(BM_unzipThenSync, small, kSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both archives compared, each whether or not the other differs.
    const int large = compareOutputs(kLarge);
    const int small = compareOutputs(kSmall);
    return large | small;
}
