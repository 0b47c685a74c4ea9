// The rule for list names, shared by the check pass and the `patchlist` tool
// (listname.cpp): a name must name a file inside the game folder, and the same
// file, on every host the launcher runs on. Plain functions over text; any
// thread may call them, and nothing here throws.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Refused: an empty name, a leading "/" or "\", a drive prefix ("C:"), control
// characters (U+0000-U+001F, U+007F), the characters Windows does not allow
// in names (< > : " | ? *), and components (separated by "/" or "\") that are
// empty, "." or "..", end in "." or a space (Windows drops those), are a
// Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any
// extension, any case) or are shaped like a Windows short name ("~" and digits
// ending a stem of at most 8 characters, an extension of at most 3:
// "PROGRA~1", "PLTXT~1.TIM").
// Returns why name is refused, in words for the operator; nullopt when it is
// accepted.
std::optional<QString> listNameRefusal(const QString &name);
// True when listNameRefusal(name) has nothing to say.
bool isValidListName(const QString &name);
// The whole rule for a [Files] key: listNameRefusal, then the launcher's own
// files (ownFileRefusal as a list name; ownName, the executable's file name,
// may be empty when it is not known).
std::optional<QString> listedNameRefusal(const QString &name, const QString &ownName);

// The form under which Windows takes two names for one file: case folded.
QString foldedListName(const QString &name);

// Two names of a list that Windows takes for one file: equal under case
// folding, spelled differently. On Windows they overwrite each other at every
// run; elsewhere they are two files of which the game finds one.
struct NameCollision {
    qsizetype earlier = 0;  // index of the first spelling
    qsizetype later = 0;    // index of another spelling after it
};
// Every later spelling with the first one it collides with, in order of later.
std::vector<NameCollision> caseCollisions(const QStringList &names);

// name for one line of a message: control characters written as "\uXXXX".
QString printableListName(const QString &name);
