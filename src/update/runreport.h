// The reporting of one update run, in one place: the log and status texts,
// the three failure-message pairs, the run summary, the progress of the
// transfers and the announcements of their retries. The worker forwards its
// signals from here; the phases of the run are handed the report, never the
// worker.
//
// Threads: the texts, the summary's phases and publish() belong to the worker
// thread. A transfer reports through its TransferSlot from the transfer's
// thread (the run's engine) and paces its retries on its caller's thread;
// those calls only record, under the report's lock, and the worker thread
// sends them on in publish(). A solo transfer, one the worker thread waits
// for, sends its figures on itself, since nobody else is running to do it.
// Nothing here throws but std::bad_alloc.
#pragma once

#include "errors.h"
#include "progressgate.h"
#include "runcontext.h"
#include "runsummary.h"
#include "transfer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

class RunReport;

// The step of a run that failed, as its failure's cause tells it.
enum class FailedStep {
    ListFetch,      // the list (or its signature) could not be had
    ListSignature,  // the list arrived and its signature was refused
    Archive,        // a base archive
    Pass,           // a file pass
};

// The failure's cause in a few plain words for the player, at the end of the
// summary line: what kind of failure it was and whether the volume refused a
// step of the run (a refusal is what stopped it, whatever failed after); a
// volume that filled up while a step wrote is named as full.
QString failureCause(FailedStep step, FailureKind kind, bool spaceRefused);

// A transfer's observer and retry pacer: its figures go to the report, and it
// stops when its stop query says so.
class TransferSlot final : public TransferObserver, public RetryPacer
{
public:
    TransferSlot(RunReport &report, int index, StopQuery stop) : m_report(report), m_index(index), m_stop(std::move(stop)) {}
    bool stopRequested() const override { return m_stop(); }
    void progress(qint64 received, qint64 total) override;
    // The announcement goes to standard error and, sent on, out through
    // transferRetry and into the summary; then the wait, ended by the stop.
    bool waitToRetry(const QString &line, std::chrono::milliseconds wait) override;

private:
    RunReport &m_report;
    const int m_index;
    const StopQuery m_stop;
};

class RunReport : public QObject
{
    Q_OBJECT

public:
    explicit RunReport(QObject *parent = nullptr);

    // The log's next line and the status bar's text.
    void log(const QString &line) { emit updateText(line); }
    void status(const QString &text) { emit updateStatusBar(text); }

    // The failure-message pairs: the list could not be fetched, or was
    // refused (a list signed by a key this launcher does not know adds its
    // cause to the log); a base archive's download failed; a file pass
    // failed. Each also gives the summary the failure's cause (failureCause),
    // shown from then on in place of any notice.
    void listFailed();
    void listRefused(FailureKind kind);
    void archiveFailed(const QString &fileName, FailureKind kind = FailureKind::Other);
    void passFailed(FailureKind kind = FailureKind::Other);

    // The run summary (runsummary.h): where the run is, one more entry at
    // hand, a short notice until the next phase or new bytes, the run's end.
    void phase(RunPhase phase, const QString &item = {}, qint64 count = 0, qint64 bytes = 0);
    void step();
    void notice(const QString &text);
    void ended();

    // A verification: files of the phase's files read, bytes of its bytes
    // (the progress bar shows the share); then what its repair will fetch, in
    // the summary until the first bytes arrive; one more listed file fetched
    // and verified (the passes say so for every run); and the log's closing
    // line, "Reparat: N fisiere, M MB descarcate" or "Nimic de reparat", the
    // bytes being those received since the plan.
    void verified(qint64 files, qint64 bytes);
    void repairPlanned(qint64 files, qint64 bytes);
    void fileFetched();
    void repairEnded();

    // A step the volume cannot take: the refusal goes to standard error, out
    // through spaceRefused and into the summary.
    void spaceRefusal(const QString &refusal);

    // A transfer of one of the passes' slots (0 up to the passes' slots), of
    // a listed file of length bytes. Its figures count in the summary, the
    // status bar and the progress bar until endTransfer; a solo transfer
    // before it is over.
    std::unique_ptr<TransferSlot> beginTransfer(int slot, qint64 length, StopQuery stop);
    void endTransfer(int slot);
    // A transfer the worker thread waits for alone (the list's signature, an
    // archive, the launcher's own image).
    std::unique_ptr<TransferSlot> soloTransfer(StopQuery stop);
    // Sends on the retries announced, the figures of the transfers in flight
    // (inFlightFigures, the same the summary adds up) and the summary when
    // due. Worker thread, or a solo transfer's.
    void publish();

    // The transfer side, TransferSlot's calls on the transfer's thread: the
    // transfer in slot has received bytes of total (0: not known yet); one
    // of its retries is announced.
    void updateFileProgress(int slot, qint64 received, qint64 total);
    void retryAnnounced(int slot, const QString &line);

signals:
    void updateText(const QString &text);
    void updateStatusBar(const QString &text);
    void updateProgressBar(int value);
    void updateSummary(const QString &text);
    void spaceRefused(const QString &text);
    void transferRetry(const QString &line);

private:
    static constexpr int kSolo = -1;

    // The summary's line, when due (force: now).
    void publishSummary(bool force);
    // The list's failure pair (and an unknown key's cause line).
    void listFailure(FailedStep step, FailureKind kind);
    // The failure pair's cause into the summary.
    void failed(FailedStep step, FailureKind kind);

    QElapsedTimer m_clock;  // started once, then only read
    std::mutex m_mutex;     // guards what follows
    RunSummary m_summary;
    std::map<int, TransferFigures> m_transfers;  // by slot, while in flight
    ProgressGate m_gate;                          // of their sum; a new one once none is in flight
    QStringList m_retries;               // announced, not yet sent on
    std::optional<int> m_verifiedPercent;  // the progress bar's last share of the verification
    qint64 m_receivedBeforeRepair = 0;
    qint64 m_filesFetched = 0;
    bool m_spaceRefused = false;
};
