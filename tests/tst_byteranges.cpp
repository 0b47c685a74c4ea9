// Reading 206 answers: one range or multipart/byteranges, whole or in pieces
// as a transfer delivers them, and the malformed ones refused.
#include "byteranges.h"

#include <QTest>

namespace {

constexpr qint64 kFileLength = 1000;

QByteArray part(qint64 first, const QByteArray &content, const QByteArray &boundary = "B0UND")
{
    return "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
           + QByteArray::number(first) + '-' + QByteArray::number(first + content.size() - 1) + '/'
           + QByteArray::number(kFileLength) + "\r\n\r\n" + content;
}

struct Received {
    QList<qint64> offsets;  // where each piece went
    QByteArray bytes;       // all content, in arrival order
};

} // namespace

class TestByteRanges : public QObject
{
    Q_OBJECT

private slots:
    void readsAnswers_data();
    void readsAnswers();
    void sinkStopsReading();
    void boundsAnswers_data();
    void boundsAnswers();
    void boundOfRangeSet_data();
    void boundOfRangeSet();
};

void TestByteRanges::readsAnswers_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");     // reader made and every byte fed without refusal
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QByteArray>("content");  // bytes handed on, "offset:" before each part
    const QByteArray mp = "multipart/byteranges; boundary=B0UND";
    const QByteArray twoParts = part(10, "abc") + part(500, "0123456789") + "\r\n--B0UND--\r\n";

    QTest::newRow("one range") << QByteArray("application/octet-stream") << QByteArray("bytes 10-14/1000")
                               << QByteArray("hello") << true << true << QByteArray("10:hello");
    QTest::newRow("one range, length unknown") << QByteArray() << QByteArray("bytes 10-14/*")
                                               << QByteArray("hello") << true << true << QByteArray("10:hello");
    QTest::newRow("one range, cut short") << QByteArray() << QByteArray("bytes 10-14/1000") << QByteArray("hel")
                                          << true << false << QByteArray("10:hel");
    QTest::newRow("one range, too long") << QByteArray() << QByteArray("bytes 10-14/1000")
                                         << QByteArray("hello!") << false << false << QByteArray("10:hello");
    QTest::newRow("range of another length") << QByteArray() << QByteArray("bytes 10-14/999") << QByteArray("hello")
                                             << false << false << QByteArray();
    QTest::newRow("range past the end") << QByteArray() << QByteArray("bytes 998-1002/1000")
                                        << QByteArray("hello") << false << false << QByteArray();
    QTest::newRow("no range at all") << QByteArray("text/html") << QByteArray() << QByteArray("<html>") << false
                                     << false << QByteArray();
    QTest::newRow("two parts") << mp << QByteArray() << twoParts << true << true
                               << QByteArray("10:abc500:0123456789");
    QTest::newRow("quoted boundary, padding, preamble and epilogue")
        << QByteArray("Multipart/Byteranges; boundary=\"B0UND\"") << QByteArray()
        << QByteArray("preamble") + part(10, "abc").replace("--B0UND\r\n", "--B0UND  \r\n") + "\r\n--B0UND--\r\nbye"
        << true << true << QByteArray("10:abc");
    QTest::newRow("boundary inside content") << mp << QByteArray()
                                             << part(0, "\r\n--B0UND\r\n") + "\r\n--B0UND--" << true << true
                                             << QByteArray("0:\r\n--B0UND\r\n");
    QTest::newRow("closing delimiter missing") << mp << QByteArray() << part(10, "abc") << true << false
                                               << QByteArray("10:abc");
    QTest::newRow("no boundary parameter") << QByteArray("multipart/byteranges") << QByteArray() << twoParts
                                           << false << false << QByteArray();
    QTest::newRow("part without Content-Range")
        << mp << QByteArray() << QByteArray("\r\n--B0UND\r\nContent-Type: x\r\n\r\nabc\r\n--B0UND--") << false
        << false << QByteArray();
    QTest::newRow("part longer than its range")
        << mp << QByteArray() << part(10, "abc") + "X\r\n--B0UND--" << false << false << QByteArray("10:abc");
    QTest::newRow("part outside the file") << mp << QByteArray() << part(999, "ab") + "\r\n--B0UND--" << false
                                           << false << QByteArray();
    QTest::newRow("endless part headers")
        << mp << QByteArray() << "\r\n--B0UND\r\n" + QByteArray(9000, 'h') << false << false << QByteArray();
    // Just past the bound: refused however the body is cut into pieces.
    QTest::newRow("part headers one byte too long")
        << mp << QByteArray()
        << "\r\n--B0UND\r\nX-Pad: " + QByteArray(8192 - 43, 'p')
               + "\r\nContent-Range: bytes 10-12/1000\r\n\r\nabc\r\n--B0UND--"
        << false << false << QByteArray();
    QTest::newRow("part headers at the bound")
        << mp << QByteArray()
        << "\r\n--B0UND\r\nX-Pad: " + QByteArray(8192 - 44, 'p')
               + "\r\nContent-Range: bytes 10-12/1000\r\n\r\nabc\r\n--B0UND--"
        << true << true << QByteArray("10:abc");
}

// Each answer fed whole, then one and two bytes at a time: the same content comes out.
void TestByteRanges::readsAnswers()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(bool, complete);
    QFETCH(QByteArray, content);

    for (const qsizetype piece : {body.size(), qsizetype(1), qsizetype(2)}) {
        std::optional<ByteRangeReader> reader = ByteRangeReader::forAnswer(contentType, contentRange, kFileLength);
        QByteArray received;
        qint64 expectedNext = -1;
        bool fed = reader.has_value();
        for (qsizetype i = 0; fed && i < body.size(); i += piece) {
            fed = reader->feed(QByteArrayView(body).sliced(i, std::min(piece, body.size() - i)),
                               [&](qint64 offset, QByteArrayView bytes) {
                                   if (offset != expectedNext)
                                       received += QByteArray::number(offset) + ':';
                                   received += bytes.toByteArray();
                                   expectedNext = offset + bytes.size();
                                   return true;
                               });
        }
        QCOMPARE(fed, accepted);
        QCOMPARE(reader && reader->isComplete(), complete);
        QCOMPARE(received, content);
    }
}

void TestByteRanges::sinkStopsReading()
{
    std::optional<ByteRangeReader> reader =
        ByteRangeReader::forAnswer("multipart/byteranges; boundary=B0UND", {}, kFileLength);
    QVERIFY(reader);
    int calls = 0;
    const auto refuse = [&](qint64, QByteArrayView) { ++calls; return false; };
    QVERIFY(!reader->feed(part(10, "abc") + part(20, "def"), refuse));
    QVERIFY(!reader->feed("more", refuse));
    QCOMPARE(calls, 1);
}

void TestByteRanges::boundsAnswers_data()
{
    QTest::addColumn<QByteArray>("contentRange");  // empty: multipart
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("contentBound");
    QTest::addColumn<qint64>("framingBound");
    QTest::addColumn<bool>("overBound");
    const QByteArray twoParts = part(10, "abc") + part(500, "0123456789") + "\r\n--B0UND--\r\n";
    const qint64 twoPartsFraming = twoParts.size() - 13;
    const RangeBound asked = *boundForRangeSet("10-12,500-509");

    QTest::newRow("at both bounds") << QByteArray() << twoParts << qint64(13) << twoPartsFraming << false;
    QTest::newRow("a content byte past") << QByteArray() << twoParts << qint64(12) << twoPartsFraming << true;
    QTest::newRow("a framing byte past") << QByteArray() << twoParts << qint64(13) << twoPartsFraming - 1 << true;
    QTest::newRow("short epilogue, as asked") << QByteArray() << twoParts + "bye" << asked.content << asked.framing
                                              << false;
    QTest::newRow("endless epilogue, as asked")
        << QByteArray() << twoParts + QByteArray(6000, 'e') << asked.content << asked.framing << true;
    QByteArray repeated;
    for (int i = 0; i < 60; ++i)
        repeated += part(10, "abc") + part(500, "0123456789");
    QTest::newRow("parts repeated, as asked")
        << QByteArray() << repeated + "\r\n--B0UND--" << asked.content << asked.framing << true;
    QTest::newRow("one range wider than asked")
        << QByteArray("bytes 10-14/1000") << QByteArray("hello") << qint64(4) << asked.framing << true;
    QTest::newRow("one range as asked")
        << QByteArray("bytes 10-14/1000") << QByteArray("hello") << qint64(5) << qint64(0) << false;
}

// Past either bound the answer is refused as over its bound, whole or in pieces,
// and no content byte past the content bound reaches the sink.
void TestByteRanges::boundsAnswers()
{
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    QFETCH(qint64, contentBound);
    QFETCH(qint64, framingBound);
    QFETCH(bool, overBound);
    const QByteArray contentType = contentRange.isEmpty() ? "multipart/byteranges; boundary=B0UND" : "";

    for (const qsizetype piece : {body.size(), qsizetype(1), qsizetype(2)}) {
        std::optional<ByteRangeReader> reader =
            ByteRangeReader::forAnswer(contentType, contentRange, kFileLength, RangeBound{contentBound, framingBound});
        QVERIFY(reader);
        qint64 handedOn = 0;
        bool fed = true;
        for (qsizetype i = 0; fed && i < body.size(); i += piece) {
            fed = reader->feed(QByteArrayView(body).sliced(i, std::min(piece, body.size() - i)),
                               [&](qint64, QByteArrayView bytes) {
                                   handedOn += bytes.size();
                                   return true;
                               });
        }
        QCOMPARE(fed, !overBound);
        QCOMPARE(reader->isOverBound(), overBound);
        QCOMPARE(reader->isComplete(), !overBound);
        QVERIFY2(handedOn <= contentBound, qPrintable(QString::number(handedOn)));
    }
}

void TestByteRanges::boundOfRangeSet_data()
{
    QTest::addColumn<QByteArray>("rangeSet");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("content");
    QTest::addColumn<qint64>("framing");
    QTest::newRow("one byte") << QByteArray("5-5") << true << qint64(1) << kPartFramingBytes + kAnswerFramingBytes;
    QTest::newRow("two ranges: their span") << QByteArray("10-12,500-509") << true << qint64(500)
                                            << 2 * kPartFramingBytes + kAnswerFramingBytes;
    QTest::newRow("empty") << QByteArray() << false << qint64(0) << qint64(0);
    QTest::newRow("no dash") << QByteArray("5") << false << qint64(0) << qint64(0);
    QTest::newRow("open end") << QByteArray("5-") << false << qint64(0) << qint64(0);
    QTest::newRow("backwards") << QByteArray("9-3") << false << qint64(0) << qint64(0);
    QTest::newRow("overlapping") << QByteArray("10-20,15-30") << false << qint64(0) << qint64(0);
    QTest::newRow("not a number") << QByteArray("a-b") << false << qint64(0) << qint64(0);
}

void TestByteRanges::boundOfRangeSet()
{
    QFETCH(QByteArray, rangeSet);
    QFETCH(bool, valid);
    QFETCH(qint64, content);
    QFETCH(qint64, framing);
    const std::optional<RangeBound> bound = boundForRangeSet(rangeSet);
    QCOMPARE(bound.has_value(), valid);
    if (!bound)
        return;
    QCOMPARE(bound->content, content);
    QCOMPARE(bound->framing, framing);
}

QTEST_GUILESS_MAIN(TestByteRanges)
#include "tst_byteranges.moc"
