#include "progressgate.h"

#include <algorithm>
#include <limits>

namespace {

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return qAddOverflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

} // namespace

TransferFigures inFlightFigures(const std::vector<TransferFigures> &transfers)
{
    TransferFigures all;
    for (const TransferFigures &transfer : transfers) {
        // Before its headers a transfer's received bytes have nothing to be a share of.
        if (transfer.total <= 0)
            continue;
        all.received = saturatingAdd(all.received, std::max<qint64>(transfer.received, 0));
        all.total = saturatingAdd(all.total, transfer.total);
    }
    return all;
}

bool ProgressGate::admit(qint64 nowMs, qint64 received, qint64 total)
{
    if (total <= 0)
        return false;  // nothing to show before the size is known
    if (received == m_lastReceived && total == m_lastTotal)
        return false;
    const bool due = !m_lastMs || received >= total || nowMs - *m_lastMs >= kProgressIntervalMs;
    if (!due)
        return false;
    m_lastMs = nowMs;
    m_lastReceived = received;
    m_lastTotal = total;
    return true;
}
