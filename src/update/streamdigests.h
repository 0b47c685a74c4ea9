// MD5 and SHA-1 of a stream of bytes, fed in pieces: what a delta fetch checks
// the file it rebuilt against (the list's MD5, the control file's SHA-1).
//
// Where the build found OpenSSL's libcrypto (it comes with libcurl on Debian),
// its digests are used: several times faster than QCryptographicHash's, which
// serve everywhere else. Any thread; nothing throws.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

class StreamDigests
{
public:
    StreamDigests();
    ~StreamDigests();
    StreamDigests(const StreamDigests &) = delete;
    StreamDigests &operator=(const StreamDigests &) = delete;

    void addData(QByteArrayView bytes);
    // Lower-case hex digits of the bytes added so far.
    QByteArray md5Hex() const;
    QByteArray sha1Hex() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
