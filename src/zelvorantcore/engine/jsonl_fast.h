#pragma once

// A parallel reader for JSON lines files of flat records, straight into frame columns.
// Only the core library's sources include this header.

#include "dataframe.h"

#include <atomic>

// Reads a JSON lines file of flat records (one object of plain values per line) when the values
// settle each key's type within the records DuckDB's reader samples and the types are ones this
// reader gives exactly as DuckDB's would (booleans, 64-bit integers, doubles, "YYYY-MM-DD" dates,
// text that cannot be taken for a date). Returns null otherwise, leaving the file to DuckDB.
// Throws ZLVError "The operation was cancelled." when `cancel` is set.
DataFrame::Ptr read_json_fast(const QString &path, const std::atomic_bool *cancel);
