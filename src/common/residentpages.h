// A pass over mapped files, such as a patch decoded into its mapped partial
// file with the mapped old file as its reference, touches every page once, and
// each stays in the process's resident set until the file is unmapped: a
// 1 GiB pack shows 2 GiB resident although the kernel could drop those pages
// at any time. Releasing the pages the pass left far behind keeps the resident
// set to a few MiB. The bytes stay in the page cache (a written page of a
// shared mapping is still written back to its file); a page touched again
// faults in from there, so what is released is a matter of speed, never of
// correctness.
//
// Linux: madvise(MADV_DONTNEED). Windows: VirtualUnlock, which takes pages out
// of the working set (modified ones go to the modified list, to be written).
// Elsewhere nothing is released. Any thread; one object per pass; nothing throws.
#pragma once

#include <QtGlobal>

#include <optional>
#include <vector>

struct ReleaseSpacing {
    qint64 step = qint64(4) << 20;  // release once the pass moved this far past the last release
    qint64 lag = qint64(4) << 20;   // and keep this much behind the pass's position resident
};

// Up to where a pass at position releases, having released up to releasedTo:
// nullopt while it has not moved a step further (the bound is a multiple of
// the step, so releases happen at the same places however the pass is cut).
std::optional<qint64> nextReleaseBound(qint64 position, qint64 releasedTo, const ReleaseSpacing &spacing);

// Takes the whole pages within [data, data + length) out of the resident set.
// Only for memory mapped shared from a file (QFile::map without
// MapPrivateOption): on Linux a private or anonymous page would lose its bytes.
void releaseMappedPages(const uchar *data, qint64 length);

// The regions one pass walks, each at the same position (a patch's output and
// its reference): advance(position) once the caller is done with what lies
// before position, and the pages far behind it are released in every region.
class ResidentPass
{
public:
    explicit ResidentPass(const ReleaseSpacing &spacing = {}) : m_spacing(spacing) {}
    // A mapped region, released from its start; a null or empty one is ignored.
    void addRegion(const uchar *data, qint64 length);
    void advance(qint64 position);
    qint64 releasedTo() const { return m_releasedTo; }

private:
    struct Region {
        const uchar *data;
        qint64 length;
    };
    ReleaseSpacing m_spacing;
    std::vector<Region> m_regions;
    qint64 m_releasedTo = 0;
};
