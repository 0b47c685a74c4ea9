#include "clientfetch.h"

#include "deltafetch.h"
#include "patchfetch.h"
#include "diagnostics.h"
#include "errors.h"
#include "runreport.h"

#include <QFileInfo>
#include <QThread>

#include <algorithm>

#include <iostream>

namespace {

// A client file's partial file is closed after an answer that was taken or
// refused for its status or body; a transfer or disk failure leaves without
// the sleep.
bool closedClientFile(TransferOutcome outcome)
{
    switch (outcome) {
    case TransferOutcome::Done:
    case TransferOutcome::BadStatus:
    case TransferOutcome::TooLong:
    case TransferOutcome::WrongLength:
    case TransferOutcome::WrongDigest:
        return true;
    default:
        return false;
    }
}

bool tryDelta(const ClientFetch &how, const QString &name, const ListedFile &listed, TransferSlot &slot,
              const StopQuery &stopped, qint64 budget)
{
    const auto delta = how.deltas.constFind(name);
    if (delta == how.deltas.constEnd() || !delta->digest || !listed.md5)
        return false;
    const QString target = how.run.basePath + name;
    const QFileInfo local(target);
    if (!local.isFile() || local.size() == 0)
        return false;

    const QString fileUrl = how.run.clientFileUrl(name);
    const DeltaJob job{fileUrl, fileUrl + QStringLiteral(".zsync"), target, listed.length, *listed.md5,
                       delta->length, *delta->digest, listed.sha256, delta->sha256, budget};
    TransferOptions options = how.options;
    options.retries = &slot;
    const DeltaOutcome outcome = fetchDelta(job, &slot, stopped, options);
    if (!outcome.done)
        std::cerr << "delta fetch of " << qPrintable(name) << " not used (" << qPrintable(outcome.problem)
                  << "); fetching it another way" << std::endl;
    return outcome.done;
}

bool tryPatch(const ClientFetch &how, const QString &name, const ListedFile &listed, const FetchStep &step,
              TransferSlot &slot, FileFlush flush)
{
    const QString target = how.run.basePath + name;
    const PatchJob job{how.run.baseUrl + QStringLiteral("/patches/") + patchFileName(*listed.md5, step.offer.from),
                       step.way == FetchWay::Patch ? target : QString(), target, listed, step.offer};
    TransferOptions options = how.options;
    options.retries = &slot;
    const PatchOutcome outcome = fetchPatch(job, &slot, options, flush);
    if (!outcome.done)
        std::cerr << (step.way == FetchWay::Patch ? "patch" : "compressed copy") << " of " << qPrintable(name)
                  << " not used (" << qPrintable(outcome.problem) << "); fetching it another way" << std::endl;
    return outcome.done;
}

// What the choice of a way needs to know about the file's local copy and offers.
FetchFacts factsFor(const ClientFetch &how, const QString &name, const ListedFile &listed, DeltaUse delta,
                    const std::optional<Digest> &localDigest)
{
    FetchFacts facts;
    facts.listed = listed;
    facts.offers = how.patches.value(name);
    const QString target = how.run.basePath + name;
    const QFileInfo local(target);
    facts.hasLocalCopy = local.isFile() && local.size() > 0;
    const bool patchOffered = std::any_of(facts.offers.cbegin(), facts.offers.cend(),
                                          [](const PatchOffer &offer) { return !offer.isCompressedCopy(); });
    if (localDigest) {
        facts.localDigest = *localDigest;
    } else if (patchOffered && facts.hasLocalCopy) {
        // A pack is tested by its length alone: its digest is read only now
        // that a patch may apply to it, a read far cheaper than the transfer.
        try {
            facts.localDigest = md5sum(target);
        } catch (const UpdateError &e) {
            std::cerr << "no patch for " << qPrintable(name) << ": " << e.what() << std::endl;
        }
    }
    if (delta == DeltaUse::Allowed) {
        const auto offered = how.deltas.constFind(name);
        if (offered != how.deltas.constEnd() && offered->digest)
            facts.deltaControlLength = offered->length;
    }
    return facts;
}

} // namespace

QHash<QString, FileValue> deltaEntries(const PatchList &list)
{
    QHash<QString, FileValue> deltas;
    if (!list.hasSection(QStringLiteral("Delta")))
        return deltas;
    try {
        for (const SectionEntry &entry : list.section(QStringLiteral("Delta")))
            deltas.insert(entry.key, splitEntryValue(entry.value));
    } catch (const UpdateError &e) {
        std::cerr << "[Delta] ignored: " << e.what() << std::endl;
        deltas.clear();
    }
    return deltas;
}

FetchResult fetchClientFile(const ClientFetch &how, const QString &name, const ListedFile &listed, TransferSlot &slot,
                            const StopQuery &stopped, DeltaUse delta, FileFlush flush,
                            const std::optional<Digest> &localDigest)
{
    for (const FetchStep &step : fetchWays(factsFor(how, name, listed, delta, localDigest))) {
        if (step.way == FetchWay::Whole)
            break;
        const bool done = step.way == FetchWay::Delta ? tryDelta(how, name, listed, slot, stopped, step.deltaBudget)
                                                      : tryPatch(how, name, listed, step, slot, flush);
        if (done)
            return {{}, step.way == FetchWay::Delta};
        // A way stopped by the close or another file's failure must not turn into the next one.
        if (stopped())
            break;
    }
    if (stopped())
        return {{TransferOutcome::Failed, QStringLiteral("stopped before %1 was fetched").arg(name), {}}, false};
    TransferOptions options = how.options;
    options.retries = &slot;
    const TransferResult result =
        fetchToFile(how.run.clientFileUrl(name), how.run.basePath + name, listed, &slot, options, flush);
    if (closedClientFile(result.outcome))
        QThread::msleep(10);
    // Not a failure, but the operator should know the server breaks continuing.
    if (!result.notice.isEmpty())
        std::cerr << result.notice.toStdString() << std::endl;
    return {result, false};
}

void failFetch(const QString &name, const TransferResult &result)
{
    if (result.outcome == TransferOutcome::Failed || result.outcome == TransferOutcome::FileNotWritten)
        throw UpdateError(result.volumeFull ? FailureKind::VolumeFull : FailureKind::Other, result.cause);
    failDownload(name, result.cause,
                 result.outcome == TransferOutcome::WrongDigest ? FailureKind::WrongDigest : FailureKind::Other);
}

void failDownload(const QString &name, const QString &problem, FailureKind kind)
{
    debugLine(QStringLiteral("Problema la download"));
    throw UpdateError(kind, QStringLiteral("download of %1 failed: %2").arg(name, problem));
}
