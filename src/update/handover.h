// The self-update handover, called by the check pass on the worker thread once
// the patcher's new image has been fetched and tested.
#pragma once

#include <QString>

class Downloader;

// The update script's text for the executable at exePath, with "\n" line ends
// (written as CRLF on Windows).
QString updateScriptText(const QString &exePath);

// Writes batchFile, raises selfUpdate and the worker's forceTerminate, and asks
// the window to close. Returns 0. Throws UpdateError when the script cannot be
// written; selfUpdate then stays lowered.
int appUpdated(Downloader *dlder);
