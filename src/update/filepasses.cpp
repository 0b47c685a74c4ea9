#include "filepasses.h"

#include "checkrules.h"
#include "diagnostics.h"
#include "digestahead.h"
#include "errors.h"
#include "insidefolder.h"
#include "listname.h"
#include "partialfile.h"
#include "passfetches.h"
#include "state.h"
#include "sum.h"

#include <QFileInfo>
#include <QMultiHash>
#include <QThread>

#include <chrono>
#include <iostream>
#include <vector>

namespace {

// The cancel rule, at the start of every entry of a file pass: the user
// closed the window.
void checkCancel(const StopQuery &stop)
{
    if (stop()) {
        debugLine(QStringLiteral("Fortat la terminare"));
        throw UpdateError(std::string("cancelled: the window was closed"));
    }
}

ListedFile listedFile(const FileValue &value)
{
    return {value.length, value.digest};
}

LocalFacts localFactsFor(const QString &path, const QString &skipMarker, std::function<Digest()> digest)
{
    return {
        [path]() -> std::optional<qint64> {
            const QFileInfo info(path);
            if (!info.isFile())
                return std::nullopt;
            return info.size();
        },
        digest,
        [skipMarker] { return QFileInfo::exists(skipMarker); },
        [path] {
            const QFileInfo info(path);
            return info.exists() && !info.isFile();
        },
    };
}

// The packs of [Files] by test name (lower case), with their names as listed.
QMultiHash<QString, QString> listedPacks(const Section &files)
{
    QMultiHash<QString, QString> packs;
    for (const SectionEntry &entry : files) {
        if (isPackName(entry.key) && isValidListName(entry.key))
            packs.insert(entry.key.toLower(), entry.key);
    }
    return packs;
}

// The files the check pass will digest, read ahead of it: every entry but the
// packs (an update tests them by length), the names it refuses, and a file
// listed again after an earlier entry (any case), which that entry may
// replace first.
std::vector<QString> filesToDigest(const Section &files, const RunContext &run)
{
    std::vector<QString> paths;
    QSet<QString> seen;
    for (const SectionEntry &entry : files) {
        const QString folded = entry.key.toLower();
        const bool repeated = seen.contains(folded);
        seen.insert(folded);
        const bool digested = !repeated && (run.mode == RunMode::Verify || !isPackName(entry.key))
                              && !listedNameRefusal(entry.key, run.ownName);
        paths.push_back(digested ? run.basePath + entry.key : QString());
    }
    return paths;
}

// Each entry whose name an earlier entry spells differently under case
// folding, with that earlier entry's index.
QHash<qsizetype, qsizetype> caseTwins(const Section &files)
{
    QStringList names;
    for (const SectionEntry &entry : files)
        names.append(entry.key);
    QHash<qsizetype, qsizetype> twins;
    for (const NameCollision &collision : caseCollisions(names))
        twins.insert(collision.later, collision.earlier);
    return twins;
}

bool mustFetchPackNow(const QString &localPath, const PackPlan &packs, const QString &name)
{
    return mustFetchPack(QFileInfo::exists(localPath), packs.defferedEpk.contains(name.toLower()),
                         QFileInfo::exists(partialPath(localPath)));
}

// The pack pass's phase: the packs it will fetch and their listed bytes, by
// the same test the pass makes for each, made for all of them first.
void beginPackPhase(const RunTools &tools, const PackPlan &packs)
{
    qint64 count = 0;
    qint64 bytes = 0;
    for (const QString &name : std::as_const(packs.epkList)) {
        if (mustFetchPackNow(tools.run.basePath + name, packs, name)) {
            ++count;
            bytes += packs.listedPacks.value(name).length;
        }
    }
    tools.report.phase(RunPhase::Packs, {}, count, bytes);
}

// How often a verification sends its figures on while it waits for the readers.
constexpr std::chrono::milliseconds kVerifyStep{100};

// A verification reads every file before the check pass decides anything:
// all digests at once, on every core; the summary shows the bytes verified of
// the total. The cancel rule holds while it waits.
void verifyAll(const RunTools &tools, DigestAhead &digests)
{
    tools.report.phase(RunPhase::Verify, {}, digests.fileCount(), digests.totalBytes());
    for (bool all = false;;) {
        checkCancel(tools.stop);
        tools.report.verified(digests.filesDone(), digests.bytesDone());
        if (all)
            return;
        all = digests.waitForAll(kVerifyStep);
    }
}

// What the local file has that the list does not, for support.
QString differenceFrom(const FileValue &listed, const QString &path, const Digest &digest)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("missing");
    if (!info.isFile())
        return QStringLiteral("not a regular file");
    if (info.size() != listed.length)
        return QStringLiteral("length %1, listed %2").arg(info.size()).arg(listed.length);
    if (!listed.digest)
        return QStringLiteral("listed without a digest");
    return QStringLiteral("digest %1, listed %2").arg(digest.value_or(QStringLiteral("(unreadable)")), *listed.digest);
}

void tellRepair(const QString &name, const QString &difference)
{
    std::cerr << "verification: " << qPrintable(name) << " differs from the list (" << qPrintable(difference)
              << "); it is fetched again" << std::endl;
}

// What the repair will fetch, decided from the verified digests entry by entry
// as the check pass will decide, and the packs the pack pass will then fetch:
// the count and listed bytes go to the summary, each file with what differs
// to standard error (and so the log file). Entries whose digest was not read
// ahead (a refused name, a file listed again) are decided at their entry only.
void planRepair(const RunTools &tools, const Section &files, DigestAhead &digests, const QString &skipMarker)
{
    const RunContext &run = tools.run;
    qint64 count = 0;
    qint64 bytes = 0;
    PackPlan packs;  // as the check pass will leave it for the pack pass
    QSet<QString> told;  // packs named already, lower case
    for (int index = 0; index < int(files.size()); ++index) {
        if (!digests.covers(index))
            continue;
        const QString &name = files[index].key;
        const FileValue listed = splitEntryValue(files[index].value);
        const QString localPath = run.basePath + name;
        const Digest digest = digests.take(index);
        const CheckDecision decision = decideEntry({name, listed.length, listed.digest}, run.ownName,
                                                   localFactsFor(localPath, skipMarker, [&] { return digest; }),
                                                   RunMode::Verify);
        if (decision.deferredPack)
            packs.defferedEpk.insert(*decision.deferredPack);
        if (isPackName(name)) {
            packs.epkList.append(name);
            packs.listedPacks.insert(name, listedFile(listed));
        }
        if (decision.verdict == CheckVerdict::Fetch || decision.verdict == CheckVerdict::FetchOwnImage) {
            ++count;
            bytes += listed.length;
            tellRepair(name, differenceFrom(listed, localPath, digest));
        }
        if (decision.verdict == CheckVerdict::FetchOwnImage)
            break;  // the check pass ends there, for the handover
        if (decision.verdict == CheckVerdict::DeferPack) {
            tellRepair(name, differenceFrom(listed, localPath, digest));
            told.insert(name.toLower());
        }
    }
    for (const QString &name : std::as_const(packs.epkList)) {
        if (!mustFetchPackNow(run.basePath + name, packs, name))
            continue;
        ++count;
        bytes += packs.listedPacks.value(name).length;
        if (!told.contains(name.toLower())) {
            tellRepair(name, packs.defferedEpk.contains(name.toLower())
                                 ? QStringLiteral("its index differs")
                                 : QStringLiteral("an earlier fetch of it did not end"));
        }
    }
    tools.report.repairPlanned(count, bytes);
}

// The check pass's new launcher image: fetched into its partial file and
// verified there (the running executable cannot be replaced). Throws when it
// did not arrive as listed.
void fetchOwnImage(const RunTools &tools, const QString &name, const FileValue &listed)
{
    tools.report.log(QStringLiteral(
        "Alo, sunt eu, Fenwu! Nu trebuie sa ma redenumesc acum, ca nu mai am trai cu Windowsul!"));
    tools.report.log(QStringLiteral("Descarca: %1").arg(name));
    if (!tools.hasFreeSpaceFor(clientFileSpaceNeed(listed.length, 0)))
        failDownload(name, QStringLiteral("the game folder's volume cannot take it"));
    const std::unique_ptr<TransferSlot> slot = tools.report.soloTransfer(tools.stop);
    const FetchResult fetched =
        fetchClientFile(tools.fetch, name, listedFile(listed), *slot, tools.stop, DeltaUse::Never, FileFlush::Now);
    if (!fetched.transfer.isDone())
        failFetch(name, fetched.transfer);
    // Without a listed digest nothing shows the image is undamaged.
    if (!listed.digest)
        failDownload(name, QStringLiteral("the list gives no digest for the new launcher"));
    debugLine(QStringLiteral("Imi fac update"));
}

} // namespace

CheckOutcome checkPass(const RunTools &tools, const Section &files, ListTrust trust)
{
    CheckOutcome outcome;
    const QHash<qsizetype, qsizetype> twins = caseTwins(files);
    PackPlan &plan = outcome.packs;
    const RunContext &run = tools.run;
    const QString skipMarker = run.ownImagePath() + QStringLiteral(".skip");
    const QMultiHash<QString, QString> packs = listedPacks(files);
    const bool verifying = run.mode == RunMode::Verify;
    DigestAhead digests(filesToDigest(files, run),
                        verifying ? DigestOrder::LargestFirst : DigestOrder::AheadOfThePass);
    if (verifying) {
        verifyAll(tools, digests);
        planRepair(tools, files, digests, skipMarker);
    }
    tools.report.phase(RunPhase::Check, {}, files.size());
    PassFetches fetches(tools);

    for (int index = 0; index < int(files.size()); ++index) {
        const QString &name = files[index].key;
        fetches.collect();
        checkCancel(tools.stop);
        tools.report.step();
        const FileValue listed = splitEntryValue(files[index].value);
        // Refused before anything touches the disk: the name must name one file
        // inside the game folder, not the launcher's own, and not one an earlier
        // entry names on Windows.
        if (const std::optional<QString> refusal = entryRefusal({name, listed.length, listed.digest}, run.ownName, trust))
            throw UpdateError(*refusal);
        if (const auto twin = twins.constFind(index); twin != twins.cend()) {
            throw UpdateError(QStringLiteral("refused list name \"%1\": names the same file on Windows as the "
                                             "earlier entry \"%2\"")
                                  .arg(printableListName(name), printableListName(files[*twin].key)));
        }
        // The launch compares the guarded packs with these, whether or not they are fetched now.
        if (const std::optional<QString> key = guardedKeyFor(name))
            remoteMD5s[*key] = listed.digest;
        tools.report.status(QStringLiteral("Verifica %1").arg(name));

        const QString localPath = run.basePath + name;
        // An earlier entry's file still arriving may be this one.
        fetches.settle(localPath);
        // Read once: the decision asks for it, a patch from the local copy's version is chosen by it.
        std::optional<Digest> localDigest;
        const auto digest = [&]() -> Digest {
            localDigest = digests.covers(index) ? digests.take(index) : md5sum(localPath);
            return *localDigest;
        };
        const CheckDecision decision = decideEntry({name, listed.length, listed.digest}, run.ownName,
                                                   localFactsFor(localPath, skipMarker, digest), run.mode);
        if (isPackName(name)) {
            plan.epkList.append(name);
            plan.listedPacks.insert(name, listedFile(listed));
        }
        if (decision.deferredPack)
            plan.defferedEpk.insert(*decision.deferredPack);

        switch (decision.verdict) {
        case CheckVerdict::Current:
        case CheckVerdict::DeferPack:
            // The update's pause after each file tested; a verification has read
            // every file already and is bound by the disk alone.
            if (!verifying)
                QThread::msleep(10);
            continue;
        case CheckVerdict::SkipOwnImage:
            tools.report.log(QStringLiteral("S-a sarit peste update autopatcher (requested)"));
            continue;
        case CheckVerdict::Fetch:
            // A changed index goes into place before its pack is fetched. Should
            // the run end in between, the pack's partial file, made first, has the
            // next run fetch the pack even when the old one has the new length.
            refuseWriteOutside(run.basePath, name);
            if (decision.deferredPack) {
                for (const QString &pack : packs.values(*decision.deferredPack)) {
                    refuseWriteOutside(run.basePath, pack);
                    ensurePartialFile(run.basePath + pack);
                }
            }
            fetches.start(name, listedFile(listed), false, localDigest);
            continue;
        case CheckVerdict::FetchOwnImage:
            // The files before it are in place before the handover.
            fetches.finish();
            refuseWriteOutside(run.basePath, name);
            fetchOwnImage(tools, name, listed);
            outcome.ownImageFetched = true;
            return outcome;
        }
    }
    fetches.finish();
    return outcome;
}

void packPass(const RunTools &tools, const PackPlan &packs)
{
    tools.report.log(QStringLiteral("FAZA 2"));
    tools.report.status(QStringLiteral("FAZA 2"));
    beginPackPhase(tools, packs);
    PassFetches fetches(tools);

    for (const QString &name : std::as_const(packs.epkList)) {
        fetches.collect();
        checkCancel(tools.stop);
        const QString localPath = tools.run.basePath + name;
        // A pack listed twice: its first fetch decides what the second finds.
        fetches.settle(localPath);
        if (!mustFetchPackNow(localPath, packs, name))
            continue;
        tools.report.step();
        refuseWriteOutside(tools.run.basePath, name);
        fetches.start(name, packs.listedPacks.value(name), true);
    }
    fetches.finish();
}
