// Test-only stand-in for the launcher process: the entry's update flow
// (curl_global_init, one Downloader run under an event loop) without the
// window, for a game folder and server given on the command line instead of the
// start path and the URL baked in at build time.
// Usage: update_runner <game folder> <server base URL>
// Exit code 0 when the run completed ("Descarcare FINALIZATA"), 1 otherwise.
#include "downloader.h"

#include <QCoreApplication>
#include <QDir>

#include <curl/curl.h>

#include <iostream>

int main(int argc, char *argv[])
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::cerr << "usage: update_runner <game folder> <server base URL>" << std::endl;
        return 2;
    }
    const RunContext context{args.at(2), QDir(args.at(1)).absolutePath() + QLatin1Char('/'),
                             QStringLiteral("patcher")};

    Downloader downloader(context);
    bool completed = false;
    QObject::connect(&downloader, &Downloader::updateText, &app,
                     [](const QString &text) { std::cout << "LOG: " << text.toStdString() << std::endl; });
    QObject::connect(&downloader, &Downloader::enableButoane, &app, [&completed] { completed = true; });
    QObject::connect(&downloader, &QThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    downloader.start();
    app.exec();
    return completed ? 0 : 1;
}
