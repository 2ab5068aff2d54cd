/*
 * Runs SQL in an in-process DuckDB database held in memory and moves tables both ways between it
 * and DataFrame. Going in, FrameViews files a frame under a number in a mutex-guarded registry and
 * makes a temporary view over a table function that looks the number up and copies vectors out of
 * the frame. Coming out, prepare_native casts columns to types a frame holds, execute_prepared
 * runs the statement and Materializer copies its chunks; duck_materialize_placed instead has
 * DuckDB's threads write rows into presized columns. The row functions near the end ask SQL only
 * for row positions and let the frame take those rows.
 */
#include "duck.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/engine/expr/exprlang.h"
#include "local_file.h"
#include "zelvorantcore/base/os_helper.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>
#include <QUuid>

#include <bit>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#endif

using zlv_detail::ColumnData;

namespace {

// Used both to register the function and by scan_expression to write the calls, so the two cannot
// drift apart.
const char *const SCAN_FUNCTION = "zlv_frame";

// A null pointer becomes a null QString, so callers can pass on what DuckDB returns, such as the
// alias of a type that has none, without testing it first.
QString from_utf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// DuckDB's error text without the native stack trace some of its errors carry: the reason is
// the user's to read, the trace is the engine's.
QString duck_error_text(const char *text)
{
    QString error = from_utf8(text);
    // The marker counts only at the start of the text or of a line, so a message that quotes the
    // words mid-line is kept whole.
    const qsizetype trace = error.indexOf(QLatin1String("Stack Trace:"));
    if (trace >= 0 && (trace == 0 || error.at(trace - 1) == QLatin1Char('\n')))
        error.truncate(trace);
    // Cutting the trace leaves the line breaks that stood before it: "Bad value\n\nStack Trace:
    // ..." has to end up as "Bad value".
    while (error.endsWith(QLatin1Char('\n')))
        error.chop(1);
    return error;
}

} // namespace

// The name is DuckDB's own allocation and is released once its text has been copied; the
// const_cast is there because duckdb_free takes a non-const pointer. Columns count from 0.
QString prepared_column_name(const DuckPrepared &stmt, idx_t column)
{
    const char *name = duckdb_prepared_statement_column_name(stmt.get(), column);
    const QString out = from_utf8(name);
    duckdb_free(const_cast<char *>(name));
    return out;
}

// Describes the result without running the statement, since preparing it has already fixed the
// names and types.
std::vector<DuckResultColumn> prepared_columns(const DuckPrepared &stmt)
{
    std::vector<DuckResultColumn> out;
    const idx_t n = duckdb_prepared_statement_column_count(stmt.get());
    for (idx_t c = 0; c < n; ++c) {
        DuckResultColumn column{prepared_column_name(stmt, c), duckdb_prepared_statement_column_type(stmt.get(), c), {}};
        // The plain type id cannot tell JSON from other text, nor give a decimal's precision. The
        // logical type carries both, and it has to be destroyed after use.
        duckdb_logical_type type = duckdb_prepared_statement_column_logical_type(stmt.get(), c);
        if (type) {
            char *alias = duckdb_logical_type_get_alias(type);
            column.alias = from_utf8(alias);
            if (alias)
                duckdb_free(alias);
            if (column.type == DUCKDB_TYPE_DECIMAL)
                column.decimal_width = duckdb_decimal_width(type);
            duckdb_destroy_logical_type(&type);
        }
        out.push_back(std::move(column));
    }
    return out;
}

namespace {

// Validity is one bit a row in 64-bit words, where a set bit means present; a null mask means that
// all rows are present. Row 70 is bit 6 of word 1 (70 >> 6 = 1, 70 & 63 = 6).
inline bool row_valid(const uint64_t *validity, idx_t row)
{
    return !validity || (validity[row >> 6] & (uint64_t(1) << (row & 63)));
}

// Needs a mask that exists. Callers first run duckdb_vector_ensure_validity_writable and then
// fetch the pointer, because a vector without nulls may have no mask.
inline void set_row_invalid(uint64_t *validity, idx_t row)
{
    validity[row >> 6] &= ~(uint64_t(1) << (row & 63));
}

// Names the vector layout that each frame type is copied into, so scan_column has to write the
// width chosen here. DateTime fits TIMESTAMP because both are 64-bit counts of microseconds.
duckdb_type scan_type(DType type)
{
    switch (type) {
    case DType::Bool:
        return DUCKDB_TYPE_BOOLEAN;
    case DType::Int8:
        return DUCKDB_TYPE_TINYINT;
    case DType::Int16:
        return DUCKDB_TYPE_SMALLINT;
    case DType::Int32:
        return DUCKDB_TYPE_INTEGER;
    case DType::Int64:
        return DUCKDB_TYPE_BIGINT;
    case DType::UInt8:
        return DUCKDB_TYPE_UTINYINT;
    case DType::UInt16:
        return DUCKDB_TYPE_USMALLINT;
    case DType::UInt32:
        return DUCKDB_TYPE_UINTEGER;
    case DType::UInt64:
        return DUCKDB_TYPE_UBIGINT;
    case DType::Float32:
        return DUCKDB_TYPE_FLOAT;
    case DType::Float64:
        return DUCKDB_TYPE_DOUBLE;
    case DType::DateTime:
        return DUCKDB_TYPE_TIMESTAMP;
    case DType::Object:
        return DUCKDB_TYPE_VARCHAR;
    }
    // Serves a value that none of the cases names, and gives every path a return.
    return DUCKDB_TYPE_VARCHAR;
}

// The frame type of a result column the materialiser reads natively, or none.
std::optional<DType> native_dtype(duckdb_type type)
{
    // Text aside, each type listed has the same value layout in a DuckDB vector as in a frame
    // column, because copy_rows and sink_rows copy the raw bytes. A type without that property
    // must not be added here.
    switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
        return DType::Bool;
    case DUCKDB_TYPE_TINYINT:
        return DType::Int8;
    case DUCKDB_TYPE_SMALLINT:
        return DType::Int16;
    case DUCKDB_TYPE_INTEGER:
        return DType::Int32;
    case DUCKDB_TYPE_BIGINT:
        return DType::Int64;
    case DUCKDB_TYPE_UTINYINT:
        return DType::UInt8;
    case DUCKDB_TYPE_USMALLINT:
        return DType::UInt16;
    case DUCKDB_TYPE_UINTEGER:
        return DType::UInt32;
    case DUCKDB_TYPE_UBIGINT:
        return DType::UInt64;
    case DUCKDB_TYPE_FLOAT:
        return DType::Float32;
    case DUCKDB_TYPE_DOUBLE:
        return DType::Float64;
    case DUCKDB_TYPE_TIMESTAMP:
        return DType::DateTime;
    case DUCKDB_TYPE_VARCHAR:
        return DType::Object;
    default:
        // No value tells prepare_native to wrap the column in a cast.
        return std::nullopt;
    }
}

// What a column of another type is cast to before it is read.
const char *cast_target(duckdb_type type)
{
    // prepare_native deals with HUGEINT, UHUGEINT, nanosecond timestamps and decimals of more than
    // 15 digits before it asks here, so of the DOUBLE group just the shorter decimals arrive.
    switch (type) {
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
        return "DOUBLE";
    // A DATE becomes midnight of its day. TIMESTAMP_TZ is converted in the session's time zone,
    // which the DuckConnection constructor sets to UTC.
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
        return "TIMESTAMP";
    // The type of a column made of a bare NULL; it becomes a text column of missing values.
    case DUCKDB_TYPE_SQLNULL:
        return "VARCHAR";
    default:
        return "VARCHAR";
    }
}

// Values of these types reach the frame as text: prepare_native casts them to VARCHAR and notes
// the column, so that it can be flagged as nested.
bool is_nested_type(duckdb_type type)
{
    switch (type) {
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_UNION:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Frames registered for scanning

struct RegisteredFrame
{
    // The registry entry and each ScanBind made from it hold their own copy of this pointer, so
    // unregistering the number does not take the frame away from a scan that is already bound.
    DataFrame::Ptr df;
    // Asks for an extra BIGINT column after the data columns with each row's label;
    // with_row_position does the same for the row's index in the frame.
    bool with_row_label = false;
    bool with_row_position = false;
    // True holds the scan to one thread, so rows come out in frame order. False lets them arrive
    // in any order.
    bool ordered = true;
};

// SQL text can carry a number but not a pointer, so a scan names its frame by a key into this map.
// Keys come from a counter and are not handed out again, so an old one finds nothing rather than
// another frame.
struct FrameRegistry
{
    std::mutex mutex;
    std::unordered_map<qint64, RegisteredFrame> frames; // guarded by mutex
    qint64 next = 1;                                    // guarded by mutex
};

// A function-local static is built once, on first use, even when several threads arrive together.
FrameRegistry &frame_registry()
{
    static FrameRegistry registry;
    return registry;
}

// What one bound use of the scan function keeps: its own copy of the registry entry and where the
// extra columns landed. An index left at idx_t(-1) means that the column was not asked for, and it
// matches no real column.
struct ScanBind
{
    RegisteredFrame frame;
    idx_t column_count = 0; // data columns
    idx_t label_index = idx_t(-1);
    idx_t position_index = idx_t(-1);
};

// State of one execution, shared by all the threads that scan for it.
struct ScanInit
{
    // Entry j names the bound column that output vector j must hold. With {4, 0}, vector 0 is
    // filled from column 4 and vector 1 from column 0.
    std::vector<idx_t> projection;
    // The next row to hand out; scanning threads claim one vector's worth at a time.
    std::atomic<qsizetype> next{0};
};

// DuckDB calls this while it binds a statement: it resolves the number to a frame and declares the
// columns. A problem is reported through `info`, since the caller is DuckDB's C interface and not
// code that could catch an exception.
void scan_bind(duckdb_bind_info info)
{
    duckdb_value param = duckdb_bind_get_parameter(info, 0);
    const qint64 handle = duckdb_get_int64(param);
    duckdb_destroy_value(&param);
    RegisteredFrame frame;
    {
        // The lock covers just the lookup. The entry is copied out, so declaring the columns does
        // not hold up other threads.
        FrameRegistry &reg = frame_registry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.frames.find(handle);
        if (it == reg.frames.end()) {
            duckdb_bind_set_error(info, "The table is no longer available.");
            return;
        }
        frame = it->second;
    }
    // Freed by the deleter that goes with it into duckdb_bind_set_bind_data below.
    auto *bind = new ScanBind{frame, idx_t(frame.df->column_count())};
    for (const Column &c : frame.df->columns()) {
        duckdb_logical_type type = duckdb_create_logical_type(scan_type(c.dtype()));
        duckdb_bind_add_result_column(info, c.name().toUtf8().constData(), type);
        duckdb_destroy_logical_type(&type);
    }
    // The extra columns follow the data columns, label before position. With 3 data columns and
    // both wanted, label_index is 3 and position_index is 4; with just the position wanted,
    // position_index is 3.
    idx_t next = bind->column_count;
    for (const auto &[wanted, name, index] : {std::tuple{frame.with_row_label, DataFrame::ROW_LABEL_COLUMN, &bind->label_index},
                                              std::tuple{frame.with_row_position, DataFrame::ROW_POSITION_COLUMN, &bind->position_index}}) {
        if (!wanted)
            continue;
        duckdb_logical_type type = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        duckdb_bind_add_result_column(info, name, type);
        duckdb_destroy_logical_type(&type);
        *index = next++;
    }
    // The last argument says that the count is exact and not an estimate, which the planner may
    // use when it orders joins.
    duckdb_bind_set_cardinality(info, idx_t(frame.df->row_count()), true);
    duckdb_bind_set_bind_data(info, bind, [](void *p) { delete static_cast<ScanBind *>(p); });
}

void scan_init(duckdb_init_info info)
{
    auto *init = new ScanInit;
    // With projection pushdown this counts the columns the query reads, not all those declared in
    // scan_bind; the others are not copied at all.
    const idx_t n = duckdb_init_get_column_count(info);
    for (idx_t i = 0; i < n; ++i)
        init->projection.push_back(duckdb_init_get_column_index(info, i));
    // One thread keeps the frame's row order, which queries without ORDER BY rely on; a table
    // registered as unordered is scanned on every engine thread.
    const auto *bind = static_cast<const ScanBind *>(duckdb_init_get_bind_data(info));
    duckdb_init_set_max_threads(info, bind->frame.ordered ? 1 : idx_t(zlv_detail::engine_threads()));
    duckdb_init_set_init_data(info, init, [](void *p) { delete static_cast<ScanInit *>(p); });
}

// Copies n values from frame row `pos` on in one block, then marks the nulls bit by bit. T must
// have the width of the vector's element type, because memcpy checks nothing.
template <typename T>
void scan_fixed(duckdb_vector vec, const Column &col, qsizetype pos, idx_t n)
{
    std::memcpy(duckdb_vector_get_data(vec), col.values<T>() + pos, n * sizeof(T));
    // An empty store means that no value is missing, so the loop is skipped and no mask has to be
    // made.
    if (!col.data()->valid.empty()) {
        duckdb_vector_ensure_validity_writable(vec);
        uint64_t *validity = duckdb_vector_get_validity(vec);
        for (idx_t i = 0; i < n; ++i) {
            if (col.is_null(pos + qsizetype(i)))
                set_row_invalid(validity, i);
        }
    }
}

template <typename T>
void scan_float(duckdb_vector vec, const Column &col, qsizetype pos, idx_t n)
{
    const T *src = col.values<T>() + pos;
    std::memcpy(duckdb_vector_get_data(vec), src, n * sizeof(T));
    uint64_t *validity = nullptr;
    // NaN is the frame's missing value; in SQL it becomes NULL, so IS NULL and count() agree.
    for (idx_t i = 0; i < n; ++i) {
        if (std::isnan(src[i])) {
            // The mask is made at the first NaN; a batch without one needs none.
            if (!validity) {
                duckdb_vector_ensure_validity_writable(vec);
                validity = duckdb_vector_get_validity(vec);
            }
            set_row_invalid(validity, i);
        }
    }
}

// Fills the first n rows of a vector from frame rows `pos` to `pos + n - 1`. Bool shares the
// one-byte path with UInt8, and DateTime the eight-byte path with Int64, since just the width
// matters for the copy.
void scan_column(duckdb_vector vec, const Column &col, qsizetype pos, idx_t n)
{
    switch (col.dtype()) {
    case DType::Bool:
    case DType::UInt8:
        scan_fixed<quint8>(vec, col, pos, n);
        break;
    case DType::Int8:
        scan_fixed<qint8>(vec, col, pos, n);
        break;
    case DType::Int16:
        scan_fixed<qint16>(vec, col, pos, n);
        break;
    case DType::Int32:
        scan_fixed<qint32>(vec, col, pos, n);
        break;
    case DType::Int64:
    case DType::DateTime:
        scan_fixed<qint64>(vec, col, pos, n);
        break;
    case DType::UInt16:
        scan_fixed<quint16>(vec, col, pos, n);
        break;
    case DType::UInt32:
        scan_fixed<quint32>(vec, col, pos, n);
        break;
    case DType::UInt64:
        scan_fixed<quint64>(vec, col, pos, n);
        break;
    case DType::Float32:
        scan_float<float>(vec, col, pos, n);
        break;
    case DType::Float64:
        scan_float<double>(vec, col, pos, n);
        break;
    case DType::Object: {
        uint64_t *validity = nullptr;
        // A DuckDB string entry is 16 bytes: a length, then either up to 12 bytes of text in place
        // or a short prefix and a pointer.
        auto *out = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vec));
        for (idx_t i = 0; i < n; ++i) {
            const qsizetype r = pos + qsizetype(i);
            if (col.is_null(r)) {
                if (!validity) {
                    duckdb_vector_ensure_validity_writable(vec);
                    validity = duckdb_vector_get_validity(vec);
                }
                set_row_invalid(validity, i);
                continue;
            }
            const std::string_view sv = col.string_view(r);
            // Short texts are written in place, as DuckDB keeps them; longer ones it copies.
            if (sv.size() <= sizeof out[i].value.inlined.inlined) {
                // Zeroing comes first because DuckDB compares short strings over the whole entry;
                // bytes left behind the text would make equal texts differ. "ab" is stored as
                // length 2, the two letters and ten zero bytes.
                std::memset(&out[i], 0, sizeof out[i]);
                out[i].value.inlined.length = uint32_t(sv.size());
                // An empty text is a value and not a null. The test keeps memcpy from being given
                // the null pointer that an empty view may hold.
                if (!sv.empty())
                    std::memcpy(out[i].value.inlined.inlined, sv.data(), sv.size());
            } else {
                duckdb_vector_assign_string_element_len(vec, i, sv.data(), sv.size());
            }
        }
        break;
    }
    }
}

// DuckDB calls this over and over, from several threads if the frame is unordered, until a call
// answers with a chunk of size 0.
void scan_function(duckdb_function_info info, duckdb_data_chunk output)
{
    auto *bind = static_cast<ScanBind *>(duckdb_function_get_bind_data(info));
    auto *init = static_cast<ScanInit *>(duckdb_function_get_init_data(info));
    const DataFrame &df = *bind->frame.df;
    const qsizetype step = qsizetype(duckdb_vector_size());
    // fetch_add gives each caller a range of its own without a lock. With vectors of 2048 rows and
    // a frame of 5000, calls get 0, 2048 and 4096, the third yields 904 rows, and the fourth, at
    // 6144, ends the scan.
    const qsizetype position = init->next.fetch_add(step);
    const qsizetype remaining = df.row_count() - position;
    // The counter runs on past the end as threads make their last calls, so the difference can be
    // negative and not just zero.
    if (remaining <= 0) {
        duckdb_data_chunk_set_size(output, 0);
        return;
    }
    const idx_t n = idx_t(std::min(remaining, step));
    for (idx_t j = 0; j < init->projection.size(); ++j) {
        const idx_t source = init->projection[j];
        duckdb_vector vec = duckdb_data_chunk_get_vector(output, j);
        if (source < bind->column_count) {
            scan_column(vec, df.column(int(source)), position, n);
        } else if (source == bind->label_index) {
            // Labels and positions are computed here and are not stored columns; every row has
            // one, so their validity is left alone.
            auto *out = static_cast<int64_t *>(duckdb_vector_get_data(vec));
            for (idx_t i = 0; i < n; ++i)
                out[i] = df.row_label(position + qsizetype(i));
        } else if (source == bind->position_index) {
            auto *out = static_cast<int64_t *>(duckdb_vector_get_data(vec));
            for (idx_t i = 0; i < n; ++i)
                out[i] = int64_t(position) + int64_t(i);
        }
    }
    duckdb_data_chunk_set_size(output, n);
}

void register_scan_function(duckdb_connection con)
{
    duckdb_table_function fn = duckdb_create_table_function();
    duckdb_table_function_set_name(fn, SCAN_FUNCTION);
    duckdb_logical_type handle_type = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_table_function_add_parameter(fn, handle_type);
    duckdb_destroy_logical_type(&handle_type);
    duckdb_table_function_set_bind(fn, scan_bind);
    duckdb_table_function_set_init(fn, scan_init);
    duckdb_table_function_set_function(fn, scan_function);
    // Without this, scan_init would be given all the columns and each query would copy the full
    // width of the frame.
    duckdb_table_function_supports_projection_pushdown(fn, true);
    // The state is kept so that `fn` can be destroyed before a failure is thrown.
    const duckdb_state state = duckdb_register_table_function(con, fn);
    duckdb_destroy_table_function(&fn);
    if (state != DuckDBSuccess)
        throw ZLVError(QStringLiteral("The data engine could not be set up (table scan)."));
}

// ---------------------------------------------------------------------------------------------
// Frames filled by the engine's own threads (duck_materialize_placed)

const char *const SINK_FUNCTION = "zlv_place_rows";

// A frame's columns, sized beforehand, that the sink function writes rows into. Each thread
// keeps its texts and its missing rows apart; they are handed to the columns when all is done.
struct Sink
{
    // One thread's own store, indexed as `columns` is. Adding texts or null rows to a shared store
    // would need a lock for each value; here the thread works alone.
    struct Part
    {
        std::vector<ColumnData> texts;
        std::vector<std::vector<qsizetype>> nulls;
    };
    // These point into a builder that outlives the query. Threads write fixed values and text
    // references straight into them without a lock, which holds as long as no two rows name the
    // same place.
    std::vector<ColumnData *> columns;
    std::vector<DType> dtypes;
    // Valid places run from 0 to rows - 1.
    qsizetype rows = 0;
    std::mutex mutex;
    std::unordered_map<std::thread::id, std::unique_ptr<Part>> parts; // guarded by mutex

    // Gives the calling thread its Part, made on its first call. The lock covers only the map; the
    // reference stays good after it is released, because the Part sits behind a unique_ptr and
    // does not move when the map grows.
    Part &part()
    {
        std::lock_guard lock(mutex);
        std::unique_ptr<Part> &p = parts[std::this_thread::get_id()];
        if (!p) {
            p = std::make_unique<Part>();
            p->texts.resize(columns.size());
            p->nulls.resize(columns.size());
        }
        return *p;
    }
};

// Works as FrameRegistry does but holds bare pointers, so a Sink has to outlive its entry.
// SinkRegistration ties that entry to a scope.
struct SinkRegistry
{
    std::mutex mutex;
    std::unordered_map<qint64, Sink *> sinks; // guarded by mutex
    qint64 next = 1;                          // guarded by mutex
};

SinkRegistry &sink_registry()
{
    static SinkRegistry registry;
    return registry;
}

// Declare it after the Sink it names: it is then destroyed first, and the number stops resolving
// before the Sink goes. Copying is off, since the copy's destructor would remove an entry still in
// use.
struct SinkRegistration
{
    explicit SinkRegistration(Sink *sink)
    {
        SinkRegistry &reg = sink_registry();
        std::lock_guard lock(reg.mutex);
        handle = reg.next++;
        reg.sinks[handle] = sink;
    }
    ~SinkRegistration()
    {
        SinkRegistry &reg = sink_registry();
        std::lock_guard lock(reg.mutex);
        reg.sinks.erase(handle);
    }
    SinkRegistration(const SinkRegistration &) = delete;
    SinkRegistration &operator=(const SinkRegistration &) = delete;
    qint64 handle = 0;
};

// zlv_place_rows(sink, place, value ...): writes each row's values into the sink's frame at its
// place and gives 1 per row, so the sum of its results counts the rows written.
void sink_rows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    auto *written = static_cast<int64_t *>(duckdb_vector_get_data(output));
    for (idx_t i = 0; i < n; ++i)
        written[i] = 1;
    // Without rows there is no element 0 to read the sink's number from.
    if (n == 0)
        return;
    // The number is a literal in the query, the same in each row, so the first one is enough.
    const int64_t handle = static_cast<const int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0)))[0];
    Sink *sink = nullptr;
    {
        SinkRegistry &reg = sink_registry();
        std::lock_guard lock(reg.mutex);
        const auto it = reg.sinks.find(handle);
        if (it != reg.sinks.end())
            sink = it->second;
    }
    // The sink and the place come before the values, hence the 2. With another count, values would
    // be read for the wrong column or past the last argument.
    if (!sink || duckdb_data_chunk_get_column_count(input) != sink->columns.size() + 2) {
        duckdb_scalar_function_set_error(info, "The frame being filled is no longer there.");
        return;
    }
    duckdb_vector place_vec = duckdb_data_chunk_get_vector(input, 1);
    const auto *place = static_cast<const int64_t *>(duckdb_vector_get_data(place_vec));
    const uint64_t *place_valid = duckdb_vector_get_validity(place_vec);
    // This pass checks the places of the whole chunk before any of its values is written, and
    // notes whether they run on without a gap: 7, 8, 9 do, while 7, 9, 8 do not.
    bool contiguous = true;
    for (idx_t i = 0; i < n; ++i) {
        if (!row_valid(place_valid, i) || place[i] < 0 || place[i] >= sink->rows) {
            duckdb_scalar_function_set_error(info, "A row has no place in the frame being filled.");
            return;
        }
        contiguous = contiguous && place[i] == place[0] + int64_t(i);
    }
    // Allocating can throw, and an exception must not travel through DuckDB's C interface, so it
    // is turned into an error of the query.
    try {
        Sink::Part &part = sink->part();
        for (size_t c = 0; c < sink->columns.size(); ++c) {
            duckdb_vector vec = duckdb_data_chunk_get_vector(input, idx_t(c) + 2);
            const void *data = duckdb_vector_get_data(vec);
            const uint64_t *validity = duckdb_vector_get_validity(vec);
            ColumnData &col = *sink->columns[c];
            std::vector<qsizetype> &nulls = part.nulls[c];
            if (sink->dtypes[c] == DType::Object) {
                const auto *strings = static_cast<const duckdb_string_t *>(data);
                ColumnData &texts = part.texts[c];
                quint64 *refs = col.str_ref.data();
                for (idx_t i = 0; i < n; ++i) {
                    if (!row_valid(validity, i)) {
                        // The slot gets a defined value and the row goes on this thread's list.
                        // duck_materialize_placed marks the nulls once the query is over, when
                        // each column has a single thread working on it.
                        refs[place[i]] = 0;
                        nulls.push_back(qsizetype(place[i]));
                        continue;
                    }
                    const duckdb_string_t &s = strings[i];
                    // The length lies at the same offset in both forms of the entry, so it can be
                    // read through `inlined` before the form is known. Up to 12 bytes are in the
                    // entry itself; longer text is behind the pointer.
                    const uint32_t len = s.value.inlined.length;
                    refs[place[i]] = texts.make_text_ref(len <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr, len);
                }
                continue;
            }
            const size_t w = zlv_detail::dtype_width(sink->dtypes[c]);
            char *out = col.fixed.data();
            // Rows that land side by side need one block copy: four 8-byte values from place 100
            // on fill bytes 800 to 831.
            if (contiguous) {
                std::memcpy(out + size_t(place[0]) * w, data, n * w);
            } else {
                // Scattered rows are copied one value at a time. Copying by width serves all the
                // fixed types without a switch.
                for (idx_t i = 0; i < n; ++i)
                    std::memcpy(out + size_t(place[i]) * w, static_cast<const char *>(data) + i * w, w);
            }
            // The bytes under a missing value were copied as well; it is the list that makes the
            // row null later.
            if (validity) {
                for (idx_t i = 0; i < n; ++i) {
                    if (!row_valid(validity, i))
                        nulls.push_back(qsizetype(place[i]));
                }
            }
        }
    } catch (const std::exception &e) {
        duckdb_scalar_function_set_error(info, e.what());
    }
}

// The values are varargs of type ANY, so one function serves frames of any width. sink_rows does
// not check their types: the query built in duck_materialize_placed has to pass them in the order
// and with the types of `dtypes`.
void register_sink_function(duckdb_connection con)
{
    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, SINK_FUNCTION);
    duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_logical_type any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
    duckdb_scalar_function_add_parameter(fn, bigint);
    duckdb_scalar_function_add_parameter(fn, bigint);
    duckdb_scalar_function_set_varargs(fn, any);
    duckdb_scalar_function_set_return_type(fn, bigint);
    duckdb_destroy_logical_type(&bigint);
    duckdb_destroy_logical_type(&any);
    // Missing values are written too, and every call has its effect.
    duckdb_scalar_function_set_special_handling(fn);
    duckdb_scalar_function_set_volatile(fn);
    duckdb_scalar_function_set_function(fn, sink_rows);
    const duckdb_state state = duckdb_register_scalar_function(con, fn);
    duckdb_destroy_scalar_function(&fn);
    if (state != DuckDBSuccess)
        throw ZLVError(QStringLiteral("The data engine could not be set up (row placement)."));
}

// ---------------------------------------------------------------------------------------------
// Exact decimals

const char *const EXACT_DOUBLE_FUNCTION = "zlv_exact_double";

// zlv_exact_double(text): the double nearest to a number's exact text. DuckDB's cast of a
// decimal divides a double by a power of ten, and that of a wide whole number adds two doubles:
// both round twice once the digits pass 2^53.
void exact_double(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    duckdb_vector in = duckdb_data_chunk_get_vector(input, 0);
    const auto *strings = static_cast<const duckdb_string_t *>(duckdb_vector_get_data(in));
    const uint64_t *validity = duckdb_vector_get_validity(in);
    auto *out = static_cast<double *>(duckdb_vector_get_data(output));
    for (idx_t i = 0; i < n; ++i) {
        if (!row_valid(validity, i)) {
            // The mask pointer is fetched after this call and not before, because until then the
            // output may have no mask.
            duckdb_vector_ensure_validity_writable(output);
            duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), i);
            out[i] = 0;
            continue;
        }
        const duckdb_string_t &s = strings[i];
        const uint32_t len = s.value.inlined.length;
        const char *p = len <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr;
        // from_chars rounds correctly, as strtod does, without the locale's decimal point.
        const char *begin = len && *p == '+' ? p + 1 : p;
        // The whole text must be used up: "12.5" passes, while "12.5x" stops early and an empty
        // text has no number, so both end the query with an error, as does a value out of a
        // double's range. from_chars accepts a minus sign but no plus, hence the skip above.
        const auto [end, error] = std::from_chars(begin, p + len, out[i]);
        if (error != std::errc() || end != p + len) {
            duckdb_scalar_function_set_error(info, "A decimal value has no number text.");
            return;
        }
    }
}

// Not marked volatile, unlike the sink function: equal text gives an equal double, so DuckDB may
// fold or reuse calls.
void register_exact_double_function(duckdb_connection con)
{
    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, EXACT_DOUBLE_FUNCTION);
    duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_logical_type dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
    duckdb_scalar_function_add_parameter(fn, varchar);
    duckdb_scalar_function_set_return_type(fn, dbl);
    duckdb_destroy_logical_type(&varchar);
    duckdb_destroy_logical_type(&dbl);
    duckdb_scalar_function_set_function(fn, exact_double);
    const duckdb_state state = duckdb_register_scalar_function(con, fn);
    duckdb_destroy_scalar_function(&fn);
    if (state != DuckDBSuccess)
        throw ZLVError(QStringLiteral("The data engine could not be set up (exact decimals)."));
}

// ---------------------------------------------------------------------------------------------
// Materialising results

struct ChunkHandle
{
    // Takes ownership of one fetched chunk. A null chunk, which marks the end of a result, may be
    // held too. Moving leaves null behind, so a chunk that goes into a container is still
    // destroyed just once.
    explicit ChunkHandle(duckdb_data_chunk c) : chunk(c) {}
    ~ChunkHandle()
    {
        if (chunk)
            duckdb_destroy_data_chunk(&chunk);
    }
    ChunkHandle(ChunkHandle &&o) noexcept : chunk(std::exchange(o.chunk, nullptr)) {}
    ChunkHandle(const ChunkHandle &) = delete;
    duckdb_data_chunk chunk;
};

// How one result column is stored. Its index in Materializer's list is that of the result, while
// builder_col is that of the frame; the two differ after a label column. With labels in result
// column 1 of 3, the others are frame columns 0 and 1.
struct ResultColumn
{
    DType dtype = DType::Object;
    int builder_col = -1; // -1 for the row-label column
};

// Collects the chunks of one result into a frame. The constructor lays out the columns, append
// adds rows in the order it is called, and build ends it; build moves the labels out, so it is to
// be called once.
class Materializer
{
public:
    explicit Materializer(duckdb_result &result)
    {
        const idx_t n = duckdb_column_count(&result);
        for (idx_t c = 0; c < n; ++c) {
            const QString name = from_utf8(duckdb_column_name(&result, c));
            const duckdb_type type = duckdb_column_type(&result, c);
            // Results come here by way of prepare_native, which leaves native types, so the
            // fallback is not expected to be used.
            const DType dtype = native_dtype(type).value_or(DType::Object);
            ResultColumn rc;
            rc.dtype = dtype;
            // An integer column of this name supplies the frame's row labels and does not appear
            // as a column. With any other type it is ordinary data.
            if (name == QLatin1String(DataFrame::ROW_LABEL_COLUMN) && dtype_is_integer(dtype)) {
                _has_labels = true;
                _label_col = c;
            } else {
                rc.builder_col = _builder.add_column(name, dtype);
            }
            _columns.push_back(rc);
        }
    }

    // Takes the frame's column index and not the result's; duck_materialize translates through
    // builder_col.
    void set_nested(int builder_col) { _nested.push_back(builder_col); }

    qsizetype rows() const { return _rows; }


    // Appends rows [start, end) of the chunk; answers the bytes they take in the frame.
    qint64 append(duckdb_data_chunk chunk, idx_t start, idx_t end)
    {
        // This also guards the subtraction below, since idx_t is unsigned and would wrap.
        if (end <= start)
            return 0;
        const idx_t n = end - start;
        auto &impl = _builder.impl();
        qint64 bytes = 0;
        for (idx_t c = 0; c < _columns.size(); ++c) {
            const ResultColumn &rc = _columns[c];
            duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
            if (rc.builder_col < 0) {
                // Labels are widened to 64 bits when stored, so 8 bytes a row are counted whatever
                // the source type is.
                append_labels(rc.dtype, duckdb_vector_get_data(vec), duckdb_vector_get_validity(vec), start, n);
                bytes += qint64(n * sizeof(qint64));
                continue;
            }
            ColumnData &col = *impl.columns[size_t(rc.builder_col)];
            // grow makes room for the rows and answers where they begin. It has run by the time
            // copy_rows takes pointers into the column's storage.
            bytes += copy_rows(col, rc.dtype, vec, start, n, col.grow(qsizetype(n)));
        }
        _rows += qsizetype(n);
        return bytes;
    }

    // Copies n rows of a vector, from its row `start`, to the frame rows from `first` on, which
    // must exist already. Answers the bytes the rows are reckoned to take, which end up with the
    // caller's on_bytes.
    static qint64 copy_rows(ColumnData &col, DType dtype, duckdb_vector vec, idx_t start, idx_t n, qsizetype first)
    {
        const void *data = duckdb_vector_get_data(vec);
        const uint64_t *validity = duckdb_vector_get_validity(vec);
        if (dtype == DType::Object) {
            // A reference and a validity bit a row, and the text the long ones copy.
            qint64 bytes = qint64(n * (sizeof(quint64) + 1));
            const auto *strings = static_cast<const duckdb_string_t *>(data);
            for (idx_t i = 0; i < n; ++i) {
                const idx_t r = start + i;
                if (!row_valid(validity, r)) {
                    col.set_null(first + qsizetype(i));
                    continue;
                }
                const duckdb_string_t &s = strings[r];
                const uint32_t len = s.value.inlined.length;
                const char *p = len <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr;
                col.set_string(first + qsizetype(i), p, len);
                // Up to 7 bytes of text are reckoned as part of the 8-byte reference; a longer
                // text adds its length. "ok" counts 9 bytes and "a longer one" 9 + 12 = 21.
                if (len > 7)
                    bytes += len;
            }
            return bytes;
        }
        const size_t w = zlv_detail::dtype_width(dtype);
        // The two offsets count different things: `start` is a row of the chunk and `first` a row
        // of the frame. One width serves both sides because native_dtype pairs types of equal
        // layout.
        std::memcpy(col.fixed.data() + size_t(first) * w, static_cast<const char *>(data) + start * w, n * w);
        if (validity) {
            for (idx_t i = 0; i < n; ++i) {
                if (!row_valid(validity, start + i))
                    col.set_null(first + qsizetype(i));
            }
        }
        // The extra byte a row stands for validity: 1000 doubles count as 9000 bytes.
        return qint64(n * (w + 1));
    }

    DataFrame::Ptr build()
    {
        auto &impl = _builder.impl();
        // `nested` is set on the columns here, before the builder turns them into a frame.
        for (int c : _nested)
            impl.columns[size_t(c)]->nested = true;
        std::shared_ptr<const RowLabels> labels;
        if (_has_labels)
            labels = std::make_shared<const RowLabels>(std::move(_labels));
        // A result with no column other than labels becomes the empty frame, and the labels are
        // dropped with it.
        if (_builder.column_count() == 0)
            return DataFrame::empty();
        return _builder.build(std::move(labels));
    }

    idx_t column_count() const { return idx_t(_columns.size()); }
    // Gives -1 for the label column, so callers test it before using it as an index.
    int builder_col(idx_t c) const { return _columns[c].builder_col; }

private:
    // T must be the type held in the vector, as the values are read in place. Each label is
    // widened to 64 bits, and a missing one becomes -1.
    template <typename T>
    void copy_labels(const void *data, const uint64_t *validity, idx_t start, idx_t n)
    {
        const T *v = static_cast<const T *>(data);
        for (idx_t i = 0; i < n; ++i)
            _labels.push_back(row_valid(validity, start + i) ? qint64(v[start + i]) : -1);
    }

    // The vector still has the column's own integer width, so the type picks the matching reader.
    // The constructor lets in integer types alone, which leaves Int64 for the default.
    void append_labels(DType type, const void *data, const uint64_t *validity, idx_t start, idx_t n)
    {
        switch (type) {
        case DType::Int8:
            copy_labels<qint8>(data, validity, start, n);
            break;
        case DType::Int16:
            copy_labels<qint16>(data, validity, start, n);
            break;
        case DType::Int32:
            copy_labels<qint32>(data, validity, start, n);
            break;
        case DType::UInt8:
            copy_labels<quint8>(data, validity, start, n);
            break;
        case DType::UInt16:
            copy_labels<quint16>(data, validity, start, n);
            break;
        case DType::UInt32:
            copy_labels<quint32>(data, validity, start, n);
            break;
        case DType::UInt64:
            copy_labels<quint64>(data, validity, start, n);
            break;
        default:
            copy_labels<qint64>(data, validity, start, n);
            break;
        }
    }

    DataFrameBuilder _builder;
    std::vector<ResultColumn> _columns;
    std::vector<int> _nested;
    bool _has_labels = false;
    idx_t _label_col = 0;
    RowLabels _labels;
    qsizetype _rows = 0;
};

// `filled` is set once DuckDB has written the result, even a failed one, because that one owns its
// error text and has to be destroyed as well.
struct ResultHandle
{
    duckdb_result result{};
    bool filled = false;
    ~ResultHandle()
    {
        if (filled)
            duckdb_destroy_result(&result);
    }
};

// Frees the pending result on every way out of execute_prepared, exceptions included. A failed
// start leaves an object too, which holds the error text.
struct PendingHandle
{
    duckdb_pending_result pending = nullptr;
    ~PendingHandle()
    {
        if (pending)
            duckdb_destroy_pending(&pending);
    }
};

// Runs a prepared statement to its result, stopping it when `cancel` is set. A streaming result
// is produced while it is read; otherwise DuckDB materialises it first.
void execute_prepared(DuckConnection &con, DuckPrepared &stmt, bool streaming, const std::atomic_bool *cancel,
                      ResultHandle &result)
{
    // Nothing has been started yet, so there is nothing to interrupt or wait for.
    if (zlv_detail::cancelled(cancel))
        zlv_detail::throw_cancelled();
    PendingHandle pending;
    // The pending form hands control back between tasks, which is what lets the loop below look at
    // `cancel`; a plain execute call would return only at the end.
    const duckdb_state started = streaming ? duckdb_pending_prepared_streaming(stmt.get(), &pending.pending)
                                           : duckdb_pending_prepared(stmt.get(), &pending.pending);
    if (started == DuckDBError)
        throw ZLVError(duck_error_text(duckdb_pending_error(pending.pending)));
    // Makes sure the interrupt goes out once, and marks any error that follows as a result of it.
    bool interrupted = false;
    for (;;) {
        if (!interrupted && zlv_detail::cancelled(cancel)) {
            // The query winds down on DuckDB's threads; wait for that before letting go of it.
            con.interrupt();
            interrupted = true;
        }
        // Runs one task of the query on this thread and returns.
        const duckdb_pending_state state = duckdb_pending_execute_task(pending.pending);
        if (state == DUCKDB_PENDING_RESULT_READY)
            break;
        if (state == DUCKDB_PENDING_ERROR) {
            // An interrupted query ends with an error of its own. The caller asked for the stop,
            // so it is told of a cancellation and not of that error.
            if (interrupted)
                zlv_detail::throw_cancelled();
            throw ZLVError(duck_error_text(duckdb_pending_error(pending.pending)));
        }
        // Other threads hold the remaining work. The short sleep keeps this loop from using up a
        // core while it waits.
        if (state == DUCKDB_PENDING_NO_TASKS_AVAILABLE)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const duckdb_state executed = duckdb_execute_pending(pending.pending, &result.result);
    result.filled = true;
    if (executed == DuckDBError) {
        if (interrupted)
            zlv_detail::throw_cancelled();
        throw ZLVError(duck_error_text(duckdb_result_error(&result.result)));
    }
    // The query can finish before the interrupt takes hold. The caller still wanted it stopped, so
    // the result is dropped.
    if (interrupted)
        zlv_detail::throw_cancelled();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Database and connections

QString engine_scratch_path(const QString &suffix)
{
    // Makes the folder but not the file. The process id in the name ties the file to its owner for
    // remove_stale_engine_files, and the UUID keeps calls within one process apart. The suffix is
    // appended as given, so it needs its own dot.
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    return QDir(CoreDef::TEMP_FOLDER())
        .filePath(QStringLiteral("scratch-%1-%2%3")
                      .arg(QString::number(QCoreApplication::applicationPid()),
                           QUuid::createUuid().toString(QUuid::WithoutBraces), suffix));
}

void remove_stale_engine_files()
{
    // In both patterns the captured digits are the id of the process that made the entry. They
    // mirror the names built in the DuckDatabase constructor and in engine_scratch_path, and have
    // to change with them.
    static const QRegularExpression spill(QStringLiteral("^engine-(\\d+)$"));
    static const QRegularExpression scratch(QStringLiteral("^scratch-(\\d+)-.+$"));
    OSHelper::remove_stale_temp_entries(CoreDef::TEMP_FOLDER(), spill);
    OSHelper::remove_stale_temp_entries(CoreDef::TEMP_FOLDER(), scratch);
}

// One database serves the whole process and opens on the first call, so that call can throw. A
// static whose constructor threw counts as not built, and the next call tries again.
DuckDatabase &DuckDatabase::instance()
{
    static DuckDatabase db;
    return db;
}

namespace {

// The engine's allocator gives each new thread an arena, made when the thread first allocates:
// under a limit of address space (ulimit -v) that the room left may not hold, and then the
// engine crashes rather than fail. Made while the engine starts, they are there for good.
void make_engine_arenas_ahead()
{
#ifdef Q_OS_LINUX
    rlimit limit{};
    // Without a limit on address space there is no shortage to prepare for.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    using Mallctl = int (*)(const char *, void *, size_t *, void *, size_t);
    // The allocator's control function is looked up by name at run time, so the program still
    // links and runs with a DuckDB that does not export it; the step is then skipped.
    const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "duckdb_je_mallctl"));
    if (!mallctl)
        return;
    // `own` remembers this thread's present arena, so that the thread can be put back at the end.
    unsigned count = 0, own = 0;
    size_t size = sizeof count;
    if (mallctl("opt.narenas", &count, &size, nullptr, 0) != 0)
        return;
    // mallctl both reads and writes the size, so it is set anew before each query.
    size = sizeof own;
    if (mallctl("thread.arena", &own, &size, nullptr, 0) != 0)
        return;
    // Moving this thread to an arena makes it.
    for (unsigned index = 0; index < count; ++index) {
        // Stops at the first arena that cannot be made; those made so far stay.
        if (mallctl("thread.arena", nullptr, nullptr, &index, sizeof index) != 0)
            break;
    }
    // Without this the thread would go on allocating from the last arena it visited.
    mallctl("thread.arena", nullptr, nullptr, &own, sizeof own);
#endif
}

} // namespace

// The order matters: the arenas come before DuckDB starts its threads, the settings before the
// database opens, and the functions before another connection can run SQL that calls them.
DuckDatabase::DuckDatabase()
{
    make_engine_arenas_ahead();
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) {
        duckdb_destroy_config(&config);
        throw ZLVError(QStringLiteral("The data engine could not be started."));
    }
    remove_stale_engine_files();
    const QString spill = QDir(CoreDef::TEMP_FOLDER())
                              .filePath(QStringLiteral("engine-%1").arg(QCoreApplication::applicationPid()));
    QDir().mkpath(spill);
    // Remembered for the destructor, which deletes the folder.
    _spill_folder = spill;
    const QByteArray spill_utf8 = QDir::toNativeSeparators(spill).toUtf8();
    const QByteArray threads = QByteArray::number(zlv_detail::engine_threads());
    duckdb_set_config(config, "temp_directory", spill_utf8.constData());
    duckdb_set_config(config, "threads", threads.constData());
    // Everything the engine needs is built in; it must never fetch code.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    duckdb_set_config(config, "allow_community_extensions", "false");
    char *error = nullptr;
    // A null path opens the database in memory; what does not fit there goes to the spill folder
    // set above.
    const duckdb_state state = duckdb_open_ext(nullptr, &_db, config, &error);
    duckdb_destroy_config(&config);
    if (state == DuckDBError) {
        // The text is copied first, because the error string belongs to DuckDB and is freed before
        // the throw.
        const QString text = from_utf8(error);
        duckdb_free(error);
        throw ZLVError(QStringLiteral("The data engine could not be started: %1").arg(text));
    }
    // A connection just for registering. The functions belong to the database and stay when this
    // connection closes.
    duckdb_connection con = nullptr;
    if (duckdb_connect(_db, &con) == DuckDBError)
        throw ZLVError(QStringLiteral("The data engine could not be started."));
    try {
        register_scan_function(con);
        register_sink_function(con);
        register_exact_double_function(con);
    } catch (...) {
        // The raw handle has no owner that would close it when an exception passes.
        duckdb_disconnect(&con);
        throw;
    }
    duckdb_disconnect(&con);
}

// Restricts the engine to the given folders and the temp folder, where scratch and spill files
// live. The settings are global, so they hold for all connections, and external access cannot be
// turned on again while the database is open.
void limit_engine_file_access(const QStringList &folders)
{
    // A folder is named as given and as its links resolve: the engine compares the text.
    QStringList allowed;
    for (const QString &folder : folders + QStringList{CoreDef::TEMP_FOLDER()}) {
        for (const QString &form : {QDir::cleanPath(QDir(folder).absolutePath()), QDir(folder).canonicalPath()}) {
            // canonicalPath is empty for a folder that does not exist, which is then listed by its
            // plain path alone; where both forms agree, one entry is enough. The closing slash
            // matters for compared text: "/data" begins "/database" as well, "/data/" does not.
            if (!form.isEmpty() && !allowed.contains(form + QLatin1Char('/')))
                allowed << form + QLatin1Char('/');
        }
    }
    QStringList literals;
    // sql_literal doubles any quote in a path, so each folder stays one string in the list.
    for (const QString &folder : std::as_const(allowed))
        literals << sql_literal(folder);
    DuckConnection con;
    // The folders first: once external access is off, they can no longer be set.
    con.execute(QStringLiteral("SET GLOBAL allowed_directories = [%1]").arg(literals.join(QStringLiteral(", "))));
    con.execute(QStringLiteral("SET GLOBAL enable_external_access = false"));
}

DuckDatabase::~DuckDatabase()
{
    // Closing comes first, so that DuckDB lets go of its spill files before their folder is
    // deleted.
    duckdb_close(&_db);
    // The spill folder belongs to this process alone.
    QDir(_spill_folder).removeRecursively();
}

// The first connection of the process also opens the database through instance(), so errors from
// starting the engine can surface here.
DuckConnection::DuckConnection()
{
    if (duckdb_connect(DuckDatabase::instance().handle(), &_con) == DuckDBError)
        throw ZLVError(QStringLiteral("Could not connect to the data engine."));
    // Time zones are shown in UTC; a failure only leaves the machine's zone in place. Results
    // are read as streams: a larger buffer lets DuckDB's threads run ahead of the reader instead
    // of waiting for it chunk by chunk.
    for (const char *setting : {"SET TimeZone = 'UTC'", "SET streaming_buffer_size = '64MB'"}) {
        // The result is destroyed whether or not the setting was accepted, since a failed one
        // holds an error text.
        duckdb_result r;
        duckdb_query(_con, setting, &r);
        duckdb_destroy_result(&r);
    }
}

DuckConnection::~DuckConnection()
{
    if (_con)
        duckdb_disconnect(&_con);
}

// Leaves the source without a connection, so its destructor does nothing.
DuckConnection::DuckConnection(DuckConnection &&other) noexcept : _con(std::exchange(other._con, nullptr)) {}

// For statements whose rows are not wanted. The error text lives in the result, so it is copied
// before the result is destroyed and thrown after that.
void DuckConnection::execute(const QString &sql)
{
    duckdb_result r;
    const duckdb_state state = duckdb_query(_con, sql.toUtf8().constData(), &r);
    const QString error = state == DuckDBError ? duck_error_text(duckdb_result_error(&r)) : QString();
    duckdb_destroy_result(&r);
    if (state == DuckDBError)
        throw ZLVError(error);
}

// Asks DuckDB to stop what runs on this connection. The statement then ends with an error, and
// whoever runs it still has to wait for that, as execute_prepared and for_each_chunk do.
void DuckConnection::interrupt()
{
    if (_con)
        duckdb_interrupt(_con);
}

// Throws DuckDB's message when the SQL does not parse or bind. The failed statement still exists
// and holds that message, so it is read first and destroyed here, because a constructor that
// throws gets no destructor call.
DuckPrepared::DuckPrepared(DuckConnection &con, const QString &sql)
{
    const duckdb_state state = duckdb_prepare(con.get(), sql.toUtf8().constData(), &_stmt);
    if (state == DuckDBError) {
        const QString error = duck_error_text(duckdb_prepare_error(_stmt));
        duckdb_destroy_prepare(&_stmt);
        throw ZLVError(error);
    }
}

DuckPrepared::~DuckPrepared()
{
    if (_stmt)
        duckdb_destroy_prepare(&_stmt);
}

idx_t DuckPrepared::parameter_count() const
{
    return duckdb_nparams(_stmt);
}

// Parameters count from 1. The variant's type picks the DuckDB type: integers go as 64-bit values,
// signed or unsigned, and a type with no case of its own goes as its text.
void DuckPrepared::bind(idx_t index, const QVariant &value)
{
    duckdb_state state = DuckDBSuccess;
    // Qt 6 looks at the variant here and not at the value in it, so a null QString is not SQL
    // NULL; it is bound as empty text.
    if (!value.isValid() || value.isNull()) {
        state = duckdb_bind_null(_stmt, index);
    } else {
        switch (value.typeId()) {
        case QMetaType::Bool:
            state = duckdb_bind_boolean(_stmt, index, value.toBool());
            break;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
            state = duckdb_bind_int64(_stmt, index, value.toLongLong());
            break;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            state = duckdb_bind_uint64(_stmt, index, value.toULongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            state = duckdb_bind_double(_stmt, index, value.toDouble());
            break;
        case QMetaType::QDateTime:
            state = duckdb_bind_timestamp(_stmt, index, duckdb_timestamp{datetime_to_micros(value.toDateTime())});
            break;
        case QMetaType::QDate: {
            // DuckDB counts days from 1970-01-01. Midnight in UTC makes the seconds a whole
            // multiple of 86400, so the division is exact before 1970 too: 1970-01-03 gives 172800
            // / 86400 = 2, and 1969-12-31 gives -1.
            const QDateTime dt(value.toDate(), QTime(0, 0), QTimeZone::utc());
            state = duckdb_bind_date(_stmt, index, duckdb_date{int32_t(dt.toSecsSinceEpoch() / 86400)});
            break;
        }
        default: {
            const QByteArray utf8 = value.toString().toUtf8();
            // The length is passed along, so text with a zero byte in it is not cut short.
            state = duckdb_bind_varchar_length(_stmt, index, utf8.constData(), idx_t(utf8.size()));
            break;
        }
        }
    }
    if (state == DuckDBError)
        throw ZLVError(QStringLiteral("Could not use the value for parameter %1: %2")
                           .arg(index)
                           .arg(duck_error_text(duckdb_prepare_error(_stmt))));
}

// The count is checked before anything is bound, so a missing or extra value is told as such and
// does not surface later as an error about a single parameter.
void DuckPrepared::bind_all(const QVariantList &values)
{
    if (idx_t(values.size()) != parameter_count())
        throw ZLVError(QStringLiteral("The query expects %1 values but %2 were given.")
                           .arg(parameter_count())
                           .arg(values.size()));
    // List index 0 is parameter 1.
    for (qsizetype i = 0; i < values.size(); ++i)
        bind(idx_t(i + 1), values.at(i));
}

// ---------------------------------------------------------------------------------------------
// Materialising

namespace {

// Prepares the query with columns of types the frame does not hold natively cast in SQL, so the
// readers below only meet a handful of physical layouts. Preparing binds the query (and sniffs
// files), so the statement is prepared a second time only when a cast is needed. `nested_columns`
// gets the result columns that hold nested values as text.
std::unique_ptr<DuckPrepared> prepare_native(DuckConnection &con, const QString &sql, const MaterializeOptions &options,
                                             std::vector<int> &nested_columns, QString *prepared_sql = nullptr)
{
    // Set now and replaced below if the query gets wrapped, so the text matches the returned
    // statement in both cases.
    if (prepared_sql)
        *prepared_sql = sql;
    auto stmt_holder = std::make_unique<DuckPrepared>(con, sql);
    const std::vector<DuckResultColumn> columns = prepared_columns(*stmt_holder);
    QStringList aliases;
    QStringList exprs;
    bool needs_cast = false;
    for (size_t c = 0; c < columns.size(); ++c) {
        const duckdb_type type = columns[c].type;
        // The wrapping query refers to columns by position, as c0, c1 and so on, so duplicate
        // names in the inner query cannot make a reference ambiguous. The outer SELECT puts the
        // real names back.
        const QString alias = QStringLiteral("c%1").arg(c);
        const QString name = sql_identifier(columns[c].name);
        aliases << alias;
        // Text that the caller knows to hold nested values is flagged like a column cast here.
        if (type == DUCKDB_TYPE_VARCHAR && options.nested_columns.contains(columns[c].name))
            nested_columns.push_back(int(c));
        if (columns[c].alias.compare(QLatin1String("JSON"), Qt::CaseInsensitive) == 0 && type == DUCKDB_TYPE_VARCHAR
            && !options.json_text) {
            // A JSON value: its text without the quotes of a JSON string; objects and
            // arrays keep their JSON text.
            needs_cast = true;
            exprs << QStringLiteral("(%1 ->> '$') AS %2").arg(alias, name);
        } else if (native_dtype(type)) {
            // Nothing to convert, but the column has to be listed in case another one forces the
            // wrapping.
            exprs << alias + QStringLiteral(" AS ") + name;
        } else if (type == DUCKDB_TYPE_TIMESTAMP_NS) {
            // Floored to the microsecond: the cast truncates times before 1970 toward it.
            needs_cast = true;
            // A value of -1500 ns is cast to -1 microsecond, which is later than the value, so one
            // microsecond is taken off and gives -2. A value of 1500 ns is cast to 1, which is not
            // later, and stays.
            exprs << QStringLiteral("(CASE WHEN CAST(%1 AS TIMESTAMP) > %1 THEN CAST(%1 AS TIMESTAMP) - INTERVAL 1 "
                                    "MICROSECOND ELSE CAST(%1 AS TIMESTAMP) END) AS %2")
                         .arg(alias, name);
        } else if (type == DUCKDB_TYPE_DECIMAL && columns[c].decimal_width > 15) {
            // Beyond 15 digits the cast can miss the nearest double; the exact text does not.
            // (Up to 15 digits the value and the power of ten are exact doubles: one rounding.)
            needs_cast = true;
            // A DECIMAL(18,3) goes this way, while a DECIMAL(15,2) falls through to the plain cast
            // at the end.
            exprs << duck_exact_double(alias) + QStringLiteral(" AS ") + name;
        } else if (type == DUCKDB_TYPE_HUGEINT || type == DUCKDB_TYPE_UHUGEINT) {
            // These types turn up in plain queries too: DuckDB's sum() over a BIGINT column is a
            // HUGEINT.
            needs_cast = true;
            exprs << duck_exact_double(alias) + QStringLiteral(" AS ") + name;
        } else {
            needs_cast = true;
            if (is_nested_type(type))
                nested_columns.push_back(int(c));
            exprs << QStringLiteral("CAST(%1 AS %2) AS %3").arg(alias, QLatin1String(cast_target(type)), name);
        }
    }
    if (needs_cast) {
        // The line break before the bracket ends a "--" comment on the last line of the inner
        // query, which would otherwise swallow the bracket. All texts go into one arg() call, so a
        // "%1" inside the user's SQL is not taken for a place to fill.
        const QString query = QStringLiteral("SELECT %1 FROM (%2\n) AS __zlv_q(%3)")
                                  .arg(exprs.join(QStringLiteral(", ")), sql, aliases.join(QStringLiteral(", ")));
        // Nothing has been bound to the first statement, so nothing is lost with it; callers bind
        // to the one returned.
        stmt_holder.reset();
        stmt_holder = std::make_unique<DuckPrepared>(con, query);
        if (prepared_sql)
            *prepared_sql = query;
    }
    return stmt_holder;
}

// Reads a streaming result to its end, stopping it when `cancel` is set.
template <typename Fn>
void for_each_chunk(DuckConnection &con, duckdb_result &result, const std::atomic_bool *cancel, Fn &&fn)
{
    // `fn` gets each chunk with its size and answers whether to go on. The flag is looked at once
    // a chunk, so a cancel waits for the chunk in hand and then for the drain.
    for (;;) {
        if (zlv_detail::cancelled(cancel)) {
            con.interrupt();
            // Drain what is in flight so no DuckDB thread still works for this query.
            while (ChunkHandle(duckdb_fetch_chunk(result)).chunk) {
            }
            zlv_detail::throw_cancelled();
        }
        ChunkHandle chunk(duckdb_fetch_chunk(result));
        if (!chunk.chunk) {
            // A null chunk stands for both the end and a failure; the result's error text tells
            // them apart.
            const char *error = duckdb_result_error(&result);
            if (error && *error)
                throw ZLVError(duck_error_text(error));
            return;
        }
        const idx_t size = duckdb_data_chunk_get_size(chunk.chunk);
        if (size == 0)
            return;
        bool more = false;
        // `fn` may move the chunk away to keep it, so `chunk` is not touched after this call.
        try {
            more = fn(chunk, size);
        } catch (...) {
            // A read the caller stopped ends as a cancelled one does.
            con.interrupt();
            while (ChunkHandle(duckdb_fetch_chunk(result)).chunk) {
            }
            throw;
        }
        // The rest of the stream stays unread; the query is let go when the caller's ResultHandle
        // is destroyed.
        if (!more)
            return;
    }
}

} // namespace

DataFrame::Ptr duck_materialize(DuckConnection &con, const QString &sql, const QVariantList &params,
                                const MaterializeOptions &options)
{
    // Values are bound after prepare_native and not before, since it may replace the statement.
    // With last_rows set, max_rows is looked at only for the value 0.
    std::vector<int> nested_columns;
    auto stmt_holder = prepare_native(con, sql, options, nested_columns);
    DuckPrepared &stmt = *stmt_holder;
    stmt.bind_all(params);

    // The result is read as a stream: each chunk is copied into the frame while DuckDB produces
    // the next, so a large result never exists twice in memory, and limits stop the query early.
    ResultHandle result;
    execute_prepared(con, stmt, true, options.cancel, result);

    Materializer out(result.result);
    // Result indexes are turned into frame indexes here, because a label column is not counted in
    // the frame.
    for (int c : nested_columns) {
        if (out.builder_col(idx_t(c)) >= 0)
            out.set_nested(out.builder_col(idx_t(c)));
    }

    const qsizetype max_rows = options.max_rows;
    const qsizetype last_rows = options.last_rows;
    // Holds the newest chunks when the last rows are wanted; kept_rows is the sum of their sizes.
    std::deque<ChunkHandle> kept;
    qsizetype kept_rows = 0;
    // A limit of no rows reads nothing.
    if (max_rows != 0) for_each_chunk(con, result.result, options.cancel, [&](ChunkHandle &chunk, idx_t size) {
        // The front chunk goes as soon as the others hold enough. For last_rows 3000 and chunks of
        // 2048, 2048 and 904 rows, 5000 - 2048 = 2952 is too few, so all three stay. With
        // last_rows 0 each chunk is dropped as it comes.
        if (last_rows >= 0) {
            kept_rows += qsizetype(size);
            kept.push_back(std::move(chunk));
            while (!kept.empty()
                   && kept_rows - qsizetype(duckdb_data_chunk_get_size(kept.front().chunk)) >= last_rows) {
                kept_rows -= qsizetype(duckdb_data_chunk_get_size(kept.front().chunk));
                kept.pop_front();
            }
            // Which rows are last is known only at the end, so the stream is read through.
            return true;
        }
        idx_t end = size;
        // The last chunk is cut to fit: a limit of 3000 takes 2048 rows and then 952.
        if (max_rows >= 0)
            end = idx_t(std::min<qsizetype>(qsizetype(size), max_rows - out.rows()));
        const qint64 bytes = out.append(chunk.chunk, 0, end);
        // Called on this thread after each append. If it throws here, for_each_chunk interrupts
        // and drains the query before it passes the exception on.
        if (options.on_bytes)
            options.on_bytes(bytes);
        return max_rows < 0 || out.rows() < max_rows;
    });
    if (last_rows >= 0) {
        // Rows to leave out at the front: 5000 kept for 3000 wanted skips 2000, so the first chunk
        // gives its last 48. Negative when the result was shorter than asked, and the clamp then
        // starts at row 0.
        qsizetype skip = kept_rows - last_rows;
        for (ChunkHandle &c : kept) {
            const idx_t size = duckdb_data_chunk_get_size(c.chunk);
            const idx_t start = idx_t(std::clamp<qsizetype>(skip, 0, qsizetype(size)));
            skip -= qsizetype(start);
            const qint64 bytes = out.append(c.chunk, start, size);
            if (options.on_bytes)
                options.on_bytes(bytes);
        }
    }
    return out.build();
}

// Builds a frame of `rows` rows from a query whose first column is the integer place of each row;
// the other columns become the frame. DuckDB's threads write the rows themselves, so they need not
// arrive in order, but each place from 0 to rows - 1 must occur once. Answers null, before any row
// is read, when the columns do not suit this.
DataFrame::Ptr duck_materialize_placed(DuckConnection &con, const QString &sql, qsizetype rows,
                                       const MaterializeOptions &options)
{
    std::vector<int> nested_columns;
    QString native;
    // The statement serves just to learn the columns and is dropped at once. Its text, casts
    // included, is kept in `native` and run inside the query below.
    std::vector<DuckResultColumn> columns =
        prepared_columns(*prepare_native(con, sql, options, nested_columns, &native));
    // Needs an integer place and at least one value column.
    if (columns.size() < 2 || !dtype_is_integer(native_dtype(columns.front().type).value_or(DType::Object)))
        return nullptr;
    DataFrameBuilder builder;
    Sink sink;
    sink.rows = rows;
    QStringList aliases{QStringLiteral("__zlv_place")};
    QStringList args{QStringLiteral("CAST(__zlv_place AS BIGINT)")};
    // Result column c is sink column c - 1, because the place itself is not stored.
    for (size_t c = 1; c < columns.size(); ++c) {
        const std::optional<DType> dtype = native_dtype(columns[c].type);
        if (!dtype || columns[c].name == QLatin1String(DataFrame::ROW_LABEL_COLUMN))
            return nullptr;
        builder.add_column(columns[c].name, *dtype);
        sink.dtypes.push_back(*dtype);
        aliases << QStringLiteral("c%1").arg(c);
        args << aliases.back();
    }
    auto &impl = builder.impl();
    for (auto &col : impl.columns) {
        // All columns get their full size before the query starts. The threads write through
        // pointers into this storage, so nothing may grow it until they are done.
        col->grow(rows);
        sink.columns.push_back(col.get());
    }
    const SinkRegistration registration(&sink);
    // The sum makes DuckDB call the function for each row, and its value is the number of rows
    // written. This outer query takes no parameters, so `sql` must not contain any.
    const DataFrame::Ptr written = duck_materialize(
        con,
        QStringLiteral("SELECT CAST(sum(%1(%2, %3)) AS BIGINT) FROM (%4\n) AS __zlv_q(%5)")
            .arg(QLatin1String(SINK_FUNCTION), QString::number(registration.handle), args.join(QStringLiteral(", ")), native,
                 aliases.join(QStringLiteral(", "))),
        {}, options);
    // sum() over no rows is NULL, which is read as 0, so an empty result passes when `rows` is 0.
    // Comparing as doubles is exact up to 2^53 rows.
    if (written->row_count() != 1 || written->column(0).number(0).value_or(0) != double(rows))
        throw ZLVError(QStringLiteral("The data holds another number of rows than it said (%1 instead of %2).")
                           .arg(written->row_count() == 1 ? written->cell_text(0, 0) : QStringLiteral("0"), QString::number(rows)));
    // Texts and missing values were kept per thread; the columns take them over now.
    zlv_detail::parallel_for(int(sink.columns.size()), [&](int c) {
        // Each task has one column to itself, and the query has ended, so the parts can be read
        // without the lock.
        ColumnData &col = *sink.columns[size_t(c)];
        for (auto &[thread, part] : sink.parts) {
            // The references written by sink_rows lead to text held by the thread's part, so the
            // column takes over those blocks before the sink goes out of scope.
            col.adopt_blocks(part->texts[size_t(c)]);
            for (qsizetype r : part->nulls[size_t(c)])
                col.set_null(r);
        }
    });
    for (int c : nested_columns) {
        // Index 0 is the place; the others move down by one.
        if (c > 0)
            impl.columns[size_t(c - 1)]->nested = true;
    }
    return builder.build();
}

// ---------------------------------------------------------------------------------------------
// Frame views

qint64 FrameViews::register_frame(DataFrame::Ptr df, bool with_row_label, bool with_row_position, bool ordered)
{
    // A null frame is filed as the empty one, so a scan finds a frame to look at. The entry stays
    // until unregister_frame is called with the number returned.
    FrameRegistry &reg = frame_registry();
    std::lock_guard lock(reg.mutex);
    const qint64 handle = reg.next++;
    reg.frames.emplace(handle, RegisteredFrame{df ? std::move(df) : DataFrame::empty(), with_row_label,
                                               with_row_position, ordered});
    return handle;
}

void FrameViews::unregister_frame(qint64 handle)
{
    // A number that is not in the map is ignored. Statements bound earlier keep their own pointer
    // to the frame; ones bound later fail with the error from scan_bind.
    FrameRegistry &reg = frame_registry();
    std::lock_guard lock(reg.mutex);
    reg.frames.erase(handle);
}

// Gives text such as zlv_frame(7), to stand after FROM.
QString FrameViews::scan_expression(qint64 handle)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(SCAN_FUNCTION)).arg(handle);
}

// Temporary views belong to one connection, so the same table name can be used in several at once.
// The object keeps a reference to `con`, which has to outlive it.
FrameViews::FrameViews(DuckConnection &con, const std::vector<SqlTable> &tables) : _con(con)
{
    try {
        for (const SqlTable &t : tables) {
            if (t.df && t.df->column_count() == 0)
                throw ZLVError(QStringLiteral("The table \"%1\" has no columns.").arg(t.name));
            const qint64 handle = register_frame(t.df, t.with_row_label, t.with_row_position, t.ordered);
            // Noted before the view is made, so the frame is released even if that statement
            // fails.
            _handles.push_back(handle);
            const QString view = sql_identifier(t.name);
            // With two tables of one name, the later one replaces the earlier.
            con.execute(QStringLiteral("CREATE OR REPLACE TEMP VIEW %1 AS SELECT * FROM %2")
                            .arg(view, scan_expression(handle)));
            _views << view;
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the entries are released
        // here.
        for (qint64 h : _handles)
            unregister_frame(h);
        throw;
    }
}

FrameViews::~FrameViews()
{
    // The views go before the frames they scan. Errors are caught one by one, because a destructor
    // must not throw and the remaining views and frames still have to be released.
    for (const QString &view : std::as_const(_views)) {
        try {
            _con.execute(QStringLiteral("DROP VIEW IF EXISTS %1").arg(view));
        } catch (...) {
            // The connection goes away with its temporary views anyway.
        }
    }
    for (qint64 h : _handles)
        unregister_frame(h);
}

// Cuts the message to its first line and drops the kind of error: "Binder Error: No column x"
// becomes "No column x". Text without such a start is just trimmed.
QString duck_error_summary(const QString &duck_error)
{
    QString first = duck_error.section(QLatin1Char('\n'), 0, 0).trimmed();
    static const QRegularExpression prefix(QStringLiteral("^[A-Za-z ]*Error:\\s*"));
    first.remove(prefix);
    return first;
}

// Gives SQL that turns a value into its text and that text into a double, for types whose direct
// cast can miss the nearest one.
QString duck_exact_double(const QString &value_sql)
{
    return QStringLiteral("%1(CAST(%2 AS VARCHAR))").arg(QLatin1String(EXACT_DOUBLE_FUNCTION), value_sql);
}

QString duck_file_literal(const QString &path)
{
    // DuckDB's file functions take these characters as a pattern, but one in brackets matches just
    // itself: sales[1]?.csv becomes sales[[]1][?].csv. A closing bracket without an opening one
    // has no special meaning and stays.
    QString literal;
    literal.reserve(path.size());
    for (const QChar c : path) {
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('['))
            literal += QLatin1Char('[') + c + QLatin1Char(']');
        else
            literal += c;
    }
    return sql_literal(literal);
}

// ---------------------------------------------------------------------------------------------
// SQL over frames (dataframe.h)

DataFrame::Ptr run_sql(const std::vector<SqlTable> &tables, const QString &sql, const QVariantList &params,
                       const SqlOptions &options)
{
    // The connection is declared first, so the views are dropped before it closes.
    DuckConnection con;
    FrameViews views(con, tables);
    MaterializeOptions mo;
    mo.cancel = options.cancel;
    mo.max_rows = options.max_rows;
    return duck_materialize(con, sql, params, mo);
}

namespace {

// Runs a query over a view named df and gives its first column as row positions, in the order the
// query returns them and without a range check. Pass `ordered` as false only when the scan's order
// cannot affect the outcome, since all engine threads then share the scan.
std::vector<qsizetype> row_positions(const DataFrame::Ptr &df, const QString &positions_sql, const QVariantList &params,
                                     const SqlOptions &options, bool ordered)
{
    if (!df)
        throw ZLVError(QStringLiteral("There is no data to select rows from."));
    DuckConnection con;
    // The view gets the position column but no labels.
    SqlTable table{QStringLiteral("df"), df, false, true};
    table.ordered = ordered;
    FrameViews views(con, {table});
    auto stmt_holder = std::make_unique<DuckPrepared>(con, positions_sql);
    const idx_t columns = duckdb_prepared_statement_column_count(stmt_holder->get());
    // A statement without columns gets INVALID, which has no native type and so ends in the error
    // below.
    const duckdb_type type = columns ? duckdb_prepared_statement_column_type(stmt_holder->get(), 0) : DUCKDB_TYPE_INVALID;
    const auto dtype = native_dtype(type);
    if (!dtype || !dtype_is_integer(*dtype))
        throw ZLVError(QStringLiteral("The row selection did not return row positions."));
    // The loop below reads 64-bit values, so another integer width is cast once in SQL. Further
    // columns get a name because the alias list covers them, but they are not selected.
    if (type != DUCKDB_TYPE_BIGINT) {
        QStringList aliases{QStringLiteral("p")};
        for (idx_t c = 1; c < columns; ++c)
            aliases << QStringLiteral("c%1").arg(c);
        const QString wrapped = QStringLiteral("SELECT CAST(p AS BIGINT) FROM (%1\n) AS __zlv_p(%2)")
                                    .arg(positions_sql, aliases.join(QStringLiteral(", ")));
        stmt_holder.reset();
        stmt_holder = std::make_unique<DuckPrepared>(con, wrapped);
    }
    DuckPrepared &stmt = *stmt_holder;
    stmt.bind_all(params);
    // Positions are small: the result is materialised by DuckDB and read in one pass.
    ResultHandle result;
    execute_prepared(con, stmt, false, options.cancel, result);
    std::vector<qsizetype> rows;
    // The count is known up front because this result is not a stream.
    rows.reserve(size_t(duckdb_row_count(&result.result)));
    for (;;) {
        ChunkHandle chunk(duckdb_fetch_chunk(result.result));
        if (!chunk.chunk)
            break;
        const idx_t n = duckdb_data_chunk_get_size(chunk.chunk);
        if (n == 0)
            break;
        duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.chunk, 0);
        const auto *v = static_cast<const int64_t *>(duckdb_vector_get_data(vec));
        const uint64_t *validity = duckdb_vector_get_validity(vec);
        for (idx_t i = 0; i < n; ++i) {
            if (!row_valid(validity, i))
                throw ZLVError(QStringLiteral("The row selection returned a missing row position."));
            rows.push_back(qsizetype(v[i]));
        }
        // Tested after a whole chunk, so the list can run past the limit and is cut back. A limit
        // of 0 reads one chunk and keeps none of it.
        if (options.max_rows >= 0 && qsizetype(rows.size()) >= options.max_rows) {
            rows.resize(size_t(options.max_rows));
            break;
        }
    }
    return rows;
}

} // namespace

DataFrame::Ptr select_rows(const DataFrame::Ptr &df, const QString &positions_sql, const QVariantList &params,
                           const SqlOptions &options)
{
    // The scan runs on one thread, so a query without ORDER BY gives its positions in the frame's
    // order. Repeats are passed on as they are: 4, 1, 1 names three rows.
    return df->take(row_positions(df, positions_sql, params, options, true));
}

DataFrame::Ptr filter_rows(const DataFrame::Ptr &df, const CompiledExpr &condition, const SqlOptions &options)
{
    // Tries to evaluate the condition on the columns first, without SQL. Where that gives nothing,
    // or there is no tree, the condition's SQL text is run below; a null frame goes that way too
    // and ends in the error from row_positions.
    if (df && condition.tree) {
        if (auto picks = zlv_detail::simple_filter_positions(*df, *condition.tree, options.cancel)) {
            if (options.max_rows >= 0)
                picks->truncate(options.max_rows);
            return zlv_detail::take_picks(*df, *picks);
        }
    }
    return filter_rows(df, condition.sql, {}, options);
}

DataFrame::Ptr filter_rows(const DataFrame::Ptr &df, const QString &where_sql, const QVariantList &params,
                           const SqlOptions &options)
{
    // Every engine thread scans a share of the rows; putting the kept positions back in order
    // is cheaper than scanning on one thread.
    std::vector<qsizetype> rows = row_positions(
        df, QStringLiteral("SELECT %1 FROM df WHERE (%2\n)").arg(QLatin1String(DataFrame::ROW_POSITION_COLUMN), where_sql),
        params, options, false);
    // A bitmap of the kept rows orders them in one pass over the frame.
    std::vector<quint64> kept(size_t(df->row_count() + 63) / 64, 0);
    for (qsizetype r : rows) {
        // Checked before it is used as an index into the bitmap.
        if (r < 0 || r >= df->row_count())
            throw ZLVError(QStringLiteral("Row %1 is outside the table.").arg(r));
        // Position 130 sets bit 2 of word 2 (130 >> 6 = 2, 130 & 63 = 2).
        kept[size_t(r) >> 6] |= quint64(1) << (r & 63);
    }
    size_t out = 0;
    // countr_zero finds the lowest set bit and bits & (bits - 1) clears it, so positions come out
    // ascending: bits 0 and 5 of word 1 give 64 and 69. `rows` can be reused as the target, as
    // there is at most one bit for each position it held.
    for (size_t w = 0; w < kept.size(); ++w) {
        for (quint64 bits = kept[w]; bits; bits &= bits - 1)
            rows[out++] = qsizetype(w * 64 + size_t(std::countr_zero(bits)));
    }
    // A position that came twice set a single bit, so the list can get shorter.
    rows.resize(out);
    return df->take(rows);
}

DataFrame::Ptr sort_rows(const DataFrame::Ptr &df, const QString &order_by_sql, const QVariantList &params,
                         const SqlOptions &options)
{
    // Ties are broken by position, so the scan's order does not matter.
    return df->take(row_positions(
        df, QStringLiteral("SELECT %1 FROM df ORDER BY %2, %1").arg(QLatin1String(DataFrame::ROW_POSITION_COLUMN), order_by_sql),
        params, options, false));
}

// Doubles the quotes inside, as SQL asks: a"b becomes "a""b". Quoting also lets names with spaces
// and reserved words through, and keeps their case.
QString sql_identifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Writes a value into SQL text, for places that take no parameter, such as the folder list in
// limit_engine_file_access. Types without a case of their own are written as quoted text.
QString sql_literal(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("NULL");
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return value.toString();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // SQL has no plain number for NaN or the infinities, so they are cast from text.
        if (std::isnan(d))
            return QStringLiteral("'NaN'::DOUBLE");
        if (std::isinf(d))
            return d > 0 ? QStringLiteral("'Infinity'::DOUBLE") : QStringLiteral("'-Infinity'::DOUBLE");
        // The cast matters: DuckDB reads a bare 0.1 as a DECIMAL and not as a double.
        return float_repr(d) + QStringLiteral("::DOUBLE");
    }
    case QMetaType::QDateTime:
        return QStringLiteral("TIMESTAMP '%1'").arg(datetime_text(datetime_to_micros(value.toDateTime())));
    case QMetaType::QDate:
        return QStringLiteral("DATE '%1'").arg(value.toDate().toString(Qt::ISODate));
    default:
        break;
    }
    QString text = value.toString();
    // A doubled quote keeps the text one literal: it's becomes 'it''s'.
    text.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// Goes through scan_type, so the name is that of the type a scanned column of this kind has in
// SQL. Object has no case here and ends as VARCHAR.
QString sql_type_name(DType type)
{
    switch (scan_type(type)) {
    case DUCKDB_TYPE_BOOLEAN:
        return QStringLiteral("BOOLEAN");
    case DUCKDB_TYPE_TINYINT:
        return QStringLiteral("TINYINT");
    case DUCKDB_TYPE_SMALLINT:
        return QStringLiteral("SMALLINT");
    case DUCKDB_TYPE_INTEGER:
        return QStringLiteral("INTEGER");
    case DUCKDB_TYPE_BIGINT:
        return QStringLiteral("BIGINT");
    case DUCKDB_TYPE_UTINYINT:
        return QStringLiteral("UTINYINT");
    case DUCKDB_TYPE_USMALLINT:
        return QStringLiteral("USMALLINT");
    case DUCKDB_TYPE_UINTEGER:
        return QStringLiteral("UINTEGER");
    case DUCKDB_TYPE_UBIGINT:
        return QStringLiteral("UBIGINT");
    case DUCKDB_TYPE_FLOAT:
        return QStringLiteral("FLOAT");
    case DUCKDB_TYPE_DOUBLE:
        return QStringLiteral("DOUBLE");
    case DUCKDB_TYPE_TIMESTAMP:
        return QStringLiteral("TIMESTAMP");
    default:
        return QStringLiteral("VARCHAR");
    }
}
