// One verified client file download, timed: the transfer as the launcher makes
// it (length bound, MD5 as the bytes arrive, flush to storage, move into
// place). compare_download.sh runs it next to `curl | tee | md5sum`.
//
//   bench_download URL TARGET LENGTH MD5     prints "<seconds> <accepted>"
#include "transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <curl/curl.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_download URL TARGET LENGTH MD5\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const ListedFile listed{QByteArray(argv[3]).toLongLong(), QString::fromLatin1(argv[4])};
    QElapsedTimer clock;
    clock.start();
    const FileFetch fetched =
        fetchToFile(QString::fromUtf8(argv[1]), QString::fromLocal8Bit(argv[2]), listed, true, nullptr);
    std::printf("%.3f %d\n", double(clock.nsecsElapsed()) / 1e9, fetched.accepted ? 1 : 0);
    if (!fetched.accepted)
        std::fprintf(stderr, "%s\n", qPrintable(fetched.problem));
    curl_global_cleanup();
    return fetched.accepted ? 0 : 1;
}
