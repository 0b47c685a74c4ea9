// The command line of `patchlist`: its options as a table of data, and the
// check of what a parsed command line asks for, apart from the parsing itself
// (QCommandLineParser's, which knows nothing of what the values mean).
//
// Called from the tool's main thread. Nothing here prints, exits or throws:
// the check returns its messages, one line each, for the caller to print.
#pragma once

#include "listwriter.h"
#include "treecheck.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QCommandLineParser;

// One option as the parser and --help know it.
struct OptionSpec {
    QStringList names;     // the first is the one messages name
    QString description;   // for --help
    QString valueName;     // empty: a switch, which takes no value
    bool isRequired = false;
};

// Every option, in the order --help lists them.
const std::vector<OptionSpec> &optionTable();

// Gives parser the help and version options and the table's options.
void describeOptions(QCommandLineParser &parser);

// "Usage: patchlist" with every required option, and the form of `check`.
QString usageLine();

// What --help prints: the usage line, the option list, then the manual (what
// the tool does, the naming rules, examples, exit status).
QString helpText(const QCommandLineParser &parser);

struct CommandLine {
    ListRequest request;
    QString outputPath;     // empty or "-": standard output
    QString secretKeyPath;  // empty: the list is not signed
    std::optional<int> expiryDays;  // --expires: the signature's lifetime in days; none: it never expires
    QString previousPath;   // empty: no comparison with a previous list
    bool allowSameLengthPacks = false;  // publish packs that changed at their old length, unseen by players
    bool dryRun = false;    // write nothing (no list, control file or signature, no key opened); say what changes
    bool itemize = false;   // one line per file that changes, after a real run too
    bool json = false;      // the summary as JSON on standard output instead of lines
};

// What a parsed command line asks for, or why it cannot work.
struct CommandLineCheck {
    std::optional<CommandLine> line;  // set when errors is empty
    QStringList errors;               // in the order they are found
};

// Checks the command line parser has parsed: no stray argument, every required
// option, positive numbers, and a request that can work (URLs the launcher
// accepts, a client folder, archive files, an output outside the client
// folder, a file beside which --sign can put the signature, an output other
// than the list's own for --json). It stops at the
// first kind of fault it finds and names every fault of that kind.
CommandLineCheck checkCommandLine(const QCommandLineParser &parser);

// `patchlist check URL [--public-key FILE]... [--ca FILE] [--previous OLD_PL_TXT] [--jobs N]`.
struct CheckCommandLine {
    QString url;                         // the folder holding pl.txt
    std::vector<TrustedKey> publicKeys;  // from the .pub files; empty: the signature is not checked
    QByteArray caBundle;                 // --ca: the PEM text of the only trusted authorities
    int jobs = 4;
    // --previous: the list players have now, and the signing time of the
    // signature beside it ("<file>.minisig"), when there is one.
    QString previousPath;
    std::optional<QByteArray> previousList;
    std::optional<qint64> previousSignedAt;
};

struct CheckCommandLineCheck {
    std::optional<CheckCommandLine> line;  // set when errors is empty
    QStringList errors;
};

// Gives parser the options of `check`.
void describeCheckOptions(QCommandLineParser &parser);

// What `check --help` prints: its usage line, options and manual.
QString checkHelpText(const QCommandLineParser &parser);

// Checks a parsed `check` command line (the positional arguments are "check"
// and the URL): one URL the launcher can fetch, key files that each hold a
// minisign public key (a secret key is named as one) with different key ids,
// a --ca file holding a PEM certificate, a --previous patch list (and the
// signature beside it, when there is one, with a signing time), a positive
// number of jobs. Reads the files, so nothing is fetched for a command line
// that cannot work.
CheckCommandLineCheck checkCheckCommandLine(const QCommandLineParser &parser);
