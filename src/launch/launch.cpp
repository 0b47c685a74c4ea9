#include "launch.h"

#include "diagnostics.h"
#include "errors.h"
#include "host.h"
#include "insidefolder.h"
#include "launchrules.h"
#include "partialfile.h"
#include "platform.h"
#include "state.h"
#include "sum.h"

#include <QDir>
#include <QFile>

#include <iostream>

namespace {

void startThroughHost(const QString &programPath)
{
    startDetachedCommand(launchCommand(programPath, hostIsWindows), QDir::currentPath());
}

// Creates or truncates batchFile and writes bytes to it. Throws UpdateError.
void writeUpdateScript(const QByteArray &bytes)
{
    QFile file(batchFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(batchFile, file.errorString()));
    file.close();
}

} // namespace

std::map<QString, Digest> localPackDigests(const QString &basePath)
{
    std::map<QString, Digest> digests;
    for (const QString &key : guardedPackKeys())
        digests.emplace(key, md5sum(basePath + QStringLiteral("pack/") + key));
    return digests;
}

void run_Game()
{
    const std::map<QString, Digest> localMD5s = localPackDigests(saveBasePATH);
    debugLine(QStringLiteral("local\t") + digestPairsText(localMD5s));
    debugLine(QStringLiteral("remote\t") + digestPairsText(remoteMD5s));
    if (!packDigestsMatch(localMD5s, remoteMD5s)) {
        debugLine(QStringLiteral("MD5s don't match"));
        // The next start's pack pass fetches a pack with a partial file, so a
        // damaged pack of the right length no longer blocks Start for good.
        for (const QString &key : packsToFetchAgain(localMD5s, remoteMD5s)) {
            const QString pack = QStringLiteral("pack/") + key;
            // Not through a "pack" leading out of the game folder; the next run refuses that pack there anyway.
            if (const std::optional<QString> refusal = fileOutsideRefusal(saveBasePATH, pack))
                std::cerr << "not marking " << qPrintable(pack) << " to fetch again: " << qPrintable(*refusal) << std::endl;
            else
                ensurePartialFile(saveBasePATH + pack);
        }
        return;
    }

    debugLine(QStringLiteral("running ostridclient.bin"));
    // Set in our own environment, so a later configuration tool sees them too.
    qputenv("vftmfzr", launchToken.toUtf8());
    qputenv("vftmfzs", serialHex(volumeSerialOfC()).toUtf8());
    startThroughHost(saveBasePATH + QStringLiteral("ostridclient.bin"));
}

void run_Config_exe()
{
    debugLine(QStringLiteral("running config.exe"));
    startThroughHost(saveBasePATH + QStringLiteral("config.exe"));
}

int exitAfterEventLoop(FolderLock &folderLock)
{
    if (!selfUpdate)
        return 0;
    try {
        // Written only now that the player has answered the message, so it
        // does not sit in the folder meanwhile. A script that cannot be
        // written fails like one that cannot be started: the old executable
        // stays in place, and the next start fetches the new image again.
        // Elsewhere a running executable can be renamed over: the launcher
        // swaps itself and starts the new image, which needs no script.
        if (!hostIsWindows) {
            const QString exePath = saveBasePATH + myself;
            replaceOwnImage(exePath);
            debugLine(QStringLiteral("running ") + myself);
            folderLock.release();
            startDetachedCommand({exePath, {}}, QDir::currentPath());
            return 0;
        }
        writeUpdateScript(pendingUpdateScript);
        debugLine(QStringLiteral("running updatepatcher.cmd"));
        folderLock.release();
        startUpdateScript(QDir::currentPath());
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
