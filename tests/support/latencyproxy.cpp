#include "latencyproxy.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace {

// One direction of a relayed connection: what arrives from one socket is
// written to the other once its delay has passed, in order; the source's
// close travels the same way, after its last bytes.
class DelayedLink : public QObject
{
public:
    DelayedLink(QTcpSocket *from, QTcpSocket *to, int delayMs, qint64 notBeforeMs, const QElapsedTimer &clock,
                std::function<void()> afterClose = {})
        : QObject(from), m_to(to), m_delayMs(delayMs), m_notBeforeMs(notBeforeMs), m_clock(clock),
          m_afterClose(std::move(afterClose))
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &DelayedLink::deliver);
        connect(from, &QTcpSocket::readyRead, this, [this, from] { enqueue(from->readAll(), false); });
        connect(from, &QTcpSocket::disconnected, this, [this, from] {
            enqueue(from->isOpen() ? from->readAll() : QByteArray(), true);
        });
    }

private:
    struct Parcel {
        qint64 dueMs;
        QByteArray bytes;
        bool closes;
    };

    void enqueue(const QByteArray &bytes, bool closes)
    {
        if (bytes.isEmpty() && !closes)
            return;
        // Nothing leaves before the connection exists; then it travels the delay.
        m_queue.push_back({qMax(m_clock.elapsed(), m_notBeforeMs) + m_delayMs, bytes, closes});
        schedule();
    }

    void schedule()
    {
        if (m_queue.empty() || m_timer.isActive())
            return;
        m_timer.start(int(qMax<qint64>(0, m_queue.front().dueMs - m_clock.elapsed())));
    }

    void deliver()
    {
        while (!m_queue.empty() && m_queue.front().dueMs <= m_clock.elapsed()) {
            const Parcel parcel = std::move(m_queue.front());
            m_queue.pop_front();
            m_to->write(parcel.bytes);
            if (parcel.closes) {
                m_to->disconnectFromHost();
                if (m_afterClose)
                    m_afterClose();
                return;
            }
        }
        schedule();
    }

    QTcpSocket *m_to;
    const int m_delayMs;
    const qint64 m_notBeforeMs;
    const QElapsedTimer &m_clock;
    const std::function<void()> m_afterClose;
    std::deque<Parcel> m_queue;
    QTimer m_timer;
};

} // namespace

LatencyProxy::LatencyProxy(quint16 upstreamPort, int oneWayDelayMs)
    : m_upstreamPort(upstreamPort), m_delayMs(oneWayDelayMs)
{
}

LatencyProxy::~LatencyProxy()
{
    quit();
    wait();
    const std::lock_guard lock(m_mutex);  // orders run()'s last writes before the members go
}

quint16 LatencyProxy::start()
{
    QThread::start();
    std::unique_lock lock(m_mutex);
    m_readyChanged.wait(lock, [this] { return m_ready; });
    return m_port;
}

void LatencyProxy::run()
{
    QElapsedTimer clock;
    clock.start();
    QTcpServer server;
    if (server.listen(QHostAddress::LocalHost, 0))
        m_port = server.serverPort();
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            auto *upstream = new QTcpSocket(client);
            // The relay adds its delay and nothing else (no waiting for acknowledgements).
            client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
            // The handshake's round trip: the client's first bytes leave after it.
            const qint64 handshakeDoneMs = clock.elapsed() + 2 * qint64(m_delayMs);
            // The pair goes once the client's close has reached the server.
            new DelayedLink(client, upstream, m_delayMs, handshakeDoneMs, clock, [client] { client->deleteLater(); });
            new DelayedLink(upstream, client, m_delayMs, 0, clock);
        }
    });
    {
        const std::lock_guard lock(m_mutex);
        m_ready = true;
    }
    m_readyChanged.notify_all();
    exec();
    const std::lock_guard lock(m_mutex);
}
