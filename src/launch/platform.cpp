/*
 * Carries out the steps that depend on the host: reading the volume serial, starting processes and
 * swapping the launcher's own executable. Windows hands the swap to a script through
 * startUpdateScript, while other hosts rename the new image into place with replaceOwnImage; each
 * of the two throws on the other kind of host. Failures to start or replace are thrown as
 * UpdateError, but a serial that cannot be read is just 0.
 */
#include "platform.h"

#include "errors.h"
#include "partialfile.h"
#include "state.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

void startUpdateScript(const QString &workingDir)
{
#ifdef _WIN32
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, so a length of MAX_PATH or
    // more means folder holds no usable path.
    if (length == 0 || length >= MAX_PATH)
        throw UpdateError(QStringLiteral("cannot find the system folder: error %1").arg(GetLastError()));
    const QString systemFolder = QString::fromWCharArray(folder, int(length));
    const std::wstring application = QDir::toNativeSeparators(systemFolder + QStringLiteral("/cmd.exe")).toStdWString();
    std::wstring commandLine = updateScriptCommandLine(systemFolder).toStdWString();  // CreateProcessW may write to it
    const std::wstring directory = QDir::toNativeSeparators(workingDir).toStdWString();

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // No inherited handles: the script outlives the patcher and must not hold
    // its files, sockets or pipes open. A console of its own, as a detached start has.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                        nullptr, directory.c_str(), &startup, &process))
        throw UpdateError(QStringLiteral("cannot start %1: error %2")
                              .arg(QString::fromStdWString(commandLine)).arg(GetLastError()));
    // Closing the handles does not end the script; it only gives up this process's hold on it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    throw UpdateError(QStringLiteral("cannot start %1 in %2: the update script runs on Windows only")
                          .arg(batchFile, workingDir));
#endif
}

void replaceOwnImage(const QString &exePath)
{
    const QString partial = partialPath(exePath);
#ifdef _WIN32
    throw UpdateError(QStringLiteral("cannot replace %1 with %2 while it runs").arg(exePath, partial));
#else
    // Reads errno, so it must be called straight after the step that failed.
    const auto fail = [&](const char *step) {
        throw UpdateError(QStringLiteral("cannot replace %1 with %2: %3: %4")
                              .arg(exePath, partial, QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno))));
    };
    const QByteArray target = QFile::encodeName(exePath);
    const QByteArray source = QFile::encodeName(partial);
    struct stat image {};
    if (::stat(target.constData(), &image) != 0)
        fail("stat");
    struct stat next {};
    // lstat does not follow a symbolic link, so a link in place of the partial file is refused
    // below, before chmod could act on its target.
    if (::lstat(source.constData(), &next) != 0)
        fail("stat");
    if (!S_ISREG(next.st_mode)) {
        // No call has failed here, so errno is set by hand to give the message a cause.
        errno = EINVAL;
        fail("not a file");
    }
    // A download leaves the partial file 0644; the launcher must stay runnable.
    if (::chmod(source.constData(), image.st_mode & 07777) != 0)
        fail("chmod");
    // The rename comes last, with the mode already set: a failure in any step leaves the old
    // executable in place, and the new one is runnable as soon as it has the name.
    if (std::rename(source.constData(), target.constData()) != 0)
        fail("rename");
#endif
}
