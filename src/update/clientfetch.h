// The one way a client file of the list is fetched, for both file passes and
// for the launcher's own image: the cheapest way the list offers first
// (patchfetch.h: a patch from the local copy's version, a compressed copy, a
// delta from an older copy), each failing way falling back to the next (one
// line on standard error), the whole file last. A patch, a compressed copy or
// the whole file is verified in its partial file, for the caller to move into
// place; a delta moves the new file into place itself. Runs on the thread that
// calls it (a pass's slot thread, or the worker's); its transfers run on the
// run's engine and report to the slot it is given.
//
// Nothing here throws but std::bad_alloc and failFetch: a transfer's end comes
// back as its TransferResult, and failFetch is the one place that turns one
// into the failure of the pass.
#pragma once

#include "errors.h"
#include "patchlist.h"
#include "patchsection.h"
#include "runcontext.h"
#include "transfer.h"

#include <QHash>
#include <QString>

class TransferSlot;

// [Delta]: the control file's length and digest by list name. An addition
// launchers without delta fetches never read: when it is missing or cannot be
// taken, it is empty (the cause on standard error) and every file comes whole.
QHash<QString, FileValue> deltaEntries(const PatchList &list);

// How the run fetches client files.
struct ClientFetch {
    RunContext run;
    QHash<QString, FileValue> deltas;  // [Delta]; empty: none offered
    TransferOptions options;           // the run's connections and engine
    PatchOffers patches = {};          // [Patches]; empty: none offered
};

struct FetchResult {
    TransferResult transfer;  // Done: the file arrived as listed
    bool committed = false;   // a delta moved it into place already
};

enum class DeltaUse { Allowed, Never };

// Fetches the list name as listed. stopped tells when a pass or the run is
// being stopped: a delta cut short then ends the fetch rather than turning
// into a whole one. flush: the whole file's flush to storage now, or left to
// the caller's batch. Each file operation sleeps 10 ms after closing its
// partial file. localDigest: the local copy's MD5 when the caller has read it
// (absent inside: no readable copy); when not given and the list offers
// patches for the file, it is read here.
FetchResult fetchClientFile(const ClientFetch &how, const QString &name, const ListedFile &listed, TransferSlot &slot,
                            const StopQuery &stopped, DeltaUse delta = DeltaUse::Allowed,
                            FileFlush flush = FileFlush::Deferred, const std::optional<Digest> &localDigest = {});

// A fetch that did not come to Done, as the pass fails with it: a transfer
// error or a stop (Failed) and a disk failure (FileNotWritten) with their
// cause; any other end (a refused answer, a file not as listed, a partial
// file that cannot be opened) first writes "DEBUG: Problema la download".
// Throws UpdateError.
[[noreturn]] void failFetch(const QString &name, const TransferResult &result);
// The same for a file that cannot be fetched for a cause of its own (no room
// for it, no digest listed for the launcher's new image); kind goes with the
// UpdateError (a file refused by its digest is FailureKind::WrongDigest).
[[noreturn]] void failDownload(const QString &name, const QString &problem, FailureKind kind = FailureKind::Other);
