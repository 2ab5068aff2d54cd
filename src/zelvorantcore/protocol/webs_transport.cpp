#include "webs_transport.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "worker_protocol.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

namespace wp = worker_protocol;

namespace {

// One request waiting for its answer. Completed once, on the transport's thread.
struct Pending
{
    std::promise<APITransport::Answer> promise;
    std::atomic<bool> done{false};
    // When the worker last said the request still runs (steady clock, ms); 0 before that.
    std::atomic<qint64> heard_msec{0};

    void answer(const QJsonObject &answer, const QByteArray &binary = {})
    {
        if (!done.exchange(true))
            promise.set_value({answer, binary});
    }
    void fail(const QString &message) { fail_with(std::make_exception_ptr(ZLVError(message))); }
    void fail_with(std::exception_ptr error)
    {
        if (!done.exchange(true))
            promise.set_exception(std::move(error));
    }
    // The answer's data does not fit in this process's memory.
    void fail_for_memory() { fail_with(std::make_exception_ptr(std::bad_alloc())); }
};

// An answer's data is taken only while this many times its size is free: it is held whole as it
// arrives, grows by copies on the way, and is then turned into a table beside it.
constexpr qint64 DATA_ROOM_FACTOR = 3;

bool data_fits(qint64 bytes)
{
    const qint64 room = OSHelper::available_memory();
    return room < 0 || bytes <= room / DATA_ROOM_FACTOR;
}

// A text answer is decoded, parsed and read while it is held: it may take at most this much, and
// this share of the free memory.
constexpr qint64 MAX_TEXT_BYTES = qint64(64) << 20;
constexpr qint64 TEXT_ROOM_FACTOR = 8;
// Control frames (ping, close) carry at most this much.
constexpr qint64 CONTROL_FRAME_BYTES = 125;

qint64 steady_msec()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Asked after every message, on the transport's thread: the free memory is read from the system
// at most once a second.
qint64 text_room()
{
    static thread_local qint64 measured_at = -1;
    static thread_local qint64 room = 0;
    const qint64 now = steady_msec();
    if (measured_at < 0 || now - measured_at >= 1000) {
        const qint64 available = OSHelper::available_memory();
        room = available < 0 ? MAX_TEXT_BYTES : std::clamp(available / TEXT_ROOM_FACTOR, CONTROL_FRAME_BYTES, MAX_TEXT_BYTES);
        measured_at = now;
    }
    return room;
}

using PendingPtr = std::shared_ptr<Pending>;

// The socket to one worker and the requests on it. Lives on the transport's thread.
class Connection : public QObject
{
public:
    Connection(const QString &host, quint16 port, const QString &token_file, std::function<void()> on_gone)
        : _host(host), _port(port), _token_file(token_file), _on_gone(std::move(on_gone))
    {
        connect(&_socket, &QWebSocket::connected, this, [this] { _send_hello(); });
        connect(&_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) { _on_message(text); });
        connect(&_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &data) { _on_data(data); });
        // The socket refuses a message beyond its limit as its frames arrive and closes with
        // "too much data": the requests fail for memory, never as a lost connection.
        connect(&_socket, &QWebSocket::aboutToClose, this, [this] {
            if (_socket.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
                _refuse_for_memory();
        });
        connect(&_socket, &QWebSocket::disconnected, this, [this] {
            if (_socket.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
                _refuse_for_memory();
            _close(QStringLiteral("The connection to the Cloud Worker was lost (websocket code %1).")
                       .arg(int(_socket.closeCode())));
        });
        // Qt 6.4 names the signal error(); later versions errorOccurred().
        connect(&_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
            _close(QStringLiteral("The Cloud Worker at %1:%2 cannot be reached: %3")
                       .arg(_host, QString::number(_port), _socket.errorString()));
        });
        _connect_timer.setSingleShot(true);
        connect(&_connect_timer, &QTimer::timeout, this, [this] {
            _close(QStringLiteral("The Cloud Worker at %1:%2 did not accept the connection in time.").arg(_host, QString::number(_port)));
        });
    }

    void open()
    {
        QFile file(_token_file);
        if (_token_file.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            _close(QStringLiteral("The access token of the Cloud Worker cannot be read."));
            return;
        }
        _token = QString::fromUtf8(file.readAll()).trimmed();
        _limit_incoming();
        _connect_timer.start(WebsocketTransport::CONNECT_TIMEOUT_MSEC);
        _socket.open(QUrl(QStringLiteral("ws://%1:%2").arg(_host, QString::number(_port))));
    }

    void send(qint64 id, QJsonObject envelope, const QByteArray &data, const PendingPtr &pending)
    {
        if (_closed) {
            pending->fail(_close_reason);
            return;
        }
        _pending.insert(id, pending);
        if (!data.isEmpty())
            envelope.insert(wp::BINARY, qint64(data.size()));
        Outgoing message{QString::fromUtf8(QJsonDocument(envelope).toJson(QJsonDocument::Compact)), data};
        if (_ready)
            _write(message);
        else
            _queued.append(message);
    }

    void forget(qint64 id) { _pending.remove(id); }
    bool is_closed() const { return _closed; }

    void close(const QString &reason) { _close(reason); }

    // An error escaped the socket's handling (memory ran out while a message arrived): the
    // socket is left half-way and would fail on every event, so it goes, and its requests fail
    // with that error.
    void close_after(std::exception_ptr error)
    {
        _trim.wanted = true;
        const QHash<qint64, PendingPtr> pending = _pending;
        for (const PendingPtr &request : pending)
            request->fail_with(error);
        _close(QStringLiteral("The connection to the Cloud Worker was closed after an error: %1").arg(exception_text(error)));
    }

private:
    void _send_hello()
    {
        _connect_timer.stop();
        const QJsonObject hello{{wp::ID, 0},
                                {wp::TYPE, wp::HELLO},
                                {wp::BODY, QJsonObject{{wp::PROTOCOL, wp::VERSION}, {wp::TOKEN, _token}}}};
        _token.clear();
        _socket.sendTextMessage(QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
    }

    // What the next message may take: the data announced, or a text answer.
    void _limit_incoming()
    {
        const qint64 most = _awaiting_id >= 0 ? _awaiting_bytes : text_room();
        _socket.setMaxAllowedIncomingMessageSize(quint64(most));
        _socket.setMaxAllowedIncomingFrameSize(quint64(std::max(most, CONTROL_FRAME_BYTES)));
    }

    // A message went beyond its limit: the data awaited, or else every answer awaited, does not
    // fit; the connection goes, and with it what the socket held.
    void _refuse_for_memory()
    {
        if (_closed)
            return;
        _trim.wanted = true;
        QList<PendingPtr> refused;
        if (_awaiting_id >= 0) {
            if (const PendingPtr pending = _pending.take(std::exchange(_awaiting_id, -1)))
                refused << pending;
        } else {
            refused = std::exchange(_pending, {}).values();
        }
        for (const PendingPtr &pending : std::as_const(refused))
            pending->fail_for_memory();
        _close(QStringLiteral("The connection to the Cloud Worker was closed: the data it sent does not fit in "
                              "this computer's memory."));
    }

    void _on_message(const QString &text)
    {
        _on_text(text);
        if (!_closed)
            _limit_incoming();
    }

    void _on_text(const QString &text)
    {
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        if (!document.isObject())
            return;
        const QJsonObject message = document.object();
        const qint64 id = message.value(wp::ID).toInteger(-1);
        const QJsonObject answer = message.value(wp::ANSWER).toObject();
        if (id == 0) {
            const OPResult hello = OPResult::from_json(answer.value(QStringLiteral("op_result")).toObject());
            if (!hello.success) {
                _close(QStringLiteral("The Cloud Worker refused the connection: %1").arg(hello.msg));
                return;
            }
            _ready = true;
            for (const Outgoing &queued : std::as_const(_queued))
                _write(queued);
            _queued.clear();
            return;
        }
        if (message.value(wp::WORKING).toBool()) {
            if (const PendingPtr pending = _pending.value(id))
                pending->heard_msec = steady_msec();
            return;
        }
        const qint64 binary = message.value(wp::BINARY).toInteger(0);
        if (binary > 0 && !data_fits(binary)) {
            // Taking the data would run out of memory: the request fails as such, and the data
            // goes unread with the connection; the next request opens a new one.
            if (const PendingPtr pending = _pending.take(id))
                pending->fail_for_memory();
            _trim.wanted = true;
            _close(QStringLiteral("The connection to the Cloud Worker was closed: the data it sent does not fit in "
                                  "this computer's memory."));
            return;
        }
        if (binary > 0) {
            // The data follows in the next binary frame.
            _awaiting_id = id;
            _awaiting_answer = answer;
            _awaiting_bytes = binary;
            return;
        }
        if (const PendingPtr pending = _pending.take(id))
            pending->answer(answer);
    }

    struct Outgoing
    {
        QString text;
        QByteArray data;
    };

    // A request and its data go out back to back, so the data follows its request.
    void _write(const Outgoing &message)
    {
        _socket.sendTextMessage(message.text);
        if (!message.data.isEmpty())
            _socket.sendBinaryMessage(message.data);
    }

    void _on_data(const QByteArray &data)
    {
        if (_awaiting_id < 0)
            return;
        const qint64 id = std::exchange(_awaiting_id, -1);
        const QJsonObject answer = std::exchange(_awaiting_answer, {});
        _limit_incoming();
        if (const PendingPtr pending = _pending.take(id)) {
            if (data.size() != _awaiting_bytes)
                pending->fail(QStringLiteral("The Cloud Worker's data arrived incomplete."));
            else
                pending->answer(answer, data);
        }
    }

    void _close(const QString &reason)
    {
        if (_closed)
            return;
        _closed = true;
        _close_reason = reason;
        _connect_timer.stop();
        const QHash<qint64, PendingPtr> pending = std::exchange(_pending, {});
        for (const PendingPtr &request : pending)
            request->fail(reason);
        _socket.abort();
        // The next request opens a new connection.
        if (_on_gone)
            _on_gone();
    }

    // Gives the freed memory back to the system once the socket is gone, after a refused read
    // (on the transport's thread, whose heap held the bytes).
    struct TrimWhenGone
    {
        bool wanted = false;
        ~TrimWhenGone()
        {
            if (wanted)
                OSHelper::give_back_thread_heap();
        }
    };
    // First, so that it goes last.
    TrimWhenGone _trim;
    const QString _host;
    const quint16 _port;
    const QString _token_file;
    std::function<void()> _on_gone;
    QString _token;
    QWebSocket _socket;
    QTimer _connect_timer;
    bool _ready = false;
    bool _closed = false;
    QString _close_reason;
    QList<Outgoing> _queued;
    QHash<qint64, PendingPtr> _pending;
    // An answer whose data frame is still to come.
    qint64 _awaiting_id = -1;
    QJsonObject _awaiting_answer;
    qint64 _awaiting_bytes = 0;
};

QString endpoint_key(const QString &host, quint16 port)
{
    return host + QLatin1Char(':') + QString::number(port);
}

} // namespace

class WebsocketTransport::Private
{
public:
    Private()
    {
        thread.setObjectName(QStringLiteral("webs_transport_thread"));
        context = new QObject;
        context->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(context, [this] {
            set_escaped_error_recovery([this](std::exception_ptr error) {
                const QList<Connection *> open = connections.values();
                for (Connection *connection : open)
                    connection->close_after(error);
            });
        });
    }
    ~Private()
    {
        // The connections go with their thread's last events.
        QMetaObject::invokeMethod(
            context,
            [this] {
                set_escaped_error_recovery({});
                for (Connection *connection : std::as_const(connections))
                    connection->close(QStringLiteral("The client closed the connection to the Cloud Worker."));
                qDeleteAll(connections);
                connections.clear();
                delete context;
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // On the transport's thread.
    Connection *connection(const QString &host, quint16 port, const QString &token_file)
    {
        const QString key = endpoint_key(host, port);
        // A closed connection leaves the list once its own signal handling is over, so the next
        // request opens a new one; a request that comes before that drops it itself (the
        // request a refusal failed is answered before the connection's last signal is handled).
        if (Connection *existing = connections.value(key)) {
            if (!existing->is_closed())
                return existing;
            drop_closed(key, existing);
        }
        auto *created = new Connection(host, port, token_file, [this, key] {
            QMetaObject::invokeMethod(
                context,
                [this, key] {
                    if (Connection *closed = connections.value(key); closed && closed->is_closed())
                        drop_closed(key, closed);
                },
                Qt::QueuedConnection);
        });
        connections.insert(key, created);
        created->open();
        return created;
    }

    void drop_closed(const QString &key, Connection *connection)
    {
        if (connections.value(key) == connection) {
            connections.remove(key);
            connection->deleteLater();
        }
    }

    QThread thread;
    QObject *context = nullptr;
    QHash<QString, Connection *> connections; // touched on the transport's thread only
    std::atomic<qint64> next_id{1};

    mutable QMutex timeouts_mutex;
    QHash<QString, int> timeouts; // guarded by timeouts_mutex
    int default_timeout = DEFAULT_TIMEOUT_MSEC; // guarded by timeouts_mutex
};

WebsocketTransport::WebsocketTransport() : d(std::make_unique<Private>())
{
    // A worker process is ended at once: the client's quit, which ends them all, waits no
    // longer than that on a worker that is gone.
    d->timeouts.insert(QStringLiteral("KILL_WORKER"), KILL_WORKER_TIMEOUT_MSEC);
}

WebsocketTransport::~WebsocketTransport() = default;

QJsonObject WebsocketTransport::exchange(const WebsClient &webs_client, const QJsonObject &request)
{
    return exchange_with_data(webs_client, request).json;
}

APITransport::Answer WebsocketTransport::exchange_with_data(const WebsClient &webs_client, const QJsonObject &request,
                                                            const QByteArray &data)
{
    const std::shared_ptr<CloudNode> node = webs_client.node;
    if (!node || node->webs_port == 0)
        throw ZLVError(QStringLiteral("The Cloud Worker has no request socket to connect to."));
    const QString type = request.value(QStringLiteral("request_type")).toString();
    const qint64 id = d->next_id++;
    const QJsonObject envelope{
        {wp::ID, id},
        {wp::TYPE, type},
        {wp::WORKER_ID, webs_client.worker_id.isEmpty() ? wp::DEFAULT_WORKER_ID : webs_client.worker_id},
        {wp::BODY, request}};
    auto pending = std::make_shared<Pending>();
    std::future<Answer> answer = pending->promise.get_future();
    const QString host = node->webs_host;
    const quint16 port = node->webs_port;
    const QString token_file = node->token_file;
    Private *p = d.get();
    QMetaObject::invokeMethod(p->context, [p, host, port, token_file, id, envelope, data, pending] {
        p->connection(host, port, token_file)->send(id, envelope, data, pending);
    });
    const int msec = timeout_msec(type);
    // The time-out counts from the worker's last word: a long request that it says still runs
    // waits on, one it fell silent on fails.
    const qint64 sent_msec = steady_msec();
    bool answered = false;
    for (;;) {
        const qint64 deadline = std::max(sent_msec, pending->heard_msec.load()) + msec;
        const qint64 left = deadline - steady_msec();
        if (left <= 0)
            break;
        if (answer.wait_for(std::chrono::milliseconds(left)) == std::future_status::ready) {
            answered = true;
            break;
        }
    }
    if (!answered) {
        QMetaObject::invokeMethod(p->context, [p, host, port, id] {
            if (Connection *connection = p->connections.value(endpoint_key(host, port)))
                connection->forget(id);
        });
        pending->fail({});
        throw ZLVError(QStringLiteral("The Cloud Worker did not answer the %1 request within %2 s.")
                           .arg(type)
                           .arg(msec / 1000.0, 0, 'f', 1));
    }
    return answer.get();
}

void WebsocketTransport::set_timeout_msec(const QString &request_type, int msec)
{
    QMutexLocker lock(&d->timeouts_mutex);
    d->timeouts.insert(request_type, msec);
}

void WebsocketTransport::set_default_timeout_msec(int msec)
{
    QMutexLocker lock(&d->timeouts_mutex);
    d->default_timeout = msec;
}

int WebsocketTransport::timeout_msec(const QString &request_type) const
{
    QMutexLocker lock(&d->timeouts_mutex);
    return d->timeouts.value(request_type, d->default_timeout);
}

void WebsocketTransport::disconnect_node(const CloudNode &node)
{
    const QString key = endpoint_key(node.webs_host, node.webs_port);
    Private *p = d.get();
    QMetaObject::invokeMethod(p->context, [p, key] {
        if (Connection *connection = p->connections.value(key)) {
            connection->close(QStringLiteral("The connection to the Cloud Worker was closed."));
            p->drop_closed(key, connection);
        }
    });
}
