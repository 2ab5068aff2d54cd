#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>

// A loopback HTTP server for tests. It records every request (path and headers) and answers from
// its routes (exact path, query ignored), else with the given status codes in turn (the last one
// repeats; a body of "{}"), else 404. GUI thread; each answer closes its connection.
class HttpStub : public QTcpServer
{
public:
    struct Reply
    {
        int code = 200;
        QByteArray content_type = "text/html";
        QByteArray body;
        // Extra header lines ("Content-Disposition: attachment; filename=x.csv").
        QList<QByteArray> headers;
        // Announces more bytes than the body has, then closes: a transfer cut short.
        bool cut_short = false;
    };
    struct Request
    {
        QString path;
        // Header names in lower case.
        QHash<QByteArray, QByteArray> headers;
    };
    // Answers a request; runs before the routes when set.
    using Handler = std::function<std::optional<Reply>(const Request &)>;

    explicit HttpStub(QList<int> codes = {}) : _codes(std::move(codes))
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                auto *buffer = new QByteArray;
                connect(socket, &QObject::destroyed, socket, [buffer] { delete buffer; });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    _answer(socket, buffer->left(end));
                    buffer->clear();
                });
            }
        });
    }

    QString url(const QString &path = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }
    void route(const QString &path, const Reply &reply) { _routes.insert(path, reply); }
    void set_handler(Handler handler) { _handler = std::move(handler); }

    // Requests of one path (query ignored), oldest first.
    QList<Request> requests_of(const QString &path) const
    {
        QList<Request> found;
        for (const Request &request : requests)
            if (request.path.section(QLatin1Char('?'), 0, 0) == path)
                found << request;
        return found;
    }

    QStringList paths;
    QList<Request> requests;

private:
    void _answer(QTcpSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        Request request;
        request.path = QString::fromLatin1(lines.value(0).split(' ').value(1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        paths << request.path;
        requests << request;
        std::optional<Reply> reply = _handler ? _handler(request) : std::nullopt;
        if (!reply) {
            const QString bare = request.path.section(QLatin1Char('?'), 0, 0);
            if (_routes.contains(bare)) {
                reply = _routes.value(bare);
            } else {
                Reply coded;
                coded.code = _codes.isEmpty() ? 404 : (_codes.size() > 1 ? _codes.takeFirst() : _codes.first());
                coded.content_type = "application/json";
                coded.body = "{}";
                reply = coded;
            }
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply->code) + " X\r\nContent-Type: " + reply->content_type
                         + "\r\nContent-Length: " + QByteArray::number(reply->body.size() + (reply->cut_short ? 100000 : 0))
                         + "\r\nConnection: close\r\n";
        for (const QByteArray &header : reply->headers)
            out += header + "\r\n";
        out += "\r\n" + reply->body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    QList<int> _codes;
    QMap<QString, Reply> _routes;
    Handler _handler;
};
