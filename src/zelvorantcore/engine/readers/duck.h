#pragma once

// A small RAII layer over DuckDB's C API. Only the core library's sources include this header;
// everyone else reaches the engine through DataFrame, run_sql and the readers.

#include "zelvorantcore/engine/frame/dataframe.h"

#include <duckdb.h>

#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>

// The process's one database: in memory, spilling to a folder under the engine's temporary
// folder, with no extension downloads. Created on first use, lives to the end of the process.
class DuckDatabase
{
public:
    static DuckDatabase &instance();
    duckdb_database handle() const { return _db; }

private:
    DuckDatabase();
    ~DuckDatabase();
    duckdb_database _db = nullptr;
    QString _spill_folder;
};

// A new path in the engine's temporary folder for a scratch file of this process, ending in
// `suffix`. Scratch files and spill folders that ended processes leave there go when the
// database starts and with remove_stale_engine_files.
QString engine_scratch_path(const QString &suffix);
void remove_stale_engine_files();

// One connection; give each thread its own. Move-only.
class DuckConnection
{
public:
    DuckConnection();
    ~DuckConnection();
    DuckConnection(DuckConnection &&other) noexcept;
    DuckConnection &operator=(DuckConnection &&) = delete;
    DuckConnection(const DuckConnection &) = delete;

    duckdb_connection get() const { return _con; }
    // Runs statements whose result is not needed; throws ZLVError on failure.
    void execute(const QString &sql);
    // Stops the query running on this connection (callable from another thread).
    void interrupt();

private:
    duckdb_connection _con = nullptr;
};

// A prepared statement with bound values. Move-only; destroyed even after a failed prepare.
class DuckPrepared
{
public:
    DuckPrepared(DuckConnection &con, const QString &sql);
    ~DuckPrepared();
    DuckPrepared(const DuckPrepared &) = delete;
    DuckPrepared &operator=(const DuckPrepared &) = delete;

    duckdb_prepared_statement get() const { return _stmt; }
    idx_t parameter_count() const;
    void bind(idx_t index_from_1, const QVariant &value);
    void bind_all(const QVariantList &values);

private:
    duckdb_prepared_statement _stmt = nullptr;
};

// The name of a prepared query's result column.
QString prepared_column_name(const DuckPrepared &stmt, idx_t column);

// A prepared query's result column: its name, type and the type's alias ("JSON" for JSON
// values, otherwise mostly empty).
struct DuckResultColumn
{
    QString name;
    duckdb_type type = DUCKDB_TYPE_INVALID;
    QString alias;
    int decimal_width = 0; // digits of a DECIMAL
};
std::vector<DuckResultColumn> prepared_columns(const DuckPrepared &stmt);

// Options of turning a query result into a frame.
struct MaterializeOptions
{
    const std::atomic_bool *cancel = nullptr;
    // Keep only the first rows; negative for all.
    qsizetype max_rows = -1;
    // Keep only the last rows (reading the whole result once); negative for all.
    qsizetype last_rows = -1;
    // Text columns of these names hold nested values in their text form (Column::is_nested).
    QStringList nested_columns;
    // Called with the bytes each piece of the result adds to the frame (its values and the text
    // they hold), before the next is read; it may throw to end the read there.
    std::function<void(qint64)> on_bytes;
    // JSON values keep their JSON text, a text its quotes; otherwise a text is shown without them.
    bool json_text = false;
};

// Runs the prepared query and materialises its result into a frame. Result columns of types the
// frame does not hold natively are cast in SQL first (see run_sql in dataframe.h).
DataFrame::Ptr duck_materialize(DuckConnection &con, const QString &sql, const QVariantList &params,
                                const MaterializeOptions &options = {});

// Materialises a query whose first column gives each row's place in the frame (0 .. rows - 1,
// each once) on the engine's own threads: every thread writes the chunks it makes straight into
// their rows, text copied once, so the rows may come in any order. The first column is not part
// of the frame. A query that gives another number of rows, or a place outside the frame, fails
// the read. Returns null where this cannot be done (no columns, or a row-label column).
DataFrame::Ptr duck_materialize_placed(DuckConnection &con, const QString &sql, qsizetype rows,
                                       const MaterializeOptions &options = {});

// Exposes frames as temporary views on one connection; drops them and forgets the frames when
// it goes out of scope.
class FrameViews
{
public:
    FrameViews(DuckConnection &con, const std::vector<SqlTable> &tables);
    ~FrameViews();
    FrameViews(const FrameViews &) = delete;
    FrameViews &operator=(const FrameViews &) = delete;

    // The table-function call that scans one frame, for a FROM clause.
    static QString scan_expression(qint64 handle);
    // Registers a frame for scanning; unregister it when done.
    static qint64 register_frame(DataFrame::Ptr df, bool with_row_label, bool with_row_position = false,
                                 bool ordered = true);
    static void unregister_frame(qint64 handle);

private:
    DuckConnection &_con;
    std::vector<qint64> _handles;
    QStringList _views;
};

// DuckDB's error text turned into a shorter message for users; the full text goes to details.
QString duck_error_summary(const QString &duck_error);

// A local file's path as a literal for DuckDB's file readers, which take "*", "?" and "[" as
// patterns: each is written as a one-character class, so the path names that one file only.
QString duck_file_literal(const QString &path);

// SQL of the double nearest to a decimal or whole-number value `value_sql`, from its exact text:
// DuckDB's own casts of wide values can miss it.
QString duck_exact_double(const QString &value_sql);
