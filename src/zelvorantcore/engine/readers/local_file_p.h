#pragma once

// What the readers of local files (local_file.cpp, local_file_xlsx.cpp) share: the first checks
// of a file, the failure a user reads, the sampling key and DuckDB's word for a cancel.

#include "local_file.h"

#include <QByteArray>
#include <QString>

namespace zlv_local_file {

QString file_label(const QString &path);
// Throws UserError with the message, and the details below it.
[[noreturn]] void fail(const QString &msg, const QString &details = {});
// The checks every reader makes first: the file exists, is readable and not empty. Answers the
// first `peek_bytes` bytes.
QByteArray check_file_and_peek(const QString &path, qint64 peek_bytes);
// The sampling technique the options ask for: "ALL", "TOP", "RANDOM" or "BOTTOM".
QString technique_key(const LocalReadOptions &options);
bool is_cancel_error(const QString &error);
// Rows of data of the first worksheet: the last row holding a value, less the header row.
// Unless `count`, the sheet's own note of its used range stands in for a pass over its rows.
qint64 xlsx_data_rows(const QString &path, bool count, bool *exact);

} // namespace zlv_local_file
