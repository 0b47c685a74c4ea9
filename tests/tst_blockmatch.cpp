// Control files and block matching, without a network: what zsyncmake writes
// is read as it is and written byte for byte the same, and a new file is
// rebuilt exactly from an old copy plus the ranges the matcher asks for.
#include "blockmatch.h"
#include "controlfile.h"
#include "deltaassembly.h"
#include "errors.h"
#include "testfiles.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

namespace {

ControlFile controlOf(const QByteArray &bytes, qint64 blockSize = 0)
{
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    return makeControlFile(in, bytes.size(), blockSize);
}

BlockSources sourcesIn(const QByteArray &local, const ControlFile &control)
{
    QBuffer in;
    in.setData(local);
    in.open(QIODevice::ReadOnly);
    return findLocalBlocks(in, control);
}

// The new file as the delta fetch writes it: the local copy's blocks and, for
// the rest, the bytes of the missing ranges, with the digests of the result.
struct Rebuilt {
    QByteArray bytes;
    QString md5;
    QByteArray sha1;
};

Rebuilt rebuild(const QByteArray &local, const QByteArray &wanted, const ControlFile &control,
                const BlockSources &sources)
{
    QBuffer in, out;
    in.setData(local);
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    DeltaAssembly assembly(in, out, control, sources);
    for (const ByteRange &r : missingRanges(sources, control.blockSize, control.length)) {
        // In two pieces, as a transfer delivers them.
        const qint64 half = r.size() / 2;
        if (!assembly.write(r.first, QByteArrayView(wanted).sliced(r.first, half))
            || !assembly.write(r.first + half, QByteArrayView(wanted).sliced(r.first + half, r.size() - half)))
            return {};
    }
    if (!assembly.finish() || assembly.written() != control.length)
        return {};
    return {out.data(), assembly.md5Hex(), assembly.sha1Hex()};
}

// Block number `variant` of a family of 512-byte blocks that all have the same
// rolling sum but different bytes: adding +1, -1, -1, +1 to four consecutive
// bytes leaves both the byte sum and the weighted sum as they were.
QByteArray sameRollingSumBlock(int variant)
{
    constexpr int kSize = 512;
    QByteArray block(kSize, Qt::Uninitialized);
    for (int i = 0; i < kSize; ++i)
        block[i] = char(3 + (i * 7 + i / 3) % 250);  // room for the +-2 below
    const int at = 4 * (variant % (kSize / 4));
    const int step = 1 + variant / (kSize / 4);
    block[at] = char(block[at] + step);
    block[at + 1] = char(block[at + 1] - step);
    block[at + 2] = char(block[at + 2] - step);
    block[at + 3] = char(block[at + 3] + step);
    return block;
}

// A control file from its header lines and its block table.
QByteArray withHeader(const QByteArray &header, const QByteArray &table)
{
    return header + "\n" + table;
}

} // namespace

class TestBlockMatch : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsZsyncmake_data();
    void sameBytesAsZsyncmake();
    void defaultHashLengths_data();
    void defaultHashLengths();
    void refusesMalformed_data();
    void refusesMalformed();
    void rebuildsFromLocalCopy_data();
    void rebuildsFromLocalCopy();
    void blocksSharingOneRollingSum_data();
    void blocksSharingOneRollingSum();
    void findsBlocksAcrossReadChunks();
    void cancelStopsMatching();
    void assemblyRefusesWhatItCannotPlace();
    void plansRequests();
};

void TestBlockMatch::sameBytesAsZsyncmake_data()
{
    QTest::addColumn<qsizetype>("length");
    QTest::newRow("one byte, one padded block") << qsizetype(1);
    QTest::newRow("exactly one block") << qsizetype(2048);
    QTest::newRow("two blocks, the second partial") << qsizetype(3000);
    QTest::newRow("many blocks") << qsizetype(300 * 1024 + 17);
}

// Our writer against the real zsyncmake on the same bytes, name and time; and
// zsyncmake's file read back as it is.
void TestBlockMatch::sameBytesAsZsyncmake()
{
    QFETCH(qsizetype, length);
    const QString zsyncmake = QStandardPaths::findExecutable(QStringLiteral("zsyncmake"));
    QVERIFY2(!zsyncmake.isEmpty(), "zsyncmake is not installed (scripts/install-deps.sh installs zsync)");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QByteArray bytes = patternBytes(length, int(length));
    const QString path = dir.filePath(QStringLiteral("Zone.epk"));
    QVERIFY(writeFile(path, bytes));
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1765000000, QTimeZone::utc());
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(mtime, QFileDevice::FileModificationTime));
    }

    QProcess make;
    make.setWorkingDirectory(dir.path());
    make.start(zsyncmake, {QStringLiteral("-u"), QStringLiteral("Zone.epk"), QStringLiteral("-o"),
                           QStringLiteral("Zone.epk.zsync"), QStringLiteral("Zone.epk")});
    QVERIFY(make.waitForFinished(30000));
    QCOMPARE(make.exitCode(), 0);
    const QByteArray theirs = readFile(path + QStringLiteral(".zsync"));

    ControlFile ours = controlOf(bytes);
    ours.filename = "Zone.epk";
    ours.mtime = mtimeText(mtime);
    ours.urls = {"Zone.epk"};
    QCOMPARE(writeControlFile(ours), theirs);

    const ControlFile read = readControlFile(theirs);
    QCOMPARE(read.length, qint64(length));
    QCOMPARE(read.blockSize, qint64(2048));
    QCOMPARE(read.sha1, QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    QCOMPARE(read.hashLengths, ours.hashLengths);
    QCOMPARE(read.blockSums, ours.blockSums);
    QCOMPARE(writeControlFile(read), theirs);
}

void TestBlockMatch::defaultHashLengths_data()
{
    // What zsyncmake 0.6.2 chose for files of these lengths (sparse files, made here).
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<QString>("hashLengths");
    QTest::newRow("below a block") << qint64(2047) << qint64(2048) << "1,2,4";
    QTest::newRow("one block and a byte") << qint64(2049) << qint64(2048) << "2,2,3";
    QTest::newRow("4 MiB") << qint64(4194304) << qint64(2048) << "2,2,4";
    QTest::newRow("just below 10^8") << qint64(99999999) << qint64(2048) << "2,2,5";
    QTest::newRow("10^8, larger blocks") << qint64(100000000) << qint64(4096) << "2,2,5";
    QTest::newRow("200 MiB") << qint64(209715200) << qint64(4096) << "2,2,5";
    QTest::newRow("1 GiB") << qint64(1073741824) << qint64(4096) << "2,3,5";
}

void TestBlockMatch::defaultHashLengths()
{
    QFETCH(qint64, length);
    QFETCH(qint64, blockSize);
    QFETCH(QString, hashLengths);
    QCOMPARE(defaultBlockSize(length), blockSize);
    const HashLengths h = ::defaultHashLengths(length, blockSize);
    QCOMPARE(QStringLiteral("%1,%2,%3").arg(h.seqMatches).arg(h.rsumBytes).arg(h.checksumBytes), hashLengths);
}

void TestBlockMatch::refusesMalformed_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("accepted");

    // 3000 bytes: two blocks of 2 + 3 bytes each.
    const QByteArray table(10, 'x');
    const QByteArray sha1 = "SHA-1: " + QByteArray(40, 'a') + "\n";
    const QByteArray good = "zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 2,2,3\nURL: f\n" + sha1;
    QTest::newRow("well formed") << withHeader(good, table) << true;
    QTest::newRow("unknown header named safe")
        << withHeader(good + "X-Note: hi\nSafe: X-Note\n", table) << true;
    QTest::newRow("carriage returns") << withHeader(QByteArray(good).replace("\n", "\r\n"), table) << true;
    QTest::newRow("no blank line") << good + table << false;
    QTest::newRow("compressed variant")
        << withHeader(good + "Z-Map2: 3\n", table) << false;
    QTest::newRow("line without colon") << withHeader(good + "garbage\n", table) << false;
    QTest::newRow("no version") << withHeader(QByteArray(good).replace("zsync: 0.6.2\n", ""), table) << false;
    QTest::newRow("block size not a power of two")
        << withHeader(QByteArray(good).replace("2048", "3000"), table) << false;
    QTest::newRow("block size too small")
        << withHeader(QByteArray(good).replace("2048", "256"), QByteArray(60, 'x')) << false;
    QTest::newRow("no length") << withHeader(QByteArray(good).replace("Length: 3000\n", ""), table) << false;
    QTest::newRow("length zero") << withHeader(QByteArray(good).replace("3000", "0"), QByteArray()) << false;
    QTest::newRow("length with sign") << withHeader(QByteArray(good).replace("3000", "+3000"), table) << false;
    QTest::newRow("length beyond any file")
        << withHeader(QByteArray(good).replace("3000", "99999999999999999999"), table) << false;
    QTest::newRow("three blocks in sequence")
        << withHeader(QByteArray(good).replace("2,2,3", "3,2,3"), table) << false;
    QTest::newRow("rolling sum of five bytes")
        << withHeader(QByteArray(good).replace("2,2,3", "2,5,3"), QByteArray(16, 'x')) << false;
    QTest::newRow("checksum of two bytes")
        << withHeader(QByteArray(good).replace("2,2,3", "2,2,2"), QByteArray(8, 'x')) << false;
    QTest::newRow("short SHA-1") << withHeader(QByteArray(good).replace(QByteArray(40, 'a'), "abc"), table) << false;
    QTest::newRow("table a byte short") << withHeader(good, table.chopped(1)) << false;
    QTest::newRow("table a byte long") << withHeader(good, table + "x") << false;
}

void TestBlockMatch::refusesMalformed()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, accepted);
    bool threw = false;
    try {
        const ControlFile control = readControlFile(data);
        QCOMPARE(control.blockCount(), qint64(2));
        QCOMPARE(control.storedRsum(1), quint32(0x7878));
    } catch (const UpdateError &) {
        threw = true;
    }
    QCOMPARE(threw, !accepted);
}

void TestBlockMatch::rebuildsFromLocalCopy_data()
{
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("wanted");
    QTest::addColumn<qint64>("mostMissing");  // bytes to fetch at most
    QTest::addColumn<qint64>("leastMissing");

    const qint64 bs = 2048;
    const QByteArray old = patternBytes(200 * 1024 + 300, 1);
    const QByteArray fresh = patternBytes(4096, 2);
    QTest::newRow("identical") << old << old << qint64(0) << qint64(0);
    QTest::newRow("one byte changed") << old << QByteArray(old).replace(70000, 1, "\x5a") << bs << bs;
    QTest::newRow("region changed in the middle")
        << old << QByteArray(old).replace(50000, 4000, patternBytes(4000, 3)) << 4 * bs << 2 * bs;
    QTest::newRow("bytes inserted off the block grid")
        << old << QByteArray(old).insert(10001, fresh.left(777)) << 3 * bs << bs;
    QTest::newRow("bytes removed") << old << QByteArray(old).remove(30011, 5000) << 3 * bs << bs;
    QTest::newRow("changed, inserted and removed")
        << old
        << QByteArray(old).replace(150000, 3000, fresh.left(3000)).insert(90000, fresh).remove(20000, 1234)
        << 10 * bs << 3 * bs;
    QTest::newRow("inserted at the start") << old << fresh + old << 3 * bs << 2 * bs;
    QTest::newRow("tail kept, new last partial block shifted")
        << old << old.mid(1000) << 2 * bs << qint64(0);
    QTest::newRow("appended past the old end")
        << old << old + fresh.left(5000) << 4 * bs << 2 * bs;
    QTest::newRow("nothing in common") << old << patternBytes(old.size(), 9) << qint64(old.size())
                                       << qint64(old.size());
    QTest::newRow("empty local copy") << QByteArray() << old << qint64(old.size()) << qint64(old.size());
    QTest::newRow("runs of zero blocks")
        << QByteArray(64 * bs, '\0') + old.left(10 * bs) << old.left(10 * bs) + QByteArray(100 * bs, '\0')
        << qint64(0) << qint64(0);
    QTest::newRow("smaller than a block") << QByteArray("abcdefgh") << QByteArray("xxabcdefgh") << qint64(10)
                                          << qint64(10);
}

void TestBlockMatch::rebuildsFromLocalCopy()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, wanted);
    QFETCH(qint64, mostMissing);
    QFETCH(qint64, leastMissing);

    const ControlFile control = controlOf(wanted);
    const BlockSources sources = sourcesIn(local, control);
    QCOMPARE(qint64(sources.size()), control.blockCount());
    const Rebuilt rebuilt = rebuild(local, wanted, control, sources);
    QCOMPARE(rebuilt.bytes, wanted);
    QCOMPARE(rebuilt.md5, md5Hex(wanted));
    QCOMPARE(rebuilt.sha1, control.sha1);
    const qint64 missing = totalSize(missingRanges(sources, control.blockSize, control.length));
    QVERIFY2(missing <= mostMissing && missing >= leastMissing, qPrintable(QString::number(missing)));
}

void TestBlockMatch::blocksSharingOneRollingSum_data()
{
    QTest::addColumn<int>("seq");       // blocks that must match in sequence
    QTest::addColumn<int>("different"); // blocks of the new file, each different
    QTest::addColumn<int>("copies");    // times the new file repeats them
    QTest::addColumn<bool>("refused");

    // With two in sequence, n different blocks in a row make n - 1 different pairs.
    QTest::newRow("one block, a thousand copies") << 2 << 1 << 1000 << false;
    QTest::newRow("as many different blocks as are tried") << 1 << kMaxGroupsPerKey << 1 << false;
    QTest::newRow("one more different block") << 1 << kMaxGroupsPerKey + 1 << 1 << true;
    QTest::newRow("as many different pairs as are tried") << 2 << kMaxGroupsPerKey + 1 << 1 << false;
    QTest::newRow("one more different pair") << 2 << kMaxGroupsPerKey + 2 << 1 << true;
    QTest::newRow("all 256 blocks different, repeated") << 2 << 256 << 4 << true;
}

// A control file crafted so that every block has one rolling sum: the blocks
// are found where they are, or the file is refused before the local copy is
// read, so no position is tried against all of them.
void TestBlockMatch::blocksSharingOneRollingSum()
{
    QFETCH(int, seq);
    QFETCH(int, different);
    QFETCH(int, copies);
    QFETCH(bool, refused);

    QByteArray wanted;
    for (int copy = 0; copy < copies; ++copy)
        for (int variant = 0; variant < different; ++variant)
            wanted += sameRollingSumBlock(variant);
    ControlFile control = controlOf(wanted, 512);
    control.hashLengths.seqMatches = seq;  // the records do not depend on it
    for (qint64 block = 1; block < control.blockCount(); ++block)
        QCOMPARE(control.storedRsum(block), control.storedRsum(0));
    const QByteArray local = patternBytes(777, 6) + wanted + patternBytes(100, 7);

    QBuffer in;
    in.setData(local);
    in.open(QIODevice::ReadOnly);
    if (refused) {
        try {
            findLocalBlocks(in, control);
            QFAIL("the control file was taken");
        } catch (const UpdateError &e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("control file refused: more than %1 different %2 share one rolling sum")
                         .arg(kMaxGroupsPerKey)
                         .arg(seq == 2 ? QStringLiteral("pairs of blocks") : QStringLiteral("blocks")));
        }
        QCOMPARE(in.pos(), qint64(0));
        return;
    }
    const BlockSources sources = findLocalBlocks(in, control);
    QCOMPARE(totalSize(missingRanges(sources, control.blockSize, control.length)), qint64(0));
    if (copies == 1) {  // each block has one place
        for (qint64 block = 0; block < control.blockCount(); ++block)
            QCOMPARE(sources[size_t(block)], 777 + block * 512);
    }
    QCOMPARE(rebuild(local, wanted, control, sources).bytes, wanted);
}

// A local copy larger than the matcher's read buffer, with the wanted blocks
// straddling its refills, and a seq-1 control file made with bigger blocks.
void TestBlockMatch::findsBlocksAcrossReadChunks()
{
    const QByteArray old = patternBytes(3 * 1024 * 1024 + 5, 4);
    for (qint64 blockSize : {qint64(2048), qint64(1 << 20)}) {
        const QByteArray wanted = old.mid(1024 * 1024 - 1000, 2 * 1024 * 1024 + 77);
        const ControlFile control = controlOf(wanted, blockSize);
        const BlockSources sources = sourcesIn(old, control);
        QCOMPARE(rebuild(old, wanted, control, sources).bytes, wanted);
        // Only the last, zero-padded block has no copy: the old file goes on after it.
        QCOMPARE(totalSize(missingRanges(sources, control.blockSize, control.length)),
                 wanted.size() % blockSize ? wanted.size() % blockSize : 0);
    }
}

void TestBlockMatch::cancelStopsMatching()
{
    const QByteArray old = patternBytes(3 * 1024 * 1024, 5);
    const ControlFile control = controlOf(old.left(100000));
    QBuffer in;
    in.setData(old);
    in.open(QIODevice::ReadOnly);
    int asked = 0;
    QVERIFY_THROWS_EXCEPTION(UpdateError, findLocalBlocks(in, control, [&] { return ++asked >= 2; }));
    QCOMPARE(asked, 2);
}

// Bytes before what is written, and a block that is neither local nor
// fetched, end the assembly (the caller then fetches the whole file).
void TestBlockMatch::assemblyRefusesWhatItCannotPlace()
{
    const QByteArray old = patternBytes(10 * 2048, 6);
    const QByteArray wanted = QByteArray(old).replace(3 * 2048, 10, "0123456789").replace(7 * 2048, 1, "x");
    const ControlFile control = controlOf(wanted);
    const BlockSources sources = sourcesIn(old, control);
    QCOMPARE(missingRanges(sources, 2048, wanted.size()),
             (QList<ByteRange>{{3 * 2048, 4 * 2048 - 1}, {7 * 2048, 8 * 2048 - 1}}));
    QBuffer in;
    in.setData(old);
    in.open(QIODevice::ReadOnly);

    QBuffer outOfOrder;
    outOfOrder.open(QIODevice::WriteOnly);
    DeltaAssembly first(in, outOfOrder, control, sources);
    QVERIFY(first.write(7 * 2048, QByteArrayView(wanted).sliced(7 * 2048, 2048)) == false);  // block 3 missing
    DeltaAssembly second(in, outOfOrder, control, sources);
    QVERIFY(second.write(3 * 2048, QByteArrayView(wanted).sliced(3 * 2048, 2048)));
    QVERIFY(!second.write(3 * 2048 + 100, QByteArrayView(wanted).sliced(3 * 2048 + 100, 10)));  // overlaps
    QVERIFY(!second.problem().isEmpty());

    QBuffer unfinished;
    unfinished.open(QIODevice::WriteOnly);
    DeltaAssembly third(in, unfinished, control, sources);
    QVERIFY(third.write(3 * 2048, QByteArrayView(wanted).sliced(3 * 2048, 2048)));
    QVERIFY(!third.finish());  // block 7 was never fetched
    QCOMPARE(third.written(), 7 * 2048);
}

void TestBlockMatch::plansRequests()
{
    const qint64 bs = 100;
    const BlockSources sources = {0, kBlockMissing, kBlockMissing, 300, kBlockMissing, 500, kBlockMissing};
    const QList<ByteRange> ranges = missingRanges(sources, bs, 650);
    QCOMPARE(ranges, (QList<ByteRange>{{100, 299}, {400, 499}, {600, 649}}));
    QCOMPARE(totalSize(ranges), qint64(350));
    const QList<QList<ByteRange>> requests = groupRanges(ranges, 2);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(rangeSet(requests[0]), QByteArray("100-299,400-499"));
    QCOMPARE(rangeSet(requests[1]), QByteArray("600-649"));
    QVERIFY(missingRanges({0, 100}, bs, 150).isEmpty());
}

QTEST_GUILESS_MAIN(TestBlockMatch)
#include "tst_blockmatch.moc"
