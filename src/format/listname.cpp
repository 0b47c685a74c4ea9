// The list name rule (declared in listname.h). The launcher and the
// `patchlist` tool both call it, so a list the tool writes is never refused by
// the launcher for a reason the operator was not told about.
#include "listname.h"

#include "ownfiles.h"

#include <QHash>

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

// Characters no Windows file name may hold; ":" past a drive prefix would
// name a stream of another file.
bool isWindowsReserved(QChar c)
{
    return QStringView(u"<>:\"|?*").contains(c);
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

// A name Windows may give a file beside its long name ("PROGRA~1" for
// "Program Files", "PLTXT~1.TIM" for "pl.txt.timestamp"): a stem of at most
// eight characters ending in "~" and digits, and at most one extension of at
// most three. Opened by that name Windows takes the long one, so the listed
// file could be any file of the folder, the launcher's own among them.
bool isShortNameAlias(QStringView component)
{
    const qsizetype dot = component.indexOf(u'.');
    const QStringView stem = dot < 0 ? component : component.first(dot);
    if (dot >= 0) {
        const QStringView extension = component.sliced(dot + 1);
        if (extension.isEmpty() || extension.size() > 3 || extension.contains(u'.'))
            return false;
    }
    const qsizetype tilde = stem.lastIndexOf(u'~');
    if (stem.size() > 8 || tilde < 0 || tilde == stem.size() - 1)
        return false;
    for (const QChar c : stem.sliced(tilde + 1)) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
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
    if (isShortNameAlias(component))
        return QStringLiteral("has a component shaped like a Windows short name (\"%1\"), which may open another "
                              "file of its folder").arg(component.toString());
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
        if (isWindowsReserved(c))
            return QStringLiteral("contains \"%1\", which Windows does not allow in file names").arg(c);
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

std::optional<QString> listedNameRefusal(const QString &name, const QString &ownName)
{
    if (std::optional<QString> refusal = listNameRefusal(name))
        return refusal;
    return ownFileRefusal(name, ownName, OwnFileUse::ListName);
}

QString foldedListName(const QString &name)
{
    return name.toCaseFolded();
}

std::vector<NameCollision> caseCollisions(const QStringList &names)
{
    std::vector<NameCollision> collisions;
    QHash<QString, qsizetype> first;  // folded name -> index of its first spelling
    for (qsizetype index = 0; index < names.size(); ++index) {
        const QString folded = foldedListName(names[index]);
        const auto earlier = first.constFind(folded);
        if (earlier == first.cend())
            first.insert(folded, index);
        // The list reader merges an exact repeat; only another spelling is a second file.
        else if (names[*earlier] != names[index])
            collisions.push_back({*earlier, index});
    }
    return collisions;
}
