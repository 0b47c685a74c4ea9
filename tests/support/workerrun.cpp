#include "workerrun.h"

#include "downloader.h"
#include "spytexts.h"
#include "stdoutcapture.h"
#include "threadend.h"

#include <QSignalSpy>

RecordedRun runDownloader(const RunContext &context, const std::function<void(Downloader &)> &prepare, int timeoutMs)
{
    Downloader worker(context);
    if (prepare)
        prepare(worker);
    return runDownloader(worker, timeoutMs);
}

RecordedRun runDownloader(Downloader &worker, int timeoutMs)
{
    RecordedRun run;
    StdoutCapture out;
    {
        QSignalSpy log(&worker, &Downloader::updateText);
        QSignalSpy status(&worker, &Downloader::updateStatusBar);
        QSignalSpy enabled(&worker, &Downloader::enableButoane);
        QSignalSpy close(&worker, &Downloader::windowClose);
        ThreadEnd end(worker);
        worker.start();
        run.ended = end.wait(timeoutMs);
        if (!run.ended) {  // stop it the way the window would, so the test can go on
            worker.forceTerminate = true;
            end.wait(10000);
        }
        run.log = signalTexts(log);
        run.status = signalTexts(status);
        run.enabled = int(enabled.size());
        run.closeRequests = int(close.size());
        run.forceTerminate = worker.forceTerminate;
    }
    run.stdoutLines = out.lines();
    return run;
}
