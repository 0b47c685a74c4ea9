// The launcher's only window: the news page, the update log, the progress bar,
// Start / Configuration / Close and the status bar. Main thread only.
//
// It receives the worker's reports through its four slots and, on close, stops
// the worker and, after a self-update, tells the user the patcher will restart.
// Whenever no run is going on, the verify button starts a verification of the
// game folder.
#pragma once

#include "runcontext.h"
#include "ui_mainwindow.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class Downloader;
class QCloseEvent;
class QIcon;
class QLabel;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Makes a worker for a run of the given mode, connects it to the window
    // (connectDownloader) and starts it (an update); the window owns it until
    // the next run replaces it. After a run that failed, the retry button
    // makes and starts the next worker the same way, of the failed run's mode;
    // after any run, the verify button one of RunMode::Verify.
    using WorkerFactory = std::function<std::unique_ptr<Downloader>(RunMode mode)>;
    void startUpdate(WorkerFactory makeWorker);
    // The worker of the current run, or null before startUpdate.
    const Downloader *worker() const { return downloader.get(); }
    // Waits until the current run's worker has ended: a close after a
    // self-update does not wait for it.
    void waitForWorker();

public slots:
    void updateTextEdit(const QString &text);
    void updateStatusBar(const QString &text);
    void updateProgressBar(int val);
    void enableButoane();
    void updateSummary(const QString &text);
    // Starts the update again; only while the retry button is shown.
    void retryUpdate();
    // Starts a verification; only while the verify button is shown.
    void verifyInstallation();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // A button of the bottom row, right of after, hidden but keeping its room.
    QPushButton *addHiddenRowButton(const QString &text, const char *objectName, QWidget *after);
    // Shows the news page's placeholder and loads the page.
    void loadNews();
    void startWorker();
    // Start and Configuration as they are before a run has completed.
    void disableButoane();
    // A run that ended without completing, without a self-update and without
    // a close (each raises forceTerminate) has failed.
    void workerEnded(const Downloader *worker);

    // The layout's widgets, named as their objects: info (the log),
    // progressBar, statusBar (the one QMainWindow::statusBar() gives too),
    // buton_start, buton_config, buton_inchide and webBrowser (the news).
    Ui_MainWindow ui;
    // Added to the layout's widgets: the run summary under the progress bar,
    // the retry button beside Close, shown only after a failed run, and the
    // verify button beside them, shown after any run.
    QLabel *rezumat = nullptr;
    QPushButton *buton_reincearca = nullptr;
    QPushButton *buton_verifica = nullptr;

    enum class NewsState { Loading, Loaded, Failed };
    NewsState m_news = NewsState::Loading;  // of the news page's last load

    WorkerFactory m_makeWorker;
    RunMode m_mode = RunMode::Update;  // the current (or last) run's
    std::unique_ptr<Downloader> downloader;
};

// Wires Close to the window's close, Configuration to run_Config_exe and Start
// to run_Game; an action that fails writes its description to standard error
// and changes nothing else.
void connectButtons(MainWindow &window);

// Delivers the worker's signals to the window, queued on the main thread.
void connectDownloader(Downloader &downloader, MainWindow &window);

// The launcher's icon (the build's PATCHER_ICON) for the application's windows.
// Empty on Windows, where Qt takes it from the executable's own icon resource.
QIcon launcherIcon();
