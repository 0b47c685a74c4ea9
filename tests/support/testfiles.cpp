#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QByteArray patternBytes(qsizetype length, int seed)
{
    QByteArray bytes(length, Qt::Uninitialized);
    quint32 state = 2166136261u ^ quint32(seed);
    for (qsizetype i = 0; i < length; ++i) {
        state = state * 16777619u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

QStringList filesBelow(const QString &base, bool withFolders)
{
    QStringList files;
    const QDir::Filters filters = (withFolders ? QDir::AllEntries | QDir::NoDotAndDotDot : QDir::Files) | QDir::Hidden;
    QDirIterator it(base, filters, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(base).relativeFilePath(it.next());
    files.sort();
    return files;
}
