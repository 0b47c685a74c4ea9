// Small file helpers for tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Writes bytes to path, creating missing folders; false on failure.
bool writeFile(const QString &path, const QByteArray &bytes);
// Writes the marker files of both base archives into folder, so that a run
// finds the archives unpacked and goes on to the files; false on failure.
bool writeArchiveMarkers(const QString &folder);
// One [Files] line for bytes under name: its length and MD5, then sha256 (hex)
// when given, as patchlist writes it.
QByteArray entryLine(const QString &name, const QByteArray &bytes, const QByteArray &sha256 = {});
// The whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);
// MD5 of bytes as 32 lower-case hex digits.
QString md5Hex(const QByteArray &bytes);
// SHA-256 of bytes as 64 lower-case hex digits.
QString sha256Hex(const QByteArray &bytes);
// Two different contents with the same MD5 (and so the same length), each
// one of the two 128-byte blocks of the published MD5 collision (Wang and
// Yu, 2004) followed by tail: MD5 works block by block, so a common tail
// keeps them colliding. Their SHA-256s differ.
struct Md5Twins {
    QByteArray listed;
    QByteArray twin;
};
Md5Twins md5Twins(const QByteArray &tail);
// Deterministic bytes of a given length (differs with seed).
QByteArray patternBytes(qsizetype length, int seed = 0);
// Every file below base (and every folder, with folders), relative, sorted.
QStringList filesBelow(const QString &base, bool withFolders = false);
