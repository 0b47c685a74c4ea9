#include "mainwindow.h"

#include "diagnostics.h"
#include "downloader.h"
#include "launch.h"
#include "newsview.h"
#include "runlog.h"
#include "state.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>

#include <iostream>


MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setupUi(this);

    // One line under the progress bar. It never widens the fixed-size window:
    // a line too long for it is cut at the right.
    rezumat = new QLabel(centralwidget);
    rezumat->setObjectName(QStringLiteral("rezumat"));
    rezumat->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    rezumat->setMinimumHeight(rezumat->fontMetrics().height());
    verticalLayout->insertWidget(verticalLayout->indexOf(progressBar) + 1, rezumat);

    // Right of Close, before the last spacer: hidden, it leaves the row as it was.
    buton_reincearca = new QPushButton(QStringLiteral("&Reincearca"), centralwidget);
    buton_reincearca->setObjectName(QStringLiteral("buton_reincearca"));
    buton_reincearca->setShortcut(QKeySequence(QStringLiteral("R")));
    buton_reincearca->hide();
    horizontalLayout->insertWidget(horizontalLayout->indexOf(buton_inchide) + 1, buton_reincearca);
    connect(buton_reincearca, &QPushButton::clicked, this, &MainWindow::retryUpdate);

    showNews(webBrowser, baseUpdateURL + QStringLiteral("/web"));
}

// The worker is waited for before the widgets its queued reports go to are gone.
MainWindow::~MainWindow() = default;

void MainWindow::updateTextEdit(const QString &text)
{
    info->appendPlainText(text);
    writeRunLog(text);
}

void MainWindow::updateStatusBar(const QString &text)
{
    statusBar->showMessage(text);
}

void MainWindow::updateProgressBar(int val)
{
    progressBar->setValue(val);
}

void MainWindow::enableButoane()
{
    buton_start->setStyleSheet(QStringLiteral("background-color: green; color: white"));
    buton_start->setEnabled(true);
    buton_config->setStyleSheet(QStringLiteral("background-color: yellow; color: black"));
    buton_config->setEnabled(true);
}

void MainWindow::updateSummary(const QString &text)
{
    rezumat->setText(text);
}

void MainWindow::startUpdate(WorkerFactory makeWorker)
{
    m_makeWorker = std::move(makeWorker);
    startWorker();
}

void MainWindow::startWorker()
{
    m_worker = m_makeWorker();
    downloader = m_worker.get();
    connectDownloader(*m_worker, *this);
    const Downloader *worker = m_worker.get();
    connect(worker, &QThread::finished, this, [this, worker] { workerEnded(worker); }, Qt::QueuedConnection);
    m_worker->start();
}

void MainWindow::workerEnded(const Downloader *worker)
{
    if (worker == m_worker.get() && !worker->forceTerminate)
        buton_reincearca->show();
}

void MainWindow::retryUpdate()
{
    if (!m_worker || !m_worker->isFinished() || m_worker->forceTerminate)
        return;
    buton_reincearca->hide();
    m_worker.reset();
    startWorker();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (downloader && !downloader->forceTerminate) {
        debugLine(QStringLiteral("Trimis semnal catre downloader. Astept sa se termine"));
        downloader->forceTerminate = true;
        downloader->wait();
        debugLine(QStringLiteral("Downloader terminat."));
    }
    if (selfUpdate) {
        QMessageBox::information(this, QStringLiteral("Autopatcher update"),
                                 QStringLiteral("Autopatcherul s-a actualizat.\n"
                                                "Se va inchide si va reporni.\n"
                                                "\n"
                                                "Va rugam asteptati!"));
    }
    event->accept();
}

namespace {

// A button's action that fails is reported and changes nothing else.
template <typename Action>
void guarded(Action action)
{
    try {
        action();
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
    }
}

} // namespace

void connectButtons(MainWindow &window)
{
    QObject::connect(window.buton_inchide, &QPushButton::clicked, &window, &QWidget::close);
    QObject::connect(window.buton_config, &QPushButton::clicked, &window, [] { guarded(run_Config_exe); });
    QObject::connect(window.buton_start, &QPushButton::clicked, &window, [] { guarded(run_Game); });
}

void connectDownloader(Downloader &downloader, MainWindow &window)
{
    constexpr auto queued = Qt::QueuedConnection;
    QObject::connect(&downloader, &Downloader::updateText, &window, &MainWindow::updateTextEdit, queued);
    QObject::connect(&downloader, &Downloader::updateStatusBar, &window, &MainWindow::updateStatusBar, queued);
    QObject::connect(&downloader, &Downloader::updateProgressBar, &window, &MainWindow::updateProgressBar, queued);
    QObject::connect(&downloader, &Downloader::enableButoane, &window, &MainWindow::enableButoane, queued);
    QObject::connect(&downloader, &Downloader::windowClose, &window, &QWidget::close, queued);
    QObject::connect(&downloader, &Downloader::updateSummary, &window, &MainWindow::updateSummary, queued);
}
