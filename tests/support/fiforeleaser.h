// While it lives, whoever opens the FIFO at a path for reading is let go at
// once and reads an empty stream, so code that wrongly opens a FIFO fails a
// test instead of hanging it. Windows has no FIFOs: there it does nothing.
#pragma once

#ifdef _WIN32

#include <QString>

class FifoReleaser
{
public:
    explicit FifoReleaser(const QString &) {}
};

#else

#include <QFile>
#include <QString>
#include <QThread>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

class FifoReleaser
{
public:
    explicit FifoReleaser(const QString &path)
        : m_path(QFile::encodeName(path)), m_thread([this] { release(); }) {}
    ~FifoReleaser()
    {
        m_stop = true;
        m_thread.join();
    }
    FifoReleaser(const FifoReleaser &) = delete;
    FifoReleaser &operator=(const FifoReleaser &) = delete;

private:
    void release()
    {
        // A writer that opens and closes at once: a reader waiting in open()
        // returns and sees the end of the stream. Without a reader the
        // non-blocking open fails and is tried again.
        while (!m_stop) {
            const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            QThread::msleep(20);
        }
    }

    const QByteArray m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

#endif
