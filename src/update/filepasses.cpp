#include "downloader.h"

// Placeholder until the file passes land.
bool Downloader::checkPass(const Section &)
{
    return false;
}

void Downloader::packPass()
{
}
