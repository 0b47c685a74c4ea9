/*
 * Rebuilds a file front to back from bytes handed in and blocks of the old copy. write() has
 * copyLocal() fill the gap up to its offset before adding its own bytes, and finish() fills what
 * remains up to the full length. Both paths end in append(), which keeps the output, the digests
 * and m_written in step.
 */
#include "deltaassembly.h"

#include <QIODevice>

#include <algorithm>

namespace {

// Local blocks that follow each other are read in one go, up to this much.
constexpr qint64 kCopyChunk = 1 << 20;

} // namespace

DeltaAssembly::DeltaAssembly(QIODevice &local, QIODevice &out, const ControlFile &control, BlockSources sources)
    : m_local(local), m_out(out), m_blockSize(control.blockSize), m_length(control.length),
      m_sources(std::move(sources))
{
}

bool DeltaAssembly::refuse(const QString &why)
{
    m_problem = why;
    return false;
}

bool DeltaAssembly::append(QByteArrayView bytes)
{
    // A short write counts as a failure and leaves the digests and m_written as they were.
    if (m_out.write(bytes.data(), bytes.size()) != bytes.size())
        return refuse(QStringLiteral("cannot write the partial file: %1").arg(m_out.errorString()));
    m_md5.addData(bytes);
    m_sha1.addData(bytes);
    m_sha256.addData(bytes);
    m_written += bytes.size();
    return true;
}

bool DeltaAssembly::copyLocal(qint64 upTo)
{
    while (m_written < upTo) {
        // m_written may stand inside a block: with 1000-byte blocks and 2500 bytes written this is
        // block 2, and if that was found at 7000, the copy starts at 7500.
        const qint64 block = m_written / m_blockSize;
        const qint64 source = m_sources[size_t(block)];
        if (source == kBlockMissing)
            return refuse(QStringLiteral("block %1 was neither found locally nor fetched").arg(block));
        // Extend over following blocks whose local copies follow each other too.
        const qint64 from = source + (m_written - block * m_blockSize);
        // The loop below tests kCopyChunk before it adds a block, so one copy may pass that limit
        // by less than a block.
        qint64 end = std::min((block + 1) * m_blockSize, upTo);
        for (qint64 next = block + 1; end < upTo && end - m_written < kCopyChunk
             && m_sources[size_t(next)] == source + (next - block) * m_blockSize;
             ++next)
            end = std::min((next + 1) * m_blockSize, upTo);
        const qint64 size = end - m_written;

        // A block found at the local file's end reaches past it: zeros there.
        m_buffer.fill('\0', size);
        // Copying 1500 bytes from 7500 of an 8200-byte local file reads 700 and leaves 800 zeros.
        const qint64 available = std::clamp<qint64>(m_local.size() - from, 0, size);
        if (available > 0
            && (!m_local.seek(from) || m_local.read(m_buffer.data(), available) != available))
            return refuse(QStringLiteral("cannot read the local copy: %1").arg(m_local.errorString()));
        if (!append(m_buffer))
            return false;
    }
    return true;
}

bool DeltaAssembly::write(qint64 offset, QByteArrayView bytes)
{
    if (offset < m_written || offset + bytes.size() > m_length)
        return refuse(QStringLiteral("bytes at %1 arrived out of order").arg(offset));
    return copyLocal(offset) && append(bytes);
}

bool DeltaAssembly::finish()
{
    return copyLocal(m_length);
}
