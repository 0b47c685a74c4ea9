// File digest: MD5 of a file's whole content, read in blocks of 32768 bytes,
// or as a DigestRead says (large blocks, progress, a stop); with the SHA-256
// of the same read where the list gives one. Safe to call from any thread.
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// A file digest: 32 lower-case hex digits, or absent when the file could not
// be read. Absent differs from empty text.
using Digest = std::optional<QString>;

// How one file's digest is read when many large files are read at once.
struct DigestRead {
    qsizetype blockBytes = qsizetype(1) << 20;
    // Told each block's size once it is hashed; may be empty.
    std::function<void(qint64 bytes)> progress;
    // Asked before each block; true ends the read. May be empty.
    std::function<bool()> stopped;
};

// 32 lower-case hex digits; absent when the file cannot be opened for reading
// or is not a regular file (a folder, FIFO, socket or device is never read).
// A read error after opening throws UpdateError.
Digest md5sum(const QString &path);
// The same, read as how says; a read ended by how.stopped throws UpdateError
// too, since no digest came of it.
Digest md5sum(const QString &path, const DigestRead &how);

// What a file's content is checked by: its MD5 always, its SHA-256 when it
// was asked for (lower-case hex digits both).
struct FileDigests {
    QString md5;
    std::optional<QString> sha256;
    friend bool operator==(const FileDigests &, const FileDigests &) = default;
};
// Both from one read of the file, under md5sum's rules: absent when the file
// cannot be opened or is not a regular file; a read error (or a stop) throws.
std::optional<FileDigests> fileDigests(const QString &path, const DigestRead &how, bool withSha256);
// The same in blocks of 32768 bytes.
std::optional<FileDigests> fileDigests(const QString &path, bool withSha256);
