// A small installation for recovery tests: one client file checked in the
// first pass, one pack fetched in "FAZA 2", and the main base archive over
// HTTP, all served by a LoopbackServer. Tests break the route of one of them,
// run the update, then serve it properly and check that the game folder
// converges to the list.
#pragma once

#include "loopbackserver.h"
#include "testfiles.h"
#include "testzip.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

namespace recovery {

enum class Target { ClientFile, Pack, MainArchive };

inline const QString clientName = QStringLiteral("data/a.bin");
inline const QString packName = QStringLiteral("pack/x.epk");

// Members of main.zip: its two marker files and one more.
inline QMap<QString, QByteArray> mainMembers()
{
    return {{QStringLiteral("BGM/xmas.mp3"), patternBytes(40000, 3)},
            {QStringLiteral("granny2.dll"), patternBytes(30000, 4)},
            {QStringLiteral("readme.txt"), QByteArrayLiteral("base install\n")}};
}

// Stored (uncompressed) zip of members, so its length is predictable and the
// archive transfer is long enough to be caught mid-way.
inline QByteArray zipOf(const QMap<QString, QByteArray> &members, const QString &scratchPath)
{
    QList<ZipMember> stored;
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        stored.append({it.key().toUtf8(), *it, ZIP_CM_STORE});
    return zipFileBytes(scratchPath, stored);
}

struct Installation {
    QByteArray clientFile = patternBytes(256 * 1024, 1);
    QByteArray pack = patternBytes(256 * 1024, 2);
    QByteArray mainZip;  // set by the test (needs a scratch folder)

    // Listed files with their content; the archive members are listed too, so
    // the check pass confirms what was unpacked.
    QMap<QString, QByteArray> listedFiles() const
    {
        QMap<QString, QByteArray> files = mainMembers();
        files.insert(clientName, clientFile);
        files.insert(packName, pack);
        return files;
    }

    QByteArray patchList(const QString &baseUrl) const
    {
        QByteArray list = "[Main]\nsize = " + QByteArray::number(mainZip.size()) + "\nhash = "
            + md5Hex(mainZip).toLatin1() + "\ndownload = " + baseUrl.toLatin1() + "/archives/main.zip\n"
            + "[Pack]\nsize = 1\nhash = 0\ndownload = " + baseUrl.toLatin1() + "/archives/pack.zip\n[Files]\n";
        const QMap<QString, QByteArray> files = listedFiles();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            list += it.key().toUtf8() + " = " + QByteArray::number(it->size()) + ' ' + md5Hex(*it).toLatin1() + '\n';
        return list;
    }

    QByteArray body(Target target) const
    {
        switch (target) {
        case Target::ClientFile: return clientFile;
        case Target::Pack: return pack;
        case Target::MainArchive: return mainZip;
        }
        return {};
    }
};

inline QByteArray serverPath(Target target)
{
    switch (target) {
    case Target::ClientFile: return "/client/" + clientName.toUtf8();
    case Target::Pack: return "/client/" + packName.toUtf8();
    case Target::MainArchive: return "/archives/main.zip";
    }
    return {};
}

// Where the interrupted transfer writes while it runs.
inline QString writtenPath(const QString &base, Target target)
{
    switch (target) {
    case Target::ClientFile: return base + clientName + QStringLiteral(".part");
    case Target::Pack: return base + packName + QStringLiteral(".part");
    case Target::MainArchive: return base + QStringLiteral("main.zip");
    }
    return {};
}

// Every route served properly.
inline void serveAll(LoopbackServer &server, const Installation &installation)
{
    server.setRoute("/pl.txt", Route{200, installation.patchList(server.baseUrl())});
    for (const Target target : {Target::ClientFile, Target::Pack, Target::MainArchive})
        server.setRoute(serverPath(target), Route{200, installation.body(target)});
}

// An installation whose client file and pack are outdated (the pack with
// another length, so it is deferred to "FAZA 2"), and which lacks the main
// archive's markers when that archive is the target.
inline bool prepareGameFolder(const QString &base, Target target)
{
    bool ok = writeFile(base + clientName, "old client file") && writeFile(base + packName, "old pack");
    for (const char *marker : {"pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk"})
        ok = ok && writeFile(base + QLatin1String(marker), "marker");
    if (target != Target::MainArchive) {
        const QMap<QString, QByteArray> members = mainMembers();
        for (auto it = members.cbegin(); it != members.cend(); ++it)
            ok = ok && writeFile(base + it.key(), *it);
    }
    return ok;
}

// What an interrupted run may leave in place of a target: its old content
// (client file, pack) or no marker at all (archive), never part of the new one.
inline QString halfWrittenTarget(const QString &base, Target target)
{
    switch (target) {
    case Target::ClientFile:
        return readFile(base + clientName) == "old client file" ? QString() : QStringLiteral("client file replaced");
    case Target::Pack:
        return readFile(base + packName) == "old pack" ? QString() : QStringLiteral("pack replaced");
    case Target::MainArchive:
        return QFileInfo::exists(base + QStringLiteral("granny2.dll")) ? QStringLiteral("archive unpacked") : QString();
    }
    return {};
}

// Differences between the game folder and the list: wrong or missing files,
// leftover partial files, an archive not deleted after unpacking.
inline QStringList convergenceProblems(const QString &base, const Installation &installation)
{
    QStringList problems;
    const QMap<QString, QByteArray> files = installation.listedFiles();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (md5Hex(readFile(base + it.key())) != md5Hex(*it))
            problems << it.key() + QStringLiteral(" differs from the list");
    }
    QDirIterator partials(base, {QStringLiteral("*.part")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (partials.hasNext())
        problems << partials.next() + QStringLiteral(" left behind");
    if (QFileInfo::exists(base + QStringLiteral("main.zip")))
        problems << QStringLiteral("main.zip left behind");
    return problems;
}

} // namespace recovery
