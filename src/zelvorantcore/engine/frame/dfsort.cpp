// Sorting frames in memory: keys are turned into order-preserving 64-bit numbers so that most
// comparisons are one integer compare; equal numbers fall back to comparing the values. Text keys
// of few distinct values are sorted on their codes, and keys that fit 64 bits together (whole
// numbers, dates, booleans, codes) are packed into one number and radix-sorted.

#include "dataframe.h"
#include "dataframe_p.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

using zlv_detail::ColumnData;

namespace {

struct KeyColumn
{
    const Column *column;
    bool ascending;
    // The order-preserving numbers of the key's cells (see prefix_key), in the key's direction.
    BigVector<quint64> numbers;
    // Equal numbers mean equal cells, except that the largest may also be a missing cell.
    bool exact = true;
    bool sentinel_shared = false;
};

constexpr quint64 MISSING = std::numeric_limits<quint64>::max();

int compare_cells(const Column &c, qsizetype a, qsizetype b)
{
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (c.dtype()) {
    case DType::Bool:
    case DType::UInt8:
        return cmp(c.values<quint8>()[a], c.values<quint8>()[b]);
    case DType::Int8:
        return cmp(c.values<qint8>()[a], c.values<qint8>()[b]);
    case DType::Int16:
        return cmp(c.values<qint16>()[a], c.values<qint16>()[b]);
    case DType::Int32:
        return cmp(c.values<qint32>()[a], c.values<qint32>()[b]);
    case DType::Int64:
    case DType::DateTime:
        return cmp(c.values<qint64>()[a], c.values<qint64>()[b]);
    case DType::UInt16:
        return cmp(c.values<quint16>()[a], c.values<quint16>()[b]);
    case DType::UInt32:
        return cmp(c.values<quint32>()[a], c.values<quint32>()[b]);
    case DType::UInt64:
        return cmp(c.values<quint64>()[a], c.values<quint64>()[b]);
    case DType::Float32:
        return cmp(c.values<float>()[a], c.values<float>()[b]);
    case DType::Float64:
        return cmp(c.values<double>()[a], c.values<double>()[b]);
    case DType::Object: {
        const int r = c.string_view(a).compare(c.string_view(b));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    }
    return 0;
}

// -1, 0 or 1: where row a stands against row b in the key's order, missing cells last.
int compare_rows(const KeyColumn &k, qsizetype a, qsizetype b)
{
    const bool na = k.column->is_null(a);
    const bool nb = k.column->is_null(b);
    if (na != nb)
        return na ? 1 : -1;
    if (na)
        return 0;
    const int r = compare_cells(*k.column, a, b);
    return k.ascending ? r : -r;
}

quint64 float_bits(double v)
{
    if (v == 0)
        v = 0; // -0.0 and 0.0 are equal
    const quint64 bits = std::bit_cast<quint64>(v);
    return (bits >> 63) ? ~bits : bits | (quint64(1) << 63);
}

// An order-preserving number for a non-missing cell; equal numbers do not mean equal cells for
// text (only its first eight bytes count), so ties among them are settled by compare_rows.
quint64 prefix_key(const Column &c, qsizetype r)
{
    constexpr quint64 SIGN = quint64(1) << 63;
    switch (c.dtype()) {
    case DType::Bool:
    case DType::UInt8:
        return c.values<quint8>()[r];
    case DType::Int8:
        return quint64(qint64(c.values<qint8>()[r])) ^ SIGN;
    case DType::Int16:
        return quint64(qint64(c.values<qint16>()[r])) ^ SIGN;
    case DType::Int32:
        return quint64(qint64(c.values<qint32>()[r])) ^ SIGN;
    case DType::Int64:
    case DType::DateTime:
        return quint64(c.values<qint64>()[r]) ^ SIGN;
    case DType::UInt16:
        return c.values<quint16>()[r];
    case DType::UInt32:
        return c.values<quint32>()[r];
    case DType::UInt64:
        return c.values<quint64>()[r];
    case DType::Float32:
        return float_bits(double(c.values<float>()[r]));
    case DType::Float64:
        return float_bits(c.values<double>()[r]);
    case DType::Object: {
        const std::string_view s = c.string_view(r);
        unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(b, s.data(), std::min<size_t>(8, s.size()));
        quint64 v = 0;
        for (unsigned char x : b)
            v = (v << 8) | x;
        return v;
    }
    }
    return 0;
}

// The first two keys' numbers travel with the row, so most comparisons never leave the item.
struct Item
{
    quint64 key;
    quint64 key2;
    quint32 row;
};

// Hands set(row, number) the numbers of one key for rows [b, e), in the key's direction;
// missing cells get MISSING in either direction. The loops are per type: this runs per row.
template <typename Set>
void fill_numbers(const KeyColumn &k, qsizetype b, qsizetype e, Set &&set)
{
    const Column &c = *k.column;
    const ColumnData &d = *c.data();
    const quint8 *valid = d.valid.empty() ? nullptr : d.valid.data() + c.offset();
    const quint64 flip = k.ascending ? 0 : ~quint64(0);
    constexpr quint64 SIGN = quint64(1) << 63;
    auto run = [&](auto number_of) {
        for (qsizetype r = b; r < e; ++r)
            set(r, valid && !valid[r] ? MISSING : number_of(r));
    };
    switch (c.dtype()) {
    case DType::Int64:
    case DType::DateTime: {
        const qint64 *v = c.values<qint64>();
        run([&](qsizetype r) { return (quint64(v[r]) ^ SIGN) ^ flip; });
        break;
    }
    case DType::Float64: {
        const double *v = c.values<double>();
        run([&](qsizetype r) { return std::isnan(v[r]) ? MISSING : float_bits(v[r]) ^ flip; });
        break;
    }
    case DType::Float32: {
        const float *v = c.values<float>();
        run([&](qsizetype r) { return std::isnan(v[r]) ? MISSING : float_bits(double(v[r])) ^ flip; });
        break;
    }
    default:
        run([&](qsizetype r) { return prefix_key(c, r) ^ flip; });
        break;
    }
}

// Bytes 8 to 15 of a text key's cells as numbers in the key's direction (fill_numbers gives the
// first eight); missing cells get MISSING. Equal first and second numbers still leave the cells
// to compare.
template <typename Set>
void second_text_numbers(const KeyColumn &k, qsizetype b, qsizetype e, Set &&set)
{
    const Column &c = *k.column;
    const quint64 flip = k.ascending ? 0 : ~quint64(0);
    for (qsizetype r = b; r < e; ++r) {
        if (c.is_null(r)) {
            set(r, MISSING);
            continue;
        }
        const std::string_view s = c.string_view(r);
        quint64 v = 0;
        if (s.size() > 8) {
            unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            std::memcpy(bytes, s.data() + 8, std::min<size_t>(8, s.size() - 8));
            for (unsigned char x : bytes)
                v = (v << 8) | x;
        }
        set(r, v ^ flip);
    }
}

// Whether equal numbers of a key mean equal cells.
inline bool settled(const KeyColumn &k, quint64 number)
{
    return k.exact && !(k.sentinel_shared && number == MISSING);
}

// Whether row a comes before row b when their first numbers are equal.
[[gnu::noinline]] bool tie_before(const std::vector<KeyColumn> &keys, const Item &a, const Item &b)
{
    if (!settled(keys[0], a.key)) {
        if (const int r = compare_rows(keys[0], a.row, b.row))
            return r < 0;
    }
    if (keys.size() > 1) {
        if (a.key2 != b.key2)
            return a.key2 < b.key2;
        if (!settled(keys[1], a.key2)) {
            if (const int r = compare_rows(keys[1], a.row, b.row))
                return r < 0;
        }
        for (size_t i = 2; i < keys.size(); ++i) {
            const KeyColumn &k = keys[i];
            const quint64 x = k.numbers[a.row];
            const quint64 y = k.numbers[b.row];
            if (x != y)
                return x < y;
            if (!settled(k, x)) {
                if (const int r = compare_rows(k, a.row, b.row))
                    return r < 0;
            }
        }
    }
    return a.row < b.row;
}

// Whether a text column holds few distinct values, judged on rows spread over it: then sorting
// on its codes pays for building them (they are kept with the column's storage).
bool few_distinct_texts(const Column &c)
{
    constexpr qsizetype SAMPLE = 4096;
    const qsizetype n = c.size();
    if (n < SAMPLE)
        return false;
    std::unordered_set<std::string_view> seen;
    for (qsizetype i = 0; i < SAMPLE; ++i) {
        const qsizetype r = i * (n / SAMPLE);
        if (!c.is_null(r))
            seen.insert(c.string_view(r));
        if (seen.size() > size_t(SAMPLE / 8))
            return false;
    }
    return true;
}

// Hands f(row, present, number) the order-preserving numbers (see prefix_key) of a whole-number,
// date or boolean column's rows [b, e); the number of a missing cell means nothing.
template <typename F>
void whole_numbers(const Column &c, qsizetype b, qsizetype e, F &&f)
{
    const ColumnData &d = *c.data();
    const quint8 *valid = d.valid.empty() ? nullptr : d.valid.data() + c.offset();
    constexpr quint64 SIGN = quint64(1) << 63;
    auto run = [&](const auto *v) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
        for (qsizetype r = b; r < e; ++r) {
            quint64 x;
            if constexpr (std::is_signed_v<T>)
                x = quint64(qint64(v[r])) ^ SIGN;
            else
                x = quint64(v[r]);
            f(r, !valid || valid[r], x);
        }
    };
    switch (c.dtype()) {
    case DType::Bool:
    case DType::UInt8:
        return run(c.values<quint8>());
    case DType::Int8:
        return run(c.values<qint8>());
    case DType::Int16:
        return run(c.values<qint16>());
    case DType::Int32:
        return run(c.values<qint32>());
    case DType::Int64:
    case DType::DateTime:
        return run(c.values<qint64>());
    case DType::UInt16:
        return run(c.values<quint16>());
    case DType::UInt32:
        return run(c.values<quint32>());
    case DType::UInt64:
        return run(c.values<quint64>());
    default:
        return;
    }
}

bool packable(DType type)
{
    return type != DType::Object && !dtype_is_float(type);
}

// A row and its packed keys. Keys of up to 32 bits together travel in one qsizetype above the
// row, so that the sorted items turn into the row list in place; wider keys beside the row.
struct WideItem
{
    quint64 key;
    quint32 row;
};
inline quint64 item_key(qsizetype item) { return quint64(item) >> 32; }
inline quint32 item_row(qsizetype item) { return quint32(quint64(item)); }
inline quint64 item_key(const WideItem &item) { return item.key; }
inline quint32 item_row(const WideItem &item) { return item.row; }
inline bool item_less(qsizetype a, qsizetype b) { return quint64(a) < quint64(b); }
inline bool item_less(const WideItem &a, const WideItem &b) { return a.key != b.key ? a.key < b.key : a.row < b.row; }

// How many radix passes sort `bits` bits, and the width of each pass's digit.
std::pair<int, int> radix_digits(int bits)
{
    const int passes = (bits + 7) / 8;
    return {passes, passes ? (bits + passes - 1) / passes : 0};
}

// Stable least-significant-digit radix sort of m items by the low `bits` bits of their keys, on
// this thread, with `temp` as room for m more; returns where the sorted items end up (`data` or
// `temp`). Every pass's digits are counted in one read, and a pass whose digits are all equal
// is skipped.
template <typename Item>
Item *lsd_sort(Item *data, Item *temp, qsizetype m, int bits)
{
    if (m < 2 || bits == 0)
        return data;
    if (m <= 64) {
        // Rows are unique, so the order by key and row is the stable one.
        std::sort(data, data + m, [](const Item &a, const Item &b) { return item_less(a, b); });
        return data;
    }
    const auto [passes, width] = radix_digits(bits);
    const size_t buckets = size_t(1) << width;
    const quint64 mask = buckets - 1;
    std::vector<qsizetype> count(size_t(passes) * buckets, 0);
    for (qsizetype i = 0; i < m; ++i) {
        const quint64 key = item_key(data[i]);
        for (int p = 0; p < passes; ++p)
            ++count[size_t(p) * buckets + size_t((key >> (p * width)) & mask)];
    }
    Item *from = data;
    Item *to = temp;
    for (int p = 0; p < passes; ++p) {
        qsizetype *place = count.data() + size_t(p) * buckets;
        qsizetype next = 0;
        bool one_digit = false;
        for (size_t d = 0; d < buckets; ++d) {
            const qsizetype c = place[d];
            one_digit = one_digit || c == m;
            place[d] = next;
            next += c;
        }
        if (one_digit)
            continue;
        const int shift = p * width;
        for (qsizetype i = 0; i < m; ++i)
            to[place[size_t((item_key(from[i]) >> shift) & mask)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

// The same over many threads: each pass counts digits per chunk on every thread, then moves
// every chunk's items to their places side by side.
template <typename Item>
Item *lsd_sort_parallel(Item *data, Item *temp, qsizetype m, int bits, const SqlOptions &options)
{
    const int chunks = int(std::min<qsizetype>(zlv_detail::engine_threads(), std::max<qsizetype>(1, m / 65536)));
    if (chunks == 1)
        return lsd_sort(data, temp, m, bits);
    const auto [passes, width] = radix_digits(bits);
    const size_t buckets = size_t(1) << width;
    const quint64 mask = buckets - 1;
    auto chunk_range = [&](int t) { return std::pair(m * t / chunks, m * (t + 1) / chunks); };
    std::vector<std::vector<qsizetype>> at(static_cast<size_t>(chunks), std::vector<qsizetype>(buckets));
    Item *from = data;
    Item *to = temp;
    for (int pass = 0; pass < passes; ++pass) {
        zlv_detail::check_cancel(options.cancel);
        const int shift = pass * width;
        zlv_detail::parallel_for(chunks, [&](int t) {
            std::vector<qsizetype> &count = at[size_t(t)];
            std::fill(count.begin(), count.end(), 0);
            const auto [b, e] = chunk_range(t);
            for (qsizetype i = b; i < e; ++i)
                ++count[size_t((item_key(from[i]) >> shift) & mask)];
        });
        qsizetype next = 0;
        bool one_digit = false;
        for (size_t d = 0; d < buckets; ++d) {
            const qsizetype first = next;
            for (int t = 0; t < chunks; ++t) {
                const qsizetype count = at[size_t(t)][d];
                at[size_t(t)][d] = next;
                next += count;
            }
            one_digit = one_digit || next - first == m;
        }
        if (one_digit)
            continue;
        zlv_detail::parallel_for(chunks, [&](int t) {
            std::vector<qsizetype> &place = at[size_t(t)];
            const auto [b, e] = chunk_range(t);
            for (qsizetype i = b; i < e; ++i)
                to[place[size_t((item_key(from[i]) >> shift) & mask)]++] = from[i];
        });
        std::swap(from, to);
    }
    return from;
}

// The row order by the keys packed into `bits` bits. Every thread counts the top digits of its
// rows' packed keys, then packs them again straight into their top digit's range, side by side
// with the other threads; the ranges are then sorted on their low bits, small ones each on one
// thread while its items stay in cache, large ones over all threads. Packing twice reads the
// key columns again but spares a second array the size of the table: where huge pages are off,
// the first write to each of its pages costs more than the reads.
template <typename Item>
BigVector<qsizetype> radix_rows(const std::vector<KeyColumn> &keys, const std::vector<int> &bits,
                                const std::vector<quint64> &low, const std::vector<quint64> &high, qsizetype n,
                                const SqlOptions &options)
{
    constexpr bool NARROW = std::is_same_v<Item, qsizetype>;
    int total = 0;
    for (int b : bits)
        total += b;
    const int threads = zlv_detail::engine_threads();
    const int chunks = int(std::min<qsizetype>(threads, std::max<qsizetype>(1, n / 65536)));
    auto chunk_range = [&](int t) { return std::pair(n * t / chunks, n * (t + 1) / chunks); };
    // The top digit splits the rows; the rest is sorted range by range.
    const int top_width = std::min(total, 8);
    const int low_bits = total - top_width;
    const size_t tops = size_t(1) << top_width;
    // Hands f(row, key) the packed keys of rows [cb, ce), a tile at a time so that the numbers
    // stay in cache between the keys.
    auto packed_keys = [&](qsizetype cb, qsizetype ce, auto &&f) {
        constexpr qsizetype TILE = 2048;
        quint64 packed[TILE];
        for (qsizetype b = cb; b < ce; b += TILE) {
            const qsizetype e = std::min(ce, b + TILE);
            std::fill(packed, packed + (e - b), 0);
            for (size_t k = 0; k < keys.size(); ++k) {
                const bool up = keys[k].ascending;
                const quint64 lo = low[k], hi = high[k];
                // A missing cell takes the value beyond the others, so it comes last either way.
                const quint64 missing = hi - lo + 1;
                const int shift = bits[k];
                whole_numbers(*keys[k].column, b, e, [&](qsizetype r, bool present, quint64 x) {
                    const quint64 field = !present ? missing : up ? x - lo : hi - x;
                    quint64 &v = packed[r - b];
                    v = shift == 64 ? field : (v << shift) | field;
                });
            }
            for (qsizetype r = b; r < e; ++r)
                f(r, packed[r - b]);
        }
    };
    std::vector<std::vector<qsizetype>> at(static_cast<size_t>(chunks), std::vector<qsizetype>(tops, 0));
    zlv_detail::parallel_for(chunks, [&](int t) {
        zlv_detail::check_cancel(options.cancel);
        qsizetype *count = at[size_t(t)].data();
        const auto [b, e] = chunk_range(t);
        packed_keys(b, e, [&](qsizetype, quint64 key) { ++count[size_t(key >> low_bits)]; });
    });
    zlv_detail::check_cancel(options.cancel);
    // Each top digit's range, and where each chunk's rows of it go.
    std::vector<qsizetype> starts(tops + 1, 0);
    qsizetype next = 0;
    for (size_t d = 0; d < tops; ++d) {
        starts[d] = next;
        for (int t = 0; t < chunks; ++t) {
            const qsizetype c = at[size_t(t)][d];
            at[size_t(t)][d] = next;
            next += c;
        }
    }
    starts[tops] = n;
    BigVector<Item> items(static_cast<size_t>(n));
    zlv_detail::parallel_for(chunks, [&](int t) {
        zlv_detail::check_cancel(options.cancel);
        qsizetype *place = at[size_t(t)].data();
        Item *to = items.data();
        const auto [b, e] = chunk_range(t);
        packed_keys(b, e, [&](qsizetype r, quint64 key) {
            if constexpr (NARROW)
                to[place[size_t(key >> low_bits)]++] = qsizetype((key << 32) | quint64(r));
            else
                to[place[size_t(key >> low_bits)]++] = {key, quint32(r)};
        });
    });
    zlv_detail::check_cancel(options.cancel);

    // The rows land in `items` (the narrow items become their rows there) or a list of their own.
    BigVector<qsizetype> own_rows;
    if constexpr (!NARROW)
        own_rows.resize(size_t(n));
    qsizetype *rows = nullptr;
    if constexpr (NARROW)
        rows = items.data();
    else
        rows = own_rows.data();
    auto put_rows = [&](qsizetype b, const Item *sorted, qsizetype lo, qsizetype hi) {
        for (qsizetype i = lo; i < hi; ++i)
            rows[b + i] = qsizetype(item_row(sorted[i]));
    };
    // A range too large to leave to one thread is sorted over all of them.
    const qsizetype large = std::max<qsizetype>(qsizetype(1) << 16, n / (2 * qsizetype(threads)));
    std::vector<size_t> small;
    for (size_t d = 0; d < tops; ++d) {
        const qsizetype b = starts[d], m = starts[d + 1] - b;
        if (m <= large || threads == 1) {
            if (m > 0)
                small.push_back(d);
            continue;
        }
        BigVector<Item> temp(static_cast<size_t>(m));
        const Item *sorted = lsd_sort_parallel(items.data() + b, temp.data(), m, low_bits, options);
        const int parts = int(std::min<qsizetype>(threads, std::max<qsizetype>(1, m / 65536)));
        zlv_detail::parallel_for(parts, [&](int p) { put_rows(b, sorted, m * p / parts, m * (p + 1) / parts); });
    }
    // The small ranges in runs of about equal rows, a few per thread; each run's ranges share
    // one scratch buffer.
    const int runs = int(std::min<size_t>(small.size(), size_t(threads) * 4));
    std::vector<size_t> run_start(size_t(runs) + 1, small.size());
    {
        qsizetype in_small = 0;
        for (size_t d : small)
            in_small += starts[d + 1] - starts[d];
        qsizetype seen = 0;
        int r = 0;
        for (size_t i = 0; i < small.size() && r < runs; ++i) {
            if (seen >= in_small * r / runs)
                run_start[size_t(r++)] = i;
            seen += starts[small[i] + 1] - starts[small[i]];
        }
    }
    zlv_detail::parallel_for(runs, [&](int r) {
        zlv_detail::check_cancel(options.cancel);
        std::vector<Item> scratch;
        for (size_t i = run_start[size_t(r)]; i < run_start[size_t(r) + 1]; ++i) {
            const size_t d = small[i];
            const qsizetype b = starts[d], m = starts[d + 1] - b;
            if (scratch.size() < size_t(m))
                scratch.resize(size_t(m));
            put_rows(b, lsd_sort(items.data() + b, scratch.data(), m, low_bits), 0, m);
        }
    });
    zlv_detail::check_cancel(options.cancel);
    if constexpr (NARROW)
        return items;
    else
        return own_rows;
}

// The sorted order by keys that fit 64 bits together, each key packed as its distance from
// its least value (greatest when descending); none when a key is not a whole number, date,
// boolean or code, or the keys need more bits.
std::optional<BigVector<qsizetype>> packed_order(const std::vector<KeyColumn> &keys, qsizetype n, const SqlOptions &options)
{
    for (const KeyColumn &k : keys) {
        if (!packable(k.column->dtype()))
            return std::nullopt;
    }
    const size_t nkeys = keys.size();
    const int parts = int(std::min<qsizetype>(zlv_detail::engine_threads(), std::max<qsizetype>(1, n / 65536)));
    // Per part and key: the least and greatest number of a present cell.
    std::vector<quint64> part_low(size_t(parts) * nkeys, std::numeric_limits<quint64>::max());
    std::vector<quint64> part_high(size_t(parts) * nkeys, 0);
    zlv_detail::parallel_for(parts, [&](int p) {
        for (size_t k = 0; k < nkeys; ++k) {
            quint64 lo = std::numeric_limits<quint64>::max(), hi = 0;
            whole_numbers(*keys[k].column, n * p / parts, n * (p + 1) / parts, [&](qsizetype, bool present, quint64 x) {
                if (present) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
            });
            part_low[size_t(p) * nkeys + k] = lo;
            part_high[size_t(p) * nkeys + k] = hi;
        }
    });
    std::vector<quint64> low(nkeys), high(nkeys);
    std::vector<int> bits(nkeys);
    int total = 0;
    for (size_t k = 0; k < nkeys; ++k) {
        quint64 lo = std::numeric_limits<quint64>::max(), hi = 0;
        for (int p = 0; p < parts; ++p) {
            lo = std::min(lo, part_low[size_t(p) * nkeys + k]);
            hi = std::max(hi, part_high[size_t(p) * nkeys + k]);
        }
        if (lo > hi) // nothing present
            lo = hi = 0;
        // Fields run from 0 to hi - lo, and one more for a missing cell.
        if (hi - lo >= (quint64(1) << 62))
            return std::nullopt;
        low[k] = lo;
        high[k] = hi;
        bits[k] = std::bit_width(keys[k].column->has_nulls() ? hi - lo + 1 : hi - lo);
        total += bits[k];
    }
    if (total > 64)
        return std::nullopt;
    if (total <= 32)
        return radix_rows<qsizetype>(keys, bits, low, high, n, options);
    return radix_rows<WideItem>(keys, bits, low, high, n, options);
}

} // namespace

DataFrame::Ptr sort_rows(const DataFrame::Ptr &df, const std::vector<SortKey> &sort_keys, const SqlOptions &options)
{
    std::vector<KeyColumn> keys;
    // Text keys of few distinct values are sorted on their codes, which order as the texts do.
    std::vector<Column> coded;
    coded.reserve(sort_keys.size());
    for (const SortKey &k : sort_keys) {
        const Column *c = df->column(k.column);
        if (!c)
            throw ZLVError(QStringLiteral("Column \"%1\" does not exist.").arg(k.column));
        if (c->dtype() == DType::Object) {
            auto codes = zlv_detail::kept_text_codes(*c->data());
            if (!codes && few_distinct_texts(*c))
                codes = zlv_detail::text_codes(*c->data());
            if (codes) {
                coded.emplace_back(c->name(), codes->codes, c->offset(), c->size());
                c = &coded.back();
            }
        }
        KeyColumn key{c, k.ascending, {}, true, false};
        // Text is only known by its first eight bytes; every integer pattern is some value.
        key.exact = c->dtype() != DType::Object;
        key.sentinel_shared = c->has_nulls() && !dtype_is_float(c->dtype());
        keys.push_back(std::move(key));
    }
    const qsizetype n = df->row_count();
    if (keys.empty() || n < 2)
        return df;
    if (n > qsizetype(std::numeric_limits<quint32>::max()))
        throw ZLVError(QStringLiteral("The table has too many rows to sort in memory."));
    if (auto rows = packed_order(keys, n, options)) {
        zlv_detail::check_cancel(options.cancel);
        return zlv_detail::take_rows(*df, std::move(*rows));
    }

    BigVector<Item> items(static_cast<size_t>(n));
    const int threads = zlv_detail::engine_threads();
    const int parts = int(std::min<qsizetype>(threads, std::max<qsizetype>(1, n / 65536)));
    const qsizetype per_part = (n + parts - 1) / parts;
    auto part_range = [&](int p) {
        const qsizetype b = std::min(n, qsizetype(p) * per_part);
        return std::pair(b, std::min(n, b + per_part));
    };
    // A lone text key carries its next eight bytes in the item's second number, so that long
    // texts that share a beginning seldom need their cells read.
    const bool text_pair = keys.size() == 1 && keys[0].column->dtype() == DType::Object;
    auto less = [&](const Item &a, const Item &b) {
        if (a.key != b.key)
            return a.key < b.key;
        if (text_pair && a.key2 != b.key2)
            return a.key2 < b.key2;
        return tie_before(keys, a, b);
    };

    for (size_t i = 2; i < keys.size(); ++i)
        keys[i].numbers.resize(size_t(n));
    zlv_detail::parallel_for(parts, [&](int p) {
        zlv_detail::check_cancel(options.cancel);
        const auto [b, e] = part_range(p);
        Item *out = items.data();
        fill_numbers(keys[0], b, e, [&](qsizetype r, quint64 v) { out[r] = {v, 0, quint32(r)}; });
        if (keys.size() > 1)
            fill_numbers(keys[1], b, e, [&](qsizetype r, quint64 v) { out[r].key2 = v; });
        else if (text_pair)
            second_text_numbers(keys[0], b, e, [&](qsizetype r, quint64 v) { out[r].key2 = v; });
        for (size_t i = 2; i < keys.size(); ++i) {
            quint64 *numbers = keys[i].numbers.data();
            fill_numbers(keys[i], b, e, [&](qsizetype r, quint64 v) { numbers[r] = v; });
        }
        zlv_detail::check_cancel(options.cancel);
        std::sort(items.begin() + b, items.begin() + e, less);
    });
    zlv_detail::check_cancel(options.cancel);

    // Sorted runs are merged pairwise; each merge is cut into pieces that threads write side by
    // side, the last round straight into the row list.
    BigVector<qsizetype> rows(static_cast<size_t>(n));
    BigVector<Item> buffer;
    if (parts > 2)
        buffer.resize(size_t(n));
    Item *from = items.data();
    Item *to = buffer.data();
    for (qsizetype width = per_part; width < n; width *= 2) {
        const bool last = width * 2 >= n;
        const qsizetype merges = (n + 2 * width - 1) / (2 * width);
        const int cuts = std::max(1, threads / int(merges));
        zlv_detail::parallel_for(int(merges) * cuts, [&](int task) {
            zlv_detail::check_cancel(options.cancel);
            const qsizetype m = task / cuts;
            const int cut = task % cuts;
            const qsizetype b = m * 2 * width;
            const qsizetype mid = std::min(n, b + width);
            const qsizetype e = std::min(n, b + 2 * width);
            // The output range [lo, hi) of this cut, and where it starts in each run.
            const qsizetype total = e - b;
            const qsizetype lo = total * cut / cuts;
            const qsizetype hi = total * (cut + 1) / cuts;
            auto split = [&](qsizetype k) { // items taken from the first run among the first k
                qsizetype l = std::max<qsizetype>(0, k - (e - mid));
                qsizetype h = std::min(k, mid - b);
                while (l < h) {
                    const qsizetype i = (l + h) / 2;
                    // Take i from the first run: valid when its next one does not come after
                    // the second run's (k - i - 1)th.
                    if (less(from[mid + (k - i - 1)], from[b + i]))
                        h = i;
                    else
                        l = i + 1;
                }
                return l;
            };
            qsizetype i = b + split(lo);
            qsizetype j = mid + (lo - (i - b));
            const qsizetype i_end = b + split(hi);
            const qsizetype j_end = mid + (hi - (i_end - b));
            for (qsizetype o = b + lo; o < b + hi; ++o) {
                const bool first = j >= j_end || (i < i_end && !less(from[j], from[i]));
                const Item &item = first ? from[i++] : from[j++];
                if (last)
                    rows[size_t(o)] = item.row;
                else
                    to[o] = item;
            }
        });
        std::swap(from, to);
    }
    if (parts == 1) {
        for (qsizetype i = 0; i < n; ++i)
            rows[size_t(i)] = items[size_t(i)].row;
    }
    BigVector<Item>().swap(buffer);
    BigVector<Item>().swap(items);
    return zlv_detail::take_rows(*df, std::move(rows));
}
