// Getting many freshly written files onto stable storage with one wait instead
// of one flush each, the way package managers install: each file's write-back
// starts as soon as it is written, one barrier then waits for all of them, and
// only after that are they renamed over their targets. Used by the unpacking of
// base archives on the worker thread (and by tests on theirs). Failures are
// thrown as UpdateError.
#pragma once

#include <QString>
#include <QStringList>

#include <map>

class QFile;

class DiskBarrier
{
public:
    DiskBarrier() = default;
    ~DiskBarrier();
    DiskBarrier(const DiskBarrier &) = delete;
    DiskBarrier &operator=(const DiskBarrier &) = delete;

    // The file has just been written and is still open: starts writing its
    // data out without waiting, and makes the next wait() cover it.
    void add(QFile &file);
    // Makes the next wait() report the write-back errors of folder's file
    // system from now on, for files written there before they are added.
    void watch(const QString &folder);
    // Returns once every file added so far, and every moveIntoPlace() made
    // since they were added, is on stable storage.
    void wait();

private:
#ifdef _WIN32
    QStringList m_unflushed;      // flushed one by one: Windows has no barrier for many files
#else
    std::map<quint64, int> m_filesystems;  // device -> a descriptor on it, for syncfs
#endif
};

// Renames from over to, replacing it in one step. On Windows the rename is
// written through before it returns; elsewhere DiskBarrier::wait() makes it
// durable.
void moveIntoPlace(const QString &from, const QString &to);
