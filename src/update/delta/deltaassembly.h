// Writing a new file from the blocks of a local copy and the bytes fetched for
// the rest, front to back, with its MD5 and SHA-1 computed as it is written
// (no second read of the result).
//
// Fetched bytes must arrive in file order; whatever lies before them and was
// not fetched is copied from the local copy first. Used on the worker thread
// by the delta fetch; nothing here throws: write() and finish() answer false
// when the file cannot be completed this way (the caller then fetches it whole).
#pragma once

#include "blockmatch.h"
#include "streamdigest.h"

#include <QByteArray>
#include <QString>

class QIODevice;

class DeltaAssembly
{
public:
    // local: the old copy, readable and seekable; out: the partial file, open
    // for writing and empty. Both must outlive the assembly.
    DeltaAssembly(QIODevice &local, QIODevice &out, const ControlFile &control, BlockSources sources);

    // Fetched bytes of the new file at offset. False when they overlap what is
    // already written, when a block before them is neither local nor fetched,
    // or when reading or writing fails.
    bool write(qint64 offset, QByteArrayView bytes);
    // Copies the local blocks after the last fetched bytes up to the file's
    // length. False when a block there has no local copy, or on a read or write error.
    bool finish();

    qint64 written() const { return m_written; }
    // The digests of everything written; each asked once, at the end.
    QString md5Hex() { return QString::fromLatin1(m_md5.finishHex()); }
    QByteArray sha1Hex() { return m_sha1.finishHex(); }
    QString sha256Hex() { return QString::fromLatin1(m_sha256.finishHex()); }
    // Why the last false was answered, for the log.
    QString problem() const { return m_problem; }

private:
    bool copyLocal(qint64 upTo);
    bool append(QByteArrayView bytes);
    bool refuse(const QString &why);

    QIODevice &m_local;
    QIODevice &m_out;
    const qint64 m_blockSize;
    const qint64 m_length;
    const BlockSources m_sources;
    qint64 m_written = 0;
    StreamDigest m_md5{StreamDigest::Algorithm::Md5};
    StreamDigest m_sha1{StreamDigest::Algorithm::Sha1};
    StreamDigest m_sha256{StreamDigest::Algorithm::Sha256};
    QByteArray m_buffer;
    QString m_problem;
};
