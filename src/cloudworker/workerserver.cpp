#include "workerserver.h"

#include "worker_s3.h"
#include "workerservice.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/worker_protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <cstdio>
#include <utility>

namespace wp = worker_protocol;

// Compares without stopping at the first difference, so the time taken tells nothing.
static bool same_secret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

static QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Requests answered on their own pool: the client calls a worker that does not answer these
// within seconds offline, and a cancellation must not wait for what it cancels.
static bool is_quick(const QString &type)
{
    return type == HeartBeatRequest::type() || type == GetWSStateRequest::type() || type == KillWorkerRequest::type();
}

WorkerServer::WorkerServer(std::shared_ptr<WorkerService> service, QByteArray token, QObject *parent)
    : QObject(parent), _service(std::move(service)), _token(std::move(token)), _listener(new QTcpServer(this)),
      _server(new QWebSocketServer(QStringLiteral("zlv-worker"), QWebSocketServer::NonSecureMode, this))
{
    // The server does not listen itself: connections come through _listener, which counts
    // them from their first byte.
    _server->setHandshakeTimeout(HELLO_DEADLINE_MSEC);
    connect(_listener, &QTcpServer::newConnection, this, &WorkerServer::_on_tcp_connection);
    connect(_server, &QWebSocketServer::newConnection, this, &WorkerServer::_on_new_connection);
    // A web page's script connects with its Origin; the client sends none.
    connect(_server, &QWebSocketServer::originAuthenticationRequired, this,
            [](QWebSocketCorsAuthenticator *authenticator) {
                authenticator->setAllowed(authenticator->origin().isEmpty());
                if (!authenticator->allowed())
                    std::fprintf(stderr, "zlv-worker: refused a connection: a browser's Origin\n");
            });
    _quick_pool.setMaxThreadCount(4);
    auto *notices = new QTimer(this);
    connect(notices, &QTimer::timeout, this, &WorkerServer::_send_working_notices);
    notices->start(WORKING_NOTICE_MSEC);
}

void WorkerServer::_send_working_notices()
{
    for (auto peer = _peers.begin(); peer != _peers.end(); ++peer) {
        for (const qint64 id : std::as_const(peer->working))
            peer.key()->sendTextMessage(compact({{wp::ID, id}, {wp::WORKING, true}}));
    }
}

WorkerServer::~WorkerServer()
{
    // Their answers come back to this object.
    _quick_pool.waitForDone();
    close();
}

bool WorkerServer::listen(quint16 port)
{
    return _listener->listen(QHostAddress::LocalHost, port);
}

quint16 WorkerServer::port() const
{
    return _listener->serverPort();
}

QString WorkerServer::error() const
{
    return _listener->errorString();
}

void WorkerServer::close()
{
    _listener->close();
    for (const Stranger &stranger : std::as_const(_strangers)) {
        if (stranger.tcp)
            stranger.tcp->abort();
    }
    _strangers.clear();
    const QList<QWebSocket *> sockets = _peers.keys();
    _peers.clear();
    for (QWebSocket *socket : sockets)
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("The Cloud Worker is stopping."));
}

bool WorkerServer::wait_for_requests(int msec)
{
    QDeadlineTimer deadline(msec);
    const bool quick = _quick_pool.waitForDone(int(deadline.remainingTime()));
    return QThreadPool::globalInstance()->waitForDone(int(deadline.remainingTime())) && quick;
}

void WorkerServer::_on_tcp_connection()
{
    while (QTcpSocket *tcp = _listener->nextPendingConnection()) {
        if (_strangers.size() >= MAX_PEERS_BEFORE_HELLO)
            _drop_stranger(_strangers.first().tcp, wp::CLOSE_TOO_MANY_WAITING,
                           QStringLiteral("too many connections wait for their HELLO"));
        _strangers.append({tcp, nullptr});
        connect(tcp, &QObject::destroyed, this, [this, tcp] { _forget_stranger(tcp); });
        connect(tcp, &QTcpSocket::disconnected, this, [this, tcp] { _forget_stranger(tcp); });
        QTimer::singleShot(HELLO_DEADLINE_MSEC, tcp, [this, tcp] {
            _drop_stranger(tcp, QWebSocketProtocol::CloseCodePolicyViolated,
                           QStringLiteral("no HELLO within %1 s").arg(HELLO_DEADLINE_MSEC / 1000));
        });
        // The websocket server owns the socket from here on.
        _server->handleConnection(tcp);
    }
}

void WorkerServer::_forget_stranger(const QTcpSocket *tcp)
{
    for (qsizetype i = 0; i < _strangers.size(); ++i) {
        if (_strangers[i].tcp == tcp || !_strangers[i].tcp) {
            _strangers.removeAt(i--);
        }
    }
}

void WorkerServer::_drop_stranger(const QTcpSocket *tcp, int close_code, const QString &why)
{
    for (const Stranger &stranger : std::as_const(_strangers)) {
        if (stranger.tcp != tcp)
            continue;
        std::fprintf(stderr, "zlv-worker: refused a connection: %s\n", qPrintable(why));
        if (stranger.socket)
            stranger.socket->close(QWebSocketProtocol::CloseCode(close_code), why);
        else if (stranger.tcp)
            stranger.tcp->abort();
        break;
    }
    _forget_stranger(tcp);
}

void WorkerServer::_on_new_connection()
{
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        // The stranger it was as a plain connection: the same peer port on loopback.
        bool known = false;
        for (Stranger &stranger : _strangers) {
            if (stranger.tcp && stranger.tcp->peerPort() == socket->peerPort()) {
                stranger.socket = socket;
                known = true;
                break;
            }
        }
        if (!known) {
            // Dropped while its handshake went on.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setMaxAllowedIncomingFrameSize(MAX_BYTES_BEFORE_HELLO);
        socket->setMaxAllowedIncomingMessageSize(MAX_BYTES_BEFORE_HELLO);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { _on_message(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray &data) { _on_data(socket, data); });
        connect(socket, &QWebSocket::bytesWritten, this, [this, socket] { _pump(socket); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            _peers.remove(socket);
            socket->deleteLater();
        });
    }
}

void WorkerServer::_refuse(QWebSocket *socket, const QString &why)
{
    // The reason goes to the log, never what the peer sent.
    std::fprintf(stderr, "zlv-worker: refused a connection: %s\n", qPrintable(why));
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
}

void WorkerServer::_on_message(QWebSocket *socket, const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        _refuse(socket, QStringLiteral("a message that is not a JSON object"));
        return;
    }
    const QJsonObject message = document.object();
    const qint64 id = message.value(wp::ID).toInteger(-1);
    const QString type = message.value(wp::TYPE).toString();
    const QJsonObject body = message.value(wp::BODY).toObject();

    const auto peer = _peers.find(socket);
    if (peer == _peers.end()) {
        if (type != wp::HELLO || id != 0) {
            _refuse(socket, QStringLiteral("no HELLO first"));
            return;
        }
        if (body.value(wp::PROTOCOL).toInt() != wp::VERSION) {
            const OPResultResponse refusal(OPResult::fail(QStringLiteral("The Cloud Worker speaks protocol %1; the client %2.")
                                                              .arg(wp::VERSION)
                                                              .arg(body.value(wp::PROTOCOL).toInt())));
            socket->sendTextMessage(compact({{wp::ID, 0}, {wp::ANSWER, refusal.to_json()}}));
            _refuse(socket, QStringLiteral("protocol version %1").arg(body.value(wp::PROTOCOL).toInt()));
            return;
        }
        if (!same_secret(body.value(wp::TOKEN).toString().toUtf8(), _token)) {
            _refuse(socket, QStringLiteral("wrong or missing access token"));
            return;
        }
        for (const Stranger &stranger : std::as_const(_strangers)) {
            if (stranger.socket == socket) {
                _forget_stranger(stranger.tcp);
                break;
            }
        }
        _peers.insert(socket, Peer{_next_serial++});
        // A trusted peer sends chunks of files and the like.
        socket->setMaxAllowedIncomingFrameSize(QWebSocket::maxIncomingFrameSize());
        socket->setMaxAllowedIncomingMessageSize(QWebSocket::maxIncomingMessageSize());
        QJsonObject welcome = OPResultResponse(OPResult::ok()).to_json();
        welcome.insert(QStringLiteral("version"), QCoreApplication::applicationVersion());
        welcome.insert(QStringLiteral("instance_id"), _service->instance_id);
        welcome.insert(QStringLiteral("capabilities"),
                       QJsonArray{RunStepsRequest::type(), GetWSStateRequest::type(), GetDFRequest::type(),
                                  ExportDataRequest::type(), KillWorkerRequest::type(), HeartBeatRequest::type()});
        socket->sendTextMessage(compact({{wp::ID, 0}, {wp::ANSWER, welcome}}));
        return;
    }
    if (id <= 0) {
        _refuse(socket, QStringLiteral("a request without an id"));
        return;
    }
    if (const qint64 binary = message.value(wp::BINARY).toInteger(0); binary > 0) {
        // A part for a bucket beyond what one may hold is refused before its bytes arrive.
        if (type == S3WritePartRequest::type() && binary > worker_s3::MAX_PART_BYTES) {
            const OPResultResponse refusal(OPResult::fail(worker_s3::part_too_large_text()));
            socket->sendTextMessage(compact({{wp::ID, id}, {wp::ANSWER, refusal.to_json()}}));
            _refuse(socket, QStringLiteral("a part larger than a part may be"));
            return;
        }
        // Its data comes in the next frame, which the socket refuses as it arrives once it holds
        // more than announced.
        socket->setMaxAllowedIncomingFrameSize(quint64(std::max<qint64>(binary, 125)));
        socket->setMaxAllowedIncomingMessageSize(quint64(binary));
        peer->awaiting_data = message;
        return;
    }
    _dispatch(socket, message, {});
}

void WorkerServer::_on_data(QWebSocket *socket, const QByteArray &data)
{
    const auto peer = _peers.find(socket);
    if (peer == _peers.end() || !peer->awaiting_data) {
        _refuse(socket, QStringLiteral("data without a request"));
        return;
    }
    const QJsonObject message = *std::exchange(peer->awaiting_data, std::nullopt);
    socket->setMaxAllowedIncomingFrameSize(QWebSocket::maxIncomingFrameSize());
    socket->setMaxAllowedIncomingMessageSize(QWebSocket::maxIncomingMessageSize());
    if (data.size() != message.value(wp::BINARY).toInteger()) {
        _refuse(socket, QStringLiteral("data of another size than announced"));
        return;
    }
    _dispatch(socket, message, data);
}

void WorkerServer::_dispatch(QWebSocket *socket, const QJsonObject &message, const QByteArray &in)
{
    Peer &peer = _peers[socket];
    if (is_quick(message.value(wp::TYPE).toString()))
        peer.quick.enqueue({message, in});
    else
        peer.slow.enqueue({message, in});
    _pump(socket);
}

void WorkerServer::_pump(QWebSocket *socket)
{
    const auto peer = _peers.find(socket);
    if (peer == _peers.end())
        return;
    // Answers the peer does not read stay in the socket's buffer: no more work for it until
    // they drain (bytesWritten pumps again).
    while (socket->bytesToWrite() < MAX_UNSENT_BYTES) {
        if (!peer->quick.isEmpty()) {
            _start(socket, *peer, peer->quick.dequeue(), true);
        } else if (!peer->slow.isEmpty() && peer->running < MAX_RUNNING_PER_PEER) {
            ++peer->running;
            _start(socket, *peer, peer->slow.dequeue(), false);
        } else {
            break;
        }
    }
}

void WorkerServer::_start(QWebSocket *socket, const Peer &peer, Request request, bool quick)
{
    const QJsonObject &message = request.message;
    const qint64 id = message.value(wp::ID).toInteger(-1);
    const QString type = message.value(wp::TYPE).toString();
    const QJsonObject body = message.value(wp::BODY).toObject();
    const QString worker_id = message.value(wp::WORKER_ID).toString(wp::DEFAULT_WORKER_ID);
    // The answer goes back on the GUI-less main thread, to the socket if it is still there.
    QPointer<QWebSocket> reply_to(socket);
    const quint64 serial = peer.serial;
    std::shared_ptr<WorkerService> service = _service;
    QThreadPool *pool = quick ? &_quick_pool : QThreadPool::globalInstance();
    if (!quick)
        _peers[socket].working.insert(id);
    pool->start([this, reply_to, serial, quick, service, id, type, worker_id, body, in = std::move(request.data)] {
        QByteArray data;
        const QJsonObject answer = service->handle(type, worker_id, body, &data, in);
        QMetaObject::invokeMethod(this, [this, reply_to, serial, quick, id, answer, data] {
            if (!reply_to)
                return;
            const auto peer = _peers.find(reply_to.data());
            if (peer == _peers.end() || peer->serial != serial)
                return;
            if (!quick) {
                --peer->running;
                peer->working.remove(id);
            }
            QJsonObject message{{wp::ID, id}, {wp::ANSWER, answer}};
            if (!data.isEmpty())
                message.insert(wp::BINARY, qint64(data.size()));
            // The two frames go out back to back, so the data follows its answer.
            reply_to->sendTextMessage(compact(message));
            if (!data.isEmpty())
                reply_to->sendBinaryMessage(data);
            _pump(reply_to.data());
        });
    });
}
