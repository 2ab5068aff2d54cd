/*
 * Turns a worksheet's recipe into a Python script, a notebook and an Airflow pipeline, and into
 * the program for the worker's own Dask runs. `handle_codegen_request` checks the names, copies
 * the step list and calls `generate`, which drives one `Writer`: the load expression first, then
 * the steps, each of them run here so that the next is written for the columns it will meet. The
 * writer gathers sources, join functions and a mark for secrets on the way; `generate` reads them
 * only afterwards. Refusals are exceptions, and export files are written only once the whole text
 * exists.
 */
#include "worker_codegen.h"
#include "homefiles.h"

#include "worker_codegen_expr.h"
#include "worker_codegen_sql.h"
#include "worker_dask.h"
#include "worker_data.h"
#include "worker_models.h"
#include "worker_whole_step.h"
#include "workerservice.h"

#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/model_conf.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>

#include <cmath>

namespace {

QJsonObject answer(const OPResult &result)
{
    return OPResultResponse(result).to_json();
}

// --- Python literals ------------------------------------------------------------------------------

// A comment line holding outside text: the text only as its escaped literal.
QString py_comment(const QString &label, const QString &text)
{
    // Left raw, a line break in the text would end the comment and make the rest of it code.
    return QStringLiteral("# ") + label + QLatin1Char(' ') + py_text(text);
}

// Writes a value as a Python literal, calling itself for the items of lists and maps. What it has
// no case for, a date for example, becomes the literal of its text.
QString py_value(const QVariant &value)
{
    // Comes before the type is looked at, so a null that has a type, such as a null string, is
    // None too.
    if (!value.isValid() || value.isNull())
        return QStringLiteral("None");
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toString();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Python has no literal for these; the text of the number would be read as an undefined
        // name.
        if (std::isnan(d))
            return QStringLiteral("float('nan')");
        if (std::isinf(d))
            return d > 0 ? QStringLiteral("float('inf')") : QStringLiteral("float('-inf')");
        // Seventeen significant digits bring a double back exactly: 0.1 is written as
        // 0.10000000000000001, which Python reads as the same value.
        return QString::number(d, 'g', 17);
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant &item : value.toList())
            items << py_value(item);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        QStringList items;
        const QVariantMap map = value.toMap();
        // A QVariantMap runs in key order, so the same map gives the same text each time. Where
        // another order matters, as in a group-by, the caller builds the dict itself.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            items << py_text(it.key()) + QStringLiteral(": ") + py_value(it.value());
        return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    default:
        return py_text(value.toString());
    }
}

QString py_list(const QStringList &list)
{
    return py_value(QVariant(list));
}

// The values of the whole frame a formula reads, as the helpers' last argument.
QString whole_arg(const PyExpr &expr)
{
    // Two entries a and b give ", whole=[a, b]"; the leading comma lets callers append the result
    // to their arguments, whether there is one or not.
    return expr.whole.isEmpty() ? QString() : QStringLiteral(", whole=[%1]").arg(expr.whole.join(QStringLiteral(", ")));
}

// --- the recipe as code ------------------------------------------------------------------------------

struct Source
{
    // Relative to DATA_HOME when the file is in the worker's home, else the path as it is.
    QString path;
    // Set when `path` is relative to the worker's home; the generated code then joins it to
    // DATA_HOME, which can be another folder where the script runs.
    bool in_home = false;
    // The file on this worker.
    QString real_path;
    // The sheet of a workbook; empty for the first.
    QString sheet;
    // A bucket's keys or a database's query as the script's read_remote takes them; empty for a
    // file.
    QJsonObject remote;
};

// The engine's column types as a Python dict: the script reads every value as text and brings
// it to these types with the engine's rules, never guessing one of its own.
QString py_dtypes(const DataFrame &df)
{
    // Names and types are matched by position, and the dict keeps the order of the columns.
    QStringList items;
    const QStringList names = df.column_names();
    const QStringList types = df.dtype_names();
    for (qsizetype i = 0; i < names.size(); ++i)
        items << py_text(names[i]) + QStringLiteral(": ") + py_text(types[i]);
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// The notations in which the engine's CSV reader reads the dates of the columns, where it reads
// them in another than ISO 8601, as a further argument of read_source.
QString py_notations(const QString &path, const DataFrame &df)
{
    // Other file types get no further argument.
    if (local_file_type(path) != LocalFileType::Csv)
        return {};
    const QStringList notations = csv_date_notations(path);
    const QStringList names = df.column_names();
    QStringList items;
    // Notations belong to columns by position. If the two lists differ in length they cannot be
    // matched, and none is written.
    for (qsizetype i = 0; i < names.size() && notations.size() == names.size(); ++i) {
        if (!notations[i].isEmpty())
            items << py_text(names[i]) + QStringLiteral(": ") + py_text(notations[i]);
    }
    // The leading comma makes this an argument that can be left out. With a notation for the
    // second of three columns only, the dict has that one entry.
    return items.isEmpty() ? QString() : QStringLiteral(", {") + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// What the recipe's code runs on: pandas, or Dask (engine DASK or RAPIDS_DASK); a program for
// the worker's own runs may also call the worker's engine (`worker_program`).
struct Target
{
    // The two members give three kinds of code: pandas, Dask as an export, and Dask for the
    // worker's own run, told from an export by a `worker_program` that is not empty.
    ZLVEng engine = ZLVEng::PANDAS;
    QString worker_program;
    // For the worker's own runs: fetches a source the program cannot read itself (a bucket's
    // keys, a query's rows) as frame files, answering their path and the frame.
    SourceFetch fetch;
    // RAPIDS_DASK gets the same code as DASK; the engine's name differs only in messages and
    // settings of the request.
    bool dask() const { return engine == ZLVEng::DASK || engine == ZLVEng::RAPIDS_DASK; }
};

// Writes the Python of one recipe and gathers what the rest of the script needs. It is used once
// per script, in this order: `read_expr` for the main source, `export_expr` if there is a target,
// then `steps`. `sources`, `functions` and `wrote_secrets` are complete only after the last of
// these, as joins add to them while their step is being written.
class Writer
{
public:
    Writer(WorkerService &service, bool save_conn_in_files, Target target = {})
        : _service(service), _conn_in_files(save_conn_in_files), _target(std::move(target))
    {}

    // Python lines that turn `df` into the recipe's result, and the sources they read.
    // `frame` is the data the steps start from: each step is written for the columns and kinds
    // the engine gives it there.
    QStringList steps(const StepList &step_list, DataFrame::Ptr frame, const QString &indent, int depth = 0)
    {
        QStringList lines;
        StepRunContext context;
        // The steps are run here as the worker itself runs them, with sources resolved by the
        // service, so the frames that follow have the columns of a real run.
        context.on_worker = true;
        context.source_resolver = [this](const ConnConf &conf) { return _service.readable_source(conf); };
        // The data as read is checked before the first step; no step is named in the message then.
        if (frame)
            check_dates(*frame, nullptr);
        for (const StepPtr &step : step_list) {
            if (!step)
                continue;
            lines << indent + py_comment(QStringLiteral("step:"), step->get_friendly_name());
            // Written before the step is run, since its code depends on the columns it receives
            // and not on those it gives.
            lines << indent + code_of(*step, frame, indent, depth);
            // A save is left out: running it here would write the export while the code is only
            // being made. Without a frame nothing is run, and the code is written from the step
            // alone.
            if (frame && step->step_type != StepType::SAVE) {
                // The result is the frame the next step is written for. After a rename from a to
                // b, a formula that reads b finds it in the schema only because of this line.
                frame = run_step_on_frame(*step, frame, context);
                check_dates(*frame, step.get());
            }
        }
        return lines;
    }

    // The code that reads a source, with the types the engine gives its columns (`as_read`, or
    // the source read here as the engine reads it).
    QString read_expr(const ConnConfPtr &conf, DataFrame::Ptr &as_read)
    {
        // The worker's own run reads a bucket or a query into its run folder first; exported
        // code reads them itself.
        if (_target.fetch && worker_data::read_before_run(conf)) {
            // The fetch gives both the path the program reads and the frame with its types. A
            // frame the caller already has stays in use.
            DataFrame::Ptr fetched;
            const QString path = _target.fetch(*conf, fetched);
            if (!as_read)
                as_read = fetched;
            return QStringLiteral("read_fetched(%1)").arg(py_text(path));
        }
        if (conf && (conf->conn_type == ZLVConn::S3 || zlv_conn_is_relational(conf->conn_type))) {
            // Numbered from 1 by the sources gathered so far, the same way as in `source_expr`;
            // the key names the entry in the connections file and the password variable.
            const QString key = QStringLiteral("source_%1").arg(sources.size() + 1);
            const Source source{{}, false, {}, {}, remote_of(*conf, key, false)};
            sources.append({key, source});
            if (!as_read) {
                // The types must be known to write the code, so without a frame the source is read
                // now. Anything but a frame in memory cannot give them and ends the export.
                const auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(_service.readable_source(*conf));
                if (!memory || !memory->df)
                    throw UserError(QStringLiteral("%1 cannot be read.").arg(conf->friendly_desc()));
                as_read = memory->df;
            }
            return QStringLiteral("read_remote(%1, %2, DATA_HOME)").arg(connection_expr(key, source.remote), py_dtypes(*as_read));
        }
        const QString path = source_expr(conf);
        // `source_expr` has just appended this source, so it is the last one. Nothing that adds a
        // source may come between the two lines.
        const Source &source = sources.last().second;
        const QString real = source.real_path;
        // Only for a source without a frame, such as the right side of a join. The frame is handed
        // back to the caller, whose steps start from it.
        if (!as_read) {
            LocalReadOptions options;
            options.sheet_name = source.sheet;
            as_read = read_local_file(real, options);
        }
        const QString sheet = source.sheet.isEmpty() ? QString() : QStringLiteral(", sheet=") + py_text(source.sheet);
        // The real path is used to find the notations here, while the script gets the expression
        // of the path, which may be looked up at run time.
        return QStringLiteral("read_source(%1, %2%3%4)")
            .arg(path, py_dtypes(*as_read), py_notations(real, *as_read), sheet);
    }

    QString source_expr(const ConnConfPtr &conf)
    {
        const Source source = source_of(conf);
        const QString key = QStringLiteral("source_%1").arg(sources.size() + 1);
        sources.append({key, source});
        // The script then holds only the key, and the path stands in the connections file.
        // Otherwise the path itself is written, under DATA_HOME for a file in the home.
        if (_conn_in_files)
            return QStringLiteral("source_path(%1)").arg(py_text(key));
        return source.in_home ? QStringLiteral("os.path.join(DATA_HOME, %1)").arg(py_text(source.path))
                              : py_text(source.path);
    }

    // The code of the connection where the export step writes, or none for a file (or no step).
    std::optional<QString> export_expr(const ConnConf &target)
    {
        // No value means the caller has to deal with the target in another way; only buckets and
        // relational databases are written through a connection.
        if (target.conn_type != ZLVConn::S3 && !zlv_conn_is_relational(target.conn_type))
            return std::nullopt;
        const QString key = QStringLiteral("export");
        const QJsonObject remote = remote_of(target, key, true);
        // Kept among the sources so that it reaches the connections file like the others.
        // `remote_of` has already refused a target without a key or a table.
        sources.append({key, Source{{}, false, {}, {}, remote}});
        return connection_expr(key, remote);
    }

    // Whether a connection's secrets went into the generated files.
    bool wrote_secrets() const { return _wrote_secrets; }

    // Key and source, in the order in which the code first named them; the count also gives the
    // next key its number.
    QList<std::pair<QString, Source>> sources;
    // The Python functions of the joins' right sides. They are defined at the top level, ahead of
    // run(), which calls them.
    QStringList functions;
    // Secrets of the connections go into the code (or its connections file) only when asked;
    // `params` holds the cloud account's keys of the request, a bucket's fallback.
    bool credentials = false;
    QJsonObject params;

private:
    // A connection as the helpers take it: in the connections file when asked, else written out.
    QString connection_expr(const QString &key, const QJsonObject &remote) const
    {
        // The choice holds for the whole script: either each connection is looked up by key, or
        // its dict stands in the code with all that `remote_of` put in, secrets included.
        if (_conn_in_files)
            return QStringLiteral("connection(%1)").arg(py_text(key));
        return py_value(remote.toVariantMap());
    }

    // A bucket's keys or a database's query or table, with the secrets only when asked.
    QJsonObject remote_of(const ConnConf &given, const QString &key, bool target)
    {
        // The worker's own runs fetch buckets and queries beforehand in `read_expr`; a connection
        // that still gets here has no way into the program.
        if (!_target.worker_program.isEmpty())
            throw UserError(QStringLiteral("Only files can be read by exported code; %1 cannot.").arg(given.friendly_desc()));
        // Stored secrets are looked up only when they are to be written. Where none are found, the
        // connection as given is used.
        const ConnConfPtr stored = credentials ? worker_data::stored_secrets_of(given) : ConnConfPtr();
        const ConnConf &conf = stored ? *stored : given;
        QJsonObject out;
        if (conf.conn_type == ZLVConn::S3) {
            const auto &bucket = static_cast<const S3ConnConf &>(conf);
            out = {{QStringLiteral("kind"), QStringLiteral("s3")},
                   {QStringLiteral("bucket"), bucket.s3_bucket},
                   {QStringLiteral("keys"), QJsonArray::fromStringList(bucket.s3_keys)},
                   {QStringLiteral("endpoint_url"), bucket.s3_endpoint_url},
                   {QStringLiteral("region"), bucket.aws_region}};
            // A target must be one object: no key, two keys or one that ends in "/", such as
            // "out/", is refused. A source may have several keys.
            if (target && (bucket.s3_keys.size() != 1 || bucket.s3_keys.first().trimmed().isEmpty()
                           || bucket.s3_keys.first().endsWith(QLatin1Char('/'))))
                throw UserError(QStringLiteral("Please name one key to write the data to."));
            if (credentials) {
                QString id = bucket.aws_access_key_id;
                QString secret = bucket.aws_secret_access_key;
                QString token = bucket.aws_session_token;
                // The account's keys replace id and secret together, and the session token is
                // cleared because it belongs to the pair that was replaced.
                if (secret.isEmpty()) {
                    id = params.value(QStringLiteral("access_key_id")).toString();
                    secret = params.value(QStringLiteral("secret_access_key")).toString();
                    token.clear();
                }
                // Without a secret nothing is written, not even the id, and the mark for secrets
                // stays unset.
                if (!secret.isEmpty()) {
                    out.insert(QStringLiteral("access_key_id"), id);
                    out.insert(QStringLiteral("secret_access_key"), secret);
                    if (!token.isEmpty())
                        out.insert(QStringLiteral("session_token"), token);
                    _wrote_secrets = true;
                }
            }
            return out;
        }
        const auto &db = static_cast<const RelationalConnConf &>(conf);
        QString kind;
        // Three kinds of connection share the "postgresql" reader. A kind that is not listed is
        // refused now, while the code is being made.
        switch (db.conn_type) {
        case ZLVConn::POSTGRESQL:
        case ZLVConn::COCKROACHDB:
        case ZLVConn::REDSHIFT:
            kind = QStringLiteral("postgresql");
            break;
        case ZLVConn::MYSQL:
            kind = QStringLiteral("mysql");
            break;
        case ZLVConn::SQLITE:
            kind = QStringLiteral("sqlite");
            break;
        default:
            throw UserError(QStringLiteral("Exported code reads PostgreSQL, MySQL and SQLite databases; %1 cannot be read by it.")
                                .arg(zlv_conn_display_name(db.conn_type)));
        }
        out.insert(QStringLiteral("kind"), kind);
        if (db.conn_type == ZLVConn::SQLITE) {
            // The database file lies in the worker's files, as the worker reads it.
            const QString real = _service.resolve(db.field_text(QStringLiteral("database")).trimmed());
            // Written relative to the home and marked as such, like a file source, so the database
            // is found under DATA_HOME.
            out.insert(QStringLiteral("database"), QDir(_service.home).relativeFilePath(real));
            out.insert(QStringLiteral("in_home"), true);
        } else {
            for (const char *field : {"host", "port", "database", "user", "sslmode"}) {
                // Empty fields are left out rather than written as empty text.
                const QString value = db.field_text(QLatin1String(field)).trimmed();
                if (!value.isEmpty())
                    out.insert(QLatin1String(field), value);
            }
            const QString password = db.field_text(QStringLiteral("password"));
            // The password goes in only when asked for and known; this also marks the files as
            // holding secrets.
            if (credentials && !password.isEmpty()) {
                out.insert(QStringLiteral("password"), password);
                _wrote_secrets = true;
            } else {
                // Names the environment variable to read instead: the key "source_1" gives
                // ZLV_SOURCE_1_PASSWORD, and the export gives ZLV_EXPORT_PASSWORD.
                out.insert(QStringLiteral("password_variable"), QStringLiteral("ZLV_%1_PASSWORD").arg(key.toUpper()));
            }
        }
        const QString query = db.sql_query.trimmed();
        const QString table = db.target_table_name.trimmed();
        // A target is always a table, even if its connection also has a query. A source prefers
        // its query and falls back to the table; with neither there is nothing to read.
        if (target || query.isEmpty()) {
            if (table.isEmpty())
                throw UserError(target ? QStringLiteral("Please enter the name of the table to write to.")
                                       : QStringLiteral("%1 names neither a query nor a table to read.").arg(db.friendly_desc()));
            out.insert(QStringLiteral("table"), table);
        } else {
            out.insert(QStringLiteral("query"), query);
        }
        return out;
    }

    Source source_of(const ConnConfPtr &conf)
    {
        // Data held in memory is followed back to the connection it was read from, since a script
        // cannot reach the worker's memory.
        ConnConfPtr file = conf;
        if (auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(conf))
            file = memory->source_conn_conf;
        QString path;
        QString sheet;
        if (auto node_file = std::dynamic_pointer_cast<NodeFileConnConf>(file)) {
            path = node_file->file_path;
            sheet = node_file->sheet_name;
        } else if (auto local = std::dynamic_pointer_cast<LocalFileConnConf>(file)) {
            path = local->file_path;
            sheet = local->sheet_name;
        } else {
            // Reached for every other kind of connection, and for none at all, which the message
            // calls "this source".
            throw UserError(QStringLiteral("Only files can be read by exported code; %1 cannot.")
                                .arg(conf ? conf->friendly_desc() : QStringLiteral("this source")));
        }
        const QString presented = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
        // Paths under the presented home and relative ones are resolved to the real file and kept
        // relative to the home. Any other absolute path stays as it is, so it has to exist where
        // the script runs.
        if (path.startsWith(presented) || QDir::isRelativePath(path)) {
            const QString real = _service.resolve(path);
            return {QDir(_service.home).relativeFilePath(real), true, real, sheet};
        }
        return {path, false, path, sheet};
    }

    // pandas holds date-times in nanoseconds of 64 bits; the engine's microseconds reach further.
    // Refused up front, naming the range, rather than failing halfway through the script.
    void check_dates(const DataFrame &frame, const Step *step) const
    {
        // The limits of 64 bits in nanoseconds, cut to whole microseconds: 9223372036854775807 /
        // 1000 gives 9223372036854775. Both ends are cut toward zero, so a value within them still
        // fits after the multiplication.
        constexpr qint64 least = -9223372036854775LL;
        constexpr qint64 most = 9223372036854775LL;
        for (int c = 0; c < frame.column_count(); ++c) {
            const Column &column = frame.column(c);
            if (column.dtype() != DType::DateTime)
                continue;
            // Looks at every value of each date-time column, after the read and after each step
            // that is run; the first one outside ends the export.
            for (qsizetype r = 0; r < column.size(); ++r) {
                // A null holds no date-time to compare.
                if (column.is_null(r))
                    continue;
                const qint64 micros = column.datetime_micros(r);
                if (micros >= least && micros <= most)
                    continue;
                // Names the step after which the value appeared, which is where the user has to
                // change the recipe.
                const QString what = step ? QStringLiteral("The step \"%1\" gives").arg(step->get_friendly_name())
                                          : QStringLiteral("The data as read holds");
                throw UserError(QStringLiteral("%1 the date-time %2 in column %3, outside the date-times pandas can hold "
                                               "(1677-09-21 00:12:43 to 2262-04-11 23:47:16), so %4.")
                                    .arg(what, datetime_text(micros), column.name(),
                                         _target.dask() && !_target.worker_program.isEmpty()
                                             ? QStringLiteral("the %1 engine cannot run the recipe").arg(zlv_eng_text(_target.engine))
                                             : QStringLiteral("the recipe cannot be exported as code")));
            }
        }
    }

    // What a refused formula cannot be: run by the worker's Dask engine, or exported.
    QString dask_use() const
    {
        // For pandas there is no such reason, and an empty text is handed on.
        if (!_target.dask())
            return {};
        return _target.worker_program.isEmpty()
                   ? QStringLiteral("this formula cannot be exported as %1 code").arg(zlv_eng_text(_target.engine))
                   : QStringLiteral("it cannot run on partitions. Run it with the Pandas engine");
    }

    // Declared as not returning, so `code_of` needs no value after it and the cases of
    // `check_dask` need no break.
    [[noreturn]] void refuse_on_dask(const Step &step, const QString &why) const
    {
        throw UserError(QStringLiteral("The step \"%1\" cannot run on the %2 engine: %3")
                            .arg(step.get_friendly_name(), zlv_eng_text(_target.engine), why));
    }

    // Steps whose rows depend on the order of all rows before them, or on code that sees the
    // whole frame at once, have no partitioned form.
    void check_dask(const Step &step) const
    {
        // The worker's own runs give these the whole frame, and so does exported code but to
        // the steps only the worker runs.
        if (!whole_frame_step_kind(step).isEmpty()
            && (!_target.worker_program.isEmpty() || step.step_type == StepType::RUN_CODE
                || step.step_type == StepType::HANDLE_MISSING))
            return;
        // Steps that work on the whole frame have mostly returned above. Still here are those
        // without such a form and, in exported code, those that only the worker can run.
        switch (step.step_type) {
        case StepType::RUN_CODE:
            refuse_on_dask(step, QStringLiteral("custom code is written for a whole frame, not for its partitions. "
                                                "Run it with the Pandas engine."));
        case StepType::NODE_MODEL_BUILD:
        case StepType::NODE_HANDLE_MISSING_INFER:
            refuse_on_dask(step, QStringLiteral("it learns from the whole frame at once. Run it with the Pandas engine."));
        case StepType::HANDLE_MISSING:
            // Compared without regard to case and outer spaces, so " Polynomial" is refused as
            // well.
            if (step.param_text(StepParam::HANDLE_MISSING_TECHNIQUE).trimmed().toLower() == QLatin1String("polynomial"))
                refuse_on_dask(step, QStringLiteral("polynomial filling fits a curve to the whole column. Run it with "
                                                    "the Pandas engine."));
            return;
        case StepType::NODE_RUN_SQL:
            return;
        default:
            return;
        }
    }

    // Writes a step through `code_of_step`. Formulas and filters for the worker's own Dask runs
    // get their refusals reworded to name the step; in other cases the exception goes on to the
    // caller unchanged.
    QString code_of(const Step &step, const DataFrame::Ptr &frame, const QString &indent, int depth)
    {
        if (_target.dask() && !_target.worker_program.isEmpty()
            && (step.step_type == StepType::RUN_FORMULA || step.step_type == StepType::RUN_FILTER)) {
            // A formula the code cannot compute is refused by the engine, naming the step.
            try {
                return code_of_step(step, frame, indent, depth);
            } catch (const CodeRefusal &e) {
                refuse_on_dask(step, e.message());
            }
        }
        return code_of_step(step, frame, indent, depth);
    }

    // An SQL step in exported code: the statement written anew for Python's sqlite3 (`function`
    // of the helpers runs it), the result in the names and types the engine gives it here.
    QString sql_code(const Step &step, const DataFrame::Ptr &frame, const QString &function, const QString &indent)
    {
        // The statement refers to the data by this table name, so the rewriting and the helper
        // both need it.
        const QString table = step.param_text(StepParam::TABLE_NAME).trimmed();
        const QString sql = step.get_code_block();
        // Both the rewriting and the list of result columns need the step's input data.
        if (!frame)
            throw UserError(QStringLiteral("The SQL step \"%1\" cannot be exported as code: its data is unknown.")
                                .arg(step.get_friendly_name()));
        QString statement;
        try {
            // Rewriting fails for what SQLite cannot express; the refusal becomes an error that
            // names the step.
            statement = sqlite_of_statement(sql, table, *frame);
        } catch (const CodeRefusal &e) {
            throw UserError(QStringLiteral("The SQL step \"%1\" cannot be exported as code: %2.")
                                .arg(step.get_friendly_name(), e.message()));
        }
        StepRunContext context;
        context.on_worker = true;
        // The statement is run here by the worker's engine only to learn the names and types of
        // its result. The script then brings SQLite's values to these.
        const DataFrame::Ptr out = run_step_on_frame(step, frame, context);
        QStringList columns;
        const QStringList names = out->column_names();
        const QStringList types = out->dtype_names();
        for (qsizetype i = 0; i < names.size(); ++i)
            columns << QStringLiteral("(%1, %2)").arg(py_text(names[i]), py_text(types[i]));
        // The caller indents only the first line, which is the comment, so the second gets its
        // indentation here.
        return py_comment(QStringLiteral("the statement:"), sql) + QLatin1Char('\n') + indent
               + QStringLiteral("df = %1(df, %2, %3, [%4])")
                     .arg(function, py_text(table), py_text(statement), columns.join(QStringLiteral(", ")));
    }

    // Gives the one assignment to `df` that carries out the step, or for SQL a comment and the
    // assignment. For Dask the steps with a form of their own return first; the others go on to
    // the same switch as pandas, because both sets of helpers use the same function names.
    QString code_of_step(const Step &step, const DataFrame::Ptr &frame, const QString &indent, int depth)
    {
        const auto text = [&step](StepParam p) { return py_text(step.param_text(p)); };
        const auto list = [&step](StepParam p) { return py_list(step.param_text_list(p)); };
        if (_target.dask()) {
            // Must come first: the branches below take it for granted that a step without a
            // partitioned form was refused.
            check_dask(step);
            // The whole step goes along as compact JSON, for the worker program to run on the
            // gathered frame. Its trust is passed beside it as a separate argument.
            if (!_target.worker_program.isEmpty() && !whole_frame_step_kind(step).isEmpty())
                return QStringLiteral("df = step_whole(df, ZLV_WORKER, %1, %2)")
                    .arg(py_text(QString::fromUtf8(QJsonDocument(step.to_json()).toJson(QJsonDocument::Compact))),
                         step.code_trust == CodeTrust::TRUSTED ? QStringLiteral("True") : QStringLiteral("False"));
            // Exported code has no worker to call, so custom code runs in the script itself, on
            // the frame brought together from its partitions.
            if (_target.worker_program.isEmpty() && step.step_type == StepType::RUN_CODE) {
                const QString code = step.get_code_block();
                return QStringLiteral("df = on_whole_frame(df, \"run_code\", %1, %2)")
                    .arg(py_text(code), py_text(Step::get_method_name_in_code(code)));
            }
            if (_target.worker_program.isEmpty() && !whole_frame_step_kind(step).isEmpty())
                return QStringLiteral("df = on_whole_frame(df, \"handle_missing\", %1, %2, %3)")
                    .arg(py_text(step.param_text(StepParam::HANDLE_MISSING_TECHNIQUE)),
                         py_list(step.param_text_list(StepParam::COLUMN_LIST)),
                         py_value(step.param(StepParam::HANDLE_MISSING_CUSTOM_VALUE)));
            // Also without a worker: the statement is rewritten for SQLite and run on the whole
            // frame.
            if (step.step_type == StepType::NODE_RUN_SQL && _target.worker_program.isEmpty())
                return sql_code(step, frame, QStringLiteral("sql_query_whole"), indent);
            if (step.step_type == StepType::NODE_RUN_SQL) {
                // A statement that reads more than each row alone runs on the whole frame.
                const QString table = step.param_text(StepParam::TABLE_NAME).trimmed();
                const QString sql = step.get_code_block();
                // An empty reason means each row can be worked out alone, and the statement runs
                // on every partition. Any reason, a sum over all rows for example, sends it to the
                // whole frame instead.
                return QStringLiteral("df = %1(df, ZLV_WORKER, %2, %3)")
                    .arg(worker_dask::why_not_rowwise(sql, table).isEmpty() ? QStringLiteral("sql_rows")
                                                                            : QStringLiteral("sql_whole"),
                         py_text(table), py_text(sql));
            }
        }
        switch (step.step_type) {
        case StepType::DELETE_COLUMNS:
            return QStringLiteral("df = delete_columns(df, %1)").arg(list(StepParam::COLUMN_LIST));
        case StepType::RENAME_COLUMN:
            return QStringLiteral("df = rename_columns(df, {%1: %2})")
                .arg(text(StepParam::FROM_COLUMN_NAME), text(StepParam::TO_COLUMN_NAME));
        case StepType::RENAME_COLUMNS:
            // One call renames all the columns together, so no rename sees the result of another.
            return QStringLiteral("df = rename_columns(df, %1)").arg(py_value(step.param(StepParam::COLUMNS_DICT).toMap()));
        case StepType::RUN_FILTER: {
            // The expression is translated with the columns the frame has at this step. The result
            // becomes the body of a lambda, so it is computed on the frame that `filter_rows`
            // passes in.
            const PyExpr condition = python_of_expression(step.param_text(StepParam::FILTER_EXPRESSION), ExprMode::FILTER,
                                                          expr_schema_of(*frame, QStringLiteral("df")), {}, dask_use());
            return QStringLiteral("df = filter_rows(df, lambda df, functions: %1)").arg(condition.code);
        }
        case StepType::CHANGE_COLUMN_TYPE:
            return QStringLiteral("df = change_column_type(df, %1, %2)")
                .arg(text(StepParam::COLUMN_NAME), text(StepParam::COLUMN_TYPE));
        case StepType::SORT:
            // Columns and directions are two lists matched by position.
            return QStringLiteral("df = sort_rows(df, %1, %2)")
                .arg(list(StepParam::COLUMN_LIST), py_value(step.param(StepParam::ASCENDING_LIST).toList()));
        case StepType::RUN_FORMULA: {
            QStringList udfs;
            // The translator is told the names of the user's functions so that it can tell their
            // calls from unknown ones; their code goes to the helper as text.
            for (const QString &code : step.param_text_list(StepParam::UDF_DEF_CODE_LIST))
                udfs << Step::get_method_name_in_code(code);
            const PyExpr values = python_of_expression(step.param_text(StepParam::FORMULA_EXPRESSION), ExprMode::FORMULA,
                                                       expr_schema_of(*frame, QStringLiteral("df")), udfs, dask_use());
            // The kind of the result is fixed from the translated expression and passed along.
            // Values of the whole frame, if the formula reads any, follow as the last argument.
            return QStringLiteral("df = formula_column(df, %1, lambda df, functions: %2, %3, %4%5)")
                .arg(text(StepParam::NEW_COLUMN_NAME), values.code, py_kind(values.type), list(StepParam::UDF_DEF_CODE_LIST),
                     whole_arg(values));
        }
        case StepType::ONE_HOT:
            return QStringLiteral("df = one_hot(df, %1, %2)").arg(text(StepParam::COLUMN_NAME), text(StepParam::COLUMN_PREFIX));
        case StepType::CATEGORICAL_MAP:
            return QStringLiteral("df = categorical_map(df, %1, %2)")
                .arg(text(StepParam::COLUMN_NAME), text(StepParam::COLUMN_SUFFIX));
        case StepType::SPLIT_COLUMN:
            // Without a number of splits, -1 is passed.
            return QStringLiteral("df = split_column(df, %1, %2, %3)")
                .arg(text(StepParam::COLUMN_NAME), text(StepParam::SPLIT_USING),
                     QString::number(step.param(StepParam::NUMBER_OF_SPLITS, -1).toLongLong()));
        case StepType::GROUP_BY: {
            // The summaries in the order the engine gives them, which the generated code keeps.
            const QVariantMap summaries = step.param(StepParam::GROUP_BY_AGG_DICT).toMap();
            QStringList items;
            for (const QString &column : group_by_summary_order(step, frame.get()))
                items << py_text(column) + QStringLiteral(": ") + py_value(summaries.value(column));
            return QStringLiteral("df = group_by(df, %1, {%2})")
                .arg(list(StepParam::COLUMN_LIST), items.join(QStringLiteral(", ")));
        }
        case StepType::UPDATE_VALUES: {
            // The condition is optional: without one no lambda is added, and the helper gets the
            // old and new value alone.
            const QString rows = step.param_text(StepParam::FILTER_EXPRESSION).trimmed();
            QString where;
            if (!rows.isEmpty())
                where = QStringLiteral(", lambda df, functions: ") +
                        python_of_expression(rows, ExprMode::FILTER, expr_schema_of(*frame, QStringLiteral("df")), {}).code;
            return QStringLiteral("df = update_values(df, %1, %2, %3%4)")
                .arg(text(StepParam::COLUMN_NAME), py_value(step.param(StepParam::OLD_VALUE)),
                     py_value(step.param(StepParam::NEW_VALUE)), where);
        }
        case StepType::HANDLE_MISSING:
            return QStringLiteral("df = handle_missing(df, %1, %2, %3)")
                .arg(text(StepParam::HANDLE_MISSING_TECHNIQUE), list(StepParam::COLUMN_LIST),
                     py_value(step.param(StepParam::HANDLE_MISSING_CUSTOM_VALUE)));
        case StepType::JOIN: {
            // The right side is rebuilt from its own source and recipe.
            const QString function = QStringLiteral("right_side_%1").arg(functions.size() + 1);
            // Left empty on purpose: `read_expr` reads the right source when there is no frame and
            // gives back the one its steps start from.
            DataFrame::Ptr right_frame;
            QStringList body{QStringLiteral("def %1():").arg(function),
                             QStringLiteral("    df = %1").arg(read_expr(
                                 ConnConfFactory::create_or_get(step.param(StepParam::CONN_CONF)), right_frame))};
            // The load step is dropped because the line before the steps already reads the source;
            // written again it would be refused as a step that cannot be exported.
            StepList right;
            for (const StepPtr &right_step : step.right_ws_step_list()) {
                if (right_step && right_step->step_type != StepType::LOAD)
                    right << right_step;
            }
            // A join's right side may hold joins of its own, and each level calls `steps` again.
            // The limit ends that recursion with a message instead of using up the stack.
            if (depth > 50)
                throw UserError(QStringLiteral("The joins nest too deep to export."));
            // Four spaces put the lines inside the function. The right side is written with its
            // own frame, so its steps see its columns and not those of the left.
            body << steps(right, right_frame, QStringLiteral("    "), depth + 1) << QStringLiteral("    return df");
            // Added only when its body is complete, so the functions of joins nested in it come
            // before it.
            functions << body.join(QLatin1Char('\n'));
            return QStringLiteral("df = join(df, %1(), %2, %3, %4, %5, %6)")
                .arg(function, text(StepParam::JOIN_TECHNIQUE), text(StepParam::LEFT_KEY_COLUMN_NAME),
                     text(StepParam::RIGHT_KEY_COLUMN_NAME), text(StepParam::JOIN_SUFFIX_FOR_OVERLAP),
                     step.param(StepParam::JOIN_SUMMARY_COLUMN).toBool() ? QStringLiteral("True") : QStringLiteral("False"));
        }
        case StepType::RUN_CODE: {
            const QString code = step.get_code_block();
            // The code travels as a text literal with the name of the method to call, so its
            // indentation cannot clash with that of the script.
            return QStringLiteral("df = run_code(df, %1, %2)").arg(py_text(code), py_text(Step::get_method_name_in_code(code)));
        }
        case StepType::NODE_RUN_SQL:
            return sql_code(step, frame, QStringLiteral("sql_query"), indent);
        case StepType::SAVE:
            // A statement that does nothing keeps the step visible in the script; its comment line
            // is written as for the others.
            return QStringLiteral("pass  # the export is written by main()");
        case StepType::NODE_PREDICT: {
            // The model the step used, by its path: a registry address ("latest") could name
            // another version by the time the script runs.
            const QString conf = QDir::cleanPath(predict_model_conf_path(_service, step));
            const QString home = QDir::cleanPath(_service.home);
            // The added "/" keeps a neighbour out: with the home "/data/a", the path
            // "/data/ab/model.conf" does not count as inside it. Both paths are cleaned first, as
            // a double slash would spoil the comparison.
            const QString where = conf.startsWith(home + QLatin1Char('/'))
                                      ? QStringLiteral("os.path.join(DATA_HOME, %1)").arg(py_text(QDir(home).relativeFilePath(conf)))
                                      : py_text(conf);
            return QStringLiteral("df = predict(df, %1, %2, %3)")
                .arg(where, list(StepParam::COLUMN_LIST), text(StepParam::NEW_COLUMN_NAME));
        }
        // These leave the switch for the error below. A load is written by `read_expr`, and the
        // sheet's model build comes with the request, not as a step of the recipe.
        case StepType::LOAD:
        case StepType::NODE_MODEL_BUILD:
        case StepType::NODE_HANDLE_MISSING_INFER:
        case StepType::UNKNOWN:
            break;
        }
        Q_UNUSED(indent)
        throw UserError(QStringLiteral("The step \"%1\" cannot be exported as pandas code.").arg(step.get_friendly_name()));
    }

    WorkerService &_service;
    bool _conn_in_files;
    Target _target;
    bool _wrote_secrets = false;
};


// A file that holds secrets (`owner_only`) is readable by its user alone.
void write_text(const WorkerService &service, const QString &path, const QString &text, bool owner_only = false)
{
    // Read and write for the owner, and nothing for group or others.
    constexpr QFileDevice::Permissions OWNER = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // The callback writes to the path it is handed, not to the final one; `path` is there only for
    // the messages, so these name the file the user knows.
    write_in_home(service.home, path, [&path, &text, owner_only](const QString &written) {
        QSaveFile file(written);
        // QSaveFile puts the content in place only on commit, so a failed write leaves no half
        // file under the name.
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
            throw ZLVError(QStringLiteral("The Cloud Worker cannot write %1: %2").arg(path, file.errorString()));
        // Still in the writer's own folder, which only this user can enter.
        if (owner_only && !QFile::setPermissions(written, OWNER))
            throw ZLVError(QStringLiteral("The Cloud Worker cannot make %1 private.").arg(path));
    });
    // A file it replaced had lent it its mode.
    if (owner_only && !QFile::setPermissions(path, OWNER))
        throw ZLVError(QStringLiteral("The Cloud Worker cannot make %1 private.").arg(path));
}

QString presented(const WorkerService &service, const QString &real)
{
    // Clients are shown paths under the presented home and not the worker's real folder;
    // `source_of` and resolve() turn them back.
    return QString::fromLatin1(CoreDef::NODE_HOME_PATH) + QDir(service.home).relativeFilePath(real);
}

// The result of `generate`, all of it still in memory. The script and the cells hold the same code
// in two arrangements, and the two marks tell the caller which files need tight permissions and
// whether the builder's modules go along.
struct Generated
{
    QString script;
    QStringList notebook_cells;
    // The sources by key, as the script looks them up. Filled on every run, but written out only
    // when the request asks for a connections file.
    QJsonObject connections;
    // The script or its connections hold a connection's secrets: files for their user alone.
    bool secrets = false;
    // The script trains the worksheet's model with the worker's builder, copied beside it.
    bool model_builder = false;
};

// The worker's model builder and the modules it imports, copied beside a script that trains.
const QStringList MODEL_BUILDER_FILES{QStringLiteral("zlv_frames.py"), QStringLiteral("zlv_steps.py"),
                                      QStringLiteral("zlv_model.py")};

// The configuration of the worksheet's model build, as the worker's builder takes it; none
// without a build step. Throws UserError for a step that is no model build.
std::optional<QJsonObject> model_build_config(const GenerateCodeRequest &request)
{
    // No build step in the request is the usual case and no error.
    if (!request.build_model_step_dict)
        return std::nullopt;
    const Step step = Step::from_json(*request.build_model_step_dict);
    // A step of another type gives an empty configuration, which the next check refuses in the
    // same way as a build step that has none.
    const ModelConfigPtr config = step.step_type == StepType::NODE_MODEL_BUILD
                                      ? step.param(StepParam::MODEL_CONF).value<ModelConfigPtr>()
                                      : ModelConfigPtr();
    if (!config)
        throw UserError(QStringLiteral("The worksheet's model build cannot be exported: its step holds no model configuration."));
    // A target of spaces alone counts as missing. Refused here, as the build would otherwise fail
    // only when the script runs.
    if (config->target.trimmed().isEmpty())
        throw UserError(QStringLiteral("The worksheet's model build cannot be exported: it names no target column."));
    return config->to_json(false);
}

// Python that trains the model on the recipe's result as the Cloud Worker does: the worker's own
// builder (zlv_model.py beside the script), the same algorithms, folds and seeds.
QString model_build_code(const QJsonObject &config, const QString &folder)
{
    // Configuration and folder are put in by a single call of arg(), so a "%2" inside the
    // configuration is not replaced in turn. The builder runs as a process of its own in a
    // temporary job folder, writes to the log through the descriptor passed to it, and leaves
    // status.json there. That file is read before the folder is removed, which happens on failure
    // too.
    return QStringLiteral(
               "# The worksheet's model build: the Cloud Worker's configuration of it.\n"
               "MODEL_CONFIG = %1\n\n\n"
               "def build_model(df, folder=None):\n"
               "    \"\"\"Trains the model on the recipe's rows with the Cloud Worker's builder (zlv_model.py\n"
               "    beside this code): the model (model.pkl), its configuration (model.conf), a notebook\n"
               "    and the build's log go to `folder` (\"model\" beside this code when none). Returns the\n"
               "    build's status; a build that fails raises StepError with its reason.\"\"\"\n"
               "    import shutil\n"
               "    import subprocess\n"
               "    import sys\n"
               "    import tempfile\n"
               "    here = %2\n"
               "    if here not in sys.path:\n"
               "        sys.path.insert(0, here)\n"
               "    from zlv_frames import write_frame\n"
               "    if hasattr(df, \"compute\"):\n"
               "        df = df.compute()\n"
               "    folder = folder or os.path.join(here, \"model\")\n"
               "    os.makedirs(folder, exist_ok=True)\n"
               "    job = tempfile.mkdtemp(prefix=\".build-\", dir=folder)\n"
               "    try:\n"
               "        write_frame(df, job, \"data\")\n"
               "        log = os.open(os.path.join(folder, \"build.log\"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)\n"
               "        try:\n"
               "            with open(os.path.join(job, \"job.json\"), \"w\", encoding=\"utf-8\") as f:\n"
               "                json.dump({\"model_config\": MODEL_CONFIG, \"log_fd\": log}, f)\n"
               "            environment = dict(os.environ, PYTHONPATH=here)\n"
               "            subprocess.run([sys.executable, os.path.join(here, \"zlv_model.py\"), \"train\", job], cwd=job,\n"
               "                           pass_fds=(log,), env=environment, check=True)\n"
               "        finally:\n"
               "            os.close(log)\n"
               "        with open(os.path.join(job, \"status.json\"), encoding=\"utf-8\") as f:\n"
               "            status = json.load(f)\n"
               "    finally:\n"
               "        shutil.rmtree(job, ignore_errors=True)\n"
               "    if status.get(\"errors\"):\n"
               "        raise StepError(\"The model build failed: %s\" % status[\"errors\"])\n"
               "    return status\n")
        .arg(py_value(config.toVariantMap()), folder);
}

// Where a Dask program finds its cluster, unless told on its command line or in the environment.
QString dask_settings(const worker_dask::Settings &dask, const QString &worker_program)
{
    // None has to be written without quotes; quoted it would be taken for an address or a limit of
    // that name.
    const auto text_or_none = [](const QString &value) {
        return value.isEmpty() ? QStringLiteral("None") : py_text(value);
    };
    // The environment variable goes before the scheduler written in here, and the command line
    // goes before both. Zero or fewer workers or bytes count as not set: 0 workers gives None,
    // which the comment in the code explains.
    QString settings = QStringLiteral(
        "# The Dask cluster: a scheduler's address, or none for a cluster of this machine on loopback\n"
        "# with DASK_WORKERS workers (one a core when none) of DASK_MEMORY_LIMIT each (\"auto\" when none).\n"
        "DASK_SCHEDULER = os.environ.get(\"ZLV_DASK_SCHEDULER\", %1)\n"
        "DASK_WORKERS = %2\n"
        "DASK_MEMORY_LIMIT = %3\n"
        "# About how many bytes of a file make one partition (16 MB when none).\n"
        "DASK_PARTITION_BYTES = %4\n")
                           .arg(text_or_none(dask.scheduler),
                                dask.workers > 0 ? QString::number(dask.workers) : QStringLiteral("None"),
                                text_or_none(dask.memory_limit),
                                dask.partition_bytes > 0 ? QString::number(dask.partition_bytes) : QStringLiteral("None"));
    // Only the worker's own runs contain calls that use ZLV_WORKER, so exported code does not get
    // the name.
    if (!worker_program.isEmpty())
        settings += QStringLiteral("# The worker program whose engine runs SQL steps on each partition.\n"
                                   "ZLV_WORKER = %1\n")
                        .arg(py_text(worker_program));
    return settings;
}

// Puts the whole script together without writing a file. The order matters: the load is written
// first because it also settles `as_read`, then the export target, then the steps. Only when these
// are done are the sources, join functions and secrets known, from which the header, the notes and
// the connections are made. Errors from the writer pass through to the caller.
Generated generate(WorkerService &service, const StepList &recipe, DataFrame::Ptr as_read,
                   const GenerateCodeRequest &request, const Target &target = {},
                   const worker_dask::Settings &dask = {})
{
    const bool conn_in_files = request.save_conn_in_files;
    const QString &worksheet = request.worksheet_name;
    // The worker's own Dask runs carry no model build.
    const std::optional<QJsonObject> model = target.worker_program.isEmpty() ? model_build_config(request) : std::nullopt;
    Writer writer(service, conn_in_files, target);
    writer.credentials = request.save_cloud_credentials;
    writer.params = request.params;
    // Everything starts from `df` as the load gives it, so a recipe that begins with another step
    // cannot be written.
    if (recipe.isEmpty() || recipe.first()->step_type != StepType::LOAD)
        throw UserError(QStringLiteral("The worksheet's recipe has no load step to start from."));
    // `as_read` is passed by reference: if it comes in empty, it is the frame just read after this
    // line, and the steps below depend on it.
    const QString load =
        writer.read_expr(ConnConfFactory::create_or_get(recipe.first()->param(StepParam::CONN_CONF)), as_read);
    // The load is already covered by the expression above.
    StepList rest = recipe.mid(1);
    // At most one of these two is set. With neither, main() prints the first rows of the result
    // unless --output is given.
    std::optional<QString> export_path;
    std::optional<QString> export_remote;
    if (request.export_data_step_dict) {
        const Step save = Step::from_json(*request.export_data_step_dict);
        if (const ConnConfPtr target = ConnConfFactory::create_or_get(save.param(StepParam::CONN_CONF))) {
            // A file in the home becomes the default of --output. Other targets go through
            // `write_remote`; a kind that cannot be written so leaves `export_remote` without a
            // value.
            if (auto node_file = std::dynamic_pointer_cast<NodeFileConnConf>(target))
                export_path = QDir(service.home).relativeFilePath(service.resolve(node_file->file_path));
            else
                export_remote = writer.export_expr(*target);
        }
    }
    // Adds the sources and functions of all joins to the writer, so nothing may read those lists
    // before this line.
    const QStringList step_lines = writer.steps(rest, as_read, QStringLiteral("    "));
    bool parquet = false;
    bool remote = false;
    for (const auto &[key, source] : writer.sources) {
        // Looks at every source, the right sides of joins included: one Parquet file among them is
        // enough for the note.
        parquet = parquet || local_file_type(source.real_path) == LocalFileType::Parquet;
        // The export target counts as well, since it is kept among the sources; writing to a
        // bucket needs the same packages as reading from one.
        remote = remote || !source.remote.isEmpty();
    }

    Generated out;
    // The names come from the request and go in as escaped comments. The worksheet also stands
    // bare in the run line, which works because the request's handler has held it to the form of
    // an identifier.
    const QString header =
        QStringLiteral("# The recipe of a worksheet, exported from Zelvorant AI on %1.\n%2\n%3\n%4\n"
                       "%5\n")
            .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
                 py_comment(QStringLiteral("export:"), request.export_name),
                 py_comment(QStringLiteral("worksheet:"), worksheet),
                 py_comment(QStringLiteral("by:"), request.app_user_name),
                 target.dask() ? QStringLiteral("# Needs Python 3 with pandas and Dask (dask.dataframe, distributed, and cryptography for a\n"
                                                "# cluster of this machine); run:\n"
                                                "# python3 %1.py [--output result.csv] [--scheduler tcp://host:8786]")
                                     .arg(worksheet)
                               : QStringLiteral("# Needs Python 3 with pandas; run: python3 %1.py [--output result.csv]")
                                     .arg(worksheet));
    // The worker's own runs read Parquet with its decoder; a script on its own has read_parquet.
    const QString parquet_note =
        parquet && target.worker_program.isEmpty()
            ? QStringLiteral("# Reads Parquet with read_parquet, which needs pyarrow or fastparquet besides pandas;\n"
                             "# Debian 12 packages neither: install one of them (pip install pyarrow).\n")
            : QString();
    // No note for files alone. Otherwise it depends on whether secrets were asked for: either a
    // warning to keep the script private or a list of where the credentials come from.
    const QString remote_note =
        !remote ? QString()
        : writer.credentials
            ? QStringLiteral("# Holds the secrets of its data connections: keep it to yourself.\n")
            : QStringLiteral("# Reaches buckets with boto3's own credentials (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or\n"
                             "# ~/.aws) and databases with the password in the environment variable each connection names\n"
                             "# (\"password_variable\"); needs boto3, SQLAlchemy and psycopg2 or PyMySQL as it reads them.\n");
    const QString model_note =
        model ? QStringLiteral("# Trains the worksheet's model after the recipe with scikit-learn, through the Cloud Worker's\n"
                               "# builder beside it (zlv_model.py, zlv_frames.py, zlv_steps.py).\n")
              : QString();
    // A notebook has no __file__: its kernel starts in the notebook's folder.
    const auto settings_for = [&](const QString &folder) {
    // `folder` is a Python expression and goes in unquoted, while the home is a literal. The
    // variable ZLV_DATA_HOME lets the same script run where the data lies elsewhere.
    QString settings = QStringLiteral("import argparse\nimport json\nimport os\n\n"
                                      "# Paths of the data sources are relative to this folder.\n"
                                      "DATA_HOME = os.environ.get(\"ZLV_DATA_HOME\", %1)\n")
                           .arg(py_text(service.home));
    if (conn_in_files) {
        // The file name is %1 and the folder %2, in the order of the arguments and not of the
        // text. The file is opened at each lookup, so it may be changed without touching the code.
        settings += QStringLiteral(
            "CONNECTIONS_FILE = os.path.join(%2, %1)\n\n\n"
            "def source_path(key):\n"
            "    with open(CONNECTIONS_FILE, encoding=\"utf-8\") as f:\n"
            "        source = json.load(f)[key]\n"
            "    return os.path.join(DATA_HOME, source[\"path\"]) if source.get(\"in_home\") else source[\"path\"]\n\n\n"
            "def connection(key):\n"
            "    with open(CONNECTIONS_FILE, encoding=\"utf-8\") as f:\n"
            "        return json.load(f)[key]\n")
                        .arg(py_text(worksheet + QStringLiteral("_connections.json")), folder);
    }
    // Added last, so the Dask constants stand after the paths and the lookup functions.
    if (target.dask())
        settings += QLatin1Char('\n') + dask_settings(dask, target.worker_program);
    return settings;
    };
    // The script finds its connections file beside itself, from whichever folder it is started.
    const QString settings = settings_for(QStringLiteral("os.path.dirname(os.path.abspath(__file__))"));
    // The recipe becomes the body of run(), four spaces deep, the same depth as was given to
    // `steps`.
    QStringList run{QStringLiteral("def run():"), QStringLiteral("    df = %1").arg(load)};
    run << step_lines << QStringLiteral("    return df");
    // The Dask form wraps the work in try and finally, so the client is closed when a step fails;
    // its lines therefore stand four spaces deeper, and the pieces put in for %3 have a variant
    // for each depth. %3 holds the else branch of --output and, after it, the model build, which
    // runs in both cases. %4 is the option for the model's folder, or nothing.
    const QString main = (target.dask() ? QStringLiteral(
        "def main(argv=None):\n"
        "    parser = argparse.ArgumentParser(description=%1)\n"
        "    parser.add_argument(\"--output\", default=%2, help=\"where the result is written (.csv, .json, .parquet)\")\n"
        "    parser.add_argument(\"--scheduler\", default=DASK_SCHEDULER, help=\"a Dask scheduler's address\")\n"
        "%4"
        "    args = parser.parse_args(argv)\n"
        "    client = dask_client(args.scheduler, DASK_WORKERS, DASK_MEMORY_LIMIT)\n"
        "    try:\n"
        "        df = run()\n"
        "        if args.output:\n"
        "            write_result(df, args.output)\n"
        "%3"
        "    finally:\n"
        "        close_client(client, args.scheduler)\n"
        "    return df\n\n\n"
        "if __name__ == \"__main__\":\n"
        "    # A step's own failure is said in a line, without a traceback.\n"
        "    try:\n"
        "        main()\n"
        "    except StepError as e:\n"
        "        raise SystemExit(str(e))\n") : QStringLiteral(
        "def main(argv=None):\n"
        "    parser = argparse.ArgumentParser(description=%1)\n"
        "    parser.add_argument(\"--output\", default=%2, help=\"where the result is written (.csv, .json, .parquet)\")\n"
        "%4"
        "    args = parser.parse_args(argv)\n"
        "    df = run()\n"
        "    if args.output:\n"
        "        write_result(df, args.output)\n"
        "%3"
        "    return df\n\n\n"
        "if __name__ == \"__main__\":\n"
        "    # A step's own failure is said in a line, without a traceback.\n"
        "    try:\n"
        "        main()\n"
        "    except StepError as e:\n"
        "        raise SystemExit(str(e))\n"))
                             .arg(py_text(QStringLiteral("Runs the recipe of worksheet ") + worksheet),
                                  export_path ? QStringLiteral("os.path.join(DATA_HOME, %1)").arg(py_text(*export_path))
                                              : QStringLiteral("None"),
                                  // Without --output the result goes where the recipe's export step writes.
                                  (target.dask() ? QStringLiteral("        else:\n") : QStringLiteral("    else:\n")) +
                                      (!export_remote ? target.dask() ? QStringLiteral("            print(df.head(20).to_string())\n")
                                                                      : QStringLiteral("        print(df.to_string(max_rows=20))\n")
                                       : target.dask() ? QStringLiteral("            write_remote(df, %1, DATA_HOME)\n").arg(*export_remote)
                                                       : QStringLiteral("        write_remote(df, %1, DATA_HOME)\n").arg(*export_remote)) +
                                      (!model ? QString()
                                       : target.dask() ? QStringLiteral("        build_model(df, args.model_folder)\n")
                                                       : QStringLiteral("    build_model(df, args.model_folder)\n")),
                                  !model ? QString()
                                         : QStringLiteral("    parser.add_argument(\"--model-folder\", default=None, help=\"where the model "
                                                          "is saved (\\\"model\\\" beside this code when none)\")\n"));
    // The helpers are copied into the script as text, so it runs without the worker; the Dask form
    // needs its modules on top of the shared steps.
    const QString helpers =
        target.dask() ? read_worker_python({QStringLiteral("zlv_steps.py"), QStringLiteral("zlv_frames.py"),
                                            QStringLiteral("zlv_dask_local.py"), QStringLiteral("zlv_dask.py")})
                      : read_worker_python({QStringLiteral("zlv_steps.py")});
    // A copy, so the writer's own list stays free of the build function and can serve the notebook
    // below.
    QStringList function_list = writer.functions;
    if (model)
        function_list << model_build_code(*model, QStringLiteral("os.path.dirname(os.path.abspath(__file__))"));
    const QString functions = function_list.join(QStringLiteral("\n\n\n"));
    // The same functions, except that the build looks for its modules in the kernel's folder, as a
    // notebook has no file of its own to go by.
    const QString notebook_functions =
        model ? QStringList(writer.functions + QStringList{model_build_code(*model, QStringLiteral("os.getcwd()"))})
                    .join(QStringLiteral("\n\n\n"))
              : functions;
    // Settings and helpers come before the code that uses them, and main last: its closing lines
    // start the run at once, when everything above must already be defined.
    out.script = header + parquet_note + remote_note + model_note + QLatin1Char('\n') + settings + QLatin1Char('\n') + helpers + QStringLiteral("\n\n") +
                 (functions.isEmpty() ? QString() : functions + QStringLiteral("\n\n\n")) + run.join(QLatin1Char('\n')) +
                 QStringLiteral("\n\n\n") + main;
    // The cells follow the same order, but the last one calls run() directly and shows the first
    // 20 rows. There is no main(), so no command line is read and nothing is exported.
    out.notebook_cells = {header + parquet_note + remote_note + model_note + QLatin1Char('\n') + settings_for(QStringLiteral("os.getcwd()")), helpers,
                          (notebook_functions.isEmpty() ? QString() : notebook_functions + QStringLiteral("\n\n\n")) +
                              run.join(QLatin1Char('\n')),
                          target.dask() ? QStringLiteral("client = dask_client(DASK_SCHEDULER, DASK_WORKERS, "
                                                         "DASK_MEMORY_LIMIT)\ndf = run()\ndf.head(20)")
                                        : QStringLiteral("df = run()\ndf.head(20)")};
    // Training gets a cell of its own, so the recipe can be run and looked at without it.
    if (model)
        out.notebook_cells << QStringLiteral("status = build_model(df)\n(status[\"score_name\"], status[\"score\"])");
    out.model_builder = model.has_value();
    // Remote sources are stored as their dict, files as path and place: these are the two forms
    // that `connection` and `source_path` read back by key.
    for (const auto &[key, source] : writer.sources)
        out.connections.insert(key, !source.remote.isEmpty() ? source.remote
                                                             : QJsonObject{{QStringLiteral("path"), source.path},
                                                                           {QStringLiteral("in_home"), source.in_home}});
    // Tells whether secrets were really written, not whether they were asked for: a request for
    // them where none are known leaves the files with ordinary permissions.
    out.secrets = writer.wrote_secrets();
    return out;
}

QString notebook_json(const QStringList &cells, const QString &title)
{
    // The title is a markdown cell of its own, ahead of the code.
    QJsonArray json_cells{QJsonObject{{QStringLiteral("cell_type"), QStringLiteral("markdown")},
                                      {QStringLiteral("metadata"), QJsonObject()},
                                      {QStringLiteral("source"), QJsonArray{QStringLiteral("# ") + title}}}};
    for (const QString &cell : cells) {
        // Empty cells are skipped; the cell numbers of the notebook can therefore differ from
        // those of the list.
        if (cell.trimmed().isEmpty())
            continue;
        QJsonArray source;
        const QStringList lines = cell.split(QLatin1Char('\n'));
        // A notebook stores its source as a list of lines, each with its line break but the last:
        // "a\nb" becomes "a\n" and "b".
        for (qsizetype i = 0; i < lines.size(); ++i)
            source.append(i + 1 < lines.size() ? lines[i] + QLatin1Char('\n') : lines[i]);
        json_cells.append(QJsonObject{{QStringLiteral("cell_type"), QStringLiteral("code")},
                                      {QStringLiteral("execution_count"), QJsonValue::Null},
                                      {QStringLiteral("metadata"), QJsonObject()},
                                      {QStringLiteral("outputs"), QJsonArray()},
                                      {QStringLiteral("source"), source}});
    }
    const QJsonObject notebook{
        {QStringLiteral("cells"), json_cells},
        {QStringLiteral("metadata"),
         QJsonObject{{QStringLiteral("kernelspec"), QJsonObject{{QStringLiteral("display_name"), QStringLiteral("Python 3")},
                                                                {QStringLiteral("language"), QStringLiteral("python")},
                                                                {QStringLiteral("name"), QStringLiteral("python3")}}}}},
        {QStringLiteral("nbformat"), 4},
        {QStringLiteral("nbformat_minor"), 5}};
    return QString::fromUtf8(QJsonDocument(notebook).toJson(QJsonDocument::Indented));
}

// Writes the pipeline around a flow that is already a Python expression of task names, so one
// worksheet is one task. The flow goes into the file unchanged, and callers must have passed it
// through `is_valid_dag_flow`.
QString dag_file(const QString &export_name, const QString &dag_flow, const QString &worksheet)
{
    // Without a graph the pipeline has the exported worksheet as its only task.
    QString flow = dag_flow.trimmed().isEmpty() ? worksheet : dag_flow;
    static const QRegularExpression names(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*"));
    QStringList tasks;
    for (auto it = names.globalMatch(flow); it.hasNext();) {
        // A name may appear several times in a flow but needs one import and one operator: "a >>
        // c, b >> c" gives a, c and b, in the order of first appearance.
        const QString name = it.next().captured();
        if (!tasks.contains(name))
            tasks << name;
    }
    QString text = QStringLiteral(
        "%1\n# The Airflow pipeline: runs the exported worksheets in the order of their joins.\n"
        "# The Cloud Worker's Airflow reads it here; elsewhere, copy this folder into Airflow's DAG folder.\n"
        "import os\nimport sys\nfrom datetime import datetime\n\n"
        "from airflow import DAG\nfrom airflow.operators.python import PythonOperator\n\n"
        "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n\n")
                       .arg(py_comment(QStringLiteral("pipeline:"), export_name));
    // The module gets a suffix because the plain name is taken by the task's operator further
    // down, which would hide it.
    for (const QString &task : tasks)
        text += QStringLiteral("import %1 as %1_module\n").arg(task);
    // Without a schedule and without catching up, the pipeline runs only when it is triggered.
    text += QStringLiteral("\nwith DAG(dag_id=%1, start_date=datetime(2024, 1, 1), schedule=None, catchup=False) as dag:\n")
                .arg(py_text(export_name));
    // main() gets an empty list, as argparse would otherwise read the arguments of the Airflow
    // process. The lambda names its own module and not a loop variable, so each task calls the
    // right one.
    for (const QString &task : tasks)
        text += QStringLiteral("    %1 = PythonOperator(task_id=%2, python_callable=lambda: %1_module.main([]))\n")
                    .arg(task, py_text(task));
    // Stands inside the `with` block, where evaluating the expression links the tasks.
    text += QStringLiteral("    ") + flow + QLatin1Char('\n');
    return text;
}

} // namespace

bool is_valid_dag_flow(const QString &dag_flow)
{
    // The flow ends up as code, so only names, spaces, commas, square brackets and ">" may occur;
    // without parentheses, dots and quotes it can hold no call, attribute or text.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_ ,\\[\\]>]*$"));
    // A lone ">" would be a comparison in Python and link nothing: "a >> b" passes, "a > b" does
    // not.
    return pattern.match(dag_flow).hasMatch() && !dag_flow.contains(QRegularExpression(QStringLiteral("(^|[^>])>([^>]|$)")));
}

// Gives the script for a run of the recipe by the worker itself. The worker program in the target
// makes the difference: steps without a partitioned form are handed to that program, remote
// sources come through `fetch`, and no model build is added.
QString dask_worker_program(WorkerService &service, const StepList &recipe, const DataFrame::Ptr &as_read,
                            ZLVEng engine, const worker_dask::Settings &dask, const QString &worker_program,
                            const SourceFetch &fetch)
{
    // The names only fill the header and the description of the script. Paths are written into the
    // code, so no connections file has to lie beside it.
    GenerateCodeRequest request;
    request.worksheet_name = QStringLiteral("worksheet");
    request.export_name = QStringLiteral("worker");
    request.save_conn_in_files = false;
    return generate(service, recipe, as_read, request, Target{engine, worker_program, fetch}, dask).script;
}

// Checks the request, makes the code and writes the files into one folder per export name. Known
// refusals are answered as failed results, while errors from generating or writing leave as
// exceptions. The paths in the response are in the order of writing, which the client depends on.
QJsonObject handle_codegen_request(WorkerService &service, const std::shared_ptr<WorksheetManager> &wsm,
                                   const GenerateCodeRequest &request, const EngConfPtr &sheet_engine)
{
    // AUTO stands for pandas here. The worker program stays empty, which marks the code as an
    // export.
    const Target target{request.engine == ZLVEng::AUTO ? ZLVEng::PANDAS : request.engine, {}};
    // Engines the worker cannot serve are refused before any name is checked or any step is run.
    if (request.engine == ZLVEng::SPARK)
        return answer(OPResult::fail(QStringLiteral("%1 is not installed on this Cloud Worker.")
                                         .arg(zlv_eng_name(request.engine))));
    if (request.engine == ZLVEng::RAPIDS)
        return answer(OPResult::fail(QStringLiteral("%1 needs a GPU, and this Cloud Worker has none.")
                                         .arg(zlv_eng_name(request.engine))));
    const QString &export_name = request.export_name;
    const QString &worksheet = request.worksheet_name;
    // The worksheet's name becomes a module that the pipeline imports and a task variable:
    // "sales_2024" passes, while "sales-2024" and "2024_sales" do not.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    // The export name becomes a folder and part of a file name, so it has to be usable as one, but
    // it need not be an identifier.
    if (!is_safe_file_name(export_name))
        return answer(OPResult::fail(QStringLiteral("The export name \"%1\" cannot name files.").arg(export_name)));
    if (!identifier.match(worksheet).hasMatch())
        return answer(OPResult::fail(QStringLiteral("The worksheet name \"%1\" cannot name code.").arg(worksheet)));
    const QString &dag_flow = request.dag_flow;
    // Checked even if no pipeline is asked for, as the flow is pasted into the code of one.
    if (!is_valid_dag_flow(dag_flow))
        return answer(OPResult::fail(QStringLiteral("The graph of joined worksheets cannot be read: %1").arg(dag_flow)));
    if (!wsm || !wsm->ws)
        return answer(OPResult::fail(QStringLiteral("The Cloud Worker holds no worksheet to export.")));
    StepList recipe;
    {
        // Only the list is copied under the lock; making the code runs every step and would
        // otherwise hold up other users of the worksheet for as long.
        WorksheetManager::Lock lock(*wsm);
        recipe = wsm->ws->step_list;
    }
    // A Dask worksheet's script finds the cluster the worksheet runs on.
    const worker_dask::Settings dask = worker_dask::settings_of(sheet_engine);
    // All text is made before the first file is written, so a recipe that cannot be exported
    // leaves no files behind.
    const Generated generated = generate(service, recipe, wsm->ws->original_df.get(), request, target, dask);
    const QStringList &templates = request.template_list;
    const QString folder = service.resolve(QString::fromLatin1(CoreDef::NODE_HOME_PATH) + QStringLiteral("exports/") +
                                           export_name);
    // The client opens the last file a folder's list names: the connections go first, so that
    // the code is what opens.
    QStringList paths;
    if (request.save_conn_in_files) {
        const QString connections = QDir(folder).filePath(worksheet + QStringLiteral("_connections.json"));
        // This file holds the secrets, if there are any, and is then readable by its owner alone.
        // The script holds only keys in that case.
        write_text(service, service.confine(connections), QString::fromUtf8(QJsonDocument(generated.connections).toJson()),
                   generated.secrets);
        paths << presented(service, connections);
    }
    // The model builder's modules, as the worker runs them, beside the code that trains with them.
    if (generated.model_builder) {
        for (const QString &name : MODEL_BUILDER_FILES) {
            QFile source(QDir(worker_python_folder()).filePath(name));
            // Read from the worker's own folder at each export, so the copies match the builder it
            // runs. A missing module ends the export before the script is written.
            if (!source.open(QIODevice::ReadOnly))
                throw ZLVError(QStringLiteral("The Cloud Worker's Python helpers are missing (%1).").arg(source.fileName()));
            const QString copy = QDir(folder).filePath(name);
            write_text(service, service.confine(copy), QString::fromUtf8(source.readAll()));
            paths << presented(service, copy);
        }
    }
    const QString module = QDir(folder).filePath(worksheet + QStringLiteral(".py"));
    // With a connections file the secrets are there and not in the code. Without one they stand in
    // the script and equally in the notebook, so both get the tight permissions.
    const bool inline_secrets = generated.secrets && !request.save_conn_in_files;
    write_text(service, service.confine(module), generated.script, inline_secrets);
    paths << presented(service, module);
    // The script is written in any case; the templates only add to it.
    if (templates.contains(QStringLiteral("JUPYTER"))) {
        const QString notebook = QDir(folder).filePath(worksheet + QStringLiteral(".ipynb"));
        write_text(service, service.confine(notebook), notebook_json(generated.notebook_cells, worksheet), inline_secrets);
        paths << presented(service, notebook);
    }
    if (templates.contains(QStringLiteral("AIRFLOW"))) {
        const QString dag = QDir(folder).filePath(export_name + QStringLiteral("_dag.py"));
        // The pipeline holds names and the flow but no connection, so it needs no tight
        // permissions. It lies in the same folder as the script because it imports it from there.
        write_text(service, service.confine(dag), dag_file(export_name, dag_flow, worksheet));
        paths << presented(service, dag);
    }
    GenerateCodeResponse response;
    response.op_result = OPResult::ok(QStringLiteral("Code generated."));
    response.generated_file_paths = paths;
    return response.to_json();
}
