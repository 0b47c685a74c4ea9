#include "streamdigest.h"

#include <QCryptographicHash>

#include <algorithm>
#include <optional>
#include <utility>

#ifdef PATCHER_HAVE_LIBCRYPTO
#include <openssl/evp.h>

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// A started libcrypto context, or none when libcrypto refuses the algorithm.
Context newContext(StreamDigest::Algorithm algorithm)
{
    Context context(EVP_MD_CTX_new());
    const EVP_MD *type = algorithm == StreamDigest::Algorithm::Md5    ? EVP_md5()
                       : algorithm == StreamDigest::Algorithm::Sha256 ? EVP_sha256()
                                                                      : EVP_sha1();
    if (context && EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
        context.reset();
    return context;
}

} // namespace
#endif

struct StreamDigest::Hash {
    explicit Hash(Algorithm algorithm)
    {
#ifdef PATCHER_HAVE_LIBCRYPTO
        context = newContext(algorithm);
        if (context)
            return;
#endif
        fallback.emplace(algorithm == Algorithm::Md5      ? QCryptographicHash::Md5
                         : algorithm == Algorithm::Sha256 ? QCryptographicHash::Sha256
                                                          : QCryptographicHash::Sha1);
    }

    void add(QByteArrayView bytes)
    {
#ifdef PATCHER_HAVE_LIBCRYPTO
        if (context) {
            EVP_DigestUpdate(context.get(), bytes.data(), size_t(bytes.size()));
            return;
        }
#endif
        fallback->addData(bytes);
    }

    QByteArray hex()
    {
#ifdef PATCHER_HAVE_LIBCRYPTO
        if (context) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            // A failure leaves empty text, which never matches a digest.
            if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
                return {};
            return QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex();
        }
#endif
        return fallback->result().toHex();
    }

#ifdef PATCHER_HAVE_LIBCRYPTO
    Context context;
#endif
    std::optional<QCryptographicHash> fallback;
};

StreamDigest::StreamDigest(Algorithm algorithm, Threading threading)
    : m_hash(std::make_unique<Hash>(algorithm)), m_threading(threading)
{
}

StreamDigest::~StreamDigest()
{
    stopHelper();
}

void StreamDigest::addData(QByteArrayView bytes)
{
    if (m_threading == Threading::Caller) {
        m_hash->add(bytes);
        return;
    }
    while (!bytes.isEmpty()) {
        if (m_block.isEmpty())
            m_block.reserve(kBlockBytes);
        const qsizetype taken = std::min(bytes.size(), kBlockBytes - m_block.size());
        m_block.append(bytes.first(taken));
        bytes = bytes.sliced(taken);
        if (m_block.size() == kBlockBytes)
            handOver(std::exchange(m_block, QByteArray()));
    }
}

QByteArray StreamDigest::finishHex()
{
    stopHelper();  // the helper has hashed every full block, in order
    m_hash->add(m_block);
    m_block.clear();
    return m_hash->hex();
}

void StreamDigest::handOver(QByteArray block)
{
    if (!m_helper.joinable())
        m_helper = std::thread([this] { hashQueued(); });
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queue.size() < kQueuedBlocks; });
    m_queue.push_back(std::move(block));
    lock.unlock();
    m_changed.notify_all();
}

void StreamDigest::hashQueued()
{
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty())
            return;  // closing, and nothing left
        QByteArray block = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        m_changed.notify_all();
        m_hash->add(block);
    }
}

void StreamDigest::stopHelper()
{
    if (!m_helper.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_helper.join();
}
