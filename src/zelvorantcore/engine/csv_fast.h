#pragma once

// Parallel readers for the common kinds of CSV and JSON lines files, straight into frame columns.
// Only the core library's sources include this header.

#include "dataframe.h"

#include <atomic>

// Reads the whole file when DuckDB's sniffer finds a dialect and column types this reader
// handles exactly as DuckDB would (one-byte separator, double quotes, a header line, booleans,
// integers, doubles, ISO dates and timestamps, UTF-8 text) and every value fits them. Returns
// null otherwise, leaving the file to DuckDB's own reader, which also words the errors.
// `read_csv_args` are the arguments of the read_csv call the other reader would make.
// Throws ZLVError "The operation was cancelled." when `cancel` is set.
DataFrame::Ptr read_csv_fast(const QString &path, const QString &read_csv_args, const std::atomic_bool *cancel);

// Reads a JSON lines file of flat records (one object of plain values per line) when the values
// settle each key's type within the records DuckDB's reader samples and the types are ones this
// reader gives exactly as DuckDB's would (booleans, 64-bit integers, doubles, "YYYY-MM-DD" dates,
// text that cannot be taken for a date). Returns null otherwise, leaving the file to DuckDB.
// Throws ZLVError "The operation was cancelled." when `cancel` is set.
DataFrame::Ptr read_json_fast(const QString &path, const std::atomic_bool *cancel);
