// The list's [Patches] section: the zstd frames the server offers for a
// client file instead of the whole file, under the file's list name, one
// per line of the value (continuation lines):
//
//   [Patches]
//   pack/root.epk = LENGTH MD5 SHA256 FROM
//       LENGTH MD5 SHA256
//
// LENGTH, MD5 and SHA-256 are the frame's own; FROM is the MD5 of the old
// file the patch applies to, and absent for a compressed copy of the new
// file. The frame lies at "/patches/" + patchFileName(new MD5, FROM) on the
// server: names of hex digits alone, one per pair of contents, so no list
// name reaches a path. Launchers without patches never read the section.
//
// Plain functions over text; any thread. Nothing here throws.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

class PatchList;

struct PatchOffer {
    QString from;    // MD5 of the old file; empty: a compressed copy, applied to nothing
    qint64 length = 0;
    QString md5;     // of the frame, lower case
    QString sha256;  // of the frame, lower case
    bool isCompressedCopy() const { return from.isEmpty(); }
    bool operator==(const PatchOffer &) const = default;
};

using PatchOffers = QHash<QString, QList<PatchOffer>>;

// The offers of one value, a line each. A line that does not read as an
// offer (a length that is not a positive number, digests that are not lower-
// or upper-case hex of their size, fields missing or left over), or that
// repeats an earlier line's FROM, is left out and counted in *refused.
QList<PatchOffer> parsePatchOffers(const QString &value, int *refused = nullptr);

// The [Patches] section of list; empty when it is missing or cannot be taken
// (then the cause goes to standard error, and every file comes another way),
// and entries whose name is not a valid list name are left out.
PatchOffers patchOffers(const PatchList &list);

// "NEW-FROM.zst" for a patch, "NEW.zst" for a compressed copy.
QString patchFileName(const QString &newMd5, const QString &from);

// One line of an entry's value as parsePatchOffers reads it back.
QString patchOfferLine(const PatchOffer &offer);
