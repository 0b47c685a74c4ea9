// patchlist: the operator's tool that writes the patch list (pl.txt) served
// next to the client files, from a client folder and the two base archives.
// Runs on the main thread; hashing runs on one thread per core.
// With --sign it also signs the list with the operator's minisign secret key.
// Exit codes: 0 list written, 1 a file was refused or unreadable, the key could
// not be opened or the list could not be written (nothing is written then),
// 2 wrong command line.
#include "archivescheme.h"
#include "listsigner.h"
#include "listwriter.h"
#include "patchlist.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <variant>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define STDERR_FILENO 2
#ifndef STDIN_FILENO
#define STDIN_FILENO 0
#endif
#else
#include <termios.h>
#include <unistd.h>
#endif

#include <sodium.h>

namespace {

enum ExitCode { Written = 0, Refused = 1, BadCommandLine = 2 };

bool progressShown = false;  // the progress line then needs ending

void printError(const QString &text)
{
    std::fprintf(stderr, "patchlist: %s\n", qUtf8Printable(text));
}

// One line rewritten in place; only on a terminal, so logs stay clean.
void showProgress(qsizetype filesDone, qsizetype filesTotal, qint64 bytesDone, qint64 bytesTotal)
{
    const int percent = bytesTotal > 0 ? int(bytesDone * 100 / bytesTotal) : 100;
    std::fprintf(stderr, "\rhashing: %lld/%lld files, %lld/%lld MiB (%d%%)   ",
                 qlonglong(filesDone), qlonglong(filesTotal), qlonglong(bytesDone >> 20),
                 qlonglong(bytesTotal >> 20), percent);
    std::fflush(stderr);
    progressShown = true;
}

// Turns the terminal's echo off while the object lives (nothing to do when
// standard input is not a terminal, e.g. a password piped in by a script).
class EchoOff
{
public:
    EchoOff()
    {
#ifdef _WIN32
        m_input = GetStdHandle(STD_INPUT_HANDLE);
        m_active = GetConsoleMode(m_input, &m_mode) && SetConsoleMode(m_input, m_mode & ~ENABLE_ECHO_INPUT);
#else
        m_active = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &m_mode) == 0;
        if (m_active) {
            termios quiet = m_mode;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    ~EchoOff()
    {
        if (!m_active)
            return;
#ifdef _WIN32
        SetConsoleMode(m_input, m_mode);
#else
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_mode);
#endif
        std::fputc('\n', stderr);  // the Enter the terminal did not echo
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    bool m_active = false;
#ifdef _WIN32
    HANDLE m_input = nullptr;
    DWORD m_mode = 0;
#else
    termios m_mode{};
#endif
};

// One line from standard input, asked for and not echoed on a terminal. Read
// into a fixed buffer that is wiped afterwards, so no copy of the password is
// left behind in memory a growing string let go of.
QByteArray readPassword(const QString &keyPath)
{
    if (isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "Password for %s: ", qUtf8Printable(keyPath));
        std::fflush(stderr);
    }
    char buffer[1024];
    size_t length = 0;
    {
        const EchoOff echoOff;
        for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
            if (length < sizeof buffer)
                buffer[length++] = char(c);
        }
    }
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    QByteArray password(buffer, qsizetype(length));
    sodium_memzero(buffer, sizeof buffer);
    return password;
}

std::unique_ptr<SecretKey> openKeyFile(const QString &keyPath)
{
    QFile file(keyPath);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read the secret key \"%1\": %2").arg(keyPath, file.errorString()));
        return nullptr;
    }
    QByteArray text = file.read(4096);  // a key file is two short lines
    QString problem;
    std::unique_ptr<SecretKey> key = openSecretKey(text, [&keyPath] { return readPassword(keyPath); }, &problem);
    sodium_memzero(text.data(), size_t(text.size()));
    if (!key)
        printError(QStringLiteral("\"%1\": %2").arg(keyPath, problem));
    return key;
}

bool writeOutput(const QString &outputPath, const QByteArray &text)
{
    if (outputPath.isEmpty() || outputPath == u"-") {
#ifdef _WIN32
        // Text mode would turn each line end into CR LF: the list on standard
        // output must be the same bytes as the one written with -o.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        const bool ok = std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
        return std::fflush(stdout) == 0 && ok;
    }
    // The launcher may fetch the list at any moment: it must see the old
    // list or the new one, never half of one.
    QSaveFile file(outputPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        printError(QStringLiteral("cannot write \"%1\": %2").arg(outputPath, file.errorString()));
        return false;
    }
    return true;
}

// Compares canonical folders, so "client/../client/pl.txt" and links count too.
bool isInsideFolder(const QString &path, const QString &folder)
{
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    return !canonicalFolder.isEmpty() && !parent.isEmpty()
        && (parent == canonicalFolder || parent.startsWith(canonicalFolder + u'/'));
}

struct CommandLine {
    ListRequest request;
    QString outputPath;  // empty or "-": standard output
    QString secretKeyPath;  // empty: the list is not signed
};

// The request, or the exit code when the command line is wrong or asks for help.
std::variant<CommandLine, int> parseCommandLine()
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the patch list (pl.txt) that the launcher fetches from the update server.\n"
        "It lists every regular file under the client folder (the folder served as \"/client/\")\n"
        "with its length and MD5, and names the two base archives with their size, MD5 and URL.\n"
        "Names the list cannot carry (containing \"=\", \":\" or a line break, starting with\n"
        "whitespace, \"#\", \";\" or \"rem \", or leaving the game folder), names the launcher\n"
        "refuses (control characters, empty, \".\" or \"..\" components, a component ending in\n"
        "\".\" or a space, Windows device names such as CON or COM1), names the launcher keeps\n"
        "for itself (main.zip, pack.zip and updatepatcher.cmd at the top, \"*.part\", the\n"
        "\"<executable>.skip\" marker) and links that leave the client folder are reported,\n"
        "one line each, and nothing is written.\n\n"
        "Example:\n"
        "  patchlist --client /srv/update/client --main-archive main.zip \\\n"
        "            --main-url http://files.example/main.zip --pack-archive pack.zip \\\n"
        "            --pack-url ftp://files.example/pack.zip -o /srv/update/pl.txt\n\n"
        "With --delta it also writes, beside every client file of at least --delta-min-size\n"
        "bytes, a control file \"<name>.zsync\" (the format Debian's zsyncmake writes) and\n"
        "lists them in a [Delta] section, so launchers fetch only the changed blocks of a\n"
        "file they hold an older copy of. Control files lying beside a listed file are never\n"
        "listed as client files themselves.\n\n"
        "With --sign KEY it also writes the list's minisign signature to <output>.minisig,\n"
        "atomically and after the list, for launchers built with a public key. KEY is a\n"
        "secret key made by `minisign -G` (its password is asked for on the terminal) or\n"
        "`minisign -G -W` (no password).\n\n"
        "Exit status: 0 list written; 1 a file was refused or unreadable, the secret key\n"
        "could not be opened, or the list could not be written (an existing list is left\n"
        "as it was); 2 wrong command line."));
    parser.addHelpOption();
    const QCommandLineOption client(QStringLiteral("client"),
        QStringLiteral("Client folder whose files the launcher downloads."), QStringLiteral("DIR"));
    const QCommandLineOption mainArchive(QStringLiteral("main-archive"),
        QStringLiteral("Local copy of the main base archive, measured and hashed."), QStringLiteral("FILE"));
    const QCommandLineOption mainUrl(QStringLiteral("main-url"),
        QStringLiteral("URL (%1) the launcher downloads the main base archive from.")
            .arg(QLatin1String(kArchiveSchemesText)),
        QStringLiteral("URL"));
    const QCommandLineOption packArchive(QStringLiteral("pack-archive"),
        QStringLiteral("Local copy of the pack base archive, measured and hashed."), QStringLiteral("FILE"));
    const QCommandLineOption packUrl(QStringLiteral("pack-url"),
        QStringLiteral("URL (%1) the launcher downloads the pack base archive from.")
            .arg(QLatin1String(kArchiveSchemesText)),
        QStringLiteral("URL"));
    const QCommandLineOption output(QStringList{QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("Write the list to FILE, replacing it atomically (default: standard output)."),
        QStringLiteral("FILE"));
    const QCommandLineOption threads(QStringLiteral("threads"),
        QStringLiteral("Hash on N threads (default: one per core)."), QStringLiteral("N"));
    const QCommandLineOption sign(QStringLiteral("sign"),
        QStringLiteral("Sign the list with this minisign secret key; needs -o."), QStringLiteral("KEY"));
    const QCommandLineOption delta(QStringLiteral("delta"),
        QStringLiteral("Write control files for delta fetches and list them in [Delta]."));
    const QCommandLineOption deltaMinSize(QStringLiteral("delta-min-size"),
        QStringLiteral("With --delta: smallest file that gets a control file (default: %1).")
            .arg(kDefaultDeltaMinSize),
        QStringLiteral("BYTES"));
    parser.addOptions({client, mainArchive, mainUrl, packArchive, packUrl, output, threads, sign, delta,
                       deltaMinSize});

    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText() + QStringLiteral(" (see --help)"));
        return BadCommandLine;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(Written);
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument \"%1\" (see --help)").arg(parser.positionalArguments().first()));
        return BadCommandLine;
    }
    bool missing = false;
    for (const QCommandLineOption *required : {&client, &mainArchive, &mainUrl, &packArchive, &packUrl}) {
        if (!parser.isSet(*required)) {
            printError(QStringLiteral("--%1 is required (see --help)").arg(required->names().first()));
            missing = true;
        }
    }
    if (missing)
        return BadCommandLine;

    CommandLine line{{parser.value(client), parser.value(mainArchive), parser.value(mainUrl),
                        parser.value(packArchive), parser.value(packUrl), 0},
                     parser.value(output), parser.value(sign)};
    ListRequest &request = line.request;
    if (parser.isSet(threads)) {
        bool ok = false;
        request.threads = parser.value(threads).toInt(&ok);
        if (!ok || request.threads < 1) {
            printError(QStringLiteral("--threads needs a positive number"));
            return BadCommandLine;
        }
    }
    request.delta = parser.isSet(delta);
    if (parser.isSet(deltaMinSize)) {
        bool ok = false;
        request.deltaMinSize = parser.value(deltaMinSize).toLongLong(&ok);
        if (!ok || request.deltaMinSize < 1 || !request.delta) {
            printError(QStringLiteral("--delta-min-size needs --delta and a positive number of bytes"));
            return BadCommandLine;
        }
    }
    // Arguments that cannot work are a wrong command line, not a refused tree.
    std::vector<Problem> badArguments = requestProblems(request);
    const QString &outputPath = line.outputPath;
    if (!outputPath.isEmpty() && outputPath != u"-" && isInsideFolder(outputPath, request.clientFolder))
        badArguments.push_back({outputPath, QStringLiteral("lies inside the client folder, so the list "
                                                           "would list itself")});
    if (parser.isSet(sign) && (outputPath.isEmpty() || outputPath == u"-"))
        badArguments.push_back({QStringLiteral("--sign"), QStringLiteral("needs -o FILE: the signature goes "
                                                                         "beside the list, as FILE.minisig")});
    for (const Problem &problem : badArguments)
        printError(QStringLiteral("\"%1\": %2").arg(problem.name, problem.reason));
    if (!badArguments.empty())
        return BadCommandLine;
    return line;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("patchlist"));
    const std::variant<CommandLine, int> parsed = parseCommandLine();
    if (const int *exitCode = std::get_if<int>(&parsed))
        return *exitCode;
    const auto &[request, outputPath, secretKeyPath] = std::get<CommandLine>(parsed);
    // The key is opened first, so a wrong password costs no hashing and
    // leaves every file as it was.
    std::unique_ptr<SecretKey> secretKey;
    if (!secretKeyPath.isEmpty() && !(secretKey = openKeyFile(secretKeyPath)))
        return Refused;
    const bool onTerminal = isatty(STDERR_FILENO);
    ListResult result = makePatchList(request, onTerminal ? HashProgress(showProgress) : HashProgress());
    if (progressShown)
        std::fputc('\n', stderr);
    for (const Problem &problem : result.problems)
        printError(QStringLiteral("\"%1\": %2").arg(printableListName(problem.name), problem.reason));
    if (!result.problems.empty()) {
        printError(QStringLiteral("list not written"));
        return Refused;
    }
    // Control files first: the list that names them must never be served before them.
    for (const ControlFileOutput &control : result.controlFiles) {
        QSaveFile file(control.path);
        if (!file.open(QIODevice::WriteOnly) || file.write(control.bytes) != control.bytes.size() || !file.commit()) {
            printError(QStringLiteral("cannot write \"%1\": %2").arg(control.path, file.errorString()));
            printError(QStringLiteral("list not written"));
            return Refused;
        }
    }
    if (!writeOutput(outputPath, result.text))
        return Refused;
    if (!secretKey)
        return Written;
    // After the list: a launcher that fetches both in between sees the new
    // list with the old signature, refuses it once and takes it next time.
    const QByteArray comment = listTrustedComment(QDateTime::currentSecsSinceEpoch(),
                                                  QFileInfo(outputPath).fileName());
    return writeOutput(outputPath + QStringLiteral(".minisig"), signList(result.text, *secretKey, comment))
        ? Written : Refused;
}
