/*
 * Names a local socket after a game folder and works both of its ends: a running launcher listens
 * there, a second start connects. The two meet only when both use the same name, which is why
 * separators, trailing slashes and, on request, letter case are evened out before hashing. The
 * connection itself is the request; the byte sent over it is not read.
 */
#include "frontchannel.h"

#include "host.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#endif

QString frontChannelName(const QString &canonicalFolder, bool caseInsensitiveNames)
{
    QString folder = QDir::fromNativeSeparators(canonicalFolder);
    // The size test keeps a bare "/" whole; "C:/Game//" loses both slashes.
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    if (caseInsensitiveNames)
        folder = folder.toLower();
    // A digest, not the path: socket paths are limited to about 100 bytes.
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("patcher-") + QString::fromLatin1(digest.left(32));
}

QString frontChannelNameFor(const QString &basePath)
{
    const QString canonical = QFileInfo(basePath).canonicalFilePath();
    // canonicalFilePath() is empty for a folder that does not exist; basePath as given then
    // serves.
    return frontChannelName(canonical.isEmpty() ? basePath : canonical, hostIsWindows);
}

FrontChannel::FrontChannel(const QString &name, std::function<void()> onRequest, QObject *parent)
    : QObject(parent), m_server(new QLocalServer(this)), m_onRequest(std::move(onRequest))
{
    // Socket options count only when set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(name);
    m_server->listen(name);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            socket->disconnectFromServer();
            socket->deleteLater();
            m_onRequest();
        }
    });
}

bool FrontChannel::isListening() const
{
    return m_server->isListening();
}

bool askToFront(const QString &name, int timeoutMs)
{
#ifdef _WIN32
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    // One deadline for both waits: of 1000 ms, a connect that takes 300 leaves 700 for the write.
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    // A byte, so the request is through before this process ends.
    socket.write("\n");
    const bool sent = socket.waitForBytesWritten(int(deadline.remainingTime()));
    socket.disconnectFromServer();
    return sent;
}

void bringToFront(QWidget &window)
{
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}
