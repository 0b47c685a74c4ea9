#include "archivemember.h"

#include "listname.h"
#include "ownfiles.h"

namespace {

bool isDriveLetter(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

} // namespace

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
    return ownFileRefusal(relativePath, ownName, OwnFileUse::Member);
}

QStringList mainArchiveMarkers()
{
    return {QStringLiteral("BGM/xmas.mp3"), QStringLiteral("granny2.dll")};
}

QStringList packArchiveMarkers()
{
    return {QStringLiteral("pack/Zone.epk"), QStringLiteral("pack/PC.epk"), QStringLiteral("pack/pc2.epk")};
}
