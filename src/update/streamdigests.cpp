#include "streamdigests.h"

#ifdef PATCHER_HAVE_LIBCRYPTO
#include <openssl/evp.h>

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context newContext(const EVP_MD *type)
{
    Context context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
        context.reset();
    return context;
}

// The digest so far, on a copy, so more bytes may follow.
QByteArray hexOf(const EVP_MD_CTX *context)
{
    const Context copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &size) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex();
}

} // namespace

struct StreamDigests::State {
    Context md5 = newContext(EVP_md5());
    Context sha1 = newContext(EVP_sha1());
};

StreamDigests::StreamDigests() : m_state(std::make_unique<State>()) {}
StreamDigests::~StreamDigests() = default;

void StreamDigests::addData(QByteArrayView bytes)
{
    // A context that failed to start stays empty: its digest is empty text,
    // which never matches, so the rebuilt file is not trusted.
    if (m_state->md5)
        EVP_DigestUpdate(m_state->md5.get(), bytes.data(), size_t(bytes.size()));
    if (m_state->sha1)
        EVP_DigestUpdate(m_state->sha1.get(), bytes.data(), size_t(bytes.size()));
}

QByteArray StreamDigests::md5Hex() const { return m_state->md5 ? hexOf(m_state->md5.get()) : QByteArray(); }
QByteArray StreamDigests::sha1Hex() const { return m_state->sha1 ? hexOf(m_state->sha1.get()) : QByteArray(); }

#else
#include <QCryptographicHash>

struct StreamDigests::State {
    QCryptographicHash md5{QCryptographicHash::Md5};
    QCryptographicHash sha1{QCryptographicHash::Sha1};
};

StreamDigests::StreamDigests() : m_state(std::make_unique<State>()) {}
StreamDigests::~StreamDigests() = default;

void StreamDigests::addData(QByteArrayView bytes)
{
    m_state->md5.addData(bytes);
    m_state->sha1.addData(bytes);
}

QByteArray StreamDigests::md5Hex() const { return m_state->md5.result().toHex(); }
QByteArray StreamDigests::sha1Hex() const { return m_state->sha1.result().toHex(); }
#endif
