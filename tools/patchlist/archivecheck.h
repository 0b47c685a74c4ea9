// The check of a base archive before it is listed: a launcher that downloads
// it must be able to open it, unpack every member and then find the archive's
// marker files, or every start of a new installation fails or fetches it again.
// Reads the zip's directory only (no member is inflated). Any thread; nothing
// here throws.
#pragma once

#include <QString>
#include <QStringList>

// The launcher's executable as this project builds it, for Windows and Linux:
// what an archive may not hold unless the operator names another.
inline QStringList defaultLauncherNames()
{
    return {QStringLiteral("patcher.exe"), QStringLiteral("patcher")};
}

// Why the zip at zipPath cannot serve as a base archive, one line each and
// empty when it can: not a zip, a member whose name the launcher refuses
// (memberRefusal; a top-level "<name>.skip" counts as a skip marker when
// <name> is one of topLevelNames, any case), a member stored with another
// compression than stored or deflated or encrypted, a marker that is not a
// file member (its path exactly, as safeMemberPath gives it), a member at the
// top named like one of launcherNames (ownExecutableRefusal).
QStringList archiveProblems(const QString &zipPath, const QStringList &markers, const QStringList &topLevelNames,
                            const QStringList &launcherNames = defaultLauncherNames());
