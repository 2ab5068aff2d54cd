#pragma once

// Relational databases as a Cloud Worker reaches them, through Qt's SQL drivers: the kinds with
// a driver on this worker, their connections, queries with the worker's row limit, and the
// listing of schemas and tables.

#include "worker_data.h"

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/readers/local_file.h"

#include <QJsonObject>
#include <QString>

namespace worker_sql {

// The Qt SQL driver a kind is reached through ("QPSQL", ...); empty for kinds no Qt driver
// serves.
QString driver_name(ZLVConn kind);

// The rows of the configuration's query (or, without one, of its target table, named through
// the driver's quoting), at most `options.rows` for "Top"; the technique is applied on the rows
// read. Throws UserError.
DataFrame::Ptr read(const RelationalConnConf &conf, const LocalReadOptions &options,
                    const worker_data::PathResolver &resolve, FileReadStats *stats = nullptr);

// Writes a frame to a new table, the configuration's target table ("schema.table" or "table");
// an existing table is left as it is and the write refused. Returns the answer.
QJsonObject write(const DataFrame &df, const RelationalConnConf &conf, const worker_data::PathResolver &resolve);

QJsonObject preview(const RelationalConnConf &conf, const worker_data::PathResolver &resolve);
// The schemas and tables; the request's schema narrows the listing to one schema (bound as a
// parameter).
QJsonObject tables(const RelationalConnConf &conf, const GetDBTablesRequest &request,
                   const worker_data::PathResolver &resolve);

} // namespace worker_sql
