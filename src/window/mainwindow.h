// The launcher's only window: the news page, the update log, the progress bar,
// Start / Configuration / Close and the status bar. Main thread only.
//
// It receives the worker's reports through its four slots and, on close, stops
// the worker and, after a self-update, tells the user the patcher will restart.
#pragma once

#include "ui_mainwindow.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class Downloader;
class QCloseEvent;
class QLabel;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Makes a worker, connects it to the window (connectDownloader) and starts
    // it; the window owns it until a retry replaces it. After a run that
    // failed, the retry button makes and starts the next worker the same way.
    using WorkerFactory = std::function<std::unique_ptr<Downloader>()>;
    void startUpdate(WorkerFactory makeWorker);
    // The worker of the current run, or null before startUpdate.
    const Downloader *worker() const { return downloader.get(); }

public slots:
    void updateTextEdit(const QString &text);
    void updateStatusBar(const QString &text);
    void updateProgressBar(int val);
    void enableButoane();
    void updateSummary(const QString &text);
    // Starts the update again; only while the retry button is shown.
    void retryUpdate();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void startWorker();
    // A run that ended without completing, without a self-update and without
    // a close (each raises forceTerminate) has failed.
    void workerEnded(const Downloader *worker);

    // The layout's widgets, named as their objects: info (the log),
    // progressBar, statusBar (the one QMainWindow::statusBar() gives too),
    // buton_start, buton_config, buton_inchide and webBrowser (the news).
    Ui_MainWindow ui;
    // Added to the layout's widgets: the run summary under the progress bar,
    // and the retry button beside Close, shown only after a failed run.
    QLabel *rezumat = nullptr;
    QPushButton *buton_reincearca = nullptr;

    WorkerFactory m_makeWorker;
    std::unique_ptr<Downloader> downloader;
};

// Wires Close to the window's close, Configuration to run_Config_exe and Start
// to run_Game; an action that fails writes its description to standard error
// and changes nothing else.
void connectButtons(MainWindow &window);

// Delivers the worker's signals to the window, queued on the main thread.
void connectDownloader(Downloader &downloader, MainWindow &window);
