#include "startpath.h"

#include "host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

StartPaths startPathsFrom(const QString &argv0, const QString &workingDir)
{
    QString path = argv0;
    if constexpr (hostIsWindows)
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    StartPaths result;
    result.ownName = path.mid(slash + 1);

    QString folder = slash < 0 ? workingDir : path.left(slash);
    if (folder.isEmpty())  // started as "/patcher"
        folder = QStringLiteral("/");
    folder = QDir::cleanPath(QDir(workingDir).absoluteFilePath(folder));
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    result.basePath = QDir::toNativeSeparators(folder);
    return result;
}

StartPaths programStartPaths()
{
    // Argument 0 is whatever the caller typed or linked: a link elsewhere would
    // make that folder the game folder, to be unpacked into and have its
    // "*.part" files deleted.
    const QString executable = QCoreApplication::applicationFilePath();
    const QString real = QFileInfo(executable).canonicalFilePath();
    return startPathsFrom(real.isEmpty() ? executable : real, QDir::currentPath());
}
