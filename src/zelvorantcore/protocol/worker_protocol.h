#pragma once

// The request protocol between the client and a Cloud Worker, as both sides speak it. One
// websocket per connection; text frames carry JSON:
//   request  {"id": <n>, "type": <request type>, "worker_id": <slot>, "body": <request fields>}
//   answer   {"id": <n>, "answer": {"op_result": <OPResult>, <fields>...}}
//   notice   {"id": <n>, "working": true}   (the request still runs; see WORKING)
// The first request on a connection is HELLO with the protocol version and the worker's access
// token; the worker answers with its version, instance id and capabilities, or closes the socket.
// Before HELLO the worker takes only small frames and waits a few seconds; it refuses a
// handshake that carries an Origin (web pages send one, the client none).
// Bulk data (a sample's Parquet bytes) follows its answer in one binary frame, announced by the
// answer's "binary" byte count. The requests, their names and fields are the classes of
// api_def*.h.
// A whole file may travel on a data connection of its own instead (OPEN_TRANSFER names its
// port and a one-time ticket): plain TCP to that port on the worker's host, where the client
// first sends the ticket and a newline; then an upload's bytes and their checksum (64 hex
// digits) from the client, or a download's bytes from the worker; then the worker's last word,
// a TransferDoneResponse as JSON after its 4-byte big-endian length, with a download's
// checksum. A connection cut before that word leaves nothing written. The checksum is SHA-256
// over the digests of the bytes' 1 MiB blocks (BlockSha256), so both sides hash blocks on
// several threads at once. The blocks' digests are SHA-256, or XXH3-128 when OPEN_TRANSFER asks
// for BLOCK_DIGEST_XXH3 and its answer names it too (a peer that does not know it names none).
// A client on the worker's computer and user may instead connect to the Unix-domain socket the
// answer names (local_socket) and send the ticket and newline in one message that carries its
// open file (SCM_RIGHTS): an upload's source, read-only, or a download's temporary target. The
// worker copies between that file and its own in the kernel and answers with its last word,
// naming the bytes copied; no bytes and no checksum travel on the socket. A client that cannot
// reach the socket (another computer, another user) uses the port with the same ticket.

#include <QString>

namespace worker_protocol {

inline constexpr int VERSION = 1;
inline const QString HELLO = QStringLiteral("HELLO");

inline const QString ID = QStringLiteral("id");
inline const QString TYPE = QStringLiteral("type");
inline const QString WORKER_ID = QStringLiteral("worker_id");
inline const QString BODY = QStringLiteral("body");
inline const QString ANSWER = QStringLiteral("answer");
inline const QString PROTOCOL = QStringLiteral("protocol");
inline const QString TOKEN = QStringLiteral("token");
// In an answer: the byte count of the binary frame that follows it with the answer's data.
inline const QString BINARY = QStringLiteral("binary");
// A notice {"id": <n>, "working": true} in place of an answer: the request still runs. The worker
// sends one every few seconds while a long request runs; the client then waits on.
inline const QString WORKING = QStringLiteral("working");

// The close code of a connection the worker drops unheard because too many others wait to say
// HELLO (private-use range).
inline constexpr int CLOSE_TOO_MANY_WAITING = 4029;

// The data connection's ticket, its digest and the most its last word may take.
inline constexpr int TICKET_CHARS = 32;
inline constexpr int SHA256_CHARS = 64;
inline constexpr int MAX_DONE_BYTES = 64 * 1024;
// The block digest a data connection may use instead of SHA-256: SHA-256 takes more time than
// the copy itself, XXH3 a small part of it, and finds a damaged or cut transfer as surely.
inline const QString BLOCK_DIGEST_XXH3 = QStringLiteral("xxh3-128");

// The error_code of the answer to a request about a worksheet the worker does not hold (a
// restart lost it): the client rebuilds it there.
inline constexpr int NO_WORKSHEET_ERROR_CODE = 1404;

// The slot a request without a worker id goes to.
inline const QString DEFAULT_WORKER_ID = QStringLiteral("0");

} // namespace worker_protocol
