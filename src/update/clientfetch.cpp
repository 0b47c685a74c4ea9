#include "clientfetch.h"

#include "deltafetch.h"
#include "diagnostics.h"
#include "errors.h"
#include "runreport.h"

#include <QFileInfo>
#include <QThread>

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
              const StopQuery &stopped)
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
                       delta->length, *delta->digest};
    TransferOptions options = how.options;
    options.retries = &slot;
    const DeltaOutcome outcome = fetchDelta(job, &slot, stopped, options);
    if (!outcome.done)
        std::cerr << "delta fetch of " << qPrintable(name) << " not used (" << qPrintable(outcome.problem)
                  << "); fetching the whole file" << std::endl;
    return outcome.done;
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
                            const StopQuery &stopped, DeltaUse delta, FileFlush flush)
{
    if (delta == DeltaUse::Allowed && tryDelta(how, name, listed, slot, stopped))
        return {{}, true};
    // A delta stopped by the close or another file's failure must not turn into a whole fetch.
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
