#include "jsonl_fast.h"
#include "fast_parse_p.h"

#include <QFile>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

using namespace zlv_fast_parse;

namespace {

// What a key's values were seen to be; the column's type follows from the set.
enum JsonSeen : quint32 {
    SEEN_NULL = 1,
    SEEN_BOOL = 2,
    SEEN_INT = 4,
    SEEN_FLOAT = 8,
    SEEN_TEXT = 16,      // text that cannot be taken for a date or a time
    SEEN_DATE = 32,      // "YYYY-MM-DD"
    SEEN_DATE_LIKE = 64, // digits and separators of another form
    SEEN_EMPTY = 128,    // empty text: missing in a date column, text in a text column
    SEEN_TIME = 256,     // "HH:MM:SS", see parse_time_of_day
    // "YYYY-MM-DD HH:MM:SS", one bit per form (see timestamp_form): DuckDB's readers take a
    // column of one form for times, mixed forms each their own way.
    SEEN_TIMESTAMP = 512,
};

// DuckDB's reader settles a file's columns and types on its first records (at least this many)
// and converts later values to them; a key or a kind of value first met later is left to it.
constexpr qint64 JSON_SAMPLE_RECORDS = 20480;
// Lines this long are left to DuckDB's reader, which words the error about them.
constexpr qint64 JSON_MAX_LINE = 8 << 20;

// The column type a set of kinds gives, or none where DuckDB's reader is left to decide.
std::optional<Kind> json_kind(quint32 seen)
{
    seen &= ~quint32(SEEN_NULL);
    if (seen == SEEN_BOOL)
        return Kind::Bool;
    if (seen == SEEN_INT)
        return Kind::Int64;
    if (seen == SEEN_FLOAT || seen == (SEEN_INT | SEEN_FLOAT))
        return Kind::Double;
    // A column of times alone is read as times, which the frame keeps as their text; among
    // other text (empty text too) they stay as written.
    const bool only_text = !(seen & ~quint32(SEEN_TEXT | SEEN_EMPTY | SEEN_TIME));
    if (only_text && (seen & (SEEN_TEXT | SEEN_TIME)))
        return Kind::Text;
    if (seen == SEEN_DATE)
        return Kind::Date;
    if (seen >= SEEN_TIMESTAMP && std::has_single_bit(seen))
        return Kind::Timestamp;
    return std::nullopt;
}

// One value of a record, as the scanner found it.
struct JsonToken
{
    enum Type : quint8 { Null, False, True, Int, Float, Text } type = Null;
    const char *p = nullptr; // numbers: their text; texts: the decoded bytes
    const char *e = nullptr;
};

// Reads the records of a piece of a JSON lines file: each line one object of plain values.
// Anything else (nested values, a blank line, a broken record, an escape it does not know)
// declines, and DuckDB's reader takes the file.
class JsonLineScanner
{
public:
    JsonLineScanner(const char *p, const char *e, const std::atomic_bool *cancel) : _p(p), _e(e), _cancel(cancel) {}

    bool at_end() const { return _p >= _e; }
    // Keys the records are expected to name, in their usual order: a key at its expected place
    // is matched without being read as text.
    void expect_keys(const std::vector<std::string> *keys)
    {
        _expected = keys;
        // A key holding a quote or a backslash is written with escapes: it is read as text.
        _plain.clear();
        for (const std::string &key : *keys)
            _plain.push_back(key.find_first_of("\\\"") == std::string::npos);
    }

    // Calls fn(key, token, place, expected) for each member of the next record, where
    // `expected` is the index of the expected key it matched at its place, or -1.
    template <typename Fn>
    void record(Fn &&fn)
    {
        if ((++_records & 0x3FFF) == 0)
            zlv_detail::check_cancel(_cancel);
        const char *line_start = _p;
        skip_space();
        if (_p >= _e || *_p != '{')
            throw Decline();
        ++_p;
        skip_space();
        int place = 0;
        if (_p < _e && *_p == '}') {
            ++_p;
        } else {
            for (;;) {
                skip_space();
                if (_p >= _e || *_p != '"')
                    throw Decline();
                ++_p;
                int expected = -1;
                std::string_view key;
                if (_expected && place < int(_expected->size()) && _plain[size_t(place)] && at_key((*_expected)[size_t(place)])) {
                    expected = place;
                    key = (*_expected)[size_t(place)];
                } else {
                    key = plain_text(_key);
                }
                skip_space();
                if (_p >= _e || *_p != ':')
                    throw Decline();
                ++_p;
                skip_space();
                const JsonToken token = value();
                fn(key, token, place++, expected);
                skip_space();
                if (_p < _e && *_p == ',') {
                    ++_p;
                    continue;
                }
                if (_p < _e && *_p == '}') {
                    ++_p;
                    break;
                }
                throw Decline();
            }
        }
        skip_space();
        if (_p < _e) {
            if (*_p != '\n')
                throw Decline();
            ++_p;
        }
        if (_p - line_start > JSON_MAX_LINE)
            throw Decline();
    }

private:
    // Whether the key at _p (past its opening quote) is `key`, a key written without escapes;
    // steps over it and its closing quote when it is.
    bool at_key(const std::string &key)
    {
        const size_t n = key.size();
        if (size_t(_e - _p) <= n || _p[n] != '"')
            return false;
        for (size_t i = 0; i < n; ++i) {
            if (_p[i] != key[i])
                return false;
        }
        _p += n + 1;
        return true;
    }

    void skip_space()
    {
        // Line ends separate records: only spaces, tabs and a carriage return before the line end.
        while (_p < _e && (*_p == ' ' || *_p == '\t' || (*_p == '\r' && _p + 1 < _e && _p[1] == '\n')))
            ++_p;
    }

    JsonToken value()
    {
        JsonToken t;
        if (_p >= _e)
            throw Decline();
        const char c = *_p;
        if (c == '"') {
            ++_p;
            const std::string_view text = plain_text(_text);
            t.type = JsonToken::Text;
            t.p = text.data();
            t.e = text.data() + text.size();
            return t;
        }
        auto word = [&](const char *w, size_t n, JsonToken::Type type) {
            if (size_t(_e - _p) < n || std::memcmp(_p, w, n) != 0)
                throw Decline();
            _p += n;
            t.type = type;
        };
        if (c == 'n')
            word("null", 4, JsonToken::Null);
        else if (c == 't')
            word("true", 4, JsonToken::True);
        else if (c == 'f')
            word("false", 5, JsonToken::False);
        else if (c == '-' || unsigned(uchar(c)) - '0' <= 9)
            number(t);
        else
            throw Decline(); // objects, arrays and what is not JSON
        return t;
    }

    // JSON's number grammar; integers in the 64-bit range only (and never "-0"), as DuckDB's
    // reader would give them other types.
    void number(JsonToken &t)
    {
        const char *s = _p;
        const char *q = _p;
        if (*q == '-')
            ++q;
        // One digit or more.
        auto digits = [&] {
            const char *d = q;
            while (q < _e && unsigned(uchar(*q)) - '0' <= 9)
                ++q;
            if (q == d)
                throw Decline();
        };
        if (q < _e && *q == '0' && q + 1 < _e && unsigned(uchar(q[1])) - '0' <= 9)
            throw Decline();
        digits();
        bool is_float = false;
        if (q < _e && *q == '.') {
            ++q;
            digits();
            is_float = true;
        }
        if (q < _e && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < _e && (*q == '+' || *q == '-'))
                ++q;
            digits();
            is_float = true;
        }
        t.p = s;
        t.e = q;
        _p = q;
        if (is_float) {
            t.type = JsonToken::Float;
            return;
        }
        qint64 v;
        if (!parse_int64(s, q, &v) || (v == 0 && *s == '-'))
            throw Decline();
        t.type = JsonToken::Int;
    }

    // A string's text, past its opening quote: the bytes themselves when it has no escapes,
    // otherwise decoded into `buffer`. Checked to be UTF-8 without control characters.
    std::string_view plain_text(std::string &buffer)
    {
        const char *s = _p;
        const char *q = s;
        bool high = false;
        // Eight bytes at a time while none is a quote, a backslash, a control character or
        // beyond ASCII.
        constexpr quint64 ONES = 0x0101010101010101ULL;
        constexpr quint64 HIGHS = 0x8080808080808080ULL;
        while (_e - q >= 8) {
            quint64 w;
            std::memcpy(&w, q, 8);
            const quint64 quote = w ^ (ONES * '"');
            const quint64 slash = w ^ (ONES * '\\');
            const quint64 hits = ((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) | (w - ONES * 0x20) | w;
            if (hits & HIGHS)
                break;
            q += 8;
        }
        for (;;) {
            if (q >= _e)
                throw Decline();
            const uchar c = uchar(*q);
            if (c == '"')
                break;
            if (c == '\\') {
                _p = s;
                return escaped_text(buffer);
            }
            if (c < 0x20)
                throw Decline();
            high |= c >= 0x80;
            ++q;
        }
        if (high && !valid_utf8(reinterpret_cast<const uchar *>(s), reinterpret_cast<const uchar *>(q)))
            throw Decline();
        _p = q + 1;
        return std::string_view(s, size_t(q - s));
    }

    std::string_view escaped_text(std::string &buffer)
    {
        buffer.clear();
        const char *s = _p;
        for (;;) {
            if (_p >= _e)
                throw Decline();
            const uchar c = uchar(*_p);
            if (c == '"')
                break;
            if (c < 0x20)
                throw Decline();
            if (c != '\\') {
                buffer.push_back(char(c));
                ++_p;
                continue;
            }
            if (_e - _p < 2)
                throw Decline();
            const char x = _p[1];
            _p += 2;
            switch (x) {
            case '"': buffer.push_back('"'); break;
            case '\\': buffer.push_back('\\'); break;
            case '/': buffer.push_back('/'); break;
            case 'b': buffer.push_back('\b'); break;
            case 'f': buffer.push_back('\f'); break;
            case 'n': buffer.push_back('\n'); break;
            case 'r': buffer.push_back('\r'); break;
            case 't': buffer.push_back('\t'); break;
            case 'u': {
                quint32 cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (_e - _p < 2 || _p[0] != '\\' || _p[1] != 'u')
                        throw Decline();
                    _p += 2;
                    const quint32 low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        throw Decline();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp == 0) {
                    throw Decline();
                }
                append_utf8(buffer, cp);
                break;
            }
            default:
                throw Decline();
            }
        }
        if (has_high_bit(buffer.data(), buffer.data() + buffer.size())
            && !valid_utf8(reinterpret_cast<const uchar *>(buffer.data()), reinterpret_cast<const uchar *>(buffer.data() + buffer.size())))
            throw Decline();
        (void)s;
        ++_p;
        return buffer;
    }

    quint32 hex4()
    {
        if (_e - _p < 4)
            throw Decline();
        quint32 v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = _p[i];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= quint32(h - '0');
            else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f')
                v |= quint32((h | 0x20) - 'a' + 10);
            else
                throw Decline();
        }
        _p += 4;
        return v;
    }

    static void append_utf8(std::string &out, quint32 cp)
    {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    const char *_p;
    const char *_e;
    const std::atomic_bool *_cancel;
    qint64 _records = 0;
    const std::vector<std::string> *_expected = nullptr;
    std::vector<bool> _plain;
    std::string _key;
    std::string _text;
};

// The form of a date and time in ISO notation, 0 to 7: "T" or a space between date and time,
// a second's fraction or none, a closing "Z" or none; -1 for any other text.
int timestamp_form(const char *p, const char *e, qint64 *micros)
{
    const bool utc = e - p > 19 && e[-1] == 'Z';
    if (!parse_timestamp(p, utc ? e - 1 : e, micros))
        return -1;
    return (p[10] == 'T' ? 1 : 0) | (e - p - (utc ? 1 : 0) > 19 ? 2 : 0) | (utc ? 4 : 0);
}

// A time of day "HH:MM:SS" with up to nine digits of a second's fraction, hours 00 to 23 or
// the end of the day "24:00:00": DuckDB's JSON reader takes a column of these for times. Writes
// the time's text as the frame gets it from DuckDB: the fraction cut to microseconds, trailing
// zeros dropped. Other forms DuckDB also takes ("5:06:07", blanks around) are not accepted.
bool parse_time_of_day(const char *p, const char *e, char *out, size_t *out_size)
{
    const auto len = e - p;
    int h, mi, s;
    if (len < 8 || !digits_at(p, 2, &h) || p[2] != ':' || !digits_at(p + 3, 2, &mi) || p[5] != ':' || !digits_at(p + 6, 2, &s)
        || h > 24 || mi > 59 || s > 59 || (h == 24 && (mi != 0 || s != 0)))
        return false;
    std::memcpy(out, p, 8);
    *out_size = 8;
    if (len == 8)
        return true;
    const auto frac_digits = len - 9;
    if (p[8] != '.' || frac_digits < 1 || frac_digits > 9)
        return false;
    bool zero = true;
    for (auto i = 0; i < frac_digits; ++i) {
        const unsigned d = unsigned(uchar(p[9 + i])) - '0';
        if (d > 9)
            return false;
        zero = zero && d == 0;
    }
    if (h == 24 && !zero)
        return false;
    size_t kept = size_t(std::min<qsizetype>(frac_digits, 6));
    while (kept > 0 && p[9 + kept - 1] == '0')
        --kept;
    if (kept > 0) {
        out[8] = '.';
        std::memcpy(out + 9, p + 9, kept);
        *out_size = 9 + kept;
    }
    return true;
}

// What kind of value a text is, for the type of its column.
JsonSeen text_kind(const char *p, const char *e)
{
    qint64 micros;
    if (parse_date(p, e, &micros))
        return SEEN_DATE;
    if (p == e)
        return SEEN_EMPTY;
    // DuckDB's sniffer also takes blanks before a date, and these words, for dates.
    if (*p == ' ')
        return SEEN_DATE_LIKE;
    const auto is_word = [&](std::string_view word) {
        const auto same = [](char a, char b) { return (uchar(a) | 0x20) == uchar(b); };
        return size_t(e - p) == word.size() && std::equal(p, e, word.begin(), same);
    };
    if (is_word("infinity") || is_word("-infinity") || is_word("epoch"))
        return SEEN_DATE_LIKE;
    if (unsigned(uchar(*p)) - '0' > 9)
        return SEEN_TEXT;
    if (const int form = timestamp_form(p, e, &micros); form >= 0)
        return JsonSeen(SEEN_TIMESTAMP << form);
    char time[16];
    size_t time_size;
    if (parse_time_of_day(p, e, time, &time_size))
        return SEEN_TIME;
    // Text of digits and the separators of dates and times could be read as one, and so could
    // such text with words after a blank ("PM", "UTC", a zone's name).
    for (const char *q = p; q < e; ++q) {
        const char c = *q;
        if (unsigned(uchar(c)) - '0' > 9 && c != '-' && c != '/' && c != '.' && c != ':' && c != ' ' && c != 'T' && c != 'Z'
            && c != '+')
            return q[-1] == ' ' ? SEEN_DATE_LIKE : SEEN_TEXT;
    }
    return SEEN_DATE_LIKE;
}

JsonSeen token_kind(const JsonToken &t)
{
    switch (t.type) {
    case JsonToken::Null: return SEEN_NULL;
    case JsonToken::False:
    case JsonToken::True: return SEEN_BOOL;
    case JsonToken::Int: return SEEN_INT;
    case JsonToken::Float: return SEEN_FLOAT;
    case JsonToken::Text: return text_kind(t.p, t.e);
    }
    return SEEN_NULL;
}

// Finds a key by name; records mostly list the same keys in the same order.
class KeyIndex
{
public:
    int find(std::string_view name, int place) const
    {
        if (place < int(_names.size()) && _names[size_t(place)] == name)
            return place;
        for (size_t i = 0; i < _names.size(); ++i) {
            if (_names[i] == name)
                return int(i);
        }
        return -1;
    }
    int add(std::string_view name)
    {
        _names.emplace_back(name);
        return int(_names.size()) - 1;
    }
    size_t size() const { return _names.size(); }

private:
    std::vector<std::string> _names;
};

// Drops the whole pages of a read range of the mapped file from the process: they stay in the
// page cache, but a file read through once would otherwise count whole in the process's memory.
void release_pages(const char *data, qint64 begin, qint64 end)
{
    static const qint64 page = sysconf(_SC_PAGESIZE);
    const qint64 first = (begin + page - 1) / page * page;
    const qint64 last = end / page * page;
    if (last > first)
        madvise(const_cast<char *>(data) + first, size_t(last - first), MADV_DONTNEED);
}

// The pieces of the file, each starting where a line starts.
std::vector<std::pair<qint64, qint64>> json_pieces(const char *data, qint64 size)
{
    const int threads = zlv_detail::engine_threads();
    // Small pieces keep little of the mapped file resident at once (see release_pages).
    const qint64 piece_bytes = std::clamp<qint64>(size / (qint64(threads) * 4) + 1, 1 << 20, 4 << 20);
    std::vector<std::pair<qint64, qint64>> out;
    qint64 begin = 0;
    while (begin < size) {
        qint64 end = std::min(size, begin + piece_bytes);
        if (end < size) {
            const void *nl = std::memchr(data + end - 1, '\n', size_t(size - end + 1));
            end = nl ? static_cast<const char *>(nl) - data + 1 : size;
        }
        release_pages(data, begin, end);
        out.emplace_back(begin, end);
        begin = end;
    }
    return out;
}

} // namespace

DataFrame::Ptr read_json_fast(const QString &path, const std::atomic_bool *cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 0)
        return nullptr;
    const qint64 size = file.size();
    const uchar *mapped = file.map(0, size);
    if (!mapped)
        return nullptr;
    const char *data = reinterpret_cast<const char *>(mapped);
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0)
        return nullptr;
    // The columns as DuckDB's reader settles them on the first records: keys in the order the
    // records first name them, each with the one type its values there give. Later records
    // must fit them (checked as they are read); a new key or kind of value declines.
    Layout layout;
    std::vector<int> forms; // of each time column, the one form of its values
    std::vector<bool> times; // columns of times of day
    try {
        JsonLineScanner lines(data, data + size, cancel);
        KeyIndex index;
        std::vector<quint32> seen;
        std::vector<qint64> last_seen;
        for (qint64 record = 0; record < JSON_SAMPLE_RECORDS && !lines.at_end(); ++record) {
            lines.record([&](std::string_view key, const JsonToken &token, int place, int) {
                int k = index.find(key, place);
                if (k < 0) {
                    k = index.add(key);
                    layout.names.push_back(QString::fromUtf8(key.data(), qsizetype(key.size())));
                    seen.push_back(0);
                    last_seen.push_back(-1);
                }
                if (last_seen[size_t(k)] == record)
                    throw Decline(); // the same key twice in a record
                last_seen[size_t(k)] = record;
                seen[size_t(k)] |= quint32(token_kind(token));
            });
        }
        for (size_t k = 0; k < seen.size(); ++k) {
            const std::optional<Kind> kind = json_kind(seen[k]);
            if (!kind || layout.names[k].isEmpty())
                return nullptr;
            for (size_t o = 0; o < k; ++o) {
                if (layout.names[o].compare(layout.names[k], Qt::CaseInsensitive) == 0)
                    return nullptr;
            }
            layout.kinds.push_back(*kind);
            forms.push_back(*kind == Kind::Timestamp ? std::countr_zero(unsigned(seen[k] / SEEN_TIMESTAMP)) : -1);
            times.push_back((seen[k] & ~quint32(SEEN_NULL)) == SEEN_TIME);
        }
    } catch (const Decline &) {
        return nullptr;
    }
    // Lines are counted only now: a file whose first records decline (nested values) is left
    // without a pass over all of it.
    if (layout.kinds.empty())
        return nullptr;
    const auto ranges = json_pieces(data, size);

    // Records are lines: each piece's first record follows from the line ends before it.
    std::vector<qint64> first_record(ranges.size() + 1, 0);
    zlv_detail::parallel_for(int(ranges.size()), [&](int i) {
        zlv_detail::check_cancel(cancel);
        const char *p = data + ranges[size_t(i)].first;
        const char *e = data + ranges[size_t(i)].second;
        qint64 lines = 0;
        for (; (p = static_cast<const char *>(std::memchr(p, '\n', size_t(e - p)))); ++p)
            ++lines;
        if (ranges[size_t(i)].second == size && data[size - 1] != '\n')
            ++lines;
        first_record[size_t(i) + 1] = lines;
        release_pages(data, ranges[size_t(i)].first, ranges[size_t(i)].second);
    });
    for (size_t i = 1; i < first_record.size(); ++i)
        first_record[i] += first_record[i - 1];
    // A piece's reads map whole folios of the page cache, reaching into its neighbours' ranges.
    release_pages(data, 0, size);
    const qint64 records = first_record.back();
    if (records == 0)
        return nullptr;
    std::atomic_bool declined{false};
    struct JsonPieceScan
    {
        qint64 begin, end;
    };
    std::vector<JsonPieceScan> scans;
    for (const auto &[begin, end] : ranges)
        scans.push_back({begin, end});

    // Second pass: every piece writes its records into their rows.
    std::vector<std::string> key_names;
    for (const QString &name : layout.names)
        key_names.push_back(name.toStdString());
    DataFrameBuilder builder;
    const size_t ncols = layout.kinds.size();
    std::vector<ColumnData *> columns = add_columns(builder, layout, records);
    struct PieceOut
    {
        std::vector<ColumnData> texts;
        std::vector<std::vector<qint64>> nulls;
    };
    std::vector<PieceOut> outs(scans.size());
    zlv_detail::parallel_for(int(scans.size()), [&](int i) {
        if (declined)
            return;
        const JsonPieceScan &scan = scans[size_t(i)];
        PieceOut &out = outs[size_t(i)];
        out.texts.resize(ncols);
        out.nulls.resize(ncols);
        std::vector<qint64> filled(ncols, -1);
        try {
            JsonLineScanner lines(data + scan.begin, data + scan.end, cancel);
            lines.expect_keys(&key_names);
            qint64 row = first_record[size_t(i)];
            for (; !lines.at_end(); ++row) {
                lines.record([&](std::string_view key, const JsonToken &t, int, int expected) {
                    int k = expected;
                    if (k < 0) {
                        const auto at = std::find(key_names.begin(), key_names.end(), key);
                        if (at == key_names.end())
                            throw Decline();
                        k = int(at - key_names.begin());
                    }
                    const size_t c = size_t(k);
                    if (filled[c] == row)
                        throw Decline(); // the same key twice in a record
                    filled[c] = row;
                    ColumnData &col = *columns[c];
                    if (t.type == JsonToken::Null) {
                        out.nulls[c].push_back(row);
                        return;
                    }
                    switch (layout.kinds[c]) {
                    case Kind::Bool:
                        if (t.type != JsonToken::True && t.type != JsonToken::False)
                            throw Decline();
                        col.mutable_values<quint8>()[row] = t.type == JsonToken::True;
                        break;
                    case Kind::Int64:
                        if (t.type != JsonToken::Int || !parse_int64(t.p, t.e, &col.mutable_values<qint64>()[row]))
                            throw Decline();
                        break;
                    case Kind::Double:
                        if ((t.type != JsonToken::Int && t.type != JsonToken::Float)
                            || !parse_double(t.p, t.e, &col.mutable_values<double>()[row]))
                            throw Decline();
                        break;
                    case Kind::Text:
                        if (t.type != JsonToken::Text)
                            throw Decline();
                        if (times[c]) {
                            char time[16];
                            size_t time_size;
                            if (!parse_time_of_day(t.p, t.e, time, &time_size))
                                throw Decline();
                            col.str_ref[size_t(row)] = out.texts[c].make_text_ref(time, time_size);
                            break;
                        }
                        if (!(text_kind(t.p, t.e) & (SEEN_TEXT | SEEN_EMPTY | SEEN_TIME)))
                            throw Decline();
                        col.str_ref[size_t(row)] = out.texts[c].make_text_ref(t.p, size_t(t.e - t.p));
                        break;
                    case Kind::Date:
                        if (t.type != JsonToken::Text || !parse_date(t.p, t.e, &col.mutable_values<qint64>()[row]))
                            throw Decline();
                        break;
                    case Kind::Timestamp:
                        if (t.type != JsonToken::Text
                            || timestamp_form(t.p, t.e, &col.mutable_values<qint64>()[row]) != forms[c])
                            throw Decline();
                        break;
                    }
                });
                if (row >= first_record[size_t(i) + 1])
                    throw Decline(); // a record across lines
                // Keys a record leaves out are missing values.
                for (size_t c = 0; c < ncols; ++c) {
                    if (filled[c] != row)
                        out.nulls[c].push_back(row);
                }
            }
            if (row != first_record[size_t(i) + 1])
                throw Decline();
        } catch (const Decline &) {
            declined = true;
        }
        release_pages(data, scan.begin, scan.end);
    });
    release_pages(data, 0, size);
    zlv_detail::check_cancel(cancel);
    if (declined)
        return nullptr;
    zlv_detail::parallel_for(int(ncols), [&](int c) {
        ColumnData &col = *columns[size_t(c)];
        for (PieceOut &out : outs) {
            col.adopt_blocks(out.texts[size_t(c)]);
            for (qint64 r : out.nulls[size_t(c)])
                col.set_null(r);
        }
    });
    return builder.build();
}

// ---------------------------------------------------------------------------------------------
// The grammar check of a whole JSON text

namespace {

struct JsonFault
{
    const char *at;
    const char *what;
};

// A piece of a top-level array ends between its elements.
struct PieceEnd
{
    bool after_comma;
};

// What a piece of a top-level array holds at its ends; the pieces join where exactly one comma
// lies between them, and only the last closes the array.
struct ArrayPiece
{
    bool valid = false;
    bool starts_with_comma = false;
    bool ends_with_comma = false;
    bool closes = false;
    bool empty = true;
};

class JsonChecker
{
public:
    JsonChecker(const char *base, const char *begin, const char *end, const std::atomic_bool *cancel)
        : _b(base), _p(begin), _e(end), _cancel(cancel)
    {
    }

    // A piece of a top-level array that starts at a line start: its elements, the array's
    // opening bracket in the first piece.
    ArrayPiece run_array_piece(bool first, JsonCheck &out)
    {
        ArrayPiece piece;
        _out = &out;
        _stack.push_back('[');
        try {
            skip_space();
            if (first) {
                if (_e - _p >= 3 && std::memcmp(_p, "\xEF\xBB\xBF", 3) == 0)
                    _p += 3;
                skip_space();
                if (_p >= _e || *_p != '[')
                    return piece;
                ++_p;
                skip_space();
            }
            if (_p >= _e)
                return piece;
            piece.empty = false;
            if (*_p == ',' && !first) {
                piece.starts_with_comma = true;
                ++_p;
            }
            skip_space();
            if (_p < _e && *_p == ']') {
                if (first || piece.starts_with_comma)
                    return piece;
                ++_p;
                _stack.clear();
            } else {
                _piece_ends = true;
                value();
            }
            // The array closed: nothing but space may follow.
            skip_space();
            if (_p < _e)
                return piece;
            piece.closes = true;
        } catch (const PieceEnd &end) {
            piece.ends_with_comma = end.after_comma;
        } catch (const JsonFault &) {
            return piece;
        }
        piece.valid = true;
        return piece;
    }

    // A piece of JSON lines, from a line start: JSON values, each on lines of its own.
    JsonCheck run(bool first = true)
    {
        JsonCheck out;
        _out = &out;
        try {
            if (first && _e - _p >= 3 && std::memcmp(_p, "\xEF\xBB\xBF", 3) == 0)
                _p += 3;
            const char *last_end = nullptr;
            for (;;) {
                skip_space();
                if (_p >= _e)
                    break;
                // Values after the first each start a line of their own, as in JSON lines.
                if (last_end && !std::memchr(last_end, '\n', size_t(_p - last_end)))
                    throw JsonFault{_p, "more JSON follows the end of a value on the same line"};
                value();
                last_end = _p;
            }
        } catch (const JsonFault &f) {
            out.fault = f.at - _b;
            out.what = f.what;
        }
        return out;
    }

private:
    void skip_space()
    {
        while (_p < _e) {
            const uchar c = uchar(*_p);
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\r' && c != '\t'))
                return;
            ++_p;
        }
    }

    [[noreturn]] void at_end(bool after_value) const
    {
        if (_piece_ends && _stack.size() == 1)
            throw PieceEnd{!after_value};
        if (_stack.empty())
            throw JsonFault{_p, "the file ends where a value was expected"};
        throw JsonFault{_p, _stack.back() == '{' ? "the file ends inside an object" : "the file ends inside an array"};
    }

    // A record's keys are those of a top-level object, or of an object in a top-level array.
    bool record_level() const { return _stack.size() == 1 || (_stack.size() == 2 && _stack[0] == '['); }
    // Inside a record: in the value of one of its keys, at any depth.
    bool in_record() const
    {
        return _key && !_stack.empty() && (_stack[0] == '{' || (_stack.size() >= 2 && _stack[1] == '{'));
    }

    // One whole value, nested ones without recursion.
    void value()
    {
        for (;;) {
            skip_space();
            if (_p >= _e)
                at_end(false);
            const char c = *_p;
            bool closed = false;
            if (c == '{' || c == '[') {
                if ((++_opened & 0xFFFF) == 0)
                    zlv_detail::check_cancel(_cancel);
                ++_p;
                skip_space();
                if (_p < _e && *_p == (c == '{' ? '}' : ']')) {
                    ++_p;
                    closed = true;
                } else {
                    _stack.push_back(c);
                    if (c == '{') {
                        key();
                        continue;
                    }
                    continue;
                }
            } else {
                scalar();
                closed = true;
            }
            // After a value: the next member or element, or the end of the containers it closes.
            while (closed) {
                if (_stack.empty())
                    return;
                skip_space();
                if (_p >= _e)
                    at_end(true);
                const char open = _stack.back();
                if (*_p == ',') {
                    ++_p;
                    if (open == '{')
                        key();
                    closed = false;
                } else if (*_p == (open == '{' ? '}' : ']')) {
                    ++_p;
                    _stack.pop_back();
                } else {
                    throw JsonFault{_p, open == '{' ? "a comma or \"}\" was expected after a value"
                                                    : "a comma or \"]\" was expected after a value"};
                }
            }
        }
    }

    void key()
    {
        skip_space();
        if (_p >= _e)
            at_end(false);
        if (*_p != '"')
            throw JsonFault{_p, *_p == '}' ? "a comma is followed by no key" : "a key in double quotes was expected"};
        const char *start = _p;
        const bool nul = text();
        if (record_level()) {
            _key = start;
            _key_end = _p;
            if (nul && _out->nul_key < 0)
                _out->nul_key = start - _b;
        }
        skip_space();
        if (_p >= _e)
            at_end(false);
        if (*_p != ':')
            throw JsonFault{_p, "a colon was expected after a key"};
        ++_p;
    }

    void scalar()
    {
        const char c = *_p;
        if (c == '"') {
            text();
            return;
        }
        const auto word = [&](const char *w, size_t n) {
            if (size_t(_e - _p) < n || std::memcmp(_p, w, n) != 0)
                throw JsonFault{_p, "a value was expected"};
            _p += n;
        };
        if (c == 't')
            word("true", 4);
        else if (c == 'f')
            word("false", 5);
        else if (c == 'n')
            word("null", 4);
        else if (c == '-' || unsigned(uchar(c)) - '0' <= 9)
            number();
        else if (c == 'N' || c == 'I')
            throw JsonFault{_p, "NaN and Infinity are not JSON values"};
        else if (c == ']' || c == '}')
            throw JsonFault{_p, _stack.empty() || _p[-1] == '[' ? "a value was expected" : "a comma is followed by no value"};
        else
            throw JsonFault{_p, "a value was expected"};
    }

    bool is_digit(const char *q) const { return q < _e && unsigned(uchar(*q)) - '0' <= 9; }

    void number()
    {
        const char *s = _p;
        const char *q = _p;
        if (*q == '-')
            ++q;
        if (q < _e && *q == 'I')
            throw JsonFault{s, "NaN and Infinity are not JSON values"};
        if (!is_digit(q))
            throw JsonFault{s, "a number is not written as JSON writes numbers"};
        const char *int_start = q;
        if (*q == '0')
            ++q;
        else
            while (is_digit(q))
                ++q;
        const qint64 int_digits = q - int_start;
        bool whole = true;
        if (q < _e && *q == '.') {
            ++q;
            if (!is_digit(q))
                throw JsonFault{s, "a number is not written as JSON writes numbers"};
            while (is_digit(q))
                ++q;
            whole = false;
        }
        if (q < _e && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < _e && (*q == '+' || *q == '-'))
                ++q;
            if (!is_digit(q))
                throw JsonFault{s, "a number is not written as JSON writes numbers"};
            while (is_digit(q))
                ++q;
            whole = false;
        }
        if (is_digit(q))
            throw JsonFault{s, "a number is not written as JSON writes numbers"}; // a leading zero
        _p = q;
        // Below 2^63 a whole number is a BIGINT, from there to 2^64 an unsigned one; in lists
        // and objects of a record as much as in its own values, and in records that are not
        // objects (DuckDB's reader names their one column "json").
        if (whole && int_digits >= 19 && _out->wide_number < 0) {
            const bool negative = *s == '-';
            const std::string_view digits(int_start, size_t(int_digits));
            const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
            if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
                _out->wide_number = s - _b;
                _out->wide_number_size = q - s;
                if (in_record())
                    _out->wide_key.assign(_key + 1, size_t(_key_end - _key - 2));
                else
                    _out->wide_key = "json";
            }
        }
    }

    // A text in double quotes; whether it holds the escape \u0000.
    bool text()
    {
        ++_p;
        bool nul = false;
        constexpr quint64 ONES = 0x0101010101010101ULL;
        constexpr quint64 HIGHS = 0x8080808080808080ULL;
        for (;;) {
            // Eight bytes at a time while none is a quote, a backslash or a control character;
            // then straight to the first that is (the lowest hit is always a true one).
            while (_e - _p >= 8) {
                quint64 w;
                std::memcpy(&w, _p, 8);
                const quint64 quote = w ^ (ONES * '"');
                const quint64 slash = w ^ (ONES * '\\');
                const quint64 hits = (((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) | ((w - ONES * 0x20) & ~w)) & HIGHS;
                if (hits) {
                    _p += std::countr_zero(hits) / 8;
                    break;
                }
                _p += 8;
            }
            if (_p >= _e)
                throw JsonFault{_p, "the file ends inside a text"};
            const uchar c = uchar(*_p);
            if (c == '"') {
                ++_p;
                return nul;
            }
            if (c < 0x20)
                throw JsonFault{_p, "a text holds a control character that is not escaped"};
            if (c != '\\') {
                ++_p;
                continue;
            }
            if (_e - _p < 2)
                throw JsonFault{_p, "the file ends inside a text"};
            const char x = _p[1];
            if (x == 'u') {
                if (_e - _p < 6)
                    throw JsonFault{_p, "the file ends inside a text"};
                for (int i = 2; i < 6; ++i) {
                    if (!std::isxdigit(uchar(_p[i])))
                        throw JsonFault{_p, "a text holds an escape that JSON does not know"};
                }
                nul |= std::memcmp(_p + 2, "0000", 4) == 0;
                _p += 6;
            } else if (std::strchr("\"\\/bfnrt", x) && x) {
                _p += 2;
            } else {
                throw JsonFault{_p, "a text holds an escape that JSON does not know"};
            }
        }
    }

    const char *_b;
    const char *_p;
    const char *_e;
    const std::atomic_bool *_cancel;
    JsonCheck *_out = nullptr;
    bool _piece_ends = false; // a piece of an array: its end is no fault
    std::vector<char> _stack;
    qint64 _opened = 0;
    const char *_key = nullptr; // the last record key, with its quotes
    const char *_key_end = nullptr;
};

} // namespace

JsonCheck check_json_text(const char *data, qint64 size, const std::atomic_bool *cancel)
{
    // Pieces from line starts are checked at once, as JSON lines or as parts of one top-level
    // array, depending on how the text starts. Where they do not add up (a value across pieces,
    // a fault) one pass over the whole text gives the verdict and the place.
    const auto whole = [&] { return JsonChecker(data, data, data + size, cancel).run(); };
    const auto ranges = json_pieces(data, size);
    if (ranges.size() < 2)
        return whole();
    const char *start = data;
    if (size >= 3 && std::memcmp(start, "\xEF\xBB\xBF", 3) == 0)
        start += 3;
    while (start < data + size && (*start == ' ' || *start == '\n' || *start == '\r' || *start == '\t'))
        ++start;
    const bool array = start < data + size && *start == '[';
    std::vector<JsonCheck> checks(ranges.size());
    std::vector<ArrayPiece> pieces(ranges.size());
    std::atomic_bool failed{false};
    zlv_detail::parallel_for(int(ranges.size()), [&](int i) {
        if (failed)
            return;
        JsonChecker checker(data, data + ranges[size_t(i)].first, data + ranges[size_t(i)].second, cancel);
        if (array) {
            pieces[size_t(i)] = checker.run_array_piece(i == 0, checks[size_t(i)]);
            if (!pieces[size_t(i)].valid)
                failed = true;
        } else {
            checks[size_t(i)] = checker.run(i == 0);
            if (checks[size_t(i)].fault >= 0)
                failed = true;
        }
        release_pages(data, ranges[size_t(i)].first, ranges[size_t(i)].second);
    });
    if (!failed && array) {
        for (size_t i = 0; i < pieces.size() && !failed; ++i) {
            const bool last = i + 1 == pieces.size();
            if (pieces[i].empty || pieces[i].closes != last)
                failed = true;
            else if (!last && int(pieces[i].ends_with_comma) + int(pieces[i + 1].starts_with_comma) != 1)
                failed = true;
        }
    }
    if (failed)
        return whole();
    JsonCheck out;
    for (const JsonCheck &c : checks) {
        if (out.wide_number < 0 && c.wide_number >= 0) {
            out.wide_number = c.wide_number;
            out.wide_number_size = c.wide_number_size;
            out.wide_key = c.wide_key;
        }
        if (out.nul_key < 0)
            out.nul_key = c.nul_key;
    }
    return out;
}

std::pair<qint64, qint64> text_line_column(const char *data, qint64 offset)
{
    qint64 line = 1;
    qint64 line_start = 0;
    for (qint64 i = 0; i < offset; ++i) {
        if (data[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    qint64 column = 1;
    for (qint64 i = line_start; i < offset; ++i)
        column += (uchar(data[i]) & 0xC0) != 0x80;
    return {line, column};
}
