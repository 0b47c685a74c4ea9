// What the worker hands each phase of the run (the base archives, the file
// passes and their transfers) instead of itself: the run's facts, its report,
// how it fetches client files, when it must stop, and the volume's free space.
// The phases call nothing of the worker's. Worker thread, but for what the
// parts say of themselves.
#pragma once

#include "clientfetch.h"
#include "freespace.h"
#include "runcontext.h"
#include "runreport.h"

#include <functional>

using SpaceProbe = std::function<VolumeSpace(const QString &folder)>;

struct RunTools {
    const RunContext &run;
    RunReport &report;
    const ClientFetch &fetch;
    StopQuery stop;  // the window was closed
    SpaceProbe spaceProbe;

    // True when the game folder's volume can take need more bytes (or cannot
    // tell). Otherwise the refusal is reported, and the caller fails its step
    // before writing anything.
    bool hasFreeSpaceFor(qint64 need) const
    {
        if (need <= 0)
            return true;
        const std::optional<QString> refusal = freeSpaceRefusal(need, spaceProbe(run.basePath));
        if (refusal)
            report.spaceRefusal(*refusal);
        return !refusal;
    }
};
