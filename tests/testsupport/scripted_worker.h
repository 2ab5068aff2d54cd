#pragma once

// A worker on loopback that speaks the request protocol as a test scripts it: it welcomes any
// HELLO and answers each request with what `answer` returns for the request's number (1 for the
// first it hears, counted over all connections): text messages and binary messages in turn, each
// sent in one frame unless `frames` of their size are asked for.

#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/worker_protocol.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <variant>

class ScriptedWorker : public QObject
{
public:
    using Message = std::variant<QString, QByteArray>;
    struct Reply
    {
        QList<Message> messages;
        // The size of the frames the messages go in; 0: one frame each.
        qint64 frames = 0;
    };
    // A request's answer {"id": id, "answer": {<op_result ok>, fields}}, with `envelope`'s fields
    // beside "id" ("binary").
    static QString answer_text(qint64 id, const QJsonObject &fields = {}, const QJsonObject &envelope = {})
    {
        QJsonObject answer = OPResultResponse(OPResult::ok()).to_json();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            answer.insert(it.key(), it.value());
        QJsonObject message{{worker_protocol::ID, id}, {worker_protocol::ANSWER, answer}};
        for (auto it = envelope.begin(); it != envelope.end(); ++it)
            message.insert(it.key(), it.value());
        return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    }

    // (number of the request, its id) -> what goes back.
    std::function<Reply(int, qint64)> answer = [](int, qint64 id) { return Reply{{answer_text(id)}}; };
    int requests = 0;

    ScriptedWorker()
    {
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QWebSocket::textMessageReceived, socket,
                        [this, socket](const QString &text) { _on_text(socket, text); });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }

private:
    void _on_text(QWebSocket *socket, const QString &text)
    {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const qint64 id = message.value(worker_protocol::ID).toInteger();
        if (message.value(worker_protocol::TYPE).toString() == worker_protocol::HELLO) {
            socket->sendTextMessage(answer_text(0));
            return;
        }
        const Reply reply = answer(++requests, id);
        socket->setOutgoingFrameSize(reply.frames > 0 ? quint64(reply.frames) : QWebSocket::maxOutgoingFrameSize());
        for (const Message &out : reply.messages) {
            if (const auto *words = std::get_if<QString>(&out))
                socket->sendTextMessage(*words);
            else
                socket->sendBinaryMessage(std::get<QByteArray>(out));
        }
    }

    QWebSocketServer _server{QStringLiteral("scripted worker"), QWebSocketServer::NonSecureMode};
};
