#include "sum.h"

#include "errors.h"

#include <QCryptographicHash>
#include <QFile>

#include <array>

Digest md5sum(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;

    QCryptographicHash hash(QCryptographicHash::Md5);
    std::array<char, 32768> block;
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0)
            throw UpdateError(QStringLiteral("read error in %1: %2").arg(path, file.errorString()));
        if (got == 0)
            break;
        hash.addData(QByteArrayView(block.data(), got));
    }
    return QString::fromLatin1(hash.result().toHex());
}
