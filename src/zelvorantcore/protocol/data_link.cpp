#include "data_link.h"

#include "worker_protocol.h"

#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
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

int connect_local(const QString &path, int idle_msec)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    if (name.isEmpty() || name.size() >= qsizetype(sizeof address.sun_path))
        return -1;
    std::copy(name.cbegin(), name.cend(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    set_idle_timeout(fd, idle_msec);
    return fd;
}

bool peer_is_same_user(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer
           && peer.uid == ::geteuid();
}

bool send_with_file(int fd, const char *data, qint64 size, int file_fd)
{
    iovec bytes{const_cast<char *>(data), size_t(size)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &file_fd, sizeof(int));
    ssize_t sent;
    do
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent <= 0)
        return false;
    // The file went with the first byte; the rest, if any, follows plainly.
    return send_all(fd, data + sent, size - sent);
}

qint64 read_some_with_file(int fd, char *data, qint64 size, int *passed)
{
    iovec bytes{data, size_t(size)};
    // Room for several, so that extra files are taken and closed rather than left in flight.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    bool refused = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *header = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int file = -1;
            std::memcpy(&file, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (passed && *passed < 0 && !refused) {
                *passed = file;
            } else {
                ::close(file);
                refused = true;
            }
        }
    }
    return refused ? -1 : got;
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

quint16 listen_on_loopback(int *listen_fd, int wake[2])
{
    *listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*listen_fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(*listen_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(*listen_fd, 64) != 0
        || ::getsockname(*listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || ::pipe2(wake, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(*listen_fd);
        *listen_fd = -1;
        errno = error;
        return 0;
    }
    return ntohs(address.sin_port);
}

} // namespace data_link
