#include "mainwindow.h"

#include "diagnostics.h"
#include "downloader.h"
#include "launch.h"
#include "newsview.h"
#include "runlog.h"
#include "state.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>

#include <iostream>


MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    ui.setupUi(this);

    // One line under the progress bar. It never widens the fixed-size window:
    // a line too long for it is cut at the right.
    rezumat = new QLabel(ui.centralwidget);
    rezumat->setObjectName(QStringLiteral("rezumat"));
    rezumat->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    rezumat->setMinimumHeight(rezumat->fontMetrics().height());
    ui.verticalLayout->insertWidget(ui.verticalLayout->indexOf(ui.progressBar) + 1, rezumat);

    // Right of Close, before the last spacer; then the verify button. Coloured
    // like the row's other coloured buttons, not the platform's grey beside
    // Close's red.
    buton_reincearca = addHiddenRowButton(QStringLiteral("&Reincearca"), "buton_reincearca", ui.buton_inchide);
    buton_reincearca->setShortcut(QKeySequence(QStringLiteral("R")));
    buton_reincearca->setStyleSheet(QStringLiteral("background-color: rgb(0, 90, 180); color: rgb(255, 255, 255);"));
    connect(buton_reincearca, &QPushButton::clicked, this, &MainWindow::retryUpdate);
    buton_verifica = addHiddenRowButton(QStringLiteral("&Verifica"), "buton_verifica", buton_reincearca);
    buton_verifica->setShortcut(QKeySequence(QStringLiteral("V")));
    connect(buton_verifica, &QPushButton::clicked, this, &MainWindow::verifyInstallation);

    loadNews();
}

QPushButton *MainWindow::addHiddenRowButton(const QString &text, const char *objectName, QWidget *after)
{
    auto *button = new QPushButton(text, ui.centralwidget);
    button->setObjectName(QLatin1String(objectName));
    // Hidden, it keeps its room: the row does not move when it is shown or hidden.
    QSizePolicy keepsRoom = button->sizePolicy();
    keepsRoom.setRetainSizeWhenHidden(true);
    button->setSizePolicy(keepsRoom);
    button->hide();
    ui.horizontalLayout->insertWidget(ui.horizontalLayout->indexOf(after) + 1, button);
    return button;
}

void MainWindow::loadNews()
{
    m_news = NewsState::Loading;
    showNews(ui.webBrowser, baseUpdateURL + QStringLiteral("/web"), [this](bool loaded) {
        m_news = loaded ? NewsState::Loaded : NewsState::Failed;
    });
}

// The worker is waited for before the widgets its queued reports go to are gone.
MainWindow::~MainWindow() = default;

void MainWindow::updateTextEdit(const QString &text)
{
    ui.info->appendPlainText(text);
    writeRunLog(text);
}

void MainWindow::updateStatusBar(const QString &text)
{
    ui.statusBar->showMessage(text);
}

void MainWindow::updateProgressBar(int val)
{
    ui.progressBar->setValue(val);
}

void MainWindow::enableButoane()
{
    ui.buton_start->setStyleSheet(QStringLiteral("background-color: green; color: white"));
    ui.buton_start->setEnabled(true);
    ui.buton_config->setStyleSheet(QStringLiteral("background-color: yellow; color: black"));
    ui.buton_config->setEnabled(true);
}

void MainWindow::disableButoane()
{
    for (QPushButton *button : {ui.buton_start, ui.buton_config}) {
        button->setEnabled(false);
        button->setStyleSheet(QString());
    }
}

void MainWindow::updateSummary(const QString &text)
{
    rezumat->setText(text);
}

void MainWindow::startUpdate(WorkerFactory makeWorker)
{
    m_makeWorker = std::move(makeWorker);
    m_mode = RunMode::Update;
    startWorker();
}

void MainWindow::startWorker()
{
    buton_verifica->hide();
    downloader = m_makeWorker(m_mode);
    connectDownloader(*downloader, *this);
    const Downloader *worker = downloader.get();
    connect(worker, &QThread::finished, this, [this, worker] { workerEnded(worker); }, Qt::QueuedConnection);
    downloader->start();
}

void MainWindow::waitForWorker()
{
    if (downloader)
        downloader->wait();
}

void MainWindow::workerEnded(const Downloader *worker)
{
    if (worker != downloader.get())
        return;
    if (!worker->forceTerminate) {
        buton_reincearca->show();
        // The log says what failed; the news tab's placeholder would look like the error.
        ui.tabWidget->setCurrentWidget(ui.tab_downloadinfo);
    }
    buton_verifica->show();
}

void MainWindow::retryUpdate()
{
    if (!downloader || !downloader->isFinished() || downloader->forceTerminate)
        return;
    buton_reincearca->hide();
    // The server was likely down for the news page too.
    if (m_news == NewsState::Failed)
        loadNews();
    downloader.reset();
    startWorker();
}

void MainWindow::verifyInstallation()
{
    if (!downloader || !downloader->isFinished() || selfUpdate)
        return;
    buton_reincearca->hide();
    disableButoane();
    m_mode = RunMode::Verify;
    downloader.reset();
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
    // The buttons by their object names: the layout stays the window's own.
    const auto button = [&window](const char *name) { return window.findChild<QPushButton *>(QLatin1String(name)); };
    QObject::connect(button("buton_inchide"), &QPushButton::clicked, &window, &QWidget::close);
    QObject::connect(button("buton_config"), &QPushButton::clicked, &window, [] { guarded(run_Config_exe); });
    QObject::connect(button("buton_start"), &QPushButton::clicked, &window, [] { guarded(run_Game); });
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

QIcon launcherIcon()
{
#ifdef _WIN32
    return {};
#else
    return QIcon(QStringLiteral(":/patcher/patcher.ico"));
#endif
}
