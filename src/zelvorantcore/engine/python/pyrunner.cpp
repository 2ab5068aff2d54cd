/*
 * Runs Python code in a separate interpreter process and exchanges data with it through files in a
 * temporary folder made for each run. The public calls that execute code build a JSON job and hand
 * it to run_job, which writes the runner scripts and the job, starts Python, polls it, then reads
 * result.json. Data frames travel as a pair of files: a .json with the column names and types, and
 * a .jsonl with one array per row. Failures reported by or about the Python process surface as
 * PyRunError, other problems as plain ZLVError. The console text of the latest run stays in
 * m_console, and a cancel request stays set until it is reset.
 */
#include "pyrunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

// A static library's resources register only when asked to, and only from the global namespace.
static void init_runner_resource()
{
    Q_INIT_RESOURCE(pyrunner);
}

namespace {

// 10 * 60 * 1000 = 600,000 ms, so ten minutes; it applies whenever the options give a timeout of
// zero or less.
constexpr int DEFAULT_TIMEOUT_MS = 10 * 60 * 1000;
// Upper limit for the console output that is kept, 1,048,576 bytes for stdout and stderr together.
// Output beyond it is still read from the pipe but dropped.
constexpr qsizetype MAX_CONSOLE_BYTES = 1024 * 1024;

// Appends text as a quoted JSON string, working on its UTF-8 bytes. Escaping line breaks is also
// what keeps a row on one physical line of the .jsonl file, since the reader splits that file at
// newlines.
void append_json_string(QByteArray &out, const QString &text)
{
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += QByteArray("\\u00") + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
            else
                out += c;
        }
    }
    out += '"';
}

// Writes one cell as a JSON value. Nulls are handled first, so the branches below deal only with
// real values, and the column's type picks the JSON form that the reading side has to undo.
void append_cell(QByteArray &out, const Column &column, qsizetype row)
{
    if (column.is_null(row)) {
        out += "null";
        return;
    }
    switch (column.dtype()) {
    case DType::Bool:
        out += column.value(row).toBool() ? "true" : "false";
        return;
    case DType::Float32:
    case DType::Float64: {
        const double value = column.value(row).toDouble();
        // JSON has no literal for infinity or NaN, so such values go out as quoted text; finite
        // ones are written as bare numbers.
        if (std::isfinite(value))
            out += float_repr(value).toLatin1();
        else
            append_json_string(out, float_repr(value));
        return;
    }
    case DType::DateTime:
        append_json_string(out, datetime_text(column.datetime_micros(row)));
        return;
    case DType::Object:
        append_json_string(out, column.text(row));
        return;
    default:
        out += column.value(row).toString().toLatin1();
        return;
    }
}

// Parses text such as "2024-01-02 03:04:05.25" by fixed positions: date in 0-9, time in 11-18,
// fraction from 20. The separator at position 10 is not checked, so a space and a "T" both work.
// Text shorter than 19 characters counts as midnight of its date; an invalid date or time gives no
// value.
std::optional<qint64> micros_from_text(const QString &text)
{
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        return std::nullopt;
    QTime time(0, 0);
    if (text.size() >= 19) {
        time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
        if (!time.isValid())
            return std::nullopt;
    }
    qint64 micros = datetime_to_micros(QDateTime(date, time, Qt::UTC));
    if (text.size() > 20 && text[19] == QLatin1Char('.')) {
        // Padding on the right turns the digits into microseconds: "25" becomes "250000", a
        // quarter of a second. Digits after the sixth are cut off, and a fraction that is not a
        // number is ignored.
        const QString fraction = text.mid(20, 6).leftJustified(6, QLatin1Char('0'));
        bool ok = false;
        const qint64 extra = fraction.toLongLong(&ok);
        if (ok)
            micros += extra;
    }
    return micros;
}

// Creates or overwrites a file in one go; a write that takes fewer bytes than given counts as a
// failure and throws.
void write_file(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        throw ZLVError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

} // namespace

namespace {

// Registers the resources before opening one, as the path could not be found otherwise in a static
// build. A resource that can't be opened yields an empty array, which the callers turn into an
// error.
QByteArray compiled_in_python(const QString &resource)
{
    init_runner_resource();
    QFile file(resource);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QByteArray PyRunner::runner_script()
{
    // Loaded on the first call and kept for the life of the process. An empty result is kept as
    // well, so every later call throws too.
    static const QByteArray script = compiled_in_python(QStringLiteral(":/zelvorantcore/zlv_runner.py"));
    if (script.isEmpty())
        throw ZLVError(QStringLiteral("The Python runner is missing from this build."));
    return script;
}

QByteArray PyRunner::frames_module()
{
    static const QByteArray module = compiled_in_python(QStringLiteral(":/zelvorantcore/zlv_frames.py"));
    if (module.isEmpty())
        throw ZLVError(QStringLiteral("The Python runner is missing from this build."));
    return module;
}

QByteArray PyRunner::fill_module()
{
    static const QByteArray module = compiled_in_python(QStringLiteral(":/zelvorantcore/zlv_fill.py"));
    if (module.isEmpty())
        throw ZLVError(QStringLiteral("The Python runner is missing from this build."));
    return module;
}

// The class name is either the one the runner reported or one set here: CancelledError,
// TimeoutError or ProcessError. A line of 0 means that no line is known.
PyRunError::PyRunError(const QString &err_class, const QString &message, int line,
                       const QString &details)
    : ZLVError(message), err_class(err_class), line(line), details(details)
{}

PyRunner::PyRunner(PyRunOptions options) : m_options(options) {}

QString PyRunner::python_program()
{
    // Debian's interpreter carries Debian's pandas; a python3 earlier on PATH may lack it.
    if (QFileInfo(QStringLiteral("/usr/bin/python3")).isExecutable())
        return QStringLiteral("/usr/bin/python3");
    // When nothing is found, the bare name is returned instead of an empty string, so that the
    // failed start in run_job can name the program it tried.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
    return found.isEmpty() ? QStringLiteral("python3") : found;
}

int PyRunner::default_timeout_ms()
{
    return DEFAULT_TIMEOUT_MS;
}

// Only sets a flag, which run_job looks at between its waits of 50 ms. The flag is not cleared by
// a run, so reset_cancel has to be called before the object is used again.
void PyRunner::cancel()
{
    m_cancel = true;
}

void PyRunner::reset_cancel()
{
    m_cancel = false;
}

// Returns nothing: a normal return means that the runner reported success, and a rejected code
// arrives as the PyRunError thrown by run_job.
void PyRunner::check_syntax(const QString &code)
{
    run_job(QJsonObject{{QStringLiteral("mode"), QStringLiteral("check")},
                        {QStringLiteral("code"), code}});
}

// Writes stem.jsonl with one JSON array per row, for example [1,null,"a"], and stem.json with the
// columns and the row count. Cells carry no names, so the order of the columns in both files must
// agree.
void PyRunner::write_frame_files(const DataFrame &df, const QDir &dir, const QString &stem)
{
    QFile data(dir.filePath(stem + QStringLiteral(".jsonl")));
    if (!data.open(QIODevice::WriteOnly))
        throw ZLVError(QStringLiteral("Could not write data for Python: %1").arg(data.errorString()));
    QByteArray line;
    for (qsizetype row = 0; row < df.row_count(); ++row) {
        line.clear();
        line += '[';
        for (int col = 0; col < df.column_count(); ++col) {
            if (col)
                line += ',';
            append_cell(line, df.column(col), row);
        }
        line += "]\n";
        if (data.write(line) != line.size())
            throw ZLVError(QStringLiteral("Could not write data for Python: %1").arg(data.errorString()));
    }
    QJsonArray columns;
    for (const Column &column : df.columns())
        columns.append(QJsonObject{{QStringLiteral("name"), column.name()},
                                   {QStringLiteral("dtype"), column.dtype_name()}});
    write_file(dir.filePath(stem + QStringLiteral(".json")),
               QJsonDocument(QJsonObject{{QStringLiteral("columns"), columns},
                                         {QStringLiteral("rows"), qint64(df.row_count())}})
                   .toJson(QJsonDocument::Compact));
}

// Reads the pair of files back. The .json file comes first because its types decide how each cell
// in the .jsonl file is interpreted; a type name that isn't recognised is treated as Object.
DataFrame::Ptr PyRunner::read_frame_files(const QDir &dir, const QString &stem)
{
    QFile meta_file(dir.filePath(stem + QStringLiteral(".json")));
    if (!meta_file.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("Python returned no data."));
    const QJsonObject meta = QJsonDocument::fromJson(meta_file.readAll()).object();
    DataFrameBuilder builder;
    std::vector<DType> types;
    for (const QJsonValue &entry : meta.value(QStringLiteral("columns")).toArray()) {
        const QJsonObject column = entry.toObject();
        const DType type = dtype_from_name(column.value(QStringLiteral("dtype")).toString()).value_or(DType::Object);
        builder.add_column(column.value(QStringLiteral("name")).toString(), type);
        types.push_back(type);
    }
    QFile data(dir.filePath(stem + QStringLiteral(".jsonl")));
    if (!data.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("Python returned no data."));
    // The stated row count only sizes the buffers; the number of rows in the frame follows from
    // the lines actually read.
    builder.reserve(qsizetype(meta.value(QStringLiteral("rows")).toInteger()));
    qsizetype line_number = 0;
    while (!data.atEnd()) {
        const QByteArray line = data.readLine();
        // Counted before blank lines are skipped, so the number in the error message is the
        // position in the file.
        ++line_number;
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error;
        const QJsonArray row = QJsonDocument::fromJson(line, &error).array();
        // Each row must have exactly one cell per column, otherwise the columns of the builder
        // would end up with different lengths. For the same reason every path below appends one
        // value or a null.
        if (error.error != QJsonParseError::NoError || row.size() != qsizetype(types.size()))
            throw ZLVError(QStringLiteral("Python returned damaged data (row %1).").arg(line_number));
        for (int col = 0; col < int(types.size()); ++col) {
            const QJsonValue cell = row[col];
            if (cell.isNull()) {
                builder.append_null(col);
                continue;
            }
            switch (types[size_t(col)]) {
            case DType::Bool:
                builder.append_bool(col, cell.toBool());
                break;
            case DType::Float32:
            case DType::Float64:
                // Undoes the quoting of non-finite numbers: "inf" and "-inf" become infinities,
                // and any other string becomes NaN.
                if (cell.isString()) {
                    const QString text = cell.toString();
                    builder.append_double(col, text == QLatin1String("inf")    ? HUGE_VAL
                                               : text == QLatin1String("-inf") ? -HUGE_VAL
                                                                               : std::nan(""));
                } else {
                    builder.append_double(col, cell.toDouble());
                }
                break;
            case DType::DateTime:
                // Text that can't be parsed as a date becomes a null instead of failing the whole
                // frame.
                if (const auto micros = micros_from_text(cell.toString()))
                    builder.append_datetime(col, *micros);
                else
                    builder.append_null(col);
                break;
            case DType::Object:
                // An Object column holds text, so a number or boolean found here is converted, for
                // example 5 to "5".
                builder.append_string(col, cell.isString() ? cell.toString() : cell.toVariant().toString());
                break;
            case DType::UInt64:
                builder.append_uint(col, cell.toVariant().toULongLong());
                break;
            default:
                builder.append_int(col, cell.toInteger());
                break;
            }
        }
    }
    return builder.build();
}

// Runs code on a frame and returns the frame it produced. A null df is sent as an empty frame.
// With none_allowed the result may be a null pointer, which the caller must check for. The lambdas
// can capture locals by reference because run_job calls them before it returns.
DataFrame::Ptr PyRunner::run_code_on_frame(const QString &code, const QString &method, const DataFrame::Ptr &df,
                                           bool none_allowed, const QJsonArray &arguments)
{
    DataFrame::Ptr out;
    QJsonObject job{{QStringLiteral("mode"), QStringLiteral("frame")},
                    {QStringLiteral("code"), code},
                    {QStringLiteral("method"), method}};
    if (none_allowed)
        job.insert(QStringLiteral("none_allowed"), true);
    if (!arguments.isEmpty())
        job.insert(QStringLiteral("arguments"), arguments);
    run_job(job,
            [&df](const QDir &dir) { write_frame_files(df ? *df : *DataFrame::empty(), dir, QStringLiteral("input")); },
            [&out, none_allowed](const QDir &dir) {
                // The runner writes no frame for a None it was allowed to return.
                if (none_allowed && !dir.exists(QStringLiteral("output.json")))
                    return;
                out = read_frame_files(dir, QStringLiteral("output"));
            });
    return out;
}

// Has the runner apply a function to argument columns. The rows parameter is used only when there
// are no such columns, since the frame then can't tell how many results are wanted.
DataFrame::Ptr PyRunner::apply_udf(const QStringList &code_list, const QString &function,
                                   const DataFrame::Ptr &args, qsizetype rows)
{
    DataFrame::Ptr out;
    run_job(QJsonObject{{QStringLiteral("mode"), QStringLiteral("udf_apply")},
                        {QStringLiteral("code_list"), QJsonArray::fromStringList(code_list)},
                        {QStringLiteral("function"), function}},
            [&args, rows](const QDir &dir) {
                if (args && args->column_count() > 0) {
                    write_frame_files(*args, dir, QStringLiteral("input"));
                    return;
                }
                // With no columns there are no cells to write, so the row count is passed in the
                // description alone: for rows = 3, input.json holds {"columns":[],"rows":3} beside
                // an empty input.jsonl.
                write_file(dir.filePath(QStringLiteral("input.jsonl")), QByteArray());
                write_file(dir.filePath(QStringLiteral("input.json")),
                           QJsonDocument(QJsonObject{{QStringLiteral("columns"), QJsonArray()},
                                                     {QStringLiteral("rows"), qint64(rows)}})
                               .toJson(QJsonDocument::Compact));
            },
            [&out](const QDir &dir) { out = read_frame_files(dir, QStringLiteral("output")); });
    return out;
}

void PyRunner::exec_udf_code(const QStringList &code_list)
{
    run_job(QJsonObject{{QStringLiteral("mode"), QStringLiteral("udf_exec")},
                        {QStringLiteral("code_list"), QJsonArray::fromStringList(code_list)}});
}

// Returns the runner's result as text; the string is empty if the result carries no value_text.
QString PyRunner::eval_udf_test(const QStringList &code_list, const QString &test_call)
{
    const QJsonObject result = run_job(QJsonObject{
        {QStringLiteral("mode"), QStringLiteral("udf_eval")},
        {QStringLiteral("code_list"), QJsonArray::fromStringList(code_list)},
        {QStringLiteral("test_call"), test_call}});
    return result.value(QStringLiteral("value_text")).toString();
}

// Performs one complete run and returns the runner's result object. prepare runs before Python
// starts and adds input files; collect runs only after a reported success and must read what it
// needs, because the folder is deleted on return. Destructors run in reverse order, so the process
// group is killed first, then the process object goes, and the folder last, also when an exception
// is thrown.
QJsonObject PyRunner::run_job(const QJsonObject &job, const std::function<void(const QDir &)> &prepare,
                              const std::function<void(const QDir &)> &collect)
{
    m_console.clear();
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    QTemporaryDir job_dir(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("pyrun-XXXXXX")));
    if (!job_dir.isValid())
        throw ZLVError(QStringLiteral("Could not create a folder for running Python code: %1")
                           .arg(job_dir.errorString()));
    const QDir dir(job_dir.path());
    QJsonObject full_job = job;
    full_job.insert(QStringLiteral("warnings_as_errors"), m_options.warnings_as_errors);
    write_file(dir.filePath(QStringLiteral("zlv_runner.py")), runner_script());
    write_file(dir.filePath(QStringLiteral("zlv_frames.py")), frames_module());
    write_file(dir.filePath(QStringLiteral("job.json")), QJsonDocument(full_job).toJson(QJsonDocument::Compact));
    if (prepare)
        prepare(dir);

    QProcess process;
    process.setProgram(python_program());
    // -u leaves Python's output unbuffered, so that text printed just before a kill or crash has
    // already reached the pipe.
    process.setArguments({QStringLiteral("-B"), QStringLiteral("-u"),
                          dir.filePath(QStringLiteral("zlv_runner.py")), dir.path()});
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Console bytes are decoded as UTF-8 below, so Python has to write that encoding whatever the
    // system locale is.
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Agg renders matplotlib figures in memory, so plotting code needs no display.
    env.insert(QStringLiteral("MPLBACKEND"), QStringLiteral("Agg"));
    process.setProcessEnvironment(env);
#ifdef Q_OS_UNIX
    // A group of its own, so that a kill also ends processes the code started. Python dies with
    // the thread that waits for it, even when this process is killed outright.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec. setsid makes the child the leader of a new group
    // whose id equals its process id, which the group kill below relies on.
    process.setChildProcessModifier([parent] {
        ::setsid();
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent ended before the line above took effect.
        if (::getppid() != parent)
            ::_exit(1);
#endif
    });
#endif

    QByteArray console;
    // Reads everything available even once the limit is reached, so that unread output doesn't
    // pile up in memory. With 1,048,570 bytes held and a chunk of 100, only 6 are added.
    const auto drain = [&process, &console] {
        const QByteArray chunk = process.readAll();
        if (console.size() < MAX_CONSOLE_BYTES)
            console.append(chunk.left(MAX_CONSOLE_BYTES - console.size()));
    };
    const auto stop = [&process] {
        process.kill();
        process.waitForFinished(5000);
    };

    process.start();
    if (!process.waitForStarted(15000))
        throw ZLVError(QStringLiteral("Could not start Python (%1): %2. Python 3 with pandas is "
                                      "needed to run code.")
                           .arg(process.program(), process.errorString()));
#ifdef Q_OS_UNIX
    // Whatever the outcome, processes the code started end with the run. The group outlives its
    // leader while members remain, so its id stays valid after Python itself has ended.
    struct GroupKiller
    {
        pid_t group;
        ~GroupKiller()
        {
            // A negative id addresses the whole group. The check for zero is vital: kill with 0
            // would hit the group of the calling process itself.
            if (group > 0)
                ::kill(-group, SIGKILL);
        }
    } const group_killer{pid_t(process.processId())};
#endif
    const int timeout = m_options.timeout_ms > 0 ? m_options.timeout_ms : default_timeout_ms();
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning) {
        // Waits in slices of 50 ms so that output, cancelling and the time limit are handled in
        // between. A process that ends within a slice leaves the loop at once, and its result
        // counts even if a cancel arrived meanwhile.
        if (process.waitForFinished(50))
            break;
        drain();
        if (m_cancel || (m_options.cancel && *m_options.cancel)) {
            stop();
            // The console text is stored before throwing, so that the output up to the stop
            // remains available to the caller.
            m_console = QString::fromUtf8(console);
            throw PyRunError(QStringLiteral("CancelledError"),
                             QStringLiteral("The Python code was cancelled."));
        }
        if (timer.elapsed() > timeout) {
            stop();
            m_console = QString::fromUtf8(console);
            throw PyRunError(QStringLiteral("TimeoutError"),
                             QStringLiteral("The Python code did not finish within %1 seconds "
                                            "and was stopped.")
                                 .arg(timeout / 1000.0));
        }
    }
    // Picks up output that arrived after the last slice; without this a short run could show no
    // console text at all.
    drain();
    m_console = QString::fromUtf8(console);

    QFile result_file(dir.filePath(QStringLiteral("result.json")));
    // No result file means that Python ended before the runner could report, for instance by a
    // crash or a hard exit. The last 4000 characters of the console then serve as details.
    if (!result_file.open(QIODevice::ReadOnly)) {
        const QString how = process.exitStatus() == QProcess::CrashExit
                                ? QStringLiteral("crashed")
                                : QStringLiteral("ended with exit code %1").arg(process.exitCode());
        throw PyRunError(QStringLiteral("ProcessError"),
                         QStringLiteral("Python %1 without a result.").arg(how), 0,
                         m_console.right(4000));
    }
    const QJsonObject result = QJsonDocument::fromJson(result_file.readAll()).object();
    // An unreadable result parses to an empty object, where "ok" is missing and counts as false,
    // so it ends here with the default class and message.
    if (!result.value(QStringLiteral("ok")).toBool()) {
        throw PyRunError(result.value(QStringLiteral("err_class")).toString(QStringLiteral("Error")),
                         result.value(QStringLiteral("message")).toString(QStringLiteral("The Python code failed.")),
                         result.value(QStringLiteral("line")).toInt(),
                         result.value(QStringLiteral("details")).toString());
    }
    if (collect)
        collect(dir);
    return result;
}

// Returns the name of the first top-level function that doesn't start with an underscore, or an
// empty string. For "def _a():" followed by "def clean(df):" it gives "clean". The pattern needs
// def at the start of a line, so indented methods and nested functions are passed over, and
// Unicode names are accepted.
QString py_function_name_in_code(const QString &code)
{
    static const QRegularExpression def_line(
        QStringLiteral("^def[ \\t]+([^\\W\\d]\\w*)[ \\t]*\\("),
        QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
    auto it = def_line.globalMatch(code);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (!name.startsWith(QLatin1Char('_')))
            return name;
    }
    return {};
}
