// What a written list holds and, against the list it replaces, what changed
// and what a player who has the previous version downloads. Plain functions
// over the lists' bytes; any thread.
#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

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
