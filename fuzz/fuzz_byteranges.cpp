// Fuzzes the reader of 206 answers (one range or multipart/byteranges) with
// arbitrary header values and bodies. The input is three text lines, then the
// body: the file's length in decimal, the Content-Type, the Content-Range.
// Whatever the server sends, the reader must never crash or touch memory it
// does not own; beyond that, properties the delta fetch relies on:
// - every byte handed on lies inside the file, and is a slice of the body that
//   comes after the previous one (no header or delimiter byte is content);
// - the body read whole, one byte at a time or in other pieces gives the same
//   content at the same offsets, the same refusal and the same completeness;
// - a sink that refuses an offset it already has (as the delta assembly does)
//   stops the reading: nothing more arrives and the answer is not complete, so
//   each offset is taken at most once or the answer is refused;
// - a complete answer's content, written again as a multipart body (and as a
//   single range when it is one run), reads back to the same content;
// - the bound is exact: an accepted answer reads the same under a bound of
//   the content and framing it took, and is refused as over its bound, whole
//   and in pieces, under a bound one byte short of either.
#include "byteranges.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

[[noreturn]] void violated(const char *property, const QByteArray &detail)
{
    std::fprintf(stderr, "byte range reader property broken (%s): %s\n", property, detail.left(200).constData());
    __builtin_trap();
}

struct Answer {
    qint64 fileLength = 0;
    QByteArray contentType;
    QByteArray contentRange;
    QByteArray body;
};

// The three header lines and the body, or nothing when the input does not start so.
std::optional<Answer> answerOf(const QByteArray &bytes)
{
    const qsizetype first = bytes.indexOf('\n');
    const qsizetype second = bytes.indexOf('\n', first + 1);
    const qsizetype third = bytes.indexOf('\n', second + 1);
    if (first < 0 || second < 0 || third < 0)
        return std::nullopt;
    bool ok = false;
    const qint64 length = bytes.left(first).toLongLong(&ok);
    // Offsets of any file the launcher fetches fit far below this.
    if (!ok || length <= 0 || length > (qint64(1) << 50))
        return std::nullopt;
    return Answer{length, bytes.mid(first + 1, second - first - 1), bytes.mid(second + 1, third - second - 1),
                  bytes.mid(third + 1)};
}

// One piece of content: its offset in the file and its bytes.
struct Piece {
    qint64 offset = 0;
    QByteArray bytes;
};

// What one reading gave: content with runs at adjacent offsets joined (how the
// body was cut into pieces must not matter), whether every feed was taken and
// whether the answer was complete.
struct Reading {
    QList<Piece> runs;
    bool accepted = false;
    bool complete = false;
    bool overBound = false;
    qint64 contentBytes = 0;  // what the reader took as content and as framing
    qint64 framingBytes = 0;
    bool operator==(const Reading &other) const
    {
        if (accepted != other.accepted || complete != other.complete || overBound != other.overBound
            || runs.size() != other.runs.size())
            return false;
        for (qsizetype i = 0; i < runs.size(); ++i) {
            if (runs[i].offset != other.runs[i].offset || runs[i].bytes != other.runs[i].bytes)
                return false;
        }
        return true;
    }
};

void addPiece(QList<Piece> &runs, qint64 offset, QByteArrayView bytes)
{
    if (!runs.isEmpty() && runs.last().offset + runs.last().bytes.size() == offset)
        runs.last().bytes.append(bytes);
    else
        runs.append({offset, bytes.toByteArray()});
}

// Feeds the body in pieces of `step` bytes (0: whole), checking each piece of
// content as it arrives.
Reading read(const Answer &answer, qsizetype step, RangeBound bound = {})
{
    Reading reading;
    std::optional<ByteRangeReader> reader =
        ByteRangeReader::forAnswer(answer.contentType, answer.contentRange, answer.fileLength, bound);
    if (!reader)
        return reading;
    const QByteArray &body = answer.body;
    const char *fedUpTo = body.constData();  // where the previous piece of content ended in the body
    const RangeSink sink = [&](qint64 offset, QByteArrayView bytes) {
        if (bytes.isEmpty())
            violated("no empty piece", answer.contentType);
        if (offset < 0 || offset + bytes.size() > answer.fileLength)
            violated("content inside the file", QByteArray::number(offset));
        if (bytes.data() < fedUpTo || bytes.data() + bytes.size() > body.constData() + body.size())
            violated("content is a slice of the body after the previous one", QByteArray::number(offset));
        fedUpTo = bytes.data() + bytes.size();
        addPiece(reading.runs, offset, bytes);
        return true;
    };
    reading.accepted = true;
    const QByteArrayView all(body);
    for (qsizetype at = 0; at < all.size() && reading.accepted;) {
        const qsizetype n = step > 0 ? std::min(step, all.size() - at) : all.size();
        reading.accepted = reader->feed(all.sliced(at, n), sink);
        at += n;
    }
    reading.complete = reader->isComplete();
    reading.overBound = reader->isOverBound();
    reading.contentBytes = reader->contentBytes();
    reading.framingBytes = reader->framingBytes();
    if (reading.overBound && reading.accepted)
        violated("an answer over its bound is refused", answer.contentType);
    if (!reading.accepted && (reader->feed("x", sink) || reader->isComplete()))
        violated("a refused answer stays refused", answer.contentType);
    return reading;
}

// The same answer with a sink that refuses an offset it already has.
void checkRepeatsRefused(const Answer &answer)
{
    std::optional<ByteRangeReader> reader =
        ByteRangeReader::forAnswer(answer.contentType, answer.contentRange, answer.fileLength);
    if (!reader)
        return;
    QList<Piece> taken;
    bool refused = false;
    const RangeSink sink = [&](qint64 offset, QByteArrayView bytes) {
        if (refused)
            violated("nothing arrives after the sink refused", QByteArray::number(offset));
        for (const Piece &piece : std::as_const(taken)) {
            if (offset < piece.offset + piece.bytes.size() && piece.offset < offset + bytes.size()) {
                refused = true;
                return false;
            }
        }
        taken.append({offset, bytes.toByteArray()});
        return true;
    };
    const bool accepted = reader->feed(answer.body, sink);
    if (refused && (accepted || reader->isComplete()))
        violated("an answer whose sink refused is refused", answer.contentType);
}

QByteArray rangeText(const Piece &piece, qint64 fileLength)
{
    return "bytes " + QByteArray::number(piece.offset) + '-' + QByteArray::number(piece.offset + piece.bytes.size() - 1)
        + '/' + QByteArray::number(fileLength);
}

// A complete answer's content written again, as a server would, reads back the same.
void checkRewritten(const Answer &answer, const Reading &reading)
{
    const QByteArray boundary = "REWRITTEN";
    QByteArray body = "preamble";
    for (const Piece &piece : reading.runs) {
        body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: "
            + rangeText(piece, answer.fileLength) + "\r\n\r\n" + piece.bytes;
    }
    body += "\r\n--" + boundary + "--\r\nepilogue";
    const Answer multipart{answer.fileLength, "multipart/byteranges; boundary=" + boundary, {}, body};
    if (read(multipart, 0) != reading)
        violated("content written again as multipart reads the same", body);
    if (reading.runs.size() == 1) {
        const Answer single{answer.fileLength, "application/octet-stream", rangeText(reading.runs.front(), answer.fileLength),
                            reading.runs.front().bytes};
        if (read(single, 0) != reading)
            violated("content written again as one range reads the same", single.contentRange);
    }
}

// An accepted answer under bounds of exactly what it took, and one byte short.
void checkBound(const Answer &answer, const Reading &whole, qsizetype step)
{
    const RangeBound exact{whole.contentBytes, whole.framingBytes};
    if (read(answer, 0, exact) != whole || read(answer, step, exact) != whole)
        violated("an answer reads the same under a bound of what it took", answer.contentType);
    const RangeBound contentShort{exact.content - 1, exact.framing};
    const RangeBound framingShort{exact.content, exact.framing - 1};
    for (const RangeBound shortBound : {contentShort, framingShort}) {
        if (shortBound.content < 0 || shortBound.framing < 0)
            continue;
        for (const qsizetype each : {qsizetype(0), qsizetype(1), step}) {
            const Reading bounded = read(answer, each, shortBound);
            if (bounded.accepted || !bounded.overBound || bounded.contentBytes > shortBound.content)
                violated("an answer a byte past its bound is refused as over it", QByteArray::number(each));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<Answer> answer = answerOf(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!answer)
        return 0;
    const Reading whole = read(*answer, 0);
    // One byte at a time crosses every state at every position; an odd step
    // that depends on the input cuts delimiters and headers elsewhere.
    for (const qsizetype step : {qsizetype(1), qsizetype(2 + size % 17)}) {
        if (read(*answer, step) != whole)
            violated("reading in pieces gives what reading whole gives", QByteArray::number(step));
    }
    checkRepeatsRefused(*answer);
    if (whole.accepted)
        checkBound(*answer, whole, qsizetype(2 + size % 17));
    if (whole.accepted && whole.complete && !whole.runs.isEmpty())
        checkRewritten(*answer, whole);
    return 0;
}
