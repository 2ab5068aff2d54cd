#pragma once

// Whether an SQL step can run on pieces of its worksheet's rows, each on its own: engines that
// run in partitions run it so, and others on the whole frame.

#include <QString>

// Empty when the SQL statement computes each row of its result from the same row of `table`
// alone (one SELECT from that table, without aggregates, joins, subqueries, windows, DISTINCT,
// ORDER BY or LIMIT), as the engine's SQL parser reads it; otherwise why not.
QString sql_why_not_rowwise(const QString &sql, const QString &table);
