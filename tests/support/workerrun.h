// One whole update run of a fresh Downloader, recorded for assertions: what it
// logged and showed, whether it enabled the buttons or asked the window to
// close, and its DEBUG lines on standard output.
#pragma once

#include <QStringList>

#include <functional>

class Downloader;
struct RunContext;

struct RecordedRun {
    bool ended = false;        // false: still running after the time limit (then stopped)
    QStringList log;           // updateText, in order
    QStringList status;        // updateStatusBar, in order
    int enabled = 0;           // enableButoane
    int closeRequests = 0;     // windowClose
    QStringList stdoutLines;
    bool forceTerminate = false;  // the flag as the run left it
};

// A worker made from context; prepare may adjust it before it starts (transfer
// options, a raised flag).
RecordedRun runDownloader(const RunContext &context, const std::function<void(Downloader &)> &prepare = {},
                          int timeoutMs = 60000);
// The same with a worker the caller made (a subclass that watches its transfers).
RecordedRun runDownloader(Downloader &worker, int timeoutMs = 60000);
