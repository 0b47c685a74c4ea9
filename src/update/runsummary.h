// The run summary: one line under the progress bar that says where the whole
// update run is (its phase and how far the phase has come), how fast it
// fetches and how long is left, e.g.
//   "Faza 2 · 2 / 5 pachete · 812 MB / 2.1 GB · 4.3 MB/s · ~6 min".
// A verification first reads every listed file ("Verificare completa · ...",
// the bytes verified, the reading rate and the time left), then says what the
// repair will fetch until its first bytes arrive.
// Plain values and functions: the worker fills a RunSummary on its thread and
// passes it the time, so tests need neither a thread nor a clock. Nothing here
// throws.
#pragma once

#include <QString>
#include <QtGlobal>

#include <deque>
#include <map>
#include <optional>

enum class RunPhase {
    List,             // the patch list is fetched
    ArchiveDownload,  // a base archive is fetched (its listed size known)
    Unpack,           // a base archive is unpacked (its member count known)
    Verify,           // a verification reads every listed file (their count and bytes known)
    Check,            // the check pass tests the listed files and fetches what differs
    Packs,            // the pack pass fetches the deferred packs (their sizes known)
    Done,             // the run completed
};

// How far the run is. Counts and bytes are 0 where the phase has none; a total
// of 0 means "not known".
struct RunProgress {
    RunPhase phase = RunPhase::List;
    QString item;            // the archive of ArchiveDownload and Unpack
    qint64 done = 0;         // files, members or packs reached
    qint64 total = 0;        // of that many
    bool showsBytes = false;  // a transfer belongs to the phase
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;   // the phase's, or the current file's in the check pass
    bool stopped = false;    // the run ended without completing
    QString notice;          // a short notice (a retry, a refusal), empty for none
    QString cause;           // why the run failed, shown instead of the notice; empty for none
    QString plan;            // what a verification's repair will fetch, until its first bytes arrive
};

// Bytes per second over the last few seconds. Fed with a running total of
// bytes received and the time; a stall shows as a falling rate, not the last one.
class TransferRate
{
public:
    static constexpr qint64 kWindowMs = 5000;
    // Below this much history the rate is too noisy to show.
    static constexpr qint64 kMinimumSpanMs = 500;

    void add(qint64 nowMs, qint64 totalBytes);
    std::optional<double> bytesPerSecond(qint64 nowMs) const;

private:
    struct Sample {
        qint64 ms;
        qint64 bytes;
    };
    std::deque<Sample> m_samples;  // the first one at or before the window's start
};

// "812 B", "4.3 kB", "812 MB", "2.1 GB": decimal units, one decimal below 10.
QString readableBytes(qint64 bytes);
// "~45 s", "~6 min", "~1 h 20 min", rounded up.
QString readableTimeLeft(qint64 seconds);
// The summary line for progress at the given rate (nullopt: not known yet).
QString summaryText(const RunProgress &progress, std::optional<double> bytesPerSecond);
// What a verification's repair will fetch: "De reparat: 3 fisiere, 412 MB",
// or "Nimic de reparat".
QString repairPlanText(qint64 files, qint64 bytes);
// A retry's announcement as the narrow summary line shows it: the file's name
// for its URL ("retrying a.dll in 3 s (try 2 of 3): 503 from server").
QString retryNotice(const QString &announcement);

// The summary as the worker keeps it: the passes say where the run is, the
// transfers report bytes, and text() gives the line when it is due.
class RunSummary
{
public:
    // At most one line per interval, besides phase changes and notices.
    static constexpr qint64 kIntervalMs = 250;

    // A new phase. count: its entries (files, members, packs); bytes: what it
    // fetches in all. A phase with bytes and no count is one transfer of them.
    void beginPhase(RunPhase phase, const QString &item = {}, qint64 count = 0, qint64 bytes = 0);
    // One more entry (file, member, pack) is at hand.
    void step();
    // A listed file of this length is fetched now, in slot: one of the
    // transfers in flight together (one after another: all in slot 0). The
    // file before it in the same slot is done.
    void beginFile(qint64 length, int slot = 0);
    // The file in slot is done; its bytes stay counted for the phase.
    void endFile(int slot);
    // libcurl's figures for slot's transfer: received of total (0: not known).
    // The phase's figures add up the files in flight.
    void transferProgress(qint64 nowMs, qint64 received, qint64 total, int slot = 0);
    // The verification has read files of the phase's files and bytes of its bytes.
    void verifyProgress(qint64 nowMs, qint64 files, qint64 bytes);
    // What the repair will fetch: shown, whatever the phase, until its first
    // bytes arrive or the run completes.
    void planRepair(qint64 files, qint64 bytes);
    // Shown until the next phase or until new bytes arrive.
    void setNotice(const QString &notice);
    // The run failed for cause: from now on the line ends with it.
    void fail(const QString &cause);
    // The run ended; one that did not complete shows where it stopped.
    void stop();

    const RunProgress &progress() const { return m_progress; }
    // Bytes received by the run's transfers so far.
    qint64 receivedBytes() const { return m_received; }
    // The line to show now: always when forced, otherwise at most once per
    // interval, and never the same line twice in a row.
    std::optional<QString> text(qint64 nowMs, bool force);

private:
    struct InFlight {
        qint64 length = 0;       // listed
        qint64 transferNow = 0;  // its running transfer's last "received"
        qint64 done = 0;         // bytes of it on disk
    };
    // Whether the phase's byte total is known (packs, an archive) rather than
    // made of the files in flight (the check pass).
    bool hasPhaseTotal() const;
    void updateBytes();

    RunProgress m_progress;
    TransferRate m_rate;
    TransferRate m_verifyRate;    // bytes read by the verification
    qint64 m_received = 0;        // bytes received by the run's transfers
    std::map<int, InFlight> m_files;  // by slot
    qint64 m_unannouncedNow = 0;  // a transfer no pass announced: its last "received"
    qint64 m_filesBytesDone = 0;  // files of the phase done
    std::optional<qint64> m_shownMs;
    QString m_shown;
};
