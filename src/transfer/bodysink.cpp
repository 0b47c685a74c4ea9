#include "bodysink.h"

#include "systemerror.h"

#include <QFile>

#include <algorithm>

#ifdef __linux__
#include <fcntl.h>
#endif

namespace {

// Write-back of what arrived is started every this many bytes, so the flush
// before the commit finds little left to write (a large file otherwise waits
// for the whole of it there).
constexpr qint64 kWriteBackStepBytes = 8 << 20;

void startWriteBack([[maybe_unused]] QFile &file, [[maybe_unused]] qint64 from, [[maybe_unused]] qint64 length)
{
#ifdef __linux__
    // Only starts the writing (sync_file_range(2)); durability comes from the
    // flush before the commit. A failure here changes nothing but speed.
    sync_file_range(file.handle(), from, length, SYNC_FILE_RANGE_WRITE);
#endif
}

} // namespace

bool MemorySink::take(QByteArrayView chunk)
{
    if (!m_bound.admits(chunk.size()))
        return false;
    m_bound.add(chunk.size());
    m_body.append(chunk);
    return true;
}

FileSink::FileSink(QFile &file, qint64 maxBytes, DigestCheck *digest, ErrorPages errorPages)
    : m_file(file), m_bound(maxBytes), m_digest(digest), m_errorPages(errorPages), m_writeBackFrom(file.pos())
{
}

bool FileSink::begin(const Answer &answer)
{
    // An error page must not be appended to an archive.
    return m_errorPages == ErrorPages::Kept || !answer.isHttp() || answer.status() < 400;
}

// Runs for every chunk of every file and archive: kept to the bound, the
// write, the digest and the write-back step.
bool FileSink::take(QByteArrayView chunk)
{
    if (!m_bound.admits(chunk.size()))
        return false;
    qint64 written = m_file.write(chunk.data(), chunk.size());
    // A volume that fills up takes part of a chunk: Qt reports that short
    // write without the system's error, which only the next write gives.
    if (written >= 0 && written < chunk.size()) {
        const qint64 rest = m_file.write(chunk.data() + written, chunk.size() - written);
        written += std::max<qint64>(rest, 0);
    }
    if (written != chunk.size()) {
        m_writeError = lastSystemError();
        m_writeFailed = true;
        return false;
    }
    m_bound.add(chunk.size());
    if (m_digest)
        m_digest->add(chunk);
    const qint64 end = m_file.pos();
    if (end - m_writeBackFrom >= kWriteBackStepBytes) {
        startWriteBack(m_file, m_writeBackFrom, end - m_writeBackFrom);
        m_writeBackFrom = end;
    }
    return true;
}

bool RangeAssembly::begin(const Answer &answer)
{
    if (answer.status() == 206)
        m_reader = ByteRangeReader::forAnswer(answer.header("Content-Type"), answer.header("Content-Range"),
                                              m_fileLength, m_bound);
    m_refused = !m_reader;
    return !m_refused;
}

bool RangeAssembly::take(QByteArrayView chunk)
{
    m_refused = !m_reader->feed(chunk, m_sink);
    return !m_refused;
}
