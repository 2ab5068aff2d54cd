/*
 * Runs Python code in a separate process and turns the outcome into frames, values or exceptions.
 * The public calls describe a job as a JSON object and hand it to run_job, which puts it with the
 * runner script into a temporary folder, starts Python there and polls for the end, a cancel or
 * the timeout. Frames travel both ways as a pair of files, so write_frame_files and
 * read_frame_files must keep to the format of the script's own readers and writers. A failure in
 * the user's code comes back through result.json and is thrown as PyRunError.
 */
#include "pyrunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// 600,000 ms, or ten minutes, used when the options give no positive timeout.
constexpr int DEFAULT_TIMEOUT_MS = 10 * 60 * 1000;
// Limit on the console text kept from one run, 1,048,576 bytes. The beginning is kept and what
// comes later is dropped.
constexpr qsizetype MAX_CONSOLE_BYTES = 1024 * 1024;

// The program that runs in the Python process. It reads job.json from the job folder, runs the
// job and writes result.json: {"ok": true, ...} or {"ok": false, "err_class", "message", "line",
// "details"}. Frames travel as <stem>.jsonl (one JSON array per row) with <stem>.json holding the
// columns' names and dtypes, so that types survive the trip without any Parquet library.
const char *const RUNNER_SCRIPT = R"PY(
import json
import math
import os
import re
import sys
import traceback
import linecache

JOB_DIR = sys.argv[1]


def _path(name):
    return os.path.join(JOB_DIR, name)


def _register_source(filename, code):
    linecache.cache[filename] = (len(code), None, code.splitlines(True), filename)


def _error_result(exc, user_files):
    err_class = type(exc).__name__
    frames = []
    line = 0
    where = ""
    if isinstance(exc, SyntaxError) and exc.filename in user_files:
        line = exc.lineno or 0
        message = exc.msg
        where = exc.filename
    else:
        message = str(exc)
        frames = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename in user_files]
        if frames:
            line = frames[-1].lineno or 0
            where = frames[-1].filename
    if line:
        origin = user_files.get(where, "")
        prefix = ("in %s, " % origin) if origin else ""
        head = "%s (%sline %d): %s" % (err_class, prefix, line, message)
    else:
        head = "%s: %s" % (err_class, message)
    details = head
    if frames:
        parts = ["Traceback (most recent call last):"]
        for f in frames:
            origin = user_files.get(f.filename, "") or "your code"
            parts.append('  %s, line %d, in %s' % (origin, f.lineno, f.name))
            if f.line:
                parts.append("    " + f.line)
        details = head + "\n\n" + "\n".join(parts)
    return {"ok": False, "err_class": err_class, "message": head, "line": line, "details": details}


def _exec_user_code(code, filename, namespace):
    _register_source(filename, code)
    exec(compile(code, filename, "exec"), namespace)


def _namespace():
    import numpy as np
    import pandas as pd
    return {"__name__": "__zlv_user__", "__builtins__": __builtins__, "pd": pd, "np": np}


def _read_frame(stem):
    import numpy as np
    import pandas as pd
    with open(_path(stem + ".json"), encoding="utf-8") as f:
        meta = json.load(f)
    columns = meta["columns"]
    rows = int(meta.get("rows", 0))
    data = [[] for _ in columns]
    with open(_path(stem + ".jsonl"), encoding="utf-8") as f:
        for text in f:
            if not text.strip():
                continue
            row = json.loads(text)
            for i, value in enumerate(row):
                data[i].append(value)
    series = {}
    for column, values in zip(columns, data):
        dtype = column["dtype"]
        has_null = any(v is None for v in values)
        if dtype.startswith("int") or dtype.startswith("uint"):
            if has_null:
                nullable = ("UInt" + dtype[4:]) if dtype.startswith("uint") else ("Int" + dtype[3:])
                series[column["name"]] = pd.array(values, dtype=nullable)
            else:
                series[column["name"]] = np.array(values, dtype=dtype)
        elif dtype.startswith("float"):
            series[column["name"]] = np.array(
                [math.nan if v is None else float(v) for v in values], dtype=dtype)
        elif dtype == "bool":
            series[column["name"]] = (pd.array(values, dtype="boolean") if has_null
                                      else np.array(values, dtype=bool))
        elif dtype.startswith("datetime"):
            series[column["name"]] = pd.to_datetime(pd.Series(values, dtype=object))
        else:
            series[column["name"]] = pd.Series(values, dtype=object)
    if not columns:
        return pd.DataFrame(index=range(rows))
    return pd.DataFrame({c["name"]: pd.Series(series[c["name"]]) for c in columns},
                        columns=[c["name"] for c in columns])


def _dtype_name(series):
    import pandas as pd
    dtype = series.dtype
    name = str(dtype)
    if name in ("Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"):
        return name.lower()
    if name == "boolean":
        return "bool"
    kind = getattr(dtype, "kind", "O")
    if kind in "iu":
        return name
    if kind == "f":
        return "float32" if name in ("float16", "float32") else "float64"
    if kind == "b":
        return "bool"
    if kind == "M" or name.startswith("datetime64"):
        return "datetime64[ns]"
    return "object"


def _missing(value):
    import pandas as pd
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    return isinstance(value, float) and math.isnan(value)


def _cells(series, dtype):
    import pandas as pd
    out = []
    if dtype.startswith("float"):
        for v in series.tolist():
            if v is None or math.isnan(v):
                out.append(None)
            elif math.isinf(v):
                out.append("inf" if v > 0 else "-inf")
            else:
                out.append(float(v))
    elif dtype.startswith("int") or dtype.startswith("uint"):
        out = [None if _missing(v) else int(v) for v in series.astype(object).tolist()]
    elif dtype == "bool":
        out = [None if _missing(v) else bool(v) for v in series.astype(object).tolist()]
    elif dtype.startswith("datetime"):
        if getattr(series.dt, "tz", None) is not None:
            series = series.dt.tz_convert("UTC").dt.tz_localize(None)
        out = [None if _missing(v) else v.strftime("%Y-%m-%d %H:%M:%S.%f")
               for v in series.astype(object).tolist()]
    else:
        for v in series.astype(object).tolist():
            if _missing(v):
                out.append(None)
            elif isinstance(v, str):
                out.append(v)
            else:
                out.append(str(v))
    return out


def _write_frame(df, stem):
    import pandas as pd
    if isinstance(df, pd.Series):
        df = df.to_frame()
    names = [str(c) for c in df.columns]
    seen = set()
    for name in names:
        if name in seen:
            raise ValueError("The result has more than one column named %s" % name)
        seen.add(name)
    columns = []
    cells = []
    for i in range(df.shape[1]):
        series = df.iloc[:, i]
        dtype = _dtype_name(series)
        columns.append({"name": names[i], "dtype": dtype})
        cells.append(_cells(series, dtype))
    with open(_path(stem + ".jsonl"), "w", encoding="utf-8") as f:
        for row in zip(*cells):
            f.write(json.dumps(list(row), ensure_ascii=True, allow_nan=False))
            f.write("\n")
    with open(_path(stem + ".json"), "w", encoding="utf-8") as f:
        json.dump({"columns": columns, "rows": int(df.shape[0])}, f)


def _read_rows(stem):
    """Rows of a frame as plain Python values, without pandas: what a function applied to
    each row sees (NaN for a missing decimal, None for other missing values)."""
    import datetime
    with open(_path(stem + ".json"), encoding="utf-8") as f:
        meta = json.load(f)
    kinds = [c["dtype"] for c in meta["columns"]]
    rows = []
    with open(_path(stem + ".jsonl"), encoding="utf-8") as f:
        for text in f:
            if not text.strip():
                continue
            row = json.loads(text)
            for i, kind in enumerate(kinds):
                value = row[i]
                if kind.startswith("float"):
                    row[i] = math.nan if value is None else float(value)
                elif value is not None and kind.startswith("datetime"):
                    row[i] = datetime.datetime.fromisoformat(value)
            rows.append(row)
    while len(rows) < int(meta.get("rows", 0)):
        rows.append([])
    return rows


def _write_values(values, stem):
    """One column "value" from plain Python values, its dtype told by the values."""
    import datetime
    present = [v for v in values if not (v is None or (isinstance(v, float) and math.isnan(v)))]
    names = [type(v).__name__ for v in present]
    if present and all(n in ("bool", "bool_") for n in names):
        dtype = "bool"
    elif present and all(isinstance(v, int) or n.startswith("int") or n.startswith("uint")
                         for v, n in zip(present, names)) and "bool" not in names:
        dtype = "int64"
    elif present and all(isinstance(v, (int, float)) or n.startswith(("int", "uint", "float"))
                         for v, n in zip(present, names)) and "bool" not in names:
        dtype = "float64"
    elif present and all(isinstance(v, datetime.datetime) for v in present):
        dtype = "datetime64[ns]"
    else:
        dtype = "object"
    cells = []
    for v in values:
        if v is None or (isinstance(v, float) and math.isnan(v)):
            cells.append(None)
        elif dtype == "bool":
            cells.append(bool(v))
        elif dtype == "int64":
            cells.append(int(v))
        elif dtype == "float64":
            v = float(v)
            cells.append(v if math.isfinite(v) else ("inf" if v > 0 else "-inf"))
        elif dtype == "datetime64[ns]":
            if v.tzinfo is not None:
                v = v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
            cells.append(v.strftime("%Y-%m-%d %H:%M:%S.%f"))
        else:
            cells.append(v if isinstance(v, str) else str(v))
    with open(_path(stem + ".jsonl"), "w", encoding="utf-8") as f:
        for cell in cells:
            f.write(json.dumps([cell], ensure_ascii=True, allow_nan=False))
            f.write("\n")
    with open(_path(stem + ".json"), "w", encoding="utf-8") as f:
        json.dump({"columns": [{"name": "value", "dtype": dtype}], "rows": len(cells)}, f)


def run(job, user_files):
    import warnings
    # Live tests of formulas treat a warning as a failure; other runs report every warning.
    warnings.simplefilter("error" if job.get("warnings_as_errors") else "always")
    mode = job["mode"]
    if mode == "check":
        user_files["<code>"] = ""
        _register_source("<code>", job["code"])
        compile(job["code"], "<code>", "exec")
        return {"ok": True}
    if mode == "frame":
        import pandas as pd
        namespace = _namespace()
        user_files["<code>"] = ""
        _exec_user_code(job["code"], "<code>", namespace)
        function = namespace.get(job["method"])
        if not callable(function):
            raise NameError("The code defines no function %s()" % job["method"])
        df = _read_frame("input")
        out = function(df)
        if out is None:
            raise TypeError("%s() must return a DataFrame, it returned None" % job["method"])
        if not isinstance(out, (pd.DataFrame, pd.Series)):
            raise TypeError("%s() must return a DataFrame, it returned %s"
                            % (job["method"], type(out).__name__))
        _write_frame(out, "output")
        return {"ok": True}
    if mode in ("udf_apply", "udf_eval"):
        # User-defined functions work on single values: no pandas unless their code imports it.
        namespace = {"__name__": "__zlv_user__", "__builtins__": __builtins__}
        for number, code in enumerate(job["code_list"], 1):
            match = re.search(r"^def[ \t]+([^\W\d_]\w*)[ \t]*\(", code, re.M)
            name = match.group(1) if match else "user-defined function %d" % number
            filename = "<%s>" % name
            user_files[filename] = name
            _exec_user_code(code, filename, namespace)
        if mode == "udf_eval":
            user_files["<test>"] = "the test call"
            _register_source("<test>", job["test_call"])
            value = eval(compile(job["test_call"], "<test>", "eval"), namespace)
            return {"ok": True, "value_text": str(value)}
        function = namespace.get(job["function"])
        if not callable(function):
            raise NameError("No user-defined function %s() is defined" % job["function"])
        values = [function(*row) for row in _read_rows("input")]
        _write_values(values, "output")
        return {"ok": True}
    raise ValueError("Unknown job mode %s" % mode)


def main():
    user_files = {}
    try:
        with open(_path("job.json"), encoding="utf-8") as f:
            job = json.load(f)
        result = run(job, user_files)
    except BaseException as exc:  # the user's code may raise anything, SystemExit included
        result = _error_result(exc, user_files)
    sys.stdout.flush()
    sys.stderr.flush()
    with open(_path("result.json.tmp"), "w", encoding="utf-8") as f:
        json.dump(result, f)
    os.replace(_path("result.json.tmp"), _path("result.json"))


main()
)PY";

// Writes text as a quoted JSON string. Escaping line breaks is more than JSON syntax here: the
// data files hold one row per line and both sides read them line by line, so a raw break inside a
// cell would split its row. Bytes of multi-byte UTF-8 characters are 0x80 or above and pass
// through unchanged.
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

// Writes one cell in the JSON form that the script's _read_frame and _read_rows expect for the
// column's dtype. A missing value is null whatever the dtype, so the null check has to come before
// the value is asked for.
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
        // JSON has no number for infinity, so such a value goes as a quoted string, which the
        // script passes through float() like the others.
        if (std::isfinite(value))
            out += float_repr(value).toLatin1();
        else
            append_json_string(out, float_repr(value));
        return;
    }
    case DType::DateTime:
        // Dates travel as text, which the script parses again by the dtype named in the frame's
        // .json file.
        append_json_string(out, datetime_text(column.datetime_micros(row)));
        return;
    case DType::Object:
        append_json_string(out, column.text(row));
        return;
    default:
        // The integer dtypes end up here, and their decimal text is already a valid JSON number.
        out += column.value(row).toString().toLatin1();
        return;
    }
}

// Reads the script's "%Y-%m-%d %H:%M:%S.%f" text by fixed positions: the date in characters 0 to
// 9, the time in 11 to 18, a point at 19 and the fraction from 20. Text without a valid date gives
// no value, which read_frame_files stores as missing.
std::optional<qint64> micros_from_text(const QString &text)
{
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        return std::nullopt;
    // Midnight stands when the text is too short to hold a full time, so "2024-03-05" alone is
    // accepted.
    QTime time(0, 0);
    if (text.size() >= 19) {
        time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
        if (!time.isValid())
            return std::nullopt;
    }
    qint64 micros = datetime_to_micros(QDateTime(date, time, Qt::UTC));
    if (text.size() > 20 && text[19] == QLatin1Char('.')) {
        // The fraction is brought to exactly six digits so that it can be read as microseconds:
        // "25" becomes "250000", a quarter of a second, and digits after the sixth are cut.
        const QString fraction = text.mid(20, 6).leftJustified(6, QLatin1Char('0'));
        bool ok = false;
        const qint64 extra = fraction.toLongLong(&ok);
        if (ok)
            micros += extra;
    }
    return micros;
}

// Replaces the file's content. The QFile closes when the function returns, so the data is handed
// over before run_job goes on to start Python.
void write_file(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // The two conditions share one message because errorString() tells which of them failed; a
    // short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        throw ZLVError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

} // namespace

// The message goes to the ZLVError base, so code that catches only ZLVError still shows it. A line
// of 0 means that no line of the user's code is known, as for a timeout or a cancel.
PyRunError::PyRunError(const QString &err_class, const QString &message, int line,
                       const QString &details)
    : ZLVError(message), err_class(err_class), line(line), details(details)
{}

PyRunner::PyRunner(PyRunOptions options) : m_options(options) {}

// Tries the fixed path, then the PATH. When neither has an interpreter it still returns the bare
// name, so the failure surfaces in run_job, whose message says what is needed.
QString PyRunner::python_program()
{
    // Debian's interpreter carries Debian's pandas; a python3 earlier on PATH may lack it.
    if (QFileInfo(QStringLiteral("/usr/bin/python3")).isExecutable())
        return QStringLiteral("/usr/bin/python3");
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
    return found.isEmpty() ? QStringLiteral("python3") : found;
}

int PyRunner::default_timeout_ms()
{
    return DEFAULT_TIMEOUT_MS;
}

// Only sets a flag; the polling loop in run_job sees it, stops the process and throws. The flag
// stays set after that run, so reset_cancel() has to be called before the next one, or it would be
// cancelled as well.
void PyRunner::cancel()
{
    m_cancel = true;
}

void PyRunner::reset_cancel()
{
    m_cancel = false;
}

// The "check" mode compiles the code without executing it and without importing pandas. A syntax
// error arrives as PyRunError with its line; returning normally means that the code compiled.
void PyRunner::check_syntax(const QString &code)
{
    run_job(QJsonObject{{QStringLiteral("mode"), QStringLiteral("check")},
                        {QStringLiteral("code"), code}});
}

// Writes <stem>.jsonl with one JSON array per row and <stem>.json with the column names, dtypes
// and row count. The arrays carry no names, so the order of the cells must be the order of the
// column list.
void PyRunner::write_frame_files(const DataFrame &df, const QDir &dir, const QString &stem)
{
    QFile data(dir.filePath(stem + QStringLiteral(".jsonl")));
    if (!data.open(QIODevice::WriteOnly))
        throw ZLVError(QStringLiteral("Could not write data for Python: %1").arg(data.errorString()));
    QByteArray line;
    // Rows are written one at a time, so the text of the whole frame is never held in memory. A
    // frame without columns still gives one "[]" per row.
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
    // The row count is stored besides the rows because a frame without columns has no cells to
    // show it; the script builds its index from this number.
    write_file(dir.filePath(stem + QStringLiteral(".json")),
               QJsonDocument(QJsonObject{{QStringLiteral("columns"), columns},
                                         {QStringLiteral("rows"), qint64(df.row_count())}})
                   .toJson(QJsonDocument::Compact));
}

// Rebuilds a frame from the pair of files that the script's _write_frame or _write_values left.
// The description is read first, since the builder needs the columns and their types before a cell
// can be appended.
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
        // A dtype name that is not recognised falls back to Object, so its cells are kept as text.
        const DType type = dtype_from_name(column.value(QStringLiteral("dtype")).toString()).value_or(DType::Object);
        builder.add_column(column.value(QStringLiteral("name")).toString(), type);
        types.push_back(type);
    }
    QFile data(dir.filePath(stem + QStringLiteral(".jsonl")));
    if (!data.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("Python returned no data."));
    builder.reserve(qsizetype(meta.value(QStringLiteral("rows")).toInteger()));
    // Counts from 1 and includes blank lines, so the number in the error message is the line in
    // the file.
    qsizetype line_number = 0;
    while (!data.atEnd()) {
        const QByteArray line = data.readLine();
        ++line_number;
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error;
        const QJsonArray row = QJsonDocument::fromJson(line, &error).array();
        // The size check keeps the columns in step: each row must give one cell to each column, or
        // later rows would shift against each other.
        if (error.error != QJsonParseError::NoError || row.size() != qsizetype(types.size()))
            throw ZLVError(QStringLiteral("Python returned damaged data (row %1).").arg(line_number));
        for (int col = 0; col < int(types.size()); ++col) {
            const QJsonValue cell = row[col];
            // Handled before the types, because the conversions below would turn a null into
            // false, 0 or an empty text.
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
                // The script writes infinities as the strings "inf" and "-inf", the only text it
                // puts in a decimal column. Other text would become NaN.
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
                if (const auto micros = micros_from_text(cell.toString()))
                    builder.append_datetime(col, *micros);
                else
                    builder.append_null(col);
                break;
            case DType::Object:
                // The script sends strings for this dtype; a value of another JSON kind is turned
                // into its text.
                builder.append_string(col, cell.isString() ? cell.toString() : cell.toVariant().toString());
                break;
            case DType::UInt64:
                builder.append_uint(col, cell.toVariant().toULongLong());
                break;
            default:
                // The signed integers and the unsigned ones up to 32 bits land here, and all their
                // values fit a signed 64-bit number.
                builder.append_int(col, cell.toInteger());
                break;
            }
        }
    }
    return builder.build();
}

// Runs the code, calls its function `method` with the frame and returns what that gives back. The
// function must return a DataFrame or a Series, which becomes a frame of one column; anything
// else, or two columns of the same name, is thrown as PyRunError. Only columns travel back, so an
// index the code sets is lost unless it is made a column.
DataFrame::Ptr PyRunner::run_code_on_frame(const QString &code, const QString &method, const DataFrame::Ptr &df)
{
    DataFrame::Ptr out;
    // The lambdas hold references to locals, which is sound because run_job calls them before it
    // returns. If the job fails, run_job throws, so `out` is returned only after collect has run.
    run_job(QJsonObject{{QStringLiteral("mode"), QStringLiteral("frame")},
                        {QStringLiteral("code"), code},
                        {QStringLiteral("method"), method}},
            [&df](const QDir &dir) { write_frame_files(df ? *df : *DataFrame::empty(), dir, QStringLiteral("input")); },
            [&out](const QDir &dir) { out = read_frame_files(dir, QStringLiteral("output")); });
    return out;
}

// Calls the named function once per row, with the row's cells as positional arguments, and returns
// a frame with the one column "value". Its dtype follows from the values returned, so a mix of
// whole and decimal numbers gives float64. All the definitions run in one namespace, in list
// order, so the functions can call each other.
DataFrame::Ptr PyRunner::apply_udf(const QStringList &code_list, const QString &function,
                                   const DataFrame::Ptr &args, qsizetype rows)
{
    DataFrame::Ptr out;
    run_job(QJsonObject{{QStringLiteral("mode"), QStringLiteral("udf_apply")},
                        {QStringLiteral("code_list"), QJsonArray::fromStringList(code_list)},
                        {QStringLiteral("function"), function}},
            [&args, rows](const QDir &dir) {
                // With argument columns the frame itself sets the number of calls and `rows` is
                // not used.
                if (args && args->column_count() > 0) {
                    write_frame_files(*args, dir, QStringLiteral("input"));
                    return;
                }
                // A function without arguments has no cells to send, so only the count goes over.
                // For rows = 3 the script's _read_rows fills up with three empty rows and the
                // function is called three times with nothing.
                write_file(dir.filePath(QStringLiteral("input.jsonl")), QByteArray());
                write_file(dir.filePath(QStringLiteral("input.json")),
                           QJsonDocument(QJsonObject{{QStringLiteral("columns"), QJsonArray()},
                                                     {QStringLiteral("rows"), qint64(rows)}})
                               .toJson(QJsonDocument::Compact));
            },
            [&out](const QDir &dir) { out = read_frame_files(dir, QStringLiteral("output")); });
    return out;
}

// Defines the functions and evaluates one expression with them. The result is Python's str() of
// the value, so a returned None comes back as the text "None".
QString PyRunner::eval_udf_test(const QStringList &code_list, const QString &test_call)
{
    const QJsonObject result = run_job(QJsonObject{
        {QStringLiteral("mode"), QStringLiteral("udf_eval")},
        {QStringLiteral("code_list"), QJsonArray::fromStringList(code_list)},
        {QStringLiteral("test_call"), test_call}});
    return result.value(QStringLiteral("value_text")).toString();
}

// The path each job takes: write the files, let `prepare` add the input, run Python, read
// result.json, then let `collect` read the output. It blocks until the process has ended.
// `collect` is called only for a job that succeeded, and exceptions from either callback pass
// through to the caller.
QJsonObject PyRunner::run_job(const QJsonObject &job, const std::function<void(const QDir &)> &prepare,
                              const std::function<void(const QDir &)> &collect)
{
    // Emptied first, so that a run that fails early does not leave the console text of the one
    // before.
    m_console.clear();
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    // Each run gets a folder of its own, so runs at the same time do not mix their files. It is
    // deleted when this object goes out of scope, on a return and on an exception alike.
    QTemporaryDir job_dir(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("pyrun-XXXXXX")));
    if (!job_dir.isValid())
        throw ZLVError(QStringLiteral("Could not create a folder for running Python code: %1")
                           .arg(job_dir.errorString()));
    const QDir dir(job_dir.path());
    QJsonObject full_job = job;
    // Added here and not by the callers, so that the option reaches the script in every mode.
    full_job.insert(QStringLiteral("warnings_as_errors"), m_options.warnings_as_errors);
    write_file(dir.filePath(QStringLiteral("zlv_runner.py")), QByteArray(RUNNER_SCRIPT));
    write_file(dir.filePath(QStringLiteral("job.json")), QJsonDocument(full_job).toJson(QJsonDocument::Compact));
    if (prepare)
        prepare(dir);

    QProcess process;
    process.setProgram(python_program());
    // -u turns off Python's output buffering, so text printed before a timeout or a cancel has
    // already arrived when the process is killed. -B keeps it from writing bytecode files.
    process.setArguments({QStringLiteral("-B"), QStringLiteral("-u"),
                          dir.filePath(QStringLiteral("zlv_runner.py")), dir.path()});
    // Relative paths in the user's code lead into the job folder, so files written there disappear
    // with it.
    process.setWorkingDirectory(dir.path());
    // Output and errors share one stream, which keeps them in the order they were written.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The console bytes are decoded as UTF-8 below, so Python must write them that way whatever
    // the system's locale is.
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // This Matplotlib backend draws without a display, so plotting code does not try to open a
    // window.
    env.insert(QStringLiteral("MPLBACKEND"), QStringLiteral("Agg"));
    process.setProcessEnvironment(env);
#ifdef Q_OS_UNIX
    // A group of its own, so that a kill also ends processes the code started.
    process.setChildProcessModifier([] { ::setsid(); });
#endif

    QByteArray console;
    // Reads everything that has arrived even when the limit is reached and drops the excess; left
    // unread, it would pile up in QProcess's own buffer.
    const auto drain = [&process, &console] {
        const QByteArray chunk = process.readAll();
        if (console.size() < MAX_CONSOLE_BYTES)
            console.append(chunk.left(MAX_CONSOLE_BYTES - console.size()));
    };
    const auto stop = [&process] {
        // This ends Python itself and waits up to five seconds for it to be gone. Processes it
        // started are left to the group kill when the function is left.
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
        // Equal to Python's process id, because setsid() in the child made it the leader of a new
        // group.
        pid_t group;
        ~GroupKiller()
        {
            // processId() is 0 when no process is running, and a kill with 0 would signal this
            // program's own group.
            if (group > 0)
                ::kill(-group, SIGKILL);
        }
    } const group_killer{pid_t(process.processId())};
#endif
    const int timeout = m_options.timeout_ms > 0 ? m_options.timeout_ms : default_timeout_ms();
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning) {
        // Waits at most 50 ms a turn, which is about how fast a cancel or the timeout is noticed.
        // A process that ends within the wait leaves the loop before those checks, so its result
        // counts even if a cancel came in the same moment.
        if (process.waitForFinished(50))
            break;
        drain();
        // Two ways to cancel: this object's own flag, set by cancel(), and an optional one owned
        // by the caller, which may be null.
        if (m_cancel || (m_options.cancel && *m_options.cancel)) {
            stop();
            // Stored before the throw, so that the output up to the stop can still be read after
            // the exception.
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
    // The loop breaks before its own drain() when the process ends, so the last output is still
    // waiting here.
    drain();
    m_console = QString::fromUtf8(console);

    QFile result_file(dir.filePath(QStringLiteral("result.json")));
    // The script writes a temporary file and renames it, so result.json exists only when it is
    // complete. It also catches whatever the user's code raises, even SystemExit, so a missing
    // file means that the process died some other way, and the end of the console text is the best
    // clue to give.
    if (!result_file.open(QIODevice::ReadOnly)) {
        const QString how = process.exitStatus() == QProcess::CrashExit
                                ? QStringLiteral("crashed")
                                : QStringLiteral("ended with exit code %1").arg(process.exitCode());
        throw PyRunError(QStringLiteral("ProcessError"),
                         QStringLiteral("Python %1 without a result.").arg(how), 0,
                         m_console.right(4000));
    }
    const QJsonObject result = QJsonDocument::fromJson(result_file.readAll()).object();
    // A file that does not parse gives an empty object, in which "ok" reads as false, so it takes
    // this path too and the default texts fill in for the absent fields.
    if (!result.value(QStringLiteral("ok")).toBool()) {
        throw PyRunError(result.value(QStringLiteral("err_class")).toString(QStringLiteral("Error")),
                         result.value(QStringLiteral("message")).toString(QStringLiteral("The Python code failed.")),
                         result.value(QStringLiteral("line")).toInt(),
                         result.value(QStringLiteral("details")).toString());
    }
    // Has to happen before the function returns, as the output files go away with the job folder.
    if (collect)
        collect(dir);
    return result;
}
