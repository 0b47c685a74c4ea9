// Reading the body of a 206 (Partial Content) answer as it arrives: either one
// range, named by the answer's Content-Range, or several as
// multipart/byteranges (RFC 7233, section 4.1), each part with its own
// Content-Range. Every byte of content goes to the sink with its offset in the
// whole file; part headers and delimiters never do.
//
// A plain state machine, fed from libcurl's write callback on the transfer's
// thread; nothing here throws. Memory: a part's header block (bounded) and a
// delimiter, never content. What an answer may carry is bounded too (RangeBound).
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <limits>
#include <optional>

// Takes content bytes at their offset in the file; false stops the reading.
using RangeSink = std::function<bool(qint64 offset, QByteArrayView bytes)>;

// The most an answer may carry: content (its parts' bytes) and framing (all
// else: preamble, part headers, delimiters, epilogue). Past either the
// answer is refused, so a server that never ends its epilogue, or repeats its
// parts, cannot keep a transfer going.
struct RangeBound {
    qint64 content = std::numeric_limits<qint64>::max();
    qint64 framing = std::numeric_limits<qint64>::max();
};

// Framing a part may take: its delimiter, Content-Type and Content-Range lines
// as static servers write them, with room to spare.
inline constexpr qint64 kPartFramingBytes = 512;
// Framing an answer may take besides its parts': preamble, closing delimiter
// and a short epilogue.
inline constexpr qint64 kAnswerFramingBytes = 4096;

// The bound of the answer to a request for rangeSet ("0-9,20-29", ascending, as
// the delta fetch asks): content up to the span from the first byte asked to
// the last (a server may join ranges and send the gaps between them), framing
// for each range asked and the answer's own; nothing when rangeSet is not of
// that form.
std::optional<RangeBound> boundForRangeSet(QByteArrayView rangeSet);

class ByteRangeReader
{
public:
    // The reader for an answer with these header values, or nothing when they
    // do not describe ranges of a file of fileLength bytes (no Content-Range and
    // not multipart/byteranges with a boundary, a range outside the file, or
    // another length after the "/").
    // bound: what the answer may carry at most.
    static std::optional<ByteRangeReader> forAnswer(const QByteArray &contentType, const QByteArray &contentRange,
                                                    qint64 fileLength, RangeBound bound = {});

    // Feeds body bytes; false when they break the format, pass the bound or
    // the sink refused. After a false, the reader stays failed.
    bool feed(QByteArrayView bytes, const RangeSink &sink);
    // True once the whole answer was read: the single range complete, or the
    // closing delimiter of the multipart body seen.
    bool isComplete() const { return m_state == State::Done; }
    // True when the answer was refused for passing its bound.
    bool isOverBound() const { return m_overBound; }
    // The body's bytes read so far as content and as framing.
    qint64 contentBytes() const { return m_contentBytes; }
    qint64 framingBytes() const { return m_framingBytes; }

private:
    enum class State { Preamble, AfterBoundary, PartHeaders, Content, AfterContent, Done, Failed };

    ByteRangeReader() = default;
    bool fail();
    bool startPart(const QByteArray &headers);
    // One state's share of the bytes: each takes what it reads from the front
    // of bytes and answers false when they break the format or the sink refused.
    bool takeContent(QByteArrayView &bytes, const RangeSink &sink);
    bool takeUpToMarker(QByteArrayView &bytes);  // Preamble (to the first delimiter) and PartHeaders
    bool takeBoundaryEnd(QByteArrayView &bytes);
    bool takeDelimiter(QByteArrayView &bytes);   // AfterContent: CRLF and the next delimiter

    State m_state = State::Failed;
    qint64 m_fileLength = 0;
    QByteArray m_delimiter;  // "--" + boundary
    QByteArray m_pending;    // bytes of a header block or delimiter not yet complete
    qint64 m_offset = 0;     // file offset of the next content byte
    qint64 m_remaining = 0;  // content bytes left in this part
    bool m_multipart = false;
    RangeBound m_bound;
    qint64 m_contentBytes = 0;
    qint64 m_framingBytes = 0;
    bool m_overBound = false;
};

// "bytes first-last/length" (length may be "*"); nothing when malformed or when
// the range does not lie inside a file of fileLength bytes.
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
};
std::optional<ContentRange> parseContentRange(QByteArrayView value, qint64 fileLength);
