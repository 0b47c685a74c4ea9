// File digest: MD5 of a file's whole content, read in blocks of 32768 bytes.
// Safe to call from any thread.
#pragma once

#include <QString>

#include <optional>

// A file digest: 32 lower-case hex digits, or absent when the file could not
// be read. Absent differs from empty text.
using Digest = std::optional<QString>;

// 32 lower-case hex digits; absent when the file cannot be opened for reading
// or is not a regular file (a folder, FIFO, socket or device is never read).
// A read error after opening throws UpdateError.
Digest md5sum(const QString &path);
