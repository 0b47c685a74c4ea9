#include "blockmatch.h"

#include "errors.h"

#include <QCryptographicHash>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr qint64 kReadChunk = 1 << 20;

quint32 rsumMask(int rsumBytes)
{
    return rsumBytes >= 4 ? 0xffffffffu : (quint32(1) << (8 * rsumBytes)) - 1;
}

// Blocks (or pairs of blocks, when two must match in sequence) with equal
// stored sums form one group: they are found together, so a run of identical
// blocks (zeros, say) costs one lookup per position, not one per block.
struct Group {
    quint64 key = 0;
    qint32 first = 0;  // into the member list
    qint32 count = 0;
    bool found = false;
};

class BlockTable
{
public:
    explicit BlockTable(const ControlFile &control) : m_control(control)
    {
        const qint64 blocks = control.blockCount();
        m_seq = control.hashLengths.seqMatches;
        // With two blocks in sequence, the last block has no successor: it is
        // looked for on its own (see lastBlock*).
        const qint64 starts = m_seq == 2 ? blocks - 1 : blocks;
        m_members.resize(size_t(std::max<qint64>(starts, 0)));
        for (qint64 i = 0; i < starts; ++i)
            m_members[size_t(i)] = qint32(i);
        std::sort(m_members.begin(), m_members.end(), [this](qint32 l, qint32 r) {
            const quint64 lk = keyOfBlock(l), rk = keyOfBlock(r);
            if (lk != rk)
                return lk < rk;
            return strongOf(l) < strongOf(r);
        });
        qint32 sharingKey = 0;  // groups so far with the last group's key
        for (size_t i = 0; i < m_members.size(); ++i) {
            const qint32 block = m_members[i];
            const quint64 key = keyOfBlock(block);
            if (m_groups.empty() || m_groups.back().key != key
                || strongOf(m_members[size_t(m_groups.back().first)]) != strongOf(block)) {
                sharingKey = !m_groups.empty() && m_groups.back().key == key ? sharingKey + 1 : 1;
                // Every group with the key is tried at every position whose
                // rolling sum has it: a table where many different blocks share
                // one sum (crafted, never made by chance) would make the scan
                // quadratic.
                if (sharingKey > kMaxGroupsPerKey) {
                    throw UpdateError(QStringLiteral("control file refused: more than %1 different %2 share one "
                                                     "rolling sum")
                                          .arg(kMaxGroupsPerKey)
                                          .arg(m_seq == 2 ? QStringLiteral("pairs of blocks") : QStringLiteral("blocks")));
                }
                m_groups.push_back({key, qint32(i), 0, false});
            }
            ++m_groups.back().count;
        }
        int bits = 10;
        while ((qint64(1) << bits) < qint64(m_groups.size()) * 8 && bits < 30)
            ++bits;
        m_filterShift = 64 - bits;
        m_filter.assign(size_t(1) << (bits - 6), 0);
        for (const Group &g : m_groups)
            m_filter[slot(g.key) >> 6] |= quint64(1) << (slot(g.key) & 63);
    }

    int seq() const { return m_seq; }
    quint64 key(quint32 r0, quint32 r1) const
    {
        const quint32 mask = rsumMask(m_control.hashLengths.rsumBytes);
        return m_seq == 2 ? quint64(r0 & mask) << 32 | (r1 & mask) : (r0 & mask);
    }
    bool mayHold(quint64 key) const { return m_filter[slot(key) >> 6] >> (slot(key) & 63) & 1; }
    std::pair<std::vector<Group>::iterator, std::vector<Group>::iterator> groupsWithKey(quint64 key)
    {
        return std::equal_range(m_groups.begin(), m_groups.end(), Group{key},
                                [](const Group &l, const Group &r) { return l.key < r.key; });
    }
    qint32 member(const Group &g, qint32 i) const { return m_members[size_t(g.first + i)]; }

private:
    quint64 keyOfBlock(qint32 block) const
    {
        return key(m_control.storedRsum(block), m_seq == 2 ? m_control.storedRsum(block + 1) : 0);
    }
    // Both blocks' checksums when two must match in sequence.
    QByteArrayView strongOf(qint32 block) const
    {
        const int bytes = m_control.hashLengths.checksumBytes;
        if (m_seq == 1)
            return m_control.storedChecksum(block);
        // Records are contiguous: this block's checksum, the next one's rsum, its checksum.
        return QByteArrayView(m_control.storedChecksum(block).data(), m_control.recordBytes() + bytes);
    }
    size_t slot(quint64 key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> m_filterShift); }

    const ControlFile &m_control;
    int m_seq = 1;
    std::vector<qint32> m_members;
    std::vector<Group> m_groups;
    std::vector<quint64> m_filter;
    int m_filterShift = 54;
};

// The local file as a stream followed by zeros, so the last (zero-padded)
// block of the new file can match the end of the old one. Keeps a window of
// the stream in memory and refills it as the scan moves on.
class PaddedReader
{
public:
    PaddedReader(QIODevice &in, qint64 padding, const std::function<bool()> &cancelled)
        : m_in(in), m_padding(padding), m_cancelled(cancelled), m_buffer(size_t(kReadChunk + padding + 1))
    {
    }

    // Makes [pos, pos + need) available and returns its first byte; nullptr when
    // pos is at or past the local file's end (the scan is over).
    const uchar *at(qint64 pos, qint64 need)
    {
        if (pos - m_start + need > m_filled)
            refill(pos, need);
        if (m_atEnd && pos >= m_localLength)
            return nullptr;
        return m_buffer.data() + (pos - m_start);
    }

private:
    void refill(qint64 pos, qint64 need)
    {
        if (m_cancelled && m_cancelled())
            throw UpdateError(std::string("cancelled while matching blocks"));
        const qint64 keep = std::max<qint64>(m_filled - (pos - m_start), 0);
        if (keep > 0)
            std::memmove(m_buffer.data(), m_buffer.data() + (pos - m_start), size_t(keep));
        m_start = pos;
        m_filled = keep;
        const qint64 capacity = qint64(m_buffer.size());
        while (m_filled < capacity && !m_atEnd) {
            const qint64 got = m_in.read(reinterpret_cast<char *>(m_buffer.data()) + m_filled, capacity - m_filled);
            if (got < 0)
                throw UpdateError(QStringLiteral("read error while matching blocks: %1").arg(m_in.errorString()));
            if (got == 0) {
                m_atEnd = true;
                m_localLength = m_start + m_filled;
            }
            m_filled += got;
        }
        if (m_atEnd) {
            const qint64 padded = std::min(capacity, m_localLength + m_padding - m_start);
            std::fill(m_buffer.begin() + m_filled, m_buffer.begin() + std::max(padded, m_filled), uchar(0));
            m_filled = std::max(padded, m_filled);
        }
        Q_ASSERT(m_atEnd ? true : pos - m_start + need <= m_filled);
    }

    QIODevice &m_in;
    const qint64 m_padding;
    const std::function<bool()> &m_cancelled;
    std::vector<uchar> m_buffer;
    qint64 m_start = 0;   // stream offset of m_buffer[0]
    qint64 m_filled = 0;
    bool m_atEnd = false;
    qint64 m_localLength = 0;  // known once m_atEnd
};

// MD4s of the last two windows summed: after a match the scan moves one block
// on, and the block it lands on was summed as the second of the pair.
class StrongSums
{
public:
    explicit StrongSums(qint64 blockSize) : m_blockSize(blockSize) {}

    QByteArrayView at(qint64 pos, const uchar *data)
    {
        for (Entry &e : m_cache)
            if (e.pos == pos)
                return QByteArrayView(e.digest.data(), qsizetype(e.digest.size()));
        Entry &e = m_cache[m_next];
        m_next ^= 1;
        m_md4.reset();
        m_md4.addData(QByteArrayView(data, m_blockSize));
        const QByteArrayView result = m_md4.resultView();
        std::copy(result.begin(), result.end(), e.digest.begin());
        e.pos = pos;
        return QByteArrayView(e.digest.data(), qsizetype(e.digest.size()));
    }

private:
    struct Entry {
        qint64 pos = -1;
        std::array<char, 16> digest{};
    };
    const qint64 m_blockSize;
    QCryptographicHash m_md4{QCryptographicHash::Md4};
    std::array<Entry, 2> m_cache;
    int m_next = 0;
};

bool startsWith(QByteArrayView digest, QByteArrayView stored)
{
    return digest.first(stored.size()) == stored;
}

} // namespace

BlockSources findLocalBlocks(QIODevice &local, const ControlFile &control, const std::function<bool()> &cancelled)
{
    const qint64 blocks = control.blockCount();
    const qint64 bs = control.blockSize;
    BlockSources sources(size_t(blocks), kBlockMissing);
    if (blocks == 0)
        return sources;

    BlockTable table(control);
    const int seq = table.seq();
    const qint64 window = seq * bs;
    const quint32 mask = rsumMask(control.hashLengths.rsumBytes);
    // With two blocks in sequence the last block is looked for alone.
    const qint64 last = blocks - 1;
    const bool lastAlone = seq == 2;
    const quint32 lastRsum = control.storedRsum(last);

    PaddedReader reader(local, window, cancelled);
    StrongSums strong(bs);
    RollingSum r0, r1;
    bool fresh = true;
    for (qint64 x = 0;;) {
        const uchar *p = reader.at(x, window + 1);
        if (!p)
            break;
        if (fresh) {
            r0 = RollingSum::of(p, bs);
            if (seq == 2)
                r1 = RollingSum::of(p + bs, bs);
            fresh = false;
        }

        if (lastAlone && sources[size_t(last)] == kBlockMissing && (r0.packed() & mask) == lastRsum
            && startsWith(strong.at(x, p), control.storedChecksum(last)))
            sources[size_t(last)] = x;

        bool matched = false;
        const quint64 key = table.key(r0.packed(), r1.packed());
        if (table.mayHold(key)) {
            auto [begin, end] = table.groupsWithKey(key);
            for (auto g = begin; g != end; ++g) {
                const qint32 first = table.member(*g, 0);
                if (g->found || !startsWith(strong.at(x, p), control.storedChecksum(first)))
                    continue;
                if (seq == 2 && !startsWith(strong.at(x + bs, p + bs), control.storedChecksum(first + 1)))
                    continue;
                g->found = matched = true;
                for (qint32 i = 0; i < g->count; ++i) {
                    const qint32 block = table.member(*g, i);
                    for (int k = 0; k < seq; ++k)
                        if (sources[size_t(block + k)] == kBlockMissing)
                            sources[size_t(block + k)] = x + k * bs;
                }
            }
        }

        if (matched) {
            // The next block most likely follows: look there first, without rolling.
            x += bs;
            if (seq == 2) {
                r0 = r1;
                const uchar *next = reader.at(x, window + 1);
                if (!next)
                    break;
                r1 = RollingSum::of(next + bs, bs);
            } else {
                fresh = true;
            }
            continue;
        }
        r0.roll(p[0], p[bs], bs);
        if (seq == 2)
            r1.roll(p[bs], p[2 * bs], bs);
        ++x;
    }
    return sources;
}

QList<ByteRange> missingRanges(const BlockSources &sources, qint64 blockSize, qint64 length)
{
    QList<ByteRange> ranges;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i] != kBlockMissing)
            continue;
        const qint64 first = qint64(i) * blockSize;
        const qint64 last = std::min(first + blockSize, length) - 1;
        if (!ranges.isEmpty() && ranges.back().last + 1 == first)
            ranges.back().last = last;
        else
            ranges.append({first, last});
    }
    return ranges;
}

QList<QList<ByteRange>> groupRanges(const QList<ByteRange> &ranges, int maxRangesPerRequest)
{
    QList<QList<ByteRange>> requests;
    for (qsizetype i = 0; i < ranges.size(); i += maxRangesPerRequest)
        requests.append(ranges.mid(i, maxRangesPerRequest));
    return requests;
}

QByteArray rangeSet(const QList<ByteRange> &ranges)
{
    QByteArray value;
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            value += ',';
        value += QByteArray::number(ranges[i].first) + '-' + QByteArray::number(ranges[i].last);
    }
    return value;
}

qint64 totalSize(const QList<ByteRange> &ranges)
{
    qint64 total = 0;
    for (const ByteRange &r : ranges)
        total += r.size();
    return total;
}
