// The update worker: one thread that performs one update run and ends.
//
// It fetches the patch list, reads it, fills the installation from the base
// archives when needed, tests and fetches the listed files, fetches deferred
// packs, and on success asks the window to enable Start and Configuration. It
// never touches a widget: everything it reports goes out through its signals,
// which the window receives queued on the main thread.
//
// forceTerminate is the one cancellation mechanism: the window's close, the
// self-update handover and the run's own completion raise it; the passes read it
// at every entry, the transfers at every progress report, and a wait before a
// transfer is tried again every few hundredths of a second.
#pragma once

#include "freespace.h"
#include "patchlist.h"
#include "progressgate.h"
#include "runsummary.h"
#include "transfer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

// The facts an update run works from. The worker takes them once, when it is
// made; every pass and the handover read them from the worker, never from the
// program-wide state, so a test builds a context instead of setting globals.
struct RunContext {
    QString baseUrl;   // the update server: scheme and host, no trailing slash
    QString basePath;  // the game folder, ending in a separator
    QString ownName;   // the launcher's own file name, case kept

    // baseUpdateURL, saveBasePATH and myself as they are now.
    static RunContext fromProgramState();
    // The launcher's own image: basePath + ownName.
    QString ownImagePath() const { return basePath + ownName; }
    // Where the server has the list's client file name.
    QString clientFileUrl(const QString &name) const;
};

class PassFetches;

// Sleeps for wait in slices of 50 ms, so that a stop ends it within one of
// them: true when the wait ran out, false when stopped() said so first.
bool sleepUnlessStopped(std::chrono::milliseconds wait, const std::function<bool()> &stopped);

class Downloader : public QThread, public TransferObserver, public RetryPacer
{
    Q_OBJECT
    friend class PassFetches;

public:
    // The context of the program-wide state.
    explicit Downloader(QObject *parent = nullptr);
    explicit Downloader(RunContext context, QObject *parent = nullptr);
    ~Downloader() override;

    std::atomic<bool> forceTerminate{false};

    // Transfers against the update server (base URL and game folder as read
    // from the program-wide state when the worker was created).
    QByteArray downloadFile(const QString &path);
    // Done when the file arrived as listed (and, with final_rename, was moved
    // into place); otherwise why not (see fetchToFile). Throws TransferError on
    // a transfer error and UpdateError when the disk fails.
    TransferResult downloadFileToDisk(const QString &filename, const ListedFile &listed, bool final_rename = true);
    // size: the archive's listed size, which the local file may not pass.
    // Returns the MD5 of the whole local archive, computed as its bytes
    // arrived. Throws UpdateError when the local file fails, TransferError otherwise.
    QString downloadFTPFileToDisk(const QString &URL, const QString &filename, qint64 size);
    bool stopRequested() const override { return forceTerminate; }
    void progress(qint64 received, qint64 total) override;
    // Every retry of a transfer of the run: the line goes to standard error and
    // out through transferRetry, then the wait, ended at once by forceTerminate.
    bool waitToRetry(const QString &line, std::chrono::milliseconds wait) override;

    const RunContext &context() const { return m_run; }

    // Transfer settings; tests shorten the slow-retrieval window.
    TransferOptions transferOptions;

    // The minisign public key (base64 line) the patch list must be signed
    // with, or two of them separated by ';' (either signs), or empty to take
    // the list unsigned. The build-time setting unless a test sets another
    // before start().
    QString listPublicKey;

    // How much the game folder's volume can still take; tests stand in a
    // figure of their own before start().
    std::function<VolumeSpace(const QString &folder)> spaceProbe = probeVolumeSpace;
    // True when the game folder's volume can take need more bytes (or cannot
    // tell). Otherwise the refusal goes to standard error and out through
    // spaceRefused and into the run summary, and the caller fails its step
    // before writing anything.
    bool hasFreeSpaceFor(qint64 need);
    // The run summary (runsummary.h), on the worker thread: the passes say
    // where the run is, updateSummary carries the line to the window a few
    // times a second at most.
    void summaryPhase(RunPhase phase, const QString &item = {}, qint64 count = 0, qint64 bytes = 0);
    // The unpacking of the archive at archivePath, counted by its members.
    void summaryUnpack(const QString &fileName, const QString &archivePath);
    void summaryStep();               // one more file, member or pack is at hand
    // A short notice (a retry, a refusal) until the next phase or new bytes.
    void summaryNotice(const QString &notice);

signals:
    void updateText(const QString &text);
    void updateStatusBar(const QString &text);
    void updateProgressBar(int value);
    void enableButoane();
    void windowClose();
    // A step refused for want of free space: the same line as on standard error.
    void spaceRefused(const QString &text);
    void updateSummary(const QString &text);
    // A transfer is tried again: "retrying URL in 3 s (try 2 of 3): 503 from server".
    void transferRetry(const QString &line);

protected:
    void run() override;

private:
    // The phases of the run, in order. Each returns false when the run must end.
    void runUpdate();
    bool fetchPatchList(QByteArray &list);
    // With a public key: fetches the list's signature and checks it, and the
    // signing time against the one accepted before. False when refused.
    bool acceptListSignature(const QByteArray &list);
    // The list failure messages, for a list that cannot be fetched or is refused.
    void reportListFailure();
    // Runs one file pass under the pass failure rule; false when it failed.
    bool runPass(const std::function<void()> &pass);
    // Base archives: main, then pack, each only when its marker files are missing.
    bool installBaseArchives(const Section &main, const Section &pack);
    // File check pass over [Files]; true when it handed over to the self-update.
    bool checkPass(const Section &files);
    // The check pass's new launcher image: fetched into its partial file and
    // verified, then the handover. Throws when it did not arrive as listed.
    void fetchOwnImage(const QString &name, const FileValue &listed);
    // Pack pass over the packs the check pass deferred.
    void packPass();
    // Cancel rule, at the start of every entry of a file pass: throws when raised.
    void checkCancel() const;
    // transferOptions, with the run's connections when a run is going, and
    // this worker pacing the retries.
    TransferOptions runTransferOptions();
    // A client file of a pass, on a slot thread (passfetches.h): by delta when
    // the list offers it and an older copy exists (moved into place then:
    // committed), otherwise, or when the delta fails, fetched whole into its
    // partial file and verified, its flush left to the pass's batch. observer
    // and pacer are the slot's; stopped tells when the pass is being stopped.
    // Done, or why it did not arrive as listed. Never throws but std::bad_alloc.
    TransferResult fetchForPass(const QString &name, const ListedFile &listed, TransferObserver *observer,
                                RetryPacer *pacer, const std::function<bool()> &stopped, bool &committed);
    bool tryDelta(const QString &name, const ListedFile &listed, TransferObserver *observer, RetryPacer *pacer,
                  const std::function<bool()> &stopped);
    void complete();
    // The pack pass's phase: the packs it will fetch and their listed bytes.
    void summaryPackPass();
    void publishSummary(bool force);

    const RunContext m_run;
    // The connections of the current run; set and used on the worker thread only.
    ConnectionShare *m_share = nullptr;
    TransferEngine *m_engine = nullptr;
    // Progress of the current file or archive transfer, and the run summary:
    // reported on the engine's thread, published from the worker's.
    QElapsedTimer m_progressClock;  // started once, then only read
    std::mutex m_progressMutex;     // guards the two below
    ProgressGate m_progressGate;
    RunSummary m_summary;

    // Filled by the check pass, read by the pack pass.
    QStringList m_epkList;        // pack names as listed
    QHash<QString, ListedFile> m_listedPacks;  // their listed length and digest
    QSet<QString> m_defferedEpk;  // lower-cased pack names to fetch

    // [Delta]: control file length and digest by list name; empty when the list has none.
    QHash<QString, FileValue> m_deltas;
};
