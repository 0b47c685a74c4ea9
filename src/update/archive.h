// Base archive helpers: where a zip member lands (its rules and the archives'
// markers are archivemember.h's), unpacking a zip beneath a folder, removing
// leftover partial files, and whether an archive on disk must be fetched
// (again). No network and no Downloader; called on the worker thread
// (and from tests on theirs). Failures are thrown as UpdateError.
#pragma once

#include "archivemember.h"
#include "errors.h"
#include "sum.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Where the member lands: baseFolder, "/", then safeMemberPath(storedName);
// empty when nothing of the name is left. Joined as text, because QDir would
// take a relative path that begins with ":" for a resource path and return it
// unjoined.
QString memberTargetPath(const QString &baseFolder, const QString &storedName);

// What extractArchive throws when it is told to stop.
struct UnpackCancelled : UpdateError {
    UnpackCancelled() : UpdateError(std::string("unpacking stopped: the window was closed")) {}
};

// The bytes unpacking zipPath writes: the sum of the sizes its members
// declare, folders and members that land nowhere left out (saturating rather
// than overflowing on absurd declarations). Throws UpdateError when the
// archive cannot be opened or its directory read.
qint64 unpackedSize(const QString &zipPath);

// Unpacks every member of zipPath beneath baseFolder in the archive's order,
// calling onMember(storedName) before each. Every member's name is tested
// (memberRefusal, ownName being the launcher's executable), with the real
// folder it lands in (folderOutsideRefusal), before anything is
// written: an archive with a refused member unpacks nothing, calls onMember
// for none, and throws an UpdateError naming that member. Stored and deflated
// members only;
// each member's CRC-32 is computed over the bytes written and compared with the
// archive's, and a member stops as soon as it inflates past its declared size.
// Names ending in "/" create folders; parents are created and existing files
// overwritten.
//
// Each member is written beside its target and moved into place only once it
// is complete, checked and on stable storage (made durable a batch at a time,
// not one flush per member). Members whose path (relative, as safeMemberPath
// gives it, case ignored) is one of markers are moved into place last, after
// every other member is in place: an unpack that is interrupted or fails leaves
// them missing.
//
// Throws UpdateError when the archive cannot be opened, a member is damaged,
// uses another compression or encryption, or cannot be written; the members
// before the failing one stay in place except the markers, and the failing
// member leaves whatever file was at its place untouched.
//
// isCancelled is asked before every member and after every block written (a
// megabyte at most), so a stop lands within milliseconds even inside a member
// of gigabytes. A stop throws UnpackCancelled: the member being written is
// deleted, and so are the members written but not yet moved into place (no
// wait for the disk to make them durable first), which leaves a marker missing
// for the next start to unpack again.
void extractArchive(const QString &zipPath, const QString &baseFolder, const QString &ownName,
                    const std::function<void(const QString &storedName)> &onMember,
                    const QStringList &markers = {}, const std::function<bool()> &isCancelled = {});

// Deletes the "*.part" files directly in baseFolder + relativeFolder ("" for
// the top, "pack/"); names beginning with "." and sub-folders are left alone.
// A missing folder holds nothing. Throws UpdateError, deleting nothing, when
// the folder leads out of baseFolder (folderOutsideRefusal), and when a file
// cannot be deleted.
void removePartials(const QString &baseFolder, const QString &relativeFolder);

// What to do with the local copy of a base archive before unpacking it.
enum class ArchiveFetch {
    Resume,   // absent or shorter than listed: fetch what is missing after its bytes
    Restart,  // larger than listed, or right size with another digest: delete, fetch all
    None,     // right size and digest: unpack what is there
};

struct LocalArchive {
    bool exists = false;
    qint64 size = 0;
};

// The section's keys and the local digest are asked for only when the decision
// needs them: "size" when the file exists, "hash" and the digest only when the
// sizes are equal (the digest reads the whole archive). Throws UpdateError when
// "size" is not an integer; a missing key throws whatever the lookup throws.
ArchiveFetch decideArchiveFetch(const LocalArchive &local,
                                const std::function<QString()> &sizeKey,
                                const std::function<QString()> &hashKey,
                                const std::function<Digest()> &localDigest);
