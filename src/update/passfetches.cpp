/*
 * Runs a pass's downloads in parallel slots while the worker thread goes on deciding entries.
 * start fills a Slot and hands it to a slot thread, which runs fetch and writes the result there;
 * take collects ended slots, and taken either adds the file to the commit batch or records the
 * first failure. A recorded failure is thrown later, from settle, collect, start or finish,
 * through fail, once no slot is busy. A pass must end with finish, since the destructor commits
 * too but swallows failures.
 */
#include "passfetches.h"

#include "errors.h"
#include "freespace.h"
#include "partialfile.h"
#include "transferengine.h"

#include <QFileInfo>

#include <algorithm>
#include <iostream>

namespace {

// How long the worker waits for a transfer to end before it sends the
// progress on again.
constexpr std::chrono::milliseconds kProgressStep{100};

} // namespace

void keepRefetchMarker(const QString &packPath)
{
    try {
        ensurePartialFile(packPath);
    } catch (const UpdateError &) {
    }
}

// The state vector is sized once for the full capacity, not the narrow width, and never grows, so
// the references slot threads hold into it stay valid when the pass widens.
PassFetches::PassFetches(const RunTools &tools, int narrow)
    : m_tools(tools), m_slots(std::max(narrow, kMaxStreamsInFlight)), m_state(size_t(m_slots.capacity())),
      m_batch(tools.run.basePath), m_narrow(std::max(narrow, 1))
{
}

PassFetches::~PassFetches()
{
    abandon();
}

bool PassFetches::isStopping() const
{
    return m_stopping || m_tools.stop();
}

bool PassFetches::hasRoom(bool large) const
{
    // Learnt from the answers as they come (the list's first), so a server
    // that stops multiplexing narrows the pass again.
    const TransferEngine *engine = m_tools.fetch.options.engine;
    const int width = engine && engine->lastAnswerMultiplexed() ? m_slots.capacity() : m_narrow;
    return m_slots.busy() < width && (!large || m_largeInFlight < kMaxLargeInFlight);
}

void PassFetches::settle(const QString &path)
{
    // Ends because taken clears the target of each collected slot, which inFlight then skips.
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

void PassFetches::start(const QString &name, const ListedFile &listed, bool isPack,
                        const std::optional<Digest> &localDigest)
{
    const auto delta = m_tools.fetch.deltas.constFind(name);
    // A 200 KiB file with a 100 KiB control file counts as 300 KiB and so is large, though neither
    // is alone.
    const qint64 held = listed.length + (delta != m_tools.fetch.deltas.cend() ? delta->length : 0);
    const bool large = held > kLargeFileBytes;
    while (!hasRoom(large))
        take(kProgressStep);
    throwIfFailed();

    m_tools.report.log(QStringLiteral("Descarca: %1").arg(name));
    const QString target = m_tools.run.basePath + name;
    // A delta writes a whole new copy as well, so the rule holds for both ways;
    // the large files already in flight still need their part of the volume.
    const QFileInfo partial(partialPath(target));
    const qint64 need = clientFileSpaceNeed(listed.length, partial.isFile() ? partial.size() : 0);
    if (need > 0 && !m_tools.hasFreeSpaceFor(need + m_reservedSpace)) {
        // No slot is taken yet, so the failure is recorded here by hand; fail then drains the
        // transfers in flight and throws.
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
    state.localDigest = localDigest;
    state.isLarge = large;
    state.spaceNeed = need;
    state.result = {};
    state.observer = m_tools.report.beginTransfer(slot, listed.length, [this] { return isStopping(); });
    m_reservedSpace += need;
    m_largeInFlight += large ? 1 : 0;
    // Comes last, because the slot's thread reads the state and its observer as soon as it runs.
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
    state.result = fetchClientFile(m_tools.fetch, state.name, state.listed, *state.observer,
                                   [this] { return isStopping(); }, DeltaUse::Allowed, FileFlush::Deferred,
                                   state.localDigest);
}

void PassFetches::take(std::chrono::milliseconds timeout)
{
    for (const int slot : m_slots.collect(timeout))
        taken(slot);
    m_tools.report.publish();
    commitIfDue(false);
}

void PassFetches::taken(int slot)
{
    Slot &state = m_state[size_t(slot)];
    // Gives back exactly what start reserved, whether the fetch succeeded or not.
    m_reservedSpace -= state.spaceNeed;
    m_largeInFlight -= state.isLarge ? 1 : 0;
    m_tools.report.endTransfer(slot);
    const std::exception_ptr exception = m_slots.failure(slot);
    if (!exception && state.result.transfer.isDone()) {
        m_tools.report.fileFetched();
        if (!state.result.committed)
            m_batch.add(partialPath(state.target), state.target, state.listed.length);
    } else if (!m_failure) {
        // Later failures are dropped: stop makes the other transfers end early as well, and their
        // results would hide the cause.
        m_failure = Failure{state.name, state.target, state.isPack, state.result.transfer, exception};
        stop();
    }
    // Cleared only after the batch and the failure record have used the names; an empty target
    // marks the slot as idle for inFlight.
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
    // Made after the drain and the commit, so no transfer of this pass is still running when the
    // marker is put down.
    if (failure.isPack)
        keepRefetchMarker(failure.target);
    failFetch(failure.name, failure.result);
}

bool PassFetches::inFlight(const QString &path) const
{
    const QString partial = partialPath(path);
    for (const Slot &state : m_state) {
        if (state.target.isEmpty())
            continue;
        const QString statePartial = partialPath(state.target);
        // Both names are compared with both of the slot's, so an entry listed under another file's
        // partial name is found too. Case is ignored, so two spellings of one path count as the
        // same file.
        for (const QString &mine : {path, partial}) {
            if (mine.compare(state.target, Qt::CaseInsensitive) == 0
                || mine.compare(statePartial, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}
