// The patcher's entry: fixes where the game lives and takes the folder's lock
// (one launcher per folder), builds the window and the update worker, wires
// them together, runs the event loop once, and afterwards hands over to the
// update script when a self-update is pending.

#include "diagnostics.h"
#include "downloader.h"
#include "folderlock.h"
#include "frontchannel.h"
#include "launch.h"
#include "mainwindow.h"
#include "processend.h"
#include "runlog.h"
#include "startpath.h"
#include "state.h"

#include <QApplication>
#include <QDir>

#include <curl/curl.h>

#include <iostream>
#include <optional>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// A second start in a folder whose launcher runs: its status.
constexpr int kAnotherLauncherStatus = 2;

// The whole run; every window, thread and file of it is closed on return.
int runPatcher(int argc, char *argv[])
{
#ifndef _WIN32
    // The news view's browser engine refuses to start its sandbox as root
    // (containers, CI); everyone else keeps the sandbox.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    app.setWindowIcon(launcherIcon());

    const StartPaths paths = programStartPaths();
    // Before any file of the folder is touched, the log's included: a second
    // launcher there would share the first one's partial files.
    FolderLock folderLock = FolderLock::take(paths.basePath + folderLockName());
    const QString channel = frontChannelNameFor(paths.basePath);
    if (folderLock.state() == FolderLock::State::HeldElsewhere) {
        askToFront(channel, 1000);
        QString folder = QDir::toNativeSeparators(paths.basePath);
        folder.chop(1);  // the trailing separator
        std::cerr << anotherLauncherLine(folder).toStdString() << std::endl;
        return kAnotherLauncherStatus;
    }
    saveBasePATH = paths.basePath;
    myself = paths.ownName;
    // Every line of the window's log and of standard error, for support.
    RunLog runLog(saveBasePATH + logFileName(myself));
    // A folder the player may not write to cannot be updated either; the
    // launcher goes on and says why nothing guards it.
    if (folderLock.state() == FolderLock::State::Unavailable)
        std::cerr << "cannot lock " << QDir::toNativeSeparators(saveBasePATH + folderLockName()).toStdString()
                  << ": " << folderLock.error().toStdString() << std::endl;

    MainWindow window;
    connectButtons(window);
    std::optional<FrontChannel> front;
    front.emplace(channel, [&window] {
        debugLine(QStringLiteral("another start in this folder: window brought to the front"));
        bringToFront(window);
    });
    window.show();

    // Every worker of this start, the retries' and verifications' too, works
    // from the same facts.
    const RunContext context = RunContext::fromProgramState();
    window.startUpdate([context](RunMode mode) { return std::make_unique<Downloader>(context.withMode(mode)); });

    app.exec();
    // Closed before a successor can start: on POSIX closing removes the
    // socket's file, which by then would be the successor's.
    front.reset();
    window.waitForWorker();
    return exitAfterEventLoop(folderLock);
}

} // namespace

int main(int argc, char *argv[])
{
    endProcess(runPatcher(argc, argv));
}
