// The rules for the members of the two base archives, shared by the launcher,
// which unpacks them, and the `patchlist` tool, which checks them before it
// lists an archive: where a member lands, which members are refused, and the
// marker files each archive must hold. Plain functions over text; any thread
// may call them, and nothing here throws.
#pragma once

#include "ownfiles.h"

#include <QString>
#include <QStringList>

#include <optional>

// The member's stored name as a path relative to the extraction folder, with "/"
// between folders. "\" counts as a separator too; a drive prefix ("C:"), a root
// and every empty, "." or ".." component are dropped, so the result never leaves
// the folder. Empty when nothing is left.
QString safeMemberPath(const QString &storedName);

// Why a member may not be unpacked, in words for the operator; nullopt when it
// may. relativePath is the member's path as safeMemberPath gives it. It must
// pass the list name rule (listNameRefusal), and it may not land on one of the
// launcher's own files, ownName itself included (ownFileRefusal). An empty
// ownName leaves the executable, its skip marker and its log files out.
std::optional<QString> memberRefusal(const QString &relativePath, const QString &ownName);

// The marker files of the main and the pack archive, relative to the game
// folder with "/" between folders: all present means the archive was unpacked
// before, so each archive must hold its own as files.
QStringList mainArchiveMarkers();
QStringList packArchiveMarkers();
