#include "connectionshare.h"

ConnectionShare::ConnectionShare() : m_share(curl_share_init())
{
    if (!m_share)
        return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        curl_share_setopt(m_share, CURLSHOPT_SHARE, data);
}

ConnectionShare::~ConnectionShare()
{
    // Closes the connections still kept in the cache.
    curl_share_cleanup(m_share);
}

void ConnectionShare::lock(CURL *, curl_lock_data data, curl_lock_access, void *self)
{
    static_cast<ConnectionShare *>(self)->m_locks[data].lock();
}

void ConnectionShare::unlock(CURL *, curl_lock_data data, void *self)
{
    static_cast<ConnectionShare *>(self)->m_locks[data].unlock();
}
