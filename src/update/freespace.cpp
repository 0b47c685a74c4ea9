#include "freespace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <limits>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/statvfs.h>
#endif

namespace {

constexpr qint64 kBytesPerMB = 1000000;

#ifndef _WIN32
std::optional<dev_t> deviceOf(const QString &path)
{
    struct stat facts {};
    if (::stat(QFile::encodeName(path).constData(), &facts) != 0)
        return std::nullopt;
    return facts.st_dev;
}
#endif

} // namespace

VolumeSpace probeVolumeSpace(const QString &folder)
{
    // bytesAvailable, not bytesFree: what this user may write, without the
    // blocks a file system keeps back for its administrator.
    std::optional<VolumeSpace> mountEntry;
    const QStorageInfo storage(folder);
    if (storage.isValid() && storage.isReady())
        mountEntry = VolumeSpace{QDir::toNativeSeparators(storage.rootPath()), storage.bytesAvailable()};
    return chooseVolumeSpace(folder, mountEntry, mountEntry ? std::nullopt : statVolume(folder));
}

VolumeSpace chooseVolumeSpace(const QString &folder, const std::optional<VolumeSpace> &mountEntry,
                              const std::optional<VolumeSpace> &statAnswer)
{
    if (mountEntry && mountEntry->available >= 0)
        return *mountEntry;
    if (statAnswer && statAnswer->available >= 0)
        return *statAnswer;
    return {QDir::toNativeSeparators(folder), -1};
}

std::optional<VolumeSpace> statVolume(const QString &folder)
{
#ifdef _WIN32
    Q_UNUSED(folder);
    return std::nullopt;
#else
    // A folder not made yet takes its space from the parent that exists.
    QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    while (!QFileInfo(path).isDir() && path != QLatin1String("/"))
        path = QFileInfo(path).path();
    struct statvfs volume {};
    if (::statvfs(QFile::encodeName(path).constData(), &volume) != 0)
        return std::nullopt;
    // f_bavail, like bytesAvailable: the blocks this user may still take.
    const unsigned long long bytes = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    const qint64 available = qint64(std::min<unsigned long long>(bytes, std::numeric_limits<qint64>::max()));
    // The volume's root: climb while the parent lies on the same device.
    const std::optional<dev_t> device = deviceOf(path);
    if (!device)
        return std::nullopt;
    QString root = path;
    while (root != QLatin1String("/")) {
        const QString parent = QFileInfo(root).path();
        if (deviceOf(parent) != device)
            break;
        root = parent;
    }
    return VolumeSpace{QDir::toNativeSeparators(root), available};
#endif
}

std::optional<QString> freeSpaceRefusal(qint64 need, const VolumeSpace &space)
{
    if (need <= 0 || space.available < 0 || need <= space.available)
        return std::nullopt;
    const qint64 needMB = need / kBytesPerMB + (need % kBytesPerMB != 0 ? 1 : 0);
    const qint64 haveMB = space.available / kBytesPerMB;
    return QStringLiteral("not enough free space on %1: need %2 MB, have %3 MB")
        .arg(space.volume)
        .arg(needMB)
        .arg(haveMB);
}

qint64 clientFileSpaceNeed(qint64 listedLength, qint64 partialBytes)
{
    if (listedLength <= kSpaceCheckedFileBytes)
        return 0;
    return std::max<qint64>(0, listedLength - std::max<qint64>(0, partialBytes));
}
