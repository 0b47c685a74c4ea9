#include "freespace.h"

#include <QDir>
#include <QStorageInfo>

#include <algorithm>

namespace {

constexpr qint64 kBytesPerMB = 1000000;

} // namespace

VolumeSpace probeVolumeSpace(const QString &folder)
{
    // bytesAvailable, not bytesFree: what this user may write, without the
    // blocks a file system keeps back for its administrator.
    const QStorageInfo storage(folder);
    if (!storage.isValid() || !storage.isReady())
        return {QDir::toNativeSeparators(folder), -1};
    return {QDir::toNativeSeparators(storage.rootPath()), storage.bytesAvailable()};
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
