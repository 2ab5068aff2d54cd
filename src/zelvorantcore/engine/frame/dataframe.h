#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QIODevice;
struct CompiledExpr;

// Column types, named as data people know them ("int64", "float64", "object", ...).
enum class DType : quint8 {
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    DateTime, // microseconds since 1970-01-01, without time zone
    Object,   // text; nested values (lists, structs) are kept as their text form
};

// "bool", "int8" ... "uint64", "float32", "float64", "datetime64[ns]", "object".
QString dtype_name(DType type);
std::optional<DType> dtype_from_name(const QString &name);
bool dtype_is_integer(DType type);
bool dtype_is_float(DType type);
// Integers and floats; booleans are not numeric here.
bool dtype_is_numeric(DType type);

// The shortest text that reads back as the same double: "2.0", "0.1", "1e-05", "1e+16", "nan", "inf".
QString float_repr(double value);
QString float_repr(float value);
// "YYYY-MM-DD HH:MM:SS", with ".ffffff" when the time has a fraction of a second; the date
// alone when date_only.
QString datetime_text(qint64 micros_since_epoch, bool date_only = false);
QDateTime datetime_from_micros(qint64 micros_since_epoch);
qint64 datetime_to_micros(const QDateTime &dt);

// Hands the memory that freed buffers still hold back to the system: the big buffers kept for
// reuse and the C library's free blocks. For after a failure for memory, when the room goes to
// whatever comes next, not to the next buffer of a read.
void give_back_freed_memory();

namespace zlv_detail {
struct ColumnData;

// Large buffers are mapped directly and marked for huge pages, so filling a column of millions
// of rows takes a few hundred page faults instead of hundreds of thousands, and growing one
// moves its pages instead of copying (and zeroing) them again. Free with the size asked for.
void *big_alloc(size_t bytes);
void *big_realloc(void *p, size_t old_bytes, size_t new_bytes);
void big_free(void *p, size_t bytes);
// Faults in the pages of bytes [from, from + count) of a buffer of big_alloc of `bytes` bytes
// that are about to be written, in one call: faulting them one at a time costs far more, above
// all without huge pages. Pages the range shares with its neighbours are left to the writes.
void big_prefault(void *p, size_t bytes, size_t from, size_t count);

// An allocator on big_alloc whose new elements of plain types are left unset (resize does not
// zero them), for large arrays that are filled right after.
template <typename T>
struct BigAllocator
{
    using value_type = T;
    BigAllocator() = default;
    template <typename U>
    BigAllocator(const BigAllocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(big_alloc(n * sizeof(T))); }
    void deallocate(T *p, size_t n) { big_free(p, n * sizeof(T)); }
    template <typename U>
    void construct(U *p) { ::new (static_cast<void *>(p)) U; }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) { ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...); }
    template <typename U>
    bool operator==(const BigAllocator<U> &) const { return true; }
};
} // namespace zlv_detail

template <typename T>
using BigVector = std::vector<T, zlv_detail::BigAllocator<T>>;
// Each row's label (its position in the frame it was read as).
using RowLabels = BigVector<qint64>;

// One column of a frame: a window over shared, immutable storage, so slicing never copies.
class Column
{
public:
    Column() = default;
    Column(QString name, std::shared_ptr<const zlv_detail::ColumnData> data, qsizetype offset, qsizetype length);

    const QString &name() const { return _name; }
    DType dtype() const;
    QString dtype_name() const { return ::dtype_name(dtype()); }
    qsizetype size() const { return _length; }
    // An object column whose cells are nested values (lists, structs) shown as text.
    bool is_nested() const;

    // Missing: null, NaN or a missing timestamp.
    bool is_null(qsizetype row) const;
    qsizetype null_count() const;

    // The cell as a plain value: bool, qint64, quint64, float, double, QDateTime (UTC), QString;
    // an invalid QVariant when missing.
    QVariant value(qsizetype row) const;
    // The cell's plain text: "True"/"False", digits, float_repr, datetime_text or the text itself;
    // empty when missing.
    QString text(qsizetype row) const;
    // The cell as a number (booleans 0/1, datetimes in microseconds); none when missing or text.
    std::optional<double> number(qsizetype row) const;

    // Typed access for fast loops. Preconditions: the column's dtype matches and the row is valid.
    template <typename T>
    const T *values() const;
    std::string_view string_view(qsizetype row) const;
    qint64 datetime_micros(qsizetype row) const { return values<qint64>()[row]; }
    bool has_nulls() const;

    Column slice(qsizetype offset, qsizetype length) const;
    Column renamed(const QString &name) const;
    const std::shared_ptr<const zlv_detail::ColumnData> &data() const { return _data; }
    qsizetype offset() const { return _offset; }

private:
    QString _name;
    std::shared_ptr<const zlv_detail::ColumnData> _data;
    qsizetype _offset = 0;
    qsizetype _length = 0;
};

// Whether every present value of a date-time column is at midnight: the column holds dates.
bool all_midnight(const Column &col);

// Options of the delimited-text writer. The defaults give CSV as data tools write it:
// a header line, no index, missing values as empty fields, minimal quoting.
struct DelimitedOptions
{
    QChar separator = QLatin1Char(',');
    bool header = true;
    // Each line, the last included, ends with this.
#ifdef Q_OS_WIN
    QString line_terminator = QStringLiteral("\r\n");
#else
    QString line_terminator = QStringLiteral("\n");
#endif
    // A datetime column whose times are all midnight is written as dates only.
    bool dates_only_when_midnight = true;
};

// An immutable table of named, typed columns. Share it as DataFrame::Ptr across threads.
// Built by DataFrameBuilder, the readers in local_file.h or run_sql(); steps make new frames.
class DataFrame
{
public:
    using Ptr = std::shared_ptr<const DataFrame>;

    // An integer column with this name in a SQL result becomes the frame's row labels.
    static constexpr const char *ROW_LABEL_COLUMN = "__zlv_row_label__";
    // The column through which a scan shows each row's position (0 ..) when asked to.
    static constexpr const char *ROW_POSITION_COLUMN = "__zlv_row_pos__";

    DataFrame() = default;
    // Columns must be of equal length; row_labels, when given, as long as them.
    DataFrame(std::vector<Column> columns, std::shared_ptr<const RowLabels> row_labels = {},
              qsizetype label_offset = 0);

    static Ptr empty();

    qsizetype row_count() const { return _row_count; }
    int column_count() const { return int(_columns.size()); }
    // No rows or no columns.
    bool is_empty() const { return _row_count == 0 || _columns.empty(); }

    const std::vector<Column> &columns() const { return _columns; }
    const Column &column(int index) const { return _columns.at(size_t(index)); }
    // The first column of that name, or null.
    const Column *column(const QString &name) const;
    // The first column of that name, or -1.
    int column_index(const QString &name) const;
    QStringList column_names() const;
    QStringList dtype_names() const;
    QString dtype_name(int col) const { return column(col).dtype_name(); }

    bool is_null(qsizetype row, int column) const { return _columns[size_t(column)].is_null(row); }
    QVariant cell(qsizetype row, int column) const { return _columns[size_t(column)].value(row); }
    QString cell_text(qsizetype row, int column) const { return _columns[size_t(column)].text(row); }

    // The row's label: its position in the frame it was read as, kept through filters and sorts.
    qint64 row_label(qsizetype row) const;
    bool has_row_labels() const { return bool(_row_labels); }

    // New frames sharing this frame's storage.
    Ptr head(qsizetype n) const;
    Ptr tail(qsizetype n) const;
    Ptr slice(qsizetype start, qsizetype count) const;
    // Columns in the given order; throws ZLVError naming a column that does not exist.
    Ptr select_columns(const QStringList &names) const;
    // A frame over other columns of this frame's length (renamed or chosen from this frame),
    // keeping this frame's row labels; nothing is copied.
    Ptr with_columns(std::vector<Column> columns) const;
    Ptr without_row_labels() const;
    // The given rows, in the given order, with their labels.
    Ptr take(const std::vector<qsizetype> &rows) const { return take(rows.data(), qsizetype(rows.size())); }
    Ptr take(const qsizetype *rows, qsizetype count) const;

    // Writes the frame as delimited text in UTF-8.
    void write_delimited(QIODevice &out, const DelimitedOptions &options = {}) const;
    QByteArray to_delimited(const DelimitedOptions &options = {}) const;
    // Tab-separated text with a header line, as the clipboard copy and paste use it.
    QString to_tsv() const;

    // Bytes held by the columns this frame refers to.
    qint64 memory_bytes() const;

private:
    std::vector<Column> _columns;
    qsizetype _row_count = 0;
    std::shared_ptr<const RowLabels> _row_labels;
    qsizetype _label_offset = 0;
};

Q_DECLARE_METATYPE(DataFrame::Ptr)

// Builds a frame column by column. Not thread-safe; build() hands the storage to the frame.
class DataFrameBuilder
{
public:
    DataFrameBuilder();
    ~DataFrameBuilder();
    DataFrameBuilder(const DataFrameBuilder &) = delete;
    DataFrameBuilder &operator=(const DataFrameBuilder &) = delete;

    int add_column(const QString &name, DType type, bool nested = false);
    void reserve(qsizetype rows);
    int column_count() const;

    void append_null(int col);
    void append_bool(int col, bool value);
    void append_int(int col, qint64 value);   // integer columns; narrowed to the column's width
    void append_uint(int col, quint64 value);
    void append_double(int col, double value); // float columns; NaN counts as missing
    void append_datetime(int col, qint64 micros_since_epoch);
    void append_string(int col, std::string_view utf8);
    void append_string(int col, const QString &text);
    // Appends a plain value (as Column::value gives it), converting it to the column's type.
    void append_variant(int col, const QVariant &value);

    qsizetype size(int col) const;
    // Throws ZLVError when the columns differ in length.
    DataFrame::Ptr build(std::shared_ptr<const RowLabels> row_labels = {});

    // Raw column storage, for the core library's bulk readers (dataframe_p.h).
    struct Impl;
    Impl &impl() { return *_d; }

private:
    std::unique_ptr<Impl> _d;
};

// ---------------------------------------------------------------------------------------------
// SQL over frames
//
// Later steps (filters, formulas, sorts, group-bys, joins) are compiled to SQL and run on DuckDB
// over the frames they read. run_sql exposes each frame as a view of the given name for the
// duration of one query and materialises the query's result into a new frame:
//
//     auto out = run_sql({{"df", ws->df}}, "SELECT * FROM df WHERE \"price\" > ?", {QVariant(10)});
//
// - The SQL holds exactly one statement (SELECT, WITH ... SELECT, VALUES, PIVOT ...).
// - Outside text never becomes SQL: quote names with sql_identifier() and bind values as
//   parameters (? or $1), or write them with sql_literal().
// - A table registered with with_row_label also shows the column ROW_LABEL_COLUMN; a result
//   that carries that column (an integer) keeps it as its row labels, so a filter or sort keeps
//   the labels of the rows it kept.
// - Frames are scanned in row order, so a query without ORDER BY keeps the frames' order
//   (unless the table is registered as unordered, which scans faster on several threads).
// - Result types map to dtypes: integers by width, FLOAT -> float32, DOUBLE/DECIMAL/HUGEINT ->
//   float64, DATE/TIMESTAMP* -> datetime64[ns] (time zones in UTC), VARCHAR/UUID/TIME/INTERVAL ->
//   object, LIST/STRUCT/MAP -> object holding their text (Column::is_nested).
// - Failures throw ZLVError with DuckDB's message; a cancelled query throws ZLVError
//   "The operation was cancelled.".
struct SqlTable
{
    QString name;
    DataFrame::Ptr df;
    bool with_row_label = false;
    // Also show DataFrame::ROW_POSITION_COLUMN, each row's position in this frame.
    bool with_row_position = false;
    // Scan in row order on one thread. Unordered tables are scanned on every engine thread:
    // right for aggregations and for queries that order their result themselves.
    bool ordered = true;
    // Seen whole by every row range of run_sql_on_row_ranges (statistics computed beforehand);
    // the other tables are cut into the ranges.
    bool whole = false;
};

struct SqlOptions
{
    // Set from another thread to stop the query; checked between pieces of work.
    const std::atomic_bool *cancel = nullptr;
    // Keep only the first rows of the result; negative for all.
    qsizetype max_rows = -1;
};

DataFrame::Ptr run_sql(const std::vector<SqlTable> &tables, const QString &sql,
                       const QVariantList &params = {}, const SqlOptions &options = {});
// run_sql on row ranges of the tables (all of one length, except those marked `whole`) at once,
// on every engine thread: one result per range, in row order. Small tables are one range.
std::vector<DataFrame::Ptr> run_sql_on_row_ranges(const std::vector<SqlTable> &tables, const QString &sql,
                                                  const QVariantList &params = {}, const SqlOptions &options = {});
// run_sql for a query that computes each result row from the same row of its tables alone (no
// aggregates, windows, ordering or limits): the ranges' results joined in order.
DataFrame::Ptr run_rowwise_sql(const std::vector<SqlTable> &tables, const QString &sql,
                               const QVariantList &params = {}, const SqlOptions &options = {});
// Frames of the same columns one after the other; text is shared, not copied.
DataFrame::Ptr concat_rows(const std::vector<DataFrame::Ptr> &parts);

// Row selections computed in SQL and gathered from the frame in memory: only the columns the
// condition or ordering reads go through the engine, the rest is copied (text is shared). The
// frame is the table "df"; row labels are kept. Errors as for run_sql.
//
// The rows for which `where_sql` holds, in their order:
//     filter_rows(df, "\"price\" > ? AND \"paid\"", {50})
DataFrame::Ptr filter_rows(const DataFrame::Ptr &df, const QString &where_sql, const QVariantList &params = {},
                           const SqlOptions &options = {});
// The rows for which a compiled filter (compile_filter_expression) holds: read straight off the
// frame's columns where its plain tree allows, else by the engine with its SQL.
DataFrame::Ptr filter_rows(const DataFrame::Ptr &df, const CompiledExpr &condition, const SqlOptions &options = {});
// The rows ordered by `order_by_sql` (e.g. "\"price\" DESC NULLS LAST, \"id\""); ties keep their order.
DataFrame::Ptr sort_rows(const DataFrame::Ptr &df, const QString &order_by_sql, const QVariantList &params = {},
                         const SqlOptions &options = {});
// The rows whose positions the query returns in its first column, in that order. The query
// reads the table "df", which shows DataFrame::ROW_POSITION_COLUMN.
DataFrame::Ptr select_rows(const DataFrame::Ptr &df, const QString &positions_sql, const QVariantList &params = {},
                           const SqlOptions &options = {});

// One key of a sort: a column and its direction. Missing values come last either way.
struct SortKey
{
    QString column;
    bool ascending = true;
};

// The rows ordered by the keys, sorted in memory on every engine thread; ties keep their order.
// Throws ZLVError naming a column that does not exist, or when cancelled.
DataFrame::Ptr sort_rows(const DataFrame::Ptr &df, const std::vector<SortKey> &keys, const SqlOptions &options = {});

// What a group-by computes per group. Missing values are left out; a sum or product of none is
// 0 or 1, the other methods give a missing value. Sums of whole numbers and booleans are whole.
enum class GroupMethod : quint8 { Sum, Mean, Median, Min, Max, Count, Std, Var, Prod, Skew, Mad };

// One column of a group-by's result: a method over a column of the frame.
struct GroupSummary
{
    QString column;
    GroupMethod method = GroupMethod::Count;
    QString name;
};

// One row per distinct combination of the key columns' values (a missing value is a key of
// its own), ordered by the keys, missing last: the keys, then the summaries in the given order.
// Simple summaries by integer, date, boolean or text keys are computed in memory on every
// engine thread, the others in SQL. Throws ZLVError naming a column that does not exist, when
// a sum of whole numbers does not fit 64 bits, or when cancelled.
DataFrame::Ptr group_rows(const DataFrame::Ptr &df, const QStringList &keys, const std::vector<GroupSummary> &summaries,
                          const SqlOptions &options = {});

// A name quoted as a SQL identifier: "a ""b""".
QString sql_identifier(const QString &name);
// A value as a SQL literal: 'it''s', 12, 1.5::DOUBLE, TRUE, NULL, TIMESTAMP '2024-01-02 03:04:05'.
QString sql_literal(const QVariant &value);
// The DuckDB type name a dtype is scanned as (BIGINT, DOUBLE, VARCHAR, TIMESTAMP, ...).
QString sql_type_name(DType type);
