// A scriptable HTTP/1.1 server on 127.0.0.1 for transfer tests. It runs its own
// thread (transfers block the test's thread), answers every request from a
// route or a served folder, closes each connection after its answer, and logs
// every request so tests can assert on what was sent.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QTcpSocket;

struct Route {
    Route(int status = 200, QByteArray body = {}) : status(status), body(std::move(body)) {}

    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;  // extra response headers
    bool honourRange = true;   // answer "Range: bytes=N-" with 206
    qint64 stallAfter = -1;    // send this many body bytes, then go silent
    qint64 dropAfter = -1;     // send this many body bytes, then close the connection
    qint64 declaredLength = -1;  // Content-Length to announce instead of the body's
    qint64 chunkSize = 0;      // with chunkDelayMs: send the body slowly
    int chunkDelayMs = 0;
};

struct RecordedRequest {
    QByteArray method;
    QByteArray target;                   // as sent, still percent-encoded
    QMap<QByteArray, QByteArray> headers;  // names in lower case
};

class LoopbackServer : public QThread
{
public:
    LoopbackServer();
    ~LoopbackServer() override;

    // Starts listening on 127.0.0.1, on an ephemeral port unless one is given;
    // returns the base URL. port() stays 0 when the port cannot be had.
    QString start(quint16 port = 0);
    QString baseUrl() const;
    quint16 port() const { return m_port; }

    void setRoute(const QByteArray &target, const Route &route);
    void removeRoute(const QByteArray &target);
    // Answers "/prefix/<path>" from the files below folder (404 when absent).
    void serveFolder(const QByteArray &prefix, const QString &folder);
    // A redirect chain "/<name>/1" → "/<name>/2" … → final target.
    void addRedirectChain(const QByteArray &name, int hops, const QByteArray &finalTarget);

    // Connections accepted so far, answered or not (a client speaking
    // another protocol leaves no request in the log, but still connects).
    int connectionCount() const { return m_connections; }
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsFor(const QByteArray &target) const;
    void clearRequests();

protected:
    void run() override;

private:
    void serve(QTcpSocket *socket);
    Route routeFor(const QByteArray &target) const;
    void answer(QTcpSocket *socket, const RecordedRequest &request);

    // Standard-library locks rather than Qt's: Qt's are futexes inside an
    // uninstrumented library, so a thread checker would not see the tests'
    // reads of the log and routes ordered after the server's writes.
    mutable std::mutex m_mutex;
    QMap<QByteArray, Route> m_routes;
    QList<QPair<QByteArray, QString>> m_folders;
    QList<RecordedRequest> m_requests;
    std::condition_variable m_readyChanged;
    bool m_ready = false;  // under m_mutex: run() has its port (or failed to listen)
    std::atomic<quint16> m_port{0};
    std::atomic<int> m_connections{0};
    quint16 m_wantedPort = 0;
};
