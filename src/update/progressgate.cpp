#include "progressgate.h"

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
