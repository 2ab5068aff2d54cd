# --- recipe steps in pandas ------------------------------------------------------------------------
# Each function takes a DataFrame and returns a new one, with the results the Zelvorant engine
# gives for the same step: missing values, column order, names and row order included.

import math
import re

import numpy as np
import pandas as pd


class StepError(Exception):
    pass


def _missing(s):
    if isinstance(s, pd.Series):
        return s.isna()
    return s is None or (isinstance(s, float) and math.isnan(s))


def _is_text(s):
    if isinstance(s, pd.Series):
        return s.dtype == object or pd.api.types.is_string_dtype(s.dtype)
    return isinstance(s, str)


def _is_number(s):
    return pd.api.types.is_numeric_dtype(s.dtype) and not pd.api.types.is_bool_dtype(s.dtype)


def _require(df, name):
    if name not in df.columns:
        raise StepError("Column not found: %s" % name)
    return name


# The notations the engine takes for a date and time after ISO 8601, in its order.
_DATETIME_FORMATS = ("%m/%d/%Y", "%m/%d/%Y %H:%M", "%m/%d/%Y %H:%M:%S", "%d.%m.%Y", "%d.%m.%Y %H:%M",
                     "%d.%m.%Y %H:%M:%S", "%Y/%m/%d", "%Y/%m/%d %H:%M", "%Y/%m/%d %H:%M:%S", "%b %d %Y",
                     "%b %d, %Y", "%B %d %Y", "%B %d, %Y", "%d %b %Y", "%d %B %Y", "%b %d %Y %H:%M:%S",
                     "%B %d, %Y %H:%M:%S")

# The date-times pandas holds (nanoseconds in 64 bits), as the engine's texts for them.
_DATETIME_RANGE = "1677-09-21 00:12:43 to 2262-04-11 23:47:16"


def _timestamp(*args):
    try:
        return pd.Timestamp(*args)
    except (OverflowError, pd.errors.OutOfBoundsDatetime):
        text = str(args[0]) if len(args) == 1 else "%04d-%02d-%02d" % args
        raise StepError("The date %s lies outside the date-times pandas can hold (%s)." % (text, _DATETIME_RANGE))


def _to_datetime(text):
    import datetime
    text = text.strip()
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        moment = None
    if moment is not None:
        return _timestamp(moment)
    for notation in _DATETIME_FORMATS:
        try:
            moment = datetime.datetime.strptime(text, notation)
        except ValueError:
            continue
        return _timestamp(moment)
    return None


def _text_of(value):
    if isinstance(value, bool) or isinstance(value, np.bool_):
        return "True" if value else "False"
    if isinstance(value, float) and value.is_integer():
        return repr(value)
    return str(value)


# --- expressions as the engine computes them ----------------------------------------------------
# The export writes each filter and formula from the engine's own parse, with the kinds its
# compiler gives every part: these helpers take one Python value per row (None when missing).

def _x_plain(v):
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, pd.Timestamp):
        return v
    if hasattr(v, "item"):
        v = v.item()
    if isinstance(v, float) and math.isnan(v):
        return None
    return v


class _XVec:
    """A whole column of numbers or of true and false at once: `values` a numpy array of int64,
    float64 or bool, `missing` where a row has no value (its slot holds 0, or NaN for decimals).
    The helpers below compute on these as the one-value helpers would row by row, and give the
    rows as Python values (None when missing) to anything else."""
    __slots__ = ("values", "missing")

    def __init__(self, values, missing=None):
        self.values = values
        self.missing = np.zeros(len(values), dtype=bool) if missing is None else missing

    def tolist(self):
        out = self.values.tolist()
        for i in np.flatnonzero(self.missing):
            out[i] = None
        return out


def _x_list(values):
    return values.tolist() if isinstance(values, _XVec) else values


def _x_col(df, name):
    s = df[name]
    kind = getattr(s.dtype, "kind", "O")
    if kind in "ifb":
        missing = s.isna().to_numpy()
        if kind == "f":
            return _XVec(s.to_numpy(dtype="float64", na_value=np.nan), missing)
        values = s.to_numpy(dtype="int64" if kind == "i" else bool, na_value=0 if kind == "i" else False)
        return _XVec(values, missing)
    if kind in "uM":
        # Columns of one type: their values as Python's own, missing ones None, without a
        # call a row (dates hold NaT).
        values = s.astype(object).tolist()
        if s.hasnans:
            for i in np.flatnonzero(s.isna().to_numpy()):
                values[i] = None
        return values
    if kind == "O" and pd.api.types.infer_dtype(s, skipna=True) == "string":
        values = s.tolist()
        for i in np.flatnonzero(s.isna().to_numpy()):
            values[i] = _x_plain(values[i])
        return values
    return [_x_plain(v) for v in s.astype(object).tolist()]


def _x_lit(df, value):
    if isinstance(value, bool):
        return _XVec(np.full(len(df), value, dtype=bool))
    if isinstance(value, int) and -(1 << 63) <= value < (1 << 63):
        return _XVec(np.full(len(df), value, dtype="int64"))
    if isinstance(value, float):
        return _XVec(np.full(len(df), value, dtype="float64"))
    return [value] * len(df)


def _x_map(function, *columns):
    return [function(*values) for values in zip(*(_x_list(c) for c in columns))]


# Column-wise forms of the one-value helpers: each computes with numpy where that gives exactly
# what Python gives row by row, and otherwise maps the one-value helper.

def _xc_vecs(*columns):
    return all(isinstance(c, _XVec) for c in columns)


def _xc_number(v):
    """The values as numbers: true and false as 1 and 0, as Python adds them."""
    return v.values.astype("int64") if v.values.dtype == bool else v.values


def _xc_bound(values):
    return max(abs(int(values.min())), abs(int(values.max()))) if len(values) else 0


def _xc_numbers(a, b):
    """Both sides as numbers to compare: a whole number meets a decimal as a decimal, as the
    engine compares them (exact only up to 2**53)."""
    x, y = _xc_number(a), _xc_number(b)
    if (x.dtype.kind == "f") != (y.dtype.kind == "f"):
        x, y = x.astype("float64"), y.astype("float64")
    return x, y


def _xc_objects(values):
    values = _x_list(values)
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


def _xc_compare(op, x, y):
    with np.errstate(invalid="ignore"):
        return x < y if op == "<" else x <= y if op == "<=" else x > y if op == ">" else x >= y


def _xc_order(op, a, b):
    if not _xc_vecs(a, b):
        # Texts and dates: numpy compares the values present with Python's operators.
        x, y = _xc_objects(a), _xc_objects(b)
        present = ~(np.equal(x, None) | np.equal(y, None))
        out = np.zeros(len(x), dtype=bool)
        try:
            out[present] = _xc_compare(op, x[present], y[present])
        except TypeError:
            return _x_map(lambda p, q: _x_order(op, p, q), a, b)
        return _XVec(out)
    return _XVec(_xc_compare(op, *_xc_numbers(a, b)) & ~(a.missing | b.missing))


def _xc_same(a, b):
    if not _xc_vecs(a, b):
        # Python's == of each pair, None equal to None alone.
        try:
            return _XVec(np.asarray(_xc_objects(a) == _xc_objects(b), dtype=bool))
        except (TypeError, ValueError):
            return _x_map(_x_same, a, b)
    x, y = _xc_numbers(a, b)
    with np.errstate(invalid="ignore"):
        equal = x == y
    return _XVec(np.where(a.missing | b.missing, a.missing & b.missing, equal))


def _xc_different(a, b):
    same = _xc_same(a, b)
    return _XVec(~same.values) if isinstance(same, _XVec) else [not v for v in same]


def _xc_arith(op, a, b, whole):
    if _xc_vecs(a, b):
        x, y = _xc_number(a), _xc_number(b)
        missing = a.missing | b.missing
        floats = x.dtype.kind == "f" or y.dtype.kind == "f"
        if op in ("+", "-", "*") and not floats:
            # Whole numbers in int64 only where no row can leave it, as Python's can.
            bx, by = _xc_bound(x), _xc_bound(y)
            if (bx * by if op == "*" else bx + by) < (1 << 63):
                out = x + y if op == "+" else x - y if op == "-" else x * y
                return _XVec(out if whole else out.astype("float64"), missing)
        elif op in ("+", "-", "*") and not whole:
            with np.errstate(all="ignore"):
                x, y = x.astype("float64"), y.astype("float64")
                return _XVec(x + y if op == "+" else x - y if op == "-" else x * y, missing)
        elif op == "/":
            x, y = x.astype("float64"), y.astype("float64")
            missing = missing | (y == 0)
            with np.errstate(all="ignore"):
                out = np.where(missing, np.nan, x / np.where(missing, 1.0, y))
            return _XVec(out, missing)
        elif op not in ("+", "-", "*", "/", "%"):
            with np.errstate(all="ignore"):
                out = np.power(x.astype("float64"), y.astype("float64"))
            return _XVec(np.where(missing, np.nan, out), missing)
    return _x_map(lambda p, q: _x_arith(op, p, q, whole), a, b)


def _xc_neg(a):
    if isinstance(a, _XVec):
        x = _xc_number(a)
        if x.dtype.kind == "f" or not len(x) or int(x.min()) > -(1 << 63):
            return _XVec(-x, a.missing)
    return _x_map(_x_neg, a)


def _xc_truth(a):
    """Python's truth of each value: None is false, NaN true."""
    return (a.values != 0) & ~a.missing


def _xc_cond(a, kind):
    if isinstance(a, _XVec) and kind not in ("TEXT", "DATETIME"):
        return _XVec(_xc_truth(a))
    return _x_map(lambda v: _x_cond(v, kind), a)


def _xc_not(a):
    if isinstance(a, _XVec):
        return _XVec(~_xc_truth(a))
    return _x_map(lambda v: not v, a)


def _xc_all(*columns):
    if _xc_vecs(*columns):
        return _XVec(np.logical_and.reduce([_xc_truth(c) for c in columns]))
    return _x_map(lambda *v: all(v), *columns)


def _xc_any(*columns):
    if _xc_vecs(*columns):
        return _XVec(np.logical_or.reduce([_xc_truth(c) for c in columns]))
    return _x_map(lambda *v: any(v), *columns)


def _xc_missing(a):
    if isinstance(a, _XVec):
        return _XVec(a.missing | np.isnan(a.values) if a.values.dtype.kind == "f" else a.missing.copy())
    return _x_map(_x_missing, a)


def _xc_num(a, kind):
    if isinstance(a, _XVec) and (kind == "BOOLEAN") == (a.values.dtype == bool):
        return _XVec(_xc_number(a), a.missing)
    return _x_map(lambda v: _x_num(v, kind), a)


def _x_text(v, kind):
    if v is None:
        return None
    if kind == "BOOLEAN":
        return "True" if v else "False"
    if kind == "TEXT":
        return v
    return _value_text(v)


def _x_num(v, kind):
    if v is None:
        return None
    if kind == "BOOLEAN":
        return int(v)
    if isinstance(v, str):
        return float(v.strip())
    return v


def _x_cond(v, kind):
    if v is None:
        return False
    if kind in ("INTEGER", "DECIMAL"):
        return v != 0
    if kind == "TEXT":
        return len(v) > 0
    if kind == "DATETIME":
        return True
    return bool(v)


def _x_neg(v):
    return None if v is None else -v


def _x_concat(a, b):
    return None if a is None or b is None else a + b


def _x_arith(op, a, b, whole):
    if a is None or b is None:
        return None
    if op in ("+", "-", "*"):
        out = a + b if op == "+" else a - b if op == "-" else a * b
        return int(out) if whole else float(out)
    a, b = float(a), float(b)
    if op == "/":
        return None if b == 0 else a / b
    if op == "%":
        if b == 0:
            return None
        out = a - b * math.floor(a / b)
        return int(out) if whole else out
    return _x_pow(a, b)


def _x_pow(a, b):
    # C's pow, as the engine's: overflow is infinite, a root of a negative number NaN.
    with np.errstate(all="ignore"):
        return float(np.power(np.float64(a), np.float64(b)))


def _x_timestamp(v):
    return None if v is None else _to_datetime(v)


def _x_add_days(moment, days, sign):
    if moment is None or days is None:
        return None
    return moment + sign * pd.Timedelta(microseconds=int(round(float(days) * 86400000000)))


def _x_days_between(a, b):
    if a is None or b is None:
        return None
    return ((a - b) // pd.Timedelta(microseconds=1)) / 86400000000.0


def _x_missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def _x_as_doubles(a, b):
    # A whole number meets a decimal as a decimal, as in the engine.
    if isinstance(a, float) and isinstance(b, int) and not isinstance(b, bool):
        return a, float(b)
    if isinstance(b, float) and isinstance(a, int) and not isinstance(a, bool):
        return float(a), b
    return a, b


def _x_same(a, b):
    if a is None or b is None:
        return a is None and b is None
    a, b = _x_as_doubles(a, b)
    return a == b


def _x_order(op, a, b):
    if a is None or b is None:
        return False
    a, b = _x_as_doubles(a, b)
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def _x_in(values, items, blank):
    values, items = _x_list(values), [_x_list(item) for item in items]
    return [(v is not None and any(_x_same(v, item[i]) for item in items if item[i] is not None))
            or (blank and v is None) for i, v in enumerate(values)]


def _x_test(method, a, b):
    if a is None or b is None:
        return False
    return b in a if method == "contains" else getattr(a, method)(b)


def _x_float(v):
    return None if v is None else float(v)


def _x_whole(v):
    # A number as a whole one the way the engine casts it: halves to the even neighbour.
    return None if v is None else v if isinstance(v, int) else int(round(v))


# --- the formula catalogue: each function as the engine computes it -----------------------------

def _xf_missing(*values):
    return any(v is None for v in values)


def _xf_abs(v):
    return None if v is None else abs(v)


def _xf_half_away(v):
    whole = math.floor(abs(v))
    if abs(v) - whole >= 0.5:
        whole += 1.0
    return math.copysign(whole, v)


def _xf_round(v, digits=0):
    # Halves round away from zero; a scale that overflows leaves the number as it is (0 when the
    # digits are negative), as in the engine.
    if _xf_missing(v, digits):
        return None
    v, digits = float(v), _x_whole(digits)
    if not math.isfinite(v):
        return v
    if digits >= 0:
        scale = _x_pow(10.0, digits)
        scaled = v * scale
        out = _xf_half_away(scaled) / scale if math.isfinite(scaled) else float("nan")
        return out if math.isfinite(out) else v
    scale = _x_pow(10.0, -digits)
    with np.errstate(all="ignore"):
        out = float(np.float64(_xf_half_away(v / scale)) * scale)
    return out if math.isfinite(out) else 0.0


def _xf_scaled(v, digits, step):
    if _xf_missing(v, digits):
        return None
    v = float(v)
    scale = _x_pow(10.0, _x_whole(digits))
    with np.errstate(all="ignore"):
        sign = float(np.sign(v))
        return float(sign * step(np.float64(abs(v)) * scale) / scale)


def _xf_roundup(v, digits=0):
    return _xf_scaled(v, digits, np.ceil)


def _xf_rounddown(v, digits=0):
    return _xf_scaled(v, digits, np.floor)


def _xf_ceiling(v):
    return None if v is None else float(np.ceil(float(v)))


def _xf_floor(v):
    return None if v is None else float(np.floor(float(v)))


def _xf_int(v):
    return None if v is None else int(np.floor(float(v)))


def _xf_mod(a, b):
    return _x_arith("%", a, b, isinstance(a, int) and isinstance(b, int))


def _xf_power(a, b):
    return None if _xf_missing(a, b) else _x_pow(a, b)


def _xf_sqrt(v):
    return None if v is None or not float(v) >= 0 else math.sqrt(float(v))


def _xf_exp(v):
    with np.errstate(all="ignore"):
        return None if v is None else float(np.exp(float(v)))


def _xf_ln(v):
    return None if v is None or not float(v) > 0 else math.log(float(v))


def _xf_log(v, base=10.0):
    if _xf_missing(v, base) or not (float(v) > 0 and float(base) > 0 and float(base) != 1):
        return None
    return math.log(float(v)) / math.log(float(base))


def _xf_log10(v):
    return None if v is None or not float(v) > 0 else math.log10(float(v))


def _xf_sign(v):
    return None if v is None else int(np.sign(float(v)))


def _xf_pi():
    return math.pi


def _xf_value(v):
    return v


def _xf_concat(*texts):
    return "".join(t for t in texts if t is not None)


def _xf_len(t):
    return None if t is None else len(t)


# The engine changes letter case one character at a time; these differ from Python's own
# mapping of a single character.
_XF_UPPER = {"\u00df": "\u1e9e", "\u1fb3": "\u1fbc", "\u1fc3": "\u1fcc", "\u1ff3": "\u1ffc"}
_XF_UPPER.update({chr(c): chr(c + 8) for base in (0x1f80, 0x1f90, 0x1fa0) for c in range(base, base + 8)})
_XF_LOWER = {"\u0130": "i"}


def _xf_case(t, table, change):
    if t is None:
        return None
    out = []
    for c in t:
        mapped = table.get(c)
        if mapped is None:
            mapped = change(c)
            mapped = mapped if len(mapped) == 1 else c
        out.append(mapped)
    return "".join(out)


def _xf_upper(t):
    return _xf_case(t, _XF_UPPER, str.upper)


def _xf_lower(t):
    return _xf_case(t, _XF_LOWER, str.lower)


def _xf_proper(t):
    if t is None:
        return None
    return " ".join(_xf_upper(w[:1]) + w[1:] for w in _xf_lower(t).split(" "))


# The space separators the engine's trim takes off both ends (not tabs or line breaks).
_XF_SPACES = "".join(chr(c) for c in (0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                      0x2007, 0x2008, 0x2009, 0x200a, 0x202f, 0x205f, 0x3000))


def _xf_trim(t):
    return None if t is None else re.sub(" {2,}", " ", t.strip(_XF_SPACES))


def _xf_left(t, count=1):
    if _xf_missing(t, count):
        return None
    return t[:_x_whole(count)]


def _xf_right(t, count=1):
    if _xf_missing(t, count):
        return None
    count = _x_whole(count)
    return "" if count == 0 else t[-count:]


def _xf_mid(t, start, count):
    # The characters at positions start to start + count - 1, counted from 1, that the text has:
    # none before the first, none for a count below 1.
    if _xf_missing(t, start, count):
        return None
    first, end = _x_whole(start), _x_whole(start) + _x_whole(count)
    first = max(first, 1)
    return t[first - 1:end - 1] if end > first else ""


def _xf_part(moment, part):
    return None if moment is None else getattr(moment, part)


def _xf_year(moment):
    return _xf_part(moment, "year")


def _xf_month(moment):
    return _xf_part(moment, "month")


def _xf_day(moment):
    return _xf_part(moment, "day")


def _xf_hour(moment):
    return _xf_part(moment, "hour")


def _xf_minute(moment):
    return _xf_part(moment, "minute")


def _xf_second(moment):
    return _xf_part(moment, "second")


def _xf_weekday(moment):
    # 1 for Sunday to 7 for Saturday.
    return None if moment is None else (moment.weekday() + 1) % 7 + 1


def _xf_date(year, month, day):
    if _xf_missing(year, month, day):
        return None
    return _timestamp(_x_whole(year), _x_whole(month), _x_whole(day))


def _xf_moment(v):
    """A value as the engine takes a date and time: a date-time as it is, a text read as one in
    ISO 8601; None for anything else, as the engine's cast gives."""
    import datetime
    if v is None or isinstance(v, pd.Timestamp):
        return v
    text = v.strip()
    if re.fullmatch(r"\d{4}-\d{1,2}-\d{1,2}(?:[ T]\d{1,2}:\d{1,2}(?::\d{1,2}(?:\.\d+)?)?)?", text):
        date, _, time = text.replace("T", " ").partition(" ")
        parts = [int(p) for p in date.split("-")]
        clock = time.split(":") if time else []
        hour, minute = (int(clock[0]), int(clock[1])) if clock else (0, 0)
        seconds = clock[2] if len(clock) > 2 else "0"
        whole, _, fraction = seconds.partition(".")
        try:
            return _timestamp(datetime.datetime(parts[0], parts[1], parts[2], hour, minute, int(whole),
                                                int((fraction + "000000")[:6])))
        except ValueError:
            pass
    return None


def _xf_datevalue(t):
    if t is None or t == "":
        return None
    return _to_datetime(t)


def _xd_tail(t, offset):
    """The engine's substring(t, offset): from the offset-th character, a negative one counted
    from the end, 0 as 1."""
    if offset > 0:
        return t[min(len(t), offset - 1):]
    return t[max(len(t) + offset, 0):] if offset < 0 else t


def _xf_find(needle, t, start=1):
    if _xf_missing(needle, t, start):
        return None
    start = _x_whole(start)
    at = _xd_tail(t, start).find(needle) + 1
    return at + start - 1 if at > 0 else None


# Functions that build text may make nothing longer than this, as in the engine.
_XF_MAX_BUILT = 1000000


def _xf_too_long(function):
    raise StepError("%s() would make a text longer than 1,000,000 characters" % function)


def _xf_substitute(t, old, new):
    if _xf_missing(t, old, new):
        return None
    if old and len(new) > len(old) and len(t) + t.count(old) * (len(new) - len(old)) > max(len(t), _XF_MAX_BUILT):
        _xf_too_long("SUBSTITUTE")
    return t.replace(old, new) if old else t


def _xf_replace(t, start, count, new):
    if _xf_missing(t, start, count, new):
        return None
    start, count = _x_whole(start), _x_whole(count)
    return t[:start - 1] + new + _xd_tail(t, start + count)


def _xf_rept(t, times):
    if _xf_missing(t, times):
        return None
    times = _x_whole(times)
    if times > 0 and len(t) > _XF_MAX_BUILT // times:
        _xf_too_long("REPT")
    return t * times if times > 0 else ""


def _xf_number(t):
    if t is None:
        return None
    text = t.strip(_XF_SPACES)
    # Python's float() also reads digits of other scripts; the engine does not.
    if not text.isascii():
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _xf_isnumber(v):
    if v is None or isinstance(v, (bool, pd.Timestamp)):
        return False
    if isinstance(v, (int, float)):
        return True
    return _xf_number(str(v)) is not None


def _xd_micros(moment):
    return (moment - pd.Timestamp(0)) // pd.Timedelta(microseconds=1)


def _xd_months(a, b):
    """The whole months from a to b, a day at a month's end meeting the last day of a shorter one."""
    import calendar
    if a > b:
        return -_xd_months(b, a)
    end_days = calendar.monthrange(b.year, b.month)[1]
    day = a.day
    if b.day == end_days and day > end_days:
        day = end_days
    months = (b.year - a.year) * 12 + b.month - a.month
    if (b.day, b.time()) < (day, a.time()):
        months -= 1
    return months


def _xf_datedif(a, b, unit):
    if _xf_missing(a, b, unit):
        return None
    unit = unit.strip().upper()
    if unit == "D":
        micros = _xd_micros(b) - _xd_micros(a)
        days = abs(micros) // 86400000000
        return days if micros >= 0 else -days
    months = _xd_months(a, b)
    if unit == "M":
        return months
    return abs(months) // 12 * (1 if months >= 0 else -1)


def _xf_days(end, start):
    if _xf_missing(end, start):
        return None
    return (end.normalize() - start.normalize()).days


def _xd_add_months(moment, months):
    import calendar
    total = moment.year * 12 + moment.month - 1 + months
    year, month = divmod(total, 12)
    month += 1
    if not 1 <= year <= 9999:
        raise StepError("The date lies outside the date-times pandas can hold (%s)." % _DATETIME_RANGE)
    day = min(moment.day, calendar.monthrange(year, month)[1])
    return _timestamp(moment.to_pydatetime().replace(year=year, month=month, day=day))


def _xf_edate(moment, months):
    if _xf_missing(moment, months):
        return None
    return _xd_add_months(moment, _x_whole(months))


def _xf_eomonth(moment, months=0):
    import calendar
    if _xf_missing(moment, months):
        return None
    moved = _xd_add_months(moment, _x_whole(months))
    return _timestamp(moved.year, moved.month, calendar.monthrange(moved.year, moved.month)[1])


# --- values of the whole frame in a formula: the column statistics and the time of the run -------
# Each is worked out once for the frame the step runs on (on Dask, before the frame is split), and
# reaches the row-by-row code as a constant.

def _xs_now():
    import datetime
    return _timestamp(datetime.datetime.now())


def _xs_quantile(values, k):
    values = sorted(values)
    at = (len(values) - 1) * k
    low = int(math.floor(at))
    high = min(low + 1, len(values) - 1)
    return values[low] + (at - low) * (values[high] - values[low])


def _xs_extreme(values, largest):
    # NaN is the largest of decimals, as the engine orders them.
    nan = [v for v in values if isinstance(v, float) and math.isnan(v)]
    others = [v for v in values if not (isinstance(v, float) and math.isnan(v))]
    if nan and (largest or not others):
        return nan[0]
    return (max if largest else min)(others) if others else None


def _xs_mode(values):
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    best = None
    for v, n in counts.items():
        if best is None or n > counts[best]:
            best = v
    return best


def _xs_stat(name, values, *extra):
    """A column statistic of one value a row, as the engine's aggregate gives it."""
    if name == "COUNTBLANK":
        return sum(1 for v in values if _x_missing(v))
    present = [v for v in values if v is not None]
    if name == "COUNT":
        return len(present)
    if name == "COUNTUNIQUE":
        return len(set(present))
    if name == "MIN":
        return _xs_extreme(present, False)
    if name == "MAX":
        return _xs_extreme(present, True)
    if name == "MODE":
        return _xs_mode(present)
    numbers = np.array([float(v) for v in present], dtype="float64")
    if name == "SUM":
        return float(np.sum(numbers)) if len(numbers) else None
    if name == "AVERAGE":
        return float(np.mean(numbers)) if len(numbers) else None
    if name == "MEDIAN":
        return _xs_quantile(numbers.tolist(), 0.5) if len(numbers) else None
    if name == "PERCENTILE":
        return _xs_quantile(numbers.tolist(), extra[0]) if len(numbers) else None
    if name in ("STDEV", "VAR"):
        if len(numbers) < 2:
            return None
        variance = float(np.var(numbers, ddof=1))
        return variance if name == "VAR" else math.sqrt(variance)
    raise StepError("Unknown statistic %s" % name)


def _xs_value(df, functions, spec):
    """One value of the whole frame: ("NOW",), ("TODAY",), (statistic, values, extra...), or
    ("=", a value worked out already)."""
    name = spec[0]
    if name == "=":
        return spec[1]
    if name == "NOW":
        return _xs_now()
    if name == "TODAY":
        return _xs_now().normalize()
    return _xs_stat(name, _x_list(spec[1](df, functions)), *spec[2:])


def _x_whole_values(df, functions, whole):
    """The step's functions with the values of the whole frame it uses, in their order: a
    statistic of a statistic reads the ones before it."""
    functions = dict(functions)
    functions[" whole"] = values = []
    for spec in whole or ():
        values.append(_xs_value(df, functions, spec))
    return functions


def _xf_if(condition, yes, no=None):
    return yes if condition else no


def _xf_ifblank(value, fallback):
    return fallback if _x_missing(value) else value


def _xf_all(*conditions):
    return all(conditions)


def _xf_any(*conditions):
    return any(conditions)


def _xf_not(condition):
    return not condition


def _x_udf(df, function, columns):
    if not columns:
        return [_x_plain(function()) for _ in range(len(df))]
    return [_x_plain(function(*values)) for values in zip(*(_x_list(c) for c in columns))]


def _x_column(values, kind, index):
    """The values of a formula as a column of the engine's type for its kind."""
    if isinstance(values, _XVec):
        dtype, missing = values.values.dtype, values.missing
        if kind == "INTEGER" and dtype.kind == "i":
            if missing.any():
                return pd.Series(pd.arrays.IntegerArray(values.values.astype("int64"), missing.copy()), index=index)
            return pd.Series(values.values.astype("int64"), index=index)
        if kind == "DECIMAL":
            return pd.Series(np.where(missing, np.nan, values.values.astype("float64")), index=index, dtype="float64")
        if kind == "BOOLEAN" and dtype == bool:
            if missing.any():
                return pd.Series(pd.arrays.BooleanArray(values.values.copy(), missing.copy()), index=index)
            return pd.Series(values.values.copy(), index=index)
        values = values.tolist()
    if kind == "INTEGER":
        out = pd.Series(values, index=index, dtype="Int64")
        return out if out.isna().any() else out.astype("int64")
    if kind == "DECIMAL":
        return pd.Series([np.nan if v is None else float(v) for v in values], index=index, dtype="float64")
    if kind == "BOOLEAN":
        out = pd.Series(values, index=index, dtype="boolean")
        return out if out.isna().any() else out.astype(bool)
    if kind == "DATETIME":
        return pd.Series(values, index=index, dtype="datetime64[ns]")
    if kind in ("TEXT", "NONE"):
        return pd.Series(values, index=index, dtype=object)
    return pd.Series(values, index=index)


def filter_rows(df, condition):
    keep = condition(df, {})
    if isinstance(keep, _XVec):
        keep = keep.values & ~keep.missing if keep.values.dtype == bool else keep.tolist()
    return df[pd.Series(keep, index=df.index, dtype=bool)].reset_index(drop=True)


def formula_column(df, new_column, values, kind, udf_code_list=None, whole=None):
    out = df.copy()
    functions = _udfs(udf_code_list)
    out[new_column] = _x_column(values(df, _x_whole_values(df, functions, whole)), kind, df.index)
    return out


# --- steps -------------------------------------------------------------------------------------------

def delete_columns(df, columns):
    for name in columns:
        _require(df, name)
    return df.drop(columns=list(columns))


def rename_columns(df, renames):
    for name in renames:
        _require(df, name)
    return df.rename(columns=dict(renames))


def change_column_type(df, column, type_word):
    _require(df, column)
    word = type_word.lower().replace(" ", "")
    s = df[column]
    out = df.copy()
    # The values as trimmed texts, for the conversions that read texts.
    if _is_text(s) or (word == "datetime" and not str(s.dtype).startswith("datetime")):
        text = s.astype(object).where(s.notna(), None).map(lambda v: None if v is None else str(v).strip())
    if word == "text":
        if s.dtype == bool:
            out[column] = s.map(lambda v: "True" if v else "False").astype(object)
        elif str(s.dtype).startswith("datetime"):
            # As the engine writes them: a column of midnights holds dates alone.
            seen = s.dropna()
            dates_only = bool((seen == seen.dt.normalize()).all())
            out[column] = s.astype(object).where(s.notna(), None).map(
                lambda v: None if v is None else (pd.Timestamp(v).strftime("%Y-%m-%d") if dates_only
                                                  else _value_text(v)))
        else:
            out[column] = s.astype(object).where(s.notna(), None).map(
                lambda v: None if v is None else (_text_of(v) if not isinstance(v, float) or not v.is_integer()
                                                  else _text_of(v)))
        return out
    if word == "integer":
        numbers = pd.to_numeric(text, errors="coerce") if _is_text(s) else s.astype("float64")
        whole = numbers.notna() & (numbers == np.floor(numbers))
        converted = numbers.where(whole)
    elif word == "decimal":
        # Texts of whole numbers become decimals too.
        converted = (pd.to_numeric(text, errors="coerce") if _is_text(s) else s).astype("float64")
    elif word == "datetime":
        if str(s.dtype).startswith("datetime"):
            converted = s
        else:
            converted = pd.Series([None if v is None or v == "" else _to_datetime(v) for v in text], index=s.index,
                                  dtype="datetime64[ns]")
    elif word == "boolean":
        if _is_text(s):
            mapping = {"true": True, "1": True, "yes": True, "y": True, "t": True,
                       "false": False, "0": False, "no": False, "n": False, "f": False}
            converted = text.map(lambda v: None if v is None else mapping.get(v.lower()))
        else:
            converted = s.map(lambda v: None if _missing(v) else v != 0)
    else:
        raise StepError("Unknown data type %s" % type_word)
    failed = s.notna() & converted.isna()
    if _is_text(s):
        failed &= text.map(lambda v: v not in (None, ""))
    if failed.any():
        raise StepError("%d values of column %s cannot be converted to %s" % (failed.sum(), column, type_word))
    if word == "integer":
        converted = converted.astype("Int64") if converted.isna().any() else converted.astype("int64")
    elif word == "boolean":
        converted = converted.astype("boolean") if converted.isna().any() else converted.astype(bool)
    out[column] = converted
    return out


def sort_rows(df, columns, ascending):
    if not columns:
        return df
    asc = [bool(ascending[i]) if i < len(ascending) else True for i in range(len(columns))]
    return df.sort_values(list(columns), ascending=asc, kind="mergesort", na_position="last").reset_index(drop=True)


def _udfs(code_list):
    functions = {}
    for code in code_list or []:
        namespace = {}
        exec(code, namespace)
        for key, value in namespace.items():
            if callable(value) and not key.startswith("_"):
                functions[key] = value
    return functions


def _value_text(value):
    """A value as the engine's grid shows it: True/False, decimals in their shortest form."""
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    if isinstance(value, (pd.Timestamp, np.datetime64)):
        moment = pd.Timestamp(value)
        # A second's fraction without trailing zeros, as the engine writes it.
        fraction = (".%06d" % moment.microsecond).rstrip("0") if moment.microsecond else ""
        return moment.strftime("%Y-%m-%d %H:%M:%S") + fraction
    return str(value)


def _unique_name(wanted, taken):
    name, i = wanted, 2
    while name.lower() in taken:
        name = "%s_%d" % (wanted, i)
        i += 1
    taken.add(name.lower())
    return name


def _one_hot_values(s):
    return sorted(s.dropna().unique(), key=lambda v: _value_text(v).encode("utf-8") if isinstance(v, str) else v)


def one_hot(df, column, prefix="", values=None):
    """`values`: the column's distinct values in their order, when `df` is only part of the data."""
    _require(df, column)
    if values is None:
        values = _one_hot_values(df[column])
    taken = {c.lower() for c in df.columns if c != column}
    out = df.drop(columns=[column])
    for value in values:
        text = _value_text(value)
        wanted = (prefix + "_" + text) if prefix else text
        name = _unique_name(wanted or "_", taken)
        out[name] = (df[column] == value).fillna(False).astype("uint8").values
    return out


def categorical_map(df, column, suffix="category", categories=None):
    """`categories`: the column's distinct values in the order of their codes, when `df` is only
    part of the data."""
    _require(df, column)
    name = column + "_" + (suffix or "category")
    s = df[column]
    if categories is not None and s.dtype == object and pd.api.types.infer_dtype(s, skipna=True) in ("string", "empty"):
        # Texts are found as a dict finds them; missing ones get -1.
        codes = pd.Series(pd.Index(categories, dtype=object).get_indexer(s.to_numpy(dtype=object)), index=s.index)
    elif categories is not None:
        position = {v: i for i, v in enumerate(categories)}
        # A value not among them (categories taken from a first partition, to be checked) has
        # no code, as with texts.
        codes = df[column].map(lambda v: None if _missing(v) else position.get(v, -1)).astype("float64")
    elif not _is_text(df[column]):
        codes = df[column].rank(method="dense") - 1
    else:
        codes = df[column].map(lambda v: None if _missing(v) else v.encode("utf-8")).rank(method="dense") - 1
    out = df.copy()
    out[name] = codes.fillna(-1).astype("int64")
    return out


def _dates_only(s):
    """Whether every present time of a date-time column is at midnight: the column holds dates."""
    present = s.dropna()
    return bool((present == present.dt.normalize()).all())


def _split_texts(s, date_only=None):
    """A column as the texts a split cuts, as the grid shows them: None where missing. Dates
    alone for a column of dates (`date_only` tells it for the whole column when `s` is a part)."""
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        if date_only is None:
            date_only = _dates_only(s)
        return [None if pd.isna(v) else (v.strftime("%Y-%m-%d") if date_only else str(v)) for v in s.tolist()]
    values = s.astype(object).where(s.notna(), None).tolist()
    if pd.api.types.infer_dtype(values, skipna=True) in ("string", "empty"):
        return values
    return [None if v is None else (v if isinstance(v, str) else _text_of(v)) for v in values]


def _distinct_texts(texts):
    """Codes of the texts into their distinct ones (-1 where missing), and those: a column read
    from a file repeats its values, and each is cut once."""
    values = np.empty(len(texts), dtype=object)
    values[:] = texts
    return pd.factorize(values)


def _most_pieces(texts, delimiter):
    # As many pieces as the delimiter's occurrences and one.
    _, distinct = _distinct_texts(texts)
    return max((t.count(delimiter) + 1 for t in distinct), default=0)


def split_column(df, column, delimiter, number_of_splits=-1, widest=None, date_only=None):
    """`widest`: the most pieces a value of the whole column has, and `date_only` whether a
    date-time column holds only dates, when `df` is only part of it."""
    _require(df, column)
    if not delimiter:
        raise StepError("Please give a character or text to split column %s with." % column)
    texts = _split_texts(df[column], date_only)
    if widest is None:
        widest = _most_pieces(texts, delimiter) or 1
    count = widest
    limited = number_of_splits is not None and number_of_splits > 0
    if limited:
        count = min(count, number_of_splits + 1)
    # The last piece of a limited split keeps the rest of the text, delimiters and all.
    cuts = count - 1 if limited else -1
    codes, distinct = _distinct_texts(texts)
    # A row of pieces for each distinct text, and one of missing pieces last, for code -1.
    table = np.full((len(distinct) + 1, count), None, dtype=object)
    for row, text in enumerate(distinct):
        pieces = text.split(delimiter, cuts)[:count]
        table[row, :len(pieces)] = pieces
    out = df.copy()
    names = ["%s_%d" % (column, i + 1) for i in range(count)]
    for i, name in enumerate(names):
        out[name] = pd.Series(table[codes, i], index=df.index, dtype=object)
    # The pieces right after their column, as the client's engine places them.
    order = [c for c in df.columns if c not in names]
    at = order.index(column) + 1
    return out[order[:at] + names + order[at:]]


def _text_extremes(values, by, largest):
    """Each group's least or greatest text in UTF-8 byte order, as the engine compares texts,
    missing values aside: a group without a text gets a missing value. Groups as
    `values.groupby(by, dropna=False, sort=False)` gives them."""
    coded = values.map(lambda v: v.encode("utf-8") if isinstance(v, str) else v)
    numbers, uniques = pd.factorize(coded, sort=True)
    ranks = pd.Series(np.where(numbers >= 0, numbers, np.nan), index=values.index)
    g = ranks.groupby(by, dropna=False, sort=False)
    best = g.max() if largest else g.min()

    def text_of(rank):
        if math.isnan(rank):
            return None
        value = uniques[int(rank)]
        return value.decode("utf-8") if isinstance(value, bytes) else value
    return best.map(text_of).astype(object)


def group_by(df, keys, agg_dict):
    for name in list(keys) + list(agg_dict):
        _require(df, name)
    keys = list(dict.fromkeys(keys))
    grouped = df.groupby(keys, dropna=False, sort=False)
    result = grouped.size().reset_index()[keys]
    # Summaries in the step's order, the order the user chose them in.
    for column in agg_dict:
        values = df[column].astype("int64") if df[column].dtype == bool else df[column]
        frame = df[keys].copy()
        frame["__v"] = values
        g = frame.groupby(keys, dropna=False, sort=False)["__v"]
        for method in agg_dict[column]:
            agg = method.strip().lower()
            if agg == "sum":
                series = g.sum(min_count=0)
            elif agg == "mean":
                series = g.mean()
            elif agg == "median":
                series = g.median()
            elif agg in ("min", "max") and values.dtype == object:
                series = _text_extremes(frame["__v"], [frame[k] for k in keys], agg == "max")
            elif agg == "min":
                series = g.min()
            elif agg == "max":
                series = g.max()
            elif agg == "count":
                series = g.count()
            elif agg == "std":
                series = g.std(ddof=1)
            elif agg == "var":
                series = g.var(ddof=1)
            elif agg == "prod":
                # A product as a decimal, as the engine's: whole numbers would wrap past 2**63.
                series = frame["__v"].astype("float64").groupby([frame[k] for k in keys], dropna=False,
                                                                sort=False).prod(min_count=0)
            elif agg == "skew":
                series = g.skew()
            elif agg == "mad":
                # As decimals: a group without values has none, never a missing whole number.
                by = [frame[k] for k in keys]
                numbers = frame["__v"].astype("float64")
                deviations = (numbers - numbers.groupby(by, dropna=False, sort=False).transform("mean")).abs()
                series = deviations.groupby(by, dropna=False, sort=False).mean()
            else:
                raise StepError("Unknown summary method %s" % method)
            series = series.reset_index()
            series.columns = keys + [column + "_" + agg]
            result = result.merge(series, on=keys, how="left", sort=False)
    # Keys first, then the summaries; keys in ascending order, missing keys last.
    result = result[keys + [c for c in result.columns if c not in keys]]
    ordered = result.sort_values(keys, kind="mergesort", na_position="last",
                                 key=lambda s: s.map(lambda v: v.encode("utf-8") if isinstance(v, str) else v)
                                 if _is_text(s) else s)
    return ordered.reset_index(drop=True)


def _value_of_kind(value, s, column):
    """A new value brought to the column's kind, as the engine brings it; a StepError where it
    does not fit."""
    if value is None:
        return None
    kind = getattr(s.dtype, "kind", "O")
    fits = True
    if str(s.dtype).startswith("datetime"):
        if isinstance(value, str):
            value = _iso_datetime(value)
            fits = value is not None
        else:
            fits = isinstance(value, pd.Timestamp)
    elif s.dtype == bool or str(s.dtype) == "boolean":
        if isinstance(value, str):
            word = value.strip().lower()
            value = True if word in _TRUE_WORDS else False if word in ("false", "f", "0", "no", "n") else None
            fits = value is not None
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            fits = value in (0, 1)
            value = bool(value)
    elif kind in "iuf":
        if isinstance(value, str):
            try:
                value = int(value.strip())
            except ValueError:
                try:
                    value = float(value.strip())
                except ValueError:
                    fits = False
        elif isinstance(value, bool):
            fits = False
    elif _is_text(s) and not isinstance(value, str):
        value = _value_text(value)
    if not fits:
        raise StepError("The value %r does not fit the column %s; convert the column first." % (value, column))
    return value


def update_values(df, column, old_value, new_value, rows=None):
    """`rows`: the condition of the rows the change was made in (cells edited one by one)."""
    _require(df, column)
    new_value = _value_of_kind(new_value, df[column], column)
    out = df.copy()
    match = df[column] == old_value if old_value is not None else df[column].isna()
    match = match.fillna(False).astype(bool)
    if rows is not None:
        keep = rows(df, {})
        if isinstance(keep, _XVec):
            keep = keep.values & ~keep.missing if keep.values.dtype == bool else keep.tolist()
        match = match & pd.Series(keep, index=df.index, dtype=bool)
    if match.any():
        series = out[column].astype(object) if _is_text(out[column]) or isinstance(new_value, str) else out[column]
        series = series.copy()
        series[match] = new_value
        out[column] = series
    return out


def handle_missing(df, technique, columns=None, custom_value=None, fills=None):
    """`fills`: each column's average, minimum or maximum, when `df` is only part of the data."""
    technique = (technique or "").strip().lower()
    names = list(columns) if columns else list(df.columns)
    for name in names:
        _require(df, name)
    if technique == "delete":
        if not names:
            return df
        return df[~df[names].isna().any(axis=1)].reset_index(drop=True)
    out = df.copy()
    for name in names:
        s = df[name]
        numeric = pd.api.types.is_numeric_dtype(s) and s.dtype != bool
        if technique == "average":
            if not numeric:
                if not columns:
                    continue
                raise StepError("Column %s has no average." % name)
            fill = s.mean() if fills is None else fills.get(name)
            # Whole numbers filled with their average become decimals, as in the engine.
            s = s.astype("float64")
            out[name] = s
        elif technique in ("minimum", "maximum"):
            if fills is not None:
                fill = fills.get(name)
            else:
                fill = _least_or_greatest(s, technique == "maximum")
        elif technique == "custom":
            fill = custom_value
            if numeric and fill is not None:
                fill = float(fill) if s.dtype.kind == "f" else int(float(fill))
        elif technique == "polynomial":
            # As the engine's fill: a curve of order 2 (scipy's) through the numbers of columns
            # with more than two of them; other columns stay as they are.
            if numeric and s.notna().sum() > 2:
                out[name] = s.astype("float64").interpolate(method="polynomial", order=2)
            continue
        else:
            raise StepError("Unknown technique for missing values: %s" % technique)
        if _missing(fill):
            continue
        out[name] = s.where(s.notna(), fill)
    return out


def _least_or_greatest(s, largest):
    """A column's least or greatest value, missing values aside; texts in UTF-8 byte order, as
    the engine compares them."""
    present = s.dropna()
    if not len(present):
        return None
    if _is_text(s):
        values = [v for v in present.tolist() if isinstance(v, str)]
        if not values:
            return None
        return (max if largest else min)(values, key=lambda v: v.encode("utf-8"))
    return present.max() if largest else present.min()


def join(df, right, technique, left_key=None, right_key=None, suffix="_right", summary=False):
    word = technique.strip().lower()
    if "cross" in word:
        how = "cross"
    elif "inner" in word:
        how = "inner"
    elif "left" in word:
        how = "left"
    elif "right" in word:
        how = "right"
    elif "outer" in word or "full" in word:
        how = "outer"
    else:
        raise StepError("Unknown join technique: %s" % technique)
    suffix = suffix or "_right"
    left = df.copy()
    left["__zlv_lpos"] = range(len(left))
    rdf = right.copy()
    rdf["__zlv_rpos"] = range(len(rdf))
    shared = how != "cross" and left_key == right_key
    taken = {c.lower() for c in df.columns}
    renames = {}
    for column in right.columns:
        if shared and column == right_key:
            continue
        name = column
        while name.lower() in taken:
            name += suffix
        taken.add(name.lower())
        renames[column] = name
    right_key_name = "__zlv_rkey"
    decimal_key = False
    rdf = rdf.rename(columns=renames)
    if how == "cross":
        merged = left.merge(rdf, how="cross")
    else:
        rdf[right_key_name] = right[right_key].values
        if shared:
            rdf = rdf.drop(columns=[right_key])
        lk, rk = left[left_key], rdf[right_key_name]
        if _is_text(lk) != _is_text(rk):
            left["__zlv_lkey"] = lk.map(lambda v: None if _missing(v) else _text_of(v))
            rdf[right_key_name] = rk.map(lambda v: None if _missing(v) else _text_of(v))
            on_left = "__zlv_lkey"
        elif _is_number(lk) and _is_number(rk) and lk.dtype != rk.dtype:
            # Whole numbers and decimals meet as decimals, as the engine compares them (pandas
            # refuses a nullable integer key beside a decimal one).
            left["__zlv_lkey"] = lk.astype("float64")
            rdf[right_key_name] = rk.astype("float64")
            on_left = "__zlv_lkey"
            # A key taken from both sides is then a decimal.
            decimal_key = shared and how in ("right", "outer")
            if decimal_key:
                left[left_key] = left["__zlv_lkey"]
        else:
            on_left = left_key
        # A missing key matches nothing, as in SQL: such right rows only join the result unmatched.
        unmatched = rdf[rdf[right_key_name].isna()]
        merged = left.merge(rdf[rdf[right_key_name].notna()], how=how, left_on=on_left, right_on=right_key_name,
                            sort=False)
        if how in ("right", "outer") and len(unmatched):
            merged = pd.concat([merged, unmatched], ignore_index=True)
        if shared:
            if how == "right":
                merged[left_key] = merged[right_key_name]
            elif how == "outer":
                merged[left_key] = merged[left_key].where(merged[left_key].notna(), merged[right_key_name])
    if how == "right":
        merged = merged.sort_values(["__zlv_rpos", "__zlv_lpos"], kind="mergesort", na_position="last")
    else:
        merged = merged.sort_values(["__zlv_lpos", "__zlv_rpos"], kind="mergesort", na_position="last")
    columns = list(df.columns) + [renames[c] for c in right.columns if c in renames]
    if summary:
        name = "_merge"
        while name.lower() in taken:
            name += suffix
        merged[name] = np.where(merged["__zlv_lpos"].notna() & merged["__zlv_rpos"].notna(), "both",
                                np.where(merged["__zlv_lpos"].notna(), "left_only", "right_only"))
        columns.append(name)
    out = merged[columns].reset_index(drop=True)
    # Unmatched rows make integer and boolean columns hold missing values: they keep their kind.
    kinds = dict(df.dtypes)
    kinds.update({renames[c]: t for c, t in right.dtypes.items() if c in renames})
    if decimal_key:
        kinds.pop(left_key, None)
    for name, dtype in kinds.items():
        if name in out.columns:
            out[name] = _keep_kind(out[name], dtype)
    return out


def _keep_kind(s, dtype):
    name = str(dtype)
    if name == "bool" or name == "boolean":
        nullable, plain = "boolean", "bool"
    elif name.startswith("int") or name.startswith("Int"):
        nullable, plain = "Int" + name[3:], "int" + name[3:]
    elif name.startswith("uint") or name.startswith("UInt"):
        nullable, plain = "UInt" + name[4:], "uint" + name[4:]
    else:
        return s
    s = s.astype(nullable)
    return s if s.isna().any() else s.astype(plain)


def run_code(df, code, method):
    namespace = {}
    exec(code, namespace)
    out = namespace[method](df.copy())
    if isinstance(out, pd.Series):
        out = out.to_frame()
    return out.reset_index(drop=True)


def _sql_name(name):
    """A table's or column's name as an SQLite identifier: the one way names enter the SQL."""
    return '"' + str(name).replace('"', '""') + '"'


def _sql_div(a, b):
    """Division as the engine's: floating point, so that 1/0 is infinite, not missing."""
    if a is None or b is None:
        return None
    try:
        return float(a) / float(b)
    except ZeroDivisionError:
        a = float(a)
        return float("nan") if a == 0 or a != a else math.copysign(float("inf"), a) * math.copysign(1.0, float(b))


def _sql_cells(s):
    """A column's values as SQLite holds them: booleans as 1 and 0, date-times as ISO texts of
    one width (ordered as the moments are), missing values as NULL."""
    kind = str(s.dtype)
    present = s.notna().tolist()
    values = s.tolist()
    if kind.startswith("datetime"):
        return [None if not p else "%04d-%02d-%02d %02d:%02d:%02d.%06d" % (v.year, v.month, v.day, v.hour, v.minute,
                                                                          v.second, v.microsecond)
                for v, p in zip(values, present)]
    if kind in ("bool", "boolean"):
        return [None if not p else int(bool(v)) for v, p in zip(values, present)]
    if kind.lower().startswith("int") or kind.lower().startswith("uint"):
        return [None if not p else int(v) for v, p in zip(values, present)]
    if kind.startswith("float"):
        return [None if not p else float(v) for v, p in zip(values, present)]
    return [None if not p else (v if isinstance(v, str) else _value_text(v)) for v, p in zip(values, present)]


def sql_query(df, table, statement, columns):
    """An SQL step: `statement` (the step's own, written for SQLite) run by Python's sqlite3 over
    the frame as table `table`; the result's columns get the names and types the engine gives
    them (`columns`, pairs of name and type)."""
    import sqlite3
    db = sqlite3.connect(":memory:")
    try:
        db.create_function("zlv_div", 2, _sql_div, deterministic=True)
        db.create_function("zlv_upper", 1, _xf_upper, deterministic=True)
        db.create_function("zlv_lower", 1, _xf_lower, deterministic=True)
        names = [_sql_name(c) for c in df.columns]
        db.execute("CREATE TABLE %s (%s)" % (_sql_name(table), ", ".join(names)))
        cells = [_sql_cells(df.iloc[:, i]) for i in range(df.shape[1])]
        db.executemany("INSERT INTO %s VALUES (%s)" % (_sql_name(table), ", ".join("?" * len(names))), zip(*cells))
        rows = db.execute(statement).fetchall()
    except sqlite3.Error as e:
        raise StepError("The SQL step failed: %s" % e)
    finally:
        db.close()
    if rows and len(rows[0]) != len(columns):
        raise StepError("The SQL step gave %d columns, not the engine's %d." % (len(rows[0]), len(columns)))
    out = pd.DataFrame({i: _keep_kind(_typed(pd.Series([r[i] for r in rows], dtype=object), dtype), dtype)
                        for i, (name, dtype) in enumerate(columns)}, index=range(len(rows)))
    out.columns = [name for name, dtype in columns]
    return out


def _feature_text(value):
    """A category as the model knows it: dates as ISO text (the time only when there is one)."""
    import datetime
    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return ""
    if isinstance(value, datetime.datetime):
        if value.hour == value.minute == value.second == value.microsecond == 0:
            return value.strftime("%Y-%m-%d")
        return value.isoformat(sep=" ")
    if isinstance(value, datetime.date):
        return value.isoformat()
    return str(value)


def model_inputs(df, conf, columns=None):
    """A model's inputs from a frame with the engine's column types (columns[i] feeds feature i;
    none for the features' own names). Model builds train on exactly this."""
    X = pd.DataFrame(index=df.index)
    for feature, column in zip(conf["feature_list"], columns if columns is not None else conf["feature_list"]):
        X[feature] = df[column] if column else None
    for c in conf.get("numeric_features", []):
        X[c] = pd.to_numeric(X[c], errors="coerce").astype(float)
    for c in conf.get("categorical_features", []):
        X[c] = X[c].astype(object).map(_feature_text).astype(str)
    return X


def predict(df, conf_path, columns, new_column):
    """Appends the predictions of a saved model (its model.conf and the model file beside it)."""
    import json
    import os
    import pickle
    with open(conf_path, encoding="utf-8") as f:
        conf = json.load(f)
    model_file = conf.get("model_file", "")
    if not model_file or "/" in model_file or "\\" in model_file or ".." in model_file:
        raise StepError("The model configuration names no model file beside it.")
    with open(os.path.join(os.path.dirname(conf_path), model_file), "rb") as f:
        model = pickle.load(f)
    X = model_inputs(df, conf, columns)
    values = pd.Series(model.predict(X) if len(X) else [], index=df.index, dtype=object)
    # Classes were learnt as texts: they come back in the target's own kind.
    kind = conf.get("target_dtype", "")
    if kind == "bool":
        values = values.map({"True": True, "False": False}).astype(bool)
    elif kind.startswith("int") or kind.startswith("float") or conf.get("problem_type") == "REGRESSION":
        values = pd.to_numeric(values, errors="coerce")
    out = df.copy()
    out[new_column or conf.get("predicted_label_name", "prediction")] = values
    return out


_TRUE_WORDS = ("true", "t", "1", "yes", "y")


def _dates_in(values, notation):
    """Date-times in the reader's notation for the column, as the engine reads them: every value
    in that notation, or else every value in ISO 8601."""
    import datetime
    if notation:
        try:
            return [v if not isinstance(v, str) else pd.Timestamp(datetime.datetime.strptime(v, notation)) for v in values]
        except ValueError:
            return [v if not isinstance(v, str) else _iso_datetime(v) for v in values]
    return [v if not isinstance(v, str) else _to_datetime(v) for v in values]


def _iso_datetime(text):
    import datetime
    try:
        return pd.Timestamp(datetime.datetime.fromisoformat(text.strip()))
    except ValueError:
        return None


def _per_distinct(s, function):
    """`function` of each distinct text of a column of texts (None where missing), one call per
    distinct text: columns read from a file repeat their values."""
    codes, uniques = pd.factorize(s)
    if len(uniques) > len(s) // 2:
        return None
    mapped = np.empty(len(uniques) + 1, dtype=object)
    mapped[:-1] = [function(v) for v in uniques]
    mapped[-1] = function(None)
    return mapped, codes


def _typed(s, dtype, notation=None):
    """A column read as text, brought to the engine's type; missing values stay missing."""
    fast = _typed_fast(s, dtype, notation)
    if fast is not None:
        return fast
    present = s.notna()
    values = [None if not p else v for v, p in zip(s.tolist(), present.tolist())]
    if dtype == "object":
        return pd.Series([v if v is None or isinstance(v, str) else _value_text(v) for v in values],
                         index=s.index, dtype=object)
    if dtype.startswith("int") or dtype.startswith("uint"):
        out = pd.Series([None if v is None else int(v) for v in values], index=s.index, dtype="Int64")
        return out if out.isna().any() else out.astype(dtype)
    if dtype.startswith("float"):
        return pd.Series([np.nan if v is None else float(v) for v in values], index=s.index, dtype=dtype)
    if dtype == "bool":
        out = pd.Series([None if v is None else (v if isinstance(v, (bool, np.bool_)) else
                                                 str(v).strip().lower() in _TRUE_WORDS) for v in values],
                        index=s.index, dtype="boolean")
        return out if out.isna().any() else out.astype(bool)
    if dtype.startswith("datetime"):
        return pd.Series(_dates_in(values, notation), index=s.index, dtype="datetime64[ns]")
    raise StepError("Unknown data type %s" % dtype)


def _typed_fast(s, dtype, notation):
    """`_typed` by column operations for columns of texts (as a file's reader gives them), or
    None where only the row by row way gives the same values."""
    if s.dtype != object or pd.api.types.infer_dtype(s, skipna=True) not in ("string", "empty"):
        return None
    present = s.notna().to_numpy()
    if dtype == "object":
        values = s.to_numpy(dtype=object, copy=True)
        values[~present] = None
        return pd.Series(values, index=s.index, dtype=object)
    if dtype in ("int64", "float64", "float32"):
        values = s.to_numpy(dtype=object, copy=True)
        whole = dtype == "int64"
        # numpy reads each text with Python's int() or float(), as the row by row way does.
        values[~present] = "0" if whole else "nan"
        try:
            numbers = values.astype("int64" if whole else "float64")
        except (ValueError, OverflowError, TypeError):
            return None
        if not whole:
            return pd.Series(numbers, index=s.index, dtype=dtype)
        if present.all():
            return pd.Series(numbers, index=s.index, dtype="int64")
        # Built from its values and missing marks: a cast and a mask take a hundred times longer.
        return pd.Series(pd.arrays.IntegerArray(numbers, ~present), index=s.index)
    if dtype == "bool":
        distinct = _per_distinct(s, lambda v: None if v is None else v.strip().lower() in _TRUE_WORDS)
        if distinct is None:
            return None
        out = pd.Series(distinct[0][distinct[1]], index=s.index, dtype="boolean")
        return out if out.isna().any() else out.astype(bool)
    if dtype.startswith("datetime"):
        if notation:
            # Every text in the notation or else every one in ISO 8601: decided on the distinct
            # texts, which are all of them.
            distinct = _per_distinct(s, lambda v: v)
            if distinct is None:
                return None
            texts, codes = distinct
            moments = np.empty(len(texts), dtype=object)
            moments[:] = _dates_in(texts.tolist(), notation)
        else:
            distinct = _per_distinct(s, lambda v: None if v is None else _to_datetime(v))
            if distinct is None:
                return None
            moments, codes = distinct
        if any(m is not None and m.tzinfo is not None for m in moments):
            return pd.Series(moments[codes], index=s.index, dtype="datetime64[ns]")
        # Each distinct date made once, then taken by code: a column of Timestamps is slow to build.
        known = np.array([np.datetime64("NaT", "ns") if m is None else m.to_datetime64() for m in moments],
                         dtype="datetime64[ns]")
        return pd.Series(known[codes], index=s.index, dtype="datetime64[ns]")
    return None


def read_source(path, dtypes=None, notations=None, sheet=None):
    """Reads a file as the engine does: every value as it is written (no text taken for a missing
    value but an empty one, no number or date guessed), then each column in the engine's type.
    `sheet`: the sheet of a workbook to read, else its first."""
    lower = path.lower()
    if lower.endswith(".parquet"):
        df = pd.read_parquet(path)
    elif lower.endswith(".json") or lower.endswith(".jsonl"):
        try:
            df = pd.read_json(path, lines=lower.endswith(".jsonl"), dtype=False, convert_dates=False,
                              precise_float=True)
        except ValueError:
            df = pd.read_json(path, lines=True, dtype=False, convert_dates=False, precise_float=True)
    elif lower.endswith(".xlsx"):
        df = pd.read_excel(path, sheet_name=sheet or 0, dtype=object)
    else:
        df = pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""],
                         sep="\t" if lower.endswith(".tsv") else ",")
    if dtypes is None:
        return df
    out = pd.DataFrame(index=df.index)
    for column in df.columns:
        out[column] = _typed(df[column], dtypes.get(column, "object"), (notations or {}).get(column))
    return out


# --- buckets and databases ----------------------------------------------------------------------
# A connection is a dict: {"kind": "s3", "bucket", "keys", "endpoint_url", "region"} or {"kind":
# "postgresql" | "mysql" | "sqlite", "host", "port", "database", "user", "query" | "table"}. Secrets
# ("secret_access_key", "password") are in it only when the export was asked to include them;
# otherwise a bucket is reached with boto3's own credentials (AWS_ACCESS_KEY_ID and
# AWS_SECRET_ACCESS_KEY, ~/.aws) and a database with the password in the environment variable
# that "password_variable" names.

_DATA_ENDINGS = (".csv", ".tsv", ".txt", ".part", ".json", ".jsonl", ".parquet", ".xlsx")


def _s3_client(connection):
    try:
        import boto3
    except ImportError:
        raise StepError("Reading a bucket needs boto3 (Debian: python3-boto3).")
    return boto3.client("s3", endpoint_url=connection.get("endpoint_url") or None,
                        region_name=connection.get("region") or None,
                        aws_access_key_id=connection.get("access_key_id") or None,
                        aws_secret_access_key=connection.get("secret_access_key") or None,
                        aws_session_token=connection.get("session_token") or None)


def _s3_data_keys(client, connection):
    """The keys the connection names, a folder standing for the data files below it, in order."""
    keys = []
    for key in connection.get("keys") or []:
        if key and not key.endswith("/"):
            keys.append(key)
            continue
        for page in client.get_paginator("list_objects_v2").paginate(Bucket=connection["bucket"], Prefix=key):
            keys.extend(item["Key"] for item in page.get("Contents", [])
                        if item["Key"].lower().endswith(_DATA_ENDINGS))
    if not keys:
        raise StepError("%s holds no data files." % ", ".join(connection.get("keys") or []) or "The bucket")
    return keys


def _db_engine(connection, home):
    import os
    try:
        import sqlalchemy
    except ImportError:
        raise StepError("Reading a database needs SQLAlchemy (Debian: python3-sqlalchemy).")
    kind = connection["kind"]
    if kind == "sqlite":
        database = connection["database"]
        if connection.get("in_home"):
            database = os.path.join(home, database)
        if not os.path.isfile(database):
            raise StepError("The database file %s does not exist." % database)
        return sqlalchemy.create_engine(sqlalchemy.engine.URL.create("sqlite", database=database))
    password = connection.get("password")
    if password is None and connection.get("password_variable"):
        password = os.environ.get(connection["password_variable"])
        if password is None:
            where = "%s%s/%s" % (connection.get("host") or "localhost",
                                 ":%s" % connection["port"] if connection.get("port") else "", connection.get("database") or "")
            raise StepError("Set %s to the password of %s on %s (set it empty for a database that asks for none)."
                            % (connection["password_variable"], connection.get("user") or "the database's user", where))
    driver = {"postgresql": "postgresql+psycopg2", "mysql": "mysql+pymysql"}[kind]
    query = {"sslmode": connection["sslmode"]} if connection.get("sslmode") and kind == "postgresql" else {}
    url = sqlalchemy.engine.URL.create(driver, username=connection.get("user") or None, password=password or None,
                                       host=connection.get("host") or None,
                                       port=int(connection["port"]) if connection.get("port") else None,
                                       database=connection.get("database") or None, query=query)
    return sqlalchemy.create_engine(url)


def _db_table(engine, name):
    """A table named "schema.table" or "table", each part quoted by the database's own rules."""
    quote = engine.dialect.identifier_preparer.quote_identifier
    schema, dot, table = name.strip().partition(".")
    return quote(schema) + "." + quote(table) if dot else quote(schema)


def read_remote(connection, dtypes=None, home=None):
    """The rows of a bucket's keys or of a database's query (or table), each column in the
    engine's type as read_source brings a file's."""
    import os
    import tempfile
    if connection["kind"] == "s3":
        client = _s3_client(connection)
        frames = []
        with tempfile.TemporaryDirectory() as folder:
            for n, key in enumerate(_s3_data_keys(client, connection)):
                # Numbered names keep two keys of one name apart; the ending keeps the format.
                path = os.path.join(folder, "%d-%s" % (n + 1, key.rstrip("/").rsplit("/", 1)[-1]))
                client.download_file(connection["bucket"], key, path)
                frames.append(_read_file(path))
        # The parts as they are written, then each column of them all in the engine's type.
        raw = frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)
        if dtypes is None:
            return raw
        out = pd.DataFrame(index=raw.index)
        for column in raw.columns:
            out[column] = _typed(raw[column], dtypes.get(column, "object"))
        return out
    import sqlalchemy
    engine = _db_engine(connection, home)
    try:
        statement = connection.get("query") or "SELECT * FROM " + _db_table(engine, connection["table"])
        with engine.connect() as db:
            result = db.execute(sqlalchemy.text(statement))
            columns = list(result.keys())
            rows = [tuple(row) for row in result]
    finally:
        engine.dispose()
    raw = pd.DataFrame.from_records(rows, columns=columns, coerce_float=False) if rows else \
        pd.DataFrame({c: pd.Series([], dtype=object) for c in columns})
    out = pd.DataFrame(index=raw.index)
    for column in raw.columns:
        values = raw[column].astype(object)
        out[column] = values if dtypes is None else _typed(values, dtypes.get(column, "object"))
    return out


def write_remote(df, connection, home=None):
    """Writes the frame to a bucket's key (in the format its ending names) or to a new table of a
    database; a table that exists is left as it is."""
    import os
    import tempfile
    if connection["kind"] == "s3":
        key = (connection.get("keys") or [""])[0]
        if not key or key.endswith("/"):
            raise StepError("Please name one key to write the data to.")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, key.rsplit("/", 1)[-1])
            _write_file(df, path)
            _s3_client(connection).upload_file(path, connection["bucket"], key)
        return
    import sqlalchemy
    engine = _db_engine(connection, home)
    schema, dot, table = connection["table"].strip().partition(".")
    try:
        with engine.begin() as db:
            if sqlalchemy.inspect(db).has_table(table if dot else schema, schema=schema if dot else None):
                raise StepError("The table %s exists already; please choose another name." % connection["table"])
            df.to_sql(table if dot else schema, db, schema=schema if dot else None, index=False)
    finally:
        engine.dispose()


def write_result(df, path):
    import os
    import tempfile
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, suffix=".part")
    os.close(handle)
    try:
        lower = path.lower()
        if lower.endswith(".json"):
            df.to_json(temporary, orient="records", lines=True)
        elif lower.endswith(".parquet"):
            df.to_parquet(temporary, index=False)
        else:
            df.to_csv(temporary, index=False)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


# The pandas reader and writer of files, under names that the Dask steps pasted after these keep.
_read_file = read_source
_write_file = write_result
