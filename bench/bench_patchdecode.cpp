// Peak memory of patching a large pack: an old file of N MiB (argument,
// default 1024) and a new one with changes spread over it, the patch made by
// the `zstd` program (--patch-from), then decoded the launcher's way: old
// file and partial file mapped, the frame fed in 1 MiB pieces, the pages
// behind the decoder released (residentpages.h). Prints the time and the
// process's peak resident memory (VmHWM) and anonymous memory (RssAnon): the
// mapped files' pages count in the first, not in the second.
// Usage: bench_patchdecode [MiB] [scratch folder] [release step in MiB, 0: none; default: the launcher's]
#include "residentpages.h"
#include "zstdpatch.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

namespace {

QByteArray statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed();
    }
    return "?";
}

bool writeRelease(const QString &path, qint64 mib, bool changed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 random(1);
    std::mt19937_64 changes(2);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < mib; ++i) {
        for (qsizetype at = 0; at < block.size(); at += 8) {
            const quint64 word = random();
            memcpy(block.data() + at, &word, 8);
        }
        // Every 16th MiB changes a few KB in the new release.
        if (changed && i % 16 == 5) {
            for (int at = 0; at < 4096; at += 8) {
                const quint64 word = changes();
                memcpy(block.data() + 1000 + at, &word, 8);
            }
        }
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    ReleaseSpacing spacing;
    if (argc > 3)
        spacing.step = spacing.lag = QByteArray(argv[3]).toLongLong() << 20;
    QTemporaryDir scratch(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/patchdecode-XXXXXX")
                                   : QString());
    const QString oldPath = scratch.filePath(QStringLiteral("old.epk"));
    const QString newPath = scratch.filePath(QStringLiteral("new.epk"));
    const QString framePath = scratch.filePath(QStringLiteral("frame.zst"));
    if (!scratch.isValid() || !writeRelease(oldPath, mib, false) || !writeRelease(newPath, mib, true))
        return std::fprintf(stderr, "cannot write the releases\n"), 1;
    QProcess zstd;
    zstd.start(QStringLiteral("zstd"), {"-q", "-f", "-1", "--long=31", "--memory=2048MB",
                                        QStringLiteral("--patch-from=") + oldPath, newPath, "-o", framePath});
    if (!zstd.waitForFinished(-1) || zstd.exitCode() != 0)
        return std::fprintf(stderr, "zstd: %s\n", zstd.readAllStandardError().constData()), 1;
    const QByteArray wantedMd5 = [&] {
        QFile file(newPath);
        QCryptographicHash md5(QCryptographicHash::Md5);
        file.open(QIODevice::ReadOnly);
        md5.addData(&file);
        return md5.result();
    }();
    QFile::remove(newPath);

    const QByteArray before = statusField("VmHWM:");
    QElapsedTimer timer;
    timer.start();
    QFile old(oldPath), frame(framePath), partial(scratch.filePath(QStringLiteral("new.epk.part")));
    if (!old.open(QIODevice::ReadOnly) || !frame.open(QIODevice::ReadOnly)
        || !partial.open(QIODevice::ReadWrite | QIODevice::Truncate) || !partial.resize(mib << 20))
        return std::fprintf(stderr, "cannot open the files\n"), 1;
    const uchar *reference = old.map(0, old.size());
    uchar *output = partial.map(0, partial.size());
    PatchDecoder decoder(QByteArrayView(reference, old.size()), output, partial.size());
    ResidentPass pass(spacing);
    pass.addRegion(output, partial.size());
    pass.addRegion(reference, old.size());
    QCryptographicHash md5(QCryptographicHash::Md5);
    while (!frame.atEnd()) {
        const bool fed = decoder.feed(frame.read(1 << 20), [&](qint64 from, qint64 to) {
            md5.addData(QByteArrayView(output + from, to - from));
            pass.advance(to);
        });
        if (!fed)
            return std::fprintf(stderr, "decode: %s\n", qPrintable(decoder.problem())), 1;
    }
    if (!decoder.isComplete() || md5.result() != wantedMd5)
        return std::fprintf(stderr, "the patched file does not match\n"), 1;
    std::printf("patched %lld MiB from a %lld-byte patch in %.2f s, pages released every %lld MiB; VmHWM before %s, "
                "after %s; RssAnon %s\n",
                qlonglong(mib), qlonglong(frame.size()), double(timer.elapsed()) / 1000,
                qlonglong(spacing.step >> 20), before.constData(),
                statusField("VmHWM:").constData(), statusField("RssAnon:").constData());
    return 0;
}
