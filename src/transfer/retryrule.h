// Whether a failed transfer is tried again, and after how long: a plain
// decision over what the failed try came to, the same however transfers are
// driven. Transient failures are retried: the connection refused or reset, a
// time-out while connecting, and HTTP 408, 429, 500, 502, 503 and 504.
// Everything else is final: a stop by the run or by the slow-retrieval rule, a
// refusal by verification or scheme, any other status, a disk error, and a
// server that ends its answer early in good order (it meant to; a later start
// continues the file).
//
// No network, no clock, no thread; nothing throws. Any thread may call it.
#pragma once

#include "transfer.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <ctime>
#include <optional>

// Tries per transfer, the first included.
inline constexpr int kMaxTransferTries = 3;
// The longest wait a server's Retry-After can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

// What a failed try came to, as far as the decision needs it.
struct FailedTry {
    TransferOutcome outcome = TransferOutcome::Failed;
    CURLcode code = CURLE_OK;
    long responseCode = 0;     // HTTP status or FTP reply of the last answer; 0: none
    bool isHttp = false;
    bool requestSent = false;  // false: it failed before a request went out (while connecting)
    bool onKeptConnection = false;  // it went on a connection kept from an earlier transfer
    bool answerBegan = false;  // any of an answer arrived
    QByteArray retryAfter;     // the answer's Retry-After header as sent; empty: none
    QString error;             // libcurl's words for code, for the announcement
};

// The wait before the next try after failedTries tries have failed, the last
// one as failure says; nothing when it is final or the tries are used up. The
// waits grow (1 s, then 3 s); a 429 or 503 with a Retry-After (seconds or an
// HTTP-date, RFC 9110 section 10.2.3) waits what it asks, at most
// kMaxRetryAfter. now: the time, for an HTTP-date.
std::optional<std::chrono::milliseconds> retryWait(const FailedTry &failure, int failedTries, std::time_t now);

// Whether a try died on a connection kept from an earlier transfer before any
// of its answer came. A server ends idle connections as it pleases, and a
// kept connection the server has closed cannot always be told from a live
// one beforehand (a TLS close waiting unread looks like data). Such a try is
// made again at once on a connection of its own, neither counted as a try
// nor announced: nothing says the server or the path is in trouble.
bool diedOnKeptConnection(const FailedTry &failure);

// The line that announces a retry:
// "retrying URL in 3 s (try 2 of 3): 503 from server".
QString retryAnnouncement(const QString &url, std::chrono::milliseconds wait, int nextTry, const FailedTry &failure);
