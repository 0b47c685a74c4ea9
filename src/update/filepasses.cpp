// The two file passes of the update run, on the worker thread. Every failure
// throws; runPass() turns it into the pass failure messages.
#include "downloader.h"

#include "checkrules.h"
#include "diagnostics.h"
#include "errors.h"
#include "handover.h"
#include "state.h"
#include "sum.h"

#include <QFileInfo>

namespace {

[[noreturn]] void failDownload(const QString &name)
{
    debugLine(QStringLiteral("Problema la download"));
    throw UpdateError(QStringLiteral("download failed: %1").arg(name));
}

LocalFacts localFactsFor(const QString &path, const QString &skipMarker)
{
    return {
        [path]() -> std::optional<qint64> {
            const QFileInfo info(path);
            if (!info.isFile())
                return std::nullopt;
            return info.size();
        },
        [path] { return md5sum(path); },
        [skipMarker] { return QFileInfo::exists(skipMarker); },
    };
}

} // namespace

bool Downloader::checkPass(const Section &files)
{
    m_epkList.clear();
    m_defferedEpk.clear();
    const QString skipMarker = m_basePath + m_ownName + QStringLiteral(".skip");

    for (const SectionEntry &entry : files) {
        const QString &name = entry.key;
        checkCancel();
        // Refused before anything touches the disk: the name must stay inside the game folder.
        if (!isValidListName(name))
            throw UpdateError(QStringLiteral("refused list name: %1").arg(name));

        const FileValue listed = splitEntryValue(entry.value);
        // The launch compares the guarded packs with these, whether or not they are fetched now.
        if (const std::optional<QString> key = guardedKeyFor(name))
            remoteMD5s[*key] = listed.digest;
        emit updateStatusBar(QStringLiteral("Verifica %1").arg(name));

        const QString localPath = m_basePath + name;
        const CheckDecision decision =
            decideEntry({name, listed.length, listed.digest}, m_ownName, localFactsFor(localPath, skipMarker));
        if (isPackName(name))
            m_epkList.append(name);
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
            emit updateText(QStringLiteral("Descarca: %1").arg(name));
            if (!downloadFileToDisk(name))
                failDownload(name);
            continue;
        case CheckVerdict::FetchOwnImage:
            emit updateText(QStringLiteral(
                "Alo, sunt eu, Fenwu! Nu trebuie sa ma redenumesc acum, ca nu mai am trai cu Windowsul!"));
            emit updateText(QStringLiteral("Descarca: %1").arg(name));
            // The running executable cannot be replaced: the new image stays in its partial file.
            if (!downloadFileToDisk(name, false))
                failDownload(name);
            // A damaged image must never be swapped in.
            if (!listed.digest || md5sum(localPath + QStringLiteral(".part")) != listed.digest)
                failDownload(name);
            debugLine(QStringLiteral("Imi fac update"));
            appUpdated(this);
            return true;
        }
    }
    return false;
}

void Downloader::packPass()
{
    emit updateText(QStringLiteral("FAZA 2"));
    emit updateStatusBar(QStringLiteral("FAZA 2"));

    for (const QString &name : std::as_const(m_epkList)) {
        checkCancel();
        const QString localPath = m_basePath + name;
        if (!mustFetchPack(QFileInfo::exists(localPath), m_defferedEpk.contains(name.toLower()),
                           QFileInfo::exists(localPath + QStringLiteral(".part"))))
            continue;
        emit updateText(QStringLiteral("Descarca: %1").arg(name));
        if (!downloadFileToDisk(name))
            failDownload(name);
    }
}
