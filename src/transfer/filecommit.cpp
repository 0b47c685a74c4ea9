#include "filecommit.h"

#include "errors.h"

#include <QFileInfo>

#include <filesystem>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Write-back of what arrived is started every this many bytes, so the flush
// before the commit finds little left to write (a large file otherwise waits
// for the whole of it there).
constexpr qint64 kWriteBackStepBytes = 8 << 20;

void startWriteBack([[maybe_unused]] QFile &file, [[maybe_unused]] qint64 from, [[maybe_unused]] qint64 length)
{
#ifdef Q_OS_LINUX
    // Only starts the writing (sync_file_range(2)); durability comes from the
    // flush before the commit. A failure here changes nothing but speed.
    sync_file_range(file.handle(), from, length, SYNC_FILE_RANGE_WRITE);
#endif
}

#ifndef Q_OS_WIN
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

FileBody::FileBody(QFile &file, qint64 maxBytes, bool computeMd5)
    : m_file(file), m_maxBytes(maxBytes), m_writeBackFrom(file.pos())
{
    if (computeMd5)
        m_md5 = std::make_unique<StreamDigest>(StreamDigest::Algorithm::Md5, StreamDigest::Threading::Helper);
}

bool FileBody::append(const char *data, qint64 size)
{
    if (size > m_maxBytes - m_written) {
        m_overLimit = true;
        return false;
    }
    if (m_file.write(data, size) != size) {
        m_writeFailed = true;
        return false;
    }
    m_written += size;
    if (m_md5)
        m_md5->addData(QByteArrayView(data, size));
    const qint64 end = m_file.pos();
    if (end - m_writeBackFrom >= kWriteBackStepBytes) {
        startWriteBack(m_file, m_writeBackFrom, end - m_writeBackFrom);
        m_writeBackFrom = end;
    }
    return true;
}

bool flushToStorage(QFile &file)
{
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle())));
#elif defined(Q_OS_MACOS)
    return ::fsync(file.handle()) == 0;
#else
    return ::fdatasync(file.handle()) == 0;
#endif
}

void commitFile(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    // MOVEFILE_WRITE_THROUGH: the call returns once the move is on the disk.
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(from.utf16()), reinterpret_cast<LPCWSTR>(to.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw UpdateError(QStringLiteral("cannot move %1 to %2: error %3").arg(from, to).arg(GetLastError()));
#else
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            error);
    if (error)
        throw UpdateError(QStringLiteral("cannot move %1 to %2: %3")
                              .arg(from, to, QString::fromStdString(error.message())));
    flushFolder(QFileInfo(to).absolutePath());
#endif
}
