#include "workerserver.h"

#include "workerservice.h"

#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/worker_protocol.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>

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

WorkerServer::WorkerServer(std::shared_ptr<WorkerService> service, QByteArray token, QObject *parent)
    : QObject(parent), _service(std::move(service)), _token(std::move(token)),
      _server(new QWebSocketServer(QStringLiteral("zlv-worker"), QWebSocketServer::NonSecureMode, this))
{
    connect(_server, &QWebSocketServer::newConnection, this, &WorkerServer::_on_new_connection);
}

WorkerServer::~WorkerServer() = default;

bool WorkerServer::listen(quint16 port)
{
    return _server->listen(QHostAddress::LocalHost, port);
}

quint16 WorkerServer::port() const
{
    return _server->serverPort();
}

QString WorkerServer::error() const
{
    return _server->errorString();
}

void WorkerServer::_on_new_connection()
{
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { _on_message(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray &data) { _on_data(socket, data); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            _trusted.remove(socket);
            _awaiting_data.remove(socket);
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

    if (!_trusted.contains(socket)) {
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
        _trusted.insert(socket);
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
    if (message.value(wp::BINARY).toInteger(0) > 0) {
        // Its data comes in the next frame.
        _awaiting_data.insert(socket, message);
        return;
    }
    _dispatch(socket, message, {});
}

void WorkerServer::_on_data(QWebSocket *socket, const QByteArray &data)
{
    if (!_trusted.contains(socket) || !_awaiting_data.contains(socket)) {
        _refuse(socket, QStringLiteral("data without a request"));
        return;
    }
    const QJsonObject message = _awaiting_data.take(socket);
    if (data.size() != message.value(wp::BINARY).toInteger()) {
        _refuse(socket, QStringLiteral("data of another size than announced"));
        return;
    }
    _dispatch(socket, message, data);
}

void WorkerServer::_dispatch(QWebSocket *socket, const QJsonObject &message, const QByteArray &in)
{
    const qint64 id = message.value(wp::ID).toInteger(-1);
    const QString type = message.value(wp::TYPE).toString();
    const QJsonObject body = message.value(wp::BODY).toObject();
    const QString worker_id = message.value(wp::WORKER_ID).toString(wp::DEFAULT_WORKER_ID);
    // The answer goes back on the GUI-less main thread, to the socket if it is still there.
    QPointer<QWebSocket> reply_to(socket);
    std::shared_ptr<WorkerService> service = _service;
    QThreadPool::globalInstance()->start([this, reply_to, service, id, type, worker_id, body, in] {
        QByteArray data;
        const QJsonObject answer = service->handle(type, worker_id, body, &data, in);
        QMetaObject::invokeMethod(this, [reply_to, id, answer, data] {
            if (!reply_to)
                return;
            QJsonObject message{{wp::ID, id}, {wp::ANSWER, answer}};
            if (!data.isEmpty())
                message.insert(wp::BINARY, qint64(data.size()));
            // The two frames go out back to back, so the data follows its answer.
            reply_to->sendTextMessage(compact(message));
            if (!data.isEmpty())
                reply_to->sendBinaryMessage(data);
        });
    });
}
