// The three transfers of the update run, each one synchronous libcurl transfer
// on the calling (worker) thread with its own handle, released before return.
//
// Every transfer sends "Cache-Control: no-cache" and "Pragma: no-cache",
// follows at most five redirects, gives up on connecting after 30 s and runs in
// libcurl's no-signal mode. File and archive transfers report progress to a
// TransferObserver, which can stop them, and fail when nothing arrives for
// kStallSeconds. Failures are thrown as TransferError (or UpdateError for the
// local file system) unless a function says otherwise.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kListTimeoutSeconds = 300;
inline constexpr long kMaxRedirects = 5;
inline constexpr long kReceiveBufferBytes = 4194304;
// A file or archive transfer that receives nothing for this long has stalled.
inline constexpr long kStallSeconds = 60;

// Receives the progress of a file or archive transfer on the transfer's thread.
struct TransferObserver {
    virtual ~TransferObserver() = default;
    // libcurl's progress report: download total and received so far, upload
    // total and sent so far. Returns non-zero to stop the transfer.
    virtual int updateFileProgress(double dld_t, double dld_a, double up_t, double up_a) = 0;
};

struct TransferOptions {
    long stallSeconds = kStallSeconds;
};

// The whole body of url; throws TransferError on any transfer error, after
// kListTimeoutSeconds, or when the response code is not 200.
QByteArray fetchToMemory(const QString &url);

// Fetches url into target + ".part" (truncated first, folders created), then,
// with finalRename, moves it over target. Returns false when the partial file
// cannot be opened or the response code is not 200; the partial file then keeps
// whatever body arrived. Throws TransferError on transfer errors (including a
// stop through the observer) and UpdateError when folders or the final move fail.
bool fetchToFile(const QString &url, const QString &target, bool finalRename,
                 TransferObserver *observer, const TransferOptions &options = {});

// Appends the content of url after the bytes already in path (resuming from its
// size), or creates path and fetches from the start. Throws UpdateError when the
// file cannot be opened and TransferError on any transfer error. An HTTP status
// of 400 or more is a transfer error that leaves the file as it was.
void fetchAppend(const QString &url, const QString &path, TransferObserver *observer,
                 const TransferOptions &options = {});

// A list name as a URL path: every byte of its UTF-8 form outside RFC 3986's
// unreserved characters and "/" is percent-encoded.
QByteArray encodeListName(const QString &name);

// Whole percent of a transfer, or nothing while the total is not known (0).
std::optional<int> progressPercent(double received, double total);
