#pragma once

// The engine's own Parquet reader: flat files (and maps whose entries hold keys only, as lists
// of their keys) in the common encodings and codecs, decoded on every engine thread straight
// into the frame's columns. What it does not read it leaves to DuckDB's reader, which gives the
// same frame.

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <vector>

// The rows a read keeps: all, the first or the last `rows`, or `rows` drawn at random (every set
// of that many rows equally likely). The rows kept stay in the file's order; only the row groups
// that hold them are read.
struct ParquetRowPick
{
    enum Kind { All, Top, Bottom, Random, Range };
    Kind kind = All;
    qint64 rows = -1; // negative: all rows
    qint64 first = 0; // Range: the rows from this one on
};

// The file's rows as a frame, or null when the file holds what this reader does not read (other
// nested or repeated columns, other encodings, codecs or types), does not add up, or declares
// more than fits in memory: DuckDB's reader reads it then, or reports the damage. `unsupported`
// gets what the file holds that this reader does not read, each with its column ("LZO
// compression (column "m")"), where that is what stopped it. Throws ZLVError when cancelled, or
// when a page's checksum or sizes do not match; UserError ("column "t" holds a time beyond ...")
// where a value is one the frame cannot hold or a time of day lies outside a day, or a variant
// value breaks its encoding's rules (see parquet_check_values).
// The one entry of `unsupported` for a file whose footer or columns are encrypted.
inline constexpr const char *PARQUET_ENCRYPTION = "encryption";
DataFrame::Ptr read_parquet_own(const QString &path, const std::atomic_bool *cancel = nullptr,
                                const ParquetRowPick &pick = {}, QStringList *unsupported = nullptr);
// The same over a file's bytes, which must stay in place while it runs.
DataFrame::Ptr read_parquet_bytes(const char *data, size_t size, const std::atomic_bool *cancel = nullptr);
// Whether every page checksum the file's pages carry matches their bytes; true where the footer
// or a page header cannot be read. For files DuckDB's reader reads, which does not check them.
// Throws ZLVError "The operation was cancelled." when `cancel` is set.
bool parquet_page_checksums_match(const QString &path, const std::atomic_bool *cancel = nullptr);
// Throws UserError ("column "v" holds a damaged variant value in row 2: ...") where a variant
// value of the file breaks its encoding's rules: DuckDB's reader must never decode one; and
// ("column "t" holds 2 times of day outside a day, the first in row 3") where a flat INT96 time
// or time of day is one DuckDB's reader would read as another value or as missing. For files
// read by DuckDB's reader alone; the engine's reader checks them itself.
void parquet_check_values(const QString &path, const std::atomic_bool *cancel = nullptr);
// The rows the file's footer counts; -1 when the footer cannot be read.
qint64 parquet_row_count(const QString &path);
// The rows of each of the file's row groups, in the file's order; empty when the footer cannot
// be read.
std::vector<qint64> parquet_group_rows(const QString &path);

// What a file's footer declares: its rows, its columns (leaves of nested ones) and the least
// memory its frame takes (a word a cell, or the pages' unpacked sizes where they are more), to
// be checked before the rows are read. Rows are -1 when the footer cannot be read.
struct ParquetExtent
{
    qint64 rows = -1;
    qint64 columns = 0;
    qint64 frame_bytes = 0;
};
ParquetExtent parquet_extent(const QString &path);
