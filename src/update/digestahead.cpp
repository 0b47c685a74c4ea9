#include "digestahead.h"

#include "sum.h"

#include <algorithm>

DigestAhead::DigestAhead(std::vector<QString> paths, int window)
    : m_paths(std::move(paths)), m_window(std::max(window, 1)), m_results(m_paths.size())
{
    m_thread = std::thread([this] { readAhead(); });
}

DigestAhead::~DigestAhead()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

bool DigestAhead::covers(int index) const
{
    return index >= 0 && size_t(index) < m_paths.size() && !m_paths[size_t(index)].isEmpty();
}

Digest DigestAhead::take(int index)
{
    std::unique_lock lock(m_mutex);
    m_taken = std::max(m_taken, index);
    m_changed.notify_all();
    Result &result = m_results[size_t(index)];
    m_changed.wait(lock, [&result] { return result.ready; });
    if (result.failure)
        std::rethrow_exception(result.failure);
    return result.digest;
}

void DigestAhead::readAhead()
{
    for (size_t index = 0; index < m_paths.size(); ++index) {
        if (m_paths[index].isEmpty())
            continue;
        {
            std::unique_lock lock(m_mutex);
            // Not too far ahead: a pass that fails early leaves little read for nothing.
            m_changed.wait(lock, [&] { return m_stopping || int(index) - m_taken <= m_window; });
            if (m_stopping)
                return;
        }
        Result result;
        try {
            result.digest = md5sum(m_paths[index]);
        } catch (...) {
            result.failure = std::current_exception();
        }
        result.ready = true;
        const std::lock_guard lock(m_mutex);
        m_results[index] = std::move(result);
        m_changed.notify_all();
    }
}
