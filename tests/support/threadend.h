// Waits for a QThread to end in a way a thread checker can see.
//
// QThread::wait() on a thread that has already ended returns through a futex
// inside Qt, which orders nothing for an instrumented build: reading a spy the
// worker filled, or destroying the worker's members, then looks like a race.
// The worker's own `finished` emission, its last act, is caught here under a
// standard mutex instead. Made on the test's thread before start(); wait() is
// bounded and false when the thread did not end in time.
#pragma once

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>

class ThreadEnd
{
public:
    explicit ThreadEnd(QThread &thread) : m_thread(thread)
    {
        m_connection = QObject::connect(&thread, &QThread::finished, &thread, [this] {
            {
                const std::lock_guard lock(m_mutex);
                m_ended = true;
            }
            m_endedChanged.notify_all();
        }, Qt::DirectConnection);
    }
    ~ThreadEnd() { QObject::disconnect(m_connection); }
    ThreadEnd(const ThreadEnd &) = delete;
    ThreadEnd &operator=(const ThreadEnd &) = delete;

    bool wait(int ms)
    {
        std::unique_lock lock(m_mutex);
        if (!m_endedChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_ended; }))
            return false;
        lock.unlock();
        return m_thread.wait(ms);  // the rest of Qt's own finishing
    }

private:
    QThread &m_thread;
    QMetaObject::Connection m_connection;
    std::mutex m_mutex;
    std::condition_variable m_endedChanged;
    bool m_ended = false;
};
