#include "csv_fast.h"
#include "fast_parse_p.h"
#include "duck.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace zlv_fast_parse;

namespace {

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
// Splitting the file into pieces that start and end on row boundaries

struct PieceScan
{
    qint64 quotes = 0;
    // For a piece entered outside (0) or inside (1) a quoted value: the rows that end in it and
    // the offset just past the last of their line ends (-1 when none ends in it).
    qint64 rows[2] = {0, 0};
    qint64 last_end[2] = {-1, -1};
};

// Where a piece's parse may cut it: an offset just past a line end that ends a row, and the rows
// of the piece that end up to there.
struct Cut
{
    qint64 end;
    qint64 rows;
};

// A range of the file scanned a slice at a time: PieceScan's counts, and for either way of
// entering it the last row end of each slice that has one.
struct RangeScan
{
    PieceScan total;
    std::vector<Cut> cuts[2];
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
        // Entered outside quotes every line end ends a row; inside, none does. Line ends are
        // counted sixteen bytes at a time, not found one by one.
        qint64 count = 0;
        const char *q = p;
#ifdef __SSE2__
        // Each byte of `counts` adds up the line ends at its place, for up to 255 blocks.
        const __m128i newline = _mm_set1_epi8('\n');
        while (e - q >= 16) {
            __m128i counts = _mm_setzero_si128();
            for (int blocks = 0; blocks < 255 && e - q >= 16; ++blocks, q += 16)
                counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), newline));
            const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
            count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
        }
#endif
        for (; q < e; ++q)
            count += *q == '\n';
        s.rows[0] = count;
        if (count) {
            const char *last = e - 1;
            while (*last != '\n')
                --last;
            s.last_end[0] = start + (last - p) + 1;
        }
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
    // In order, the last ending at `end` with all the piece's rows.
    std::vector<Cut> cuts;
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
// What a piece is read in at a time while it is parsed.
constexpr qint64 SLICE_BYTES = 256 << 10;

// Texts a column met lately, by a hash of their bytes: a text met again (a category, a city, a
// department) points at the copy already made instead of being copied once more, which keeps
// the frame small and spares the writing of fresh memory.
struct RecentTexts
{
    static constexpr size_t SLOTS = 256;
    // A column whose texts are seldom met again (names, codes, free text) is not looked up for
    // a while: its lookups would cost more than the copies they save.
    static constexpr quint32 TRIAL = 4096, MIN_FOUND = TRIAL / 64, PAUSE = 60000;
    std::array<quint64, SLOTS> refs{};
    quint32 looked = 0; // of the current trial
    quint32 found = 0;
    quint32 paused = 0; // texts still to be copied without a lookup

    quint64 store(ColumnData &arena, const char *p, size_t size)
    {
        if (paused) {
            --paused;
            return arena.make_text_ref(p, size);
        }
        quint64 &seen = refs[slot_of(p, size)];
        if (seen && same(seen, p, size))
            ++found;
        else
            seen = arena.make_text_ref(p, size);
        if (++looked == TRIAL) {
            if (found < MIN_FOUND)
                paused = PAUSE;
            looked = found = 0;
        }
        return seen;
    }

    // For texts longer than seven bytes (shorter ones are held in their reference).
    static size_t slot_of(const char *p, size_t size)
    {
        quint64 head, tail;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + size - 8, 8);
        const quint64 h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ size;
        return size_t(h >> 56);
    }

    // Whether the text of `ref` is the `size` bytes at p (more than seven).
    static bool same(const quint64 &ref, const char *p, size_t size)
    {
        const std::string_view text = ColumnData::text_view(ref);
        if (text.size() != size)
            return false;
        if (size > 16) {
            // Mostly a different text of the same length: its first bytes tell, without a call.
            quint64 a, b;
            std::memcpy(&a, text.data(), 8);
            std::memcpy(&b, p, 8);
            return a == b && std::memcmp(text.data(), p, size) == 0;
        }
        // Up to sixteen bytes: the first eight and the last eight, which may overlap.
        quint64 a[2], b[2];
        std::memcpy(&a[0], text.data(), 8);
        std::memcpy(&a[1], text.data() + size - 8, 8);
        std::memcpy(&b[0], p, 8);
        std::memcpy(&b[1], p + size - 8, 8);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
};

// Text storage for the columns, lent to one piece's parse at a time. Kept from piece to piece,
// a column's blocks grow to their largest size once per thread: started anew in every piece,
// each piece would write its first small blocks, whose pages fault in one by one.
struct TextArenas
{
    std::vector<ColumnData> columns;
    std::vector<RecentTexts> recent;

    explicit TextArenas(size_t ncols) : columns(ncols), recent(ncols)
    {
        for (ColumnData &a : columns)
            a.dtype = DType::Object;
    }
};

class ArenaPool
{
public:
    explicit ArenaPool(size_t ncols) : _ncols(ncols) {}

    TextArenas &take()
    {
        std::lock_guard lock(_mutex);
        if (_free.empty()) {
            _all.push_back(std::make_unique<TextArenas>(_ncols));
            return *_all.back();
        }
        TextArenas *a = _free.back();
        _free.pop_back();
        return *a;
    }
    void give_back(TextArenas &a)
    {
        std::lock_guard lock(_mutex);
        _free.push_back(&a);
    }
    // Hands every text block to its column, once the parse is over.
    void hand_over(const Layout &layout, const std::vector<ColumnData *> &columns)
    {
        for (const auto &a : _all) {
            for (size_t c = 0; c < columns.size(); ++c) {
                if (layout.kinds[c] == Kind::Text)
                    columns[c]->adopt_blocks(a->columns[c]);
            }
        }
    }

private:
    const size_t _ncols;
    std::mutex _mutex;
    std::vector<std::unique_ptr<TextArenas>> _all;
    std::vector<TextArenas *> _free;
};

class PieceParser
{
public:
    PieceParser(const Layout &layout, std::vector<ColumnData *> &columns, TextArenas &arenas, const std::atomic_bool *cancel)
        : _layout(layout), _cancel(cancel), _arenas(arenas.columns), _recent(arenas.recent)
    {
        _targets.reserve(columns.size());
        for (size_t c = 0; c < columns.size(); ++c)
            _targets.push_back({layout.kinds[c], columns[c]});
    }

    // Parses `rows` rows from the buffer; the first lands at `out_row` (-1: the header line).
    void parse(const char *p, const char *e, qint64 rows, qint64 out_row)
    {
        const char delim = _layout.delim;
        const size_t ncols = _targets.size();
        for (qint64 r = 0; r < rows; ++r, ++out_row) {
            if ((r & 0x3FFF) == 0)
                zlv_detail::check_cancel(_cancel);
            if (p >= e || *p == '\n' || (*p == '\r' && p + 1 < e && p[1] == '\n'))
                throw Decline(); // a blank line
            const char *row_start = p;
            for (size_t c = 0; c < ncols; ++c) {
                const char *fs;
                const char *fe;
                bool ascii = false; // known to be ASCII only
                const char *readable = e; // the value's bytes can be read up to here
                // An empty last value can end the file: nothing may be read at e.
                if (p < e && *p == '"') {
                    p = quoted_field(p + 1, e, &fs, &fe);
                    readable = fe; // it may be a copy without the doubled quotes
                } else {
                    fs = p;
                    p = field_end(p, e, &ascii);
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
                    store(_targets[c], _arenas[c], _recent[c], out_row, fs, fe, ascii, readable);
            }
            if (p - row_start > MAX_ROW_BYTES)
                throw Decline();
        }
        if (p != e)
            throw Decline();
    }

    const std::vector<qint64> &null_rows(size_t c) const { return _targets[c].null_rows; }

private:
    // The first separator, line end or quote from p on (or e); `ascii` tells whether the bytes
    // before it were all seen to be ASCII.
    const char *field_end(const char *p, const char *e, bool *ascii) const
    {
        constexpr quint64 ONES = 0x0101010101010101ULL;
        constexpr quint64 HIGHS = 0x8080808080808080ULL;
        auto zero_bytes = [](quint64 v) { return (v - ONES) & ~v & HIGHS; };
        const quint64 delim = ONES * uchar(_layout.delim);
#ifdef __SSE2__
        // Most values end within the first sixteen bytes.
        const __m128i d = _mm_set1_epi8(_layout.delim), n = _mm_set1_epi8('\n'), r = _mm_set1_epi8('\r'),
                      q = _mm_set1_epi8('"');
        unsigned high = 0; // the bytes with their high bit set, of the blocks passed
        for (; e - p >= 16; p += 16) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, d), _mm_cmpeq_epi8(w, n)),
                                              _mm_or_si128(_mm_cmpeq_epi8(w, r), _mm_cmpeq_epi8(w, q)));
            const unsigned bytes = unsigned(_mm_movemask_epi8(w));
            if (const unsigned mask = unsigned(_mm_movemask_epi8(hits))) {
                *ascii = (high | (bytes & (mask ^ (mask - 1)))) == 0;
                return p + std::countr_zero(mask);
            }
            high |= bytes;
        }
#endif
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

    static void store(Target &t, ColumnData &arena, RecentTexts &recent, qint64 row, const char *p, const char *e,
                      bool ascii, const char *readable)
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
            if (!ascii && has_high_bit(p, e) && !valid_utf8(reinterpret_cast<const uchar *>(p), reinterpret_cast<const uchar *>(e)))
                throw Decline();
            const size_t size = size_t(e - p);
            if (size <= 7) {
                // As make_text_ref holds it, from one load where eight bytes can be read.
                quint64 ref;
                if (readable - p >= 8) {
                    std::memcpy(&ref, p, 8);
                    ref = (ref & ((quint64(1) << (size * 8)) - 1)) | ((quint64(0x80) | size) << 56);
                } else {
                    ref = arena.make_text_ref(p, size);
                }
                t.col->str_ref[size_t(row)] = ref;
                break;
            }
            t.col->str_ref[size_t(row)] = recent.store(arena, p, size);
            break;
        }
        }
    }

    const Layout &_layout;
    const std::atomic_bool *_cancel;
    std::vector<Target> _targets;
    std::vector<ColumnData> &_arenas;
    std::vector<RecentTexts> &_recent;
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

// The rows of `size` bytes of the file from `start`, read a slice at a time (see parse_piece).
bool scan_range(const QString &path, qint64 start, qint64 size, BufferPool::Buffer &buffer, RangeScan *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(start))
        return false;
    PieceScan &total = out->total;
    int inside[2] = {0, 1}; // per way of entering the range: whether the slice is entered quoted
    for (qint64 at = 0; at < size;) {
        const qint64 n = std::min(SLICE_BYTES, size - at);
        if (f.read(buffer.get(), n) != n)
            return false;
        const PieceScan s = scan_piece(buffer.get(), n, start + at);
        for (int entry = 0; entry < 2; ++entry) {
            total.rows[entry] += s.rows[inside[entry]];
            if (s.last_end[inside[entry]] >= 0) {
                total.last_end[entry] = s.last_end[inside[entry]];
                out->cuts[entry].push_back({total.last_end[entry], total.rows[entry]});
            }
            inside[entry] ^= int(s.quotes & 1);
        }
        total.quotes += s.quotes;
        at += n;
    }
    return true;
}

// Parses a piece a slice at a time, each read into a buffer small enough to stay in the core's
// cache while it is parsed: a whole piece read at once would go out to memory and back. The
// slices end where the scan saw rows end, so their rows need not be looked for again. False
// when the file cannot be read.
bool parse_piece(const QString &path, const Piece &piece, PieceParser &parser, BufferPool::Buffer &buffer)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(piece.begin))
        return false;
    qint64 at = piece.begin;
    qint64 done = 0; // rows parsed, the header line included
    for (const Cut &cut : piece.cuts) {
        const qint64 len = cut.end - at;
        // A slice this long starts with a row longer than the reader takes: scanned slices
        // without a row end lie between its ends.
        if (len > MAX_ROW_BYTES + 2 * SLICE_BYTES)
            throw Decline();
        if (qint64(buffer.data->size()) < len)
            buffer.data->resize(size_t(len));
        if (f.read(buffer.get(), len) != len)
            return false;
        // The piece's last row may end without a line end, at the end of the file.
        parser.parse(buffer.get(), buffer.get() + len, cut.rows - done, piece.first_row - 1 + done);
        done = cut.rows;
        at = cut.end;
    }
    return true;
}

// Parses every piece into a new frame of `data_rows` rows; nullptr when a value is not of the
// layout's form.
DataFrame::Ptr parse_pieces(const QString &path, const Layout &layout, const std::vector<Piece> &pieces, qint64 data_rows,
                            BufferPool &pool, const std::atomic_bool *cancel)
{
    DataFrameBuilder builder;
    const size_t ncols = layout.kinds.size();
    std::vector<ColumnData *> columns = add_columns(builder, layout, data_rows);

    ArenaPool arenas(ncols);
    std::vector<std::unique_ptr<PieceParser>> parsers(pieces.size());
    std::atomic_bool declined{false};
    zlv_detail::parallel_for(int(pieces.size()), [&](int i) {
        if (declined)
            return;
        zlv_detail::check_cancel(cancel);
        const Piece &piece = pieces[size_t(i)];
        BufferPool::Buffer buffer = pool.take(std::min(piece.end - piece.begin, SLICE_BYTES));
        // The columns' pages fault in as the parse first writes them. Faulting a piece's rows of
        // every column in ahead was slower: its zeroed pages had left the cache when written.
        TextArenas &arena = arenas.take();
        auto parser = std::make_unique<PieceParser>(layout, columns, arena, cancel);
        bool ok = false;
        try {
            ok = parse_piece(path, piece, *parser, buffer);
        } catch (const Decline &) {
            ok = false;
        }
        arenas.give_back(arena);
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
    // Without missing values no thread is woken for them: on a busy machine each waits for its core.
    if (!with_nulls.empty()) {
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
    }
    arenas.hand_over(layout, columns);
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
    std::vector<RangeScan> scans(static_cast<size_t>(piece_count));
    std::atomic_bool unreadable{false};
    BufferPool pool;
    std::optional<Layout> guess;
    zlv_detail::parallel_for(piece_count, [&](int i) {
        zlv_detail::check_cancel(cancel);
        const qint64 start = data_start + qint64(i) * piece_bytes;
        const qint64 len = std::min(piece_bytes, size - start);
        BufferPool::Buffer buffer = pool.take(i == 0 ? len : std::min(len, SLICE_BYTES));
        if (i == 0) {
            if (read_range(path, start, len, buffer.get()))
                guess = guess_layout(buffer.get(), buffer.get() + len);
            else
                unreadable = true;
        }
        if (!unreadable && !scan_range(path, start, len, buffer, &scans[size_t(i)]))
            unreadable = true;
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
        RangeScan &scan = scans[size_t(i)];
        const PieceScan &s = scan.total;
        const int entry = inside ? 1 : 0;
        if (s.rows[entry] > 0) {
            pieces.push_back({row_start, s.last_end[entry], row, s.rows[entry], std::move(scan.cuts[entry])});
            row += s.rows[entry];
            row_start = s.last_end[entry];
        }
        inside = inside != bool(s.quotes & 1);
    }
    if (inside)
        return nullptr; // a quoted value never closed
    if (row_start < size) {
        pieces.push_back({row_start, size, row, 1, {Cut{size, 1}}});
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
