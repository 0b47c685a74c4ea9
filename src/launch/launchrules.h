// The decisions behind Start and Configuration, as pure functions over plain
// data: which digests allow the game to start, how they are reported, how the
// volume serial is written, and which command starts a Windows program on this
// host. No file system, no process, no environment. Called on the main thread;
// nothing here fails.
#pragma once

#include "sum.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>

// Text written for a digest that is absent (file unreadable); it cannot be
// mistaken for hex digits or for the empty text of an unlisted pack.
inline constexpr char absentDigestText[] = "(absent)";

// True when every guarded pack has the same digest in both tables. Digests
// compare as text; absent equals only absent; a key missing from either table
// never matches.
bool packDigestsMatch(const std::map<QString, Digest> &local, const std::map<QString, Digest> &remote);

// The guarded packs (".epk" keys) whose digest on disk differs from a digest
// the list gives, in the order of guardedPackKeys(). The check pass judges
// packs by length only, so these are the ones it would never fetch again; an
// index (".eix") that differs is fetched by its digest anyway, and a pack the
// list does not name, or names without a digest, cannot be mended by a fetch.
QStringList packsToFetchAgain(const std::map<QString, Digest> &local, const std::map<QString, Digest> &remote);

// The six guarded packs as "key=digest" pairs separated by single spaces, in
// the order of guardedPackKeys(). Empty text gives "key=", absent (or a key
// missing from the table) gives "key=(absent)".
QString digestPairsText(const std::map<QString, Digest> &table);

// A volume serial as unsigned 32-bit lower-case hex, no prefix, no leading zeros.
QString serialHex(std::uint32_t serial);

struct LaunchCommand {
    QString program;
    QStringList arguments;
};

// The program itself with no arguments for Windows; otherwise `wine` with the
// program's path as its only argument.
LaunchCommand launchCommand(const QString &programPath, bool forWindows);

// The command line that runs the update script: the command interpreter by its
// full path in the system folder (never one found through the working
// directory or PATH), "/c" and the script's name, relative to the working
// directory.
QString updateScriptCommandLine(const QString &systemFolder);
