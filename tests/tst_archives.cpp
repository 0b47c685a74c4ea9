// Base archives: member paths, the fetch decision, unpacking zips made here with
// libzip, partial file cleanup, and whole runs of the worker against a loopback
// HTTP server and pyftpdlib.
#include "archive.h"
#include "downloader.h"
#include "errors.h"
#include "ftpserver.h"
#include "host.h"
#include "loopbackserver.h"
#include "patchlist.h"
#include "testfiles.h"
#include "testmain.h"
#include "spytexts.h"
#include "stdoutcapture.h"
#include "testzip.h"
#include "threadend.h"
#include "workerrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <csignal>
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

// The executable name the unpack keeps its own files for, in the tests that
// do not look at that rule.
const QString kOwnName = QStringLiteral("patcher.exe");

// Makes the archive in a temporary folder that is deleted on return, so only its bytes survive. A
// failure ends the whole program through qFatal(); QVERIFY would not do here, since on failure it
// returns without a value.
QByteArray zipBytes(const QList<ZipMember> &members)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("made.zip"));
    const QString error = makeZip(path, members);
    if (!error.isEmpty())
        qFatal("cannot make a zip: %s", qPrintable(error));
    return readFile(path);
}

// Reads a 16-bit field low byte first, as zip headers store it: the bytes 2c 01 give 0x012c, which
// is 300. The casts to quint8 matter because a plain char of 0x80 or more may be negative, and its
// sign bits would then spill into the other byte. The caller keeps at + 1 inside the array.
quint16 u16At(const QByteArray &bytes, qsizetype at)
{
    return quint16(quint8(bytes.at(at)) | quint8(bytes.at(at + 1)) << 8);
}

// Offset of a member's local header (its "PK\3\4" signature).
qsizetype localHeaderOffset(const QByteArray &zip, const QByteArray &name)
{
    // A local header holds the length of the name at offset 26 and the name itself from offset 30.
    // A signature that turns up by chance in compressed data is passed over, because the wanted
    // name does not follow it, and the search goes on four bytes later. When no header matches,
    // qFatal() ends the program, so no return is needed after it.
    for (qsizetype at = zip.indexOf("PK\x03\x04"); at >= 0; at = zip.indexOf("PK\x03\x04", at + 4)) {
        if (zip.mid(at + 30, u16At(zip, at + 26)) == name)
            return at;
    }
    qFatal("member %s not found", name.constData());
}

// Offset of a member's stored data: after its local header, name and extra field.
qsizetype memberDataOffset(const QByteArray &zip, const QByteArray &name)
{
    const qsizetype header = localHeaderOffset(zip, name);
    // Offset 28 holds the length of the extra field. For "second.txt", ten bytes long, and an
    // empty extra field the data starts 30 + 10 = 40 bytes after the header.
    return header + 30 + u16At(zip, header + 26) + u16At(zip, header + 28);
}

// Replaces a member's recorded CRC-32 in its local and central headers, leaving
// its data as it is, so only a check over the written bytes can notice.
QByteArray withWrongCrc(QByteArray zip, const QByteArray &name)
{
    // Inverting each bit of the four bytes yields a value that is sure to differ from the right
    // one, whatever it was and in whatever byte order it is stored.
    const auto flipCrcAt = [&](qsizetype crcOffset) {
        for (qsizetype i = crcOffset; i < crcOffset + 4; ++i)
            zip[i] = char(~zip.at(i));
    };
    // The CRC sits at offset 14 of the local header and at offset 16 of the central one. Both
    // copies get the same change, so headers that agreed before still agree.
    flipCrcAt(localHeaderOffset(zip, name) + 14);
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        // In a central directory entry the length of the name is at offset 28 and the name starts
        // at offset 46, unlike in the local header.
        if (zip.mid(at + 46, u16At(zip, at + 28)) == name)
            flipCrcAt(at + 16);
    }
    return zip;
}

// Rewrites a member's declared (uncompressed) size in its local and central
// headers, leaving its data as it is.
QByteArray withDeclaredSize(QByteArray zip, const QByteArray &name, quint32 size)
{
    const auto putAt = [&](qsizetype at) {
        // Writes the low byte first: a size of 1000, 0x3e8, becomes e8 03 00 00.
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char(size >> (8 * i));
    };
    // The uncompressed size sits at offset 22 of the local header and at offset 24 of the central
    // one. The compressed size next to it keeps its value, so the reader still finds all of the
    // member's data and has more to inflate than the header admits.
    putAt(localHeaderOffset(zip, name) + 22);
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        if (zip.mid(at + 46, u16At(zip, at + 28)) == name)
            putAt(at + 24);
    }
    return zip;
}

// Renames a member in its local and central headers to a name of the same
// length, one libzip would not take (a control character).
QByteArray withMemberName(QByteArray zip, const QByteArray &name, const QByteArray &newName)
{
    // Equal lengths keep the rest of the archive valid: the name length fields, the position of
    // the data behind the name and the central directory's offsets would all be wrong after a
    // change of length.
    Q_ASSERT(name.size() == newName.size());
    zip.replace(localHeaderOffset(zip, name) + 30, name.size(), newName);
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        if (zip.mid(at + 46, u16At(zip, at + 28)) == name)
            zip.replace(at + 46, name.size(), newName);
    }
    return zip;
}

// Flips the bytes of a stored member's data inside the archive, keeping its CRC.
QByteArray corrupted(QByteArray zip, const QByteArray &storedData)
{
    // The data has to occur literally in the archive, so this works for members stored without
    // compression; withWrongCrc() serves the deflated ones. The first occurrence is taken, so
    // callers pick a text that appears nowhere earlier, such as in a name.
    const qsizetype at = zip.indexOf(storedData);
    Q_ASSERT(at >= 0);
    for (qsizetype i = 0; i < storedData.size(); ++i)
        zip[at + i] = char(~zip.at(at + i));
    return zip;
}

// The archive a main install brings: its markers and one more file.
QList<ZipMember> mainMembers()
{
    // The order is part of what callers rely on: extractLines() repeats it, and
    // archiveNotAsListedLandsNothing_data() changes entry 3 by its index. The entries mix a
    // folder, a file that hardly compresses, one that shrinks to very little and a stored text.
    return {{"BGM/", {}},
            {"BGM/xmas.mp3", patternBytes(70000, 1)},
            {"granny2.dll", QByteArray(200000, 'g')},
            {"data/readme.txt", "main archive\n", ZIP_CM_STORE}};
}

// Holds the three pack markers but no entry for the folder "pack/", so unpacking has to create the
// folder by itself. Sizes and seeds differ, so members written under each other's names would show
// in their contents.
QList<ZipMember> packMembers()
{
    return {{"pack/Zone.epk", patternBytes(5000, 2)},
            {"pack/PC.epk", patternBytes(6000, 3)},
            {"pack/pc2.epk", patternBytes(7000, 4)}};
}

// The bytes unpacking members writes.
qint64 unpackedBytes(const QList<ZipMember> &members)
{
    // Folder entries hold no data and add nothing. For mainMembers() the sum is 0 + 70000 + 200000
    // + 13 = 270013, the figure freeSpaceBeforeEachStep_data() builds its limits on.
    qint64 total = 0;
    for (const ZipMember &member : members)
        total += member.data.size();
    return total;
}

// Members still being written ("*.extracting") anywhere below base.
QStringList membersBeingWritten(const QString &base)
{
    // The pattern is anchored at the end, so a member that merely has ".extracting" inside its
    // name is not taken for a temporary file.
    return filesBelow(base).filter(QRegularExpression(QStringLiteral("\\.extracting$")));
}

// Uses the names as the archive stores them, not the cleaned paths, so a folder entry such as
// "BGM/" gets a line of its own with its slash.
QStringList extractLines(const QList<ZipMember> &members)
{
    QStringList lines;
    for (const ZipMember &member : members)
        lines << QStringLiteral("Extrage: ") + QString::fromUtf8(member.name);
    return lines;
}

// The names are appended directly, so base has to end in a slash. A failing QVERIFY leaves this
// helper alone: the calling test is marked as failed but goes on with its next statement.
void writeMarkers(const QString &base, const QStringList &markers)
{
    for (const QString &marker : markers)
        QVERIFY(writeFile(base + marker, "marker"));
}

// mainMembers() and packMembers() contain all of these names, so a run that unpacks both archives
// leaves each marker in place.
const QStringList kMainMarkers{QStringLiteral("BGM/xmas.mp3"), QStringLiteral("granny2.dll")};
const QStringList kPackMarkers{QStringLiteral("pack/Zone.epk"), QStringLiteral("pack/PC.epk"),
                               QStringLiteral("pack/pc2.epk")};

// What sectionText() needs for one archive. Size and hash are both worked out from bytes, so a
// test can list one archive and let the server send another.
struct ArchiveKeys {
    QByteArray bytes;
    QString url;
};

// For the bytes "p" the section holds size=1 and the MD5 of "p". Size and hash come from the same
// bytes and so agree with each other; a mismatch in a test comes from the file on disk or from the
// server, not from the list.
QByteArray sectionText(const char *name, const ArchiveKeys &keys)
{
    return QByteArray("[") + name + "]\nsize=" + QByteArray::number(keys.bytes.size()) + "\nhash="
         + md5Hex(keys.bytes).toLatin1() + "\ndownload=" + keys.url.toUtf8() + "\n";
}

// A list whose main archive is mainZip at mainUrl; its pack archive is never
// reached because all of the pack's markers are in place.
QByteArray listOfMain(const QByteArray &mainZip, const QString &mainUrl)
{
    // The pack section describes the single byte "p" under the main archive's address, which no
    // real archive could match. Callers therefore put kPackMarkers in place before the run.
    return sectionText("Main", {mainZip, mainUrl}) + sectionText("Pack", {"p", mainUrl}) + "[Files]\n";
}

// The archive lines of a run that fetches main.zip from its start and unpacks it.
QStringList mainFetchedAndUnpacked()
{
    // Each attempt to download logs its own "Descarca:" line, so an equal log also proves that the
    // archive was fetched in one attempt. The line looks the same for a resumed download.
    return QStringList({"Verifica si descarca main.zip", "Descarca: main.zip"}) + extractLines(mainMembers());
}

// What one whole run of the worker said.
struct RunResult {
    bool ended = false;      // false: still running after 60 s
    QStringList archiveLog;  // the base archive lines of the log, in order
    QStringList log;
    QStringList status;
};

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// it is named after. The first groups call the archive functions directly; from
// markersPresentSkipArchives() on, the tests let a whole worker run against a loopback server.
// Tests that touch the disk make their own temporary folder, so none depends on the files or the
// order of another.
class TestArchives : public QObject
{
    Q_OBJECT

private slots:
    void safeMemberPath_data();
    void safeMemberPath();
    void decideArchiveFetch_data();
    void decideArchiveFetch();
    void decideArchiveFetchRejectsBadSize_data();
    void decideArchiveFetchRejectsBadSize();

    void extractsMembersInOrder();
    void extractKeepsMembersInsideTheFolder();
    void extractFailures_data();
    void extractFailures();
    void inflationStopsAtDeclaredSize_data();
    void inflationStopsAtDeclaredSize();
    void failureLeavesMarkersOut();
    void stopInsideAMember_data();
    void stopInsideAMember();
    void refusedMemberUnpacksNothing_data();
    void refusedMemberUnpacksNothing();
    void removePartials();
    void linkOutOfTheFolderIsNeverFollowed_data();
    void linkOutOfTheFolderIsNeverFollowed();

    void markersPresentSkipArchives();
    void markerFolderDoesNotCount();
    void archiveNotAsListedLandsNothing_data();
    void archiveNotAsListedLandsNothing();
    void oneMissingMarkerUnpacksAgain();
    void completeArchiveIsUnpackedWithoutDownload();
    void interruptedDownloadResumes_data();
    void interruptedDownloadResumes();
    void unusableArchiveRestarts_data();
    void unusableArchiveRestarts();
    void freshInstallFetchesMainThenPack_data();
    void freshInstallFetchesMainThenPack();
    void badCrcEndsRunAndKeepsArchive();
    void refusedArchiveLandsNothing_data();
    void refusedArchiveLandsNothing();
    void failedDownloadEndsRun_data();
    void failedDownloadEndsRun();
    void closeDuringUnpackEndsAtOnce();
    void freeSpaceBeforeEachStep_data();
    void freeSpaceBeforeEachStep();

private:
    // One run of the worker with the game folder base and the given list;
    // prepare may adjust the worker before it starts.
    RunResult runWorker(const QString &base, LoopbackServer &server, const QByteArray &list,
                        const std::function<void(Downloader &)> &prepare = {});
};

// Pairs a member's stored name with the relative path it may become. Together the rows fix the
// rules: a backslash separates like a slash, a drive or root prefix goes, and empty, "." and ".."
// components are dropped.
void TestArchives::safeMemberPath_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain file") << "granny2.dll" << "granny2.dll";
    QTest::newRow("nested file") << "BGM/xmas.mp3" << "BGM/xmas.mp3";
    QTest::newRow("folder entry") << "pack/" << "pack";
    QTest::newRow("backslashes") << "pack\\sub\\Zone.epk" << "pack/sub/Zone.epk";
    QTest::newRow("leading dot-dots") << "../../escape.txt" << "escape.txt";
    // Components are dropped, not resolved: the ".." does not take "a" with it, so the result is
    // a/b/c.txt where ordinary path cleaning would give b/c.txt.
    QTest::newRow("dot-dot in the middle") << "a/../b/./c.txt" << "a/b/c.txt";
    QTest::newRow("root prefix") << "/etc/passwd" << "etc/passwd";
    QTest::newRow("drive prefix") << "C:\\Windows\\x.dll" << "Windows/x.dll";
    QTest::newRow("drive-relative") << "d:x.dll" << "x.dll";
    // A colon marks a drive only after a letter at the very start, as in "d:x.dll". This function
    // keeps a later one; refusing names with characters Windows does not allow is a separate step
    // of the unpack.
    QTest::newRow("colon later is kept") << "a/b:c" << "a/b:c";
    QTest::newRow("empty components") << "a//b///c" << "a/b/c";
    QTest::newRow("dots in names kept") << "..hidden/.x/a..b" << "..hidden/.x/a..b";
    // An empty result means that no component is left to name a file or folder.
    QTest::newRow("nothing left") << "/.././/" << "";
    QTest::newRow("empty") << "" << "";
}

void TestArchives::safeMemberPath()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    // The leading :: picks the function under test; inside the class the plain name would find the
    // slot of the same name.
    QCOMPARE(::safeMemberPath(stored), expected);
}

// keysRead pins down how little is asked for. The listed size is read only if a local file exists,
// and the hash and the digest only if the sizes are equal, since a digest costs a pass over the
// whole archive.
void TestArchives::decideArchiveFetch_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<qint64>("localSize");
    QTest::addColumn<QString>("listedSize");
    QTest::addColumn<Digest>("localDigest");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("keysRead");  // "s" size, "h" hash, "d" digest, in order

    const QString md5abc = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    const int resume = int(ArchiveFetch::Resume);
    const int restart = int(ArchiveFetch::Restart);
    const int none = int(ArchiveFetch::None);

    // Without a local file the decision is Resume and not Restart: there is nothing to discard,
    // and resuming from nothing fetches the archive from its first byte.
    QTest::newRow("absent: fetch, no key read") << false << qint64(0) << "3" << Digest(md5abc) << resume << "";
    QTest::newRow("shorter: resume") << true << qint64(1) << "3" << Digest(md5abc) << resume << "s";
    QTest::newRow("empty file: resume") << true << qint64(0) << "3" << Digest(md5abc) << resume << "s";
    QTest::newRow("longer: restart") << true << qint64(4) << "3" << Digest(md5abc) << restart << "s";
    QTest::newRow("right size and digest: none") << true << qint64(3) << "3" << Digest(md5abc) << none << "shd";
    QTest::newRow("right size, other digest: restart")
        << true << qint64(3) << "3" << Digest(QStringLiteral("00000000000000000000000000000000")) << restart << "shd";
    // The digests are compared with regard to case, so the right digits in capitals count as a
    // different digest and cost a new download.
    QTest::newRow("right size, digest upper case: restart")
        << true << qint64(3) << "3" << Digest(md5abc.toUpper()) << restart << "shd";
    // A default Digest() stands for a file that could not be read. It must not pass as a match,
    // though the size is right.
    QTest::newRow("right size, unreadable: restart") << true << qint64(3) << "3" << Digest() << restart << "shd";
    QTest::newRow("size with sign") << true << qint64(3) << "+3" << Digest(md5abc) << none << "shd";
    // Both sizes exceed 4294967295, the largest 32-bit value, so a size cut down to 32 bits
    // anywhere on the way would change the figures. The local file is one byte short, which means
    // resume.
    QTest::newRow("large size") << true << qint64(5000000000) << "5000000001" << Digest(md5abc) << resume << "s";
}

void TestArchives::decideArchiveFetch()
{
    QFETCH(bool, exists);
    QFETCH(qint64, localSize);
    QFETCH(QString, listedSize);
    QFETCH(Digest, localDigest);
    QFETCH(int, expected);
    QFETCH(QString, keysRead);

    // Each lambda appends its letter when it is called, so read records which values were asked
    // for and in what order: "shd" after three calls, "s" when the size alone settled it. The
    // listed hash is the same digest as md5abc in the table, which leaves the local digest as the
    // part that varies.
    QString read;
    const ArchiveFetch decision = ::decideArchiveFetch(
        {exists, localSize},
        [&] { read += u's'; return listedSize; },
        [&] { read += u'h'; return QStringLiteral("900150983cd24fb0d6963f7d28e17f72"); },
        [&] { read += u'd'; return localDigest; });
    QCOMPARE(int(decision), expected);
    QCOMPARE(read, keysRead);
}

// A listed size that is not a number from end to end must raise an error. Read leniently, "3
// bytes" and "3.5" would pass as 3 and "big" as 0, and the decision would rest on a wrong size.
void TestArchives::decideArchiveFetchRejectsBadSize_data()
{
    QTest::addColumn<QString>("listedSize");
    QTest::newRow("letters") << "big";
    QTest::newRow("empty") << "";
    QTest::newRow("fraction") << "3.5";
    QTest::newRow("trailing text") << "3 bytes";
}

void TestArchives::decideArchiveFetchRejectsBadSize()
{
    QFETCH(QString, listedSize);
    // The file has to exist in this call: for an absent one the listed size is never read, and the
    // bad value would go unnoticed.
    QVERIFY_THROWS_EXCEPTION(UpdateError, ::decideArchiveFetch(
        {true, 3}, [&] { return listedSize; }, [] { return QString(); }, [] { return Digest(); }));
}

void TestArchives::extractsMembersInOrder()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // A game folder as players name them: a space, and letters that no 8-bit
    // Windows code page holds all of.
    const QString folder = dir.filePath(QStringLiteral("Jocuri noi ăîșț ελ"));
    QVERIFY(QDir().mkpath(folder));
    const QString base = folder + QStringLiteral("/game");
    // Zeros inflate to far more than one output block per input block; the
    // pattern barely compresses, so it spans several input blocks.
    const QList<ZipMember> members{
        {"empty/", {}},
        {"stored.bin", patternBytes(300000, 7), ZIP_CM_STORE},
        {"deep/er/zeros.bin", QByteArray(5 * 1024 * 1024, '\0')},
        {"deep/pattern.bin", patternBytes(900000, 8)},
        {"existing.txt", "new content"},
        {"empty.txt", {}},
    };
    const QString zipPath = folder + QStringLiteral("/a.zip");
    // The archive is made under a plain name and renamed into the folder afterwards. That way the
    // special letters in the path are met by the unpack under test and not by makeZip().
    QCOMPARE(makeZip(dir.filePath(QStringLiteral("a.zip")), members), QString());
    QVERIFY(QFile::rename(dir.filePath(QStringLiteral("a.zip")), zipPath));
    // The old file is 22 bytes long and its replacement 11, so an unpack that wrote over it
    // without cutting it off would leave old text at the end.
    QVERIFY(writeFile(base + QStringLiteral("/existing.txt"), "old and longer content"));

    QStringList seen;
    extractArchive(zipPath, base, kOwnName, [&](const QString &name) { seen << name; });

    QStringList expectedNames;
    for (const ZipMember &member : members)
        expectedNames << QString::fromUtf8(member.name);
    // The callback hears of each member once, in archive order and under its stored name, folders
    // included.
    QCOMPARE(seen, expectedNames);
    QVERIFY(QFileInfo(base + QStringLiteral("/empty")).isDir());
    for (const ZipMember &member : members) {
        if (!member.name.endsWith('/'))
            QCOMPARE(readFile(base + u'/' + QString::fromUtf8(member.name)), member.data);
    }
    // extractArchive() leaves the archive where it is; deleting it after a successful unpack is up
    // to the worker, as the whole runs below check.
    QVERIFY(QFileInfo::exists(zipPath));
}

void TestArchives::extractKeepsMembersInsideTheFolder()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // The folder is nested deep enough that "../../escape.txt", if followed literally, would end
    // at a/escape.txt, still inside the temporary folder where the test can look for it.
    const QString base = dir.filePath(QStringLiteral("a/b/game"));
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    QCOMPARE(makeZip(zipPath, {{"../../escape.txt", "out?"}, {"/rooted.txt", "root?"}, {"..\\win.txt", "win?"}}),
             QString());

    QStringList seen;
    extractArchive(zipPath, base, kOwnName, [&](const QString &name) { seen << name; });

    // The callback gets the names unchanged, although the files land under their cleaned paths.
    QCOMPARE(seen, QStringList({"../../escape.txt", "/rooted.txt", "..\\win.txt"}));
    QCOMPARE(readFile(base + QStringLiteral("/escape.txt")), QByteArray("out?"));
    QCOMPARE(readFile(base + QStringLiteral("/rooted.txt")), QByteArray("root?"));
    QCOMPARE(readFile(base + QStringLiteral("/win.txt")), QByteArray("win?"));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("a/escape.txt"))));
    // One level up is checked as well, for an unpack that dropped just one of the two parents.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("a/b/escape.txt"))));
}

void TestArchives::extractFailures_data()
{
    QTest::addColumn<QByteArray>("zip");         // empty: a text file instead of a zip
    QTest::addColumn<QString>("blockingFolder"); // created before unpacking
    // The failing member is part of the list: a member is reported before its data is written, so
    // the last name reported tells where the unpack stopped.
    QTest::addColumn<QStringList>("seen");

    // extractFailures() compares first.txt with this exact text, so the two have to be changed
    // together.
    const QByteArray good = "first member";
    const QByteArray damaged = "THIS-STORED-DATA-GETS-FLIPPED";
    QTest::newRow("bad CRC in a stored member")
        << corrupted(zipBytes({{"first.txt", good}, {"second.txt", damaged, ZIP_CM_STORE}}), damaged)
        << QString() << QStringList({"first.txt", "second.txt"});
    // The deflate stream itself is whole and inflates to its full length. Only the comparison of
    // the CRC at the end of the member can fail, after all of its bytes have been written to the
    // temporary file.
    QTest::newRow("bad CRC in a deflated member")
        << withWrongCrc(zipBytes({{"first.txt", good}, {"second.txt", patternBytes(40000)}}), "second.txt")
        << QString() << QStringList({"first.txt", "second.txt"});
    const QByteArray deflated = zipBytes({{"first.txt", good}, {"second.txt", QByteArray(100000, 'z')}});
    QByteArray badDeflate = deflated;
    // 0xff opens a block of the reserved type 3 (RFC 1951, 3.2.3).
    const qsizetype secondData = memberDataOffset(deflated, "second.txt");
    // The low three bits of the first byte hold the last-block flag and the block type; 0xff sets
    // the flag and type 3, so inflating fails at the very start of the member. memberDataOffset()
    // is needed to leave the headers intact.
    for (qsizetype i = secondData; i < secondData + 8; ++i)
        badDeflate[i] = char(0xff);
    QTest::newRow("damaged deflate stream") << badDeflate << QString() << QStringList({"first.txt", "second.txt"});
    // The inner folder makes second.txt a folder that is not empty, so a file cannot simply be
    // renamed over it.
    QTest::newRow("folder where a file goes")
        << zipBytes({{"first.txt", good}, {"second.txt", good}}) << QStringLiteral("second.txt/inner")
        << QStringList({"first.txt", "second.txt"});
    QTest::newRow("not a zip") << QByteArray() << QString() << QStringList();
    // libzip may be built without bzip2. The argument 1 asks whether it can compress with this
    // method, which zipBytes() needs to make the archive at all; where it cannot, the row is left
    // out.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
        QTest::newRow("unsupported compression")
            << zipBytes({{"first.txt", good}, {"second.txt", good, ZIP_CM_BZIP2}}) << QString()
            << QStringList({"first.txt", "second.txt"});
    }
}

void TestArchives::extractFailures()
{
    QFETCH(QByteArray, zip);
    QFETCH(QString, blockingFolder);
    QFETCH(QStringList, seen);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.filePath(QStringLiteral("game"));
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(writeFile(zipPath, zip.isEmpty() ? QByteArray("this is no archive") : zip));
    // second.txt can be either a folder in the way or a file installed earlier, not both. The
    // second case lets the test see that a failed member leaves the old file untouched.
    if (!blockingFolder.isEmpty())
        QVERIFY(QDir().mkpath(base + u'/' + blockingFolder));
    else  // the file the failing member would replace
        QVERIFY(writeFile(base + QStringLiteral("/second.txt"), "installed before"));

    QStringList reported;
    QVERIFY_THROWS_EXCEPTION(UpdateError, extractArchive(zipPath, base, kOwnName, [&](const QString &name) { reported << name; }));
    QCOMPARE(reported, seen);
    // The text file fails before any member is reported, so there is no first.txt to look at in
    // that row.
    if (!seen.isEmpty())  // what came before the failure stays
        QCOMPARE(readFile(base + QStringLiteral("/first.txt")), QByteArray("first member"));
    if (blockingFolder.isEmpty())  // a failed member never replaces a file with a damaged one
        QCOMPARE(readFile(base + QStringLiteral("/second.txt")), QByteArray("installed before"));
    // Temporary names are built from the member's name plus a suffix, so a leftover of the failed
    // member would contain "second.txt." with the final dot. The installed second.txt itself does
    // not match.
    QCOMPARE(QDir(base).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("second.txt.")), QStringList());
    QVERIFY(QFileInfo::exists(zipPath));
}

void TestArchives::inflationStopsAtDeclaredSize_data()
{
    // Both archives declare 1000 bytes but hold far more than the 8 MiB limit set in the test: 64
    // MiB of zeros and 12 MiB of stored bytes.
    QTest::addColumn<QByteArray>("zip");
    // Zeros deflate about a thousandfold: a small archive, a large member.
    QTest::newRow("deflated member")
        << withDeclaredSize(zipBytes({{"bomb.bin", QByteArray(64 * 1024 * 1024, '\0')}}), "bomb.bin", 1000);
    QTest::newRow("stored member")
        << withDeclaredSize(zipBytes({{"bomb.bin", patternBytes(12 * 1024 * 1024), ZIP_CM_STORE}}), "bomb.bin", 1000);
}

void TestArchives::inflationStopsAtDeclaredSize()
{
    QFETCH(QByteArray, zip);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString zipPath = dir.filePath(QStringLiteral("bomb.zip"));
    QVERIFY(writeFile(zipPath, zip));
    const QString base = dir.filePath(QStringLiteral("game"));

    // A file size limit stands in for a disk that a bomb would fill: the
    // member must stop long before it, at its declared size. (Windows has no
    // such limit; the bombs are small enough to be written whole there.)
#ifndef _WIN32
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 8 * 1024 * 1024;
    // A write past the limit raises SIGXFSZ, whose default action ends the process. Ignored, it
    // lets the write fail with an error instead, which the test can then report.
    const sighandler_t savedHandler = signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
#endif
    QString error;
    // The exception is caught by hand because its message is needed and because the limit has to
    // be restored before the first check. A failing QVERIFY2 returns from the test, and all later
    // tests in this process would run under the lowered limit.
    try {
        extractArchive(zipPath, base, kOwnName, [](const QString &) {});
    } catch (const UpdateError &e) {
        error = QString::fromStdString(e.what());
    }
#ifndef _WIN32
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
#endif

    // A disk that filled up would end the unpack with an error too, so the message has to show
    // that the declared size was what stopped it.
    QVERIFY2(error.contains(QStringLiteral("bomb.bin inflates past its declared size of 1000 bytes")), qPrintable(error));
    QCOMPARE(QDir(base).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestArchives::failureLeavesMarkersOut()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.filePath(QStringLiteral("game"));
    const QByteArray damaged = "STORED-BYTES-THAT-WILL-NOT-MATCH";
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    // The marker comes first, an ordinary file second and the damaged member last, so two whole
    // members have been read by the time the failure happens.
    QVERIFY(writeFile(zipPath, corrupted(zipBytes({{"granny2.dll", "marker"},
                                                   {"data/good.txt", "good"},
                                                   {"data/bad.txt", damaged, ZIP_CM_STORE}}),
                                         damaged)));

    // The last argument names the members that are held back until the rest is in place.
    // BGM/xmas.mp3 is not in this archive, and that does not keep the unpack from starting:
    // good.txt still lands.
    QVERIFY_THROWS_EXCEPTION(UpdateError, extractArchive(zipPath, base, kOwnName, [](const QString &) {},
                                                         {QStringLiteral("BGM/xmas.mp3"), QStringLiteral("granny2.dll")}));

    // The member before the failure stays; the marker, though it came first
    // and was whole, is not moved into place, so the archive is unpacked again.
    QCOMPARE(readFile(base + QStringLiteral("/data/good.txt")), QByteArray("good"));
    // No file at all may lie at the top, so this catches the marker under its final name as well
    // as a forgotten temporary file; the folder data does not count.
    QCOMPARE(QDir(base).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(QDir(base + QStringLiteral("/data")).entryList(QDir::Files | QDir::Hidden), QStringList("good.txt"));
}

void TestArchives::stopInsideAMember_data()
{
    QTest::addColumn<bool>("isDeflated");
    QTest::newRow("deflated member") << true;
    QTest::newRow("stored member") << false;
}

// The window's close, raised while a large member is being written: the
// unpack stops after a few blocks, not at the member's end, and nothing of
// it is left in place.
void TestArchives::stopInsideAMember()
{
    QFETCH(bool, isDeflated);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.filePath(QStringLiteral("game"));
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    // A marker and an ordinary member go ahead of the large one, so the stop finds both kinds
    // already written.
    const QList<ZipMember> before{{"granny2.dll", "marker"}, {"data/first.txt", "first"}};
    if (isDeflated)
        QCOMPARE(makeZipWithZeros(zipPath, before, "data/big.bin", 64), QString());
    else
        QCOMPARE(makeZip(zipPath, before + QList<ZipMember>{{"data/big.bin", patternBytes(24 * 1024 * 1024), ZIP_CM_STORE}}),
                 QString());
    // An older big.bin is in place so that the test can tell an untouched file from one replaced
    // by half a member.
    QVERIFY(writeFile(base + QStringLiteral("/data/big.bin"), "installed before"));

    bool isInBigMember = false;
    int checksInBigMember = 0;
    // The callback runs before a member's data is written, so the flag is right by the time the
    // first question about that member is asked. Questions during the earlier members leave the
    // counter alone, because && does not evaluate the increment then.
    const auto onMember = [&](const QString &name) { isInBigMember = name == u"data/big.bin"; };
    // Raised on the fourth question inside the large member: at least three
    // blocks of it are written by then, and dozens are still to come.
    const auto isCancelled = [&] { return isInBigMember && ++checksInBigMember > 3; };
    QVERIFY_THROWS_EXCEPTION(UnpackCancelled, extractArchive(zipPath, base, kOwnName, onMember,
                                                             {QStringLiteral("granny2.dll")}, isCancelled));

    // Questions one to three are answered with false and the fourth with true. A count above 4
    // would mean that the unpack went on asking after it had been told to stop.
    QCOMPARE(checksInBigMember, 4);
    QCOMPARE(readFile(base + QStringLiteral("/data/big.bin")), QByteArray("installed before"));
    QCOMPARE(membersBeingWritten(base), QStringList());
    // The marker stays out. So do the members written whole but not yet
    // moved into place: the next start unpacks them again anyway, and making
    // them durable first would keep the closing window waiting for the disk.
    QCOMPARE(filesBelow(base), QStringList(QStringLiteral("data/big.bin")));
}

void TestArchives::refusedMemberUnpacksNothing_data()
{
    // Raw bytes, since some rows need exact UTF-8: "\xc8\x98" is one letter outside ASCII.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("cause");  // a word of the refusal; empty: unpacked
    // The list name rule.
    QTest::newRow("device name in a folder") << QByteArray("data/aux.dll") << "device name";
    QTest::newRow("console output device") << QByteArray("CONOUT$") << "device name";
    // Windows drops dots and spaces at the end of a name, so "readme." would open the file
    // "readme", a different one from what the archive says.
    QTest::newRow("file ending in a dot") << QByteArray("readme.") << "ending in";
    QTest::newRow("folder ending in a space") << QByteArray("pack /root.eix") << "ending in";
    // libzip reads other control characters as code page 437's symbols, or
    // refuses the archive when its names are marked UTF-8; a tab and line
    // breaks it passes on in UTF-8 names (marked by a letter outside ASCII).
    QTest::newRow("tab") << QByteArray("\xc8\x98tiri\t.txt") << "U+0009";
    QTest::newRow("line break") << QByteArray("\xc8\x98tiri\n.txt") << "U+000A";
    // The launcher's own files, as Windows would open them.
    QTest::newRow("signing time record") << QByteArray("pl.txt.timestamp") << "signing time";
    // Windows does not tell capitals from small letters in file names, so this spelling would open
    // the same file.
    QTest::newRow("signing time record in capitals") << QByteArray("PL.TXT.TIMESTAMP") << "signing time";
    // On NTFS the suffix ::$DATA names a file's main stream, so this would write to
    // pl.txt.timestamp itself. The rule against colons is the one that catches it.
    QTest::newRow("signing time record's main stream") << QByteArray("pl.txt.timestamp::$DATA") << "does not allow";
    QTest::newRow("update script") << QByteArray("UpdatePatcher.cmd") << "self-update script";
    // Names are judged as they will land: safeMemberPath() drops the "..", which leaves
    // updatepatcher.cmd at the top of the folder.
    QTest::newRow("update script behind a dropped parent") << QByteArray("..\\updatepatcher.cmd")
                                                           << "self-update script";
    // The launcher's own names follow from the executable name passed to extractArchive(), here
    // "Patcher.exe". That refuses patcher.exe.skip and patcher.log, while config.exe.skip and
    // config.log further down are accepted.
    QTest::newRow("own skip marker") << QByteArray("patcher.EXE.skip") << "skip marker";
    QTest::newRow("own log file") << QByteArray("Patcher.log") << "log file";
    QTest::newRow("own previous log file") << QByteArray("patcher.log.1") << "log file";
    QTest::newRow("own executable") << QByteArray("Patcher.exe") << "own executable";
    QTest::newRow("own executable in another case") << QByteArray("PATCHER.EXE") << "own executable";
    QTest::newRow("own executable behind a dropped parent") << QByteArray("..\\patcher.exe") << "own executable";
    QTest::newRow("own executable with a trailing dot") << QByteArray("patcher.exe.") << "ending in";
    QTest::newRow("partial file in a folder") << QByteArray("pack/root.epk.part") << ".part";
    QTest::newRow("partial file in capitals") << QByteArray("A.PART") << ".part";
    QTest::newRow("folder named like a partial file") << QByteArray("granny2.dll.part/") << ".part";
    // Each component of the path is judged, not just the last, so a harmless file name does not
    // help below a folder with a refused one.
    QTest::newRow("file below such a folder") << QByteArray("x.part/y.txt") << ".part";
    QTest::newRow("unpacking temporary") << QByteArray("granny2.dll.1.extracting") << ".extracting";
    QTest::newRow("lock") << QByteArray("PATCHER.LOCK") << "lock";
    QTest::newRow("base archive") << QByteArray("pack.zip") << "base archive";
    QTest::newRow("unpacking temporary in capitals") << QByteArray("pack/PC.EPK.3.EXTRACTING") << ".extracting";
    // Names Windows cannot hold or would take for another file.
    QTest::newRow("colon behind a dropped parent") << QByteArray("../:lead.txt") << "does not allow";
    QTest::newRow("question mark") << QByteArray("data/what?.txt") << "does not allow";
    QTest::newRow("pipe") << QByteArray("a|b") << "does not allow";
    // PLTXT~1.TIM has the form of the 8.3 short name that Windows can give pl.txt.timestamp. It
    // could open that file without ever matching its full name, hence a rule for the form itself.
    QTest::newRow("short name of the signing time record") << QByteArray("PLTXT~1.TIM") << "short name";
    QTest::newRow("short name of a folder") << QByteArray("PROGRA~1/x.dll") << "short name";
    // Near misses, unpacked.
    QTest::newRow("tilde without digits") << QByteArray("a~b.txt") << "";
    // The launcher keeps its own files at the top of the folder, so their names are ordinary ones
    // further down. Suffixes such as .part and device names, in contrast, are refused at any
    // depth.
    QTest::newRow("lock below the top") << QByteArray("data/patcher.lock") << "";
    QTest::newRow("part inside the name") << QByteArray("a.part.txt") << "";
    QTest::newRow("update script below the top") << QByteArray("tools/updatepatcher.cmd") << "";
    QTest::newRow("signing time record below the top") << QByteArray("backup/pl.txt.timestamp") << "";
    QTest::newRow("another program's skip marker") << QByteArray("config.exe.skip") << "";
    QTest::newRow("another program's log file") << QByteArray("config.log") << "";
    QTest::newRow("own executable's name below the top") << QByteArray("backup/patcher.exe") << "";
    QTest::newRow("another executable") << QByteArray("config.exe") << "";
    // CON is a device name, but CONFIG only begins with it, so the rule has to compare the whole
    // part before the dot.
    QTest::newRow("device name inside a word") << QByteArray("CONFIG.SYS") << "";
}

void TestArchives::refusedMemberUnpacksNothing()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.filePath(QStringLiteral("game"));
    const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
    // Whole members before and after it: none of them may land either. A
    // control character is put into the name after libzip wrote it.
    QByteArray writable = name;
    // Each control character becomes one underscore, which keeps the length that withMemberName()
    // needs to put the real name back. The cast to quint8 keeps the bytes of UTF-8 letters,
    // negative where char is signed, from counting as smaller than 0x20. A name without control
    // characters stays as it is, and the later exchange changes nothing.
    for (char &c : writable)
        c = quint8(c) < 0x20 ? '_' : c;
    const QByteArray zip = zipBytes({{"granny2.dll", "first"}, {writable, "member"}, {"last.txt", "last"}});
    QVERIFY(writeFile(zipPath, withMemberName(zip, writable, name)));
    // Some rows name exactly this file; its contents show at the end whether a member was written
    // over it.
    QVERIFY(writeFile(base + QStringLiteral("/pl.txt.timestamp"), "1700000000"));

    QStringList reported;
    QString error;
    try {
        extractArchive(zipPath, base, QStringLiteral("Patcher.exe"), [&](const QString &stored) { reported << stored; },
                       {QStringLiteral("granny2.dll")});
    } catch (const UpdateError &e) {
        error = QString::fromStdString(e.what());
    }

    if (cause.isEmpty()) {
        QCOMPARE(error, QString());
        // All three members are reported, so a near miss leaves the members around it alone as
        // well.
        QCOMPARE(reported.size(), 3);
        QCOMPARE(readFile(base + u'/' + ::safeMemberPath(QString::fromUtf8(name))), QByteArray("member"));
        return;
    }
    QVERIFY2(error.contains(cause), qPrintable(error));
    // The message carries the name in the form printableListName() gives it, in which a control
    // character can be seen and does no harm to the log.
    QVERIFY2(error.contains(printableListName(QString::fromUtf8(name))), qPrintable(error));
    // Together with the line break row this shows that a name from the archive cannot split the
    // message into two lines.
    QVERIFY(!error.contains(u'\n'));
    // Not even granny2.dll, whole and ahead of the refused member, is reported: the names are
    // checked for the entire archive before the first member is written.
    QCOMPARE(reported, QStringList());
    // Folders are listed too, so one that was created before the refusal and left empty would show
    // up here.
    QCOMPARE(filesBelow(base, true), QStringList(QStringLiteral("pl.txt.timestamp")));
    QCOMPARE(readFile(base + QStringLiteral("/pl.txt.timestamp")), QByteArray("1700000000"));
}

void TestArchives::removePartials()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString folder = dir.path();
    const QStringList removed{"a.part", "b.epk.part"};
    // The rule covers files directly in the folder whose names end in ".part" and do not begin
    // with a dot. "part" lacks the dot, "d.part.txt" ends differently and "sub/e.part" lies one
    // folder down.
    const QStringList kept{".hidden.part", "c.txt", "part", "d.part.txt", "sub/e.part"};
    for (const QString &name : removed + kept)
        QVERIFY(writeFile(folder + u'/' + name, "x"));
    // A folder with such a name is left alone, since only files are partial downloads.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/folder.part")));

    ::removePartials(folder, QString());

    for (const QString &name : removed)
        QVERIFY2(!QFileInfo::exists(folder + u'/' + name), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo::exists(folder + u'/' + name), qPrintable(name));
    QVERIFY(QFileInfo(folder + QStringLiteral("/folder.part")).isDir());
    ::removePartials(folder, QStringLiteral("missing"));  // nothing there, nothing thrown
}

void TestArchives::linkOutOfTheFolderIsNeverFollowed_data()
{
    QTest::addColumn<QString>("link");     // where the game's "pack" leads: "outside", "nowhere", "inside"
    QTest::addColumn<QString>("member");   // the archive's second member; empty: clean up "pack/*.part"
    QTest::addColumn<QString>("cause");    // a word of the refusal; empty: done, inside
    QTest::newRow("member in a linked folder") << "outside" << "pack/x.epk" << "leads outside";
    QTest::newRow("member below a linked folder") << "outside" << "pack/sub/y.epk" << "leads outside";
    QTest::newRow("member in a new folder below it") << "outside" << "pack/new/z.epk" << "leads outside";
    QTest::newRow("folder member in a linked folder") << "outside" << "pack/made/" << "leads outside";
    // A link to nothing is refused under its own message. Creating the missing folder through it
    // would make a new folder at a place outside the game.
    QTest::newRow("member in a dangling link") << "nowhere" << "pack/x.epk" << "leads nowhere";
    QTest::newRow("partial clean-up of a linked folder") << "outside" << "" << "leads outside";
    // Links as such are allowed; what counts is where they lead. This one ends in real-pack, below
    // the game folder.
    QTest::newRow("member in a link that stays inside") << "inside" << "pack/x.epk" << "";
    QTest::newRow("partial clean-up of a link that stays inside") << "inside" << "" << "";
}

void TestArchives::linkOutOfTheFolderIsNeverFollowed()
{
    if constexpr (hostIsWindows)
        QSKIP("symbolic links need a privilege on Windows");
    QFETCH(QString, link);
    QFETCH(QString, member);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.filePath(QStringLiteral("game"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QString inside = base + QStringLiteral("/real-pack");
    // outside/sub exists while outside/new does not, so the rows "pack/sub/y.epk" and
    // "pack/new/z.epk" check both a folder that is already there and one that would have to be
    // created behind the link.
    QVERIFY(writeFile(outside + QStringLiteral("/sub/keep.epk"), "theirs"));
    QVERIFY(writeFile(outside + QStringLiteral("/keep.part"), "theirs"));
    QVERIFY(writeFile(inside + QStringLiteral("/old.part"), "ours"));
    const QString target = link == u"outside" ? outside : link == u"inside" ? inside : dir.filePath("gone");
    // The writes above have already created base, without which the link could not be made. "gone"
    // is never created, so the link to it leads nowhere.
    QVERIFY(QFile::link(target, base + QStringLiteral("/pack")));

    QString error;
    try {
        if (member.isEmpty()) {
            ::removePartials(base + u'/', QStringLiteral("pack/"));
        } else {
            const QString zipPath = dir.filePath(QStringLiteral("a.zip"));
            // An ordinary member comes first. If the link were noticed only on reaching the second
            // member, granny2.dll would already be in the game folder.
            QCOMPARE(makeZip(zipPath, {{"granny2.dll", "first"}, {member.toUtf8(), "member"}}), QString());
            extractArchive(zipPath, base, kOwnName, [](const QString &) {});
        }
    } catch (const UpdateError &e) {
        error = QString::fromStdString(e.what());
    }

    // Nothing outside is written or deleted, whatever the case.
    QCOMPARE(filesBelow(outside, true), (QStringList{"keep.part", "sub", "sub/keep.epk"}));
    QCOMPARE(readFile(outside + QStringLiteral("/keep.part")), QByteArray("theirs"));
    // The target of the dangling link must not have come into being either.
    QVERIFY(!QFileInfo::exists(dir.filePath("gone")));
    if (!cause.isEmpty()) {
        QVERIFY2(error.contains(cause), qPrintable(error));
        QVERIFY(!error.contains(u'\n'));
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/granny2.dll")));  // refused before the first member
        // In the refused cases the clean-up never gets to real-pack, so its partial file is still
        // there.
        QVERIFY(QFileInfo::exists(inside + QStringLiteral("/old.part")));
        return;
    }
    QCOMPARE(error, QString());
    if (member.isEmpty()) {
        QVERIFY(!QFileInfo::exists(inside + QStringLiteral("/old.part")));
    } else {
        // The member is read under real-pack, not through the link, which proves that it went
        // where the link leads and did not replace the link by a folder.
        QCOMPARE(readFile(inside + QStringLiteral("/x.epk")), QByteArray("member"));
        QCOMPARE(readFile(base + QStringLiteral("/granny2.dll")), QByteArray("first"));
    }
}

RunResult TestArchives::runWorker(const QString &base, LoopbackServer &server, const QByteArray &list,
                                  const std::function<void(Downloader &)> &prepare)
{
    // The list is served anew on each call, so a test can run twice on one server with different
    // lists, as refusedArchiveLandsNothing() does. Callers pass base without a slash at the end;
    // the context needs one, and it is added below.
    server.setRoute("/pl.txt", Route{200, list});
    const RunContext context{server.baseUrl(), base + u'/', QStringLiteral("patcher.exe")};

    const RecordedRun run = runDownloader(context, prepare);
    RunResult result;
    result.ended = run.ended;
    result.log = run.log;
    result.status = run.status;
    // Other lines, such as "Descarcare FINALIZATA", stay out of archiveLog and are looked for in
    // log. No line can begin with two of these prefixes, so the loop below adds none twice.
    const QStringList archivePrefixes{"Verifica si descarca ", "Descarca: ", "Extrage: ", "EROARE: "};
    for (const QString &line : run.log) {
        for (const QString &prefix : archivePrefixes) {
            if (line.startsWith(prefix))
                result.archiveLog << line;
        }
    }
    return result;
}

void TestArchives::markersPresentSkipArchives()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kMainMarkers + kPackMarkers);
    // The list names archives that differ from anything on disk. The archives
    // are left over from a run stopped after their last marker went into
    // place: nothing will unpack them again, so they go.
    QVERIFY(writeFile(base + QStringLiteral("/main.zip"), "stale"));
    QVERIFY(writeFile(base + QStringLiteral("/pack.zip"), "stale"));
    LoopbackServer server;
    server.start();
    // Both sections describe contents that exist neither on disk nor on the server. With the
    // markers in place this must not matter, because the size and hash are not what decides then.
    const QByteArray list = sectionText("Main", {"changed main", server.baseUrl() + "/main.zip"})
                          + sectionText("Pack", {"changed pack", server.baseUrl() + "/pack.zip"}) + "[Files]\n";

    const RunResult run = runWorker(base, server, list);
    QVERIFY(run.ended);

    // Even the "Verifica si descarca" line is missing: the markers are looked at before anything
    // about an archive is checked or logged.
    QCOMPARE(run.archiveLog, QStringList());
    QVERIFY(run.log.contains(QStringLiteral("Descarcare FINALIZATA")));
    QVERIFY(server.requestsFor("/main.zip").isEmpty());
    QVERIFY(server.requestsFor("/pack.zip").isEmpty());
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/main.zip")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/pack.zip")));
}

void TestArchives::archiveNotAsListedLandsNothing_data()
{
    QTest::addColumn<QByteArray>("served");  // what the server sends for the listed main.zip
    QList<ZipMember> otherBytes = mainMembers();
    // The new text has the same 13 bytes as the old one, and a stored member takes up exactly its
    // length. Size alone therefore cannot tell the two archives apart; it takes the digest.
    otherBytes[3].data = "MAIN ARCHIVE\n";  // a stored member: the archive keeps its length
    QTest::newRow("the listed length, other bytes in one member") << zipBytes(otherBytes);
    QTest::newRow("shorter than listed") << zipBytes(mainMembers()).chopped(100);
}

// A download that does not end as the list says is fetched once more from its
// first byte; a second one fails the run like a failed download, with nothing
// of it unpacked or kept. The right archive then completes the next run.
void TestArchives::archiveNotAsListedLandsNothing()
{
    QFETCH(QByteArray, served);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    const QByteArray mainZip = zipBytes(mainMembers());
    // Guards the test itself: if the served bytes equalled the listed ones, the run would succeed
    // and prove nothing.
    QCOMPARE_NE(served, mainZip);
    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, served});
    const QByteArray list = listOfMain(mainZip, server.baseUrl() + "/main.zip");

    const RunResult run = runWorker(base, server, list);
    QVERIFY(run.ended);

    // The two "Descarca:" lines are the first attempt and its single repetition. No "Extrage:"
    // line follows, so the archive was judged before any member was touched.
    QCOMPARE(run.archiveLog, QStringList({"Verifica si descarca main.zip", "Descarca: main.zip", "Descarca: main.zip",
                                          "EROARE: Nu se poate descarca main.zip"}));
    QCOMPARE(run.status.last(), QStringLiteral("Descarcare main.zip... EROARE"));
    const QList<RecordedRequest> requests = server.requestsFor("/main.zip");
    QCOMPARE(requests.size(), 2);
    // Without a Range header the second request starts at byte 0. Had the wrong bytes been kept
    // and resumed, the result could never have matched.
    QVERIFY(!requests.last().headers.contains("range"));
    QStringList files = filesBelow(base);
    QStringList markers = kPackMarkers;
    files.sort();
    // kPackMarkers is not in sorted order: capitals sort before small letters, which gives PC.epk,
    // Zone.epk, pc2.epk.
    markers.sort();
    QCOMPARE(files, markers);  // nothing of the wrong archive, not even the archive

    // The list stays the same and just the served archive changes. As the failed run kept no file,
    // this one starts from nothing.
    server.setRoute("/main.zip", Route{200, mainZip});
    const RunResult again = runWorker(base, server, list);
    QVERIFY(again.ended);
    QCOMPARE(again.archiveLog, mainFetchedAndUnpacked());
    QCOMPARE(readFile(base + QStringLiteral("/data/readme.txt")), QByteArray("main archive\n"));
}

// A folder named like a marker is no sign that the archive was unpacked.
void TestArchives::markerFolderDoesNotCount()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', QStringList(QStringLiteral("BGM/xmas.mp3")) + kPackMarkers);
    // The folder inside makes sure granny2.dll is a folder with something in it, while the other
    // four markers are proper files.
    QVERIFY(QDir(base).mkpath(QStringLiteral("granny2.dll/sub")));
    const QByteArray mainZip = zipBytes(mainMembers());
    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, mainZip});

    const RunResult run = runWorker(base, server, listOfMain(mainZip, server.baseUrl() + "/main.zip"));
    QVERIFY(run.ended);

    QCOMPARE(server.requestsFor("/main.zip").size(), 1);
    QVERIFY(!run.archiveLog.isEmpty());
    // Just the start of the log is compared. The folder also stands in the way of the member
    // granny2.dll, so how the unpack ends is left to extractFailures().
    QCOMPARE(run.archiveLog.first(), QStringLiteral("Verifica si descarca main.zip"));
}

// Only all markers together skip an archive: with granny2.dll alone missing
// and main.zip long deleted, the main archive is fetched from its start again.
void TestArchives::oneMissingMarkerUnpacksAgain()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', QStringList(QStringLiteral("BGM/xmas.mp3")) + kPackMarkers);
    const QByteArray mainZip = zipBytes(mainMembers());
    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, mainZip});

    const RunResult run = runWorker(base, server, listOfMain(mainZip, server.baseUrl() + "/main.zip"));
    QVERIFY(run.ended);

    QCOMPARE(run.archiveLog, mainFetchedAndUnpacked());
    const QList<RecordedRequest> requests = server.requestsFor("/main.zip");
    QCOMPARE(requests.size(), 1);
    // No main.zip is on disk, so there is nothing to resume and the request asks for the whole
    // file.
    QVERIFY(!requests.first().headers.contains("range"));
    QCOMPARE(readFile(base + QStringLiteral("/granny2.dll")), QByteArray(200000, 'g'));
}

void TestArchives::completeArchiveIsUnpackedWithoutDownload()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    const QByteArray mainZip = zipBytes(mainMembers());
    // Size and digest of this file match the list, which is the case decideArchiveFetch() answers
    // with None.
    QVERIFY(writeFile(base + QStringLiteral("/main.zip"), mainZip));
    const QStringList removed{"old.part", "patcher.exe.part"};
    // pack/x.part stays because the pack archive is skipped in this run;
    // freshInstallFetchesMainThenPack() expects a partial file in pack to go when that archive is
    // handled. The dot file and the one in sub are outside the rule in both cases.
    const QStringList kept{".dot.part", "pack/x.part", "sub/y.part"};
    for (const QString &name : removed + kept)
        QVERIFY(writeFile(base + u'/' + name, "partial"));
    LoopbackServer server;
    server.start();
    const QByteArray list = sectionText("Main", {mainZip, server.baseUrl() + "/main.zip"})
                          + sectionText("Pack", {"p", server.baseUrl() + "/pack.zip"}) + "[Files]\n";

    const RunResult run = runWorker(base, server, list);
    QVERIFY(run.ended);

    // No "Descarca:" line between the check and the first member: the archive on disk is used as
    // it is.
    QCOMPARE(run.archiveLog, QStringList("Verifica si descarca main.zip") + extractLines(mainMembers()));
    QVERIFY(server.requestsFor("/main.zip").isEmpty());
    // After a complete unpack the worker deletes the archive; the markers are what tells the next
    // start that nothing is left to do.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/main.zip")));
    QCOMPARE(readFile(base + QStringLiteral("/granny2.dll")), QByteArray(200000, 'g'));
    for (const QString &name : removed)
        QVERIFY2(!QFileInfo::exists(base + u'/' + name), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo::exists(base + u'/' + name), qPrintable(name));
}

void TestArchives::interruptedDownloadResumes_data()
{
    QTest::addColumn<bool>("overFtp");
    QTest::newRow("http") << false;
    QTest::newRow("ftp") << true;
}

void TestArchives::interruptedDownloadResumes()
{
    QFETCH(bool, overFtp);
    QTemporaryDir dir;
    QTemporaryDir served;
    QVERIFY2(dir.isValid() && served.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    const QByteArray mainZip = zipBytes(mainMembers());
    // A true beginning of the archive, a third of its length, as a broken transfer leaves it. Its
    // size is below the listed one, so the decision is to resume.
    const qsizetype already = mainZip.size() / 3;
    QVERIFY(writeFile(base + QStringLiteral("/main.zip"), mainZip.left(already)));

    LoopbackServer server;
    server.start();
    QString url = server.baseUrl() + QStringLiteral("/main.zip");
    FtpServer ftp;
    if (overFtp) {
        // The FTP server gets a folder of its own, apart from the game folder, so the partial
        // main.zip and the complete one cannot be confused.
        QVERIFY(writeFile(served.filePath(QStringLiteral("main.zip")), mainZip));
        const QString ftpUrl = ftp.start(served.path());
        QVERIFY2(!ftpUrl.isEmpty(), qPrintable(ftp.errorString()));
        url = ftpUrl + QStringLiteral("/main.zip");
    } else {
        server.setRoute("/main.zip", Route{200, mainZip});
    }

    const RunResult run = runWorker(base, server, listOfMain(mainZip, url));
    QVERIFY(run.ended);

    QCOMPARE(run.archiveLog, mainFetchedAndUnpacked());
    // Over HTTP the request itself shows the offset: with 1000 bytes on disk the header has to
    // read "bytes=1000-". For FTP there is no such record here, so the intact contents below have
    // to prove it.
    if (!overFtp) {
        const QList<RecordedRequest> requests = server.requestsFor("/main.zip");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().headers.value("range"), "bytes=" + QByteArray::number(already) + "-");
    }
    // Appending after the wrong offset would have broken the archive.
    QCOMPARE(readFile(base + QStringLiteral("/BGM/xmas.mp3")), patternBytes(70000, 1));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/main.zip")));
}

void TestArchives::unusableArchiveRestarts_data()
{
    QTest::addColumn<int>("sizeChange");  // local size minus the listed one
    QTest::newRow("longer than listed") << 100;
    QTest::newRow("right size, other digest") << 0;
}

void TestArchives::unusableArchiveRestarts()
{
    QFETCH(int, sizeChange);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    const QByteArray mainZip = zipBytes(mainMembers());
    // Pattern bytes are no zip at all, so unpacking them by mistake would fail. With a change of
    // 100 the size alone forces the restart; with 0 the sizes agree and the digest has to decide.
    QVERIFY(writeFile(base + QStringLiteral("/main.zip"), patternBytes(mainZip.size() + sizeChange, 9)));
    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, mainZip});
    const QString url = server.baseUrl() + QStringLiteral("/main.zip");

    const RunResult run = runWorker(base, server, listOfMain(mainZip, url));
    QVERIFY(run.ended);

    QCOMPARE(run.archiveLog, mainFetchedAndUnpacked());
    const QList<RecordedRequest> requests = server.requestsFor("/main.zip");
    QCOMPARE(requests.size(), 1);
    // Keeping the useless bytes and asking for a range would append to them, so the absence of the
    // header is what shows a real restart.
    QVERIFY(!requests.first().headers.contains("range"));
    QCOMPARE(readFile(base + QStringLiteral("/data/readme.txt")), QByteArray("main archive\n"));
}

void TestArchives::freshInstallFetchesMainThenPack_data()
{
    QTest::addColumn<bool>("listsFiles");
    QTest::newRow("list with [Files]") << true;
    // [Files] is taken only after the archives: without it the run ends there, unreported.
    QTest::newRow("list without [Files]") << false;
}

void TestArchives::freshInstallFetchesMainThenPack()
{
    QFETCH(bool, listsFiles);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    // This creates the folder pack with a partial file but no marker, so the pack archive still
    // counts as not unpacked.
    QVERIFY(writeFile(base + QStringLiteral("/pack/stale.part"), "partial"));
    QVERIFY(writeFile(base + QStringLiteral("/top.part"), "partial"));
    const QByteArray mainZip = zipBytes(mainMembers());
    const QByteArray packZip = zipBytes(packMembers());
    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, mainZip});
    server.setRoute("/pack.zip", Route{200, packZip});
    const QByteArray list = sectionText("Main", {mainZip, server.baseUrl() + "/main.zip"})
                          + sectionText("Pack", {packZip, server.baseUrl() + "/pack.zip"})
                          + (listsFiles ? "[Files]\n" : "");

    const RunResult run = runWorker(base, server, list);
    QVERIFY(run.ended);

    // The lines of the main archive are complete before the first one of the pack archive:
    // fetching and unpacking one is finished before the other begins.
    QCOMPARE(run.archiveLog, mainFetchedAndUnpacked()
                                 + QStringList({"Verifica si descarca pack.zip", "Descarca: pack.zip"})
                                 + extractLines(packMembers()));
    QCOMPARE(readFile(base + QStringLiteral("/pack/pc2.epk")), patternBytes(7000, 4));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/pack.zip")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/pack/stale.part")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/top.part")));
    // With [Files] the run reaches its closing line. Without it the log just stops after the last
    // unpacked member, so the comparison with that line shows that no error message was added.
    if (listsFiles)
        QVERIFY(run.log.contains(QStringLiteral("Descarcare FINALIZATA")));
    else
        QCOMPARE(run.log.last(), extractLines(packMembers()).last());
}

void TestArchives::badCrcEndsRunAndKeepsArchive()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    const QByteArray damaged = "STORED-BYTES-THAT-WILL-NOT-MATCH";
    const QList<ZipMember> members{{"granny2.dll", "good"}, {"BGM/xmas.mp3", damaged, ZIP_CM_STORE}};
    // The list below is made from the damaged archive, so size and MD5 agree with it and no
    // download takes place. The damage shows up only when the stored member's CRC is compared.
    const QByteArray mainZip = corrupted(zipBytes(members), damaged);
    QVERIFY(writeFile(base + QStringLiteral("/main.zip"), mainZip));
    LoopbackServer server;
    server.start();
    const QByteArray list = sectionText("Main", {mainZip, server.baseUrl() + "/main.zip"})
                          + sectionText("Pack", {"p", server.baseUrl() + "/pack.zip"}) + "[Files]\n";

    const RunResult run = runWorker(base, server, list);
    QVERIFY(run.ended);

    // An unreported failure: the log stops after the member that failed.
    QCOMPARE(run.archiveLog, QStringList("Verifica si descarca main.zip") + extractLines(members));
    QCOMPARE(run.log.last(), QStringLiteral("Extrage: BGM/xmas.mp3"));
    // The archive stays on disk unchanged. It matches the list, so a next start can try to unpack
    // it without a download.
    QCOMPARE(readFile(base + QStringLiteral("/main.zip")), mainZip);
    // Neither the damaged marker nor the whole one before it is left in
    // place, so the next start unpacks again.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/BGM/xmas.mp3")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/granny2.dll")));
}

void TestArchives::refusedArchiveLandsNothing_data()
{
    QTest::addColumn<QByteArray>("member");  // added to the main archive's members
    QTest::newRow("a member refused by the list name rule") << QByteArray("data/Aux.dll");
    QTest::newRow("a member named like the signing time record") << QByteArray("PL.TXT.TIMESTAMP");
    QTest::newRow("a member named like the own skip marker") << QByteArray("Patcher.EXE.skip");
}

// An archive as listed, one of whose members the launcher refuses: the run
// ends before any member is written; once the operator lists a right
// archive, the next run fetches it and completes.
void TestArchives::refusedArchiveLandsNothing()
{
    QFETCH(QByteArray, member);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    QVERIFY(writeFile(base + QStringLiteral("/pl.txt.timestamp"), "1700000000"));
    const QStringList before = filesBelow(base, true);
    // Compared with the right archive this one has just one more member, at the end, so the seven
    // or so ordinary lines of a good unpack would appear if names were checked one by one while
    // writing.
    const QByteArray wrongZip = zipBytes(mainMembers() + QList<ZipMember>{{member, "9999999999"}});
    const QByteArray rightZip = zipBytes(mainMembers());
    LoopbackServer server;
    server.start();
    server.setRoute("/wrong.zip", Route{200, wrongZip});
    server.setRoute("/main.zip", Route{200, rightZip});

    // The address ends in wrong.zip, yet the log and the file on disk say main.zip: the local name
    // does not come from the address.
    const RunResult refused = runWorker(base, server, listOfMain(wrongZip, server.baseUrl() + "/wrong.zip"));
    QVERIFY(refused.ended);
    // An unreported failure, before the first "Extrage: " line.
    QCOMPARE(refused.archiveLog, QStringList({"Verifica si descarca main.zip", "Descarca: main.zip"}));
    QCOMPARE(refused.log.last(), QStringLiteral("Descarca: main.zip"));
    // The download itself was as listed, so the archive is kept. It is the one thing that may have
    // been added to the folder, counting empty folders too.
    QStringList withArchive = before + QStringList(QStringLiteral("main.zip"));
    withArchive.sort();
    QCOMPARE(filesBelow(base, true), withArchive);
    QCOMPARE(readFile(base + QStringLiteral("/pl.txt.timestamp")), QByteArray("1700000000"));

    // The kept archive is longer than the one listed now because of its additional member, so the
    // decision is to restart, and the log reads like that of a first fetch.
    const RunResult fixed = runWorker(base, server, listOfMain(rightZip, server.baseUrl() + "/main.zip"));
    QVERIFY(fixed.ended);
    QCOMPARE(fixed.archiveLog, mainFetchedAndUnpacked());
    QVERIFY(fixed.log.contains(QStringLiteral("Descarcare FINALIZATA")));
    QCOMPARE(readFile(base + QStringLiteral("/granny2.dll")), QByteArray(200000, 'g'));
    // Folders are part of the comparison, so BGM and data appear by themselves. main.zip is absent
    // again, which shows that the worker cleaned up after the successful unpack.
    QStringList installed = before + QStringList({"BGM", "BGM/xmas.mp3", "data", "data/readme.txt", "granny2.dll"});
    installed.sort();
    QCOMPARE(filesBelow(base, true), installed);
    QCOMPARE(readFile(base + QStringLiteral("/pl.txt.timestamp")), QByteArray("1700000000"));
}

void TestArchives::failedDownloadEndsRun_data()
{
    QTest::addColumn<bool>("packFails");
    QTest::addColumn<QString>("failingUrl");  // %1: a good copy of the archive on disk; empty: a 404
    QTest::newRow("main archive") << false << QString();
    QTest::newRow("pack archive") << true << QString();
    // Another scheme is refused before anything is written, even for the real archive.
    QTest::newRow("main archive at a file: URL") << false << QStringLiteral("file://%1");
    QTest::newRow("pack archive at a gopher: URL") << true << QStringLiteral("gopher://127.0.0.1:9/1%1");
}

void TestArchives::failedDownloadEndsRun()
{
    QFETCH(bool, packFails);
    QFETCH(QString, failingUrl);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    const QByteArray mainZip = zipBytes(mainMembers());
    const QByteArray packZip = zipBytes(packMembers());
    LoopbackServer server;
    server.start();
    // For the pack rows the main archive has to succeed, or the run would never get as far as the
    // pack archive.
    server.setRoute("/main.zip", packFails ? Route{200, mainZip} : Route{404, "missing"});
    server.setRoute("/pack.zip", Route{404, "missing"});
    QTemporaryDir elsewhere;
    // A good copy in a second folder makes the file: row meaningful: if that scheme were followed,
    // the run would get the right archive and succeed.
    const QString goodCopy = elsewhere.filePath(packFails ? QStringLiteral("pack.zip") : QStringLiteral("main.zip"));
    QVERIFY(writeFile(goodCopy, packFails ? packZip : mainZip));
    const QString failing = failingUrl.isEmpty() ? server.baseUrl() + (packFails ? "/pack.zip" : "/main.zip")
                                                 : failingUrl.arg(goodCopy);
    const QByteArray list = sectionText("Main", {mainZip, packFails ? server.baseUrl() + "/main.zip" : failing})
                          + sectionText("Pack", {packZip, packFails ? failing : server.baseUrl() + "/pack.zip"})
                          + "[Files]\n";

    const RunResult run = runWorker(base, server, list);
    QVERIFY(run.ended);

    const QString failed = packFails ? QStringLiteral("pack.zip") : QStringLiteral("main.zip");
    QStringList expected;
    // When the pack archive fails, the main archive has already been fetched and unpacked, and its
    // lines stand ahead of the failure.
    if (packFails)
        expected << "Verifica si descarca main.zip" << "Descarca: main.zip" << extractLines(mainMembers());
    expected << "Verifica si descarca " + failed << "Descarca: " + failed << "EROARE: Nu se poate descarca " + failed;
    QCOMPARE(run.archiveLog, expected);
    // The error is the very last line, so the run did not go on to the files with an archive
    // missing.
    QCOMPARE(run.log.last(), "EROARE: Nu se poate descarca " + failed);
    QCOMPARE(run.status.last(), "Descarcare " + failed + "... EROARE");
    // A failed main archive ends the run before the pack archive is even requested.
    if (!packFails)
        QVERIFY(server.requestsFor("/pack.zip").isEmpty());
    // A refused scheme must not leave so much as an empty archive file behind. The rows with a 404
    // are not held to this.
    if (!failingUrl.isEmpty())
        QVERIFY(!QFileInfo::exists(base + u'/' + failed));
}

// A close while a member of hundreds of megabytes is inflated: the worker ends
// within a second, as during a transfer, leaves nothing half-written and a
// marker missing, and the next start unpacks the archive whole.
void TestArchives::closeDuringUnpackEndsAtOnce()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    const QString zipPath = base + QStringLiteral("/main.zip");
    // 512 MiB of zeros in about half a megabyte, already downloaded.
    QCOMPARE(makeZipWithZeros(zipPath, mainMembers(), "data/big.bin", 512), QString());
    // The list is made from this finished archive, so the worker takes it as complete and goes
    // straight to unpacking.
    const QByteArray mainZip = readFile(zipPath);
    LoopbackServer server;
    server.start();
    const QByteArray list = listOfMain(mainZip, server.baseUrl() + "/main.zip");
    // runWorker() would set this route, but the first run is driven by hand here, since the test
    // has to step in while it is under way.
    server.setRoute("/pl.txt", Route{200, list});

    // Made before the worker and outside its block, so the buffer is in place for the worker's
    // whole life and can still be read afterwards.
    StdoutCapture err(std::cerr);
    QStringList log;
    qint64 closedAfterMs = -1;
    {
        Downloader worker(RunContext{server.baseUrl(), base + u'/', kOwnName});
        QSignalSpy logSpy(&worker, &Downloader::updateText);
        // ThreadEnd has to be connected before start(); a thread that ended earlier would have
        // sent its signal to nobody.
        ThreadEnd end(worker);
        worker.start();
        const QDeadlineTimer deadline(60000);
        // Measures progress by the size of the temporary file. Its name carries a number between
        // the member's name and the suffix, hence the wildcard; 0 stands for a member not begun
        // yet.
        const auto bigMemberBytes = [&] {
            const QFileInfoList writing = QDir(base + QStringLiteral("/data"))
                                              .entryInfoList({QStringLiteral("big.bin.*.extracting")}, QDir::Files);
            return writing.isEmpty() ? qint64(0) : writing.first().size();
        };
        // 8 MiB of 512 is well inside the member, with most of the work still ahead. The deadline
        // ends the loop if the unpack never gets that far, and the check after it then names the
        // reason.
        while (bigMemberBytes() < 8 * 1024 * 1024 && !deadline.hasExpired())
            QThread::msleep(1);
        QVERIFY2(bigMemberBytes() >= 8 * 1024 * 1024, "the unpack never got into the large member");

        QElapsedTimer closing;
        closing.start();
        worker.forceTerminate = true;  // what the window's close raises before it waits
        QVERIFY(end.wait(10000));
        closedAfterMs = closing.elapsed();
        // Copied while the spy still exists and after the thread has ended, so nothing is being
        // added any more.
        log = signalTexts(logSpy);
    }
    // A behaviour bound, generous for a loaded machine: the stop itself takes
    // one block, a few milliseconds.
    QVERIFY2(closedAfterMs < 2000, qPrintable(QStringLiteral("the worker ended %1 ms after the close").arg(closedAfterMs)));
    QCOMPARE(log.last(), QStringLiteral("Extrage: data/big.bin"));
    QVERIFY2(err.text().contains(QStringLiteral("unpacking stopped")), qPrintable(err.text()));
    QCOMPARE(membersBeingWritten(base), QStringList());
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/data/big.bin")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/granny2.dll")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/BGM/xmas.mp3")));
    // A stop must leave the archive as it was, because the next run depends on finding it
    // complete.
    QCOMPARE(readFile(zipPath), mainZip);

    const RunResult next = runWorker(base, server, list);
    QVERIFY(next.ended);
    // No "Descarca:" line: the second run finds the same complete archive, unpacks all members
    // again from the first one and, as checked last, never asks the server for it.
    QCOMPARE(next.archiveLog, QStringList("Verifica si descarca main.zip") + extractLines(mainMembers())
                                  + QStringList("Extrage: data/big.bin"));
    QVERIFY(next.log.contains(QStringLiteral("Descarcare FINALIZATA")));
    QCOMPARE(QFileInfo(base + QStringLiteral("/data/big.bin")).size(), qint64(512) * 1024 * 1024);
    QCOMPARE(readFile(base + QStringLiteral("/granny2.dll")), QByteArray(200000, 'g'));
    QVERIFY(!QFileInfo::exists(zipPath));
    QVERIFY(server.requestsFor("/main.zip").isEmpty());
}

void TestArchives::freeSpaceBeforeEachStep_data()
{
    QTest::addColumn<qint64>("localBytes");          // of main.zip already on disk
    QTest::addColumn<QList<qint64>>("available");    // the volume's free bytes, one figure per question
    QTest::addColumn<QStringList>("archiveLog");
    QTest::addColumn<QString>("refusal");            // empty: none

    // The limits have to be exact to the byte, so they are taken from an archive made of the same
    // members as the one the test serves.
    const qint64 zip = zipBytes(mainMembers()).size();
    const qint64 third = zip / 3;
    const qint64 unpacked = unpackedBytes(mainMembers());
    const QStringList downloadRefused{"Verifica si descarca main.zip", "Descarca: main.zip",
                                      "EROARE: Nu se poate descarca main.zip"};
    // Both figures are below one megabyte. What is needed is rounded up and what is there rounded
    // down, so even a shortage of a single byte reads as 1 MB against 0 MB and not as two equal
    // numbers.
    const QString oneByteShort = QStringLiteral("not enough free space on TESTVOL: need 1 MB, have 0 MB");
    // Two figures because there are two questions: the first comes before the download, the second
    // before the unpack.
    QTest::newRow("download and unpack fit to the byte")
        << qint64(0) << QList<qint64>{zip, unpacked} << mainFetchedAndUnpacked() << QString();
    QTest::newRow("download a byte short")
        << qint64(0) << QList<qint64>{zip - 1} << downloadRefused << oneByteShort;
    // With a third already on disk the download needs zip - third bytes. An implementation that
    // asked for the full size would be refused here.
    QTest::newRow("resumed download needs only the rest")
        << third << QList<qint64>{zip - third, unpacked} << mainFetchedAndUnpacked() << QString();
    QTest::newRow("resumed download a byte short")
        << third << QList<qint64>{zip - third - 1} << downloadRefused << oneByteShort;
    // A complete archive needs no download, so the single question belongs to the unpack and the
    // "Descarca:" line is missing. The error text is nevertheless the one of a failed download.
    QTest::newRow("complete archive, unpack a byte short")
        << zip << QList<qint64>{unpacked - 1}
        << QStringList({"Verifica si descarca main.zip", "EROARE: Nu se poate descarca main.zip"}) << oneByteShort;
    // A figure of -1 means that the free space could not be found out; that must not hold up an
    // install.
    QTest::newRow("free space unknown") << qint64(0) << QList<qint64>{-1, -1} << mainFetchedAndUnpacked() << QString();
}

// Each archive step asks for its own figure (the download what it still has
// to fetch, the unpack the members' sizes) and, refused, fails with the
// archive's messages before it writes a byte.
void TestArchives::freeSpaceBeforeEachStep()
{
    QFETCH(qint64, localBytes);
    QFETCH(QList<qint64>, available);
    QFETCH(QStringList, archiveLog);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString base = dir.path();
    writeMarkers(base + u'/', kPackMarkers);
    const QByteArray mainZip = zipBytes(mainMembers());
    // For a localBytes equal to the archive's size left() returns all of it, which gives the row
    // with the complete archive.
    if (localBytes > 0)
        QVERIFY(writeFile(base + QStringLiteral("/main.zip"), mainZip.left(localBytes)));
    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, mainZip});

    QStringList probedFolders;
    QStringList refusals;
    StdoutCapture err(std::cerr);
    const RunResult run = runWorker(base, server, listOfMain(mainZip, server.baseUrl() + "/main.zip"),
                                    [&](Downloader &worker) {
        worker.spaceProbe = [&](const QString &folder) {
            // The folder is added first, so size() - 1 is the number of this question counted from
            // 0 and picks its figure from the row. A question the row does not plan for gets -2
            // and makes probedFolders longer than expected.
            probedFolders << folder;
            return VolumeSpace{QStringLiteral("TESTVOL"), available.value(probedFolders.size() - 1, -2)};
        };
        // The direct connection runs the lambda on the thread that emits. The worker object
        // belongs to the test's thread, which runs no event loop while it waits, so a queued call
        // would not arrive before the checks. The list is read only after the thread has ended.
        QObject::connect(&worker, &Downloader::spaceRefused, &worker,
                         [&](const QString &text) { refusals << text; }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);

    QCOMPARE(run.archiveLog, archiveLog);
    // One entry per figure in the row: each step asked exactly once, and for the game folder with
    // its slash.
    QCOMPARE(probedFolders, QStringList(available.size(), base + u'/'));
    QCOMPARE(refusals, refusal.isEmpty() ? QStringList() : QStringList(refusal));
    // The same text has to appear on standard error as in the signal, once per refusal and not at
    // all when nothing was refused.
    QCOMPARE(err.lines().filter(QRegularExpression(QStringLiteral("^not enough free space"))), refusals);
    const bool isDownloadRefused = !refusal.isEmpty() && localBytes < mainZip.size();
    // The conditional operator binds more weakly than ||, so both conditions together lead to 0.
    // No request is made if the archive was complete or the download was refused; otherwise there
    // is one.
    QCOMPARE(server.requestsFor("/main.zip").size(), localBytes == mainZip.size() || isDownloadRefused ? 0 : 1);
    if (refusal.isEmpty()) {
        QVERIFY(run.log.contains(QStringLiteral("Descarcare FINALIZATA")));
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/main.zip")));
    } else {
        QCOMPARE(run.status.last(), QStringLiteral("Descarcare main.zip... EROARE"));
        // A refused step leaves the local bytes exactly as they were, neither lengthened nor cut.
        // With localBytes 0 both sides are empty, whether or not a file exists.
        QCOMPARE(readFile(base + QStringLiteral("/main.zip")), mainZip.left(localBytes));
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/granny2.dll")));
        // Not even the folder of a member may have been created, as the refusal comes before the
        // first write.
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/data")));
    }
}

// Expands to main(), which runs the tests and then ends the process. The .moc file included below
// holds the meta-object code for the class, needed here because a Q_OBJECT class is declared in a
// source file and not in a header.
PATCHER_TEST_MAIN(TestArchives)
#include "tst_archives.moc"
