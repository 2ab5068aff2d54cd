# --- frames between Python and the engine -----------------------------------------------------------
# A frame travels as <stem>.jsonl (one JSON array a row) with <stem>.json holding the columns' names
# and dtypes and the number of rows, so that types survive the trip without any Parquet library.
# Non-finite decimals are the texts "inf" and "-inf"; date-times are texts
# "YYYY-MM-DD HH:MM:SS.ffffff". pandas is imported only by the functions that need it: a function
# applied to single values runs without it.
import json
import math
import os


def frame_dtype(series):
    """The dtype a column travels as."""
    dtype = series.dtype
    name = str(dtype)
    if name in ("Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"):
        return name.lower()
    kind = getattr(dtype, "kind", "O")
    if name == "boolean" or kind == "b":
        return "bool"
    if kind in "iu":
        return name
    if kind == "f":
        return "float32" if name in ("float16", "float32") else "float64"
    if kind == "M" or name.startswith("datetime64"):
        return "datetime64[ns]"
    return "object"


def _frame_cells(series, dtype):
    import pandas as pd

    def _frame_missing(value):
        if value is None or value is pd.NA or value is pd.NaT:
            return True
        return isinstance(value, float) and math.isnan(value)

    if dtype.startswith("float"):
        out = []
        for v in series.tolist():
            if _frame_missing(v):
                out.append(None)
            elif math.isinf(v):
                out.append("inf" if v > 0 else "-inf")
            else:
                out.append(float(v))
        return out
    if dtype.startswith("datetime") and getattr(series.dt, "tz", None) is not None:
        series = series.dt.tz_convert("UTC").dt.tz_localize(None)
    values = series.astype(object).tolist()
    if dtype.startswith("int") or dtype.startswith("uint"):
        return [None if _frame_missing(v) else int(v) for v in values]
    if dtype == "bool":
        return [None if _frame_missing(v) else bool(v) for v in values]
    if dtype.startswith("datetime"):
        return [None if _frame_missing(v) else v.strftime("%Y-%m-%d %H:%M:%S.%f") for v in values]
    return [None if _frame_missing(v) else v if isinstance(v, str) else str(v) for v in values]


def _frame_files(folder, stem, columns, rows, cells):
    with open(os.path.join(folder, stem + ".jsonl"), "w", encoding="utf-8") as f:
        for row in cells:
            f.write(json.dumps(list(row), ensure_ascii=True, allow_nan=False))
            f.write("\n")
    with open(os.path.join(folder, stem + ".json"), "w", encoding="utf-8") as f:
        json.dump({"columns": columns, "rows": rows}, f)


def write_frame(df, folder, stem):
    """Writes a DataFrame (or a Series, as its one column) as the frame `stem` in `folder`."""
    import pandas as pd
    if isinstance(df, pd.Series):
        df = df.to_frame()
    names = [str(c) for c in df.columns]
    if len(set(names)) != len(names):
        twice = next(name for name in names if names.count(name) > 1)
        raise ValueError("The result has more than one column named %s" % twice)
    columns = []
    cells = []
    for i in range(df.shape[1]):
        series = df.iloc[:, i]
        dtype = frame_dtype(series)
        columns.append({"name": names[i], "dtype": dtype})
        cells.append(_frame_cells(series, dtype))
    _frame_files(folder, stem, columns, int(df.shape[0]), zip(*cells))


def _frame_meta(folder, stem):
    with open(os.path.join(folder, stem + ".json"), encoding="utf-8") as f:
        meta = json.load(f)
    return meta["columns"], int(meta.get("rows", 0))


def _frame_lines(folder, stem):
    with open(os.path.join(folder, stem + ".jsonl"), encoding="utf-8") as f:
        for text in f:
            if text.strip():
                yield json.loads(text)


def read_frame(folder, stem):
    """The frame `stem` in `folder` as a DataFrame of the dtypes it was written with; a whole
    column with missing values is of pandas' nullable type."""
    import numpy as np
    import pandas as pd
    columns, rows = _frame_meta(folder, stem)
    data = [[] for _ in columns]
    for row in _frame_lines(folder, stem):
        for i, value in enumerate(row):
            data[i].append(value)
    if not columns:
        return pd.DataFrame(index=range(rows))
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
            series[column["name"]] = np.array([math.nan if v is None else float(v) for v in values], dtype=dtype)
        elif dtype == "bool":
            series[column["name"]] = pd.array(values, dtype="boolean") if has_null else np.array(values, dtype=bool)
        elif dtype.startswith("datetime"):
            series[column["name"]] = pd.Series(pd.to_datetime(pd.Series(values, dtype=object)),
                                               dtype="datetime64[ns]")
        else:
            series[column["name"]] = pd.Series(values, dtype=object)
    return pd.DataFrame({c["name"]: pd.Series(series[c["name"]]) for c in columns},
                        columns=[c["name"] for c in columns])


def read_rows(folder, stem):
    """Rows of a frame as plain Python values, without pandas: what a function applied to
    each row sees (NaN for a missing decimal, None for other missing values)."""
    import datetime
    columns, count = _frame_meta(folder, stem)
    kinds = [c["dtype"] for c in columns]
    rows = []
    for row in _frame_lines(folder, stem):
        for i, kind in enumerate(kinds):
            value = row[i]
            if kind.startswith("float"):
                row[i] = math.nan if value is None else float(value)
            elif value is not None and kind.startswith("datetime"):
                row[i] = datetime.datetime.fromisoformat(value)
        rows.append(row)
    while len(rows) < count:
        rows.append([])
    return rows


def _value_dtype(values):
    import datetime
    present = [v for v in values if not (v is None or (isinstance(v, float) and math.isnan(v)))]
    names = [type(v).__name__ for v in present]
    if not present:
        return "object"
    if all(n in ("bool", "bool_") for n in names):
        return "bool"
    if "bool" in names:
        return "object"
    if all(isinstance(v, int) or n.startswith("int") or n.startswith("uint") for v, n in zip(present, names)):
        return "int64"
    if all(isinstance(v, (int, float)) or n.startswith(("int", "uint", "float")) for v, n in zip(present, names)):
        return "float64"
    if all(isinstance(v, datetime.datetime) for v in present):
        return "datetime64[ns]"
    return "object"


def write_values(values, folder, stem):
    """Plain Python values as the frame `stem` of one column "value", its dtype told by the values."""
    import datetime
    dtype = _value_dtype(values)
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
    _frame_files(folder, stem, [{"name": "value", "dtype": dtype}], len(cells), ([cell] for cell in cells))
