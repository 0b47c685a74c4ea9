// A few pieces of work in flight at once, each on a thread of its own, started
// and collected by one thread (the update worker's file passes). It knows
// nothing of files or transfers: a slot is a number the caller keys its own
// bookkeeping by, free again once collected.
//
// Work must end by itself (the passes' work reads a stop flag of theirs); the
// destructor waits for whatever is still running. An exception that leaves a
// piece of work is kept for the collector. Nothing here throws but
// std::bad_alloc and std::system_error (no thread could be started).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FetchSlots
{
public:
    explicit FetchSlots(int capacity);
    ~FetchSlots();
    FetchSlots(const FetchSlots &) = delete;
    FetchSlots &operator=(const FetchSlots &) = delete;

    int capacity() const { return int(m_threads.size()); }
    // Slots started and not yet collected.
    int busy() const { return m_busy; }
    bool hasRoom() const { return m_busy < capacity(); }

    // A slot not busy. Requires hasRoom().
    int freeSlot() const;
    // Runs work on a thread of its own in slot, which must be free.
    void start(int slot, std::function<void()> work);
    // The slots whose work has ended since the last call, each collected (its
    // thread joined, the slot free again); waits up to timeout for one when
    // none has ended yet and a slot is busy.
    std::vector<int> collect(std::chrono::milliseconds timeout);
    // What left the slot's last work by an exception; null when none did.
    std::exception_ptr failure(int slot) const { return m_failures[size_t(slot)]; }

private:
    std::vector<std::thread> m_threads;  // by slot
    std::vector<char> m_started;         // by slot: running or ended, not collected
    std::vector<std::exception_ptr> m_failures;
    int m_busy = 0;

    std::mutex m_mutex;
    std::condition_variable m_endedChanged;
    std::vector<int> m_ended;  // under m_mutex
};
