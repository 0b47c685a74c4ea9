#include "commandline.h"

#include "archivescheme.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

QString description()
{
    return QStringLiteral(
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
        "as it was); 2 wrong command line.");
}

std::vector<OptionSpec> makeOptionTable()
{
    const QString schemes = QLatin1String(kArchiveSchemesText);
    return {
        {{QStringLiteral("client")}, QStringLiteral("Client folder whose files the launcher downloads."),
         QStringLiteral("DIR"), true},
        {{QStringLiteral("main-archive")},
         QStringLiteral("Local copy of the main base archive, measured and hashed."), QStringLiteral("FILE"), true},
        {{QStringLiteral("main-url")},
         QStringLiteral("URL (%1) the launcher downloads the main base archive from.").arg(schemes),
         QStringLiteral("URL"), true},
        {{QStringLiteral("pack-archive")},
         QStringLiteral("Local copy of the pack base archive, measured and hashed."), QStringLiteral("FILE"), true},
        {{QStringLiteral("pack-url")},
         QStringLiteral("URL (%1) the launcher downloads the pack base archive from.").arg(schemes),
         QStringLiteral("URL"), true},
        {{QStringLiteral("o"), QStringLiteral("output")},
         QStringLiteral("Write the list to FILE, replacing it atomically (default: standard output)."),
         QStringLiteral("FILE")},
        {{QStringLiteral("threads")}, QStringLiteral("Hash on N threads (default: one per core)."),
         QStringLiteral("N")},
        {{QStringLiteral("sign")}, QStringLiteral("Sign the list with this minisign secret key; needs -o."),
         QStringLiteral("KEY")},
        {{QStringLiteral("delta")},
         QStringLiteral("Write control files for delta fetches and list them in [Delta]."), QString()},
        {{QStringLiteral("delta-min-size")},
         QStringLiteral("With --delta: smallest file that gets a control file (default: %1).")
             .arg(kDefaultDeltaMinSize),
         QStringLiteral("BYTES")},
    };
}

bool isStandardOutput(const QString &outputPath)
{
    return outputPath.isEmpty() || outputPath == u"-";
}

// Compares canonical folders, so "client/../client/pl.txt" and links count too.
bool isInsideFolder(const QString &path, const QString &folder)
{
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    return !canonicalFolder.isEmpty() && !parent.isEmpty()
        && (parent == canonicalFolder || parent.startsWith(canonicalFolder + u'/'));
}

// A stray argument, or every required option that is missing.
QStringList shapeErrors(const QCommandLineParser &parser)
{
    if (!parser.positionalArguments().isEmpty())
        return {QStringLiteral("unexpected argument \"%1\" (see --help)").arg(parser.positionalArguments().first())};
    QStringList errors;
    for (const OptionSpec &option : optionTable()) {
        if (option.isRequired && !parser.isSet(option.names.first()))
            errors.append(QStringLiteral("--%1 is required (see --help)").arg(option.names.first()));
    }
    return errors;
}

// Puts the numbers --threads and --delta-min-size give into request; the
// message for the first that is wrong.
std::optional<QString> readNumbers(const QCommandLineParser &parser, ListRequest &request)
{
    const QString threads = QStringLiteral("threads");
    if (parser.isSet(threads)) {
        bool ok = false;
        request.threads = parser.value(threads).toInt(&ok);
        if (!ok || request.threads < 1)
            return QStringLiteral("--threads needs a positive number");
    }
    const QString deltaMinSize = QStringLiteral("delta-min-size");
    if (parser.isSet(deltaMinSize)) {
        bool ok = false;
        request.deltaMinSize = parser.value(deltaMinSize).toLongLong(&ok);
        if (!ok || request.deltaMinSize < 1 || !request.delta)
            return QStringLiteral("--delta-min-size needs --delta and a positive number of bytes");
    }
    return std::nullopt;
}

// Arguments that cannot work are a wrong command line, not a refused tree.
QStringList argumentErrors(const QCommandLineParser &parser, const CommandLine &line)
{
    std::vector<Problem> problems = requestProblems(line.request);
    if (!isStandardOutput(line.outputPath) && isInsideFolder(line.outputPath, line.request.clientFolder))
        problems.push_back({line.outputPath, QStringLiteral("lies inside the client folder, so the list "
                                                            "would list itself")});
    if (parser.isSet(QStringLiteral("sign")) && isStandardOutput(line.outputPath))
        problems.push_back({QStringLiteral("--sign"), QStringLiteral("needs -o FILE: the signature goes "
                                                                     "beside the list, as FILE.minisig")});
    QStringList errors;
    for (const Problem &problem : problems)
        errors.append(QStringLiteral("\"%1\": %2").arg(problem.name, problem.reason));
    return errors;
}

} // namespace

const std::vector<OptionSpec> &optionTable()
{
    static const std::vector<OptionSpec> table = makeOptionTable();
    return table;
}

void describeOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    for (const OptionSpec &option : optionTable())
        parser.addOption(QCommandLineOption(option.names, option.description, option.valueName));
}

CommandLineCheck checkCommandLine(const QCommandLineParser &parser)
{
    CommandLineCheck check;
    check.errors = shapeErrors(parser);
    if (!check.errors.isEmpty())
        return check;
    const auto value = [&parser](const char *name) { return parser.value(QString::fromLatin1(name)); };
    CommandLine line{{value("client"), value("main-archive"), value("main-url"), value("pack-archive"),
                      value("pack-url")},
                     value("output"), value("sign")};
    line.request.delta = parser.isSet(QStringLiteral("delta"));
    if (std::optional<QString> error = readNumbers(parser, line.request)) {
        check.errors = {*error};
        return check;
    }
    check.errors = argumentErrors(parser, line);
    if (check.errors.isEmpty())
        check.line = std::move(line);
    return check;
}
