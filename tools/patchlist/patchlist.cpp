// patchlist: the operator's tool that writes the patch list (pl.txt) served
// next to the client files, from a client folder and the two base archives.
// Runs on the main thread; hashing runs on one thread per core.
// With --sign it also signs the list with the operator's minisign secret key.
// `patchlist check URL` fetches a published tree as a launcher does and
// reports what a launcher would refuse (exit 0 none, 1 some, 2 command line).
// Exit codes (each cause in --help): 0 list written (or, with --dry-run, it
// would be), 1 refused: a file, an archive, a pack players would not fetch,
// the key, or a write failed; 2 wrong command line.
#include "commandline.h"
#include "errors.h"
#include "listsignature.h"
#include "listsigner.h"
#include "patchwriter.h"
#include "listsummary.h"
#include "listwriter.h"
#include "operatortext.h"
#include "patchlist.h"
#include "treecheck.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QSaveFile>

#include <curl/curl.h>

#include <cstdio>
#include <optional>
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

// One line rewritten in place; only on a terminal, so logs stay clean. The
// spaces at its end cover a longer line before it (sizes change width).
void showProgress(const char *what, qsizetype done, qsizetype total, qint64 bytesDone, qint64 bytesTotal)
{
    const int percent = bytesTotal > 0 ? int(bytesDone * 100 / bytesTotal) : 100;
    std::fprintf(stderr, "\r%s: %lld/%lld files, %s of %s (%d%%)        ", what, qlonglong(done), qlonglong(total),
                 qUtf8Printable(sizeText(bytesDone)), qUtf8Printable(sizeText(bytesTotal)), percent);
    std::fflush(stderr);
    progressShown = true;
}

// Ends the progress line, if one was shown, so the next text starts on its own line.
void endProgress()
{
    if (progressShown)
        std::fputc('\n', stderr);
    progressShown = false;
}

// A progress callback for what, or none when standard error is not a terminal.
HashProgress progressOnTerminal(const char *what)
{
    if (!isatty(STDERR_FILENO))
        return {};
    return [what](qsizetype done, qsizetype total, qint64 bytesDone, qint64 bytesTotal) {
        showProgress(what, done, total, bytesDone, bytesTotal);
    };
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

bool isStandardOutput(const QString &outputPath)
{
    return outputPath.isEmpty() || outputPath == u"-";
}

bool writeOutput(const QString &outputPath, const QByteArray &text)
{
    if (isStandardOutput(outputPath)) {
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

// The request, or the exit code when the command line is wrong or asks for help.
std::variant<CommandLine, int> parseCommandLine()
{
    QCommandLineParser parser;
    describeOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText() + QStringLiteral(" (see --help)"));
        return BadCommandLine;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(helpText(parser)), stdout);
        return Written;
    }
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    CommandLineCheck check = checkCommandLine(parser);
    for (const QString &error : std::as_const(check.errors))
        printError(error);
    if (!check.line)
        return BadCommandLine;
    return std::move(*check.line);
}

// patchlist check URL: exit 0 when nothing a launcher refuses was found.
int runCheck()
{
    QCommandLineParser parser;
    describeCheckOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText() + QStringLiteral(" (see check --help)"));
        return BadCommandLine;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(checkHelpText(parser)), stdout);
        return Written;
    }
    const CheckCommandLineCheck check = checkCheckCommandLine(parser);
    for (const QString &error : check.errors)
        printError(error);
    if (!check.line)
        return BadCommandLine;
    if (check.line->publicKeys.empty())
        printError(QStringLiteral("warning: signature not checked (no --public-key): every launcher built with a "
                                  "key refuses a list without a valid signature"));
    const CheckCommandLine &line = *check.line;
    const TreeCheckRequest request{line.url,          line.publicKeys,       line.jobs,         line.caBundle,
                                   line.previousList, line.previousSignedAt, line.previousPath};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const TreeCheckReport report = checkPublishedTree(request, progressOnTerminal("checking"));
    endProgress();
    curl_global_cleanup();
    if (report.signedBy)
        std::printf("signature: by %s, signed at %s\n", qUtf8Printable(*report.signedBy),
                    qUtf8Printable(signingTimeText(report.signedAt.value_or(0))));
    for (const QString &note : report.notes)
        std::printf("note: %s\n", qUtf8Printable(note));
    for (const TreeProblem &problem : report.problems)
        std::printf("%s\n", qUtf8Printable(treeProblemLine(problem)));
    std::printf("%s\n", qUtf8Printable(treeSummaryLine(report)));
    std::fflush(stdout);
    return report.ok() ? Written : Refused;
}

// The list this one replaces, or nullopt after saying why it cannot serve.
// Read before anything is written: -o may name the same file, and the list
// then replaced must not be mistaken for the one it replaces.
std::optional<QByteArray> readPreviousList(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    try {
        summarizeList(bytes);
    } catch (const UpdateError &e) {
        printError(QStringLiteral("\"%1\": not a patch list: %2").arg(path, QString::fromUtf8(e.what())));
        return std::nullopt;
    }
    return bytes;
}

// What the run did or, with --dry-run, would do: the files that change, the
// summary, or both as JSON. When the list itself went to standard output, the
// lines go to standard error, the summary only on a terminal: a script that
// captures both gets the list alone.
void printReport(const ListSummary &summary, const CommandLine &line)
{
    const bool listOnStandardOutput = !line.dryRun && isStandardOutput(line.outputPath);
    const bool withItems = line.itemize || line.dryRun;
    if (line.json) {
        QJsonObject json = summaryJson(summary, withItems);
        json.insert("dryRun", line.dryRun);
        json.insert("list", isStandardOutput(line.outputPath) ? QJsonValue() : QJsonValue(line.outputPath));
        json.insert("signature", line.secretKeyPath.isEmpty() ? QJsonValue()
                                                              : QJsonValue(line.outputPath + QStringLiteral(".minisig")));
        std::fputs(QJsonDocument(json).toJson(QJsonDocument::Indented).constData(), stdout);
        return;
    }
    FILE *stream = listOnStandardOutput ? stderr : stdout;
    if (withItems) {
        for (const QString &item : itemLines(summary))
            std::fprintf(stream, "%s\n", qUtf8Printable(item));
    }
    if (listOnStandardOutput && !isatty(STDERR_FILENO))
        return;
    for (const QString &summaryLine : summaryLines(summary))
        std::fprintf(stream, "%s\n", qUtf8Printable(summaryLine));
    if (line.dryRun) {
        const QString target = isStandardOutput(line.outputPath) ? QStringLiteral("standard output")
                                                                 : QStringLiteral("\"%1\"").arg(line.outputPath);
        const QString signature = line.secretKeyPath.isEmpty()
            ? QString()
            : QStringLiteral(", signed with \"%1\"").arg(line.secretKeyPath);
        std::fprintf(stream, "dry run: nothing written; the list would go to %s%s\n", qUtf8Printable(target),
                     qUtf8Printable(signature));
    }
}

// False, after naming each, when packs changed at their old length would not
// reach players and the command line does not accept that.
bool acceptSameLengthPacks(const ListSummary &summary, bool isAllowed)
{
    if (!summary.changes || summary.changes->sameLengthPacks.empty())
        return true;
    for (const SameLengthPack &pack : summary.changes->sameLengthPacks) {
        const QString line = QStringLiteral("\"%1\": %2").arg(pack.name, sameLengthPackCause(pack));
        if (isAllowed)
            printError(QStringLiteral("warning: %1 (listed as --allow-same-length-packs asks)").arg(line));
        else
            printError(line + QStringLiteral("; change the index as the game's tools do when they rebuild a pack, "
                                             "or pass --allow-same-length-packs to publish it anyway knowing "
                                             "players keep their copy"));
    }
    if (!isAllowed)
        printError(QStringLiteral("list not written"));
    return isAllowed;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("patchlist"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PATCHLIST_VERSION));
    if (app.arguments().value(1) == u"check")
        return runCheck();
    const std::variant<CommandLine, int> parsed = parseCommandLine();
    if (const int *exitCode = std::get_if<int>(&parsed))
        return *exitCode;
    const CommandLine &line = std::get<CommandLine>(parsed);
    const QString &outputPath = line.outputPath;
    std::optional<QByteArray> previous;
    if (!line.previousPath.isEmpty() && !(previous = readPreviousList(line.previousPath)))
        return BadCommandLine;
    // The key is opened first, so a wrong password costs no hashing and
    // leaves every file as it was; a dry run signs nothing and asks for nothing.
    std::unique_ptr<SecretKey> secretKey;
    if (!line.dryRun && !line.secretKeyPath.isEmpty() && !(secretKey = openKeyFile(line.secretKeyPath)))
        return Refused;
    ListRequest request = line.request;
    // Frames are files of their own: a dry run makes none.
    if (!line.dryRun && (!request.patchesFrom.isEmpty() || request.compress))
        request.patchFolder = QFileInfo(outputPath).absoluteDir().filePath(QStringLiteral("patches"));
    ListResult result = makePatchList(request, progressOnTerminal("hashing"), progressOnTerminal("control files"),
                                      progressOnTerminal("patches"));
    endProgress();
    for (const Problem &problem : result.problems)
        printError(QStringLiteral("\"%1\": %2").arg(printableListName(problem.name), problem.reason));
    if (!result.problems.empty()) {
        printError(QStringLiteral("list not written"));
        return Refused;
    }
    const ListSummary summary = summarizeList(result.text, previous);
    if (line.dryRun) {
        printReport(summary, line);
        std::fflush(stdout);  // before the refusal, on the same terminal
        return acceptSameLengthPacks(summary, line.allowSameLengthPacks) ? Written : Refused;
    }
    if (!acceptSameLengthPacks(summary, line.allowSameLengthPacks))
        return Refused;
    // Control files first: the list that names them must never be served before them.
    for (const ControlFileOutput &control : result.controlFiles) {
        QSaveFile file(control.path);
        if (!file.open(QIODevice::WriteOnly) || file.write(control.bytes) != control.bytes.size() || !file.commit()) {
            printError(QStringLiteral("cannot write \"%1\": %2").arg(control.path, file.errorString()));
            printError(QStringLiteral("list not written"));
            return Refused;
        }
    }
    // The gzip copy first: nginx's gzip_static serves it instead of the list
    // whenever it exists, so it must never be older than the list.
    if (!isStandardOutput(outputPath) && !writeOutput(outputPath + QStringLiteral(".gz"), gzipCompressed(result.text)))
        return Refused;
    if (!writeOutput(outputPath, result.text))
        return Refused;
    if (result.patchCount > 0)
        std::printf("patches: %lld frames, %lld bytes in \"%s\"\n", qlonglong(result.patchCount),
                    qlonglong(result.patchBytes), qUtf8Printable(request.patchFolder));
    if (secretKey) {
        // After the list: a launcher that fetches both in between sees the new
        // list with the old signature, refuses it once and takes it next time.
        const QByteArray comment = listTrustedComment(QDateTime::currentSecsSinceEpoch(),
                                                      QFileInfo(outputPath).fileName());
        if (!writeOutput(outputPath + QStringLiteral(".minisig"), signList(result.text, *secretKey, comment)))
            return Refused;
    }
    printReport(summary, line);
    return Written;
}
