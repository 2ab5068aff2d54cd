#pragma once

// A parallel reader for JSON lines files of flat records, straight into frame columns.
// Only the core library's sources include this header.

#include "zelvorantcore/engine/frame/dataframe.h"

#include <atomic>
#include <string>
#include <utility>

// Reads a JSON lines file of flat records (one object of plain values per line) when the values
// settle each key's type within the records DuckDB's reader samples and the types are ones this
// reader gives exactly as DuckDB's would (booleans, 64-bit integers, doubles, "YYYY-MM-DD" dates,
// text that cannot be taken for a date). Returns null otherwise, leaving the file to DuckDB.
// Throws ZLVError "The operation was cancelled." when `cancel` is set.
DataFrame::Ptr read_json_fast(const QString &path, const std::atomic_bool *cancel);

// What a check of a whole JSON text found: the first place where it leaves JSON's grammar, and
// the first whole number anywhere in it (nested values too) that no 64-bit integer holds
// (DuckDB's reader would round it into a float). Offsets are -1 where nothing was found.
struct JsonCheck
{
    qint64 fault = -1;
    const char *what = nullptr; // the fault in a user's words
    qint64 wide_number = -1;
    qint64 wide_number_size = 0;
    std::string wide_key;       // the record's key that holds it, as written; "json" outside objects
    qint64 nul_key = -1;        // a record's key holding the character \u0000
};

// Checks that `data` is one JSON value, or JSON values each on lines of their own (JSON lines),
// in one pass that keeps no values. Throws ZLVError "The operation was cancelled." when
// `cancel` is set.
JsonCheck check_json_text(const char *data, qint64 size, const std::atomic_bool *cancel);
// The line and column (both from 1, columns in characters) of a byte offset in UTF-8 text.
std::pair<qint64, qint64> text_line_column(const char *data, qint64 offset);
