// Fuzzes the patch-list reader with arbitrary bytes from the network: reading,
// taking every section, splitting every [Files] value and judging every key
// must either succeed or throw UpdateError; never crash, hang or touch memory
// it does not own.
#include "errors.h"
#include "patchlist.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

// Section names worth taking: the three the worker uses, the defaults, and
// every "[name]" header the input itself opens.
QStringList sectionNames(const QByteArray &bytes)
{
    QStringList names{QStringLiteral("Main"), QStringLiteral("Pack"), QStringLiteral("Files"),
                      QStringLiteral("DEFAULT")};
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype close = line.indexOf(']');
        if (line.startsWith('[') && close > 1)
            names.append(QString::fromUtf8(line.mid(1, close - 1)));
    }
    return names;
}

void exercise(const PatchList &list, const QString &name)
{
    if (!list.hasSection(name))
        return;
    const Section section = list.section(name);
    for (const SectionEntry &entry : section) {
        const FileValue value = splitEntryValue(entry.value);
        if (value.digest && *value.digest != value.digest->toLower())
            __builtin_trap();  // digests are always handed on in lower case
        isValidListName(entry.key);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const PatchList list = PatchList::read(bytes);
        for (const QString &name : sectionNames(bytes)) {
            try {
                exercise(list, name);
            } catch (const UpdateError &) {
                // a failed expansion is a documented outcome of one section
            }
        }
    } catch (const UpdateError &) {
        // a malformed list is a documented outcome
    }
    return 0;
}
