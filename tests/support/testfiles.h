// Small file helpers for tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Writes bytes to path, creating missing folders; false on failure.
bool writeFile(const QString &path, const QByteArray &bytes);
// The whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);
// MD5 of bytes as 32 lower-case hex digits.
QString md5Hex(const QByteArray &bytes);
// Deterministic bytes of a given length (differs with seed).
QByteArray patternBytes(qsizetype length, int seed = 0);
// Every file below base (and every folder, with folders), relative, sorted.
QStringList filesBelow(const QString &base, bool withFolders = false);
