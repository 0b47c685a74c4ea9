#include "diagnostics.h"

#include "runlog.h"

#include <iostream>

void debugLine(const QString &text)
{
    const QString line = QStringLiteral("DEBUG: ") + text;
    std::cout << line.toStdString() << std::endl;
    // Standard output is not copied to the log, and a refused Start's reason
    // must reach the file players send to support.
    writeRunLog(line);
}
