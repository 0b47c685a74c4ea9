// Free space before a step writes: the rule over plain figures, and whole runs
// of the worker on a small file system of its own (a tmpfs, where the test may
// mount one).
#include "downloader.h"
#include "freespace.h"
#include "loopbackserver.h"
#include "spytexts.h"
#include "stdoutcapture.h"
#include "systemerror.h"
#include "testfiles.h"
#include "testmain.h"
#include "testzip.h"
#include "workerrun.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <sys/mount.h>
#include <cstring>
#endif

namespace {

// A qint64, so products such as 64 * kMiB stay qint64, the exact type the test data columns are
// declared with. Lengths and tmpfs sizes here count in this binary unit, while the refusal texts
// count in MB of 1000000 bytes.
constexpr qint64 kMiB = 1024 * 1024;

#ifdef __linux__
// Builds one bracketed section of the list that the tests serve as /pl.txt. It ends with a
// newline, so a further section or "[Files]" can be appended directly. Only the Linux tests that
// mount a tmpfs call it, hence the guard: elsewhere it would be an unused function.
QByteArray archiveSection(const char *name, qint64 size, const QString &hash, const QString &url)
{
    return QByteArray("[") + name + "]\nsize=" + QByteArray::number(size) + "\nhash=" + hash.toLatin1()
         + "\ndownload=" + url.toUtf8() + "\n";
}
#endif

} // namespace

// Checks the free space rule in layers, from plain figures to whole runs. Table tests first feed
// fixed byte counts to the functions that word a refusal, work out a file's need and pick between
// two sources of volume figures; two more probe real temporary folders. The run tests then mount a
// tiny tmpfs, serve a list and its files from a loopback server, run the worker on that folder and
// compare its log, its standard error and the files left behind. Each test makes its own folder,
// mount and server, so none depends on another having run.
class TestFreeSpace : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs these by name: a slot ending in _data runs first and fills the table, then the
    // slot without the suffix runs once per row. Rename both or neither.
    void refusal_data();
    void refusal();
    void clientFileNeed_data();
    void clientFileNeed();
    void probeNamesTheVolume();
    void chooseVolumeSpace_data();
    void chooseVolumeSpace();
    void statVolumeAnswersWithoutTheMountTable();
    void smallVolumeRefusesStep_data();
    void smallVolumeRefusesStep();
    void volumeFullErrors_data();
    void volumeFullErrors();
    void fullVolumeNamedAsSuch_data();
    void fullVolumeNamedAsSuch();
};

void TestFreeSpace::refusal_data()
{
    QTest::addColumn<qint64>("need");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<QString>("refusal");  // empty: the step goes on

    QTest::newRow("fits with room") << qint64(5000000) << qint64(9000000) << QString();
    QTest::newRow("fits to the byte") << qint64(5000000) << qint64(5000000) << QString();
    QTest::newRow("nothing needed on a full volume") << qint64(0) << qint64(0) << QString();
    QTest::newRow("negative need (a download longer than listed)") << qint64(-10) << qint64(0) << QString();
    // -1 stands for unknown, not for less than nothing: the step goes on however large the need
    // is.
    QTest::newRow("free space unknown") << qint64(5000000000) << qint64(-1) << QString();
    // Need is rounded up and free space down, to whole MB of 1000000 bytes. Here 5000001 becomes 6
    // and 5000000 stays 5.
    QTest::newRow("one byte short, need rounded up")
        << qint64(5000001) << qint64(5000000) << QStringLiteral("not enough free space on V: need 6 MB, have 5 MB");
    // 4999999 is shown as 4. Rounding to the nearest MB would give "need 5 MB, have 5 MB", a
    // refusal that contradicts itself.
    QTest::newRow("one byte short below a whole MB, have rounded down")
        << qint64(5000000) << qint64(4999999) << QStringLiteral("not enough free space on V: need 5 MB, have 4 MB");
    QTest::newRow("a full volume") << qint64(1) << qint64(0)
                                   << QStringLiteral("not enough free space on V: need 1 MB, have 0 MB");
    // 2147483648 is one more than a signed 32-bit integer holds, so a narrower type on the way
    // would show. 2147.48 goes up to 2148 and 1999.99 down to 1999.
    QTest::newRow("gigabytes") << qint64(2147483648LL) << qint64(1999999999)
                               << QStringLiteral("not enough free space on V: need 2148 MB, have 1999 MB");
}

void TestFreeSpace::refusal()
{
    QFETCH(qint64, need);
    QFETCH(qint64, available);
    QFETCH(QString, refusal);
    // value_or turns "no refusal" into an empty string, so one text column covers both outcomes.
    QCOMPARE(freeSpaceRefusal(need, {QStringLiteral("V"), available}).value_or(QString()), refusal);
}

void TestFreeSpace::clientFileNeed_data()
{
    QTest::addColumn<qint64>("listedLength");
    QTest::addColumn<qint64>("partialBytes");
    QTest::addColumn<qint64>("need");  // 0: not asked

    QTest::newRow("small file not asked about") << qint64(1000) << qint64(0) << qint64(0);
    // The limit itself is still exempt: 67108864 bytes give 0, while the next row's 67108865 give
    // the whole length, not just the one byte above the limit.
    QTest::newRow("64 MiB exactly not asked about") << 64 * kMiB << qint64(0) << qint64(0);
    QTest::newRow("a byte over 64 MiB") << 64 * kMiB + 1 << qint64(0) << 64 * kMiB + 1;
    // Only what is still to arrive counts: 100 MiB listed less 30 MiB on disk leaves 70 MiB.
    QTest::newRow("partial bytes already there") << 100 * kMiB << 30 * kMiB << 70 * kMiB;
    // 100 less 120 would be -20 MiB; the need stops at 0.
    QTest::newRow("partial file longer than listed") << 100 * kMiB << 120 * kMiB << qint64(0);
}

void TestFreeSpace::clientFileNeed()
{
    QFETCH(qint64, listedLength);
    QFETCH(qint64, partialBytes);
    QFETCH(qint64, need);
    QCOMPARE(clientFileSpaceNeed(listedLength, partialBytes), need);
}

void TestFreeSpace::probeNamesTheVolume()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const VolumeSpace space = probeVolumeSpace(dir.path() + u'/');
    // Rules out both the unknown marker -1 and a figure of 0, so the probe must really have
    // reached the volume.
    QVERIFY(space.available > 0);
    // The root of the volume, in the platform's own spelling.
    QVERIFY2(QDir::toNativeSeparators(dir.path()).startsWith(space.volume), qPrintable(space.volume));
}

void TestFreeSpace::chooseVolumeSpace_data()
{
    QTest::addColumn<qint64>("mountAvailable");  // -2: the mount table names no volume
    QTest::addColumn<qint64>("statAvailable");   // -2: statvfs answered nothing
    QTest::addColumn<QString>("volume");
    QTest::addColumn<qint64>("available");
    // Both sources answer and differ, 7000 against 9000, which shows that the mount entry wins and
    // that name and figure come from the same source.
    QTest::newRow("the mount table's entry") << qint64(7000) << qint64(9000) << "/mnt/game" << qint64(7000);
    QTest::newRow("no mount entry (a chroot): the file system's answer") << qint64(-2) << qint64(9000) << "/srv"
                                                                         << qint64(9000);
    QTest::newRow("an entry without figures: the file system's answer") << qint64(-1) << qint64(9000) << "/srv"
                                                                        << qint64(9000);
    // With no source left, the folder asked about serves as the name and the space is -1, which
    // the refusal rule lets pass.
    QTest::newRow("neither answers: unknown, named by the folder") << qint64(-2) << qint64(-2) << "/srv/game/"
                                                                   << qint64(-1);
}

void TestFreeSpace::chooseVolumeSpace()
{
    QFETCH(qint64, mountAvailable);
    QFETCH(qint64, statAvailable);
    QFETCH(QString, volume);
    QFETCH(qint64, available);
    std::optional<VolumeSpace> mountEntry;
    // -2 exists only in this table and leaves the optional empty. -1 does build an entry, one that
    // names a volume but has no figure, so the two cases stay apart.
    if (mountAvailable != -2)
        mountEntry = VolumeSpace{QStringLiteral("/mnt/game"), mountAvailable};
    std::optional<VolumeSpace> statAnswer;
    if (statAvailable != -2)
        statAnswer = VolumeSpace{QStringLiteral("/srv"), statAvailable};
    // The leading :: is needed: inside this class the plain name finds the test slot, which hides
    // the free function.
    const VolumeSpace chosen = ::chooseVolumeSpace(QStringLiteral("/srv/game/"), mountEntry, statAnswer);
    // The expected name is converted too, because the result comes in the platform's spelling: on
    // Windows "/srv" is expected as "\srv".
    QCOMPARE(chosen.volume, QDir::toNativeSeparators(volume));
    QCOMPARE(chosen.available, available);
}

// statvfs on a real folder, and on one not made yet: the same volume as the
// mount table's, where the table has it.
void TestFreeSpace::statVolumeAnswersWithoutTheMountTable()
{
#ifdef _WIN32
    QSKIP("statvfs is POSIX; Windows asks the volume itself");
#else
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // statvfs fails on a path that does not exist, so for the second folder the answer has to come
    // from an existing folder above it.
    for (const QString &folder : {dir.path() + u'/', dir.filePath(QStringLiteral("not/made/yet"))}) {
        const std::optional<VolumeSpace> answer = statVolume(folder);
        QVERIFY(answer);
        QVERIFY(answer->available > 0);
        QVERIFY2(dir.path().startsWith(answer->volume), qPrintable(answer->volume));
        // Where the mount table does not know the volume, as in a chroot, storage is invalid and
        // there is nothing to compare with; the checks above still hold.
        const QStorageInfo storage(dir.path());
        if (storage.isValid())
            QCOMPARE(answer->volume, storage.rootPath());
    }
#endif
}

void TestFreeSpace::smallVolumeRefusesStep_data()
{
    QTest::addColumn<QString>("step");
    // The rows with false expect the same refusal, naming the same mount, with the figures taken
    // from statvfs alone.
    QTest::addColumn<bool>("mountTable");  // false: probed as where the mount table lacks the volume
    QTest::newRow("archive download larger than the volume") << QStringLiteral("download") << true;
    QTest::newRow("archive's members larger than the volume") << QStringLiteral("unpack") << true;
    QTest::newRow("client file larger than the volume") << QStringLiteral("file") << true;
    QTest::newRow("archive download, no mount entry") << QStringLiteral("download") << false;
    QTest::newRow("client file, no mount entry") << QStringLiteral("file") << false;
}

// A 20 MiB tmpfs as the game folder's volume: each step that would not fit
// fails with its messages and one line naming the mount, before it writes.
void TestFreeSpace::smallVolumeRefusesStep()
{
#ifndef __linux__
    QSKIP("a small file system of its own is made on Linux only");
#else
    QFETCH(QString, step);
    QFETCH(bool, mountTable);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString volume = dir.filePath(QStringLiteral("volume"));
    QVERIFY(QDir().mkpath(volume));
    // Mounting needs privileges that an ordinary user lacks, so a refusal here skips the test
    // instead of failing it.
    if (mount("tmpfs", QFile::encodeName(volume).constData(), "tmpfs", 0, "size=20m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
    // Declared after dir, so it runs before dir's destructor: the tmpfs is gone before the
    // temporary folder is deleted. MNT_DETACH lets the unmount succeed even while something still
    // has a file open there.
    const auto unmount = qScopeGuard([&] { umount2(QFile::encodeName(volume).constData(), MNT_DETACH); });

    const QString base = volume + u'/';
    for (const char *marker : {"pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk"})
        QVERIFY(writeFile(base + QString::fromLatin1(marker), "m"));
    // These two extra markers decide which step the run gets to. With them it passes the archives
    // by and reaches the [Files] entry; without them the Main archive is tried and is the step
    // that fails.
    if (step == u"file") {
        for (const char *marker : {"BGM/xmas.mp3", "granny2.dll"})
            QVERIFY(writeFile(base + QString::fromLatin1(marker), "m"));
    }
    const QStringList before = filesBelow(base, true);

    // 24 MiB of zeros in an archive of a few kilobytes.
    QTemporaryDir made;
    // The archive is built in a folder outside the tmpfs, so it takes none of the 20 MiB under
    // test.
    const QString zipPath = made.filePath(QStringLiteral("main.zip"));
    const QString error = makeZipWithZeros(zipPath, {{"granny2.dll", "g"}}, "data/big.bin", 24);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray zip = readFile(zipPath);

    LoopbackServer server;
    server.start();
    server.setRoute("/main.zip", Route{200, zip});
    // The route exists so that a mistaken request would be answered and recorded; the test later
    // checks that there was none.
    server.setRoute("/client/big.bin", Route{200, "never asked for"});
    const QString mainUrl = server.baseUrl() + QStringLiteral("/main.zip");
    QByteArray list;
    // For "download" the list claims 25000000 bytes though the zip served is tiny, so the refusal
    // can only come from the listed size. Otherwise size and hash are the real ones: the download
    // succeeds and unpacking is what does not fit.
    if (step == u"download")
        list = archiveSection("Main", 25000000, QString(32, u'0'), mainUrl);
    else
        list = archiveSection("Main", zip.size(), md5Hex(zip), mainUrl);
    list += archiveSection("Pack", 1, QString(32, u'0'), mainUrl) + "[Files]\n";
    // 70000000 is above 64 MiB (67108864), the length up to which a client file is not asked
    // about.
    if (step == u"file")
        list += "big.bin = 70000000 " + md5Hex("x").toLatin1() + "\n";
    server.setRoute("/pl.txt", Route{200, list});

    StdoutCapture err(std::cerr);
    const RecordedRun run = runDownloader(RunContext{server.baseUrl(), base, QStringLiteral("patcher.exe")},
                                          [mountTable](Downloader &worker) {
        // Replaces the worker's probe with one that gets no mount entry, leaving statVolume as the
        // only source. When mountTable is true the worker keeps its own probe.
        if (!mountTable)
            worker.spaceProbe = [](const QString &folder) {
                return ::chooseVolumeSpace(folder, std::nullopt, statVolume(folder));
            };
    });
    QVERIFY(run.ended);
    const QStringList errLines = err.lines();

    // The path is escaped because its characters could mean something in a pattern, and the
    // anchors make the whole line match, so extra text on it would fail.
    const QRegularExpression line(QStringLiteral("^not enough free space on %1: need (\\d+) MB, have (\\d+) MB$")
                                      .arg(QRegularExpression::escape(QDir::toNativeSeparators(volume))));
    const QStringList refusals = errLines.filter(line);
    QVERIFY2(refusals.size() == 1, qPrintable(errLines.join(u'\n')));
    const QRegularExpressionMatch figures = line.match(refusals.first());
    // Rounded up from bytes: 25000000 gives 25. The members are 24 MiB of zeros plus one byte,
    // 25165825, which gives 26. 70000000 gives 70.
    const int expectedNeed = step == u"download" ? 25 : step == u"unpack" ? 26 : 70;
    QCOMPARE(figures.captured(1).toInt(), expectedNeed);
    // 20 MiB is 20971520 bytes, 20 MB once rounded down. It is an upper bound only, as the markers
    // already use part of the volume.
    QVERIFY(figures.captured(2).toInt() <= 20);
    QCOMPARE(run.enabled, 0);

    QStringList after = before;
    if (step == u"file") {
        QCOMPARE(run.log.mid(run.log.size() - 2),
                 QStringList({"Descarca: big.bin", "EROARE: Eroare la descarcare"}));
        QCOMPARE(run.status.last(), QStringLiteral("EROARE: Eroare la descaracare fisiere"));
        QVERIFY(run.stdoutLines.contains(QStringLiteral("DEBUG: Problema la download")));
        QVERIFY(server.requestsFor("/client/big.bin").isEmpty());
    } else {
        QStringList archiveLines{"Verifica si descarca main.zip", "Descarca: main.zip",
                                 "EROARE: Nu se poate descarca main.zip"};
        // Compares from the first archive line to the end of the log, so any line logged after the
        // failure would fail the test too.
        QCOMPARE(run.log.mid(run.log.indexOf(archiveLines.first())), archiveLines);
        QCOMPARE(run.status.last(), QStringLiteral("Descarcare main.zip... EROARE"));
        // No request for "download" shows that space was checked before the server was contacted.
        // For "unpack" the one request is the download that fitted.
        QCOMPARE(server.requestsFor("/main.zip").size(), step == u"download" ? 0 : 1);
        if (step == u"unpack") {
            // Downloaded whole and kept, for the next start to unpack once there is room.
            QCOMPARE(readFile(base + QStringLiteral("main.zip")), zip);
            after << QStringLiteral("main.zip");
            // The lists are compared in order, so the added name has to be sorted into place.
            after.sort();
        }
    }
    QCOMPARE(filesBelow(base, true), after);
#endif
}

void TestFreeSpace::volumeFullErrors_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("full");
#ifdef _WIN32
    // The Windows codes are macros of type long; the cast matches the int column, which Qt Test
    // checks by exact type.
    QTest::newRow("ERROR_DISK_FULL") << int(ERROR_DISK_FULL) << true;
    QTest::newRow("ERROR_HANDLE_DISK_FULL") << int(ERROR_HANDLE_DISK_FULL) << true;
    QTest::newRow("ERROR_ACCESS_DENIED") << int(ERROR_ACCESS_DENIED) << false;
#else
    QTest::newRow("ENOSPC") << ENOSPC << true;
    // A used-up quota counts as full even if the volume itself has room left, since the user can
    // write no more either way.
    QTest::newRow("EDQUOT: the user's quota") << EDQUOT << true;
    QTest::newRow("EIO") << EIO << false;
#endif
    QTest::newRow("no error") << 0 << false;
}

// The system's codes for a full volume, and the failure they make.
void TestFreeSpace::volumeFullErrors()
{
    QFETCH(int, code);
    QFETCH(bool, full);
    // One code goes through three layers that have to agree: the test for a full volume, the text
    // that puts the system's own words in brackets after "the volume is full", and the failure's
    // kind, on which callers can branch without reading the text.
    QCOMPARE(isVolumeFullError(code), full);
    QCOMPARE(systemErrorText(code).startsWith(QStringLiteral("the volume is full (")), full);
    const UpdateError error = systemFailure(QStringLiteral("cannot write a.bin.part"), code);
    QCOMPARE(error.kind, full ? FailureKind::VolumeFull : FailureKind::Other);
    QVERIFY2(QString::fromStdString(error.what()).startsWith(QStringLiteral("cannot write a.bin.part: ")), error.what());
}

void TestFreeSpace::fullVolumeNamedAsSuch_data()
{
    QTest::addColumn<QString>("name");
    // Also tells whether the log must contain "FAZA 2", which is expected for the pack and must be
    // absent for the other file.
    QTest::addColumn<bool>("isPack");
    QTest::newRow("a file of the check pass") << QStringLiteral("data/big.bin") << false;
    QTest::newRow("a pack of the pack pass") << QStringLiteral("pack/big.epk") << true;
}

// A file too small to ask for space first meets a full 1 MiB tmpfs while it
// arrives: the run fails with the volume named full, in the summary's cause and
// on standard error, not as an unknown write error.
void TestFreeSpace::fullVolumeNamedAsSuch()
{
#ifndef __linux__
    QSKIP("a small file system of its own is made on Linux only");
#else
    QFETCH(QString, name);
    QFETCH(bool, isPack);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString volume = dir.filePath(QStringLiteral("volume"));
    QVERIFY(QDir().mkpath(volume));
    if (mount("tmpfs", QFile::encodeName(volume).constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
    const auto unmount = qScopeGuard([&] { umount2(QFile::encodeName(volume).constData(), MNT_DETACH); });
    const QString base = volume + u'/';
    for (const char *marker : {"pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk", "BGM/xmas.mp3", "granny2.dll"})
        QVERIFY(writeFile(base + QString::fromLatin1(marker), "m"));

    // 2000000 bytes are far below the 64 MiB limit, so no space is asked for beforehand, yet more
    // than the 1048576 of the tmpfs, so writing has to fail partway.
    const QByteArray body = patternBytes(2000000, 3);
    LoopbackServer server;
    server.start();
    server.setRoute("/client/" + name.toUtf8(), Route{200, body});
    const QString unused = server.baseUrl() + QStringLiteral("/unused.zip");
    // Size and hash of the file are the true ones, leaving the full volume as the only reason for
    // it to fail. The markers above keep the run from needing either archive.
    const QByteArray list = archiveSection("Main", 1, QString(32, u'0'), unused)
                          + archiveSection("Pack", 1, QString(32, u'0'), unused) + "[Files]\n" + name.toUtf8()
                          + " = " + QByteArray::number(body.size()) + " " + md5Hex(body).toLatin1() + "\n";
    server.setRoute("/pl.txt", Route{200, list});

    // Held by pointer because the spy needs the worker, which is first available in the callback,
    // while its recordings are read after the run.
    std::unique_ptr<QSignalSpy> summary;
    StdoutCapture err(std::cerr);
    const RecordedRun run = runDownloader(RunContext{server.baseUrl(), base, QStringLiteral("patcher.exe")},
                                          [&](Downloader &worker) {
        summary = std::make_unique<QSignalSpy>(&worker, &Downloader::updateSummary);
    });
    QVERIFY(run.ended);
    const QStringList errLines = err.lines();
    // The system's wording is taken from strerror, not spelled out, so the test holds in any
    // locale. Passing both values to one arg call keeps a percent sign in the path from being
    // taken for a placeholder.
    const QString cause = QStringLiteral("cannot write %1.part: the volume is full (%2)")
                              .arg(base + name, QString::fromLocal8Bit(strerror(ENOSPC)));
    QVERIFY2(errLines.contains(cause), qPrintable(errLines.join(u'\n')));
    QCOMPARE(run.log.mid(run.log.size() - 2), QStringList({"Descarca: " + name, "EROARE: Eroare la descarcare"}));
    QCOMPARE(run.log.contains(QStringLiteral("FAZA 2")), isPack);
    QCOMPARE(run.status.last(), QStringLiteral("EROARE: Eroare la descaracare fisiere"));
    QCOMPARE(run.enabled, 0);
    const QStringList lines = signalTexts(*summary);
    // The emptiness check has to come first: last() on an empty list is undefined.
    QVERIFY2(!lines.isEmpty() && lines.last().endsWith(QStringLiteral(" · oprit · discul este plin")),
             qPrintable(lines.join(u'\n')));
    // The partial file keeps what fitted, for the next run to continue once there is room.
    QVERIFY(!QFileInfo::exists(base + name));
    // The size of a missing file reads as 0, so kept > 0 also proves that the .part file is there.
    const qint64 kept = QFileInfo(base + name + QStringLiteral(".part")).size();
    QVERIFY2(kept > 0 && kept < body.size(), qPrintable(QString::number(kept)));
#endif
}

PATCHER_TEST_MAIN(TestFreeSpace)
#include "tst_freespace.moc"
