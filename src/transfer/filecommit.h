// The disk side of the file and archive transfers: a body written into an open
// file under a byte limit (hashed as it arrives when asked), and the commit that
// makes a fetched file count: flushed to stable storage, moved over its target,
// the folder entry flushed too where the platform allows. Called on the
// transfer's thread. Failures are returned where a function says so, otherwise
// thrown as UpdateError.
#pragma once

#include "streamdigest.h"

#include <QFile>
#include <QString>

#include <memory>

class FileBody
{
public:
    // file is open for writing; at most maxBytes may be appended through this body.
    FileBody(QFile &file, qint64 maxBytes, bool computeMd5);

    // Appends a chunk; false when it would pass maxBytes (nothing of it is
    // written) or the write failed.
    bool append(const char *data, qint64 size);
    qint64 written() const { return m_written; }
    bool isOverLimit() const { return m_overLimit; }
    bool hasWriteFailed() const { return m_writeFailed; }
    // MD5 of everything appended, when asked for at construction.
    QString md5Hex() { return m_md5 ? QString::fromLatin1(m_md5->finishHex()) : QString(); }

private:
    QFile &m_file;
    qint64 m_maxBytes;
    qint64 m_written = 0;
    qint64 m_writeBackFrom;  // file offset up to which write-back was started
    bool m_overLimit = false;
    bool m_writeFailed = false;
    std::unique_ptr<StreamDigest> m_md5;
};

// Flushes the open file's data to stable storage (fdatasync, FlushFileBuffers);
// false when the system reports a failure.
bool flushToStorage(QFile &file);

// Moves from over to in one rename, so the target path always holds a complete
// file, then flushes the folder entry (POSIX; on Windows the move itself is
// written through). Throws UpdateError when the move fails.
void commitFile(const QString &from, const QString &to);
