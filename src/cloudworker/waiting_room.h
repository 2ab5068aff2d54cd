#pragma once

// The peers of a listening socket whose first bytes (a ticket, a request with its token) have
// not been checked yet, a few at once. A newcomer over them takes the place of one that has
// sent nothing; a peer of another user of this computer never takes the place of one of the
// worker's own user, so another user's crowd that keeps coming does not keep the client out
// however slow its first bytes are under load. The caller holds its own lock around each call.

#include <deque>

class WaitingRoom
{
public:
    explicit WaitingRoom(int capacity) : _capacity(capacity) {}

    // Makes room for `fd` (own_user: it runs as the worker's user) and lets it in: false when the
    // newcomer itself is to go, every place being held by the worker's own user. A peer
    // displaced has its connection shut; its thread sees the end and closes its descriptor.
    bool admit(int fd, bool own_user, bool *displaced);
    // The peer's thread read a byte of it: it is no longer one that has sent nothing.
    void heard(int fd);
    // Takes the peer out (checked, gone or never started); false when it had been displaced.
    bool leave(int fd);

private:
    struct Peer
    {
        int fd = -1;
        bool own_user = false;
        bool heard = false;
    };
    bool _silent(const Peer &peer) const;

    const int _capacity;
    std::deque<Peer> _peers; // oldest first
};

// Whether the peer of an accepted loopback TCP connection runs as this process's user (the
// kernel's socket table says whose its end is); false when that cannot be told.
bool loopback_peer_is_same_user(int fd);
