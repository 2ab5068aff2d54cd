#pragma once

// The worker's data port: a second listener on the loopback address that carries whole files,
// one per connection, as plain bytes (worker_protocol.h). Only the request socket, behind the
// access token, hands out the tickets that open it: a connection must send a valid one within a
// few seconds or it is closed unheard, each ticket opens one connection and soon expires, and
// only a few peers may wait to show theirs: a newcomer over them takes the place of one that has
// sent nothing (waiting_room.h), so another user's crowd that keeps coming does not keep out a
// client that sends its ticket. Transfers run on threads of their own with blocking reads and
// writes, so a large file neither waits for nor holds up the request socket's loop.
// A client of the same user on this computer may show its ticket on a Unix-domain socket in the
// process's private temporary folder instead, with its open file passed along (worker_protocol.h).

#include "refusal_log.h"
#include "waiting_room.h"

#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QString>

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

// What a ticket lets its connection do, as the request socket checked it.
struct DataTicket
{
    bool upload = false;
    // The path as the request named it.
    QString path;
    // An upload's byte count; a download's, with the file as it was when the ticket was made.
    qint64 size = 0;
    ino_t inode = 0;
    dev_t device = 0;
    qint64 mtime_nsec = 0;
    // When the ticket was made (CLOCK_REALTIME).
    qint64 made_nsec = 0;
    // The digest of the checksum's blocks, as the client and the worker agreed.
    BlockDigest block_digest = BlockDigest::SHA256;
};

class DataPort
{
public:
    // Runs a ticket's transfer on `fd`, on the connection's own thread; the port closes the
    // socket afterwards.
    using Handler = std::function<void(int fd, const DataTicket &ticket)>;
    // The same for the local socket, with the file the peer passed (the port closes it afterwards).
    using LocalHandler = std::function<void(int fd, const DataTicket &ticket, int file_fd)>;

    explicit DataPort(Handler handler, LocalHandler local_handler = {});
    ~DataPort();
    DataPort(const DataPort &) = delete;
    DataPort &operator=(const DataPort &) = delete;

    // Listens on 127.0.0.1 on a free port. False with errno.
    bool listen();
    quint16 port() const { return _port; }
    // Also listens on a Unix-domain socket at `path` (in a folder only this user can enter); before
    // listen(), which starts taking connections. False with errno.
    bool listen_local(const QString &path);
    // Its path; empty when it does not listen there.
    QString local_path() const { return _local_path; }
    // A new ticket for `ticket` (32 lower-case hex digits). The oldest go when too many wait.
    QString issue(const DataTicket &ticket);
    // Stops listening, cuts every connection (transfers in progress fail and leave nothing) and
    // waits for their threads.
    void close();

    static constexpr int TICKET_DEADLINE_MSEC = 5000;
    static constexpr int TICKET_LIFE_MSEC = 60000;
    static constexpr int MAX_TICKETS = 64;
    // Peers that have not shown a ticket, at once (waiting_room.h).
    static constexpr int MAX_WAITING = 32;
    // A transfer whose peer neither sends nor reads this long is cut.
    static constexpr int IDLE_MSEC = 120000;

private:
    void _accept_loop();
    void _serve(int fd, bool local);
    bool _take(const QString &ticket, DataTicket *out);

    Handler _handler;
    LocalHandler _local_handler;
    int _listen_fd = -1;
    int _local_fd = -1;
    QString _local_path;
    int _wake[2] = {-1, -1};
    quint16 _port = 0;
    std::thread _acceptor;

    std::mutex _mutex;
    std::condition_variable _idle;
    struct Issued
    {
        DataTicket ticket;
        qint64 expires_msec = 0;
        quint64 serial = 0;
    };
    std::unordered_map<std::string, Issued> _tickets; // guarded by _mutex
    quint64 _next_serial = 0;                         // guarded by _mutex
    std::set<int> _open;                              // connections being served; guarded by _mutex
    WaitingRoom _waiting{MAX_WAITING}; // of _open, those without a ticket yet, less those
                                       // displaced; guarded by _mutex
    bool _closed = false;                             // guarded by _mutex
    RefusalLog _refusals;
};
