/*
 * Runs work on one thread per slot and returns ended slots to the thread that started them. Each
 * worker records its failure and slot number under m_mutex, then wakes collect(), which joins it.
 * m_started and m_busy belong to the starting thread alone and need no lock.
 */
#include "fetchslots.h"

#include <algorithm>

// A capacity of 0 or less gives one slot.
FetchSlots::FetchSlots(int capacity)
    : m_threads(size_t(std::max(capacity, 1))), m_started(m_threads.size(), 0), m_failures(m_threads.size())
{
}

FetchSlots::~FetchSlots()
{
    for (std::thread &thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

int FetchSlots::freeSlot() const
{
    // With no slot free this gives capacity(), an index past the end.
    return int(std::find(m_started.begin(), m_started.end(), 0) - m_started.begin());
}

void FetchSlots::start(int slot, std::function<void()> work)
{
    m_failures[size_t(slot)] = nullptr;
    m_threads[size_t(slot)] = std::thread([this, slot, work = std::move(work)] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard lock(m_mutex);
        m_failures[size_t(slot)] = failure;
        m_ended.push_back(slot);
        m_endedChanged.notify_all();
    });
    m_started[size_t(slot)] = 1;
    ++m_busy;
}

std::vector<int> FetchSlots::collect(std::chrono::milliseconds timeout)
{
    std::vector<int> ended;
    {
        std::unique_lock lock(m_mutex);
        // With nothing busy, waiting would only use up the timeout.
        if (m_ended.empty() && m_busy > 0)
            m_endedChanged.wait_for(lock, timeout, [this] { return !m_ended.empty(); });
        ended.swap(m_ended);
    }
    for (const int slot : ended) {
        m_threads[size_t(slot)].join();
        m_started[size_t(slot)] = 0;
        --m_busy;
    }
    return ended;
}
