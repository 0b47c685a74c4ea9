// Where the game lives and what the patcher's own executable is called, taken
// from the path the program was started by (argument 0). Pure: no file system.
#pragma once

#include <QString>

struct StartPaths {
    QString basePath;  // absolute folder of the executable, ending in a separator
    QString ownName;   // last component of the start path, case kept
};

// A start path without a folder part (a bare name typed in a shell) means the
// working directory. The result uses the platform's separators.
StartPaths startPathsFrom(const QString &argv0, const QString &workingDir);
