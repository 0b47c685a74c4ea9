// The run's transfers on one libcurl multi handle, driven by a thread of its
// own, so that several of them can be in flight at once and share what a
// multi handle shares: over https, HTTP/2 streams on one connection where the
// server offers it (each transfer waits for that connection rather than
// opening another, CURLOPT_PIPEWAIT); otherwise a pool of kept-alive
// connections, at most kMaxHostConnections to a host.
//
// A transfer stays synchronous for the thread that makes it: it prepares its
// own easy handle, hands it over with perform(), and blocks until libcurl is
// done with it. Meanwhile the handle's callbacks (body, headers, progress) run
// on the engine's thread, one transfer at a time, so whatever they touch must
// be theirs alone or locked; the hand-over and the return order everything the
// caller did before and after against them.
//
// The worker makes one engine per run, next to its ConnectionShare; every
// thread of the run may call perform() at the same time. Releasing the engine
// while a transfer is in flight is an error. Nothing here throws but
// std::bad_alloc and std::system_error (no thread could be started).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Connections to one host at most: what browsers keep for HTTP/1.1.
inline constexpr long kMaxHostConnections = 6;
// Connections kept open in all: those of the update server, an archive's host
// and a spare.
inline constexpr long kMaxKeptConnections = 3 * kMaxHostConnections;

class TransferEngine
{
public:
    TransferEngine();
    ~TransferEngine();
    TransferEngine(const TransferEngine &) = delete;
    TransferEngine &operator=(const TransferEngine &) = delete;

    // False when libcurl could not make the multi handle (out of memory);
    // perform() then runs each transfer on its caller's thread.
    bool isRunning() const { return m_multi != nullptr; }

    // Runs the prepared transfer to its end and returns how libcurl ended it,
    // as curl_easy_perform would. The handle is the caller's again afterwards.
    CURLcode perform(CURL *handle);

    // True when the answer of the transfer that ended last came over a
    // connection that multiplexes (HTTP/2 or later): the server takes many
    // transfers in flight on one connection. False before any answer.
    bool lastAnswerMultiplexed() const { return m_lastMultiplexed; }

private:
    struct Job {
        CURL *handle = nullptr;
        CURLcode code = CURLE_OK;
        bool done = false;
    };

    void drive();
    void takeNewJobs();
    void finishDoneJobs();
    void noteProtocol(CURL *handle);

    CURLM *m_multi = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::deque<Job *> m_incoming;  // under m_mutex
    bool m_stopping = false;       // under m_mutex
    int m_active = 0;              // the engine thread's own count
    std::atomic<bool> m_lastMultiplexed{false};
    std::thread m_thread;
};
