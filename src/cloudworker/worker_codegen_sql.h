#pragma once

// The statement of an SQL step as exported code runs it: with Python's sqlite3 over the frame,
// written anew from the engine's parse tree of it, so that each part gives the engine's values.

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QString>

// The statement in SQLite's SQL over the table `table` holding `input`'s columns (booleans as
// 1 and 0, date-times as fixed-width ISO texts), with the functions zlv_div, zlv_upper and
// zlv_lower of the script. Throws CodeRefusal naming what in it the script cannot run as the
// engine does.
QString sqlite_of_statement(const QString &sql, const QString &table, const DataFrame &input);
