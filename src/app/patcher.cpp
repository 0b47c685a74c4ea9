// The patcher's entry: fixes where the game lives, builds the window and the
// update worker, wires them together, runs the event loop once, and afterwards
// hands over to the update script when a self-update is pending.

#include "downloader.h"
#include "launch.h"
#include "mainwindow.h"
#include "processend.h"
#include "runlog.h"
#include "startpath.h"
#include "state.h"

#include <QApplication>

#include <curl/curl.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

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
    saveBasePATH = paths.basePath;
    myself = paths.ownName;
    // Every line of the window's log and of standard error, for support.
    RunLog runLog(saveBasePATH + logFileName(myself));

    MainWindow window;
    connectButtons(window);
    window.show();

    // Every worker of this start, the retries' and verifications' too, works
    // from the same facts.
    const RunContext context = RunContext::fromProgramState();
    window.startUpdate([context](RunMode mode) { return std::make_unique<Downloader>(context.withMode(mode)); });

    app.exec();
    return exitAfterEventLoop();
}

} // namespace

int main(int argc, char *argv[])
{
    endProcess(runPatcher(argc, argv));
}
