#pragma once

// How the token proxy of the Cloud Worker's web services (service_proxy.h) reads HTTP/1.1 on
// both sides of a connection: the client's requests, checked one by one, and the service's
// answers, followed only to tell when it switched protocols. Where the proxy and the service
// could read one request's framing apart, bytes the proxy took for a body could reach the service
// as a request of their own, without the token: so the proxy reads strictly and refuses what a
// lenient server might read otherwise (folded header lines, whitespace before a colon, bare line
// ends, control characters, unknown transfer codings), and passes bytes on unread only once the
// service answered an Upgrade with 101. One reader of each kind a connection, on its thread.

#include <QByteArray>
#include <QList>

#include <deque>

namespace proxy_http {

// What the service will answer, in order: one entry a request passed on.
struct Request
{
    bool head = false;    // a HEAD request: its answer has no body
    bool upgrade = false; // it asks to switch protocols (Upgrade)
};

// Reads the requests a client sends, one after another (a body by its length or its chunks),
// checks each one's token and passes on the bytes the service may see. After a request that
// asks for an Upgrade it holds what follows until the service's answer says whether the
// connection switched (upgrade_answered()).
class RequestReader
{
public:
    enum class Verdict { Pass, Unauthorized, Malformed };

    // The longest request head, and the longest line of a chunked body's framing.
    static constexpr qsizetype MAX_HEAD_BYTES = 64 * 1024;
    static constexpr qsizetype MAX_CHUNK_LINE = 4096;

    explicit RequestReader(QByteArray token) : _token(std::move(token)) {}

    // Appends to `out` what goes on to the service; stops at the first request it refuses.
    Verdict feed(const char *data, qsizetype size, QByteArray *out);
    // The service answered the Upgrade request: with 101 (`switched`), after which every byte is
    // passed on as it is, or with a final answer, after which requests are read again. Goes on
    // with what the client sent meanwhile, as feed().
    Verdict upgrade_answered(bool switched, QByteArray *out);
    // Whether it holds the client's bytes until the service answers an Upgrade request.
    bool awaiting_upgrade() const { return _state == State::AwaitUpgrade; }
    // The requests passed on since the last call, in order.
    QList<Request> take_passed();

    // Requests whose token was right so far.
    int checked = 0;

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, AwaitUpgrade, Raw };

    Verdict _run(QByteArray *out);
    Verdict _take_head(const QByteArray &head, QByteArray *out);
    void _request_done();

    const QByteArray _token;
    QByteArray _pending;
    State _state = State::Head;
    qint64 _remaining = 0;
    bool _upgrade = false; // the request being read asks for an Upgrade
    QList<Request> _passed;
};

// Follows the answers of the service to the requests passed on, without changing a byte: says
// when the answer to an Upgrade request came, and whether it switched protocols.
class AnswerReader
{
public:
    enum class Event {
        None,
        Switched,  // the service answered the Upgrade with 101: from here on the bytes are raw
        Refused,   // the service gave the Upgrade request a final answer other than 101
        Unexpected // a 101 to a request that asked for none
    };

    static constexpr qsizetype MAX_HEAD_BYTES = 64 * 1024;

    // A request passed on; its answer comes after those of the requests before it.
    void expect(const Request &request) { _expected.push_back(request); }
    // Reads what the service sent; stops at the first event (the rest stays for the next call,
    // which may give no new bytes).
    Event feed(const char *data, qsizetype size);
    // Whether the answers can no longer be followed (one that is not HTTP, or one that lasts
    // until the connection ends): an Upgrade's answer could then not be told.
    bool lost() const { return _lost; }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, ToEnd, Raw };

    void _lose();

    std::deque<Request> _expected;
    QByteArray _pending;
    State _state = State::Head;
    qint64 _remaining = 0;
    bool _lost = false;
};

} // namespace proxy_http
