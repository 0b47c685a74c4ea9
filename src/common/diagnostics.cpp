#include "diagnostics.h"

#include <iostream>

void debugLine(const QString &text)
{
    std::cout << "DEBUG: " << text.toStdString() << std::endl;
}
