// The patch list's signature: a minisign signature file ("pl.txt.minisig")
// made with the operator's secret key and checked against the public key built
// into the launcher (or one of two, while the operator moves from one key to the
// next), the rollback guard that remembers, in the game folder, the newest
// signing time the launcher has accepted, and the two limits that hold in a
// fresh folder too: the oldest signing time the build takes, and the expiry a
// signature may carry ("timestamp:1800000000 expires:1800604800"), so that
// no old list can be served for ever.
//
// Plain functions over bytes. The worker thread calls acceptSignedList; the
// `patchlist` tool shares the file layout to write signatures. Every refusal is
// thrown as ListRefused with a one-line cause; nothing here reports or retries.
//
// The signature file has four lines: "untrusted comment: <text>", the base64 of
// the algorithm "ED" (the list's BLAKE2b-512 was signed), the 8-byte key id and
// the 64-byte Ed25519 signature; "trusted comment: <text>"; and the base64 of
// the global signature over the signature followed by the trusted comment, so
// the comment cannot be changed either. The legacy form "Ed" (the list itself
// signed) is refused: the algorithm bytes are outside every signature, so
// accepting both would let a mirror relabel a prehashed signature as legacy and
// serve the 64-byte digest it covers as the list.
#pragma once

#include "errors.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

// A signature file is four short lines; a larger one is refused unread.
inline constexpr qint64 kMaxListSignatureBytes = 4096;

struct ListRefused : UpdateError {
    using UpdateError::UpdateError;
};

using KeyId = std::array<unsigned char, 8>;
using Ed25519Signature = std::array<unsigned char, 64>;

struct ListPublicKey {
    KeyId keyId{};
    std::array<unsigned char, 32> key{};
};

struct ListSignature {
    KeyId keyId{};
    Ed25519Signature signature{};
    QByteArray trustedComment;          // the text after "trusted comment: "
    Ed25519Signature globalSignature{};
};

// The rollback guard's file in the game folder: the newest accepted signing
// time as decimal seconds.
inline constexpr char kAcceptedTimestampFile[] = "pl.txt.timestamp";

// The key in the base64 line of a minisign ".pub" file, or nullopt when it does
// not decode to "Ed", a key id and a 32-byte key.
std::optional<ListPublicKey> parseListPublicKey(const QByteArray &base64Line);

// The launcher trusts at most two keys at once: the one lists are signed with
// now and the next one, so a launcher shipped before the switch keeps working
// after it.
inline constexpr int kMaxListPublicKeys = 2;

// The keys of the build setting: one or two base64 lines separated by ';'.
// nullopt when there are none or more than two, when one is not a key, or when
// two share a key id (a signature names its key only by id).
std::optional<std::vector<ListPublicKey>> parseListPublicKeys(const QByteArray &setting);

// The key among keys whose id the signature names. Throws ListRefused naming
// the signature's id and the trusted ones when none has it.
const ListPublicKey &signingKey(const ListSignature &sig, const std::vector<ListPublicKey> &keys);

// The four lines of a signature file; lines may end in "\r\n". Throws
// ListRefused when the file does not have that layout or holds a legacy
// signature.
ListSignature parseSignatureFile(const QByteArray &file);

// The signature file's text for sig, with the given untrusted comment.
QByteArray formatSignatureFile(const ListSignature &sig, const QByteArray &untrustedComment);

// What the list signature covers: the list's BLAKE2b-512.
QByteArray signedMessage(const QByteArray &list);

// What the global signature covers: the signature followed by the trusted comment.
QByteArray globallySignedMessage(const ListSignature &sig);

// Throws ListRefused unless sig was made by key, over exactly list, with its
// trusted comment as written.
void verifyListSignature(const QByteArray &list, const ListSignature &sig, const ListPublicKey &key);

// The signing time a trusted comment carries: the decimal seconds after
// "timestamp:" in its first whitespace-separated field that starts so, or
// nullopt when there is no such field or it is not a decimal that fits.
std::optional<qint64> signedTimestamp(const QByteArray &trustedComment);

// The expiry a trusted comment carries: the decimal seconds after "expires:"
// in its first whitespace-separated field that starts so, or nullopt when
// there is none (the list never expires). Throws ListRefused when the field is
// there but not a decimal that fits: an expiry that cannot be read must not
// count as none.
std::optional<qint64> signedExpiry(const QByteArray &trustedComment);

// Why a list signed at signedAt (expiring at expires, when it does) is too
// old for a launcher whose oldest accepted signing time is minTimestamp (0:
// none) and whose clock reads now: the one-line cause, naming the times; or
// nullopt when it is fresh enough. Signed at minTimestamp is accepted, and so
// is a list at the second it expires.
std::optional<QString> listAgeRefusal(qint64 signedAt, std::optional<qint64> expires, qint64 minTimestamp,
                                      qint64 now);

// The key id as minisign prints it: the little-endian number in upper-case hex.
QString keyIdText(const KeyId &id);

// A signing time for people and for comparison with the trusted comment: the
// date in ISO 8601 (UTC) beside the Unix seconds, "2023-11-14T22:13:20Z
// (1700000000)".
QString signingTimeText(qint64 seconds);

// The newest accepted signing time stored at path, or nullopt when there is no
// file yet. Throws ListRefused when the file exists but cannot be read as one.
std::optional<qint64> readAcceptedTimestamp(const QString &path);
// Replaces the file at path atomically; throws ListRefused when it cannot.
void recordAcceptedTimestamp(const QString &path, qint64 timestamp);

// What a list's signing time must satisfy besides the signature.
struct ListFreshness {
    qint64 minTimestamp = 0;  // the build's oldest signing time taken; 0: none
    qint64 now = 0;           // the player's clock, Unix seconds
};

// The whole check of a fetched list: signature by one of the keys in
// publicKeys (the build setting, see parseListPublicKeys) over list and trusted
// comment, a signing time not before freshness.minTimestamp, not expired at
// freshness.now (listAgeRefusal), and no older than the one stored at
// statePath, which is then raised to it. Returns the signing time; throws
// ListRefused (and leaves statePath alone) otherwise; a list too old or
// expired with FailureKind::StaleList.
qint64 acceptSignedList(const QByteArray &list, const QByteArray &signatureFile, const QByteArray &publicKeys,
                        const QString &statePath, const ListFreshness &freshness);
