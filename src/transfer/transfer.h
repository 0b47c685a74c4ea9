// The kinds of transfer of the update run (into memory, into a file, appended
// to an archive, ranges into a sink), each one synchronous libcurl transfer on
// the calling (worker) thread made by the one runner (transferrunner.h) with
// its own handle, released before return, and its body going to one sink
// (bodysink.h).
// Given the run's ConnectionShare, a transfer reuses the connections earlier
// transfers left open and leaves its own for the next.
//
// Every transfer sends "Cache-Control: no-cache" and "Pragma: no-cache",
// follows at most five redirects, gives up on connecting after 30 s, runs in
// libcurl's no-signal mode, and uses only http, https, ftp and ftps, redirects
// included; a redirect from https never continues over plain http or ftp. No
// body is held or written beyond what the list says it should be: the patch
// list stops at kMaxPatchListBytes, a client file at its listed length, an
// archive at its listed size. File and archive transfers report progress to a
// TransferObserver, which can stop them, and fail under the slow-retrieval
// rule. Certificates are checked against the system's store, or only against
// the authorities given as PEM text (by default those built in, when the build has them).
//
// Each transfer returns a TransferResult: what happened, and the cause in one
// line for the operator. Given a RetryPacer, a transfer that fails for a
// transient cause is tried again (retryrule.h), a file continuing from the
// bytes it has; the pacer announces and waits out each pause, so nothing here
// sleeps. Nothing here throws (but std::bad_alloc): the passes decide what a
// result means for the run.
#pragma once

#include "byteranges.h"
#include "cabundle.h"
#include "transferrules.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

class ConnectionShare;
class TransferEngine;

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kListTimeoutSeconds = 300;
inline constexpr long kMaxRedirects = 5;
inline constexpr long kReceiveBufferBytes = 4194304;
// The patch list is held in memory whole; a larger one is refused.
inline constexpr qint64 kMaxPatchListBytes = 64 * 1024 * 1024;
// The slow-retrieval rule: a file or archive transfer that averages less than
// this over kSlowRetrievalSeconds has failed (a silent server among them).
inline constexpr qint64 kSlowRetrievalBytesPerSecond = 1024;
inline constexpr long kSlowRetrievalSeconds = 60;

// Follows a file or archive transfer, on the transfer's thread.
struct TransferObserver {
    virtual ~TransferObserver() = default;
    // Asked before every progress report and between the blocks of local work
    // a transfer does first (reading the bytes a partial file keeps): true
    // stops the transfer, which then fails (Failed).
    virtual bool stopRequested() const = 0;
    // The body's bytes received so far, of total (0 while not known yet).
    virtual void progress(qint64 received, qint64 total) = 0;
};

// Announces and waits out the pause before a transfer's next try, on the
// transfer's thread.
struct RetryPacer {
    virtual ~RetryPacer() = default;
    // line: the announcement, one line for the operator. False when the run is
    // being stopped: the transfer then ends with the failure of its last try.
    virtual bool waitToRetry(const QString &line, std::chrono::milliseconds wait) = 0;
};

struct TransferOptions {
    // The slow-retrieval rule's window and rate; tests shorten the window.
    long stallSeconds = kSlowRetrievalSeconds;
    qint64 minimumBytesPerSecond = kSlowRetrievalBytesPerSecond;
    // PEM text of the only authorities trusted for TLS, built in; empty: the system's store.
    QByteArray caBundle = builtInCaBundle();
    // The run's connections; none: this transfer's connection ends with it.
    ConnectionShare *share = nullptr;
    // Paces the retries of transient failures; none: every transfer is tried once.
    RetryPacer *retries = nullptr;
    // The run's multi handle, on which transfers of several threads are in
    // flight together; none: the transfer runs on its caller's thread alone.
    TransferEngine *engine = nullptr;
    // A connection made for this transfer, not one kept from an earlier one.
    bool freshConnection = false;
};

// What the patch list says a client file is.
struct ListedFile {
    qint64 length = 0;
    std::optional<QString> md5;     // lower case; absent when the list gives none
    std::optional<QString> sha256;  // lower case; absent when the list gives none (only with md5)
};

enum class TransferOutcome {
    Done,            // the body arrived as the transfer requires and is in its sink
    UrlRefused,      // nothing done: the URL's scheme is not allowed
    FileNotOpened,   // nothing (more) fetched: the local file could not be opened, or emptied to start again
    FileNotWritten,  // a folder, a write or the flush to storage failed
    Failed,          // a transfer error: connection, time-out, too slow, a refused redirect, stopped by the observer
    BadStatus,       // the answer's status is not one the transfer takes
    TooLong,         // the body would pass its bound: the listed length or size, or the list's limit
    WrongLength,     // the body ended at another length than listed
    WrongDigest,     // the body's MD5 or SHA-256 is not the listed one
    NotHonoured,     // ranges were asked for and not answered as ranges
};

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Done;
    QString cause;   // one line for the operator when not Done
    QString notice;  // not a failure, but for the operator (an archive fetched again from byte 0)
    bool volumeFull = false;  // FileNotWritten because the volume is full
    bool isDone() const { return outcome == TransferOutcome::Done; }
};

// The whole body of url into body: Done only with response code 200 within
// kListTimeoutSeconds and kMaxPatchListBytes. Asks for it gzip-encoded where
// the server has it so, and decodes it; the bound holds for the decoded bytes.
TransferResult fetchToMemory(const QString &url, QByteArray &body, const TransferOptions &options = {});

// A small file (a delta's control file) into memory, under the same rules as
// the patch list but with its own bound: stopped (TooLong) as soon as the body
// would pass maxBytes.
TransferResult fetchToMemoryBounded(const QString &url, qint64 maxBytes, QByteArray &body,
                                    const TransferOptions &options = {});

// One request for several ranges of url, a file of fileLength bytes: rangeSet
// as CURLOPT_RANGE takes it ("0-9,20-29"). Content goes to the sink at its
// offsets as it arrives; a server answering anything else is stopped at its
// first bytes. Progress, cancel and the slow-retrieval rule as for a file.
// The answer may carry no more than the ranges need (boundForRangeSet): one
// that goes on past that, an endless epilogue among them, is stopped there.
// Done: every byte of the answer read and taken by the sink. NotHonoured: no
// 206 with the ranges (a whole file, 416, ...), a broken body, an answer past
// its bound, or the sink refused. Failed: a transfer error, a stop through the observer included.
TransferResult fetchRanges(const QString &url, const QByteArray &rangeSet, qint64 fileLength, const RangeSink &sink,
                           TransferObserver *observer, const TransferOptions &options = {});

// Fetches url into partialPath(target) (folders created): after the bytes the
// partial file holds, with a range request, when they are worth continuing
// (decidePartialStart), otherwise from byte 0 with the file emptied first.
// Done when the whole file has the listed length and, when listed, the MD5
// and the SHA-256 (the kept bytes read once, the new ones digested as they arrive); the
// partial file is then flushed to storage and closed, for the caller to move
// over target. A continuation the server does not honour or that ends not as
// listed is fetched whole once more (the notice says so). Otherwise:
// FileNotOpened; BadStatus (a fresh transfer's partial file keeps whatever
// body arrived, a continued one's its earlier bytes); TooLong, WrongLength or
// WrongDigest (the transfer stops as soon as the body passes the listed
// length; the partial file is removed and the target keeps its bytes); Failed
// (a transfer error, a stop through the observer included; the partial file
// keeps what arrived, for a later try to continue); FileNotWritten.
// FileFlush::Deferred leaves the flush to storage to the caller, who makes
// many files durable together (the partial file is closed either way).
enum class FileFlush { Now, Deferred };
TransferResult fetchToFile(const QString &url, const QString &target, const ListedFile &listed,
                           TransferObserver *observer, const TransferOptions &options = {},
                           FileFlush flush = FileFlush::Now);

// Appends the content of url after the bytes already in path (resuming from
// its size), or creates path and fetches from the start; the file may grow to
// listedSize and no further (TooLong). When the server cannot resume
// (isResumeRefused), the file is emptied and fetched once more from byte 0,
// and the result's notice says why. A URL whose scheme is not allowed is
// refused before anything is opened or connected (UrlRefused). An HTTP status
// of 400 or more adds nothing (BadStatus). FileNotOpened when the file cannot
// be opened or emptied; FileNotWritten when writing fails; Failed on any other
// transfer error. md5 (and sha256): when given and Done, the MD5 (SHA-256)
// of the whole file, computed as its bytes arrived (the bytes already there
// read once first), so the file need not be read again to be verified.
TransferResult fetchAppend(const QString &url, const QString &path, qint64 listedSize, TransferObserver *observer,
                           const TransferOptions &options = {}, QString *md5 = nullptr, QString *sha256 = nullptr);

// A list name as a URL path: every byte of its UTF-8 form outside RFC 3986's
// unreserved characters and "/" is percent-encoded.
QByteArray encodeListName(const QString &name);
