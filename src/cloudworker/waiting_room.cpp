/*
 * Keeps the list of peers not yet checked and tells whose user a loopback peer runs as. `admit`
 * picks whom to displace by owner, silence and age, while `heard` and `leave` update the entry by
 * descriptor. The list has no lock and owns no descriptor: a displaced peer is only shut down, and
 * its own thread closes it.
 */
#include "waiting_room.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

// Bytes that arrived but were not read yet count too: FIONREAD asks the socket, so a peer whose
// thread is slow to run is not taken for silent. If the question fails, the peer counts as having
// sent something.
bool WaitingRoom::_silent(const Peer &peer) const
{
    int unread = 0;
    return !peer.heard && ::ioctl(peer.fd, FIONREAD, &unread) == 0 && unread == 0;
}

bool WaitingRoom::admit(int fd, bool own_user, bool *displaced)
{
    *displaced = false;
    if (int(_peers.size()) >= _capacity) {
        // Another user's peers go first, one that has sent nothing before one that has; a
        // newcomer of another user may take no place of the worker's own user.
        const auto first = [&](auto &&which) { return std::find_if(_peers.begin(), _peers.end(), which); };
        // The search starts at the front, so among equals the oldest goes. With places held by A
        // (own user), B (other, has sent) and C (other, silent), C goes first, then B; A goes only
        // for a newcomer of its own user.
        auto peer = first([&](const Peer &p) { return !p.own_user && _silent(p); });
        if (peer == _peers.end())
            peer = first([](const Peer &p) { return !p.own_user; });
        if (peer == _peers.end() && own_user) {
            peer = first([&](const Peer &p) { return _silent(p); });
            if (peer == _peers.end())
                peer = _peers.begin();
        }
        if (peer == _peers.end())
            return false;
        ::shutdown(peer->fd, SHUT_RDWR);
        // Taken out at once, so the peer's thread later gets false from `leave`.
        _peers.erase(peer);
        *displaced = true;
    }
    _peers.push_back({fd, own_user, false});
    return true;
}

void WaitingRoom::heard(int fd)
{
    // A displaced peer is not found, and nothing happens.
    for (Peer &peer : _peers) {
        if (peer.fd == fd)
            peer.heard = true;
    }
}

bool WaitingRoom::leave(int fd)
{
    const auto it = std::find_if(_peers.begin(), _peers.end(), [fd](const Peer &peer) { return peer.fd == fd; });
    if (it == _peers.end())
        return false;
    _peers.erase(it);
    return true;
}

// Asks the kernel over netlink for the socket at the other end of the connection and compares its
// owner with this process. Each failure on the way answers false, so the peer then counts as
// another user's.
bool loopback_peer_is_same_user(int fd)
{
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 || local.sin_family != AF_INET)
        return false;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0 || peer.sin_family != AF_INET)
        return false;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return false;
    // The peer's socket, seen from its side: its source is this connection's destination.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is asked for, as the peer may already be closing its end.
    ask.request.idiag_states = ~0u;
    // Ports and addresses are copied as they are: both structures hold them in network byte order.
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = local.sin_port;
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The caller is the accept loop, so a reply that never comes must not hold it for longer than
    // a second.
    timeval wait{1, 0};
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool same = false;
    if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t got = ::recv(diag, answer, sizeof answer, 0);
        for (auto *message = reinterpret_cast<nlmsghdr *>(answer); got > 0 && NLMSG_OK(message, got);
             message = NLMSG_NEXT(message, got)) {
            // An error message in place of the record means no such socket was found, and `same`
            // stays false.
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                break;
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(message));
            same = found->idiag_uid == ::geteuid();
            break;
        }
    }
    ::close(diag);
    return same;
}
