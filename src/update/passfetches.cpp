#include "passfetches.h"

#include "diagnostics.h"
#include "downloader.h"
#include "errors.h"
#include "freespace.h"
#include "partialfile.h"

#include <QFileInfo>

#include <iostream>

namespace {

// How long the worker waits for a transfer to end before it sends the
// progress on again.
constexpr std::chrono::milliseconds kProgressStep{100};

} // namespace

void failDownload(const QString &name, const QString &problem)
{
    debugLine(QStringLiteral("Problema la download"));
    throw UpdateError(QStringLiteral("download of %1 failed: %2").arg(name, problem));
}

void throwFetchFailure(const QString &name, const TransferResult &result)
{
    if (result.outcome == TransferOutcome::Failed)
        throw TransferError(result.cause);
    if (result.outcome == TransferOutcome::FileNotWritten)
        throw UpdateError(result.cause);
    failDownload(name, result.cause);
}

void keepRefetchMarker(const QString &packPath)
{
    try {
        ensurePartialFile(packPath);
    } catch (const UpdateError &) {
    }
}

// A slot's transfers report here, on the engine's thread, and pace their
// retries here, on the slot's thread.
class PassFetches::SlotObserver : public TransferObserver, public RetryPacer
{
public:
    SlotObserver(PassFetches &owner, int slot) : m_owner(owner), m_slot(slot) {}
    bool stopRequested() const override { return m_owner.isStopping(); }
    void progress(qint64 received, qint64 total) override { m_owner.report(m_slot, total, received); }
    bool waitToRetry(const QString &line, std::chrono::milliseconds wait) override
    {
        return m_owner.waitToRetry(line, wait);
    }

private:
    PassFetches &m_owner;
    const int m_slot;
};

PassFetches::PassFetches(Downloader &worker, int inFlight)
    : m_worker(worker), m_slots(inFlight), m_state(size_t(m_slots.capacity())), m_batch(worker.m_run.basePath)
{
}

PassFetches::~PassFetches()
{
    abandon();
}

bool PassFetches::isStopping() const
{
    return m_stopping || m_worker.forceTerminate;
}

void PassFetches::settle(const QString &path)
{
    while (inFlight(path))
        take(kProgressStep);
    throwIfFailed();
    if (m_batch.touches(path) || m_batch.touches(partialPath(path)))
        commitIfDue(true);
}

void PassFetches::collect()
{
    take(std::chrono::milliseconds(0));
    throwIfFailed();
}

void PassFetches::start(const QString &name, const ListedFile &listed, bool isPack)
{
    while (!m_slots.hasRoom())
        take(kProgressStep);
    throwIfFailed();

    emit m_worker.updateText(QStringLiteral("Descarca: %1").arg(name));
    const QString target = m_worker.m_run.basePath + name;
    // A delta writes a whole new copy as well, so the rule holds for both ways;
    // the large files already in flight still need their part of the volume.
    const QFileInfo partial(partialPath(target));
    const qint64 need = clientFileSpaceNeed(listed.length, partial.isFile() ? partial.size() : 0);
    if (need > 0 && !m_worker.hasFreeSpaceFor(need + m_reservedSpace)) {
        m_failure = Failure{name, target, isPack,
                            {TransferOutcome::FileNotOpened, QStringLiteral("the game folder's volume cannot take it"), {}},
                            nullptr};
        fail();
    }

    const int slot = m_slots.freeSlot();
    Slot &state = m_state[size_t(slot)];
    state.name = name;
    state.target = target;
    state.listed = listed;
    state.isPack = isPack;
    state.spaceNeed = need;
    state.result = {};
    state.committed = false;
    state.observer = std::make_unique<SlotObserver>(*this, slot);
    {
        const std::lock_guard lock(m_worker.m_progressMutex);
        state.received = 0;
        state.total = 0;
        state.gate = ProgressGate();
        m_worker.m_summary.beginFile(listed.length, slot);
    }
    m_reservedSpace += need;
    m_shownSlot = slot;
    m_slots.start(slot, [this, slot] { fetch(slot); });
}

void PassFetches::finish()
{
    while (m_slots.busy() > 0)
        take(kProgressStep);
    throwIfFailed();
    commitIfDue(true);
}

void PassFetches::abandon() noexcept
{
    try {
        stop();
        while (m_slots.busy() > 0)
            take(kProgressStep);
        commitIfDue(true);
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
    }
}

void PassFetches::fetch(int slot)
{
    Slot &state = m_state[size_t(slot)];
    state.result = m_worker.fetchForPass(state.name, state.listed, state.observer.get(), state.observer.get(),
                                         [this] { return isStopping(); }, state.committed);
}

void PassFetches::take(std::chrono::milliseconds timeout)
{
    for (const int slot : m_slots.collect(timeout))
        taken(slot);
    publish();
    commitIfDue(false);
}

void PassFetches::taken(int slot)
{
    Slot &state = m_state[size_t(slot)];
    m_reservedSpace -= state.spaceNeed;
    if (slot == m_shownSlot) {
        publish();  // its last figures, 100 % when it arrived whole
        m_shownSlot = -1;
    }
    {
        const std::lock_guard lock(m_worker.m_progressMutex);
        m_worker.m_summary.endFile(slot);
    }
    const std::exception_ptr exception = m_slots.failure(slot);
    if (!exception && state.result.isDone()) {
        if (!state.committed)
            m_batch.add(partialPath(state.target), state.target, state.listed.length);
    } else if (!m_failure) {
        m_failure = Failure{state.name, state.target, state.isPack, state.result, exception};
        stop();
    }
    state.observer.reset();
    state.name.clear();
    state.target.clear();
}

void PassFetches::commitIfDue(bool force)
{
    if (m_batch.isEmpty() || (!force && !m_batch.isDue()))
        return;
    m_batch.commit();
}

void PassFetches::throwIfFailed()
{
    if (m_failure)
        fail();
}

void PassFetches::fail()
{
    stop();
    while (m_slots.busy() > 0)
        take(kProgressStep);
    // What arrived whole stays: the pass failed, the files did not.
    try {
        commitIfDue(true);
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
    }
    const Failure failure = *m_failure;
    if (failure.exception)
        std::rethrow_exception(failure.exception);
    if (failure.isPack)
        keepRefetchMarker(failure.target);
    throwFetchFailure(failure.name, failure.result);
}

bool PassFetches::inFlight(const QString &path) const
{
    const QString partial = partialPath(path);
    for (const Slot &state : m_state) {
        if (state.target.isEmpty())
            continue;
        const QString statePartial = partialPath(state.target);
        for (const QString &mine : {path, partial}) {
            if (mine.compare(state.target, Qt::CaseInsensitive) == 0
                || mine.compare(statePartial, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

void PassFetches::publish()
{
    QStringList retries;
    std::optional<int> percent;
    QString status;
    std::optional<QString> summary;
    {
        const std::lock_guard lock(m_worker.m_progressMutex);
        retries.swap(m_retries);
        const qint64 now = m_worker.m_progressClock.elapsed();
        if (m_shownSlot >= 0) {
            Slot &shown = m_state[size_t(m_shownSlot)];
            if (shown.gate.admit(now, shown.received, shown.total)) {
                percent = progressPercent(shown.received, shown.total);
                if (percent)
                    status = QStringLiteral("Descarcat: %1/%2 bytes.")
                                 .arg(shown.received)
                                 .arg(shown.total);
            }
        }
        summary = m_worker.m_summary.text(now, !retries.isEmpty());
    }
    for (const QString &line : std::as_const(retries))
        emit m_worker.transferRetry(line);
    if (percent) {
        emit m_worker.updateProgressBar(*percent);
        emit m_worker.updateStatusBar(status);
    }
    if (summary)
        emit m_worker.updateSummary(*summary);
}

void PassFetches::report(int slot, qint64 total, qint64 received)
{
    const std::lock_guard lock(m_worker.m_progressMutex);
    Slot &state = m_state[size_t(slot)];
    state.received = received;
    state.total = total;
    m_worker.m_summary.transferProgress(m_worker.m_progressClock.elapsed(), received, total,
                                        slot);
}

bool PassFetches::waitToRetry(const QString &line, std::chrono::milliseconds wait)
{
    std::cerr << line.toStdString() << std::endl;
    {
        const std::lock_guard lock(m_worker.m_progressMutex);
        m_retries.append(line);
        m_worker.m_summary.setNotice(retryNotice(line));
    }
    // A close or another transfer's failure ends the wait.
    return sleepUnlessStopped(wait, [this] { return isStopping(); });
}
