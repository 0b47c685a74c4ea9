// One verified client file download, timed: the transfer as the launcher makes
// it (length bound, MD5 as the bytes arrive, flush to storage, move into
// place). compare_download.sh runs it next to `curl | tee | md5sum`.
//
//   bench_download URL TARGET LENGTH MD5     prints "<seconds> <accepted>"
#include "filecommit.h"
#include "partialfile.h"
#include "transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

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
    const QString target = QString::fromLocal8Bit(argv[2]);
    const TransferResult fetched = fetchToFile(QString::fromUtf8(argv[1]), target, listed, nullptr);
    if (fetched.isDone()) {
        QThread::msleep(10);  // as the launcher's pass does between the flush and the move
        commitFile(partialPath(target), target);
    }
    std::printf("%.3f %d\n", double(clock.nsecsElapsed()) / 1e9, fetched.isDone() ? 1 : 0);
    if (!fetched.isDone())
        std::fprintf(stderr, "%s\n", qPrintable(fetched.cause));
    curl_global_cleanup();
    return fetched.isDone() ? 0 : 1;
}
