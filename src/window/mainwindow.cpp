#include "mainwindow.h"

#include "diagnostics.h"
#include "downloader.h"
#include "newsview.h"
#include "state.h"

#include <QCloseEvent>
#include <QMessageBox>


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

void connectDownloader(Downloader &downloader, MainWindow &window)
{
    constexpr auto queued = Qt::QueuedConnection;
    QObject::connect(&downloader, &Downloader::updateText, &window, &MainWindow::updateTextEdit, queued);
    QObject::connect(&downloader, &Downloader::updateStatusBar, &window, &MainWindow::updateStatusBar, queued);
    QObject::connect(&downloader, &Downloader::updateProgressBar, &window, &MainWindow::updateProgressBar, queued);
    QObject::connect(&downloader, &Downloader::enableButoane, &window, &MainWindow::enableButoane, queued);
    QObject::connect(&downloader, &Downloader::windowClose, &window, &QWidget::close, queued);
}
