#include "commandline.h"

#include "archivescheme.h"
#include "errors.h"
#include "listsummary.h"
#include "transfer.h"
#include "transferrules.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// The naming rules and the rest of the manual, shown after the option list.
QString manual()
{
    return QStringLiteral(
        "Writes the patch list (pl.txt) that the launcher fetches from the update server.\n"
        "It lists every regular file under the client folder (the folder served as \"/client/\")\n"
        "with its length and MD5, and names the two base archives with their size, MD5 and URL.\n"
        "Each archive must be a zip holding its marker files (main: BGM/xmas.mp3 and granny2.dll;\n"
        "pack: pack/Zone.epk, pack/PC.epk and pack/pc2.epk) and members the launcher unpacks.\n"
        "On success it prints the number of files, their sizes, the archives and control files\n"
        "(sizes in kB, MB, GB: units of 1000), and with --previous what changed and what a player\n"
        "with the previous version downloads; with --json the same figures in bytes, as JSON.\n"
        "--dry-run writes nothing and prints one line per file that would change, with its kind\n"
        "of change (added, changed, removed, pack same length), then the summary; --itemize\n"
        "prints those lines after a real run. Without --previous every file counts as added.\n"
        "With the list on standard output, the lines go to standard error (the summary only on\n"
        "a terminal), so standard output carries the list alone.\n\n"
        "Launchers test packs (\".epk\") by their length and fetch one of the same length only\n"
        "when its index (the \".eix\" of the same name) changes. With --previous, a pack whose\n"
        "bytes changed at its old length while its index did not is refused, naming the pack:\n"
        "players who have the old pack would keep it. Change the index as the game's tools do\n"
        "when they rebuild a pack, or pass --allow-same-length-packs to list it anyway.\n\n"
        "Names the list cannot carry (containing \"=\", \":\" or a line break, starting with\n"
        "whitespace, \"#\", \";\" or \"rem \", or leaving the game folder), names the launcher\n"
        "refuses (control characters, empty, \".\" or \"..\" components, a component ending in\n"
        "\".\" or a space, Windows device names such as CON or COM1), names the launcher keeps\n"
        "for itself (main.zip, pack.zip and updatepatcher.cmd at the top, \"*.part\", the\n"
        "\"<executable>.skip\" marker, the log files \"<executable without .exe>.log\" and\n"
        "\".log.1\") and links that leave the client folder are reported, one line each, and\n"
        "nothing is written.\n\n"
        "Example:\n"
        "  patchlist --client /srv/update/client --main-archive main.zip \\\n"
        "            --main-url https://files.example/main.zip --pack-archive pack.zip \\\n"
        "            --pack-url ftps://files.example/pack.zip -o /srv/update/pl.txt\n\n"
        "With --delta it also writes, beside every client file of at least --delta-min-size\n"
        "bytes, a control file \"<name>.zsync\" (the format Debian's zsyncmake writes) and\n"
        "lists them in a [Delta] section, so launchers fetch only the changed blocks of a\n"
        "file they hold an older copy of. Control files lying beside a listed file are never\n"
        "listed as client files themselves.\n\n"
        "With --patches-from OLD_CLIENT_DIR (once per earlier release kept) it writes, for\n"
        "every file that changed, a zstd patch from each earlier version into a folder\n"
        "\"patches/\" beside the list, named by the new and old MD5, and lists them in a\n"
        "[Patches] section: a launcher holding that version fetches only the patch. With\n"
        "--compress it also writes a compressed copy of each file. Serve the folder at the\n"
        "server's base URL + \"/patches/\". Frames already in the folder are kept. The list's\n"
        "gzip copy \"<output>.gz\" is written beside it for servers that send it compressed.\n\n"
        "With --sign KEY it also writes the list's minisign signature to <output>.minisig,\n"
        "atomically and after the list, for launchers built with a public key. KEY is a\n"
        "secret key made by `minisign -G` or `minisign -G -W` (no password). The password is\n"
        "asked for on the terminal, without echo; when standard input is not a terminal, its\n"
        "first line is read as the password, without a prompt (from a script:\n"
        "  patchlist ... -o pl.txt --sign KEY < password-file).\n\n"
        "patchlist check URL fetches the published tree at URL (the folder holding pl.txt) as a\n"
        "launcher does and reports every file, archive, control file or signature a launcher\n"
        "would refuse, one line each; see patchlist check --help.\n\n"
        "Exit status:\n"
        "  0  the list written (with --dry-run: it would be)\n"
        "  1  refused, the list not written: a file refused or unreadable, an archive the launcher\n"
        "     cannot use, a pack changed at its old length with its index unchanged, the secret\n"
        "     key unreadable or its password wrong, or a control file or the list could not be\n"
        "     written (an existing list is left as it was); or the signature could not be\n"
        "     written after the list (the new list then lies beside the old signature)\n"
        "  2  wrong command line, nothing written: an unknown option, a required option\n"
        "     missing, a folder or file that does not exist, a URL the launcher cannot fetch, -o\n"
        "     inside the client folder, --sign or --json with the list on standard output, a\n"
        "     --previous file that is no patch list");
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
        {{QStringLiteral("patches-from")},
         QStringLiteral("A client folder of an earlier release: write a zstd patch from each of its files "
                        "that changed into patches/ beside the list and list it in [Patches]; may be given "
                        "more than once; needs -o."),
         QStringLiteral("OLD_CLIENT_DIR")},
        {{QStringLiteral("compress")},
         QStringLiteral("Also write a zstd-compressed copy of each file it saves a tenth of into patches/ and "
                        "list it in [Patches]; needs -o."),
         QString()},
        {{QStringLiteral("patch-level")},
         QStringLiteral("zstd level of patches and compressed copies, 1 to 22 (default: 19)."),
         QStringLiteral("N")},
        {{QStringLiteral("previous")},
         QStringLiteral("The list this one replaces: say what changed and what players download."),
         QStringLiteral("OLD_PL_TXT")},
        {{QStringLiteral("n"), QStringLiteral("dry-run")},
         QStringLiteral("Write nothing (no list, control file or signature; no key opened): say what would "
                        "change, one line per file, and the summary."),
         QString()},
        {{QStringLiteral("i"), QStringLiteral("itemize")},
         QStringLiteral("After writing, one line per file that changed: added, changed, removed or pack same "
                        "length."),
         QString()},
        {{QStringLiteral("json")},
         QStringLiteral("Print the summary as JSON, sizes in bytes (with --dry-run or --itemize, the files too); "
                        "needs -o or --dry-run."),
         QString()},
        {{QStringLiteral("launcher")},
         QStringLiteral("The launcher's executable file name, which no base archive may hold; may be given "
                        "more than once (default: patcher.exe and patcher)."),
         QStringLiteral("NAME")},
        {{QStringLiteral("allow-same-length-packs")},
         QStringLiteral("With --previous: list a pack that changed at its old length with its index unchanged, "
                        "which players who have the old pack keep."),
         QString()},
    };
}

QString checkUsage()
{
    return QStringLiteral("patchlist check URL [--public-key FILE]... [--ca FILE] [--previous OLD_PL_TXT] "
                          "[--jobs N]");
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
    const QString patchLevel = QStringLiteral("patch-level");
    if (parser.isSet(patchLevel)) {
        bool ok = false;
        request.patchLevel = parser.value(patchLevel).toInt(&ok);
        if (!ok || request.patchLevel < 1 || request.patchLevel > 22
            || (request.patchesFrom.isEmpty() && !request.compress))
            return QStringLiteral("--patch-level needs --patches-from or --compress and a level from 1 to 22");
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
    if (!line.previousPath.isEmpty() && !QFileInfo(line.previousPath).isFile())
        problems.push_back({line.previousPath, QFileInfo::exists(line.previousPath)
                                                   ? QStringLiteral("not a file")
                                                   : QStringLiteral("does not exist")});
    for (const QString &folder : line.request.patchesFrom) {
        if (!QFileInfo(folder).isDir())
            problems.push_back({folder, QFileInfo::exists(folder) ? QStringLiteral("not a folder")
                                                                  : QStringLiteral("does not exist")});
    }
    if ((!line.request.patchesFrom.isEmpty() || line.request.compress) && !line.dryRun
        && isStandardOutput(line.outputPath))
        problems.push_back({QStringLiteral("--patches-from and --compress"),
                            QStringLiteral("need -o FILE: the patches go into patches/ beside the list")});
    if (line.json && !line.dryRun && isStandardOutput(line.outputPath))
        problems.push_back({QStringLiteral("--json"), QStringLiteral("needs -o FILE or --dry-run: standard output "
                                                                     "carries the list")});
    if (parser.isSet(QStringLiteral("sign")) && !line.dryRun && isStandardOutput(line.outputPath))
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
    parser.addHelpOption();
    parser.addVersionOption();
    for (const OptionSpec &option : optionTable())
        parser.addOption(QCommandLineOption(option.names, option.description, option.valueName));
}

QString usageLine()
{
    QStringList required;
    for (const OptionSpec &option : optionTable()) {
        if (option.isRequired)
            required << QStringLiteral("--%1 %2").arg(option.names.first(), option.valueName);
    }
    return QStringLiteral("Usage: patchlist %1 [options]\n       %2").arg(required.join(u' '), checkUsage());
}

namespace {

// The usage line, Qt's option list, then the manual. Qt's own text begins
// with a usage line that names the program by its path, which is left out.
QString composeHelp(const QString &usage, const QCommandLineParser &parser, const QString &manualText)
{
    const QString qtHelp = parser.helpText();
    const qsizetype options = qtHelp.indexOf(QStringLiteral("Options:"));
    return usage + QStringLiteral("\n\n") + qtHelp.mid(std::max<qsizetype>(options, 0)) + u'\n' + manualText
        + u'\n';
}

QString checkManual()
{
    return QStringLiteral(
        "Fetches the patch list at URL (the folder holding pl.txt), with --public-key its signature,\n"
        "then every listed file, both base archives and every control file as a launcher does, and\n"
        "compares each with the list. Prints one line per problem (URL, what was expected, what\n"
        "came) and a summary; on a terminal, its progress on standard error.\n\n"
        "With --public-key the signature must be by that key, with a signing time, as every\n"
        "launcher built with it requires (a list without a signature is a problem). Given more\n"
        "than once (the current and the next key of a rotation), the signature must be by one of\n"
        "them: the report names the key file that signed it and each other key whose launchers,\n"
        "built with that key alone, refuse the list. Without --public-key the signature is not\n"
        "checked, and a warning says so. --ca FILE trusts only the authorities in FILE for https,\n"
        "for a server whose certificate a private authority issued.\n\n"
        "--previous OLD_PL_TXT names the list players have now (the published one this list\n"
        "replaced). Launchers test packs by length: each pack that changed at its old length\n"
        "while its index did not is a problem, for players who have the old bytes will not fetch\n"
        "it. With OLD_PL_TXT.minisig beside it and a key, a signature older than that one is a\n"
        "problem too: launchers that accepted the previous list refuse an older one. Without\n"
        "--previous neither can be known.\n\n"
        "Exit status:\n"
        "  0  a new installation and an update would both succeed\n"
        "  1  a problem was found: a file, archive, control file or the list missing or not as\n"
        "     listed, or the signature missing or refused\n"
        "  2  wrong command line: an unknown option, not one URL, a key file that holds no public\n"
        "     key, a --ca file without a certificate, a --previous file that is no patch list (or\n"
        "     its signature without a signing time), --jobs not a positive number (nothing is\n"
        "     fetched)");
}

} // namespace

QString helpText(const QCommandLineParser &parser)
{
    return composeHelp(usageLine(), parser, manual());
}

QString checkHelpText(const QCommandLineParser &parser)
{
    return composeHelp(QStringLiteral("Usage: ") + checkUsage(), parser, checkManual());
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
                     value("output"), value("sign"), value("previous")};
    line.request.delta = parser.isSet(QStringLiteral("delta"));
    line.request.patchesFrom = parser.values(QStringLiteral("patches-from"));
    line.request.compress = parser.isSet(QStringLiteral("compress"));
    if (parser.isSet(QStringLiteral("launcher")))
        line.request.launcherNames = parser.values(QStringLiteral("launcher"));
    line.allowSameLengthPacks = parser.isSet(QStringLiteral("allow-same-length-packs"));
    line.dryRun = parser.isSet(QStringLiteral("dry-run"));
    line.itemize = parser.isSet(QStringLiteral("itemize"));
    line.json = parser.isSet(QStringLiteral("json"));
    if (std::optional<QString> error = readNumbers(parser, line.request)) {
        check.errors = {*error};
        return check;
    }
    check.errors = argumentErrors(parser, line);
    if (check.errors.isEmpty())
        check.line = std::move(line);
    return check;
}

void describeCheckOptions(QCommandLineParser &parser)
{
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("URL"), QStringLiteral("The folder that holds pl.txt."));
    parser.addOption(QCommandLineOption(QStringLiteral("public-key"),
                                        QStringLiteral("Check the list's signature by this minisign public key "
                                                       "(.pub file), as a launcher built with it does; given "
                                                       "again, by any of the keys (both keys of a rotation)."),
                                        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(QStringLiteral("ca"),
                                        QStringLiteral("Trust only the certificate authorities in this PEM file "
                                                       "for https (a private authority)."),
                                        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(QStringLiteral("previous"),
                                        QStringLiteral("The list players have now (with its .minisig beside it): "
                                                       "report packs they would not fetch and a signature older "
                                                       "than its own."),
                                        QStringLiteral("OLD_PL_TXT")));
    parser.addOption(QCommandLineOption(QStringLiteral("jobs"),
                                        QStringLiteral("Transfers at the same time (default: 4)."),
                                        QStringLiteral("N")));
}

namespace {

QString fileProblem(const QString &path)
{
    return QFileInfo::exists(path) ? QStringLiteral("not a file") : QStringLiteral("does not exist");
}

// At most limit bytes of a file given on the command line: a key file is two
// short lines, a CA bundle a few hundred KiB.
std::optional<QByteArray> readSmallFile(const QString &path, qint64 limit, QString *problem)
{
    QFile file(path);
    if (!QFileInfo(path).isFile()) {
        *problem = fileProblem(path);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return std::nullopt;
    }
    return file.read(limit);
}

// The key in a minisign ".pub" file (its comment line, then the base64 line;
// the base64 line alone too), or why the file holds none.
std::optional<TrustedKey> readPublicKeyFile(const QString &path, QString *problem)
{
    const std::optional<QByteArray> text = readSmallFile(path, 4096, problem);
    if (!text)
        return std::nullopt;
    QByteArray keyLine;
    for (const QByteArray &line : text->split('\n')) {
        keyLine = line.trimmed();
        if (!keyLine.isEmpty() && !keyLine.startsWith("untrusted comment:"))
            break;
    }
    if (const std::optional<ListPublicKey> key = parseListPublicKey(keyLine))
        return TrustedKey{path, *key};
    // A secret key file decodes to 158 bytes from "Ed": name it, for it must
    // not travel further than the signing machine.
    const QByteArray decoded = QByteArray::fromBase64(keyLine);
    if (decoded.size() == 158 && decoded.startsWith("Ed"))
        *problem = QStringLiteral("a minisign secret key, not a public key: give the .pub file made with it");
    else
        *problem = QStringLiteral("not a minisign public key (the .pub file minisign -G writes)");
    return std::nullopt;
}

// Reads the list at path and the signing time of the signature beside it into
// line; the problem with either otherwise.
std::optional<QString> readPreviousList(const QString &path, CheckCommandLine &line)
{
    QString problem;
    const std::optional<QByteArray> list = readSmallFile(path, kMaxPatchListBytes, &problem);
    if (!list)
        return QStringLiteral("\"%1\": %2").arg(path, problem);
    try {
        summarizeList(*list);
    } catch (const UpdateError &e) {
        return QStringLiteral("\"%1\": not a patch list: %2").arg(path, QString::fromUtf8(e.what()));
    }
    line.previousPath = path;
    line.previousList = list;
    const QString signaturePath = path + QStringLiteral(".minisig");
    if (!QFileInfo::exists(signaturePath))
        return std::nullopt;
    const std::optional<QByteArray> signature = readSmallFile(signaturePath, kMaxListSignatureBytes, &problem);
    if (!signature)
        return QStringLiteral("\"%1\": %2").arg(signaturePath, problem);
    try {
        line.previousSignedAt = signedTimestamp(parseSignatureFile(*signature).trustedComment);
    } catch (const ListRefused &e) {
        return QStringLiteral("\"%1\": %2").arg(signaturePath, QString::fromUtf8(e.what()));
    }
    if (!line.previousSignedAt)
        return QStringLiteral("\"%1\": its trusted comment carries no \"timestamp:\"").arg(signaturePath);
    return std::nullopt;
}

} // namespace

CheckCommandLineCheck checkCheckCommandLine(const QCommandLineParser &parser)
{
    CheckCommandLineCheck check;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2) {
        check.errors << QStringLiteral("check needs exactly one URL (see check --help)");
        return check;
    }
    CheckCommandLine line;
    line.url = positional.at(1);
    if (!isAllowedTransferUrl(line.url))
        check.errors << QStringLiteral("\"%1\": not an http, https, ftp or ftps URL").arg(line.url);
    for (const QString &path : parser.values(QStringLiteral("public-key"))) {
        QString problem;
        const std::optional<TrustedKey> key = readPublicKeyFile(path, &problem);
        if (!key) {
            check.errors << QStringLiteral("\"%1\": %2").arg(path, problem);
            continue;
        }
        // A signature names its key by id alone.
        const auto same = std::find_if(line.publicKeys.begin(), line.publicKeys.end(),
                                       [&key](const TrustedKey &other) { return other.key.keyId == key->key.keyId; });
        if (same != line.publicKeys.end())
            check.errors << QStringLiteral("\"%1\": holds key %2, as \"%3\" does")
                                .arg(path, keyIdText(key->key.keyId), same->name);
        else
            line.publicKeys.push_back(*key);
    }
    if (parser.isSet(QStringLiteral("ca"))) {
        const QString path = parser.value(QStringLiteral("ca"));
        QString problem;
        const std::optional<QByteArray> pem = readSmallFile(path, 16 * 1024 * 1024, &problem);
        if (!pem)
            check.errors << QStringLiteral("\"%1\": %2").arg(path, problem);
        else if (!pem->contains("-----BEGIN CERTIFICATE-----"))
            check.errors << QStringLiteral("\"%1\": holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")")
                                .arg(path);
        else
            line.caBundle = *pem;
    }
    if (parser.isSet(QStringLiteral("previous"))) {
        if (const std::optional<QString> error = readPreviousList(parser.value(QStringLiteral("previous")), line))
            check.errors << *error;
    }
    if (parser.isSet(QStringLiteral("jobs"))) {
        bool ok = false;
        line.jobs = parser.value(QStringLiteral("jobs")).toInt(&ok);
        if (!ok || line.jobs < 1)
            check.errors << QStringLiteral("--jobs needs a positive number");
    }
    if (check.errors.isEmpty())
        check.line = std::move(line);
    return check;
}
