/*
 * Creates a certificate authority, and server certificates signed by it, by running the openssl
 * command. The constructor writes the configuration and makes the authority's key and self-signed
 * certificate; issue() then signs with them. The steps pass their results on as files in m_dir,
 * and a failure leaves its description in m_error.
 */
#include "testauthority.h"

#include <QFile>
#include <QProcess>

namespace {

// Every setting comes from here, not from the machine's openssl.cnf, so the
// certificates are the same on every host.
constexpr char kConfig[] = R"([req]
distinguished_name = subject
x509_extensions = authority
[subject]
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // A short write counts as failure. The file is closed on return, so its content is on disk
    // before openssl reads it.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// P-256 keys: made in milliseconds, unlike RSA.
const QStringList kNewKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};

} // namespace

TestAuthority::TestAuthority(const QString &commonName)
{
    if (!m_dir.isValid()) {
        m_error = m_dir.errorString();
        return;
    }
    if (!writeText(m_dir.filePath(QStringLiteral("openssl.cnf")), kConfig)) {
        m_error = QStringLiteral("cannot write the openssl configuration");
        return;
    }
    // The -nodes option in kNewKey leaves the key unencrypted; otherwise openssl would want a
    // passphrase, and signing in issue() would need it again.
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")} + kNewKey
            + QStringList{QStringLiteral("-config"), m_dir.filePath(QStringLiteral("openssl.cnf")),
                          QStringLiteral("-keyout"), m_dir.filePath(QStringLiteral("authority.key")),
                          QStringLiteral("-out"), certificatePath(), QStringLiteral("-days"), QStringLiteral("2"),
                          QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName});
}

QString TestAuthority::certificatePath() const
{
    return m_dir.filePath(QStringLiteral("authority.pem"));
}

QByteArray TestAuthority::certificatePem() const
{
    QFile file(certificatePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TlsIdentity TestAuthority::issue(const QString &subjectAltName)
{
    if (!isValid())
        return TlsIdentity();
    // The counter moves on with each attempt, failed ones included, so file names are not reused.
    const QString stem = m_dir.filePath(QStringLiteral("server%1").arg(++m_issued));
    const QString extensions = stem + QStringLiteral(".ext");
    const QByteArray extensionText = "subjectAltName = " + subjectAltName.toUtf8()
                                     + "\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                                       "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    if (!writeText(extensions, extensionText)) {
        m_error = QStringLiteral("cannot write %1").arg(extensions);
        return TlsIdentity();
    }
    const QString key = stem + QStringLiteral(".key");
    const QString request = stem + QStringLiteral(".csr");
    const QString certificate = stem + QStringLiteral(".pem");
    // First a key and a signing request, then the authority's signature; the second command runs
    // only if the first succeeded. The extensions are handed over at signing, since that is where
    // they enter the certificate. Serial numbers follow the counter: server1 gets 2, server2 gets
    // 3.
    const bool made =
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-new")} + kNewKey
                + QStringList{QStringLiteral("-config"), m_dir.filePath(QStringLiteral("openssl.cnf")),
                              QStringLiteral("-keyout"), key, QStringLiteral("-out"), request,
                              QStringLiteral("-subj"), QStringLiteral("/CN=loopback test server")})
        && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                    QStringLiteral("-CA"), certificatePath(), QStringLiteral("-CAkey"),
                    m_dir.filePath(QStringLiteral("authority.key")), QStringLiteral("-set_serial"),
                    QString::number(m_issued + 1), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), extensions, QStringLiteral("-out"), certificate});
    if (!made)
        return TlsIdentity();
    TlsIdentity identity;
    identity.certificate = QSslCertificate(readAll(certificate), QSsl::Pem);
    identity.key = QSslKey(readAll(key), QSsl::Ec, QSsl::Pem);
    // An unreadable file comes back from readAll() as empty bytes, which give a null certificate
    // or key and so end up here as well.
    if (identity.isNull())
        m_error = QStringLiteral("Qt cannot read the certificate or key made in %1").arg(m_dir.path());
    return identity;
}

bool TestAuthority::openssl(const QStringList &arguments)
{
    QProcess process;
    // Puts openssl's error output into the same stream, so that readAll() below can quote it in
    // m_error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // The wait also fails when openssl could not be started, or is still running after 30 seconds.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.value(0), process.errorString(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}
