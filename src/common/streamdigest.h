// The program's one streaming digest: MD5, SHA-1 or SHA-256 of bytes that arrive in
// pieces, for a file read in blocks, a download verified while it is received
// and a rebuilt file checked as it is written (no second read of anything).
//
// Where the build found OpenSSL's libcrypto (it comes with libcurl on Debian),
// its digests are used: faster than QCryptographicHash's, most of all for
// SHA-1; QCryptographicHash serves everywhere else, and also where libcrypto
// refuses the algorithm (a system that allows FIPS algorithms only).
//
// With Threading::Helper, once the stream passes one block the full blocks go to
// a helper thread, so hashing overlaps with receiving and writing a download; at
// most a few blocks wait at a time (addData() then blocks), so memory does not
// grow with the stream. Used by one thread at a time; nothing throws except
// std::bad_alloc and std::system_error when the helper thread cannot be started.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class StreamDigest
{
public:
    enum class Algorithm { Md5, Sha1, Sha256 };
    enum class Threading { Caller, Helper };

    explicit StreamDigest(Algorithm algorithm = Algorithm::Md5, Threading threading = Threading::Caller);
    ~StreamDigest();
    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    void addData(QByteArrayView bytes);
    // Lower-case hex digits of everything added. Call once, at the end.
    QByteArray finishHex();

private:
    static constexpr qsizetype kBlockBytes = 1 << 20;
    static constexpr std::size_t kQueuedBlocks = 4;

    struct Hash;
    void handOver(QByteArray block);
    void hashQueued();
    void stopHelper();

    std::unique_ptr<Hash> m_hash;  // the helper's alone while it runs
    const Threading m_threading;
    QByteArray m_block;            // filling on the caller's thread (Threading::Helper)
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;  // under m_mutex
    bool m_closing = false;          // under m_mutex
    std::thread m_helper;
};
