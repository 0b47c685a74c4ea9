// Delta fetches in whole update runs against a loopback server: a changed pack
// rebuilt from the old copy with a fraction of its bytes on the wire, a
// control file made by zsyncmake used as it is, and every way a delta cannot
// be trusted or served ending in the ordinary whole download; a killed run
// converging on the next one.
#include "controlfile.h"
#include "downloader.h"
#include "loopbackserver.h"
#include "stdoutcapture.h"
#include "state.h"
#include "testfiles.h"
#include "workerrun.h"

#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString kPack = QStringLiteral("pack/big.epk");
const QString kLibrary = QStringLiteral("lib/big.dll");
constexpr qsizetype kOldSize = 3 * 1024 * 1024 + 123;

QByteArray oldBytes() { return patternBytes(kOldSize, 11); }

// The new version: a region changed, bytes inserted off the block grid, a
// region removed.
QByteArray newBytes()
{
    const QByteArray fresh = patternBytes(70000, 12);
    return oldBytes().replace(2000000, 30000, fresh.left(30000)).insert(1000001, fresh.mid(30000, 4321))
        .remove(300007, 20000);
}

QByteArray controlFor(const QByteArray &bytes)
{
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    ControlFile control = makeControlFile(in, bytes.size());
    control.filename = "big";
    control.urls = {"big"};
    return writeControlFile(control);
}

// The content bytes a Range header asks for ("bytes=a-b,c-d").
qint64 rangeBytes(const QByteArray &range)
{
    qint64 total = 0;
    for (const QByteArray &oneRange : range.mid(6).split(',')) {
        const QList<QByteArray> ends = oneRange.split('-');
        total += ends.value(1).toLongLong() - ends.value(0).toLongLong() + 1;
    }
    return total;
}

// The bytes from the first range's start to the last range's end.
qint64 spanBytes(const QByteArray &range)
{
    const QList<QByteArray> ranges = range.mid(6).split(',');
    return ranges.last().split('-').value(1).toLongLong() - ranges.first().split('-').value(0).toLongLong() + 1;
}

// A file of the new one's length that differs from it only where the new one
// changed: a control file made from it finds that region in the old copy.
QByteArray staleBytes()
{
    return newBytes().replace(2000000 + 4321 - 20000, 30000, oldBytes().mid(2000000, 30000));
}

// WithSha256: listed with the SHA-256s of the file and its control file;
// WrongSha256: the control file listed with its MD5 and another SHA-256.
enum class Served {
    Ours, Zsyncmake, Tampered, OtherLength, Truncated, Missing, OtherContent, ListedTooLarge, WithSha256, WrongSha256
};

} // namespace

Q_DECLARE_METATYPE(Served)

class TestDeltaFetch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fetchesDelta_data();
    void fetchesDelta();
    void boundedRangeAnswer_data();
    void boundedRangeAnswer();
    void closeDuringDeltaStopsTheRun();
    void killedDeltaConverges();

private:
    // The server's tree and list for newBytes() under name, with the control file
    // as the row wants it; the game folder holds local.
    void prepare(const QString &name, const QByteArray &local, Served served);
    QByteArray zsyncmakeControl(const QByteArray &bytes);
    RunContext context() const { return {m_baseUrl, m_game, QStringLiteral("patcher.exe")}; }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<LoopbackServer> m_http;
    QString m_baseUrl;
    QString m_game;    // ends in "/"
    QString m_served;  // ends in "/"
};

void TestDeltaFetch::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_root->isValid(), qPrintable(m_root->errorString()));
    m_game = m_root->filePath(QStringLiteral("game")) + u'/';
    m_served = m_root->filePath(QStringLiteral("served")) + u'/';
    QVERIFY(writeArchiveMarkers(m_game));
    m_http = std::make_unique<LoopbackServer>();
    m_http->serveFolder("/client/", m_served);
    m_baseUrl = m_http->start();
    QVERIFY(!m_baseUrl.isEmpty());
    remoteMD5s = initialRemoteMD5s();
}

void TestDeltaFetch::cleanup()
{
    m_http.reset();
    m_root.reset();
}

QByteArray TestDeltaFetch::zsyncmakeControl(const QByteArray &bytes)
{
    const QString zsyncmake = QStandardPaths::findExecutable(QStringLiteral("zsyncmake"));
    if (zsyncmake.isEmpty() || !writeFile(m_root->filePath(QStringLiteral("made/big")), bytes))
        return {};
    QProcess make;
    make.setWorkingDirectory(m_root->filePath(QStringLiteral("made")));
    make.start(zsyncmake, {"-u", "big", "-o", "big.zsync", "big"});
    if (!make.waitForFinished(30000) || make.exitCode() != 0)
        return {};
    return readFile(m_root->filePath(QStringLiteral("made/big.zsync")));
}

void TestDeltaFetch::prepare(const QString &name, const QByteArray &local, Served served)
{
    const QByteArray wanted = newBytes();
    QVERIFY(writeFile(m_served + name, wanted));
    QVERIFY(writeFile(m_game + name, local));
    QByteArray control = served == Served::Zsyncmake      ? zsyncmakeControl(wanted)
                         : served == Served::OtherContent ? controlFor(staleBytes())
                                                          : controlFor(wanted);
    QVERIFY2(!control.isEmpty(), "zsyncmake is not installed (scripts/install-deps.sh installs zsync)");
    const QByteArray listedControl = control;
    if (served == Served::Tampered)
        control[control.size() - 5] = char(control[control.size() - 5] ^ 0x40);
    if (served == Served::OtherLength)
        control.replace("Length: " + QByteArray::number(wanted.size()),
                        "Length: " + QByteArray::number(wanted.size() - 1));
    if (served == Served::Truncated)
        control.chop(7);
    if (served != Served::Missing)
        QVERIFY(writeFile(m_served + name + QStringLiteral(".zsync"), control));

    Route list;
    list.body = "[Main]\nsize = 10\nhash = 00000000000000000000000000000000\ndownload = http://127.0.0.1:9/main.zip\n"
                "[Pack]\nsize = 10\nhash = 00000000000000000000000000000000\ndownload = http://127.0.0.1:9/pack.zip\n"
                "[Files]\n";
    if (served == Served::WithSha256 || served == Served::WrongSha256) {
        const QByteArray controlSha256 =
            served == Served::WrongSha256 ? QByteArray(64, 'e') : sha256Hex(control).toLatin1();
        list.body += entryLine(name, wanted, sha256Hex(wanted).toLatin1()) + "[Delta]\n"
                   + entryLine(name, control, controlSha256);
    } else {
        list.body += entryLine(name, wanted) + "[Delta]\n"
                   + entryLine(name, served == Served::Tampered || served == Served::Truncated ? listedControl : control);
    }
    if (served == Served::ListedTooLarge)
        list.body.replace(QByteArray::number(control.size()) + ' ', "67108865 ");
    m_http->setRoute("/pl.txt", list);
}

void TestDeltaFetch::fetchesDelta_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<Served>("served");
    QTest::addColumn<bool>("rangeHonoured");
    QTest::addColumn<bool>("rangesAsOneSpan");
    QTest::addColumn<bool>("delta");  // rebuilt from ranges, no whole download

    const QByteArray old = oldBytes();
    QTest::newRow("pack with changed, inserted and removed regions")
        << kPack << old << Served::Ours << true << false << true;
    QTest::newRow("file of the first pass") << kLibrary << old << Served::Ours << true << false << true;
    QTest::newRow("control file made by zsyncmake") << kPack << old << Served::Zsyncmake << true << false << true;
    QTest::newRow("ranges answered as one span") << kPack << old << Served::Ours << true << true << true;
    QTest::newRow("tampered control file") << kPack << old << Served::Tampered << true << false << false;
    QTest::newRow("control file naming another length")
        << kPack << old << Served::OtherLength << true << false << false;
    QTest::newRow("control file cut short, as listed")
        << kPack << old << Served::Truncated << true << false << false;
    QTest::newRow("control file of other content, as listed")
        << kPack << old << Served::OtherContent << true << false << false;
    QTest::newRow("control file listed beyond 64 MiB")
        << kPack << old << Served::ListedTooLarge << true << false << false;
    QTest::newRow("listed with SHA-256s") << kPack << old << Served::WithSha256 << true << false << true;
    QTest::newRow("control file of the listed MD5, not the listed SHA-256")
        << kPack << old << Served::WrongSha256 << true << false << false;
    QTest::newRow("control file missing") << kPack << old << Served::Missing << true << false << false;
    QTest::newRow("server ignoring Range") << kPack << old << Served::Ours << false << false << false;
    QTest::newRow("local copy with nothing in common")
        << kPack << patternBytes(old.size(), 13) << Served::Ours << true << false << false;
}

void TestDeltaFetch::fetchesDelta()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, local);
    QFETCH(Served, served);
    QFETCH(bool, rangeHonoured);
    QFETCH(bool, rangesAsOneSpan);
    QFETCH(bool, delta);
    prepare(name, local, served);
    if (QTest::currentTestFailed())
        return;
    const QByteArray wanted = newBytes();
    const QByteArray target = "/client/" + name.toUtf8();
    Route file(200, wanted);
    file.honourRange = rangeHonoured;
    file.rangesAsOneSpan = rangesAsOneSpan;
    m_http->setRoute(target, file);

    const RecordedRun run = runDownloader(context());
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(readFile(m_game + name), wanted);
    QVERIFY(!QFile::exists(m_game + name + QStringLiteral(".part")));
    QCOMPARE(run.log.count(QStringLiteral("Descarca: ") + name), 1);

    const QList<RecordedRequest> requests = m_http->requestsFor(target);
    // One listed beyond any sensible size is not even asked for.
    QCOMPARE(m_http->requestsFor(target + ".zsync").size(), served == Served::ListedTooLarge ? 0 : 1);
    qint64 rangeTotal = 0;
    bool wholeFetched = false;
    for (const RecordedRequest &request : requests) {
        if (request.headers.contains("range"))
            rangeTotal += rangeBytes(request.headers.value("range"));
        else
            wholeFetched = true;
    }
    QCOMPARE(wholeFetched, !delta);
    if (!delta)
        return;
    // A fraction on the wire: the changed regions, rounded out to blocks, and
    // the control file; the progress figures count the ranges' bytes.
    QVERIFY2(rangeTotal > 0 && rangeTotal < 100 * 1024, qPrintable(QString::number(rangeTotal)));
    QCOMPARE(requests.size(), 1);
    QVERIFY2(m_http->bytesSent() < wanted.size() / 5 || rangesAsOneSpan, qPrintable(QString::number(m_http->bytesSent())));
    QCOMPARE(run.status.last(), QStringLiteral("Descarcare FINALIZATA"));
    const QString lastProgress = *std::find_if(run.status.crbegin(), run.status.crend(), [](const QString &s) {
        return s.startsWith(QStringLiteral("Descarcat: "));
    });
    // A server that joins the ranges sends the gaps between them too.
    const qint64 received = rangesAsOneSpan ? spanBytes(requests.first().headers.value("range")) : rangeTotal;
    QCOMPARE(lastProgress, QStringLiteral("Descarcat: %1/%1 bytes.").arg(received));
}

void TestDeltaFetch::boundedRangeAnswer_data()
{
    QTest::addColumn<qint64>("epilogueBytes");  // -1: without end
    QTest::addColumn<qint64>("epilogueChunk");
    QTest::addColumn<int>("epilogueDelayMs");
    QTest::addColumn<QString>("abandonedFor");  // empty: the delta is used
    QTest::newRow("short epilogue, then the end") << qint64(600) << qint64(200) << 100 << QString();
    QTest::newRow("endless epilogue at 2 KiB/s")
        << qint64(-1) << qint64(512) << 250 << QStringLiteral("the ranges' answer passed the");
    QTest::newRow("epilogue past the bound at once")
        << qint64(1 << 20) << qint64(1 << 20) << 10 << QStringLiteral("the ranges' answer passed the");
    QTest::newRow("silence after the closing delimiter")
        << qint64(-1) << qint64(0) << 100 << QStringLiteral("too slow");
}

// A multipart answer that goes on after its closing delimiter: a short
// epilogue is read and the delta used; one past what the ranges need, or
// silence for the slow-retrieval window, abandons the delta, and the file
// comes whole, one line on standard error saying why.
void TestDeltaFetch::boundedRangeAnswer()
{
    QFETCH(qint64, epilogueBytes);
    QFETCH(qint64, epilogueChunk);
    QFETCH(int, epilogueDelayMs);
    QFETCH(QString, abandonedFor);
    prepare(kPack, oldBytes(), Served::Ours);
    if (QTest::currentTestFailed())
        return;
    const QByteArray wanted = newBytes();
    const QByteArray target = "/client/" + kPack.toUtf8();
    Route file(200, wanted);
    file.epilogueBytes = epilogueBytes;
    file.epilogueChunk = epilogueChunk;
    file.epilogueDelayMs = epilogueDelayMs;
    m_http->setRoute(target, file);

    StdoutCapture err(std::cerr);
    const RecordedRun run = runDownloader(context(), [](Downloader &worker) {
        worker.transferOptions.stallSeconds = 2;
    });
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 1);
    QCOMPARE(readFile(m_game + kPack), wanted);
    QVERIFY(!QFile::exists(m_game + kPack + QStringLiteral(".part")));
    const QList<RecordedRequest> requests = m_http->requestsFor(target);
    QVERIFY(!requests.isEmpty());
    QVERIFY(requests.first().headers.contains("range"));
    const QStringList notUsed =
        err.lines().filter(QStringLiteral("delta fetch of %1 not used").arg(kPack));
    if (abandonedFor.isEmpty()) {
        QCOMPARE(requests.size(), 1);
        QVERIFY2(notUsed.isEmpty(), qPrintable(notUsed.join(u'\n')));
    } else {
        // The whole file, or its continuation after what the delta had rebuilt in order.
        QCOMPARE(requests.size(), 2);
        static const QRegularExpression wholeOrRest(QStringLiteral("^(bytes=\\d+-)?$"));
        const QString range = QString::fromLatin1(requests.last().headers.value("range"));
        QVERIFY2(wholeOrRest.match(range).hasMatch(), qPrintable(range));
        QCOMPARE(notUsed.size(), 1);
        QVERIFY2(notUsed.first().contains(abandonedFor), qPrintable(notUsed.first()));
    }
}

// The window closed while the ranges arrive: the run stops there, as it does
// during any transfer, without turning to the whole file; the old copy stays.
void TestDeltaFetch::closeDuringDeltaStopsTheRun()
{
    prepare(kPack, oldBytes(), Served::Ours);
    if (QTest::currentTestFailed())
        return;
    const QByteArray target = "/client/" + kPack.toUtf8();
    Route slow(200, newBytes());
    slow.chunkSize = 1024;
    slow.chunkDelayMs = 100;
    m_http->setRoute(target, slow);

    const RecordedRun run = runDownloader(context(), [](Downloader &worker) {
        // On the worker's own thread, once the first bytes of the ranges arrived.
        QObject::connect(&worker, &Downloader::updateStatusBar, &worker, [&worker](const QString &text) {
            if (text.startsWith(QStringLiteral("Descarcat: ")) && !text.startsWith(QStringLiteral("Descarcat: 0/")))
                worker.forceTerminate = true;
        }, Qt::DirectConnection);
    });
    QVERIFY(run.ended);
    QCOMPARE(run.enabled, 0);
    QVERIFY(run.log.contains(QStringLiteral("EROARE: Eroare la descarcare")));
    QCOMPARE(readFile(m_game + kPack), oldBytes());
    const QList<RecordedRequest> requests = m_http->requestsFor(target);
    QCOMPARE(requests.size(), 1);
    QVERIFY(requests.first().headers.contains("range"));
}

// Killed while the ranges arrive: the old copy is untouched, and the next run
// (the pack pass fetches a pack whose partial file exists) rebuilds it.
void TestDeltaFetch::killedDeltaConverges()
{
    prepare(kPack, oldBytes(), Served::Ours);
    if (QTest::currentTestFailed())
        return;
    const QByteArray wanted = newBytes();
    const QByteArray target = "/client/" + kPack.toUtf8();
    Route slow(200, wanted);
    slow.chunkSize = 2048;
    slow.chunkDelayMs = 100;
    m_http->setRoute(target, slow);

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(UPDATE_RUNNER), {m_game, m_baseUrl});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    const QString partial = m_game + kPack + QStringLiteral(".part");
    QTRY_VERIFY_WITH_TIMEOUT(!m_http->requestsFor(target).isEmpty() && QFileInfo(partial).size() > 0, 30000);
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(readFile(m_game + kPack), oldBytes());

    m_http->setRoute(target, Route(200, wanted));
    m_http->clearRequests();
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(UPDATE_RUNNER), {m_game, m_baseUrl});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(readFile(m_game + kPack), wanted);
    QVERIFY(!QFile::exists(partial));
    const QList<RecordedRequest> requests = m_http->requestsFor(target);
    QCOMPARE(requests.size(), 1);
    QVERIFY(requests.first().headers.contains("range"));
}

QTEST_GUILESS_MAIN(TestDeltaFetch)
#include "tst_deltafetch.moc"
