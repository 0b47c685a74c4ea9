#include "systemerror.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

int lastSystemError()
{
#ifdef _WIN32
    return int(GetLastError());
#else
    return errno;
#endif
}

bool isVolumeFullError(int code)
{
#ifdef _WIN32
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
#else
    return code == ENOSPC || code == EDQUOT;
#endif
}

QString systemErrorText(int code)
{
#ifdef _WIN32
    const QString system = QStringLiteral("system error %1").arg(code);
#else
    const QString system = QString::fromLocal8Bit(std::strerror(code));
#endif
    if (isVolumeFullError(code))
        return QStringLiteral("the volume is full (%1)").arg(system);
    return system;
}

UpdateError systemFailure(const QString &what, int code)
{
    const QString text = what + QStringLiteral(": ") + systemErrorText(code);
    return isVolumeFullError(code) ? UpdateError(FailureKind::VolumeFull, text) : UpdateError(text);
}
