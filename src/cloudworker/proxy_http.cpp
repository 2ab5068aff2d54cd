#include "proxy_http.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace proxy_http {

namespace {

// Equal without telling by its time how much of the token a guess got right.
bool same_secret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// A character of a token (RFC 9110): a method, a field name.
bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Visible characters, blanks, tabs and bytes from 0x80 on: no other control character (a lone
// CR or LF, NUL), which some servers read as a line end.
bool is_field_value(const QByteArray &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

// Without the blanks and tabs at either end.
QByteArray without_blanks(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.mid(begin, end - begin);
}

// A field line "name: value", its name a token right up to the colon: a blank before the colon
// makes another name for some servers, and a line that starts with one (an obsolete folded line)
// continues the line before it for some. The name in lower case, the value without the blanks
// around it.
bool split_field(const QByteArray &line, QByteArray *name, QByteArray *value)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray given_name = line.left(colon);
    const QByteArray given_value = line.mid(colon + 1);
    if (!is_token(given_name) || !is_field_value(given_value))
        return false;
    *name = given_name.toLower();
    *value = without_blanks(given_value);
    return true;
}

// Decimal digits alone, no sign or blank, as many as a length may have.
bool parse_decimal(const QByteArray &text, qint64 *value)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Hexadecimal digits alone ("0x", a sign or a blank are read differently by different servers).
bool parse_hex(const QByteArray &text, qint64 *value)
{
    if (text.isEmpty() || text.size() > 15)
        return false;
    qint64 result = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        result = result * 16 + digit;
    }
    *value = result;
    return true;
}

// "METHOD target HTTP/1.x": one blank between the three, a token for the method, visible
// characters for the target.
bool parse_request_line(const QByteArray &line, QByteArray *method, QByteArray *version)
{
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !is_token(parts[0]) || parts[1].isEmpty())
        return false;
    for (const char c : parts[1]) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7e)
            return false;
    }
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
        return false;
    *method = parts[0];
    *version = parts[2];
    return true;
}

// The lines of `text`, each ended by CRLF in it but the last (a lone CR or LF stays in its line).
QList<QByteArray> crlf_lines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (qsizetype from = 0;;) {
        const qsizetype end = text.indexOf("\r\n", from);
        lines << text.mid(from, end < 0 ? -1 : end - from);
        if (end < 0)
            return lines;
        from = end + 2;
    }
}

} // namespace

RequestReader::Verdict RequestReader::feed(const char *data, qsizetype size, QByteArray *out)
{
    if (_state == State::Raw && _pending.isEmpty()) {
        out->append(data, size);
        return Verdict::Pass;
    }
    _pending.append(data, size);
    return _run(out);
}

RequestReader::Verdict RequestReader::upgrade_answered(bool switched, QByteArray *out)
{
    if (_state == State::AwaitUpgrade)
        _state = switched ? State::Raw : State::Head;
    return _run(out);
}

QList<Request> RequestReader::take_passed()
{
    return std::exchange(_passed, {});
}

RequestReader::Verdict RequestReader::_run(QByteArray *out)
{
    while (!_pending.isEmpty()) {
        switch (_state) {
        case State::Head: {
            const qsizetype end = _pending.indexOf("\r\n\r\n");
            if (end < 0)
                return _pending.size() > MAX_HEAD_BYTES ? Verdict::Malformed : Verdict::Pass;
            if (end > MAX_HEAD_BYTES)
                return Verdict::Malformed;
            const QByteArray head = _pending.left(end);
            _pending.remove(0, end + 4);
            const Verdict verdict = _take_head(head, out);
            if (verdict != Verdict::Pass)
                return verdict;
            ++checked;
            break;
        }
        case State::Body:
        case State::ChunkData: {
            const qsizetype part = qsizetype(std::min<qint64>(_remaining, _pending.size()));
            out->append(_pending.left(part));
            _pending.remove(0, part);
            _remaining -= part;
            if (_remaining == 0) {
                if (_state == State::Body)
                    _request_done();
                else
                    _state = State::ChunkEnd;
            }
            break;
        }
        case State::ChunkEnd:
            // The line end after a chunk's data, and nothing else.
            if (_pending.size() < 2)
                return _pending == "\r" ? Verdict::Pass : Verdict::Malformed;
            if (!_pending.startsWith("\r\n"))
                return Verdict::Malformed;
            out->append("\r\n");
            _pending.remove(0, 2);
            _state = State::ChunkSize;
            break;
        case State::ChunkSize:
        case State::Trailer: {
            const qsizetype end = _pending.indexOf("\r\n");
            if (end < 0)
                return _pending.size() > MAX_CHUNK_LINE ? Verdict::Malformed : Verdict::Pass;
            if (end > MAX_CHUNK_LINE)
                return Verdict::Malformed;
            const QByteArray line = _pending.left(end);
            if (_state == State::Trailer) {
                QByteArray name, value;
                if (!line.isEmpty() && !split_field(line, &name, &value))
                    return Verdict::Malformed;
            } else {
                // Its size in hexadecimal digits, then extensions after a semicolon.
                const qsizetype semicolon = line.indexOf(';');
                qint64 length = 0;
                if (!parse_hex(line.left(semicolon < 0 ? line.size() : semicolon), &length)
                    || !is_field_value(semicolon < 0 ? QByteArray() : line.mid(semicolon)))
                    return Verdict::Malformed;
                if (length == 0) {
                    _state = State::Trailer;
                } else {
                    _remaining = length;
                    _state = State::ChunkData;
                }
            }
            out->append(_pending.left(end + 2));
            _pending.remove(0, end + 2);
            if (line.isEmpty())
                _request_done();
            break;
        }
        case State::AwaitUpgrade:
            return Verdict::Pass;
        case State::Raw:
            out->append(_pending);
            _pending.clear();
            break;
        }
    }
    return Verdict::Pass;
}

// `head` is the request's head without the empty line that ends it.
RequestReader::Verdict RequestReader::_take_head(const QByteArray &head, QByteArray *out)
{
    const QList<QByteArray> lines = crlf_lines(head);
    QByteArray method, version;
    // CONNECT asks for a tunnel: none of these services gives one.
    if (!parse_request_line(lines.value(0), &method, &version) || method == "CONNECT")
        return Verdict::Malformed;
    QByteArray passed = lines[0] + "\r\n";
    bool authorized = false;
    bool refused = false;
    bool malformed = false;
    bool chunked = false;
    bool upgrade = false;
    int codings = 0;
    int lengths = 0;
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        QByteArray name, value;
        if (!split_field(line, &name, &value)) {
            malformed = true;
            continue;
        }
        if (name == "authorization") {
            // One header with this token; any other (or a second) is refused.
            const qsizetype blank = value.indexOf(' ');
            const bool bearer = blank > 0 && value.left(blank).toLower() == "bearer";
            if (authorized || !bearer || !same_secret(without_blanks(value.mid(blank + 1)), _token))
                refused = true;
            authorized = true;
            continue;
        }
        if (name == "transfer-encoding") {
            // Chunked alone: a coding this reader does not know could end the body elsewhere.
            ++codings;
            chunked = value.toLower() == "chunked";
            malformed = malformed || !chunked;
        }
        if (name == "content-length") {
            ++lengths;
            malformed = malformed || !parse_decimal(value, &length);
        }
        if (name == "upgrade")
            upgrade = true;
        passed += line + "\r\n";
    }
    // Without the token the answer is the same whatever else is wrong.
    if (refused || !authorized)
        return Verdict::Unauthorized;
    // One way to find the body's end, or the request could end in two places.
    if (malformed || lengths > 1 || codings > 1 || (codings > 0 && (lengths > 0 || version == "HTTP/1.0")))
        return Verdict::Malformed;
    out->append(passed + "\r\n");
    _passed.append({method == "HEAD", upgrade});
    _upgrade = upgrade;
    if (chunked) {
        _state = State::ChunkSize;
    } else if (length > 0) {
        _remaining = length;
        _state = State::Body;
    } else {
        _request_done();
    }
    return Verdict::Pass;
}

void RequestReader::_request_done()
{
    // What follows an Upgrade request is another request only if the service did not switch.
    _state = _upgrade ? State::AwaitUpgrade : State::Head;
    _upgrade = false;
}

AnswerReader::Event AnswerReader::feed(const char *data, qsizetype size)
{
    if (_state == State::Raw || _state == State::ToEnd)
        return Event::None;
    // A body is only counted: what of it came whole is not copied.
    while (size > 0 && _pending.isEmpty() && (_state == State::Body || _state == State::ChunkData)) {
        const qsizetype part = qsizetype(std::min<qint64>(_remaining, size));
        data += part;
        size -= part;
        _remaining -= part;
        if (_remaining == 0)
            _state = _state == State::Body ? State::Head : State::ChunkEnd;
    }
    _pending.append(data, size);
    qsizetype at = 0;
    Event event = Event::None;
    bool short_of_bytes = false;
    while (event == Event::None && !short_of_bytes && at < _pending.size() && _state != State::Raw
           && _state != State::ToEnd) {
        switch (_state) {
        case State::Head: {
            const qsizetype end = _pending.indexOf("\r\n\r\n", at);
            if (end < 0) {
                if (_pending.size() - at > MAX_HEAD_BYTES)
                    _lose();
                short_of_bytes = true;
                break;
            }
            const QList<QByteArray> lines = crlf_lines(_pending.mid(at, end - at));
            at = end + 4;
            // "HTTP/1.x NNN reason", for a request passed on.
            const QByteArray &status = lines[0];
            bool ok = false;
            const int code = status.mid(9, 3).toInt(&ok);
            if (!status.startsWith("HTTP/1.") || status.size() < 12 || (status.size() > 12 && status[12] != ' ') || !ok
                || code < 100 || _expected.empty()) {
                _lose();
                break;
            }
            if (code == 101) {
                if (_expected.front().upgrade) {
                    _state = State::Raw;
                    event = Event::Switched;
                } else {
                    _lose();
                    event = Event::Unexpected;
                }
                break;
            }
            // 100 Continue and other interim answers: the final one follows.
            if (code < 200)
                break;
            const Request request = _expected.front();
            _expected.pop_front();
            if (request.upgrade)
                event = Event::Refused;
            bool chunked = false;
            qint64 length = -1;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = lines[i].left(colon).trimmed().toLower();
                const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
                if (name == "transfer-encoding")
                    chunked = value.endsWith("chunked");
                if (name == "content-length" && !parse_decimal(value, &length))
                    length = -2;
            }
            if (request.head || code == 204 || code == 304) {
                // No body.
            } else if (chunked) {
                _state = State::ChunkSize;
            } else if (length > 0) {
                _remaining = length;
                _state = State::Body;
            } else if (length < 0) {
                // A length it cannot read, or a body that lasts until the service closes the
                // connection: no answer can be told after it.
                _lose();
            }
            break;
        }
        case State::Body:
        case State::ChunkData: {
            const qsizetype part = qsizetype(std::min<qint64>(_remaining, _pending.size() - at));
            at += part;
            _remaining -= part;
            if (_remaining == 0)
                _state = _state == State::Body ? State::Head : State::ChunkEnd;
            break;
        }
        case State::ChunkEnd:
            if (_pending.size() - at < 2) {
                short_of_bytes = true;
                break;
            }
            at += 2;
            _state = State::ChunkSize;
            break;
        case State::ChunkSize:
        case State::Trailer: {
            const qsizetype end = _pending.indexOf("\r\n", at);
            if (end < 0) {
                if (_pending.size() - at > RequestReader::MAX_CHUNK_LINE)
                    _lose();
                short_of_bytes = true;
                break;
            }
            const QByteArray line = _pending.mid(at, end - at);
            at = end + 2;
            if (_state == State::Trailer) {
                if (line.isEmpty())
                    _state = State::Head;
                break;
            }
            const qsizetype semicolon = line.indexOf(';');
            qint64 length = 0;
            if (!parse_hex(line.left(semicolon < 0 ? line.size() : semicolon).trimmed(), &length)) {
                _lose();
                break;
            }
            if (length == 0) {
                _state = State::Trailer;
            } else {
                _remaining = length;
                _state = State::ChunkData;
            }
            break;
        }
        case State::ToEnd:
        case State::Raw:
            break;
        }
    }
    // After a switch the rest is the new protocol's, and after a loss nothing is followed.
    if (_state == State::Raw || _state == State::ToEnd)
        _pending.clear();
    else
        _pending.remove(0, at);
    return event;
}

void AnswerReader::_lose()
{
    _lost = true;
    _state = State::ToEnd;
    _pending.clear();
}

} // namespace proxy_http
