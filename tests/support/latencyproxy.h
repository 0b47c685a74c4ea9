// A TCP relay on 127.0.0.1 that delays every byte by a fixed time in each
// direction, so a loopback server looks as far away as a real one: with a
// one-way delay of 20 ms a request and its answer take a 40 ms round trip.
// A new connection also pays one round trip before its first byte goes on,
// as the TCP handshake would over that distance. It runs its own thread and
// passes bytes through unread, so TLS works through it too.
#pragma once

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

class LatencyProxy : public QThread
{
public:
    LatencyProxy(quint16 upstreamPort, int oneWayDelayMs);
    ~LatencyProxy() override;

    // Starts listening on an ephemeral port and returns it (0 on failure).
    quint16 start();
    quint16 port() const { return m_port; }

protected:
    void run() override;

private:
    const quint16 m_upstreamPort;
    const int m_delayMs;
    std::atomic<quint16> m_port{0};
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    bool m_ready = false;
};
