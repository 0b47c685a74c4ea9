// The schemes a patch list may name in an archive's `download` URL. The
// launcher fetches archives over these and refuses any other before it opens
// a file; the `patchlist` tool refuses to write any other. One rule, so a list
// the tool writes names nothing the launcher refuses, and the tool refuses
// nothing the launcher fetches. Plain functions; any thread; nothing throws.
#pragma once

#include <QStringView>

// True for ftp, ftps, http and https, in any case.
bool isArchiveScheme(QStringView scheme);

// Those schemes as a message names them.
inline constexpr char kArchiveSchemesText[] = "ftp, ftps, http or https";
