// The self-update handover's script, prepared on the worker thread once the
// check pass has fetched and tested the patcher's new image; the worker's
// appUpdated then raises the flags (downloader.h).
#pragma once

#include "consolecodepage.h"
#include "runcontext.h"

#include <QByteArray>
#include <QString>

#include <optional>

// How long the script goes on trying to move the new image into place, about
// one try a second, before it gives up and starts the old launcher.
inline constexpr int kUpdateScriptRetrySeconds = 60;

// The update script's text for the executable at exePath, with "\n" line ends,
// trying the move for about retrySeconds (at least once). Pure.
QString updateScriptText(const QString &exePath, int retrySeconds = kUpdateScriptRetrySeconds);

// The script's bytes as written to disk: CRLF line ends for Windows, LF
// otherwise, encoded by encode (the console's code page, which the command
// interpreter reads). Absent when exePath has a character that code page
// cannot represent: the script would delete, move and start another path.
std::optional<QByteArray> updateScriptBytes(const QString &exePath, bool forWindows,
                                            const CodePageEncoder &encode,
                                            int retrySeconds = kUpdateScriptRetrySeconds);

// The script's bytes for exePath, encoded by encode; when encode cannot
// represent exePath, for shortExePath instead (the same file by its folder's
// short name; may be empty). Throws UpdateError when neither can be
// represented.
QByteArray updateScriptFor(const QString &exePath, const CodePageEncoder &encode, const QString &shortExePath = {},
                           int retrySeconds = kUpdateScriptRetrySeconds);

// The script for the run's own image (or its short folder form) in the
// console's code page. Throws UpdateError when the path cannot be represented.
QByteArray ownImageUpdateScript(const RunContext &run, int retrySeconds = kUpdateScriptRetrySeconds);
