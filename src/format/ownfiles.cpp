/*
 * Decides whether a relative path would land on a file the launcher keeps for itself, answering
 * with a reason phrased to follow the path, or nullopt. ownFileRefusal tests the components for
 * reserved endings, then passes a path without folders on to the fixed names and those built from
 * ownName. ownExecutableRefusal is the step for members and can also be called alone. Both compare
 * names reduced by windowsFileName.
 */
#include "ownfiles.h"

#include "listsignature.h"
#include "runlog.h"
#include "state.h"

#include <QStringList>
#include <QStringView>

#include <vector>

namespace {

// The file Windows opens for a path component: the name before a ":" stream
// suffix ("a::$DATA" is a's own content), without the trailing dots and
// spaces it drops.
QStringView windowsFileName(QStringView component)
{
    // The suffix goes first because trimming works from the end: "main.zip. ::$DATA" becomes
    // "main.zip. ", then "main.zip".
    const qsizetype colon = component.indexOf(u':');
    QStringView name = colon < 0 ? component : component.first(colon);
    while (name.endsWith(u'.') || name.endsWith(u' '))
        name.chop(1);
    return name;
}

// The files at the top of the folder whose names do not depend on the
// executable's, with why each is the launcher's.
struct FixedOwnFile {
    QString name;
    const char *why;
};

const std::vector<FixedOwnFile> &fixedOwnFiles()
{
    // Built once, on the first call; C++ makes that initialisation safe when several threads
    // arrive together.
    static const std::vector<FixedOwnFile> files{
        {QString::fromLatin1(kAcceptedTimestampFile), "is the launcher's record of the newest list signing time it accepted"},
        {batchFile, "is the launcher's self-update script"},
        {QString::fromLatin1(kLockFileName), "is the lock a running launcher holds"},
        {QStringLiteral("main.zip"), "is the main base archive the launcher downloads and deletes"},
        {QStringLiteral("pack.zip"), "is the pack base archive the launcher downloads and deletes"},
    };
    return files;
}

std::optional<QString> topLevelRefusal(QStringView name, const QString &relativePath, const QString &ownName,
                                       OwnFileUse use)
{
    // Windows matches names in any case: "PL.TXT.TIMESTAMP" is the same file.
    const auto isNamed = [&](QStringView own) { return name.compare(own, Qt::CaseInsensitive) == 0; };
    for (const FixedOwnFile &file : fixedOwnFiles()) {
        if (isNamed(file.name))
            return QString::fromLatin1(file.why);
    }
    // With an empty ownName the test below would refuse a file called just ".skip".
    if (ownName.isEmpty())
        return std::nullopt;
    // A list entry skips only this test; the skip marker and log names below are refused for both
    // uses.
    if (use == OwnFileUse::Member) {
        if (std::optional<QString> refusal = ownExecutableRefusal(relativePath, ownName))
            return refusal;
    }
    if (isNamed(ownName + QStringLiteral(".skip")))
        return QStringLiteral("is the launcher's skip marker for its own executable");
    if (isNamed(logFileName(ownName)) || isNamed(logFileName(ownName) + QStringLiteral(".1")))
        return QStringLiteral("is the launcher's log file");
    return std::nullopt;
}

} // namespace

std::optional<QString> ownFileRefusal(const QString &relativePath, const QString &ownName, OwnFileUse use)
{
    const QStringList components = relativePath.split(u'/');
    // Folders count too: "data/x.part/a.txt" is refused for its middle component.
    for (const QString &component : components) {
        const QStringView name = windowsFileName(component);
        if (name.endsWith(u".part", Qt::CaseInsensitive))
            return QStringLiteral("ends in \".part\", which the launcher keeps for unfinished downloads");
        if (name.endsWith(u".extracting", Qt::CaseInsensitive))
            return QStringLiteral("ends in \".extracting\", which the launcher keeps for members being unpacked");
    }
    // "data/main.zip" has two components and passes. An empty path still splits into one empty
    // component, so first() below is valid.
    if (components.size() != 1)
        return std::nullopt;
    return topLevelRefusal(windowsFileName(components.first()), relativePath, ownName, use);
}

std::optional<QString> ownExecutableRefusal(const QString &relativePath, const QString &exeName)
{
    // Without the empty check, a path such as "..." would reduce to nothing and match an empty
    // exeName.
    if (exeName.isEmpty() || relativePath.contains(u'/'))
        return std::nullopt;
    if (windowsFileName(relativePath).compare(windowsFileName(exeName), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return QStringLiteral("is the launcher's own executable, which only its self-update replaces");
}
