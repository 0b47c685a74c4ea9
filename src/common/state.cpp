#include "state.h"

#include "buildconfig.h"

#include <array>

QString baseUpdateURL = QStringLiteral(PATCHER_UPDATE_URL);
QString saveBasePATH;
QString myself;
std::atomic<bool> selfUpdate{false};
QByteArray pendingUpdateScript;
std::map<QString, Digest> remoteMD5s = initialRemoteMD5s();
const QString batchFile = QStringLiteral("updatepatcher.cmd");
const QString launchToken = QStringLiteral(PATCHER_LAUNCH_TOKEN);
const QString listPublicKey = QStringLiteral(PATCHER_LIST_PUBLIC_KEY);
const qint64 listMinTimestamp = PATCHER_LIST_MIN_TIMESTAMP;

const std::array<QString, 6> &guardedPackKeys()
{
    static const std::array<QString, 6> keys{
        QStringLiteral("locale_ro.eix"), QStringLiteral("locale_ro.epk"),
        QStringLiteral("uiscript.eix"),  QStringLiteral("uiscript.epk"),
        QStringLiteral("root.eix"),      QStringLiteral("root.epk"),
    };
    return keys;
}

std::map<QString, Digest> initialRemoteMD5s()
{
    std::map<QString, Digest> table;
    for (const QString &key : guardedPackKeys())
        table.emplace(key, QString());
    return table;
}
