#include "diskbarrier.h"

#include "errors.h"
#include "systemerror.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString systemError()
{
    return systemErrorText(lastSystemError());
}

} // namespace

#ifdef _WIN32

DiskBarrier::~DiskBarrier() = default;

void DiskBarrier::add(QFile &file)
{
    // Windows has no call that starts a file's write-back without waiting.
    m_unflushed.append(file.fileName());
}

void DiskBarrier::watch(const QString &)
{
    // Each file is flushed by a handle of its own, which reports its errors.
}

void DiskBarrier::wait()
{
    // FlushFileBuffers writes out a file's cached data whichever handle wrote
    // it, but it needs a handle opened for writing.
    for (const QString &path : std::as_const(m_unflushed)) {
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        const HANDLE handle = CreateFileW(native.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            throw UpdateError(QStringLiteral("cannot open %1 to flush it: %2").arg(path, systemError()));
        const bool flushed = FlushFileBuffers(handle);
        const int error = flushed ? 0 : lastSystemError();
        CloseHandle(handle);
        if (!flushed)
            throw systemFailure(QStringLiteral("cannot flush %1 to disk").arg(path), error);
    }
    m_unflushed.clear();
}

void moveIntoPlace(const QString &from, const QString &to)
{
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    // Write-through: the call returns once the new folder entry is on disk.
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw systemFailure(QStringLiteral("cannot move %1 to %2").arg(from, to), lastSystemError());
}

#else

DiskBarrier::~DiskBarrier()
{
    for (const auto &[device, descriptor] : m_filesystems)
        ::close(descriptor);
}

void DiskBarrier::add(QFile &file)
{
    const int descriptor = file.handle();
    // Only a hint: an error here shows again, and is reported, at the barrier.
    sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        throw UpdateError(QStringLiteral("cannot examine %1: %2").arg(file.fileName(), systemError()));
    const quint64 device = status.st_dev;
    if (m_filesystems.count(device) != 0)
        return;
    // syncfs reports the write-back errors of its file system since this
    // descriptor was opened (Linux 5.8 and later), so it is opened now.
    const int kept = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (kept < 0)
        throw UpdateError(QStringLiteral("cannot keep a descriptor for %1: %2").arg(file.fileName(), systemError()));
    m_filesystems.emplace(device, kept);
}

void DiskBarrier::watch(const QString &folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        throw UpdateError(QStringLiteral("cannot open %1: %2").arg(folder, systemError()));
    struct stat status;
    if (fstat(descriptor, &status) != 0 || m_filesystems.count(status.st_dev) != 0) {
        ::close(descriptor);
        return;
    }
    m_filesystems.emplace(status.st_dev, descriptor);
}

void DiskBarrier::wait()
{
    // One syncfs per file system writes out the data, sizes and folder entries
    // of every file on it at once; measured here, it beats an fdatasync per
    // file, whose journal commits queue one behind the other.
    for (const auto &[device, descriptor] : m_filesystems) {
        if (syncfs(descriptor) != 0)
            throw systemFailure(QStringLiteral("cannot flush the new files to disk"), lastSystemError());
    }
}

void moveIntoPlace(const QString &from, const QString &to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw systemFailure(QStringLiteral("cannot move %1 to %2").arg(from, to), lastSystemError());
}

#endif
