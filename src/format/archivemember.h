// The rules for the members of the two base archives, shared by the launcher,
// which unpacks them, and the `patchlist` tool, which checks them before it
// lists an archive: where a member lands, which members are refused, and the
// marker files each archive must hold. Plain functions over text; any thread
// may call them, and nothing here throws.
#pragma once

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
// launcher's own files: "pl.txt.timestamp", the update script, ownName itself
// (ownExecutableRefusal), its ".skip" marker or its log files at the top of
// the folder, or anything ending in ".part" or
// ".extracting" in any folder. Names are compared as Windows opens them: in
// any case, without trailing dots or spaces, and without a ":" stream suffix.
// An empty ownName leaves the skip marker and the log files out.
std::optional<QString> memberRefusal(const QString &relativePath, const QString &ownName);

// Why a member may not land on the launcher's executable exeName (at the top of
// the folder, compared as Windows opens names): unpacked over the running
// launcher it would replace it with whatever the archive holds, outside the
// self-update's verification, and without its mode on Linux. nullopt when it
// is another file or exeName is empty.
std::optional<QString> ownExecutableRefusal(const QString &relativePath, const QString &exeName);

// The marker files of the main and the pack archive, relative to the game
// folder with "/" between folders: all present means the archive was unpacked
// before, so each archive must hold its own as files.
QStringList mainArchiveMarkers();
QStringList packArchiveMarkers();
