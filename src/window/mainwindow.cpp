#include "mainwindow.h"

#include "diagnostics.h"
#include "downloader.h"
#include "launch.h"
#include "newsview.h"
#include "state.h"

#include <QCloseEvent>
#include <QMessageBox>

#include <iostream>


MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setupUi(this);

    textEdit = findChild<QPlainTextEdit *>(QStringLiteral("info"));
    statusBar = findChild<QStatusBar *>(QStringLiteral("statusBar"));
    progressBar = findChild<QProgressBar *>(QStringLiteral("progressBar"));
    butonStart = findChild<QPushButton *>(QStringLiteral("buton_start"));
    butonConfig = findChild<QPushButton *>(QStringLiteral("buton_config"));

    showNews(webBrowser, baseUpdateURL + QStringLiteral("/web"));
}

void MainWindow::updateTextEdit(const QString &text)
{
    textEdit->appendPlainText(text);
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
    butonStart->setStyleSheet(QStringLiteral("background-color: green; color: white"));
    butonStart->setEnabled(true);
    butonConfig->setStyleSheet(QStringLiteral("background-color: yellow; color: black"));
    butonConfig->setEnabled(true);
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
    auto *close = window.findChild<QPushButton *>(QStringLiteral("buton_inchide"));
    auto *config = window.findChild<QPushButton *>(QStringLiteral("buton_config"));
    auto *start = window.findChild<QPushButton *>(QStringLiteral("buton_start"));
    QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);
    QObject::connect(config, &QPushButton::clicked, &window, [] { guarded(run_Config_exe); });
    QObject::connect(start, &QPushButton::clicked, &window, [] { guarded(run_Game); });
}

void connectDownloader(Downloader &downloader, MainWindow &window)
{
    constexpr auto queued = Qt::QueuedConnection;
    QObject::connect(&downloader, &Downloader::updateText, &window, &MainWindow::updateTextEdit, queued);
    QObject::connect(&downloader, &Downloader::updateStatusBar, &window, &MainWindow::updateStatusBar, queued);
    QObject::connect(&downloader, &Downloader::updateProgressBar, &window, &MainWindow::updateProgressBar, queued);
    QObject::connect(&downloader, &Downloader::enableButoane, &window, &MainWindow::enableButoane, queued);
    QObject::connect(&downloader, &Downloader::windowClose, &window, &QWidget::close, queued);
}
