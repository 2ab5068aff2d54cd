#pragma once

// The engine's own Parquet reader: flat files in the common encodings and codecs, decoded on
// every engine thread straight into the frame's columns. What it does not read it leaves to
// DuckDB's reader, which gives the same frame.

#include "dataframe.h"

#include <QString>

#include <atomic>
#include <cstddef>

// The whole file as a frame, or null when the file holds what this reader does not read (nested
// or repeated columns, other encodings, codecs or types) or does not add up: DuckDB's reader
// reads it then, or reports the damage. Throws ZLVError only when cancelled.
DataFrame::Ptr read_parquet_own(const QString &path, const std::atomic_bool *cancel = nullptr);
// The same over a file's bytes, which must stay in place while it runs.
DataFrame::Ptr read_parquet_bytes(const char *data, size_t size, const std::atomic_bool *cancel = nullptr);
