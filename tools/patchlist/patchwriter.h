// What --patches-from and --compress add to the list: zstd frames in a
// folder "patches/" beside the list, named by content (patchsection.h), and
// their [Patches] lines; and the list's gzip copy for servers that send it
// compressed.
//
// Called from the tool's main thread; makePatches starts its own threads and
// returns once they have ended. Nothing here throws: problems come back as values.
#pragma once

#include "listwriter.h"
#include "patchsection.h"
#include "zstdpatch.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

struct PatchRequest {
    QStringList fromFolders;  // client folders of earlier releases
    bool compress = false;    // compressed copies too
    QString patchFolder;      // where the frames go
    int threads = 0;          // 0: one per core, at most kMaxPatchThreads
    PatchEncoding encoding;
};

// Encoding with a window as large as a pack takes several times its size in
// memory: a few at once.
inline constexpr int kMaxPatchThreads = 4;

// A compressed copy is offered when it saves at least this part of the file
// (a tenth); a patch whenever it is smaller than the file.
inline constexpr int kCompressedWorthPercent = 90;

struct PatchLine {
    QString name;
    PatchOffer offer;
};

struct PatchesMade {
    std::vector<PatchLine> lines;   // by listed file, in the list's order
    std::vector<Problem> problems;  // frames that could not be made or written
    qint64 frameBytes = 0;          // what the listed frames add up to
    qint64 reused = 0;              // frames already in the folder, kept
};

// For every listed file: a patch from each earlier version of it found under
// the same list name in fromFolders (one per old content, none for an
// unchanged or empty file), and with compress a compressed copy. A frame that
// lies in the folder already under its name is kept (names say what they
// hold); the others are written atomically. Frames not worth their bytes are
// neither written nor listed.
PatchesMade makePatches(const PatchRequest &request, const std::vector<ClientFile> &files,
                        const std::vector<ListLine> &listed, const HashProgress &progress = {});

// The [Patches] section of lines, after a blank line; empty for none.
QByteArray formatPatchSection(const std::vector<PatchLine> &lines);

// The list gzip-compressed (RFC 1952), as nginx's gzip_static serves it.
QByteArray gzipCompressed(const QByteArray &text);
