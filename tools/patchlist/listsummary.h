// What a written list holds and, against the list it replaces, what changed
// and what a player who has the previous version downloads. Plain functions
// over the lists' bytes; any thread.
//
// The download follows the launcher's rule for packs (".epk"): a pack is
// tested by its length alone, and fetched when its length differs or its index
// (the ".eix" of the same name) changed. So a pack whose bytes changed at the
// same length, its index unchanged, never reaches players who have the old
// one, and an unchanged pack whose index changed is fetched again.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

#include <optional>
#include <vector>

// A pack the previous list had at the same length with another digest, while
// nothing makes a launcher fetch it again.
struct SameLengthPack {
    QString name;
    qint64 length = 0;
    QString index;               // its index's list name ("pack/x.eix")
    bool isIndexListed = false;  // false: the new list names no such index
};

struct ListChanges {
    qsizetype added = 0, changed = 0, removed = 0;
    qint64 wholeBytes = 0;        // added and changed files, fetched whole
    // With control files: the changed files that have one are assembled from
    // the blocks the player holds and only the changed blocks, after their
    // control files; the rest still come whole.
    qsizetype deltaFiles = 0;
    qint64 deltaFileBytes = 0;    // the most their changed blocks can be
    qint64 controlBytes = 0;      // their control files
    qint64 stillWholeBytes = 0;   // added files and changed files without a control file
    // Unchanged packs fetched again because their index changed; counted in
    // the figures above, but not as changed.
    qsizetype refetchedPacks = 0;
    qint64 refetchedPackBytes = 0;
    // Not counted as changed and not downloaded: players keep their copy.
    std::vector<SameLengthPack> sameLengthPacks;  // in list order
};

// One file that differs from the previous list, or a file of the list when
// no previous list is given.
enum class ItemChange { Added, Changed, Removed, PackSameLength };
struct ListItem {
    QString name;
    ItemChange change = ItemChange::Added;
    qint64 bytes = 0;  // as listed now; a removed file's as listed before
};

struct ListSummary {
    qsizetype files = 0;
    qint64 fileBytes = 0;
    qint64 archiveBytes = 0;      // both base archives
    qsizetype controlFiles = 0;
    qint64 controlBytes = 0;
    std::optional<ListChanges> changes;  // set when a previous list was given
    // What changed since the previous list (every file added, when none), in
    // the byte order of the names' UTF-8, as the list is written.
    std::vector<ListItem> items;
};

// The figures of list, and its changes since previous when given. Throws
// UpdateError when either cannot be read as a patch list.
ListSummary summarizeList(const QByteArray &list, const std::optional<QByteArray> &previous = std::nullopt);

// The summary as lines for the operator, sizes in units (operatortext.h).
QStringList summaryLines(const ListSummary &summary);

// "added", "changed", "removed", "pack same length".
QString itemChangeName(ItemChange change);

// One line per item: its change, its size and its name, in columns.
QStringList itemLines(const ListSummary &summary);

// The summary's figures in bytes, as JSON: files, fileBytes, archives,
// archiveBytes, controlFiles, controlBytes, with a previous list "changes"
// (ListChanges' fields, sameLengthPacks as objects), and "items" when
// withItems (name, change, bytes).
QJsonObject summaryJson(const ListSummary &summary, bool withItems);

// What changed, for a line that names the pack: "changed at its old length of
// N bytes while its index "pack/x.eix" did not change".
QString sameLengthPackChange(const SameLengthPack &pack);

// That, and why the pack does not reach players.
QString sameLengthPackCause(const SameLengthPack &pack);
