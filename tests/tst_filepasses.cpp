// Whole update runs against a loopback server: the file check pass, the pack
// pass and the completed run. The game folder holds both sets of base archive
// markers, so the runs go straight from the list to the two file passes.
#include "digestahead.h"
#include "downloader.h"
#include "fiforeleaser.h"
#include "host.h"
#include "loopbackserver.h"
#include "passfetches.h"
#include "patchlist.h"
#include "spytexts.h"
#include "state.h"
#include "stdoutcapture.h"
#include "testmain.h"
#include "workerrun.h"
#include "testfiles.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(DigestOrder)
Q_DECLARE_METATYPE(RunMode)

namespace {

const QString kOwnName = QStringLiteral("patcher.exe");
const QString kFailLog = QStringLiteral("EROARE: Eroare la descarcare");
const QString kFailStatus = QStringLiteral("EROARE: Eroare la descaracare fisiere");
const QString kSkipLine = QStringLiteral("S-a sarit peste update autopatcher (requested)");
const QString kFenwuLine =
    QStringLiteral("Alo, sunt eu, Fenwu! Nu trebuie sa ma redenumesc acum, ca nu mai am trai cu Windowsul!");

// A worker whose window is closed just after the first file it fetches has
// arrived whole. That transfer is over and finishes as it is; only the cancel
// rule at the next entry of the pass can keep the next transfer from starting.
// What one run reported, with the questions these tests ask of it.
struct RunResult : RecordedRun {

    bool failed() const { return log.contains(kFailLog) && status.contains(kFailStatus); }
    // A file that did not arrive ended the run: the pass failure's lines last,
    // the download's DEBUG line, the buttons left disabled.
    bool endedByDownloadFailure() const
    {
        return ended && failed() && log.last() == kFailLog && status.last() == kFailStatus
            && stdoutLines.contains(QStringLiteral("DEBUG: Problema la download")) && enabled == 0;
    }
    // Names fetched ("Descarca: "), in the check pass or in "FAZA 2".
    QStringList fetched(bool packPass) const
    {
        const qsizetype phase2 = log.indexOf(QStringLiteral("FAZA 2"));
        QStringList names;
        for (qsizetype i = 0; i < log.size(); ++i) {
            if (log[i].startsWith(QStringLiteral("Descarca: ")) && (phase2 >= 0 && i > phase2) == packPass)
                names << log[i].mid(10);
        }
        return names;
    }
    QStringList checked() const
    {
        QStringList names;
        for (const QString &text : status) {
            if (text.startsWith(QStringLiteral("Verifica ")))
                names << text.mid(9);
        }
        return names;
    }
};

} // namespace

class TestFilePasses : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void currentInstallation();
    void fetches_data();
    void fetches();
    void lengthOnlyEntryFetchedOnEveryRun();
    void md5Twin_data();
    void md5Twin();
    void failedFetchEndsRun_data();
    void failedFetchEndsRun();
    void closeDuringCheckPass();
    void closeWhileAPackArrives();
    void closeBetweenPackEntries();
    void refusedPackFetchedNextRun();
    void refusedListName_data();
    void refusedListName();
    void caseTwinEndsThePass();
    void linkOutOfTheGameFolder_data();
    void linkOutOfTheGameFolder();
    void notRegularFile_data();
    void notRegularFile();
    void guardedDigests();
    void ownExecutable_data();
    void ownExecutable();
    void largeFileAsksForFreeSpace_data();
    void largeFileAsksForFreeSpace();
    void busyServerRetried_data();
    void busyServerRetried();
    void changedFilesInFlightTogether();
    void failureAmidTransfersInFlight();
    void ownImageAmidTransfersInFlight();
    void verificationTellsWhatItRepairs();
    void digestsReadAhead_data();
    void digestsReadAhead();
    void digestsWaitForThePass();

private:
    QString gamePath(const QString &name) const { return m_game + name; }
    void install(const QString &name, const QByteArray &bytes);  // on the server and in the game folder
    void serve(const QString &name, const QByteArray &bytes);
    void setFiles(const QByteArray &filesSection);
    // count changed files "data/<i / 50>/file<i>.bin" of a few hundred bytes,
    // old copies in the game folder, new ones served; their [Files] lines.
    QByteArray changedFiles(int count, QStringList &names);
    RunResult runOnce(const std::function<void(Downloader &)> &prepare = {}, RunMode mode = RunMode::Update);

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<LoopbackServer> m_http;
    QString m_baseUrl;
    QString m_game;    // ends in "/"
    QString m_served;  // ends in "/"
    QString m_previousDir;
};

void TestFilePasses::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_root->isValid(), qPrintable(m_root->errorString()));
    m_game = m_root->filePath(QStringLiteral("game")) + u'/';
    m_served = m_root->filePath(QStringLiteral("served")) + u'/';
    QVERIFY(QDir().mkpath(m_served));
    QVERIFY(writeArchiveMarkers(m_game));

    m_http = std::make_unique<LoopbackServer>();
    m_http->serveFolder("/client/", m_served);
    m_baseUrl = m_http->start();
    QVERIFY(!m_baseUrl.isEmpty());
    remoteMD5s = initialRemoteMD5s();
    selfUpdate = false;
    // The handover writes its script into the working directory.
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root->path()));
}

void TestFilePasses::cleanup()
{
    QDir::setCurrent(m_previousDir);
    m_http.reset();
    m_root.reset();
}

void TestFilePasses::install(const QString &name, const QByteArray &bytes)
{
    serve(name, bytes);
    QVERIFY(writeFile(gamePath(name), bytes));
}

void TestFilePasses::serve(const QString &name, const QByteArray &bytes)
{
    QVERIFY(writeFile(m_served + name, bytes));
}

void TestFilePasses::setFiles(const QByteArray &filesSection)
{
    Route list;
    list.body = "[Main]\nsize = 10\nhash = 00000000000000000000000000000000\ndownload = http://127.0.0.1:9/main.zip\n"
                "[Pack]\nsize = 10\nhash = 00000000000000000000000000000000\ndownload = http://127.0.0.1:9/pack.zip\n"
                "[Files]\n" + filesSection;
    m_http->setRoute("/pl.txt", list);
}

QByteArray TestFilePasses::changedFiles(int count, QStringList &names)
{
    QByteArray lines;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("data/%1/file%2.bin").arg(i / 50).arg(i);
        const QByteArray bytes = patternBytes(300 + i, i);
        serve(name, bytes);
        writeFile(gamePath(name), "old " + QByteArray::number(i));
        lines += entryLine(name, bytes);
        names << name;
    }
    return lines;
}

RunResult TestFilePasses::runOnce(const std::function<void(Downloader &)> &prepare, RunMode mode)
{
    RunResult result;
    static_cast<RecordedRun &>(result) = runDownloader(RunContext{m_baseUrl, m_game, kOwnName, mode}, prepare);
    return result;
}

void TestFilePasses::currentInstallation()
{
    QByteArray files;
    const QStringList names{"granny2.dll", "pack/Zone.epk", "pack/root.eix", "pack/root.epk", "lib/a.dll", kOwnName};
    for (const QString &name : names) {
        install(name, patternBytes(100 + names.indexOf(name), names.indexOf(name)));
        files += entryLine(name, readFile(gamePath(name)));
    }
    setFiles(files);

    const RunResult run = runOnce();
    QVERIFY(run.ended);
    QCOMPARE(run.checked(), names);
    QVERIFY(run.fetched(false).isEmpty());
    QVERIFY(run.fetched(true).isEmpty());
    QVERIFY(run.log.contains(QStringLiteral("FAZA 2")));
    QCOMPARE(run.log.mid(run.log.size() - 2), (QStringList{QString(), QStringLiteral("Descarcare FINALIZATA")}));
    QCOMPARE(run.status.mid(run.status.size() - 2),
             (QStringList{QStringLiteral("FAZA 2"), QStringLiteral("Descarcare FINALIZATA")}));
    QCOMPARE(run.enabled, 1);
    QVERIFY(run.forceTerminate);
    QCOMPARE(m_http->requests().size(), 1);  // the list only
}

// Which names each pass fetches, from a list and a local state.
void TestFilePasses::fetches_data()
{
    QTest::addColumn<QStringList>("listed");      // listed with their served content
    QTest::addColumn<QStringList>("localSame");   // present locally as served
    QTest::addColumn<QStringList>("localOther");  // present locally with other content of the same size
    QTest::addColumn<QStringList>("localShort");  // present locally with other size
    QTest::addColumn<QStringList>("partials");    // leftover "<name>.part"
    QTest::addColumn<QStringList>("checkPass");
    QTest::addColumn<QStringList>("packPass");
    QTest::addColumn<RunMode>("mode");

    const QString a = QStringLiteral("pack/a.epk");
    const QString aIndex = QStringLiteral("pack/a.eix");
    const QString dll = QStringLiteral("lib/x.dll");
    const RunMode update = RunMode::Update;
    const RunMode verify = RunMode::Verify;
    QTest::newRow("missing pack only in FAZA 2")
        << QStringList{dll, a} << QStringList{} << QStringList{} << QStringList{} << QStringList{}
        << QStringList{dll} << QStringList{a} << update;
    QTest::newRow("pack of another size only in FAZA 2")
        << QStringList{a, dll} << QStringList{dll} << QStringList{} << QStringList{a} << QStringList{}
        << QStringList{} << QStringList{a} << update;
    QTest::newRow("pack of listed size with other content kept")
        << QStringList{a} << QStringList{} << QStringList{a} << QStringList{} << QStringList{}
        << QStringList{} << QStringList{} << update;
    QTest::newRow("changed index fetches its pack of listed size")
        << QStringList{a, aIndex} << QStringList{a} << QStringList{aIndex} << QStringList{} << QStringList{}
        << QStringList{aIndex} << QStringList{a} << update;
    QTest::newRow("pack with leftover partial fetched again")
        << QStringList{a} << QStringList{a} << QStringList{} << QStringList{} << QStringList{a}
        << QStringList{} << QStringList{a} << update;
    QTest::newRow("deferred pack without an entry never fetched")
        << QStringList{aIndex} << QStringList{} << QStringList{aIndex} << QStringList{} << QStringList{}
        << QStringList{aIndex} << QStringList{} << update;
    QTest::newRow("file with other content fetched in the check pass")
        << QStringList{dll} << QStringList{} << QStringList{dll} << QStringList{} << QStringList{}
        << QStringList{dll} << QStringList{} << update;

    // A verification also fetches a pack whose content differs at its listed size.
    QTest::newRow("verified: pack of listed size with other content fetched in FAZA 2")
        << QStringList{dll, a} << QStringList{dll} << QStringList{a} << QStringList{} << QStringList{}
        << QStringList{} << QStringList{a} << verify;
    QTest::newRow("verified: current installation")
        << QStringList{a, aIndex, dll} << QStringList{a, aIndex, dll} << QStringList{} << QStringList{}
        << QStringList{} << QStringList{} << QStringList{} << verify;
    QTest::newRow("verified: changed file and pack of another size")
        << QStringList{dll, a} << QStringList{} << QStringList{dll} << QStringList{a} << QStringList{}
        << QStringList{dll} << QStringList{a} << verify;
    QTest::newRow("verified: changed index fetches its pack")
        << QStringList{a, aIndex} << QStringList{a} << QStringList{aIndex} << QStringList{} << QStringList{}
        << QStringList{aIndex} << QStringList{a} << verify;
    QTest::newRow("verified: pack with leftover partial fetched again")
        << QStringList{a} << QStringList{a} << QStringList{} << QStringList{} << QStringList{a}
        << QStringList{} << QStringList{a} << verify;
}

void TestFilePasses::fetches()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, localSame);
    QFETCH(QStringList, localOther);
    QFETCH(QStringList, localShort);
    QFETCH(QStringList, partials);
    QFETCH(QStringList, checkPass);
    QFETCH(QStringList, packPass);
    QFETCH(RunMode, mode);

    QByteArray files;
    for (const QString &name : listed) {
        const QByteArray bytes = patternBytes(64, int(qHash(name)));
        serve(name, bytes);
        files += entryLine(name, bytes);
        if (localSame.contains(name))
            QVERIFY(writeFile(gamePath(name), bytes));
        if (localOther.contains(name))
            QVERIFY(writeFile(gamePath(name), patternBytes(64, int(qHash(name)) + 1)));
        if (localShort.contains(name))
            QVERIFY(writeFile(gamePath(name), "short"));
        if (partials.contains(name))
            QVERIFY(writeFile(gamePath(name) + ".part", "left over"));
    }
    // The pack of an index with no entry of its own is on the server but must not be asked for.
    if (!listed.contains(QStringLiteral("pack/a.epk")))
        serve(QStringLiteral("pack/a.epk"), "not listed");
    setFiles(files);

    const RunResult run = runOnce({}, mode);
    QVERIFY(run.ended);
    QCOMPARE(run.fetched(false), checkPass);
    QCOMPARE(run.fetched(true), packPass);
    QCOMPARE(run.enabled, 1);
    if (mode == RunMode::Verify) {
        const qsizetype repaired = checkPass.size() + packPass.size();
        QCOMPARE(run.log.last(), repaired ? QStringLiteral("Reparat: %1 fisiere, 0.1 MB descarcate").arg(repaired)
                                          : QStringLiteral("Nimic de reparat"));
    } else {
        QCOMPARE(run.log.last(), QStringLiteral("Descarcare FINALIZATA"));
    }
    QCOMPARE(m_http->requests().size(), 1 + checkPass.size() + packPass.size());
    for (const QString &name : checkPass + packPass) {
        QCOMPARE(readFile(gamePath(name)), readFile(m_served + name));
        QVERIFY(!QFileInfo::exists(gamePath(name) + ".part"));
    }
    if (localOther.contains(QStringLiteral("pack/a.epk")) && packPass.isEmpty())
        QVERIFY(readFile(gamePath(QStringLiteral("pack/a.epk"))) != readFile(m_served + "pack/a.epk"));
}

void TestFilePasses::md5Twin_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("localTwin");  // the game folder holds the twin (else nothing)
    QTest::addColumn<bool>("servedTwin"); // the server sends the twin (else the listed file)
    QTest::addColumn<bool>("withSha256"); // the list gives the SHA-256
    QTest::addColumn<RunMode>("mode");
    QTest::addColumn<bool>("refused");    // the run ends with the download failure
    QTest::addColumn<bool>("twinLands");  // the twin ends in the game folder

    const QString dll = QStringLiteral("lib/x.dll");
    const QString pack = QStringLiteral("pack/x.epk");
    const RunMode update = RunMode::Update;
    QTest::newRow("file served as its twin") << dll << false << true << true << update << true << false;
    QTest::newRow("pack served as its twin") << pack << false << true << true << update << true << false;
    QTest::newRow("new launcher image served as its twin") << kOwnName << false << true << true << update << true
                                                           << false;
    QTest::newRow("local file is the twin") << dll << true << false << true << update << false << false;
    QTest::newRow("verified: local pack is the twin") << pack << true << false << true << RunMode::Verify << false
                                                      << false;
    // An older list: MD5 alone decides, as it always has.
    QTest::newRow("MD5 alone listed: the twin is taken") << dll << false << true << false << update << false << true;
}

// A server that swaps a listed file for its MD5 twin (the same length and MD5,
// other bytes) lands nothing where the list gives the SHA-256, and a local
// twin counts as changed.
void TestFilePasses::md5Twin()
{
    QFETCH(QString, name);
    QFETCH(bool, localTwin);
    QFETCH(bool, servedTwin);
    QFETCH(bool, withSha256);
    QFETCH(RunMode, mode);
    QFETCH(bool, refused);
    QFETCH(bool, twinLands);

    const Md5Twins twins = md5Twins(patternBytes(3000, 5));
    QCOMPARE(twins.twin.size(), twins.listed.size());
    QCOMPARE(md5Hex(twins.twin), md5Hex(twins.listed));
    QCOMPARE_NE(twins.twin, twins.listed);
    QCOMPARE_NE(sha256Hex(twins.twin), sha256Hex(twins.listed));

    serve(name, servedTwin ? twins.twin : twins.listed);
    if (localTwin)
        QVERIFY(writeFile(gamePath(name), twins.twin));
    setFiles(entryLine(name, twins.listed, withSha256 ? sha256Hex(twins.listed).toLatin1() : QByteArray()));

    StdoutCapture err(std::cerr);
    const RunResult run = runOnce({}, mode);
    QVERIFY(run.ended);
    QCOMPARE(run.endedByDownloadFailure(), refused);
    QVERIFY(!selfUpdate);
    if (refused) {
        // Nothing of the twin is kept (a pack leaves an empty partial file, so the next run fetches it again).
        QVERIFY(!QFileInfo::exists(gamePath(name)));
        QVERIFY(readFile(gamePath(name) + ".part").isEmpty());
        QVERIFY2(err.lines().join(u'\n').contains(QStringLiteral("arrived with SHA-256 %1, listed %2")
                                                       .arg(sha256Hex(twins.twin), sha256Hex(twins.listed))),
                 qPrintable(err.lines().join(u'\n')));
        return;
    }
    QCOMPARE(run.enabled, 1);
    QCOMPARE(run.fetched(false) + run.fetched(true), QStringList{name});
    QCOMPARE(readFile(gamePath(name)), twinLands ? twins.twin : twins.listed);
}

void TestFilePasses::lengthOnlyEntryFetchedOnEveryRun()
{
    const QString name = QStringLiteral("readme.txt");
    serve(name, "served");
    setFiles(name.toUtf8() + " = 6\n");

    // Missing locally: an absent digest equals the absent listed one.
    RunResult run = runOnce();
    QVERIFY(run.ended);
    QVERIFY(run.fetched(false).isEmpty());
    QVERIFY(!QFileInfo::exists(gamePath(name)));

    QVERIFY(writeFile(gamePath(name), "served"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        run = runOnce();
        QVERIFY(run.ended);
        QCOMPARE(run.fetched(false), QStringList{name});
        QCOMPARE(run.enabled, 1);
    }
}

void TestFilePasses::failedFetchEndsRun_data()
{
    QTest::addColumn<QString>("missingOnServer");
    QTest::addColumn<bool>("inPackPass");

    QTest::newRow("404 in the check pass") << "lib/gone.dll" << false;
    QTest::newRow("404 in the pack pass") << "pack/gone.epk" << true;
}

void TestFilePasses::failedFetchEndsRun()
{
    QFETCH(QString, missingOnServer);
    QFETCH(bool, inPackPass);

    install(QStringLiteral("lib/kept.dll"), "kept");
    setFiles(entryLine(missingOnServer, "content") + entryLine(QStringLiteral("lib/kept.dll"), "kept"));

    const RunResult run = runOnce();
    QVERIFY(run.endedByDownloadFailure());
    QVERIFY(!run.log.contains(QStringLiteral("Descarcare FINALIZATA")));
    QCOMPARE(run.log.contains(QStringLiteral("FAZA 2")), inPackPass);
    QCOMPARE(run.fetched(inPackPass), QStringList{missingOnServer});
    // The target stays untouched; the partial file keeps the error body for the next run.
    QVERIFY(!QFileInfo::exists(gamePath(missingOnServer)));
    QVERIFY(QFileInfo::exists(gamePath(missingOnServer) + ".part"));
    if (inPackPass)
        QVERIFY(run.checked().contains(QStringLiteral("lib/kept.dll")));
}

void TestFilePasses::closeDuringCheckPass()
{
    install(QStringLiteral("lib/a.dll"), "a");
    install(QStringLiteral("lib/b.dll"), "b");
    setFiles(entryLine(QStringLiteral("lib/a.dll"), "a") + entryLine(QStringLiteral("lib/b.dll"), "b"));

    // The window's close, raised while the first entry is being tested.
    const RunResult run = runOnce([](Downloader &worker) {
        QObject::connect(&worker, &Downloader::updateStatusBar, &worker, [&worker](const QString &text) {
            if (text.startsWith(QStringLiteral("Verifica ")))
                worker.forceTerminate = true;
        }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);
    QCOMPARE(run.checked(), QStringList{QStringLiteral("lib/a.dll")});
    QVERIFY(run.stdoutLines.contains(QStringLiteral("DEBUG: Fortat la terminare")));
    QVERIFY(run.failed());
    QCOMPARE(run.enabled, 0);
    QVERIFY(!run.log.contains(QStringLiteral("FAZA 2")));
}

// Both packs in flight: the window closes once the first has arrived while
// the second still comes slowly. The run stops there, the first pack goes into
// place, the second keeps its partial file to be continued.
void TestFilePasses::closeWhileAPackArrives()
{
    const QByteArray first = patternBytes(3000, 1);
    const QByteArray second = patternBytes(5000, 2);
    serve(QStringLiteral("pack/a.epk"), first);
    Route slow(200, second);
    slow.chunkSize = 1024;
    slow.chunkDelayMs = 300;
    m_http->setRoute("/client/pack/b.epk", slow);
    setFiles(entryLine(QStringLiteral("pack/a.epk"), first) + entryLine(QStringLiteral("pack/b.epk"), second));

    const QString firstPartial = gamePath(QStringLiteral("pack/a.epk")) + ".part";
    const RunResult run = runOnce([firstPartial](Downloader &worker) {
        // The status bar adds up the packs in flight: the close comes once the
        // first is whole and the slow one has bytes beyond it.
        QObject::connect(&worker, &Downloader::updateStatusBar, &worker, [&worker, firstPartial](const QString &text) {
            static const QRegularExpression figures(QStringLiteral("^Descarcat: (\\d+)/(\\d+) bytes\\.$"));
            const QRegularExpressionMatch match = figures.match(text);
            if (!match.hasMatch() || QFileInfo(firstPartial).size() != 3000)
                return;
            const qint64 received = match.captured(1).toLongLong();
            const qint64 total = match.captured(2).toLongLong();
            const qint64 slowReceived = total == 5000 ? received : received - 3000;
            if (slowReceived > 0)
                worker.forceTerminate = true;
        }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);
    QCOMPARE(run.fetched(true), (QStringList{QStringLiteral("pack/a.epk"), QStringLiteral("pack/b.epk")}));
    QCOMPARE(readFile(gamePath(QStringLiteral("pack/a.epk"))), first);
    QVERIFY(!QFileInfo::exists(firstPartial));
    QVERIFY(!QFileInfo::exists(gamePath(QStringLiteral("pack/b.epk"))));
    const qint64 kept = QFileInfo(gamePath(QStringLiteral("pack/b.epk")) + ".part").size();
    QVERIFY2(kept > 0 && kept < second.size(), qPrintable(QString::number(kept)));
    QVERIFY(run.failed());
    QCOMPARE(run.enabled, 0);
}

// A pack whose fetch is refused (stale content from the server) keeps the mark
// that makes the next run fetch it, even though the old pack has the listed size.
// A close that reaches the pack pass while it passes over packs that need no
// fetch: nothing is in flight, so only the check at the start of an entry can
// see it.
void TestFilePasses::closeBetweenPackEntries()
{
    for (const char *name : {"pack/a.epk", "pack/b.epk"})
        install(QString::fromLatin1(name), patternBytes(2000, int(qstrlen(name))));
    setFiles(entryLine(QStringLiteral("pack/a.epk"), readFile(gamePath(QStringLiteral("pack/a.epk"))))
             + entryLine(QStringLiteral("pack/b.epk"), readFile(gamePath(QStringLiteral("pack/b.epk")))));

    const RunResult run = runOnce([](Downloader &worker) {
        QObject::connect(&worker, &Downloader::updateStatusBar, &worker, [&worker](const QString &text) {
            if (text == u"FAZA 2")
                worker.forceTerminate = true;
        }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);
    QVERIFY(run.stdoutLines.contains(QStringLiteral("DEBUG: Fortat la terminare")));
    QVERIFY(run.fetched(true).isEmpty());
    QCOMPARE(run.log.last(), kFailLog);
    QCOMPARE(run.status.last(), kFailStatus);
    QVERIFY(!run.log.contains(QStringLiteral("Descarcare FINALIZATA")));
    QCOMPARE(run.enabled, 0);
}

void TestFilePasses::refusedPackFetchedNextRun()
{
    const QString pack = QStringLiteral("pack/a.epk");
    const QString index = QStringLiteral("pack/a.eix");
    const QByteArray newPack = patternBytes(64, 1);
    QVERIFY(writeFile(gamePath(pack), patternBytes(64, 2)));  // old pack, listed size
    QVERIFY(writeFile(gamePath(index), "old index"));
    serve(index, "new index");
    serve(pack, patternBytes(64, 3));  // stale: listed size, other bytes
    setFiles(entryLine(index, "new index") + entryLine(pack, newPack));

    RunResult run = runOnce();
    QVERIFY(run.ended);
    QVERIFY(run.failed());
    QCOMPARE(run.fetched(true), QStringList{pack});
    QVERIFY(run.stdoutLines.contains(QStringLiteral("DEBUG: Problema la download")));
    QCOMPARE(readFile(gamePath(pack)), patternBytes(64, 2));

    serve(pack, newPack);
    run = runOnce();
    QVERIFY(run.ended);
    QCOMPARE(run.fetched(true), QStringList{pack});
    QCOMPARE(readFile(gamePath(pack)), newPack);
    QCOMPARE(run.enabled, 1);
}

// A drive prefix ("C:x") cannot reach the pass through the list: the reader
// ends a key at its first ":".
void TestFilePasses::refusedListName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cause");  // a word of the standard error line

    QTest::newRow("parent folder") << "../x" << "\"..\"";
    QTest::newRow("absolute") << "/x" << "absolute";
    QTest::newRow("backslash root") << "\\x" << "absolute";
    QTest::newRow("parent inside the path") << "a/../../x" << "\"..\"";
    QTest::newRow("dot component") << "a/./x" << "\".\" component";
    QTest::newRow("empty component") << "a//x" << "empty folder component";
    QTest::newRow("folder ending in a dot") << "lib./x" << "ending in";
    QTest::newRow("folder ending in a space") << "lib /x" << "ending in";
    QTest::newRow("control character") << "x\x1b[2J" << "U+001B";
    QTest::newRow("device name") << "pack/con.epk" << "device name";
    QTest::newRow("device name as a folder") << "LPT1/x" << "device name";
    QTest::newRow("Windows character") << "what?.txt" << "does not allow";
    QTest::newRow("pipe in a folder") << "a|b/x" << "does not allow";
    QTest::newRow("short name") << "PROGRA~1/x" << "short name";
    QTest::newRow("short name of the signing time record") << "PLTXT~1.TIM" << "short name";
    // The launcher's own files.
    QTest::newRow("signing time record") << "pl.txt.timestamp" << "signing time";
    QTest::newRow("signing time record in capitals") << "PL.TXT.Timestamp" << "signing time";
    QTest::newRow("update script") << "updatepatcher.cmd" << "self-update script";
    QTest::newRow("lock") << "patcher.lock" << "lock";
    QTest::newRow("main archive") << "main.zip" << "base archive";
    QTest::newRow("own skip marker") << "PATCHER.EXE.skip" << "skip marker";
    QTest::newRow("own log file") << "patcher.log" << "log file";
    QTest::newRow("partial file") << "lib/x.dll.part" << ".part";
    QTest::newRow("unpacking temporary") << "x.1.extracting" << ".extracting";
}

void TestFilePasses::refusedListName()
{
    QFETCH(QString, name);
    QFETCH(QString, cause);

    serve(QStringLiteral("x"), "outside");
    serve(QStringLiteral("lib/next.dll"), "next");
    setFiles(entryLine(name, "outside") + entryLine(QStringLiteral("lib/next.dll"), "next"));

    const QStringList rootBefore = QDir(m_root->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    RunResult run;
    QStringList errorLines;
    {
        StdoutCapture err(std::cerr);
        run = runOnce();
        errorLines = err.lines();
    }
    // One line names the refused entry and why, without its control characters.
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines[0].contains(u'"' + printableListName(name) + u'"'), qPrintable(errorLines[0]));
    QVERIFY2(errorLines[0].contains(cause), qPrintable(errorLines[0]));
    QVERIFY(run.ended);
    QVERIFY(run.failed());
    QCOMPARE(run.enabled, 0);
    QVERIFY(run.checked().isEmpty());
    QVERIFY(run.fetched(false).isEmpty());
    QCOMPARE(m_http->requests().size(), 1);
    QCOMPARE(QDir(m_root->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), rootBefore);
}

// On Windows the two spellings are one file, fetched over each other at every run.
void TestFilePasses::caseTwinEndsThePass()
{
    serve(QStringLiteral("lib/A.dll"), "upper");
    serve(QStringLiteral("lib/a.dll"), "lower");
    serve(QStringLiteral("lib/next.dll"), "next");
    setFiles(entryLine(QStringLiteral("lib/A.dll"), "upper") + entryLine(QStringLiteral("lib/a.dll"), "lower")
             + entryLine(QStringLiteral("lib/next.dll"), "next"));

    RunResult run;
    QStringList errorLines;
    {
        StdoutCapture err(std::cerr);
        run = runOnce();
        errorLines = err.lines();
    }
    QCOMPARE(errorLines, QStringList(QStringLiteral("refused list name \"lib/a.dll\": names the same file on "
                                                    "Windows as the earlier entry \"lib/A.dll\"")));
    QVERIFY(run.ended);
    QVERIFY(run.failed());
    QCOMPARE(run.enabled, 0);
    QCOMPARE(run.checked(), QStringList(QStringLiteral("lib/A.dll")));
    QCOMPARE(run.fetched(false), QStringList(QStringLiteral("lib/A.dll")));
    QVERIFY(!QFileInfo::exists(gamePath(QStringLiteral("lib/a.dll"))));
    QVERIFY(!QFileInfo::exists(gamePath(QStringLiteral("lib/next.dll"))));
}

// The player keeps the packs on another disk: "pack" is a link out of the game folder.
void TestFilePasses::linkOutOfTheGameFolder_data()
{
    QTest::addColumn<QString>("name");      // the entry refused, listed after "lib/new.dll"
    QTest::addColumn<QString>("cause");     // a part of the one standard error line
    QTest::addColumn<bool>("inPackPass");   // refused in "FAZA 2", the check pass done
    QTest::newRow("file in the linked folder") << "pack/b.dll" << "\"pack\" leads outside the game folder" << false;
    QTest::newRow("pack in the linked folder") << "pack/a.epk" << "\"pack\" leads outside the game folder" << true;
    QTest::newRow("changed index in the linked folder") << "pack/root.eix" << "\"pack\" leads outside" << false;
    QTest::newRow("file in a folder below it") << "pack/new/b.dll" << "\"pack\" leads outside" << false;
    QTest::newRow("partial file that is a link out") << "lib/b.dll" << "is a symbolic link" << false;
}

void TestFilePasses::linkOutOfTheGameFolder()
{
    if constexpr (hostIsWindows)
        QSKIP("symbolic links need a privilege on Windows");
    QFETCH(QString, name);
    QFETCH(QString, cause);
    QFETCH(bool, inPackPass);
    const QString outside = m_root->filePath(QStringLiteral("other-disk"));
    QVERIFY(QDir(gamePath(QStringLiteral("pack"))).removeRecursively());
    for (const char *marker : {"Zone.epk", "PC.epk", "pc2.epk"})
        QVERIFY(writeFile(outside + u'/' + QString::fromLatin1(marker), "marker"));
    QVERIFY(writeFile(outside + QStringLiteral("/root.epk"), "their pack"));
    QVERIFY(writeFile(outside + QStringLiteral("/root.eix"), "their index"));
    QVERIFY(QFile::link(outside, gamePath(QStringLiteral("pack"))));
    QVERIFY(writeFile(outside + QStringLiteral("/victim"), "theirs"));
    QVERIFY(QDir().mkpath(gamePath(QStringLiteral("lib"))));
    QVERIFY(QFile::link(outside + QStringLiteral("/victim"), gamePath(QStringLiteral("lib/b.dll.part"))));
    const QStringList outsideBefore = filesBelow(outside, true);

    serve(QStringLiteral("lib/new.dll"), "new");
    serve(name, "listed bytes");
    setFiles(entryLine(QStringLiteral("lib/new.dll"), "new") + entryLine(name, "listed bytes"));

    RunResult run;
    QStringList errorLines;
    {
        StdoutCapture err(std::cerr);
        run = runOnce();
        errorLines = err.lines();
    }
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines[0].startsWith(QStringLiteral("refused to write \"%1\": ").arg(name)),
             qPrintable(errorLines[0]));
    QVERIFY2(errorLines[0].contains(cause), qPrintable(errorLines[0]));
    QVERIFY(run.ended);
    QVERIFY(run.failed());
    QCOMPARE(run.enabled, 0);
    QCOMPARE(run.fetched(false), QStringList(QStringLiteral("lib/new.dll")));
    QCOMPARE(run.fetched(true), QStringList());
    QCOMPARE(run.log.contains(QStringLiteral("FAZA 2")), inPackPass);
    // Nothing outside was written, made or deleted.
    QCOMPARE(filesBelow(outside, true), outsideBefore);
    QCOMPARE(readFile(outside + QStringLiteral("/victim")), QByteArray("theirs"));
    QCOMPARE(readFile(outside + QStringLiteral("/root.epk")), QByteArray("their pack"));
    QCOMPARE(readFile(outside + QStringLiteral("/root.eix")), QByteArray("their index"));
    QVERIFY(QFileInfo(gamePath(QStringLiteral("lib/b.dll.part"))).isSymLink());
}

void TestFilePasses::notRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("lengthOnly");  // listed without a digest
    QTest::addColumn<bool>("replaced");    // else the pass fails and the path stays as it was

    // Listed empty: the bytes a FIFO or /dev/null would give match the listed
    // digest, so only never reading them keeps such a path from passing as current.
#ifndef _WIN32
    QTest::newRow("FIFO") << "fifo" << "lib/a.dll" << false << true;
    QTest::newRow("link to a device") << "device" << "lib/a.dll" << false << true;
    QTest::newRow("socket, length only") << "socket" << "lib/a.dll" << true << true;
#endif
    QTest::newRow("folder, length only") << "folder" << "lib/a.dll" << true << false;
    QTest::newRow("folder where a pack is listed") << "folder" << "pack/a.epk" << false << false;
}

void TestFilePasses::notRegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(bool, lengthOnly);
    QFETCH(bool, replaced);

    const QString path = gamePath(name);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
#ifndef _WIN32
    const QByteArray encoded = QFile::encodeName(path);
    int socketFd = -1;
    auto closeSocket = qScopeGuard([&] { if (socketFd >= 0) ::close(socketFd); });
    if (kind == u"fifo") {
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
    } else if (kind == u"device") {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
    } else if (kind == u"socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(encoded.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(socketFd >= 0);
        QCOMPARE(::bind(socketFd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    } else
#endif
    {
        QVERIFY(QDir().mkpath(path));
    }
    serve(name, QByteArray());
    setFiles(lengthOnly ? name.toUtf8() + " = 0\n" : entryLine(name, QByteArray()));

    RunResult run;
    {
        const FifoReleaser releaser(path);
        run = runOnce();
    }

    QVERIFY(run.ended);
    QCOMPARE(run.failed(), !replaced);
    QCOMPARE(run.log.contains(QStringLiteral("Descarcare FINALIZATA")), replaced);
    QCOMPARE(run.fetched(name.endsWith(QStringLiteral(".epk"))), QStringList{name});
    if (replaced) {
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QCOMPARE(QFileInfo(path).size(), 0);
    } else {
        QVERIFY(QFileInfo(path).isDir());
    }
}

void TestFilePasses::guardedDigests()
{
    QByteArray files;
    QMap<QString, QString> expected;
    for (const char *key : {"locale_ro.eix", "locale_ro.epk", "uiscript.eix", "uiscript.epk", "root.epk"}) {
        const QByteArray bytes = "guarded " + QByteArray(key);
        const QString name = QStringLiteral("pack/") + QString::fromLatin1(key);
        install(name, bytes);
        files += entryLine(name, bytes);
        expected[QString::fromLatin1(key)] = md5Hex(bytes);
    }
    // Differs from "pack/root.eix" only in case: root.eix keeps its empty text.
    install(QStringLiteral("pack/Root.eix"), "other case");
    files += entryLine(QStringLiteral("pack/Root.eix"), "other case");
    // Written upper case in the list: stored lower case, like every listed digest.
    files.replace(expected[QStringLiteral("uiscript.eix")].toLatin1(),
                  expected[QStringLiteral("uiscript.eix")].toUpper().toLatin1());
    setFiles(files);

    const RunResult run = runOnce();
    QVERIFY(run.ended);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(remoteMD5s.at(it.key()), Digest(it.value()));
    QCOMPARE(remoteMD5s.at(QStringLiteral("root.eix")), Digest(QString()));
    QCOMPARE(remoteMD5s.size(), size_t(6));

    // A guarded entry without a digest stores an absent one, even when the file is then skipped.
    remoteMD5s = initialRemoteMD5s();
    setFiles("pack/root.eix = 5\n");
    QVERIFY(runOnce().ended);
    QCOMPARE(remoteMD5s.at(QStringLiteral("root.eix")), Digest());
}

void TestFilePasses::ownExecutable_data()
{
    QTest::addColumn<bool>("skipMarker");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QByteArray>("listedLine");
    QTest::addColumn<bool>("handedOver");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("partialKept");  // a damaged image is removed as it is refused

    const QByteArray image = "new image";
    QTest::newRow("skip marker: skipped, the pass goes on")
        << true << image << entryLine(kOwnName, image) << false << false << false;
    QTest::newRow("image not matching its digest")
        << false << QByteArray("damaged") << entryLine(kOwnName, image) << false << true << false;
    QTest::newRow("no listed digest")
        << false << image << QByteArray(kOwnName.toUtf8() + " = 9\n") << false << true << true;
    QTest::newRow("matching image handed over")
        << false << image << entryLine(kOwnName, image) << true << false << true;
}

void TestFilePasses::ownExecutable()
{
    QFETCH(bool, skipMarker);
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, listedLine);
    QFETCH(bool, handedOver);
    QFETCH(bool, failed);
    QFETCH(bool, partialKept);

    QVERIFY(writeFile(gamePath(kOwnName), "old image"));
    if (skipMarker)
        QVERIFY(writeFile(gamePath(kOwnName + ".skip"), QByteArray()));
    serve(kOwnName, served);
    serve(QStringLiteral("lib/later.dll"), "later");
    setFiles(listedLine + entryLine(QStringLiteral("lib/later.dll"), "later"));

    const RunResult run = runOnce();
    QVERIFY(run.ended);
    const bool laterTested = run.checked().contains(QStringLiteral("lib/later.dll"));
    QCOMPARE(laterTested, skipMarker);
    QCOMPARE(run.log.contains(kSkipLine), skipMarker);
    QCOMPARE(run.log.contains(kFenwuLine), !skipMarker);
    QCOMPARE(run.fetched(false).contains(kOwnName), !skipMarker);
    // The running executable is never replaced by the pass itself.
    QCOMPARE(readFile(gamePath(kOwnName)), QByteArray("old image"));
    QCOMPARE(QFileInfo::exists(gamePath(kOwnName) + ".part"), partialKept);

    QCOMPARE(run.failed(), failed);
    QCOMPARE(run.stdoutLines.contains(QStringLiteral("DEBUG: Problema la download")), failed);
    QCOMPARE(run.stdoutLines.contains(QStringLiteral("DEBUG: Imi fac update")), handedOver);
    QCOMPARE(selfUpdate.load(), handedOver);
    QCOMPARE(run.closeRequests, handedOver ? 1 : 0);
    QCOMPARE(run.enabled, skipMarker ? 1 : 0);
    QCOMPARE(run.log.contains(QStringLiteral("FAZA 2")), skipMarker);
}

void TestFilePasses::largeFileAsksForFreeSpace_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("length");        // listed
    QTest::addColumn<qint64>("partialBytes");  // already in its partial file
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("isAsked");
    QTest::addColumn<QString>("refusal");      // empty: fetched (and answered 404 here)

    const qint64 mib64 = 64 * 1024 * 1024;
    const QString file = QStringLiteral("lib/big.dat");
    QTest::newRow("64 MiB: not asked") << file << mib64 << qint64(0) << qint64(0) << false << QString();
    QTest::newRow("over 64 MiB, fits to the byte") << file << mib64 + 1 << qint64(0) << mib64 + 1 << true << QString();
    QTest::newRow("over 64 MiB, a byte short")
        << file << mib64 + 1 << qint64(0) << mib64 << true
        << QStringLiteral("not enough free space on TESTVOL: need 68 MB, have 67 MB");
    QTest::newRow("bytes in the partial file count as fetched")
        << file << 100 * 1024 * 1024LL << 40 * 1024 * 1024LL << 60 * 1024 * 1024LL << true << QString();
    QTest::newRow("pack in FAZA 2, a byte short")
        << QStringLiteral("pack/big.epk") << qint64(70000000) << qint64(0) << qint64(69999999) << true
        << QStringLiteral("not enough free space on TESTVOL: need 70 MB, have 69 MB");
    QTest::newRow("new launcher image, a byte short")
        << kOwnName << qint64(70000000) << qint64(0) << qint64(69999999) << true
        << QStringLiteral("not enough free space on TESTVOL: need 70 MB, have 69 MB");
}

// A client file over 64 MiB is fetched only when the game folder's volume can
// take what is still to come; refused, it fails as a failed download, before
// a request or a byte written.
void TestFilePasses::largeFileAsksForFreeSpace()
{
    QFETCH(QString, name);
    QFETCH(qint64, length);
    QFETCH(qint64, partialBytes);
    QFETCH(qint64, available);
    QFETCH(bool, isAsked);
    QFETCH(QString, refusal);

    const QString partial = gamePath(name) + QStringLiteral(".part");
    if (partialBytes > 0) {
        QFile file(partial);
        QVERIFY(QDir().mkpath(QFileInfo(partial).path()));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(partialBytes));  // sparse: no real bytes needed
    }
    setFiles(name.toUtf8() + " = " + QByteArray::number(length) + ' ' + md5Hex("x").toLatin1() + '\n');

    QStringList probedFolders;
    QStringList refusals;
    StdoutCapture err(std::cerr);
    const RunResult run = runOnce([&](Downloader &worker) {
        worker.spaceProbe = [&](const QString &folder) {
            probedFolders << folder;
            return VolumeSpace{QStringLiteral("TESTVOL"), available};
        };
        QObject::connect(&worker, &Downloader::spaceRefused, &worker,
                         [&](const QString &text) { refusals << text; }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);

    QCOMPARE(probedFolders, isAsked ? QStringList(m_game) : QStringList());
    QCOMPARE(refusals, refusal.isEmpty() ? QStringList() : QStringList(refusal));
    QCOMPARE(err.lines().filter(QRegularExpression(QStringLiteral("^not enough free space"))), refusals);
    QVERIFY(run.failed());
    QVERIFY(run.stdoutLines.contains(QStringLiteral("DEBUG: Problema la download")));
    QCOMPARE(run.log.contains(QStringLiteral("FAZA 2")), name.endsWith(QStringLiteral(".epk")));
    QCOMPARE(run.log.at(run.log.size() - 2), QStringLiteral("Descarca: ") + name);
    QCOMPARE(m_http->requestsFor("/client/" + name.toUtf8()).size(), refusal.isEmpty() ? 1 : 0);
    if (!refusal.isEmpty()) {
        // A refused pack keeps the empty mark that has the next run fetch it.
        QCOMPARE(QFileInfo::exists(partial), name.endsWith(QStringLiteral(".epk")));
        QCOMPARE(QFileInfo(partial).size(), qint64(0));
        QVERIFY(!QFileInfo::exists(gamePath(name)));
    }
}

// A server too busy for the first two tries of a file: the run completes with
// the log of an ordinary run; the retries are announced apart from it.
void TestFilePasses::busyServerRetried_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isPack");
    QTest::newRow("client file in the first pass") << QStringLiteral("lib/busy.dll") << false;
    QTest::newRow("pack in FAZA 2") << QStringLiteral("pack/busy.epk") << true;
}

void TestFilePasses::busyServerRetried()
{
    QFETCH(QString, name);
    QFETCH(bool, isPack);
    const QByteArray bytes = patternBytes(200000, 41);
    setFiles(entryLine(name, bytes));
    const QByteArray target = "/client/" + name.toUtf8();
    const Route busy{503, "<html>Service Unavailable</html>"};
    m_http->setRouteSequence(target, {busy, busy, Route{200, bytes}});

    QStringList announced;
    QStringList summaries;
    const RunResult run = runOnce([&](Downloader &worker) {
        QObject::connect(&worker, &Downloader::transferRetry, &worker,
                         [&announced](const QString &line) { announced << line; }, Qt::DirectConnection);
        QObject::connect(&worker, &Downloader::updateSummary, &worker,
                         [&summaries](const QString &line) { summaries << line; }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);
    QStringList expected{QString(), QStringLiteral("Descarcare lista de fisiere"), QStringLiteral("Verificare fisiere...")};
    if (!isPack)
        expected << QStringLiteral("Descarca: ") + name;
    expected << QStringLiteral("FAZA 2");
    if (isPack)
        expected << QStringLiteral("Descarca: ") + name;
    expected << QString() << QStringLiteral("Descarcare FINALIZATA");
    QCOMPARE(run.log, expected);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(readFile(gamePath(name)), bytes);
    const QString url = m_baseUrl + QString::fromUtf8(target);
    QCOMPARE(announced, (QStringList{QStringLiteral("retrying %1 in 1 s (try 2 of 3): 503 from server").arg(url),
                                     QStringLiteral("retrying %1 in 3 s (try 3 of 3): 503 from server").arg(url)}));
    QCOMPARE(m_http->requestsFor(target).size(), 3);
    // The summary names the file, not its whole URL.
    const QString shortName = name.section(u'/', -1);
    QVERIFY2(!summaries.filter(QStringLiteral("retrying %1 in 3 s (try 3 of 3): 503 from server").arg(shortName)).isEmpty(),
             qPrintable(summaries.join(u'\n')));
}


// Many changed files from a server that takes a moment to answer each: several
// requests wait at once, yet the run reads as one file after another would
// (every entry tested and every fetch announced in the list's order) and ends
// with every file in place.
void TestFilePasses::changedFilesInFlightTogether()
{
    QStringList names;
    setFiles(changedFiles(200, names));
    m_http->setFolderAnswerDelay(20);

    const RunResult run = runOnce();
    QVERIFY(run.ended);
    QVERIFY2(m_http->maxRequestsInFlight() > 1, qPrintable(QString::number(m_http->maxRequestsInFlight())));
    QCOMPARE(run.checked(), names);
    QCOMPARE(run.fetched(false), names);
    QCOMPARE(run.log.mid(run.log.size() - 2), (QStringList{QString(), QStringLiteral("Descarcare FINALIZATA")}));
    QCOMPARE(run.enabled, 1);
    for (const QString &name : std::as_const(names))
        QCOMPARE(readFile(gamePath(name)), readFile(m_served + name));
    QCOMPARE(filesBelow(m_game).filter(QStringLiteral(".part")), QStringList());
}

// One file in the middle is missing on the server while others are in flight:
// its failure starts no further transfer, the pass fails with its messages,
// every file holds either its old bytes or its verified new ones, and the next
// start, the file served again, completes.
void TestFilePasses::failureAmidTransfersInFlight()
{
    QStringList names;
    setFiles(changedFiles(120, names));
    m_http->setFolderAnswerDelay(30);
    const QString missing = names.at(60);
    QFile::rename(m_served + missing, m_served + missing + ".away");

    const RunResult run = runOnce();
    QVERIFY(run.endedByDownloadFailure());
    const QStringList fetched = run.fetched(false);
    QCOMPARE(fetched, names.first(fetched.size()));
    const qsizetype after = fetched.size() - 1 - fetched.indexOf(missing);
    QVERIFY2(after >= 0 && after <= kMaxTransfersInFlight, qPrintable(QString::number(after)));
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray bytes = readFile(gamePath(names[i]));
        QVERIFY2(bytes == "old " + QByteArray::number(i) || (names[i] != missing && bytes == readFile(m_served + names[i])),
                 qPrintable(names[i]));
    }

    QFile::rename(m_served + missing + ".away", m_served + missing);
    const RunResult next = runOnce();
    QCOMPARE(next.enabled, 1);
    for (const QString &name : std::as_const(names))
        QCOMPARE(readFile(gamePath(name)), readFile(m_served + name));
}

// The launcher's own image in the middle of the list: the files before it are
// in place, the new image is verified beside the old one and handed over, and
// nothing after it is fetched.
void TestFilePasses::ownImageAmidTransfersInFlight()
{
    QStringList names;
    const QByteArray before = changedFiles(60, names);
    const QByteArray image = patternBytes(7000, 99);
    serve(kOwnName, image);
    QVERIFY(writeFile(gamePath(kOwnName), "old image"));
    serve(QStringLiteral("lib/later.dll"), "later");
    setFiles(before + entryLine(kOwnName, image) + entryLine(QStringLiteral("lib/later.dll"), "later"));
    m_http->setFolderAnswerDelay(20);

    const RunResult run = runOnce();
    QVERIFY(run.ended);
    QCOMPARE(run.fetched(false), names + QStringList{kOwnName});
    for (const QString &name : std::as_const(names))
        QCOMPARE(readFile(gamePath(name)), readFile(m_served + name));
    QCOMPARE(readFile(gamePath(kOwnName)), QByteArray("old image"));
    QCOMPARE(readFile(gamePath(kOwnName) + ".part"), image);
    QVERIFY(!run.checked().contains(QStringLiteral("lib/later.dll")));
    QVERIFY(run.stdoutLines.contains(QStringLiteral("DEBUG: Imi fac update")));
    QVERIFY(selfUpdate.load());
    QCOMPARE(run.closeRequests, 1);
    QCOMPARE(run.enabled, 0);
}


// Once every file is read, and before its first transfer, the verification's
// summary says what the repair will fetch; standard error (and so the log
// file) names each file with what differs; the log's last line says what it
// fetched.
void TestFilePasses::verificationTellsWhatItRepairs()
{
    const QString packName = QStringLiteral("pack/big.epk");
    const QByteArray pack = patternBytes(1'500'000, 7);
    install(packName, pack);
    QByteArray damaged = pack;
    damaged[700'000] = char(damaged[700'000] ^ 0x20);
    QVERIFY(writeFile(gamePath(packName), damaged));
    serve(QStringLiteral("lib/a.dll"), "new a");
    QVERIFY(writeFile(gamePath(QStringLiteral("lib/a.dll")), "old a"));
    install(QStringLiteral("lib/b.dll"), "b");
    setFiles(entryLine(packName, pack) + entryLine(QStringLiteral("lib/a.dll"), "new a")
             + entryLine(QStringLiteral("lib/b.dll"), "b"));

    std::unique_ptr<QSignalSpy> summary;
    StdoutCapture err(std::cerr);
    const RunResult run = runOnce(
        [&](Downloader &worker) { summary = std::make_unique<QSignalSpy>(&worker, &Downloader::updateSummary); },
        RunMode::Verify);
    QVERIFY(run.ended);
    QCOMPARE(run.fetched(false), QStringList{QStringLiteral("lib/a.dll")});
    QCOMPARE(run.fetched(true), QStringList{packName});
    QCOMPARE(readFile(gamePath(packName)), pack);
    QCOMPARE(run.log.last(), QStringLiteral("Reparat: 2 fisiere, 1.5 MB descarcate"));

    const QStringList lines = signalTexts(*summary);
    const QString plan = QStringLiteral(" · De reparat: 2 fisiere, 1.5 MB");
    const auto verifiedAll = [&](const QString &line) {
        return line.startsWith(QStringLiteral("Verificare completa · 3 / 3 fisiere · 1.5 MB / 1.5 MB"))
            && line.endsWith(plan);
    };
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), verifiedAll), qPrintable(lines.join(u'\n')));
    QVERIFY2(lines.contains(QStringLiteral("Verificare fisiere · 0 / 3 fisiere") + plan), qPrintable(lines.join(u'\n')));

    QStringList told;
    for (const QString &line : err.lines()) {
        if (line.startsWith(QStringLiteral("verification: ")))
            told << line;
    }
    QCOMPARE(told, QStringList({
        QStringLiteral("verification: %1 differs from the list (digest %2, listed %3); it is fetched again")
            .arg(packName, md5Hex(damaged), md5Hex(pack)),
        QStringLiteral("verification: lib/a.dll differs from the list (digest %1, listed %2); it is fetched again")
            .arg(md5Hex("old a"), md5Hex("new a"))}));
}

// The digests the readers hand over are md5sum's, whichever reader read which
// file in whichever order; an entry left out is not read.
void TestFilePasses::digestsReadAhead_data()
{
    QTest::addColumn<DigestOrder>("order");
    QTest::addColumn<int>("readers");
    QTest::newRow("ahead of the pass, one reader") << DigestOrder::AheadOfThePass << 1;
    QTest::newRow("ahead of the pass, four readers") << DigestOrder::AheadOfThePass << 4;
    QTest::newRow("largest first, four readers") << DigestOrder::LargestFirst << 4;
}

void TestFilePasses::digestsReadAhead()
{
    QFETCH(DigestOrder, order);
    QFETCH(int, readers);
    // Sizes across the readers' 1 MiB blocks, an empty file, a missing one and a folder.
    const QList<qsizetype> sizes{3 * (1 << 20) + 17, 0, 5000, (1 << 20), (1 << 20) + 1, 12, 2 * (1 << 20)};
    std::vector<QString> paths;
    qint64 total = 0;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        paths.push_back(gamePath(QStringLiteral("read/%1.bin").arg(i)));
        QVERIFY(writeFile(paths.back(), patternBytes(sizes[i], int(i))));
        total += sizes[i];
    }
    paths.push_back(gamePath(QStringLiteral("read/missing.bin")));
    QVERIFY(QDir().mkpath(gamePath(QStringLiteral("read/folder.bin"))));
    paths.push_back(gamePath(QStringLiteral("read/folder.bin")));
    paths.push_back(QString());  // the pass reads this one itself

    // Every other file is read for its SHA-256 too, in the same read.
    std::vector<bool> withSha256;
    for (size_t index = 0; index < paths.size(); ++index)
        withSha256.push_back(index % 2 == 1);
    DigestAhead digests(paths, order, readers, 64, withSha256);
    QCOMPARE(digests.fileCount(), int(paths.size()) - 1);
    QCOMPARE(digests.totalBytes(), total);
    QVERIFY(!digests.covers(int(paths.size()) - 1));
    for (int index = int(paths.size()) - 2; index >= 0; --index)  // against the order of reading
        QCOMPARE(digests.take(index), fileDigests(paths[size_t(index)], withSha256[size_t(index)]));
    QVERIFY(!digests.take(1)->sha256->isEmpty());
    QVERIFY(!digests.take(2)->sha256);
    QVERIFY(digests.waitForAll(std::chrono::milliseconds(0)));
    QCOMPARE(digests.filesDone(), digests.fileCount());
    QCOMPARE(digests.bytesDone(), total);
}

// Ahead of the pass, the readers stop a window beyond the last digest taken.
void TestFilePasses::digestsWaitForThePass()
{
    std::vector<QString> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(gamePath(QStringLiteral("ahead/%1.bin").arg(i)));
        QVERIFY(writeFile(paths.back(), patternBytes(100, i)));
    }
    DigestAhead digests(paths, DigestOrder::AheadOfThePass, 4, 3);
    QTRY_COMPARE(digests.filesDone(), 3);
    QVERIFY(!digests.waitForAll(std::chrono::milliseconds(200)));
    QCOMPARE(digests.filesDone(), 3);
    QCOMPARE(digests.take(5)->md5, md5sum(paths[5]));
    QTRY_COMPARE(digests.filesDone(), 9);
    QVERIFY(!digests.waitForAll(std::chrono::milliseconds(200)));
    QCOMPARE(digests.filesDone(), 9);
    QCOMPARE(digests.take(11)->md5, md5sum(paths[11]));
    QVERIFY(digests.waitForAll(std::chrono::milliseconds(10000)));
}

PATCHER_TEST_MAIN(TestFilePasses)
#include "tst_filepasses.moc"
