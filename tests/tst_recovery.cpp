// Recovery from a misbehaving update server: a body cut off, a body shorter
// than its Content-Length, 500, a redirect loop and a server that goes silent,
// for a client file (first pass), a pack ("FAZA 2") and the main archive over
// HTTP. Each run must end with its failure messages, leave nothing half
// written in place of a target, and the next run against a sound server must
// bring the game folder to the list.

#include "downloader.h"
#include "recoveryfixture.h"
#include "spytexts.h"
#include "stdoutcapture.h"
#include "testmain.h"
#include "threadend.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

using namespace recovery;

namespace {

enum class Fault {
    Dropped, ShortBody, ServerError, RedirectLoop, StallLimit, StallThenClose,
    // Answered 200 with something other than the listed bytes.
    ErrorPage, Truncated, Padded, Stale,
};

// Faults a transfer cannot see by itself; the list's length and digest show them.
bool isVerificationFault(Fault fault)
{
    return fault == Fault::ErrorPage || fault == Fault::Truncated || fault == Fault::Padded || fault == Fault::Stale;
}

Route faultyRoute(Fault fault, const QByteArray &target, const QByteArray &body)
{
    Route route{200, body};
    switch (fault) {
    case Fault::Dropped:
        route.dropAfter = body.size() / 3;
        break;
    case Fault::ShortBody:
        route.body = body.left(body.size() / 2);
        route.declaredLength = body.size();
        break;
    case Fault::ServerError:
        route = Route{500, "<html>internal error</html>"};
        break;
    case Fault::RedirectLoop:
        route = Route{302};
        route.headers.append({"Location", target});
        break;
    case Fault::StallLimit:
    case Fault::StallThenClose:
        route.stallAfter = body.size() / 4;
        break;
    case Fault::ErrorPage:
        route.body = "<html><body>502 Bad Gateway</body></html>";
        break;
    case Fault::Truncated:
        route.body = body.left(body.size() - 1);
        break;
    case Fault::Padded:
        route.body = body + "\n";
        break;
    case Fault::Stale:
        route.body = QByteArray(body.size(), 'z');
        break;
    }
    return route;
}

} // namespace

class RecoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failedTransferRecovers_data();
    void failedTransferRecovers();

private:
    QTemporaryDir m_scratch;
};

void RecoveryTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QVERIFY2(m_scratch.isValid(), qPrintable(m_scratch.errorString()));
}

void RecoveryTest::failedTransferRecovers_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<Fault>("fault");

    const QList<QPair<const char *, Target>> targets = {
        {"client file", Target::ClientFile}, {"pack", Target::Pack}, {"main archive", Target::MainArchive}};
    const QList<QPair<const char *, Fault>> faults = {
        {"connection dropped mid-body", Fault::Dropped},
        {"body shorter than Content-Length", Fault::ShortBody},
        {"500", Fault::ServerError},
        {"redirect loop", Fault::RedirectLoop},
        {"stall ended by the stall limit", Fault::StallLimit},
        {"stall ended by closing the window", Fault::StallThenClose},
        {"200 with an error page", Fault::ErrorPage},
        {"200 with one byte missing", Fault::Truncated},
        {"200 with one byte too many", Fault::Padded},
        {"200 with stale content", Fault::Stale},
    };
    for (const auto &[targetName, target] : targets) {
        for (const auto &[faultName, fault] : faults) {
            // An archive is bounded by its size, but not verified before it is
            // unpacked: only a body passing the size shows at its transfer.
            if (target == Target::MainArchive && isVerificationFault(fault) && fault != Fault::Padded)
                continue;
            QTest::addRow("%s: %s", targetName, faultName) << target << fault;
        }
    }
}

void RecoveryTest::failedTransferRecovers()
{
    QFETCH(Target, target);
    QFETCH(Fault, fault);

    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    const QString base = game.path() + QLatin1Char('/');
    QVERIFY(prepareGameFolder(base, target));

    Installation installation;
    installation.mainZip = zipOf(mainMembers(), m_scratch.filePath(QStringLiteral("main.zip")));
    QVERIFY(!installation.mainZip.isEmpty());
    LoopbackServer server;
    const RunContext context{server.start(), base, QStringLiteral("patcher")};
    serveAll(server, installation);
    server.setRoute(serverPath(target), faultyRoute(fault, serverPath(target), installation.body(target)));

    {
        StdoutCapture out;
        Downloader worker(context);
        // Only closing the window may end the silent transfer in that row.
        worker.transferOptions.stallSeconds = fault == Fault::StallThenClose ? 600 : 2;
        QSignalSpy log(&worker, &Downloader::updateText);
        QSignalSpy status(&worker, &Downloader::updateStatusBar);
        QSignalSpy enabled(&worker, &Downloader::enableButoane);
        ThreadEnd end(worker);
        worker.start();
        if (fault == Fault::StallThenClose) {
            // The transfer is running once the server logged it and bytes arrived.
            QTRY_VERIFY_WITH_TIMEOUT(!server.requestsFor(serverPath(target)).isEmpty()
                                         && QFileInfo(writtenPath(base, target)).size() > 0, 20000);
            worker.forceTerminate = true;  // what the window's close does
            // libcurl reports progress about once a second while nothing arrives.
            QVERIFY2(end.wait(5000), "closing did not end a stalled transfer");
        } else {
            QVERIFY(end.wait(60000));
        }

        const bool isArchive = target == Target::MainArchive;
        const QString logError = isArchive ? QStringLiteral("EROARE: Nu se poate descarca main.zip")
                                           : QStringLiteral("EROARE: Eroare la descarcare");
        const QString statusError = isArchive ? QStringLiteral("Descarcare main.zip... EROARE")
                                              : QStringLiteral("EROARE: Eroare la descaracare fisiere");
        QCOMPARE(signalTexts(log).constLast(), logError);
        QCOMPARE(signalTexts(status).constLast(), statusError);
        QCOMPARE(enabled.count(), 0);
        if (isVerificationFault(fault) && !isArchive) {
            QVERIFY(out.lines().contains(QStringLiteral("DEBUG: Problema la download")));
            QVERIFY(!QFileInfo::exists(writtenPath(base, target)) || QFileInfo(writtenPath(base, target)).size() == 0);
        }
    }
    QCOMPARE(halfWrittenTarget(base, target), QString());
    // A failed archive download keeps the bytes that arrived, for the next start to resume after.
    const qint64 kept = QFileInfo(base + QStringLiteral("main.zip")).size();
    if (target == Target::MainArchive) {
        const bool bytesArrived = fault != Fault::ServerError && fault != Fault::RedirectLoop;
        QCOMPARE(kept > 0, bytesArrived);
        QCOMPARE(readFile(base + QStringLiteral("main.zip")), installation.mainZip.left(kept));
    }

    // The server mends; the next start converges.
    serveAll(server, installation);
    server.clearRequests();
    Downloader worker(context);
    QSignalSpy log(&worker, &Downloader::updateText);
    QSignalSpy enabled(&worker, &Downloader::enableButoane);
    ThreadEnd mendedEnd(worker);
    worker.start();
    QVERIFY(mendedEnd.wait(60000));
    QCOMPARE(signalTexts(log).constLast(), QStringLiteral("Descarcare FINALIZATA"));
    QCOMPARE(enabled.count(), 1);
    QCOMPARE(convergenceProblems(base, installation), QStringList());
    if (target == Target::MainArchive) {
        const QList<RecordedRequest> resumed = server.requestsFor(serverPath(target));
        QCOMPARE(resumed.size(), 1);
        QCOMPARE(resumed.first().headers.value("range"),
                 kept > 0 ? "bytes=" + QByteArray::number(kept) + "-" : QByteArray());
    }
}

PATCHER_TEST_MAIN(RecoveryTest)
#include "tst_recovery.moc"
