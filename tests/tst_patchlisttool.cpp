// The patchlist tool: its name and URL checks, parallel hashing, and lists
// read back through the launcher's own reader; the built binary is run for
// its exit codes, atomic output and help text.
#include "archivecheck.h"
#include "archivemember.h"
#include "commandline.h"
#include "controlfile.h"
#include "host.h"
#include "listsigner.h"
#include "listsummary.h"
#include "listwriter.h"
#include "loopbackserver.h"
#include "operatortext.h"
#include "patchlist.h"
#include "patchsection.h"
#include "testfiles.h"
#include "testauthority.h"
#include "testmain.h"
#include "testzip.h"
#include "treecheck.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <sodium.h>

#include <fcntl.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What one run of a program left behind. An exitCode of -1 means there was no ordinary exit: the
// program did not start, ran out of time or crashed. The tests expect 0, 1 or 2, so -1 can never
// pass for an expected result.
struct ToolRun {
    int exitCode = -1;
    QByteArray out, err;
};

// Runs program (the tool by default) with input on its standard input.
ToolRun runTool(const QStringList &args, const QByteArray &input = {},
                const QString &program = QStringLiteral(PATCHLIST_BIN))
{
    // Closing the write channel gives the child end of file once the input is delivered. Without
    // it a program that reads its standard input, such as one asking for a password, would wait
    // until the timeout.
    QProcess process;
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    ToolRun run;
    // Opening a password-protected key takes seconds of scrypt, more on a busy machine.
    if (!process.waitForFinished(180000)) {
        // waitForFinished also returns false when the program could not be started, so the error
        // text goes into err, where the callers' QVERIFY2 messages show it. The child is killed
        // and waited for before returning, so that a hung run does not outlive its test.
        run.err = (program + QStringLiteral(": ") + process.errorString()).toUtf8();
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    // After a crash exitCode() has no meaning, so it is replaced by -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The references, Debian's minisign and zsyncmake, are Unix programs: under
// Wine a Windows program that starts one sees neither its end nor its exit
// code, so the comparisons with them are the native suite's.
constexpr bool referenceToolsRun = !hostIsWindows;

// A client folder and two archives that make a valid list.
struct Fixture {
    // Removed with everything below it when the fixture goes out of scope. The archives and the
    // output lie beside the client folder, not in it, so the tool does not meet them on its walk
    // through the client files.
    QTemporaryDir dir;
    QString client() const { return dir.filePath(QStringLiteral("client")); }
    QString mainZip() const { return dir.filePath(QStringLiteral("main.zip")); }
    QString packZip() const { return dir.filePath(QStringLiteral("pack.zip")); }
    QString output() const { return dir.filePath(QStringLiteral("pl.txt")); }
    // Stops at the first step that fails. The archive helpers return an error text, so an empty
    // string is their success; writeFile is relied on to create client/pack. The three bytes "abc"
    // of pack/root.eix enter the byte counts expected in summaryIsPrinted.
    bool make()
    {
        return dir.isValid()
            && makeBaseArchive(mainZip(), mainArchiveMarkers(), {{"data.bin", patternBytes(70000, 1)}}).isEmpty()
            && makeBaseArchive(packZip(), packArchiveMarkers()).isEmpty()
            && writeFile(client() + QStringLiteral("/pack/root.eix"), "abc");
    }
    // The tokens {client} {main} {pack} {out} replaced by the fixture's paths.
    QStringList expand(QStringList args) const
    {
        // The tokens are replaced inside longer arguments too: "{out}.d/no/such/pl.txt" becomes a
        // path below a folder "pl.txt.d" that does not exist.
        for (QString &arg : args) {
            arg.replace(QStringLiteral("{client}"), client()).replace(QStringLiteral("{main}"), mainZip())
                .replace(QStringLiteral("{pack}"), packZip()).replace(QStringLiteral("{out}"), output());
        }
        return args;
    }
    // A complete command line that succeeds on a fresh fixture. "-o" and its value must stay the
    // last two arguments: standardOutputCarriesTheSameList and signingRefusedWritesNothing cut two
    // entries off the end to get a run without an output file.
    QStringList fullArgs() const
    {
        return expand({"--client", "{client}", "--main-archive", "{main}", "--main-url",
                       "http://127.0.0.1/main.zip", "--pack-archive", "{pack}", "--pack-url",
                       "ftp://127.0.0.1/pack.zip", "-o", "{out}"});
    }
};

QString md5Of(const QString &path)
{
    return md5Hex(readFile(path));
}

// Client files of these names, as the folder walk gives them.
std::vector<ClientFile> clientFiles(const QStringList &names)
{
    // Nothing is created under /srv/client, so the checks fed with these entries have just the
    // names to go by.
    std::vector<ClientFile> files;
    for (const QString &name : names)
        files.push_back({name, QStringLiteral("/srv/client/") + name});
    return files;
}

// The problems name exactly the refused files, each for a reason naming word.
void compareRefused(const std::vector<Problem> &problems, const QStringList &refused, const QString &word)
{
    // Names are collected in the order of the problems and compared as a list, so a missing,
    // additional or reordered problem fails. A failing QVERIFY2 returns from this helper alone,
    // not from the test that called it; both callers therefore make this call their last
    // statement.
    QStringList names;
    for (const Problem &problem : problems) {
        names << problem.name;
        QVERIFY2(problem.reason.contains(word), qPrintable(problem.reason));
    }
    QCOMPARE(names, refused);
}

// A key pair made here: the secret half as `patchlist --sign` holds it, the
// public half as the base64 line of a minisign ".pub" file.
struct TestKey {
    // A caller that signs with secret and checks against publicLine gets a match, because both
    // halves carry the same key id.
    SecretKey secret;
    QByteArray publicLine;
};

// Draws a fresh key pair and a random key id, so two calls give keys that do not verify each
// other's signatures. The "other key" row of checkPublishedTree depends on that.
std::unique_ptr<TestKey> makeTestKey()
{
    auto key = std::make_unique<TestKey>();
    std::array<unsigned char, 32> publicKey{};
    crypto_sign_keypair(publicKey.data(), key->secret.key.data());
    randombytes_buf(key->secret.keyId.data(), key->secret.keyId.size());
    // The decoded public line is the algorithm letters, the key id and the public key, in that
    // order: 2 + 8 + 32 = 42 bytes, which base64 turns into 56 characters. The key id has to be
    // the one in the secret half, since a signature is matched to its key by it.
    QByteArray raw("Ed");
    raw.append(reinterpret_cast<const char *>(key->secret.keyId.data()), qsizetype(key->secret.keyId.size()));
    raw.append(reinterpret_cast<const char *>(publicKey.data()), qsizetype(publicKey.size()));
    key->publicLine = raw.toBase64();
    return key;
}

// A small update tree as an operator publishes it below www: client files
// (big.bin with a control file), both archives under archives/, the list
// (naming the archives under baseUrl) and its signature.
struct PublishedTree {
    // The folder on disk and the URL under which the loopback server serves that same folder.
    // publish() writes baseUrl into the list's archive entries, so the two must belong together
    // before it is called.
    QString www;
    QString baseUrl;

    QString path(const char *relative) const { return www + u'/' + QLatin1String(relative); }

    // An empty string when published, else why not.
    QString publish(const SecretKey &key) const
    {
        // Three client files of 3, 5000 and 40000 bytes. The check tests rely on these figures: 3
        // files and 45003 bytes in all.
        const bool written = writeFile(path("client/readme.txt"), "abc")
            && writeFile(path("client/pack/a.epk"), patternBytes(5000, 1))
            && writeFile(path("client/big.bin"), patternBytes(40000, 3));
        // The folder for the archives is created here, because the zip files are not written
        // through writeFile.
        if (!written || !QDir().mkpath(path("archives")))
            return QStringLiteral("cannot write the client files");
        // Both archives are attempted and their error texts joined, so the sum is empty only when
        // both were made.
        const QString archiveError = makeBaseArchive(path("archives/main.zip"), mainArchiveMarkers())
            + makeBaseArchive(path("archives/pack.zip"), packArchiveMarkers(), {{"pack/root.eix", "index"}});
        if (!archiveError.isEmpty())
            return archiveError;
        // The last two values turn control files on, from 20000 bytes. Of the three client files
        // only big.bin, with 40000 bytes, reaches that, which is why the tests expect exactly one
        // control file.
        const ListRequest request{path("client"), path("archives/main.zip"), baseUrl + "/archives/main.zip",
                                  path("archives/pack.zip"), baseUrl + "/archives/pack.zip", 2, true, 20000};
        const ListResult result = makePatchList(request);
        // The first problem is enough to explain a failed setup; nothing has been written for the
        // list at this point.
        if (!result.problems.empty())
            return result.problems.front().name + u' ' + result.problems.front().reason;
        // makePatchList hands the control files back as bytes with a target path and leaves the
        // writing to its caller. They have to be on disk before the tree is checked, as the list
        // already names them. On failure the path itself serves as the error text.
        for (const ControlFileOutput &control : result.controlFiles) {
            if (!writeFile(control.path, control.bytes))
                return control.path;
        }
        return writeList(result.text, key) ? QString() : QStringLiteral("cannot write the list");
    }

    bool writeList(const QByteArray &list, const SecretKey &key,
                   std::optional<qint64> expires = std::nullopt) const
    {
        return writeFile(path("pl.txt"), list)
            && writeFile(path("pl.txt.minisig"),
                         signList(list, key, listTrustedComment(1700000000, "pl.txt", expires)));
    }
};

}  // namespace

class TestPatchListTool : public QObject
{
    Q_OBJECT

private slots:
    void listNameProblem_data();
    void listNameProblem();
    void downloadUrlProblem_data();
    void downloadUrlProblem();
    void skipMarkerProblems_data();
    void skipMarkerProblems();
    void logFileProblems_data();
    void logFileProblems();
    void launcherOptionNamesTheExecutables_data();
    void launcherOptionNamesTheExecutables();
    void archiveProblems_data();
    void archiveProblems();
    void hashFilesKeepsOrder_data();
    void hashFilesKeepsOrder();
    void writtenListReadsBack();
    void deltaWritesControlFiles();
    void writesPatches();
    void patchOptionsRefused_data();
    void patchOptionsRefused();
    void refusedTreeWritesNothing_data();
    void refusedTreeWritesNothing();
#ifndef _WIN32
    void linksInsideClientFolderAreListed();
#endif
    void exitCodes_data();
    void exitCodes();
    void checkCommandLine_data();
    void checkCommandLine();
    void standardOutputCarriesTheSameList();
    void helpNamesEveryOption_data();
    void helpNamesEveryOption();
    void initTestCase();
    void signedListVerifiesWithMinisign_data();
    void signedListVerifiesWithMinisign();
    void signingRefusedWritesNothing_data();
    void signingRefusedWritesNothing();
    void versionAndUsage();
    void missingPathsAreNamedMissing();
    void summarizeList_data();
    void summarizeList();
    void summaryIsPrinted();
    void sizeText_data();
    void sizeText();
    void packsFollowTheLaunchersRule_data();
    void packsFollowTheLaunchersRule();
    void sameLengthPackRefused_data();
    void sameLengthPackRefused();
    void summaryFollowsTheOutput_data();
    void summaryFollowsTheOutput();
    void reportOfARun_data();
    void reportOfARun();
    void jsonSummary_data();
    void jsonSummary();
    void checkPublishedTree_data();
    void checkPublishedTree();
    void checkExitCodes_data();
    void checkExitCodes();
    void checkComparesWithThePreviousList_data();
    void checkComparesWithThePreviousList();
    void checkKeysAndSignature_data();
    void checkKeysAndSignature();
    void checkTrustsTheGivenAuthority_data();
    void checkTrustsTheGivenAuthority();

private:
    QTemporaryDir m_keys;  // <name>.key and <name>.pub made by minisign
};

void TestPatchListTool::listNameProblem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isRefused");
    QTest::newRow("plain") << "a.txt" << false;
    QTest::newRow("nested") << "pack/sub/root.eix" << false;
    QTest::newRow("inner space") << "a b.txt" << false;
    QTest::newRow("semicolon inside") << "a ;b" << false;
    QTest::newRow("dots not a component") << "a..b/...x" << false;
    QTest::newRow("bracket without header") << "[]x" << false;
    QTest::newRow("rem as part of a word") << "remote file" << false;
    QTest::newRow("rem alone") << "REM" << false;
    QTest::newRow("non-ASCII") << QStringLiteral("d\u00e9j\u00e0/\u4e2d.txt") << false;
    QTest::newRow("equals") << "a=b" << true;
    QTest::newRow("colon") << "a:b" << true;
    QTest::newRow("drive prefix") << "C:x" << true;
    QTest::newRow("leading space") << " lead" << true;
    QTest::newRow("leading tab") << "\tlead" << true;
    QTest::newRow("trailing space") << "trail " << true;
    QTest::newRow("line feed") << "a\nb" << true;
    QTest::newRow("carriage return") << "a\rb" << true;
    QTest::newRow("hash comment") << "#c" << true;
    QTest::newRow("semicolon comment") << ";c" << true;
    QTest::newRow("rem comment") << "Rem x" << true;
    QTest::newRow("section header") << "[s]x" << true;
    QTest::newRow("backslash") << "a\\b" << true;
    QTest::newRow("parent component") << "a/../b" << true;
    QTest::newRow("leading parent") << "../b" << true;
    QTest::newRow("absolute") << "/etc/x" << true;
    // The launcher's own rule, shared.
    QTest::newRow("launcher: device name") << "CON.txt" << true;
    QTest::newRow("launcher: dot component") << "a/./b" << true;
    QTest::newRow("launcher: folder ending in a dot") << "pack./root.eix" << true;
    QTest::newRow("launcher: control character") << "a\x01" "b" << true;
    // Names the launcher keeps for its own files, in any case.
    QTest::newRow("main archive") << "main.zip" << true;
    QTest::newRow("pack archive in upper case") << "PACK.ZIP" << true;
    QTest::newRow("archive name below the top") << "backup/main.zip" << false;
    QTest::newRow("partial file") << "pack/root.epk.part" << true;
    QTest::newRow("partial file in upper case") << "a.PART" << true;
    QTest::newRow("part inside the name") << "a.part.txt" << false;
    QTest::newRow("update script") << "UpdatePatcher.cmd" << true;
    QTest::newRow("update script below the top") << "tools/updatepatcher.cmd" << false;
    QTest::newRow("signing time record") << "pl.txt.timestamp" << true;
    QTest::newRow("signing time record in another case") << "Pl.Txt.TimeStamp" << true;
    QTest::newRow("lock") << "patcher.lock" << true;
    QTest::newRow("unpacking temporary") << "pack/root.epk.2.extracting" << true;
    QTest::newRow("short name") << "PLTXT~1.TIM" << true;
    QTest::newRow("short name of a folder") << "PROGRA~1/a.dll" << true;
    QTest::newRow("Windows character") << "a<b>.txt" << true;
    QTest::newRow("question mark") << "why?" << true;
    QTest::newRow("tilde without digits") << "a~b.txt" << false;
}

void TestPatchListTool::listNameProblem()
{
    QFETCH(QString, name);
    QFETCH(bool, isRefused);
    // The check returns no value for a usable name and the reason for a refused one. A refusal
    // with an empty reason also fails here, since it would leave the operator without an
    // explanation.
    const std::optional<QString> problem = ::listNameProblem(name);
    QCOMPARE(problem.has_value(), isRefused);
    if (problem)
        QVERIFY(!problem->isEmpty());
}

void TestPatchListTool::downloadUrlProblem_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("isRefused");
    QTest::newRow("http") << "http://127.0.0.1/main.zip" << false;
    QTest::newRow("https with port") << "https://127.0.0.1:8443/a/main.zip" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1/pack.zip" << false;
    QTest::newRow("ftps, which the launcher fetches") << "ftps://127.0.0.1/pack.zip" << false;
    // A percent sign is fine as part of an escape such as "%20"; it is the form "%(x)s" below that
    // is refused. The same text is accepted as a file name, as writtenListReadsBack shows.
    QTest::newRow("percent-encoded") << "http://127.0.0.1/a%20b.zip" << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("space") << "http://127.0.0.1/a b.zip" << true;
    QTest::newRow("comment after space") << "http://127.0.0.1/a.zip ;x" << true;
    QTest::newRow("expansion reference") << "http://127.0.0.1/%(x)s.zip" << true;
    QTest::newRow("file scheme") << "file:///srv/main.zip" << true;
    QTest::newRow("no scheme") << "127.0.0.1/main.zip" << true;
}

void TestPatchListTool::downloadUrlProblem()
{
    QFETCH(QString, url);
    QFETCH(bool, isRefused);
    // Only acceptance is compared here; the wording for a refused scheme is pinned down in
    // checkCommandLine.
    QCOMPARE(::downloadUrlProblem(url).has_value(), isRefused);
}

void TestPatchListTool::skipMarkerProblems_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("refused");
    QTest::newRow("marker of a listed executable")
        << QStringList{"patcher.exe", "patcher.exe.skip"} << QStringList{"patcher.exe.skip"};
    // Names are matched without regard to case, but the problem repeats the name as it was spelled
    // in the tree.
    QTest::newRow("marker in another case")
        << QStringList{"Patcher.exe", "PATCHER.EXE.Skip"} << QStringList{"PATCHER.EXE.Skip"};
    QTest::newRow("marker of an unlisted file") << QStringList{"patcher.exe.skip"} << QStringList{};
    // A marker belongs to an executable only when both lie at the top of the client folder, so
    // neither this row nor the next one has anything to refuse.
    QTest::newRow("marker below the top")
        << QStringList{"patcher.exe", "bin/patcher.exe.skip"} << QStringList{};
    QTest::newRow("executable below the top")
        << QStringList{"bin/patcher.exe", "patcher.exe.skip"} << QStringList{};
}

void TestPatchListTool::skipMarkerProblems()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, refused);
    compareRefused(::skipMarkerProblems(clientFiles(names)), refused, QStringLiteral("skip marker"));
}

void TestPatchListTool::logFileProblems_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("refused");
    QTest::newRow("log and previous log of an executable")
        << QStringList{"patcher.exe", "patcher.log", "patcher.log.1"} << QStringList{"patcher.log", "patcher.log.1"};
    QTest::newRow("in another case")
        << QStringList{"Patcher.EXE", "PATCHER.LOG"} << QStringList{"PATCHER.LOG"};
    // The log's name comes from the executable's name with a ".exe" ending dropped if there is
    // one, so "patcher" and "patcher.exe" both claim patcher.log.
    QTest::newRow("executable without .exe") << QStringList{"patcher", "patcher.log"} << QStringList{"patcher.log"};
    QTest::newRow("log of an unlisted executable") << QStringList{"patcher.log"} << QStringList{};
    QTest::newRow("log below the top") << QStringList{"patcher.exe", "logs/patcher.log"} << QStringList{};
    // Two names that come close: only the suffix ".1" is a previous log, and "patcher.exe.log"
    // does not match because ".exe" is dropped before ".log" is added.
    QTest::newRow("older logs are not the launcher's")
        << QStringList{"patcher.exe", "patcher.log.2", "patcher.exe.log"} << QStringList{};
}

void TestPatchListTool::logFileProblems()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, refused);
    compareRefused(::logFileProblems(clientFiles(names)), refused, QStringLiteral("log file"));
}

void TestPatchListTool::archiveProblems_data()
{
    QTest::addColumn<QStringList>("markers");
    QTest::addColumn<QStringList>("members");    // after the markers, except for those in dropped
    QTest::addColumn<QStringList>("dropped");    // markers left out
    QTest::addColumn<int>("method");             // of the members
    QTest::addColumn<QString>("damage");         // "": none; "text": not a zip; "truncated"
    QTest::addColumn<QString>("cause");          // in the one problem; empty: none
    QTest::addColumn<QStringList>("launchers");  // the launcher's executables; empty: the default ones
    const QStringList main = mainArchiveMarkers(), pack = packArchiveMarkers();
    const QStringList none;
    const int deflate = ZIP_CM_DEFLATE;
    QTest::newRow("main with its markers") << main << QStringList{"config.exe", "BGM/"} << none << deflate << "" << "" << QStringList();
    QTest::newRow("pack, stored members") << pack << QStringList{"pack/root.eix"} << none << int(ZIP_CM_STORE) << ""
                                          << "" << QStringList();
    QTest::newRow("member leaving the folder is written inside")
        << pack << QStringList{"../pack/x.epk"} << none << deflate << "" << "" << QStringList();
    QTest::newRow("skip name of no listed file") << main << QStringList{"game.skip"} << none << deflate << "" << "" << QStringList();
    QTest::newRow("marker missing") << main << none << QStringList{"granny2.dll"} << deflate << ""
                                    << "lacks the marker file \"granny2.dll\"" << QStringList();
    QTest::newRow("marker only as a folder") << main << QStringList{"granny2.dll/"} << QStringList{"granny2.dll"}
                                             << deflate << "" << "lacks the marker file \"granny2.dll\"" << QStringList();
    QTest::newRow("marker in another case") << pack << QStringList{"pack/zone.epk"} << QStringList{"pack/Zone.epk"}
                                            << deflate << "" << "lacks the marker file \"pack/Zone.epk\"" << QStringList();
    QTest::newRow("device name") << pack << QStringList{"pack/nul.epk"} << none << deflate << "" << "device name" << QStringList();
    QTest::newRow("partial file") << main << QStringList{"BGM/a.mp3.part"} << none << deflate << "" << ".part" << QStringList();
    QTest::newRow("signing time record") << main << QStringList{"PL.TXT.TIMESTAMP"} << none << deflate << ""
                                         << "signing time" << QStringList();
    QTest::newRow("skip marker of a listed executable")
        << main << QStringList{"Patcher.exe.skip"} << none << deflate << "" << "skip marker" << QStringList();
    QTest::newRow("another compression") << main << QStringList{"a.bin"} << none << int(ZIP_CM_BZIP2) << ""
                                         << "stored and deflated" << QStringList();
    QTest::newRow("the launcher's executable") << main << QStringList{"Patcher.EXE"} << none << deflate << ""
                                               << "own executable" << QStringList();
    QTest::newRow("the Linux launcher's executable") << main << QStringList{"patcher"} << none << deflate << ""
                                                     << "own executable" << QStringList();
    QTest::newRow("launcher's name below the top") << main << QStringList{"backup/patcher.exe"} << none << deflate
                                                   << "" << "" << QStringList();
    QTest::newRow("a launcher named by the operator")
        << main << QStringList{"patcher.exe", "Joc.exe"} << none << deflate << "" << "own executable"
        << QStringList{"joc.exe"};
    QTest::newRow("not a zip") << main << none << none << deflate << "text" << "not a zip" << QStringList();
    QTest::newRow("truncated") << main << none << none << deflate << "truncated" << "not a zip" << QStringList();
}

void TestPatchListTool::archiveProblems()
{
    QFETCH(QStringList, markers);
    QFETCH(QStringList, members);
    QFETCH(QStringList, dropped);
    QFETCH(int, method);
    QFETCH(QString, damage);
    QFETCH(QString, cause);
    QFETCH(QStringList, launchers);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString zip = dir.filePath(QStringLiteral("archive.zip"));
    QList<ZipMember> zipMembers;
    for (const QString &marker : markers) {
        if (!dropped.contains(marker))
            zipMembers.append({marker.toUtf8(), "marker"});
    }
    for (const QString &member : members)
        zipMembers.append({member.toUtf8(), patternBytes(3000, 7), method});
    const QString made = makeZip(zip, zipMembers);
    if (made == QLatin1String("Compression method not supported"))
        QSKIP("this build of libzip cannot write that compression method");
    QCOMPARE(made, QString());
    if (damage == u"text")
        QVERIFY(writeFile(zip, "PK"));
    else if (damage == u"truncated")
        QVERIFY(writeFile(zip, readFile(zip).chopped(30)));

    const QStringList problems =
        launchers.isEmpty() ? ::archiveProblems(zip, markers, {QStringLiteral("patcher.exe")})
                            : ::archiveProblems(zip, markers, {QStringLiteral("patcher.exe")}, launchers);
    if (cause.isEmpty()) {
        QCOMPARE(problems, QStringList());
        return;
    }
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.first().contains(cause), qPrintable(problems.first()));
}

void TestPatchListTool::hashFilesKeepsOrder_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("two threads") << 2;
    // 64 threads for 8 paths, so most of them find no work.
    QTest::newRow("more threads than files") << 64;
}

void TestPatchListTool::hashFilesKeepsOrder()
{
    QFETCH(int, threads);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // Sizes around the 32768-byte block; one path that does not exist.
    const QList<qsizetype> sizes{0, 1, 32767, 32768, 32769, -1, 100000, 5};
    std::vector<QString> paths;
    // Each file is named after its index and filled from a pattern seeded with it. If an outcome
    // landed in the wrong slot, its digest would not match, even where two files had the same
    // length.
    for (int i = 0; i < sizes.size(); ++i) {
        paths.push_back(dir.filePath(QString::number(i)));
        if (sizes[i] >= 0)
            QVERIFY(writeFile(paths.back(), patternBytes(sizes[i], i)));
    }
    // Starts at a value no call reports, so a callback that is never called is noticed. The lambda
    // writes lastDone without a lock and so relies on hashFiles making its calls one at a time,
    // with the full count last. The missing file counts as done too: all 8 are expected.
    qsizetype lastDone = -1;
    const auto outcomes = hashFiles(paths, threads, [&](qsizetype done, qsizetype total, qint64, qint64) {
        QCOMPARE_LE(done, total);
        lastDone = done;
    });
    QCOMPARE(lastDone, sizes.size());
    QCOMPARE(outcomes.size(), paths.size());
    for (int i = 0; i < sizes.size(); ++i) {
        // The missing path yields an error and no facts, and the files after it must still be
        // hashed.
        if (sizes[i] < 0) {
            QVERIFY(!outcomes[i].facts);
            QVERIFY(!outcomes[i].error.isEmpty());
            continue;
        }
        QVERIFY2(outcomes[i].facts, qPrintable(outcomes[i].error));
        QCOMPARE(outcomes[i].facts->length, sizes[i]);
        QCOMPARE(outcomes[i].facts->digest, md5Hex(patternBytes(sizes[i], i)));
    }
}

void TestPatchListTool::writtenListReadsBack()
{
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    // Names that look like the list's own syntax but must come back unchanged.
    QStringList names{"pack/root.eix", "b/a b.txt", "a;b", "x #y", "[x", "[]x", "REM",
                      "remote file", "...x", "a..b", "%(x)s", "%%", ".hidden",
                      "DEFAULT", QStringLiteral("d\u00e9j\u00e0/\u4e2d.txt"), "Zed", "a.txt",
                      "a/deep/er/file.bin",
                      // UTF-16 puts the first before the second, UTF-8 bytes the other way.
                      QStringLiteral("\U0001F600.txt"), QStringLiteral("\uFF21.txt")};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(writeFile(fixture.client() + u'/' + names[i], patternBytes(i * 1000, i)));
    QVERIFY(QDir(fixture.client()).mkpath(QStringLiteral("empty/folder")));

    const ListResult result = makePatchList({fixture.client(), fixture.mainZip(), "http://127.0.0.1/m.zip",
                                             fixture.packZip(), "ftp://127.0.0.1/p.zip", 2});
    QVERIFY(result.problems.empty());

    const PatchList list = PatchList::read(result.text);
    const Section mainSection = list.section(QStringLiteral("Main"));
    QCOMPARE(sectionValue(mainSection, "size"), QString::number(QFileInfo(fixture.mainZip()).size()));
    QCOMPARE(sectionValue(mainSection, "hash"), md5Of(fixture.mainZip()));
    QCOMPARE(sectionValue(mainSection, "sha256"), sha256Hex(readFile(fixture.mainZip())));
    QCOMPARE(sectionValue(mainSection, "download"), QStringLiteral("http://127.0.0.1/m.zip"));
    const Section packSection = list.section(QStringLiteral("Pack"));
    QCOMPARE(sectionValue(packSection, "size"), QString::number(QFileInfo(fixture.packZip()).size()));
    QCOMPARE(sectionValue(packSection, "hash"), md5Of(fixture.packZip()));
    QCOMPARE(sectionValue(packSection, "sha256"), sha256Hex(readFile(fixture.packZip())));
    QCOMPARE(sectionValue(packSection, "download"), QStringLiteral("ftp://127.0.0.1/p.zip"));

    QStringList expected = names;
    std::sort(expected.begin(), expected.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    QStringList keys;
    for (const SectionEntry &entry : list.section(QStringLiteral("Files"))) {
        keys << entry.key;
        const QString path = fixture.client() + u'/' + entry.key;
        const FileValue value = splitEntryValue(entry.value);
        QCOMPARE(value.length, QFileInfo(path).size());
        QCOMPARE(value.digest, std::optional<QString>(md5Of(path)));
        QCOMPARE(value.sha256, std::optional<QString>(sha256Hex(readFile(path))));
    }
    QCOMPARE(keys, expected);
}

// --delta: a control file beside every file from the threshold on, the same
// bytes zsyncmake writes, each listed in [Delta] with its own length and
// digest; control files already beside listed files never become client files.
void TestPatchListTool::deltaWritesControlFiles()
{
    const QString zsyncmake = QStandardPaths::findExecutable(QStringLiteral("zsyncmake"));
    QVERIFY2(!zsyncmake.isEmpty() || !referenceToolsRun,
             "zsyncmake is not installed (scripts/install-deps.sh installs zsync)");
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    const QMap<QString, qsizetype> sizes{{"pack/small.epk", 4999}, {"pack/edge.epk", 5000},
                                         {"pack/big.epk", 70000}, {"big.bin", 9000}};
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
        QVERIFY(writeFile(fixture.client() + u'/' + it.key(), patternBytes(it.value(), int(it.value()))));
    // Left from an earlier run: replaced, not listed.
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/big.bin.zsync"), "stale"));
    // Not beside a listed file: an ordinary client file.
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/notes.zsync"), "x"));

    const ToolRun run = runTool(fixture.fullArgs() << "--delta" << "--delta-min-size" << "5000");
    QCOMPARE(run.exitCode, 0);
    const PatchList list = PatchList::read(readFile(fixture.output()));
    QStringList listed;
    for (const SectionEntry &entry : list.section(QStringLiteral("Files")))
        listed << entry.key;
    QCOMPARE(listed, (QStringList{"big.bin", "notes.zsync", "pack/big.epk", "pack/edge.epk", "pack/root.eix",
                                  "pack/small.epk"}));

    QStringList withDelta;
    for (const SectionEntry &entry : list.section(QStringLiteral("Delta"))) {
        withDelta << entry.key;
        const QString path = fixture.client() + u'/' + entry.key;
        const QByteArray control = readFile(controlFileName(path));
        const FileValue value = splitEntryValue(entry.value);
        QCOMPARE(value.length, control.size());
        QCOMPARE(value.digest, std::optional<QString>(md5Hex(control)));
        QCOMPARE(value.sha256, std::optional<QString>(sha256Hex(control)));
        const ControlFile read = readControlFile(control);
        QCOMPARE(read.length, qint64(sizes[entry.key]));
        QCOMPARE(read.sha1, QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha1).toHex());

        if (!referenceToolsRun)
            continue;
        QProcess make;
        make.setWorkingDirectory(QFileInfo(path).absolutePath());
        const QString fileName = QFileInfo(path).fileName();
        make.start(zsyncmake, {"-u", fileName, "-o", fixture.dir.filePath("made.zsync"), fileName});
        QVERIFY(make.waitForFinished(30000));
        QCOMPARE(make.exitCode(), 0);
        QCOMPARE(control, readFile(fixture.dir.filePath("made.zsync")));
    }
    QCOMPARE(withDelta, (QStringList{"big.bin", "pack/big.epk", "pack/edge.epk"}));
    QVERIFY(!QFile::exists(fixture.client() + QStringLiteral("/pack/small.epk.zsync")));
}

// --patches-from two earlier releases and --compress: a patch from every
// earlier version of each changed file (one for two releases holding the same
// version, none for an unchanged file), a compressed copy of each file that
// compresses; every frame named by content, listed with its length and
// digests, and decoded by the reference `zstd` into the new file. The list's
// gzip copy decodes to the list; a second run keeps the frames it finds.
void TestPatchListTool::writesPatches()
{
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    const QString release1 = fixture.dir.filePath(QStringLiteral("release1"));
    const QString release2 = fixture.dir.filePath(QStringLiteral("release2"));
    QByteArray text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + QByteArray::number(i * 31 % 977) + " of the game's text\n";
    const QByteArray pack1 = patternBytes(300000, 1);
    const QByteArray pack2 = QByteArray(pack1).replace(1000, 500, patternBytes(500, 2));
    const QByteArray pack3 = QByteArray(pack2).insert(200000, "new bytes");
    QVERIFY(writeFile(release1 + QStringLiteral("/pack/big.epk"), pack1));
    QVERIFY(writeFile(release2 + QStringLiteral("/pack/big.epk"), pack2));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/pack/big.epk"), pack3));
    for (const QString &folder : {release1, release2})
        QVERIFY(writeFile(folder + QStringLiteral("/data/text.txt"), text.left(100000)));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/data/text.txt"), text));
    for (const QString &folder : {release1, release2, fixture.client()})
        QVERIFY(writeFile(folder + QStringLiteral("/same.bin"), patternBytes(5000, 7)));

    const QStringList args = fixture.fullArgs() << "--patches-from" << release1 << "--patches-from" << release2
                                                << "--compress" << "--patch-level" << "3";
    const ToolRun run = runTool(args);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.out.contains("patches: 4 frames"), run.out.constData());
    const QByteArray listBytes = readFile(fixture.output());
    const PatchOffers offers = patchOffers(PatchList::read(listBytes));
    QCOMPARE(QSet<QString>(offers.keyBegin(), offers.keyEnd()),
             (QSet<QString>{"pack/big.epk", "data/text.txt"}));
    const auto froms = [&](const QString &name) {
        QSet<QString> set;
        for (const PatchOffer &offer : offers.value(name))
            set.insert(offer.from);
        return set;
    };
    // Random bytes do not compress: the pack has patches alone.
    QCOMPARE(froms("pack/big.epk"), (QSet<QString>{md5Hex(pack1), md5Hex(pack2)}));
    QCOMPARE(froms("data/text.txt"), (QSet<QString>{md5Hex(text.left(100000)), QString()}));

    const QString patches = fixture.dir.filePath(QStringLiteral("patches"));
    QCOMPARE(QDir(patches).entryList(QDir::Files).size(), 4);
    const QString zstd = QStandardPaths::findExecutable(QStringLiteral("zstd"));
    for (auto it = offers.cbegin(); it != offers.cend(); ++it) {
        const QByteArray wanted = readFile(fixture.client() + u'/' + it.key());
        for (const PatchOffer &offer : it.value()) {
            const QString frame = patches + u'/' + patchFileName(md5Hex(wanted), offer.from);
            const QByteArray bytes = readFile(frame);
            QCOMPARE(bytes.size(), offer.length);
            QCOMPARE(md5Hex(bytes), offer.md5);
            QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
                     offer.sha256);
            QVERIFY(offer.length < wanted.size() / (offer.isCompressedCopy() ? 5 : 50));
            if (!referenceToolsRun || zstd.isEmpty())
                continue;
            QStringList decode{"-q", "-d", "-f", frame, "-o", fixture.dir.filePath("decoded")};
            if (!offer.isCompressedCopy()) {
                const QString old = offer.from == md5Hex(pack1) ? release1 : release2;
                decode << QStringLiteral("--patch-from=") + old + u'/' + it.key();
            }
            QCOMPARE(runTool(decode, {}, zstd).exitCode, 0);
            QCOMPARE(readFile(fixture.dir.filePath("decoded")), wanted);
        }
    }
    if (referenceToolsRun) {
        QProcess gunzip;
        gunzip.start(QStringLiteral("gzip"), {"-dc", fixture.output() + QStringLiteral(".gz")});
        QVERIFY(gunzip.waitForFinished(30000));
        QCOMPARE(gunzip.readAllStandardOutput(), listBytes);
    }

    // The frames found are kept, not made again.
    const QDateTime made = QFileInfo(patches + u'/' + QDir(patches).entryList(QDir::Files).first()).lastModified();
    QTest::qWait(20);
    const ToolRun again = runTool(args);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(readFile(fixture.output()), listBytes);
    QCOMPARE(QFileInfo(patches + u'/' + QDir(patches).entryList(QDir::Files).first()).lastModified(), made);
}

void TestPatchListTool::patchOptionsRefused_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("toStandardOutput");
    QTest::addColumn<QString>("message");
    QTest::newRow("folder missing") << QStringList{"--patches-from", "{client}/nowhere"} << false << "does not exist";
    QTest::newRow("patches to standard output") << QStringList{"--compress"} << true << "need -o FILE";
    QTest::newRow("level without frames") << QStringList{"--patch-level", "5"} << false << "--patch-level needs";
    QTest::newRow("level out of range") << QStringList{"--compress", "--patch-level", "23"} << false
                                        << "--patch-level needs";
}

void TestPatchListTool::patchOptionsRefused()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, toStandardOutput);
    QFETCH(QString, message);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QStringList args = fixture.fullArgs() + fixture.expand(extra);
    if (toStandardOutput)
        args.replace(args.indexOf(fixture.output()), QStringLiteral("-"));
    const ToolRun run = runTool(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QVERIFY(!QFile::exists(fixture.output()));
    QVERIFY(!QFile::exists(fixture.dir.filePath(QStringLiteral("patches"))));
}

void TestPatchListTool::refusedTreeWritesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cause");  // a word of the one standard error line naming the file
    QTest::newRow("equals") << "file" << "sub/a=b" << "\"=\"";
    QTest::newRow("colon") << "file" << "a:b" << "\":\"";
    QTest::newRow("leading space") << "file" << " lead" << "whitespace";
    QTest::newRow("rem comment") << "file" << "rem x" << "comment";
    QTest::newRow("main archive") << "file" << "main.zip" << "base archive";
    QTest::newRow("partial file") << "file" << "pack/root.epk.part" << ".part";
    QTest::newRow("update script") << "file" << "updatepatcher.cmd" << "self-update script";
    QTest::newRow("skip marker") << "skip" << "Patcher.exe.skip" << "skip marker";
    QTest::newRow("log file") << "log" << "patcher.log" << "log file";
    QTest::newRow("previous log file") << "log" << "PATCHER.log.1" << "log file";
    QTest::newRow("signing time record") << "file" << "pl.txt.timestamp" << "signing time";
    QTest::newRow("signing time record in capitals") << "file" << "PL.TXT.TIMESTAMP" << "signing time";
    QTest::newRow("unpacking temporary") << "file" << "pack/a.epk.1.extracting" << ".extracting";
    QTest::newRow("lock") << "file" << "patcher.lock" << "lock";
    QTest::newRow("short name") << "file" << "PLTXT~1.TIM" << "short name";
    QTest::newRow("default launcher's skip marker") << "file" << "patcher.exe.skip" << "skip marker";
    QTest::newRow("default launcher's log file") << "file" << "Patcher.log" << "log file";
#ifndef _WIN32
    // A folder that folds case holds only one of the two spellings.
    QTest::newRow("two spellings of one name") << "twin" << "lib/a.dll" << "same file on Windows as \"lib/A.dll\"";
    QTest::newRow("Windows character") << "file" << "pack/a|b.epk" << "does not allow";
    QTest::newRow("stream suffix") << "file" << "a.txt::$DATA" << "\":\"";
    // Names Windows cannot give a file (it drops a trailing dot), links, FIFOs
    // and names that are not UTF-8 are POSIX file system matters.
    QTest::newRow("line break") << "file" << "two\nlines" << "line break";
    QTest::newRow("control character") << "file" << "bell\x07" << "U+0007";
    QTest::newRow("device name") << "file" << "pack/Nul.epk" << "device name";
    QTest::newRow("folder ending in a dot") << "file" << "pack./root.eix" << "ending in";
    QTest::newRow("link to a file outside") << "outfile" << "sub/secret" << "leaves the client folder";
    QTest::newRow("link to a folder outside") << "outdir" << "etc" << "leaves the client folder";
    QTest::newRow("dangling link") << "dangling" << "sub/gone" << "dangling";
    QTest::newRow("link loop") << "loop" << "sub/again" << "loops";
    QTest::newRow("FIFO") << "fifo" << "pipe" << "not a regular file";
    QTest::newRow("not UTF-8") << "latin1" << "sub/caf\u00e9" << "UTF-8";
#endif
}

void TestPatchListTool::refusedTreeWritesNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, cause);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QVERIFY(writeFile(fixture.output(), "old list\n"));
    const QString path = fixture.client() + u'/' + name;
#ifndef _WIN32
    const QByteArray latin1Path = QFile::encodeName(path).replace("\xc3\xa9", "\xe9");
    // QTemporaryDir cannot remove a name it cannot decode.
    const auto removeLatin1 = qScopeGuard([&] { ::unlink(latin1Path.constData()); });
#endif
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (kind == u"file")
        QVERIFY(writeFile(path, "x"));
    else if (kind == u"skip")
        QVERIFY(writeFile(path, "") && writeFile(path.chopped(5), "new launcher"));
    else if (kind == u"log")
        QVERIFY(writeFile(path, "") && writeFile(fixture.client() + QStringLiteral("/Patcher.exe"), "launcher"));
    else if (kind == u"twin")  // the other spelling sorts before it, and is the one kept
        QVERIFY(writeFile(path, "x") && writeFile(fixture.client() + QStringLiteral("/lib/A.dll"), "y"));
#ifndef _WIN32
    else if (kind == u"dangling")
        QVERIFY(QFile::link(fixture.dir.filePath("nowhere"), path));
    else if (kind == u"loop")
        QVERIFY(QFile::link(fixture.client(), path));
    else if (kind == u"outfile")  // the archive beside the client folder stands for any file outside
        QVERIFY(QFile::link(fixture.mainZip(), path));
    else if (kind == u"outdir")
        QVERIFY(QFile::link(fixture.dir.path(), path));
    else if (kind == u"fifo")
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else {  // the same name with Latin-1 bytes, which Qt cannot hold in a QString
        const int fd = ::open(latin1Path.constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
        name = QStringLiteral("sub/caf");  // reported with a replacement character
    }
#endif

    const ToolRun run = runTool(fixture.fullArgs());
    QCOMPARE(run.exitCode, 1);
    // One line names the file and the cause, control characters written out.
    const QByteArray quoted = ("\"" + printableListName(name)).toUtf8();
    const QList<QByteArray> lines = run.err.split('\n');
    const auto named = std::find_if(lines.begin(), lines.end(), [&](const QByteArray &l) { return l.contains(quoted); });
    QVERIFY2(named != lines.end(), run.err.constData());
    QVERIFY2(named->contains(cause.toUtf8()), named->constData());
    QCOMPARE(readFile(fixture.output()), QByteArray("old list\n"));
    QCOMPARE(QDir(fixture.dir.path()).entryList(QDir::Files).size(), 3);  // no temporary left
}

#ifndef _WIN32
void TestPatchListTool::linksInsideClientFolderAreListed()
{
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    // A file link and a folder link that stay inside, reached through a client
    // path that is itself a link.
    QVERIFY(QFile::link(fixture.client() + QStringLiteral("/pack/root.eix"),
                        fixture.client() + QStringLiteral("/root-copy.eix")));
    QVERIFY(QFile::link(fixture.client() + QStringLiteral("/pack"), fixture.client() + QStringLiteral("/alias")));
    const QString clientLink = fixture.dir.filePath(QStringLiteral("client-link"));
    QVERIFY(QFile::link(fixture.client(), clientLink));

    const ListResult result = makePatchList({clientLink, fixture.mainZip(), "http://127.0.0.1/m.zip",
                                             fixture.packZip(), "ftp://127.0.0.1/p.zip", 1});
    QVERIFY(result.problems.empty());
    QStringList keys;
    for (const SectionEntry &entry : PatchList::read(result.text).section(QStringLiteral("Files")))
        keys << entry.key;
    QCOMPARE(keys, (QStringList{"alias/root.eix", "pack/root.eix", "root-copy.eix"}));
}
#endif

void TestPatchListTool::exitCodes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    const QStringList archives{"--main-archive", "{main}", "--main-url", "http://127.0.0.1/m.zip",
                               "--pack-archive", "{pack}", "--pack-url", "http://127.0.0.1/p.zip"};
    QTest::newRow("written") << (QStringList{"--client", "{client}", "-o", "{out}"} + archives) << 0;
    QTest::newRow("threads given") << (QStringList{"--client", "{client}", "--threads", "3", "-o", "{out}"} + archives) << 0;
    QTest::newRow("output folder missing")
        << (QStringList{"--client", "{client}", "-o", "{out}.d/no/such/pl.txt"} + archives) << 1;
    QTest::newRow("output inside client")
        << (QStringList{"--client", "{client}", "-o", "{client}/pack/../pl.txt"} + archives) << 2;
    QTest::newRow("client missing") << archives << 2;
    QTest::newRow("client not a folder") << (QStringList{"--client", "{main}"} + archives) << 2;
    QTest::newRow("archive not a file")
        << (QStringList{"--client", "{client}"} + archives).replaceInStrings("{pack}", "{client}") << 2;
    QTest::newRow("URL refused")
        << (QStringList{"--client", "{client}"} + archives).replaceInStrings("ftp:", "file:").replaceInStrings("http:", "file:") << 2;
    QTest::newRow("unknown option") << (QStringList{"--client", "{client}", "--bogus"} + archives) << 2;
    QTest::newRow("stray argument") << (QStringList{"--client", "{client}", "extra"} + archives) << 2;
    QTest::newRow("threads zero") << (QStringList{"--client", "{client}", "--threads", "0"} + archives) << 2;
    QTest::newRow("delta") << (QStringList{"--client", "{client}", "--delta", "-o", "{out}"} + archives) << 0;
    QTest::newRow("delta threshold without delta")
        << (QStringList{"--client", "{client}", "--delta-min-size", "5"} + archives) << 2;
    QTest::newRow("delta threshold not a number")
        << (QStringList{"--client", "{client}", "--delta", "--delta-min-size", "4M"} + archives) << 2;
    QTest::newRow("json with the list on standard output")
        << (QStringList{"--client", "{client}", "--json"} + archives) << 2;
    QTest::newRow("previous list that is not a list")
        << (QStringList{"--client", "{client}", "--previous", "{main}", "-o", "{out}"} + archives) << 2;
}

void TestPatchListTool::exitCodes()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    const ToolRun run = runTool(fixture.expand(args));
    QCOMPARE(run.exitCode, exitCode);
    // The output must exist exactly after a success. No row with a failing run may leave one, not
    // even a partly written file.
    QCOMPARE(QFile::exists(fixture.output()), exitCode == 0);
    // This is where the row "output inside client" would have put its list once "pack/.." is
    // resolved.
    QVERIFY(!QFile::exists(fixture.client() + QStringLiteral("/pl.txt")));
    // Every failure says why; a success is silent when stderr is not a terminal.
    QCOMPARE(run.err.isEmpty(), exitCode == 0);
}

// The check of a parsed command line, in the process: the messages the tool
// prints before it exits with 2, in their order, or the request it makes.
void TestPatchListTool::checkCommandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("errors");
    const QStringList archives{"--main-archive", "{main}", "--main-url", "http://127.0.0.1/m.zip",
                               "--pack-archive", "{pack}", "--pack-url", "ftps://127.0.0.1/p.zip"};
    QTest::newRow("usable") << (QStringList{"--client", "{client}", "-o", "{out}"} + archives) << QStringList{};
    QTest::newRow("every missing option named")
        << QStringList{"--main-archive", "{main}", "--pack-url", "http://127.0.0.1/p.zip"}
        << QStringList{"--client is required (see --help)", "--main-url is required (see --help)",
                       "--pack-archive is required (see --help)"};
    QTest::newRow("stray argument before missing options")
        << QStringList{"extra"} << QStringList{"unexpected argument \"extra\" (see --help)"};
    QTest::newRow("threads not a number")
        << (QStringList{"--client", "{client}", "--threads", "two", "-o", "{out}"} + archives)
        << QStringList{"--threads needs a positive number"};
    QTest::newRow("threshold without delta before argument faults")
        << (QStringList{"--client", "{main}", "--delta-min-size", "9"} + archives)
        << QStringList{"--delta-min-size needs --delta and a positive number of bytes"};
    QTest::newRow("expiry without a signature")
        << (QStringList{"--client", "{client}", "--expires", "7", "-o", "{out}"} + archives)
        << QStringList{"\"--expires\": needs --sign: the expiry is part of the signature"};
    QTest::newRow("expiry of no days")
        << (QStringList{"--client", "{client}", "--sign", "k", "--expires", "0", "-o", "{out}"} + archives)
        << QStringList{"--expires needs a number of days from 1 to 3650"};
    QTest::newRow("every argument fault named")
        << (QStringList{"--client", "{client}", "--sign", "k", "-o", "-"} + archives).replaceInStrings("http:", "file:")
        << QStringList{"\"file://127.0.0.1/m.zip\": scheme must be ftp, ftps, http or https",
                       "\"--sign\": needs -o FILE: the signature goes beside the list, as FILE.minisig"};
}

void TestPatchListTool::checkCommandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, errors);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    // The parser gets its options from the same describeOptions the tool uses. parse() is called
    // and not process(), since process() ends the whole test program on an error. The first entry
    // stands for the program name and is not treated as an argument.
    QCommandLineParser parser;
    describeOptions(parser);
    QVERIFY2(parser.parse(QStringList{"patchlist"} + fixture.expand(args)), qPrintable(parser.errorText()));
    const CommandLineCheck check = ::checkCommandLine(parser);
    QCOMPARE(check.errors, errors);
    // There is either a request or at least one message, never both and never neither.
    QCOMPARE(check.line.has_value(), errors.isEmpty());
    if (check.line) {
        QCOMPARE(check.line->request.clientFolder, fixture.client());
        QCOMPARE(check.line->request.packUrl, QStringLiteral("ftps://127.0.0.1/p.zip"));
        QCOMPARE(check.line->outputPath, fixture.output());
        QVERIFY(check.line->secretKeyPath.isEmpty());
    }
}

void TestPatchListTool::launcherOptionNamesTheExecutables_data()
{
    QTest::addColumn<QStringList>("launchers");  // given with --launcher
    QTest::addColumn<QStringList>("names");      // the request's
    QTest::newRow("none given: the project's") << QStringList() << defaultLauncherNames();
    QTest::newRow("two given: only those") << QStringList{"Joc.exe", "joc"} << QStringList{"Joc.exe", "joc"};
}

void TestPatchListTool::launcherOptionNamesTheExecutables()
{
    QFETCH(QStringList, launchers);
    QFETCH(QStringList, names);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QStringList args{"--client", "{client}", "-o", "{out}", "--main-archive", "{main}", "--main-url",
                     "http://127.0.0.1/m.zip", "--pack-archive", "{pack}", "--pack-url", "http://127.0.0.1/p.zip"};
    for (const QString &launcher : launchers)
        args << QStringLiteral("--launcher") << launcher;
    QCommandLineParser parser;
    describeOptions(parser);
    QVERIFY2(parser.parse(QStringList{"patchlist"} + fixture.expand(args)), qPrintable(parser.errorText()));
    const CommandLineCheck check = ::checkCommandLine(parser);
    QVERIFY2(check.line, qPrintable(check.errors.join(u'\n')));
    QCOMPARE(check.line->request.launcherNames, names);
}

void TestPatchListTool::standardOutputCarriesTheSameList()
{
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    for (int i = 0; i < 50; ++i)
        QVERIFY(writeFile(fixture.client() + QStringLiteral("/many/%1.dat").arg(i), patternBytes(i * 997, i)));
    const ToolRun toFile = runTool(fixture.fullArgs());
    QCOMPARE(toFile.exitCode, 0);
    QStringList args = fixture.fullArgs();
    args.resize(args.size() - 2);  // without -o
    const ToolRun toStdout = runTool(args);
    QCOMPARE(toStdout.exitCode, 0);
    QVERIFY(toStdout.err.isEmpty());
    QCOMPARE(toStdout.out, readFile(fixture.output()));
    QVERIFY(toStdout.out.contains("many/49.dat=48853 " + md5Hex(patternBytes(49 * 997, 49)).toLatin1() + ' '
                                  + sha256Hex(patternBytes(49 * 997, 49)).toLatin1() + '\n'));
}

void TestPatchListTool::helpNamesEveryOption_data()
{
    QTest::addColumn<QString>("text");
    for (const char *option : {"--client", "--main-archive", "--main-url", "--pack-archive", "--pack-url",
                               "--output", "-o", "--threads", "--sign", "--delta", "--delta-min-size", "--previous",
                               "--dry-run", "--itemize", "--json", "--allow-same-length-packs", "--expires",
                               "Exit status"})
        QTest::newRow(option) << QString::fromLatin1(option);
}

void TestPatchListTool::helpNamesEveryOption()
{
    QFETCH(QString, text);
    const ToolRun run = runTool({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(text.toUtf8()), run.out.constData());
}

void TestPatchListTool::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);  // for the tree checks made in this process
    QVERIFY2(m_keys.isValid(), qPrintable(m_keys.errorString()));
    // Without the reference tools there are no key files, and the signing tests skip themselves by
    // the same condition.
    if (!referenceToolsRun)
        return;
    // Has minisign write <name>.pub and <name>.key into m_keys. With -W the secret key is stored
    // without a password; otherwise the password comes from input.
    const auto make = [this](const QString &name, const QStringList &extra, const QByteArray &input) {
        const QString base = m_keys.filePath(name);
        return runTool(QStringList{"-G", "-p", base + ".pub", "-s", base + ".key"} + extra, input,
                       QStringLiteral("minisign"));
    };
    // minisign asks for the new password twice; it reads a pipe like a terminal.
    const ToolRun plain = make(QStringLiteral("plain"), {"-W"}, {});
    const ToolRun locked = make(QStringLiteral("locked"), {}, "correct horse\ncorrect horse\n");
    QVERIFY2(plain.exitCode == 0 && locked.exitCode == 0, (plain.err + locked.err).constData());
    // The unencrypted key with one byte of its public half changed: no checksum
    // covers it, only the key pair's own consistency.
    QList<QByteArray> lines = readFile(m_keys.filePath(QStringLiteral("plain.key"))).split('\n');
    QByteArray raw = QByteArray::fromBase64(lines.value(1));
    QCOMPARE(raw.size(), 158);
    // The 158 bytes are a 54-byte header, the 8-byte key id, the 64-byte secret key and a 32-byte
    // checksum. The secret key holds the seed in its first 32 bytes and the public key in the
    // rest, so byte 40 of it, offset 102, lies in the public half. One flipped bit is enough to
    // break the pair.
    raw[54 + 8 + 40] = char(raw[54 + 8 + 40] ^ 0x01);
    lines[1] = raw.toBase64();
    QVERIFY(writeFile(m_keys.filePath(QStringLiteral("damaged.key")), lines.join('\n')));
}

void TestPatchListTool::signedListVerifiesWithMinisign_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("password");  // given on standard input
    QTest::addColumn<int>("expiryDays");       // --expires; 0: not given
    QTest::newRow("key made by minisign -G -W") << "plain" << QByteArray() << 0;
    QTest::newRow("password-protected key") << "locked" << QByteArray("correct horse\n") << 0;
    QTest::newRow("expiring in 7 days") << "plain" << QByteArray() << 7;
}

void TestPatchListTool::signedListVerifiesWithMinisign()
{
    if (!referenceToolsRun)
        QSKIP("the keys are made by minisign, a Unix program");
    QFETCH(QString, key);
    QFETCH(QByteArray, password);
    QFETCH(int, expiryDays);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QStringList args = fixture.fullArgs() << "--sign" << m_keys.filePath(key + ".key");
    if (expiryDays)
        args << "--expires" << QString::number(expiryDays);
    const ToolRun run = runTool(args, password);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    if (!password.isEmpty())
        QVERIFY(!run.err.contains(password.trimmed()));

    const ToolRun verify = runTool({"-V", "-p", m_keys.filePath(key + ".pub"), "-m", fixture.output()}, {},
                                   QStringLiteral("minisign"));
    QVERIFY2(verify.exitCode == 0, verify.err.constData());
    const QByteArray comment = verify.out.mid(verify.out.indexOf("Trusted comment: ") + 17).trimmed();
    QList<QByteArray> fields = comment.split('\t');
    QVERIFY(fields[0].startsWith("timestamp:"));
    const qint64 signedAt = fields[0].mid(10).toLongLong();
    QVERIFY2(signedAt >= before && signedAt <= after, fields[0].constData());
    // The expiry follows the timestamp, as the launcher reads it.
    if (expiryDays) {
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields.takeAt(1), "expires:" + QByteArray::number(signedAt + qint64(expiryDays) * 86400));
        QCOMPARE(signedExpiry(comment), std::optional<qint64>(signedAt + qint64(expiryDays) * 86400));
    } else {
        QCOMPARE(signedExpiry(comment), std::nullopt);
    }
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields[1], QByteArray("file:pl.txt"));
}

void TestPatchListTool::signingRefusedWritesNothing_data()
{
    QTest::addColumn<QString>("key");  // relative to the key folder
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("toStandardOutput");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("reason");
    // The wrong password begins with the right one, so a comparison that stopped at the shorter
    // length would be caught. This and the next three rows end with 1, because the fault shows
    // only once the key is opened.
    QTest::newRow("wrong password") << "locked.key" << QByteArray("correct horse battery\n") << false << 1
                                    << QByteArray("wrong password");
    QTest::newRow("damaged unencrypted key") << "damaged.key" << QByteArray() << false << 1 << QByteArray("damaged");
    QTest::newRow("public key given") << "plain.pub" << QByteArray() << false << 1
                                      << QByteArray("not a minisign secret key");
    QTest::newRow("no such key file") << "none.key" << QByteArray() << false << 1 << QByteArray("cannot read");
    // Refused from the command line alone, hence 2: a list sent to standard output has no file
    // name to put a signature beside.
    QTest::newRow("signature of standard output") << "plain.key" << QByteArray() << true << 2 << QByteArray("needs -o");
}

void TestPatchListTool::signingRefusedWritesNothing()
{
    if (!referenceToolsRun)
        QSKIP("the keys are made by minisign, a Unix program");
    QFETCH(QString, key);
    QFETCH(QByteArray, password);
    QFETCH(bool, toStandardOutput);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, reason);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QVERIFY(writeFile(fixture.output(), "the list served so far"));
    QStringList args = fixture.fullArgs();
    if (toStandardOutput)
        args.resize(args.size() - 2);  // without -o
    const ToolRun run = runTool(args << "--sign" << m_keys.filePath(key), password);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(reason), run.err.constData());
    // This matters most in the row without -o: nothing may reach standard output before signing
    // has been ruled out.
    QVERIFY(run.out.isEmpty());
    QCOMPARE(readFile(fixture.output()), QByteArray("the list served so far"));
    // The old list stays without a signature, as it was; a new signature beside old bytes would
    // not verify.
    QVERIFY(!QFile::exists(fixture.output() + QStringLiteral(".minisig")));
}

void TestPatchListTool::versionAndUsage()
{
    const ToolRun version = runTool({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.startsWith("patchlist 1."), version.out.constData());

    // Windows writes the help in text mode: "\r\n" line ends.
    const auto asText = [](QByteArray out) { return out.replace("\r\n", "\n"); };
    ToolRun help = runTool({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    help.out = asText(help.out);
    const QByteArray usage = help.out.left(help.out.indexOf('\n'));
    QCOMPARE(usage, QByteArray("Usage: patchlist --client DIR --main-archive FILE --main-url URL "
                               "--pack-archive FILE --pack-url URL [options]"));
    // The option list first, the naming rules after it.
    const qsizetype options = help.out.indexOf("--delta-min-size");
    const qsizetype rules = help.out.indexOf("Windows device names");
    QVERIFY2(options > 0 && rules > options, help.out.constData());
    QVERIFY(help.out.contains("patchlist check URL"));

    ToolRun checkHelp = runTool({QStringLiteral("check"), QStringLiteral("--help")});
    QCOMPARE(checkHelp.exitCode, 0);
    checkHelp.out = asText(checkHelp.out);
    QVERIFY2(checkHelp.out.startsWith("Usage: patchlist check URL [--public-key FILE]... [--ca FILE] "
                                      "[--previous OLD_PL_TXT] [--jobs N]\n\n"
                                      "Options:"),
             checkHelp.out.constData());
    QVERIFY(checkHelp.out.indexOf("Exit status") > checkHelp.out.indexOf("--jobs"));
}

void TestPatchListTool::missingPathsAreNamedMissing()
{
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QStringList args = fixture.fullArgs();
    const QString gone = fixture.client() + QStringLiteral("/gone");
    const QString previous = fixture.dir.filePath(QStringLiteral("old.txt"));
    // The client path is an argument of its own in fullArgs, so indexOf finds the exact entry.
    // With the previous list missing as well, the single run has to name both paths.
    args[args.indexOf(fixture.client())] = gone;
    args << QStringLiteral("--previous") << previous;
    const ToolRun run = runTool(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(("\"" + gone + "\": does not exist").toUtf8()), run.err.constData());
    QVERIFY2(run.err.contains(("\"" + previous + "\": does not exist").toUtf8()), run.err.constData());
}

void TestPatchListTool::summarizeList_data()
{
    QTest::addColumn<QByteArray>("previous");     // the previous list's [Files] lines
    QTest::addColumn<QList<qint64>>("figures");   // added, changed, removed, whole bytes, still whole bytes,
                                                  // delta files, their bytes, their control files' bytes
    const QByteArray a = "a=10 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n";
    const QByteArray big = "big=5000 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n";
    const QByteArray c = "c=7 cccccccccccccccccccccccccccccccc\n";
    QTest::newRow("same files") << a + big + c << QList<qint64>{0, 0, 0, 0, 0, 0, 0, 0};
    // c is missing from the previous list, so its 7 bytes are downloaded whole, and they stay
    // whole because c has no control file.
    QTest::newRow("one added") << a + big << QList<qint64>{1, 0, 0, 7, 7, 0, 0, 0};
    // a differs in its digest at the same length, big in its length at the same digest; either
    // difference makes a change. Whole files would take 10 + 5000 = 5010 bytes. With the control
    // file for big, only the 10 bytes of a remain whole, and big counts as one delta file of 5000
    // bytes with 300 bytes of control data.
    QTest::newRow("changed with and without a control file")
        << "a=10 00000000000000000000000000000000\nbig=4000 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n" + c
        << QList<qint64>{0, 2, 0, 5010, 10, 1, 5000, 300};
    // big has a control file, but a player who never had it holds no older version to build from.
    // Its 5000 bytes therefore stay whole and no delta file is counted.
    QTest::newRow("added where a control file is listed")
        << a + c << QList<qint64>{1, 0, 0, 5000, 5000, 0, 0, 0};
    // A removed file is counted but costs no download.
    QTest::newRow("one removed") << a + big + c + "gone=99 dddddddddddddddddddddddddddddddd\n"
                                 << QList<qint64>{0, 0, 1, 0, 0, 0, 0, 0};
}

void TestPatchListTool::summarizeList()
{
    QFETCH(QByteArray, previous);
    QFETCH(QList<qint64>, figures);
    const QByteArray archives = "[Main]\nsize=100\nhash=x\ndownload=http://127.0.0.1/m.zip\n"
                                "[Pack]\nsize=23\nhash=y\ndownload=http://127.0.0.1/p.zip\n";
    const QByteArray list = archives + "[Files]\na=10 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
                                       "big=5000 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\nc=7 cccccccccccccccccccccccccccccccc\n"
                                       "[Delta]\nbig=300 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n";
    const ListSummary summary = ::summarizeList(list, archives + "[Files]\n" + previous);
    // The totals come from the current list alone and are the same in each row: 10 + 5000 + 7 =
    // 5017 bytes in files, 100 + 23 = 123 in archives, one control file of 300.
    QCOMPARE(summary.files, 3);
    QCOMPARE(summary.fileBytes, 5017);
    QCOMPARE(summary.archiveBytes, 123);
    QCOMPARE(summary.controlFiles, 1);
    QCOMPARE(summary.controlBytes, 300);
    QVERIFY(summary.changes);
    const ListChanges &c = *summary.changes;
    QCOMPARE((QList<qint64>{c.added, c.changed, c.removed, c.wholeBytes, c.stillWholeBytes, c.deltaFiles,
                            c.deltaFileBytes, c.controlBytes}),
             figures);
}

void TestPatchListTool::summaryIsPrinted()
{
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/new.txt"), "12345"));
    const QString previous = fixture.dir.filePath(QStringLiteral("old.txt"));
    QVERIFY(writeFile(previous, "[Main]\nsize=1\nhash=x\ndownload=http://127.0.0.1/m.zip\n"
                                "[Pack]\nsize=1\nhash=y\ndownload=http://127.0.0.1/p.zip\n"
                                "[Files]\npack/root.eix=3 " + md5Hex("abc").toLatin1() + "\nold.txt=4 x\n"));
    const ToolRun run = runTool(fixture.fullArgs() << QStringLiteral("--previous") << previous);
    QCOMPARE(run.exitCode, 0);
    const qint64 archiveBytes = QFileInfo(fixture.mainZip()).size() + QFileInfo(fixture.packZip()).size();
    // The summary is text: on Windows its line ends are "\r\n".
    QCOMPARE(QString::fromUtf8(run.out).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
             QStringLiteral("2 files, 8 bytes; 2 archives, %1; 0 control files, 0 bytes\n"
                            "since the previous list: 1 added, 0 changed, 1 removed\n"
                            "a player with the previous version downloads 5 bytes in whole files\n")
                 .arg(::sizeText(archiveBytes)));
}

void TestPatchListTool::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 bytes";
    QTest::newRow("one") << qint64(1) << "1 byte";
    QTest::newRow("below a kilobyte") << qint64(999) << "999 bytes";
    QTest::newRow("a kilobyte") << qint64(1000) << "1.00 kB";
    QTest::newRow("rounds up to the next digit") << qint64(9995) << "10.0 kB";
    QTest::newRow("below the next unit") << qint64(999499) << "999 kB";
    QTest::newRow("rounds up to the next unit") << qint64(999500) << "1.00 MB";
    QTest::newRow("a pack") << qint64(61234567) << "61.2 MB";
    QTest::newRow("an archive") << qint64(4700000000) << "4.70 GB";
}

void TestPatchListTool::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(::sizeText(bytes), text);
}

// A launcher tests a pack by its length and fetches one of the same length
// only when its index changed: the summary counts what players really fetch.
void TestPatchListTool::packsFollowTheLaunchersRule_data()
{
    QTest::addColumn<QByteArray>("previous");       // [Files] lines
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QStringList>("sameLength");     // pack, then its index, "?" when unlisted
    QTest::addColumn<QList<qint64>>("figures");      // changed, whole bytes, refetched packs, their bytes
    const auto entry = [](const char *name, int length, char digit) {
        return QByteArray(name) + '=' + QByteArray::number(length) + ' ' + QByteArray(32, digit) + '\n';
    };
    const QByteArray index = entry("pack/a.eix", 10, '1'), pack = entry("pack/a.epk", 5000, '2');
    QTest::newRow("pack changed at its length, index unchanged")
        << index + pack << index + entry("pack/a.epk", 5000, '3') << QStringList{"pack/a.epk", "pack/a.eix"}
        << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("pack and index changed together")
        << index + pack << entry("pack/a.eix", 10, '4') + entry("pack/a.epk", 5000, '3') << QStringList{}
        << QList<qint64>{2, 5010, 0, 0};
    QTest::newRow("index in another case changed")
        << entry("PACK/A.EIX", 10, '1') + pack << entry("PACK/A.EIX", 11, '1') + entry("pack/a.epk", 5000, '3')
        << QStringList{} << QList<qint64>{2, 5011, 0, 0};
    QTest::newRow("index new in this list")
        << pack << index + entry("pack/a.epk", 5000, '3') << QStringList{} << QList<qint64>{1, 5010, 0, 0};
    QTest::newRow("pack at another length") << index + pack << index + entry("pack/a.epk", 4999, '3')
                                            << QStringList{} << QList<qint64>{1, 4999, 0, 0};
    QTest::newRow("pack in upper case without an index")
        << entry("pack/B.EPK", 700, '2') << entry("pack/B.EPK", 700, '3') << QStringList{"pack/B.EPK", "?"}
        << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("index changed, pack unchanged: fetched again")
        << index + pack << entry("pack/a.eix", 10, '4') + pack << QStringList{} << QList<qint64>{1, 5010, 1, 5000};
    QTest::newRow("not a pack: compared by digest")
        << entry("pack/a.txt", 50, '1') << entry("pack/a.txt", 50, '2') << QStringList{} << QList<qint64>{1, 50, 0, 0};
}

void TestPatchListTool::packsFollowTheLaunchersRule()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, current);
    QFETCH(QStringList, sameLength);
    QFETCH(QList<qint64>, figures);
    const QByteArray archives = "[Main]\nsize=1\nhash=x\ndownload=http://127.0.0.1/m.zip\n"
                                "[Pack]\nsize=1\nhash=y\ndownload=http://127.0.0.1/p.zip\n[Files]\n";
    const ListSummary summary = ::summarizeList(archives + current, archives + previous);
    QVERIFY(summary.changes);
    const ListChanges &c = *summary.changes;
    QStringList packs;
    for (const SameLengthPack &pack : c.sameLengthPacks)
        packs << pack.name << (pack.isIndexListed ? pack.index : QStringLiteral("?"));
    QCOMPARE(packs, sameLength);
    QCOMPARE((QList<qint64>{c.changed, c.wholeBytes, c.refetchedPacks, c.refetchedPackBytes}), figures);
}

// With --previous the tool knows the digests players have: a pack that would
// not reach them is refused unless asked for, and nothing is written.
void TestPatchListTool::sameLengthPackRefused_data()
{
    QTest::addColumn<bool>("indexChanged");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");  // on standard error; empty: none
    QTest::newRow("index unchanged: refused") << false << QStringList{"--previous", "{old}"} << 1
                                              << QByteArray("--allow-same-length-packs");
    QTest::newRow("index changed with it") << true << QStringList{"--previous", "{old}"} << 0 << QByteArray();
    QTest::newRow("published as asked")
        << false << QStringList{"--previous", "{old}", "--allow-same-length-packs"} << 0
        << QByteArray("warning: \"pack/root.epk\"");
    QTest::newRow("no previous list to know it by") << false << QStringList{} << 0 << QByteArray();
}

void TestPatchListTool::sameLengthPackRefused()
{
    QFETCH(bool, indexChanged);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/pack/root.epk"), patternBytes(3000, 1)));
    QCOMPARE(runTool(fixture.fullArgs()).exitCode, 0);
    const QString old = fixture.dir.filePath(QStringLiteral("old.txt"));
    QVERIFY(QFile::rename(fixture.output(), old));
    QVERIFY(writeFile(fixture.output(), "the list served so far"));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/pack/root.epk"), patternBytes(3000, 2)));
    if (indexChanged)
        QVERIFY(writeFile(fixture.client() + QStringLiteral("/pack/root.eix"), "abd"));

    const ToolRun run = runTool(fixture.fullArgs() + extra.replaceInStrings(QStringLiteral("{old}"), old));
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(readFile(fixture.output()) == "the list served so far", exitCode != 0);
    if (message.isEmpty()) {
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        return;
    }
    const QList<QByteArray> lines = run.err.trimmed().split('\n');
    QVERIFY2(lines.front().contains(message), run.err.constData());
    // The pack, its index and why players keep their copy, on one line.
    QVERIFY2(lines.front().contains("\"pack/root.epk\": changed at its old length of 3000 bytes while its index "
                                    "\"pack/root.eix\" did not change"), run.err.constData());
    QVERIFY2(lines.front().contains("players who have the old bytes will not fetch it"), run.err.constData());
    QCOMPARE(lines.size(), exitCode == 0 ? 1 : 2);
}

// Where the list and its summary go, for each place of the list and of the
// previous list: the summary compares the new list with the previous one as
// it was before the run, also when -o replaces that very file.
void TestPatchListTool::summaryFollowsTheOutput_data()
{
    QTest::addColumn<QString>("output");    // "file": -o FILE; "-": -o -; "": no -o
    QTest::addColumn<QString>("previous");  // "": none; "other": a copy elsewhere; "same": the -o file itself
    QTest::addColumn<QString>("option");    // --itemize, --dry-run or none
    QTest::addColumn<bool>("summaryShown"); // on standard output, after a list written to a file
    QTest::newRow("to a file, no previous list") << "file" << "" << "" << true;
    QTest::newRow("to a file, previous list elsewhere") << "file" << "other" << "" << true;
    QTest::newRow("to a file, replacing the previous list") << "file" << "same" << "" << true;
    QTest::newRow("to a file, replacing the previous list, itemized") << "file" << "same" << "--itemize" << true;
    QTest::newRow("dry run of a list replacing the previous list") << "file" << "same" << "--dry-run" << true;
    QTest::newRow("to standard output as -, previous list elsewhere") << "-" << "other" << "" << false;
    QTest::newRow("to standard output, previous list elsewhere") << "" << "other" << "" << false;
    QTest::newRow("to standard output, itemized: the files on standard error")
        << "" << "other" << "--itemize" << false;
}

void TestPatchListTool::summaryFollowsTheOutput()
{
    QFETCH(QString, output);
    QFETCH(QString, previous);
    QFETCH(QString, option);
    QFETCH(bool, summaryShown);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/changed.txt"), "old"));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/gone.txt"), "gone"));
    QCOMPARE(runTool(fixture.fullArgs()).exitCode, 0);  // the list players have now
    const QByteArray oldList = readFile(fixture.output());
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/changed.txt"), "new!"));
    QVERIFY(QFile::remove(fixture.client() + QStringLiteral("/gone.txt")));
    QVERIFY(writeFile(fixture.client() + QStringLiteral("/added.txt"), "12345"));

    QStringList args = fixture.fullArgs();
    args.resize(args.size() - 2);
    if (!output.isEmpty())
        args << "-o" << (output == u"file" ? fixture.output() : output);
    const QString elsewhere = fixture.dir.filePath(QStringLiteral("releases/1.0.3/pl.txt"));
    QVERIFY(writeFile(elsewhere, oldList));
    if (!previous.isEmpty())
        args << "--previous" << (previous == u"same" ? fixture.output() : elsewhere);
    if (!option.isEmpty())
        args << option;
    const ToolRun run = runTool(args);
    QCOMPARE(run.exitCode, 0);

    const bool isDryRun = option == u"--dry-run";
    const QByteArray list = output == u"file" ? readFile(fixture.output()) : run.out;
    if (isDryRun)
        QCOMPARE(list, oldList);
    else
        QVERIFY(list.contains("added.txt=5 ") && !list.contains("gone.txt"));
    const auto lines = [](const QByteArray &text) {
        return QString::fromUtf8(text).split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
    };
    const QStringList items{"added              5 bytes  added.txt", "changed            4 bytes  changed.txt",
                            "removed            4 bytes  gone.txt"};
    // A script that captures the list from standard output gets the list alone.
    QCOMPARE(lines(run.err), option.isEmpty() || summaryShown ? QStringList() : items);
    if (!summaryShown) {
        QCOMPARE(readFile(fixture.output()), oldList);
        return;
    }
    QStringList summary = lines(run.out);
    if (!option.isEmpty()) {
        QCOMPARE(summary.mid(0, 3), items);
        summary = summary.mid(3);
    }
    if (isDryRun) {
        QCOMPARE(summary.takeLast(), "dry run: nothing written; the list would go to \"" + fixture.output() + u'"');
    }
    QVERIFY2(summary.value(0).startsWith(QStringLiteral("3 files, 12 bytes; ")), qPrintable(summary.join(u'\n')));
    if (previous.isEmpty()) {
        QCOMPARE(summary.size(), 1);
        return;
    }
    QCOMPARE(summary.mid(1), (QStringList{"since the previous list: 1 added, 1 changed, 1 removed",
                                          "a player with the previous version downloads 9 bytes in whole files"}));
}

namespace {

// A patch day on the fixture: the list players have now written to old.txt,
// then one file added, one changed, one removed and pack/root.epk changed at
// its length with its index kept. Empty when it worked, else why not.
QString makePatchDay(const Fixture &fixture)
{
    const QString client = fixture.client();
    if (!writeFile(client + QStringLiteral("/pack/root.epk"), patternBytes(3000, 1))
        || !writeFile(client + QStringLiteral("/changed.txt"), "old") || !writeFile(client + "/gone.txt", "gone"))
        return QStringLiteral("cannot write the client files");
    const ToolRun first = runTool(fixture.fullArgs());
    if (first.exitCode != 0 || !QFile::rename(fixture.output(), fixture.dir.filePath(QStringLiteral("old.txt"))))
        return QString::fromUtf8(first.err);
    const bool changed = writeFile(fixture.output(), "the list served so far")
        && writeFile(client + QStringLiteral("/pack/root.epk"), patternBytes(3000, 2))
        && writeFile(client + QStringLiteral("/changed.txt"), "new!") && QFile::remove(client + "/gone.txt")
        && writeFile(client + QStringLiteral("/added.txt"), "12345");
    return changed ? QString() : QStringLiteral("cannot change the client files");
}

} // namespace

// What a run says it does, one line per file and the summary, and that a dry
// run writes nothing (no list, no signature, no key opened).
void TestPatchListTool::reportOfARun_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QStringList>("out");  // {out}: the list's path; {archives}: their size; {pack}: the pack's line
    QTest::addColumn<QString>("err");      // in standard error; empty: nothing there
    const QStringList items{"added              5 bytes  added.txt", "changed            4 bytes  changed.txt",
                            "removed            4 bytes  gone.txt", "pack same length   3.00 kB  pack/root.epk"};
    const QStringList summary{"4 files, 3.01 kB; 2 archives, {archives}; 0 control files, 0 bytes",
                              "since the previous list: 1 added, 1 changed, 1 removed",
                              "a player with the previous version downloads 9 bytes in whole files",
                              "not counted: \"pack/root.epk\", which players who have the old bytes will not "
                              "fetch: changed at its old length of 3000 bytes while its index \"pack/root.eix\" did "
                              "not change"};
    const QString dryRun = "dry run: nothing written; the list would go to \"{out}\"";
    QTest::newRow("dry run: the pack refused as the real run would")
        << QStringList{"--dry-run", "--previous", "{old}"} << 1 << false << items + summary + QStringList{dryRun}
        << "\"pack/root.epk\": {pack}; change the index";
    QTest::newRow("dry run, the pack allowed")
        << QStringList{"-n", "--previous", "{old}", "--allow-same-length-packs"} << 0 << false
        << items + summary + QStringList{dryRun} << "warning: \"pack/root.epk\"";
    QTest::newRow("dry run of a signed list: no key opened")
        << QStringList{"--dry-run", "--previous", "{old}", "--allow-same-length-packs", "--sign", "{old}.key"} << 0
        << false << items + summary + QStringList{dryRun + ", signed with \"{old}.key\""} << "warning: ";
    QTest::newRow("dry run without a previous list: every file added")
        << QStringList{"--dry-run"} << 0 << false
        << QStringList{"added              5 bytes  added.txt", "added              4 bytes  changed.txt",
                       "added              3 bytes  pack/root.eix", "added              3.00 kB  pack/root.epk",
                       summary.front(), dryRun}
        << "";
    QTest::newRow("itemized run") << QStringList{"--itemize", "--previous", "{old}", "--allow-same-length-packs"} << 0
                                  << true << items + summary << "warning: ";
}

void TestPatchListTool::reportOfARun()
{
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(bool, written);
    QFETCH(QStringList, out);
    QFETCH(QString, err);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QCOMPARE(makePatchDay(fixture), QString());
    const QString old = fixture.dir.filePath(QStringLiteral("old.txt"));
    const qint64 archiveBytes = QFileInfo(fixture.mainZip()).size() + QFileInfo(fixture.packZip()).size();
    const QString pack = sameLengthPackCause({"pack/root.epk", 3000, "pack/root.eix", true});
    const auto expand = [&](QString text) {
        return text.replace("{old}", old).replace("{out}", fixture.output()).replace("{archives}", ::sizeText(archiveBytes))
            .replace("{pack}", pack);
    };

    const ToolRun run = runTool(fixture.fullArgs() + extra.replaceInStrings(QStringLiteral("{old}"), old));
    QCOMPARE(run.exitCode, exitCode);
    QStringList expected;
    for (const QString &line : std::as_const(out))
        expected << expand(line);
    QCOMPARE(QString::fromUtf8(run.out).split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts),
             expected);
    const QString errText = QString::fromUtf8(run.err);
    QVERIFY2(err.isEmpty() ? errText.isEmpty() : errText.contains(expand(err)), qPrintable(errText));
    QCOMPARE(readFile(fixture.output()) != "the list served so far", written);
    QVERIFY(!QFile::exists(fixture.output() + QStringLiteral(".minisig")));
}

// --json: the summary's figures in bytes, for scripts, with the files when
// they are asked for.
void TestPatchListTool::jsonSummary_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("dryRun");
    QTest::newRow("written") << QStringList{} << false;
    QTest::newRow("dry run, with its files") << QStringList{"--dry-run"} << true;
    QTest::newRow("itemized, with its files") << QStringList{"--itemize"} << false;
}

void TestPatchListTool::jsonSummary()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, dryRun);
    Fixture fixture;
    QVERIFY2(fixture.make(), qPrintable(fixture.dir.errorString()));
    QCOMPARE(makePatchDay(fixture), QString());
    const QString old = fixture.dir.filePath(QStringLiteral("old.txt"));
    const ToolRun run = runTool(fixture.fullArgs() + extra
                                << "--json" << "--previous" << old << "--allow-same-length-packs");
    QCOMPARE(run.exitCode, 0);
    QJsonParseError error;
    const QJsonObject json = QJsonDocument::fromJson(run.out, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + u' ' + run.out));
    QCOMPARE(json.value("dryRun").toBool(), dryRun);
    QCOMPARE(json.value("list").toString(), fixture.output());
    QCOMPARE(readFile(fixture.output()) == "the list served so far", dryRun);
    QCOMPARE(json.value("files").toInteger(), 4);
    QCOMPARE(json.value("fileBytes").toInteger(), 3012);
    QCOMPARE(json.value("archiveBytes").toInteger(),
             QFileInfo(fixture.mainZip()).size() + QFileInfo(fixture.packZip()).size());
    const QJsonObject changes = json.value("changes").toObject();
    QCOMPARE((QList<qint64>{changes.value("added").toInteger(), changes.value("changed").toInteger(),
                            changes.value("removed").toInteger(), changes.value("wholeBytes").toInteger()}),
             (QList<qint64>{1, 1, 1, 9}));
    const QJsonArray packs = changes.value("sameLengthPacks").toArray();
    QCOMPARE(packs.size(), 1);
    QCOMPARE(packs.first().toObject().value("name").toString(), QStringLiteral("pack/root.epk"));
    QCOMPARE(packs.first().toObject().value("index").toString(), QStringLiteral("pack/root.eix"));
    if (extra.isEmpty()) {
        QVERIFY(!json.contains("items"));
        return;
    }
    QStringList items;
    for (const QJsonValue &item : json.value("items").toArray()) {
        const QJsonObject object = item.toObject();
        items << QStringLiteral("%1 %2 %3").arg(object.value("change").toString(), object.value("name").toString())
                     .arg(object.value("bytes").toInteger());
    }
    QCOMPARE(items, (QStringList{"added added.txt 5", "changed changed.txt 4", "removed gone.txt 4",
                                 "pack same length pack/root.epk 3000"}));
}

void TestPatchListTool::checkPublishedTree_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("url");  // of the one problem, after the tree's base URL; empty: none
    QTest::addColumn<QString>("got");  // a word of what came
    QTest::newRow("as published") << "" << "" << "";
    QTest::newRow("missing file") << "missing file" << "/client/pack/a.epk" << "404";
    QTest::newRow("stale file of the same length") << "stale file" << "/client/pack/a.epk" << "MD5";
    QTest::newRow("file served as its MD5 twin") << "md5 twin" << "/client/readme.txt" << "SHA-256";
    QTest::newRow("archive served as its MD5 twin") << "md5 twin archive" << "/archives/main.zip" << "SHA-256";
    QTest::newRow("longer file") << "longer file" << "/client/readme.txt" << "longer";
    QTest::newRow("truncated archive") << "truncated archive" << "/archives/pack.zip" << "bytes";
    QTest::newRow("archive without its markers") << "archive without markers" << "/archives/main.zip"
                                                 << "marker file";
    QTest::newRow("control file of an older version") << "old control file" << "/client/big.bin.zsync" << "MD5";
    QTest::newRow("control file listed for an older version") << "old control file listed"
                                                              << "/client/big.bin.zsync" << "SHA-1";
    QTest::newRow("list changed after signing") << "list changed" << "/pl.txt.minisig" << "signature";
    QTest::newRow("list signed by another key") << "other key" << "/pl.txt.minisig" << "key";
    QTest::newRow("list not signed") << "unsigned" << "/pl.txt.minisig" << "404";
    QTest::newRow("signature expired") << "expired" << "/pl.txt.minisig"
                                       << "expired at 2023-11-15T22:13:20Z (1700086400)";
    QTest::newRow("length alone in a signed list") << "length alone" << "/pl.txt" << "with a length alone";
    QTest::newRow("two spellings of one name") << "case twin" << "/pl.txt" << "\"readme.txt\" and \"README.TXT\"";
    QTest::newRow("launcher's own file listed") << "own file" << "/pl.txt" << "signing time";
    // Against the list players have now.
    QTest::newRow("pack changed at its length, index unchanged")
        << "same-length pack" << "/client/pack/a.epk" << "players who have the old bytes will not fetch it";
    QTest::newRow("signed before the previous list")
        << "signed earlier" << "/pl.txt.minisig" << "signed at 2023-11-14T22:13:20Z (1700000000): launchers that "
                                                    "accepted the previous list refuse this one";
}

void TestPatchListTool::checkPublishedTree()
{
    QFETCH(QString, fault);
    QFETCH(QString, url);
    QFETCH(QString, got);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    LoopbackServer server;
    QVERIFY(!server.start().isEmpty());
    const PublishedTree tree{dir.filePath(QStringLiteral("www")), server.baseUrl() + QStringLiteral("/tree")};
    server.serveFolder("/tree", tree.www);
    const std::unique_ptr<TestKey> key = makeTestKey();
    QCOMPARE(tree.publish(key->secret), QString());

    // The control file of an older big.bin of the same length.
    const auto olderControlFile = [&] {
        const QString older = dir.filePath(QStringLiteral("older/big.bin"));
        return writeFile(older, patternBytes(40000, 4)) ? makeClientControlFile(older).bytes.value_or(QByteArray())
                                                        : QByteArray();
    };
    if (fault == u"missing file") {
        QVERIFY(QFile::remove(tree.path("client/pack/a.epk")));
    } else if (fault == u"stale file") {
        QVERIFY(writeFile(tree.path("client/pack/a.epk"), patternBytes(5000, 2)));
    } else if (fault == u"longer file") {
        QVERIFY(writeFile(tree.path("client/readme.txt"), "abcd"));
    } else if (fault == u"truncated archive") {
        QVERIFY(writeFile(tree.path("archives/pack.zip"), readFile(tree.path("archives/pack.zip")).chopped(40)));
    } else if (fault == u"archive without markers") {
        // Listed with its own size and digests, so only its contents are wrong.
        QCOMPARE(makeZip(tree.path("archives/main.zip"), {{"granny2.dll", "x"}}), QString());
        QByteArray list = readFile(tree.path("pl.txt"));
        const qsizetype sizeAt = list.indexOf("size=") + 5;
        list.replace(sizeAt, list.indexOf('\n', sizeAt) - sizeAt,
                     QByteArray::number(QFileInfo(tree.path("archives/main.zip")).size()));
        list.replace(list.indexOf("hash=") + 5, 32, md5Of(tree.path("archives/main.zip")).toLatin1());
        list.replace(list.indexOf("sha256=") + 7, 64, sha256Hex(readFile(tree.path("archives/main.zip"))).toLatin1());
        QVERIFY(tree.writeList(list, key->secret));
    } else if (fault == u"old control file") {
        const QByteArray control = olderControlFile();
        QVERIFY(!control.isEmpty() && writeFile(tree.path("client/big.bin.zsync"), control));
    } else if (fault == u"old control file listed") {
        const QByteArray control = olderControlFile();
        QVERIFY(!control.isEmpty() && writeFile(tree.path("client/big.bin.zsync"), control));
        QByteArray list = readFile(tree.path("pl.txt"));
        list = list.left(list.lastIndexOf("big.bin=")) + "big.bin=" + QByteArray::number(control.size()) + ' '
            + md5Hex(control).toLatin1() + '\n';
        QVERIFY(tree.writeList(list, key->secret));
    } else if (fault == u"md5 twin") {
        // Listed as one of the pair, served as the other.
        const Md5Twins twins = md5Twins("readme");
        QByteArray list = readFile(tree.path("pl.txt"));
        const qsizetype at = list.indexOf("readme.txt=");
        list.replace(at, list.indexOf('\n', at) - at,
                     "readme.txt=" + QByteArray::number(twins.listed.size()) + ' ' + md5Hex(twins.listed).toLatin1()
                         + ' ' + sha256Hex(twins.listed).toLatin1());
        QVERIFY(tree.writeList(list, key->secret) && writeFile(tree.path("client/readme.txt"), twins.twin));
    } else if (fault == u"md5 twin archive") {
        const Md5Twins twins = md5Twins(readFile(tree.path("archives/main.zip")));
        QByteArray list = readFile(tree.path("pl.txt"));
        const qsizetype sizeAt = list.indexOf("size=") + 5;
        list.replace(sizeAt, list.indexOf('\n', sizeAt) - sizeAt, QByteArray::number(twins.listed.size()));
        list.replace(list.indexOf("hash=") + 5, 32, md5Hex(twins.listed).toLatin1());
        list.replace(list.indexOf("sha256=") + 7, 64, sha256Hex(twins.listed).toLatin1());
        QVERIFY(tree.writeList(list, key->secret) && writeFile(tree.path("archives/main.zip"), twins.twin));
    } else if (fault == u"expired") {
        QVERIFY(tree.writeList(readFile(tree.path("pl.txt")), key->secret, 1700086400));
    } else if (fault == u"list changed") {
        QVERIFY(writeFile(tree.path("pl.txt"), readFile(tree.path("pl.txt")) + "\n"));
    } else if (fault == u"other key") {
        QVERIFY(tree.writeList(readFile(tree.path("pl.txt")), makeTestKey()->secret));
    } else if (fault == u"unsigned") {
        QVERIFY(QFile::remove(tree.path("pl.txt.minisig")));
    } else if (fault == u"length alone" || fault == u"case twin" || fault == u"own file") {
        // Lists patchlist would not write, served and signed as they are.
        QByteArray list = readFile(tree.path("pl.txt"));
        const qsizetype line = list.indexOf("\nreadme.txt=") + 1;
        const qsizetype end = list.indexOf('\n', line);
        const QByteArray entry = list.mid(line, end - line);
        if (fault == u"length alone")
            list.replace(line, end - line, entry.left(entry.indexOf(' ')));
        else if (fault == u"case twin")
            list.insert(end + 1, "README.TXT" + entry.mid(entry.indexOf('=')) + '\n');
        else
            list.insert(end + 1, "pl.txt.timestamp" + entry.mid(entry.indexOf('=')) + '\n');
        QVERIFY(tree.writeList(list, key->secret));
    }
    TreeCheckRequest request;
    request.baseUrl = tree.baseUrl;
    request.publicKeys = {{QStringLiteral("operator.pub"), *parseListPublicKey(key->publicLine)}};
    request.jobs = 3;
    request.previousName = QStringLiteral("old/pl.txt");
    request.previousList = readFile(tree.path("pl.txt"));
    if (fault == u"same-length pack") {
        const QByteArray pack = patternBytes(5000, 2);
        QVERIFY(writeFile(tree.path("client/pack/a.epk"), pack));
        QByteArray list = readFile(tree.path("pl.txt"));
        list.replace(md5Hex(patternBytes(5000, 1)).toLatin1(), md5Hex(pack).toLatin1());
        list.replace(sha256Hex(patternBytes(5000, 1)).toLatin1(), sha256Hex(pack).toLatin1());
        QVERIFY(tree.writeList(list, key->secret));
    } else if (fault == u"signed earlier") {
        request.previousSignedAt = 1800000000;
    }

    const TreeCheckReport report = ::checkPublishedTree(request);
    QStringList lines;
    for (const TreeProblem &problem : report.problems)
        lines << treeProblemLine(problem);
    QCOMPARE(report.files, 3);
    QCOMPARE(report.archives, 2);
    QCOMPARE(report.controlFiles, 1);
    if (url.isEmpty()) {
        QCOMPARE(lines, QStringList());
        return;
    }
    QCOMPARE(lines.size(), 1);
    QCOMPARE(report.problems.front().url, tree.baseUrl + url);
    QVERIFY2(report.problems.front().got.contains(got), qPrintable(lines.front()));
    QVERIFY2(!report.problems.front().expected.isEmpty(), qPrintable(lines.front()));
}

void TestPatchListTool::checkExitCodes_data()
{
    QTest::addColumn<bool>("breakTree");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("good tree") << false << QStringList{"--jobs", "2"} << 0;
    QTest::newRow("missing file") << true << QStringList{} << 1;
    QTest::newRow("jobs zero") << false << QStringList{"--jobs", "0"} << 2;
    // "extra" is added behind the tree's valid URL, so check gets a second positional argument and
    // refuses the command line.
    QTest::newRow("not a URL a launcher fetches") << false << QStringList{"extra"} << 2;
}

void TestPatchListTool::checkExitCodes()
{
    QFETCH(bool, breakTree);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    LoopbackServer server;
    QVERIFY(!server.start().isEmpty());
    const PublishedTree tree{dir.filePath(QStringLiteral("www")), server.baseUrl() + QStringLiteral("/tree")};
    server.serveFolder("/tree", tree.www);
    const std::unique_ptr<TestKey> key = makeTestKey();
    QCOMPARE(tree.publish(key->secret), QString());
    const QString publicKey = dir.filePath(QStringLiteral("operator.pub"));
    QVERIFY(writeFile(publicKey, "untrusted comment: test key\n" + key->publicLine + '\n'));
    if (breakTree)
        QVERIFY(QFile::remove(tree.path("client/readme.txt")));

    const ToolRun run = runTool(QStringList{"check", tree.baseUrl + '/', "--public-key", publicKey} + extra);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 2) {
        QVERIFY(!run.err.isEmpty());
        return;
    }
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    // The signature line, the problem, the summary.
    QCOMPARE(lines.size(), exitCode == 0 ? 2 : 3);
    QVERIFY2(lines.front().startsWith("signature: by key "), lines.front().constData());
    if (exitCode == 1)
        QVERIFY2(lines[1].startsWith((tree.baseUrl + "/client/readme.txt: expected 3 bytes").toUtf8()),
                 lines[1].constData());
    const qint64 archiveBytes = QFileInfo(tree.path("archives/main.zip")).size()
        + QFileInfo(tree.path("archives/pack.zip")).size();
    QVERIFY(archiveBytes < 1000);
    QCOMPARE(lines.back(), QStringLiteral("checked 3 files (45.0 kB), 2 archives (%1 bytes), 1 control file: %2")
                               .arg(archiveBytes).arg(exitCode == 0 ? "no problem" : "1 problem").toUtf8());
}

// check --previous reads the list players have now and the signature beside
// it before anything is fetched.
void TestPatchListTool::checkComparesWithThePreviousList_data()
{
    QTest::addColumn<QString>("previous");  // "published", "signed later", "not a list"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");   // in standard output (exit 1) or error (2)
    QTest::newRow("the list as published") << "published" << 0 << "";
    QTest::newRow("its signature newer than the served one")
        << "signed later" << 1 << "(signed at 2027-01-15T08:00:00Z (1800000000))";
    QTest::newRow("not a list") << "not a list" << 2 << "not a patch list";
}

void TestPatchListTool::checkComparesWithThePreviousList()
{
    QFETCH(QString, previous);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    LoopbackServer server;
    QVERIFY(!server.start().isEmpty());
    const PublishedTree tree{dir.filePath(QStringLiteral("www")), server.baseUrl() + QStringLiteral("/tree")};
    server.serveFolder("/tree", tree.www);
    const std::unique_ptr<TestKey> key = makeTestKey();
    QCOMPARE(tree.publish(key->secret), QString());
    const QString publicKey = dir.filePath(QStringLiteral("operator.pub"));
    QVERIFY(writeFile(publicKey, "untrusted comment: test key\n" + key->publicLine + '\n'));
    const QString old = dir.filePath(QStringLiteral("releases/1.0.3/pl.txt"));
    const QByteArray list = readFile(tree.path("pl.txt"));
    QVERIFY(writeFile(old, previous == u"not a list" ? QByteArray("<html>404</html>") : list));
    const qint64 signedAt = previous == u"signed later" ? 1800000000 : 1700000000;
    QVERIFY(writeFile(old + ".minisig", signList(list, key->secret, listTrustedComment(signedAt, "pl.txt"))));

    const ToolRun run = runTool({"check", tree.baseUrl, "--public-key", publicKey, "--previous", old});
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 2)
        QCOMPARE(server.requests().size(), 0);
    const QByteArray text = exitCode == 2 ? run.err : run.out;
    QVERIFY2(text.contains(message.toUtf8()), text.constData());
}

// `check` with the key files a launcher is built with: a signature by one of
// them passes and is named with its file; a key file that holds no public key
// stops the run before any request.
void TestPatchListTool::checkKeysAndSignature_data()
{
    QTest::addColumn<QStringList>("keys");   // files: operator.pub, next.pub, operator.key (secret), notes.txt
    QTest::addColumn<QString>("signer");     // operator, next, or none (no signature served)
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("out");    // lines of standard output that start so ({operator}, {next}: key ids)
    QTest::addColumn<QString>("err");        // in standard error; empty: nothing there
    const QString signedByOperator = "signature: by key {operator} (operator.pub), signed at 2023-11-14T22:13:20Z "
                                     "(1700000000)";
    QTest::newRow("no key: not checked, and said")
        << QStringList{} << "operator" << 0 << QStringList{"checked 3 files"}
        << "patchlist: warning: signature not checked (no --public-key)";
    QTest::newRow("the signing key") << QStringList{"operator.pub"} << "operator" << 0
                                     << QStringList{signedByOperator, "checked 3 files"} << "";
    QTest::newRow("both keys of a rotation, signed by the next")
        << QStringList{"operator.pub", "next.pub"} << "next" << 0
        << QStringList{"signature: by key {next} (next.pub)",
                       "note: launchers that trust only key {operator} (operator.pub) refuse this list, signed with "
                       "key {next}",
                       "checked 3 files"}
        << "";
    QTest::newRow("both keys of a rotation, signed by the current")
        << QStringList{"operator.pub", "next.pub"} << "operator" << 0
        << QStringList{signedByOperator, "note: launchers that trust only key {next} (next.pub) refuse",
                       "checked 3 files"}
        << "";
    QTest::newRow("another key's file")
        << QStringList{"next.pub"} << "operator" << 1
        << QStringList{"{base}/pl.txt.minisig: expected a signature of the list by key {next} (next.pub); got signed "
                       "with key {operator}, by none of the given keys",
                       "checked 3 files"}
        << "";
    QTest::newRow("a key given, no signature served")
        << QStringList{"operator.pub"} << "none" << 1
        << QStringList{"{base}/pl.txt.minisig: expected a signature of the list by key {operator} (operator.pub); got "
                       "no signature: ",
                       "checked 3 files"}
        << "";
    QTest::newRow("a secret key given") << QStringList{"operator.key"} << "operator" << 2 << QStringList{}
                                        << "operator.key\": a minisign secret key, not a public key";
    QTest::newRow("a file that holds no key") << QStringList{"operator.pub", "notes.txt"} << "operator" << 2
                                              << QStringList{} << "notes.txt\": not a minisign public key";
    QTest::newRow("the same key twice") << QStringList{"operator.pub", "operator.pub"} << "operator" << 2
                                        << QStringList{} << "as \"";
}

void TestPatchListTool::checkKeysAndSignature()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, signer);
    QFETCH(int, exitCode);
    QFETCH(QStringList, out);
    QFETCH(QString, err);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    LoopbackServer server;
    QVERIFY(!server.start().isEmpty());
    const PublishedTree tree{dir.filePath(QStringLiteral("www")), server.baseUrl() + QStringLiteral("/tree")};
    server.serveFolder("/tree", tree.www);
    const std::unique_ptr<TestKey> current = makeTestKey(), next = makeTestKey();
    QCOMPARE(tree.publish(signer == u"next" ? next->secret : current->secret), QString());
    if (signer == u"none")
        QVERIFY(QFile::remove(tree.path("pl.txt.minisig")));
    const auto write = [&](const char *name, const QByteArray &text) {
        return writeFile(dir.filePath(QLatin1String(name)), text);
    };
    // A secret key file's second line: "Ed", no KDF, "B2", then salt, limits, id, key and checksum.
    const QByteArray secretLine = (QByteArray("Ed\0\0B2", 6) + QByteArray(152, '\x07')).toBase64();
    QVERIFY(write("operator.pub", "untrusted comment: minisign public key\n" + current->publicLine + '\n')
            && write("next.pub", "untrusted comment: minisign public key\n" + next->publicLine + '\n')
            && write("operator.key", "untrusted comment: minisign encrypted secret key\n" + secretLine + '\n')
            && write("notes.txt", "untrusted comment: not a key\nhello\n"));

    QStringList args{"check", tree.baseUrl};
    for (const QString &key : keys)
        args << "--public-key" << dir.filePath(key);
    // Key files are named as given on the command line.
    const QString folder = dir.path() + u'/';
    const ToolRun run = runTool(args);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 2)
        QCOMPARE(server.requests().size(), 0);
    const QString ids[] = {keyIdText(current->secret.keyId), keyIdText(next->secret.keyId)};
    const QString stdoutText = QString::fromUtf8(run.out).replace(folder, QString());
    const QStringList lines = stdoutText.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), out.size());
    for (int i = 0; i < out.size(); ++i) {
        const QString expected = QString(out[i]).replace("{operator}", ids[0]).replace("{next}", ids[1])
                                     .replace("{base}", tree.baseUrl);
        QVERIFY2(lines[i].startsWith(expected), qPrintable(lines[i] + QStringLiteral("\nexpected: ") + expected));
    }
    QVERIFY(!stdoutText.contains(QStringLiteral("built-in")));
    const QString errText = QString::fromUtf8(run.err);
    QVERIFY2(err.isEmpty() ? errText.isEmpty() : errText.contains(err), qPrintable(errText));
}

// --ca FILE: the only authorities trusted for https, as for a launcher built
// with PATCHER_CA_BUNDLE; without it, the server of a private authority is
// not trusted.
void TestPatchListTool::checkTrustsTheGivenAuthority_data()
{
    QTest::addColumn<QString>("ca");  // "": no --ca; "authority"; "not a certificate"
    QTest::addColumn<int>("exitCode");
    QTest::newRow("the server's authority given") << "authority" << 0;
    QTest::newRow("no authority given") << "" << 1;
    QTest::newRow("a file without a certificate") << "not a certificate" << 2;
}

void TestPatchListTool::checkTrustsTheGivenAuthority()
{
    if (!referenceToolsRun)
        QSKIP("the authority is made by openssl, a Unix program");
    QFETCH(QString, ca);
    QFETCH(int, exitCode);
    TestAuthority authority;
    QVERIFY2(authority.isValid(), qPrintable(authority.errorString()));
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    LoopbackServer server;
    QVERIFY(!server.startTls(authority.issue(QStringLiteral("IP:127.0.0.1"))).isEmpty());
    const PublishedTree tree{dir.filePath(QStringLiteral("www")), server.baseUrl() + QStringLiteral("/tree")};
    server.serveFolder("/tree", tree.www);
    QCOMPARE(tree.publish(makeTestKey()->secret), QString());
    const QString notCertificate = dir.filePath(QStringLiteral("key.pem"));
    QVERIFY(writeFile(notCertificate, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));

    QStringList args{"check", tree.baseUrl};
    if (!ca.isEmpty())
        args << "--ca" << (ca == u"authority" ? authority.certificatePath() : notCertificate);
    const ToolRun run = runTool(args);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 2) {
        QVERIFY2(run.err.contains("holds no PEM certificate"), run.err.constData());
        QCOMPARE(server.requests().size(), 0);
    } else if (exitCode == 1) {
        // The list itself cannot be had: one problem, and nothing else fetched.
        QVERIFY2(run.out.startsWith((tree.baseUrl + "/pl.txt: expected the patch list; got").toUtf8()),
                 run.out.constData());
        QCOMPARE(server.requests().size(), 0);
    }
}

// Supplies the main function. The .moc file included after it holds the generated code for the
// Q_OBJECT class; it has to be included because the class is defined in this .cpp and not in a
// header.
PATCHER_TEST_MAIN(TestPatchListTool)
#include "tst_patchlisttool.moc"
