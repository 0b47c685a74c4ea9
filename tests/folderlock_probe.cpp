// Another process at a game folder's lock: takes the lock at argument 1 and
// prints what it got ("held", "elsewhere" or "unavailable"), then
//   hold            waits until it is killed, holding the lock;
//   start PROGRAM…  starts PROGRAM detached, as the launcher starts the game,
//                   prints its process id, and ends.
#include "folderlock.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace {

const char *stateWord(FolderLock::State state)
{
    switch (state) {
    case FolderLock::State::Held:
        return "held";
    case FolderLock::State::HeldElsewhere:
        return "elsewhere";
    case FolderLock::State::Unavailable:
        return "unavailable";
    case FolderLock::State::Free:
        break;
    }
    return "free";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const FolderLock lock = FolderLock::take(args[1]);
    std::printf("%s\n", stateWord(lock.state()));
    std::fflush(stdout);
    if (args[2] == u"hold") {
        for (;;)
            QThread::sleep(1);
    }
    if (args[2] == u"start" && args.size() > 3) {
        // As the launcher starts the game; its output goes nowhere, so it
        // outlives this process's pipe.
        QProcess program;
        program.setProgram(args[3]);
        program.setArguments(args.mid(4));
        program.setStandardOutputFile(QProcess::nullDevice());
        qint64 pid = 0;
        if (!program.startDetached(&pid))
            return 1;
        std::printf("%lld\n", static_cast<long long>(pid));
    }
    return 0;
}
