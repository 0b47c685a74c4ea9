#include "launch.h"

#include <iostream>

// Filled in with the launch and self-update work.
void run_Game()
{
    std::cout << "DEBUG: running ostridclient.bin" << std::endl;
}

void run_Config_exe()
{
    std::cout << "DEBUG: running config.exe" << std::endl;
}

int exitAfterEventLoop()
{
    return 0;
}
