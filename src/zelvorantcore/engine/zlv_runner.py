# The program that runs in the Python process of PyRunner (pyrunner.cpp), which copies it into
# each job folder. It reads job.json from the job folder, runs the job and writes result.json:
# {"ok": true, ...} or {"ok": false, "err_class", "message", "line", "details"}. Frames travel as
# <stem>.jsonl (one JSON array per row) with <stem>.json holding the columns' names and dtypes, so
# that types survive the trip without any Parquet library.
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
        if out is None and job.get("none_allowed"):
            # A test of the code page: the page then shows the data as it was.
            return {"ok": True, "none": True}
        if out is None:
            raise TypeError("%s() must return a DataFrame, it returned None" % job["method"])
        if not isinstance(out, (pd.DataFrame, pd.Series)):
            raise TypeError("%s() must return a DataFrame, it returned %s"
                            % (job["method"], type(out).__name__))
        _write_frame(out, "output")
        return {"ok": True}
    if mode in ("udf_apply", "udf_eval", "udf_exec"):
        # User-defined functions work on single values: no pandas unless their code imports it.
        namespace = {"__name__": "__zlv_user__", "__builtins__": __builtins__}
        for number, code in enumerate(job["code_list"], 1):
            match = re.search(r"^def[ \t]+([^\W\d_]\w*)[ \t]*\(", code, re.M)
            name = match.group(1) if match else "user-defined function %d" % number
            filename = "<%s>" % name
            user_files[filename] = name
            _exec_user_code(code, filename, namespace)
        if mode == "udf_exec":
            return {"ok": True}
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


# Model builds import it to read their data as this program reads frames.
if __name__ == "__main__":
    main()
