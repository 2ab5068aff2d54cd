#pragma once

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

// Kinds of local file the engine reads, chosen by the file's extension (any letter case).
enum class LocalFileType {
    Unknown,
    Csv,       // ".csv", ".tsv", ".txt" and parts of split exports (".part")
    Excel,     // ".xlsx"
    Json,      // ".json", ".jsonl", ".ndjson"
    Parquet,   // ".parquet"
    Worksheet, // CoreDef::APP_FILE_TYPE
};

LocalFileType local_file_type(const QString &path);
// Whether the client opens the file itself; other files go to the operating system.
bool can_app_open(const QString &path);
// The file dialog filter of the files the client opens.
QString local_file_dialog_filter();

// What a read found out about the file, for the sampling settings and the preview.
struct FileReadStats
{
    qint64 total_size_in_bytes = 0;
    // All rows of the file; -1 while unknown. Estimated from the bytes read unless exact.
    qint64 total_rows = -1;
    bool total_rows_exact = false;
    // Rows that were read.
    qint64 sample_rows = 0;
    // What the user should know about how the file was read (for the status bar), e.g. that
    // it was not UTF-8 text and was read as Windows-1252.
    QStringList notes;
};

// How much of a file to read.
struct LocalReadOptions
{
    // "All", "Top", "Random" or "Bottom" (any letter case); unknown texts read all rows.
    QString sampling_technique = QStringLiteral("All");
    // Rows to read for Top, Random and Bottom; none or negative for all.
    std::optional<qint64> rows;
    // Count every row of the file (a full pass for text formats) for FileReadStats.
    bool exact_total_rows = false;
    // Set from another thread to stop the read.
    const std::atomic_bool *cancel = nullptr;
    // The sheet of an Excel workbook; empty for the first.
    QString sheet_name;
};

// Reads a local file into a frame. Throws UserError with a message a user understands (the
// file is missing, empty, not of its type, damaged, ...), whose details carry the reader's own
// words where there are any. Text that is not UTF-8 is read as UTF-16 (with a byte order mark)
// or Windows-1252; the stats' notes say so.
DataFrame::Ptr read_local_file(const QString &path, const LocalReadOptions &options = {},
                               FileReadStats *stats = nullptr);

// The size and (estimated, unless `exact`) row count of a file, without reading it into memory.
FileReadStats get_file_read_stats(const QString &path, bool exact = false);

// The column names every reader gives for the names a file holds: a name is kept as written
// unless an earlier one equals it without regard to letter case ("a" beside "A" would be one
// name in SQL); repeats get "_1", "_2", ...; an empty name becomes "column" and its place from
// 0 (with zeros in front to the width of the last place, as "column07" among 12 columns).
QStringList unique_column_names(const QStringList &names);

// Readers by format, used by read_local_file; the same errors.
DataFrame::Ptr read_csv_file(const QString &path, const LocalReadOptions &options = {}, QStringList *notes = nullptr);
// For each column of a CSV file, the notation (a strptime format) in which its reader first tries
// the column's dates or date-times; empty where it reads ISO 8601 or no dates. A column whose
// every value does not fit the notation is read as ISO 8601 date-times, or as text.
QStringList csv_date_notations(const QString &path);
DataFrame::Ptr read_json_file(const QString &path, const LocalReadOptions &options = {}, QStringList *notes = nullptr);
DataFrame::Ptr read_parquet_file(const QString &path, const LocalReadOptions &options = {});
// A worksheet of an ".xlsx" workbook, the first unless options name another; the first row
// holds the column names.
DataFrame::Ptr read_xlsx_file(const QString &path, const LocalReadOptions &options = {});
// The names of an ".xlsx" workbook's sheets in the workbook's order; empty when the file is no
// workbook that can be read.
QStringList xlsx_sheet_names(const QString &path);

// Limits the files the engine's SQL reaches, for the rest of the process, to those under
// `folders` (and the engine's own temporary folder): reading or writing any other file,
// attaching a database and loading an extension are refused. For a process that runs SQL
// it did not write; the client's own engine keeps full access. Throws ZLVError.
void limit_engine_file_access(const QStringList &folders);
