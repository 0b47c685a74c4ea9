// Unpacking a large base archive with extractArchive, next to Debian's
// "unzip -o -q" on the same file into the same kind of fresh folder. Both are
// timed in wall-clock time (unzip runs as a child process); afterwards the two
// output folders must hold the same files with the same bytes.
//
// The archive (about 300 MB in 600 members, half text-like and compressible,
// half incompressible, a few stored) is made once below the temp folder and kept
// for later runs; set PATCHER_BENCH_DIR to put it elsewhere.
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

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kMembers = 600;
constexpr qsizetype kMemberBytes = 512 * 1024;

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

QString makeArchiveOnce()
{
    const QString folder = benchFolder();
    const QString zipPath = folder + QStringLiteral("/bench.zip");
    if (QFileInfo::exists(zipPath))
        return zipPath;
    QDir().mkpath(folder);
    const QString building = zipPath + QStringLiteral(".new");
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(building).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        std::abort();
    std::vector<QByteArray> contents;  // libzip reads the buffers only in zip_close
    contents.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i) {
        const bool compressible = i % 2 == 0;
        contents.push_back(compressible ? text(kMemberBytes, quint32(i)) : noise(kMemberBytes, quint32(i)));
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

QString freshOutput(const QString &name)
{
    const QString out = benchFolder() + u'/' + name;
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    return out;
}

void reportBytes(benchmark::State &state)
{
    state.SetBytesProcessed(state.iterations() * qint64(kMembers) * kMemberBytes);
}

void BM_extractArchive(benchmark::State &state)
{
    const QString zipPath = makeArchiveOnce();
    for (auto _ : state) {
        state.PauseTiming();
        const QString out = freshOutput(QStringLiteral("out-extract"));
        state.ResumeTiming();
        extractArchive(zipPath, out, [](const QString &name) { benchmark::DoNotOptimize(name.size()); });
    }
    reportBytes(state);
}

void BM_unzip(benchmark::State &state)
{
    const QString zipPath = makeArchiveOnce();
    for (auto _ : state) {
        state.PauseTiming();
        const QString out = freshOutput(QStringLiteral("out-unzip"));
        state.ResumeTiming();
        const int status = QProcess::execute(QStringLiteral("unzip"),
                                             {QStringLiteral("-o"), QStringLiteral("-q"), zipPath,
                                              QStringLiteral("-d"), out});
        if (status != 0) {
            state.SkipWithError("unzip failed (is Debian's unzip installed?)");
            break;
        }
    }
    reportBytes(state);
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

// The last outputs of both benchmarks: the same names, the same bytes.
int compareOutputs()
{
    const QString ours = benchFolder() + QStringLiteral("/out-extract");
    const QString theirs = benchFolder() + QStringLiteral("/out-unzip");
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

BENCHMARK(BM_extractArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareOutputs();
}
