// The client the update-run benchmarks work on: numbered files of one size, a
// few to a folder, and the list that names them with their digests. The list's
// base archives are never fetched: the game folder gets every archive marker.
#pragma once

#include "testfiles.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QThread>

struct BenchClient {
    QStringList names;  // "data/<folder>/file<i>.bin"
    QByteArray list;
};

// Writes files of fileBytes each, perFolder to a folder, below folder.
inline BenchClient writeBenchClient(const QString &folder, int files, qsizetype fileBytes, int perFolder)
{
    BenchClient client;
    client.list = "[Main]\nsize = 1\nhash = x\ndownload = http://127.0.0.1:9/m.zip\n"
                  "[Pack]\nsize = 1\nhash = x\ndownload = http://127.0.0.1:9/p.zip\n[Files]\n";
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("data/%1/file%2.bin").arg(i / perFolder).arg(i);
        const QByteArray bytes = patternBytes(fileBytes, i);
        writeFile(folder + u'/' + name, bytes);
        client.names << name;
        client.list += name.toUtf8() + " = " + QByteArray::number(bytes.size()) + ' ' + md5Hex(bytes).toLatin1() + '\n';
    }
    return client;
}

// What a 10 ms sleep lasts here, in ms: the one-after-another ideal of a pass
// counts the pass's sleep after each file at this figure.
inline double measuredSleepMs()
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 50; ++i)
        QThread::msleep(10);
    return double(timer.nsecsElapsed()) / 1e6 / 50;
}
