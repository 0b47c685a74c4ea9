// patchlist: the operator's tool that writes the patch list (pl.txt) served
// next to the client files, from a client folder and the two base archives.
// Runs on the main thread; hashing runs on one thread per core.
// Exit codes: 0 list written, 1 a file was refused or unreadable or the list
// could not be written (nothing is written then), 2 wrong command line.
#include "listwriter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <variant>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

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

bool writeOutput(const QString &outputPath, const QByteArray &text)
{
    if (outputPath.isEmpty() || outputPath == u"-") {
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
        "whitespace, \"#\", \";\" or \"rem \", or leaving the game folder) are reported and\n"
        "nothing is written.\n\n"
        "Example:\n"
        "  patchlist --client /srv/update/client --main-archive main.zip \\\n"
        "            --main-url http://files.example/main.zip --pack-archive pack.zip \\\n"
        "            --pack-url ftp://files.example/pack.zip -o /srv/update/pl.txt\n\n"
        "Exit status: 0 list written; 1 a file was refused or unreadable, or the list could\n"
        "not be written (an existing list is left as it was); 2 wrong command line."));
    parser.addHelpOption();
    const QCommandLineOption client(QStringLiteral("client"),
        QStringLiteral("Client folder whose files the launcher downloads."), QStringLiteral("DIR"));
    const QCommandLineOption mainArchive(QStringLiteral("main-archive"),
        QStringLiteral("Local copy of the main base archive, measured and hashed."), QStringLiteral("FILE"));
    const QCommandLineOption mainUrl(QStringLiteral("main-url"),
        QStringLiteral("URL (ftp, http or https) the launcher downloads the main base archive from."),
        QStringLiteral("URL"));
    const QCommandLineOption packArchive(QStringLiteral("pack-archive"),
        QStringLiteral("Local copy of the pack base archive, measured and hashed."), QStringLiteral("FILE"));
    const QCommandLineOption packUrl(QStringLiteral("pack-url"),
        QStringLiteral("URL (ftp, http or https) the launcher downloads the pack base archive from."),
        QStringLiteral("URL"));
    const QCommandLineOption output(QStringList{QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("Write the list to FILE, replacing it atomically (default: standard output)."),
        QStringLiteral("FILE"));
    const QCommandLineOption threads(QStringLiteral("threads"),
        QStringLiteral("Hash on N threads (default: one per core)."), QStringLiteral("N"));
    parser.addOptions({client, mainArchive, mainUrl, packArchive, packUrl, output, threads});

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
                     parser.value(output)};
    ListRequest &request = line.request;
    if (parser.isSet(threads)) {
        bool ok = false;
        request.threads = parser.value(threads).toInt(&ok);
        if (!ok || request.threads < 1) {
            printError(QStringLiteral("--threads needs a positive number"));
            return BadCommandLine;
        }
    }
    // Arguments that cannot work are a wrong command line, not a refused tree.
    std::vector<Problem> badArguments = requestProblems(request);
    const QString &outputPath = line.outputPath;
    if (!outputPath.isEmpty() && outputPath != u"-" && isInsideFolder(outputPath, request.clientFolder))
        badArguments.push_back({outputPath, QStringLiteral("lies inside the client folder, so the list "
                                                           "would list itself")});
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
    const auto &[request, outputPath] = std::get<CommandLine>(parsed);
    const bool onTerminal = isatty(STDERR_FILENO);
    ListResult result = makePatchList(request, onTerminal ? HashProgress(showProgress) : HashProgress());
    if (progressShown)
        std::fputc('\n', stderr);
    for (const Problem &problem : result.problems)
        printError(QStringLiteral("\"%1\": %2").arg(problem.name, problem.reason));
    if (!result.problems.empty()) {
        printError(QStringLiteral("list not written"));
        return Refused;
    }
    return writeOutput(outputPath, result.text) ? Written : Refused;
}
