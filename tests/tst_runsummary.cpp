// The run report: the summary's line (readable units, the rate over the last
// seconds, the time left), the summary a run keeps from its phases, and the
// progress of a transfer as the window's bar and status line show it.

#include "downloader.h"
#include "loopbackserver.h"
#include "progressgate.h"
#include "runreport.h"
#include "runsummary.h"
#include "testfiles.h"
#include "testmain.h"
#include "testzip.h"
#include "threadend.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <limits>
#include <memory>

Q_DECLARE_METATYPE(RunPhase)

class RunSummaryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void readableBytes_data();
    void readableBytes();
    void readableTimeLeft_data();
    void readableTimeLeft();
    void retryNotice_data();
    void retryNotice();
    void failureCause_data();
    void failureCause();
    void failureCauseReplacesTheRetryNotice();
    void summaryText_data();
    void summaryText();
    void rateOverTheLastSeconds();
    void rateFallsWhenBytesStop();
    void resumedTransferCountsBytesOnDisk();
    void packsAddUpAcrossFiles();
    void checkPassShowsOnlyTheFileAtHand();
    void filesInFlightAddUp();
    void noticeStaysUntilNewBytes();
    void linesAreThrottled();
    void stopMarksAnUnfinishedRun();
    void repairPlanText_data();
    void repairPlanText();
    void verificationShowsItsPaceFromTheFirstSecond();
    void repairPlanStaysUntilItsFirstBytes();
    // Progress as the run reports it: the window's bar and status line.
    void progressWithoutTotalReportsNothing();
    void progressReportsPercentAndBytes();
    void absurdProgressFigures_data();
    void absurdProgressFigures();

    // How often a transfer's reports reach the window.
    void progressGate_data();
    void progressGate();
    void inFlightFigures_data();
    void inFlightFigures();
    void barAndStatusAddUpTheTransfersInFlight();
    void workerReportsEachPhase_data();
    void workerReportsEachPhase();
};

void RunSummaryTest::readableBytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << "0 B";
    QTest::newRow("below a kilobyte") << qint64(999) << "999 B";
    QTest::newRow("one kilobyte") << qint64(1000) << "1.0 kB";
    QTest::newRow("one decimal below ten") << qint64(4'340'000) << "4.3 MB";
    QTest::newRow("whole from ten") << qint64(812'400'000) << "812 MB";
    QTest::newRow("rounds up into ten") << qint64(9'960'000) << "10 MB";
    QTest::newRow("rounds up into the next unit") << qint64(999'600) << "1.0 MB";
    QTest::newRow("gigabytes") << qint64(2'147'483'648) << "2.1 GB";
    QTest::newRow("terabytes") << qint64(3'000'000'000'000) << "3.0 TB";
    QTest::newRow("negative reads as nothing") << qint64(-5) << "0 B";
}

void RunSummaryTest::readableBytes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(::readableBytes(bytes), text);
}

void RunSummaryTest::readableTimeLeft_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("under a second") << qint64(0) << "~1 s";
    QTest::newRow("seconds") << qint64(45) << "~45 s";
    QTest::newRow("one minute") << qint64(60) << "~1 min";
    QTest::newRow("minutes rounded up") << qint64(301) << "~6 min";
    QTest::newRow("just under an hour") << qint64(3599) << "~1 h";
    QTest::newRow("hours and minutes") << qint64(4800) << "~1 h 20 min";
    QTest::newRow("whole hours") << qint64(7200) << "~2 h";
}

void RunSummaryTest::readableTimeLeft()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(::readableTimeLeft(seconds), text);
}

void RunSummaryTest::retryNotice_data()
{
    QTest::addColumn<QString>("announcement");
    QTest::addColumn<QString>("notice");
    QTest::newRow("a file's URL: its name")
        << "retrying http://127.0.0.1:80/client/lib/a%20b.dll in 3 s (try 2 of 3): 503 from server"
        << "retrying a%20b.dll in 3 s (try 2 of 3): 503 from server";
    QTest::newRow("the list at the server's root")
        << "retrying https://h/pl.txt in 1 s (try 2 of 3): transfer error 56: reset"
        << "retrying pl.txt in 1 s (try 2 of 3): transfer error 56: reset";
    QTest::newRow("a URL ending in a slash: as it is")
        << "retrying http://h/client/ in 1 s (try 2 of 3): 503 from server"
        << "retrying http://h/client/ in 1 s (try 2 of 3): 503 from server";
    QTest::newRow("another line: as it is") << "the game folder's volume cannot take it"
                                            << "the game folder's volume cannot take it";
}

void RunSummaryTest::retryNotice()
{
    QFETCH(QString, announcement);
    QFETCH(QString, notice);
    QCOMPARE(::retryNotice(announcement), notice);
}

void RunSummaryTest::failureCause_data()
{
    QTest::addColumn<FailedStep>("step");
    QTest::addColumn<FailureKind>("kind");
    QTest::addColumn<bool>("spaceRefused");
    QTest::addColumn<QString>("cause");
    const QString unreachable = QStringLiteral("serverul de actualizari nu raspunde");
    const QString unknownKey = QStringLiteral("lista e semnata cu o cheie necunoscuta, descarcati launcherul nou");
    const QString badDigest = QStringLiteral("un fisier descarcat nu corespunde listei");
    const QString noSpace = QStringLiteral("nu este destul spatiu pe disc");
    const QString failed = QStringLiteral("descarcarea a esuat");
    QTest::newRow("list unreachable") << FailedStep::ListFetch << FailureKind::Other << false << unreachable;
    QTest::newRow("list signature refused")
        << FailedStep::ListSignature << FailureKind::Other << false
        << QStringLiteral("lista de fisiere nu are o semnatura valida");
    QTest::newRow("list signed by an unknown key") << FailedStep::ListSignature << FailureKind::UnknownKey << false
                                                   << unknownKey;
    QTest::newRow("list too old or expired")
        << FailedStep::ListSignature << FailureKind::StaleList << false
        << QStringLiteral("lista de fisiere e expirata sau prea veche, verificati data si ora calculatorului");
    QTest::newRow("file refused by its digest") << FailedStep::Pass << FailureKind::WrongDigest << false << badDigest;
    QTest::newRow("archive refused by its digest")
        << FailedStep::Archive << FailureKind::WrongDigest << false << badDigest;
    QTest::newRow("pass stopped by the volume") << FailedStep::Pass << FailureKind::Other << true << noSpace;
    QTest::newRow("archive stopped by the volume") << FailedStep::Archive << FailureKind::Other << true << noSpace;
    QTest::newRow("volume refusal before a bad digest")
        << FailedStep::Pass << FailureKind::WrongDigest << true << noSpace;
    const QString full = QStringLiteral("discul este plin");
    QTest::newRow("file write met a full volume") << FailedStep::Pass << FailureKind::VolumeFull << false << full;
    QTest::newRow("archive write met a full volume") << FailedStep::Archive << FailureKind::VolumeFull << false
                                                     << full;
    QTest::newRow("refusal before a full volume") << FailedStep::Pass << FailureKind::VolumeFull << true << noSpace;
    QTest::newRow("file transfer failed") << FailedStep::Pass << FailureKind::Other << false << failed;
    QTest::newRow("archive transfer failed") << FailedStep::Archive << FailureKind::Other << false << failed;
}

void RunSummaryTest::failureCause()
{
    QFETCH(FailedStep, step);
    QFETCH(FailureKind, kind);
    QFETCH(bool, spaceRefused);
    QFETCH(QString, cause);
    QCOMPARE(::failureCause(step, kind, spaceRefused), cause);
}

void RunSummaryTest::failureCauseReplacesTheRetryNotice()
{
    RunReport report;
    QSignalSpy summary(&report, &RunReport::updateSummary);
    report.phase(RunPhase::List);
    report.retryAnnounced(-1, QStringLiteral("retrying http://127.0.0.1:1/pl.txt in 3 s (try 3 of 3): transfer error 7"));
    report.listFailed();
    report.ended();
    QVERIFY(!summary.isEmpty());
    QCOMPARE(summary.last().at(0).toString(),
             QStringLiteral("Lista de fisiere · oprit · serverul de actualizari nu raspunde"));
}

void RunSummaryTest::summaryText_data()
{
    QTest::addColumn<RunPhase>("phase");
    QTest::addColumn<QString>("item");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("showsBytes");
    QTest::addColumn<qint64>("bytesDone");
    QTest::addColumn<qint64>("bytesTotal");
    QTest::addColumn<double>("rate");  // negative: not known yet
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("text");

    const QString none;
    QTest::newRow("list") << RunPhase::List << none << 0LL << 0LL << false << 0LL << 0LL << -1.0 << false << none
                          << "Lista de fisiere";
    QTest::newRow("archive download")
        << RunPhase::ArchiveDownload << "main.zip" << 0LL << 0LL << true << 812'000'000LL << 2'100'000'000LL
        << 4'300'000.0 << false << none << QStringLiteral("Descarcare main.zip · 812 MB / 2.1 GB · 4.3 MB/s · ~5 min");
    QTest::newRow("archive download, rate not known yet")
        << RunPhase::ArchiveDownload << "pack.zip" << 0LL << 0LL << true << 0LL << 2'100'000'000LL << -1.0 << false
        << none << QStringLiteral("Descarcare pack.zip · 0 B / 2.1 GB");
    QTest::newRow("archive download stalled: no time left")
        << RunPhase::ArchiveDownload << "main.zip" << 0LL << 0LL << true << 5'000LL << 9'000LL << 0.0 << false
        << none << QStringLiteral("Descarcare main.zip · 5.0 kB / 9.0 kB · 0 B/s");
    QTest::newRow("unpacking") << RunPhase::Unpack << "main.zip" << 120LL << 400LL << false << 0LL << 0LL << -1.0
                               << false << none << QStringLiteral("Dezarhivare main.zip · 120 / 400 fisiere");
    QTest::newRow("check, testing") << RunPhase::Check << none << 12LL << 3400LL << false << 0LL << 0LL << 1e6
                                    << false << none << QStringLiteral("Verificare fisiere · 12 / 3400 fisiere");
    QTest::newRow("check, fetching a file")
        << RunPhase::Check << none << 12LL << 3400LL << true << 3'200'000LL << 10'000'000LL << 1'100'000.0 << false
        << none << QStringLiteral("Verificare fisiere · 12 / 3400 fisiere · 3.2 MB / 10 MB · 1.1 MB/s · ~7 s");
    QTest::newRow("a transfer of unknown length")
        << RunPhase::Check << none << 1LL << 2LL << true << 3'200'000LL << 0LL << 1'000'000.0 << false << none
        << QStringLiteral("Verificare fisiere · 1 / 2 fisiere · 3.2 MB · 1.0 MB/s");
    QTest::newRow("verification")
        << RunPhase::Verify << none << 120LL << 2008LL << true << 1'200'000'000LL << 3'400'000'000LL << 650'000'000.0
        << false << none << QStringLiteral("Verificare completa · 120 / 2008 fisiere · 1.2 GB / 3.4 GB · 650 MB/s · ~4 s");
    QTest::newRow("packs") << RunPhase::Packs << none << 2LL << 5LL << true << 812'000'000LL << 2'100'000'000LL
                           << 4'300'000.0 << false << none
                           << QStringLiteral("Faza 2 · 2 / 5 pachete · 812 MB / 2.1 GB · 4.3 MB/s · ~5 min");
    QTest::newRow("no pack to fetch") << RunPhase::Packs << none << 0LL << 0LL << false << 0LL << 0LL << -1.0
                                      << false << none << "Faza 2";
    QTest::newRow("completed") << RunPhase::Done << none << 0LL << 0LL << false << 0LL << 0LL << -1.0 << false
                               << none << "Gata";
    QTest::newRow("stopped: no rate, no time")
        << RunPhase::Packs << none << 2LL << 5LL << true << 812'000'000LL << 2'100'000'000LL << 4'300'000.0 << true
        << none << QStringLiteral("Faza 2 · 2 / 5 pachete · 812 MB / 2.1 GB · oprit");
    QTest::newRow("notice last")
        << RunPhase::Packs << none << 1LL << 5LL << true << 0LL << 2'100'000'000LL << 0.0 << false
        << "reincercare in 3 s"
        << QStringLiteral("Faza 2 · 1 / 5 pachete · 0 B / 2.1 GB · 0 B/s · reincercare in 3 s");
}

void RunSummaryTest::summaryText()
{
    QFETCH(RunPhase, phase);
    QFETCH(QString, item);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(bool, showsBytes);
    QFETCH(qint64, bytesDone);
    QFETCH(qint64, bytesTotal);
    QFETCH(double, rate);
    QFETCH(bool, stopped);
    QFETCH(QString, notice);
    QFETCH(QString, text);
    const RunProgress progress{phase, item, done, total, showsBytes, bytesDone, bytesTotal, stopped, notice, {}, {}};
    QCOMPARE(::summaryText(progress, rate < 0 ? std::nullopt : std::optional<double>(rate)), text);
}

void RunSummaryTest::rateOverTheLastSeconds()
{
    TransferRate rate;
    rate.add(0, 0);
    QCOMPARE(rate.bytesPerSecond(200), std::nullopt);  // too little history
    // 1 MB/s for ten seconds, then 3 MB/s: after five more seconds only the
    // new pace is left in the window.
    for (qint64 ms = 100; ms <= 10'000; ms += 100)
        rate.add(ms, ms * 1000);
    QCOMPARE(*rate.bytesPerSecond(10'000), 1'000'000.0);
    for (qint64 ms = 10'100; ms <= 15'000; ms += 100)
        rate.add(ms, 10'000'000 + (ms - 10'000) * 3000);
    QCOMPARE(*rate.bytesPerSecond(15'000), 3'000'000.0);
}

void RunSummaryTest::rateFallsWhenBytesStop()
{
    TransferRate rate;
    for (qint64 ms = 0; ms <= 5'000; ms += 100)
        rate.add(ms, ms * 1000);
    QCOMPARE(*rate.bytesPerSecond(5'000), 1'000'000.0);
    // No report for a while: the rate is what came within the window.
    QCOMPARE(*rate.bytesPerSecond(7'500), 500'000.0);
    QCOMPARE(*rate.bytesPerSecond(20'000), 0.0);
}

void RunSummaryTest::resumedTransferCountsBytesOnDisk()
{
    // 600 of the archive's 1000 bytes are on disk: libcurl's total is the 400 left.
    RunSummary summary;
    summary.beginPhase(RunPhase::ArchiveDownload, QStringLiteral("main.zip"), 0, 1000);
    summary.transferProgress(0, 0, 400);
    QCOMPARE(summary.progress().bytesDone, 600);
    summary.transferProgress(1000, 100, 400);
    QCOMPARE(summary.progress().bytesDone, 700);
    QCOMPARE(summary.progress().bytesTotal, 1000);
}

void RunSummaryTest::packsAddUpAcrossFiles()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::Packs, {}, 2, 3000);
    summary.step();
    summary.beginFile(1000);
    summary.transferProgress(0, 1000, 1000);
    QCOMPARE(summary.progress().bytesDone, 1000);
    summary.step();
    summary.beginFile(2000);
    QCOMPARE(summary.progress().bytesDone, 1000);
    summary.transferProgress(100, 500, 2000);  // the next transfer starts again from 0
    QCOMPARE(summary.progress().bytesDone, 1500);
    QCOMPARE(summary.progress().done, 2);
    QCOMPARE(summary.text(100, true), QStringLiteral("Faza 2 · 2 / 2 pachete · 1.5 kB / 3.0 kB"));
}

void RunSummaryTest::checkPassShowsOnlyTheFileAtHand()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::Check, {}, 3);
    summary.step();
    summary.beginFile(4000);
    summary.transferProgress(0, 1000, 4000);
    QCOMPARE(summary.text(0, true), QStringLiteral("Verificare fisiere · 1 / 3 fisiere · 1.0 kB / 4.0 kB"));
    summary.transferProgress(10, 4000, 4000);
    summary.endFile(0);
    QCOMPARE(summary.text(20, true), QStringLiteral("Verificare fisiere · 1 / 3 fisiere · 4.0 kB / 4.0 kB"));
    summary.step();  // only tested: the fetched file's figures go
    QCOMPARE(summary.text(1000, true), QStringLiteral("Verificare fisiere · 2 / 3 fisiere"));
}

// Several files in flight: the check pass shows what they add up to, and an
// entry tested meanwhile hides nothing; the pack pass counts the finished ones
// into its total, and a slot's next file starts again from 0.
void RunSummaryTest::filesInFlightAddUp()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::Check, {}, 4);
    summary.step();
    summary.beginFile(4000, 0);
    summary.step();
    summary.beginFile(6000, 1);
    summary.transferProgress(0, 1000, 4000, 0);
    summary.transferProgress(0, 3000, 6000, 1);
    summary.step();  // tested while both arrive
    QCOMPARE(summary.text(0, true), QStringLiteral("Verificare fisiere · 3 / 4 fisiere · 4.0 kB / 10 kB"));
    summary.transferProgress(10, 4000, 4000, 0);
    summary.endFile(0);
    QCOMPARE(summary.text(20, true), QStringLiteral("Verificare fisiere · 3 / 4 fisiere · 3.0 kB / 6.0 kB"));

    summary.beginPhase(RunPhase::Packs, {}, 3, 6000);
    summary.beginFile(1000, 0);
    summary.beginFile(2000, 1);
    summary.transferProgress(100, 500, 1000, 0);
    summary.transferProgress(100, 1500, 2000, 1);
    QCOMPARE(summary.progress().bytesDone, 2000);
    summary.transferProgress(200, 1000, 1000, 0);
    summary.beginFile(3000, 0);  // slot 0's first pack is done
    QCOMPARE(summary.progress().bytesDone, 2500);
    summary.transferProgress(300, 100, 3000, 0);
    QCOMPARE(summary.progress().bytesDone, 2600);
    summary.endFile(1);
    QCOMPARE(summary.progress().bytesDone, 3100);
    QCOMPARE(summary.progress().bytesTotal, 6000);
}

void RunSummaryTest::noticeStaysUntilNewBytes()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::Packs, {}, 1, 1000);
    summary.step();
    summary.beginFile(1000);
    summary.transferProgress(0, 200, 1000);
    summary.setNotice(QStringLiteral("reincercare"));
    summary.transferProgress(100, 0, 1000);  // the retry's first report: nothing new yet
    QCOMPARE(summary.progress().notice, QStringLiteral("reincercare"));
    summary.transferProgress(200, 50, 1000);
    QVERIFY(summary.progress().notice.isEmpty());
    summary.setNotice(QStringLiteral("spatiu"));
    summary.beginPhase(RunPhase::Done);
    QVERIFY(summary.progress().notice.isEmpty());
}

void RunSummaryTest::linesAreThrottled()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::Check, {}, 100);
    QCOMPARE(summary.text(0, true), QStringLiteral("Verificare fisiere · 0 / 100 fisiere"));
    summary.step();
    QCOMPARE(summary.text(RunSummary::kIntervalMs - 1, false), std::nullopt);
    QCOMPARE(summary.text(RunSummary::kIntervalMs, false), QStringLiteral("Verificare fisiere · 1 / 100 fisiere"));
    QCOMPARE(summary.text(10 * RunSummary::kIntervalMs, false), std::nullopt);  // nothing new
    summary.step();
    QCOMPARE(summary.text(10 * RunSummary::kIntervalMs + 1, true),
             QStringLiteral("Verificare fisiere · 2 / 100 fisiere"));
}

void RunSummaryTest::stopMarksAnUnfinishedRun()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::List);
    summary.stop();
    QCOMPARE(summary.text(0, true), QStringLiteral("Lista de fisiere · oprit"));
    summary.beginPhase(RunPhase::Done);
    summary.stop();
    QCOMPARE(summary.text(1, true), QStringLiteral("Gata"));
}

void RunSummaryTest::repairPlanText_data()
{
    QTest::addColumn<qint64>("files");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing differs") << 0LL << 0LL << "Nimic de reparat";
    QTest::newRow("files and their bytes") << 3LL << 412'000'000LL << "De reparat: 3 fisiere, 412 MB";
    QTest::newRow("empty files only") << 2LL << 0LL << "De reparat: 2 fisiere, 0 B";
}

void RunSummaryTest::repairPlanText()
{
    QFETCH(qint64, files);
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(::repairPlanText(files, bytes), text);
}

// The verification's rate is its reading's, not the run's transfers', and it
// shows with the time left within the first second.
void RunSummaryTest::verificationShowsItsPaceFromTheFirstSecond()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::List);
    summary.transferProgress(0, 0, 0);
    summary.transferProgress(2000, 50'000'000, 0);  // a large list, fast
    summary.beginPhase(RunPhase::Verify, {}, 4, 4'000'000);
    summary.verifyProgress(3000, 0, 0);
    QCOMPARE(summary.text(3000, true), QStringLiteral("Verificare completa · 0 / 4 fisiere · 0 B / 4.0 MB"));
    for (qint64 ms = 100; ms <= 1000; ms += 100)
        summary.verifyProgress(3000 + ms, ms / 1000, ms * 1000);
    QCOMPARE(summary.text(4000, true),
             QStringLiteral("Verificare completa · 1 / 4 fisiere · 1.0 MB / 4.0 MB · 1.0 MB/s · ~3 s"));
    // A file that grew since it was counted does not take the figures past the total.
    summary.verifyProgress(4100, 4, 5'000'000);
    QCOMPARE(summary.progress().bytesDone, 4'000'000);
}

void RunSummaryTest::repairPlanStaysUntilItsFirstBytes()
{
    RunSummary summary;
    summary.beginPhase(RunPhase::Verify, {}, 10, 5000);
    summary.verifyProgress(0, 10, 5000);
    summary.planRepair(2, 1500);
    QCOMPARE(summary.text(0, true),
             QStringLiteral("Verificare completa · 10 / 10 fisiere · 5.0 kB / 5.0 kB · De reparat: 2 fisiere, 1.5 kB"));
    summary.beginPhase(RunPhase::Check, {}, 10);
    summary.step();
    QCOMPARE(summary.text(10, true), QStringLiteral("Verificare fisiere · 1 / 10 fisiere · De reparat: 2 fisiere, 1.5 kB"));
    summary.beginPhase(RunPhase::Packs, {}, 2, 1500);
    summary.step();
    summary.beginFile(1000);
    summary.transferProgress(20, 0, 1000);  // connected, nothing received yet
    QCOMPARE(summary.text(20, true),
             QStringLiteral("Faza 2 · 1 / 2 pachete · 0 B / 1.5 kB · De reparat: 2 fisiere, 1.5 kB"));
    summary.transferProgress(30, 10, 1000);
    QVERIFY(summary.progress().plan.isEmpty());

    // Nothing to repair: said until the run completes.
    summary.planRepair(0, 0);
    summary.beginPhase(RunPhase::Packs);
    QCOMPARE(summary.text(40, true), QStringLiteral("Faza 2 · Nimic de reparat"));
    summary.beginPhase(RunPhase::Done);
    QCOMPARE(summary.text(50, true), QStringLiteral("Gata"));
}

void RunSummaryTest::workerReportsEachPhase_data()
{
    QTest::addColumn<int>("fileStatus");  // what the server answers for the client file
    QTest::newRow("completed run") << 200;
    QTest::newRow("failed in the check pass") << 404;
}

void RunSummaryTest::workerReportsEachPhase()
{
    QFETCH(int, fileStatus);
    // A first install in small: the main archive, one client file, no pack.
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    for (const char *marker : {"pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk"})
        QVERIFY(writeFile(game.filePath(QString::fromLatin1(marker)), "marker"));
    const QByteArray mainZip = zipFileBytes(game.filePath(QStringLiteral("scratch.zip")),
                                            {{"BGM/xmas.mp3", patternBytes(3000)}, {"granny2.dll", "dll"},
                                             {"readme.txt", "text"}});
    QVERIFY(!mainZip.isEmpty());
    QVERIFY(QFile::remove(game.filePath(QStringLiteral("scratch.zip"))));
    const QByteArray client = patternBytes(5000, 1);

    LoopbackServer server;
    const QString url = server.start();
    server.setRoute("/main.zip", Route{200, mainZip});
    server.setRoute("/client/client.dll", Route{fileStatus, client});
    server.setRoute("/pl.txt", Route{200, "[Main]\nsize=" + QByteArray::number(mainZip.size()) + "\nhash="
                                              + md5Hex(mainZip).toLatin1() + "\ndownload=" + url.toUtf8()
                                              + "/main.zip\n[Pack]\n[Files]\nclient.dll = "
                                              + QByteArray::number(client.size()) + " " + md5Hex(client).toLatin1()
                                              + "\n"});

    Downloader worker(RunContext{url, game.path() + u'/', QStringLiteral("patcher.exe")});
    worker.listPublicKey.clear();
    QSignalSpy summary(&worker, &Downloader::updateSummary);
    ThreadEnd end(worker);
    worker.start();
    QVERIFY(end.wait(60000));

    QStringList lines;
    QStringList phases;
    for (const QList<QVariant> &arguments : std::as_const(summary)) {
        lines << arguments.at(0).toString();
        const QString phase = lines.last().section(QStringLiteral(" · "), 0, 0);
        if (phases.isEmpty() || phases.last() != phase)
            phases << phase;
    }
    const QString all = lines.join(u'\n');
    QVERIFY2(lines.contains(QStringLiteral("Descarcare main.zip · 0 B / ") + ::readableBytes(mainZip.size())),
             qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("Dezarhivare main.zip · 0 / 3 fisiere")), qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("Verificare fisiere · 0 / 1 fisiere")), qPrintable(all));
    if (fileStatus == 200) {
        QCOMPARE(phases, QStringList({"Lista de fisiere", "Descarcare main.zip", "Dezarhivare main.zip",
                                      "Verificare fisiere", "Faza 2", "Gata"}));
        QCOMPARE(lines.last(), QStringLiteral("Gata"));
    } else {
        QCOMPARE(phases, QStringList({"Lista de fisiere", "Descarcare main.zip", "Dezarhivare main.zip",
                                      "Verificare fisiere"}));
        QVERIFY2(lines.last().startsWith(QStringLiteral("Verificare fisiere · 1 / 1 fisiere")), qPrintable(all));
        // The missing file's cause, not the retries' notice before it.
        QVERIFY2(lines.last().endsWith(QStringLiteral(" · oprit · descarcarea a esuat")), qPrintable(all));
    }
}

// Progress as the run reports it: the window's bar and status line, from the
// reports of its transfers (the percent itself is progressPercent's, tested
// with the transfer rules).
void RunSummaryTest::progressWithoutTotalReportsNothing()
{
    RunReport report;
    QSignalSpy bar(&report, &RunReport::updateProgressBar);
    QSignalSpy status(&report, &RunReport::updateStatusBar);
    report.soloTransfer([] { return false; })->progress(0, 0);
    QCOMPARE(bar.size(), 0);
    QCOMPARE(status.size(), 0);
}

void RunSummaryTest::progressReportsPercentAndBytes()
{
    RunReport report;
    QSignalSpy bar(&report, &RunReport::updateProgressBar);
    QSignalSpy status(&report, &RunReport::updateStatusBar);
    bool stop = false;
    const std::unique_ptr<TransferSlot> slot = report.soloTransfer([&stop] { return stop; });
    slot->progress(1048576, 4194304);
    QVERIFY(!slot->stopRequested());
    QCOMPARE(bar.value(0).value(0).toInt(), 25);
    QCOMPARE(status.value(0).value(0).toString(), QStringLiteral("Descarcat: 1048576/4194304 bytes."));
    stop = true;
    QVERIFY(slot->stopRequested());
}

void RunSummaryTest::absurdProgressFigures_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("status");

    const qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("Content-Length 2^63 - 1") << max << qint64(1000) << 0
                                             << QStringLiteral("Descarcat: 1000/9223372036854775807 bytes.");
    QTest::newRow("both near 2^63") << max << max << 100
                                    << QStringLiteral("Descarcat: 9223372036854775807/9223372036854775807 bytes.");
    QTest::newRow("more received than announced") << qint64(10) << qint64(1000000000000000) << 100
                                                  << QStringLiteral("Descarcat: 1000000000000000/10 bytes.");
}

void RunSummaryTest::absurdProgressFigures()
{
    QFETCH(qint64, total);
    QFETCH(qint64, received);
    QFETCH(int, percent);
    QFETCH(QString, status);
    RunReport report;
    QSignalSpy bar(&report, &RunReport::updateProgressBar);
    QSignalSpy statusBar(&report, &RunReport::updateStatusBar);
    report.soloTransfer([] { return false; })->progress(received, total);
    QCOMPARE(bar.value(0).value(0).toInt(), percent);
    QCOMPARE(statusBar.value(0).value(0).toString(), status);
}

// How often a transfer's reports reach the window.
void RunSummaryTest::progressGate_data()
{
    // One transfer's reports as (ms, received, total) triples, and which pass.
    QTest::addColumn<QList<qint64>>("reports");
    QTest::addColumn<QString>("admitted");
    QTest::newRow("no total yet: nothing to show") << QList<qint64>{0, 0, 0, 10, 500, 0} << "..";
    QTest::newRow("first, then one per interval")
        << QList<qint64>{0, 100, 1000, 100, 200, 1000, 199, 300, 1000, 200, 400, 1000, 250, 500, 1000} << "Y..Y.";
    QTest::newRow("the end at once, inside the interval") << QList<qint64>{0, 100, 1000, 10, 1000, 1000} << "YY";
    QTest::newRow("the end once, however often reported")
        << QList<qint64>{0, 1000, 1000, 5, 1000, 1000, 600, 1000, 1000} << "Y..";
    QTest::newRow("same figures after the interval: nothing new") << QList<qint64>{0, 100, 1000, 900, 100, 1000}
                                                                   << "Y.";
}

void RunSummaryTest::progressGate()
{
    QFETCH(QList<qint64>, reports);
    QFETCH(QString, admitted);
    ProgressGate gate;
    QString seen;
    for (qsizetype i = 0; i + 2 < reports.size(); i += 3)
        seen += gate.admit(reports[i], reports[i + 1], reports[i + 2]) ? u'Y' : u'.';
    QCOMPARE(seen, admitted);
}

void RunSummaryTest::inFlightFigures_data()
{
    // The transfers in flight as (received, total) pairs.
    QTest::addColumn<QList<qint64>>("transfers");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    const qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("none in flight") << QList<qint64>{} << qint64(0) << qint64(0);
    QTest::newRow("one: its own figures") << QList<qint64>{100, 1000} << qint64(100) << qint64(1000);
    QTest::newRow("two add up") << QList<qint64>{45000, 45000, 45000, 54000} << qint64(90000) << qint64(99000);
    QTest::newRow("no total yet: left out") << QList<qint64>{500, 0, 100, 1000} << qint64(100) << qint64(1000);
    QTest::newRow("sums stop at the largest") << QList<qint64>{max, max, 1, max} << max << max;
}

void RunSummaryTest::inFlightFigures()
{
    QFETCH(QList<qint64>, transfers);
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    std::vector<TransferFigures> inFlight;
    for (qsizetype i = 0; i + 1 < transfers.size(); i += 2)
        inFlight.push_back({transfers[i], transfers[i + 1]});
    const TransferFigures all = ::inFlightFigures(inFlight);
    QCOMPARE(all.received, received);
    QCOMPARE(all.total, total);
}

// Two files in flight, the first one whole: the bar and the status line read
// what the summary reads, not the share of the file started last (83 %).
void RunSummaryTest::barAndStatusAddUpTheTransfersInFlight()
{
    RunReport report;
    QSignalSpy bar(&report, &RunReport::updateProgressBar);
    QSignalSpy status(&report, &RunReport::updateStatusBar);
    QSignalSpy summary(&report, &RunReport::updateSummary);
    const auto never = [] { return false; };
    report.phase(RunPhase::Check, {}, 2);
    report.step();
    const std::unique_ptr<TransferSlot> first = report.beginTransfer(0, 45000, never);
    report.step();
    const std::unique_ptr<TransferSlot> second = report.beginTransfer(1, 54000, never);
    first->progress(45000, 45000);
    second->progress(45000, 54000);
    QTest::qSleep(RunSummary::kIntervalMs);  // the summary's next line is due
    report.publish();
    QCOMPARE(bar.last().value(0).toInt(), 90);
    QCOMPARE(status.last().value(0).toString(), QStringLiteral("Descarcat: 90000/99000 bytes."));
    QVERIFY2(summary.last().value(0).toString().contains(QStringLiteral(" · 90 kB / 99 kB")),
             qPrintable(summary.last().value(0).toString()));

    // The first one leaves the figures; the last one's end reaches the window whole.
    report.endTransfer(0);
    second->progress(54000, 54000);
    QTest::qSleep(RunSummary::kIntervalMs);
    report.endTransfer(1);
    QCOMPARE(bar.last().value(0).toInt(), 100);
    QCOMPARE(status.last().value(0).toString(), QStringLiteral("Descarcat: 54000/54000 bytes."));
    QVERIFY2(summary.last().value(0).toString().contains(QStringLiteral(" · 54 kB / 54 kB")),
             qPrintable(summary.last().value(0).toString()));
}

PATCHER_TEST_MAIN(RunSummaryTest)
#include "tst_runsummary.moc"
