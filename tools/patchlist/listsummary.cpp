#include "listsummary.h"

#include "operatortext.h"
#include "patchlist.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace {

const QString kPackSuffix = QStringLiteral(".epk");
const QString kIndexSuffix = QStringLiteral(".eix");

struct ListedEntry {
    QString name;
    FileValue value;
};

// A section's entries in list order, and the same by name.
struct Entries {
    std::vector<ListedEntry> ordered;
    QHash<QString, FileValue> byName;
};

Entries sectionEntries(const PatchList &list, const QString &name)
{
    Entries entries;
    if (!list.hasSection(name))
        return entries;
    for (const SectionEntry &entry : list.section(name)) {
        // A name listed twice counts once, as its first entry.
        if (entries.byName.contains(entry.key))
            continue;
        const FileValue value = splitEntryValue(entry.value);
        entries.ordered.push_back({entry.key, value});
        entries.byName.insert(entry.key, value);
    }
    return entries;
}

qint64 archiveSize(const PatchList &list, const QString &name)
{
    return sectionValue(list.section(name), QStringLiteral("size")).toLongLong();
}

bool isSameFile(const FileValue &a, const FileValue &b)
{
    return a.length == b.length && a.digest == b.digest && (!a.sha256 || !b.sha256 || a.sha256 == b.sha256);
}

// The launcher's pack rule (src/update/checkrules.h): a pack is named ".epk"
// and an index ".eix", in any case, and a changed index fetches the pack whose
// name, lower-cased, is the index's with the other extension.
bool isPackName(const QString &name)
{
    return name.endsWith(kPackSuffix, Qt::CaseInsensitive);
}

QString packKey(const QString &pack)
{
    return pack.toLower();
}

// The lower-cased packs whose index a player with the previous list fetches:
// a listed index that is new or changed.
QSet<QString> packsOfChangedIndexes(const Entries &files, const QHash<QString, FileValue> &previous)
{
    QSet<QString> packs;
    for (const ListedEntry &file : files.ordered) {
        if (!file.name.endsWith(kIndexSuffix, Qt::CaseInsensitive))
            continue;
        const auto old = previous.constFind(file.name);
        if (old == previous.cend() || !isSameFile(*old, file.value))
            packs.insert(packKey(file.name.chopped(kIndexSuffix.size()) + kPackSuffix));
    }
    return packs;
}

// The listed index of pack in any case, or the name it would have.
std::pair<QString, bool> indexOf(const QString &pack, const Entries &files)
{
    const QString index = pack.chopped(kPackSuffix.size()) + kIndexSuffix;
    for (const ListedEntry &file : files.ordered) {
        if (file.name.compare(index, Qt::CaseInsensitive) == 0)
            return {file.name, true};
    }
    return {index, false};
}

void countDownload(ListChanges &changes, const FileValue &file, bool isNew, const FileValue *delta)
{
    changes.wholeBytes += file.length;
    if (isNew || !delta) {
        changes.stillWholeBytes += file.length;
        return;
    }
    ++changes.deltaFiles;
    changes.deltaFileBytes += file.length;
    changes.controlBytes += delta->length;
}

ListChanges changesSince(const Entries &files, const Entries &deltas, const Entries &previous,
                         std::vector<ListItem> &items)
{
    ListChanges changes;
    const QSet<QString> refetched = packsOfChangedIndexes(files, previous.byName);
    for (const ListedEntry &file : files.ordered) {
        const auto old = previous.byName.constFind(file.name);
        const bool isNew = old == previous.byName.cend();
        const bool isPack = isPackName(file.name);
        const bool isForced = isPack && refetched.contains(packKey(file.name));
        const auto delta = deltas.byName.constFind(file.name);
        const FileValue *control = delta == deltas.byName.cend() ? nullptr : &*delta;
        if (!isNew && isSameFile(*old, file.value)) {
            if (isForced) {
                ++changes.refetchedPacks;
                changes.refetchedPackBytes += file.value.length;
                countDownload(changes, file.value, false, control);
            }
            continue;
        }
        // A launcher compares a pack's length only: at the old length it keeps
        // the old bytes unless the index changed with them.
        if (isPack && !isNew && !isForced && old->length == file.value.length) {
            const auto [index, isListed] = indexOf(file.name, files);
            changes.sameLengthPacks.push_back({file.name, file.value.length, index, isListed});
            items.push_back({file.name, ItemChange::PackSameLength, file.value.length});
            continue;
        }
        (isNew ? changes.added : changes.changed) += 1;
        items.push_back({file.name, isNew ? ItemChange::Added : ItemChange::Changed, file.value.length});
        countDownload(changes, file.value, isNew, control);
    }
    for (const ListedEntry &old : previous.ordered) {
        if (files.byName.contains(old.name))
            continue;
        ++changes.removed;
        items.push_back({old.name, ItemChange::Removed, old.value.length});
    }
    // Removed names among the others, in the list's own order.
    std::stable_sort(items.begin(), items.end(),
                     [](const ListItem &a, const ListItem &b) { return a.name.toUtf8() < b.name.toUtf8(); });
    return changes;
}

} // namespace

ListSummary summarizeList(const QByteArray &list, const std::optional<QByteArray> &previous)
{
    const PatchList current = PatchList::read(list);
    const Entries files = sectionEntries(current, QStringLiteral("Files"));
    const Entries deltas = sectionEntries(current, QStringLiteral("Delta"));
    ListSummary summary;
    summary.files = qsizetype(files.ordered.size());
    for (const ListedEntry &file : files.ordered)
        summary.fileBytes += file.value.length;
    summary.archiveBytes = archiveSize(current, QStringLiteral("Main")) + archiveSize(current, QStringLiteral("Pack"));
    summary.controlFiles = qsizetype(deltas.ordered.size());
    for (const ListedEntry &control : deltas.ordered)
        summary.controlBytes += control.value.length;
    if (previous) {
        summary.changes = changesSince(files, deltas, sectionEntries(PatchList::read(*previous), QStringLiteral("Files")),
                                       summary.items);
    } else {
        for (const ListedEntry &file : files.ordered)
            summary.items.push_back({file.name, ItemChange::Added, file.value.length});
    }
    return summary;
}

QStringList summaryLines(const ListSummary &summary)
{
    QStringList lines{QStringLiteral("%1, %2; 2 archives, %3; %4, %5")
                          .arg(countText(summary.files, "file", "files"), sizeText(summary.fileBytes),
                               sizeText(summary.archiveBytes),
                               countText(summary.controlFiles, "control file", "control files"),
                               sizeText(summary.controlBytes))};
    if (!summary.changes)
        return lines;
    const ListChanges &c = *summary.changes;
    lines << QStringLiteral("since the previous list: %1 added, %2 changed, %3 removed")
                 .arg(c.added).arg(c.changed).arg(c.removed);
    lines << QStringLiteral("a player with the previous version downloads %1 in whole files").arg(sizeText(c.wholeBytes));
    if (c.deltaFiles > 0)
        lines << QStringLiteral("with control files: %1 in whole files, %2 of control files, and only the changed "
                                "blocks of %3 (%4 at most)")
                     .arg(sizeText(c.stillWholeBytes), sizeText(c.controlBytes),
                          countText(c.deltaFiles, "file", "files"), sizeText(c.deltaFileBytes));
    if (c.refetchedPacks > 0)
        lines << QStringLiteral("counted there: %1 fetched again because %2 (%3)")
                     .arg(countText(c.refetchedPacks, "unchanged pack", "unchanged packs"),
                          QLatin1String(c.refetchedPacks == 1 ? "its index changed" : "their indexes changed"),
                          sizeText(c.refetchedPackBytes));
    for (const SameLengthPack &pack : c.sameLengthPacks)
        lines << QStringLiteral("not counted: \"%1\", which players who have the old bytes will not fetch: %2")
                     .arg(pack.name, sameLengthPackChange(pack));
    return lines;
}

QString itemChangeName(ItemChange change)
{
    switch (change) {
    case ItemChange::Added:
        return QStringLiteral("added");
    case ItemChange::Changed:
        return QStringLiteral("changed");
    case ItemChange::Removed:
        return QStringLiteral("removed");
    case ItemChange::PackSameLength:
        return QStringLiteral("pack same length");
    }
    return {};
}

QStringList itemLines(const ListSummary &summary)
{
    QStringList lines;
    for (const ListItem &item : summary.items) {
        lines << QStringLiteral("%1 %2  %3")
                     .arg(itemChangeName(item.change), -16)
                     .arg(sizeText(item.bytes), 9)
                     .arg(item.name);
    }
    return lines;
}

QJsonObject summaryJson(const ListSummary &summary, bool withItems)
{
    QJsonObject json{{"files", summary.files},
                     {"fileBytes", summary.fileBytes},
                     {"archives", 2},
                     {"archiveBytes", summary.archiveBytes},
                     {"controlFiles", summary.controlFiles},
                     {"controlBytes", summary.controlBytes}};
    if (summary.changes) {
        const ListChanges &c = *summary.changes;
        QJsonArray packs;
        for (const SameLengthPack &pack : c.sameLengthPacks)
            packs.append(QJsonObject{{"name", pack.name}, {"bytes", pack.length}, {"index", pack.index},
                                     {"indexListed", pack.isIndexListed}});
        json.insert("changes", QJsonObject{{"added", c.added},
                                           {"changed", c.changed},
                                           {"removed", c.removed},
                                           {"wholeBytes", c.wholeBytes},
                                           {"stillWholeBytes", c.stillWholeBytes},
                                           {"deltaFiles", c.deltaFiles},
                                           {"deltaFileBytes", c.deltaFileBytes},
                                           {"controlBytes", c.controlBytes},
                                           {"refetchedPacks", c.refetchedPacks},
                                           {"refetchedPackBytes", c.refetchedPackBytes},
                                           {"sameLengthPacks", packs}});
    }
    if (withItems) {
        QJsonArray items;
        for (const ListItem &item : summary.items)
            items.append(QJsonObject{{"name", item.name}, {"change", itemChangeName(item.change)},
                                     {"bytes", item.bytes}});
        json.insert("items", items);
    }
    return json;
}

QString sameLengthPackChange(const SameLengthPack &pack)
{
    const QString index = pack.isIndexListed ? QStringLiteral("its index \"%1\" did not change").arg(pack.index)
                                             : QStringLiteral("no index \"%1\" is listed").arg(pack.index);
    return QStringLiteral("changed at its old length of %1 bytes while %2").arg(pack.length).arg(index);
}

QString sameLengthPackCause(const SameLengthPack &pack)
{
    return sameLengthPackChange(pack) + QStringLiteral(": launchers test packs by length and fetch one of the same "
                                                       "length only when its index changes, so players who have "
                                                       "the old bytes will not fetch it");
}
