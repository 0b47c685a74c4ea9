#include "ftpserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#ifdef _WIN32
#include <string>

#include <windows.h>
#endif

namespace {

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// pyftpdlib's anonymous server on 127.0.0.1, port and folder from the
// arguments, REST taken out of its command table when the third says so. A
// connection to the fourth, the stop port, ends it: a Windows test under Wine
// cannot end a Unix process otherwise.
constexpr char kServer[] = R"(
import os, socket, sys, threading
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[2])
class Handler(FTPHandler):
    if sys.argv[3] == 'without-rest':
        proto_cmds = {name: info for name, info in FTPHandler.proto_cmds.items() if name != 'REST'}
Handler.authorizer = authorizer
stop = socket.create_server(('127.0.0.1', int(sys.argv[4])))
threading.Thread(target=lambda: (stop.accept(), os._exit(0)), daemon=True).start()
FTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)";

} // namespace

FtpServer::~FtpServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        QTcpSocket stop;
        stop.connectToHost(QHostAddress::LocalHost, m_stopPort);
        stop.waitForConnected(2000);
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

namespace {

// The folder as the server process sees it. Under Wine the server is Debian's
// python, a Unix program, which needs the folder's Unix path: Wine's own
// kernel32 export gives it. Elsewhere the path as it is.
QString serverSidePath(const QString &folder)
{
#ifdef _WIN32
    using ToUnixName = char *(__cdecl *)(const wchar_t *);
    const auto toUnixName = reinterpret_cast<ToUnixName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnixName)
        return folder;
    const std::wstring native = QDir::toNativeSeparators(folder).toStdWString();
    char *unixName = toUnixName(native.c_str());
    if (!unixName)
        return folder;
    const QString path = QString::fromUtf8(unixName);
    HeapFree(GetProcessHeap(), 0, unixName);
    return path;
#else
    return folder;
#endif
}

} // namespace

QString FtpServer::start(const QString &folder, Commands commands)
{
    const quint16 port = freeLoopbackPort();
    do
        m_stopPort = freeLoopbackPort();
    while (m_stopPort == port);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Debian's interpreter: the one that sees Debian's python3-pyftpdlib.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                              : QStringLiteral("python3");
    m_process.start(python, {QStringLiteral("-c"), QString::fromLatin1(kServer), QString::number(port),
                             serverSidePath(folder),
                             commands == WithoutRest ? QStringLiteral("without-rest") : QStringLiteral("with-rest"),
                             QString::number(m_stopPort)});
    if (!m_process.waitForStarted(5000)) {
        m_error = m_process.errorString();
        return {};
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return QStringLiteral("ftp://127.0.0.1:%1").arg(port);
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(100);
    }
    m_error = QStringLiteral("pyftpdlib did not start: ") + QString::fromLocal8Bit(m_process.readAll());
    return {};
}
