// The three transfers of the update run, each one synchronous libcurl transfer
// on the calling (worker) thread with its own handle, released before return.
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
// the authorities of a CA bundle when one is set. Failures are thrown as TransferError (or UpdateError for the local file
// system) unless a function says otherwise; their text names the cause in one
// line for the operator.
#pragma once

#include "buildconfig.h"
#include "byteranges.h"
#include "transferrules.h"

#include <QByteArray>
#include <QString>

#include <optional>

class ConnectionShare;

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

// Receives the progress of a file or archive transfer on the transfer's thread.
struct TransferObserver {
    virtual ~TransferObserver() = default;
    // libcurl's progress report: download total and received so far, upload
    // total and sent so far. Returns non-zero to stop the transfer.
    virtual int updateFileProgress(double dld_t, double dld_a, double up_t, double up_a) = 0;
};

struct TransferOptions {
    // The slow-retrieval rule's window and rate; tests shorten the window.
    long stallSeconds = kSlowRetrievalSeconds;
    qint64 minimumBytesPerSecond = kSlowRetrievalBytesPerSecond;
    // PEM file of the only authorities trusted for TLS; empty: the system's store.
    QString caBundle = QStringLiteral(PATCHER_CA_BUNDLE);
    // The run's connections; none: this transfer's connection ends with it.
    ConnectionShare *share = nullptr;
};

// What the patch list says a client file is.
struct ListedFile {
    qint64 length = 0;
    std::optional<QString> md5;  // lower case; absent when the list gives none
};

// How a client file transfer ended when it did not throw.
struct FileFetch {
    bool accepted = false;  // 200, length and digest as listed, moved into place when asked
    QString problem;        // otherwise why, in one line
};

// The whole body of url; throws TransferError on any transfer error, after
// kListTimeoutSeconds, beyond kMaxPatchListBytes, or when the response code is
// not 200.
QByteArray fetchToMemory(const QString &url, const TransferOptions &options = {});

// A small file (a delta's control file) into memory, under the same rules as
// the patch list but with its own bound: throws TransferError as soon as the
// body would pass maxBytes.
QByteArray fetchToMemoryBounded(const QString &url, qint64 maxBytes, const TransferOptions &options = {});

enum class RangeAnswer {
    Received,     // every byte of the answer read and taken by the sink
    NotHonoured,  // no 206 with the ranges (a whole file, 416, ...), a broken body, or the sink refused
};

// One request for several ranges of url, a file of fileLength bytes: rangeSet
// as CURLOPT_RANGE takes it ("0-9,20-29"). Content goes to the sink at its
// offsets as it arrives; a server answering anything else is stopped at its
// first bytes. Progress, cancel and the slow-retrieval rule as for a file.
// Throws TransferError on transfer errors, a stop through the observer included.
RangeAnswer fetchRanges(const QString &url, const QByteArray &rangeSet, qint64 fileLength, const RangeSink &sink,
                        TransferObserver *observer, const TransferOptions &options = {});

// Fetches url into target + ".part" (truncated first, folders created). Only
// when the response code is 200, the length equals listed.length and, when
// listed, the MD5 (computed as the bytes arrive) equals listed.md5, is the file
// flushed to storage and, with finalRename, moved over target. Not accepted:
// the partial file cannot be opened; the response code is not 200 (the partial
// file keeps whatever body arrived); or the body differs from the list (the
// transfer stops as soon as it passes the listed length; the partial file is
// removed and the target keeps its bytes). Throws TransferError on other
// transfer errors (including a stop through the observer) and UpdateError when
// folders, writing, the flush or the final move fail.
FileFetch fetchToFile(const QString &url, const QString &target, const ListedFile &listed, bool finalRename,
                      TransferObserver *observer, const TransferOptions &options = {});

// How an archive transfer went when it did not throw.
struct AppendResult {
    // Set when the server could not resume from the local bytes and the
    // archive was emptied and fetched again from byte 0: what it said.
    QString restartedBecause;
};

// Appends the content of url after the bytes already in path (resuming from
// its size), or creates path and fetches from the start; the file may grow to
// listedSize and no further. When the server cannot resume (isResumeRefused),
// the file is emptied and fetched once more from byte 0. A URL whose scheme is
// not allowed is refused before anything is opened or connected. Throws
// UpdateError when the file cannot be opened and TransferError on any transfer
// error. An HTTP status of 400 or more is a transfer error that adds nothing.
AppendResult fetchAppend(const QString &url, const QString &path, qint64 listedSize, TransferObserver *observer,
                         const TransferOptions &options = {});

// A list name as a URL path: every byte of its UTF-8 form outside RFC 3986's
// unreserved characters and "/" is percent-encoded.
QByteArray encodeListName(const QString &name);
