#include "handover.h"

#include "errors.h"
#include "host.h"
#include "state.h"

#include <algorithm>
#include <utility>

QString updateScriptText(const QString &exePath, int retrySeconds)
{
    // Quoted paths, so an installation folder with spaces works. The ping is
    // the interpreter's only portable pause (about a second); named by its
    // full path, since the interpreter looks for a bare name in the working
    // folder first. The loop waits for the old patcher to exit: its running
    // image cannot be replaced until then. The new image replaces the old in
    // one move, and the old is never deleted first, so a crash or a closed
    // console leaves one launcher or the other in place, and a missing new
    // image restarts the old one. A move that still fails after the bound (a
    // read-only or locked executable) never will: the old launcher starts
    // and fetches the new image again at its next run. The counter is
    // cleared so the launcher's environment does not carry it.
    static const QString script = QStringLiteral(
        "@echo off\n"
        "set patcher_moves=0\n"
        ":JUMP1\n"
        "\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul 2>&1\n"
        "move /Y \"%(exefile)s.part\" \"%(exefile)s\" >nul 2>&1\n"
        "if not exist \"%(exefile)s.part\" goto START\n"
        "set /a patcher_moves+=1\n"
        "if %patcher_moves% LSS %(tries)s goto JUMP1\n"
        ":START\n"
        "set patcher_moves=\n"
        "start \"\" \"%(exefile)s\"\n"
        "del updatepatcher.cmd 2>nul\n");
    // The interpreter expands "%NAME%" even inside quotes: a folder named like
    // "100%ok%" must reach the commands as written, so each "%" is doubled.
    QString quotedPath = exePath;
    quotedPath.replace(u'%', QStringLiteral("%%"));
    QString text = script;
    text.replace(QStringLiteral("%(tries)s"), QString::number(std::max(retrySeconds, 1)));
    return text.replace(QStringLiteral("%(exefile)s"), quotedPath);
}

std::optional<QByteArray> updateScriptBytes(const QString &exePath, bool forWindows,
                                            const CodePageEncoder &encode, int retrySeconds)
{
    QString text = updateScriptText(exePath, retrySeconds);
    if (forWindows)
        text.replace(u'\n', QStringLiteral("\r\n"));
    // A replaced character would name another path, whose file the script
    // would then delete and replace; no script beats a wrong one.
    CodePageText encoded = encode(text);
    if (encoded.usedDefaultChar)
        return std::nullopt;
    return std::move(encoded.bytes);
}

QByteArray updateScriptFor(const QString &exePath, const CodePageEncoder &encode, const QString &shortExePath,
                           int retrySeconds)
{
    std::optional<QByteArray> bytes = updateScriptBytes(exePath, hostIsWindows, encode, retrySeconds);
    if (!bytes && !shortExePath.isEmpty())
        bytes = updateScriptBytes(shortExePath, hostIsWindows, encode, retrySeconds);
    if (!bytes)
        throw UpdateError(QStringLiteral("cannot write %1: the path \"%2\" has characters the console's code "
                                         "page cannot represent").arg(batchFile, exePath));
    return std::move(*bytes);
}

QByteArray ownImageUpdateScript(const RunContext &run, int retrySeconds)
{
    const QString exePath = run.ownImagePath();
    return updateScriptFor(exePath, consoleCodePageEncoder(), shortFolderForm(exePath), retrySeconds);
}
