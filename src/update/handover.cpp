#include "handover.h"

#include "downloader.h"

// Placeholder until the self-update work lands.
QString updateScriptText(const QString &)
{
    return {};
}

int appUpdated(Downloader *dlder)
{
    dlder->forceTerminate = true;
    return 0;
}
