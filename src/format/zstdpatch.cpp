#include "zstdpatch.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: the output buffer is the window
#include <zstd.h>

#include <QIODevice>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QString zstdProblem(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

struct CContextFree {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

} // namespace

int patchWindowLog(qint64 referenceLength, qint64 sourceLength)
{
    // As zstd --patch-from does: one more than the bits of the larger size.
    const qint64 larger = std::max<qint64>({referenceLength, sourceLength, 1});
    int bits = 0;
    while (bits < 62 && (qint64(1) << bits) < larger)
        ++bits;
    return std::clamp(bits + 1, int(ZSTD_WINDOWLOG_MIN), int(ZSTD_WINDOWLOG_MAX));
}

PatchDecoder::PatchDecoder(QByteArrayView reference, uchar *output, qint64 outputLength)
    : m_context(ZSTD_createDCtx()), m_output(output), m_outputLength(outputLength)
{
    ZSTD_DCtx *context = m_context;
    if (!context) {
        fail(QStringLiteral("cannot make a zstd decoder"));
        return;
    }
    // The window costs nothing: it is the output itself, so any window the
    // frame asks for is taken.
    size_t code = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
    if (!ZSTD_isError(code))
        code = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(code) && !reference.isEmpty())
        code = ZSTD_DCtx_refPrefix(context, reference.data(), size_t(reference.size()));
    if (ZSTD_isError(code))
        fail(zstdProblem(code));
}

PatchDecoder::~PatchDecoder()
{
    ZSTD_freeDCtx(m_context);
}

bool PatchDecoder::fail(const QString &problem)
{
    if (m_problem.isEmpty())
        m_problem = problem;
    return false;
}

bool PatchDecoder::feed(QByteArrayView chunk, const Decoded &decoded)
{
    if (!m_problem.isEmpty())
        return false;
    if (chunk.isEmpty())
        return true;
    if (m_frameEnded)
        return fail(QStringLiteral("bytes after the end of the frame"));
    ZSTD_DCtx *context = m_context;
    // The same buffer every call, only its position moving: what stableOutBuffer asks.
    ZSTD_outBuffer out{m_output, size_t(m_outputLength), size_t(m_written)};
    // A slice of the chunk per call, so that the output comes in short runs
    // however well the frame compresses: a few MiB per KiB for a patch of
    // near-identical files, 32 MiB at most (a KiB of blocks repeating a byte).
    constexpr qsizetype kSlice = 1024;
    for (qsizetype at = 0; at < chunk.size();) {
        ZSTD_inBuffer in{chunk.data() + at, size_t(std::min(kSlice, chunk.size() - at)), 0};
        const size_t before = out.pos;
        const size_t code = ZSTD_decompressStream(context, &out, &in);
        at += qsizetype(in.pos);
        m_written = qint64(out.pos);
        if (ZSTD_isError(code))
            return fail(zstdProblem(code));
        if (decoded && out.pos > before)
            decoded(qint64(before), m_written);
        if (code == 0) {
            m_frameEnded = true;
            if (at < chunk.size())
                return fail(QStringLiteral("bytes after the end of the frame"));
            break;
        }
        // The output is full and the frame wants to go on.
        if (out.pos == out.size && out.pos == before && in.pos < in.size)
            return fail(QStringLiteral("the frame decodes to more than %1 bytes").arg(m_outputLength));
    }
    return true;
}

bool PatchDecoder::isComplete() const
{
    return m_problem.isEmpty() && m_frameEnded && m_written == m_outputLength;
}

int patchLevelFor(int level, qint64 referenceSize)
{
    return referenceSize > kOptimalParserReach ? std::min(level, kLevelWithoutOptimalParser) : level;
}

std::optional<QString> encodePatch(QByteArrayView reference, QByteArrayView source, QIODevice &out,
                                   const PatchEncoding &encoding)
{
    const std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
    if (!context)
        return QStringLiteral("cannot make a zstd encoder");
    const auto set = [&](ZSTD_cParameter parameter, int value) {
        return ZSTD_CCtx_setParameter(context.get(), parameter, value);
    };
    for (const size_t code :
         {set(ZSTD_c_compressionLevel, patchLevelFor(encoding.level, reference.size())),
          set(ZSTD_c_checksumFlag, 1),
          set(ZSTD_c_windowLog, patchWindowLog(reference.size(), source.size())),
          set(ZSTD_c_enableLongDistanceMatching, 1),
          ZSTD_CCtx_setPledgedSrcSize(context.get(), quint64(source.size())),
          reference.isEmpty() ? size_t(0)
                              : ZSTD_CCtx_refPrefix(context.get(), reference.data(), size_t(reference.size()))}) {
        if (ZSTD_isError(code))
            return zstdProblem(code);
    }
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{source.data(), size_t(source.size()), 0};
    for (;;) {
        ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
        const size_t left = ZSTD_compressStream2(context.get(), &chunk, &in, ZSTD_e_end);
        if (ZSTD_isError(left))
            return zstdProblem(left);
        if (out.write(buffer.data(), qint64(chunk.pos)) != qint64(chunk.pos))
            return QStringLiteral("cannot write the patch: %1").arg(out.errorString());
        if (left == 0)
            return std::nullopt;
    }
}
