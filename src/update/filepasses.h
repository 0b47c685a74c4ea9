// The two file passes of the update run, on the worker thread: the check pass
// over [Files] (every listed file tested, what differs fetched, packs by
// length and deferred) and the pack pass over the packs it deferred. In a
// verification the check pass first reads every file, packs too, on all
// cores, and says what the repair will fetch; then it decides each entry as
// an update does, packs by their digest as well, without the update's pause
// after each file. Both read
// the run's stop at the start of every entry (the cancel rule: "DEBUG: Fortat
// la terminare" and the pass fails). Every failure is thrown as UpdateError;
// the worker turns it into the pass failure messages.
#pragma once

#include "checkrules.h"
#include "patchlist.h"
#include "runtools.h"
#include "transfer.h"

#include <QHash>
#include <QSet>
#include <QStringList>

// What the check pass found for the pack pass.
struct PackPlan {
    QStringList epkList;                     // pack names as listed
    QHash<QString, ListedFile> listedPacks;  // their listed length and digest
    QSet<QString> defferedEpk;               // lower-cased names of the packs to fetch
};

struct CheckOutcome {
    PackPlan packs;
    // The pass reached the launcher's own image and fetched it, verified, into
    // its partial file: the pass ended there, for the handover.
    bool ownImageFetched = false;
};

// trust: a signed list must give every entry's digest (entryRefusal).
CheckOutcome checkPass(const RunTools &tools, const Section &files, ListTrust trust);
void packPass(const RunTools &tools, const PackPlan &packs);
