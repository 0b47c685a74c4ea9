// Which of libcurl's progress reports for one transfer go on to the window.
// libcurl reports after every read, thousands of times a second on a fast
// line; formatting and queueing each one costs the transfer time while the
// window can show only a few a second. Pure: the caller passes the clock.
#pragma once

#include <QtGlobal>

#include <optional>

// At most one report per interval reaches the window, besides the first and the last.
inline constexpr qint64 kProgressIntervalMs = 200;

class ProgressGate
{
public:
    // One gate per transfer. True for a report with a known total that is the
    // transfer's first, completes it (received reaches total), or comes at
    // least kProgressIntervalMs after the last one let through; never twice
    // for the same figures.
    bool admit(qint64 nowMs, qint64 received, qint64 total);

private:
    std::optional<qint64> m_lastMs;
    qint64 m_lastReceived = -1;
    qint64 m_lastTotal = -1;
};
