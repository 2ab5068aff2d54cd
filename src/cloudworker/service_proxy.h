#pragma once

// The loopback door to a web service that has no login of its own (MLflow, Airflow). The service
// listens on a Unix-domain socket in the worker's private temporary folder, which other users
// cannot enter; this proxy listens on a loopback port and passes on only the requests that carry
// the service's token ("Authorization: Bearer <token>"), each request of a connection checked,
// the header taken off before the service sees it. A connection whose first request lacks the
// token gets 401 and ends; one that loses it later just ends; one whose framing a server could
// read otherwise than the proxy gets 400 (proxy_http.h). One thread per connection, as on the
// data port: a crowd of peers without the token, or one that never finishes its request, holds
// no more than a few of them, and not for long. A peer that sends nothing goes soon, and a
// newcomer takes the place of a peer not yet checked (waiting_room.h): another user's crowd that
// keeps coming does not keep out a client that sends its token.

#include "refusal_log.h"
#include "waiting_room.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

class ServiceProxy
{
public:
    // `name` only names the service in the log; the service's socket is "<socket_base>:<port>".
    ServiceProxy(QString name, QString socket_base, QByteArray token);
    ~ServiceProxy();
    ServiceProxy(const ServiceProxy &) = delete;
    ServiceProxy &operator=(const ServiceProxy &) = delete;

    // Listens on 127.0.0.1 on a free port. False with errno.
    bool listen();
    quint16 port() const { return _port; }
    // Where the service is to listen; set by listen().
    QString socket_path() const { return _socket_path; }
    // Stops listening, cuts every connection and waits for their threads.
    void close();

    // A peer's first request, whole, within this time; its first bytes within the shorter one.
    static constexpr int HEAD_DEADLINE_MSEC = 10000;
    static constexpr int SILENT_DEADLINE_MSEC = 2000;
    // Peers whose first request has not been checked yet, at once (waiting_room.h).
    static constexpr int MAX_WAITING = 32;
    static constexpr int MAX_OPEN = 256;
    // A connection on which neither side sends this long is cut.
    static constexpr int IDLE_MSEC = 300000;

private:
    void _accept_loop();
    void _serve(int fd);
    void _log_refusal(const char *what, const char *why);

    const QString _name;
    const QString _socket_base;
    QString _socket_path;
    const QByteArray _token;
    int _listen_fd = -1;
    int _wake[2] = {-1, -1};
    quint16 _port = 0;
    std::thread _acceptor;

    std::mutex _mutex;
    std::condition_variable _idle;
    std::set<int> _open; // client connections being served; guarded by _mutex
    std::set<int> _upstream; // their connections to the service; guarded by _mutex
    WaitingRoom _unchecked{MAX_WAITING}; // of _open, those whose first request is not checked
                                         // yet, less those displaced; guarded by _mutex
    bool _closed = false;

    RefusalLog _refusals;
};
