#include "patchlist.h"

#include "errors.h"

// Placeholder until the reader lands.
PatchList PatchList::read(const QByteArray &)
{
    throw UpdateError(std::string("patch list reader not built yet"));
}

bool PatchList::hasSection(const QString &) const
{
    return false;
}

Section PatchList::section(const QString &name) const
{
    throw UpdateError(QStringLiteral("no section [%1]").arg(name));
}

QString sectionValue(const Section &, const QString &key)
{
    throw UpdateError(QStringLiteral("no key %1").arg(key));
}

FileValue splitEntryValue(const QString &)
{
    return {};
}

bool isValidListName(const QString &)
{
    return false;
}
