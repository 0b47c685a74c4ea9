/*
 * Hashes a list of files on several threads and hands each result over by its index in the list.
 * The constructor builds the queue and starts the readers, which loop between claim() and hashing,
 * while take() waits for one result and moves the window that claim() respects. One mutex guards
 * the results and counters, and one condition variable serves both the readers and the waiting
 * caller, so each change wakes all of them.
 */
#include "digestahead.h"

#include "sum.h"

#include <QFileInfo>

#include <algorithm>

int DigestAhead::defaultReaders()
{
    // hardware_concurrency() may answer 0 when the number is unknown.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

DigestAhead::DigestAhead(std::vector<QString> paths, DigestOrder order, int readers, int window,
                         std::vector<bool> withSha256)
    : m_paths(std::move(paths)), m_withSha256(std::move(withSha256)), m_order(order), m_window(std::max(window, 1)),
      m_results(m_paths.size())
{
    std::vector<qint64> sizes(m_paths.size(), 0);
    for (size_t index = 0; index < m_paths.size(); ++index) {
        if (m_paths[index].isEmpty())
            continue;
        const QFileInfo info(m_paths[index]);
        // A missing file counts as 0 bytes but stays in the queue, so take() still gets an answer
        // for it.
        sizes[index] = info.isFile() ? info.size() : 0;
        m_totalBytes += sizes[index];
        m_queue.push_back(int(index));
    }
    m_fileCount = int(m_queue.size());
    if (order == DigestOrder::LargestFirst) {
        std::stable_sort(m_queue.begin(), m_queue.end(),
                         [&sizes](int a, int b) { return sizes[size_t(a)] > sizes[size_t(b)]; });
    }
    // No more threads than files; with no file covered, none starts and waitForAll() is true at
    // once.
    const int count = std::min(std::max(readers, 1), m_fileCount);
    for (int reader = 0; reader < count; ++reader)
        m_readers.emplace_back([this] { read(); });
}

DigestAhead::~DigestAhead()
{
    {
        // Set under the mutex: otherwise a reader could test the flag, miss the notification and
        // then sleep for good, and join() would never return.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    for (std::thread &reader : m_readers)
        reader.join();
}

bool DigestAhead::covers(int index) const
{
    return index >= 0 && size_t(index) < m_paths.size() && !m_paths[size_t(index)].isEmpty();
}

std::optional<FileDigests> DigestAhead::take(int index)
{
    std::unique_lock lock(m_mutex);
    // Moved before the wait, so that index itself falls inside the window and a reader can claim
    // it; the other way round both sides could wait forever.
    m_taken = std::max(m_taken, index);
    m_changed.notify_all();
    Result &result = m_results[size_t(index)];
    m_changed.wait(lock, [&result] { return result.ready; });
    if (result.failure)
        std::rethrow_exception(result.failure);
    return result.digests;
}

int DigestAhead::filesDone() const
{
    const std::lock_guard lock(m_mutex);
    return m_ready;
}

bool DigestAhead::waitForAll(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // With AheadOfThePass, files beyond the window stay unread until take() advances, so this can
    // time out however long it waits.
    return m_changed.wait_for(lock, timeout, [this] { return m_ready == m_fileCount; });
}

int DigestAhead::claim()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopping || m_next >= m_queue.size())
            return -1;
        const int index = m_queue[m_next];
        // With a window of 64 and nothing taken (m_taken is -1), entries 0 to 63 may be claimed;
        // after take(10), those up to 74.
        if (m_order == DigestOrder::LargestFirst || index - m_taken <= m_window) {
            ++m_next;
            return index;
        }
        m_changed.wait(lock);
    }
}

void DigestAhead::read()
{
    const DigestRead how{qsizetype(1) << 20, [this](qint64 bytes) { m_bytesDone += bytes; },
                         [this] { return m_stopping.load(); }};
    for (int index = claim(); index >= 0; index = claim()) {
        Result result;
        try {
            const bool withSha256 = size_t(index) < m_withSha256.size() && m_withSha256[size_t(index)];
            // Runs without the mutex, so the readers hash in parallel.
            result.digests = fileDigests(m_paths[size_t(index)], how, withSha256);
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is stored for
            // take() to rethrow.
            result.failure = std::current_exception();
        }
        result.ready = true;
        const std::lock_guard lock(m_mutex);
        m_results[size_t(index)] = std::move(result);
        ++m_ready;
        m_changed.notify_all();
    }
}
