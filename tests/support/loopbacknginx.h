// nginx on 127.0.0.1, for the tests and benchmarks that need a real server
// (HTTP/2 among them): one foreground process (no master, no workers to chase), its
// configuration, logs and temporary files in a folder of its own, stopped by
// its own process id when the object goes. The same set-up as
// scripts/loopback-nginx.sh gives the shell benchmarks and the demo.
//
// Used from the test's or benchmark's main thread. start() answers false when nginx did
// not start or did not accept connections within about five seconds;
// errorLog() then usually says why.
#pragma once

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

// A port nobody listens on now (the probe closes it again); 0 when none was had.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

class LoopbackNginx
{
public:
    // httpLines go inside the http block: types, log format, access log and
    // the server blocks, whose listen lines must name 127.0.0.1. Waits until
    // 127.0.0.1:port accepts. connections: nginx's worker_connections, those
    // to clients and to a proxied upstream together.
    bool start(const QString &httpLines, quint16 port, int connections = 64)
    {
        if (!m_dir.isValid())
            return false;
        QFile config(m_dir.filePath(QStringLiteral("nginx.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        const QString tmp = m_dir.filePath(QStringLiteral("tmp"));
        config.write(QStringLiteral("daemon off;\nmaster_process off;\npid %1/nginx.pid;\n"
                                    "error_log %1/error.log warn;\nevents { worker_connections %2; }\n"
                                    "http {\n client_body_temp_path %3/body;\n proxy_temp_path %3/proxy;\n"
                                    " fastcgi_temp_path %3/fastcgi;\n uwsgi_temp_path %3/uwsgi;\n"
                                    " scgi_temp_path %3/scgi;\n%4\n}\n")
                         .arg(m_dir.path(), QString::number(connections), tmp, httpLines)
                         .toUtf8());
        config.close();
        QDir().mkpath(tmp);
        m_process.start(QStringLiteral("nginx"), {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-c"),
                                                  config.fileName(), QStringLiteral("-e"), errorLog()});
        if (!m_process.waitForStarted(10000))
            return false;
        for (int attempt = 0; attempt < 100 && m_process.state() == QProcess::Running; ++attempt) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    ~LoopbackNginx()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();  // SIGTERM to the one process started here
            m_process.waitForFinished(10000);
        }
    }

    // nginx's own folder: its configuration, logs and temporary files.
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString errorLog() const { return filePath(QStringLiteral("error.log")); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};
