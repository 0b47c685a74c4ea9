#include "downloader.h"

#include "connectionshare.h"
#include "diagnostics.h"
#include "deltafetch.h"
#include "errors.h"
#include "filecommit.h"
#include "listsignature.h"
#include "partialfile.h"
#include "state.h"
#include "transferengine.h"

#include <QFileInfo>

#include <algorithm>
#include <iostream>

namespace {

// The cancel rule's failure: the user closed the window during a pass.
struct Cancelled : UpdateError {
    Cancelled() : UpdateError(std::string("cancelled: the window was closed")) {}
};

// [Delta] is an addition launchers without delta fetches never read: when it
// is missing or cannot be taken, every file is simply fetched whole.
QHash<QString, FileValue> deltaEntries(const PatchList &list)
{
    QHash<QString, FileValue> deltas;
    if (!list.hasSection(QStringLiteral("Delta")))
        return deltas;
    try {
        for (const SectionEntry &entry : list.section(QStringLiteral("Delta")))
            deltas.insert(entry.key, splitEntryValue(entry.value));
    } catch (const UpdateError &e) {
        std::cerr << "[Delta] ignored: " << e.what() << std::endl;
        deltas.clear();
    }
    return deltas;
}

// Each file operation sleeps 10 ms after closing its file. A client file's
// partial file is closed after an answer that was taken or refused for its
// status or body; a transfer or disk failure leaves without the sleep.
bool closedClientFile(TransferOutcome outcome)
{
    switch (outcome) {
    case TransferOutcome::Done:
    case TransferOutcome::BadStatus:
    case TransferOutcome::TooLong:
    case TransferOutcome::WrongLength:
    case TransferOutcome::WrongDigest:
        return true;
    default:
        return false;
    }
}

// An archive is closed after its transfer ran, whatever the transfer came to.
bool closedArchive(TransferOutcome outcome)
{
    return outcome != TransferOutcome::UrlRefused && outcome != TransferOutcome::FileNotOpened;
}

// A failed transfer as it reaches the phase level: the local file's failures as
// UpdateError, the others as TransferError.
[[noreturn]] void throwFailure(const TransferResult &result)
{
    if (result.outcome == TransferOutcome::FileNotOpened || result.outcome == TransferOutcome::FileNotWritten)
        throw UpdateError(result.cause);
    throw TransferError(result.cause);
}

} // namespace

RunContext RunContext::fromProgramState()
{
    return {baseUpdateURL, saveBasePATH, myself};
}

QString RunContext::clientFileUrl(const QString &name) const
{
    return baseUrl + QStringLiteral("/client/") + QString::fromLatin1(encodeListName(name));
}

bool sleepUnlessStopped(std::chrono::milliseconds wait, const std::function<bool()> &stopped)
{
    constexpr qint64 kSliceMs = 50;
    QElapsedTimer waited;
    waited.start();
    while (!stopped()) {
        const qint64 left = qint64(wait.count()) - waited.elapsed();
        if (left <= 0)
            return true;
        QThread::msleep(ulong(std::min(left, kSliceMs)));
    }
    return false;
}

Downloader::Downloader(QObject *parent) : Downloader(RunContext::fromProgramState(), parent) {}

Downloader::Downloader(RunContext context, QObject *parent)
    : QThread(parent), listPublicKey(::listPublicKey), m_run(std::move(context))
{
    m_progressClock.start();
}

Downloader::~Downloader()
{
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
    {
        const std::lock_guard lock(m_progressMutex);
        m_summary.stop();  // unless it completed
    }
    publishSummary(true);
    m_engine = nullptr;
    m_share = nullptr;
}

void Downloader::runUpdate()
{
    emit updateText(QString());
    emit updateStatusBar(QStringLiteral("Descarcare lista de fisiere..."));
    emit updateText(QStringLiteral("Descarcare lista de fisiere"));
    summaryPhase(RunPhase::List);

    QByteArray list;
    if (!fetchPatchList(list))
        return;
    emit updateStatusBar(QStringLiteral("Descarcare lista de fisiere... OK"));
    emit updateText(QStringLiteral("Verificare fisiere..."));

    const PatchList patchList = PatchList::read(list);
    const Section main = patchList.section(QStringLiteral("Main"));
    const Section pack = patchList.section(QStringLiteral("Pack"));
    if (!installBaseArchives(main, pack))
        return;
    const Section files = patchList.section(QStringLiteral("Files"));
    m_deltas = deltaEntries(patchList);

    bool handedOver = false;
    if (!runPass([&] { handedOver = checkPass(files); }) || handedOver)
        return;
    if (!runPass([&] { packPass(); }))
        return;
    complete();
}

bool Downloader::fetchPatchList(QByteArray &list)
{
    try {
        list = downloadFile(QStringLiteral("/pl.txt"));
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        reportListFailure();
        return false;
    }
    return listPublicKey.isEmpty() || acceptListSignature(list);
}

bool Downloader::acceptListSignature(const QByteArray &list)
{
    try {
        QByteArray signature;
        const TransferResult fetched = fetchToMemoryBounded(m_run.baseUrl + QStringLiteral("/pl.txt.minisig"),
                                                            kMaxListSignatureBytes, signature, runTransferOptions());
        if (!fetched.isDone())
            throw ListRefused(QStringLiteral("no signature: %1").arg(fetched.cause));
        acceptSignedList(list, signature, listPublicKey.toLatin1(),
                         m_run.basePath + QLatin1String(kAcceptedTimestampFile));
        return true;
    } catch (const std::exception &e) {
        // Exactly one line, whatever a path or a server's text in the cause holds.
        std::string cause = e.what();
        std::replace_if(cause.begin(), cause.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        std::cerr << "patch list refused: " << cause << std::endl;
        reportListFailure();
        return false;
    }
}

void Downloader::reportListFailure()
{
    emit updateText(QStringLiteral("EROARE: Nu se poate descarca lista de fisiere"));
    emit updateStatusBar(QStringLiteral("Descarcare lista de fisiere... EROARE"));
}

bool Downloader::runPass(const std::function<void()> &pass)
{
    try {
        pass();
        return true;
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        emit updateText(QStringLiteral("EROARE: Eroare la descarcare"));
        emit updateStatusBar(QStringLiteral("EROARE: Eroare la descaracare fisiere"));
        return false;
    }
}

void Downloader::checkCancel() const
{
    if (forceTerminate) {
        debugLine(QStringLiteral("Fortat la terminare"));
        throw Cancelled();
    }
}

void Downloader::complete()
{
    emit updateText(QString());
    emit updateText(QStringLiteral("Descarcare FINALIZATA"));
    emit updateStatusBar(QStringLiteral("Descarcare FINALIZATA"));
    emit enableButoane();
    summaryPhase(RunPhase::Done);
    forceTerminate = true;
}

TransferOptions Downloader::runTransferOptions()
{
    TransferOptions options = transferOptions;
    options.share = m_share;
    options.engine = m_engine;
    options.retries = this;
    return options;
}

bool Downloader::waitToRetry(const QString &line, std::chrono::milliseconds wait)
{
    std::cerr << line.toStdString() << std::endl;
    emit transferRetry(line);
    summaryNotice(retryNotice(line));
    return sleepUnlessStopped(wait, [this] { return forceTerminate.load(); });
}

QByteArray Downloader::downloadFile(const QString &path)
{
    QByteArray body;
    const TransferResult result = fetchToMemory(m_run.baseUrl + path, body, runTransferOptions());
    if (!result.isDone())
        throwFailure(result);
    return body;
}

TransferResult Downloader::downloadFileToDisk(const QString &filename, const ListedFile &listed, bool final_rename)
{
    const QString url = m_run.clientFileUrl(filename);
    const QString target = m_run.basePath + filename;
    {
        const std::lock_guard lock(m_progressMutex);
        m_progressGate = ProgressGate();
    }
    const TransferResult result = fetchToFile(url, target, listed, this, runTransferOptions());
    if (closedClientFile(result.outcome))
        msleep(10);
    if (result.outcome == TransferOutcome::Failed || result.outcome == TransferOutcome::FileNotWritten)
        throwFailure(result);
    // Not a failure, but the operator should know the server breaks continuing.
    if (!result.notice.isEmpty())
        std::cerr << result.notice.toStdString() << std::endl;
    if (result.isDone() && final_rename)
        commitFile(partialPath(target), target);
    return result;
}

TransferResult Downloader::fetchForPass(const QString &name, const ListedFile &listed, TransferObserver *observer,
                                        RetryPacer *pacer, const std::function<bool()> &stopped, bool &committed)
{
    committed = tryDelta(name, listed, observer, pacer, stopped);
    if (committed)
        return {};
    // A delta stopped by the close or another file's failure must not turn into a whole fetch.
    if (stopped())
        return {TransferOutcome::Failed,
                forceTerminate ? QStringLiteral("cancelled: the window was closed")
                               : QStringLiteral("stopped: another file of the pass failed"),
                {}};
    const QString url = m_run.clientFileUrl(name);
    TransferOptions options = runTransferOptions();
    options.retries = pacer;
    const TransferResult result =
        fetchToFile(url, m_run.basePath + name, listed, observer, options, FileFlush::Deferred);
    if (closedClientFile(result.outcome))
        msleep(10);
    // Not a failure, but the operator should know the server breaks continuing.
    if (!result.notice.isEmpty())
        std::cerr << result.notice.toStdString() << std::endl;
    return result;
}

bool Downloader::tryDelta(const QString &name, const ListedFile &listed, TransferObserver *observer,
                          RetryPacer *pacer, const std::function<bool()> &stopped)
{
    const auto delta = m_deltas.constFind(name);
    if (delta == m_deltas.constEnd() || !delta->digest || !listed.md5)
        return false;
    const QString target = m_run.basePath + name;
    const QFileInfo local(target);
    if (!local.isFile() || local.size() == 0)
        return false;

    const QString fileUrl = m_run.clientFileUrl(name);
    const DeltaJob job{fileUrl, fileUrl + QStringLiteral(".zsync"), target, listed.length, *listed.md5,
                       delta->length, *delta->digest};
    TransferOptions options = runTransferOptions();
    options.retries = pacer;
    const DeltaOutcome outcome = fetchDelta(job, observer, stopped, options);
    if (!outcome.done)
        std::cerr << "delta fetch of " << qPrintable(name) << " not used (" << qPrintable(outcome.problem)
                  << "); fetching the whole file" << std::endl;
    return outcome.done;
}

bool Downloader::hasFreeSpaceFor(qint64 need)
{
    if (need <= 0)
        return true;
    const std::optional<QString> refusal = freeSpaceRefusal(need, spaceProbe(m_run.basePath));
    if (!refusal)
        return true;
    std::cerr << refusal->toStdString() << std::endl;
    emit spaceRefused(*refusal);
    summaryNotice(*refusal);
    return false;
}

QString Downloader::downloadFTPFileToDisk(const QString &URL, const QString &filename, qint64 size)
{
    {
        const std::lock_guard lock(m_progressMutex);
        m_progressGate = ProgressGate();
    }
    QString md5;
    const TransferResult result = fetchAppend(URL, m_run.basePath + filename, size, this, runTransferOptions(), &md5);
    if (closedArchive(result.outcome))
        msleep(10);
    if (!result.isDone())
        throwFailure(result);
    // Not a failure, but the operator should know the server breaks resuming.
    if (!result.notice.isEmpty())
        std::cerr << result.notice.toStdString() << std::endl;
    return md5;
}

void Downloader::progress(qint64 received, qint64 total)
{
    // A few reports a second reach the window, and always the one at 100 %.
    std::optional<int> percent;
    std::optional<QString> summary;
    {
        const std::lock_guard lock(m_progressMutex);
        const qint64 now = m_progressClock.elapsed();
        if (m_progressGate.admit(now, received, total))
            percent = progressPercent(received, total);
        m_summary.transferProgress(now, received, total);
        summary = m_summary.text(now, false);
    }
    if (percent) {
        emit updateProgressBar(*percent);
        emit updateStatusBar(QStringLiteral("Descarcat: %1/%2 bytes.").arg(received).arg(total));
    }
    if (summary)
        emit updateSummary(*summary);
}
