// The two file passes of the update run, on the worker thread. Every failure
// throws; runPass() turns it into the pass failure messages.
#include "downloader.h"

#include "checkrules.h"
#include "diagnostics.h"
#include "digestahead.h"
#include "errors.h"
#include "handover.h"
#include "partialfile.h"
#include "passfetches.h"
#include "state.h"
#include "sum.h"

#include <QFileInfo>
#include <QMultiHash>
#include <QSet>

#include <vector>

namespace {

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
// packs (tested by length), the names it refuses, and a file listed again
// after an earlier entry (any case), which that entry may replace first.
std::vector<QString> filesToDigest(const Section &files, const QString &basePath)
{
    std::vector<QString> paths;
    QSet<QString> seen;
    for (const SectionEntry &entry : files) {
        const QString folded = entry.key.toLower();
        const bool repeated = seen.contains(folded);
        seen.insert(folded);
        const bool digested = !repeated && !isPackName(entry.key) && !listNameRefusal(entry.key);
        paths.push_back(digested ? basePath + entry.key : QString());
    }
    return paths;
}

} // namespace

bool Downloader::checkPass(const Section &files)
{
    m_epkList.clear();
    m_listedPacks.clear();
    m_defferedEpk.clear();
    const QString skipMarker = m_run.ownImagePath() + QStringLiteral(".skip");
    const QMultiHash<QString, QString> packs = listedPacks(files);
    summaryPhase(RunPhase::Check, {}, files.size());
    DigestAhead digests(filesToDigest(files, m_run.basePath));
    PassFetches fetches(*this);

    for (int index = 0; index < int(files.size()); ++index) {
        const QString &name = files[index].key;
        fetches.collect();
        checkCancel();
        summaryStep();
        // Refused before anything touches the disk: the name must name one file inside the game folder.
        if (const std::optional<QString> refusal = listNameRefusal(name))
            throw UpdateError(QStringLiteral("refused list name \"%1\": %2").arg(printableListName(name), *refusal));

        const FileValue listed = splitEntryValue(files[index].value);
        // The launch compares the guarded packs with these, whether or not they are fetched now.
        if (const std::optional<QString> key = guardedKeyFor(name))
            remoteMD5s[*key] = listed.digest;
        emit updateStatusBar(QStringLiteral("Verifica %1").arg(name));

        const QString localPath = m_run.basePath + name;
        // An earlier entry's file still arriving may be this one.
        fetches.settle(localPath);
        const auto digest = [&]() -> Digest { return digests.covers(index) ? digests.take(index) : md5sum(localPath); };
        const CheckDecision decision =
            decideEntry({name, listed.length, listed.digest}, m_run.ownName, localFactsFor(localPath, skipMarker, digest));
        if (isPackName(name)) {
            m_epkList.append(name);
            m_listedPacks.insert(name, listedFile(listed));
        }
        if (decision.deferredPack)
            m_defferedEpk.insert(*decision.deferredPack);

        switch (decision.verdict) {
        case CheckVerdict::Current:
        case CheckVerdict::DeferPack:
            msleep(10);
            continue;
        case CheckVerdict::SkipOwnImage:
            emit updateText(QStringLiteral("S-a sarit peste update autopatcher (requested)"));
            continue;
        case CheckVerdict::Fetch:
            // A changed index goes into place before its pack is fetched. Should
            // the run end in between, the pack's partial file, made first, has the
            // next run fetch the pack even when the old one has the new length.
            if (decision.deferredPack) {
                for (const QString &pack : packs.values(*decision.deferredPack))
                    ensurePartialFile(m_run.basePath + pack);
            }
            fetches.start(name, listedFile(listed), false);
            continue;
        case CheckVerdict::FetchOwnImage:
            // The files before it are in place before the handover.
            fetches.finish();
            fetchOwnImage(name, listed);
            return true;
        }
    }
    fetches.finish();
    return false;
}

void Downloader::fetchOwnImage(const QString &name, const FileValue &listed)
{
    emit updateText(QStringLiteral(
        "Alo, sunt eu, Fenwu! Nu trebuie sa ma redenumesc acum, ca nu mai am trai cu Windowsul!"));
    emit updateText(QStringLiteral("Descarca: %1").arg(name));
    if (!hasFreeSpaceFor(clientFileSpaceNeed(listed.length, 0)))
        failDownload(name, QStringLiteral("the game folder's volume cannot take it"));
    // The running executable cannot be replaced: the new image stays in
    // its partial file, verified against the list as it arrived.
    if (const TransferResult fetched = downloadFileToDisk(name, listedFile(listed), false); !fetched.isDone())
        failDownload(name, fetched.cause);
    // Without a listed digest nothing shows the image is undamaged.
    if (!listed.digest)
        failDownload(name, QStringLiteral("the list gives no digest for the new launcher"));
    debugLine(QStringLiteral("Imi fac update"));
    appUpdated(this);
}

void Downloader::packPass()
{
    emit updateText(QStringLiteral("FAZA 2"));
    emit updateStatusBar(QStringLiteral("FAZA 2"));
    summaryPackPass();
    PassFetches fetches(*this);

    for (const QString &name : std::as_const(m_epkList)) {
        fetches.collect();
        checkCancel();
        const QString localPath = m_run.basePath + name;
        // A pack listed twice: its first fetch decides what the second finds.
        fetches.settle(localPath);
        if (!mustFetchPack(QFileInfo::exists(localPath), m_defferedEpk.contains(name.toLower()),
                           QFileInfo::exists(partialPath(localPath))))
            continue;
        summaryStep();
        fetches.start(name, m_listedPacks.value(name), true);
    }
    fetches.finish();
}
