#pragma once

// The worker's request socket: a websocket server on the loopback address. A connection must
// open with HELLO and the worker's access token; requests then run on a thread pool and their
// answers go back on the connection they came on, matched by id (worker_protocol.h).
//
// Until its HELLO a peer is nobody: it may send one small frame, must send it within a few
// seconds, and only a few such peers are kept at once. Handshakes that carry a browser's Origin
// are refused (the client sends none). Heartbeats, state polls and cancellations run on a pool of
// their own, so long work never delays them. A connection whose answers pile up unsent (its
// peer does not read) has its further requests wait until they drain.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QThreadPool>

#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class WorkerService;

class WorkerServer : public QObject
{
    Q_OBJECT

public:
    WorkerServer(std::shared_ptr<WorkerService> service, QByteArray token, QObject *parent = nullptr);
    ~WorkerServer() override;

    // Listens on 127.0.0.1; port 0 takes a free one. False with the reason in error().
    bool listen(quint16 port);
    quint16 port() const;
    QString error() const;

    // Stops listening and closes every connection; requests still running answer nobody.
    void close();
    // Waits up to `msec` for the requests still running. False when some still run.
    bool wait_for_requests(int msec);

    // A frame or message of a peer that has not said HELLO may not be larger (a HELLO is small).
    static constexpr quint64 MAX_BYTES_BEFORE_HELLO = 8 * 1024;
    // A peer that has not said HELLO this long after it connected is closed.
    static constexpr int HELLO_DEADLINE_MSEC = 5000;
    // Peers without HELLO kept at once; a new one closes the oldest.
    static constexpr int MAX_PEERS_BEFORE_HELLO = 32;
    // A connection's requests wait while this much of its answers is still unsent.
    static constexpr qint64 MAX_UNSENT_BYTES = 16 << 20;
    // Requests of one connection on the main pool at once (each may answer with a few MB).
    static constexpr int MAX_RUNNING_PER_PEER = 8;
    // While a long request runs, its peer hears this often that it still does: the client waits
    // as long as the work takes, and gives up only on a worker that fell silent.
    static constexpr int WORKING_NOTICE_MSEC = 5000;

private:
    struct Request
    {
        QJsonObject message;
        QByteArray data;
    };
    // A connection that passed HELLO.
    struct Peer
    {
        quint64 serial = 0;
        // The request whose data frame is still to come.
        std::optional<QJsonObject> awaiting_data;
        QQueue<Request> quick;
        QQueue<Request> slow;
        int running = 0; // slow requests started and not yet answered
        QSet<qint64> working; // ids of those, for the working notices
    };
    // A connection that has not said HELLO yet, from its first byte on.
    struct Stranger
    {
        QPointer<QTcpSocket> tcp;
        QPointer<QWebSocket> socket; // once the websocket handshake is done
    };

    void _on_tcp_connection();
    void _on_new_connection();
    void _on_message(QWebSocket *socket, const QString &text);
    void _on_data(QWebSocket *socket, const QByteArray &data);
    // Queues a request of a trusted connection and starts what its limits allow.
    void _dispatch(QWebSocket *socket, const QJsonObject &message, const QByteArray &data);
    void _pump(QWebSocket *socket);
    // Runs a request on a pool and sends its answer (and its data) back.
    void _start(QWebSocket *socket, const Peer &peer, Request request, bool quick);
    void _refuse(QWebSocket *socket, const QString &why);
    void _drop_stranger(const QTcpSocket *tcp, int close_code, const QString &why);
    void _forget_stranger(const QTcpSocket *tcp);
    void _send_working_notices();

    std::shared_ptr<WorkerService> _service;
    const QByteArray _token;
    QTcpServer *_listener = nullptr;
    QWebSocketServer *_server = nullptr;
    QList<Stranger> _strangers; // oldest first
    QHash<QWebSocket *, Peer> _peers;
    quint64 _next_serial = 1;
    // Heartbeats, state polls and cancellations; long work goes to the global pool.
    QThreadPool _quick_pool;
};
