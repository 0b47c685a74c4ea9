#include "platform.h"

#include "errors.h"

#include <QProcess>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

std::uint32_t volumeSerialOfC()
{
#ifdef _WIN32
    DWORD serial = 0;
    if (GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return static_cast<std::uint32_t>(serial);
#endif
    return 0;
}

void startDetachedCommand(const LaunchCommand &command, const QString &workingDir)
{
    // startDetached creates the child without inheriting handles on Windows.
    if (!QProcess::startDetached(command.program, command.arguments, workingDir))
        throw UpdateError(QStringLiteral("cannot start %1 %2").arg(command.program, command.arguments.join(u' ')));
}
