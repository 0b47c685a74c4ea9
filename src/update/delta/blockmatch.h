// Finding the blocks of a new file in an old local copy, and planning the
// requests for the rest.
//
// findLocalBlocks streams over the local file once, sliding the rolling sums
// of a control file's block size byte by byte; a rolling sum that matches is
// confirmed with the block's MD4 before it counts. Memory: the block table and
// a few tens of bytes per block, plus one read buffer, whatever the file size.
//
// Plain functions, callable from any thread. findLocalBlocks throws
// UpdateError on a read error, when `cancelled` answers true, and, before it
// reads anything, for a control file in which more than kMaxGroupsPerKey
// different blocks (pairs of blocks when two must match in sequence) share one
// rolling sum: each of them would be tried at every position with that sum.
// Identical blocks count once, so runs of equal blocks (zeros) are no problem.
#pragma once

#include "controlfile.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <vector>

class QIODevice;

// Where each block of the new file lies in the local file: a byte offset, or
// kBlockMissing. A block found near the end of the local file may reach past
// it; the bytes past the end are zeros.
inline constexpr qint64 kBlockMissing = -1;
using BlockSources = std::vector<qint64>;

// Far above what chance gives with zsyncmake's sum lengths (a few at most).
inline constexpr int kMaxGroupsPerKey = 16;

BlockSources findLocalBlocks(QIODevice &local, const ControlFile &control,
                             const std::function<bool()> &cancelled = {});

// An inclusive byte range, as HTTP writes it.
struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;
    qint64 size() const { return last - first + 1; }
    bool operator==(const ByteRange &) const = default;
};

// The byte ranges of the new file that no local block provides, adjacent
// blocks joined, the last one cut at the file's length.
QList<ByteRange> missingRanges(const BlockSources &sources, qint64 blockSize, qint64 length);

// Ranges split into requests of at most maxRangesPerRequest ranges each, in order.
QList<QList<ByteRange>> groupRanges(const QList<ByteRange> &ranges, int maxRangesPerRequest);

// The ranges as a Range header's set, without its "bytes=" unit: "0-9,20-29".
QByteArray rangeSet(const QList<ByteRange> &ranges);

qint64 totalSize(const QList<ByteRange> &ranges);
