// How the patcher (and each test program that also runs on Windows) ends, once
// everything of its run is closed. Main thread.
#pragma once

// Ends the process with exitCode, output flushed first. On Windows the process
// is ended at once, without the libraries' unload code: ExitProcess kills the
// other threads first and then runs that code, and a thread-local destructor
// of the C++ runtime there can wait for a thread that no longer exists, so the
// process never ends -- and a pending update script waits for ever to replace
// the executable. Elsewhere std::exit.
[[noreturn]] void endProcess(int exitCode);
