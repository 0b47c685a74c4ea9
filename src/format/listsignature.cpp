#include "listsignature.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <sodium.h>

#include <algorithm>

namespace {

constexpr char kPrehashedAlgorithm[] = "ED";
constexpr char kLegacyAlgorithm[] = "Ed";
constexpr QByteArrayView kUntrustedPrefix = "untrusted comment: ";
constexpr QByteArrayView kTrustedPrefix = "trusted comment: ";
constexpr QByteArrayView kTimestampField = "timestamp:";
constexpr QByteArrayView kExpiresField = "expires:";

void initSodium()
{
    // Idempotent and thread-safe; it picks the fastest implementations.
    if (sodium_init() < 0)
        throw ListRefused(std::string("libsodium cannot be initialised"));
}

// Strict base64 (the original alphabet, padding required) into exactly
// `size` bytes; false for anything else.
bool isBase64Text(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '=';
    });
}

// Only the base64 alphabet: libsodium's decoder reads bytes from 0x80 up as
// '/', which would give one key or signature many spellings.
bool decodeBase64(QByteArrayView text, unsigned char *out, size_t size)
{
    if (!isBase64Text(text))
        return false;
    size_t decoded = 0;
    const char *end = nullptr;
    return sodium_base642bin(out, size, text.data(), size_t(text.size()), nullptr, &decoded, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0
        && decoded == size && end == text.data() + text.size();
}

QByteArray encodeBase64(const unsigned char *bytes, size_t size)
{
    QByteArray text(qsizetype(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL)), Qt::Uninitialized);
    sodium_bin2base64(text.data(), size_t(text.size()), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.chop(1);  // the terminating NUL
    return text;
}

QByteArrayView withoutCarriageReturn(QByteArrayView line)
{
    return line.endsWith('\r') ? line.chopped(1) : line;
}

bool isDecimal(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::optional<ListPublicKey> parseListPublicKey(const QByteArray &base64Line)
{
    std::array<unsigned char, 2 + 8 + 32> raw{};
    if (!decodeBase64(base64Line.trimmed(), raw.data(), raw.size()) || raw[0] != 'E' || raw[1] != 'd')
        return std::nullopt;
    ListPublicKey key;
    std::copy_n(raw.begin() + 2, key.keyId.size(), key.keyId.begin());
    std::copy_n(raw.begin() + 2 + key.keyId.size(), key.key.size(), key.key.begin());
    return key;
}

std::optional<std::vector<ListPublicKey>> parseListPublicKeys(const QByteArray &setting)
{
    const QList<QByteArray> lines = setting.split(';');
    if (lines.size() > kMaxListPublicKeys)
        return std::nullopt;
    std::vector<ListPublicKey> keys;
    for (const QByteArray &line : lines) {
        const std::optional<ListPublicKey> key = parseListPublicKey(line);
        if (!key)
            return std::nullopt;
        for (const ListPublicKey &earlier : keys) {
            if (earlier.keyId == key->keyId)
                return std::nullopt;
        }
        keys.push_back(*key);
    }
    return keys;
}

const ListPublicKey &signingKey(const ListSignature &sig, const std::vector<ListPublicKey> &keys)
{
    const auto found = std::find_if(keys.begin(), keys.end(),
                                    [&sig](const ListPublicKey &key) { return key.keyId == sig.keyId; });
    if (found != keys.end())
        return *found;
    QStringList trusted;
    for (const ListPublicKey &key : keys)
        trusted << keyIdText(key.keyId);
    throw ListRefused(FailureKind::UnknownKey, QStringLiteral("signed with key %1, not with the built-in key%2 %3")
                          .arg(keyIdText(sig.keyId), trusted.size() == 1 ? QString() : QStringLiteral("s"),
                               trusted.join(QStringLiteral(" or "))));
}

ListSignature parseSignatureFile(const QByteArray &file)
{
    const QList<QByteArray> lines = file.split('\n');
    if (lines.size() < 4)
        throw ListRefused(std::string("the signature file has fewer than four lines"));
    const QByteArrayView untrusted = withoutCarriageReturn(lines[0]);
    const QByteArrayView sigLine = withoutCarriageReturn(lines[1]);
    const QByteArrayView trusted = withoutCarriageReturn(lines[2]);
    const QByteArrayView globalLine = withoutCarriageReturn(lines[3]);
    if (!untrusted.startsWith(kUntrustedPrefix))
        throw ListRefused(std::string("the signature file does not start with \"untrusted comment: \""));
    if (!trusted.startsWith(kTrustedPrefix))
        throw ListRefused(std::string("the signature file's third line is not a trusted comment"));

    std::array<unsigned char, 2 + 8 + 64> raw{};
    if (!decodeBase64(sigLine, raw.data(), raw.size()))
        throw ListRefused(std::string("the signature line is not the base64 of a minisign signature"));
    ListSignature sig;
    const QByteArrayView algorithm(reinterpret_cast<const char *>(raw.data()), 2);
    if (algorithm == kLegacyAlgorithm) {
        throw ListRefused(std::string("a legacy signature (\"Ed\", over the list itself) is not accepted: sign the "
                                      "list again with a current minisign (minisign -S, without -l) or patchlist --sign"));
    }
    if (algorithm != kPrehashedAlgorithm)
        throw ListRefused(std::string("the signature's algorithm is neither Ed25519 nor prehashed Ed25519"));
    std::copy_n(raw.begin() + 2, sig.keyId.size(), sig.keyId.begin());
    std::copy_n(raw.begin() + 2 + sig.keyId.size(), sig.signature.size(), sig.signature.begin());
    sig.trustedComment = trusted.sliced(kTrustedPrefix.size()).toByteArray();
    if (!decodeBase64(globalLine, sig.globalSignature.data(), sig.globalSignature.size()))
        throw ListRefused(std::string("the trusted comment's signature line is not the base64 of a signature"));
    return sig;
}

QByteArray formatSignatureFile(const ListSignature &sig, const QByteArray &untrustedComment)
{
    QByteArray raw(kPrehashedAlgorithm);
    raw.append(reinterpret_cast<const char *>(sig.keyId.data()), qsizetype(sig.keyId.size()));
    raw.append(reinterpret_cast<const char *>(sig.signature.data()), qsizetype(sig.signature.size()));
    return kUntrustedPrefix.toByteArray() + untrustedComment + '\n'
        + encodeBase64(reinterpret_cast<const unsigned char *>(raw.constData()), size_t(raw.size())) + '\n'
        + kTrustedPrefix.toByteArray() + sig.trustedComment + '\n'
        + encodeBase64(sig.globalSignature.data(), sig.globalSignature.size()) + '\n';
}

QByteArray signedMessage(const QByteArray &list)
{
    initSodium();
    QByteArray digest(crypto_generichash_BYTES_MAX, Qt::Uninitialized);  // BLAKE2b-512, no key
    crypto_generichash(reinterpret_cast<unsigned char *>(digest.data()), size_t(digest.size()),
                       reinterpret_cast<const unsigned char *>(list.constData()), size_t(list.size()), nullptr, 0);
    return digest;
}

QByteArray globallySignedMessage(const ListSignature &sig)
{
    return QByteArray(reinterpret_cast<const char *>(sig.signature.data()), qsizetype(sig.signature.size()))
        + sig.trustedComment;
}

void verifyListSignature(const QByteArray &list, const ListSignature &sig, const ListPublicKey &key)
{
    initSodium();
    signingKey(sig, {key});  // throws unless the signature names this key
    const auto verifies = [&key](const Ed25519Signature &signature, const QByteArray &message) {
        return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char *>(message.constData()),
                                           size_t(message.size()), key.key.data()) == 0;
    };
    if (!verifies(sig.signature, signedMessage(list)))
        throw ListRefused(std::string("the signature does not match the list"));
    if (!verifies(sig.globalSignature, globallySignedMessage(sig)))
        throw ListRefused(std::string("the trusted comment does not match its signature"));
}

std::optional<qint64> signedTimestamp(const QByteArray &trustedComment)
{
    for (const QByteArray &field : trustedComment.simplified().split(' ')) {
        if (!field.startsWith(kTimestampField))
            continue;
        const QByteArray digits = field.sliced(kTimestampField.size());
        bool fits = false;
        const qint64 seconds = digits.toLongLong(&fits);
        if (!isDecimal(digits) || !fits)
            return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::optional<qint64> signedExpiry(const QByteArray &trustedComment)
{
    for (const QByteArray &field : trustedComment.simplified().split(' ')) {
        if (!field.startsWith(kExpiresField))
            continue;
        const QByteArray digits = field.sliced(kExpiresField.size());
        bool fits = false;
        const qint64 seconds = digits.toLongLong(&fits);
        if (!isDecimal(digits) || !fits)
            throw ListRefused(std::string("the trusted comment's \"expires:\" is not decimal seconds"));
        return seconds;
    }
    return std::nullopt;
}

std::optional<QString> listAgeRefusal(qint64 signedAt, std::optional<qint64> expires, qint64 minTimestamp,
                                      qint64 now)
{
    if (minTimestamp > 0 && signedAt < minTimestamp) {
        return QStringLiteral("signed at %1, before the oldest list this launcher takes (signed at %2)")
            .arg(signingTimeText(signedAt), signingTimeText(minTimestamp));
    }
    if (expires && now > *expires) {
        return QStringLiteral("signed at %1, expired at %2; the clock here reads %3")
            .arg(signingTimeText(signedAt), signingTimeText(*expires), signingTimeText(now));
    }
    return std::nullopt;
}

QString keyIdText(const KeyId &id)
{
    quint64 number = 0;
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte)
        number = (number << 8) | *byte;
    return QString::number(number, 16).toUpper();
}

QString signingTimeText(qint64 seconds)
{
    const QDateTime date = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    // Far outside any signing time a date cannot be written: the seconds alone.
    if (!date.isValid() || date.date().year() < 0 || date.date().year() > 9999)
        return QString::number(seconds);
    return QStringLiteral("%1 (%2)").arg(date.toString(Qt::ISODate)).arg(seconds);
}

std::optional<qint64> readAcceptedTimestamp(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    // A guard that cannot be read refuses rather than forgets: treating it as
    // absent would let an old list back in.
    if (!file.open(QIODevice::ReadOnly))
        throw ListRefused(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray text = file.read(64).trimmed();
    bool fits = false;
    const qint64 seconds = text.toLongLong(&fits);
    if (!isDecimal(text) || !fits)
        throw ListRefused(QStringLiteral("%1 does not hold a signing time").arg(path));
    return seconds;
}

void recordAcceptedTimestamp(const QString &path, qint64 timestamp)
{
    QSaveFile file(path);
    const QByteArray text = QByteArray::number(timestamp) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw ListRefused(QStringLiteral("cannot record the list's signing time in %1: %2").arg(path, file.errorString()));
}

qint64 acceptSignedList(const QByteArray &list, const QByteArray &signatureFile, const QByteArray &publicKeys,
                        const QString &statePath, const ListFreshness &freshness)
{
    const std::optional<std::vector<ListPublicKey>> keys = parseListPublicKeys(publicKeys);
    if (!keys) {
        throw ListRefused(std::string("the built-in public key setting is not one or two minisign Ed25519 keys "
                                      "with different key ids, separated by ';'"));
    }
    const ListSignature sig = parseSignatureFile(signatureFile);
    verifyListSignature(list, sig, signingKey(sig, *keys));
    // Only now is the trusted comment known to be the operator's.
    const std::optional<qint64> signedAt = signedTimestamp(sig.trustedComment);
    if (!signedAt)
        throw ListRefused(std::string("the trusted comment carries no \"timestamp:\" with decimal seconds"));
    // Before the folder's own guard: these hold where nothing was accepted yet.
    if (const std::optional<QString> refusal =
            listAgeRefusal(*signedAt, signedExpiry(sig.trustedComment), freshness.minTimestamp, freshness.now))
        throw ListRefused(FailureKind::StaleList, *refusal);
    const std::optional<qint64> accepted = readAcceptedTimestamp(statePath);
    if (accepted && *signedAt < *accepted) {
        throw ListRefused(QStringLiteral("signed at %1, before the list accepted earlier (signed at %2)")
                              .arg(signingTimeText(*signedAt), signingTimeText(*accepted)));
    }
    // The same list is fetched at every start: rewrite the guard only when it moves.
    if (!accepted || *signedAt > *accepted)
        recordAcceptedTimestamp(statePath, *signedAt);
    return *signedAt;
}
