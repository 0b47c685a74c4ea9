// The worker's side of the run summary: the hooks the passes call, and the
// line sent to the window. Worker thread only.
#include "downloader.h"

#include "checkrules.h"
#include "partialfile.h"

#include <QFile>
#include <QFileInfo>

#include <zip.h>

namespace {

// The members of the zip at path; 0 when it cannot be read (the unpack then
// fails with its own cause).
qint64 archiveMemberCount(const QString &path)
{
#ifdef _WIN32
    const QByteArray name = path.toUtf8();  // libzip takes UTF-8 names on Windows
#else
    const QByteArray name = QFile::encodeName(path);
#endif
    int error = 0;
    zip_t *archive = zip_open(name.constData(), ZIP_RDONLY, &error);
    if (!archive)
        return 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    zip_discard(archive);
    return count > 0 ? count : 0;
}

} // namespace

void Downloader::summaryPhase(RunPhase phase, const QString &item, qint64 count, qint64 bytes)
{
    {
        const std::lock_guard lock(m_progressMutex);
        m_summary.beginPhase(phase, item, count, bytes);
    }
    publishSummary(true);
}

void Downloader::summaryUnpack(const QString &fileName, const QString &archivePath)
{
    summaryPhase(RunPhase::Unpack, fileName, archiveMemberCount(archivePath));
}

void Downloader::summaryStep()
{
    {
        const std::lock_guard lock(m_progressMutex);
        m_summary.step();
    }
    publishSummary(false);
}

void Downloader::summaryNotice(const QString &notice)
{
    {
        const std::lock_guard lock(m_progressMutex);
        m_summary.setNotice(notice);
    }
    publishSummary(true);
}

void Downloader::summaryPackPass()
{
    // The same test the pass makes for each pack, made for all of them first.
    qint64 count = 0;
    qint64 bytes = 0;
    for (const QString &name : std::as_const(m_epkList)) {
        const QString localPath = m_run.basePath + name;
        if (mustFetchPack(QFileInfo::exists(localPath), m_defferedEpk.contains(name.toLower()),
                          QFileInfo::exists(partialPath(localPath)))) {
            ++count;
            bytes += m_listedPacks.value(name).length;
        }
    }
    summaryPhase(RunPhase::Packs, {}, count, bytes);
}

void Downloader::publishSummary(bool force)
{
    std::optional<QString> line;
    {
        const std::lock_guard lock(m_progressMutex);
        line = m_summary.text(m_progressClock.elapsed(), force);
    }
    if (line)
        emit updateSummary(*line);
}
