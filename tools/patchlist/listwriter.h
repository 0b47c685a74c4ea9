// Building blocks of the `patchlist` tool, which writes the patch list the
// launcher reads: list a client folder, refuse names the list cannot carry,
// hash the files in parallel and format [Main], [Pack] and [Files].
//
// Called from the tool's main thread; hashFiles starts its own worker threads
// and returns once they have ended. Nothing here throws: problems come back as
// values (a reason text, or a Problem naming the file) so the tool can report
// every one of them before it refuses to write the list.
#pragma once

#include "archivecheck.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Something that keeps a file (or the command line) from being listed.
struct Problem {
    QString name;    // list name, or the path given on the command line
    QString reason;  // why, for the operator
};

// A regular file found under the client folder.
struct ClientFile {
    QString name;  // list name: relative path with "/" separators
    QString path;  // absolute path to read it from
};

struct FolderListing {
    std::vector<ClientFile> files;  // sorted by the byte order of the UTF-8 name
    std::vector<Problem> problems;  // entries that are not readable regular files
};

// Walks root recursively. Symbolic links to files inside root are listed with
// their target's content; links to folders inside root are followed unless
// they loop. Links that leave root, dangling links, loops and non-regular
// files (FIFOs, sockets, devices) are problems. Hidden files are listed like
// any other.
FolderListing listClientFolder(const QString &root);

// Why name cannot be written as a [Files] key that the launcher reads back
// unchanged and accepts (listedNameRefusal: the list name rule and the
// launcher's own files, whatever its executable's name), or nullopt when it can.
std::optional<QString> listNameProblem(const QString &name);

// Why a launcher running as one of launcherNames refuses name as one of its
// own files (its skip marker, its log files; ownFileRefusal), or nullopt.
std::optional<QString> launcherFileProblem(const QString &name, const QStringList &launcherNames);

// Top-level files named like another top-level file with ".skip" appended (any
// case): the launcher's marker that refuses the self-update of that executable.
std::vector<Problem> skipMarkerProblems(const std::vector<ClientFile> &files);

// Top-level files named like the launcher's log files for another top-level
// file, its executable: that name without ".exe" (any case) plus ".log", and
// plus ".log.1" (any case). The launcher writes them at every start.
std::vector<Problem> logFileProblems(const std::vector<ClientFile> &files);

// Why url cannot serve as an archive's `download` value (the launcher fetches
// it over the schemes isArchiveScheme accepts), or nullopt when it can.
std::optional<QString> downloadUrlProblem(const QString &url);

struct FileFacts {
    qint64 length = 0;
    QString digest;  // 32 lower-case hex digits
};

// Outcome of hashing one file: facts, or the reason it could not be read.
struct HashOutcome {
    std::optional<FileFacts> facts;
    QString error;
};

// Called on the caller's thread about five times a second while hashing runs,
// and once at the end.
using HashProgress = std::function<void(qsizetype filesDone, qsizetype filesTotal,
                                        qint64 bytesDone, qint64 bytesTotal)>;

// Calls each(i) once for every i below total, on the given number of threads
// (0: one per core, never more than there are indexes); whileWaiting, when
// given, every 200 ms on the caller's thread until all are done. Results kept
// by index keep their order whichever thread finishes first.
void runInParallel(qsizetype total, int threads, const std::function<void(qsizetype)> &each,
                   const std::function<void()> &whileWaiting = {});

// Length and digest of every path, hashed on `threads` threads (0: one per
// core). Outcome i belongs to paths[i], whatever order the threads finish in.
std::vector<HashOutcome> hashFiles(const std::vector<QString> &paths, int threads = 0,
                                   const HashProgress &progress = {});

struct ArchiveEntry {
    FileFacts facts;
    QString url;
};

// One "name=length digest" line of [Files] or [Delta]: a list name with the
// facts of the file written under it. (The launcher's ListedFile, in the
// transfers, is what a fetch checks against; this is what the tool writes.)
struct ListLine {
    QString name;
    FileFacts facts;
};

// The list's text: [Main], [Pack], then [Files] with one "name=length digest"
// line per file, in the order given, then [Delta] with one line per control
// file (length and digest of the control file, under the listed file's name)
// when there is any. Encoded as UTF-8, lines end with "\n".
QByteArray formatPatchList(const ArchiveEntry &main, const ArchiveEntry &pack,
                           const std::vector<ListLine> &files, const std::vector<ListLine> &deltas = {});

// Files from this size on get a control file with --delta: below it, a whole
// fetch costs little more than the control file and the requests.
inline constexpr qint64 kDefaultDeltaMinSize = 4 * 1024 * 1024;

// Where the launcher looks for a client file's control file: beside it.
QString controlFileName(const QString &name);

// The control file of the file at path, as zsyncmake writes it when run in the
// file's folder with the file's own name as URL; or the reason it cannot be read.
struct ControlOutcome {
    std::optional<QByteArray> bytes;
    QString error;
};
ControlOutcome makeClientControlFile(const QString &path);

struct ControlFileOutput {
    QString path;  // beside its client file
    QByteArray bytes;
};

// What the tool is asked to do.
struct ListRequest {
    QString clientFolder;
    QString mainArchive, mainUrl;
    QString packArchive, packUrl;
    int threads = 0;
    bool delta = false;  // write control files and [Delta]
    qint64 deltaMinSize = kDefaultDeltaMinSize;
    QStringList launcherNames = defaultLauncherNames();  // executables no archive may hold
    QStringList patchesFrom = {};  // client folders of earlier releases: patches from their files
    bool compress = false;     // compressed copies of the files
    QString patchFolder = {};  // where the frames go; empty: none made (a dry run)
    int patchLevel = 19;       // zstd level of the frames
};

struct ListResult {
    QByteArray text;                // empty when problems is not
    std::vector<Problem> problems;  // every refused or unreadable name
    std::vector<ControlFileOutput> controlFiles;  // to write before the list
    qsizetype patchCount = 0;  // frames listed in [Patches], written already
    qint64 patchBytes = 0;
};

// What is wrong with the request itself: a URL the launcher cannot use, a
// client folder or an archive that does not exist, is not a folder or not a
// file.
std::vector<Problem> requestProblems(const ListRequest &request);

// The whole run short of writing: check the request (as above), list and check
// the names, hash archives and files, and with delta make the control files of
// the files of at least deltaMinSize bytes. A control file found beside a
// listed file ("<name>.zsync") is never listed itself. The list is only
// produced when there is no problem at all.
// With patchesFrom or compress and a patchFolder, the frames are written
// there (patchwriter.h) and listed in [Patches].
// progress follows the hashing, controlProgress the making of control files,
// patchProgress the making of frames.
ListResult makePatchList(const ListRequest &request, const HashProgress &progress = {},
                         const HashProgress &controlProgress = {}, const HashProgress &patchProgress = {});
