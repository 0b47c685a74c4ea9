// What the window's progress bar and status line show of the transfers in
// flight, and which of libcurl's reports go on to it. libcurl reports after
// every read, thousands of times a second on a fast line; formatting and
// queueing each one costs the transfer time while the window can show only a
// few a second. Pure: the caller passes the clock.
#pragma once

#include <QtGlobal>

#include <optional>
#include <vector>

struct TransferFigures {
    qint64 received = 0;
    qint64 total = 0;  // 0: not known yet
};

// The transfers in flight as one: received over total, each summed over the
// transfers whose total is known, so the bar and the status line read what
// the run summary adds up rather than whichever file started last. Sums stop
// at the largest qint64. Total 0 when no total is known yet.
TransferFigures inFlightFigures(const std::vector<TransferFigures> &transfers);

// At most one report per interval reaches the window, besides the first and the last.
inline constexpr qint64 kProgressIntervalMs = 200;

class ProgressGate
{
public:
    // One gate for the figures of the transfers in flight. True for figures
    // with a known total that are the first since the gate was made, complete
    // (received reaches total), or come at least kProgressIntervalMs after the
    // last ones let through; never twice for the same figures.
    bool admit(qint64 nowMs, qint64 received, qint64 total);

private:
    std::optional<qint64> m_lastMs;
    qint64 m_lastReceived = -1;
    qint64 m_lastTotal = -1;
};
