// The one place a libcurl transfer is made: handle, request headers, options,
// the run's connection share, perform, and the handle released before return.
// Every kind of transfer (transfer.h) runs through it with a BodySink that
// takes the body as it arrives; what a kind needs beyond the common settings is
// said in a TransferSetup.
//
// Runs synchronously for the calling thread: on it, or, given the run's
// TransferEngine, on the engine's thread while the caller waits (the sink's
// and the observer's calls then come from there). Nothing throws out of libcurl's
// callbacks: a sink or a rule that stops the transfer returns libcurl's stop
// value and says why, and the Performed record carries it out. Only
// std::bad_alloc leaves runTransfer.
#pragma once

#include "bodysink.h"
#include "transfer.h"

#include <curl/curl.h>

#include <QString>

// What one kind of transfer asks beyond the settings every transfer has.
struct TransferSetup {
    // A transfer into memory.
    explicit TransferSetup(const TransferOptions &options) : options(options) {}
    // A file or archive transfer: progress to the observer (which can stop it;
    // may be null), the slow-retrieval rule and a large receive buffer (no
    // larger than the body, when bodyBound tells it).
    TransferSetup(const TransferOptions &options, TransferObserver *observer)
        : options(options), isFileTransfer(true), observer(observer)
    {
    }

    const TransferOptions &options;
    bool isFileTransfer = false;
    TransferObserver *observer = nullptr;
    long timeoutSeconds = 0;     // whole transfer; 0: none
    qint64 maxFileSize = 0;      // a longer Content-Length is refused before the body; 0: no limit
    qint64 bodyBound = 0;        // a file transfer's body is at most this long; 0: not known
    qint64 resumeFrom = 0;       // ask for the content from this byte on; 0: from the start
    QByteArray ranges;           // CURLOPT_RANGE's form ("0-9,20-29"); empty: the whole content
    // Content encodings offered (CURLOPT_ACCEPT_ENCODING), decoded before the
    // sink sees the body, so its bounds hold for the decoded bytes; empty:
    // none offered, the body comes as it is stored (identity).
    QByteArray acceptEncoding;
};

// How a transfer ended, as libcurl and the last answer tell it.
struct Performed {
    CURLcode code = CURLE_OK;
    long responseCode = 0;  // the last answer's (HTTP status or FTP reply)
    bool isHttp = false;
    bool requestSent = false;  // a request went out (false: it ended while connecting)
    bool onKeptConnection = false;  // it made no connection: it went on one kept from an earlier transfer
    bool multiplexed = false;  // its connection multiplexes (HTTP/2 or later)
    bool answerBegan = false;  // any of an answer arrived, headers or body
    QByteArray retryAfter;     // the last answer's Retry-After header; empty: none
    QString error;          // "transfer error N: cause" when code is not CURLE_OK
};

Performed runTransfer(const QString &url, const TransferSetup &setup, BodySink &sink);
