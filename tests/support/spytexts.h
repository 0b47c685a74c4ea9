// The text argument of every signal a QSignalSpy recorded, in order.
#pragma once

#include <QSignalSpy>
#include <QStringList>

inline QStringList signalTexts(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &arguments : spy)
        texts.append(arguments.value(0).toString());
    return texts;
}
