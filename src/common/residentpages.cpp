#include "residentpages.h"

#include <algorithm>
#include <cstdint>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

quintptr pageSize()
{
#if defined(Q_OS_WIN)
    static const quintptr size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return quintptr(info.dwPageSize);
    }();
#elif defined(Q_OS_LINUX)
    static const quintptr size = quintptr(sysconf(_SC_PAGESIZE));
#else
    static const quintptr size = 4096;
#endif
    return size;
}

} // namespace

std::optional<qint64> nextReleaseBound(qint64 position, qint64 releasedTo, const ReleaseSpacing &spacing)
{
    if (spacing.step <= 0)
        return std::nullopt;
    const qint64 behind = position - std::max<qint64>(spacing.lag, 0);
    if (behind < releasedTo + spacing.step)
        return std::nullopt;
    return behind - behind % spacing.step;
}

void releaseMappedPages(const uchar *data, qint64 length)
{
    if (!data || length <= 0)
        return;
    // Whole pages only: the partial pages at either end are someone else's too.
    const quintptr page = pageSize();
    const quintptr start = (quintptr(data) + page - 1) / page * page;
    const quintptr end = (quintptr(data) + quintptr(length)) / page * page;
    if (end <= start)
        return;
#if defined(Q_OS_WIN)
    // Pages not locked leave the working set; the call then answers FALSE
    // with ERROR_NOT_LOCKED, which is what is wanted.
    VirtualUnlock(reinterpret_cast<void *>(start), SIZE_T(end - start));
#elif defined(Q_OS_LINUX)
    // A dirty page of a shared file mapping passes its dirty state on to the
    // page cache: the bytes are still written back.
    madvise(reinterpret_cast<void *>(start), size_t(end - start), MADV_DONTNEED);
#endif
}

void ResidentPass::addRegion(const uchar *data, qint64 length)
{
    if (data && length > 0)
        m_regions.push_back({data, length});
}

void ResidentPass::advance(qint64 position)
{
    const std::optional<qint64> bound = nextReleaseBound(position, m_releasedTo, m_spacing);
    if (!bound)
        return;
    // From each region's start, not from the last bound: pages behind it that
    // the pass touched again (a match far back) go as well.
    for (const Region &region : m_regions)
        releaseMappedPages(region.data, std::min(*bound, region.length));
    m_releasedTo = *bound;
}
