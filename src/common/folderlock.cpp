#include "folderlock.h"

#include <QDir>
#include <QFile>

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

QString folderLockName()
{
    return QString::fromLatin1(kLockFileName);
}

QString anotherLauncherLine(const QString &folder)
{
    return QStringLiteral("another launcher is running in ") + folder;
}

FolderLock::~FolderLock()
{
    release();
}

FolderLock::FolderLock(FolderLock &&other) noexcept
{
    *this = std::move(other);
}

FolderLock &FolderLock::operator=(FolderLock &&other) noexcept
{
    if (this == &other)
        return *this;
    release();
    m_state = std::exchange(other.m_state, State::Free);
    m_error = std::exchange(other.m_error, QString());
#ifdef _WIN32
    m_handle = std::exchange(other.m_handle, nullptr);
#else
    m_fd = std::exchange(other.m_fd, -1);
#endif
    return *this;
}

#ifdef _WIN32

FolderLock FolderLock::take(const QString &lockPath)
{
    FolderLock lock;
    const std::wstring path = QDir::toNativeSeparators(lockPath).toStdWString();
    // Not inheritable (no security attributes): started programs never hold it.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        lock.m_state = State::Unavailable;
        lock.m_error = qt_error_string(int(GetLastError()));
        return lock;
    }
    OVERLAPPED at{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        lock.m_state = State::Held;
        lock.m_handle = handle;
        return lock;
    }
    const DWORD cause = GetLastError();
    CloseHandle(handle);
    lock.m_state = cause == ERROR_LOCK_VIOLATION ? State::HeldElsewhere : State::Unavailable;
    if (lock.m_state == State::Unavailable)
        lock.m_error = qt_error_string(int(cause));
    return lock;
}

void FolderLock::release()
{
    // Closing the handle ends its lock.
    if (m_handle)
        CloseHandle(m_handle);
    m_handle = nullptr;
    if (m_state == State::Held)
        m_state = State::Free;
}

#else

FolderLock FolderLock::take(const QString &lockPath)
{
    FolderLock lock;
    const QByteArray path = QFile::encodeName(lockPath);
    // O_CLOEXEC: flock belongs to the open file, which a started program (the
    // game, the successor) would otherwise share and keep locked after we end.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lock.m_state = State::Unavailable;
        lock.m_error = QString::fromLocal8Bit(std::strerror(errno));
        return lock;
    }
    // flock rather than fcntl's record locks: those do not exclude a second
    // open in the same process, and any close of the file by the process
    // would drop them.
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        lock.m_state = State::Held;
        lock.m_fd = fd;
        return lock;
    }
    const int cause = errno;
    ::close(fd);
    lock.m_state = cause == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    if (lock.m_state == State::Unavailable)
        lock.m_error = QString::fromLocal8Bit(std::strerror(cause));
    return lock;
}

void FolderLock::release()
{
    // Closing the only descriptor of the open file ends its lock.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_state == State::Held)
        m_state = State::Free;
}

#endif
