// Delta fetch of one client file: its control file (checked against the
// list's [Delta] entry), the blocks of the new file found in the old local
// copy, only the missing byte ranges fetched (several per request), the new
// file assembled in the partial file and moved over the old one once its
// length and MD5 match the list and its SHA-1 the control file.
//
// Runs on the worker thread. Never throws: every failure, a cancel included,
// comes back as a problem text, the target untouched, so the caller can fetch
// the whole file instead (or stop, when it was cancelled).
#pragma once

#include "transfer.h"

#include <QString>

struct DeltaJob {
    QString fileUrl;     // the client file
    QString controlUrl;  // its control file
    QString target;      // the local file: the old copy, replaced on success
    qint64 length = 0;   // listed length and MD5 of the new file
    QString md5;
    qint64 controlLength = 0;  // listed length and MD5 of the control file
    QString controlMd5;
    // The missing ranges are fetched only up to this many bytes (something
    // cheaper comes next); -1: whatever they come to.
    qint64 maxFetch = -1;
};

struct DeltaOutcome {
    bool done = false;
    QString problem;        // why not, when not done
    qint64 fetched = 0;     // content bytes of the ranges received
};

// A control file holds at most 20 bytes per block of 512 or more bytes: this
// covers files of several hundred GiB, and bounds what a wrong list can make
// the launcher hold in memory.
inline constexpr qint64 kMaxControlFileBytes = 64 * 1024 * 1024;

// Ranges per request: about 2 KB of Range header, well inside what static
// servers accept in one header line.
inline constexpr int kMaxRangesPerRequest = 100;

// cancelled is asked while matching; the observer sees progress over the
// bytes of the missing ranges and can stop their transfers.
DeltaOutcome fetchDelta(const DeltaJob &job, TransferObserver *observer, const std::function<bool()> &cancelled,
                        const TransferOptions &options = {});
