// Stand-ins for what follows a transfer and paces its retries, for suites that
// call the transfers of src/transfer themselves (they link `transfer`).
//
// RecordingObserver keeps every progress report and answers the transfer's
// "stop?" question: yes once a report has met the condition it was given.
// RecordingPacer keeps every retry announcement, waits a shortened time (the
// announcement still says the real one) and can refuse to wait, as a run
// being stopped does. Both are called on the transfer's thread (the
// engine's, for transfers on the run's multi handle) and read by the test's.
#pragma once

#include "transfer.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

struct ProgressReport {
    qint64 received = 0;
    qint64 total = 0;
};

class RecordingObserver : public TransferObserver
{
public:
    // Stop once a report meets condition (called with each report, on the
    // transfer's thread); the stop stays raised for later transfers.
    void stopWhen(std::function<bool(qint64 received, qint64 total)> condition)
    {
        const std::lock_guard lock(m_mutex);
        m_condition = std::move(condition);
    }

    bool stopRequested() const override { return m_stop; }
    void progress(qint64 received, qint64 total) override
    {
        const std::lock_guard lock(m_mutex);
        m_reports.append({received, total});
        if (m_condition && m_condition(received, total))
            m_stop = true;
    }

    QList<ProgressReport> reports() const
    {
        const std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    mutable std::mutex m_mutex;  // guards the two below
    QList<ProgressReport> m_reports;
    std::function<bool(qint64, qint64)> m_condition;
    std::atomic<bool> m_stop{false};
};

class RecordingPacer : public RetryPacer
{
public:
    // Waits at most longestWait of every wait asked for: the retries' timing
    // is the retry rule's (tested on its own), not what a suite waits for.
    explicit RecordingPacer(std::chrono::milliseconds longestWait = std::chrono::milliseconds(20))
        : m_longestWait(longestWait)
    {
    }
    // From now on every wait is refused at once: the run is being stopped.
    void refuseToWait() { m_refusing = true; }

    bool waitToRetry(const QString &line, std::chrono::milliseconds wait) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_lines.append(line);
        }
        if (m_refusing)
            return false;
        QThread::msleep(ulong(std::min(wait, m_longestWait).count()));
        return true;
    }

    QStringList lines() const
    {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    const std::chrono::milliseconds m_longestWait;
    std::atomic<bool> m_refusing{false};
    mutable std::mutex m_mutex;  // guards m_lines
    QStringList m_lines;
};
