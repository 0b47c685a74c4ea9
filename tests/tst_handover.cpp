// The self-update handover: the script's text, how it is written and where,
// a script that cannot be written, and (where Wine is installed) the swap the
// script performs under a real command interpreter.

#include "downloader.h"
#include "errors.h"
#include "handover.h"
#include "host.h"
#include "state.h"
#include "testfiles.h"
#include "testmain.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

// An encoder for a console code page: Windows' own on Windows (and Wine), the
// same table from Qt's ICU converters elsewhere.
CodePageEncoder codePageEncoder(const QByteArray &icuName, unsigned windowsCodePage)
{
#ifdef _WIN32
    Q_UNUSED(icuName);
    return windowsCodePageEncoder(windowsCodePage);
#else
    Q_UNUSED(windowsCodePage);
    return [icuName](const QString &text) {
        QStringEncoder encoder(icuName.constData());
        const QByteArray bytes = encoder(text);
        return CodePageText{bytes, encoder.hasError()};
    };
#endif
}

// The path as the command interpreter sees it: on Linux through Wine, where
// drive Z: is "/"; on Windows as it is, with its own separators.
QString winePath(const QString &path)
{
    return hostIsWindows ? QDir::toNativeSeparators(path) : QStringLiteral("Z:") + QString(path).replace(u'/', u'\\');
}

// The script's lines for exe as it stands in the script (each "%" doubled),
// trying the move `tries` times, written out here rather than taken from the
// code under test.
QStringList writtenOutLines(const QString &exe, int tries = 60)
{
    return {
        QStringLiteral("@echo off"),
        QStringLiteral("set patcher_moves=0"),
        QStringLiteral(":JUMP1"),
        QStringLiteral("\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul 2>&1"),
        QStringLiteral("move /Y \"%1.part\" \"%1\" >nul 2>&1").arg(exe),
        QStringLiteral("if not exist \"%1.part\" goto START").arg(exe),
        QStringLiteral("set /a patcher_moves+=1"),
        QStringLiteral("if %patcher_moves% LSS %1 goto JUMP1").arg(tries),
        QStringLiteral(":START"),
        QStringLiteral("set patcher_moves="),
        QStringLiteral("start \"\" \"%1\"").arg(exe),
        QStringLiteral("del updatepatcher.cmd 2>nul"),
    };
}

// writtenOutLines for exe (a path without "%"), each ended by lineEnd.
QByteArray writtenOutScript(const QString &exe, const QByteArray &lineEnd)
{
    const QStringList lines = writtenOutLines(exe);
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toLocal8Bit() + lineEnd;
    return bytes;
}

} // namespace

class TestHandover : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void scriptText_data();
    void scriptText();
    void scriptLineEnds_data();
    void scriptLineEnds();
    void scriptInConsoleCodePage_data();
    void scriptInConsoleCodePage();
    void unrepresentablePathWritesNoScript();
    void shortFolderNameOnlyWhenNeeded_data();
    void shortFolderNameOnlyWhenNeeded();
    void preparesScriptWritesNothingAndRaisesFlags();
    void scriptSwapsExecutableUnderWine_data();
    void scriptSwapsExecutableUnderWine();

private:
    QTemporaryDir m_workDir, m_game;
    QString m_savedCwd;
};

void TestHandover::init()
{
    for (QTemporaryDir *dir : {&m_workDir, &m_game}) {
        *dir = QTemporaryDir();
        QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    }
    // The working directory is not the game folder; the game folder has a space.
    m_savedCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_workDir.path()));
    QVERIFY(QDir(m_game.path()).mkdir(QStringLiteral("Game Dir")));
    selfUpdate = false;
    pendingUpdateScript.clear();
}

void TestHandover::cleanup()
{
    QDir::setCurrent(m_savedCwd);
    selfUpdate = false;
    pendingUpdateScript.clear();
}

void TestHandover::scriptText_data()
{
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("written");  // exe as the script's lines name it
    QTest::addColumn<int>("retrySeconds");  // -1: the shipped bound
    QTest::addColumn<int>("tries");
    const QString spaced = QStringLiteral("C:\\Jocuri\\Ostrid Privat\\Patcher.exe");
    QTest::newRow("a folder with a space, about a minute of moves") << spaced << spaced << -1 << 60;
    // The interpreter would expand "%PATH%"; the system folder's variable stays one.
    QTest::newRow("percent signs doubled") << QStringLiteral("C:\\100%PATH%\\Patcher.exe")
                                           << QStringLiteral("C:\\100%%PATH%%\\Patcher.exe") << -1 << 60;
    QTest::newRow("parentheses and an ampersand, quoted")
        << QStringLiteral("D:\\Jocuri (x86) & Co\\patcher.exe") << QStringLiteral("D:\\Jocuri (x86) & Co\\patcher.exe")
        << -1 << 60;
    QTest::newRow("a shorter bound") << spaced << spaced << 5 << 5;
    QTest::newRow("no bound: one move") << spaced << spaced << 0 << 1;
}

void TestHandover::scriptText()
{
    QFETCH(QString, exe);
    QFETCH(QString, written);
    QFETCH(int, retrySeconds);
    QFETCH(int, tries);
    // The last line ends with a line end too.
    const QStringList expected = writtenOutLines(written, tries) + QStringList(QString());
    const QString text = retrySeconds < 0 ? updateScriptText(exe) : updateScriptText(exe, retrySeconds);
    const QStringList lines = text.split(u'\n');
    QCOMPARE(lines.size(), expected.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i], expected[i]);
}

void TestHandover::scriptLineEnds_data()
{
    QTest::addColumn<bool>("forWindows");
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("Windows: CRLF") << true << QByteArray("\r\n");
    QTest::newRow("elsewhere: LF") << false << QByteArray("\n");
}

void TestHandover::scriptLineEnds()
{
    QFETCH(bool, forWindows);
    QFETCH(QByteArray, lineEnd);
    const QString exe = QStringLiteral("C:\\Ostrid Privat\\Patcher.exe");
    QCOMPARE(updateScriptBytes(exe, forWindows, consoleCodePageEncoder()).value(), writtenOutScript(exe, lineEnd));
}

void TestHandover::scriptInConsoleCodePage_data()
{
    QTest::addColumn<QByteArray>("icuName");
    QTest::addColumn<unsigned>("codePage");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("folderBytes");  // empty: the script is refused

    QTest::newRow("ASCII, 437") << QByteArray("IBM437") << 437u << "C:\\Jocuri\\Ostrid Privat"
                                << QByteArray("C:\\Jocuri\\Ostrid Privat");
    QTest::newRow("Romanian letters with cedilla, 852")
        << QByteArray("IBM852") << 852u << QStringLiteral("C:\\Users\\Gheorghi\u0163\u0103\\Jocuri")
        << QByteArray("C:\\Users\\Gheorghi\xee\xc7\\Jocuri");
    QTest::newRow("Romanian letters with comma below, 852: refused")
        << QByteArray("IBM852") << 852u << QStringLiteral("C:\\Users\\\u0218tefan\\Jocuri") << QByteArray();
    QTest::newRow("a-breve, 850: refused, not best-fit to a")
        << QByteArray("IBM850") << 850u << QStringLiteral("C:\\Users\\Drago\u0219 R\u0103zvan") << QByteArray();
    QTest::newRow("umlauts, 850")
        << QByteArray("IBM850") << 850u << QStringLiteral("C:\\Spiele\\M\u00fcller \u00c4\u00d6")
        << QByteArray("C:\\Spiele\\M\x81ller \x8e\x99");
    QTest::newRow("French accents, 437")
        << QByteArray("IBM437") << 437u << QStringLiteral("C:\\Jeux\\H\u00e9l\u00e8ne")
        << QByteArray("C:\\Jeux\\H\x82l\x8ane");
    QTest::newRow("Cyrillic, 850: refused")
        << QByteArray("IBM850") << 850u << QStringLiteral("C:\\\u0418\u0433\u0440\u044b") << QByteArray();
    QTest::newRow("percent kept doubled, 852")
        << QByteArray("IBM852") << 852u << QStringLiteral("C:\\100%\u0103%")
        << QByteArray("C:\\100%%\xc7%%");
}

void TestHandover::scriptInConsoleCodePage()
{
    QFETCH(QByteArray, icuName);
    QFETCH(unsigned, codePage);
    QFETCH(QString, folder);
    QFETCH(QByteArray, folderBytes);
    if constexpr (!hostIsWindows)
        QVERIFY2(QStringEncoder(icuName.constData()).isValid(), "Qt offers no ICU converter for " + icuName);
    const std::optional<QByteArray> bytes =
        updateScriptBytes(folder + QStringLiteral("\\Patcher.exe"), true, codePageEncoder(icuName, codePage));

    QCOMPARE(bytes.has_value(), !folderBytes.isEmpty());
    if (!bytes)
        return;
    // The lines as they stand, with the path in the code page's bytes.
    QByteArray expected = updateScriptText(QStringLiteral("{exe}")).toLatin1().replace("\n", "\r\n");
    expected.replace("{exe}", folderBytes + "\\Patcher.exe");
    QCOMPARE(*bytes, expected);
}

void TestHandover::unrepresentablePathWritesNoScript()
{
    const QString exe = QStringLiteral("C:\\Users\\\u0218tefan\\Patcher.exe");
    QVERIFY_THROWS_EXCEPTION(UpdateError, updateScriptFor(exe, codePageEncoder("IBM852", 852)));
}

void TestHandover::shortFolderNameOnlyWhenNeeded_data()
{
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("shortExe");
    QTest::addColumn<QString>("named");  // empty: refused

    const QString longExe = QStringLiteral("C:\\Users\\\u0218tefan\\Patcher.exe");
    QTest::newRow("held by the code page: the path as it is")
        << QStringLiteral("C:\\Users\\Gheorghi\u0163\u0103\\Patcher.exe") << QStringLiteral("C:\\Users\\GHEORG~1\\Patcher.exe")
        << QStringLiteral("C:\\Users\\Gheorghi\u0163\u0103\\Patcher.exe");
    QTest::newRow("not held: the folder's short name") << longExe << QStringLiteral("C:\\Users\\TEFAN~1\\Patcher.exe")
                                                       << QStringLiteral("C:\\Users\\TEFAN~1\\Patcher.exe");
    QTest::newRow("not held, no short name: refused") << longExe << QString() << QString();
    QTest::newRow("not held, nor the short form: refused")
        << longExe << QStringLiteral("C:\\\u0218~1\\Patcher.exe") << QString();
}

void TestHandover::shortFolderNameOnlyWhenNeeded()
{
    QFETCH(QString, exe);
    QFETCH(QString, shortExe);
    QFETCH(QString, named);
    const CodePageEncoder encode = codePageEncoder("IBM852", 852);

    if (named.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(UpdateError, updateScriptFor(exe, encode, shortExe));
        return;
    }
    const QByteArray lineEnd = hostIsWindows ? "\r\n" : "\n";
    QByteArray expected = writtenOutScript(QStringLiteral("{exe}"), lineEnd);
    expected.replace("{exe}", encode(named).bytes);
    QCOMPARE(updateScriptFor(exe, encode, shortExe), expected);
}

// The script is written by the exit path once the player has answered the
// message; the handover only prepares its bytes.
void TestHandover::preparesScriptWritesNothingAndRaisesFlags()
{
    // The worker's own facts, not the program-wide ones (left empty here).
    const QString gameFolder = m_game.path() + QStringLiteral("/Game Dir/");
    Downloader dlder(RunContext{QString(), gameFolder, QStringLiteral("Patcher.exe")});
    QSignalSpy closeRequests(&dlder, &Downloader::windowClose);

    QCOMPARE(appUpdated(&dlder), 0);

    const QString exe = m_game.path() + QStringLiteral("/Game Dir/Patcher.exe");
    const QByteArray lineEnd = hostIsWindows ? "\r\n" : "\n";
    QCOMPARE(pendingUpdateScript, writtenOutScript(exe, lineEnd));
    QVERIFY(QDir(m_workDir.path()).isEmpty());
    QVERIFY(!QFile::exists(gameFolder + batchFile));
    QVERIFY(selfUpdate);
    QVERIFY(dlder.forceTerminate);
    QCOMPARE(closeRequests.count(), 1);
}

void TestHandover::scriptSwapsExecutableUnderWine_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("windowsOnly");
    QTest::addColumn<bool>("newImageThere");
    QTest::addColumn<bool>("executableHeld");  // open in another program, so it cannot be replaced
    QTest::newRow("a space") << QStringLiteral("Game Dir") << false << true << false;
    // Letters no console code page holds ("\u0219" and "\u021b" with a comma
    // below): the script names the folder by its short name, which only
    // Windows (or Wine from a Windows program) gives.
    QTest::newRow("letters outside the console's code page") << QStringLiteral("Jocuri \u0103\u00ee\u0219\u021b") << true
                                                              << true << false;
    // Whatever becomes of the new image, the folder keeps a launcher.
    QTest::newRow("new image gone: the old one stays and starts") << QStringLiteral("Game Dir") << false << false
                                                                  << false;
    // A move that never succeeds ends after the bound, and the old launcher
    // starts; the new image stays for its next run.
    QTest::newRow("executable held: gives up, the old one starts") << QStringLiteral("Game Dir") << false << true
                                                                   << true;
}

void TestHandover::scriptSwapsExecutableUnderWine()
{
    QFETCH(QString, folder);
    QFETCH(bool, windowsOnly);
    QFETCH(bool, newImageThere);
    QFETCH(bool, executableHeld);
    // Empty on Windows: the system's own command interpreter (Wine's, when
    // this runs under Wine).
    QString wine;
    if constexpr (!hostIsWindows) {
        if (windowsOnly)
            QSKIP("a Windows program's case");
        wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        if (wine.isEmpty())
            QSKIP("Wine is not installed");
    }
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());

    // The "executables" are scripts, so the restart the update script asks
    // for is visible: the image that runs leaves its name in a marker file.
    const QString base = m_game.path() + u'/' + folder + u'/';
    QVERIFY(QDir().mkpath(base));
    const QString exe = base + QStringLiteral("patcher.cmd");
    const QString marker = m_game.path() + QStringLiteral("/restarted.txt");
    const auto image = [&](const QByteArray &name) {
        return "@echo off\r\necho " + name + "> \"" + winePath(marker).toLocal8Bit() + "\"\r\n";
    };
    QVERIFY(writeFile(exe, image("old")));
    if (newImageThere)
        QVERIFY(writeFile(exe + QStringLiteral(".part"), image("new")));
    // A short bound: the held row gives up after it.
    constexpr int retrySeconds = 3;
    const std::optional<QByteArray> asItIs =
        updateScriptBytes(winePath(exe), true, consoleCodePageEncoder(), retrySeconds);
    if (asItIs) {
        QVERIFY(writeFile(batchFile, *asItIs));
    } else {
        const QString shortExe = shortFolderForm(winePath(exe));
        QVERIFY2(!shortExe.isEmpty(), "no short name for the folder");
        QVERIFY(writeFile(batchFile, updateScriptFor(winePath(exe), consoleCodePageEncoder(), shortExe, retrySeconds)));
        QVERIFY(readFile(batchFile).contains(shortExe.toLatin1()));
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!wine.isEmpty()) {
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        env.insert(QStringLiteral("WINEPREFIX"), prefix.path());
    }
    const auto startInterpreter = [&](QProcess &process, const QString &script) {
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_workDir.path());
        if (wine.isEmpty())
            process.start(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), script});
        else
            process.start(wine, {QStringLiteral("cmd"), QStringLiteral("/c"), script});
    };

    // The holder opens the executable as a ping's input (no sharing of
    // deletion: it cannot be replaced) for about a minute, just after
    // leaving its mark; the update script's first move comes a second later.
    QProcess holder;
    const auto endHolder = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished(10000);
    });
    if (executableHeld) {
        const QString held = m_game.path() + QStringLiteral("/held.txt");
        const QString holdScript = m_game.path() + QStringLiteral("/hold.cmd");
        QVERIFY(writeFile(holdScript, "@echo off\r\necho up> \"" + winePath(held).toLocal8Bit()
                                          + "\"\r\n\"%SystemRoot%\\System32\\ping.exe\" -n 60 127.0.0.1 <\""
                                          + winePath(exe).toLocal8Bit() + "\" >nul\r\n"));
        startInterpreter(holder, winePath(holdScript));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(held), 60000);  // a new prefix takes ~10 s
    }

    QProcess interpreter;
    startInterpreter(interpreter, batchFile);
    const bool finished = interpreter.waitForFinished(120000);
    if (!finished)
        interpreter.kill();

    QVERIFY2(finished, "the command interpreter did not finish");
    const QByteArray ran = newImageThere && !executableHeld ? "new" : "old";
    QTRY_COMPARE_WITH_TIMEOUT(readFile(marker).trimmed(), ran, 30000);
    QCOMPARE(readFile(exe), image(ran));
    QCOMPARE(QFile::exists(exe + QStringLiteral(".part")), executableHeld);
    if (executableHeld)
        QCOMPARE(readFile(exe + QStringLiteral(".part")), image("new"));
    QVERIFY(!QFile::exists(batchFile));

    if (wine.isEmpty())
        return;
    // End this prefix's Wine server, which would otherwise linger a while.
    QProcess server;
    server.setProcessEnvironment(env);
    server.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
    server.waitForFinished(10000);
}

PATCHER_TEST_MAIN(TestHandover)
#include "tst_handover.moc"
