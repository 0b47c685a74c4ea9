#include "partialfile.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString partialPath(const QString &target)
{
    return target + QStringLiteral(".part");
}

void ensurePartialFile(const QString &target)
{
    const QString partial = partialPath(target);
    if (!QDir().mkpath(QFileInfo(partial).absolutePath()))
        throw UpdateError(QStringLiteral("cannot create folder for %1").arg(partial));
    QFile file(partial);
    // Append: creates the file, never cuts one short.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw UpdateError(QStringLiteral("cannot create %1: %2").arg(partial, file.errorString()));
}
