#include "listsummary.h"

#include "patchlist.h"

#include <QHash>

namespace {

QHash<QString, FileValue> sectionValues(const PatchList &list, const QString &name)
{
    QHash<QString, FileValue> values;
    if (list.hasSection(name)) {
        for (const SectionEntry &entry : list.section(name))
            values.insert(entry.key, splitEntryValue(entry.value));
    }
    return values;
}

qint64 archiveSize(const PatchList &list, const QString &name)
{
    return sectionValue(list.section(name), QStringLiteral("size")).toLongLong();
}

ListChanges changesSince(const QHash<QString, FileValue> &files, const QHash<QString, FileValue> &deltas,
                         const QHash<QString, FileValue> &previous)
{
    ListChanges changes;
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        const auto old = previous.constFind(file.key());
        if (old != previous.cend() && old->length == file->length && old->digest == file->digest)
            continue;
        const bool isNew = old == previous.cend();
        (isNew ? changes.added : changes.changed) += 1;
        changes.wholeBytes += file->length;
        const auto delta = deltas.constFind(file.key());
        if (isNew || delta == deltas.cend()) {
            changes.stillWholeBytes += file->length;
            continue;
        }
        ++changes.deltaFiles;
        changes.deltaFileBytes += file->length;
        changes.controlBytes += delta->length;
    }
    for (auto old = previous.cbegin(); old != previous.cend(); ++old)
        changes.removed += files.contains(old.key()) ? 0 : 1;
    return changes;
}

} // namespace

ListSummary summarizeList(const QByteArray &list, const std::optional<QByteArray> &previous)
{
    const PatchList current = PatchList::read(list);
    const QHash<QString, FileValue> files = sectionValues(current, QStringLiteral("Files"));
    const QHash<QString, FileValue> deltas = sectionValues(current, QStringLiteral("Delta"));
    ListSummary summary;
    summary.files = files.size();
    for (const FileValue &file : files)
        summary.fileBytes += file.length;
    summary.archiveBytes = archiveSize(current, QStringLiteral("Main")) + archiveSize(current, QStringLiteral("Pack"));
    summary.controlFiles = deltas.size();
    for (const FileValue &control : deltas)
        summary.controlBytes += control.length;
    if (previous)
        summary.changes = changesSince(files, deltas, sectionValues(PatchList::read(*previous), QStringLiteral("Files")));
    return summary;
}

QStringList summaryLines(const ListSummary &summary)
{
    QStringList lines{QStringLiteral("%1 files, %2 bytes; 2 archives, %3 bytes; %4 control files, %5 bytes")
                          .arg(summary.files).arg(summary.fileBytes).arg(summary.archiveBytes)
                          .arg(summary.controlFiles).arg(summary.controlBytes)};
    if (!summary.changes)
        return lines;
    const ListChanges &c = *summary.changes;
    lines << QStringLiteral("since the previous list: %1 added, %2 changed, %3 removed")
                 .arg(c.added).arg(c.changed).arg(c.removed);
    lines << QStringLiteral("a player with the previous version downloads %1 bytes in whole files").arg(c.wholeBytes);
    if (c.deltaFiles > 0)
        lines << QStringLiteral("with control files: %1 bytes in whole files, %2 bytes of control files, and only "
                                "the changed blocks of %3 files (%4 bytes at most)")
                     .arg(c.stillWholeBytes).arg(c.controlBytes).arg(c.deltaFiles).arg(c.deltaFileBytes);
    return lines;
}
