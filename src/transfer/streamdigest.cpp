#include "streamdigest.h"

StreamMd5::~StreamMd5()
{
    stopHelper();
}

void StreamMd5::add(const char *data, qsizetype size)
{
    while (size > 0) {
        if (m_block.isEmpty())
            m_block.reserve(kBlockBytes);
        const qsizetype taken = std::min(size, kBlockBytes - m_block.size());
        m_block.append(data, taken);
        data += taken;
        size -= taken;
        if (m_block.size() == kBlockBytes)
            handOver(std::exchange(m_block, QByteArray()));
    }
}

QString StreamMd5::finishHex()
{
    stopHelper();  // the helper has hashed every full block, in order
    m_hash.addData(m_block);
    m_block.clear();
    return QString::fromLatin1(m_hash.result().toHex());
}

void StreamMd5::handOver(QByteArray block)
{
    if (!m_helper.joinable())
        m_helper = std::thread([this] { hashQueued(); });
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queue.size() < kQueuedBlocks; });
    m_queue.push_back(std::move(block));
    lock.unlock();
    m_changed.notify_all();
}

void StreamMd5::hashQueued()
{
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty())
            return;  // closing, and nothing left
        QByteArray block = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        m_changed.notify_all();
        m_hash.addData(block);
    }
}

void StreamMd5::stopHelper()
{
    if (!m_helper.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_helper.join();
}
