/*
 * Turns a client folder and two base archives into the text of a patch list, plus control files
 * and patches when they are asked for. makePatchList runs the stages in order: check the request,
 * walk the folder and judge its names, test the archives, hash, build control files, make patches,
 * format. The stages gather problems rather than stopping at the first, and nothing is hashed or
 * formatted while one stands. Hashing and control files both run on runInParallel, where a worker
 * writes only the slot of its own index, so results stay in the order of the sorted listing and
 * parallel vectors keep matching.
 */
#include "listwriter.h"

#include "patchwriter.h"

#include "archivecheck.h"
#include "archivemember.h"
#include "archivescheme.h"
#include "controlfile.h"
#include "errors.h"
#include "listname.h"
#include "ownfiles.h"
#include "patchlist.h"
#include "patchwriter.h"
#include "runlog.h"
#include "sum.h"

#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#endif

namespace {

#ifndef _WIN32
// Qt decodes names as UTF-8 and silently skips the ones it cannot find again,
// so names with other bytes are looked for in the raw listing. (Windows names
// are UTF-16, which Qt reads whole; the 8-bit listing there gives them in the
// ANSI code page, where every non-ASCII name would look broken.)
void reportNonUtf8Names(const QString &folder, const QString &prefix, FolderListing &out)
{
    DIR *dir = opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir)) {
        const QByteArray raw(entry->d_name);
        // Decoding replaces invalid bytes with U+FFFD, so such a name does not encode back to the
        // same bytes: a lone E9 comes back as EF BF BD. The problem shows the raw byte as %E9,
        // since the decoded name no longer tells which byte it was.
        if (QString::fromUtf8(raw).toUtf8() != raw) {
            out.problems.push_back({prefix + QString::fromUtf8(raw),
                                    QStringLiteral("name is not valid UTF-8 (bytes: %1)")
                                        .arg(QString::fromLatin1(raw.toPercentEncoding()))});
        }
    }
    closedir(dir);
}
#endif

// Both paths must be canonical, as this compares text only. The added slash keeps a sibling out:
// "/srv/client2/a" starts with "/srv/client" but not with "/srv/client/".
bool isInside(const QString &canonicalPath, const QString &canonicalRoot)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + u'/');
}

// Descends depth first; prefix is empty at the root and ends in "/" below it, so a file is named
// by the way it was reached, links included, not by its canonical path. chain holds the canonical
// folders from the root down to the current one, which is what tells a loop from a folder merely
// reached twice.
void walkFolder(const QString &folder, const QString &prefix, const QString &canonicalRoot,
                QSet<QString> &chain, FolderListing &out)
{
#ifndef _WIN32
    reportNonUtf8Names(folder, prefix, out);
#endif
    // QDir::System makes Qt return dangling links, FIFOs, sockets and devices too; without it they
    // would be missing from the listing instead of being reported. Sorting is left to
    // listClientFolder, which orders the whole tree at once.
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        const QString name = prefix + entry.fileName();
        // The dangling case has to come first: canonicalFilePath is empty for a target that does
        // not exist, so the next test would report such a link as leaving the folder.
        if (entry.isSymLink() && !entry.exists()) {
            out.problems.push_back({name, QStringLiteral("dangling symbolic link to \"%1\"")
                                              .arg(entry.symLinkTarget())});
        } else if (entry.isSymLink() && !isInside(entry.canonicalFilePath(), canonicalRoot)) {
            // What the list names must be what the served folder holds: a
            // link out of it would publish whatever it points at.
            out.problems.push_back({name, QStringLiteral("reached through a link that leaves the client "
                                                         "folder (to \"%1\")").arg(entry.canonicalFilePath())});
        } else if (entry.isDir()) {
            const QString canonical = entry.canonicalFilePath();
            if (chain.contains(canonical)) {
                out.problems.push_back({name, QStringLiteral("symbolic link loops back to \"%1\"")
                                                  .arg(canonical)});
                continue;
            }
            // Removed again after the descent, so two sibling links to one folder are both walked
            // and their files listed under both names. Only a link to a folder that is still open
            // above this one counts as a loop.
            chain.insert(canonical);
            walkFolder(entry.absoluteFilePath(), name + u'/', canonicalRoot, chain, out);
            chain.remove(canonical);
        } else if (entry.isFile()) {
            out.files.push_back({name, entry.absoluteFilePath()});
        } else if (!entry.exists()) {
            // Dangling links were handled above, so an entry that does not exist here was present
            // in the listing and has vanished since.
            out.problems.push_back({name, QStringLiteral("removed while listing")});
        } else {
            out.problems.push_back({name, QStringLiteral("not a regular file (FIFO, socket or device)")});
        }
    }
}

// Goes by Unicode, not just ASCII: a no-break space (U+00A0) at the end of a name counts as well.
bool isWhitespace(QChar c)
{
    return c.isSpace();
}

// Returns nothing on success, with digest filled in, and otherwise the reason. md5sum can fail in
// two ways, by throwing or by leaving the digest empty, and both end up as text here, so neither
// escapes into the worker thread that runs hashOne.
std::optional<QString> reasonFromHash(const QString &path, Digest &digest)
{
    try {
        digest = md5sum(path);
    } catch (const std::exception &error) {
        return QString::fromStdString(error.what());
    }
    if (digest)
        return std::nullopt;
    QFile file(path);  // md5sum only says "absent"; ask again for the reason
    file.open(QIODevice::ReadOnly);
    return QStringLiteral("cannot be opened: %1").arg(file.errorString());
}

HashOutcome hashOne(const QString &path)
{
    // QFileInfo caches what it has read, so the check after hashing builds a new object; asking
    // this one again could return the old size and hide a change.
    const QFileInfo info(path);
    const qint64 sizeBefore = info.size();
    Digest digest;
    if (auto reason = reasonFromHash(path, digest))
        return {std::nullopt, *reason};
    // A file written to while it is hashed would give a length and digest that
    // never existed together.
    if (QFileInfo(path).size() != sizeBefore)
        return {std::nullopt, QStringLiteral("changed size while it was read")};
    return {FileFacts{sizeBefore, *digest}, {}};
}

}  // namespace

FolderListing listClientFolder(const QString &root)
{
    FolderListing out;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    // The root starts out on the chain, so a link anywhere below that points back to the client
    // folder itself is reported as a loop.
    QSet<QString> chain{canonicalRoot};
    walkFolder(root, QString(), canonicalRoot, chain, out);
    // Compares bytes because QString orders by UTF-16 units, which differs beyond U+FFFF: U+1F600
    // sorts before U+FF5E in UTF-16 (D83D against FF5E) but after it in UTF-8 (F0 against EF).
    auto byUtf8 = [](const auto &a, const auto &b) { return a.name.toUtf8() < b.name.toUtf8(); };
    std::sort(out.files.begin(), out.files.end(), byUtf8);
    std::sort(out.problems.begin(), out.problems.end(), byUtf8);
    return out;
}

std::optional<QString> listNameProblem(const QString &name)
{
    // Must stay the first test, since front() and back() below need at least one character. Only
    // the first reason that applies is returned, so the order of the tests also decides which
    // message the operator sees.
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (name.contains(u'\n') || name.contains(u'\r'))
        return QStringLiteral("contains a line break, which would split its line");
    if (name.contains(u'=') || name.contains(u':'))
        return QStringLiteral("contains \"=\" or \":\", which end a key in the list");
    if (isWhitespace(name.front()))
        return QStringLiteral("begins with whitespace, which would continue the previous line");
    if (isWhitespace(name.back()))
        return QStringLiteral("ends with whitespace, which the launcher strips from keys");
    if (name.front() == u'#' || name.front() == u';')
        return QStringLiteral("begins with \"#\" or \";\", which marks a comment line");
    // Without any whitespace firstSpace equals the name's length and the test is skipped. "REM
    // notes.txt" is refused, while "rem" alone and "remote.txt" pass.
    const qsizetype firstSpace = std::find_if(name.begin(), name.end(), isWhitespace) - name.begin();
    if (firstSpace < name.size() && name.left(firstSpace).compare(u"rem", Qt::CaseInsensitive) == 0)
        return QStringLiteral("begins with the word \"rem\", which marks a comment line");
    // A header needs at least one character between the brackets, hence index 2: "[a]b.txt" has
    // its "]" at 2 and is refused, "[]b.txt" has it at 1 and passes.
    if (name.front() == u'[' && name.indexOf(u']') >= 2)
        return QStringLiteral("reads as a section header \"[...]\"");
    if (name.contains(u'\\'))
        return QStringLiteral("contains \"\\\", a folder separator on Windows");
    if (std::optional<QString> refusal = listedNameRefusal(name, QString()))
        return QStringLiteral("the launcher refuses it: %1").arg(*refusal);
    return std::nullopt;
}

namespace {

// The top-level names in lower case: Windows matches file names in any case,
// so the launcher's own name does too.
QSet<QString> lowerTopLevelNames(const std::vector<ClientFile> &files)
{
    QSet<QString> topLevel;
    for (const ClientFile &file : files) {
        if (!file.name.contains(u'/'))
            topLevel.insert(file.name.toLower());
    }
    return topLevel;
}

} // namespace

// Tries the name against each name the launcher may run under and reports the first that refuses
// it; with no launcher names nothing is refused here.
std::optional<QString> launcherFileProblem(const QString &name, const QStringList &launcherNames)
{
    for (const QString &launcher : launcherNames) {
        if (std::optional<QString> refusal = ownFileRefusal(name, launcher, OwnFileUse::ListName))
            return QStringLiteral("the launcher refuses it when it runs as \"%1\": %2").arg(launcher, *refusal);
    }
    return std::nullopt;
}

std::vector<Problem> skipMarkerProblems(const std::vector<ClientFile> &files)
{
    const QSet<QString> topLevel = lowerTopLevelNames(files);
    static const QString suffix = QStringLiteral(".skip");
    std::vector<Problem> problems;
    for (const ClientFile &file : files) {
        const QString lower = file.name.toLower();
        // topLevel holds no name with a slash, so finding lower in it also proves that this file
        // lies at the top level. "Game.exe.skip" is a problem only if "game.exe" is listed there
        // too, in any case; a "notes.skip" without "notes" passes.
        if (lower.endsWith(suffix) && topLevel.contains(lower) && topLevel.contains(lower.chopped(suffix.size()))) {
            problems.push_back({file.name, QStringLiteral("the launcher's skip marker for \"%1\": a player who "
                                                          "received it would refuse every update of that "
                                                          "executable").arg(file.name.chopped(suffix.size()))});
        }
    }
    return problems;
}

std::vector<Problem> logFileProblems(const std::vector<ClientFile> &files)
{
    // Filled completely before any file is judged, because a log name may sort before the file it
    // belongs to. If two files lead to the same log name, the later one replaces the earlier and
    // is the one the message names.
    QHash<QString, QString> executableOf;  // log name in lower case -> the top-level file it belongs to
    for (const ClientFile &file : files) {
        if (file.name.contains(u'/'))
            continue;
        const QString log = logFileName(file.name);
        for (const QString &name : {log, log + QStringLiteral(".1")})
            executableOf.insert(name.toLower(), file.name);
    }
    std::vector<Problem> problems;
    for (const ClientFile &file : files) {
        const auto executable = executableOf.constFind(file.name.toLower());
        if (!file.name.contains(u'/') && executable != executableOf.cend()) {
            problems.push_back({file.name, QStringLiteral("the launcher's log file when it runs as \"%1\": "
                                                          "every start would overwrite it").arg(*executable)});
        }
    }
    return problems;
}

std::optional<QString> downloadUrlProblem(const QString &url)
{
    if (url.isEmpty())
        return QStringLiteral("empty URL");
    if (std::any_of(url.begin(), url.end(), isWhitespace))
        return QStringLiteral("contains whitespace (write it percent-encoded, %20)");
    // The launcher expands "%(name)s" in values; a literal one would be rewritten.
    if (url.contains(QStringLiteral("%(")))
        return QStringLiteral("contains \"%(\", which the launcher expands as a reference");
    // Runs after the whitespace test so that a blank gets its own message with the cure, not the
    // general one. A path such as "C:/main.zip" parses with "c" as its scheme but has no host, so
    // it is refused as not being a URL with a host.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("not a valid URL with a host");
    if (!isArchiveScheme(scheme))
        return QStringLiteral("scheme must be %1").arg(QLatin1String(kArchiveSchemesText));
    return std::nullopt;
}

// Calls each once for every index from 0 to total - 1, in no fixed order across threads, and
// returns when all calls are done. each must not throw, because an exception that leaves a
// thread's function ends the process. whileWaiting runs on the calling thread.
void runInParallel(qsizetype total, int threads, const std::function<void(qsizetype)> &each,
                   const std::function<void()> &whileWaiting)
{
    std::atomic<qsizetype> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;

    auto work = [&] {
        // fetch_add hands out each index exactly once, so slow items do not hold up the others: a
        // free worker simply takes the next index.
        for (qsizetype i; (i = next.fetch_add(1)) < total;)
            each(i);
        std::lock_guard lock(mutex);
        --running;
        finished.notify_one();
    };
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    if (threads <= 0)
        threads = int(std::max(1u, std::thread::hardware_concurrency()));
    // No more threads than items: 8 threads for 3 items become 3. With no items one worker still
    // starts, finds no index and finishes, so the wait below needs no special case.
    threads = int(std::clamp<qsizetype>(threads, 1, std::max<qsizetype>(total, 1)));
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex);
        // The full count must be set before the first worker starts. Set later, it would overwrite
        // the decrement of a worker that had already finished, and the wait would never see 0.
        running = threads;
    }
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(work);

    {
        std::unique_lock lock(mutex);
        // Wakes at least every 200 ms to let the caller report, and ends once the last worker has
        // counted itself out. whileWaiting runs with the mutex held: a long callback delays
        // workers that are finishing, though not those still inside each.
        while (!finished.wait_for(lock, std::chrono::milliseconds(200), [&] { return running == 0; })) {
            if (whileWaiting)
                whileWaiting();
        }
    }
    // A count of 0 does not mean the threads have ended; one may still be releasing the mutex.
    // Joining keeps the locals they refer to alive until then, and destroying a joinable
    // std::thread would end the process.
    for (std::thread &worker : workers)
        worker.join();
}


std::vector<HashOutcome> hashFiles(const std::vector<QString> &paths, int threads,
                                   const HashProgress &progress)
{
    const qsizetype total = qsizetype(paths.size());
    // Sized in advance so that workers write to different elements and need no lock; growing the
    // vector from the workers would move elements under the others.
    std::vector<HashOutcome> outcomes(paths.size());
    qint64 bytesTotal = 0;
    for (const QString &path : paths)
        bytesTotal += QFileInfo(path).size();

    std::atomic<qsizetype> filesDone{0};
    std::atomic<qint64> bytesDone{0};
    const auto report = [&] {
        if (progress)
            progress(filesDone, total, bytesDone, bytesTotal);
    };
    runInParallel(total, threads, [&](qsizetype i) {
        outcomes[i] = hashOne(paths[i]);
        // A file that fails counts as done but adds no bytes, so after errors bytesDone can end
        // below bytesTotal while filesDone still reaches total.
        bytesDone += outcomes[i].facts ? outcomes[i].facts->length : 0;
        ++filesDone;
    }, report);
    // Gives the final figures: the workers may finish before the first 200 ms are over, or between
    // two reports, and the caller would not see the end.
    report();
    return outcomes;
}

namespace {

// One "name=length digest" line per entry, as [Files] and [Delta] carry them.
void appendListLines(QByteArray &text, const std::vector<ListLine> &lines)
{
    for (const ListLine &line : lines) {
        // Nothing is escaped here, so names must have passed listNameProblem: a "=" in a name
        // would end the key early, and a line break would split the entry.
        text += line.name.toUtf8() + '=' + QByteArray::number(line.facts.length) + ' '
                + line.facts.digest.toLower().toUtf8() + '\n';
    }
}

void appendArchiveSection(QByteArray &text, const char *section, const ArchiveEntry &archive)
{
    text += QByteArray("[") + section + "]\n";
    text += "size=" + QByteArray::number(archive.facts.length) + '\n';
    text += "hash=" + archive.facts.digest.toLower().toUtf8() + '\n';
    // The URL goes in as it is, so downloadUrlProblem must have accepted it. The second line break
    // leaves a blank line before the next section.
    text += "download=" + archive.url.toUtf8() + "\n\n";
}

} // namespace

QByteArray formatPatchList(const ArchiveEntry &main, const ArchiveEntry &pack,
                           const std::vector<ListLine> &files, const std::vector<ListLine> &deltas)
{
    QByteArray text;
    appendArchiveSection(text, "Main", main);
    appendArchiveSection(text, "Pack", pack);
    text += "[Files]\n";
    appendListLines(text, files);
    // Launchers without delta fetches take only the three sections above.
    if (!deltas.empty())
        text += "\n[Delta]\n";
    appendListLines(text, deltas);
    return text;
}

// Works on a list name and on a path alike. The suffix is tied to walkClientFolder, which drops
// files ending in ".zsync" by cutting off those 6 characters; both have to change together.
QString controlFileName(const QString &name)
{
    return name + QStringLiteral(".zsync");
}

// Returns the control file's bytes and writes nothing to disk. A file that cannot be opened and an
// UpdateError from making or writing the control data both become an error text, as this runs on
// runInParallel's workers.
ControlOutcome makeClientControlFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, file.errorString()};
    try {
        ControlFile control = makeControlFile(file, file.size());
        const QByteArray name = QFileInfo(path).fileName().toUtf8();
        control.filename = name;
        control.mtime = mtimeText(file.fileTime(QFileDevice::FileModificationTime));
        // Relative: the launcher fetches from the list's own URL anyway, and
        // zsync's client resolves it beside the control file.
        control.urls = {name};
        return {writeControlFile(control), {}};
    } catch (const UpdateError &e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

std::vector<Problem> requestProblems(const ListRequest &request)
{
    std::vector<Problem> problems;
    // Takes an optional so that a check's result can be passed on directly; no reason means no
    // problem. All the inputs are checked, so the operator sees every refusal in one run.
    auto refuse = [&](const QString &name, std::optional<QString> reason) {
        if (reason)
            problems.push_back({name, *reason});
    };
    refuse(request.mainUrl, downloadUrlProblem(request.mainUrl));
    refuse(request.packUrl, downloadUrlProblem(request.packUrl));
    const QString missing = QStringLiteral("does not exist");
    // Existence is asked first because isDir and isFile are false for a missing path too, and the
    // message would then be misleading.
    if (!QFileInfo::exists(request.clientFolder))
        refuse(request.clientFolder, missing);
    else if (!QFileInfo(request.clientFolder).isDir())
        refuse(request.clientFolder, QStringLiteral("not a folder"));
    for (const QString &archive : {request.mainArchive, request.packArchive}) {
        if (!QFileInfo::exists(archive))
            refuse(archive, missing);
        else if (!QFileInfo(archive).isFile())
            refuse(archive, QStringLiteral("not a file"));
    }
    return problems;
}

namespace {

// The client files the list names: every regular file under the client
// folder but the control files lying beside a listed file, in list order.
// Why a file cannot be listed goes to problems.
std::vector<ClientFile> walkClientFolder(const QString &clientFolder, const QStringList &launcherNames,
                                         std::vector<Problem> &problems)
{
    FolderListing listing = listClientFolder(clientFolder);
    problems = std::move(listing.problems);
    // Collected before anything is erased, so the outcome does not depend on order: with "a",
    // "a.zsync" and "a.zsync.zsync" in the folder only "a" stays. A "b.zsync" without a "b" beside
    // it is listed like any other file.
    QSet<QString> names;
    for (const ClientFile &file : listing.files)
        names.insert(file.name);
    std::erase_if(listing.files, [&names](const ClientFile &file) {
        return file.name.endsWith(QStringLiteral(".zsync")) && names.contains(file.name.chopped(6));
    });
    QStringList listed;
    for (const ClientFile &file : listing.files) {
        // Added before the name is judged, so a collision with a name that is itself refused is
        // still reported.
        listed.append(file.name);
        if (std::optional<QString> reason = listNameProblem(file.name))
            problems.push_back({file.name, *reason});
        else if (std::optional<QString> own = launcherFileProblem(file.name, launcherNames))
            problems.push_back({file.name, *own});
    }
    for (const NameCollision &collision : caseCollisions(listed)) {
        problems.push_back({listed[collision.later],
                            QStringLiteral("names the same file on Windows as \"%1\": launchers there would "
                                           "overwrite one with the other at every start")
                                .arg(printableListName(listed[collision.earlier]))});
    }
    // One line per file: a marker or log file of a launcher name is refused above already.
    QSet<QString> refused;
    for (const Problem &problem : problems)
        refused.insert(problem.name);
    // more is a copy, since the elements of an initializer list are const; that is why its
    // problems can be moved out below.
    for (std::vector<Problem> more : {skipMarkerProblems(listing.files), logFileProblems(listing.files)}) {
        for (Problem &problem : more) {
            if (!refused.contains(problem.name))
                problems.push_back(std::move(problem));
        }
    }
    // A member of a local is not moved implicitly on return; without std::move the whole vector
    // would be copied.
    return std::move(listing.files);
}

// What keeps either archive from being unpacked by a launcher, under the
// archive's path.
std::vector<Problem> baseArchiveProblems(const ListRequest &request, const std::vector<ClientFile> &files)
{
    QStringList topLevel;
    for (const ClientFile &file : files) {
        if (!file.name.contains(u'/'))
            topLevel.append(file.name);
    }
    std::vector<Problem> problems;
    // Each archive is tested against its own markers, and both are tested even if the first has
    // problems.
    for (const auto &[path, markers] : {std::pair(request.mainArchive, mainArchiveMarkers()),
                                        std::pair(request.packArchive, packArchiveMarkers())}) {
        for (const QString &reason : archiveProblems(path, markers, topLevel, request.launcherNames))
            problems.push_back({path, reason});
    }
    return problems;
}

// The lengths and digests the list gives: the two archives' and the client files'.
struct ListFacts {
    FileFacts main;
    FileFacts pack;
    std::vector<ListLine> files;  // in the order of the client files
};

// Hashes the archives and the client files on one pool, so the archives
// overlap with the files instead of running before them. Every file that
// cannot be read goes to problems (under its archive path or list name), and
// then there are no facts.
std::optional<ListFacts> hashListed(const ListRequest &request, const std::vector<ClientFile> &files,
                                    const HashProgress &progress, std::vector<Problem> &problems)
{
    // hashed and paths run in step: index 0 is the main archive, 1 the pack archive, and client
    // file k sits at k + 2. The archives carry their path as name, so an error can be reported the
    // same way for all.
    std::vector<ListLine> hashed{{request.mainArchive, {}}, {request.packArchive, {}}};
    const size_t archiveCount = hashed.size();
    std::vector<QString> paths{request.mainArchive, request.packArchive};
    for (const ClientFile &file : files) {
        hashed.push_back({file.name, {}});
        paths.push_back(file.path);
    }
    const std::vector<HashOutcome> outcomes = hashFiles(paths, request.threads, progress);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].facts)
            hashed[i].facts = *outcomes[i].facts;
        else
            problems.push_back({hashed[i].name, outcomes[i].error});
    }
    // Relies on problems being empty on entry; an earlier problem would count as a failure to
    // hash. makePatchList returns beforehand if there are any.
    if (!problems.empty())
        return std::nullopt;
    return ListFacts{hashed[0].facts, hashed[1].facts,
                     std::vector<ListLine>(hashed.begin() + qsizetype(archiveCount), hashed.end())};
}

// What --delta adds: the control files and their [Delta] lines.
struct Deltas {
    std::vector<ListLine> lines;
    std::vector<ControlFileOutput> files;
};

// The control files of the listed files of at least deltaMinSize bytes, made
// on a pool like the digests, on plain threads a thread checker can follow.
// A control file that cannot be made goes to problems, and then there are none.
Deltas makeDeltas(const ListRequest &request, const std::vector<ClientFile> &files,
                  const std::vector<ListLine> &listed, const HashProgress &progress, std::vector<Problem> &problems)
{
    std::vector<const ClientFile *> large;
    std::vector<qint64> lengths;
    qint64 bytesTotal = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        // listed[i] must describe files[i], which holds because hashListed keeps the order of the
        // client files. The test for more than 0 leaves empty files out even when deltaMinSize is
        // 0.
        if (listed[i].facts.length > 0 && listed[i].facts.length >= request.deltaMinSize) {
            large.push_back(&files[i]);
            lengths.push_back(listed[i].facts.length);
            bytesTotal += listed[i].facts.length;
        }
    }
    std::vector<ControlOutcome> controls(large.size());
    std::atomic<qsizetype> filesDone{0};
    std::atomic<qint64> bytesDone{0};
    const auto report = [&] {
        if (progress)
            progress(filesDone, qsizetype(large.size()), bytesDone, bytesTotal);
    };
    runInParallel(qsizetype(large.size()), request.threads, [&](qsizetype i) {
        controls[size_t(i)] = makeClientControlFile(large[size_t(i)]->path);
        // Adds the length whether or not the control file could be made, so unlike in hashFiles
        // the bytes reach their total even after errors.
        bytesDone += lengths[size_t(i)];
        ++filesDone;
    }, report);
    report();
    Deltas deltas;
    for (size_t i = 0; i < controls.size(); ++i) {
        if (!controls[i].bytes) {
            problems.push_back({large[i]->name, controls[i].error});
            continue;
        }
        const QByteArray &bytes = *controls[i].bytes;
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        // The line carries the client file's list name but the control file's length and digest: a
        // 5 MB "pack/x.epk" with a 40,000-byte control file gets "pack/x.epk=40000 " and the MD5
        // of those 40,000 bytes. The output path, by contrast, has the ".zsync" suffix and lies
        // beside the client file.
        deltas.lines.push_back({large[i]->name, {bytes.size(), digest}});
        deltas.files.push_back({controlFileName(large[i]->path), bytes});
    }
    if (!problems.empty())
        return {};
    return deltas;
}

} // namespace

// On a refusal the result holds problems and an empty text; control files and patch figures are
// filled in only at the end, so a caller never gets part of a list. The control files come back as
// bytes with their paths and are not written here.
ListResult makePatchList(const ListRequest &request, const HashProgress &progress,
                         const HashProgress &controlProgress, const HashProgress &patchProgress)
{
    ListResult result;
    result.problems = requestProblems(request);
    if (!result.problems.empty())
        return result;
    // Names are checked before anything is hashed: a refused name must not
    // cost a pass over a whole client.
    const std::vector<ClientFile> files = walkClientFolder(request.clientFolder, request.launcherNames, result.problems);
    // Appended even when names were refused, so one run shows the problems of the folder and of
    // the archives together.
    for (Problem &problem : baseArchiveProblems(request, files))
        result.problems.push_back(std::move(problem));
    if (!result.problems.empty())
        return result;
    const std::optional<ListFacts> facts = hashListed(request, files, progress, result.problems);
    if (!facts)
        return result;
    Deltas deltas;
    if (request.delta) {
        deltas = makeDeltas(request, files, facts->files, controlProgress, result.problems);
        if (!result.problems.empty())
            return result;
    }
    PatchesMade patches;
    if (!request.patchFolder.isEmpty()) {
        patches = makePatches({request.patchesFrom, request.compress, request.patchFolder, request.threads,
                               {request.patchLevel}},
                              files, facts->files, patchProgress);
        // Replaces the list rather than adding to it; nothing is lost, as the earlier stages have
        // returned if they left any problem.
        result.problems = std::move(patches.problems);
        if (!result.problems.empty())
            return result;
    }
    result.controlFiles = std::move(deltas.files);
    result.text = formatPatchList({facts->main, request.mainUrl}, {facts->pack, request.packUrl}, facts->files,
                                  deltas.lines)
        + formatPatchSection(patches.lines);
    result.patchCount = qsizetype(patches.lines.size());
    result.patchBytes = patches.frameBytes;
    return result;
}
