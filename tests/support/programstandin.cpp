/*
 * Plants a shell script that notes how it was started, and reads that note back. Script and
 * readers agree on key=value lines ending with vftmfzs, whose presence tells
 * waitForStandInRecord() that the record is whole.
 */
#include "programstandin.h"

#include "testfiles.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

bool writeProgramStandIn(const QString &path)
{
    static const char script[] =
        "#!/bin/sh\n"
        "rec=\"$RECORD_DIR/$(basename \"$1\").rec\"\n"
        "{ echo \"argc=$#\"; echo \"arg1=$1\"; echo \"cwd=$(pwd -P)\";\n"
        "  echo \"vftmfzr=${vftmfzr-unset}\"; echo \"vftmfzs=${vftmfzs-unset}\"; } > \"$rec.tmp\"\n"
        "mv \"$rec.tmp\" \"$rec\"\n";
    return writeFile(path, script)
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QMap<QString, QString> readStandInRecord(const QString &path)
{
    QMap<QString, QString> fields;
    for (const QByteArray &line : readFile(path).split('\n')) {
        // Cuts at the first "=", so a value may contain more of them.
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            fields.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return fields;
}

QMap<QString, QString> waitForStandInRecord(const QString &path, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QMap<QString, QString> fields = readStandInRecord(path);
        if (fields.contains(QStringLiteral("vftmfzs")))  // the last line
            return fields;
        // Tested after reading, so even a timeout of zero tries once.
        if (deadline.hasExpired())
            return {};
        QTest::qWait(50);
    }
}
