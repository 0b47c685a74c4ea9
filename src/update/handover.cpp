#include "handover.h"

#include "downloader.h"
#include "errors.h"
#include "state.h"

#include <QFile>

namespace {

#ifdef _WIN32
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

void writeScript(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw UpdateError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    file.close();
}

} // namespace

QString updateScriptText(const QString &exePath)
{
    // Quoted paths, so an installation folder with spaces works. The ping is
    // the interpreter's only portable pause; the loop waits for the old
    // patcher to exit and release its executable.
    static const QString script = QStringLiteral(
        "@echo off\n"
        ":JUMP1\n"
        "ping -n 2 127.0.0.1 >nul 2>&1\n"
        "del \"%(exefile)s\" >nul 2>&1\n"
        "if exist \"%(exefile)s\" goto JUMP1\n"
        "move /Y \"%(exefile)s.part\" \"%(exefile)s\"\n"
        "start \"\" \"%(exefile)s\"\n"
        "del updatepatcher.cmd 2>nul\n");
    // The interpreter expands "%NAME%" even inside quotes: a folder named like
    // "100%ok%" must reach the commands as written, so each "%" is doubled.
    QString quotedPath = exePath;
    quotedPath.replace(u'%', QStringLiteral("%%"));
    QString text = script;
    return text.replace(QStringLiteral("%(exefile)s"), quotedPath);
}

QByteArray updateScriptBytes(const QString &exePath, bool isWindowsHost)
{
    QString text = updateScriptText(exePath);
    if (isWindowsHost)
        text.replace(u'\n', QStringLiteral("\r\n"));
    return text.toLocal8Bit();
}

int appUpdated(Downloader *dlder)
{
    writeScript(batchFile, updateScriptBytes(saveBasePATH + myself, onWindows));
    selfUpdate = true;
    dlder->forceTerminate = true;
    emit dlder->windowClose();
    return 0;
}
