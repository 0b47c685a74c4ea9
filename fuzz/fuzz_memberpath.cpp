// Fuzzes the archive member path rule with arbitrary stored names. Property:
// whatever a zip member is called, the path it is written to stays inside the
// extraction folder on Linux and on Windows (backslashes and drive prefixes included).
#include "archive.h"

#include <QDir>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

[[noreturn]] void violated(const char *why, const QString &stored, const QString &relative)
{
    fprintf(stderr, "member path rule broken (%s): stored '%s' -> '%s'\n", why, qPrintable(stored),
            qPrintable(relative));
    abort();
}

void checkProperty(const QString &stored)
{
    const QString relative = safeMemberPath(stored);
    const QString base = QStringLiteral("/game/base");
    const QString target = memberTargetPath(base, stored);
    if (relative.isEmpty() != target.isEmpty())
        violated("skipped by one function only", stored, target);
    if (relative.isEmpty())
        return;  // the member is skipped
    if (relative.contains(u'\\'))
        violated("backslash left, a separator on Windows", stored, relative);
    if (relative.startsWith(u'/'))
        violated("absolute", stored, relative);
    for (const QString &component : relative.split(u'/')) {
        if (component.isEmpty() || component == u"." || component == u"..")
            violated("empty, '.' or '..' component", stored, relative);
    }
    // A later "C:" component is harmless: the target is always the folder plus
    // the relative path, never a path of its own.
    if (!target.startsWith(base + u'/') || QDir::cleanPath(target) != target)
        violated("joined path leaves the folder", stored, target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // Zip names are read as UTF-8; also try each byte as one Latin-1 character
    // so every separator and colon combination is reachable cheaply.
    checkProperty(QString::fromUtf8(bytes));
    checkProperty(QString::fromLatin1(bytes));
    return 0;
}
