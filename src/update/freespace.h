// Whether the game folder's volume has room for a step of the update run
// before the step writes anything: an archive download, an archive's unpacking,
// a large client file. The decision is a plain function of two figures; the
// figure of free space comes from the file system (probeVolumeSpace) or, in
// tests, from a stand-in. Any thread may call these; nothing here throws.
#pragma once

#include <QString>

#include <optional>

// Client files up to this length are fetched without asking for free space:
// the question costs a system call, and a disk that cannot take a small file
// fails that file's write at once.
inline constexpr qint64 kSpaceCheckedFileBytes = 64 * 1024 * 1024;

struct VolumeSpace {
    QString volume;        // how the refusal names the volume: its root path
    qint64 available = -1; // bytes the launcher may still write there; < 0: unknown
};

// The volume holding folder, as the file system reports it now: the mount
// table's entry for it (QStorageInfo), else the file system's own answer for
// the folder (statVolume). available stays unknown when neither answers.
VolumeSpace probeVolumeSpace(const QString &folder);

// The two answers as probeVolumeSpace weighs them; nullopt: that source
// answered nothing. The mount table may lack the folder's volume (a chroot,
// a container without /proc) while the file system still answers for it.
VolumeSpace chooseVolumeSpace(const QString &folder, const std::optional<VolumeSpace> &mountEntry,
                              const std::optional<VolumeSpace> &statAnswer);

// The file system's answer without the mount table (POSIX statvfs): the space
// of the folder's volume (or of its nearest existing parent's), named by the
// highest folder above it on the same device. nullopt where there is no such
// call (Windows) or it fails.
std::optional<VolumeSpace> statVolume(const QString &folder);

// The refusal, one line for the operator, when need bytes do not fit into
// space: "not enough free space on VOLUME: need N MB, have M MB", MB being
// 1,000,000 bytes, need rounded up and have rounded down (so the two figures
// never read the same). nullopt when they fit, when nothing is needed, or
// when the free space is unknown: a launcher that cannot ask tries the step.
std::optional<QString> freeSpaceRefusal(qint64 need, const VolumeSpace &space);

// What a client file of listedLength must find free before its fetch, given
// the partialBytes its partial file already holds: 0 (not asked) up to
// kSpaceCheckedFileBytes, else the bytes still to come.
qint64 clientFileSpaceNeed(qint64 listedLength, qint64 partialBytes);
