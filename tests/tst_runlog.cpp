// The run's log file: its name, the previous run's copy, the size cap, the
// copy of standard error, a game folder where it cannot be written, and what a
// failed run leaves in it for support.

#include "downloader.h"
#include "loopbackserver.h"
#include "mainwindow.h"
#include "runlog.h"
#include "state.h"
#include "testfiles.h"
#include "threadend.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

const QDateTime kStamp(QDate(2026, 12, 16), QTime(1, 15, 26, 123));

QString closingLine(qint64 cap)
{
    return stampedLine(kStamp, QStringLiteral("log file reached its limit of %1 bytes; "
                                              "the rest of this run is not written")
                                   .arg(cap));
}

qint64 closingBytes(qint64 cap)
{
    return closingLine(cap).toUtf8().size() + 1;
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<cannot read %1>").arg(path)};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// Standard error as a string while it lives.
class StderrCapture
{
public:
    StderrCapture() : m_original(std::cerr.rdbuf(m_text.rdbuf())) {}
    ~StderrCapture() { std::cerr.rdbuf(m_original); }
    QString text() const { return QString::fromStdString(m_text.str()); }

private:
    std::ostringstream m_text;
    std::streambuf *m_original;
};

} // namespace

class RunLogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void logFileName_data();
    void logFileName();
    void previousRunIsKept_data();
    void previousRunIsKept();
    void capEndsTheLogWithOneLine_data();
    void capEndsTheLogWithOneLine();
    void textWithLineBreaksIsStampedPerLine();
    void teePassesBytesOnAndGathersLinesPerThread();
    void unwritableFolderMeansNoLogAndOneLine();
    void failedListLeavesItsCauseInTheLog();
    void keepsQtMessage_data();
    void keepsQtMessage();
    void qtMessagesPassTheRuleIntoTheLog();
};

void RunLogTest::initTestCase()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void RunLogTest::logFileName_data()
{
    QTest::addColumn<QString>("ownName");
    QTest::addColumn<QString>("logName");
    QTest::newRow("windows executable") << "patcher.exe" << "patcher.log";
    QTest::newRow("extension in capitals") << "Patcher.EXE" << "Patcher.log";
    QTest::newRow("linux executable") << "patcher" << "patcher.log";
    QTest::newRow("dots in the name") << "ostrid.patcher.exe" << "ostrid.patcher.log";
    QTest::newRow("exe not at the end") << "patcher.exe.old" << "patcher.exe.old.log";
}

void RunLogTest::logFileName()
{
    QFETCH(QString, ownName);
    QFETCH(QString, logName);
    QCOMPARE(::logFileName(ownName), logName);
}

void RunLogTest::previousRunIsKept_data()
{
    QTest::addColumn<QByteArray>("current");   // the log there before the start; empty: none
    QTest::addColumn<QByteArray>("previous");  // the ".1" there before the start; empty: none
    QTest::newRow("first start") << QByteArray() << QByteArray();
    QTest::newRow("one run before") << QByteArray("run 1\n") << QByteArray();
    QTest::newRow("two runs before: the oldest goes") << QByteArray("run 2\n") << QByteArray("run 1\n");
}

void RunLogTest::previousRunIsKept()
{
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, previous);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("patcher.log"));
    if (!current.isEmpty())
        QVERIFY(writeFile(path, current));
    if (!previous.isEmpty())
        QVERIFY(writeFile(path + QStringLiteral(".1"), previous));

    LogFile log;
    QString error;
    QVERIFY2(log.open(path, &error, kLogCapBytes, [] { return kStamp; }), qPrintable(error));
    log.write(QStringLiteral("run 3"));
    QCOMPARE(fileLines(path), QStringList{QStringLiteral("2026-12-16 01:15:26.123 run 3")});
    if (current.isEmpty())
        QVERIFY(!QFile::exists(path + QStringLiteral(".1")));
    else
        QCOMPARE(readFile(path + QStringLiteral(".1")), current);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), current.isEmpty() ? 1 : 2);
}

void RunLogTest::capEndsTheLogWithOneLine_data()
{
    // Each written line takes 24 bytes of stamp, 10 of text and a line break.
    constexpr qint64 line = 35;
    // A cap with room for exactly three lines and the closing line.
    qint64 threeLines = 0;
    for (int i = 0; i < 3; ++i)  // the closing line names the cap: settle its digits
        threeLines = 3 * line + closingBytes(threeLines);
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("kept");     // lines kept before the closing line
    QTest::addColumn<bool>("closed");  // whether the closing line is there
    QTest::newRow("far below the cap") << kLogCapBytes << 50 << 50 << false;
    QTest::newRow("room left for the closing line") << threeLines << 3 << 3 << false;
    QTest::newRow("a line past the room") << threeLines << 4 << 3 << true;
    QTest::newRow("many lines past it") << threeLines << 100 << 3 << true;
    QTest::newRow("one byte less: a line fewer") << threeLines - 1 << 3 << 2 << true;
    QTest::newRow("cap smaller than the closing line") << qint64(20) << 5 << 0 << false;
    QTest::newRow("the real cap") << kLogCapBytes << 40000
                                  << int((kLogCapBytes - closingBytes(kLogCapBytes)) / line) << true;
}

void RunLogTest::capEndsTheLogWithOneLine()
{
    QFETCH(qint64, cap);
    QFETCH(int, written);
    QFETCH(int, kept);
    QFETCH(bool, closed);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("patcher.log"));
    LogFile log;
    QVERIFY(log.open(path, nullptr, cap, [] { return kStamp; }));
    for (int i = 0; i < written; ++i)
        log.write(QStringLiteral("line %1").arg(i % 10000, 5, 10, QLatin1Char('0')));

    QVERIFY(QFileInfo(path).size() <= cap);
    const QStringList lines = fileLines(path);
    QCOMPARE(lines.size(), kept + (closed ? 1 : 0));
    for (int i = 0; i < kept; ++i)
        QVERIFY2(lines[i].endsWith(QStringLiteral("line %1").arg(i % 10000, 5, 10, QLatin1Char('0'))),
                 qPrintable(lines[i]));
    if (closed)
        QCOMPARE(lines.last(), closingLine(cap));
}

void RunLogTest::textWithLineBreaksIsStampedPerLine()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("patcher.log"));
    LogFile log;
    QVERIFY(log.open(path, nullptr, kLogCapBytes, [] { return kStamp; }));
    log.write(QString());
    log.write(QStringLiteral("first\r\nsecond\nVerifica \u0219i"));
    QCOMPARE(fileLines(path), QStringList({QStringLiteral("2026-12-16 01:15:26.123 "),
                                           QStringLiteral("2026-12-16 01:15:26.123 first"),
                                           QStringLiteral("2026-12-16 01:15:26.123 second"),
                                           QStringLiteral("2026-12-16 01:15:26.123 Verifica \u0219i")}));
}

void RunLogTest::teePassesBytesOnAndGathersLinesPerThread()
{
    std::ostringstream underneath;
    std::ostream stream(underneath.rdbuf());
    std::mutex linesMutex;
    QStringList lines;
    {
        LineTee tee(stream, [&](const std::string &line) {
            const std::lock_guard lock(linesMutex);
            lines << QString::fromStdString(line);
        });
        // Two threads write their lines in pieces at the same time.
        auto writer = [&stream](char name) {
            for (int i = 0; i < 200; ++i)
                stream << name << ':' << i << " done" << std::endl;
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
        stream << "unfinished";
    }
    stream << " after";  // the stream has its own buffer back
    QCOMPARE(lines.size(), 401);
    for (char name : {'a', 'b'}) {
        QStringList own;
        for (const QString &line : std::as_const(lines)) {
            if (line.startsWith(QLatin1Char(name)))
                own << line;
        }
        QCOMPARE(own.size(), 200);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(own[i], QStringLiteral("%1:%2 done").arg(QLatin1Char(name)).arg(i));
    }
    QCOMPARE(lines.last(), QStringLiteral("unfinished"));
    const std::string passed = underneath.str();
    QCOMPARE(std::count(passed.begin(), passed.end(), '\n'), 400);
    QVERIFY(passed.size() > 400 * 8 && passed.ends_with("unfinished after"));
}

void RunLogTest::unwritableFolderMeansNoLogAndOneLine()
{
    // Root writes everywhere: a game folder "inside" a plain file cannot hold
    // a log for anyone.
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("game")), "a file"));
    const QString path = dir.filePath(QStringLiteral("game/patcher.log"));
    StderrCapture err;
    {
        RunLog log(path);
        QVERIFY(!log.isOpen());
        writeRunLog(QStringLiteral("Descarcare lista de fisiere"));
        std::cerr << "a cause" << std::endl;
    }
    const QStringList lines = err.text().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("no log file: cannot write ") + path), qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("a cause"));
    QVERIFY(!QFile::exists(path));
}

void RunLogTest::failedListLeavesItsCauseInTheLog()
{
    LoopbackServer server;
    const QString url = server.start();
    server.setRoute("/pl.txt", Route{404, "Not Found"});
    QTemporaryDir game;
    QVERIFY2(game.isValid(), qPrintable(game.errorString()));
    baseUpdateURL = url;  // the window's news page
    const RunContext context{url, game.path() + u'/', QStringLiteral("patcher.exe")};
    const QString path = context.basePath + ::logFileName(context.ownName);
    {
        RunLog log(path);
        QVERIFY(log.isOpen());
        MainWindow window;
        std::optional<ThreadEnd> end;
        window.startUpdate([&](RunMode mode) {
            auto worker = std::make_unique<Downloader>(context.withMode(mode));
            worker->listPublicKey.clear();
            end.emplace(*worker);
            return worker;
        });
        QVERIFY(end->wait(30000));
        const auto *info = window.findChild<QPlainTextEdit *>(QStringLiteral("info"));
        QVERIFY(info);
        QTRY_VERIFY_WITH_TIMEOUT(info->toPlainText().contains(QStringLiteral("EROARE")), 10000);
    }
    std::cerr << "after the log was closed" << std::endl;

    QStringList texts;
    for (const QString &line : fileLines(path)) {
        QVERIFY2(QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).isValid(),
                 qPrintable(line));
        texts << line.mid(24);
    }
    QVERIFY2(texts.contains(QStringLiteral("Descarcare lista de fisiere")), qPrintable(texts.join(u'\n')));
    QVERIFY2(texts.contains(QStringLiteral("EROARE: Nu se poate descarca lista de fisiere")),
             qPrintable(texts.join(u'\n')));
    // The cause from standard error: the response code and the URL.
    QVERIFY2(texts.contains(QStringLiteral("response code 404 for %1/pl.txt").arg(url)), qPrintable(texts.join(u'\n')));
    QVERIFY(!texts.contains(QStringLiteral("after the log was closed")));
    // The browser engine started with the window, and none of its start-up
    // report came along: the launcher's own lines are all there is.
    QStringList sorted = texts;
    sorted.sort();
    QCOMPARE(sorted, QStringList({QString(), QStringLiteral("Descarcare lista de fisiere"),
                                  QStringLiteral("EROARE: Nu se poate descarca lista de fisiere"),
                                  QStringLiteral("response code 404 for %1/pl.txt").arg(url)}));
}

void RunLogTest::keepsQtMessage_data()
{
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("kept");
    QTest::newRow("a warning of Qt's") << QtWarningMsg << QByteArray("default")
                                       << QStringLiteral("QIODevice::write (QFile, \"x\"): device not open") << true;
    QTest::newRow("a critical one of a category") << QtCriticalMsg << QByteArray("qt.network.ssl")
                                                  << QStringLiteral("cannot load the CA bundle") << true;
    QTest::newRow("no category given") << QtWarningMsg << QByteArray() << QStringLiteral("a warning") << true;
    QTest::newRow("info: the sandbox line") << QtInfoMsg << QByteArray("default")
                                            << QStringLiteral("Sandboxing disabled by user.") << false;
    QTest::newRow("debug") << QtDebugMsg << QByteArray("default") << QStringLiteral("a debug line") << false;
    QTest::newRow("the engine's graphics report") << QtWarningMsg << QByteArray("qt.webenginecontext")
                                                  << QStringLiteral("\nGL Type: disabled") << false;
    QTest::newRow("the news page's console") << QtWarningMsg << QByteArray("js")
                                             << QStringLiteral("crbug/1173575, non-JS module files deprecated.") << false;
    QTest::newRow("no OpenGL context to share")
        << QtWarningMsg << QByteArray("default")
        << QStringLiteral("WebEngineContext used before QtWebEngineCore::initialize() or OpenGL context creation failed.")
        << false;
    QTest::newRow("no GPU backend") << QtWarningMsg << QByteArray("default")
                                    << QStringLiteral("No suitable graphics backend found") << false;
}

void RunLogTest::keepsQtMessage()
{
    QFETCH(QtMsgType, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, message);
    QFETCH(bool, kept);
    QCOMPARE(::keepsQtMessage(type, category.isNull() ? nullptr : category.constData(), message), kept);
}

// Through Qt's own handler: what the rule keeps reaches the file beside the
// launcher's own lines, what it leaves out does not.
void RunLogTest::qtMessagesPassTheRuleIntoTheLog()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("patcher.log"));
    {
        RunLog log(path);
        QVERIFY(log.isOpen());
        const QLoggingCategory js("js");
        qCWarning(js) << "a page's console line";
        qInfo() << "Sandboxing disabled by user.";
        qWarning() << "No suitable graphics backend found";
        qWarning("a warning of Qt's");
        std::cerr << "a cause" << std::endl;
        writeRunLog(QStringLiteral("Descarcare lista de fisiere"));
    }
    QStringList texts;
    for (const QString &line : fileLines(path))
        texts << line.mid(24);
    QCOMPARE(texts, QStringList({QStringLiteral("a warning of Qt's"), QStringLiteral("a cause"),
                                 QStringLiteral("Descarcare lista de fisiere")}));
}

QTEST_MAIN(RunLogTest)
#include "tst_runlog.moc"
