// The list name rule (declared in listname.h). The launcher and the
// `patchlist` tool both call it, so a list the tool writes is never refused by
// the launcher for a reason the operator was not told about.
#include "listname.h"

#include <QStringView>

namespace {

bool isSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// Windows opens the device, not a file, for these names whatever the folder,
// the case or the extension ("nul.txt", "Com1.tar.gz", "conout$.log");
// trailing spaces before the extension are ignored too. It also takes the
// superscript digits ¹ ² ³ as port numbers.
bool isDeviceName(QStringView component)
{
    QStringView stem = component.first(component.indexOf(u'.') < 0 ? component.size() : component.indexOf(u'.'));
    while (stem.endsWith(u' '))
        stem.chop(1);
    for (const char16_t *device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
        if (stem.compare(QStringView(device), Qt::CaseInsensitive) == 0)
            return true;
    }
    if (stem.size() != 4)
        return false;
    const QStringView prefix = stem.first(3);
    const bool isPort = prefix.compare(u"COM", Qt::CaseInsensitive) == 0
        || prefix.compare(u"LPT", Qt::CaseInsensitive) == 0;
    const char16_t digit = stem[3].unicode();
    return isPort && ((digit >= u'1' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2' || digit == u'\u00b3');
}

std::optional<QString> componentRefusal(QStringView component)
{
    if (component.isEmpty())
        return QStringLiteral("has an empty folder component (\"//\" or a separator at the end)");
    if (component == u"..")
        return QStringLiteral("has a \"..\" component, which leaves the game folder");
    if (component == u".")
        return QStringLiteral("has a \".\" component");
    if (component.endsWith(u'.') || component.endsWith(u' '))
        return QStringLiteral("has a component ending in \".\" or a space, which Windows drops (\"%1\")")
            .arg(component.toString());
    if (isDeviceName(component))
        return QStringLiteral("has a Windows device name as a component (\"%1\")").arg(component.toString());
    return std::nullopt;
}

} // namespace

std::optional<QString> listNameRefusal(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (isSeparator(name[0]))
        return QStringLiteral("begins with \"/\" or \"\\\" (an absolute path)");
    const bool driveLetter = name.size() >= 2 && name[1] == u':'
        && ((name[0] >= u'a' && name[0] <= u'z') || (name[0] >= u'A' && name[0] <= u'Z'));
    if (driveLetter)
        return QStringLiteral("begins with a drive prefix");
    for (const QChar c : name) {
        if (isControl(c))
            return QStringLiteral("contains the control character U+%1")
                .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0'));
    }
    const QStringView all(name);
    qsizetype start = 0;
    while (start <= all.size()) {
        qsizetype end = start;
        while (end < all.size() && !isSeparator(all[end]))
            ++end;
        if (std::optional<QString> refusal = componentRefusal(all.sliced(start, end - start)))
            return refusal;
        start = end + 1;
    }
    return std::nullopt;
}

bool isValidListName(const QString &name)
{
    return !listNameRefusal(name);
}

QString printableListName(const QString &name)
{
    QString printable;
    for (const QChar c : name) {
        if (isControl(c))
            printable += QStringLiteral("\\u%1").arg(QString::number(c.unicode(), 16).rightJustified(4, u'0'));
        else
            printable += c;
    }
    return printable;
}
