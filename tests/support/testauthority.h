// A certificate authority made at test time with the openssl command line, and
// server identities it signs, for TLS tests on loopback. Everything lives in a
// temporary folder of the authority's own; nothing is installed or trusted
// system-wide. Transfers trust it only when given certificatePem().
#pragma once

#include "loopbackserver.h"

#include <QString>
#include <QTemporaryDir>

class TestAuthority
{
public:
    explicit TestAuthority(const QString &commonName = QStringLiteral("Patcher Test Authority"));

    // False when openssl failed; errorString() then says why.
    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // The authority's certificate (PEM) file, and its text: the only authority
    // a transfer given this text trusts.
    QString certificatePath() const;
    QByteArray certificatePem() const;

    // A server identity signed by this authority for one subjectAltName entry,
    // such as "IP:127.0.0.1" or "DNS:elsewhere.invalid". Null on failure.
    TlsIdentity issue(const QString &subjectAltName);

private:
    bool openssl(const QStringList &arguments);

    QTemporaryDir m_dir;
    QString m_error;
    int m_issued = 0;
};
