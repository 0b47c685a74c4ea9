// Opening a zip file with libzip by a path that may hold any letter. For the
// units that link libzip; nothing else here depends on it.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <zip.h>

#include <string>

// A libzip source reading the file at path, or null with error set. On
// Windows through the wide path: a game folder with letters outside the ANSI
// code page cannot be named in 8-bit text there.
inline zip_source_t *zipFileSource(const QString &path, zip_error_t *error)
{
#ifdef _WIN32
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    return zip_source_win32w_create(native.c_str(), 0, -1, error);
#else
    return zip_source_file_create(QFile::encodeName(path).constData(), 0, -1, error);
#endif
}
