// The self-update handover's script, prepared on the worker thread once the
// check pass has fetched and tested the patcher's new image; the worker's
// appUpdated then raises the flags (downloader.h).
#pragma once

#include "consolecodepage.h"
#include "runcontext.h"

#include <QByteArray>
#include <QString>

#include <optional>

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

// The script for the run's own image (or its short folder form) in the
// console's code page. Throws UpdateError when the path cannot be represented.
QByteArray ownImageUpdateScript(const RunContext &run);
