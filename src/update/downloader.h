// The update worker: one thread that performs one update run and ends.
//
// It sequences the run's phases: the patch list (fetched, its signature
// checked, read), the base archives (basearchives.h), the check pass and the
// pack pass (filepasses.h), the handover to a new launcher image
// (appUpdated), and completion. Each phase is handed the run's tools
// (runtools.h: the context, the report, how files are fetched, the stop),
// never the worker. It never touches a widget: what the run reports comes out
// of its RunReport, whose signals it forwards as its own, queued to the window
// on the main thread.
//
// forceTerminate is the one cancellation mechanism: the window's close, the
// self-update handover and the run's own completion raise it; the passes read
// it at every entry, the transfers at every progress report, and a wait
// before a transfer is tried again every few hundredths of a second.
#pragma once

#include "clientfetch.h"
#include "runcontext.h"
#include "runreport.h"
#include "runtools.h"
#include "transfer.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class Downloader : public QThread
{
    Q_OBJECT

public:
    explicit Downloader(RunContext context, QObject *parent = nullptr);
    ~Downloader() override;

    std::atomic<bool> forceTerminate{false};

    // The transfers against the update server, as one call each, on the
    // calling thread (the run's own go through the phases' tools).
    // The body of base URL + path; throws UpdateError when it is not a 200.
    QByteArray downloadFile(const QString &path);
    // The client file filename, fetched whole and verified in its partial
    // file, then (final_rename) moved into place: Done, or why it did not
    // arrive as listed. Throws UpdateError on a transfer error or when the
    // disk fails.
    TransferResult downloadFileToDisk(const QString &filename, const ListedFile &listed, bool final_rename = true);
    // The base archive at URL, appended to the game folder's filename up to
    // its listed size; returns its MD5 as it arrived. Throws UpdateError when
    // it did not arrive whole.
    QString downloadFTPFileToDisk(const QString &URL, const QString &filename, qint64 size);

    const RunContext &context() const { return m_run; }

    // Transfer settings; tests shorten the slow-retrieval window.
    TransferOptions transferOptions;
    // The minisign public key (base64 line) the patch list must be signed
    // with, or two of them separated by ';' (either signs), or empty to take
    // the list unsigned. The build-time setting unless a test sets another
    // before start().
    QString listPublicKey;
    // The oldest signing time (Unix seconds) a signed list may carry; 0: none.
    // The build-time setting unless a test sets another before start().
    qint64 listMinTimestamp;
    // How much the game folder's volume can still take; tests stand in a
    // figure of their own before start().
    SpaceProbe spaceProbe = probeVolumeSpace;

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
    void runUpdate();
    // The list, and with a public key its signature; false (reported) when it
    // cannot be had or is refused.
    bool fetchPatchList(QByteArray &list);
    bool acceptListSignature(const QByteArray &list);
    // Runs one file pass under the pass failure rule; false when it failed.
    bool runPass(const std::function<void()> &pass);
    void complete();
    // The stop every phase and transfer of the run asks: forceTerminate.
    StopQuery closed() const;
    // transferOptions, with the run's connections while a run is going.
    TransferOptions currentTransferOptions() const;
    RunTools toolsFor(const ClientFetch &fetch);

    const RunContext m_run;
    RunReport m_report;
    // Set and used on the worker thread only, while a run is going.
    ConnectionShare *m_share = nullptr;
    TransferEngine *m_engine = nullptr;
};

// The self-update handover, once the check pass has fetched and tested the
// launcher's new image: prepares the update script as pendingUpdateScript,
// raises selfUpdate and dlder's forceTerminate, and asks the window to close.
// Returns 0. Nothing is written here: the exit path writes the script once
// the player has answered the close's message. Throws UpdateError when the
// path cannot be represented in the console's code page; nothing is raised
// then.
int appUpdated(Downloader *dlder);
