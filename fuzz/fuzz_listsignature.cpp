// Fuzzes the list signature reader and check with arbitrary signature files.
// The input is a patch list, a NUL byte and a signature file (no NUL: an empty
// list and the whole input as the file). Reading must either give a signature
// or throw ListRefused, never crash or touch memory it does not own. Beyond
// that, with two fixed test keys (libsodium keys from fixed seeds, one key id):
// - a signature file that reads, written again, is the same four lines;
// - a signature is accepted only with the key that made it: accepted with one
//   test key, it is exactly the signature that key makes (Ed25519 signing is
//   deterministic, so no other bytes may pass), the other key refuses it, and
//   so does the same key under another key id or a changed list;
// - the list signed here with the first key is accepted with it, refused with
//   the other, refused for a changed list and refused when relabelled as a
//   legacy signature;
// - the signing time and expiry of any trusted comment read or refuse, and
//   the age rule keeps its promises at their edges: a list signed at the
//   minimum is taken and one a second before it refused; one at the second
//   of its expiry is taken and one a second later refused; one without an
//   expiry never expires.
#include "listsignature.h"

#include <QByteArray>
#include <QList>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

[[noreturn]] void violated(const char *property, const QByteArray &detail)
{
    std::fprintf(stderr, "list signature property broken (%s): %s\n", property, detail.left(200).constData());
    __builtin_trap();
}

struct TestKey {
    ListPublicKey publicKey;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
};

// The same keys on every run, so the kept corpus holds files they signed
// (made by fuzz/make_corpus.py from the same seeds).
TestKey testKey(unsigned char seedByte)
{
    if (sodium_init() < 0)
        std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seedByte);
    TestKey key;
    key.publicKey.keyId = {'f', 'u', 'z', 'z', 'k', 'e', 'y', '1'};
    crypto_sign_seed_keypair(key.publicKey.key.data(), key.secretKey.data(), seed.data());
    return key;
}

const TestKey &signer() { static const TestKey key = testKey(0x5a); return key; }
const TestKey &otherSigner() { static const TestKey key = testKey(0xa5); return key; }

Ed25519Signature signature(const TestKey &key, const QByteArray &message)
{
    Ed25519Signature out{};
    crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         quint64(message.size()), key.secretKey.data());
    return out;
}

// The signature the key makes over list with this trusted comment.
ListSignature signedBy(const TestKey &key, const QByteArray &list, const QByteArray &trustedComment)
{
    ListSignature sig;
    sig.keyId = key.publicKey.keyId;
    sig.signature = signature(key, signedMessage(list));
    sig.trustedComment = trustedComment;
    sig.globalSignature = signature(key, globallySignedMessage(sig));
    return sig;
}

bool accepts(const ListPublicKey &key, const QByteArray &list, const ListSignature &sig)
{
    try {
        verifyListSignature(list, sig, key);
        return true;
    } catch (const ListRefused &) {
        return false;
    }
}

std::optional<ListSignature> parsed(const QByteArray &file)
{
    try {
        return parseSignatureFile(file);
    } catch (const ListRefused &) {
        return std::nullopt;  // a malformed or legacy file is a documented outcome
    }
}

bool same(const ListSignature &a, const ListSignature &b)
{
    return a.keyId == b.keyId && a.signature == b.signature && a.trustedComment == b.trustedComment
        && a.globalSignature == b.globalSignature;
}

QByteArray withoutCarriageReturn(const QByteArray &line) { return line.endsWith('\r') ? line.chopped(1) : line; }

// The file's four lines written again by the writer: the same, line ends aside.
void checkWrittenAgain(const QByteArray &file, const ListSignature &sig)
{
    const QList<QByteArray> lines = file.split('\n');
    QByteArray expected;
    for (qsizetype i = 0; i < 4; ++i) {
        const QByteArray line = withoutCarriageReturn(lines[i]);
        expected += line + '\n';
    }
    const QByteArray untrusted = withoutCarriageReturn(lines[0]).sliced(qsizetype(sizeof("untrusted comment: ")) - 1);
    // A comment ending in CR cannot be written: the reader takes a CR before the
    // line's LF as part of the line end (the signing tool writes no control characters).
    if (untrusted.endsWith('\r') || sig.trustedComment.endsWith('\r'))
        return;
    const QByteArray written = formatSignatureFile(sig, untrusted);
    if (written != expected)
        violated("a signature file written again is the same four lines", written);
    const std::optional<ListSignature> again = parsed(written);
    if (!again || !same(*again, sig))
        violated("a signature file written again reads the same", written);
}

// What a signature the first test key accepts must also satisfy.
void checkAccepted(const QByteArray &list, const ListSignature &sig)
{
    if (!same(sig, signedBy(signer(), list, sig.trustedComment)))
        violated("an accepted signature is the one the key makes", sig.trustedComment);
    if (accepts(otherSigner().publicKey, list, sig))
        violated("another key with the same id refuses", sig.trustedComment);
    ListPublicKey renamed = signer().publicKey;
    renamed.keyId[0] ^= 1;
    if (accepts(renamed, list, sig))
        violated("the same key under another id refuses", sig.trustedComment);
    if (accepts(signer().publicKey, list + '\n', sig))
        violated("a changed list is refused", list);
}

// A signature file whose algorithm bytes say legacy ("Ed") instead of prehashed ("ED").
QByteArray relabelledAsLegacy(const QByteArray &file)
{
    QList<QByteArray> lines = file.split('\n');
    std::array<unsigned char, 2 + 8 + 64> raw{};
    size_t decoded = 0;
    if (sodium_base642bin(raw.data(), raw.size(), lines[1].constData(), size_t(lines[1].size()), nullptr, &decoded,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        violated("the writer's signature line is base64", lines[1]);
    raw[1] = 'd';
    QByteArray text(qsizetype(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL)), Qt::Uninitialized);
    sodium_bin2base64(text.data(), size_t(text.size()), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    text.chop(1);  // the terminating NUL
    lines[1] = text;
    return lines.join('\n');
}

// The list signed here: accepted with the key, and only as written.
void checkOwnSignature(const QByteArray &list, const QByteArray &trustedComment)
{
    const QByteArray file = formatSignatureFile(signedBy(signer(), list, trustedComment), "made by the fuzz target");
    const std::optional<ListSignature> sig = parsed(file);
    if (!sig)
        violated("a file the writer made reads", file);
    if (!accepts(signer().publicKey, list, *sig))
        violated("a list signed with the key is accepted with it", trustedComment);
    checkAccepted(list, *sig);
    if (parsed(relabelledAsLegacy(file)))
        violated("a signature relabelled as legacy is refused", file);
}

std::optional<qint64> expiryOf(const QByteArray &trustedComment, bool &unreadable)
{
    try {
        return signedExpiry(trustedComment);
    } catch (const ListRefused &) {
        unreadable = true;  // a documented outcome: the list is refused
        return std::nullopt;
    }
}

void checkFreshness(const QByteArray &trustedComment)
{
    const std::optional<qint64> signedAt = signedTimestamp(trustedComment);
    bool unreadable = false;
    const std::optional<qint64> expires = expiryOf(trustedComment, unreadable);
    if (!signedAt || unreadable)
        return;
    const qint64 at = *signedAt;
    constexpr qint64 kLatest = std::numeric_limits<qint64>::max();
    if (listAgeRefusal(at, expires, at, expires ? *expires : kLatest))
        violated("a list signed at the minimum, at its expiry, is taken", trustedComment);
    if (at > 0 && at < kLatest && !listAgeRefusal(at, expires, at + 1, at))
        violated("a list signed before the minimum is refused", trustedComment);
    if (expires && *expires < kLatest && !listAgeRefusal(at, expires, 0, *expires + 1))
        violated("a list past its expiry is refused", trustedComment);
    if (!expires && listAgeRefusal(at, expires, 0, kLatest))
        violated("a list without an expiry never expires", trustedComment);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray list = nul < 0 ? QByteArray() : bytes.left(nul);
    const QByteArray file = nul < 0 ? bytes : bytes.mid(nul + 1);

    const std::optional<ListSignature> sig = parsed(file);
    QByteArray trustedComment = "timestamp:" + QByteArray::number(size) + "\tfile:pl.txt\thashed";
    if (sig) {
        checkWrittenAgain(file, *sig);
        if (accepts(signer().publicKey, list, *sig))
            checkAccepted(list, *sig);
        trustedComment = sig->trustedComment;
        checkFreshness(sig->trustedComment);
    }
    checkOwnSignature(list, trustedComment);
    return 0;
}
