// Group-bys over frames. Count, sum, mean, min, max, std and var by integer, date, boolean or
// text keys are computed straight off the frame's columns: every engine thread sums the rows it
// claims into groups of its own, which are then merged and ordered. Anything else, and any
// result that could differ from DuckDB's, is left to DuckDB.

#include "dataframe.h"
#include "dataframe_p.h"

#include <QSet>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

using zlv_detail::ColumnData;
using zlv_detail::NumberMap;

namespace {

// Rows a worker claims at a time, and rows whose groups are found before they are summarised.
constexpr qsizetype MORSEL = qsizetype(1) << 16;
constexpr qsizetype BLOCK = 2048;

// Calls f with a value of the C++ type a fixed-width column holds; Object columns get their
// text references (quint64).
template <typename F>
auto with_cell_type(DType type, F &&f)
{
    switch (type) {
    case DType::Bool:
    case DType::UInt8:
        return f(quint8());
    case DType::Int8:
        return f(qint8());
    case DType::Int16:
        return f(qint16());
    case DType::Int32:
        return f(qint32());
    case DType::Int64:
    case DType::DateTime:
        return f(qint64());
    case DType::UInt16:
        return f(quint16());
    case DType::UInt32:
        return f(quint32());
    case DType::UInt64:
    case DType::Object:
        return f(quint64());
    case DType::Float32:
        return f(float());
    case DType::Float64:
        return f(double());
    }
    return f(quint64());
}

// The rows a block of work covers: a run of rows from one on, or a list of rows.
struct RowRun
{
    qsizetype first;
    qsizetype operator[](qsizetype i) const { return first + i; }
};
struct RowList
{
    const quint32 *rows;
    qsizetype operator[](qsizetype i) const { return rows[i]; }
};

// The cells of a column, and which of them are missing.
template <typename T>
struct Cells
{
    const T *v;
    const quint8 *valid; // null while no cell is missing

    explicit Cells(const Column &c)
    {
        const ColumnData &d = *c.data();
        const size_t at = size_t(c.offset());
        if constexpr (std::is_same_v<T, quint64>)
            v = (d.dtype == DType::Object ? d.str_ref.data() : d.values<T>()) + at;
        else
            v = d.values<T>() + at;
        valid = d.valid.empty() ? nullptr : d.valid.data() + at;
    }
    // NaN is the frame's missing value, as it is NULL in SQL.
    bool present(qsizetype i) const
    {
        if (valid && !valid[i])
            return false;
        if constexpr (std::is_floating_point_v<T>)
            return !std::isnan(v[i]);
        return true;
    }
    // Runs f(i, rows[i]) for each i of [0, n) whose cell is present.
    template <typename Rows, typename F>
    void each_present(Rows rows, qsizetype n, F &&f) const
    {
        for (qsizetype i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<Rows, RowList>) {
                // Listed rows lie apart: fetch cells ahead of their turn.
                if (i + 16 < n)
                    __builtin_prefetch(v + rows[i + 16]);
            }
            const qsizetype j = rows[i];
            if ((!valid && !std::is_floating_point_v<T>) || present(j))
                f(i, j);
        }
    }
};

// A one-column frame of `rows` values, each appended by append(builder, row), or missing.
template <typename F>
Column build_column(const QString &name, DType type, size_t rows, F &&append)
{
    DataFrameBuilder b;
    b.add_column(name, type);
    b.reserve(qsizetype(rows));
    for (size_t g = 0; g < rows; ++g)
        append(b, g);
    return b.build()->column(0);
}

template <typename T>
void append_cell(DataFrameBuilder &b, DType type, T value)
{
    if constexpr (std::is_floating_point_v<T>)
        b.append_double(0, double(value));
    else if constexpr (std::is_same_v<T, quint64>)
        b.append_uint(0, value);
    else if (type == DType::Bool)
        b.append_bool(0, value != 0);
    else if (type == DType::DateTime)
        b.append_datetime(0, qint64(value));
    else
        b.append_int(0, qint64(value));
}

// ---------------------------------------------------------------------------------------------
// Summaries

// One summary's running values per group, for one worker's groups or for the merged ones.
class Summary
{
public:
    explicit Summary(const Column &column) : _column(column) {}
    virtual ~Summary() = default;
    // Makes room for groups 0 .. groups - 1; new groups are empty.
    virtual void resize(size_t groups) = 0;
    // Adds rows [row, row + n) of the column, row row + i to group groups[i].
    virtual void add(const quint32 *groups, qsizetype row, qsizetype n) = 0;
    // Adds the listed rows of the column, rows[i] to group groups[i].
    virtual void add(const quint32 *groups, const quint32 *rows, qsizetype n) = 0;
    // Adds another worker's groups, its group g to this one's group to[g].
    virtual void merge(const Summary &other, const quint32 *to) = 0;
    // The result for each group; none when a value would not fit its column.
    virtual std::optional<Column> finish(const QString &name, size_t groups) const = 0;

protected:
    const Column &_column;
};

// A summary whose add_rows(groups, rows, n) takes either kind of rows.
template <typename Self>
class SummaryOf : public Summary
{
public:
    using Summary::Summary;
    void add(const quint32 *groups, qsizetype row, qsizetype n) final
    {
        static_cast<Self *>(this)->add_rows(groups, RowRun{row}, n);
    }
    void add(const quint32 *groups, const quint32 *rows, qsizetype n) final
    {
        static_cast<Self *>(this)->add_rows(groups, RowList{rows}, n);
    }
};

class CountSummary final : public SummaryOf<CountSummary>
{
public:
    using SummaryOf::SummaryOf;
    void resize(size_t groups) override { _count.resize(groups, 0); }
    template <typename Rows>
    void add_rows(const quint32 *groups, Rows rows, qsizetype n)
    {
        with_cell_type(_column.dtype(), [&](auto t) {
            const Cells<decltype(t)> cells(_column);
            cells.each_present(rows, n, [&](qsizetype i, qsizetype) { ++_count[groups[i]]; });
        });
    }
    void merge(const Summary &other, const quint32 *to) override
    {
        const auto &o = static_cast<const CountSummary &>(other);
        for (size_t g = 0; g < o._count.size(); ++g)
            _count[to[g]] += o._count[g];
    }
    std::optional<Column> finish(const QString &name, size_t groups) const override
    {
        return build_column(name, DType::Int64, groups, [&](DataFrameBuilder &b, size_t g) { b.append_int(0, _count[g]); });
    }

private:
    std::vector<qint64> _count;
};

// Sums and means: whole numbers (and booleans) are summed exactly, floats as doubles.
template <typename T>
class SumSummary final : public SummaryOf<SumSummary<T>>
{
    using Summary::_column;

public:
    SumSummary(const Column &column, bool mean) : SummaryOf<SumSummary<T>>(column), _mean(mean) {}
    void resize(size_t groups) override
    {
        _sum.resize(groups, 0);
        _count.resize(groups, 0);
    }
    template <typename Rows>
    void add_rows(const quint32 *groups, Rows rows, qsizetype n)
    {
        const Cells<T> cells(_column);
        if (_mean) {
            cells.each_present(rows, n, [&](qsizetype i, qsizetype j) {
                _sum[groups[i]] += cells.v[j];
                ++_count[groups[i]];
            });
        } else {
            cells.each_present(rows, n, [&](qsizetype i, qsizetype j) { _sum[groups[i]] += cells.v[j]; });
        }
    }
    void merge(const Summary &other, const quint32 *to) override
    {
        const auto &o = static_cast<const SumSummary &>(other);
        for (size_t g = 0; g < o._sum.size(); ++g) {
            _sum[to[g]] += o._sum[g];
            _count[to[g]] += o._count[g];
        }
    }
    std::optional<Column> finish(const QString &name, size_t groups) const override
    {
        if (_mean) {
            return build_column(name, DType::Float64, groups, [&](DataFrameBuilder &b, size_t g) {
                if (_count[g] == 0)
                    b.append_null(0);
                else if constexpr (FLOAT)
                    b.append_double(0, _sum[g] / double(_count[g]));
                else // as DuckDB divides a whole sum
                    b.append_double(0, double(static_cast<long double>(_sum[g]) / static_cast<long double>(_count[g])));
            });
        }
        if constexpr (FLOAT) {
            return build_column(name, DType::Float64, groups, [&](DataFrameBuilder &b, size_t g) { b.append_double(0, _sum[g]); });
        } else {
            for (size_t g = 0; g < groups; ++g) {
                if (_sum[g] < std::numeric_limits<qint64>::min() || _sum[g] > std::numeric_limits<qint64>::max())
                    return std::nullopt;
            }
            return build_column(name, DType::Int64, groups, [&](DataFrameBuilder &b, size_t g) { b.append_int(0, qint64(_sum[g])); });
        }
    }

private:
    static constexpr bool FLOAT = std::is_floating_point_v<T>;
    using Sum = std::conditional_t<FLOAT, double, __int128>;
    const bool _mean;
    std::vector<Sum> _sum;
    std::vector<qint64> _count;
};

template <typename T>
class MinMaxSummary final : public SummaryOf<MinMaxSummary<T>>
{
    using Summary::_column;

public:
    MinMaxSummary(const Column &column, bool max) : SummaryOf<MinMaxSummary<T>>(column), _max(max) {}
    void resize(size_t groups) override
    {
        // Groups start at the value every other beats, so a cell is taken without a test.
        _best.resize(groups, _max ? lowest() : highest());
        _has.resize(groups, 0);
    }
    template <typename Rows>
    void add_rows(const quint32 *groups, Rows rows, qsizetype n)
    {
        const Cells<T> cells(_column);
        if (_max)
            cells.each_present(rows, n, [&](qsizetype i, qsizetype j) { take(groups[i], cells.v[j], [](T a, T b) { return std::max(a, b); }); });
        else
            cells.each_present(rows, n, [&](qsizetype i, qsizetype j) { take(groups[i], cells.v[j], [](T a, T b) { return std::min(a, b); }); });
    }
    void merge(const Summary &other, const quint32 *to) override
    {
        const auto &o = static_cast<const MinMaxSummary &>(other);
        for (size_t g = 0; g < o._best.size(); ++g) {
            if (!o._has[g])
                continue;
            if (_max)
                take(to[g], o._best[g], [](T a, T b) { return std::max(a, b); });
            else
                take(to[g], o._best[g], [](T a, T b) { return std::min(a, b); });
        }
    }
    std::optional<Column> finish(const QString &name, size_t groups) const override
    {
        const DType type = _column.dtype();
        return build_column(name, type, groups, [&](DataFrameBuilder &b, size_t g) {
            if (!_has[g])
                b.append_null(0);
            else
                append_cell(b, type, _best[g]);
        });
    }

private:
    static constexpr T lowest()
    {
        if constexpr (std::is_floating_point_v<T>)
            return -std::numeric_limits<T>::infinity();
        return std::numeric_limits<T>::lowest();
    }
    static constexpr T highest()
    {
        if constexpr (std::is_floating_point_v<T>)
            return std::numeric_limits<T>::infinity();
        return std::numeric_limits<T>::max();
    }
    template <typename Pick>
    void take(quint32 g, T value, Pick pick)
    {
        _best[g] = pick(value, _best[g]);
        _has[g] = 1;
    }

    const bool _max;
    std::vector<T> _best;
    std::vector<quint8> _has;
};

// The least or greatest text in byte order, as DuckDB compares texts.
class TextMinMaxSummary final : public SummaryOf<TextMinMaxSummary>
{
public:
    TextMinMaxSummary(const Column &column, bool max) : SummaryOf(column), _max(max) {}
    void resize(size_t groups) override
    {
        _best.resize(groups);
        _has.resize(groups, 0);
    }
    template <typename Rows>
    void add_rows(const quint32 *groups, Rows rows, qsizetype n)
    {
        const Cells<quint64> cells(_column);
        cells.each_present(rows, n, [&](qsizetype i, qsizetype j) { take(groups[i], ColumnData::text_view(cells.v[j])); });
    }
    void merge(const Summary &other, const quint32 *to) override
    {
        const auto &o = static_cast<const TextMinMaxSummary &>(other);
        for (size_t g = 0; g < o._best.size(); ++g) {
            if (o._has[g])
                take(to[g], o._best[g]);
        }
    }
    std::optional<Column> finish(const QString &name, size_t groups) const override
    {
        return build_column(name, DType::Object, groups, [&](DataFrameBuilder &b, size_t g) {
            if (!_has[g])
                b.append_null(0);
            else
                b.append_string(0, _best[g]);
        });
    }

private:
    void take(quint32 g, std::string_view text)
    {
        if (!_has[g] || (_max ? text > _best[g] : text < _best[g])) {
            _best[g] = text;
            _has[g] = 1;
        }
    }

    const bool _max;
    std::vector<std::string_view> _best; // views into the column's storage
    std::vector<quint8> _has;
};

// Sample standard deviation and variance, from running means and squared deviations (Welford),
// merged as Chan et al. do, the way DuckDB computes them.
template <typename T>
class SpreadSummary final : public SummaryOf<SpreadSummary<T>>
{
    using Summary::_column;

public:
    SpreadSummary(const Column &column, bool std) : SummaryOf<SpreadSummary<T>>(column), _std(std) {}
    void resize(size_t groups) override { _moments.resize(groups); }
    template <typename Rows>
    void add_rows(const quint32 *groups, Rows rows, qsizetype n)
    {
        const Cells<T> cells(_column);
        cells.each_present(rows, n, [&](qsizetype i, qsizetype j) {
            Moments &m = _moments[groups[i]];
            const double x = double(cells.v[j]);
            ++m.count;
            const double delta = x - m.mean;
            m.mean += delta / double(m.count);
            m.squares += delta * (x - m.mean);
        });
    }
    void merge(const Summary &other, const quint32 *to) override
    {
        const auto &o = static_cast<const SpreadSummary &>(other);
        for (size_t g = 0; g < o._moments.size(); ++g) {
            const Moments &b = o._moments[g];
            Moments &a = _moments[to[g]];
            if (b.count == 0)
                continue;
            if (a.count == 0) {
                a = b;
                continue;
            }
            const double count = double(a.count + b.count);
            const double delta = b.mean - a.mean;
            a.squares += b.squares + delta * delta * double(a.count) * double(b.count) / count;
            a.mean = (double(a.count) * a.mean + double(b.count) * b.mean) / count;
            a.count += b.count;
        }
    }
    std::optional<Column> finish(const QString &name, size_t groups) const override
    {
        std::vector<double> out(groups);
        for (size_t g = 0; g < groups; ++g) {
            const Moments &m = _moments[g];
            if (m.count < 2)
                continue;
            out[g] = m.squares / double(m.count - 1);
            if (_std)
                out[g] = std::sqrt(out[g]);
            // DuckDB refuses a spread out of range; it gives that message.
            if (!std::isfinite(out[g]))
                return std::nullopt;
        }
        return build_column(name, DType::Float64, groups, [&](DataFrameBuilder &b, size_t g) {
            if (_moments[g].count < 2)
                b.append_null(0);
            else
                b.append_double(0, out[g]);
        });
    }

private:
    struct Moments
    {
        qint64 count = 0;
        double mean = 0;
        double squares = 0;
    };
    const bool _std;
    std::vector<Moments> _moments;
};

// The summary of a method over a column, or null when it is left to DuckDB.
std::unique_ptr<Summary> make_summary(const Column &column, GroupMethod method)
{
    const DType type = column.dtype();
    const bool numeric = dtype_is_numeric(type) || type == DType::Bool;
    switch (method) {
    case GroupMethod::Count:
        return std::make_unique<CountSummary>(column);
    case GroupMethod::Min:
    case GroupMethod::Max:
        if (type == DType::Object)
            return std::make_unique<TextMinMaxSummary>(column, method == GroupMethod::Max);
        return with_cell_type(type, [&](auto t) -> std::unique_ptr<Summary> {
            return std::make_unique<MinMaxSummary<decltype(t)>>(column, method == GroupMethod::Max);
        });
    case GroupMethod::Sum:
    case GroupMethod::Mean:
        if (!numeric)
            return nullptr;
        return with_cell_type(type, [&](auto t) -> std::unique_ptr<Summary> {
            return std::make_unique<SumSummary<decltype(t)>>(column, method == GroupMethod::Mean);
        });
    case GroupMethod::Std:
    case GroupMethod::Var:
        if (!numeric)
            return nullptr;
        return with_cell_type(type, [&](auto t) -> std::unique_ptr<Summary> {
            return std::make_unique<SpreadSummary<decltype(t)>>(column, method == GroupMethod::Std);
        });
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Keys

// The first eight bytes of a text as a big-endian number, zero-padded: a smaller number means
// a smaller text in byte order.
quint64 text_prefix(std::string_view text)
{
    unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(b, text.data(), std::min<size_t>(8, text.size()));
    quint64 v = 0;
    for (unsigned char x : b)
        v = (v << 8) | x;
    return v;
}

// A text's hash, eight bytes at a time.
quint64 text_hash(std::string_view text)
{
    constexpr quint64 MUL = 0x9E3779B97F4A7C15ULL;
    quint64 h = text.size() * MUL;
    const char *p = text.data();
    size_t left = text.size();
    for (; left >= 8; left -= 8, p += 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        h = std::rotl((h ^ word) * MUL, 29);
    }
    if (left > 0) {
        quint64 word = 0;
        std::memcpy(&word, p, left);
        h = std::rotl((h ^ word) * MUL, 29);
    }
    h ^= h >> 32;
    h *= MUL;
    return h ^ (h >> 29);
}

// An open-addressing map from texts to the numbers a worker gave them. A slot holds the text's
// hash and where the text lies, so a lookup reads one slot and the text itself.
class TextNumbers
{
public:
    // The number of `text`; a text the map does not hold yet gets `next`.
    quint32 find(std::string_view text, quint32 next)
    {
        if ((_used + 1) * 2 > _slots.size())
            grow();
        const quint64 h = text_hash(text);
        size_t i = size_t(h >> _shift);
        while (_slots[i].number != NumberMap::NONE) {
            const Slot &s = _slots[i];
            if (s.hash == h && std::string_view(s.data, s.size) == text)
                return s.number;
            i = (i + 1) & (_slots.size() - 1);
        }
        _slots[i] = {h, text.data(), quint32(text.size()), next};
        ++_used;
        return next;
    }
    // Room for `count` texts without growing.
    void reserve(size_t count)
    {
        while (_slots.size() < count * 2)
            grow();
    }

private:
    struct Slot
    {
        quint64 hash = 0;
        const char *data = nullptr;
        quint32 size = 0;
        quint32 number = NumberMap::NONE;
    };
    void grow()
    {
        std::vector<Slot> old = std::move(_slots);
        _slots.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        _shift = 64 - std::countr_zero(_slots.size());
        for (const Slot &s : old) {
            if (s.number == NumberMap::NONE)
                continue;
            size_t i = size_t(s.hash >> _shift);
            while (_slots[i].number != NumberMap::NONE)
                i = (i + 1) & (_slots.size() - 1);
            _slots[i] = s;
        }
    }

    std::vector<Slot> _slots;
    size_t _used = 0;
    int _shift = 64;
};

// One key column's distinct values as one worker meets them, numbered in that order.
struct LocalKeys
{
    NumberMap numbers; // fixed-width values by their bits, short texts by their reference
    TextNumbers long_texts;
    std::vector<quint64> values;         // per number, fixed-width columns
    std::vector<std::string_view> texts; // per number, text columns
    quint32 null_number = NumberMap::NONE;
    quint32 count = 0;

    quint32 missing()
    {
        if (null_number == NumberMap::NONE) {
            null_number = count++;
            values.push_back(0);
            texts.emplace_back();
        }
        return null_number;
    }
};

// Signed values keep their sign in the bits, so equal values have equal bits.
template <typename T>
quint64 key_bits(T value)
{
    if constexpr (std::is_signed_v<T>)
        return quint64(qint64(value));
    else
        return quint64(value);
}

template <typename T, typename Rows>
void number_values(const Column &column, Rows rows, qsizetype n, LocalKeys &keys, quint32 *out)
{
    const Cells<T> cells(column);
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype j = rows[i];
        if (!cells.present(j)) {
            out[i] = keys.missing();
            continue;
        }
        const quint64 bits = key_bits(cells.v[j]);
        const quint32 number = keys.numbers.find(bits, keys.count);
        if (number == keys.count) {
            ++keys.count;
            keys.values.push_back(bits);
            keys.texts.emplace_back();
        }
        out[i] = number;
    }
}

template <typename Rows>
void number_texts(const Column &column, Rows rows, qsizetype n, LocalKeys &keys, quint32 *out)
{
    const Cells<quint64> cells(column);
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype j = rows[i];
        // Longer texts lie apart from their references (and, read from a wide file, from each
        // other): fetch them, and listed rows' references, ahead of their turn.
        if constexpr (std::is_same_v<Rows, RowList>) {
            if (i + 16 < n)
                __builtin_prefetch(cells.v + rows[i + 16]);
        }
        if (i + 8 < n) {
            const quint64 ahead = cells.v[rows[i + 8]];
            if (!(ahead >> 63))
                __builtin_prefetch(reinterpret_cast<const char *>(ahead & ColumnData::POINTER_MASK));
        }
        if (!cells.present(j)) {
            out[i] = keys.missing();
            continue;
        }
        const quint64 &ref = cells.v[j];
        // Short texts are their own reference: equal texts, equal references.
        quint32 number;
        if (ref >> 63) {
            number = keys.numbers.find(ref, keys.count);
        } else {
            number = keys.long_texts.find(ColumnData::text_view(ref), keys.count);
        }
        if (number == keys.count) {
            ++keys.count;
            keys.values.push_back(0);
            keys.texts.push_back(ColumnData::text_view(ref));
        }
        out[i] = number;
    }
}

template <typename Rows>
void number_keys(const Column &column, Rows rows, qsizetype n, LocalKeys &keys, quint32 *out)
{
    if (column.dtype() == DType::Object)
        number_texts(column, rows, n, keys, out);
    else
        with_cell_type(column.dtype(), [&](auto t) { number_values<decltype(t)>(column, rows, n, keys, out); });
}

// A key column's distinct values over all workers, in ascending order, missing last.
struct SortedKeys
{
    std::vector<quint64> values;
    std::vector<std::string_view> texts;
    bool has_missing = false;

    size_t count() const { return std::max(values.size(), texts.size()) + (has_missing ? 1 : 0); }
};

// Sorts one key column's texts and gives each worker's numbers their rank among them. Texts are
// sorted with their first eight bytes beside them, so most comparisons stay in the entries.
SortedKeys rank_texts(const std::vector<const LocalKeys *> &locals, std::vector<std::vector<quint32>> &ranks)
{
    struct Entry
    {
        quint64 prefix;
        std::string_view text;
        quint32 local;
        quint32 number;
    };
    SortedKeys sorted;
    std::vector<Entry> entries;
    ranks.clear();
    for (size_t l = 0; l < locals.size(); ++l) {
        const LocalKeys &keys = *locals[l];
        ranks.emplace_back(keys.count);
        for (quint32 k = 0; k < keys.count; ++k) {
            if (k == keys.null_number)
                sorted.has_missing = true;
            else
                entries.push_back({text_prefix(keys.texts[k]), keys.texts[k], quint32(l), k});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a.text < b.text;
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        if (i == 0 || e.prefix != entries[i - 1].prefix || e.text != entries[i - 1].text)
            sorted.texts.push_back(e.text);
        ranks[e.local][e.number] = quint32(sorted.texts.size() - 1);
    }
    for (size_t l = 0; l < locals.size(); ++l) {
        if (locals[l]->null_number != NumberMap::NONE)
            ranks[l][locals[l]->null_number] = quint32(sorted.texts.size());
    }
    return sorted;
}

// Sorts one key column's values and gives each worker's numbers their rank among them.
SortedKeys rank_keys(DType type, const std::vector<const LocalKeys *> &locals, std::vector<std::vector<quint32>> &ranks)
{
    if (type == DType::Object)
        return rank_texts(locals, ranks);
    SortedKeys sorted;
    const bool is_signed = type != DType::Bool && type != DType::UInt8 && type != DType::UInt16 && type != DType::UInt32
                           && type != DType::UInt64;
    const auto value_less = [is_signed](quint64 a, quint64 b) { return is_signed ? qint64(a) < qint64(b) : a < b; };
    for (const LocalKeys *keys : locals) {
        for (quint32 k = 0; k < keys->count; ++k) {
            if (k == keys->null_number)
                sorted.has_missing = true;
            else
                sorted.values.push_back(keys->values[k]);
        }
    }
    std::sort(sorted.values.begin(), sorted.values.end(), value_less);
    sorted.values.erase(std::unique(sorted.values.begin(), sorted.values.end()), sorted.values.end());
    const quint32 missing_rank = quint32(sorted.values.size());
    ranks.clear();
    for (const LocalKeys *keys : locals) {
        std::vector<quint32> &rank = ranks.emplace_back(keys->count);
        for (quint32 k = 0; k < keys->count; ++k) {
            if (k == keys->null_number)
                rank[k] = missing_rank;
            else
                rank[k] = quint32(std::lower_bound(sorted.values.begin(), sorted.values.end(), keys->values[k], value_less)
                                  - sorted.values.begin());
        }
    }
    return sorted;
}

Column key_column(const Column &source, const SortedKeys &sorted, const std::vector<quint32> &ranks)
{
    const DType type = source.dtype();
    return build_column(source.name(), type, ranks.size(), [&](DataFrameBuilder &b, size_t g) {
        const quint32 rank = ranks[g];
        if (rank == std::max(sorted.values.size(), sorted.texts.size()))
            b.append_null(0);
        else if (type == DType::Object)
            b.append_string(0, sorted.texts[rank]);
        else if (type == DType::UInt64)
            b.append_uint(0, sorted.values[rank]);
        else
            append_cell(b, type, qint64(sorted.values[rank]));
    });
}

bool is_simple_key(const Column &column)
{
    return !dtype_is_float(column.dtype());
}

// One worker's groups: each key combination's number and the summaries' running values.
struct Worker
{
    std::vector<LocalKeys> keys;
    // With several keys, each further key numbers the pairs (groups so far, its own number).
    std::vector<NumberMap> pair_numbers;
    std::vector<std::vector<std::pair<quint32, quint32>>> pairs;
    std::vector<std::unique_ptr<Summary>> summaries;

    size_t group_count() const { return pairs.empty() ? keys.front().count : pairs.back().size(); }

    // The numbers of each key of a group.
    void key_numbers(quint32 group, quint32 *out) const
    {
        for (size_t k = keys.size() - 1; k > 0; --k) {
            out[k] = pairs[k - 1][group].second;
            group = pairs[k - 1][group].first;
        }
        out[0] = group;
    }
};

void combine_keys(Worker &w, size_t k, quint32 *groups, const quint32 *numbers, qsizetype n)
{
    NumberMap &map = w.pair_numbers[k - 1];
    std::vector<std::pair<quint32, quint32>> &pairs = w.pairs[k - 1];
    for (qsizetype i = 0; i < n; ++i) {
        const quint32 number = map.find((quint64(groups[i]) << 32) | numbers[i], quint32(pairs.size()));
        if (number == pairs.size())
            pairs.emplace_back(groups[i], numbers[i]);
        groups[i] = number;
    }
}

Worker make_worker(size_t key_count, const std::vector<const Column *> &summary_columns,
                   const std::vector<GroupSummary> &summaries)
{
    Worker w;
    w.keys.resize(key_count);
    w.pair_numbers.resize(key_count - 1);
    w.pairs.resize(key_count - 1);
    for (size_t s = 0; s < summaries.size(); ++s)
        w.summaries.push_back(make_summary(*summary_columns[s], summaries[s].method));
    return w;
}

// Numbers the keys of up to BLOCK rows and adds the rows to their groups' summaries.
template <typename Rows>
void add_block(Worker &w, const std::vector<const Column *> &key_columns, Rows rows, qsizetype n, quint32 *groups,
               quint32 *numbers)
{
    number_keys(*key_columns[0], rows, n, w.keys[0], groups);
    for (size_t k = 1; k < key_columns.size(); ++k) {
        number_keys(*key_columns[k], rows, n, w.keys[k], numbers);
        combine_keys(w, k, groups, numbers, n);
    }
    for (const auto &summary : w.summaries) {
        summary->resize(w.group_count());
        if constexpr (std::is_same_v<Rows, RowRun>)
            summary->add(groups, rows.first, n);
        else
            summary->add(groups, rows.rows, n);
    }
}

// The result frame of the workers' groups: keys ranked over all workers, groups ordered by
// their keys' ranks, summaries merged; none when a value does not fit its column.
std::optional<DataFrame::Ptr> group_frame(std::vector<Worker> &workers, const std::vector<const Column *> &key_columns,
                                          const std::vector<const Column *> &summary_columns,
                                          const std::vector<GroupSummary> &summaries)
{
    const size_t key_count = key_columns.size();
    // Each key's values are ranked over all workers; groups are ordered by their keys' ranks.
    std::vector<SortedKeys> sorted;
    std::vector<std::vector<std::vector<quint32>>> ranks(key_count); // [key][worker][number]
    for (size_t k = 0; k < key_count; ++k) {
        std::vector<const LocalKeys *> locals;
        for (const Worker &w : workers)
            locals.push_back(&w.keys[k]);
        sorted.push_back(rank_keys(key_columns[k]->dtype(), locals, ranks[k]));
    }
    std::vector<std::vector<quint32>> to_global(workers.size());
    std::vector<std::vector<quint32>> group_ranks(key_count); // [key][group]
    if (key_count == 1) {
        // One key: its rank is the group.
        for (size_t wi = 0; wi < workers.size(); ++wi)
            to_global[wi] = ranks[0][wi];
        group_ranks[0].resize(sorted[0].count());
        for (size_t g = 0; g < group_ranks[0].size(); ++g)
            group_ranks[0][g] = quint32(g);
    } else {
        std::vector<quint32> tuples; // each worker's groups as their keys' ranks
        std::vector<std::pair<quint32, quint32>> owners; // (worker, group) of each tuple
        std::vector<quint32> numbers(key_count);
        for (size_t wi = 0; wi < workers.size(); ++wi) {
            const Worker &w = workers[wi];
            to_global[wi].resize(w.group_count());
            for (quint32 g = 0; g < w.group_count(); ++g) {
                w.key_numbers(g, numbers.data());
                for (size_t k = 0; k < key_count; ++k)
                    tuples.push_back(ranks[k][wi][numbers[k]]);
                owners.emplace_back(quint32(wi), g);
            }
        }
        std::vector<size_t> order(owners.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        const auto tuple_less = [&](size_t a, size_t b) {
            return std::lexicographical_compare(tuples.begin() + qsizetype(a * key_count), tuples.begin() + qsizetype((a + 1) * key_count),
                                                tuples.begin() + qsizetype(b * key_count), tuples.begin() + qsizetype((b + 1) * key_count));
        };
        std::sort(order.begin(), order.end(), tuple_less);
        quint32 groups = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i == 0 || tuple_less(order[i - 1], order[i])) {
                ++groups;
                for (size_t k = 0; k < key_count; ++k)
                    group_ranks[k].push_back(tuples[order[i] * key_count + k]);
            }
            to_global[owners[order[i]].first][owners[order[i]].second] = groups - 1;
        }
    }
    const size_t group_count = group_ranks[0].size();

    std::vector<Column> columns;
    for (size_t k = 0; k < key_count; ++k)
        columns.push_back(key_column(*key_columns[k], sorted[k], group_ranks[k]));
    for (size_t s = 0; s < summaries.size(); ++s) {
        std::unique_ptr<Summary> merged = make_summary(*summary_columns[s], summaries[s].method);
        merged->resize(group_count);
        for (size_t wi = 0; wi < workers.size(); ++wi) {
            workers[wi].summaries[s]->resize(workers[wi].group_count());
            merged->merge(*workers[wi].summaries[s], to_global[wi].data());
        }
        std::optional<Column> column = merged->finish(summaries[s].name, group_count);
        if (!column)
            return std::nullopt;
        columns.push_back(std::move(*column));
    }
    return std::make_shared<const DataFrame>(std::move(columns));
}

// Texts that cut a text key's values into ranges of about equal numbers of rows. A range holds
// every row of its texts, so ranges are grouped apart and their results follow each other in
// order; missing texts form the last range.
struct TextRanges
{
    std::vector<std::string> bounds; // ascending, distinct
    std::vector<quint64> prefixes;   // text_prefix of each bound

    int count() const { return int(bounds.size()) + 2; }
    int missing() const { return int(bounds.size()) + 1; }
    // The number of bounds that do not come after the text.
    int of(std::string_view text) const
    {
        const quint64 p = text_prefix(text);
        size_t lo = 0, hi = bounds.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const bool before = p != prefixes[mid] ? p < prefixes[mid] : text < std::string_view(bounds[mid]);
            if (before)
                hi = mid;
            else
                lo = mid + 1;
        }
        return int(lo);
    }
};

// Ranges for a text key with many distinct values, judged on rows spread over it; none when it
// has few (every worker then keeps all of them at little cost).
std::optional<TextRanges> text_ranges(const Column &c)
{
    constexpr qsizetype SAMPLE = 16384;
    const qsizetype n = c.size();
    if (c.dtype() != DType::Object || n < 2 * MORSEL || n > qsizetype(std::numeric_limits<quint32>::max()))
        return std::nullopt;
    // The sample's distinct texts are counted in maps first: sorting it costs more than the
    // group-by itself of a key with few texts, and is only needed for the bounds.
    std::vector<std::string_view> seen;
    seen.reserve(size_t(SAMPLE));
    const Cells<quint64> cells(c);
    NumberMap short_texts;
    TextNumbers long_texts;
    quint32 distinct = 0;
    for (qsizetype i = 0; i < SAMPLE; ++i) {
        const qsizetype r = i * (n / SAMPLE);
        if (!cells.present(r))
            continue;
        const quint64 &ref = cells.v[r];
        const std::string_view text = ColumnData::text_view(ref);
        seen.push_back(text);
        // Short texts are their own reference: equal texts, equal references.
        const quint32 number = ref >> 63 ? short_texts.find(ref, distinct) : long_texts.find(text, distinct);
        distinct += number == distinct;
    }
    if (distinct <= quint32(SAMPLE / 16))
        return std::nullopt;
    std::sort(seen.begin(), seen.end());
    // Ranges of some 16,000 rows: each one's groups stay in the cache while it is summed.
    const size_t wanted = size_t(std::clamp<qsizetype>(n / 16384, 16, 512));
    TextRanges ranges;
    for (size_t i = 1; i < wanted; ++i) {
        const std::string_view bound = seen[i * seen.size() / wanted];
        if (ranges.bounds.empty() || std::string_view(ranges.bounds.back()) < bound) {
            ranges.bounds.emplace_back(bound);
            ranges.prefixes.push_back(text_prefix(bound));
        }
    }
    return ranges;
}

// The group-by over key ranges: the rows are sorted out by the range of their first key on every
// engine thread, then each range is grouped on its own by one thread, and the ranges' results
// are joined in order. No table is shared, and each key is met by one thread only.
std::optional<DataFrame::Ptr> group_by_ranges(const DataFrame &df, const TextRanges &ranges,
                                              const std::vector<const Column *> &key_columns,
                                              const std::vector<const Column *> &summary_columns,
                                              const std::vector<GroupSummary> &summaries, const std::atomic_bool *cancel)
{
    const qsizetype rows = df.row_count();
    const int morsels = int((rows + MORSEL - 1) / MORSEL);
    const int count = ranges.count();
    const Column &key = *key_columns[0];
    BigVector<quint16> range_of(static_cast<size_t>(rows));
    std::vector<std::vector<quint32>> at(static_cast<size_t>(morsels), std::vector<quint32>(size_t(count), 0));
    zlv_detail::parallel_for(morsels, [&](int m) {
        zlv_detail::check_cancel(cancel);
        const Cells<quint64> cells(key);
        std::vector<quint32> &counts = at[size_t(m)];
        const qsizetype end = std::min(rows, qsizetype(m + 1) * MORSEL);
        for (qsizetype r = qsizetype(m) * MORSEL; r < end; ++r) {
            const int range = cells.present(r) ? ranges.of(ColumnData::text_view(cells.v[r])) : ranges.missing();
            range_of[size_t(r)] = quint16(range);
            ++counts[size_t(range)];
        }
    });
    zlv_detail::check_cancel(cancel);
    // The rows of each range, in row order, one range after the other.
    std::vector<quint32> first(size_t(count) + 1, 0);
    quint32 next = 0;
    for (int g = 0; g < count; ++g) {
        first[size_t(g)] = next;
        for (int m = 0; m < morsels; ++m)
            next += std::exchange(at[size_t(m)][size_t(g)], next);
    }
    first[size_t(count)] = next;
    BigVector<quint32> listed(static_cast<size_t>(rows));
    zlv_detail::parallel_for(morsels, [&](int m) {
        std::vector<quint32> &place = at[size_t(m)];
        const qsizetype end = std::min(rows, qsizetype(m + 1) * MORSEL);
        for (qsizetype r = qsizetype(m) * MORSEL; r < end; ++r)
            listed[place[range_of[size_t(r)]]++] = quint32(r);
    });
    BigVector<quint16>().swap(range_of);

    std::vector<std::optional<DataFrame::Ptr>> parts(static_cast<size_t>(count));
    std::atomic_bool too_big{false};
    zlv_detail::parallel_for(count, [&](int g) {
        const qsizetype b = first[size_t(g)];
        const qsizetype e = first[size_t(g) + 1];
        if (b == e || too_big)
            return;
        zlv_detail::check_cancel(cancel);
        std::vector<Worker> one;
        one.push_back(make_worker(key_columns.size(), summary_columns, summaries));
        // A range's rows bound its distinct texts.
        one.front().keys[0].long_texts.reserve(size_t(e - b));
        std::vector<quint32> groups(BLOCK), numbers(BLOCK);
        for (qsizetype i = b; i < e; i += BLOCK)
            add_block(one.front(), key_columns, RowList{listed.data() + i}, std::min(BLOCK, e - i), groups.data(), numbers.data());
        parts[size_t(g)] = group_frame(one, key_columns, summary_columns, summaries);
        if (!parts[size_t(g)])
            too_big = true;
    });
    zlv_detail::check_cancel(cancel);
    if (too_big)
        return std::nullopt;
    std::vector<DataFrame::Ptr> frames;
    for (auto &part : parts) {
        if (part)
            frames.push_back(std::move(*part));
    }
    return concat_rows(frames);
}

// simple_group_rows() over the key columns given.
std::optional<DataFrame::Ptr> simple_group_rows_of(const DataFrame &df, const std::vector<const Column *> &key_columns,
                                                   const std::vector<GroupSummary> &summaries, const std::atomic_bool *cancel);

} // namespace

namespace zlv_detail {

std::optional<DataFrame::Ptr> simple_group_rows(const DataFrame &df, const QStringList &keys,
                                                const std::vector<GroupSummary> &summaries,
                                                const std::atomic_bool *cancel)
{
    if (keys.isEmpty())
        return std::nullopt;
    std::vector<const Column *> key_columns;
    // A text key of few distinct values whose codes were built before (a sort builds them) is
    // grouped on its codes, which order as its texts do: no text is read.
    constexpr size_t FEW_CODES = 65536;
    std::vector<Column> coded;
    coded.reserve(size_t(keys.size()));
    std::vector<std::shared_ptr<const TextCodes>> key_codes(size_t(keys.size()));
    for (const QString &key : keys) {
        const Column *column = df.column(key);
        if (!column || !is_simple_key(*column))
            return std::nullopt;
        if (column->dtype() == DType::Object) {
            auto codes = kept_text_codes(*column->data());
            if (codes && codes->values.size() <= FEW_CODES) {
                coded.emplace_back(column->name(), codes->codes, column->offset(), column->size());
                column = &coded.back();
                key_codes[key_columns.size()] = std::move(codes);
            }
        }
        key_columns.push_back(column);
    }
    if (coded.empty())
        return simple_group_rows_of(df, key_columns, summaries, cancel);
    const auto grouped = simple_group_rows_of(df, key_columns, summaries, cancel);
    if (!grouped || !*grouped)
        return grouped;
    std::vector<Column> result = (*grouped)->columns();
    for (size_t k = 0; k < key_codes.size(); ++k) {
        if (!key_codes[k])
            continue;
        const Column &code = result[k];
        const TextCodes &codes = *key_codes[k];
        result[k] = build_column(code.name(), DType::Object, size_t(code.size()), [&](DataFrameBuilder &b, size_t r) {
            if (code.is_null(qsizetype(r)))
                b.append_null(0);
            else
                b.append_string(0, codes.values.at(size_t(code.values<qint32>()[r])));
        });
    }
    return (*grouped)->with_columns(std::move(result));
}

} // namespace zlv_detail

namespace {

std::optional<DataFrame::Ptr> simple_group_rows_of(const DataFrame &df, const std::vector<const Column *> &key_columns,
                                                   const std::vector<GroupSummary> &summaries, const std::atomic_bool *cancel)
{
    using namespace zlv_detail;
    std::vector<const Column *> summary_columns;
    for (const GroupSummary &s : summaries) {
        const Column *column = df.column(s.column);
        if (!column || !make_summary(*column, s.method))
            return std::nullopt;
        summary_columns.push_back(column);
    }
    const size_t key_count = key_columns.size();
    // With many distinct texts every worker would meet most of them; the rows are split by key
    // range instead.
    if (const auto ranges = text_ranges(*key_columns[0]))
        return group_by_ranges(df, *ranges, key_columns, summary_columns, summaries, cancel);

    const qsizetype rows = df.row_count();
    const int morsels = int((rows + MORSEL - 1) / MORSEL);
    const int worker_count = std::max(1, std::min(morsels, engine_threads()));
    std::vector<Worker> workers;
    for (int wi = 0; wi < worker_count; ++wi)
        workers.push_back(make_worker(key_count, summary_columns, summaries));
    std::atomic_int next{0};
    parallel_for(worker_count, [&](int wi) {
        Worker &w = workers[size_t(wi)];
        std::vector<quint32> groups(BLOCK), numbers(BLOCK);
        for (int m = next++; m < morsels; m = next++) {
            check_cancel(cancel);
            const qsizetype end = std::min(rows, qsizetype(m + 1) * MORSEL);
            for (qsizetype row = qsizetype(m) * MORSEL; row < end; row += BLOCK)
                add_block(w, key_columns, RowRun{row}, std::min(BLOCK, end - row), groups.data(), numbers.data());
        }
    });
    check_cancel(cancel);
    return group_frame(workers, key_columns, summary_columns, summaries);
}

} // namespace

namespace zlv_detail {

std::optional<DataFrame::Ptr> simple_group_picks(const std::vector<Column> &columns, const std::vector<bool> &at_picks,
                                                 const RowPicks &picks, const QStringList &keys,
                                                 const std::vector<GroupSummary> &summaries, const std::atomic_bool *cancel)
{
    // The first column of a name, as a frame finds it, and whether it holds a value per picked row.
    const auto find = [&](const QString &name) -> std::pair<const Column *, bool> {
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].name() == name)
                return {&columns[c], at_picks[c]};
        }
        return {nullptr, false};
    };
    QStringList distinct_keys = keys;
    distinct_keys.removeDuplicates();
    if (distinct_keys.isEmpty())
        return std::nullopt;
    std::vector<const Column *> key_columns, summary_columns;
    std::vector<bool> key_at_picks, summary_at_picks;
    for (const QString &key : std::as_const(distinct_keys)) {
        const auto [column, compact] = find(key);
        if (!column || !is_simple_key(*column))
            return std::nullopt;
        // With many distinct texts the rows are better gathered and split by key range.
        if (!compact && text_ranges(*column))
            return std::nullopt;
        key_columns.push_back(column);
        key_at_picks.push_back(compact);
    }
    for (const GroupSummary &s : summaries) {
        const auto [column, compact] = find(s.column);
        if (!column || !make_summary(*column, s.method))
            return std::nullopt;
        summary_columns.push_back(column);
        summary_at_picks.push_back(compact);
    }
    qsizetype rows = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (!at_picks[c])
            rows = std::max(rows, columns[c].size());
    }
    const int ranges = int(picks.offsets.size());
    if (rows > qsizetype(std::numeric_limits<quint32>::max()) || qsizetype(ranges) * RowPicks::RANGE < rows)
        return std::nullopt;
    std::vector<qsizetype> first(size_t(ranges) + 1, 0); // each range's first picked row
    for (int r = 0; r < ranges; ++r)
        first[size_t(r) + 1] = first[size_t(r)] + qsizetype(picks.offsets[size_t(r)].size());

    const int worker_count = std::max(1, std::min(ranges, engine_threads()));
    std::vector<Worker> workers;
    for (int wi = 0; wi < worker_count; ++wi)
        workers.push_back(make_worker(key_columns.size(), summary_columns, summaries));
    std::atomic_int next{0};
    parallel_for(worker_count, [&](int wi) {
        Worker &w = workers[size_t(wi)];
        std::vector<quint32> groups(BLOCK), numbers(BLOCK), listed(BLOCK);
        for (int r = next++; r < ranges; r = next++) {
            check_cancel(cancel);
            const std::vector<quint16> &offsets = picks.offsets[size_t(r)];
            const quint32 base = quint32(qsizetype(r) * RowPicks::RANGE);
            for (size_t p = 0; p < offsets.size(); p += size_t(BLOCK)) {
                const qsizetype n = std::min(BLOCK, qsizetype(offsets.size() - p));
                for (qsizetype i = 0; i < n; ++i)
                    listed[size_t(i)] = base + offsets[p + size_t(i)];
                // Columns of the frame are read at the picked rows, computed ones in their order.
                const RowList at_rows{listed.data()};
                const qsizetype at = first[size_t(r)] + qsizetype(p);
                const auto number = [&](size_t k, quint32 *out) {
                    if (key_at_picks[k])
                        number_keys(*key_columns[k], RowRun{at}, n, w.keys[k], out);
                    else
                        number_keys(*key_columns[k], at_rows, n, w.keys[k], out);
                };
                number(0, groups.data());
                for (size_t k = 1; k < key_columns.size(); ++k) {
                    number(k, numbers.data());
                    combine_keys(w, k, groups.data(), numbers.data(), n);
                }
                for (size_t s = 0; s < w.summaries.size(); ++s) {
                    Summary &summary = *w.summaries[s];
                    summary.resize(w.group_count());
                    if (summary_at_picks[s])
                        summary.add(groups.data(), at, n);
                    else
                        summary.add(groups.data(), listed.data(), n);
                }
            }
        }
    });
    check_cancel(cancel);
    return group_frame(workers, key_columns, summary_columns, summaries);
}

DataFrame::Ptr group_rows_in_engine(const DataFrame::Ptr &df, const QStringList &keys,
                                    const std::vector<GroupSummary> &summaries, const SqlOptions &options)
{
    QStringList key_sql;
    for (const QString &key : keys)
        key_sql << sql_identifier(key);
    QStringList select = key_sql;
    QStringList means;
    QSet<QString> summarised;
    for (const GroupSummary &s : summaries) {
        const Column *column = df->column(s.column);
        if (!column)
            throw ZLVError(QStringLiteral("There is no column %1.").arg(s.column));
        summarised.insert(s.column);
        const QString x = sql_identifier(s.column);
        // Booleans are summed and averaged as 0 and 1.
        const QString value = column->dtype() == DType::Bool ? QStringLiteral("CAST(%1 AS BIGINT)").arg(x) : x;
        QString sql;
        switch (s.method) {
        case GroupMethod::Sum:
            // Whole numbers sum to a whole number; a sum beyond 64 bits fails rather than
            // losing digits.
            sql = dtype_is_float(column->dtype()) ? QStringLiteral("COALESCE(sum(%1), 0)").arg(value)
                                                  : QStringLiteral("CAST(COALESCE(sum(%1), 0) AS BIGINT)").arg(value);
            break;
        case GroupMethod::Mean:
            sql = QStringLiteral("avg(%1)").arg(value);
            break;
        case GroupMethod::Median:
            sql = QStringLiteral("median(%1)").arg(value);
            break;
        case GroupMethod::Min:
            sql = QStringLiteral("min(%1)").arg(x);
            break;
        case GroupMethod::Max:
            sql = QStringLiteral("max(%1)").arg(x);
            break;
        case GroupMethod::Count:
            sql = QStringLiteral("CAST(count(%1) AS BIGINT)").arg(x);
            break;
        case GroupMethod::Std:
            sql = QStringLiteral("stddev_samp(%1)").arg(value);
            break;
        case GroupMethod::Var:
            sql = QStringLiteral("var_samp(%1)").arg(value);
            break;
        case GroupMethod::Prod:
            sql = QStringLiteral("COALESCE(product(%1), 1)").arg(value);
            break;
        case GroupMethod::Skew:
            sql = QStringLiteral("skewness(%1)").arg(value);
            break;
        case GroupMethod::Mad: {
            // Mean absolute deviation around each group's own mean.
            const QString mean = QStringLiteral("__zlv_mean_%1").arg(means.size());
            means << QStringLiteral("avg(%1) OVER (PARTITION BY %2) AS %3").arg(value, key_sql.join(QStringLiteral(", ")), mean);
            sql = QStringLiteral("avg(abs(%1 - %2))").arg(value, mean);
            break;
        }
        }
        select << QStringLiteral("%1 AS %2").arg(sql, sql_identifier(s.name));
    }
    QString source = QStringLiteral("df");
    if (!means.isEmpty())
        source = QStringLiteral("(SELECT *, %1 FROM df)").arg(means.join(QStringLiteral(", ")));
    QStringList order;
    for (const QString &key : key_sql)
        order << key + QStringLiteral(" NULLS LAST");
    // Text keys that are not summarised themselves are grouped through their integer codes,
    // which order as the texts do; the result's keys are turned back into texts.
    std::vector<Column> grouped_columns = df->columns();
    std::vector<std::pair<int, std::shared_ptr<const TextCodes>>> coded_keys;
    for (int k = 0; k < keys.size(); ++k) {
        const int at = df->column_index(keys[k]);
        if (at < 0)
            throw ZLVError(QStringLiteral("There is no column %1.").arg(keys[k]));
        const Column &column = df->column(at);
        if (column.dtype() != DType::Object || summarised.contains(keys[k]))
            continue;
        auto codes = text_codes(*column.data());
        grouped_columns[size_t(at)] = Column(column.name(), codes->codes, column.offset(), column.size());
        coded_keys.emplace_back(k, std::move(codes));
    }
    // Missing keys form a group of their own: no rows disappear from the summary. The summaries
    // do not depend on the rows' order, so the frame is scanned on every engine thread.
    SqlTable table{QStringLiteral("df"), coded_keys.empty() ? df : df->with_columns(std::move(grouped_columns))};
    table.ordered = false;
    const DataFrame::Ptr grouped = run_sql({table},
                                           QStringLiteral("SELECT %1 FROM %2 GROUP BY %3 ORDER BY %4")
                                               .arg(select.join(QStringLiteral(", ")), source, key_sql.join(QStringLiteral(", ")),
                                                    order.join(QStringLiteral(", "))),
                                           {}, options);
    if (coded_keys.empty())
        return grouped;
    std::vector<Column> result = grouped->columns();
    for (const auto &[index, codes] : coded_keys) {
        const Column &code = grouped->column(index);
        result[size_t(index)] = build_column(code.name(), DType::Object, size_t(code.size()), [&](DataFrameBuilder &b, size_t r) {
            if (code.is_null(qsizetype(r)))
                b.append_null(0);
            else
                b.append_string(0, codes->values.at(size_t(code.value(qsizetype(r)).toLongLong())));
        });
    }
    return grouped->with_columns(std::move(result));
}

} // namespace zlv_detail

DataFrame::Ptr group_rows(const DataFrame::Ptr &df, const QStringList &keys, const std::vector<GroupSummary> &summaries,
                          const SqlOptions &options)
{
    QStringList distinct_keys = keys;
    distinct_keys.removeDuplicates();
    if (df && options.max_rows < 0) {
        if (auto grouped = zlv_detail::simple_group_rows(*df, distinct_keys, summaries, options.cancel))
            return *grouped;
    }
    return zlv_detail::group_rows_in_engine(df, distinct_keys, summaries, options);
}
