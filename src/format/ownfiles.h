// The launcher's own files in the game folder, and the one rule that keeps
// list names and archive members off them: a listed file or a member in
// their place would be overwritten or deleted by the launcher, or would steer
// it (a signing time far ahead, a skip marker that refuses every update, a
// lock no start can take). The check pass, the archive unpacking and the
// `patchlist` tool all ask here. Plain functions over text; any thread, and
// nothing here throws.
#pragma once

#include "folderlock.h"  // kLockFileName

#include <QString>

#include <optional>

// What the path is checked as. A list entry named exactly like the own
// executable is its self-update (fetched beside it and verified, never moved
// over it here), so only a member may not name the executable itself.
enum class OwnFileUse { ListName, Member };

// Why relativePath (relative to the game folder, "/" between folders) would
// land on one of the launcher's own files; nullopt when it does not. Refused
// in every folder: names ending in ".part" (unfinished downloads) or
// ".extracting" (members being unpacked). Refused at the top: "main.zip" and
// "pack.zip", "pl.txt.timestamp", "updatepatcher.cmd", kLockFileName and,
// when ownName is given, ownName + ".skip", the log files (logFileName(ownName)
// and it + ".1") and, for a member, ownName itself (ownExecutableRefusal).
// Names are compared as Windows opens them: in any case, without trailing
// dots or spaces, and without a ":" stream suffix.
std::optional<QString> ownFileRefusal(const QString &relativePath, const QString &ownName, OwnFileUse use);

// Why a member may not land on the launcher's executable exeName (at the top of
// the folder, compared as Windows opens names): unpacked over the running
// launcher it would replace it with whatever the archive holds, outside the
// self-update's verification, and without its mode on Linux. nullopt when it
// is another file or exeName is empty.
std::optional<QString> ownExecutableRefusal(const QString &relativePath, const QString &exeName);
