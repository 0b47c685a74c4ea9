// The decisions of the two file passes, as plain functions over an entry of
// [Files] and facts about the local disk: no thread, no network, no widget.
// The passes (filepasses.cpp, worker thread) supply the facts and act on the
// verdict. Nothing here throws, except a facts callback that throws itself
// (md5sum on a read error), which propagates unchanged.
#pragma once

#include "host.h"
#include "runcontext.h"
#include "sum.h"

#include <QString>

#include <functional>
#include <optional>

// One [Files] entry as the check pass sees it.
struct CheckEntry {
    QString name;        // list name, case kept
    qint64 length = 0;   // listed length
    Digest digest;       // listed digest, lower case; absent when not listed
};

// What the check pass may learn about the local file. Each callback is asked
// only when the decision needs it, and at most once: an update run never asks
// for a pack's digest; a verification asks for it only when the pack has its
// listed length and the list gives its digest.
struct LocalFacts {
    // Size of the local file; absent when it is missing or cannot be examined.
    std::function<std::optional<qint64>()> size;
    // md5sum of the local file; absent when it cannot be opened.
    std::function<Digest()> digest;
    // Whether the self-update skip marker exists.
    std::function<bool()> skipMarkerExists;
    // Whether the path exists as something other than a regular file (a
    // folder, FIFO, socket or device).
    std::function<bool()> isNotRegularFile;
};

enum class CheckVerdict {
    Current,       // nothing to do (a pack of the listed size, verified: and digest; a regular file whose digest matches)
    DeferPack,     // a pack missing or of another size (verified: or digest): fetched by the pack pass
    Fetch,         // fetch now and move into place
    FetchOwnImage, // the patcher's own executable: fetch beside itself for the handover
    SkipOwnImage,  // the own executable differs, but the skip marker refuses the update
};

struct CheckDecision {
    CheckVerdict verdict = CheckVerdict::Current;
    // Lower-cased pack name to add to the deferred set: the pack itself
    // (DeferPack) or the pack of a changed index.
    std::optional<QString> deferredPack;
};

// True when the list name names a pack (".epk", any case).
bool isPackName(const QString &name);

// The deferred-set name of an index's pack: lower-cased, last extension
// replaced by ".epk" ("pack/Root.eix" -> "pack/root.epk"); absent when the
// name is not an index (".eix", any case).
std::optional<QString> packOfIndex(const QString &name);

// The remoteMD5s key for one of the six guarded list names ("pack/root.eix" ->
// "root.eix"); absent for every other name, including one that differs only in case.
std::optional<QString> guardedKeyFor(const QString &name);

// How the own executable's name is matched against list names: in any case on
// Windows, whose file names ignore case (a player may start "PATCHER.EXE" for
// "patcher.exe"); exactly elsewhere.
inline constexpr Qt::CaseSensitivity ownNameCase = hostIsWindows ? Qt::CaseInsensitive : Qt::CaseSensitive;

// True when the list name is the patcher's own executable: not empty and
// equal to ownName under cs (so only a top-level entry can match).
bool isOwnName(const QString &listName, const QString &ownName, Qt::CaseSensitivity cs = ownNameCase);

// The check pass's verdict for one entry; ownName is the patcher's own file
// name, matched by isOwnName. A verification tests a pack's digest as well as
// its length (when the list gives one); everything else is decided alike.
CheckDecision decideEntry(const CheckEntry &entry, const QString &ownName, const LocalFacts &local,
                          RunMode mode = RunMode::Update);

// Whether the launcher checked the list's signature (a build with public
// keys) before reading it.
enum class ListTrust { Unsigned, Signed };

// Why the check pass refuses an entry before anything is done with it, as
// one line for standard error naming the entry, or nullopt: a name refused by
// listedNameRefusal (ownName: the launcher's own file name), or, in a signed
// list, a length without a digest, which would let any bytes of that length
// in under the signature.
std::optional<QString> entryRefusal(const CheckEntry &entry, const QString &ownName, ListTrust trust);

// The pack pass skips a pack only when it exists, was not deferred and left no
// partial file behind; otherwise it fetches it.
bool mustFetchPack(bool exists, bool deferred, bool partialExists);
