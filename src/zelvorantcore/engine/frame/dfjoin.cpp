// Inner and left joins on one key column a side, in memory on every engine thread. The right
// side is built once into a table from each distinct key to its rows (in their order); the left
// rows are looked up in ranges at once, counted, and then written at positions worked out from
// the counts, so the result holds the left rows in their order, each with its matches in the
// right rows' order, with no sort at the end.

#include "dataframe.h"
#include "dataframe_p.h"

#include <bit>
#include <cstring>
#include <limits>

using zlv_detail::ColumnData;

namespace {

constexpr quint32 NONE = ~quint32(0);
constexpr qsizetype RANGE = qsizetype(1) << 16;

enum class KeyKind { NONE, WHOLE, TEXT };

// How a key column is joined: whole numbers (integers of up to 63 bits, booleans, date-times)
// as 64-bit integers, texts by their bytes; floats and nested values are left to SQL.
KeyKind key_kind(const Column &c)
{
    switch (c.dtype()) {
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
        return KeyKind::WHOLE;
    case DType::Object:
        return c.is_nested() ? KeyKind::NONE : KeyKind::TEXT;
    default:
        return KeyKind::NONE;
    }
}

// Keys that SQL's = matches: whole numbers of any width meet each other, booleans only
// booleans, date-times only date-times, texts only texts.
bool keys_meet(const Column &a, const Column &b)
{
    if (a.dtype() == DType::Bool || b.dtype() == DType::Bool || a.dtype() == DType::DateTime || b.dtype() == DType::DateTime)
        return a.dtype() == b.dtype();
    const KeyKind k = key_kind(a);
    return k != KeyKind::NONE && k == key_kind(b);
}

bool whole_key(const Column &c)
{
    return c.dtype() == DType::Bool || c.dtype() == DType::DateTime || key_kind(c) == KeyKind::WHOLE;
}

// The whole-number key of a present cell.
qint64 whole_at(const Column &c, qsizetype row)
{
    const qsizetype r = c.offset() + row;
    const ColumnData &d = *c.data();
    switch (d.dtype) {
    case DType::Bool:
    case DType::UInt8: return d.values<quint8>()[r];
    case DType::Int8: return d.values<qint8>()[r];
    case DType::Int16: return d.values<qint16>()[r];
    case DType::UInt16: return d.values<quint16>()[r];
    case DType::Int32: return d.values<qint32>()[r];
    case DType::UInt32: return d.values<quint32>()[r];
    default: return d.values<qint64>()[r];
    }
}

bool present(const Column &c, qsizetype row)
{
    return c.data()->is_valid(c.offset() + row);
}

std::string_view text_at(const Column &c, qsizetype row)
{
    return ColumnData::text_view(c.data()->str_ref[size_t(c.offset() + row)]);
}

quint64 mix(quint64 x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

// A text key with its first 16 bytes as two words (zeros past its end) and its hash, worked
// out once: equal keys of up to 16 bytes then compare as two words, with no look at the bytes
// they point to.
struct TextKey
{
    std::string_view text;
    quint64 head[2] = {0, 0};
    quint64 hash = 0;
};

quint64 load8(const char *p)
{
    quint64 w;
    std::memcpy(&w, p, 8);
    return w;
}

TextKey text_key(std::string_view s)
{
    TextKey k{s};
    const size_t n = s.size();
    const char *p = s.data();
    if (n >= 16) {
        k.head[0] = load8(p);
        k.head[1] = load8(p + 8);
    } else if (n > 8) {
        k.head[0] = load8(p);
        // The last eight bytes, shifted down so the ones before byte 8 fall off.
        k.head[1] = load8(p + n - 8) >> (8 * (16 - n));
    } else if (n == 8) {
        k.head[0] = load8(p);
    } else if (n > 0) {
        std::memcpy(&k.head[0], p, n);
    }
    quint64 h = mix(k.head[0] ^ (quint64(n) << 56) ^ 0x9E3779B97F4A7C15ULL);
    h = mix(h ^ k.head[1]);
    size_t i = 16;
    for (; i + 8 <= n; i += 8)
        h = mix(h ^ load8(p + i));
    if (i < n) {
        quint64 w = 0;
        std::memcpy(&w, p + i, n - i);
        h = mix(h ^ w ^ (quint64(n - i) << 56));
    }
    k.hash = h;
    return k;
}

// The right side's distinct keys, each numbered, in an open-addressing table that is only read
// once built, so every thread looks up in it at once.
class KeyTable
{
public:
    KeyTable(size_t expected, bool text)
    {
        size_t count = 16;
        while (count < expected * 2)
            count *= 2;
        if (text)
            _slots.assign(count, EMPTY);
        else
            _ids.assign(count, NONE);
        _mask = count - 1;
    }

    // The number of a key, a new one (the count so far) when it is not there yet.
    quint32 add_whole(qint64 key)
    {
        size_t i = size_t(mix(quint64(key))) & _mask;
        while (_ids[i] != NONE) {
            if (_whole[_ids[i]] == key)
                return _ids[i];
            i = (i + 1) & _mask;
        }
        _ids[i] = quint32(_whole.size());
        _whole.push_back(key);
        grow_if_full();
        return quint32(_whole.size() - 1);
    }
    quint32 find_whole(qint64 key) const
    {
        size_t i = size_t(mix(quint64(key))) & _mask;
        while (_ids[i] != NONE) {
            if (_whole[_ids[i]] == key)
                return _ids[i];
            i = (i + 1) & _mask;
        }
        return NONE;
    }
    quint32 add_text(const TextKey &key)
    {
        const quint64 tag = key.hash >> 32 << 32;
        size_t i = size_t(key.hash) & _mask;
        for (; _slots[i] != EMPTY; i = (i + 1) & _mask) {
            if ((_slots[i] & ~quint64(NONE)) == tag && same(_entries[quint32(_slots[i])], key))
                return quint32(_slots[i]);
        }
        const quint32 id = quint32(_entries.size());
        _slots[i] = tag | id;
        _entries.push_back({{key.head[0], key.head[1]}, key.text});
        _hashes.push_back(key.hash);
        grow_if_full();
        return id;
    }
    quint32 find_text(const TextKey &key) const
    {
        const quint64 tag = key.hash >> 32 << 32;
        for (size_t i = size_t(key.hash) & _mask; _slots[i] != EMPTY; i = (i + 1) & _mask) {
            if ((_slots[i] & ~quint64(NONE)) == tag && same(_entries[quint32(_slots[i])], key))
                return quint32(_slots[i]);
        }
        return NONE;
    }
    // Where a text key's search starts, to fetch ahead of it.
    const quint64 *home(const TextKey &key) const { return &_slots[size_t(key.hash) & _mask]; }
    // Fetches ahead the kept key the search starts with, once its slot is at hand.
    void prefetch_entry(const TextKey &key) const
    {
        const quint64 slot = *home(key);
        if (slot != EMPTY)
            __builtin_prefetch(&_entries[quint32(slot)]);
    }
    size_t size() const { return std::max(_whole.size(), _entries.size()); }

private:
    // A text key as kept: its first 16 bytes beside the view of all of them.
    struct Entry
    {
        quint64 head[2];
        std::string_view text;
    };
    static constexpr quint64 EMPTY = ~quint64(0); // no id reaches NONE, so no slot in use is this

    static bool same(const Entry &e, const TextKey &key)
    {
        const size_t n = key.text.size();
        return e.head[0] == key.head[0] && e.head[1] == key.head[1] && e.text.size() == n
               && (n <= 16 || std::memcmp(e.text.data() + 16, key.text.data() + 16, n - 16) == 0);
    }

    void grow_if_full()
    {
        if (size() * 2 <= _mask + 1)
            return;
        const size_t count = (_mask + 1) * 2;
        _mask = count - 1;
        if (!_slots.empty()) {
            _slots.assign(count, EMPTY);
            for (quint32 id = 0; id < quint32(_entries.size()); ++id) {
                size_t i = size_t(_hashes[id]) & _mask;
                while (_slots[i] != EMPTY)
                    i = (i + 1) & _mask;
                _slots[i] = (_hashes[id] >> 32 << 32) | id;
            }
            return;
        }
        _ids.assign(count, NONE);
        for (quint32 id = 0; id < quint32(_whole.size()); ++id) {
            size_t i = size_t(mix(quint64(_whole[id]))) & _mask;
            while (_ids[i] != NONE)
                i = (i + 1) & _mask;
            _ids[i] = id;
        }
    }

    std::vector<quint32> _ids;   // whole keys: the numbers, by slot
    std::vector<quint64> _slots; // text keys: the top half of the hash over the number, by slot
    size_t _mask = 0;
    std::vector<qint64> _whole;
    std::vector<Entry> _entries;
    std::vector<quint64> _hashes;
};

// The right side's distinct keys in tables of their own by the top bits of their hashes, so
// that threads build them at once: a key's number is its table's first number plus its place
// in that table.
class PartedTable
{
public:
    static constexpr int BITS = 6;
    static constexpr int PARTS = 1 << BITS;
    static int part_of(quint64 hash) { return int(hash >> (64 - BITS)); }

    PartedTable(size_t expected, bool text)
    {
        _parts.reserve(PARTS);
        for (int p = 0; p < PARTS; ++p)
            _parts.emplace_back(expected / PARTS, text);
    }
    KeyTable &part(int p) { return _parts[size_t(p)]; }
    // Gives each table its first number, once all are built.
    void number()
    {
        _base.assign(PARTS + 1, 0);
        for (int p = 0; p < PARTS; ++p)
            _base[size_t(p) + 1] = _base[size_t(p)] + quint32(_parts[size_t(p)].size());
    }
    quint32 base(int p) const { return _base[size_t(p)]; }
    size_t size() const { return _base.empty() ? 0 : _base.back(); }

    quint32 find_whole(qint64 key) const
    {
        const int p = part_of(mix(quint64(key)));
        const quint32 id = _parts[size_t(p)].find_whole(key);
        return id == NONE ? NONE : _base[size_t(p)] + id;
    }
    quint32 find_text(const TextKey &key) const
    {
        const int p = part_of(key.hash);
        const quint32 id = _parts[size_t(p)].find_text(key);
        return id == NONE ? NONE : _base[size_t(p)] + id;
    }
    const quint64 *home(const TextKey &key) const { return _parts[size_t(part_of(key.hash))].home(key); }
    void prefetch_entry(const TextKey &key) const { _parts[size_t(part_of(key.hash))].prefetch_entry(key); }

private:
    std::vector<KeyTable> _parts;
    std::vector<quint32> _base;
};

// The rows of the frame the positions name, in that order; a position of -1 gives a missing
// cell. Text is shared with the source, not copied.
std::vector<Column> gather(const std::vector<const Column *> &columns, const std::vector<QString> &names, const qint64 *rows,
                           qsizetype n, bool may_miss, const std::atomic_bool *cancel)
{
    const size_t ncols = columns.size();
    const int ranges = int(std::max<qsizetype>(1, (n + RANGE * 4 - 1) / (RANGE * 4)));
    const qsizetype per = (n + ranges - 1) / std::max(1, ranges);
    std::vector<std::shared_ptr<ColumnData>> outs(ncols);
    for (size_t ci = 0; ci < ncols; ++ci) {
        const Column &c = *columns[ci];
        auto out = std::make_shared<ColumnData>();
        out->dtype = c.dtype();
        out->nested = c.is_nested();
        out->grow(n);
        if (may_miss || !c.data()->valid.empty())
            out->valid.resize(size_t(n));
        if (out->dtype == DType::Object)
            out->keep_alive.push_back(c.data());
        outs[ci] = std::move(out);
    }
    std::vector<qsizetype> nulls(ncols * size_t(ranges), 0);
    zlv_detail::parallel_for(int(ncols) * ranges, [&](int task) {
        zlv_detail::check_cancel(cancel);
        const size_t ci = size_t(task / ranges);
        const int k = task % ranges;
        const qsizetype lo = std::min(n, qsizetype(k) * per), hi = std::min(n, lo + per);
        const Column &c = *columns[ci];
        ColumnData &out = *outs[ci];
        const ColumnData &in = *c.data();
        const qsizetype base = c.offset();
        const auto copy = [&](auto *dst, const auto *from, auto missing) {
            zlv_detail::big_prefault(dst, size_t(n) * sizeof(*dst), size_t(lo) * sizeof(*dst), size_t(hi - lo) * sizeof(*dst));
            for (qsizetype i = lo; i < hi; ++i)
                dst[i] = rows[i] >= 0 ? from[base + rows[i]] : missing;
        };
        if (out.dtype == DType::Object) {
            copy(out.str_ref.data(), in.str_ref.data(), quint64(0));
        } else if (out.dtype == DType::Float64) {
            copy(out.mutable_values<double>(), in.values<double>(), std::numeric_limits<double>::quiet_NaN());
        } else if (out.dtype == DType::Float32) {
            copy(out.mutable_values<float>(), in.values<float>(), std::numeric_limits<float>::quiet_NaN());
        } else {
            switch (zlv_detail::dtype_width(out.dtype)) {
            case 1: copy(out.mutable_values<quint8>(), in.values<quint8>(), quint8(0)); break;
            case 2: copy(out.mutable_values<quint16>(), in.values<quint16>(), quint16(0)); break;
            case 4: copy(out.mutable_values<quint32>(), in.values<quint32>(), quint32(0)); break;
            default: copy(out.mutable_values<quint64>(), in.values<quint64>(), quint64(0)); break;
            }
        }
        if (!out.valid.empty()) {
            qsizetype missing = 0;
            for (qsizetype i = lo; i < hi; ++i) {
                const quint8 v = rows[i] >= 0 && in.is_valid(base + rows[i]);
                out.valid[size_t(i)] = v;
                missing += !v;
            }
            nulls[ci * size_t(ranges) + size_t(k)] = missing;
        }
    });
    std::vector<Column> result(ncols);
    for (size_t ci = 0; ci < ncols; ++ci) {
        ColumnData &out = *outs[ci];
        for (int r = 0; r < ranges; ++r)
            out.nulls += nulls[ci * size_t(ranges) + size_t(r)];
        if (out.nulls == 0)
            out.valid.release();
        result[ci] = Column(names[ci], std::shared_ptr<const ColumnData>(std::move(outs[ci])), 0, n);
    }
    return result;
}

} // namespace

namespace zlv_detail {

std::optional<DataFrame::Ptr> simple_join_rows(const DataFrame &left, const DataFrame &right, int left_key, int right_key,
                                               bool left_join, const std::vector<JoinOutput> &outputs,
                                               const std::atomic_bool *cancel)
{
    const Column &lk = left.column(left_key);
    const Column &rk = right.column(right_key);
    if (!keys_meet(lk, rk))
        return std::nullopt;
    for (const JoinOutput &o : outputs) {
        if ((o.right ? right : left).column(o.column).is_nested())
            return std::nullopt;
    }
    const qsizetype nl = left.row_count(), nr = right.row_count();
    if (nr >= qsizetype(NONE) || nl >= qsizetype(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    const bool whole = whole_key(lk);

    // The right side, once: each row's key number, then per number its rows in order. Whole
    // numbers over a short range (ids, counts, days) number themselves, key minus the lowest,
    // with no table to hash into; other keys are numbered by the table.
    std::vector<quint32> right_ids(static_cast<size_t>(nr));
    const int right_ranges = int((nr + RANGE - 1) / RANGE);
    qint64 low = 0;
    size_t span = 0; // the range's size when keys number themselves, else 0
    if (whole && nr > 0) {
        std::vector<qint64> lows(size_t(right_ranges), std::numeric_limits<qint64>::max());
        std::vector<qint64> highs(size_t(right_ranges), std::numeric_limits<qint64>::min());
        parallel_for(right_ranges, [&](int k) {
            check_cancel(cancel);
            const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nr, lo + RANGE);
            qint64 a = lows[size_t(k)], b = highs[size_t(k)];
            for (qsizetype r = lo; r < hi; ++r) {
                if (present(rk, r)) {
                    const qint64 v = whole_at(rk, r);
                    a = std::min(a, v);
                    b = std::max(b, v);
                }
            }
            lows[size_t(k)] = a;
            highs[size_t(k)] = b;
        });
        const qint64 a = *std::min_element(lows.begin(), lows.end());
        const qint64 b = *std::max_element(highs.begin(), highs.end());
        // The numbering costs four bytes per number in the range: a few per row of either side.
        const quint64 limit = std::min<quint64>(quint64(NONE) - 1, 2 * quint64(nl + nr) + 4096);
        if (a <= b && quint64(b) - quint64(a) < limit) {
            low = a;
            span = size_t(quint64(b) - quint64(a) + 1);
            parallel_for(right_ranges, [&](int k) {
                const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nr, lo + RANGE);
                for (qsizetype r = lo; r < hi; ++r)
                    right_ids[size_t(r)] = present(rk, r) ? quint32(quint64(whole_at(rk, r)) - quint64(low)) : NONE;
            });
        }
    }
    PartedTable table(span ? 0 : size_t(std::min<qsizetype>(nr, 1 << 20)), !whole);
    const auto right_codes = whole ? nullptr : kept_text_codes(*rk.data());
    if (!span && right_codes) {
        // Each distinct text is hashed once; the rows take their number through their codes.
        std::vector<quint32> code_ids(right_codes->values.size());
        std::vector<quint8> code_parts(right_codes->values.size());
        for (size_t v = 0; v < code_ids.size(); ++v) {
            const TextKey key = text_key(right_codes->values[v]);
            code_parts[v] = quint8(PartedTable::part_of(key.hash));
            code_ids[v] = table.part(code_parts[v]).add_text(key);
        }
        table.number();
        for (size_t v = 0; v < code_ids.size(); ++v)
            code_ids[v] += table.base(code_parts[v]);
        parallel_for(right_ranges, [&](int k) {
            check_cancel(cancel);
            const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nr, lo + RANGE);
            const qint32 *codes = right_codes->codes->values<qint32>() + rk.offset();
            for (qsizetype r = lo; r < hi; ++r)
                right_ids[size_t(r)] = present(rk, r) ? code_ids[size_t(codes[r])] : NONE;
        });
    } else if (!span) {
        // Rows by the table their key's hash goes to, each table's rows in their order; then
        // every table is built on a thread of its own.
        constexpr int PARTS = PartedTable::PARTS;
        std::vector<quint64> hashes(static_cast<size_t>(nr));
        std::vector<quint32> at(size_t(right_ranges) * PARTS, 0);
        parallel_for(right_ranges, [&](int k) {
            check_cancel(cancel);
            const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nr, lo + RANGE);
            quint32 *count = &at[size_t(k) * PARTS];
            for (qsizetype r = lo; r < hi; ++r) {
                if (!present(rk, r)) {
                    right_ids[size_t(r)] = NONE;
                    continue;
                }
                const quint64 h = whole ? mix(quint64(whole_at(rk, r))) : text_key(text_at(rk, r)).hash;
                hashes[size_t(r)] = h;
                right_ids[size_t(r)] = 0;
                ++count[PartedTable::part_of(h)];
            }
        });
        std::vector<quint32> part_start(PARTS + 1, 0);
        quint32 placed = 0;
        for (int p = 0; p < PARTS; ++p) {
            part_start[size_t(p)] = placed;
            for (int k = 0; k < right_ranges; ++k) {
                const quint32 c = at[size_t(k) * PARTS + size_t(p)];
                at[size_t(k) * PARTS + size_t(p)] = placed;
                placed += c;
            }
        }
        part_start[PARTS] = placed;
        std::vector<quint32> part_rows(placed);
        parallel_for(right_ranges, [&](int k) {
            const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nr, lo + RANGE);
            quint32 *next = &at[size_t(k) * PARTS];
            for (qsizetype r = lo; r < hi; ++r) {
                if (right_ids[size_t(r)] != NONE)
                    part_rows[next[PartedTable::part_of(hashes[size_t(r)])]++] = quint32(r);
            }
        });
        parallel_for(PARTS, [&](int p) {
            check_cancel(cancel);
            KeyTable &t = table.part(p);
            for (quint32 i = part_start[size_t(p)]; i < part_start[size_t(p) + 1]; ++i) {
                const quint32 r = part_rows[i];
                right_ids[r] = whole ? t.add_whole(whole_at(rk, r)) : t.add_text(text_key(text_at(rk, r)));
            }
        });
        table.number();
        parallel_for(right_ranges, [&](int k) {
            const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nr, lo + RANGE);
            for (qsizetype r = lo; r < hi; ++r) {
                if (right_ids[size_t(r)] != NONE)
                    right_ids[size_t(r)] += table.base(PartedTable::part_of(hashes[size_t(r)]));
            }
        });
    }
    const size_t keys = span ? span : table.size();
    std::vector<quint32> first(keys + 1, 0); // each number's rows start at first[number]
    for (quint32 id : right_ids) {
        if (id != NONE)
            ++first[id + 1];
    }
    for (size_t k = 0; k < keys; ++k)
        first[k + 1] += first[k];
    std::vector<quint32> right_rows(first.back());
    {
        std::vector<quint32> at(first.begin(), first.end() - 1);
        for (qsizetype r = 0; r < nr; ++r) {
            if (right_ids[size_t(r)] != NONE)
                right_rows[at[right_ids[size_t(r)]]++] = quint32(r);
        }
    }

    // The left side in ranges: each row's key number, and each range's count of result rows.
    const auto left_codes = whole ? nullptr : kept_text_codes(*lk.data());
    std::vector<quint32> left_code_ids;
    if (left_codes) {
        left_code_ids.resize(left_codes->values.size());
        for (size_t v = 0; v < left_code_ids.size(); ++v)
            left_code_ids[v] = table.find_text(text_key(left_codes->values[v]));
    }
    const int ranges = int((nl + RANGE - 1) / RANGE);
    std::vector<quint32> left_ids(static_cast<size_t>(nl));
    std::vector<qsizetype> counts(size_t(ranges) + 1, 0);
    std::vector<quint8> shifted(size_t(ranges), 0); // a range with a left row not there once
    parallel_for(ranges, [&](int k) {
        check_cancel(cancel);
        const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nl, lo + RANGE);
        qsizetype count = 0;
        bool once = true;
        const bool by_bytes = !whole && !left_codes;
        if (by_bytes) {
            // The table is far bigger than a core's cache: a batch's keys are hashed and their
            // slots fetched first, then looked up, so the fetches overlap.
            constexpr int BATCH = 32;
            TextKey keys[BATCH];
            bool has[BATCH];
            for (qsizetype b = lo; b < hi; b += BATCH) {
                const int m = int(std::min<qsizetype>(BATCH, hi - b));
                for (int i = 0; i < m; ++i) {
                    has[i] = present(lk, b + i);
                    if (has[i]) {
                        keys[i] = text_key(text_at(lk, b + i));
                        __builtin_prefetch(table.home(keys[i]));
                    }
                }
                for (int i = 0; i < m; ++i) {
                    if (has[i])
                        table.prefetch_entry(keys[i]);
                }
                for (int i = 0; i < m; ++i)
                    left_ids[size_t(b + i)] = has[i] ? table.find_text(keys[i]) : NONE;
            }
        }
        for (qsizetype r = lo; r < hi; ++r) {
            quint32 id = NONE;
            if (by_bytes) {
                id = left_ids[size_t(r)];
            } else if (present(lk, r)) {
                if (span) {
                    // Numbers in the range without a right row match nothing either.
                    const quint64 v = quint64(whole_at(lk, r)) - quint64(low);
                    id = v < span && first[v + 1] != first[v] ? quint32(v) : NONE;
                } else if (whole) {
                    id = table.find_whole(whole_at(lk, r));
                } else {
                    id = left_code_ids[size_t(left_codes->codes->values<qint32>()[lk.offset() + r])];
                }
            }
            left_ids[size_t(r)] = id;
            const qsizetype matches = id == NONE ? 0 : qsizetype(first[id + 1] - first[id]);
            count += left_join ? std::max<qsizetype>(matches, 1) : matches;
            once = once && (left_join ? matches <= 1 : matches == 1);
        }
        counts[size_t(k) + 1] = count;
        shifted[size_t(k)] = !once;
    });
    for (int k = 0; k < ranges; ++k)
        counts[size_t(k) + 1] += counts[size_t(k)];
    const qsizetype n = counts.back();
    // Every left row in the result once, in its place: the left columns stay as they are and
    // only the right rows' positions are written.
    bool left_in_place = true;
    for (quint8 s : shifted)
        left_in_place = left_in_place && !s;

    // Each range writes its result rows where the counts before it end.
    RowLabels left_rows(static_cast<size_t>(left_in_place ? 0 : n)), right_pos(static_cast<size_t>(n));
    parallel_for(ranges, [&](int k) {
        check_cancel(cancel);
        const qsizetype lo = qsizetype(k) * RANGE, hi = std::min(nl, lo + RANGE);
        qsizetype at = counts[size_t(k)];
        big_prefault(right_pos.data(), size_t(n) * 8, size_t(at) * 8, size_t(counts[size_t(k) + 1] - at) * 8);
        if (left_in_place) {
            for (qsizetype r = lo; r < hi; ++r) {
                const quint32 id = left_ids[size_t(r)];
                right_pos[size_t(r)] = id == NONE ? -1 : qint64(right_rows[first[id]]);
            }
            return;
        }
        big_prefault(left_rows.data(), size_t(n) * 8, size_t(at) * 8, size_t(counts[size_t(k) + 1] - at) * 8);
        for (qsizetype r = lo; r < hi; ++r) {
            const quint32 id = left_ids[size_t(r)];
            if (id == NONE) {
                if (left_join) {
                    left_rows[size_t(at)] = r;
                    right_pos[size_t(at++)] = -1;
                }
                continue;
            }
            for (quint32 m = first[id]; m < first[id + 1]; ++m) {
                left_rows[size_t(at)] = r;
                right_pos[size_t(at++)] = right_rows[m];
            }
        }
    });

    // The left columns as they are when every left row is there once, in its place.
    std::vector<const Column *> from_left, from_right;
    std::vector<QString> left_names, right_names;
    for (const JoinOutput &o : outputs) {
        (o.right ? from_right : from_left).push_back(&(o.right ? right : left).column(o.column));
        (o.right ? right_names : left_names).push_back(o.name);
    }
    std::vector<Column> left_out;
    if (left_in_place) {
        for (size_t i = 0; i < from_left.size(); ++i)
            left_out.push_back(from_left[i]->renamed(left_names[i]));
    } else {
        left_out = gather(from_left, left_names, left_rows.data(), n, false, cancel);
    }
    std::vector<Column> right_out = gather(from_right, right_names, right_pos.data(), n, left_join, cancel);
    std::vector<Column> columns;
    size_t li = 0, ri = 0;
    for (const JoinOutput &o : outputs)
        columns.push_back(std::move(o.right ? right_out[ri++] : left_out[li++]));
    if (columns.empty())
        return std::make_shared<const DataFrame>();
    return std::make_shared<const DataFrame>(std::move(columns));
}

} // namespace zlv_detail
