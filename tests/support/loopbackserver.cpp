#include "loopbackserver.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// "bytes=N-" → N; -1 when absent or of another form.
qint64 rangeStart(const QByteArray &range)
{
    if (!range.startsWith("bytes=") || !range.endsWith('-'))
        return -1;
    bool ok = false;
    const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
    return ok ? start : -1;
}

RecordedRequest parseRequest(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    RecordedRequest request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    return request;
}

} // namespace

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer()
{
    quit();
    wait();
    // QThread::wait() orders nothing a thread checker can see; taking the lock
    // after run() last released it does, before the members go.
    const std::lock_guard lock(m_mutex);
}

QString LoopbackServer::startTls(const TlsIdentity &identity, quint16 port)
{
    m_identity = identity;
    return start(port);
}

QString LoopbackServer::start(quint16 port)
{
    m_wantedPort = port;
    {
        const std::lock_guard lock(m_mutex);
        m_ready = false;
    }
    QThread::start();
    std::unique_lock lock(m_mutex);
    m_readyChanged.wait(lock, [this] { return m_ready; });
    return baseUrl();
}

QString LoopbackServer::baseUrl() const
{
    return (m_identity.isNull() ? QStringLiteral("http://127.0.0.1:%1") : QStringLiteral("https://127.0.0.1:%1"))
        .arg(m_port);
}

void LoopbackServer::setAfterAnswer(AfterAnswer after)
{
    m_afterAnswer = after;
}

void LoopbackServer::setRoute(const QByteArray &target, const Route &route)
{
    const std::lock_guard lock(m_mutex);
    m_routes.insert(target, route);
}

void LoopbackServer::removeRoute(const QByteArray &target)
{
    const std::lock_guard lock(m_mutex);
    m_routes.remove(target);
}

void LoopbackServer::serveFolder(const QByteArray &prefix, const QString &folder)
{
    const std::lock_guard lock(m_mutex);
    m_folders.append({prefix.endsWith('/') ? prefix : prefix + '/', folder});
}

void LoopbackServer::addRedirectChain(const QByteArray &name, int hops, const QByteArray &finalTarget)
{
    for (int hop = 1; hop <= hops; ++hop) {
        Route route;
        route.status = 302;
        const QByteArray next = hop == hops ? finalTarget : "/" + name + "/" + QByteArray::number(hop + 1);
        route.headers.append({"Location", next});
        setRoute("/" + name + "/" + QByteArray::number(hop), route);
    }
}

QList<RecordedRequest> LoopbackServer::requests() const
{
    const std::lock_guard lock(m_mutex);
    // Storage of its own, not shared with the log: the server's next append
    // decides whether it may move the elements by a relaxed read of the share
    // count, which orders nothing against this thread's reads of them.
    return QList<RecordedRequest>(m_requests.cbegin(), m_requests.cend());
}

QList<RecordedRequest> LoopbackServer::requestsFor(const QByteArray &target) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : requests())
        if (request.target == target)
            matching.append(request);
    return matching;
}

void LoopbackServer::clearRequests()
{
    const std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_connections = 0;
}

void LoopbackServer::run()
{
    // The server object must be made on this thread.
    QSslServer tlsServer;
    QTcpServer plainServer;
    const bool tls = !m_identity.isNull();
    if (tls) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(m_identity.certificate);
        configuration.setPrivateKey(m_identity.key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        tlsServer.setSslConfiguration(configuration);
    }
    QTcpServer &server = tls ? tlsServer : plainServer;
    if (server.listen(QHostAddress::LocalHost, m_wantedPort))
        m_port = server.serverPort();
    // Not newConnection: a TLS server has a connection to hand over only once
    // its handshake is done, and says so with this signal alone.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [this, &server] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            serve(socket);
    });
    {
        const std::lock_guard lock(m_mutex);
        m_ready = true;
    }
    m_readyChanged.notify_all();
    exec();
    const std::lock_guard lock(m_mutex);  // see the destructor
}

void LoopbackServer::serve(QTcpSocket *socket)
{
    ++m_connections;
    ++m_openConnections;
    // As real servers do on kept connections: without it, an answer written in
    // two parts waits for the client's delayed acknowledgement (40 ms here).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto buffer = std::make_shared<QByteArray>();
    auto open = std::make_shared<bool>(true);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QObject::destroyed, [this] { --m_openConnections; });
    const auto readRequests = [this, socket, buffer, open] {
        buffer->append(socket->readAll());
        // Requests carry no body here; answer them in order while the
        // connection lasts (clients send the next one only after an answer).
        while (*open) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const RecordedRequest request = parseRequest(buffer->left(end));
            buffer->remove(0, end + 4);
            {
                const std::lock_guard lock(m_mutex);
                m_requests.append(request);
            }
            *open = answer(socket, request);
        }
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, readRequests);
    // A TLS socket is handed over after its handshake, perhaps with the first
    // request already decrypted and its readyRead gone unheard.
    if (socket->bytesAvailable() > 0)
        readRequests();
}

Route LoopbackServer::routeFor(const QByteArray &target) const
{
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_routes.constFind(target); it != m_routes.constEnd())
        return *it;
    for (const auto &[prefix, folder] : m_folders) {
        if (!target.startsWith(prefix))
            continue;
        const QString relative = QUrl::fromPercentEncoding(target.mid(prefix.size()));
        QFile file(QDir(folder).filePath(relative));
        if (!relative.contains(QStringLiteral("..")) && file.open(QIODevice::ReadOnly)) {
            Route route;
            route.body = file.readAll();
            return route;
        }
    }
    Route missing;
    missing.status = 404;
    missing.body = "<html><body>404 Not Found</body></html>\n";
    return missing;
}

bool LoopbackServer::answer(QTcpSocket *socket, const RecordedRequest &request)
{
    const Route route = routeFor(request.target);
    int status = route.status;
    QByteArray body = route.body;
    QList<QPair<QByteArray, QByteArray>> headers = route.headers;

    const qint64 from = rangeStart(request.headers.value("range"));
    if (route.honourRange && status == 200 && from >= 0) {
        const qint64 size = body.size();
        if (from < size) {
            status = 206;
            headers.append({"Content-Range", QByteArray("bytes ") + QByteArray::number(from) + '-'
                                                 + QByteArray::number(size - 1) + '/' + QByteArray::number(size)});
            body = body.mid(from);
        } else {
            status = 416;
            headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
            body.clear();
        }
    }

    const bool misbehaves = route.stallAfter >= 0 || route.dropAfter >= 0 || route.declaredLength >= 0
                            || (route.chunkDelayMs > 0 && route.chunkSize > 0);
    const AfterAnswer after = m_afterAnswer;
    const bool keepOpen = !misbehaves && after == AfterAnswer::KeepOpen
                          && request.headers.value("connection").toLower() != "close";
    const bool announceClose = !keepOpen && after != AfterAnswer::CloseUnannounced;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    const qint64 length = route.declaredLength >= 0 ? route.declaredLength : body.size();
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (announceClose)
        head += "Connection: close\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    socket->write(head);

    if (route.stallAfter >= 0) {
        socket->write(body.left(route.stallAfter));  // then silence; the client gives up
        return false;
    }
    if (route.dropAfter >= 0) {
        socket->write(body.left(route.dropAfter));
        socket->disconnectFromHost();
        return false;
    }
    if (route.chunkDelayMs > 0 && route.chunkSize > 0) {
        auto *timer = new QTimer(socket);
        auto remaining = std::make_shared<QByteArray>(body);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, remaining, size = route.chunkSize] {
            socket->write(remaining->left(size));
            remaining->remove(0, size);
            if (remaining->isEmpty()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(route.chunkDelayMs);
        return false;
    }
    socket->write(body);
    if (keepOpen)
        return true;
    socket->disconnectFromHost();
    return false;
}
