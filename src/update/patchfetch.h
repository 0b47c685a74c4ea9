// The cheapest way to bring one client file up to date, and the fetch of the
// zstd frames the list's [Patches] offers (patchsection.h): a patch from the
// local copy's version, or a compressed copy of the new file, decoded as it
// arrives into the file's partial file (mapped, the old file mapped as the
// reference), verified there like a whole file, for the caller to move into place.
//
// fetchWays is a plain function; fetchPatch runs on the calling (slot) thread
// with its transfer on the run's engine. Nothing here throws but
// std::bad_alloc: a patch that cannot be used comes back as a problem.
#pragma once

#include "patchsection.h"
#include "sum.h"
#include "transfer.h"

#include <QList>
#include <QString>

#include <optional>
#include <vector>

enum class FetchWay { Patch, CompressedCopy, Delta, Whole };

struct FetchStep {
    FetchWay way = FetchWay::Whole;
    PatchOffer offer;         // Patch and CompressedCopy: the frame to fetch
    qint64 deltaBudget = -1;  // Delta: range bytes beyond which it is given up for what follows; -1: no bound
    bool operator==(const FetchStep &) const = default;
};

// What the choice knows about one file to fetch.
struct FetchFacts {
    ListedFile listed;                          // the new file, as the list gives it
    Digest localDigest;                         // the local copy's MD5; absent: none, or not read
    bool hasLocalCopy = false;                  // a non-empty local file: the block delta's source
    QList<PatchOffer> offers;                   // [Patches] for the file
    std::optional<qint64> deltaControlLength;   // [Delta] offers a control file of this length
};

// The ways to try, cheapest first, each the next one's fallback: a patch from
// the local copy's digest (the smallest, when several apply); then the
// compressed copy and the block delta, in the order of what the list says
// they cost (the delta at least its control file, and given up once its
// ranges would cost more than the compressed copy); the whole file last.
// A frame no smaller than the file itself is not worth it, and without a
// listed MD5 nothing shows a decoded file is the one listed: whole only.
std::vector<FetchStep> fetchWays(const FetchFacts &facts);

struct PatchJob {
    QString url;        // the frame
    QString reference;  // the old file the patch applies to; empty: a compressed copy
    QString target;     // the file: decoded into partialPath(target)
    ListedFile listed;
    PatchOffer offer;
};

struct PatchOutcome {
    bool done = false;
    QString problem;  // why not, when not done
};

// Fetches the frame and decodes it into the partial file: Done only when the
// frame has its listed length, MD5 and SHA-256, decodes to the listed length
// and the result has the listed MD5. The partial file is then closed (flushed
// to storage with FileFlush::Now); otherwise it is removed and the target
// keeps its bytes. The observer sees the frame's bytes and can stop the fetch.
PatchOutcome fetchPatch(const PatchJob &job, TransferObserver *observer, const TransferOptions &options,
                        FileFlush flush);
