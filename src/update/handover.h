// The self-update handover, called by the check pass on the worker thread once
// the patcher's new image has been fetched and tested.
#pragma once

#include "consolecodepage.h"

#include <QByteArray>
#include <QString>

#include <optional>

class Downloader;

// The update script's text for the executable at exePath, with "\n" line ends.
// Pure.
QString updateScriptText(const QString &exePath);

// The script's bytes as written to disk: CRLF line ends for Windows, LF
// otherwise, encoded by encode (the console's code page, which the command
// interpreter reads). Absent when exePath has a character that code page
// cannot represent: the script would delete, move and start another path.
std::optional<QByteArray> updateScriptBytes(const QString &exePath, bool forWindows,
                                            const CodePageEncoder &encode);

// Writes batchFile (relative to the working directory) for exePath, encoded by
// encode; when encode cannot represent exePath, for shortExePath instead (the
// same file by its folder's short name; may be empty). Throws UpdateError,
// writing nothing, when neither can be represented; throws UpdateError when
// the file cannot be written.
void writeUpdateScript(const QString &exePath, const CodePageEncoder &encode, const QString &shortExePath = {});

// Writes batchFile for saveBasePATH + myself (or its short folder form) in the
// console's code page, raises selfUpdate and the worker's forceTerminate, and
// asks the window to close. Returns 0. Throws UpdateError when the script
// cannot be written or the path cannot be represented; nothing is raised then.
int appUpdated(Downloader *dlder);
