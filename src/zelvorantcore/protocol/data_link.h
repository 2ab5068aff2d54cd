#pragma once

// Blocking reads and writes on a data connection (worker_protocol.h), shared by the client and
// the worker. Each call runs on a thread of its own: a socket's time-outs bound every wait.

#include "api_def.h"

#include <QString>

#include <optional>

namespace data_link {

// A connected socket to host:port, with `idle_msec` as the bound of each read and write after
// it; -1 when no connection came within `connect_msec`.
int connect_to(const QString &host, quint16 port, int connect_msec, int idle_msec);
// Sets the bound of each read and write on `fd`.
void set_idle_timeout(int fd, int msec);
// Every byte, or false (the peer left, or the time-out passed).
bool send_all(int fd, const char *data, qint64 size);
// `size` bytes of the file `in` from `offset` (its page cache straight to the socket, no copy
// through this process), or false.
bool send_file(int fd, int in, qint64 offset, qint64 size);
// Exactly `size` bytes, or false.
bool read_exact(int fd, char *data, qint64 size);
// Up to `size` bytes: 0 when the peer closed, -1 on an error or time-out.
qint64 read_some(int fd, char *data, qint64 size);

// A listening socket on 127.0.0.1 at a free port, and a pipe to wake its accepting thread:
// the port, or 0 with errno set and nothing left open.
quint16 listen_on_loopback(int *listen_fd, int wake[2]);

// A connected Unix-domain stream socket at `path`, -1 when none answers there.
int connect_local(const QString &path, int idle_msec);
// Whether the peer of a Unix-domain socket runs as this process's user.
bool peer_is_same_user(int fd);
// Every byte in one message that also carries the open file `file_fd`, or false.
bool send_with_file(int fd, const char *data, qint64 size, int file_fd);
// As read_some; a file the peer sent along goes to `*passed` (closed-on-exec), which must be -1
// before. A second file, or one where `passed` is null, is closed and makes the read fail.
qint64 read_some_with_file(int fd, char *data, qint64 size, int *passed);

bool send_done(int fd, const TransferDoneResponse &done);
// The worker's last word; none when the connection ends first or it is malformed.
std::optional<TransferDoneResponse> read_done(int fd);

} // namespace data_link
