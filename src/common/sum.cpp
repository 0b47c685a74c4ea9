#include "sum.h"

#include "errors.h"
#include "streamdigest.h"

#include <QFile>
#include <QFileInfo>

#include <array>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Opens path for reading only when it is a regular file. A FIFO would wait
// for a writer and a device may never end, so neither is ever read. On POSIX
// the file is opened without blocking and tested on the open descriptor, so
// nothing can be swapped in between the test and the read.
bool openRegularFile(QFile &file, const QString &path)
{
#ifdef _WIN32
    // No FIFOs in Windows folders; device names never reach here as list names.
    return QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly);
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
#endif
}

} // namespace

Digest md5sum(const QString &path)
{
    QFile file(path);
    if (!openRegularFile(file, path))
        return std::nullopt;

    StreamDigest hash;
    std::array<char, 32768> block;
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0)
            throw UpdateError(QStringLiteral("read error in %1: %2").arg(path, file.errorString()));
        if (got == 0)
            break;
        hash.addData(QByteArrayView(block.data(), got));
    }
    return QString::fromLatin1(hash.finishHex());
}
