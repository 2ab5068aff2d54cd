#include "data_link.h"

#include "worker_protocol.h"

#include <QJsonDocument>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace data_link {

void set_idle_timeout(int fd, int msec)
{
    const timeval limit{msec / 1000, (msec % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A non-blocking connect bounded by `msec`.
static bool connect_within(int fd, const sockaddr *address, socklen_t length, int msec)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(fd, address, length);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        result = (::poll(&wait, 1, msec) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
                  && error == 0)
                     ? 0
                     : -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return result == 0;
}

int connect_to(const QString &host, quint16 port, int connect_msec, int idle_msec)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (const addrinfo *at = found; at && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && !connect_within(fd, at->ai_addr, at->ai_addrlen, connect_msec)) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0)
        set_idle_timeout(fd, idle_msec);
    return fd;
}

bool send_all(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

bool send_file(int fd, int in, qint64 offset, qint64 size)
{
    // sendfile has no MSG_NOSIGNAL: a peer that left raises SIGPIPE, which would end the
    // process. It is held back on this thread and taken before it is let through again.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    off_t at = offset;
    bool ok = true;
    while (size > 0) {
        const ssize_t sent = ::sendfile(fd, in, &at, size_t(size));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            ok = false;
            if (sent < 0 && errno == EPIPE) {
                const timespec now{0, 0};
                ::sigtimedwait(&pipe_signal, nullptr, &now);
            }
            break;
        }
        size -= sent;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

qint64 read_some(int fd, char *data, qint64 size)
{
    for (;;) {
        const ssize_t got = ::recv(fd, data, size_t(size), 0);
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

bool read_exact(int fd, char *data, qint64 size)
{
    while (size > 0) {
        const qint64 got = read_some(fd, data, size);
        if (got <= 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

bool send_done(int fd, const TransferDoneResponse &done)
{
    const QByteArray json = QJsonDocument(done.to_json()).toJson(QJsonDocument::Compact);
    char length[4];
    qToBigEndian(quint32(json.size()), length);
    return send_all(fd, length, 4) && send_all(fd, json.constData(), json.size());
}

std::optional<TransferDoneResponse> read_done(int fd)
{
    char length[4];
    if (!read_exact(fd, length, 4))
        return std::nullopt;
    const quint32 size = qFromBigEndian<quint32>(length);
    if (size == 0 || size > quint32(worker_protocol::MAX_DONE_BYTES))
        return std::nullopt;
    QByteArray json(qsizetype(size), Qt::Uninitialized);
    if (!read_exact(fd, json.data(), size))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return std::nullopt;
    TransferDoneResponse done;
    try {
        done.read_json(document.object());
    } catch (const ZLVError &) {
        return std::nullopt;
    }
    return done;
}

} // namespace data_link
