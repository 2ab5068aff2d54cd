/*
 * Hands out short-lived tickets and runs one transfer for each connection that shows a valid one.
 * A single acceptor thread polls the wake descriptor, the loopback listener and the optional local
 * socket, and gives each admitted connection a detached thread that reads the ticket, redeems it
 * and calls the handler. The tickets, the open connections and the waiting room share one mutex.
 * Closing depends on each serving thread taking its descriptor out of the open set and signalling
 * that it did.
 */
#include "dataport.h"

#include "zelvorantcore/protocol/data_link.h"
#include "zelvorantcore/protocol/worker_protocol.h"

#include <QByteArray>
#include <QFile>
#include <QDeadlineTimer>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

namespace wp = worker_protocol;

static qint64 now_msec()
{
    // A monotonic clock, so setting the computer's time neither revives nor expires a ticket.
    return QDeadlineTimer::current().deadline();
}

DataPort::DataPort(Handler handler, LocalHandler local_handler)
    : _handler(std::move(handler)), _local_handler(std::move(local_handler))
{
}

DataPort::~DataPort()
{
    close();
}

bool DataPort::listen()
{
    _port = data_link::listen_on_loopback(&_listen_fd, _wake);
    if (!_port)
        return false;
    // Started last: the acceptor reads the listening descriptors without the lock, so they must be
    // in place before it runs.
    _acceptor = std::thread([this] { _accept_loop(); });
    return true;
}

bool DataPort::listen_local(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The last byte stays free for the terminating zero: where sun_path has 108 bytes, a name of
    // 107 fits and one of 108 is refused.
    if (name.size() >= qsizetype(sizeof address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::copy(name.cbegin(), name.cend(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    // Set only once the socket listens, so close() unlinks no path that this object failed to
    // bind.
    _local_fd = fd;
    _local_path = path;
    return true;
}

QString DataPort::issue(const DataTicket &ticket)
{
    // Four 32-bit numbers are 16 bytes, hence 32 hex digits.
    std::array<quint32, 4> random;
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const std::string key = QByteArray(reinterpret_cast<const char *>(random.data()), sizeof random).toHex().toStdString();
    std::lock_guard lock(_mutex);
    const qint64 now = now_msec();
    // Expired tickets go first, so they do not cost a live one its place. One issued at 1000 still
    // counts at 61000 and is dropped from 61001, the same limit _take() applies.
    std::erase_if(_tickets, [now](const auto &entry) { return entry.second.expires_msec < now; });
    if (int(_tickets.size()) >= MAX_TICKETS) {
        // The map has no order of its own; the serial also tells apart tickets made within the
        // same millisecond.
        const auto oldest = std::min_element(_tickets.begin(), _tickets.end(), [](const auto &a, const auto &b) {
            return a.second.serial < b.second.serial;
        });
        _tickets.erase(oldest);
    }
    _tickets[key] = {ticket, now + TICKET_LIFE_MSEC, _next_serial++};
    return QString::fromStdString(key);
}

bool DataPort::_take(const QString &ticket, DataTicket *out)
{
    std::lock_guard lock(_mutex);
    const auto found = _tickets.find(ticket.toStdString());
    if (found == _tickets.end())
        return false;
    const bool fresh = found->second.expires_msec >= now_msec();
    *out = found->second.ticket;
    // Erased under the lock that found it, fresh or not, so two connections showing the same
    // ticket cannot both get it.
    _tickets.erase(found);
    return fresh;
}

void DataPort::close()
{
    {
        std::unique_lock lock(_mutex);
        if (_closed)
            return;
        // From here the acceptor closes what it accepts instead of adding it to _open, so no
        // connection slips in after the shutdown loop below.
        _closed = true;
        _tickets.clear();
        // Reads and writes in progress return at once; their transfers fail and clean up.
        for (const int fd : _open)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor polls without a timeout, so this byte is what ends its wait. The lock is
    // released by now: the acceptor may need it to finish a connection, and the join would
    // otherwise never return.
    if (_wake[1] >= 0) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(_wake[1], &stop, 1);
    }
    if (_acceptor.joinable())
        _acceptor.join();
    std::unique_lock lock(_mutex);
    // Serving threads are detached and cannot be joined; an empty _open stands for their end.
    _idle.wait(lock, [this] { return _open.empty(); });
    if (!_local_path.isEmpty())
        ::unlink(QFile::encodeName(_local_path).constData());
    // Closed only after the join, since the acceptor polls these numbers and a closed one may be
    // reused.
    for (int *fd : {&_listen_fd, &_local_fd, &_wake[0], &_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void DataPort::_accept_loop()
{
    for (;;) {
        const int local_fd = _local_fd;
        pollfd waits[3] = {{_wake[0], POLLIN, 0}, {_listen_fd, POLLIN, 0}, {local_fd, POLLIN, 0}};
        if (::poll(waits, local_fd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listeners, so a stop wins over connections still queued.
        if (waits[0].revents)
            return;
        // When both listeners are ready the local one goes first; the other is still ready at the
        // next poll.
        const bool local = local_fd >= 0 && waits[2].revents;
        const int fd = ::accept4(local ? local_fd : _listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The Unix-domain socket's folder lets in the worker's own user alone.
        const bool own_user = local ? data_link::peer_is_same_user(fd) : loopback_peer_is_same_user(fd);
        bool displaced = false;
        {
            std::lock_guard lock(_mutex);
            if (_closed) {
                ::close(fd);
                continue;
            }
            if (!_waiting.admit(fd, own_user, &displaced)) {
                ::close(fd);
                _refusals.write("refused a data connection: the worker's own user holds every place for a ticket");
                continue;
            }
            _open.insert(fd);
        }
        if (displaced)
            _refusals.write("refused a data connection: too many wait for their ticket; the oldest made room");
        // A crowd that keeps coming starts a thread for each newcomer: where the system has none
        // to give, the newcomer goes, and the worker stays.
        try {
            std::thread([this, fd, local] { _serve(fd, local); }).detach();
        } catch (const std::system_error &) {
            // No thread took the descriptor over, so both entries are undone here; one left in
            // _open would keep close() waiting for ever.
            std::lock_guard lock(_mutex);
            _waiting.leave(fd);
            _open.erase(fd);
            ::close(fd);
            _idle.notify_all();
            _refusals.write("refused a data connection: no thread to serve it");
        }
    }
}

void DataPort::_serve(int fd, bool local)
{
    data_link::set_idle_timeout(fd, TICKET_DEADLINE_MSEC);
    // Only this user's processes may hand the worker their files; the folder keeps others out
    // already, this holds should it ever be opened.
    const bool same_user = !local || data_link::peer_is_same_user(fd);
    // Belongs to this thread, which closes it at the end whether the ticket was refused or the
    // handler ran.
    int passed = -1;
    // The ticket and its newline, within the deadline as a whole: a peer that trickles bytes
    // does not get longer.
    QByteArray shown(wp::TICKET_CHARS + 1, Qt::Uninitialized);
    const QDeadlineTimer deadline(TICKET_DEADLINE_MSEC);
    qint64 got = 0;
    // Asks for no more than the ticket and its newline, so upload bytes sent right behind them
    // stay in the socket for the handler.
    while (same_user && got < shown.size() && !deadline.hasExpired()) {
        const qint64 more = local ? data_link::read_some_with_file(fd, shown.data() + got, shown.size() - got, &passed)
                                  : data_link::read_some(fd, shown.data() + got, shown.size() - got);
        if (more <= 0)
            break;
        got += more;
    }
    bool displaced = false;
    {
        std::lock_guard lock(_mutex);
        displaced = !_waiting.leave(fd);
    }
    // A displaced peer's connection is shut: its ticket, even a valid one, stays unused.
    DataTicket ticket;
    // _take() comes last because it uses the ticket up: a local peer that passes no file is
    // refused, and its ticket stays valid until it expires.
    const bool valid = !displaced && got == shown.size() && shown.endsWith('\n')
                       && (!local || (passed >= 0 && _local_handler)) && _take(QString::fromLatin1(shown.chopped(1)), &ticket);
    if (valid) {
        data_link::set_idle_timeout(fd, IDLE_MSEC);
        // An exception leaving this thread would end the worker.
        try {
            if (local)
                _local_handler(fd, ticket, passed);
            else
                _handler(fd, ticket);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "zlv-worker: a transfer failed: %s\n", e.what());
        }
    } else {
        // The reason goes to the log, never what the peer sent.
        if (!displaced)
            _refusals.write(same_user ? "refused a data connection: no valid ticket"
                                      : "refused a data connection: another user's process");
    }
    if (passed >= 0)
        ::close(passed);
    // Closing and erasing share one locked step. Once 7 is closed, the acceptor may be given 7 for
    // a new connection; its insert waits for this lock, so the erase cannot remove the newcomer's
    // entry.
    std::lock_guard lock(_mutex);
    ::close(fd);
    _open.erase(fd);
    // Notified with the lock held, so close() cannot return, and the object go, while _idle is
    // still in use here.
    _idle.notify_all();
}
