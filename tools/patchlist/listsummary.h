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

struct ListSummary {
    qsizetype files = 0;
    qint64 fileBytes = 0;
    qint64 archiveBytes = 0;      // both base archives
    qsizetype controlFiles = 0;
    qint64 controlBytes = 0;
    std::optional<ListChanges> changes;  // set when a previous list was given
};

// The figures of list, and its changes since previous when given. Throws
// UpdateError when either cannot be read as a patch list.
ListSummary summarizeList(const QByteArray &list, const std::optional<QByteArray> &previous = std::nullopt);

// The summary as lines for the operator.
QStringList summaryLines(const ListSummary &summary);

// What changed, for a line that names the pack: "changed at its old length of
// N bytes while its index "pack/x.eix" did not change".
QString sameLengthPackChange(const SameLengthPack &pack);

// That, and why the pack does not reach players.
QString sameLengthPackCause(const SameLengthPack &pack);
