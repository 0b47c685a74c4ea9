// Program-wide state, set up once at start-up before the update worker runs.
//
// baseUpdateURL, saveBasePATH, myself and batchFile are written on the main
// thread before the worker starts and only read afterwards. selfUpdate is
// atomic: the worker raises it, the main thread reads it; pendingUpdateScript
// is written by the worker before it raises selfUpdate and read by the main
// thread only once it has seen the flag raised. remoteMD5s is written
// by the worker's check pass and read by the game launch, which can only run
// after the worker has finished (the buttons are enabled at its very end).
#pragma once

#include "sum.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <atomic>
#include <map>
#include <optional>

// Update server base URL: scheme and host, no trailing slash.
extern QString baseUpdateURL;
// Folder of the patcher's executable, ending in a path separator.
extern QString saveBasePATH;
// File name the patcher was started by, case kept.
extern QString myself;
// Raised once the new patcher image has been fetched and the update script prepared.
extern std::atomic<bool> selfUpdate;
// The update script's bytes, prepared by the self-update handover; the exit
// path writes them to batchFile just before it starts the script.
extern QByteArray pendingUpdateScript;
// Listed digests of the guarded packs, keyed by the name below "pack/".
extern std::map<QString, Digest> remoteMD5s;
// Update script, relative to the process's working directory.
extern const QString batchFile;

// The launch token handed to the game client (build-time setting).
extern const QString launchToken;
// The minisign public key (base64 line) the patch list must be signed with,
// or two separated by ';' while the operator moves to a new key; empty when
// lists are taken unsigned (build-time setting).
extern const QString listPublicKey;
// The oldest signing time (Unix seconds) of a signed patch list the launcher
// takes, in any game folder; 0 for none (build-time setting).
extern const qint64 listMinTimestamp;

// The six guarded pack keys, in the order the launch reports them.
const std::array<QString, 6> &guardedPackKeys();

// remoteMD5s with the six keys mapped to empty text.
std::map<QString, Digest> initialRemoteMD5s();
