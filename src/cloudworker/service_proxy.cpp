#include "service_proxy.h"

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

namespace {

// Equal without telling by its time how much of the token a guess got right.
bool same_secret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// Reads the requests a client sends, one after another (a body by its length or its chunks),
// checks each one's token and passes on the bytes the service may see.
class RequestReader
{
public:
    enum class Verdict { Pass, Unauthorized, Malformed };

    explicit RequestReader(QByteArray token) : _token(std::move(token)) {}

    // Appends to `out` what goes on to the service; stops at the first request it refuses.
    Verdict feed(const char *data, qsizetype size, QByteArray *out)
    {
        _pending.append(data, size);
        while (!_pending.isEmpty()) {
            switch (_state) {
            case State::Head: {
                const qsizetype end = _pending.indexOf("\r\n\r\n");
                if (end < 0)
                    return _pending.size() > ServiceProxy::MAX_HEAD_BYTES ? Verdict::Malformed : Verdict::Pass;
                const QByteArray head = _pending.left(end + 2);
                _pending.remove(0, end + 4);
                const Verdict verdict = _take_head(head, out);
                if (verdict != Verdict::Pass)
                    return verdict;
                ++checked;
                break;
            }
            case State::Body:
            case State::ChunkData: {
                const qsizetype part = qsizetype(std::min<qint64>(_remaining, _pending.size()));
                out->append(_pending.left(part));
                _pending.remove(0, part);
                _remaining -= part;
                if (_remaining == 0)
                    _state = _state == State::Body ? State::Head : State::ChunkSize;
                break;
            }
            case State::ChunkSize:
            case State::Trailer: {
                const qsizetype end = _pending.indexOf("\r\n");
                if (end < 0)
                    return _pending.size() > 4096 ? Verdict::Malformed : Verdict::Pass;
                const QByteArray line = _pending.left(end);
                out->append(_pending.left(end + 2));
                _pending.remove(0, end + 2);
                if (_state == State::Trailer) {
                    if (line.isEmpty())
                        _state = State::Head;
                    break;
                }
                bool ok = false;
                const qint64 length = line.split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || length < 0)
                    return Verdict::Malformed;
                if (length == 0) {
                    _state = State::Trailer;
                } else {
                    // The chunk and the line end after it.
                    _remaining = length + 2;
                    _state = State::ChunkData;
                }
                break;
            }
            case State::Raw:
                out->append(_pending);
                _pending.clear();
                break;
            }
        }
        return Verdict::Pass;
    }

    // Requests whose token was right so far.
    int checked = 0;

private:
    enum class State { Head, Body, ChunkSize, ChunkData, Trailer, Raw };

    // `head` ends with the line end of its last header.
    Verdict _take_head(const QByteArray &head, QByteArray *out)
    {
        const QList<QByteArray> lines = head.split('\n');
        QByteArray passed = lines.value(0) + '\n';
        bool authorized = false;
        bool refused = false;
        bool chunked = false;
        bool upgrade = false;
        qint64 length = 0;
        int lengths = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return Verdict::Malformed;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "authorization") {
                // One header with this token; any other (or a second) is refused.
                const qsizetype blank = value.indexOf(' ');
                const bool bearer = blank > 0 && value.left(blank).toLower() == "bearer";
                if (authorized || !bearer || !same_secret(value.mid(blank + 1).trimmed(), _token))
                    refused = true;
                authorized = true;
                continue;
            }
            if (name == "transfer-encoding")
                chunked = chunked || value.toLower().contains("chunked");
            if (name == "content-length") {
                bool ok = false;
                length = value.toLongLong(&ok);
                if (!ok || length < 0)
                    return Verdict::Malformed;
                ++lengths;
            }
            if (name == "upgrade")
                upgrade = true;
            passed += line + '\n';
        }
        if (refused || !authorized)
            return Verdict::Unauthorized;
        if (lengths > 1 || (chunked && lengths > 0))
            return Verdict::Malformed;
        out->append(passed + "\r\n");
        if (upgrade)
            _state = State::Raw;
        else if (chunked)
            _state = State::ChunkSize;
        else if (length > 0) {
            _remaining = length;
            _state = State::Body;
        }
        return Verdict::Pass;
    }

    const QByteArray _token;
    QByteArray _pending;
    State _state = State::Head;
    qint64 _remaining = 0;
};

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
    _socket_path = _socket_base + QLatin1Char(':') + QString::number(_port);
    _acceptor = std::thread([this] { _accept_loop(); });
    return true;
}

void ServiceProxy::close()
{
    {
        std::unique_lock lock(_mutex);
        if (_closed)
            return;
        _closed = true;
        for (const int fd : _open)
            ::shutdown(fd, SHUT_RDWR);
        for (const int fd : _upstream)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (_wake[1] >= 0) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(_wake[1], &stop, 1);
    }
    if (_acceptor.joinable())
        _acceptor.join();
    std::unique_lock lock(_mutex);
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
        if (waits[0].revents)
            return;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard lock(_mutex);
            if (_closed || _waiting >= MAX_WAITING || int(_open.size()) >= MAX_OPEN) {
                std::fprintf(stderr, "zlv-worker: refused a connection to the %s service: too many at once\n",
                             qPrintable(_name));
                ::close(fd);
                continue;
            }
            _open.insert(fd);
            ++_waiting;
        }
        std::thread([this, fd] { _serve(fd); }).detach();
    }
}

void ServiceProxy::_serve(int fd)
{
    RequestReader reader(_token);
    bool waiting = true;
    const auto checked = [&] {
        if (!waiting)
            return;
        waiting = false;
        std::lock_guard lock(_mutex);
        --_waiting;
    };
    int upstream = -1;
    bool client_open = true;
    const QDeadlineTimer head_deadline(HEAD_DEADLINE_MSEC);
    data_link::set_idle_timeout(fd, IDLE_MSEC);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    try {
        for (;;) {
            pollfd waits[2] = {{client_open ? fd : -1, POLLIN, 0}, {upstream, POLLIN, 0}};
            const int limit = waiting ? int(std::max<qint64>(head_deadline.remainingTime(), 0)) : IDLE_MSEC;
            const int ready = ::poll(waits, 2, limit);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                if (waiting)
                    std::fprintf(stderr, "zlv-worker: refused a connection to the %s service: no request in time\n",
                                 qPrintable(_name));
                break;
            }
            if (waits[0].revents) {
                const qint64 got = data_link::read_some(fd, buffer.data(), buffer.size());
                if (got <= 0) {
                    // The client is done sending; the service's answer may still come.
                    if (upstream < 0)
                        break;
                    client_open = false;
                    ::shutdown(upstream, SHUT_WR);
                    continue;
                }
                QByteArray out;
                const RequestReader::Verdict verdict = reader.feed(buffer.constData(), got, &out);
                if (reader.checked > 0)
                    checked();
                if (!out.isEmpty()) {
                    if (upstream < 0) {
                        upstream = data_link::connect_local(_socket_path, IDLE_MSEC);
                        if (upstream < 0) {
                            const QByteArray gone = answer(
                                502, "Bad Gateway", "The service " + _name.toUtf8() + " of the Cloud Worker is not running.\n");
                            data_link::send_all(fd, gone.constData(), gone.size());
                            break;
                        }
                        std::lock_guard lock(_mutex);
                        if (_closed)
                            ::shutdown(upstream, SHUT_RDWR);
                        _upstream.insert(upstream);
                    }
                    if (!data_link::send_all(upstream, out.constData(), out.size()))
                        break;
                }
                if (verdict != RequestReader::Verdict::Pass) {
                    // The reason goes to the log, never what the peer sent.
                    std::fprintf(stderr, "zlv-worker: refused a request to the %s service: %s\n", qPrintable(_name),
                                 verdict == RequestReader::Verdict::Unauthorized ? "no valid token" : "malformed");
                    // Before the first answer began the peer can be told why; later, an answer of
                    // the service may be under way and the connection just ends.
                    if (reader.checked == 0) {
                        const QByteArray refusal =
                            verdict == RequestReader::Verdict::Unauthorized
                                ? answer(401, "Unauthorized",
                                         "This service of the Cloud Worker answers only requests that carry its access token.\n")
                                : answer(400, "Bad Request", "The request could not be read.\n");
                        data_link::send_all(fd, refusal.constData(), refusal.size());
                    }
                    break;
                }
            }
            if (upstream >= 0 && waits[1].revents) {
                const qint64 got = data_link::read_some(upstream, buffer.data(), buffer.size());
                if (got <= 0 || !data_link::send_all(fd, buffer.constData(), got))
                    break;
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zlv-worker: a connection to the %s service failed: %s\n", qPrintable(_name), e.what());
    }
    checked();
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(_mutex);
    if (upstream >= 0) {
        ::close(upstream);
        _upstream.erase(upstream);
    }
    ::close(fd);
    _open.erase(fd);
    _idle.notify_all();
}
