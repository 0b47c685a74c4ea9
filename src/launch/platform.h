// The host facilities the launch needs: the volume serial of "C:\", starting
// a detached process and, outside Windows, putting the launcher's new image in
// place. Main thread. The serial query reports failure as 0; the others throw
// UpdateError with the cause.
#pragma once

#include "launchrules.h"

#include <cstdint>

// Serial number of volume "C:\"; 0 where the host has no such query or it fails.
std::uint32_t volumeSerialOfC();

// Starts the command detached in workingDir, inheriting the environment and
// not waiting for it.
void startDetachedCommand(const LaunchCommand &command, const QString &workingDir);

// Starts the update script detached in workingDir through the command
// interpreter of the system folder, inheriting the environment but no handles.
// Windows only: elsewhere it throws, like any failure to start (UpdateError).
void startUpdateScript(const QString &workingDir);

// Outside Windows: gives exePath's partial file (exePath + ".part", the new
// image the check pass verified) the mode bits of exePath and renames it over
// exePath, one rename, so exePath is always one whole image. Throws
// UpdateError, exePath untouched, when either is missing or the rename fails;
// on Windows it always throws (the running image cannot be replaced there: the
// update script does it once the launcher has ended).
void replaceOwnImage(const QString &exePath);
