#include "archivemember.h"

#include "listname.h"
#include "listsignature.h"
#include "runlog.h"
#include "state.h"

namespace {

bool isDriveLetter(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The file Windows opens for a path component: the name before a ":" stream
// suffix ("a::$DATA" is a's own content), without the trailing dots and
// spaces it drops.
QStringView windowsFileName(QStringView component)
{
    const qsizetype colon = component.indexOf(u':');
    QStringView name = colon < 0 ? component : component.first(colon);
    while (name.endsWith(u'.') || name.endsWith(u' '))
        name.chop(1);
    return name;
}

// Files the launcher itself writes, reads or deletes in the game folder: a
// member in their place would steer it (a signing time far ahead, a skip
// marker that refuses every update) or be deleted under the player.
std::optional<QString> ownFileRefusal(const QString &relativePath, const QString &ownName)
{
    const QStringList components = relativePath.split(u'/');
    for (const QString &component : components) {
        const QStringView name = windowsFileName(component);
        if (name.endsWith(u".part", Qt::CaseInsensitive))
            return QStringLiteral("ends in \".part\", which the launcher keeps for unfinished downloads");
        if (name.endsWith(u".extracting", Qt::CaseInsensitive))
            return QStringLiteral("ends in \".extracting\", which the launcher keeps for members being unpacked");
    }
    if (components.size() != 1)
        return std::nullopt;
    // Windows matches names in any case: "PL.TXT.TIMESTAMP" is the same file.
    const QStringView name = windowsFileName(components.first());
    const auto isNamed = [&](QStringView own) { return name.compare(own, Qt::CaseInsensitive) == 0; };
    if (isNamed(QString::fromLatin1(kAcceptedTimestampFile)))
        return QStringLiteral("is the launcher's record of the newest list signing time it accepted");
    if (isNamed(batchFile))
        return QStringLiteral("is the launcher's self-update script");
    if (std::optional<QString> refusal = ownExecutableRefusal(relativePath, ownName))
        return refusal;
    if (!ownName.isEmpty() && isNamed(ownName + QStringLiteral(".skip")))
        return QStringLiteral("is the launcher's skip marker for its own executable");
    if (!ownName.isEmpty() && (isNamed(logFileName(ownName)) || isNamed(logFileName(ownName) + QStringLiteral(".1"))))
        return QStringLiteral("is the launcher's log file");
    return std::nullopt;
}

} // namespace

std::optional<QString> ownExecutableRefusal(const QString &relativePath, const QString &exeName)
{
    if (exeName.isEmpty() || relativePath.contains(u'/'))
        return std::nullopt;
    if (windowsFileName(relativePath).compare(windowsFileName(exeName), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return QStringLiteral("is the launcher's own executable, which only its self-update replaces");
}

QString safeMemberPath(const QString &storedName)
{
    QString name = storedName;
    name.replace(u'\\', u'/');
    if (name.size() >= 2 && name.at(1) == u':' && isDriveLetter(name.at(0)))
        name.remove(0, 2);
    QStringList kept;
    for (const QString &part : name.split(u'/')) {
        if (!part.isEmpty() && part != u"." && part != u"..")
            kept.append(part);
    }
    return kept.join(u'/');
}

std::optional<QString> memberRefusal(const QString &relativePath, const QString &ownName)
{
    if (std::optional<QString> refusal = listNameRefusal(relativePath))
        return refusal;
    return ownFileRefusal(relativePath, ownName);
}

QStringList mainArchiveMarkers()
{
    return {QStringLiteral("BGM/xmas.mp3"), QStringLiteral("granny2.dll")};
}

QStringList packArchiveMarkers()
{
    return {QStringLiteral("pack/Zone.epk"), QStringLiteral("pack/PC.epk"), QStringLiteral("pack/pc2.epk")};
}
