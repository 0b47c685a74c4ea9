// The rule for list names, shared by the check pass and the `patchlist` tool
// (listname.cpp): a name must name a file inside the game folder, and the same
// file, on every host the launcher runs on. Plain functions over text; any
// thread may call them, and nothing here throws.
#pragma once

#include <QString>

#include <optional>

// Refused: an empty name, a leading "/" or "\", a drive prefix ("C:"), control
// characters (U+0000-U+001F, U+007F), and components (separated by "/" or "\")
// that are empty, "." or "..", end in "." or a space (Windows drops those), or
// are a Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any
// extension, any case).
// Returns why name is refused, in words for the operator; nullopt when it is
// accepted.
std::optional<QString> listNameRefusal(const QString &name);
// True when listNameRefusal(name) has nothing to say.
bool isValidListName(const QString &name);
// name for one line of a message: control characters written as "\uXXXX".
QString printableListName(const QString &name);
