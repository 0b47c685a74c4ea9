#include "listsigner.h"

#include <QList>

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// A minisign secret key file's second line decodes to this layout. The part
// from keyNumber on is XORed with an scrypt stream of the password when kdf is
// "Sc"; kdf "\0\0" marks a key stored unencrypted.
struct SecretKeyLayout {
    unsigned char algorithm[2];       // "Ed"
    unsigned char kdf[2];             // "Sc" or "\0\0"
    unsigned char checksumAlgorithm[2];  // "B2"
    unsigned char salt[32];
    unsigned char opsLimit[8];        // little-endian
    unsigned char memLimit[8];        // little-endian
    unsigned char keyNumber[8];
    unsigned char secretKey[64];
    unsigned char checksum[32];       // BLAKE2b-256 of algorithm, keyNumber, secretKey
};
static_assert(sizeof(SecretKeyLayout) == 158);

constexpr size_t kEncryptedBytes = 8 + 64 + 32;

// Wipes what it guards when it goes, however the function ends.
struct Wipe {
    void *bytes;
    size_t size;
    ~Wipe() { sodium_memzero(bytes, size); }
};

quint64 littleEndian64(const unsigned char *bytes)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void keyChecksum(const SecretKeyLayout &layout, unsigned char out[32])
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, layout.algorithm, sizeof layout.algorithm);
    crypto_generichash_update(&state, layout.keyNumber, sizeof layout.keyNumber);
    crypto_generichash_update(&state, layout.secretKey, sizeof layout.secretKey);
    crypto_generichash_final(&state, out, 32);
}

bool decrypt(SecretKeyLayout &layout, QByteArray password, QString *problem)
{
    const Wipe passwordWipe{password.data(), size_t(password.size())};
    unsigned char stream[kEncryptedBytes];
    const Wipe streamWipe{stream, sizeof stream};
    // The limits come from the operator's own key file; libsodium refuses
    // values it cannot meet rather than trying.
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.constData(),
                                           quint64(password.size()), layout.salt,
                                           littleEndian64(layout.opsLimit),
                                           size_t(std::min<quint64>(littleEndian64(layout.memLimit), SIZE_MAX)))
        != 0) {
        *problem = QStringLiteral("cannot derive the key's decryption stream (out of memory, or limits "
                                  "no minisign key uses)");
        return false;
    }
    unsigned char *encrypted = layout.keyNumber;  // keyNumber, secretKey and checksum follow one another
    for (size_t i = 0; i < kEncryptedBytes; ++i)
        encrypted[i] ^= stream[i];
    unsigned char checksum[32];
    keyChecksum(layout, checksum);
    if (sodium_memcmp(checksum, layout.checksum, sizeof checksum) != 0) {
        *problem = QStringLiteral("wrong password for this key");
        return false;
    }
    return true;
}

// The second half of an Ed25519 secret key is its public key: derive it again
// from the first half, so a damaged unencrypted key is not used to sign.
bool isWholeKey(const unsigned char secretKey[64])
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char derived[crypto_sign_SECRETKEYBYTES];
    const Wipe derivedWipe{derived, sizeof derived};
    crypto_sign_seed_keypair(publicKey, derived, secretKey);
    return std::memcmp(publicKey, secretKey + 32, sizeof publicKey) == 0;
}

} // namespace

SecretKey::~SecretKey()
{
    sodium_memzero(key.data(), key.size());
}

std::unique_ptr<SecretKey> openSecretKey(const QByteArray &fileText, const PasswordSource &askPassword,
                                         QString *problem)
{
    if (sodium_init() < 0) {
        *problem = QStringLiteral("libsodium cannot be initialised");
        return nullptr;
    }
    const QList<QByteArray> lines = fileText.split('\n');
    QByteArray keyLine = lines.value(1).trimmed();
    const Wipe keyLineWipe{keyLine.data(), size_t(keyLine.size())};
    SecretKeyLayout layout;
    const Wipe layoutWipe{&layout, sizeof layout};
    size_t decoded = 0;
    if (lines.size() < 2 || !lines[0].startsWith("untrusted comment: ")
        || sodium_base642bin(reinterpret_cast<unsigned char *>(&layout), sizeof layout, keyLine.constData(),
                             size_t(keyLine.size()), nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) != 0
        || decoded != sizeof layout) {
        *problem = QStringLiteral("not a minisign secret key file");
        return nullptr;
    }
    if (std::memcmp(layout.algorithm, "Ed", 2) != 0 || std::memcmp(layout.checksumAlgorithm, "B2", 2) != 0) {
        *problem = QStringLiteral("not an Ed25519 minisign secret key");
        return nullptr;
    }
    if (std::memcmp(layout.kdf, "Sc", 2) == 0) {
        if (!decrypt(layout, askPassword(), problem))
            return nullptr;
    } else if (std::memcmp(layout.kdf, "\0\0", 2) != 0) {
        *problem = QStringLiteral("the key is encrypted in a way minisign does not use");
        return nullptr;
    }
    if (!isWholeKey(layout.secretKey)) {
        *problem = QStringLiteral("the secret key is damaged");
        return nullptr;
    }
    auto key = std::make_unique<SecretKey>();
    std::memcpy(key->keyId.data(), layout.keyNumber, key->keyId.size());
    std::memcpy(key->key.data(), layout.secretKey, key->key.size());
    return key;
}

QByteArray listTrustedComment(qint64 timestamp, const QString &fileName, std::optional<qint64> expires)
{
    QByteArray name = fileName.toUtf8();
    std::replace_if(name.begin(), name.end(), [](char c) { return uchar(c) < 0x20 || c == 0x7f; }, '_');
    QByteArray comment = "timestamp:" + QByteArray::number(timestamp);
    if (expires)
        comment += "\texpires:" + QByteArray::number(*expires);
    return comment + "\tfile:" + name + "\thashed";
}

QByteArray signList(const QByteArray &list, const SecretKey &key, const QByteArray &trustedComment)
{
    const auto sign = [&key](Ed25519Signature &out, const QByteArray &message) {
        crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                             quint64(message.size()), key.key.data());
    };
    ListSignature sig;
    sig.keyId = key.keyId;
    sign(sig.signature, signedMessage(list));
    sig.trustedComment = trustedComment;
    sign(sig.globalSignature, globallySignedMessage(sig));
    return formatSignatureFile(sig, "signature from the operator's secret key, written by patchlist");
}
