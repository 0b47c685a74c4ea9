/*
 * Takes the run's facts from the program-wide state, builds client file addresses from them, and
 * waits in a way a stop can cut short.
 */
#include "runcontext.h"

#include "state.h"
#include "transfer.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

RunContext RunContext::fromProgramState()
{
    return {baseUpdateURL, saveBasePATH, myself};
}

QString RunContext::clientFileUrl(const QString &name) const
{
    return baseUrl + QStringLiteral("/client/") + QString::fromLatin1(encodeListName(name));
}

bool sleepUnlessStopped(std::chrono::milliseconds wait, const StopQuery &stopped)
{
    constexpr qint64 kSliceMs = 50;
    QElapsedTimer waited;
    waited.start();
    while (!stopped()) {
        const qint64 left = qint64(wait.count()) - waited.elapsed();
        if (left <= 0)
            return true;
        // The last slice is only what is left, so a 120 ms wait sleeps about 50, 50 and 20 ms.
        QThread::msleep(ulong(std::min(left, kSliceMs)));
    }
    return false;
}
