// The commit that makes a fetched file count: flushed to stable storage, moved
// over its target, the folder entry flushed too where the platform allows.
// Called on the worker thread. Failures are returned where a function says so,
// otherwise thrown as UpdateError.
#pragma once

#include <QFile>
#include <QString>

// Flushes the open file's data to stable storage (fdatasync, FlushFileBuffers);
// false when the system reports a failure.
bool flushToStorage(QFile &file);

// Moves from over to in one rename, so the target path always holds a complete
// file, then flushes the folder entry (POSIX; on Windows the move itself is
// written through). Throws UpdateError when the move fails.
void commitFile(const QString &from, const QString &to);
