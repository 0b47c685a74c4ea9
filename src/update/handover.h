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

// The script's bytes for exePath, encoded by encode; when encode cannot
// represent exePath, for shortExePath instead (the same file by its folder's
// short name; may be empty). Throws UpdateError when neither can be
// represented.
QByteArray updateScriptFor(const QString &exePath, const CodePageEncoder &encode, const QString &shortExePath = {});

// Prepares the script for the worker's own image (or its short folder form) in
// the console's code page as pendingUpdateScript, raises selfUpdate and the
// worker's forceTerminate, and asks the window to close. Returns 0. Nothing is
// written here: the exit path writes the script once the player has answered
// the close's message. Throws UpdateError when the path cannot be represented;
// nothing is raised then.
int appUpdated(Downloader *dlder);
