#pragma once

// The request protocol between the client and a Cloud Worker, as both sides speak it. One
// websocket per connection; text frames carry JSON:
//   request  {"id": <n>, "type": <request type>, "worker_id": <slot>, "body": <request fields>}
//   answer   {"id": <n>, "answer": {"op_result": <OPResult>, <fields>...}}
// The first request on a connection is HELLO with the protocol version and the worker's access
// token; the worker answers with its version, instance id and capabilities, or closes the socket.
// Before HELLO the worker takes only small frames and waits a few seconds; it refuses a
// handshake that carries an Origin (web pages send one, the client none).
// Bulk data (a sample's Parquet bytes) follows its answer in one binary frame, announced by the
// answer's "binary" byte count. The requests, their names and fields are the classes of
// api_def*.h.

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

// The close code of a connection the worker drops unheard because too many others wait to say
// HELLO (private-use range).
inline constexpr int CLOSE_TOO_MANY_WAITING = 4029;

// The slot a request without a worker id goes to.
inline const QString DEFAULT_WORKER_ID = QStringLiteral("0");

} // namespace worker_protocol
