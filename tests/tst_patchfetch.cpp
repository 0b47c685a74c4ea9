// zstd patches and compressed copies: the choice of the cheapest way per
// file; frames of the reference `zstd` decoded by the launcher's decoder;
// whole update runs against a loopback server where the player holds the
// previous release (only the patch travels), where a patch is damaged,
// missing or made from another version (the next way, nothing wrong in
// place), a run killed while a patch is decoded (the next one converges);
// the list fetched gzip-compressed, a gzip bomb refused, and a patch day as
// `patchlist` writes it, signed, served by nginx with gzip_static. A patch
// decoded between mapped files keeps little of them resident.
#include "archivemember.h"
#include "downloader.h"
#include "host.h"
#include "loopbacknginx.h"
#include "loopbackserver.h"
#include "patchfetch.h"
#include "patchsection.h"
#include "residentpages.h"
#include "state.h"
#include "testfiles.h"
#include "testzip.h"
#include "workerrun.h"
#include "zstdpatch.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <memory>

namespace {

const QString kLibrary = QStringLiteral("lib/game.dll");
const QString kPack = QStringLiteral("pack/big.epk");
constexpr char kArchiveSections[] =
    "[Main]\nsize = 10\nhash = 00000000000000000000000000000000\ndownload = http://127.0.0.1:9/main.zip\n"
    "[Pack]\nsize = 10\nhash = 00000000000000000000000000000000\ndownload = http://127.0.0.1:9/pack.zip\n";

// Text-like bytes: compressible, as most of a client is.
QByteArray textBytes(qsizetype length, int seed)
{
    QByteArray bytes;
    int line = seed;
    while (bytes.size() < length)
        bytes += "item " + QByteArray::number(line++ * 7919 % 100003) + " = value of seed " + QByteArray::number(seed)
            + '\n';
    return bytes.left(length);
}

QByteArray oldRelease() { return patternBytes(2 * 1024 * 1024 + 17, 21); }

// The next release: a region changed, bytes inserted, a region removed.
QByteArray newRelease()
{
    return oldRelease().replace(900000, 5000, patternBytes(5000, 22)).insert(1500001, "inserted bytes")
        .remove(100003, 3000);
}

QByteArray frameOf(const QByteArray &reference, const QByteArray &source)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    if (encodePatch(reference, source, out, {3}))
        return {};
    return out.data();
}

PatchOffer offerFor(const QByteArray &frame, const QByteArray &from)
{
    return {from.isNull() ? QString() : md5Hex(from), frame.size(), md5Hex(frame),
            QString::fromLatin1(QCryptographicHash::hash(frame, QCryptographicHash::Sha256).toHex())};
}

// What PatchDecoder makes of frame into a buffer of length bytes; empty when
// it refuses (problem says why).
QByteArray decoded(const QByteArray &reference, const QByteArray &frame, qint64 length, QString &problem)
{
    QByteArray output(length, '\0');
    PatchDecoder decoder(reference, reinterpret_cast<uchar *>(output.data()), length);
    // Fed in pieces, as a transfer hands them over.
    for (qsizetype at = 0; at < frame.size(); at += 1000) {
        if (!decoder.feed(QByteArrayView(frame).sliced(at, std::min<qsizetype>(1000, frame.size() - at))))
            break;
    }
    problem = decoder.problem();
    return decoder.isComplete() ? output : QByteArray();
}

QByteArray gzipped(const QByteArray &bytes)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

bool runProgram(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    const bool ended = process.waitForFinished(120000);
    if (!ended)
        process.kill();
    if (!ended || process.exitCode() != 0)
        qWarning("%s: %s", qPrintable(program), process.readAllStandardError().constData());
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

enum class Served { Good, Damaged, Missing, ListedLonger };

// The resident KiB of the mapping that starts at start (/proc/self/smaps); -1
// when there is none, or no such file (not Linux).
qint64 residentKiB(const void *start)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray head = QByteArray::number(quintptr(start), 16) + '-';
    bool inside = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        // A mapping's block starts with its address range, its fields follow
        // ("Rss:       12 kB").
        const QByteArray first = line.left(line.indexOf(' '));
        if (first.endsWith(':')) {
            if (inside && first == "Rss:")
                return line.mid(4).trimmed().split(' ').value(0).toLongLong();
        } else if (first.contains('-')) {
            inside = first.startsWith(head);
        }
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(FetchFacts)
Q_DECLARE_METATYPE(Served)

class TestPatchFetch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fetchWays_data();
    void fetchWays();
    void decodesReferenceFrames_data();
    void decodesReferenceFrames();
    void releaseBound_data();
    void releaseBound();
    void patchLevel_data();
    void patchLevel();
    void decodesBetweenMappedFilesReleasingPages();
    void patchDay_data();
    void patchDay();
    void killedPatchConverges();
    void patchDecodingToAnMd5TwinRefused();
    void compressedCopyIntoNewFolder();
    void listFetchedCompressed_data();
    void listFetchedCompressed();
    void publishedPatchDayOverNginx();

private:
    // Serves newRelease() under name with a patch from oldRelease() and a
    // compressed copy, as served says.
    void serve(const QString &name, Served patch, Served compressed);
    RunContext context() const { return {m_baseUrl, m_game, QStringLiteral("patcher.exe")}; }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<LoopbackServer> m_http;
    QString m_baseUrl;
    QString m_game;    // ends in "/"
    QString m_served;  // ends in "/"
    QString m_patches; // ends in "/"
};

void TestPatchFetch::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_root->isValid(), qPrintable(m_root->errorString()));
    m_game = m_root->filePath(QStringLiteral("game")) + u'/';
    m_served = m_root->filePath(QStringLiteral("served")) + u'/';
    m_patches = m_root->filePath(QStringLiteral("patches")) + u'/';
    QVERIFY(writeArchiveMarkers(m_game));
    QVERIFY(QDir().mkpath(m_patches));
    m_http = std::make_unique<LoopbackServer>();
    m_http->serveFolder("/client/", m_served);
    m_http->serveFolder("/patches/", m_patches);
    m_baseUrl = m_http->start();
    QVERIFY(!m_baseUrl.isEmpty());
    remoteMD5s = initialRemoteMD5s();
}

void TestPatchFetch::cleanup()
{
    m_http.reset();
    m_root.reset();
}

void TestPatchFetch::fetchWays_data()
{
    QTest::addColumn<FetchFacts>("facts");
    QTest::addColumn<QList<FetchWay>>("ways");
    QTest::addColumn<QString>("patchFrom");  // the patch chosen, by its from
    QTest::addColumn<qint64>("deltaBudget");

    const QString newMd5(32, u'a');
    const QString oldMd5(32, u'b');
    const QString otherMd5(32, u'c');
    const PatchOffer fromOld{oldMd5, 300, QString(32, u'1'), QString(64, u'1')};
    const PatchOffer fromOldSmaller{otherMd5, 200, QString(32, u'2'), QString(64, u'2')};
    const PatchOffer compressed{{}, 4000, QString(32, u'3'), QString(64, u'3')};
    const PatchOffer compressedTooLarge{{}, 10000, QString(32, u'4'), QString(64, u'4')};
    const ListedFile listed{10000, newMd5};
    using W = FetchWay;

    QTest::newRow("nothing offered: whole") << FetchFacts{listed, oldMd5, true, {}, {}} << QList<W>{W::Whole}
                                            << QString() << qint64(-1);
    QTest::newRow("patch from the local version, then the compressed copy")
        << FetchFacts{listed, oldMd5, true, {compressed, fromOld}, {}}
        << QList<W>{W::Patch, W::CompressedCopy, W::Whole} << oldMd5 << qint64(-1);
    QTest::newRow("of two patches the one from the local version")
        << FetchFacts{listed, otherMd5, true, {fromOld, fromOldSmaller}, {}} << QList<W>{W::Patch, W::Whole}
        << otherMd5 << qint64(-1);
    QTest::newRow("patch from another version: not used")
        << FetchFacts{listed, QString(32, u'd'), true, {fromOld}, {}} << QList<W>{W::Whole} << QString()
        << qint64(-1);
    QTest::newRow("no local copy: compressed copy")
        << FetchFacts{listed, std::nullopt, false, {fromOld, compressed}, {}} << QList<W>{W::CompressedCopy, W::Whole}
        << QString() << qint64(-1);
    QTest::newRow("compressed copy not smaller than the file: whole")
        << FetchFacts{listed, std::nullopt, false, {compressedTooLarge}, {}} << QList<W>{W::Whole} << QString()
        << qint64(-1);
    QTest::newRow("delta cheaper than the compressed copy, bounded by it")
        << FetchFacts{listed, QString(32, u'd'), true, {compressed}, qint64(500)}
        << QList<W>{W::Delta, W::CompressedCopy, W::Whole} << QString() << qint64(3500);
    QTest::newRow("compressed copy cheaper than the delta's control file")
        << FetchFacts{listed, QString(32, u'd'), true, {compressed}, qint64(5000)}
        << QList<W>{W::CompressedCopy, W::Delta, W::Whole} << QString() << qint64(-1);
    QTest::newRow("patch before the delta")
        << FetchFacts{listed, oldMd5, true, {fromOld}, qint64(500)} << QList<W>{W::Patch, W::Delta, W::Whole}
        << oldMd5 << qint64(-1);
    QTest::newRow("delta without a local copy: not tried")
        << FetchFacts{listed, std::nullopt, false, {}, qint64(500)} << QList<W>{W::Whole} << QString() << qint64(-1);
    QTest::newRow("no listed digest: the delta alone")
        << FetchFacts{{10000, std::nullopt}, oldMd5, true, {fromOld, compressed}, qint64(500)}
        << QList<W>{W::Delta, W::Whole} << QString() << qint64(-1);
    QTest::newRow("local copy already current: no patch")
        << FetchFacts{listed, newMd5, true, {PatchOffer{newMd5, 300, QString(32, u'1'), QString(64, u'1')}}, {}}
        << QList<W>{W::Whole} << QString() << qint64(-1);
}

void TestPatchFetch::fetchWays()
{
    QFETCH(FetchFacts, facts);
    QFETCH(QList<FetchWay>, ways);
    QFETCH(QString, patchFrom);
    QFETCH(qint64, deltaBudget);
    const std::vector<FetchStep> steps = ::fetchWays(facts);
    QList<FetchWay> chosen;
    for (const FetchStep &step : steps) {
        chosen.append(step.way);
        if (step.way == FetchWay::Patch)
            QCOMPARE(step.offer.from, patchFrom);
        if (step.way == FetchWay::Delta)
            QCOMPARE(step.deltaBudget, deltaBudget);
    }
    QCOMPARE(chosen, ways);
}

// Frames made by the `zstd` program: patches (--patch-from) and plain
// compression decode with the launcher's decoder; a damaged frame, one that
// decodes longer than listed or has bytes after its end, is refused. Under
// Wine a Windows program sees neither the end nor the exit code of a Unix
// one: there the frames are the launcher's own (which the native suite shows
// the program decodes), and the damaged ones are refused all the same.
void TestPatchFetch::decodesReferenceFrames_data()
{
    QTest::addColumn<bool>("withReference");
    QTest::addColumn<QString>("damage");  // empty, "byte", "longer", "trailing", "cut"
    QTest::newRow("zstd --patch-from") << true << QString();
    QTest::newRow("zstd without a reference") << false << QString();
    QTest::newRow("damaged byte") << true << "byte";
    QTest::newRow("decodes longer than listed") << true << "longer";
    QTest::newRow("bytes after the frame") << true << "trailing";
    QTest::newRow("frame cut short") << false << "cut";
}

void TestPatchFetch::decodesReferenceFrames()
{
    QFETCH(bool, withReference);
    QFETCH(QString, damage);
    const QString zstd = hostIsWindows ? QString() : QStandardPaths::findExecutable(QStringLiteral("zstd"));
    if (!hostIsWindows && zstd.isEmpty())
        QFAIL("zstd is not installed (scripts/install-deps.sh installs it)");
    const QByteArray old = oldRelease();
    const QByteArray wanted = withReference ? newRelease() : textBytes(300000, 3);
    const QString oldPath = m_root->filePath(QStringLiteral("old"));
    const QString newPath = m_root->filePath(QStringLiteral("new"));
    const QString framePath = m_root->filePath(QStringLiteral("frame.zst"));
    QVERIFY(writeFile(oldPath, old) && writeFile(newPath, wanted));
    QByteArray frame;
    if (hostIsWindows) {
        frame = frameOf(withReference ? old : QByteArray(), wanted);
    } else {
        QStringList args{"-q", "-19", "-f", newPath, "-o", framePath};
        if (withReference)
            args << QStringLiteral("--patch-from=") + oldPath;
        QVERIFY(runProgram(zstd, args));
        frame = readFile(framePath);
    }
    QVERIFY(frame.size() < wanted.size() / (withReference ? 50 : 5));
    qint64 length = wanted.size();
    if (damage == u"byte")
        frame[frame.size() / 2] = char(frame[frame.size() / 2] ^ 0x10);
    else if (damage == u"longer")
        length -= 1;
    else if (damage == u"trailing")
        frame += "x";
    else if (damage == u"cut")
        frame.chop(9);

    QString problem;
    const QByteArray result = decoded(withReference ? old : QByteArray(), frame, length, problem);
    if (damage.isEmpty()) {
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(result, wanted);
        if (hostIsWindows)
            return;
        // And the other way: the reference program decodes the launcher's own patches.
        QVERIFY(writeFile(framePath, frameOf(withReference ? old : QByteArray(), wanted)));
        QStringList decode{"-q", "-d", "-f", framePath, "-o", newPath};
        if (withReference)
            decode << QStringLiteral("--patch-from=") + oldPath;
        QVERIFY(writeFile(newPath, {}) && runProgram(zstd, decode));
        QCOMPARE(readFile(newPath), wanted);
    } else {
        QVERIFY(result.isEmpty());
        if (damage != u"cut")
            QVERIFY(!problem.isEmpty());
    }
}

void TestPatchFetch::patchLevel_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<qint64>("reference");
    QTest::addColumn<int>("level");
    QTest::newRow("compressed copy: as asked") << 19 << qint64(0) << 19;
    QTest::newRow("reference at the parser's reach: as asked") << 19 << kOptimalParserReach << 19;
    QTest::newRow("a byte past it: capped") << 19 << kOptimalParserReach + 1 << 15;
    QTest::newRow("a pack of GBs: capped") << 22 << (qint64(3) << 30) << 15;
    QTest::newRow("below the cap: as asked") << 9 << (qint64(3) << 30) << 9;
}

void TestPatchFetch::patchLevel()
{
    QFETCH(int, asked);
    QFETCH(qint64, reference);
    QFETCH(int, level);
    QCOMPARE(patchLevelFor(asked, reference), level);
}

void TestPatchFetch::releaseBound_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("releasedTo");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<qint64>("lag");
    QTest::addColumn<qint64>("bound");  // -1: none yet
    QTest::newRow("within the lag") << qint64(150) << qint64(0) << qint64(100) << qint64(100) << qint64(-1);
    QTest::newRow("a step past the lag") << qint64(200) << qint64(0) << qint64(100) << qint64(100) << qint64(100);
    QTest::newRow("down to a multiple of the step")
        << qint64(777) << qint64(0) << qint64(100) << qint64(100) << qint64(600);
    QTest::newRow("less than a step past the last release")
        << qint64(777) << qint64(600) << qint64(100) << qint64(100) << qint64(-1);
    QTest::newRow("a step past the last release")
        << qint64(800) << qint64(600) << qint64(100) << qint64(100) << qint64(700);
    QTest::newRow("no lag") << qint64(250) << qint64(0) << qint64(100) << qint64(0) << qint64(200);
    QTest::newRow("no step: never") << qint64(1000) << qint64(0) << qint64(0) << qint64(0) << qint64(-1);
}

void TestPatchFetch::releaseBound()
{
    QFETCH(qint64, position);
    QFETCH(qint64, releasedTo);
    QFETCH(qint64, step);
    QFETCH(qint64, lag);
    QFETCH(qint64, bound);
    QCOMPARE(nextReleaseBound(position, releasedTo, {step, lag}).value_or(-1), bound);
}

// A patch decoded the launcher's way, between a mapped old file and a mapped
// partial file, the pages behind it released as it goes: the file written is
// the new release to the byte (released written pages are not lost), and on
// Linux little of either mapping is resident at the end.
void TestPatchFetch::decodesBetweenMappedFilesReleasingPages()
{
    constexpr qint64 kMiB = 1 << 20;
    const QByteArray old = patternBytes(24 * kMiB + 5, 31);
    QByteArray wanted = old;
    for (qsizetype at = 100000; at < wanted.size(); at += 3 * kMiB)
        wanted.replace(at, 2000, patternBytes(2000, int(at)));
    wanted.insert(7 * kMiB, "bytes inserted in the new release");
    const QByteArray frame = frameOf(old, wanted);
    QVERIFY(!frame.isEmpty() && frame.size() < wanted.size() / 100);
    const QString oldPath = m_root->filePath(QStringLiteral("old.epk"));
    const QString partialPath = m_root->filePath(QStringLiteral("new.epk.part"));
    QVERIFY(writeFile(oldPath, old));

    QFile reference(oldPath), partial(partialPath);
    QVERIFY(reference.open(QIODevice::ReadOnly));
    QVERIFY(partial.open(QIODevice::ReadWrite | QIODevice::Truncate) && partial.resize(wanted.size()));
    uchar *referenceMap = reference.map(0, reference.size());
    uchar *output = partial.map(0, wanted.size());
    QVERIFY(referenceMap && output);
    {
        PatchDecoder decoder(QByteArrayView(referenceMap, old.size()), output, wanted.size());
        ResidentPass pass({kMiB, kMiB});
        qint64 reached = 0;  // the decoded runs follow each other without a gap
        pass.addRegion(output, wanted.size());
        pass.addRegion(referenceMap, old.size());
        for (qsizetype at = 0; at < frame.size(); at += 16384) {
            QVERIFY2(decoder.feed(QByteArrayView(frame).sliced(at, std::min<qsizetype>(16384, frame.size() - at)),
                                  [&](qint64 from, qint64 to) {
                                      QCOMPARE(from, reached);
                                      reached = to;
                                      pass.advance(to);
                                  }),
                     qPrintable(decoder.problem()));
        }
        QVERIFY(decoder.isComplete());
        QCOMPARE(reached, qint64(wanted.size()));
        QCOMPARE(pass.releasedTo(), 23 * kMiB);
    }
    if (!hostIsWindows) {
        // Untouched by the release, both would be wholly resident (24 MiB).
        const qint64 outputKiB = residentKiB(output);
        const qint64 referenceKiB = residentKiB(referenceMap);
        QVERIFY2(outputKiB >= 0 && outputKiB <= 3 * 1024, qPrintable(QString::number(outputKiB)));
        QVERIFY2(referenceKiB >= 0 && referenceKiB <= 3 * 1024, qPrintable(QString::number(referenceKiB)));
    }
    QVERIFY(partial.unmap(output) && reference.unmap(referenceMap));
    partial.close();
    reference.close();
    QVERIFY(readFile(partialPath) == wanted);
    QCOMPARE(readFile(oldPath).size(), old.size());
}

void TestPatchFetch::serve(const QString &name, Served patch, Served compressed)
{
    const QByteArray wanted = newRelease();
    QVERIFY(writeFile(m_served + name, wanted));
    const QByteArray patchFrame = frameOf(oldRelease(), wanted);
    const QByteArray copyFrame = frameOf({}, wanted);
    QVERIFY(!patchFrame.isEmpty() && !copyFrame.isEmpty());
    PatchOffer patchOffer = offerFor(patchFrame, oldRelease());
    PatchOffer copyOffer = offerFor(copyFrame, QByteArray());
    // Random bytes hardly compress: what the list says decides, and this
    // copy is listed as if it saved a third of the file.
    copyOffer.length = std::min<qint64>(copyOffer.length, wanted.size() * 2 / 3);
    const auto place = [&](const PatchOffer &offer, QByteArray frame, Served served) {
        if (served == Served::Missing)
            return;
        if (served == Served::Damaged)
            frame[frame.size() / 3] = char(frame[frame.size() / 3] ^ 0x01);
        QVERIFY(writeFile(m_patches + patchFileName(md5Hex(wanted), offer.from), frame));
    };
    place(patchOffer, patchFrame, patch);
    place(copyOffer, copyFrame.left(copyOffer.length), compressed);
    if (patch == Served::ListedLonger)
        patchOffer.length += 1;
    Route list(200, kArchiveSections);
    list.body += "[Files]\n" + entryLine(name, wanted) + "[Patches]\n" + name.toUtf8() + " = "
        + patchOfferLine(patchOffer).toLatin1() + "\n  " + patchOfferLine(copyOffer).toLatin1() + '\n';
    m_http->setRoute("/pl.txt", list);
}

void TestPatchFetch::patchDay_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("local");  // null: no local copy
    QTest::addColumn<Served>("patch");
    QTest::addColumn<QString>("travels");   // "patch", "whole"

    const QByteArray old = oldRelease();
    QTest::newRow("previous release: the patch") << kLibrary << old << Served::Good << "patch";
    QTest::newRow("previous release of a pack: the patch") << kPack << old << Served::Good << "patch";
    QTest::newRow("damaged patch: whole") << kLibrary << old << Served::Damaged << "whole";
    QTest::newRow("patch listed longer than served: whole") << kLibrary << old << Served::ListedLonger << "whole";
    QTest::newRow("patch missing: whole") << kPack << old << Served::Missing << "whole";
    QTest::newRow("another version held: whole") << kLibrary << patternBytes(old.size(), 5) << Served::Good
                                                 << "whole";
}

// The compressed copy is served damaged throughout (its listed digests are
// the good copy's), so a file that does not come by its patch comes whole:
// what lands is always the listed file.
void TestPatchFetch::patchDay()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, local);
    QFETCH(Served, patch);
    QFETCH(QString, travels);
    serve(name, patch, Served::Damaged);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(writeFile(m_game + name, local));
    const QByteArray wanted = newRelease();

    const RecordedRun run = runDownloader(context());
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(readFile(m_game + name), wanted);
    QVERIFY(!QFile::exists(m_game + name + QStringLiteral(".part")));
    QCOMPARE(run.log.count(QStringLiteral("Descarca: ") + name), 1);

    const QByteArray patchTarget = "/patches/" + patchFileName(md5Hex(wanted), md5Hex(oldRelease())).toLatin1();
    const QList<RecordedRequest> whole = m_http->requestsFor("/client/" + name.toUtf8());
    const bool matchingLocal = local == oldRelease();
    QCOMPARE(m_http->requestsFor(patchTarget).size(), matchingLocal ? 1 : 0);
    if (travels == u"patch") {
        QCOMPARE(whole.size(), 0);
        // The list and the patch: a few KB for a 2 MiB file.
        QVERIFY2(m_http->bytesSent() < 64 * 1024, qPrintable(QString::number(m_http->bytesSent())));
        return;
    }
    QCOMPARE(whole.size(), 1);
    // A fresh whole fetch asks for the stored bytes, not an encoding of them.
    QVERIFY(!whole.first().headers.contains("accept-encoding"));
    QVERIFY(!whole.first().headers.contains("range"));
}

// A listed frame that decodes to the file's MD5 twin (the frame as listed, the
// result of the listed length and MD5) is refused by the file's SHA-256, and
// the file comes whole.
void TestPatchFetch::patchDecodingToAnMd5TwinRefused()
{
    const QString name = kLibrary;
    const Md5Twins twins = md5Twins(QByteArray(60000, 'a'));
    QVERIFY(writeFile(m_served + name, twins.listed));
    const QByteArray copyFrame = frameOf({}, twins.twin);
    QVERIFY(!copyFrame.isEmpty() && copyFrame.size() < twins.listed.size() / 2);
    const PatchOffer copyOffer = offerFor(copyFrame, QByteArray());
    QVERIFY(writeFile(m_patches + patchFileName(md5Hex(twins.listed), copyOffer.from), copyFrame));
    Route list(200, kArchiveSections);
    list.body += "[Files]\n" + name.toUtf8() + " = " + QByteArray::number(twins.listed.size()) + ' '
        + md5Hex(twins.listed).toLatin1() + ' ' + sha256Hex(twins.listed).toLatin1() + "\n[Patches]\n"
        + name.toUtf8() + " = " + patchOfferLine(copyOffer).toLatin1() + '\n';
    m_http->setRoute("/pl.txt", list);
    QVERIFY(QDir().mkpath(QFileInfo(m_game + name).absolutePath()));

    const RecordedRun run = runDownloader(context());
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(m_http->requestsFor("/patches/" + patchFileName(md5Hex(twins.listed), {}).toLatin1()).size(), 1);
    QCOMPARE(m_http->requestsFor("/client/" + name.toUtf8()).size(), 1);
    QCOMPARE(readFile(m_game + name), twins.listed);
}

// A file the player does not have yet, in a folder the game folder does not
// have yet, comes by its compressed copy: the folder is made for its partial
// file as for a whole fetch.
void TestPatchFetch::compressedCopyIntoNewFolder()
{
    const QString name = QStringLiteral("data/new/maps.bin");
    const QByteArray wanted = QByteArray("a compressible map record ").repeated(4000);
    QVERIFY(writeFile(m_served + name, wanted));
    const QByteArray copyFrame = frameOf({}, wanted);
    QVERIFY(!copyFrame.isEmpty() && copyFrame.size() < wanted.size() / 10);
    const PatchOffer copyOffer = offerFor(copyFrame, QByteArray());
    QVERIFY(writeFile(m_patches + patchFileName(md5Hex(wanted), copyOffer.from), copyFrame));
    Route list(200, kArchiveSections);
    list.body += "[Files]\n" + entryLine(name, wanted) + "[Patches]\n" + name.toUtf8() + " = "
        + patchOfferLine(copyOffer).toLatin1() + '\n';
    m_http->setRoute("/pl.txt", list);
    QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("data")));

    const RecordedRun run = runDownloader(context());
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(readFile(m_game + name), wanted);
    QCOMPARE(m_http->requestsFor("/patches/" + patchFileName(md5Hex(wanted), {}).toLatin1()).size(), 1);
    QCOMPARE(m_http->requestsFor("/client/" + name.toUtf8()).size(), 0);
}

// Killed while the patch is being decoded: the old file is untouched, and the
// next run, which finds the half-decoded partial file, patches it again.
void TestPatchFetch::killedPatchConverges()
{
    serve(kPack, Served::Good, Served::Missing);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(writeFile(m_game + kPack, oldRelease()));
    const QByteArray wanted = newRelease();
    const QByteArray patchTarget = "/patches/" + patchFileName(md5Hex(wanted), md5Hex(oldRelease())).toLatin1();
    Route slow(200, readFile(m_patches + patchFileName(md5Hex(wanted), md5Hex(oldRelease()))));
    slow.chunkSize = 256;
    slow.chunkDelayMs = 100;
    m_http->setRoute(patchTarget, slow);

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(UPDATE_RUNNER), {m_game, m_baseUrl});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    const QString partial = m_game + kPack + QStringLiteral(".part");
    QTRY_VERIFY_WITH_TIMEOUT(!m_http->requestsFor(patchTarget).isEmpty() && QFileInfo(partial).size() > 0, 30000);
    QTest::qWait(300);  // some of the frame decoded
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(readFile(m_game + kPack), oldRelease());
    QVERIFY(QFile::exists(partial));

    m_http->removeRoute(patchTarget);
    m_http->clearRequests();
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(UPDATE_RUNNER), {m_game, m_baseUrl});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(readFile(m_game + kPack), wanted);
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(m_http->requestsFor(patchTarget).size(), 1);
    QCOMPARE(m_http->requestsFor("/client/" + kPack.toUtf8()).size(), 0);
}

// The list asks for gzip and takes it decoded; the bound on the list holds
// for the decoded bytes, so a small body that inflates past it is refused.
void TestPatchFetch::listFetchedCompressed_data()
{
    QTest::addColumn<QByteArray>("decodedList");
    QTest::addColumn<bool>("accepted");
    const QByteArray list = QByteArray(kArchiveSections) + "[Files]\n";
    QTest::newRow("gzip-encoded list") << list << true;
    QByteArray bomb = list + "; ";
    bomb += QByteArray(kMaxPatchListBytes, 'x');
    QTest::newRow("gzip bomb past the list's bound") << bomb << false;
}

void TestPatchFetch::listFetchedCompressed()
{
    QFETCH(QByteArray, decodedList);
    QFETCH(bool, accepted);
    Route list(200, gzipped(decodedList));
    list.headers = {{"Content-Encoding", "gzip"}};
    m_http->setRoute("/pl.txt", list);
    const RecordedRun run = runDownloader(context());
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, accepted ? 1 : 0);
    const QList<RecordedRequest> requests = m_http->requestsFor("/pl.txt");
    QCOMPARE(requests.size(), 1);
    QVERIFY(requests.first().headers.value("accept-encoding").contains("gzip"));
    // A refused list is never read.
    QCOMPARE(run.log.contains(QStringLiteral("Verificare fisiere...")), accepted);
}

// A patch day as the operator makes it: `patchlist --patches-from` the
// previous release and `--compress`, signed; nginx serves the list's gzip copy
// (gzip_static) and the patches folder. A player holding the previous release
// fetches the signed list compressed and the patch alone: nginx's log counts
// the bytes of each answer.
void TestPatchFetch::publishedPatchDayOverNginx()
{
    if (hostIsWindows)
        QSKIP("nginx and minisign are Unix programs");
    if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
            .isEmpty())
        QFAIL("nginx is not installed (scripts/install-deps.sh installs it)");
    const QString site = m_root->filePath(QStringLiteral("site"));
    const QString oldClient = m_root->filePath(QStringLiteral("release1"));
    const QString client = site + QStringLiteral("/client");
    const QByteArray unchanged = textBytes(50000, 9);
    const QByteArray added = textBytes(400000, 8);
    for (const QString &folder : {oldClient, client})
        QVERIFY(writeFile(folder + QStringLiteral("/data/same.txt"), unchanged));
    QVERIFY(writeFile(oldClient + u'/' + kPack, oldRelease()));
    QVERIFY(writeFile(client + u'/' + kPack, newRelease()));
    QVERIFY(writeFile(client + QStringLiteral("/data/added.txt"), added));
    QVERIFY(writeFile(m_game + kPack, oldRelease()));
    QVERIFY(writeFile(m_game + QStringLiteral("data/same.txt"), unchanged));

    // Archives the list names; the game folder's markers keep them untouched.
    const QString keyBase = m_root->filePath(QStringLiteral("key"));
    QVERIFY(runProgram(QStringLiteral("minisign"), {"-G", "-W", "-p", keyBase + ".pub", "-s", keyBase + ".key"}));
    const QByteArray publicKey = readFile(keyBase + ".pub").split('\n').value(1).trimmed();
    const QString mainZip = m_root->filePath(QStringLiteral("main.zip"));
    const QString packZip = m_root->filePath(QStringLiteral("pack.zip"));
    QVERIFY(makeBaseArchive(mainZip, mainArchiveMarkers()).isEmpty());
    QVERIFY(makeBaseArchive(packZip, packArchiveMarkers()).isEmpty());
    QVERIFY(runProgram(QStringLiteral(PATCHLIST_BIN),
                       {"--client", client, "--main-archive", mainZip, "--main-url", "http://127.0.0.1:9/main.zip",
                        "--pack-archive", packZip, "--pack-url", "http://127.0.0.1:9/pack.zip", "--patches-from",
                        oldClient, "--compress", "--patch-level", "3", "--sign", keyBase + ".key", "-o",
                        site + QStringLiteral("/pl.txt")},
                       "\n"));
    const QByteArray list = readFile(site + QStringLiteral("/pl.txt"));
    QVERIFY(list.contains("[Patches]\n"));
    QVERIFY(QFileInfo(site + QStringLiteral("/pl.txt.gz")).size() < list.size());

    LoopbackNginx nginx;
    const QString accessLog = nginx.filePath(QStringLiteral("access.log"));
    const quint16 port = freeLoopbackPort();
    const QString lines = QStringLiteral(" default_type application/octet-stream;\n"
                                         " log_format sent '$request_uri $status $body_bytes_sent';\n"
                                         " access_log %1 sent;\n"
                                         " server {\n  listen 127.0.0.1:%2;\n  root %3;\n"
                                         "  location = /pl.txt { gzip_static on; }\n"
                                         "  location /patches/ { }\n }")
                              .arg(accessLog)
                              .arg(port)
                              .arg(site);
    QVERIFY2(nginx.start(lines, port), qPrintable(readFile(nginx.errorLog())));

    const RunContext here{QStringLiteral("http://127.0.0.1:%1").arg(port), m_game, QStringLiteral("patcher.exe")};
    const RecordedRun run = runDownloader(here, [&publicKey](Downloader &worker) {
        worker.listPublicKey = QString::fromLatin1(publicKey);
    });
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(readFile(m_game + kPack), newRelease());
    QCOMPARE(readFile(m_game + QStringLiteral("data/added.txt")), added);

    // "$request_uri $status $body_bytes_sent", a line per request.
    QMap<QByteArray, qint64> sent;
    for (const QByteArray &line : readFile(accessLog).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3) {
            QCOMPARE(fields[1], QByteArray("200"));
            sent[fields[0]] += fields[2].toLongLong();
        }
    }
    const QString newMd5 = md5Hex(newRelease());
    const QByteArray patch = "/patches/" + patchFileName(newMd5, md5Hex(oldRelease())).toLatin1();
    const QByteArray addedCopy = "/patches/" + patchFileName(md5Hex(added), {}).toLatin1();
    QCOMPARE(QSet<QByteArray>(sent.keyBegin(), sent.keyEnd()),
             (QSet<QByteArray>{"/pl.txt", "/pl.txt.minisig", patch, addedCopy}));
    QCOMPARE(sent["/pl.txt"], QFileInfo(site + QStringLiteral("/pl.txt.gz")).size());
    QCOMPARE(sent[patch], QFileInfo(site + QString::fromLatin1(patch)).size());
    QVERIFY2(sent[patch] < newRelease().size() / 50, qPrintable(QString::number(sent[patch])));
    QVERIFY(sent[addedCopy] < added.size() / 4);
}

QTEST_GUILESS_MAIN(TestPatchFetch)
#include "tst_patchfetch.moc"
