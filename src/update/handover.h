// The self-update handover, called by the check pass on the worker thread once
// the patcher's new image has been fetched and tested.
#pragma once

#include <QByteArray>
#include <QString>

class Downloader;

// The update script's text for the executable at exePath, with "\n" line ends.
// Pure.
QString updateScriptText(const QString &exePath);

// The script's bytes as written to disk: CRLF line ends on Windows, LF
// elsewhere, in the local 8-bit encoding the command interpreter reads.
QByteArray updateScriptBytes(const QString &exePath, bool isWindowsHost);

// Writes batchFile (relative to the working directory) for saveBasePATH +
// myself, raises selfUpdate and the worker's forceTerminate, and asks the
// window to close. Returns 0. Throws UpdateError when the script cannot be
// written; nothing is raised then.
int appUpdated(Downloader *dlder);
