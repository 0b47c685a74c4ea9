// Base archives: the main and pack zips that fill a new or damaged
// installation before the file check pass, each only when its marker files
// are missing. Worker thread. A failed download is reported here (the
// archive's failure messages) and ends the run; every other failure is
// thrown as UpdateError and ends the run unreported.
#pragma once

#include "patchlist.h"
#include "runtools.h"

#include <QString>

// Main, then pack. False when a download failed and the run must end.
bool installBaseArchives(const RunTools &tools, const Section &main, const Section &pack);

// One download of the archive at url into the game folder's fileName,
// appended after the bytes it has; it may grow to size bytes and no further.
// Returns the MD5 of the whole archive, computed as its bytes arrived (and,
// when sha256 is given, its SHA-256 from the same bytes). Throws UpdateError
// when it did not arrive whole.
QString downloadArchive(const RunTools &tools, const QString &url, const QString &fileName, qint64 size,
                        QString *sha256 = nullptr);
