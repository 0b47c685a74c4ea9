// The host facilities the launch needs: the volume serial of "C:\" and starting
// a detached process. Main thread. The serial query reports failure as 0;
// startDetachedCommand throws UpdateError when the process cannot be started.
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
