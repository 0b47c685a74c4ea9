// Prints every path Qt's library information gives, one "name=path" a line:
// built with the launcher's embedded qt.conf and without it, the two must
// agree, so the embedded file keeps Qt where it is (plugins, the browser
// engine's helper program and data).
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Every LibraryPath: the contiguous ones, then SettingsPath (100).
    QList<int> paths;
    for (int path = QLibraryInfo::PrefixPath; path <= QLibraryInfo::TestsPath; ++path)
        paths.append(path);
    paths.append(QLibraryInfo::SettingsPath);
    for (int path : paths)
        std::printf("%d=%s\n", path, qUtf8Printable(QLibraryInfo::path(QLibraryInfo::LibraryPath(path))));
    return 0;
}
