#include "worker_dask.h"
#include "homefiles.h"
#include "worker_children.h"
#include "worker_codegen.h"
#include "worker_models.h"
#include "workerservice.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/local_file.h"
#include "zelvorantcore/engine/pyrunner.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/wsm.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>

#include <signal.h>

namespace worker_dask {

namespace {

QMutex defaults_mutex;
Settings defaults; // guarded by defaults_mutex

// Rows of the result the worker keeps for the client's samples.
constexpr qint64 SAMPLE_ROWS = 10000;
// How long one run may take.
constexpr int RUN_TIME_LIMIT_MSEC = 12 * 3600 * 1000;

QJsonObject answer(const OPResult &result)
{
    return OPResultResponse(result).to_json();
}

// The parse tree of one statement as the engine's SQL parser gives it. Throws UserError when it
// does not parse.
QJsonObject parse_tree(const QString &sql)
{
    const DataFrame::Ptr parsed = run_sql({}, QStringLiteral("SELECT json_serialize_sql(?::VARCHAR) AS tree"), {sql});
    if (!parsed || parsed->row_count() != 1)
        throw UserError(QStringLiteral("The SQL statement cannot be read."));
    return QJsonDocument::fromJson(parsed->cell(0, 0).toString().toUtf8()).object();
}

const QSet<QString> &aggregate_names()
{
    static const QSet<QString> names = [] {
        QSet<QString> out;
        const DataFrame::Ptr df = run_sql(
            {}, QStringLiteral("SELECT DISTINCT lower(function_name) FROM duckdb_functions() "
                               "WHERE function_type = 'aggregate'"));
        for (qsizetype row = 0; df && row < df->row_count(); ++row)
            out.insert(df->cell(row, 0).toString());
        return out;
    }();
    return names;
}

// Why an expression tree is not row-wise, or empty.
QString why_not_in(const QJsonValue &value)
{
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray()) {
            if (QString why = why_not_in(item); !why.isEmpty())
                return why;
        }
        return {};
    }
    if (!value.isObject())
        return {};
    const QJsonObject node = value.toObject();
    const QString kind = node.value(QStringLiteral("class")).toString();
    if (kind == QLatin1String("WINDOW"))
        return QStringLiteral("it uses a window function");
    if (kind == QLatin1String("SUBQUERY"))
        return QStringLiteral("it holds a subquery");
    if (kind == QLatin1String("FUNCTION") || kind == QLatin1String("AGGREGATE")) {
        const QString name = node.value(QStringLiteral("function_name")).toString().toLower();
        if (kind == QLatin1String("AGGREGATE") || aggregate_names().contains(name))
            return QStringLiteral("it uses the aggregate %1()").arg(name);
    }
    for (auto it = node.constBegin(); it != node.constEnd(); ++it) {
        if (QString why = why_not_in(it.value()); !why.isEmpty())
            return why;
    }
    return {};
}

QString python_error(const QDir &job, const QString &console)
{
    QFile error(job.filePath(QStringLiteral("error.json")));
    if (error.open(QIODevice::ReadOnly)) {
        const QString message = QJsonDocument::fromJson(error.readAll()).object().value(QStringLiteral("message")).toString();
        if (!message.isEmpty())
            return message;
    }
    const QString tail = console.right(2000).trimmed();
    return tail.isEmpty() ? QStringLiteral("The Dask run ended without a result.") : tail;
}

// Runs the recipe on Dask in a job folder: `job` says what to do with the result. Throws
// UserError with the run's reason when it fails, or when the worksheet's work is interrupted
// (its page closed, the worker stops): the Python process and its cluster of this machine are
// ended at once, and a scheduler drops the tasks of a client that is gone.
void run_recipe(WorkerService &service, const std::atomic_bool &interrupted, const StepList &recipe,
                const DataFrame::Ptr &as_read, const EngConfPtr &engine, const QDir &job_dir, QJsonObject job)
{
    const Settings settings = settings_of(engine);
    const QString program = dask_worker_program(service, recipe, as_read, engine ? engine->eng_type : ZLVEng::DASK,
                                                settings, QCoreApplication::applicationFilePath());
    const auto write = [&job_dir](const QString &name, const QByteArray &bytes) {
        QSaveFile file(job_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit())
            throw ZLVError(QStringLiteral("The Cloud Worker cannot prepare its Dask run: %1").arg(file.errorString()));
    };
    write(QStringLiteral("recipe.py"), program.toUtf8());
    write(QStringLiteral("run.py"), read_worker_python(QStringLiteral("zlv_dask_run.py")).toUtf8());
    job.insert(QStringLiteral("scheduler"), settings.scheduler.isEmpty() ? QJsonValue() : QJsonValue(settings.scheduler));
    job.insert(QStringLiteral("workers"), settings.workers > 0 ? QJsonValue(settings.workers) : QJsonValue());
    job.insert(QStringLiteral("memory_limit"),
               settings.memory_limit.isEmpty() ? QJsonValue() : QJsonValue(settings.memory_limit));
    write(QStringLiteral("job.json"), QJsonDocument(job).toJson());

    QProcess process;
    process.setProgram(PyRunner::python_program());
    process.setArguments({job_dir.filePath(QStringLiteral("run.py")), job_dir.path()});
    process.setWorkingDirectory(job_dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own process group: the cluster of this machine goes with it.
    tie_to_worker(process);
    process.start();
    if (!process.waitForStarted(15000))
        throw UserError(QStringLiteral("Python cannot be started for the Dask engine: %1").arg(process.errorString()));
    const qint64 pid = process.processId();
    QByteArray console;
    bool finished = false;
    bool cancelled = false;
    for (int waited = 0; !finished && !cancelled && waited < RUN_TIME_LIMIT_MSEC; waited += 200) {
        finished = process.waitForFinished(200) || process.state() == QProcess::NotRunning;
        console += process.readAll();
        if (console.size() > (1 << 20))
            console = console.right(1 << 19);
        cancelled = !finished && interrupted;
    }
    // What the run left of a cluster of this machine; all of it when cancelled.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    if (cancelled) {
        process.waitForFinished(5000);
        throw UserError(QStringLiteral("The Dask run was cancelled; nothing was changed."));
    }
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
        throw UserError(QStringLiteral("The Dask run took longer than its time limit and was stopped."));
    }
    process.waitForFinished(5000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw UserError(python_error(job_dir, QString::fromUtf8(console)));
}

struct Recipe
{
    StepList steps;
    DataFrame::Ptr as_read;
    ConnConfPtr source;
};

ConnConfPtr source_of(const Step &load)
{
    const QVariant value = load.param(StepParam::CONN_CONF);
    return value.isValid() ? ConnConfFactory::create_or_get(value) : ConnConfPtr();
}

// The source's first rows as the engine reads them: the column types the steps start from.
DataFrame::Ptr read_head(WorkerService &service, const ConnConfPtr &source)
{
    if (!source)
        throw UserError(QStringLiteral("The worksheet's recipe has no data source to start from."));
    ConnConfPtr file = source;
    if (auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(source))
        file = memory->source_conn_conf;
    QString path;
    if (auto node_file = std::dynamic_pointer_cast<NodeFileConnConf>(file))
        path = node_file->file_path;
    else if (auto local = std::dynamic_pointer_cast<LocalFileConnConf>(file))
        path = local->file_path;
    else
        throw UserError(QStringLiteral("The Dask engine reads files of the Cloud Worker only; %1 cannot be read by it.")
                            .arg(source->friendly_desc()));
    LocalReadOptions options;
    options.sampling_technique = QStringLiteral("Top");
    options.rows = SAMPLE_ROWS;
    return read_local_file(service.resolve(path), options);
}

} // namespace

void set_defaults(const Settings &settings)
{
    QMutexLocker lock(&defaults_mutex);
    defaults = settings;
}

Settings settings_of(const EngConfPtr &conf)
{
    Settings settings;
    {
        QMutexLocker lock(&defaults_mutex);
        settings = defaults;
    }
    if (!conf)
        return settings;
    const QVariantMap &options = conf->options;
    if (const QString scheduler = options.value(QStringLiteral("scheduler_address")).toString().trimmed();
        !scheduler.isEmpty())
        settings.scheduler = scheduler;
    if (const int workers = options.value(QStringLiteral("workers")).toInt(); workers > 0)
        settings.workers = workers;
    if (const QString limit = options.value(QStringLiteral("memory_limit")).toString().trimmed(); !limit.isEmpty())
        settings.memory_limit = limit;
    if (const qint64 bytes = options.value(QStringLiteral("partition_bytes")).toLongLong(); bytes > 0)
        settings.partition_bytes = bytes;
    return settings;
}

bool runs_on_dask(const EngConfPtr &conf)
{
    return conf && (conf->eng_type == ZLVEng::DASK || conf->eng_type == ZLVEng::RAPIDS_DASK);
}

QString why_not_rowwise(const QString &sql, const QString &table)
{
    QJsonObject tree;
    try {
        tree = parse_tree(sql);
    } catch (const ZLVError &e) {
        return QStringLiteral("the statement cannot be read: %1").arg(e.message());
    }
    if (tree.value(QStringLiteral("error")).toBool())
        return QStringLiteral("the statement cannot be read: %1").arg(tree.value(QStringLiteral("error_message")).toString());
    const QJsonArray statements = tree.value(QStringLiteral("statements")).toArray();
    if (statements.size() != 1)
        return QStringLiteral("it holds %1 statements, not one").arg(statements.size());
    const QJsonObject node = statements.first().toObject().value(QStringLiteral("node")).toObject();
    if (node.value(QStringLiteral("type")).toString() != QLatin1String("SELECT_NODE"))
        return QStringLiteral("it is not a single SELECT (UNION and the like combine whole tables)");
    if (!node.value(QStringLiteral("cte_map")).toObject().value(QStringLiteral("map")).toArray().isEmpty())
        return QStringLiteral("it has a WITH clause");
    for (const QJsonValue &modifier : node.value(QStringLiteral("modifiers")).toArray()) {
        const QString type = modifier.toObject().value(QStringLiteral("type")).toString();
        if (type == QLatin1String("ORDER_MODIFIER"))
            return QStringLiteral("it has ORDER BY");
        if (type == QLatin1String("LIMIT_MODIFIER") || type == QLatin1String("LIMIT_PERCENT_MODIFIER"))
            return QStringLiteral("it has LIMIT");
        if (type == QLatin1String("DISTINCT_MODIFIER"))
            return QStringLiteral("it has DISTINCT");
        return QStringLiteral("it has %1").arg(type);
    }
    const QJsonObject from = node.value(QStringLiteral("from_table")).toObject();
    if (from.value(QStringLiteral("type")).toString() != QLatin1String("BASE_TABLE")
        || !from.value(QStringLiteral("schema_name")).toString().isEmpty()
        || from.value(QStringLiteral("table_name")).toString().compare(table, Qt::CaseInsensitive) != 0)
        return from.value(QStringLiteral("type")).toString() == QLatin1String("JOIN")
                   ? QStringLiteral("it joins tables")
                   : QStringLiteral("it reads from something other than the worksheet's table %1").arg(table);
    const auto present = [&node](const char *key) {
        const QJsonValue value = node.value(QLatin1String(key));
        return !value.isNull() && !value.isUndefined() && value != QJsonValue(QJsonArray());
    };
    // GROUP BY ALL groups without naming its expressions.
    if (present("group_expressions") || present("group_sets")
        || node.value(QStringLiteral("aggregate_handling")).toString() == QLatin1String("FORCE_AGGREGATES"))
        return QStringLiteral("it has GROUP BY");
    if (present("having"))
        return QStringLiteral("it has HAVING");
    if (present("qualify"))
        return QStringLiteral("it has QUALIFY");
    if (present("sample"))
        return QStringLiteral("it samples rows");
    if (QString why = why_not_in(node.value(QStringLiteral("select_list"))); !why.isEmpty())
        return why;
    return why_not_in(node.value(QStringLiteral("where_clause")));
}

int run_sql_rows(const QString &folder)
{
    try {
        const QDir dir(folder);
        QFile job_file(dir.filePath(QStringLiteral("job.json")));
        if (!job_file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("The SQL job cannot be read."));
        const QJsonObject job = QJsonDocument::fromJson(job_file.readAll()).object();
        const QString table = job.value(QStringLiteral("table")).toString();
        const QString sql = job.value(QStringLiteral("sql")).toString();
        // Checked again here: this program may be handed any job.
        if (const QString why = why_not_rowwise(sql, table); !why.isEmpty())
            throw UserError(QStringLiteral("The SQL step cannot run on each partition: %1.").arg(why));
        limit_engine_file_access({dir.canonicalPath()});
        const DataFrame::Ptr input = PyRunner::read_frame_files(dir, QStringLiteral("input"));
        const DataFrame::Ptr output = run_sql({{table, input}}, sql);
        PyRunner::write_frame_files(*output, dir, QStringLiteral("output"));
        return 0;
    } catch (const ZLVError &e) {
        std::fprintf(stderr, "The SQL step failed: %s\n", qPrintable(e.message()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "The SQL step failed: %s\n", e.what());
    }
    return 1;
}

QJsonObject run_steps(WorkerService &service, WorksheetManager &wsm, const std::atomic_bool &interrupted,
                      const EngConfPtr &engine, const StepList &steps, bool reset_steps)
{
    Recipe now;
    {
        WorksheetManager::Lock lock(wsm);
        now.steps = wsm.ws->step_list;
        now.as_read = wsm.ws->original_df.get();
        now.source = wsm.ws->load_step_conn_conf;
    }
    Recipe next;
    const bool reload = !steps.isEmpty() && StepType::is_load_step(steps.first()->step_type);
    if (reload) {
        next.steps = steps;
        next.source = source_of(*steps.first());
        next.as_read = read_head(service, next.source);
    } else {
        if (now.steps.isEmpty())
            return answer(OPResult::fail(QStringLiteral("The worksheet has no data to run steps on.")));
        next = now;
        if (reset_steps)
            next.steps = now.steps.mid(0, 1);
        next.steps << steps;
    }
    try {
        QTemporaryDir job(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-XXXXXX")));
        if (!job.isValid())
            throw ZLVError(QStringLiteral("The Cloud Worker cannot make a folder for its Dask run."));
        run_recipe(service, interrupted, next.steps, next.as_read, engine, QDir(job.path()),
                   QJsonObject{{QStringLiteral("action"), QStringLiteral("sample")},
                               {QStringLiteral("rows"), SAMPLE_ROWS}});
        const DataFrame::Ptr sample = PyRunner::read_frame_files(QDir(job.path()), QStringLiteral("sample"));
        WorksheetManager::Lock lock(wsm);
        wsm.ws->step_list = next.steps;
        wsm.ws->original_df = next.as_read;
        wsm.ws->df = sample;
        wsm.ws->load_step_conn_conf = next.source;
    } catch (const UserError &e) {
        return answer(OPResult::fail(QStringLiteral("The %1 engine could not run the steps: %2")
                                         .arg(zlv_eng_text(engine ? engine->eng_type : ZLVEng::DASK), e.message())));
    }
    return answer(OPResult::ok());
}

std::optional<QJsonObject> export_result(WorkerService &service, WorksheetManager &wsm,
                                         const std::atomic_bool &interrupted, const EngConfPtr &engine,
                                         const ConnConf &target, DataFrame::Ptr *frame)
{
    StepList recipe;
    DataFrame::Ptr as_read;
    {
        WorksheetManager::Lock lock(wsm);
        recipe = wsm.ws->step_list;
        as_read = wsm.ws->original_df.get();
    }
    if (recipe.isEmpty())
        return answer(OPResult::fail(QStringLiteral("The worksheet has no data to export.")));
    QTemporaryDir job(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-XXXXXX")));
    if (!job.isValid())
        throw ZLVError(QStringLiteral("The Cloud Worker cannot make a folder for its Dask run."));
    const QDir job_dir(job.path());
    if (target.conn_type == ZLVConn::NODE_FILE) {
        const QString shown = static_cast<const NodeFileConnConf &>(target).file_path;
        const QString path = service.resolve(shown);
        const QString lower = path.toLower();
        if (lower.endsWith(QLatin1String(".csv")) || lower.endsWith(QLatin1String(".tsv"))
            || lower.endsWith(QLatin1String(".json")) || lower.endsWith(QLatin1String(".txt"))) {
            write_in_home(service.home, path, [&](const QString &written) {
                // The Python program writes beside `written` and renames its file over it.
                run_recipe(service, interrupted, recipe, as_read, engine, job_dir,
                           QJsonObject{{QStringLiteral("action"), QStringLiteral("export")},
                                       {QStringLiteral("output"), written}});
            });
            return answer(OPResult::ok(QStringLiteral("Data exported to %1").arg(shown)));
        }
    }
    run_recipe(service, interrupted, recipe, as_read, engine, job_dir, QJsonObject{{QStringLiteral("action"), QStringLiteral("frame")}});
    *frame = PyRunner::read_frame_files(job_dir, QStringLiteral("result"));
    return std::nullopt;
}

} // namespace worker_dask
