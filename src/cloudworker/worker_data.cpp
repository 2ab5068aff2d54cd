#include "worker_data.h"

#include "worker_s3.h"
#include "worker_sql.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/sheets/ws.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <csignal>

#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace worker_data {

namespace {

// Previews read this many rows unless the request says otherwise.
constexpr qint64 DEFAULT_PREVIEW_ROWS = 1000;
constexpr int SCRIPT_TIME_LIMIT_MSEC = 30 * 60 * 1000;

const RelationalConnConf &relational(const ConnConf &conf)
{
    return static_cast<const RelationalConnConf &>(conf);
}

const S3ConnConf &bucket(const ConnConf &conf)
{
    return static_cast<const S3ConnConf &>(conf);
}

// Buckets have folders and keys; databases have none.
const S3ConnConf &bucket_of(const ConnConf &source)
{
    if (source.conn_type != ZLVConn::S3)
        throw UserError(QStringLiteral("%1 connections have no folders or keys to list, make or delete.")
                            .arg(zlv_conn_display_name(source.conn_type)));
    return bucket(source);
}

// Recipes carry their sources without secrets. A source read again on the worker (a worksheet's
// load) takes them from the defined connection of this computer it was opened from: the same
// kind and the same settings apart from what was picked in it.
ConnConfPtr with_stored_secrets(const ConnConf &source)
{
    const auto identity = [](const ConnConf &conf) {
        QJsonObject json = conf.to_json(false);
        for (const char *picked : {"s3_keys", "sql_query", "target_table_name", "ws_uuid", "sampling_method",
                                   "sample_size_app", "sample_size"})
            json.remove(QString::fromLatin1(picked));
        return json;
    };
    const QJsonObject wanted = identity(source);
    QList<DefinedConnectionPtr> stored;
    try {
        stored = LocalDefinedConnectionProvider(std::make_shared<LocalRegion>()).get_conn_list();
    } catch (const ZLVError &) {
        return {};
    }
    for (const DefinedConnectionPtr &conn : std::as_const(stored)) {
        if (!conn->conn_conf || conn->conn_conf->conn_type != source.conn_type || identity(*conn->conn_conf) != wanted)
            continue;
        QJsonObject json = source.to_json(true);
        const QJsonObject secrets = conn->conn_conf->to_json(true);
        if (source.conn_type == ZLVConn::S3) {
            for (const char *key : {"aws_secret_access_key", "aws_session_token"})
                json.insert(QString::fromLatin1(key), secrets.value(QString::fromLatin1(key)));
        } else {
            json.insert(QStringLiteral("fields"), secrets.value(QStringLiteral("fields")));
        }
        return ConnConfFactory::from_json(json);
    }
    return {};
}

// A failure's answer: the message, the details below it, and for a missing driver the word the
// client offers to install one on.
QJsonObject failure_answer(const UserError &e)
{
    if (const auto *missing = dynamic_cast<const MissingDriver *>(&e)) {
        OPResult result = OPResult::fail(e.message(), QStringLiteral("NoSuchModuleError: the driver %1 is not installed.")
                                                          .arg(missing->driver.isEmpty() ? QStringLiteral("for it")
                                                                                         : missing->driver));
        result.msgs << result.details;
        return result_answer(result);
    }
    const QString text = e.message();
    const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
    return result_answer(split < 0 ? OPResult::fail(text) : OPResult::fail(text.left(split), text.mid(split + 2)));
}

// The answer of `run`, or of the failure it throws.
template <typename Run>
QJsonObject guarded(Run run)
{
    try {
        return run();
    } catch (const UserError &e) {
        return failure_answer(e);
    }
}

} // namespace

MissingDriver::MissingDriver(ZLVConn kind, const QString &name)
    : UserError(QStringLiteral("There is no driver for %1 on this worker.").arg(zlv_conn_display_name(kind))), driver(name)
{
}

UserError failure(const QString &msg, const QString &details)
{
    return UserError(details.isEmpty() ? msg : msg + QStringLiteral("\n\n") + details);
}

QJsonObject result_answer(const OPResult &result)
{
    return OPResultResponse(result).to_json();
}

bool is_remote(const ConnConfPtr &source)
{
    return source && (source->conn_type == ZLVConn::S3 || zlv_conn_is_relational(source->conn_type));
}

std::optional<qint64> worker_row_limit(const ConnConf &conf)
{
    const QString technique = conf.sampling_method.trimmed();
    if (technique.isEmpty() || technique.compare(QLatin1String("All"), Qt::CaseInsensitive) == 0 || !conf.sample_size
        || *conf.sample_size <= 0)
        return std::nullopt;
    return conf.sample_size;
}

bool read_before_run(const ConnConfPtr &source)
{
    return is_remote(source) || (source && source->conn_type == ZLVConn::NODE_FILE && worker_row_limit(*source));
}

QJsonObject preview(const ConnConf &source, const PathResolver &resolve)
{
    return guarded([&] {
        return source.conn_type == ZLVConn::S3 ? worker_s3::preview(bucket(source))
                                               : worker_sql::preview(relational(source), resolve);
    });
}

QJsonObject tables(const GetDBTablesRequest &request, const PathResolver &resolve)
{
    if (!is_remote(request.conn_conf))
        return result_answer(OPResult::fail(QStringLiteral("The request names no database.")));
    return guarded([&] {
        if (request.conn_conf->conn_type == ZLVConn::S3)
            throw UserError(QStringLiteral("A bucket has no tables."));
        return worker_sql::tables(relational(*request.conn_conf), request, resolve);
    });
}

QJsonObject list(const GetObjectStorageMetaRequest &request)
{
    return guarded([&] { return worker_s3::list(bucket_of(*request.conn_conf), request); });
}

QJsonObject create_folder(const CreateFolderRequest &request)
{
    return guarded([&] { return worker_s3::create_folder(bucket_of(*request.conn_conf), request); });
}

QJsonObject delete_keys(const DeleteKeysRequest &request)
{
    return guarded([&] { return worker_s3::delete_keys(bucket_of(*request.conn_conf), request); });
}

ConnConfPtr stored_secrets_of(const ConnConf &source)
{
    return with_stored_secrets(source);
}

ConnConfPtr readable(const ConnConf &given, const PathResolver &resolve)
{
    const ConnConfPtr stored = with_stored_secrets(given);
    const ConnConf &source = stored ? *stored : given;
    DataFrame::Ptr df;
    if (source.conn_type == ZLVConn::S3) {
        QTemporaryDir scratch(QDir(scratch_folder()).filePath(QStringLiteral("s3-XXXXXX")));
        if (!scratch.isValid())
            throw UserError(QStringLiteral("The Cloud Worker has no room to read the bucket's keys."));
        df = read_files(worker_s3::fetch(bucket(source), scratch.path()), source, false, nullptr);
    } else if (zlv_conn_is_relational(source.conn_type)) {
        df = worker_sql::read(relational(source), read_options(source, false), resolve);
    } else {
        throw UserError(QStringLiteral("The Cloud Worker cannot read \"%1\".").arg(source.friendly_desc()));
    }
    // Rows drawn on the worker already: the worksheet takes them as they are.
    return std::make_shared<InMemoryConnConf>(df);
}

std::optional<QJsonObject> export_frame(const DataFrame &df, const ConnConf &target, const PathResolver &resolve)
{
    if (target.conn_type != ZLVConn::S3 && !zlv_conn_is_relational(target.conn_type))
        return std::nullopt;
    try {
        if (target.conn_type == ZLVConn::S3)
            return worker_s3::export_frame(df, bucket(target));
        // The password comes from the defined connection when the request carries none.
        const ConnConfPtr stored = with_stored_secrets(target);
        return worker_sql::write(df, relational(stored ? *stored : target), resolve);
    } catch (const UserError &e) {
        return failure_answer(e);
    }
}

QJsonObject preview_answer(const DataFrame &df, const FileReadStats &stats)
{
    QDir().mkpath(scratch_folder());
    QTemporaryFile csv(QDir(scratch_folder()).filePath(QStringLiteral("preview-XXXXXX.csv")));
    if (!csv.open())
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker has no room for the preview.")));
    csv.close();
    export_csv(df, csv.fileName());
    QFile text(csv.fileName());
    if (!text.open(QIODevice::ReadOnly))
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker has no room for the preview.")));
    PreviewResponse answer;
    answer.op_result = df.row_count() == 0 ? OPResult::ok(QStringLiteral("The source holds no rows.")) : OPResult::ok();
    answer.csv_str = QString::fromUtf8(text.readAll());
    answer.selection_stats = SelectionStats{df.row_count(), stats.total_rows, stats.total_size_in_bytes};
    return answer.to_json();
}

QString scratch_folder()
{
    const QString folder = QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("worker-data"));
    QDir().mkpath(folder);
    return folder;
}

LocalReadOptions read_options(const ConnConf &conf, bool preview)
{
    LocalReadOptions options;
    if (preview) {
        options.sampling_technique = conf.sampling_method.isEmpty() ? QStringLiteral("Top") : conf.sampling_method;
        options.rows = conf.sample_size ? conf.sample_size : conf.sample_size_app.value_or(DEFAULT_PREVIEW_ROWS);
    } else {
        // The worker keeps the rows asked for on the worker; the client draws its own sample.
        options.sampling_technique = conf.sampling_method.isEmpty() ? QStringLiteral("All") : conf.sampling_method;
        options.rows = conf.sample_size;
    }
    return options;
}

DataFrame::Ptr read_files(const QStringList &paths, const ConnConf &conf, bool preview, FileReadStats *stats)
{
    const LocalReadOptions options = read_options(conf, preview);
    // Every part is read whole but for Top, whose first rows lie in the first parts.
    LocalReadOptions part_options = options;
    const bool top = options.sampling_technique.compare(QLatin1String("top"), Qt::CaseInsensitive) == 0;
    if (!top)
        part_options.sampling_technique = QStringLiteral("All");
    std::vector<DataFrame::Ptr> parts;
    FileReadStats total;
    total.total_rows = 0;
    total.total_rows_exact = true;
    qint64 rows = 0;
    for (const QString &path : paths) {
        FileReadStats part;
        if (!(top && options.rows && rows >= *options.rows)) {
            parts.push_back(read_local_file(path, part_options, &part));
            rows += parts.back()->row_count();
        } else {
            part = get_file_read_stats(path);
        }
        total.total_size_in_bytes += QFileInfo(path).size();
        total.total_rows = part.total_rows < 0 || total.total_rows < 0 ? -1 : total.total_rows + part.total_rows;
        total.total_rows_exact = total.total_rows_exact && part.total_rows_exact;
    }
    DataFrame::Ptr df = parts.size() == 1 ? parts.front() : concat_rows(parts);
    df = apply_sampling(df, options.sampling_technique, options.rows);
    total.sample_rows = df->row_count();
    if (stats)
        *stats = total;
    return df;
}

// A script's output beyond this is cut: the answer travels in one message.
constexpr qsizetype MAX_SCRIPT_OUTPUT = 4 * 1024 * 1024;

QString output_text(QByteArray bytes)
{
    if (bytes.size() > MAX_SCRIPT_OUTPUT) {
        bytes.truncate(MAX_SCRIPT_OUTPUT);
        return QString::fromUtf8(bytes) + QStringLiteral("\n[output cut]");
    }
    return QString::fromUtf8(bytes);
}

QJsonObject run_script(const RunScriptRequest &request, const PathResolver &resolve)
{
    const QString &named = request.script_path;
    const QString path = resolve(named);
    const QString suffix = QFileInfo(path).suffix().toLower();
    QStringList command;
    if (suffix == QLatin1String("sh") || suffix == QLatin1String("command"))
        command = {QStringLiteral("bash"), path};
    else if (suffix == QLatin1String("py"))
        command = {QStringLiteral("python3"), path};
    else
        return result_answer(OPResult::fail(QStringLiteral("Only scripts ending in .sh, .py or .command can be run.")));
    if (!QFileInfo(path).isFile())
        return result_answer(OPResult::fail(QStringLiteral("The script \"%1\" does not exist on the Cloud Worker.").arg(named)));
    if (request.run_as_sudo) {
        if (QStandardPaths::findExecutable(QStringLiteral("sudo")).isEmpty())
            return result_answer(OPResult::fail(QStringLiteral("This Cloud Worker cannot run scripts with sudo.")));
        // Never waits for a password nobody can type.
        command.prepend(QStringLiteral("-n"));
        command.prepend(QStringLiteral("sudo"));
    }
    if (!request.wait_for_end) {
        QProcess process;
        process.setWorkingDirectory(QFileInfo(path).path());
        const QString program = command.takeFirst();
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached(program, command, QFileInfo(path).path()))
            return result_answer(OPResult::fail(QStringLiteral("The script could not be started.")));
        return result_answer(OPResult::ok(QStringLiteral("The script started.")));
    }
    return run_to_end(command, QFileInfo(path).path());
}

QString connectors_folder()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("connectors"));
}

QJsonObject install_driver(const InstallDriverRequest &request)
{
    // The script comes from the kind the request was read into, never from text it carried.
    const QString script = QDir(connectors_folder()).filePath(InstallDriverRequest::script_name(request.kind));
    if (!QFileInfo(script).isFile())
        return result_answer(OPResult::fail(QStringLiteral("This Cloud Worker has no installer for the %1 driver.")
                                                .arg(zlv_conn_display_name(request.kind))));
    return run_to_end({QStringLiteral("bash"), script}, connectors_folder());
}

QJsonObject run_to_end(QStringList command, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    const QString program = command.takeFirst();
    // A group of its own, so that stopping the worker ends the processes the script started too;
    // the script itself dies with the worker however the worker ends.
    const pid_t worker = ::getpid();
    process.setChildProcessModifier([worker] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != worker)
            ::_exit(1);
#endif
    });
    process.start(program, command);
    if (!process.waitForStarted())
        return result_answer(OPResult::fail(QStringLiteral("The script could not be started: %1").arg(process.errorString())));
    if (!process.waitForFinished(SCRIPT_TIME_LIMIT_MSEC)) {
        process.kill();
        process.waitForFinished();
        return result_answer(OPResult::fail(QStringLiteral("The script did not end within 30 minutes and was stopped.")));
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    RunScriptResponse answer;
    answer.op_result =
        ok ? OPResult::ok() : OPResult::fail(QStringLiteral("The script ended with exit code %1.").arg(process.exitCode()));
    answer.std_out = output_text(process.readAllStandardOutput());
    answer.std_err = output_text(process.readAllStandardError());
    return answer.to_json();
}

} // namespace worker_data
