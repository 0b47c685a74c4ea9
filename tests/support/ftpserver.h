// An anonymous, read-only FTP server on 127.0.0.1 (Debian's pyftpdlib), serving
// one folder, for archive transfer tests. Stopped when the object goes.
#pragma once

#include <QProcess>
#include <QString>

class FtpServer
{
public:
    ~FtpServer();
    // Starts serving folder; returns "ftp://127.0.0.1:<port>" or empty on failure.
    QString start(const QString &folder);
    QString errorString() const { return m_error; }

private:
    QProcess m_process;
    QString m_error;
};
