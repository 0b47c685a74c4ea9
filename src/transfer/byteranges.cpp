#include "byteranges.h"

#include <QList>

#include <algorithm>

namespace {

// A part's headers are two short lines; a preamble is usually empty.
constexpr qsizetype kMaxHeaderBytes = 8 * 1024;
// Boundary, optional padding and CRLF (RFC 2046 allows at most 70 + padding).
constexpr qsizetype kMaxBoundaryLine = 256;

std::optional<qint64> parseOffset(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return text.toLongLong();
}

QByteArray boundaryOf(const QByteArray &contentType)
{
    for (QByteArray param : contentType.split(';')) {
        param = param.trimmed();
        if (!param.toLower().startsWith("boundary="))
            continue;
        QByteArray value = param.mid(9);
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace

std::optional<ContentRange> parseContentRange(QByteArrayView value, qint64 fileLength)
{
    value = value.trimmed();
    if (!value.startsWith("bytes "))
        return std::nullopt;
    value = value.sliced(6).trimmed();
    const qsizetype dash = value.indexOf('-');
    const qsizetype slash = value.indexOf('/');
    if (dash < 0 || slash < dash)
        return std::nullopt;
    const std::optional<qint64> first = parseOffset(value.first(dash));
    const std::optional<qint64> last = parseOffset(value.sliced(dash + 1, slash - dash - 1));
    const QByteArrayView total = value.sliced(slash + 1);
    if (!first || !last || *first > *last || *last >= fileLength)
        return std::nullopt;
    if (total != "*" && parseOffset(total) != fileLength)
        return std::nullopt;
    return ContentRange{*first, *last};
}

std::optional<RangeBound> boundForRangeSet(QByteArrayView rangeSet)
{
    std::optional<qint64> first;
    qint64 last = -1;
    qint64 ranges = 0;
    for (const QByteArrayView range : QByteArray::fromRawData(rangeSet.data(), rangeSet.size()).split(',')) {
        const qsizetype dash = range.indexOf('-');
        if (dash < 0)
            return std::nullopt;
        const std::optional<qint64> from = parseOffset(range.first(dash));
        const std::optional<qint64> to = parseOffset(range.sliced(dash + 1));
        if (!from || !to || *from > *to || *from <= last)
            return std::nullopt;
        if (!first)
            first = *from;
        last = *to;
        ++ranges;
    }
    if (!first)
        return std::nullopt;
    return RangeBound{last - *first + 1, ranges * kPartFramingBytes + kAnswerFramingBytes};
}

std::optional<ByteRangeReader> ByteRangeReader::forAnswer(const QByteArray &contentType,
                                                          const QByteArray &contentRange, qint64 fileLength,
                                                          RangeBound bound)
{
    ByteRangeReader reader;
    reader.m_fileLength = fileLength;
    reader.m_bound = bound;
    if (contentType.trimmed().toLower().startsWith("multipart/byteranges")) {
        const QByteArray boundary = boundaryOf(contentType);
        if (boundary.isEmpty() || boundary.size() > 70)
            return std::nullopt;
        reader.m_multipart = true;
        reader.m_delimiter = "--" + boundary;
        reader.m_state = State::Preamble;
        return reader;
    }
    const std::optional<ContentRange> range = parseContentRange(contentRange, fileLength);
    if (!range)
        return std::nullopt;
    reader.m_offset = range->first;
    reader.m_remaining = range->last - range->first + 1;
    reader.m_state = State::Content;
    return reader;
}

bool ByteRangeReader::fail()
{
    m_state = State::Failed;
    m_pending.clear();
    return false;
}

bool ByteRangeReader::startPart(const QByteArray &headers)
{
    for (const QByteArray &line : headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "content-range")
            continue;
        const std::optional<ContentRange> range = parseContentRange(line.mid(colon + 1), m_fileLength);
        if (!range)
            return false;
        m_offset = range->first;
        m_remaining = range->last - range->first + 1;
        m_state = State::Content;
        return true;
    }
    return false;
}

bool ByteRangeReader::takeContent(QByteArrayView &bytes, const RangeSink &sink)
{
    const qsizetype n = qsizetype(std::min<qint64>(m_remaining, bytes.size()));
    // Checked before the sink sees a byte past the bound.
    if (n > m_bound.content - m_contentBytes) {
        m_overBound = true;
        return false;
    }
    m_contentBytes += n;
    if (!sink(m_offset, bytes.first(n)))
        return false;
    m_offset += n;
    m_remaining -= n;
    bytes = bytes.sliced(n);
    if (m_remaining == 0)
        m_state = m_multipart ? State::AfterContent : State::Done;
    return true;
}

bool ByteRangeReader::takeUpToMarker(QByteArrayView &bytes)
{
    // Searched in what is pending plus the new bytes; only the bytes up
    // to the end of the match are taken from the new ones.
    const QByteArray marker = m_state == State::Preamble ? m_delimiter : QByteArray("\r\n\r\n");
    const qsizetype old = m_pending.size();
    // Never more than the bound in all, so where the body is split cannot
    // decide whether a header block is taken.
    m_pending.append(bytes.first(std::clamp<qsizetype>(kMaxHeaderBytes - old, 0, bytes.size())));
    const qsizetype at = m_pending.indexOf(marker, std::max<qsizetype>(0, old - marker.size() + 1));
    if (at < 0) {
        bytes = bytes.sliced(m_pending.size() - old);
        return m_pending.size() < kMaxHeaderBytes;
    }
    bytes = bytes.sliced(at + marker.size() - old);
    const QByteArray headers = m_pending.left(at);
    m_pending.clear();
    if (m_state == State::Preamble) {
        m_state = State::AfterBoundary;
        return true;
    }
    return startPart(headers);
}

bool ByteRangeReader::takeBoundaryEnd(QByteArrayView &bytes)
{
    // "--" closes the body; otherwise optional padding, then CRLF.
    m_pending.append(bytes.front());
    bytes = bytes.sliced(1);
    if (m_pending == "--") {
        m_pending.clear();
        m_state = State::Done;
    } else if (m_pending.endsWith("\r\n")) {
        const QByteArray padding = m_pending.chopped(2);
        m_pending.clear();
        if (!std::all_of(padding.begin(), padding.end(), [](char c) { return c == ' ' || c == '\t'; }))
            return false;
        m_state = State::PartHeaders;
    }
    return m_pending.size() <= kMaxBoundaryLine;
}

bool ByteRangeReader::takeDelimiter(QByteArrayView &bytes)
{
    const QByteArray expected = "\r\n" + m_delimiter;
    const qsizetype take = std::min(expected.size() - m_pending.size(), bytes.size());
    m_pending.append(bytes.first(take));
    bytes = bytes.sliced(take);
    if (!expected.startsWith(m_pending))
        return false;
    if (m_pending.size() == expected.size()) {
        m_pending.clear();
        m_state = State::AfterBoundary;
    }
    return true;
}

bool ByteRangeReader::feed(QByteArrayView bytes, const RangeSink &sink)
{
    while (!bytes.isEmpty()) {
        bool taken = false;
        const qsizetype before = bytes.size();
        switch (m_state) {
        case State::Content:
            // Counts its own bytes.
            if (!takeContent(bytes, sink))
                return fail();
            continue;
        case State::Preamble:
        case State::PartHeaders:
            taken = takeUpToMarker(bytes);
            break;
        case State::AfterBoundary:
            taken = takeBoundaryEnd(bytes);
            break;
        case State::AfterContent:
            taken = takeDelimiter(bytes);
            break;
        case State::Done:
            // A multipart body may carry an epilogue, within the bound; a single range nothing more.
            taken = m_multipart;
            bytes = {};
            break;
        case State::Failed:
            return false;
        }
        m_framingBytes += before - bytes.size();
        if (!taken)
            return fail();
        if (m_framingBytes > m_bound.framing) {
            m_overBound = true;
            return fail();
        }
    }
    return m_state != State::Failed;
}
