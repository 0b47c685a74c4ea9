// Starting the game client and the configuration tool (Start and Configuration),
// and the exit path that hands over to the update script. Main thread only.
#pragma once

void run_Game();
void run_Config_exe();

// After the event loop: starts the update script when a self-update is pending
// (not on Linux). Returns the process's exit status.
int exitAfterEventLoop();
