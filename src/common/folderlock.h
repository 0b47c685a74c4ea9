// One launcher per game folder: an exclusive lock on the folder's lock file,
// taken at start-up before the launcher touches any file there and held for
// the process's life. Two launchers in one folder would share partial files:
// one would overwrite the other's download with bytes of the same length, and
// the other would then rename them into place as verified.
//
// The lock is the operating system's (flock on POSIX, LockFileEx on Windows),
// so it goes with the process however that ends: a crash or a kill never
// leaves it stuck, and the file itself is left in place (deleting it would let
// a third start lock a new file while the second still holds the old one).
// Programs the launcher starts do not inherit it. Main thread; nothing throws.
#pragma once

#include <QString>

// The lock file's name, at the top of the game folder; one of the launcher's
// own files, which no list name or archive member may take.
inline constexpr char kLockFileName[] = "patcher.lock";
QString folderLockName();

// The line a second start in folder writes to standard error before it ends;
// folder as the player knows it (native separators, no trailing separator).
QString anotherLauncherLine(const QString &folder);

class FolderLock
{
public:
    enum class State {
        Free,          // nothing taken (default, or released)
        Held,          // this process holds the folder
        HeldElsewhere, // another process holds it
        Unavailable,   // the lock file cannot be opened or locked (see error())
    };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(FolderLock &&other) noexcept;
    FolderLock &operator=(FolderLock &&other) noexcept;
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // Tries once, without waiting, to take the lock on the file at lockPath
    // (created when missing; opened for reading only when it cannot be
    // written, e.g. a folder the player may not write to).
    static FolderLock take(const QString &lockPath);

    State state() const { return m_state; }
    bool isHeld() const { return m_state == State::Held; }
    // Why the lock is Unavailable; empty otherwise.
    QString error() const { return m_error; }

    // Gives the folder up before the process ends: the self-update's successor
    // is started while this process still runs.
    void release();

private:
    State m_state = State::Free;
    QString m_error;
#ifdef _WIN32
    void *m_handle = nullptr;  // a HANDLE
#else
    int m_fd = -1;
#endif
};
