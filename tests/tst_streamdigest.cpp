// The streaming digest against Qt's one-shot digest of the same bytes, fed in
// pieces that fall on, before and after its helper thread's block boundaries.

#include "streamdigest.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QTest>

class TestStreamDigest : public QObject
{
    Q_OBJECT

private slots:
    void matchesWholeDigest_data();
    void matchesWholeDigest();
    void knownDigests();
};

void TestStreamDigest::matchesWholeDigest_data()
{
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<qsizetype>("piece");
    constexpr qsizetype block = 1 << 20;
    QTest::newRow("empty") << qsizetype(0) << qsizetype(1);
    QTest::newRow("under one block") << qsizetype(5000) << qsizetype(777);
    QTest::newRow("exactly one block, one piece") << block << block;
    QTest::newRow("one block and a byte") << block + 1 << qsizetype(4096);
    QTest::newRow("pieces across block ends") << 5 * block + 123 << qsizetype(300001);
    QTest::newRow("one piece of several blocks") << 6 * block + 7 << 6 * block + 7;
}

void TestStreamDigest::matchesWholeDigest()
{
    QFETCH(qsizetype, length);
    QFETCH(qsizetype, piece);
    const QByteArray bytes = patternBytes(length, 3);
    const struct {
        StreamDigest::Algorithm algorithm;
        QCryptographicHash::Algorithm qt;
    } kinds[] = {{StreamDigest::Algorithm::Md5, QCryptographicHash::Md5},
                 {StreamDigest::Algorithm::Sha1, QCryptographicHash::Sha1},
                 {StreamDigest::Algorithm::Sha256, QCryptographicHash::Sha256}};
    for (const auto &kind : kinds) {
        for (const StreamDigest::Threading threading : {StreamDigest::Threading::Caller, StreamDigest::Threading::Helper}) {
            StreamDigest digest(kind.algorithm, threading);
            for (qsizetype at = 0; at < bytes.size(); at += piece)
                digest.addData(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
            QCOMPARE(digest.finishHex(), QCryptographicHash::hash(bytes, kind.qt).toHex());
        }
    }
}

void TestStreamDigest::knownDigests()
{
    StreamDigest md5;
    md5.addData("ab");
    md5.addData("c");
    QCOMPARE(md5.finishHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    StreamDigest sha1(StreamDigest::Algorithm::Sha1, StreamDigest::Threading::Helper);
    sha1.addData("abc");
    QCOMPARE(sha1.finishHex(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
    StreamDigest sha256(StreamDigest::Algorithm::Sha256, StreamDigest::Threading::Helper);
    sha256.addData("a");
    sha256.addData("bc");
    QCOMPARE(sha256.finishHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

QTEST_GUILESS_MAIN(TestStreamDigest)
#include "tst_streamdigest.moc"
