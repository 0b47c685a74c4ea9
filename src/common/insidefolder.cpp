#include "insidefolder.h"

#include "errors.h"
#include "partialfile.h"

#include <QDir>
#include <QFileInfo>

bool isWithinFolder(const QString &canonicalPath, const QString &canonicalRoot, Qt::CaseSensitivity cs)
{
    if (canonicalPath.compare(canonicalRoot, cs) == 0)
        return true;
    // A root of its own ("/", "C:/") already ends in the separator.
    const QString prefix = canonicalRoot.endsWith(u'/') ? canonicalRoot : canonicalRoot + u'/';
    return canonicalPath.startsWith(prefix, cs);
}

std::optional<QString> folderOutsideRefusal(const QString &basePath, const QString &relativeFolder)
{
    const QString root = QFileInfo(basePath).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;  // nothing is written into a folder that is not there
    QString base = QDir::fromNativeSeparators(basePath);
    if (!base.endsWith(u'/'))
        base += u'/';
    QString relative = relativeFolder;
    while (relative.endsWith(u'/'))
        relative.chop(1);
    // Up from the folder to the first that is there: resolving it resolves
    // every link above it too. A link that leads nowhere is there as well
    // (exists() follows it): a folder made through it would be made outside.
    for (;;) {
        const QString path = relative.isEmpty() ? base : base + relative;
        const QFileInfo info(path);
        if (info.isSymLink() || info.exists()) {
            const QString real = info.canonicalFilePath();
            if (real.isEmpty())
                return QStringLiteral("\"%1\" is a link that leads nowhere").arg(relative);
            if (!isWithinFolder(real, root))
                return QStringLiteral("\"%1\" leads outside the game folder (to \"%2\")")
                    .arg(relative.isEmpty() ? QStringLiteral(".") : relative, real);
            return std::nullopt;
        }
        if (relative.isEmpty())
            return std::nullopt;
        const qsizetype slash = relative.lastIndexOf(u'/');
        relative = slash < 0 ? QString() : relative.first(slash);
    }
}

std::optional<QString> fileOutsideRefusal(const QString &basePath, const QString &relativePath)
{
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    if (std::optional<QString> refusal = folderOutsideRefusal(basePath, slash < 0 ? QString() : relativePath.first(slash)))
        return refusal;
    QString base = QDir::fromNativeSeparators(basePath);
    if (!base.endsWith(u'/'))
        base += u'/';
    if (QFileInfo(partialPath(base + relativePath)).isSymLink())
        return QStringLiteral("its partial file \"%1\" is a symbolic link").arg(partialPath(relativePath));
    return std::nullopt;
}

void refuseWriteOutside(const QString &basePath, const QString &relativePath)
{
    if (const std::optional<QString> refusal = fileOutsideRefusal(basePath, relativePath))
        throw UpdateError(QStringLiteral("refused to write \"%1\": %2").arg(relativePath, *refusal));
}
