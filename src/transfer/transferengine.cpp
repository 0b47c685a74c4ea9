#include "transferengine.h"

namespace {

// The longest the engine waits for its sockets: libcurl calls every running
// transfer's progress function on each round, and the passes' cancel flag and
// the slow-retrieval rule are read there, so a silent server must not keep a
// round from coming.
constexpr int kLongestWaitMs = 200;

} // namespace

TransferEngine::TransferEngine() : m_multi(curl_multi_init())
{
    if (!m_multi)
        return;
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    // Kept open between transfers. Without it libcurl keeps four per transfer
    // in flight at the moment one ends, and closes the rest: a pass with a
    // moment of one transfer in flight would lose the pool it has.
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
    // HTTP/2 streams of many transfers on one connection (libcurl's default
    // since 7.62, said here for the reader).
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    m_thread = std::thread([this] { drive(); });
}

TransferEngine::~TransferEngine()
{
    if (!m_multi)
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    curl_multi_wakeup(m_multi);
    m_thread.join();
    curl_multi_cleanup(m_multi);
}

CURLcode TransferEngine::perform(CURL *handle)
{
    if (!m_multi)
        return curl_easy_perform(handle);
    Job job;
    job.handle = handle;
    {
        const std::lock_guard lock(m_mutex);
        m_incoming.push_back(&job);
    }
    // The one multi call that may come from another thread than the one driving it.
    curl_multi_wakeup(m_multi);
    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [&job] { return job.done; });
    return job.code;
}

void TransferEngine::drive()
{
    for (;;) {
        takeNewJobs();
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopping && m_active == 0 && m_incoming.empty())
                return;
        }
        int running = 0;
        curl_multi_perform(m_multi, &running);
        finishDoneJobs();
        if (m_active > 0 || running > 0) {
            curl_multi_poll(m_multi, nullptr, 0, kLongestWaitMs, nullptr);
        } else {
            // Nothing in flight: sleep until a transfer comes or the engine stops.
            curl_multi_poll(m_multi, nullptr, 0, 60000, nullptr);
        }
    }
}

void TransferEngine::takeNewJobs()
{
    std::deque<Job *> jobs;
    {
        const std::lock_guard lock(m_mutex);
        jobs.swap(m_incoming);
    }
    for (Job *job : jobs) {
        curl_easy_setopt(job->handle, CURLOPT_PRIVATE, job);
        if (const CURLMcode added = curl_multi_add_handle(m_multi, job->handle); added != CURLM_OK) {
            const std::lock_guard lock(m_mutex);
            job->code = added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            job->done = true;
            m_finished.notify_all();
            continue;
        }
        ++m_active;
    }
}

void TransferEngine::noteProtocol(CURL *handle)
{
    // A transfer that got no answer (FTP, or no connection) says nothing of the server.
    long version = CURL_HTTP_VERSION_NONE;
    if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == CURL_HTTP_VERSION_NONE)
        return;
    m_lastMultiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
}

void TransferEngine::finishDoneJobs()
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *handle = message->easy_handle;
        const CURLcode code = message->data.result;
        Job *job = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&job));
        noteProtocol(handle);
        curl_multi_remove_handle(m_multi, handle);
        curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
        --m_active;
        const std::lock_guard lock(m_mutex);
        job->code = code;
        job->done = true;
        m_finished.notify_all();
    }
}
