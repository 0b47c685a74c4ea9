// Signing the patch list with the operator's minisign secret key, for
// `patchlist --sign`: the signature file the launcher checks ("pl.txt.minisig"),
// which the real `minisign -V` verifies too.
//
// Called from the tool's main thread. Nothing here throws: problems come back
// as text. The secret key lives only inside SecretKey, which wipes it when it
// goes; passwords are wiped once used. Nothing here prints or stores either.
#pragma once

#include "listsignature.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct SecretKey {
    SecretKey() = default;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey();

    KeyId keyId{};
    std::array<unsigned char, 64> key{};  // Ed25519: seed, then public key
};

// Asked for the key's password, only when the key file is encrypted.
using PasswordSource = std::function<QByteArray()>;

// The key in the text of a minisign secret key file: encrypted with a password
// (scrypt, as `minisign -G` makes it) or unencrypted (`minisign -G -W`).
// nullptr and *problem set when the file is not such a key or the password is
// wrong (the key's checksum does not match after decryption).
std::unique_ptr<SecretKey> openSecretKey(const QByteArray &fileText, const PasswordSource &askPassword,
                                         QString *problem);

// minisign's own layout: "timestamp:<seconds>\tfile:<name>\thashed", with
// "\texpires:<seconds>" after the timestamp when the list expires (launchers
// refuse it once their clock has passed that). Control characters in the
// name become "_", so the comment stays one line.
QByteArray listTrustedComment(qint64 timestamp, const QString &fileName,
                              std::optional<qint64> expires = std::nullopt);

// The most days --expires takes: an expiry is for lists re-signed regularly.
inline constexpr int kMaxExpiryDays = 3650;

// The text of a prehashed (BLAKE2b-512) signature file for list.
QByteArray signList(const QByteArray &list, const SecretKey &key, const QByteArray &trustedComment);
