#pragma once

// A parallel reader for the common kinds of CSV files, straight into frame columns.
// Only the core library's sources include this header.

#include "zelvorantcore/engine/frame/dataframe.h"

#include <atomic>

// Reads the whole file when DuckDB's sniffer finds a dialect and column types this reader
// handles exactly as DuckDB would (one-byte separator, double quotes, a header line, booleans,
// integers, doubles, ISO dates and timestamps, UTF-8 text) and every value fits them. Returns
// null otherwise, leaving the file to DuckDB's own reader, which also words the errors.
// `read_csv_args` are the arguments of the read_csv call the other reader would make.
// Throws ZLVError "The operation was cancelled." when `cancel` is set.
DataFrame::Ptr read_csv_fast(const QString &path, const QString &read_csv_args, const std::atomic_bool *cancel);
