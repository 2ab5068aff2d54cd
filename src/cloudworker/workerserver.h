#pragma once

// The worker's request socket: a websocket server on the loopback address. A connection must
// open with HELLO and the worker's access token; requests then run on a thread pool and their
// answers go back on the connection they came on, matched by id (worker_protocol.h).

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>

#include <memory>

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

private:
    void _on_new_connection();
    void _on_message(QWebSocket *socket, const QString &text);
    void _on_data(QWebSocket *socket, const QByteArray &data);
    // Runs a request on the pool and sends its answer (and its data) back.
    void _dispatch(QWebSocket *socket, const QJsonObject &message, const QByteArray &data);
    void _refuse(QWebSocket *socket, const QString &why);

    std::shared_ptr<WorkerService> _service;
    const QByteArray _token;
    QWebSocketServer *_server = nullptr;
    // Connections that passed HELLO.
    QSet<QWebSocket *> _trusted;
    // Requests whose data frame is still to come, by connection.
    QHash<QWebSocket *, QJsonObject> _awaiting_data;
};
