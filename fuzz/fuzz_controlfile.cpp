// Fuzzes the control file reader with arbitrary bytes from the network: it must
// either accept or throw UpdateError, never crash or touch memory it does not
// own. Beyond that, properties the delta fetch relies on:
// - an accepted file keeps the bounds its header promises (block size, hash
//   lengths, SHA-1) and holds exactly one record per block, and every stored
//   sum is read from inside that table;
// - an accepted file written again reads back to the same fields, and writing
//   that gives the same bytes again (nothing the reader kept is lost or changed
//   by the writer).
#include "controlfile.h"
#include "errors.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

[[noreturn]] void violated(const char *property, const QByteArray &detail)
{
    std::fprintf(stderr, "control file property broken (%s): %s\n", property, detail.left(200).constData());
    __builtin_trap();
}

std::optional<ControlFile> accepted(const QByteArray &bytes)
{
    try {
        return readControlFile(bytes);
    } catch (const UpdateError &) {
        return std::nullopt;  // a refused control file is a documented outcome
    }
}

bool sameFields(const ControlFile &a, const ControlFile &b)
{
    return a.version == b.version && a.filename == b.filename && a.mtime == b.mtime && a.blockSize == b.blockSize
        && a.length == b.length && a.hashLengths == b.hashLengths && a.urls == b.urls && a.sha1 == b.sha1
        && a.blockSums == b.blockSums;
}

void checkBounds(const ControlFile &control)
{
    const HashLengths &h = control.hashLengths;
    if (control.blockSize < 512 || control.blockSize > kMaxControlBlockSize
        || (control.blockSize & (control.blockSize - 1)) != 0)
        violated("block size is a power of two in bounds", QByteArray::number(control.blockSize));
    if (h.seqMatches < 1 || h.seqMatches > 2 || h.rsumBytes < 1 || h.rsumBytes > 4 || h.checksumBytes < 3
        || h.checksumBytes > 16)
        violated("hash lengths in bounds", QByteArray::number(h.rsumBytes));
    if (control.length <= 0 || control.blockSums.size() != control.blockCount() * control.recordBytes())
        violated("one record per block", QByteArray::number(control.length));
    if (control.sha1.size() != 40 || control.sha1 != control.sha1.toLower())
        violated("SHA-1 is 40 lower-case digits", control.sha1);
    // Every record is read as the matcher reads it; the address sanitizer
    // catches a read outside the table.
    const quint64 rsumLimit = quint64(1) << (8 * h.rsumBytes);
    for (qint64 block = 0; block < control.blockCount(); ++block) {
        if (control.storedRsum(block) >= rsumLimit)
            violated("a stored rolling sum has rsumBytes bytes", QByteArray::number(block));
        if (control.storedChecksum(block).size() != h.checksumBytes)
            violated("a stored checksum has checksumBytes bytes", QByteArray::number(block));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<ControlFile> control = accepted(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!control)
        return 0;
    checkBounds(*control);
    const QByteArray written = writeControlFile(*control);
    const std::optional<ControlFile> again = accepted(written);
    if (!again)
        violated("a control file written again is accepted", written);
    if (!sameFields(*control, *again))
        violated("a control file written again reads the same", written);
    if (writeControlFile(*again) != written)
        violated("writing is stable", written);
    return 0;
}
