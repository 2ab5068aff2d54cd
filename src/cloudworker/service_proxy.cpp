/*
 * Stands between loopback clients and a service on a Unix socket, passing on what the request
 * reader lets through. An acceptor thread polls the listening socket and a wake pipe, gives each
 * newcomer a place among the unchecked peers and starts a detached thread for it. That thread
 * relays both directions in one poll loop until a side ends, a check fails or time runs out. The
 * sets of open descriptors and the closed flag are shared under one mutex, and close() relies on
 * them to cut connections and to know when the last thread is done.
 */
#include "service_proxy.h"
#include "proxy_http.h"

#include "zelvorantcore/protocol/data_link.h"

#include <QDeadlineTimer>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace {

// The length counts the bytes of `text`. "Connection: close" matches the callers, which end the
// connection after sending this.
QByteArray answer(int code, const char *reason, const QByteArray &text)
{
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason
           + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(text.size())
           + (code == 401 ? "\r\nWWW-Authenticate: Bearer" : "") + "\r\nConnection: close\r\n\r\n" + text;
}

} // namespace

ServiceProxy::ServiceProxy(QString name, QString socket_base, QByteArray token)
    : _name(std::move(name)), _socket_base(std::move(socket_base)), _token(std::move(token))
{
}

ServiceProxy::~ServiceProxy()
{
    close();
}

bool ServiceProxy::listen()
{
    _port = data_link::listen_on_loopback(&_listen_fd, _wake);
    if (!_port)
        return false;
    // The path holds the port, so it exists only once listening has succeeded: port 5000 gives
    // "<socket_base>:5000".
    _socket_path = _socket_base + QLatin1Char(':') + QString::number(_port);
    _acceptor = std::thread([this] { _accept_loop(); });
    return true;
}

void ServiceProxy::close()
{
    {
        std::unique_lock lock(_mutex);
        // The destructor calls this again after an explicit close, and the second call returns
        // here.
        if (_closed)
            return;
        _closed = true;
        // Shut down, not closed: the descriptors belong to the serving threads, whose poll wakes
        // on this. Closing them here would let the system reuse a number that a thread still
        // holds.
        for (const int fd : _open)
            ::shutdown(fd, SHUT_RDWR);
        for (const int fd : _upstream)
            ::shutdown(fd, SHUT_RDWR);
    }
    // A byte in the pipe ends the acceptor's poll, which has no timeout of its own.
    if (_wake[1] >= 0) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(_wake[1], &stop, 1);
    }
    if (_acceptor.joinable())
        _acceptor.join();
    std::unique_lock lock(_mutex);
    // The serving threads are detached and cannot be joined, so an empty `_open` stands for their
    // end. The acceptor is joined first, as it could otherwise still add a connection after this
    // wait.
    _idle.wait(lock, [this] { return _open.empty(); });
    for (int *fd : {&_listen_fd, &_wake[0], &_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void ServiceProxy::_accept_loop()
{
    for (;;) {
        pollfd waits[2] = {{_wake[0], POLLIN, 0}, {_listen_fd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so that a stop wins over newcomers that keep
        // arriving.
        if (waits[0].revents)
            return;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Asked before taking the mutex, since the kernel's reply may be waited for up to a second
        // and serving threads need the mutex meanwhile.
        const bool own_user = loopback_peer_is_same_user(fd);
        bool refused = false;
        bool no_room = false;
        bool displaced = false;
        {
            std::lock_guard lock(_mutex);
            // At MAX_OPEN connections the newcomer is turned away before the waiting room is
            // asked, so nobody is displaced for it.
            if (_closed || int(_open.size()) >= MAX_OPEN)
                refused = true;
            else if (!_unchecked.admit(fd, own_user, &displaced))
                refused = no_room = true;
            else
                _open.insert(fd);
        }
        if (refused) {
            ::close(fd);
            _log_refusal("a connection", no_room ? "the worker's own user holds every place for a first request"
                                                 : "too many at once");
            continue;
        }
        if (displaced)
            _log_refusal("a connection", "too many wait for their first request; the oldest made room");
        // A crowd that keeps coming starts a thread for each newcomer: where the system has none
        // to give, the newcomer goes, and the worker stays.
        try {
            std::thread([this, fd] { _serve(fd); }).detach();
        } catch (const std::system_error &) {
            {
                // No thread took the descriptor over, so all traces of it go here: the place in
                // the waiting room, the entry in `_open` that close() waits on, and the descriptor
                // itself.
                std::lock_guard lock(_mutex);
                _unchecked.leave(fd);
                _open.erase(fd);
                ::close(fd);
                _idle.notify_all();
            }
            _log_refusal("a connection", "no thread to serve it");
        }
    }
}

void ServiceProxy::_log_refusal(const char *what, const char *why)
{
    _refusals.write(QByteArrayLiteral("refused ") + what + " to the " + _name.toUtf8() + " service: " + why);
}

// Owns `fd` from here to its end. `requests` decides what may go to the service, `answers` follows
// what comes back, and both live only as long as this connection.
void ServiceProxy::_serve(int fd)
{
    using proxy_http::AnswerReader;
    using proxy_http::RequestReader;
    RequestReader requests(_token);
    AnswerReader answers;
    bool waiting = true;
    bool heard = false;
    // Gives up the place among the unchecked peers, once. A peer displaced earlier is no longer in
    // the list, and leaving then does nothing.
    const auto checked = [&] {
        if (!waiting)
            return;
        waiting = false;
        std::lock_guard lock(_mutex);
        _unchecked.leave(fd);
    };
    const auto hear = [&] {
        if (heard)
            return;
        heard = true;
        std::lock_guard lock(_mutex);
        _unchecked.heard(fd);
    };
    int upstream = -1;
    bool client_open = true;
    const QDeadlineTimer head_deadline(HEAD_DEADLINE_MSEC);
    const QDeadlineTimer silent_deadline(SILENT_DEADLINE_MSEC);
    data_link::set_idle_timeout(fd, IDLE_MSEC);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    // Passes on to the service what the client's requests let through (connecting to it first);
    // false when the connection is to end.
    const auto pass_on = [&](RequestReader::Verdict verdict, const QByteArray &out) {
        // One checked request is enough to stop counting as waiting; from then on the idle limit
        // applies instead of the deadlines.
        if (requests.checked > 0)
            checked();
        // Announced before their bytes are sent, so that the reader knows of a request before its
        // answer can arrive.
        for (const proxy_http::Request &request : requests.take_passed())
            answers.expect(request);
        if (!out.isEmpty()) {
            // Connecting waits for the first bytes let through: a peer that never gets that far
            // costs the service no connection.
            if (upstream < 0) {
                upstream = data_link::connect_local(_socket_path, IDLE_MSEC);
                if (upstream < 0) {
                    const QByteArray gone = answer(502, "Bad Gateway",
                                                   "The service " + _name.toUtf8() + " of the Cloud Worker is not running.\n");
                    data_link::send_all(fd, gone.constData(), gone.size());
                    return false;
                }
                std::lock_guard lock(_mutex);
                // close() may have gone through `_upstream` while this thread was connecting; it
                // would then have missed this socket, so it is shut down here.
                if (_closed)
                    ::shutdown(upstream, SHUT_RDWR);
                _upstream.insert(upstream);
            }
            if (!data_link::send_all(upstream, out.constData(), out.size()))
                return false;
        }
        // Comes after the sending above, so requests that passed in the same read still reach the
        // service before a later one ends the connection.
        if (verdict != RequestReader::Verdict::Pass) {
            // The reason goes to the log, never what the peer sent.
            _log_refusal("a request", verdict == RequestReader::Verdict::Unauthorized ? "no valid token" : "malformed");
            // Before the first answer began the peer can be told why; later, an answer of the
            // service may be under way and the connection just ends.
            if (requests.checked == 0) {
                const QByteArray refusal =
                    verdict == RequestReader::Verdict::Unauthorized
                        ? answer(401, "Unauthorized",
                                 "This service of the Cloud Worker answers only requests that carry its access token.\n")
                        : answer(400, "Bad Request", "The request could not be read.\n");
                data_link::send_all(fd, refusal.constData(), refusal.size());
            }
            return false;
        }
        // An Upgrade whose answer cannot be told among the service's: what the client sends next
        // could not be read as requests nor passed on unread.
        if (requests.awaiting_upgrade() && answers.lost()) {
            _log_refusal("a request", "an Upgrade after an answer that cannot be followed");
            return false;
        }
        return true;
    };
    try {
        for (;;) {
            // After an Upgrade request the client's bytes wait (in its socket) for the service's
            // answer.
            const bool read_client = client_open && !requests.awaiting_upgrade();
            // poll skips negative descriptors, which turns off the client's side while it must
            // wait and the service's side until it is connected.
            pollfd waits[2] = {{read_client ? fd : -1, POLLIN, 0}, {upstream, POLLIN, 0}};
            int limit = IDLE_MSEC;
            if (waiting) {
                // A peer silent for 500 ms has 9500 ms left of one deadline and 1500 of the other,
                // so poll waits 1500. Once it has sent something, only the longer one counts.
                const qint64 left = heard ? head_deadline.remainingTime()
                                          : std::min(head_deadline.remainingTime(), silent_deadline.remainingTime());
                // A negative limit would make poll wait without end.
                limit = int(std::max<qint64>(left, 0));
            }
            const int ready = ::poll(waits, 2, limit);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                if (waiting)
                    _log_refusal("a connection", heard ? "no request in time" : "nothing sent in time");
                break;
            }
            if (waits[0].revents) {
                const qint64 got = data_link::read_some(fd, buffer.data(), buffer.size());
                if (got <= 0) {
                    // The client is done sending; the service's answer may still come.
                    if (upstream < 0)
                        break;
                    // The client's side leaves the poll, and the half-close below tells the
                    // service that no more requests come while its answer can still be relayed.
                    client_open = false;
                    ::shutdown(upstream, SHUT_WR);
                    continue;
                }
                hear();
                QByteArray out;
                const RequestReader::Verdict verdict = requests.feed(buffer.constData(), got, &out);
                if (!pass_on(verdict, out))
                    break;
            }
            if (upstream >= 0 && waits[1].revents) {
                const qint64 got = data_link::read_some(upstream, buffer.data(), buffer.size());
                // The client gets the bytes before they are read for events; the reader only
                // follows the answers and changes nothing in them.
                if (got <= 0 || !data_link::send_all(fd, buffer.constData(), got))
                    break;
                bool go_on = true;
                // One read may hold several events: the first call hands the bytes over, the calls
                // with none fetch what is left.
                for (AnswerReader::Event event = answers.feed(buffer.constData(), got);
                     go_on && event != AnswerReader::Event::None; event = answers.feed(nullptr, 0)) {
                    // A switch to a request that asked for none, or before the whole Upgrade
                    // request was passed on.
                    if (event == AnswerReader::Event::Unexpected || !requests.awaiting_upgrade()) {
                        _log_refusal("an answer", "a switch of protocols it did not ask for");
                        go_on = false;
                        break;
                    }
                    QByteArray out;
                    const RequestReader::Verdict verdict =
                        requests.upgrade_answered(event == AnswerReader::Event::Switched, &out);
                    // What the answer to an Upgrade sets free goes the same way as fresh client
                    // bytes, with the same verdicts.
                    go_on = pass_on(verdict, out);
                }
                if (!go_on || (requests.awaiting_upgrade() && answers.lost()))
                    break;
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zlv-worker: a connection to the %s service failed: %s\n", qPrintable(_name), e.what());
    }
    // A connection that ended before its first request still holds a place. It must go before the
    // descriptor is closed, or a newcomer with the same number could be taken for it.
    checked();
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(_mutex);
    if (upstream >= 0) {
        ::close(upstream);
        _upstream.erase(upstream);
    }
    ::close(fd);
    _open.erase(fd);
    // Notified with the mutex held: close() cannot return, and the object cannot be destroyed,
    // until this thread lets go of it.
    _idle.notify_all();
}
