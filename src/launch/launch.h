// Starting the game client and the configuration tool (Start and Configuration),
// and the exit path that hands over to the new launcher image. Main thread only.
//
// run_Game and run_Config_exe throw (UpdateError, or std::exception from a read
// error while computing digests) when their program cannot be started; the
// caller writes the description to standard error and nothing else changes.
#pragma once

#include "folderlock.h"
#include "sum.h"

#include <map>

// Digests of the six guarded packs below basePath + "pack/", by key.
std::map<QString, Digest> localPackDigests(const QString &basePath);

// Start: refuses unless the six guarded packs on disk match remoteMD5s, then
// sets vftmfzr and vftmfzs in this process's environment and starts the client.
// A refusal also leaves a partial file for each listed pack that differs, so
// the next update run fetches it again (throws when that file cannot be made).
void run_Game();
// Configuration: starts the configuration tool; it inherits this process's
// environment, including the variables a previous Start set.
void run_Config_exe();

// After the event loop, when a self-update is pending: on Windows writes
// pendingUpdateScript to batchFile and starts it; elsewhere renames the new
// image over the launcher's executable (replaceOwnImage) and starts it
// detached in the working directory. Returns the process's exit status:
// non-zero, with the cause on standard error, when the script could not be
// written or started, or the image not replaced or started (a failed
// replacement leaves the old executable). The folder's lock is given up just
// before the successor (the new image, or the script that starts it) is
// started, so the successor is not refused as a second launcher; the caller
// has ended the worker by then, so nothing of this process touches the folder
// any more.
int exitAfterEventLoop(FolderLock &folderLock);
