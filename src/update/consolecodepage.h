// The console's code page: the command interpreter reads a script's bytes in
// it, so the self-update script must be written in it. On Windows that is the
// OEM code page (GetOEMCP), not the ANSI one QString::toLocal8Bit uses; a game
// folder named with letters outside ASCII differs between the two. Any thread;
// nothing here throws.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Text encoded in a code page, and whether some character had no exact form
// there and was replaced by the code page's default character (or the
// conversion failed as a whole).
struct CodePageText {
    QByteArray bytes;
    bool usedDefaultChar = false;
};

using CodePageEncoder = std::function<CodePageText(const QString &)>;

// The encoder of the code page the command interpreter reads scripts in: the
// OEM code page on Windows, the local 8-bit encoding elsewhere.
CodePageEncoder consoleCodePageEncoder();

// exePath with its folder in the short (8.3) form Windows keeps for it, which
// is ASCII: another name of the same file, for a console whose code page
// cannot hold the folder's letters. Empty where there is none (other hosts, a
// volume that makes no short names, a folder that does not exist).
QString shortFolderForm(const QString &exePath);

#ifdef _WIN32
// WideCharToMultiByte for one Windows code page, without best-fit mappings
// (which would turn "ș" into "s" and name another folder), reporting every
// replaced character.
CodePageEncoder windowsCodePageEncoder(unsigned codePage);
#endif
