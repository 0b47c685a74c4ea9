// Zip archives for tests, made with libzip: members in the order given, each
// with its own compression, folders as directory entries.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <zip.h>

struct ZipMember {
    QByteArray name;
    QByteArray data;
    zip_int32_t method = ZIP_CM_DEFLATE;  // ignored for names ending in "/"
};

// Writes a zip holding members in the given order at path; an empty string on
// success, else libzip's reason.
QString makeZip(const QString &path, const QList<ZipMember> &members);

// The bytes of such a zip, made at scratchPath; empty on failure.
QByteArray zipFileBytes(const QString &scratchPath, const QList<ZipMember> &members);

// A zip whose members (all deflated, names ending in "/" as folders) are
// followed by one member of zeroMebibytes MiB of zeros, deflated by hand into
// about a thousandth of that: a small file on disk that unpacks into a large
// one, made in a fraction of the time deflating the zeros would take. An
// empty string on success, else the reason.
QString makeZipWithZeros(const QString &path, const QList<ZipMember> &members, const QByteArray &zerosName,
                         int zeroMebibytes);

// A base archive a launcher accepts: each of markers (mainArchiveMarkers() or
// packArchiveMarkers()) as a member holding its own name, then extra. An empty
// string on success, else libzip's reason.
QString makeBaseArchive(const QString &path, const QStringList &markers, const QList<ZipMember> &extra = {});
