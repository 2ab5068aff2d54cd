#pragma once

// Storage of frame columns, shared by the frame, its builder and the DuckDB bridge.
// Only the core library's sources include this header.

#include "dataframe.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <algorithm>
#include <memory>
#include <string>
#include <optional>
#include <utility>
#include <vector>

struct ExprTree;
struct ExprTyped;

namespace zlv_detail {

// A growable array of plain values whose new elements are left unset (the writer fills them).
template <typename T>
class PodArray
{
public:
    PodArray() = default;
    ~PodArray() { big_free(_p, _cap * sizeof(T)); }
    PodArray(PodArray &&o) noexcept
        : _p(std::exchange(o._p, nullptr)), _size(std::exchange(o._size, 0)), _cap(std::exchange(o._cap, 0)) {}
    PodArray &operator=(PodArray &&o) noexcept
    {
        std::swap(_p, o._p);
        std::swap(_size, o._size);
        std::swap(_cap, o._cap);
        return *this;
    }
    PodArray(const PodArray &) = delete;
    PodArray &operator=(const PodArray &) = delete;

    T *data() { return _p; }
    const T *data() const { return _p; }
    size_t size() const { return _size; }
    size_t capacity() const { return _cap; }
    bool empty() const { return _size == 0; }
    T &operator[](size_t i) { return _p[i]; }
    const T &operator[](size_t i) const { return _p[i]; }

    void reserve(size_t n)
    {
        if (n <= _cap)
            return;
        _p = static_cast<T *>(big_realloc(_p, _cap * sizeof(T), n * sizeof(T)));
        _cap = n;
    }
    // New elements are unset.
    void resize(size_t n)
    {
        if (n > _cap)
            reserve(std::max(n, _cap * 2));
        _size = n;
    }
    void resize(size_t n, T fill)
    {
        const size_t old = _size;
        resize(n);
        for (size_t i = old; i < n; ++i)
            _p[i] = fill;
    }
    void assign(size_t n, T fill)
    {
        _size = 0;
        resize(n, fill);
    }
    // Gives back the room beyond the size (growth doubles the capacity).
    void shrink_to_fit()
    {
        if (_cap == _size || !_p)
            return;
        if (_size == 0) {
            release();
            return;
        }
        _p = static_cast<T *>(big_realloc(_p, _cap * sizeof(T), _size * sizeof(T)));
        _cap = _size;
    }
    void release()
    {
        big_free(_p, _cap * sizeof(T));
        _p = nullptr;
        _size = _cap = 0;
    }

private:
    T *_p = nullptr;
    size_t _size = 0;
    size_t _cap = 0;
};

size_t dtype_width(DType type);

// Long engine work stops with ZLVError "The operation was cancelled." once its flag is set.
class Cancelled : public ZLVError
{
public:
    using ZLVError::ZLVError;
};
[[noreturn]] void throw_cancelled();
inline bool cancelled(const std::atomic_bool *flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}
inline void check_cancel(const std::atomic_bool *flag)
{
    if (cancelled(flag))
        throw_cancelled();
}

// Threads the engine uses: the cores this process may run on, or ZLV_ENGINE_THREADS.
int engine_threads();
// How long a buffer's first huge page may take to write before fresh buffers take small pages
// for a while (-1: the built-in time); also forgets that they do. For tests of both kinds.
void set_slow_huge_page_ns(qint64 ns);
// Runs fn(0) .. fn(count - 1) on up to engine_threads() threads; rethrows the first failure, or
// a cancel where one task's cancel made the others fail.
void parallel_for(int count, const std::function<void(int)> &fn);

// Rows picked from a frame, range by range: range k covers rows k * RANGE .. and holds each of
// its picked rows, in order, as an offset from its first row (two bytes a row, not eight).
struct RowPicks
{
    static constexpr qsizetype RANGE = qsizetype(1) << 16;
    std::vector<std::vector<quint16>> offsets;

    qsizetype size() const;
    // Keeps the first `count` picked rows.
    void truncate(qsizetype count);
};
// The picked rows of the frame, in order, with their labels (without any when `with_labels`
// is false: for frames only a summary reads).
DataFrame::Ptr take_picks(const DataFrame &df, const RowPicks &picks, bool with_labels = true);
// The frame's rows in the order given, which must all be inside it; the list becomes the new
// frame's row labels.
DataFrame::Ptr take_rows(const DataFrame &df, RowLabels &&rows);

// The rows for which a compiled filter's plain tree holds, read straight off the frame's columns
// on every engine thread; none when the tree is not of the simple forms this reads (a column
// against a literal, AND, OR, NOT, COALESCE, missing tests, IN lists).
std::optional<RowPicks> simple_filter_positions(const DataFrame &df, const ExprTree &condition,
                                                const std::atomic_bool *cancel);

// Arithmetic over number columns, as formulas compile it to SQL: decimal operations take every
// operand as a double, a missing operand (or division by zero) gives a missing value, a NaN the
// arithmetic makes stays a value; whole-number operations (+ - * of whole numbers) are exact and
// fail where a result does not fit 64 bits.
struct Arithmetic
{
    enum Kind { COLUMN, CONSTANT, OPERATION } kind = CONSTANT;
    int column = -1;    // COLUMN: its index among the columns given
    double value = 0;   // CONSTANT
    char op = '+';      // OPERATION: + - * /
    bool whole = false; // a whole number: an operation on whole numbers, a whole-number column or literal
    std::unique_ptr<Arithmetic> a, b;
};
// A formula's typed tree (exprtree.h) as arithmetic over the columns: + - * / of number columns
// and whole-number literals a double holds exactly, whose top is an operation (a lone column or
// literal keeps its own type in SQL); none for anything else.
std::unique_ptr<Arithmetic> arithmetic_of(const ExprTyped &typed, const std::vector<Column> &columns);
// The arithmetic's values for the picked rows of the columns (all of one length), as an int64
// column of that name where the top operation is whole, else a float64 one, on every engine
// thread. Throws ZLVError when a column read is not of numbers, when a whole-number result at a
// picked row does not fit 64 bits, or when cancelled.
Column arithmetic_on_picks(const std::vector<Column> &columns, const Arithmetic &root,
                           const RowPicks &picks, const QString &name, const std::atomic_bool *cancel);

// group_rows() computed straight off the frame's columns on every engine thread; none when a
// key or summary is of a kind this does not compute, or a result would differ from DuckDB's.
std::optional<DataFrame::Ptr> simple_group_rows(const DataFrame &df, const QStringList &keys,
                                                const std::vector<GroupSummary> &summaries,
                                                const std::atomic_bool *cancel);
// simple_group_rows() of the rows a filter picked, read where they lie: the columns marked
// `at_picks` hold a value per picked row, in order (computed for them), the others are all of the
// frame's rows. None where simple_group_rows() would give none, or a text key of the frame has
// many distinct values.
std::optional<DataFrame::Ptr> simple_group_picks(const std::vector<Column> &columns, const std::vector<bool> &at_picks,
                                                 const RowPicks &picks, const QStringList &keys,
                                                 const std::vector<GroupSummary> &summaries, const std::atomic_bool *cancel);
// group_rows() always run by DuckDB.
DataFrame::Ptr group_rows_in_engine(const DataFrame::Ptr &df, const QStringList &keys,
                                    const std::vector<GroupSummary> &summaries, const SqlOptions &options);

// One column of a join's result: a column of the left frame or of the right one, and its name.
struct JoinOutput
{
    bool right = false;
    int column = 0;
    QString name;
};
// The inner or left join of two frames on a key column each, computed in memory on every engine
// thread: the left rows in their order, each with its matches in the right rows' order; a left
// join keeps a left row without a match once, with the right cells missing. Missing keys match
// nothing. None when the keys are of kinds this does not join (floats, nested values, keys that
// SQL would compare as texts) or a column is nested.
std::optional<DataFrame::Ptr> simple_join_rows(const DataFrame &left, const DataFrame &right, int left_key, int right_key,
                                               bool left_join, const std::vector<JoinOutput> &outputs,
                                               const std::atomic_bool *cancel);

// An open-addressing map from 64-bit keys to numbers, for loops that number the values they meet.
class NumberMap
{
public:
    static constexpr quint32 NONE = ~quint32(0);

    // The number of `key`; a key the map does not hold yet gets `next`. The reference stays
    // valid until the next call.
    quint32 &find(quint64 key, quint32 next)
    {
        if ((_used + 1) * 2 > _slots.size())
            grow();
        size_t i = slot_of(key);
        while (_slots[i].number != NONE && _slots[i].key != key)
            i = (i + 1) & (_slots.size() - 1);
        if (_slots[i].number == NONE) {
            _slots[i] = {key, next};
            ++_used;
        }
        return _slots[i].number;
    }

private:
    struct Slot
    {
        quint64 key = 0;
        quint32 number = NONE;
    };
    size_t slot_of(quint64 key) const { return size_t((key * 0x9E3779B97F4A7C15ULL) >> _shift); }
    void grow();

    std::vector<Slot> _slots;
    size_t _used = 0;
    int _shift = 64;
};

// Column storage. Fixed-width types live in `fixed`; text in `blocks` that never move once
// allocated, addressed per row by pointer and length. `valid` is empty while no value is missing.
struct ColumnData
{
    DType dtype = DType::Object;
    bool nested = false;
    qsizetype length = 0;

    PodArray<char> fixed;

    struct Block
    {
        char *p = nullptr;
        size_t size = 0;
        Block(char *p, size_t size) : p(p), size(size) {}
        Block(Block &&o) noexcept : p(std::exchange(o.p, nullptr)), size(o.size) {}
        Block(const Block &) = delete;
        ~Block() { big_free(p, size); }
    };
    std::vector<Block> blocks;
    std::vector<size_t> block_sizes;
    size_t block_used = 0;
    // One 8-byte reference per text cell (see text_view): texts of up to 7 bytes are held in
    // the reference itself, longer ones point into `blocks`.
    PodArray<quint64> str_ref;

    PodArray<quint8> valid;
    qsizetype nulls = 0;
    // Storage whose text blocks this column's rows point into (rows taken from other columns).
    std::vector<std::shared_ptr<const ColumnData>> keep_alive;
    // The text values as integer codes, built on first use (see text_codes); guarded by a mutex
    // of text_codes.
    mutable std::shared_ptr<const struct TextCodes> codes;

    template <typename T>
    const T *values() const { return reinterpret_cast<const T *>(fixed.data()); }
    template <typename T>
    T *mutable_values() { return reinterpret_cast<T *>(fixed.data()); }

    bool is_valid(qsizetype row) const { return valid.empty() || valid[size_t(row)]; }

    // The text a reference stands for; `ref` must stay where it is while the view is used.
    static std::string_view text_view(const quint64 &ref)
    {
        static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "inline texts rely on little-endian byte order");
        if (ref >> 63) // inline: the length in the top byte, the text in the bytes before it
            return std::string_view(reinterpret_cast<const char *>(&ref), size_t((ref >> 56) & 0x7));
        const char *p = reinterpret_cast<const char *>(ref & POINTER_MASK);
        size_t len = size_t(ref >> 48);
        if (len == LONG_TEXT) {
            quint32 long_len;
            std::memcpy(&long_len, p - sizeof long_len, sizeof long_len);
            len = long_len;
        }
        return p ? std::string_view(p, len) : std::string_view();
    }
    static constexpr quint64 POINTER_MASK = (quint64(1) << 48) - 1;
    static constexpr size_t LONG_TEXT = 0x7FFF; // longer texts keep their length before them

    void reserve(qsizetype rows);
    // Grows by `rows` entries, all valid, fixed values zeroed; returns the first new row.
    qsizetype grow(qsizetype rows);
    void set_null(qsizetype row);
    // Copies text into the blocks and points the row at it.
    void set_string(qsizetype row, const char *data, size_t size) { str_ref[size_t(row)] = make_text_ref(data, size); }
    // Copies text into the blocks (unless it fits in the reference) and returns its reference.
    // Short texts, the common case of codes and categories, take no call.
    quint64 make_text_ref(const char *data, size_t size)
    {
        if (size <= 7) {
            quint64 ref = 0;
            std::memcpy(&ref, data, size);
            return ref | ((quint64(0x80) | size) << 56);
        }
        // A text that fits the block being filled takes no call either: readers store millions.
        if (size < LONG_TEXT && !blocks.empty() && block_sizes.back() - block_used >= size) {
            char *p = blocks.back().p + block_used;
            block_used += size;
            std::memcpy(p, data, size);
            return quint64(reinterpret_cast<quintptr>(p)) | (quint64(size) << 48);
        }
        return make_long_text_ref(data, size);
    }
    // Takes over another column's text blocks; references into them stay valid.
    void adopt_blocks(ColumnData &from);
    qint64 memory_bytes() const;
    void shrink_to_fit();

private:
    char *allocate_text(size_t size);
    quint64 make_long_text_ref(const char *data, size_t size);
};

// A text column's distinct values in byte order, and per row of its storage the position of
// its value among them (an int32 column, missing where the text is missing), so that equal
// texts have equal codes and codes order as their texts do.
struct TextCodes
{
    std::vector<std::string> values;
    std::shared_ptr<const ColumnData> codes;
};

// The codes of a text column's storage, built once on every engine thread and kept with it.
std::shared_ptr<const TextCodes> text_codes(const ColumnData &data);
// The codes text_codes built for the storage before, or none.
std::shared_ptr<const TextCodes> kept_text_codes(const ColumnData &data);

} // namespace zlv_detail

struct DataFrameBuilder::Impl
{
    std::vector<QString> names;
    std::vector<std::shared_ptr<zlv_detail::ColumnData>> columns;
};
