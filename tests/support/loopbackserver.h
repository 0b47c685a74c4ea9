// A scriptable HTTP/1.1 server on 127.0.0.1 for transfer tests, plain or over
// TLS. It runs its own thread (transfers block the test's thread), answers every
// request from a route or a served folder, keeps connections open between
// requests the way real servers do (or closes each after its answer, when told),
// and logs every request and counts connections so tests can assert on them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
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
    bool honourRange = true;   // answer "Range: bytes=a-b,c-" with 206 (several: multipart/byteranges)
    bool rangesAsOneSpan = false;  // answer several ranges with one range from the first to the last
    qint64 stallAfter = -1;    // send this many body bytes, then go silent
    qint64 dropAfter = -1;     // send this many body bytes, then close the connection
    qint64 resetAfter = -1;    // send this many body bytes, then reset the connection (RST)
    qint64 declaredLength = -1;  // Content-Length to announce instead of the body's
    qint64 chunkSize = 0;      // with chunkDelayMs: send the body slowly
    int chunkDelayMs = 0;
    int answerDelayMs = 0;     // think this long before answering, as a server far away seems to
    // A multipart answer's epilogue after its closing delimiter: this many
    // bytes (-1: without end), epilogueChunk of them every epilogueDelayMs (0
    // bytes a chunk: silence). Such an answer has no Content-Length and ends
    // with its connection.
    qint64 epilogueBytes = 0;
    qint64 epilogueChunk = 512;
    int epilogueDelayMs = 250;
};

// What a TLS server presents: its certificate and private key.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
    bool isNull() const { return certificate.isNull() || key.isNull(); }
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
    // The same over TLS with the given identity; the base URL is then https.
    QString startTls(const TlsIdentity &identity, quint16 port = 0);
    QString baseUrl() const;
    quint16 port() const { return m_port; }

    // What becomes of a connection after each answer: kept open (the default),
    // closed with "Connection: close" as old or overloaded servers do, or
    // closed without a word, as a server does with a connection idle past its
    // keep-alive time. Answers that misbehave on purpose (stall, drop, wrong
    // length, slow chunks) always end their connection.
    enum class AfterAnswer { KeepOpen, Close, CloseUnannounced };
    void setAfterAnswer(AfterAnswer after);
    // Connections accepted since start or the last clearRequests(), answered
    // or not (a client speaking another protocol leaves no request in the log,
    // but still connects); over TLS, those whose handshake completed.
    int connectionCount() const { return m_connections; }
    // Connections the client has not closed yet.
    int openConnectionCount() const { return m_openConnections; }

    void setRoute(const QByteArray &target, const Route &route);
    // Answers the requests for target with these routes in turn, the last one
    // for every request after them (a server that fails a few times, then serves).
    void setRouteSequence(const QByteArray &target, const QList<Route> &routes);
    void removeRoute(const QByteArray &target);
    // Answers "/prefix/<path>" from the files below folder (404 when absent).
    void serveFolder(const QByteArray &prefix, const QString &folder);
    // The answer delay of what the served folders answer.
    void setFolderAnswerDelay(int delayMs) { m_folderDelayMs = delayMs; }
    // A redirect chain "/<name>/1" → "/<name>/2" … → final target.
    void addRedirectChain(const QByteArray &name, int hops, const QByteArray &finalTarget);

    // The most requests that waited for their answers at one time since start
    // or the last clearRequests() (those of routes with an answer delay).
    int maxRequestsInFlight() const { return m_maxInFlight; }

    // Every byte written to clients so far: status lines, headers and bodies.
    qint64 bytesSent() const { return m_bytesSent; }

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsFor(const QByteArray &target) const;
    // Forgets the logged requests and the connection count.
    void clearRequests();

protected:
    void run() override;

private:
    void serve(QTcpSocket *socket);
    Route routeFor(const QByteArray &target);
    int routeDelay(const QByteArray &target);
    // False when the answer ended the connection (or left it to stall).
    bool answer(QTcpSocket *socket, const RecordedRequest &request);
    void send(QTcpSocket *socket, const QByteArray &bytes);

    // Standard-library locks rather than Qt's: Qt's are futexes inside an
    // uninstrumented library, so a thread checker would not see the tests'
    // reads of the log and routes ordered after the server's writes.
    mutable std::mutex m_mutex;
    QMap<QByteArray, Route> m_routes;
    QMap<QByteArray, QList<Route>> m_sequences;  // answers still to come before m_routes' one
    QList<QPair<QByteArray, QString>> m_folders;
    QList<RecordedRequest> m_requests;
    std::condition_variable m_readyChanged;
    bool m_ready = false;  // under m_mutex: run() has its port (or failed to listen)
    std::atomic<quint16> m_port{0};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_openConnections{0};
    std::atomic<AfterAnswer> m_afterAnswer{AfterAnswer::KeepOpen};
    std::atomic<qint64> m_bytesSent{0};
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_maxInFlight{0};
    std::atomic<int> m_folderDelayMs{0};
    quint16 m_wantedPort = 0;
    TlsIdentity m_identity;  // null: plain HTTP
};
