// MD5 of a byte stream that arrives in pieces, for verifying a download while
// it is received (no second read of the file). Small streams are hashed on the
// caller's thread; once a stream passes one block, full blocks go to a helper
// thread so that hashing overlaps with receiving and writing. At most a few
// blocks wait at a time (add() then blocks), so memory does not grow with the
// stream. Used by one thread; nothing throws except std::bad_alloc and
// std::system_error when the helper thread cannot be started.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class StreamMd5
{
public:
    StreamMd5() = default;
    ~StreamMd5();
    StreamMd5(const StreamMd5 &) = delete;
    StreamMd5 &operator=(const StreamMd5 &) = delete;

    void add(const char *data, qsizetype size);
    // 32 lower-case hex digits of everything added. Call once, at the end.
    QString finishHex();

private:
    static constexpr qsizetype kBlockBytes = 1 << 20;
    static constexpr std::size_t kQueuedBlocks = 4;

    void handOver(QByteArray block);
    void hashQueued();
    void stopHelper();

    QCryptographicHash m_hash{QCryptographicHash::Md5};  // the helper's alone while it runs
    QByteArray m_block;       // filling on the caller's thread
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;  // under m_mutex
    bool m_closing = false;          // under m_mutex
    std::thread m_helper;
};
