/*
 * Drives one update run on a worker thread, phase by phase, ending at the first phase that fails
 * or hands over to a new launcher. run() keeps the connections on its stack and publishes them
 * through m_share and m_engine; currentTransferOptions() copies those pointers into each transfer,
 * and toolsFor() bundles them with the report and the stop query. The list must be accepted before
 * it is parsed, and the pack pass works from the plan the check pass leaves. List and pass
 * failures are reported where they are caught; other exceptions reach run(), which only prints
 * them.
 */
#include "downloader.h"

#include "basearchives.h"
#include "connectionshare.h"
#include "errors.h"
#include "filecommit.h"
#include "filepasses.h"
#include "handover.h"
#include "listsignature.h"
#include "partialfile.h"
#include "patchlist.h"
#include "state.h"
#include "transferengine.h"

#include <QDateTime>

#include <algorithm>
#include <iostream>

namespace {

FailureKind failureKind(const std::exception &e)
{
    return failureKindOf(e);
}

} // namespace

Downloader::Downloader(RunContext context, QObject *parent)
    : QThread(parent), listPublicKey(::listPublicKey), listMinTimestamp(::listMinTimestamp), m_run(std::move(context))
{
    // The report's signals are the worker's, emitted on the thread that reports.
    const auto forward = [this](auto signal, auto ownSignal) {
        // The report and this object belong to the thread that built them, so an automatic
        // connection would queue the worker's signals through that thread's event loop. A direct
        // one passes each on at once.
        connect(&m_report, signal, this, ownSignal, Qt::DirectConnection);
    };
    forward(&RunReport::updateText, &Downloader::updateText);
    forward(&RunReport::updateStatusBar, &Downloader::updateStatusBar);
    forward(&RunReport::updateProgressBar, &Downloader::updateProgressBar);
    forward(&RunReport::updateSummary, &Downloader::updateSummary);
    forward(&RunReport::spaceRefused, &Downloader::spaceRefused);
    forward(&RunReport::transferRetry, &Downloader::transferRetry);
}

Downloader::~Downloader()
{
    // Raised before the wait, or destruction would last as long as the rest of the run. The worker
    // uses this object's members, so it must have ended before they go.
    forceTerminate = true;
    wait();
}

void Downloader::run()
{
    // Every transfer of the run goes over the connections kept here, made on
    // the engine's multi handle; they close when the run ends.
    ConnectionShare share;
    TransferEngine engine;
    m_share = &share;
    m_engine = &engine;
    try {
        runUpdate();
    } catch (const std::exception &e) {
        // Unreported failure: the run ends here, the log stays as it is.
        std::cerr << e.what() << std::endl;
    }
    // Reached whether runUpdate() returned early, finished or threw.
    m_report.ended();
    // Both point at locals of this function; cleared so that a later call such as downloadFile()
    // does not pick up a dangling pointer.
    m_engine = nullptr;
    m_share = nullptr;
}

void Downloader::runUpdate()
{
    m_report.log(QString());
    m_report.status(QStringLiteral("Descarcare lista de fisiere..."));
    m_report.log(QStringLiteral("Descarcare lista de fisiere"));
    m_report.phase(RunPhase::List);

    QByteArray list;
    if (!fetchPatchList(list))
        return;
    m_report.status(QStringLiteral("Descarcare lista de fisiere... OK"));
    m_report.log(QStringLiteral("Verificare fisiere..."));

    const PatchList patchList = PatchList::read(list);
    const Section main = patchList.section(QStringLiteral("Main"));
    const Section pack = patchList.section(QStringLiteral("Pack"));
    // The empty second member means no delta entries: those are read from the list only for the
    // file passes below.
    const ClientFetch fetch{m_run, {}, currentTransferOptions()};
    if (!installBaseArchives(toolsFor(fetch), main, pack))
        return;
    const Section files = patchList.section(QStringLiteral("Files"));
    const ClientFetch withDeltas{m_run, deltaEntries(patchList), fetch.options, patchOffers(patchList)};
    const RunTools tools = toolsFor(withDeltas);

    CheckOutcome checked;
    // appUpdated() can throw, so it is called inside the pass: its failure is then reported like
    // any other failure of the pass.
    const bool checkedAll = runPass([&] {
        checked = checkPass(tools, files, listPublicKey.isEmpty() ? ListTrust::Unsigned : ListTrust::Signed);
        if (checked.ownImageFetched)
            appUpdated(this);
    });
    // After a handover the pack plan covers only the entries before the launcher's, so neither the
    // pack pass nor complete() may follow.
    if (!checkedAll || checked.ownImageFetched)
        return;
    if (!runPass([&] { packPass(tools, checked.packs); }))
        return;
    complete();
}

bool Downloader::fetchPatchList(QByteArray &list)
{
    try {
        list = downloadFile(QStringLiteral("/pl.txt"));
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        m_report.listFailed();
        return false;
    }
    // On false, list may already hold the refused bytes; the caller must not use them.
    return listPublicKey.isEmpty() || acceptListSignature(list);
}

bool Downloader::acceptListSignature(const QByteArray &list)
{
    try {
        QByteArray signature;
        const auto pacer = m_report.soloTransfer(closed());
        TransferOptions options = currentTransferOptions();
        // options holds a bare pointer, so pacer has to outlive the fetch.
        options.retries = pacer.get();
        const TransferResult fetched = fetchToMemoryBounded(m_run.baseUrl + QStringLiteral("/pl.txt.minisig"),
                                                            kMaxListSignatureBytes, signature, options);
        // Thrown to the catch below: with a key set, a signature that cannot be fetched refuses
        // the list just as a bad one does.
        if (!fetched.isDone())
            throw ListRefused(QStringLiteral("no signature: %1").arg(fetched.cause));
        acceptSignedList(list, signature, listPublicKey.toLatin1(),
                         m_run.basePath + QLatin1String(kAcceptedTimestampFile),
                         {listMinTimestamp, QDateTime::currentSecsSinceEpoch()});
        return true;
    } catch (const std::exception &e) {
        // Exactly one line, whatever a path or a server's text in the cause holds.
        std::string cause = e.what();
        std::replace_if(cause.begin(), cause.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        const FailureKind kind = failureKind(e);
        // Its own line: only a newer launcher gets past a key it does not know.
        if (kind == FailureKind::UnknownKey)
            cause += "; this launcher does not know that key, a newer launcher is needed";
        std::cerr << "patch list refused: " << cause << std::endl;
        m_report.listRefused(kind);
        return false;
    }
}

// Cancellation arrives here too, because checkCancel() throws, so a closed window also gives
// false.
bool Downloader::runPass(const std::function<void()> &pass)
{
    try {
        pass();
        return true;
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        m_report.passFailed(failureKind(e));
        return false;
    }
}

void Downloader::complete()
{
    m_report.log(QString());
    m_report.log(QStringLiteral("Descarcare FINALIZATA"));
    if (m_run.mode == RunMode::Verify)
        m_report.repairEnded();
    m_report.status(QStringLiteral("Descarcare FINALIZATA"));
    emit enableButoane();
    m_report.phase(RunPhase::Done);
    forceTerminate = true;
}

StopQuery Downloader::closed() const
{
    // Reads the flag afresh at each call, so a stop raised on another thread is seen mid-transfer.
    // The query captures this and must not outlive it.
    return [this] { return forceTerminate.load(); };
}

TransferOptions Downloader::currentTransferOptions() const
{
    // A copy, so callers can set their own retries without changing the public settings.
    TransferOptions options = transferOptions;
    options.share = m_share;
    options.engine = m_engine;
    return options;
}

RunTools Downloader::toolsFor(const ClientFetch &fetch)
{
    return {m_run, m_report, fetch, closed(), spaceProbe};
}

QByteArray Downloader::downloadFile(const QString &path)
{
    const auto pacer = m_report.soloTransfer(closed());
    TransferOptions options = currentTransferOptions();
    options.retries = pacer.get();
    QByteArray body;
    const TransferResult result = fetchToMemory(m_run.baseUrl + path, body, options);
    if (!result.isDone())
        throw UpdateError(result.cause);
    return body;
}

TransferResult Downloader::downloadFileToDisk(const QString &filename, const ListedFile &listed, bool final_rename)
{
    const ClientFetch fetch{m_run, {}, currentTransferOptions()};
    const StopQuery stopped = closed();
    const auto slot = m_report.soloTransfer(stopped);
    // No DiskBarrier covers this single file, so it is flushed by itself before the rename below.
    const TransferResult result =
        fetchClientFile(fetch, filename, listed, *slot, stopped, DeltaUse::Never, FileFlush::Now).transfer;
    // Only these two outcomes throw; any other that is not done is returned, and the caller must
    // check it.
    if (result.outcome == TransferOutcome::Failed || result.outcome == TransferOutcome::FileNotWritten)
        throw UpdateError(result.cause);
    // Without final_rename the verified file stays under its partial name.
    if (result.isDone() && final_rename) {
        const QString target = m_run.basePath + filename;
        commitFile(partialPath(target), target);
    }
    return result;
}

QString Downloader::downloadFTPFileToDisk(const QString &URL, const QString &filename, qint64 size)
{
    const ClientFetch fetch{m_run, {}, currentTransferOptions()};
    return downloadArchive(toolsFor(fetch), URL, filename, size);
}

int appUpdated(Downloader *dlder)
{
    // First, because it may throw, and then no flag is raised. Both flags are set before
    // windowClose, so whoever handles the signal finds them set.
    pendingUpdateScript = ownImageUpdateScript(dlder->context());
    selfUpdate = true;
    dlder->forceTerminate = true;
    emit dlder->windowClose();
    return 0;
}
