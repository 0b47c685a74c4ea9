// Fuzzes the archive member path rule with arbitrary stored names. Properties:
// whatever a zip member is called, the path it is written to stays inside the
// extraction folder on Linux and on Windows (backslashes and drive prefixes
// included); a member is refused exactly when the same path is refused as a
// list name or is the executable; and an accepted member is no file Windows
// would open for one of the launcher's own.
#include "archive.h"
#include "listname.h"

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

// The launcher's own files as Windows opens names, written out again here
// rather than taken from the rule under test.
bool isOwnFileOnWindows(const QString &relative)
{
    const QStringList components = relative.split(u'/');
    const auto windowsName = [](QString name) {
        name = name.left(name.indexOf(u':') < 0 ? name.size() : name.indexOf(u':'));
        while (name.endsWith(u'.') || name.endsWith(u' '))
            name.chop(1);
        return name.toLower();
    };
    for (const QString &component : components) {
        const QString name = windowsName(component);
        if (name.endsWith(QStringLiteral(".part")) || name.endsWith(QStringLiteral(".extracting")))
            return true;
    }
    static const QStringList topLevel{"pl.txt.timestamp", "updatepatcher.cmd", "patcher.lock", "main.zip", "pack.zip",
                                      "patcher.exe", "patcher.exe.skip", "patcher.log", "patcher.log.1"};
    return components.size() == 1 && topLevel.contains(windowsName(components.first()));
}

void checkRefusal(const QString &stored, const QString &relative)
{
    const QString own = QStringLiteral("patcher.exe");
    const bool refused = memberRefusal(relative, own).has_value();
    if (refused != (listedNameRefusal(relative, own) || ownExecutableRefusal(relative, own)))
        violated("member and list name rules disagree", stored, relative);
    if (refused)
        return;
    if (isOwnFileOnWindows(relative))
        violated("accepted one of the launcher's own files", stored, relative);
    for (const QChar c : relative) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || QStringView(u"<>:\"|?*\\").contains(c))
            violated("accepted a character Windows cannot hold or a separator", stored, relative);
    }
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
    checkRefusal(stored, relative);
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
