// Where the game lives and what the patcher's own executable is called, taken
// from the executable's real path. startPathsFrom is pure; programStartPaths
// asks the application object and the file system (main thread, at start-up).
#pragma once

#include <QString>

struct StartPaths {
    QString basePath;  // absolute folder of the executable, ending in a separator
    QString ownName;   // last component of the executable's path, case kept
};

// A start path without a folder part (a bare name typed in a shell) means the
// working directory. The result uses the platform's separators.
StartPaths startPathsFrom(const QString &argv0, const QString &workingDir);

// The running program's paths, from QCoreApplication::applicationFilePath()
// with every link resolved, never from argument 0: a start through a link,
// through PATH, or by a name typed without ".exe" still names the real game
// folder and the executable's real name. Needs the application object.
StartPaths programStartPaths();
