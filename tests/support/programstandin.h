// A stand-in for a program the launcher starts (`wine`, `cmd.exe`): a shell
// script that records how it was started — its arguments, working directory
// and the two launch variables — into "$RECORD_DIR/<basename of its first
// argument>.rec", atomically (rename), so a poll never reads half a record.
#pragma once

#include <QMap>
#include <QString>

// Writes the stand-in as an executable file at path.
bool writeProgramStandIn(const QString &path);

// The record's fields ("argc", "arg1", "cwd", "vftmfzr", "vftmfzs"; a variable
// that was not set reads "unset"); empty when there is no record.
QMap<QString, QString> readStandInRecord(const QString &path);

// The record once it can be read whole, polled for up to timeoutMs; empty when
// none could be. On Windows the stand-in's own rename keeps the new name open
// for a moment with delete access, during which others cannot open it.
QMap<QString, QString> waitForStandInRecord(const QString &path, int timeoutMs = 10000);
