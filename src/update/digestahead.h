// The digests of the local files the check pass will test, computed ahead of
// it on a helper thread, so that reading the next files overlaps with the
// transfers and the pass's pauses instead of following them. The pass still
// takes each digest at its entry, in the list's order, and decides as before.
//
// Only the files no earlier entry of the pass can change are read ahead: the
// caller leaves out a file listed twice, since its first entry may replace it.
// A read error is kept and thrown where the pass takes that digest, as md5sum
// would have thrown it there. The destructor stops the helper and waits for it.
#pragma once

#include "sum.h"

#include <QString>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

class DigestAhead
{
public:
    // paths: by entry index, the file to digest, or empty text for an entry
    // the pass digests itself (if at all). At most window digests wait ahead
    // of the pass.
    explicit DigestAhead(std::vector<QString> paths, int window = 64);
    ~DigestAhead();
    DigestAhead(const DigestAhead &) = delete;
    DigestAhead &operator=(const DigestAhead &) = delete;

    // Whether entry index is read ahead.
    bool covers(int index) const;
    // md5sum of entry index's file, waiting for it if need be. Requires covers(index).
    Digest take(int index);

private:
    struct Result {
        bool ready = false;
        Digest digest;
        std::exception_ptr failure;
    };

    void readAhead();

    const std::vector<QString> m_paths;
    const int m_window;
    std::vector<Result> m_results;  // under m_mutex
    int m_taken = -1;               // under m_mutex: the last index taken
    bool m_stopping = false;        // under m_mutex
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
};
