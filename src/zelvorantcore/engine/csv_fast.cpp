#include "csv_fast.h"
#include "dataframe_p.h"
#include "duck.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

#include <sys/mman.h>
#include <unistd.h>

using zlv_detail::ColumnData;

namespace {

// Every value is checked against the strict forms below; anything else (spaces around a number,
// a "+" sign, "1,5", a date of another form, a blank line, a ragged row) makes the reader give
// the file back to DuckDB, so results never differ from DuckDB's.
struct Decline
{
};

enum class Kind : quint8 { Bool, Int64, Double, Text, Date, Timestamp };

struct Layout
{
    char delim = ',';
    bool crlf = false;
    std::vector<QString> names;
    std::vector<Kind> kinds;
};

std::optional<Kind> kind_of(const QString &type)
{
    if (type == QLatin1String("BOOLEAN"))
        return Kind::Bool;
    if (type == QLatin1String("BIGINT"))
        return Kind::Int64;
    if (type == QLatin1String("DOUBLE"))
        return Kind::Double;
    if (type == QLatin1String("VARCHAR"))
        return Kind::Text;
    if (type == QLatin1String("DATE"))
        return Kind::Date;
    if (type == QLatin1String("TIMESTAMP"))
        return Kind::Timestamp;
    return std::nullopt;
}

DType dtype_of(Kind kind)
{
    switch (kind) {
    case Kind::Bool:
        return DType::Bool;
    case Kind::Int64:
        return DType::Int64;
    case Kind::Double:
        return DType::Float64;
    case Kind::Text:
        return DType::Object;
    case Kind::Date:
    case Kind::Timestamp:
        return DType::DateTime;
    }
    return DType::Object;
}

// The layout's columns, each grown to `rows` rows for the readers to fill in place.
std::vector<ColumnData *> add_columns(DataFrameBuilder &builder, const Layout &layout, qint64 rows)
{
    std::vector<ColumnData *> columns;
    for (size_t c = 0; c < layout.kinds.size(); ++c) {
        const int index = builder.add_column(layout.names[c], dtype_of(layout.kinds[c]));
        ColumnData &col = *builder.impl().columns[size_t(index)];
        col.grow(rows);
        columns.push_back(&col);
    }
    return columns;
}

bool is_newline_text(const QString &text, bool *crlf)
{
    if (text == QLatin1String("\\n") || text == QLatin1String("\n")) {
        *crlf = false;
        return true;
    }
    if (text == QLatin1String("\\r\\n") || text == QLatin1String("\r\n")) {
        *crlf = true;
        return true;
    }
    return false;
}

// The dialect DuckDB's sniffer finds, and the names and types its reader would give.
std::optional<Layout> sniff_layout(const QString &args)
{
    // The sniffer's sample goes on from buffer to buffer, so a buffer smaller than its own 32 MB
    // finds the same, and spares reading and first touching 32 MB of fresh memory beside the
    // parse. 4 MB is twice the longest line it takes.
    DuckConnection con;
    const DataFrame::Ptr d = duck_materialize(
        con,
        QStringLiteral("SELECT Delimiter, Quote, Escape, NewLineDelimiter, Comment, SkipRows, HasHeader, "
                       "DateFormat, TimestampFormat, to_json(Columns)::VARCHAR FROM sniff_csv(%1, buffer_size = 4194304)")
            .arg(args),
        {});
    if (d->row_count() != 1 || d->column_count() != 10)
        return std::nullopt;
    Layout layout;
    const QByteArray delim = d->cell_text(0, 0).toUtf8();
    if (delim.size() != 1 || delim[0] == '"' || delim[0] == '\n' || delim[0] == '\r')
        return std::nullopt;
    layout.delim = delim[0];
    if (d->cell_text(0, 1) != QLatin1String("\"") || d->cell_text(0, 2) != QLatin1String("\""))
        return std::nullopt;
    if (!is_newline_text(d->cell_text(0, 3), &layout.crlf))
        return std::nullopt;
    // The sniffer words "no comment character" as "(empty)".
    const QString comment = d->cell_text(0, 4);
    if ((!comment.isEmpty() && comment != QLatin1String("(empty)")) || d->cell_text(0, 5) != QLatin1String("0")
        || d->cell(0, 6).toBool() != true)
        return std::nullopt;
    const QString date_format = d->cell_text(0, 7);
    if (!date_format.isEmpty() && date_format != QLatin1String("%Y-%m-%d"))
        return std::nullopt;
    if (!d->cell_text(0, 8).isEmpty())
        return std::nullopt;

    // The names and types the reader gives, as [{"name": ..., "type": ...}, ...].
    const QJsonArray columns = QJsonDocument::fromJson(d->cell_text(0, 9).toUtf8()).array();
    if (columns.isEmpty())
        return std::nullopt;
    for (const QJsonValue &column : columns) {
        const auto kind = kind_of(column[QLatin1String("type")].toString());
        const QJsonValue name = column[QLatin1String("name")];
        if (!kind || !name.isString())
            return std::nullopt;
        layout.kinds.push_back(*kind);
        layout.names.push_back(name.toString());
    }
    return layout;
}

// ---------------------------------------------------------------------------------------------
// Values

inline bool parse_int64(const char *p, const char *e, qint64 *out)
{
    const bool negative = p < e && *p == '-';
    if (negative)
        ++p;
    if (p == e || e - p > 19)
        return false;
    quint64 v = 0;
    for (; p < e; ++p) {
        const unsigned d = unsigned(uchar(*p)) - '0';
        if (d > 9)
            return false;
        v = v * 10 + d;
    }
    // Nineteen digits can pass 2^64 only from 18446744073709551616 on, which they cannot reach.
    if (negative) {
        if (v > quint64(std::numeric_limits<qint64>::max()) + 1)
            return false;
        *out = qint64(0 - v);
    } else {
        if (v > quint64(std::numeric_limits<qint64>::max()))
            return false;
        *out = qint64(v);
    }
    return true;
}

inline bool parse_double(const char *p, const char *e, double *out)
{
    // Plain decimal notation only: [-]digits[.digits][e[+-]digits], at least one digit.
    const char *q = p;
    const bool negative = q < e && *q == '-';
    if (negative)
        ++q;
    quint64 mantissa = 0;
    int mantissa_digits = 0; // digits in `mantissa` from the first non-zero one
    int digits = 0;
    int fraction_digits = 0;
    auto take_digits = [&](bool fraction) {
        while (q < e && unsigned(uchar(*q)) - '0' <= 9) {
            const unsigned d = unsigned(uchar(*q)) - '0';
            if (mantissa_digits < 19) {
                mantissa = mantissa * 10 + d;
                if (mantissa)
                    ++mantissa_digits;
                fraction_digits += fraction;
            } else {
                mantissa_digits = 99; // too many for the short way
            }
            ++q;
            ++digits;
        }
    };
    take_digits(false);
    if (q < e && *q == '.') {
        ++q;
        take_digits(true);
    }
    if (digits == 0)
        return false;
    int exponent = 0;
    if (q < e && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool exp_negative = q < e && *q == '-';
        if (q < e && (*q == '+' || *q == '-'))
            ++q;
        const char *exp = q;
        while (q < e && unsigned(uchar(*q)) - '0' <= 9) {
            if (exponent < 100000)
                exponent = exponent * 10 + (*q - '0');
            ++q;
        }
        if (q == exp)
            return false;
        if (exp_negative)
            exponent = -exponent;
    }
    if (q != e)
        return false;
    // A whole number below 2^53 times or over a power of ten up to 10^22: both are exact
    // doubles, so one multiplication or division rounds once, exactly as a full parse would.
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const int scale = exponent - fraction_digits;
    if (mantissa_digits <= 19 && mantissa <= (quint64(1) << 53) && scale >= -22 && scale <= 22) {
        double v = double(mantissa);
        v = scale < 0 ? v / POW10[-scale] : v * POW10[scale];
        *out = negative ? -v : v;
        return true;
    }
    const auto r = std::from_chars(p, e, *out);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(*out);
}

inline bool parse_bool(const char *p, const char *e, bool *out)
{
    const auto len = e - p;
    auto lower = [&](qsizetype i) { return char(uchar(p[i]) | 0x20); };
    if (len == 4 && lower(0) == 't' && lower(1) == 'r' && lower(2) == 'u' && lower(3) == 'e') {
        *out = true;
        return true;
    }
    if (len == 5 && lower(0) == 'f' && lower(1) == 'a' && lower(2) == 'l' && lower(3) == 's' && lower(4) == 'e') {
        *out = false;
        return true;
    }
    return false;
}

inline bool digits_at(const char *p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned d = unsigned(uchar(p[i])) - '0';
        if (d > 9)
            return false;
        v = v * 10 + int(d);
    }
    *out = v;
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
inline qint64 days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return qint64(era) * 146097 + doe - 719468;
}

inline bool parse_date_part(const char *p, qint64 *days)
{
    int y, m, d;
    if (!digits_at(p, 4, &y) || p[4] != '-' || !digits_at(p + 5, 2, &m) || p[7] != '-' || !digits_at(p + 8, 2, &d))
        return false;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1)
        return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] + (m == 2 && leap))
        return false;
    *days = days_from_civil(y, m, d);
    return true;
}

constexpr qint64 MICROS_PER_DAY = 86400LL * 1000000LL;

inline bool parse_date(const char *p, const char *e, qint64 *micros)
{
    qint64 days;
    if (e - p != 10 || !parse_date_part(p, &days))
        return false;
    *micros = days * MICROS_PER_DAY;
    return true;
}

// "YYYY-MM-DD HH:MM:SS" or with "T", and up to six digits of a second's fraction.
inline bool parse_timestamp(const char *p, const char *e, qint64 *micros)
{
    const auto len = e - p;
    qint64 days;
    if (len < 19 || !parse_date_part(p, &days) || (p[10] != ' ' && p[10] != 'T'))
        return false;
    int h, mi, s;
    if (!digits_at(p + 11, 2, &h) || p[13] != ':' || !digits_at(p + 14, 2, &mi) || p[16] != ':'
        || !digits_at(p + 17, 2, &s) || h > 23 || mi > 59 || s > 59)
        return false;
    qint64 fraction = 0;
    if (len > 19) {
        const auto frac_digits = len - 20;
        int v;
        if (p[19] != '.' || frac_digits < 1 || frac_digits > 6 || !digits_at(p + 20, int(frac_digits), &v))
            return false;
        fraction = v;
        for (auto i = frac_digits; i < 6; ++i)
            fraction *= 10;
    }
    *micros = days * MICROS_PER_DAY + (qint64(h) * 3600 + mi * 60 + s) * 1000000LL + fraction;
    return true;
}

bool valid_utf8(const uchar *p, const uchar *e)
{
    while (p < e) {
        const uchar c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        quint32 cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (e - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const quint32 min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

inline bool has_high_bit(const char *p, const char *e)
{
    for (; e - p >= 8; p += 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ULL)
            return true;
    }
    for (; p < e; ++p) {
        if (uchar(*p) & 0x80)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Splitting the file into pieces that start and end on row boundaries

struct PieceScan
{
    qint64 quotes = 0;
    // For a piece entered outside (0) or inside (1) a quoted value: the rows that end in it and
    // the offset just past the last of their line ends (-1 when none ends in it).
    qint64 rows[2] = {0, 0};
    qint64 last_end[2] = {-1, -1};
};

// Read buffers, kept between pieces: fresh ones would be faulted in and zeroed for every piece.
class BufferPool
{
public:
    struct Buffer
    {
        std::unique_ptr<BigVector<char>> data = std::make_unique<BigVector<char>>();
        char *get() { return data->data(); }
    };

    Buffer take(qint64 size)
    {
        Buffer b;
        {
            std::lock_guard lock(_mutex);
            if (!_free.empty()) {
                b = std::move(_free.back());
                _free.pop_back();
            }
        }
        if (qint64(b.data->size()) < size)
            b.data->resize(size_t(size));
        return b;
    }
    void give_back(Buffer b)
    {
        std::lock_guard lock(_mutex);
        _free.push_back(std::move(b));
    }

private:
    std::mutex _mutex;
    std::vector<Buffer> _free;
};

bool read_range(const QString &path, qint64 start, qint64 size, char *out)
{
    if (size == 0)
        return true;
    // Each piece has its own handle: positions are not shared between threads.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.seek(start) && f.read(out, size) == size;
}

PieceScan scan_piece(const char *p, qint64 size, qint64 start)
{
    PieceScan s;
    const char *e = p + size;
    const char *first_quote = static_cast<const char *>(std::memchr(p, '"', size_t(size)));
    if (!first_quote) {
        // Entered outside quotes every line end ends a row; inside, none does.
        qint64 count = 0;
        const char *last = nullptr;
        for (const char *q = p; (q = static_cast<const char *>(std::memchr(q, '\n', size_t(e - q)))); ++q) {
            ++count;
            last = q;
        }
        s.rows[0] = count;
        s.last_end[0] = last ? start + (last - p) + 1 : -1;
        return s;
    }
    // One pass serves both ways of entering: a line end after an even number of quotes ends a
    // row for a piece entered outside quotes, after an odd number for one entered inside.
    int odd = 0;
    auto hit = [&](const char *q) {
        if (*q == '"') {
            odd ^= 1;
            ++s.quotes;
        } else {
            ++s.rows[odd];
            s.last_end[odd] = start + (q - p) + 1;
        }
    };
    constexpr quint64 LOWS = 0x7F7F7F7F7F7F7F7FULL;
    constexpr quint64 ONES = 0x0101010101010101ULL;
    // The high bit of each byte that is zero, and of no other (no borrows between bytes).
    auto zero_bytes = [](quint64 v) { return ~(((v & LOWS) + LOWS) | v | LOWS); };
    const char *q = p;
    for (; e - q >= 8; q += 8) {
        quint64 w;
        std::memcpy(&w, q, 8);
        for (quint64 hits = zero_bytes(w ^ (ONES * '"')) | zero_bytes(w ^ (ONES * '\n')); hits; hits &= hits - 1)
            hit(q + std::countr_zero(hits) / 8);
    }
    for (; q < e; ++q) {
        if (*q == '"' || *q == '\n')
            hit(q);
    }
    return s;
}

struct Piece
{
    qint64 begin = 0; // first byte of its first row
    qint64 end = 0;   // just past the line end of its last row (or the end of the file)
    qint64 first_row = 0; // counting the header as row 0
    qint64 rows = 0;
};

// ---------------------------------------------------------------------------------------------
// Parsing

struct Target
{
    Kind kind;
    ColumnData *col;
    // Rows of missing values: the columns get their validity arrays only when they have any.
    std::vector<qint64> null_rows = {};
};

// DuckDB's reader fails a line of two million bytes or more; longer rows are left to it, with
// a margin, so that it words that error.
constexpr qint64 MAX_ROW_BYTES = 1900000;

// Texts a column met lately, by a hash of their bytes: a text met again (a category, a city, a
// department) points at the copy already made instead of being copied once more, which keeps
// the frame small and spares the writing of fresh memory.
struct RecentTexts
{
    static constexpr size_t SLOTS = 256;
    std::array<quint64, SLOTS> refs{};

    // For texts longer than seven bytes (shorter ones are held in their reference).
    static size_t slot_of(const char *p, size_t size)
    {
        quint64 head, tail;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + size - 8, 8);
        const quint64 h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ size;
        return size_t(h >> 56);
    }
};

class PieceParser
{
public:
    PieceParser(const Layout &layout, std::vector<ColumnData *> &columns, const std::atomic_bool *cancel)
        : _layout(layout), _cancel(cancel)
    {
        _targets.reserve(columns.size());
        for (size_t c = 0; c < columns.size(); ++c)
            _targets.push_back({layout.kinds[c], columns[c]});
        _arenas.resize(columns.size());
        for (auto &a : _arenas)
            a.dtype = DType::Object;
    }

    // Parses `rows` rows from the buffer; the first lands at `out_row` (-1: the header line).
    void parse(const char *p, const char *e, qint64 rows, qint64 out_row)
    {
        const char delim = _layout.delim;
        const size_t ncols = _targets.size();
        std::vector<RecentTexts> recent(ncols);
        for (qint64 r = 0; r < rows; ++r, ++out_row) {
            if ((r & 0x3FFF) == 0)
                zlv_detail::check_cancel(_cancel);
            if (p >= e || *p == '\n' || (*p == '\r' && p + 1 < e && p[1] == '\n'))
                throw Decline(); // a blank line
            const char *row_start = p;
            for (size_t c = 0; c < ncols; ++c) {
                const char *fs;
                const char *fe;
                // An empty last value can end the file: nothing may be read at e.
                if (p < e && *p == '"') {
                    p = quoted_field(p + 1, e, &fs, &fe);
                } else {
                    fs = p;
                    p = field_end(p, e);
                    fe = p;
                    if (p < e && *p == '"')
                        throw Decline();
                }
                // What ends the field: the separator between fields, the line end after the last.
                if (c + 1 < ncols) {
                    if (p >= e || *p != delim)
                        throw Decline();
                    ++p;
                } else {
                    p = line_end(p, e);
                }
                if (out_row >= 0)
                    store(_targets[c], _arenas[c], recent[c], out_row, fs, fe);
            }
            if (p - row_start > MAX_ROW_BYTES)
                throw Decline();
        }
        if (p != e)
            throw Decline();
    }

    // Hands the text blocks to the columns and adds up the missing values.
    void finish()
    {
        for (size_t c = 0; c < _targets.size(); ++c) {
            if (_targets[c].kind == Kind::Text)
                _targets[c].col->adopt_blocks(_arenas[c]);
        }
    }
    const std::vector<qint64> &null_rows(size_t c) const { return _targets[c].null_rows; }

private:
    // The first separator, line end or quote from p on (or e), eight bytes at a time.
    const char *field_end(const char *p, const char *e) const
    {
        constexpr quint64 ONES = 0x0101010101010101ULL;
        constexpr quint64 HIGHS = 0x8080808080808080ULL;
        auto zero_bytes = [](quint64 v) { return (v - ONES) & ~v & HIGHS; };
        const quint64 delim = ONES * uchar(_layout.delim);
        for (; e - p >= 8; p += 8) {
            quint64 w;
            std::memcpy(&w, p, 8);
            const quint64 hits = zero_bytes(w ^ delim) | zero_bytes(w ^ (ONES * '\n')) | zero_bytes(w ^ (ONES * '\r'))
                                 | zero_bytes(w ^ (ONES * '"'));
            if (hits) // the lowest flagged byte is always a true match
                return p + std::countr_zero(hits) / 8;
        }
        for (; p < e; ++p) {
            const char ch = *p;
            if (ch == _layout.delim || ch == '\n' || ch == '\r' || ch == '"')
                return p;
        }
        return e;
    }

    // Past the opening quote; returns the position after the closing quote.
    const char *quoted_field(const char *p, const char *e, const char **fs, const char **fe)
    {
        const char *start = p;
        bool escaped = false;
        for (;;) {
            const char *q = static_cast<const char *>(std::memchr(p, '"', size_t(e - p)));
            if (!q)
                throw Decline(); // never closed
            if (q + 1 < e && q[1] == '"') {
                escaped = true;
                p = q + 2;
                continue;
            }
            p = q + 1;
            if (!escaped) {
                *fs = start;
                *fe = q;
            } else {
                _unescaped.clear();
                for (const char *s = start; s < q; ++s) {
                    _unescaped.push_back(*s);
                    if (*s == '"')
                        ++s;
                }
                *fs = _unescaped.data();
                *fe = _unescaped.data() + _unescaped.size();
            }
            if (p < e && *p != _layout.delim && *p != '\n' && *p != '\r')
                throw Decline(); // text after the closing quote
            return p;
        }
    }

    const char *line_end(const char *p, const char *e) const
    {
        if (p == e)
            return p; // the last row of a file without a final line end
        if (_layout.crlf) {
            if (*p == '\r' && p + 1 < e && p[1] == '\n')
                return p + 2;
            if (*p == '\r' && p + 1 == e)
                return e;
        } else if (*p == '\n') {
            return p + 1;
        }
        throw Decline();
    }

    static void set_null(Target &t, qint64 row)
    {
        t.null_rows.push_back(row);
        if (t.kind == Kind::Double)
            t.col->mutable_values<double>()[row] = std::numeric_limits<double>::quiet_NaN();
        else if (t.kind == Kind::Text)
            t.col->str_ref[size_t(row)] = 0;
        else if (t.kind == Kind::Bool)
            t.col->mutable_values<quint8>()[row] = 0;
        else
            t.col->mutable_values<qint64>()[row] = 0;
    }

    static void store(Target &t, ColumnData &arena, RecentTexts &recent, qint64 row, const char *p, const char *e)
    {
        if (p == e) { // a quoted empty value is missing too, as in DuckDB
            set_null(t, row);
            return;
        }
        switch (t.kind) {
        case Kind::Int64:
            if (!parse_int64(p, e, &t.col->mutable_values<qint64>()[row]))
                throw Decline();
            break;
        case Kind::Double:
            if (!parse_double(p, e, &t.col->mutable_values<double>()[row]))
                throw Decline();
            break;
        case Kind::Bool: {
            bool v;
            if (!parse_bool(p, e, &v))
                throw Decline();
            t.col->mutable_values<quint8>()[row] = v ? 1 : 0;
            break;
        }
        case Kind::Date:
            if (!parse_date(p, e, &t.col->mutable_values<qint64>()[row]))
                throw Decline();
            break;
        case Kind::Timestamp:
            if (!parse_timestamp(p, e, &t.col->mutable_values<qint64>()[row]))
                throw Decline();
            break;
        case Kind::Text: {
            if (has_high_bit(p, e) && !valid_utf8(reinterpret_cast<const uchar *>(p), reinterpret_cast<const uchar *>(e)))
                throw Decline();
            const size_t size = size_t(e - p);
            if (size <= 7) {
                t.col->str_ref[size_t(row)] = arena.make_text_ref(p, size);
                break;
            }
            quint64 &seen = recent.refs[RecentTexts::slot_of(p, size)];
            if (!seen || ColumnData::text_view(seen) != std::string_view(p, size))
                seen = arena.make_text_ref(p, size);
            t.col->str_ref[size_t(row)] = seen;
            break;
        }
        }
    }

    const Layout &_layout;
    const std::atomic_bool *_cancel;
    std::vector<Target> _targets;
    std::vector<ColumnData> _arenas;
    std::vector<char> _unescaped;
};

// ---------------------------------------------------------------------------------------------
// A layout guessed from the start of the file, so that parsing need not wait for the sniffer. The
// guess is only ever used when it equals what the sniffer finds; otherwise the file is parsed
// again with the sniffer's layout.

std::optional<Layout> guess_layout(const char *p, const char *e)
{
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(e - p)));
    if (!nl)
        return std::nullopt;
    Layout layout;
    layout.crlf = nl > p && nl[-1] == '\r';
    const char *header_end = layout.crlf ? nl - 1 : nl;
    if (std::memchr(p, '"', size_t(header_end - p)))
        return std::nullopt;
    int best = 0;
    for (const char candidate : {',', '\t', ';', '|'}) {
        const int n = int(std::count(p, header_end, candidate));
        if (n > best) {
            best = n;
            layout.delim = candidate;
        }
    }
    for (const char *f = p;;) {
        const char *fe = std::find(f, header_end, layout.delim);
        if (fe == f)
            return std::nullopt; // the sniffer names empty headers itself
        layout.names.push_back(QString::fromUtf8(f, fe - f));
        if (fe == header_end)
            break;
        f = fe + 1;
    }
    const size_t ncols = layout.names.size();

    // What every value seen so far of a column could be; missing values say nothing.
    enum : quint8 { CanBool = 1, CanInt = 2, CanDouble = 4, CanDate = 8, CanTimestamp = 16, Seen = 32 };
    std::vector<quint8> can(ncols, quint8(CanBool | CanInt | CanDouble | CanDate | CanTimestamp));
    std::string unescaped;
    const char *row = nl + 1;
    for (int rows = 0; rows < 20480; ++rows) {
        const char *q = row;
        bool complete = true;
        for (size_t c = 0; c < ncols && complete; ++c) {
            const char *fs = q;
            const char *fe = q;
            if (q < e && *q == '"') {
                unescaped.clear();
                for (++q;; ++q) {
                    if (q >= e) {
                        complete = false;
                        break;
                    }
                    if (*q == '"') {
                        if (q + 1 < e && q[1] == '"') {
                            unescaped.push_back('"');
                            ++q;
                            continue;
                        }
                        ++q;
                        break;
                    }
                    unescaped.push_back(*q);
                }
                fs = unescaped.data();
                fe = fs + unescaped.size();
            } else {
                while (q < e && *q != layout.delim && *q != '\n' && *q != '\r')
                    ++q;
                fe = q;
            }
            if (!complete || q >= e)
                complete = false;
            else if (c + 1 < ncols ? *q != layout.delim : (*q != '\n' && *q != '\r'))
                return std::nullopt; // a ragged row: no guess
            else
                ++q;
            if (!complete || fs == fe)
                continue;
            quint8 &k = can[c];
            k |= Seen;
            // DuckDB's sniffer keeps a number written with a leading zero ("007", "01.5") as text.
            if (fe - fs > 1 && fs[0] == '0' && unsigned(uchar(fs[1])) - '0' <= 9)
                k &= ~(CanInt | CanDouble);
            bool b;
            qint64 i;
            double d;
            if ((k & CanBool) && !parse_bool(fs, fe, &b))
                k &= ~CanBool;
            if ((k & CanInt) && !parse_int64(fs, fe, &i))
                k &= ~CanInt;
            if ((k & CanDouble) && !parse_double(fs, fe, &d))
                k &= ~CanDouble;
            if ((k & CanDate) && !parse_date(fs, fe, &i))
                k &= ~CanDate;
            if ((k & CanTimestamp) && !parse_timestamp(fs, fe, &i))
                k &= ~CanTimestamp;
        }
        if (!complete)
            break;
        if (q < e && q[-1] == '\r' && *q == '\n')
            ++q;
        row = q;
        if (row >= e)
            break;
    }
    for (const quint8 k : can) {
        if (!(k & Seen))
            layout.kinds.push_back(Kind::Text); // a column with no value in the sample
        else if (k & CanBool)
            layout.kinds.push_back(Kind::Bool);
        else if (k & CanInt)
            layout.kinds.push_back(Kind::Int64);
        else if (k & CanDouble)
            layout.kinds.push_back(Kind::Double);
        else if (k & CanDate)
            layout.kinds.push_back(Kind::Date);
        else if (k & CanTimestamp)
            layout.kinds.push_back(Kind::Timestamp);
        else
            layout.kinds.push_back(Kind::Text);
    }
    return layout;
}

bool same_layout(const Layout &a, const Layout &b)
{
    return a.delim == b.delim && a.crlf == b.crlf && a.names == b.names && a.kinds == b.kinds;
}

// Parses every piece into a new frame of `data_rows` rows; nullptr when a value is not of the
// layout's form.
DataFrame::Ptr parse_pieces(const QString &path, const Layout &layout, const std::vector<Piece> &pieces, qint64 data_rows,
                            BufferPool &pool, const std::atomic_bool *cancel)
{
    DataFrameBuilder builder;
    const size_t ncols = layout.kinds.size();
    std::vector<ColumnData *> columns = add_columns(builder, layout, data_rows);

    std::vector<std::unique_ptr<PieceParser>> parsers(pieces.size());
    std::atomic_bool declined{false};
    zlv_detail::parallel_for(int(pieces.size()), [&](int i) {
        if (declined)
            return;
        zlv_detail::check_cancel(cancel);
        const Piece &piece = pieces[size_t(i)];
        const qint64 len = piece.end - piece.begin;
        BufferPool::Buffer buffer = pool.take(len);
        auto parser = std::make_unique<PieceParser>(layout, columns, cancel);
        // The piece's rows of every column are faulted in at once, not a page at a time.
        const size_t first = size_t(std::max<qint64>(0, piece.first_row - 1));
        const size_t end = size_t(piece.first_row - 1 + piece.rows);
        for (ColumnData *col : columns) {
            if (col->dtype == DType::Object) {
                zlv_detail::big_prefault(col->str_ref.data(), col->str_ref.capacity() * 8, first * 8, (end - first) * 8);
            } else {
                const size_t w = zlv_detail::dtype_width(col->dtype);
                zlv_detail::big_prefault(col->fixed.data(), col->fixed.capacity(), first * w, (end - first) * w);
            }
        }
        bool ok = read_range(path, piece.begin, len, buffer.get());
        try {
            if (ok)
                parser->parse(buffer.get(), buffer.get() + len, piece.rows, piece.first_row - 1);
        } catch (const Decline &) {
            ok = false;
        }
        pool.give_back(std::move(buffer));
        if (!ok) {
            declined = true;
            return;
        }
        parsers[size_t(i)] = std::move(parser);
    });
    if (declined)
        return nullptr;
    // Validity arrays only for the columns with missing values, each piece filling its own rows.
    std::vector<size_t> with_nulls;
    for (size_t c = 0; c < ncols; ++c) {
        qint64 nulls = 0;
        for (auto &parser : parsers)
            nulls += qint64(parser->null_rows(c).size());
        if (nulls == 0)
            continue;
        columns[c]->valid.resize(size_t(data_rows));
        columns[c]->nulls = nulls;
        with_nulls.push_back(c);
    }
    zlv_detail::parallel_for(int(pieces.size()), [&](int i) {
        const Piece &piece = pieces[size_t(i)];
        // The first piece starts with the header line.
        const qint64 first = std::max<qint64>(0, piece.first_row - 1);
        const qint64 end = piece.first_row - 1 + piece.rows;
        for (const size_t c : with_nulls) {
            quint8 *valid = columns[c]->valid.data();
            std::memset(valid + first, 1, size_t(end - first));
            for (qint64 r : parsers[size_t(i)]->null_rows(c))
                valid[r] = 0;
        }
    });
    // Serially: the columns' block lists are shared.
    for (auto &parser : parsers)
        parser->finish();
    return builder.build();
}

} // namespace

DataFrame::Ptr read_csv_fast(const QString &path, const QString &read_csv_args, const std::atomic_bool *cancel)
{
    // DuckDB's sniffer takes tens of milliseconds on one thread whatever the file's size: it runs
    // beside the splitting and parsing of the file instead of before them.
    std::future<std::optional<Layout>> sniffing = std::async(std::launch::async, [&read_csv_args] { return sniff_layout(read_csv_args); });
    const auto sniffed = [&]() -> std::optional<Layout> {
        try {
            return sniffing.get();
        } catch (const ZLVError &) {
            zlv_detail::check_cancel(cancel);
            return std::nullopt; // the other reader words the error
        }
    };

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const qint64 size = file.size();
    qint64 data_start = 0;
    {
        char bom[3];
        if (file.read(bom, 3) == 3 && std::memcmp(bom, "\xEF\xBB\xBF", 3) == 0)
            data_start = 3;
    }
    if (size - data_start <= 0)
        return nullptr;

    // Pieces of a few MB, several per thread so that threads finish together.
    const int threads = zlv_detail::engine_threads();
    const qint64 piece_bytes = std::clamp<qint64>((size - data_start) / (qint64(threads) * 4) + 1, 1 << 20, 8 << 20);
    const int piece_count = int((size - data_start + piece_bytes - 1) / piece_bytes);
    std::vector<PieceScan> scans(static_cast<size_t>(piece_count));
    std::atomic_bool unreadable{false};
    BufferPool pool;
    std::optional<Layout> guess;
    zlv_detail::parallel_for(piece_count, [&](int i) {
        zlv_detail::check_cancel(cancel);
        const qint64 start = data_start + qint64(i) * piece_bytes;
        const qint64 len = std::min(piece_bytes, size - start);
        BufferPool::Buffer buffer = pool.take(len);
        if (read_range(path, start, len, buffer.get())) {
            scans[size_t(i)] = scan_piece(buffer.get(), len, start);
            if (i == 0)
                guess = guess_layout(buffer.get(), buffer.get() + len);
        } else {
            unreadable = true;
        }
        pool.give_back(std::move(buffer));
    });
    if (unreadable)
        return nullptr;

    // Rows ending in each piece, given whether it is entered inside a quoted value.
    std::vector<Piece> pieces;
    qint64 row = 0;
    qint64 row_start = data_start;
    bool inside = false;
    for (int i = 0; i < piece_count; ++i) {
        const PieceScan &s = scans[size_t(i)];
        const int entry = inside ? 1 : 0;
        if (s.rows[entry] > 0) {
            pieces.push_back({row_start, s.last_end[entry], row, s.rows[entry]});
            row += s.rows[entry];
            row_start = s.last_end[entry];
        }
        inside = inside != bool(s.quotes & 1);
    }
    if (inside)
        return nullptr; // a quoted value never closed
    if (row_start < size) {
        pieces.push_back({row_start, size, row, 1});
        ++row;
    }
    const qint64 data_rows = row - 1; // the first row is the header
    if (data_rows < 0)
        return nullptr;

    DataFrame::Ptr df = guess ? parse_pieces(path, *guess, pieces, data_rows, pool, cancel) : nullptr;
    const std::optional<Layout> layout = sniffed();
    if (!layout)
        return nullptr;
    if (guess && same_layout(*guess, *layout))
        return df; // nullptr when a value did not fit
    df.reset();
    return parse_pieces(path, *layout, pieces, data_rows, pool, cancel);
}

// ---------------------------------------------------------------------------------------------
// JSON lines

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
    if (records == 0 || layout.kinds.empty())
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
