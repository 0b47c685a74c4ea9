// Keeping the launcher's writes and deletes inside the game folder on disk,
// not only by name: a folder of the game (a linked "pack/", a junction) may
// lead somewhere else, and a file fetched, unpacked or cleaned up beneath it
// would be written or deleted there. Checked on the folders that exist before
// anything is written (a folder the launcher creates itself is a real one).
// The update's passes and archives ask on the worker thread, Start on the
// main thread; the refusals are values, refuseWriteOutside throws UpdateError.
#pragma once

#include "host.h"

#include <QString>

#include <optional>

// True when canonicalPath is canonicalRoot or lies beneath it: both absolute,
// "/" separators, no trailing one, links resolved. Windows compares in any case.
bool isWithinFolder(const QString &canonicalPath, const QString &canonicalRoot,
                    Qt::CaseSensitivity cs = hostIsWindows ? Qt::CaseInsensitive : Qt::CaseSensitive);

// Why the folder basePath + relativeFolder ("" for the game folder itself;
// "/" between folders, a trailing one allowed) is not really inside basePath:
// the nearest of it and its parents that exists resolves, links followed,
// outside basePath's own real path, or is a link leading nowhere. nullopt when
// it stays inside (or basePath itself does not exist).
std::optional<QString> folderOutsideRefusal(const QString &basePath, const QString &relativeFolder);

// The same for a file written at basePath + relativePath through its partial
// file: its folder must be inside, and the partial file may not be a symbolic
// link (the transfer would append through it). A link at the file itself is
// harmless: the finished file is renamed over the link, not into it.
std::optional<QString> fileOutsideRefusal(const QString &basePath, const QString &relativePath);

// fileOutsideRefusal as an UpdateError naming the list name.
void refuseWriteOutside(const QString &basePath, const QString &relativePath);
