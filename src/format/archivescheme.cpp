#include "archivescheme.h"

bool isArchiveScheme(QStringView scheme)
{
    // libcurl speaks all four; ftps is the encrypted FTP that archive mirrors offer.
    for (const char16_t *allowed : {u"ftp", u"ftps", u"http", u"https"}) {
        if (scheme.compare(QStringView(allowed), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
