// The digests of the local files a file pass will test, computed ahead of it
// on helper threads, several files at once, each file read once from start to
// end in large blocks. The pass still takes each digest at its entry, in the
// list's order, and decides as before.
//
// Two orders: ahead of the pass (the update run), at most a window of digests
// beyond the last one taken, so a pass that fails early leaves little read
// for nothing; or everything at once, largest files first (a verification,
// which decides after every digest is known), so the largest file does not
// start last and keep the readers waiting for it alone.
//
// Only the files no earlier entry of the pass can change are read ahead: the
// caller leaves out a file listed twice, since its first entry may replace it.
// A read error is kept and thrown where the pass takes that digest, as md5sum
// would have thrown it there. Constructed and used on one thread (the
// worker's); the destructor stops the readers within a block and waits for
// them.
#pragma once

#include "sum.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

enum class DigestOrder { AheadOfThePass, LargestFirst };

class DigestAhead
{
public:
    // As many readers as the machine has cores.
    static int defaultReaders();

    // paths: by entry index, the file to digest, or empty text for an entry
    // the pass digests itself (if at all). AheadOfThePass: at most window
    // digests wait ahead of the pass. withSha256: by entry index, whether the
    // file's SHA-256 is computed too, in the same read (missing: MD5 only).
    explicit DigestAhead(std::vector<QString> paths, DigestOrder order = DigestOrder::AheadOfThePass,
                         int readers = defaultReaders(), int window = 64, std::vector<bool> withSha256 = {});
    ~DigestAhead();
    DigestAhead(const DigestAhead &) = delete;
    DigestAhead &operator=(const DigestAhead &) = delete;

    // Whether entry index is read ahead.
    bool covers(int index) const;
    // fileDigests of entry index's file, waiting for it if need be. Requires covers(index).
    std::optional<FileDigests> take(int index);

    // The files covered and their sizes when reading began.
    int fileCount() const { return m_fileCount; }
    qint64 totalBytes() const { return m_totalBytes; }
    // Files whose digest is ready (or failed) and bytes hashed so far.
    int filesDone() const;
    qint64 bytesDone() const { return m_bytesDone; }
    // Waits up to timeout for every covered digest: true once all are ready.
    bool waitForAll(std::chrono::milliseconds timeout);

private:
    struct Result {
        bool ready = false;
        std::optional<FileDigests> digests;
        std::exception_ptr failure;
    };

    void read();
    // The next entry to read, or -1 when none is left or the readers stop.
    int claim();

    const std::vector<QString> m_paths;
    const std::vector<bool> m_withSha256;
    const DigestOrder m_order;
    const int m_window;
    std::vector<int> m_queue;  // covered entries in reading order
    int m_fileCount = 0;
    qint64 m_totalBytes = 0;
    std::atomic<qint64> m_bytesDone{0};
    std::atomic<bool> m_stopping{false};  // also under m_mutex, for the waits
    std::vector<Result> m_results;        // under m_mutex
    size_t m_next = 0;                    // under m_mutex: next of m_queue to claim
    int m_taken = -1;                     // under m_mutex: the last index taken
    int m_ready = 0;                      // under m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_readers;
};
