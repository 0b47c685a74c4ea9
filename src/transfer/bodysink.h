// Where a transfer's body goes, and the checks it passes as it arrives.
//
// The runner (transferrunner.h) hands every chunk of the body to one BodySink;
// the sink consults its validators before it keeps a chunk:
//   - LengthBound: no more than so many bytes (a longer body is stopped at once);
//   - the answer's status, at the first byte of its body (an error page is
//     never appended to an archive; only a 206 is read as ranges);
//   - DigestCheck: the MD5 the list gives, computed as the bytes arrive;
// and after the transfer, the kind of transfer (transfer.cpp) reads the sink's
// facts (length received, digest, whether it stopped and why) to decide the
// result. The slow-retrieval rule is the runner's: it must fire when no byte
// arrives at all.
//
// Called from libcurl's callbacks on the transfer's thread: nothing here throws
// (except std::bad_alloc, which the runner's callbacks turn into a stop).
#pragma once

#include "byteranges.h"
#include "streamdigest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

class QFile;

// The answer whose body is arriving (not a redirect before it).
class Answer
{
public:
    virtual ~Answer() = default;
    virtual long status() const = 0;  // HTTP status or FTP reply
    virtual bool isHttp() const = 0;
    // A header of this answer, or empty text.
    virtual QByteArray header(const char *name) const = 0;
};

class BodySink
{
public:
    virtual ~BodySink() = default;
    // Before the first chunk of the body: false refuses the answer (the transfer stops).
    virtual bool begin(const Answer &) { return true; }
    // A chunk of the body; false stops the transfer.
    virtual bool take(QByteArrayView chunk) = 0;
    // Why the sink stopped the transfer, for the transfer error's text; empty: libcurl's own words.
    virtual QString stopCause() const { return {}; }
};

// At most maxBytes of body; a chunk that would pass the bound is refused whole.
class LengthBound
{
public:
    explicit LengthBound(qint64 maxBytes) : m_maxBytes(maxBytes) {}
    bool admits(qint64 size)
    {
        m_exceeded = size > m_maxBytes - m_taken;
        return !m_exceeded;
    }
    void add(qint64 size) { m_taken += size; }
    qint64 taken() const { return m_taken; }
    bool isExceeded() const { return m_exceeded; }

private:
    qint64 m_maxBytes;
    qint64 m_taken = 0;
    bool m_exceeded = false;
};

// The MD5 a body must have, and its SHA-256 where the list gives one,
// computed as the bytes arrive: each on a helper thread of its own once the
// body passes a block, so hashing overlaps with receiving and writing.
class DigestCheck
{
public:
    explicit DigestCheck(bool withSha256 = false)
    {
        if (withSha256)
            m_sha256.emplace(StreamDigest::Algorithm::Sha256, StreamDigest::Threading::Helper);
    }
    void add(QByteArrayView chunk)
    {
        m_md5.addData(chunk);
        if (m_sha256)
            m_sha256->addData(chunk);
    }
    // The body's MD5 in lower-case hex. Asked once, at the end.
    QString finishHex() { return QString::fromLatin1(m_md5.finishHex()); }
    // The body's SHA-256 in lower-case hex; empty when it was not asked for.
    // Asked once, at the end.
    QString finishSha256Hex() { return m_sha256 ? QString::fromLatin1(m_sha256->finishHex()) : QString(); }

private:
    StreamDigest m_md5{StreamDigest::Algorithm::Md5, StreamDigest::Threading::Helper};
    std::optional<StreamDigest> m_sha256;
};

// The body in memory, up to a bound; passing it stops the transfer with tooLarge as the cause.
class MemorySink : public BodySink
{
public:
    MemorySink(qint64 maxBytes, QString tooLarge) : m_bound(maxBytes), m_tooLarge(std::move(tooLarge)) {}
    bool take(QByteArrayView chunk) override;
    QString stopCause() const override { return isOverLimit() ? m_tooLarge : QString(); }
    bool isOverLimit() const { return m_bound.isExceeded(); }
    QByteArray takeBody() { return std::move(m_body); }

private:
    LengthBound m_bound;
    QString m_tooLarge;
    QByteArray m_body;
};

// The body written into an open file, after what it holds, under a bound, and
// added to a digest when one is given (which may already hold the file's
// earlier bytes: a resumed transfer's digest covers the whole file); write-back
// to storage is started as the file grows, so the flush before its commit finds
// little left to write.
class FileSink : public BodySink
{
public:
    enum class ErrorPages { Kept, Refused };
    // digest: may be null; must outlive the sink.
    FileSink(QFile &file, qint64 maxBytes, DigestCheck *digest, ErrorPages errorPages = ErrorPages::Kept);
    bool begin(const Answer &answer) override;
    bool take(QByteArrayView chunk) override;

    qint64 written() const { return m_bound.taken(); }
    bool isOverLimit() const { return m_bound.isExceeded(); }
    bool hasWriteFailed() const { return m_writeFailed; }
    // The system's error code of the failed write (systemerror.h); 0 when none was given.
    int writeError() const { return m_writeError; }

private:
    QFile &m_file;
    LengthBound m_bound;
    DigestCheck *m_digest;
    ErrorPages m_errorPages;
    qint64 m_writeBackFrom;  // file offset up to which write-back was started
    bool m_writeFailed = false;
    int m_writeError = 0;
};

// The content of a 206 answer, single range or multipart/byteranges, to the
// sink at its offsets in a file of fileLength bytes. Any other answer is
// refused at its first byte: a whole file (200) or an error page is not worth a
// byte more.
class RangeAssembly : public BodySink
{
public:
    // bound: what the answer may carry (ByteRangeReader).
    RangeAssembly(qint64 fileLength, const RangeSink &sink, RangeBound bound = {})
        : m_fileLength(fileLength), m_sink(sink), m_bound(bound)
    {
    }
    bool begin(const Answer &answer) override;
    bool take(QByteArrayView chunk) override;
    bool isRefused() const { return m_refused; }
    bool isComplete() const { return m_reader && m_reader->isComplete(); }
    bool isOverBound() const { return m_reader && m_reader->isOverBound(); }

private:
    qint64 m_fileLength;
    const RangeSink &m_sink;
    RangeBound m_bound;
    std::optional<ByteRangeReader> m_reader;
    bool m_refused = false;
};
