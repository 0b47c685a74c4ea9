#include "downloader.h"

// Placeholder until the base archive work lands.
bool Downloader::installBaseArchives(const Section &, const Section &)
{
    return true;
}
