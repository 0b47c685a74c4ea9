#include "runsummary.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

// Samples closer together than this replace each other: libcurl reports
// thousands of times a second on a fast line.
constexpr qint64 kSampleSpacingMs = 100;

const QString kSeparator = QStringLiteral(" \u00b7 ");

QString phaseLabel(const RunProgress &progress)
{
    switch (progress.phase) {
    case RunPhase::List:
        return QStringLiteral("Lista de fisiere");
    case RunPhase::ArchiveDownload:
        return QStringLiteral("Descarcare ") + progress.item;
    case RunPhase::Unpack:
        return QStringLiteral("Dezarhivare ") + progress.item;
    case RunPhase::Verify:
        return QStringLiteral("Verificare completa");
    case RunPhase::Check:
        return QStringLiteral("Verificare fisiere");
    case RunPhase::Packs:
        return QStringLiteral("Faza 2");
    case RunPhase::Done:
        return QStringLiteral("Gata");
    }
    return {};
}

QString countNoun(RunPhase phase)
{
    return phase == RunPhase::Packs ? QStringLiteral("pachete") : QStringLiteral("fisiere");
}

} // namespace

void TransferRate::add(qint64 nowMs, qint64 totalBytes)
{
    if (m_samples.size() >= 2 && nowMs - m_samples.back().ms < kSampleSpacingMs)
        m_samples.back().bytes = totalBytes;
    else
        m_samples.push_back({nowMs, totalBytes});
    while (m_samples.size() >= 2 && m_samples[1].ms <= nowMs - kWindowMs)
        m_samples.pop_front();
}

std::optional<double> TransferRate::bytesPerSecond(qint64 nowMs) const
{
    if (m_samples.empty())
        return std::nullopt;
    // The base is the last sample at or before the window's start: the bytes
    // after it came within the window, also when no report came for a while.
    Sample base = m_samples.front();
    for (const Sample &sample : m_samples) {
        if (sample.ms > nowMs - kWindowMs)
            break;
        base = sample;
    }
    const qint64 span = nowMs - base.ms;
    if (span < kMinimumSpanMs)
        return std::nullopt;
    return double(m_samples.back().bytes - base.bytes) * 1000.0 / double(span);
}

QString readableBytes(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(std::max<qint64>(bytes, 0));
    static const char *const units[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = double(bytes);
    for (const char *unit : units) {
        value /= 1000;
        // The unit is chosen after rounding, so 999.96 kB reads "1.0 MB", not "1000 kB".
        const double tenths = std::round(value * 10) / 10;
        if (tenths < 10)
            return QStringLiteral("%1 %2").arg(QString::number(tenths, 'f', 1), QLatin1String(unit));
        const double whole = std::round(value);
        if (whole < 1000 || unit == units[std::size(units) - 1])
            return QStringLiteral("%1 %2").arg(qint64(whole)).arg(QLatin1String(unit));
    }
    return {};
}

QString readableTimeLeft(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("~%1 s").arg(std::max<qint64>(seconds, 1));
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return QStringLiteral("~%1 min").arg(minutes);
    const qint64 hours = minutes / 60;
    if (minutes % 60 == 0)
        return QStringLiteral("~%1 h").arg(hours);
    return QStringLiteral("~%1 h %2 min").arg(hours).arg(minutes % 60);
}

QString summaryText(const RunProgress &progress, std::optional<double> bytesPerSecond)
{
    QStringList parts{phaseLabel(progress)};
    if (progress.total > 0)
        parts << QStringLiteral("%1 / %2 %3").arg(progress.done).arg(progress.total).arg(countNoun(progress.phase));
    if (progress.showsBytes) {
        parts << (progress.bytesTotal > 0
                      ? readableBytes(progress.bytesDone) + QStringLiteral(" / ") + readableBytes(progress.bytesTotal)
                      : readableBytes(progress.bytesDone));
    }
    if (progress.stopped) {
        parts << QStringLiteral("oprit");
    } else if (progress.showsBytes && bytesPerSecond) {
        const double rate = std::max(*bytesPerSecond, 0.0);
        parts << readableBytes(qint64(std::llround(rate))) + QStringLiteral("/s");
        const qint64 left = progress.bytesTotal - progress.bytesDone;
        if (rate >= 1 && progress.bytesTotal > 0 && left > 0)
            parts << readableTimeLeft(qint64(std::ceil(double(left) / rate)));
    }
    if (!progress.plan.isEmpty())
        parts << progress.plan;
    // A notice of the run's last moments (a retry) is stale once the run failed.
    if (!progress.cause.isEmpty())
        parts << progress.cause;
    else if (!progress.notice.isEmpty())
        parts << progress.notice;
    return parts.join(kSeparator);
}

QString repairPlanText(qint64 files, qint64 bytes)
{
    if (files <= 0)
        return QStringLiteral("Nimic de reparat");
    return QStringLiteral("De reparat: %1 fisiere, %2").arg(files).arg(readableBytes(bytes));
}

QString retryNotice(const QString &announcement)
{
    // Plain string work, no regular expression: this runs on the transfers'
    // own threads, and in the MinGW build a regular expression's per-thread
    // match stack crashes such a thread as it ends.
    const QLatin1String head("retrying ");
    if (!announcement.startsWith(head))
        return announcement;
    const qsizetype urlEnd = announcement.indexOf(u' ', head.size());
    if (urlEnd < 0 || !QStringView(announcement).sliced(urlEnd).startsWith(QLatin1String(" in ")))
        return announcement;
    const QStringView url = QStringView(announcement).sliced(head.size(), urlEnd - head.size());
    const qsizetype slash = url.lastIndexOf(u'/');
    if (slash < 0 || slash == url.size() - 1)
        return announcement;
    QString notice = head;
    notice += url.sliced(slash + 1);
    notice += QStringView(announcement).sliced(urlEnd);
    return notice;
}

void RunSummary::beginPhase(RunPhase phase, const QString &item, qint64 count, qint64 bytes)
{
    const QString plan = phase == RunPhase::Done ? QString() : m_progress.plan;
    m_progress = RunProgress{};
    m_progress.plan = plan;
    if (phase == RunPhase::Verify)
        m_verifyRate = TransferRate();
    m_progress.phase = phase;
    m_progress.item = item;
    m_progress.total = count;
    m_progress.showsBytes = bytes > 0;
    m_progress.bytesTotal = bytes;
    m_files.clear();
    if (count == 0 && bytes > 0)
        m_files[0] = {bytes, 0, 0};
    m_filesBytesDone = 0;
}

void RunSummary::step()
{
    ++m_progress.done;
    // Most entries are only tested: the last fetched file's bytes go, unless
    // files are still arriving.
    if (m_progress.phase == RunPhase::Check && m_files.empty())
        m_progress.showsBytes = false;
}

bool RunSummary::hasPhaseTotal() const
{
    return m_progress.phase == RunPhase::Packs || m_progress.phase == RunPhase::ArchiveDownload;
}

void RunSummary::beginFile(qint64 length, int slot)
{
    // The file before this one in the same slot is done.
    endFile(slot);
    m_files[slot] = {length, 0, 0};
    m_progress.showsBytes = true;
    updateBytes();
}

void RunSummary::endFile(int slot)
{
    const auto file = m_files.find(slot);
    if (file == m_files.end())
        return;
    if (hasPhaseTotal())
        m_filesBytesDone += file->second.length;
    const bool last = m_files.size() == 1;
    m_files.erase(file);
    // The check pass keeps showing the last file's figures until its next entry.
    if (!last || hasPhaseTotal())
        updateBytes();
}

void RunSummary::updateBytes()
{
    qint64 done = 0;
    qint64 lengths = 0;
    for (const auto &[slot, file] : m_files) {
        done += file.done;
        lengths += file.length;
    }
    if (hasPhaseTotal()) {
        m_progress.bytesDone = std::min(m_filesBytesDone + done, m_progress.bytesTotal);
    } else {
        // The check pass cannot know its total: the files in flight are the figures.
        m_progress.bytesDone = done;
        m_progress.bytesTotal = lengths;
    }
}

void RunSummary::transferProgress(qint64 nowMs, qint64 received, qint64 total, int slot)
{
    const auto found = m_files.find(slot);
    InFlight unannounced{0, m_unannouncedNow, 0};
    InFlight &file = found != m_files.end() ? found->second : unannounced;
    if (received < file.transferNow)  // another transfer of the same file: a retry, a delta's next range
        file.transferNow = 0;
    if (received > file.transferNow) {
        m_progress.notice.clear();
        m_progress.plan.clear();
    }
    m_received += received - file.transferNow;
    file.transferNow = received;
    m_rate.add(nowMs, m_received);

    if (found == m_files.end()) {
        // A transfer no pass announced: its own figures.
        m_unannouncedNow = received;
        m_progress.showsBytes = true;
        m_progress.bytesDone = received;
        m_progress.bytesTotal = total;
        return;
    }
    // A resumed transfer's total is what is left of the file: the bytes
    // before it are on disk already.
    const qint64 length = file.length;
    const qint64 fileDone = total > 0 && total <= length ? length - total + received : received;
    file.done = std::clamp<qint64>(fileDone, 0, length);
    updateBytes();
}

void RunSummary::verifyProgress(qint64 nowMs, qint64 files, qint64 bytes)
{
    m_progress.done = files;
    m_progress.bytesDone = std::clamp<qint64>(bytes, 0, m_progress.bytesTotal);
    m_verifyRate.add(nowMs, bytes);
}

void RunSummary::planRepair(qint64 files, qint64 bytes)
{
    m_progress.plan = repairPlanText(files, bytes);
}

void RunSummary::setNotice(const QString &notice)
{
    m_progress.notice = notice;
}

void RunSummary::fail(const QString &cause)
{
    m_progress.cause = cause;
}

void RunSummary::stop()
{
    m_progress.stopped = m_progress.phase != RunPhase::Done;
    m_progress.plan.clear();
}

std::optional<QString> RunSummary::text(qint64 nowMs, bool force)
{
    if (!force && m_shownMs && nowMs - *m_shownMs < kIntervalMs)
        return std::nullopt;
    const TransferRate &rate = m_progress.phase == RunPhase::Verify ? m_verifyRate : m_rate;
    QString line = summaryText(m_progress, rate.bytesPerSecond(nowMs));
    if (line == m_shown)
        return std::nullopt;
    m_shown = line;
    m_shownMs = nowMs;
    return line;
}
