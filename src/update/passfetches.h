// The transfers of one file pass, several in flight at once. The pass goes on
// deciding entry after entry in the list's order on the worker thread; each
// file it must fetch is announced ("Descarca: NAME") and started here in that
// order, runs on a slot thread of its own (its transfers on the run's
// TransferEngine), and is collected when it ends: verified files wait in a
// CommitBatch and go into place together. The first failure starts no further
// transfer, stops those in flight (their partial files kept, to be continued),
// commits what arrived whole, and fails the pass with its messages.
//
// Progress: each slot's transfers report to the run report through the slot
// it opened there; the worker thread sends the figures on whenever the pass
// calls in (the status bar, the progress bar and the run summary all add up
// the transfers in flight).
//
// Worker thread only, but for what the slot threads call. Failures are
// thrown as UpdateError, as a pass of one file after another threw them.
#pragma once

#include "clientfetch.h"
#include "commitbatch.h"
#include "fetchslots.h"
#include "runtools.h"
#include "transfer.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

// A refused pack's partial file is removed with its bytes, but its existence
// is what makes the next run fetch the pack again even when the old pack has
// the listed size: leave it there, empty. The pass fails either way, with the
// download's own messages, so a marker that cannot be made changes none of them.
void keepRefetchMarker(const QString &packPath);

// Transfers of one pass in flight at once over HTTP/1.1, where the engine's
// connections to the host bound them anyway.
inline constexpr int kMaxTransfersInFlight = 8;
// Once an answer came over a connection that multiplexes (HTTP/2): streams on
// that one connection, each costing the server a request, not a connection.
// libcurl keeps to the server's own stream limit, opening another connection
// (or queueing) past it.
inline constexpr int kMaxStreamsInFlight = 64;
// Files above this size (with a delta's control file) are few in flight at
// once whatever the width: each holds a receive buffer and a digest queue of a
// few MiB, and more of them share the bandwidth without ending sooner. Smaller
// files hold little more than their own bytes.
inline constexpr qint64 kLargeFileBytes = 256 * 1024;
inline constexpr int kMaxLargeInFlight = kMaxTransfersInFlight;

class PassFetches
{
public:
    // narrow: the transfers in flight until an answer shows a multiplexing server.
    explicit PassFetches(const RunTools &tools, int narrow = kMaxTransfersInFlight);
    // Whatever is still in flight is stopped and waited for, and what arrived
    // whole is committed (see abandon).
    ~PassFetches();
    PassFetches(const PassFetches &) = delete;
    PassFetches &operator=(const PassFetches &) = delete;

    // Before the pass examines path: waits until no transfer in flight and no
    // file waiting in the batch is path or its partial file, so the pass sees
    // what a pass of one file after another would. Throws the pass's failure.
    void settle(const QString &path);
    // Takes in the transfers that ended and sends progress on; throws the
    // pass's failure when one failed.
    void collect();
    // Waits for a free slot, writes "Descarca: NAME" and starts the fetch of
    // the list name (isPack: a failure leaves its refetch marker). localDigest:
    // the local copy's MD5 when the pass read it (it chooses a patch).
    void start(const QString &name, const ListedFile &listed, bool isPack, const std::optional<Digest> &localDigest = {});
    // Waits for every transfer and commits; throws the pass's failure.
    void finish();
    // For a pass that fails for another cause (the cancel rule, a refused
    // name): stops the transfers in flight, waits for them, commits what
    // arrived whole. Never throws; what fails here goes to standard error.
    void abandon() noexcept;

private:
    struct Slot {
        QString name;
        QString target;
        ListedFile listed;
        bool isPack = false;
        std::optional<Digest> localDigest;
        bool isLarge = false;
        qint64 spaceNeed = 0;
        std::unique_ptr<TransferSlot> observer;  // the report's, while in flight
        // Written by the slot's thread, read after it is collected.
        FetchResult result;
    };

    bool isStopping() const;
    // Room for one more transfer, a large one or not, at the width the server allows.
    bool hasRoom(bool large) const;
    void stop() { m_stopping = true; }
    // Runs on the slot's thread.
    void fetch(int slot);
    // Collects for up to timeout (0: what has ended), then sends progress on.
    void take(std::chrono::milliseconds timeout);
    void taken(int slot);
    void commitIfDue(bool force);
    [[noreturn]] void fail();
    void throwIfFailed();
    bool inFlight(const QString &path) const;

    const RunTools &m_tools;
    FetchSlots m_slots;
    std::vector<Slot> m_state;  // by slot
    CommitBatch m_batch;
    const int m_narrow;
    int m_largeInFlight = 0;
    std::atomic<bool> m_stopping{false};
    qint64 m_reservedSpace = 0;  // what the large files in flight still need

    // The first failure: the slot's result, or an exception.
    struct Failure {
        QString name;
        QString target;
        bool isPack = false;
        TransferResult result;
        std::exception_ptr exception;
    };
    std::optional<Failure> m_failure;
};
