#include "startpath.h"

#include <QDir>

StartPaths startPathsFrom(const QString &argv0, const QString &workingDir)
{
    QString path = argv0;
#ifdef _WIN32
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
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
