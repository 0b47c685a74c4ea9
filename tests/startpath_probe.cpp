// Prints the game folder and the own name as the launcher's entry works them
// out, one per line, so a test can start it through links and PATH.
#include "startpath.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const StartPaths paths = programStartPaths();
    std::printf("%s\n%s\n", qUtf8Printable(paths.basePath), qUtf8Printable(paths.ownName));
    return 0;
}
