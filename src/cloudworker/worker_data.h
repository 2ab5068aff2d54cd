#pragma once

// The sources a Cloud Worker reaches besides its own files (buckets, databases): which requests
// go to them, and what they share (answers, previews, scratch space).

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/readers/local_file.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace worker_data {

// Turns a path as requests name it into the file inside the worker's home (throws UserError
// for one outside it).
using PathResolver = std::function<QString(const QString &)>;

// Whether the source is one this unit reaches (a bucket or a database) rather than the
// worker's own files.
bool is_remote(const ConnConfPtr &source);

// The rows the configuration asks to read on the worker, when it asks for fewer than all: the
// same count for every kind of source (a file of the home, a bucket's keys, a query).
std::optional<qint64> worker_row_limit(const ConnConf &conf);
// Whether a Dask run reads the source in this process first (into its run folder) rather than
// in partitions: a bucket, a query, or a file of which only some rows are asked for.
bool read_before_run(const ConnConfPtr &source);

// The answers to requests about a bucket or a database (is_remote sources); a failure's answer
// carries the message for the user.
QJsonObject preview(const ConnConf &source, const PathResolver &resolve);
QJsonObject tables(const GetDBTablesRequest &request, const PathResolver &resolve);
QJsonObject list(const GetObjectStorageMetaRequest &request);
QJsonObject create_folder(const CreateFolderRequest &request);
QJsonObject delete_keys(const DeleteKeysRequest &request);

// The source as this process reads it: the rows of a bucket's keys or of a query, as in-memory
// data (with the sampling fields applied on the worker).
ConnConfPtr readable(const ConnConf &source, const PathResolver &resolve);

// The source with the secrets of the defined connection of this computer that it was opened
// from (recipes carry their sources without them); none when no such connection is stored.
ConnConfPtr stored_secrets_of(const ConnConf &source);

// Writes a frame to a bucket's key or a database's new table; none for other destinations.
std::optional<QJsonObject> export_frame(const DataFrame &df, const ConnConf &target, const PathResolver &resolve);

// A script of the worker's files (".sh", ".py", ".command"), run in its home.
QJsonObject run_script(const RunScriptRequest &request, const PathResolver &resolve);
// Runs the installer shipped in connectors_folder() for the request's driver kind, to its end.
QJsonObject install_driver(const InstallDriverRequest &request);
// The installers beside the worker program.
QString connectors_folder();
// Runs a command in `folder` in a process group of its own and answers with its output.
QJsonObject run_to_end(QStringList command, const QString &folder);

// --- shared by the handlers --------------------------------------------------------------------

// A kind that no driver of this worker serves; its answer tells the client to install one.
class MissingDriver : public UserError
{
public:
    MissingDriver(ZLVConn kind, const QString &driver);
    const QString driver;
};

// A failure with the message for the user and the details below it.
UserError failure(const QString &msg, const QString &details);

// An answer that carries nothing besides its result.
QJsonObject result_answer(const OPResult &result);
// The preview's rows and their size figures.
QJsonObject preview_answer(const DataFrame &df, const FileReadStats &stats);
// Scratch space of the worker's downloads (made on first use).
QString scratch_folder();
// The rows to read for a source: the preview's size and technique when `preview`, else the
// rows the configuration asks to read on the worker.
LocalReadOptions read_options(const ConnConf &conf, bool preview);
// Reads local files as one frame, with the configuration's sampling.
DataFrame::Ptr read_files(const QStringList &paths, const ConnConf &conf, bool preview, FileReadStats *stats);

} // namespace worker_data
