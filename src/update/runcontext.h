// The facts an update run works from, and the one way a phase of the run asks
// whether it must stop. Start-up builds the context from the program-wide
// state once; the worker hands it to every phase, so no phase reads a global
// and a test builds a context instead of setting globals. Any thread.
#pragma once

#include <QString>

#include <chrono>
#include <functional>

// What a run makes of the game folder: brings it up to date (packs tested by
// length), or verifies it (every listed file by length and digest, packs too)
// and repairs what differs.
enum class RunMode { Update, Verify };

struct RunContext {
    QString baseUrl;   // the update server: scheme and host, no trailing slash
    QString basePath;  // the game folder, ending in a separator
    QString ownName;   // the launcher's own file name, case kept
    RunMode mode = RunMode::Update;

    // baseUpdateURL, saveBasePATH and myself as they are now.
    static RunContext fromProgramState();
    // The same facts for a run of another mode.
    RunContext withMode(RunMode other) const
    {
        RunContext run = *this;
        run.mode = other;
        return run;
    }
    // The launcher's own image: basePath + ownName.
    QString ownImagePath() const { return basePath + ownName; }
    // Where the server has the list's client file name.
    QString clientFileUrl(const QString &name) const;
};

// True once the run is being stopped (the window closed, or the run handed
// over or completed). Asked from any thread.
using StopQuery = std::function<bool()>;

// Sleeps for wait in slices of 50 ms, so that a stop ends it within one of
// them: true when the wait ran out, false when stopped said so first.
bool sleepUnlessStopped(std::chrono::milliseconds wait, const StopQuery &stopped);
