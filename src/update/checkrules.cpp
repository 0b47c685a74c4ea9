#include "checkrules.h"

#include "listname.h"
#include "state.h"

namespace {

const QString kPackSuffix = QStringLiteral(".epk");
const QString kIndexSuffix = QStringLiteral(".eix");

} // namespace

bool isPackName(const QString &name)
{
    return name.toLower().endsWith(kPackSuffix);
}

std::optional<QString> packOfIndex(const QString &name)
{
    const QString testName = name.toLower();
    if (!testName.endsWith(kIndexSuffix))
        return std::nullopt;
    return testName.chopped(kIndexSuffix.size()) + kPackSuffix;
}

std::optional<QString> guardedKeyFor(const QString &name)
{
    static const QString prefix = QStringLiteral("pack/");
    if (!name.startsWith(prefix))
        return std::nullopt;
    const QString key = name.mid(prefix.size());
    for (const QString &guarded : guardedPackKeys()) {
        if (key == guarded)
            return key;
    }
    return std::nullopt;
}

bool isOwnName(const QString &listName, const QString &ownName, Qt::CaseSensitivity cs)
{
    return !ownName.isEmpty() && listName.compare(ownName, cs) == 0;
}

CheckDecision decideEntry(const CheckEntry &entry, const QString &ownName, const LocalFacts &local, RunMode mode)
{
    // Packs are large: an update run judges them by size alone, and both
    // leave the fetch to the pack pass, so every other file is current before
    // any pack transfer. A pack listed without a digest has nothing else to
    // be verified by.
    if (isPackName(entry.name)) {
        const std::optional<qint64> size = local.size();
        const bool sameLength = size && *size == entry.length;
        const bool digestTested = mode == RunMode::Verify && entry.digest;
        if (sameLength && (!digestTested || local.digest() == entry.digest))
            return {CheckVerdict::Current, std::nullopt};
        return {CheckVerdict::DeferPack, entry.name.toLower()};
    }

    // Something that is not a file where a file is listed is never opened for
    // its digest (a FIFO would block, a device may never end) and always
    // differs, even from an absent listed digest. Otherwise an absent local
    // digest equals an absent listed one: a length-only entry counts as
    // current while its file is missing.
    if (!local.isNotRegularFile() && local.digest() == entry.digest)
        return {CheckVerdict::Current, std::nullopt};

    // A changed index invalidates its pack even when the pack's size matches.
    CheckDecision decision{CheckVerdict::Fetch, packOfIndex(entry.name)};
    if (isOwnName(entry.name, ownName))
        decision.verdict = local.skipMarkerExists() ? CheckVerdict::SkipOwnImage : CheckVerdict::FetchOwnImage;
    return decision;
}

bool mustFetchPack(bool exists, bool deferred, bool partialExists)
{
    return !exists || deferred || partialExists;
}

std::optional<QString> entryRefusal(const CheckEntry &entry, const QString &ownName, ListTrust trust)
{
    const QString printable = printableListName(entry.name);
    if (const std::optional<QString> refusal = listedNameRefusal(entry.name, ownName))
        return QStringLiteral("refused list name \"%1\": %2").arg(printable, *refusal);
    if (trust == ListTrust::Signed && !entry.digest)
        return QStringLiteral("refused list entry \"%1\": a length without a digest, which a signed list must give")
            .arg(printable);
    return std::nullopt;
}
