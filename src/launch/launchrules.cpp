#include "launchrules.h"

#include "state.h"

bool packDigestsMatch(const std::map<QString, Digest> &local, const std::map<QString, Digest> &remote)
{
    for (const QString &key : guardedPackKeys()) {
        const auto mine = local.find(key);
        const auto listed = remote.find(key);
        if (mine == local.end() || listed == remote.end() || mine->second != listed->second)
            return false;
    }
    return true;
}

QStringList packsToFetchAgain(const std::map<QString, Digest> &local, const std::map<QString, Digest> &remote)
{
    QStringList packs;
    for (const QString &key : guardedPackKeys()) {
        if (!key.endsWith(QStringLiteral(".epk")))
            continue;
        const auto listed = remote.find(key);
        if (listed == remote.end() || !listed->second || listed->second->isEmpty())
            continue;
        const auto mine = local.find(key);
        if (mine == local.end() || mine->second != listed->second)
            packs << key;
    }
    return packs;
}

QString digestPairsText(const std::map<QString, Digest> &table)
{
    QStringList pairs;
    for (const QString &key : guardedPackKeys()) {
        const auto found = table.find(key);
        const bool present = found != table.end() && found->second.has_value();
        pairs << key + u'=' + (present ? *found->second : QString::fromLatin1(absentDigestText));
    }
    return pairs.join(u' ');
}

QString serialHex(std::uint32_t serial)
{
    return QString::number(serial, 16);
}

LaunchCommand launchCommand(const QString &programPath, bool forWindows)
{
    if (forWindows)
        return {programPath, {}};
    return {QStringLiteral("wine"), {programPath}};
}

QString updateScriptCommandLine(const QString &systemFolder)
{
    QString folder = systemFolder;
    if (!folder.endsWith(u'\\'))
        folder += u'\\';
    // Quoted, so a system folder with spaces stays one argument.
    return QStringLiteral("\"%1cmd.exe\" /c %2").arg(folder, batchFile);
}
