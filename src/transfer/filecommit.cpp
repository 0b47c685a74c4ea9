#include "filecommit.h"

#include "errors.h"
#include "systemerror.h"

#include <QFileInfo>

#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
void flushFolder(const QString &folder)
{
    // A rename is durable only once its folder is (fsync(2)). Best effort:
    // the file itself is already on storage, and some file systems refuse
    // fsync on a folder.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
#endif

} // namespace

bool flushToStorage(QFile &file)
{
    if (!file.flush())
        return false;
#ifdef _WIN32
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle())));
#elif defined(__APPLE__)
    return ::fsync(file.handle()) == 0;
#else
    return ::fdatasync(file.handle()) == 0;
#endif
}

void commitFile(const QString &from, const QString &to)
{
#ifdef _WIN32
    // MOVEFILE_WRITE_THROUGH: the call returns once the move is on the disk.
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(from.utf16()), reinterpret_cast<LPCWSTR>(to.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw systemFailure(QStringLiteral("cannot move %1 to %2").arg(from, to), lastSystemError());
#else
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            error);
    if (error)
        throw systemFailure(QStringLiteral("cannot move %1 to %2").arg(from, to), error.value());
    flushFolder(QFileInfo(to).absolutePath());
#endif
}
