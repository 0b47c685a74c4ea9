/*
 * Turns what the worker and the transfers report into log lines, status texts, bar values and the
 * summary line. State shared between threads is changed under m_mutex, and signals are emitted
 * with it released, so a directly connected receiver may call back in without a deadlock. A pass's
 * transfers only record figures and retries, which wait for the next publish(); a solo transfer
 * calls it itself. beginTransfer and endTransfer bracket the time a slot counts in the sums, and
 * repairPlanned takes the baseline that repairEnded subtracts.
 */
#include "runreport.h"

#include "transferrules.h"

#include <algorithm>
#include <cmath>
#include <iostream>

void TransferSlot::progress(qint64 received, qint64 total)
{
    m_report.updateFileProgress(m_index, received, total);
}

bool TransferSlot::waitToRetry(const QString &line, std::chrono::milliseconds wait)
{
    // Announced before the wait, so the line is on its way while the transfer is still pausing.
    m_report.retryAnnounced(m_index, line);
    // A close, or another transfer's failure in a pass, ends the wait.
    return sleepUnlessStopped(wait, m_stop);
}

RunReport::RunReport(QObject *parent) : QObject(parent)
{
    // The gate and the summary both measure from this one start, so their intervals compare
    // readings of the same clock.
    m_clock.start();
}

QString failureCause(FailedStep step, FailureKind kind, bool spaceRefused)
{
    if (kind == FailureKind::UnknownKey)
        return QStringLiteral("lista e semnata cu o cheie necunoscuta, descarcati launcherul nou");
    if (kind == FailureKind::StaleList)
        return QStringLiteral("lista de fisiere e expirata sau prea veche, verificati data si ora calculatorului");
    // The list steps return here, so an earlier space refusal never changes their cause.
    switch (step) {
    case FailedStep::ListFetch:
        return QStringLiteral("serverul de actualizari nu raspunde");
    case FailedStep::ListSignature:
        return QStringLiteral("lista de fisiere nu are o semnatura valida");
    case FailedStep::Archive:
    case FailedStep::Pass:
        break;
    }
    // A refusal outranks the kind: Archive with VolumeFull after one gives the text about too
    // little space, not the one about a full disk.
    if (spaceRefused)
        return QStringLiteral("nu este destul spatiu pe disc");
    if (kind == FailureKind::VolumeFull)
        return QStringLiteral("discul este plin");
    if (kind == FailureKind::WrongDigest)
        return QStringLiteral("un fisier descarcat nu corespunde listei");
    return QStringLiteral("descarcarea a esuat");
}

void RunReport::listFailed()
{
    listFailure(FailedStep::ListFetch, FailureKind::Other);
}

void RunReport::listRefused(FailureKind kind)
{
    listFailure(FailedStep::ListSignature, kind);
}

void RunReport::listFailure(FailedStep step, FailureKind kind)
{
    log(QStringLiteral("EROARE: Nu se poate descarca lista de fisiere"));
    // Not an outage: only a newer launcher (or, for a list that looks
    // expired, the right clock) gets past it, so the log says so too.
    if (kind == FailureKind::UnknownKey || kind == FailureKind::StaleList)
        log(QStringLiteral("Cauza: ") + failureCause(step, kind, false));
    status(QStringLiteral("Descarcare lista de fisiere... EROARE"));
    failed(step, kind);
}

void RunReport::archiveFailed(const QString &fileName, FailureKind kind)
{
    log(QStringLiteral("EROARE: Nu se poate descarca ") + fileName);
    status(QStringLiteral("Descarcare ") + fileName + QStringLiteral("... EROARE"));
    failed(FailedStep::Archive, kind);
}

void RunReport::passFailed(FailureKind kind)
{
    log(QStringLiteral("EROARE: Eroare la descarcare"));
    status(QStringLiteral("EROARE: Eroare la descaracare fisiere"));
    failed(FailedStep::Pass, kind);
}

void RunReport::failed(FailedStep step, FailureKind kind)
{
    {
        const std::lock_guard lock(m_mutex);
        m_summary.fail(failureCause(step, kind, m_spaceRefused));
    }
    // Outside the block above because publishSummary locks m_mutex itself, and a std::mutex must
    // not be locked twice by one thread.
    publishSummary(true);
}

void RunReport::phase(RunPhase phase, const QString &item, qint64 count, qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_summary.beginPhase(phase, item, count, bytes);
    }
    // The bar shows the last transfer's share, if any; a completed run is
    // complete, also when it fetched nothing.
    if (phase == RunPhase::Done)
        emit updateProgressBar(100);
    publishSummary(true);
}

void RunReport::step()
{
    {
        const std::lock_guard lock(m_mutex);
        m_summary.step();
    }
    // Not forced: with many entries in quick succession, the summary decides whether a new line is
    // due.
    publishSummary(false);
}

void RunReport::notice(const QString &text)
{
    {
        const std::lock_guard lock(m_mutex);
        m_summary.setNotice(text);
    }
    publishSummary(true);
}

void RunReport::ended()
{
    {
        const std::lock_guard lock(m_mutex);
        m_summary.stop();  // unless it completed
    }
    publishSummary(true);
}

void RunReport::verified(qint64 files, qint64 bytes)
{
    std::optional<int> percent;
    {
        const std::lock_guard lock(m_mutex);
        m_summary.verifyProgress(m_clock.elapsed(), files, bytes);
        percent = progressPercent(m_summary.progress().bytesDone, m_summary.progress().bytesTotal);
        // Only a changed percentage leaves the block: after 41 was sent, another 41 is reset and
        // the bar gets no signal, while 42 is stored and sent.
        if (percent == m_verifiedPercent)
            percent.reset();
        else
            m_verifiedPercent = percent;
    }
    if (percent)
        emit updateProgressBar(*percent);
    publishSummary(false);
}

void RunReport::repairPlanned(qint64 files, qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_summary.planRepair(files, bytes);
        // Bytes and files fetched before the repair must not count as repaired. The byte total
        // keeps running, so its present value is kept for the difference; the file count simply
        // restarts.
        m_receivedBeforeRepair = m_summary.receivedBytes();
        m_filesFetched = 0;
    }
    publishSummary(true);
}

void RunReport::fileFetched()
{
    const std::lock_guard lock(m_mutex);
    ++m_filesFetched;
}

void RunReport::repairEnded()
{
    qint64 files = 0;
    qint64 bytes = 0;
    {
        const std::lock_guard lock(m_mutex);
        files = m_filesFetched;
        bytes = m_summary.receivedBytes() - m_receivedBeforeRepair;
    }
    if (files == 0) {
        log(QStringLiteral("Nimic de reparat"));
        return;
    }
    // Tenths of a megabyte, but a repair that fetched anything never reads "0.0".
    const double megabytes = std::max(std::round(double(bytes) / 1e5) / 10, bytes > 0 ? 0.1 : 0.0);
    // Megabytes are decimal here: 12,345,678 bytes are 123.46 tenths, rounded to 123 and shown as
    // 12.3, while 20,000 bytes would round to 0.0 and show as 0.1.
    log(QStringLiteral("Reparat: %1 fisiere, %2 MB descarcate").arg(files).arg(megabytes, 0, 'f', 1));
}

void RunReport::spaceRefusal(const QString &refusal)
{
    std::cerr << refusal.toStdString() << std::endl;
    {
        const std::lock_guard lock(m_mutex);
        // Set before anything is emitted and not cleared again, so an archive or pass failure
        // reported later names the lack of space as its cause.
        m_spaceRefused = true;
    }
    emit spaceRefused(refusal);
    notice(refusal);
}

std::unique_ptr<TransferSlot> RunReport::beginTransfer(int slot, qint64 length, StopQuery stop)
{
    {
        const std::lock_guard lock(m_mutex);
        m_transfers.erase(kSolo);  // the worker no longer waits for it
        // A total of 0 keeps the slot out of the combined figures until its first progress report
        // brings a known size.
        m_transfers[slot] = TransferFigures();
        m_summary.beginFile(length, slot);
    }
    // The slot keeps a reference to this report, which must therefore outlive it.
    return std::make_unique<TransferSlot>(*this, slot, std::move(stop));
}

void RunReport::endTransfer(int slot)
{
    publish();  // its last figures among the others', 100 % when the last one arrived whole
    // Locked only after publish(), which takes the same mutex.
    const std::lock_guard lock(m_mutex);
    m_summary.endFile(slot);
    m_transfers.erase(slot);
    // A fresh gate lets the next transfer's first figures through without waiting out the
    // interval, even if they equal the last ones sent.
    if (m_transfers.empty())
        m_gate = ProgressGate();
}

std::unique_ptr<TransferSlot> RunReport::soloTransfer(StopQuery stop)
{
    {
        const std::lock_guard lock(m_mutex);
        m_transfers[kSolo] = TransferFigures();
        // With other transfers still in flight the gate stays, since it paces their common sum.
        if (m_transfers.size() == 1)
            m_gate = ProgressGate();  // its first figures show at once
    }
    return std::make_unique<TransferSlot>(*this, kSolo, std::move(stop));
}

void RunReport::updateFileProgress(int slot, qint64 received, qint64 total)
{
    {
        const std::lock_guard lock(m_mutex);
        m_transfers[slot] = {received, total};
        m_summary.transferProgress(m_clock.elapsed(), received, total, slot);
    }
    if (slot == kSolo)
        publish();
}

void RunReport::retryAnnounced(int slot, const QString &line)
{
    std::cerr << line.toStdString() << std::endl;
    {
        const std::lock_guard lock(m_mutex);
        // Queued rather than overwritten, so several retries announced between two publish() calls
        // are all sent on, in order.
        m_retries.append(line);
        m_summary.setNotice(retryNotice(line));
    }
    if (slot == kSolo)
        publish();
}

void RunReport::publish()
{
    // A few reports a second reach the window, and always the one at 100 %.
    QStringList retries;
    std::optional<int> percent;
    QString progressText;
    std::optional<QString> summary;
    {
        const std::lock_guard lock(m_mutex);
        // Taking the lines and emptying the queue in one step under the lock sends each line once,
        // even when a transfer adds another during the emits below.
        retries.swap(m_retries);
        const qint64 now = m_clock.elapsed();
        std::vector<TransferFigures> inFlight;
        inFlight.reserve(m_transfers.size());
        for (const auto &[slot, figures] : m_transfers)
            inFlight.push_back(figures);
        const TransferFigures figures = inFlightFigures(inFlight);
        // Bar and text come from the same admitted sum: transfers at 30 of 100 and 50 of 300 bytes
        // show as 80 of 400. Admitting also records the figures as sent, so it is asked once per
        // publish.
        if (m_gate.admit(now, figures.received, figures.total)) {
            percent = progressPercent(figures.received, figures.total);
            progressText = QStringLiteral("Descarcat: %1/%2 bytes.").arg(figures.received).arg(figures.total);
        }
        // A retry forces the line out, so its notice reaches the summary together with the
        // announcement.
        summary = m_summary.text(now, !retries.isEmpty());
    }
    for (const QString &line : std::as_const(retries))
        emit transferRetry(line);
    if (percent) {
        emit updateProgressBar(*percent);
        emit updateStatusBar(progressText);
    }
    if (summary)
        emit updateSummary(*summary);
}

void RunReport::publishSummary(bool force)
{
    std::optional<QString> line;
    {
        const std::lock_guard lock(m_mutex);
        // The text is made under the lock because transfers may be updating the summary meanwhile;
        // an empty result means nothing is due.
        line = m_summary.text(m_clock.elapsed(), force);
    }
    if (line)
        emit updateSummary(*line);
}
