// The connections of one update run: a libcurl share object holding the
// connection cache, the DNS cache and the TLS sessions, so consecutive
// transfers to one server reuse one connection (and one TLS handshake) while
// each transfer still makes and releases its own handle with its own settings.
// A connection the server closed is simply opened again by the next transfer.
//
// The worker makes one when its run starts and releases it, closing the kept
// connections, when the run ends. It is used from the worker's thread only;
// libcurl still asks for locks around shared data, one per kind of data.
// Releasing it while a transfer that uses it is still running is an error.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

class ConnectionShare
{
public:
    ConnectionShare();
    ~ConnectionShare();
    ConnectionShare(const ConnectionShare &) = delete;
    ConnectionShare &operator=(const ConnectionShare &) = delete;

    // For CURLOPT_SHARE; null when libcurl could not make the share (out of
    // memory), and transfers then keep their connections to themselves.
    CURLSH *handle() const { return m_share; }

private:
    static void lock(CURL *handle, curl_lock_data data, curl_lock_access access, void *self);
    static void unlock(CURL *handle, curl_lock_data data, void *self);

    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    CURLSH *m_share = nullptr;
};
