// Marking a file to be fetched again: its partial file (the target's path with
// ".part" appended) makes the pack pass fetch a pack whatever its length. Used
// by the check pass (worker thread) and by Start (main thread). Throws
// UpdateError when the partial file cannot be created.
#pragma once

#include <QString>

// A download target's partial file: its path with ".part" appended.
QString partialPath(const QString &target);

// Creates target + ".part" (empty, folders made) unless it exists; an existing
// partial file is left as it is.
void ensurePartialFile(const QString &target);
