// Counts and sizes as the tool writes them for people: "1 file", "2 files",
// "8 bytes", "61.2 MB". Sizes are in units of 1,000,000 bytes (and 1,000,
// 10^9, 10^12), as the launcher's status line writes them, with three
// significant digits; the exact bytes stay in --json. Plain functions; any thread.
#pragma once

#include <QString>

// n with the singular or the plural noun.
QString countText(qint64 n, const char *singular, const char *plural);

// "0 bytes", "1 byte", "999 bytes", "1.00 kB", "12.3 MB", "456 GB".
QString sizeText(qint64 bytes);
