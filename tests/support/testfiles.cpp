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

bool writeArchiveMarkers(const QString &folder)
{
    const QDir game(folder);
    for (const char *marker : {"BGM/xmas.mp3", "granny2.dll", "pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk"}) {
        if (!writeFile(game.filePath(QString::fromLatin1(marker)), "marker"))
            return false;
    }
    return true;
}

QByteArray entryLine(const QString &name, const QByteArray &bytes, const QByteArray &sha256)
{
    return name.toUtf8() + " = " + QByteArray::number(bytes.size()) + ' ' + md5Hex(bytes).toLatin1()
         + (sha256.isEmpty() ? QByteArray() : ' ' + sha256) + '\n';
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

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

Md5Twins md5Twins(const QByteArray &tail)
{
    // The two blocks differ in six bytes (0x80 set in one, clear in the other).
    static const QByteArray first = QByteArray::fromHex(
        "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
        "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
        "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
        "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
    static const QByteArray second = QByteArray::fromHex(
        "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
        "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
        "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
        "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");
    return {first + tail, second + tail};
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
