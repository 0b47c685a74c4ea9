// Diagnostic lines for developers: "DEBUG: " and the text, on standard output,
// flushed at once so they interleave with the launcher's other output, and in
// the run's log file when one is open (runlog.h). Any thread may call it.
#pragma once

#include <QString>

void debugLine(const QString &text);
