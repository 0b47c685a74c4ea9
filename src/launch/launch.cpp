#include "launch.h"

#include "diagnostics.h"
#include "host.h"
#include "launchrules.h"
#include "partialfile.h"
#include "platform.h"
#include "sum.h"

#include <QDir>

#include <iostream>

namespace {

void startThroughHost(const QString &programPath)
{
    startDetachedCommand(launchCommand(programPath, hostIsWindows), QDir::currentPath());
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
        for (const QString &key : packsToFetchAgain(localMD5s, remoteMD5s))
            ensurePartialFile(saveBasePATH + QStringLiteral("pack/") + key);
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

int exitAfterEventLoop()
{
    // On other hosts the script is written but not run: the new image stays
    // in the ".part" file and the old executable in place.
    if (!selfUpdate || !hostIsWindows)
        return 0;
    debugLine(QStringLiteral("running updatepatcher.cmd"));
    try {
        startUpdateScript(QDir::currentPath());
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
