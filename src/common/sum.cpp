#include "sum.h"

#include "errors.h"
#include "streamdigest.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <vector>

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
    return md5sum(path, DigestRead{32768, {}, {}});
}

Digest md5sum(const QString &path, const DigestRead &how)
{
    const std::optional<FileDigests> digests = fileDigests(path, how, false);
    if (!digests)
        return std::nullopt;
    return digests->md5;
}

std::optional<FileDigests> fileDigests(const QString &path, bool withSha256)
{
    return fileDigests(path, DigestRead{32768, {}, {}}, withSha256);
}

std::optional<FileDigests> fileDigests(const QString &path, const DigestRead &how, bool withSha256)
{
    QFile file(path);
    if (!openRegularFile(file, path))
        return std::nullopt;
#ifdef __linux__
    // Each file is read once from its start to its end: let the kernel read far ahead.
    ::posix_fadvise(file.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    StreamDigest md5;
    std::optional<StreamDigest> sha256;
    // On a helper thread, so a large file costs about its MD5's time (SHA-256
    // is the faster of the two where the CPU has SHA instructions).
    if (withSha256)
        sha256.emplace(StreamDigest::Algorithm::Sha256, StreamDigest::Threading::Helper);
    // A small file needs no block of the full size; one byte more sees its end in one read.
    std::vector<char> block(size_t(std::clamp<qint64>(file.size() + 1, 1, std::max<qsizetype>(how.blockBytes, 1))));
    for (;;) {
        if (how.stopped && how.stopped())
            throw UpdateError(QStringLiteral("reading %1 was stopped").arg(path));
        const qint64 got = file.read(block.data(), qint64(block.size()));
        if (got < 0)
            throw UpdateError(QStringLiteral("read error in %1: %2").arg(path, file.errorString()));
        if (got == 0)
            break;
        const QByteArrayView bytes(block.data(), got);
        md5.addData(bytes);
        if (sha256)
            sha256->addData(bytes);
        if (how.progress)
            how.progress(got);
    }
    FileDigests digests{QString::fromLatin1(md5.finishHex()), std::nullopt};
    if (sha256)
        digests.sha256 = QString::fromLatin1(sha256->finishHex());
    return digests;
}
