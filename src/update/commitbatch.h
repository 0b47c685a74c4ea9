// Fetched files that wait to count: complete and verified in their partial
// files, made durable together by one barrier, then moved over their targets
// and their folder entries made durable by one more, rather than a flush per
// file. A crash before the moves leaves partial files that the next start
// verifies and uses without fetching them again. One batch serves a whole file
// pass, committed whenever it is due and at the pass's end. Worker thread
// only; failures are thrown as UpdateError.
#pragma once

#include "diskbarrier.h"

#include <QString>
#include <QtGlobal>

#include <vector>

class CommitBatch
{
public:
    // Commit once this many files or bytes wait: often enough that a crash
    // costs little re-reading, seldom enough that the barriers are few.
    static constexpr int kMaxFiles = 128;
    static constexpr qint64 kMaxBytes = 256LL << 20;

    // Write-back errors on folder's file system count from now on, also for
    // files written before they are added.
    explicit CommitBatch(const QString &folder);

    // partial holds target's new content, whole and verified.
    void add(const QString &partial, const QString &target, qint64 bytes);
    bool isDue() const { return int(m_moves.size()) >= kMaxFiles || m_bytes >= kMaxBytes; }
    bool isEmpty() const { return m_moves.empty(); }
    // Whether path is a target or a partial file of this batch.
    bool touches(const QString &path) const;
    // The barrier, the moves in the order added, the second barrier. On a
    // failure, the files not moved yet stay in their partial files.
    void commit();

private:
    struct Move {
        QString from;
        QString to;
    };
    DiskBarrier m_barrier;
    std::vector<Move> m_moves;
    qint64 m_bytes = 0;
};
