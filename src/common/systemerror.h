// The operating system's last error code, and which codes mean the volume
// is full: a write, a flush or a rename that meets one tells the player the
// disk is full instead of that a step failed. Any thread; nothing here throws
// but std::bad_alloc.
#pragma once

#include "errors.h"

#include <QString>

// errno on POSIX, GetLastError() on Windows; read it right after the failing call.
int lastSystemError();

// ENOSPC and EDQUOT; ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL.
bool isVolumeFullError(int code);

// The code in plain words: "the volume is full (No space left on device)"
// for a full volume, else the system's own text ("system error N" on Windows).
QString systemErrorText(int code);

// An UpdateError for what failed with code: FailureKind::VolumeFull when the
// code says the volume is full.
UpdateError systemFailure(const QString &what, int code);
