// zstd frames the update server offers instead of a whole client file: a
// patch, made with the old file as the reference ("patch-from": the old bytes
// are the frame's prefix), or a compressed copy, made without one. The
// `patchlist` tool writes them, the launcher decodes them as they arrive.
// Frames are interchangeable with those of `zstd --patch-from` and `zstd`.
//
// Any thread; one object per file. Nothing here throws but std::bad_alloc:
// problems come back as text.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QIODevice;
struct ZSTD_DCtx_s;

// Decodes one frame into a fixed output buffer of exactly the expected length
// (a mapped partial file), with the reference (a mapped old file, or nothing)
// as its prefix. The output buffer is the decoder's window: no copy of it and
// no window buffer of its own is held, so a multi-GB file costs the decoder
// a few hundred KB of memory.
class PatchDecoder
{
public:
    PatchDecoder(QByteArrayView reference, uchar *output, qint64 outputLength);
    ~PatchDecoder();
    PatchDecoder(const PatchDecoder &) = delete;
    PatchDecoder &operator=(const PatchDecoder &) = delete;

    // Receives each run of output as it is decoded, output[from, to), before
    // feed() returns: a patch between near-identical files makes megabytes of
    // a few bytes of frame, and a caller that digests them and releases the
    // mapped pages behind them (residentpages.h) sees them in small runs.
    using Decoded = std::function<void(qint64 from, qint64 to)>;
    // Decodes chunk. False once the frame is damaged, would write past the
    // output, or has bytes after its end; problem() says why.
    bool feed(QByteArrayView chunk, const Decoded &decoded = {});
    // The frame ended and filled the output exactly.
    bool isComplete() const;
    // Output written so far: output[0, written()).
    qint64 written() const { return m_written; }
    QString problem() const { return m_problem; }

private:
    bool fail(const QString &problem);

    ZSTD_DCtx_s *m_context = nullptr;
    uchar *m_output;
    qint64 m_outputLength;
    qint64 m_written = 0;
    bool m_frameEnded = false;
    QString m_problem;
};

// How patches are encoded. Level 19 with long-distance matching finds the old
// file's bytes wherever they moved; the window covers the larger of the two files.
struct PatchEncoding {
    int level = 19;
};

// The level a patch from a reference of referenceSize bytes is encoded at when
// level is asked for. zstd's optimal parsers (levels 16 to 22), single-threaded,
// lose the long-distance matches into a reference of more than a few tens of
// MiB. Measured on random packs with a few changed 4 KiB records: at 32 MiB
// level 19 made 35,688 bytes and level 15 36,445; at 64 MiB 209,187 against
// 40,021; at 256 MiB 22,361,137 against 205,272 (16 to 18: 7,145,473). Past
// kOptimalParserReach the level is capped at 15, the highest without them.
inline constexpr qint64 kOptimalParserReach = 32 * 1024 * 1024;
inline constexpr int kLevelWithoutOptimalParser = 15;
int patchLevelFor(int level, qint64 referenceSize);

// Encodes source (the new file's bytes) as one frame, with reference (the old
// file's bytes; empty: none, a compressed copy) as its prefix, into out.
// Returns the problem, or nullopt when the frame was written whole.
std::optional<QString> encodePatch(QByteArrayView reference, QByteArrayView source, QIODevice &out,
                                   const PatchEncoding &encoding = {});

// The window log a frame over source with reference needs: enough to reach
// from the end of the new file back to the start of the reference.
int patchWindowLog(qint64 referenceLength, qint64 sourceLength);
