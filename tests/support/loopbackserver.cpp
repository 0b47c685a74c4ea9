/*
 * Answers HTTP/1.1 requests on a thread of its own, from routes and folders that the test's thread
 * may change meanwhile. start() launches run() and blocks until the attempt to listen is over;
 * run() then hands each connection to serve(), which cuts the incoming bytes into requests, logs
 * them and has answer() reply. answer() gets its Route from routeFor() and writes through send(),
 * at once or from timers tied to the socket. Routes, sequences, folders and the log are shared
 * under m_mutex, while counters and the after-answer mode are atomic. The identity and wanted port
 * have no lock, so they are set before the thread starts.
 */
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

#include <algorithm>
#include <functional>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
using NativeSocket = SOCKET;
#else
#include <sys/socket.h>
using NativeSocket = int;
#endif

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
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

using Span = QPair<qint64, qint64>;  // first and last byte

// "bytes=a-b,c-" → the spans, the last byte cut at the body's end; empty when
// absent or of another form.
QList<Span> requestedSpans(const QByteArray &range, qint64 size)
{
    if (!range.startsWith("bytes="))
        return {};
    QList<Span> spans;
    // For a body of 1000 bytes "bytes=0-99,900-" gives {0, 99} and {900, 999}. A suffix range such
    // as "-500" has no first number and so counts as another form.
    for (const QByteArray &oneRange : range.mid(6).split(',')) {
        const qsizetype dash = oneRange.indexOf('-');
        bool firstOk = false, lastOk = true;
        const qint64 first = oneRange.left(dash).trimmed().toLongLong(&firstOk);
        const QByteArray lastText = oneRange.mid(dash + 1).trimmed();
        const qint64 last = lastText.isEmpty() ? size - 1 : lastText.toLongLong(&lastOk);
        // One malformed range discards them all, and answer() then sends the whole body as if no
        // range had been asked for.
        if (dash < 0 || !firstOk || !lastOk || last < first)
            return {};
        // A range that starts past the end can come out reversed: "1000-1005" of 1000 bytes
        // becomes {1000, 999}. answer() must therefore compare the first byte with the size before
        // it cuts anything.
        spans.append({first, std::min(last, size - 1)});
    }
    return spans;
}

// Both ends are inclusive and size is that of the whole body: {0, 99} of 1000 bytes reads "bytes
// 0-99/1000".
QByteArray contentRange(const Span &span, qint64 size)
{
    return "bytes " + QByteArray::number(span.first) + '-' + QByteArray::number(span.second) + '/'
           + QByteArray::number(size);
}

RecordedRequest parseRequest(const QByteArray &head)
{
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes off.
    // value() yields an empty string for a missing part, so a broken request line gives an empty
    // method or target instead of an index out of range.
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
    // Stored before the thread starts, because run() reads it without the lock to choose between
    // the TLS and the plain server.
    m_identity = identity;
    return start(port);
}

QString LoopbackServer::start(quint16 port)
{
    m_wantedPort = port;
    {
        // Cleared before the thread starts, or the wait below could end on a flag left by an
        // earlier run.
        const std::lock_guard lock(m_mutex);
        m_ready = false;
    }
    QThread::start();
    std::unique_lock lock(m_mutex);
    // The condition is tested under the lock, so a notification sent before this thread began to
    // wait is not lost.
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
    // Sequences are looked up before routes, so a leftover one would go on answering in place of
    // the new route.
    m_sequences.remove(target);
}

void LoopbackServer::setRouteSequence(const QByteArray &target, const QList<Route> &routes)
{
    const std::lock_guard lock(m_mutex);
    // The list must not be empty. Of 503, 503, 200 the last becomes the lasting route and the two
    // 503s are queued to be used up first.
    m_routes.insert(target, routes.last());
    m_sequences.insert(target, routes.first(routes.size() - 1));
}

void LoopbackServer::removeRoute(const QByteArray &target)
{
    const std::lock_guard lock(m_mutex);
    m_routes.remove(target);
    m_sequences.remove(target);
}

void LoopbackServer::serveFolder(const QByteArray &prefix, const QString &folder)
{
    const std::lock_guard lock(m_mutex);
    // The closing slash keeps a folder served as "/files" from also matching "/filesystem/a".
    m_folders.append({prefix.endsWith('/') ? prefix : prefix + '/', folder});
}

void LoopbackServer::addRedirectChain(const QByteArray &name, int hops, const QByteArray &finalTarget)
{
    // With name "r" and three hops, /r/1 leads to /r/2, that to /r/3, and that to finalTarget. The
    // lock is left to setRoute(), as m_mutex cannot be taken twice by one thread.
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
    // Restarts from the requests waiting at this moment, not from zero, since those still count as
    // in flight.
    m_maxInFlight = m_inFlight.load();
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
    // A failure to listen still goes on to raise m_ready below; otherwise start() would wait for
    // ever.
    if (server.listen(QHostAddress::LocalHost, m_wantedPort))
        m_port = server.serverPort();
    // Not newConnection: a TLS server has a connection to hand over only once
    // its handshake is done, and says so with this signal alone.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [this, &server] {
        // Takes all connections that are pending, as several may have queued up by the time this
        // runs.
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
    auto waiting = std::make_shared<bool>(false);  // an answer is being delayed
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Counted down when the socket object is destroyed, which deleteLater puts off to the event
    // loop, so the count can fall a little after the disconnect.
    QObject::connect(socket, &QObject::destroyed, [this] { --m_openConnections; });
    // The function has to call itself again after a delayed answer, so it holds a weak pointer to
    // itself; a strong one would be a cycle that never frees it. The owning pointer sits in the
    // readyRead connection and goes with the socket.
    auto readRequests = std::make_shared<std::function<void()>>();
    *readRequests = [this, socket, buffer, open, waiting, weakRead = std::weak_ptr(readRequests)] {
        if (socket->isOpen())
            buffer->append(socket->readAll());
        // Requests carry no body here; answer them in order while the
        // connection lasts (clients send the next one only after an answer).
        while (*open && !*waiting) {
            // An incomplete head stays in the buffer until more bytes arrive. Whatever follows the
            // blank line is kept for the next round.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const RecordedRequest request = parseRequest(buffer->left(end));
            buffer->remove(0, end + 4);
            {
                // Logged before it is answered, so a client that has its answer finds its request
                // in the log.
                const std::lock_guard lock(m_mutex);
                m_requests.append(request);
            }
            const int delayMs = routeDelay(request.target);
            if (delayMs <= 0) {
                *open = answer(socket, request);
                continue;
            }
            const int inFlight = ++m_inFlight;
            // Raises the maximum without a lock, as clearRequests() may write it from another
            // thread. A failed exchange reloads seen, and the loop ends once the stored value is
            // at least inFlight.
            for (int seen = m_maxInFlight; inFlight > seen && !m_maxInFlight.compare_exchange_weak(seen, inFlight);) {
            }
            *waiting = true;
            QTimer::singleShot(delayMs, socket, [this, socket, request, open, waiting, weakRead] {
                --m_inFlight;
                *waiting = false;
                *open = answer(socket, request);
                // Requests that came in during the delay are already in the buffer and would raise
                // no new readyRead, so the loop is started again by hand.
                if (const auto read = weakRead.lock())
                    (*read)();
            });
        }
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [readRequests] { (*readRequests)(); });
    // A TLS socket is handed over after its handshake, perhaps with the first
    // request already decrypted and its readyRead gone unheard.
    if (socket->bytesAvailable() > 0)
        (*readRequests)();
}

// Looks at the next answer without using it up; routeFor() takes it once the delay is over. Both
// must search in the same order, or the delay would belong to another route. The folder delay also
// applies to targets that end in a 404.
int LoopbackServer::routeDelay(const QByteArray &target)
{
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_sequences.constFind(target); it != m_sequences.constEnd() && !it->isEmpty())
        return it->first().answerDelayMs;
    if (const auto it = m_routes.constFind(target); it != m_routes.constEnd())
        return it->answerDelayMs;
    return m_folderDelayMs;
}

Route LoopbackServer::routeFor(const QByteArray &target)
{
    const std::lock_guard lock(m_mutex);
    // Each request uses up one queued route; when the list is empty the lasting one in m_routes
    // takes over.
    if (const auto it = m_sequences.find(target); it != m_sequences.end() && !it->isEmpty())
        return it->takeFirst();
    if (const auto it = m_routes.constFind(target); it != m_routes.constEnd())
        return *it;
    for (const auto &[prefix, folder] : m_folders) {
        if (!target.startsWith(prefix))
            continue;
        // Decoded before the test for "..", so that "%2e%2e" is refused as well. A refused or
        // unreadable file moves on to the next folder with a matching prefix.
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

    bool multipart = false;
    QList<Span> spans = requestedSpans(request.headers.value("range"), body.size());
    if (route.honourRange && status == 200 && !spans.isEmpty()) {
        const qint64 size = body.size();
        if (std::any_of(spans.cbegin(), spans.cend(), [size](const Span &s) { return s.first >= size; })) {
            status = 416;
            headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
            body.clear();
        } else {
            status = 206;
            // {0, 99} and {900, 999} become the single span {0, 999}, gap included.
            if (route.rangesAsOneSpan)
                spans = {{spans.first().first, spans.last().second}};
            if (spans.size() == 1) {
                headers.append({"Content-Range", contentRange(spans.first(), size)});
                // Both ends count, hence the added one: {0, 99} is 100 bytes.
                body = body.mid(spans.first().first, spans.first().second - spans.first().first + 1);
            } else {
                // As a static file server writes it (RFC 7233, appendix A).
                const QByteArray boundary = "00000000000000000017";
                headers.append({"Content-Type", "multipart/byteranges; boundary=" + boundary});
                QByteArray parts;
                for (const Span &span : std::as_const(spans)) {
                    parts += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: "
                             + contentRange(span, size) + "\r\n\r\n"
                             + body.mid(span.first, span.second - span.first + 1);
                }
                body = parts + "\r\n--" + boundary + "--\r\n";
                multipart = true;
            }
        }
    }

    const bool misbehaves = route.stallAfter >= 0 || route.dropAfter >= 0 || route.resetAfter >= 0
                            || route.declaredLength >= 0
                            || (route.chunkDelayMs > 0 && route.chunkSize > 0);
    const bool epilogue = multipart && route.epilogueBytes != 0;
    // Read once, so that a change from the test's thread cannot make keepOpen and announceClose
    // disagree.
    const AfterAnswer after = m_afterAnswer;
    const bool keepOpen = !misbehaves && !epilogue && after == AfterAnswer::KeepOpen
                          && request.headers.value("connection").toLower() != "close";
    const bool announceClose = !keepOpen && after != AfterAnswer::CloseUnannounced;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    // Taken after the ranges are cut, but not reduced for a stall, drop or reset: with 1000 bytes
    // and dropAfter 300 the client is promised 1000 and gets 300.
    const qint64 length = route.declaredLength >= 0 ? route.declaredLength : body.size();
    if (!epilogue)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (announceClose)
        head += "Connection: close\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    send(socket, head);

    // From here the first behaviour that is set wins: stall, drop, reset, slow chunks, then
    // epilogue. Zero is a setting too and sends the head alone; -1 turns these three off.
    if (route.stallAfter >= 0) {
        send(socket, body.left(route.stallAfter));  // then silence; the client gives up
        return false;
    }
    if (route.dropAfter >= 0) {
        send(socket, body.left(route.dropAfter));
        // Unlike abort(), this lets the bytes already queued go out before it closes.
        socket->disconnectFromHost();
        return false;
    }
    if (route.resetAfter >= 0) {
        send(socket, body.left(route.resetAfter));
        // A moment for the client to read them, then a close that drops the
        // connection with a reset (SO_LINGER 0) instead of an orderly end.
        QTimer::singleShot(200, socket, [socket] {
            const linger reset{1, 0};
            ::setsockopt(NativeSocket(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         reinterpret_cast<const char *>(&reset), sizeof reset);
            socket->abort();
        });
        return false;
    }
    if (route.chunkDelayMs > 0 && route.chunkSize > 0) {
        // A child of the socket, so it stops when the client's disconnect deletes the socket. 1000
        // bytes in chunks of 400 go out as 400, 400 and 200, and the last tick also closes.
        auto *timer = new QTimer(socket);
        auto remaining = std::make_shared<QByteArray>(body);
        QObject::connect(timer, &QTimer::timeout, socket, [this, socket, timer, remaining, size = route.chunkSize] {
            send(socket, remaining->left(size));
            remaining->remove(0, size);
            if (remaining->isEmpty()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(route.chunkDelayMs);
        return false;
    }
    if (epilogue) {
        send(socket, body);
        auto *timer = new QTimer(socket);
        auto remaining = std::make_shared<qint64>(route.epilogueBytes);
        QObject::connect(timer, &QTimer::timeout, socket, [this, socket, timer, remaining, size = route.epilogueChunk] {
            // 1200 bytes in chunks of 512 go out as 512, 512 and 176. With -1 the remainder never
            // changes, and with a chunk of 0 it never shrinks, so in both cases the timer runs
            // until the socket goes.
            const qint64 n = *remaining < 0 ? size : std::min(size, *remaining);
            if (n > 0)
                send(socket, QByteArray(n, 'e'));
            if (*remaining > 0)
                *remaining -= n;
            if (*remaining == 0) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(route.epilogueDelayMs);
        return false;
    }
    send(socket, body);
    if (keepOpen)
        return true;
    socket->disconnectFromHost();
    return false;
}

// write() queues the bytes for the event loop to send, so the count can run ahead of what the
// client has received.
void LoopbackServer::send(QTcpSocket *socket, const QByteArray &bytes)
{
    m_bytesSent += socket->write(bytes);
}
