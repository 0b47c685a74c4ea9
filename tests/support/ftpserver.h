// An anonymous, read-only FTP server on 127.0.0.1 (Debian's pyftpdlib), serving
// one folder, for archive transfer tests. Stopped when the object goes.
#pragma once

#include <QProcess>
#include <QString>

class FtpServer
{
public:
    ~FtpServer();
    enum Commands { AllCommands, WithoutRest };
    // Starts serving folder; returns "ftp://127.0.0.1:<port>" or empty on
    // failure. WithoutRest answers REST as an unknown command (no resuming).
    QString start(const QString &folder, Commands commands = AllCommands);
    QString errorString() const { return m_error; }

private:
    QProcess m_process;
    QString m_error;
    quint16 m_stopPort = 0;  // a connection there ends the server
};
