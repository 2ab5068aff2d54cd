# --- recipe steps on a Dask cluster ----------------------------------------------------------------
# The same steps over the whole data, in partitions: each step runs the pandas helper of zlv_steps.py
# on every partition. Steps whose result depends on more than one row first compute what they need of
# the whole data (a column's values, its average, the most pieces of a split), so that every
# partition gives the answer the whole frame would. Sorting keeps ties in their order through each
# row's position in the data.

import itertools
import math
import os
import subprocess
import sys
import tempfile
import uuid

import cloudpickle
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from zlv_steps import StepError, _is_text, _least_or_greatest, _missing, _most_pieces, _one_hot_values
from zlv_steps import _require, _split_texts, _text_extremes, _typed
from zlv_steps import filter_rows, formula_column, delete_columns, rename_columns, change_column_type
from zlv_steps import sort_rows, one_hot, categorical_map, split_column, group_by, update_values
from zlv_steps import handle_missing, predict, read_source, write_result, read_remote, write_remote, join
from zlv_steps import _udfs, _x_list, _xs_stat, _xs_value, _text_of
from zlv_steps import sql_query, run_code
from zlv_frames import frame_dtype, read_frame, write_frame
from zlv_dask_local import end_cluster, give_back_freed, local_cluster

# Dask's workers get the steps' functions by value: they cannot import this program when it runs
# as a module (an Airflow task, the worker's own runs), nor the helpers it imports.
for _module in (__name__, "zlv_steps", "zlv_frames", "zlv_dask_local"):
    if _module != "__main__" and _module in sys.modules:
        cloudpickle.register_pickle_by_value(sys.modules[_module])

# The pandas steps, before the Dask ones below take their names.
_pandas = {function.__name__: function for function in (
    filter_rows, formula_column, delete_columns, rename_columns, change_column_type, sort_rows,
    one_hot, categorical_map, split_column, group_by, update_values, handle_missing, predict,
    read_source, write_result, read_remote, write_remote, join)}

# Rows of a partition read from a file: about this many bytes. Text read into pandas takes ten
# times its size and more, and a worker holds a few partitions at once besides its own hundred MB:
# workers of a set memory limit get a sixty-fourth of it at most.
def _block_size():
    given = globals().get("DASK_PARTITION_BYTES")
    if given:
        return int(given)
    limit = globals().get("DASK_MEMORY_LIMIT")
    if limit and str(limit).strip().lower() != "auto":
        try:
            return max(1 << 20, min(16 << 20, int(dask.utils.parse_bytes(str(limit))) // 64))
        except (ValueError, TypeError):
            pass
    return 16 << 20


BLOCK_SIZE = _block_size()
_POSITION = "__zlv_pos"


def dask_client(scheduler=None, workers=None, memory_limit=None, security=None):
    """A client of the cluster at `scheduler` (with the credentials `security` holds, when it asks
    for them), or of a cluster of this machine on loopback, for this user alone, that ends with
    the client (close_client), its files in a private temporary folder of its own."""
    from dask.distributed import Client
    if scheduler:
        return Client(scheduler, security=security, set_as_default=True)
    # The client takes the cluster's credentials.
    client = Client(local_cluster(workers, memory_limit), set_as_default=True)
    give_back_freed(client)
    return client


def close_client(client, scheduler=None):
    """Ends the client, and the cluster of this machine that came with it (a scheduler's cluster
    stays)."""
    cluster = None if scheduler else getattr(client, "cluster", None)
    client.close()
    if cluster is not None:
        end_cluster(cluster)


# A run of the Cloud Worker keeps what steps computed of the whole data for its next runs of the
# same recipe over the same files (the export after the steps, the next step), and may take a
# value from the first partition to go on with, checked against the whole data in one pass with
# the others and the result (see zlv_dask_run.py); a script on its own computes each value at once.
WHOLE_VALUES = None


def _of_whole(tag, df, lazy, finish, columns=None):
    """A value of the whole data: `finish` of what `lazy(df)`, a Dask collection, computes. When
    `lazy` reads only `columns` of `df`, the whole data's pass computes only those, from a read of
    only the columns they come from."""
    whole = lazy if columns is None else (lambda frame: lazy(_narrowed(frame, columns)))
    if WHOLE_VALUES is None:
        return finish(dask.compute(whole(df))[0])

    def of_first():
        import warnings
        first = dd.from_pandas(_first_of(df), npartitions=1, sort=False)
        with warnings.catch_warnings():
            # Here, beside the cluster's client, on purpose: the partition is here.
            warnings.simplefilter("ignore", UserWarning)
            return finish(dask.compute(lazy(first), scheduler="sync")[0])
    return WHOLE_VALUES(tag, df, whole, finish, of_first)


# How each frame a step gave was made from the one before it: (frame before, function, arguments),
# or, for a CSV file read, ("csv", path, options). A pass that needs only some columns makes the
# same rows again from those alone.
_MADE = {}


# The columns passes asked of each file read, by the read's name; the steps' results on no rows
# of fewer columns.
_ASKED = {}
_METAS = {}


def _columns_read(function, columns):
    """The columns of `columns` a condition or formula of the recipe reads, or all of them when
    that cannot be told: its code names columns only as texts, and a user's function may read any."""
    import types
    texts, stack = set(), [getattr(function, "__code__", None)]
    if stack[0] is None or getattr(function, "__closure__", None):
        return set(columns)
    while stack:
        code = stack.pop()
        if "_x_udf" in code.co_names:
            return set(columns)
        for value in code.co_consts:
            if isinstance(value, types.CodeType):
                stack.append(value)
            elif isinstance(value, str):
                texts.add(value)
    return texts & set(columns)


def _step_columns(function, meta, out_columns, needed, args, kwargs):
    """What a step needs of the frame before it to give the `needed` columns of its result with the
    same rows: (the columns, the arguments to run it with), with None for the arguments when its
    result's `needed` columns are those of the frame before it unchanged; None when not known."""
    name = getattr(function, "__name__", "")
    have = set(meta.columns)
    if getattr(function, "zlv_by_column", False):
        return needed & have, (args, kwargs)
    if function is _pandas.get(name) and name == "filter_rows":
        return (needed & have) | _columns_read(args[0], have), (args, kwargs)
    if function is _pandas.get(name) and name == "formula_column":
        if args[0] not in needed:
            return needed & have, None
        if len(args) > 3 and args[3]:
            return have, (args, kwargs)
        return ((needed - {args[0]}) & have) | _columns_read(args[1], have), (args, kwargs)
    if function is _pandas.get(name) and name == "delete_columns":
        return needed & have, None
    if function is _pandas.get(name) and name == "rename_columns":
        renames = dict(args[0])
        back = {new: old for old, new in renames.items()}
        if len(back) < len(renames) or any(new in have and new not in renames for new in back):
            # Two columns of one name after it.
            return None
        wanted = {back.get(n, n) for n in needed}
        # A name renamed away is not the result's column of that name.
        wanted = {n for n in wanted if n in have and (n not in renames or renames[n] in needed)}
        return wanted, (({k: v for k, v in renames.items() if k in wanted},), kwargs)
    if function is _pandas.get(name) and name in ("change_column_type", "update_values"):
        if args[0] not in needed:
            return needed & have, None
        rows = args[3] if len(args) > 3 else kwargs.get("rows")
        return (needed & have) | ({args[0]} if rows is None else {args[0]} | _columns_read(rows, have)), (args, kwargs)
    if function is _pandas.get(name) and name == "handle_missing":
        technique = (args[0] or "").strip().lower()
        columns = args[1] if len(args) > 1 else kwargs.get("columns")
        if technique == "delete":
            return (needed & have) | (set(columns) if columns else have), (args, kwargs)
        if columns:
            kept = [c for c in columns if c in needed]
            if not kept:
                return needed & have, None
            return needed & have, ((args[0], kept) + tuple(args[2:]), kwargs)
        return needed & have, (args, kwargs)
    if function is _pandas.get(name) and name in ("split_column", "categorical_map", "one_hot"):
        # The columns it adds, or sets, come from its column alone; without those, its values of
        # the whole data (perhaps taken from a first partition) are not needed either.
        column = args[0]
        if name == "categorical_map":
            written = {column + "_" + ((args[1] if len(args) > 1 else kwargs.get("suffix", "category")) or "category")}
        elif name == "split_column":
            written = {c for c in out_columns if c.startswith(column + "_") and c[len(column) + 1:].isdigit()}
        else:
            written = (set(out_columns) - have) | ({column} & set(out_columns))
        if not needed & written:
            return needed & have, None
        return (needed & have) | {column}, (args, kwargs)
    return None


def _projected(df, needed):
    """The rows of `df` with at least its `needed` columns, made from reads of only the columns
    those come from; `df` itself when its steps cannot say which those are."""
    made = _MADE.get(df._name)
    if made is None or set(df.columns) <= needed:
        return df
    if isinstance(made[0], str):
        # One read for all the values checked of a file: the columns any of them asked for.
        asked = _ASKED.setdefault(df._name, set())
        asked |= needed
        return _own_tasks(dd.read_csv(made[1], usecols=[c for c in df.columns if c in asked], **made[2]))
    before, function, args, kwargs = made
    step = _step_columns(function, before._meta, list(df.columns), needed, args, kwargs)
    if step is None:
        return df
    wanted, run = step
    narrow = _projected(before, set(wanted))
    if narrow is before and run is not None and _same_arguments(run, (args, kwargs)):
        return df
    if run is None:
        return narrow
    place = (df._name, narrow._name, frozenset(needed))
    if place not in _METAS:
        try:
            _METAS[place] = function(narrow._meta, *run[0], **run[1])
        except Exception:
            _METAS[place] = None
    meta = _METAS[place]
    if meta is None:
        return df
    return narrow.map_partitions(_by_value(function), *run[0], meta=meta, **run[1])


def _same_arguments(a, b):
    try:
        return bool(tuple(a[0]) == tuple(b[0]) and a[1] == b[1])
    except Exception:
        return False


def _narrowed(df, columns):
    """`df`'s `columns` alone, computed from only what they need."""
    return _projected(df, set(columns))[list(columns)]


# The first partition of the frame a step was last given, read while a run takes values from it;
# the steps after it run on it here too (see _each), so that the next such value does not read it
# once more.
_FIRST = {}


def _first_of(df):
    if df._name not in _FIRST:
        _FIRST.clear()
        # Here, not on the cluster: the run waits for it before it can ask the cluster anything,
        # and sending a partition over from a worker takes longer than reading it.
        _FIRST[df._name] = df.partitions[0].compute(scheduler="sync")
    return _FIRST[df._name]


def _compute_first(*collections, optimize_graph=None):
    """dask.compute of the collections: the first pass over the result, which also checks the
    values of the whole data taken from a first partition when a run took some."""
    settle = getattr(WHOLE_VALUES, "settle", None)
    if settle:
        return settle(collections, optimize_graph=optimize_graph)
    return dask.compute(*collections, optimize_graph=optimize_graph is not False)


def _shares_work(df):
    """Whether a value being checked is computed with tasks of `df`'s: then the pass over the
    whole data computes `df` too."""
    from dask.base import collections_to_dsk, unpack_collections
    if not getattr(WHOLE_VALUES, "pending", None) or not hasattr(WHOLE_VALUES, "collections"):
        return bool(getattr(WHOLE_VALUES, "pending", None))
    layers = set(df.__dask_graph__().layers)
    values = unpack_collections(WHOLE_VALUES.collections())[0]
    return bool(layers & set(collections_to_dsk(values, optimize_graph=False).layers))


class _ByValue:
    """A function that reaches Dask's workers as its code, never as a name to import: Dask
    pickles a task with plain pickle where it can, which names a module's functions, and the
    workers cannot import this program's module. cloudpickle reads it back on the worker."""
    __slots__ = ("function",)

    def __init__(self, function):
        self.function = function

    def __call__(self, *args, **kwargs):
        return self.function(*args, **kwargs)

    def __reduce__(self):
        return cloudpickle.loads, (cloudpickle.dumps(self.function),)

    @property
    def __name__(self):
        # Dask names tasks after it: the same step on the same data is then the same task,
        # where the object's address would make it another each time.
        return getattr(self.function, "__name__", "step")


def _by_value(function):
    return function if isinstance(function, _ByValue) else _ByValue(function)


def _each(df, function, *args, **kwargs):
    """`function` on every partition; its result on no rows tells Dask the columns to expect."""
    try:
        meta = function(df._meta, *args, **kwargs)
    except Exception:
        meta = function(df.get_partition(0).compute(), *args, **kwargs).iloc[:0]
    out = df.map_partitions(_by_value(function), *args, meta=meta, **kwargs)
    _MADE[out._name] = (df, function, args, kwargs)
    first = _FIRST.pop(df._name, None)
    if first is not None:
        try:
            _FIRST[out._name] = function(first, *args, **kwargs)
        except Exception:
            # The next value is then taken from the partition read again.
            pass
    return out


def _sorted_values(values):
    return sorted(values, key=lambda v: v.encode("utf-8") if isinstance(v, str) else v)


# A run's tasks are its own, never another run's of the same file: this Dask's scheduler hands a
# task a client let go of to the next client that asks for it while a worker may still compute it,
# and then never finishes it. A run right after a cancelled one on the same file waited forever.
_RUN_SEED = uuid.uuid4().hex


def _own_tasks(df):
    """`df`, a file read in pieces of its own (not Dask delayed objects), computed by tasks of
    this run's own names. (Dask's clone leaves a collection of delayed objects pointing at the
    old names.)"""
    from dask.graph_manipulation import clone
    return clone(df, seed=_RUN_SEED)


# The file system options of the reads that go through delayed objects: they enter the names of
# the tasks that read the file.
_RUN_FILES = {"zlv_run": _RUN_SEED}


def read_source(path, dtypes=None, notations=None, sheet=None):
    lower = path.lower()
    worker = globals().get("ZLV_WORKER")
    if lower.endswith(".parquet") and worker:
        return _worker_parquet(worker, path)
    if lower.endswith(".parquet"):
        df = _own_tasks(dd.read_parquet(path))
    elif lower.endswith(".jsonl"):
        df = dd.read_json(path, lines=True, blocksize=BLOCK_SIZE, dtype=False, convert_dates=False,
                          precise_float=True, storage_options=_RUN_FILES)
    elif lower.endswith(".csv") or lower.endswith(".tsv") or lower.endswith(".txt"):
        options = dict(dtype=str, keep_default_na=False, na_values=[""], blocksize=BLOCK_SIZE,
                       sep="\t" if lower.endswith(".tsv") else ",")
        df = _own_tasks(dd.read_csv(path, **options))
        _MADE[df._name] = ("csv", path, options)
    else:
        # Files that cannot be cut into parts are read whole, then spread.
        return dd.from_pandas(_pandas["read_source"](path, dtypes, notations, sheet), chunksize=1 << 16, sort=False,
                              name="from-pandas-" + uuid.uuid4().hex)
    if dtypes is None:
        return df

    def typed(part):
        out = pd.DataFrame(index=part.index)
        for column in part.columns:
            out[column] = _typed(part[column], dtypes.get(column, "object"), (notations or {}).get(column))
        return out
    typed.zlv_by_column = True
    return _each(df, typed)


def read_fetched(path):
    """Rows the worker fetched for the run (a bucket's keys, a query's rows) as frame files at
    `path` (their folder and stem): read whole, in the types they were written with, then spread
    in partitions of about BLOCK_SIZE bytes of their lines."""
    folder, stem = os.path.split(path)
    df = read_frame(folder, stem)
    size = max(1, os.path.getsize(path + ".jsonl"))
    rows = max(1, int(len(df) * BLOCK_SIZE / size))
    return dd.from_pandas(df, chunksize=rows, sort=False, name="fetched-" + uuid.uuid4().hex)


def _worker_job(worker, job, stem):
    """Runs the worker program's --parquet-part on `job`; what it wrote as `stem`."""
    import json
    with tempfile.TemporaryDirectory(prefix="zlv-parquet-") as folder:
        with open(os.path.join(folder, "job.json"), "w", encoding="utf-8") as f:
            json.dump(job, f)
        done = subprocess.run([worker, "--parquet-part", folder], stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            raise StepError(done.stderr.decode("utf-8", "replace").strip() or "The Parquet file cannot be read.")
        if stem == "groups":
            with open(os.path.join(folder, "groups.json"), encoding="utf-8") as f:
                return json.load(f)["rows"]
        return read_frame(folder, stem)


def _worker_parquet(worker, path):
    """A Parquet file read by the worker's own decoder, a partition a row group (neither of the
    libraries Dask reads Parquet with comes with Debian), in the engine's types."""
    groups = _worker_job(worker, {"path": path}, "groups")

    def part(first, rows):
        return _worker_job(worker, {"path": path, "first": first, "rows": rows}, "output")
    starts = [sum(groups[:i]) for i in range(len(groups))]
    # Names of this run's own (see _RUN_SEED).
    name = "parquet-part-" + dask.base.tokenize(path, _RUN_SEED)
    pieces = [dask.delayed(_by_value(part))(first, rows, dask_key_name="%s-%d" % (name, i))
              for i, (first, rows) in enumerate(zip(starts, groups)) if rows] or \
        [dask.delayed(_by_value(part))(0, 0, dask_key_name=name + "-0")]
    meta = part(0, 0)
    return dd.from_delayed(pieces, meta=meta, verify_meta=False)


def _whole_of(df, whole, udf_code_list=None):
    """The values of the whole data that a formula uses (its column statistics, the time of the
    run), worked out once before the partitions compute their rows with them."""
    if not whole:
        return whole
    out = []
    for spec in whole:
        if spec[0] in ("NOW", "TODAY"):
            out.append(("=", _xs_value(None, {}, spec)))
            continue

        # A statistic of a statistic reads the ones before it.
        def lazy(frame, values=spec[1], before=[v for _, v in out]):
            def part(p):
                functions = _udfs(udf_code_list)
                functions[" whole"] = before
                return pd.Series(_x_list(values(p, functions)), index=p.index, dtype=object)
            return frame.map_partitions(_by_value(part), meta=(None, object))

        def finish(s, spec=spec):
            return _xs_stat(spec[0], s.tolist(), *spec[2:])
        out.append(("=", _of_whole("formula_" + spec[0].lower(), df, lazy, finish)))
    return out


def read_remote(connection, dtypes=None, home=None):
    """A bucket's keys or a database's rows, read here whole, then spread in partitions of about
    DASK_PARTITION_BYTES."""
    frame = _pandas["read_remote"](connection, dtypes, home)
    size = int(frame.memory_usage(index=False, deep=True).sum())
    return dd.from_pandas(frame, npartitions=max(1, min(len(frame), size // _block_size() + 1)), sort=False)


def write_remote(df, connection, home=None):
    return _pandas["write_remote"](df.compute() if hasattr(df, "compute") else df, connection, home)


def filter_rows(df, condition):
    return _each(df, _pandas["filter_rows"], condition)


def formula_column(df, new_column, values, kind, udf_code_list=None, whole=None):
    if whole:
        return _each(df, _pandas["formula_column"], new_column, values, kind, udf_code_list,
                     _whole_of(df, whole, udf_code_list))
    return _each(df, _pandas["formula_column"], new_column, values, kind, udf_code_list)


def delete_columns(df, columns):
    return _each(df, _pandas["delete_columns"], columns)


def rename_columns(df, renames):
    return _each(df, _pandas["rename_columns"], renames)


def change_column_type(df, column, type_word):
    return _each(df, _pandas["change_column_type"], column, type_word)


def update_values(df, column, old_value, new_value, rows=None):
    return _each(df, _pandas["update_values"], column, old_value, new_value, rows)


def predict(df, conf_path, columns, new_column):
    return _each(df, _pandas["predict"], conf_path, columns, new_column)


def one_hot(df, column, prefix=""):
    _require(df._meta, column)
    values = _of_whole("one_hot", df, lambda frame: frame[column].dropna().unique(), _one_hot_values, [column])
    return _each(df, _pandas["one_hot"], column, prefix, values=values)


def categorical_map(df, column, suffix="category"):
    _require(df._meta, column)
    categories = _of_whole("categorical_map", df, lambda frame: frame[column].dropna().unique(),
                           lambda found: _sorted_values(found.tolist()), [column])
    return _each(df, _pandas["categorical_map"], column, suffix, categories=categories)


def split_column(df, column, delimiter, number_of_splits=-1):
    _require(df._meta, column)
    if not delimiter:
        raise StepError("Please give a character or text to split column %s with." % column)

    date_only = None
    if pd.api.types.is_datetime64_any_dtype(df._meta[column].dtype):
        # Dates of the whole column, not of each partition, decide how its times read.
        def later_than_midnight(part):
            present = part[column].dropna()
            return pd.Series([bool((present != present.dt.normalize()).any())])
        date_only = _of_whole("split_column_dates", df,
                              lambda frame: frame.map_partitions(_by_value(later_than_midnight), meta=(None, "bool")).any(),
                              lambda found: not bool(found), [column])

    def pieces(part):
        return pd.Series([_most_pieces(_split_texts(part[column], date_only), delimiter)])
    widest = _of_whole("split_column", df, lambda frame: frame.map_partitions(_by_value(pieces), meta=(None, "int64")).max(),
                       int, [column])
    return _each(df, _pandas["split_column"], column, delimiter, number_of_splits, widest=max(widest, 1),
                 date_only=date_only)


def handle_missing(df, technique, columns=None, custom_value=None):
    word = (technique or "").strip().lower()
    fills = None
    if word in ("average", "minimum", "maximum"):
        names = list(columns) if columns else list(df.columns)
        for name in names:
            _require(df._meta, name)
        largest = word == "maximum"

        def extreme(frame, name):
            if not _is_text(frame._meta[name]):
                return frame[name].max() if largest else frame[name].min()
            # Texts in byte order past missing values: each partition's, then the best of those.
            def best(s):
                return pd.Series([_least_or_greatest(s, largest)], dtype=object)
            return frame[name].map_partitions(_by_value(best), meta=(name, object))
        if word == "average":
            names = [n for n in names if pd.api.types.is_numeric_dtype(df._meta[n]) and df._meta[n].dtype != bool]

            def wanted(frame):
                return [frame[n].mean() for n in names]
        else:
            def wanted(frame):
                return [extreme(frame, n) for n in names]

        def fills_of(values):
            return {n: _least_or_greatest(v, largest) if isinstance(v, pd.Series) else v for n, v in zip(names, values)}
        fills = _of_whole("handle_missing", df, wanted, fills_of, names)
    return _each(df, _pandas["handle_missing"], technique, columns, custom_value, fills=fills)


def _with_positions(df):
    """Each row's position in the data, in a column of its own."""
    lengths = df.map_partitions(len).compute().tolist()
    starts = [sum(lengths[:i]) for i in range(len(lengths))]

    def numbered(part, start):
        out = part.copy()
        out[_POSITION] = np.arange(start, start + len(part), dtype="int64")
        return out
    parts = [df.get_partition(i).map_partitions(_by_value(numbered), starts[i]) for i in range(df.npartitions)]
    return dd.concat(parts) if len(parts) > 1 else parts[0]


class _SortKey:
    """A row's place in a sort: its keys, each in its direction with missing values last, then
    its position in the data, so that no two rows share one."""
    __slots__ = ("values", "ascending")

    def __init__(self, values, ascending):
        self.values = values
        self.ascending = ascending

    def __lt__(self, other):
        for a, b, up in zip(self.values, other.values, self.ascending):
            a_missing, b_missing = _missing(a) or a is pd.NA or a is pd.NaT, _missing(b) or b is pd.NA or b is pd.NaT
            if a_missing or b_missing:
                if a_missing != b_missing:
                    return b_missing
                continue
            if isinstance(a, str):
                a, b = a.encode("utf-8"), b.encode("utf-8")
            if a != b:
                return (a < b) == up
        return False


def _sort_keys(part, columns, asc):
    keys = [part[c].astype(object).tolist() for c in columns] + [part[_POSITION].tolist()]
    return [_SortKey(row, asc) for row in zip(*keys)]


def sort_rows(df, columns, ascending):
    if not columns:
        return df
    for name in columns:
        _require(df._meta, name)
    asc = [bool(ascending[i]) if i < len(ascending) else True for i in range(len(columns))]
    numbered = _with_positions(df)
    # Bounds from a sample of every partition cut the rows into ranges in the sort's order. They
    # are whole sort keys with the position, so ranges come out about as large as the partitions
    # read, however few values the keys have. Each range is then sorted on its own.
    def sampled(part):
        picked = part.iloc[::max(1, len(part) // 100)]
        return pd.DataFrame({"key": _sort_keys(picked, columns, asc + [True])})
    sample = numbered.map_partitions(_by_value(sampled),
                                     meta=pd.DataFrame({"key": pd.Series([], dtype=object)})).compute()
    keys = sorted(sample["key"].tolist())
    cuts = max(1, df.npartitions)
    bounds = [keys[int(len(keys) * i / cuts)] for i in range(1, cuts)] if keys else []

    def ranged(part):
        import bisect
        out = part.copy()
        out["__zlv_range"] = np.array([bisect.bisect_right(bounds, k) for k in _sort_keys(part, columns, asc + [True])],
                                      dtype="int64")
        return out
    with_range = numbered.map_partitions(_by_value(ranged), meta=numbered._meta.assign(__zlv_range=np.int64(0)))
    spread = with_range.set_index("__zlv_range", divisions=list(range(len(bounds) + 2)), sorted=False)

    def in_part(part):
        return part.sort_values(list(columns) + [_POSITION], ascending=asc + [True], kind="mergesort",
                                na_position="last").reset_index(drop=True).drop(columns=[_POSITION])
    return _each(spread, in_part)


# Summaries that come out the same when each partition's rows are summarised first and those
# partial results are then combined per group. The others (median, mad, skew) need every value
# of a group at once.
_PARTIAL_SUMMARIES = {"sum", "prod", "mean", "min", "max", "count", "var", "std"}


def _kind_of(s):
    """"bool", "int", "number", "ordered" (text and dates: min, max and count only) or None."""
    dtype = s.dtype
    if dtype == bool or str(dtype) == "boolean":
        return "bool"
    kind = getattr(dtype, "kind", "O")
    if kind in "iu":
        return "int"
    if kind == "f":
        return "number"
    if kind in "MO":
        return "ordered"
    return None


def _same_key_type(s):
    """A key in one type in every partition: ints and booleans read with a missing value in one
    partition and without in another come in two types."""
    kind = _kind_of(s)
    if kind == "bool":
        return s.astype("boolean")
    if kind == "int":
        return s.astype("UInt64" if s.dtype.kind == "u" else "Int64")
    return s


def _group_plan(meta, keys, agg_dict):
    """Per summarised column, in the step's order: (column, [(summary, output name)]); None
    when a summary of the step does not combine from partial results."""
    plan, names = [], set(keys)
    for column in agg_dict:
        kind = _kind_of(meta[column])
        methods = []
        for method in agg_dict[column]:
            agg = method.strip().lower()
            name = column + "_" + agg
            if agg not in _PARTIAL_SUMMARIES or kind is None or name in names:
                return None
            if kind == "ordered" and agg not in ("min", "max", "count"):
                return None
            names.add(name)
            methods.append((agg, name))
        plan.append((column, methods))
    return plan


def _by_position(series):
    return series.reset_index(drop=True)


def _group_keys(g, frame, keys):
    """Each group's keys in the types of `frame`'s: a text key of groups that all miss it comes
    out as a decimal, whose missing value another partition's missing text would not meet."""
    out = g.size().reset_index()[keys]
    for k in keys:
        if frame[k].dtype == object and out[k].dtype != object:
            out[k] = out[k].astype(object).where(out[k].notna(), None)
    return out


def _group_partial(part, keys, plan):
    """One row per group of the partition: its keys and, per column, what its summaries need
    (n: values present, sum/prod/min/max, fsum: sum as floats, m2: squared distances from the
    partition's mean, b: the column read as booleans with a missing value)."""
    frame = pd.DataFrame({k: _same_key_type(part[k]) for k in keys}, index=part.index)
    for i, (column, _) in enumerate(plan):
        s = part[column]
        # As the pandas step sums them: booleans as numbers.
        frame["v%d" % i] = s.astype("Int64") if _kind_of(s) == "bool" else s
        if _kind_of(s) != "ordered":
            frame["f%d" % i] = s.to_numpy(dtype="float64", na_value=np.nan)
    g = frame.groupby(keys, dropna=False, sort=False)
    out = _group_keys(g, frame, keys)
    for i, (column, methods) in enumerate(plan):
        aggs = {agg for agg, _ in methods}
        out["n%d" % i] = _by_position(g["v%d" % i].count()).astype("int64")
        for agg in sorted(aggs & {"sum", "prod", "min", "max"}):
            if agg == "prod":
                # As decimals, as the engine multiplies.
                values = g["f%d" % i].prod(min_count=0)
            elif agg == "sum":
                values = g["v%d" % i].sum(min_count=0)
            elif frame["v%d" % i].dtype == object:
                values = _text_extremes(frame["v%d" % i], [frame[k] for k in keys], agg == "max")
            else:
                values = getattr(g["v%d" % i], agg)()
            out["%s%d" % (agg, i)] = _by_position(values)
        if aggs & {"mean", "var", "std"}:
            values = frame["f%d" % i]
            out["fsum%d" % i] = _by_position(g["f%d" % i].sum())
            out["m2%d" % i] = _by_position(((values - g["f%d" % i].transform("mean")) ** 2).groupby(
                [frame[k] for k in keys], dropna=False, sort=False).sum())
        if _kind_of(part[column]) == "bool" and aggs & {"min", "max"}:
            out["b%d" % i] = str(part[column].dtype) == "boolean"
    return out


def _group_combine(partials, keys, plan, *boolean):
    """Each group's summaries from its partial results. `boolean`: per column of booleans with a
    least or greatest value asked for, whether it has a missing value anywhere: then the pandas
    step gives those as booleans, else as numbers."""
    g = partials.groupby(keys, dropna=False, sort=False)
    out = _group_keys(g, partials, keys)
    codes = g.ngroup().to_numpy()
    flags = iter(boolean)
    for i, (column, methods) in enumerate(plan):
        n = g["n%d" % i].sum().to_numpy(dtype="int64")
        aggs = {agg for agg, _ in methods}
        if aggs & {"mean", "var", "std"}:
            part_n = partials["n%d" % i].to_numpy(dtype="float64")
            part_sum = partials["fsum%d" % i].to_numpy(dtype="float64")
            with np.errstate(invalid="ignore", divide="ignore"):
                mean = g["fsum%d" % i].sum().to_numpy(dtype="float64") / n
                # Chan et al.: the parts' squared distances from their own means, plus those of
                # their means from the group's.
                shift = np.where(part_n > 0, part_n * (part_sum / part_n - mean[codes]) ** 2, 0.0)
            m2 = pd.Series(partials["m2%d" % i].to_numpy(dtype="float64") + shift).groupby(codes).sum().to_numpy()
        as_bool = bool(next(flags)) if "b%d" % i in partials else None
        for agg, name in methods:
            if agg == "count":
                out[name] = n
            elif agg in ("sum", "prod"):
                out[name] = _by_position(getattr(g["%s%d" % (agg, i)], agg)(min_count=0))
            elif agg in ("min", "max"):
                best = "%s%d" % (agg, i)
                if partials[best].dtype == object:
                    values = _by_position(_text_extremes(partials[best], [partials[k] for k in keys], agg == "max"))
                else:
                    values = _by_position(getattr(g[best], agg)())
                if as_bool is not None:
                    values = values.astype("boolean" if as_bool else "Int64")
                out[name] = values
            elif agg == "mean":
                out[name] = np.where(n > 0, mean, np.nan)
            else:
                with np.errstate(invalid="ignore", divide="ignore"):
                    var = np.where(n > 1, m2 / (n - 1), np.nan)
                out[name] = var if agg == "var" else np.sqrt(var)
    return out


def group_by(df, keys, agg_dict):
    for name in list(keys) + list(agg_dict):
        _require(df._meta, name)
    keys = list(dict.fromkeys(keys))
    plan = _group_plan(df._meta, keys, agg_dict)
    if plan is None:
        # Every row of a group in one partition: there the pandas summary is the whole group's.
        # A group's rows may outgrow a worker's memory: kept for the summaries that need them.
        together = df.shuffle(on=keys, ignore_index=True)
        grouped = _each(together, _pandas["group_by"], keys, agg_dict)
        return sort_rows(grouped, keys, [True] * len(keys))
    # Each partition summarises its own rows, one row per group, and only those rows are spread
    # by key: no partition holds much more than one read, however large a group.
    partials = _each(df, _group_partial, keys, plan)
    boolean = [partials["b%d" % i].max() for i in range(len(plan)) if "b%d" % i in partials._meta]
    together = partials.shuffle(on=keys, ignore_index=True)

    # A function of this call, not of the module: with a value computed by the cluster among its
    # arguments, Dask sends the function by name where it can, and the cluster's workers do not
    # have this program's module.
    def combine(part, *flags):
        return _group_combine(part, keys, plan, *flags)
    combined = together.map_partitions(_by_value(combine), *boolean,
                                       meta=combine(partials._meta, *[False] * len(boolean)))
    return sort_rows(combined, keys, [True] * len(keys))


_LEFT_AT = "__zlv_at_left"
_RIGHT_AT = "__zlv_at_right"


def _nullable(frame):
    """`frame` with its booleans and whole numbers in pandas' types that hold a missing value, and
    None for every missing text. A partition of them in numpy's types put together with one in
    pandas' would make them objects: the rows of a join are put together from many pieces, each
    with or without a missing value. A missing text of a join's unmatched row is NaN, which
    steps after it (a group-by's buckets) would tell from None."""
    out = None
    for i, dtype in enumerate(frame.dtypes):
        name = str(dtype)
        if name == "object":
            column = frame.iloc[:, i]
            missing = column.isna()
            if not missing.any():
                continue
            if out is None:
                out = frame.copy()
            out.isetitem(i, column.where(~missing, None))
            continue
        if name == "bool":
            wanted = "boolean"
        elif name.startswith("int"):
            wanted = "Int" + name[3:]
        elif name.startswith("uint"):
            wanted = "UInt" + name[4:]
        else:
            continue
        if out is None:
            out = frame.copy()
        out.isetitem(i, frame.iloc[:, i].astype(wanted))
    return frame if out is None else out


def _numbered(df, name):
    """Each row's position in the data, in the column `name`, and the number of rows."""
    lengths = df.map_partitions(len).compute().tolist()
    starts = [sum(lengths[:i]) for i in range(len(lengths))]

    def numbered(part, start):
        out = _nullable(part.reset_index(drop=True))
        out[name] = np.arange(start, start + len(part), dtype="int64")
        return out
    parts = [df.get_partition(i).map_partitions(_by_value(numbered), starts[i]) for i in range(df.npartitions)]
    return (dd.concat(parts) if len(parts) > 1 else parts[0]), sum(lengths)


def _key_bucket(part, key, as_text, buckets):
    """Each row's bucket of the join: equal keys, as the pandas join compares them, share one (a
    number by its value, 1 and 1.0 alike; keys of a text and another kind by their text); a
    missing key, which matches nothing, goes to the first. Python's own hash of a text differs
    from process to process: pandas' is the same on every worker."""
    def canonical(v):
        if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v)):
            return None
        if as_text:
            return _text_of(v)
        if isinstance(v, (bool, np.bool_, int, np.integer, float, np.floating)):
            f = float(v)
            return "n%d" % int(f) if f.is_integer() else "n" + repr(f)
        return "v" + str(v)
    texts = [canonical(v) for v in part[key].astype(object).tolist()]
    present = np.array([t is not None for t in texts], dtype=bool)
    hashed = pd.util.hash_array(np.array([t or "" for t in texts], dtype=object)) % np.uint64(buckets)
    out = part.reset_index(drop=True)
    out["__zlv_bucket"] = np.where(present, hashed.astype("int64"), 0)
    return out


def _spread(df, column, buckets):
    """`df` in `buckets` partitions by the whole numbers of `column` (0 to buckets - 1): partition
    i holds the rows of i, for every frame spread so, and the column is gone."""
    return df.set_index(column, divisions=list(range(buckets + 1)), sorted=False)


def join(df, right, technique, left_key=None, right_key=None, suffix="_right", summary=False):
    """The pandas join on partitions: both sides spread by their keys' buckets, each pair of
    partitions joined, then the rows put in the engine's order (the left rows' order, each
    with its matches in the right rows' order, then right rows without a match; a right join in
    the right rows' order) through both sides' positions, carried through the join."""
    word = (technique or "").strip().lower()
    if "cross" not in word:
        _require(df._meta, left_key)
        _require(right._meta, right_key)
    left, n_left = _numbered(df, _LEFT_AT)
    right, n_right = _numbered(right, _RIGHT_AT)
    pandas_join = _pandas["join"]
    helpers = [_LEFT_AT, _RIGHT_AT]

    def finished(part):
        return part.drop(columns=helpers).reset_index(drop=True)
    if "cross" in word:
        # Every left partition with the whole right side, in the left partition's order.
        whole_right = right.compute().reset_index(drop=True)

        def crossed(part):
            out = finished(_nullable(pandas_join(part.reset_index(drop=True), whole_right, technique, None, None, suffix,
                                                 summary)))
            return out if len(out) else meta
        meta = finished(_nullable(pandas_join(left._meta.reset_index(drop=True), right._meta.reset_index(drop=True),
                                              technique, None, None, suffix, summary)))
        return left.map_partitions(_by_value(crossed), meta=meta)
    as_text = _is_text(df._meta[left_key]) != _is_text(right._meta[right_key])
    buckets = max(1, df.npartitions, right.npartitions)
    left = _spread(left.map_partitions(_by_value(_key_bucket), left_key, as_text, buckets,
                                       meta=_key_bucket(left._meta, left_key, as_text, buckets)), "__zlv_bucket", buckets)
    right = _spread(right.map_partitions(_by_value(_key_bucket), right_key, as_text, buckets,
                                         meta=_key_bucket(right._meta, right_key, as_text, buckets)), "__zlv_bucket", buckets)

    # A partition without rows may come in other types than the frame's (texts for booleans): it
    # would turn the types of the partitions it is put with.
    left_empty = left._meta.reset_index(drop=True)
    right_empty = right._meta.reset_index(drop=True)

    def paired(l, r):
        l = l.reset_index(drop=True) if len(l) else left_empty
        r = r.reset_index(drop=True) if len(r) else right_empty
        out = _nullable(pandas_join(l, r, technique, left_key, right_key, suffix, summary))
        return out if len(out) else meta
    meta = _nullable(pandas_join(left_empty, right_empty, technique, left_key, right_key, suffix, summary))
    joined = dd.map_partitions(_by_value(paired), left, right, meta=meta, align_dataframes=False)
    # The engine's order: by the left position (right rows without a match after all left rows,
    # by their own), then the right one; a right join by the right position, then the left one.
    by_right = "right" in word and "inner" not in word and "left" not in word
    total = max(1, n_left + n_right)

    def ordered(part):
        out = part.reset_index(drop=True)
        l = out[_LEFT_AT].astype("float64").to_numpy()
        r = out[_RIGHT_AT].astype("float64").to_numpy()
        if by_right:
            first, second = r, np.where(np.isnan(l), np.inf, l)
        else:
            first = np.where(np.isnan(l), n_left + r, l)
            second = np.where(np.isnan(r), np.inf, r)
        out["__zlv_first"] = first
        out["__zlv_second"] = second
        out["__zlv_range"] = np.minimum((first * buckets // total).astype("int64"), buckets - 1)
        return out
    ranged = joined.map_partitions(_by_value(ordered), meta=ordered(meta))
    spread = _spread(ranged, "__zlv_range", buckets)

    def in_order(part):
        if not len(part):
            return empty
        out = part.sort_values(["__zlv_first", "__zlv_second"], kind="mergesort").reset_index(drop=True)
        return finished(out.drop(columns=["__zlv_first", "__zlv_second"]))
    empty = finished(ordered(meta).drop(columns=["__zlv_first", "__zlv_second", "__zlv_range"]))
    return spread.map_partitions(_by_value(in_order), meta=empty)


def _sql_of(part, worker, table, statement, whole=False):
    """The query run by the worker program's engine on `part`, the worksheet's table."""
    import json
    with tempfile.TemporaryDirectory(prefix="zlv-sql-") as folder:
        write_frame(part.reset_index(drop=True), folder, "input")
        with open(os.path.join(folder, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"table": table, "sql": statement, "whole": whole}, f)
        done = subprocess.run([worker, "--sql-rows", folder], stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            raise StepError(done.stderr.decode("utf-8", "replace").strip() or "The SQL step failed.")
        return read_frame(folder, "output")


def sql_rows(df, worker, table, statement):
    """A query that computes each row from the same row alone, run on every partition by the
    worker program's engine."""
    def run(part):
        return _sql_of(part, worker, table, statement)
    return _each(df, run)


def sql_whole(df, worker, table, statement):
    """A query that reads more than each row alone (aggregates, joins, order, windows...): run on
    the whole frame, computed here, by the worker program's engine; its result is spread again in
    partitions about as large as the frame's."""
    whole = df.compute().reset_index(drop=True)
    out = _sql_of(whole, worker, table, statement, whole=True)
    rows = max(1, -(-len(whole) // max(1, df.npartitions)))
    return dd.from_pandas(out, chunksize=rows, sort=False, name="sql-whole-" + uuid.uuid4().hex)


def on_whole_frame(df, step, *args):
    """A step of exported code with no partitioned form (custom code, polynomial filling): its
    pandas helper (`step`, "run_code" or "handle_missing") on the whole frame, computed here, the
    result spread again in partitions about as large as the frame's."""
    function = {"run_code": run_code, "handle_missing": _pandas["handle_missing"]}[step]
    whole = df.compute().reset_index(drop=True)
    out = function(whole, *args)
    rows = max(1, -(-len(whole) // max(1, df.npartitions)))
    return dd.from_pandas(out, chunksize=rows, sort=False, name="whole-" + uuid.uuid4().hex)


def step_whole(df, worker, step, trusted):
    """A step with no partitioned form (custom code, fills and model steps that learn from whole
    columns): run on the whole frame, computed here, by the worker program as its in-process
    engine runs it (`step`, the step as JSON text; its code runs only when `trusted`); its result is spread again in partitions
    about as large as the frame's."""
    import json
    whole = df.compute().reset_index(drop=True)
    with tempfile.TemporaryDirectory(prefix="zlv-step-") as folder:
        write_frame(whole, folder, "input")
        with open(os.path.join(folder, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"step": json.loads(step), "trusted": bool(trusted)}, f)
        done = subprocess.run([worker, "--whole-step", folder], stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            raise StepError(done.stderr.decode("utf-8", "replace").strip() or "The step failed.")
        out = read_frame(folder, "output")
    rows = max(1, -(-len(whole) // max(1, df.npartitions)))
    return dd.from_pandas(out, chunksize=rows, sort=False, name="step-whole-" + uuid.uuid4().hex)


def sql_query_whole(df, table, statement, columns):
    """An SQL step of exported code: sql_query on the whole frame, computed here, its result
    spread again in partitions about as large as the frame's."""
    whole = df.compute().reset_index(drop=True)
    out = sql_query(whole, table, statement, columns)
    rows = max(1, -(-len(whole) // max(1, df.npartitions)))
    return dd.from_pandas(out, chunksize=rows, sort=False, name="sql-query-" + uuid.uuid4().hex)


def _csv_columns(frame):
    """The frame with columns pandas writes slowly as CSV in types it writes the same text of
    faster: whole numbers or booleans of a nullable type without a missing value in the plain
    type, and dates without a time of day as their ISO text."""
    out = None
    for i, column in enumerate(frame.columns):
        s = frame.iloc[:, i]
        if str(s.dtype) in ("Int64", "boolean") and not s.isna().any():
            plain = s.astype("int64" if str(s.dtype) == "Int64" else bool)
        elif str(s.dtype) == "datetime64[ns]":
            ticks = s.to_numpy().view("int64")
            present = ticks != np.iinfo("int64").min
            if (ticks[present] % (86400 * 10 ** 9)).any():
                continue
            texts = np.datetime_as_string(s.to_numpy(), unit="D").astype(object)
            texts[~present] = ""
            plain = pd.Series(texts, index=s.index)
        else:
            continue
        if out is None:
            out = frame.copy(deep=False)
        out.isetitem(i, plain)
    return frame if out is None else out


def _csv_writable(s):
    """Whether _csv_texts gives the texts pandas writes for `s` in a CSV: not for float32's
    shortest texts, dates with their times or extension types but whole numbers and booleans."""
    if not isinstance(s.dtype, np.dtype):
        return str(s.dtype) in ("Int64", "boolean")
    return s.dtype == np.float64 or s.dtype.kind in "iubO"


def _csv_texts(s):
    """The texts pandas writes for the values of `s` in a CSV."""
    values = s.to_numpy()
    kind = values.dtype.kind
    if values.dtype == np.float64:
        # What numpy's cast to text gives a float64: Python's repr.
        texts = list(map(repr, values.tolist()))
        missing = np.isnan(values)
    elif kind in "iu":
        return list(map(str, values.tolist()))
    elif kind == "b":
        return ["True" if v else "False" for v in values.tolist()]
    else:
        # As the csv module writes an object: a float by its repr, anything else by str.
        texts = [v if type(v) is str else repr(v) if isinstance(v, float) else str(v) for v in values.tolist()]
        missing = pd.isna(values)
    for i in np.flatnonzero(missing).tolist():
        texts[i] = ""
    return texts


_CSV_SPECIALS = {}


def _csv_specials(sep):
    """The characters for which the csv module puts a text in quotes, as this Python's does (the
    separator, the quote, the line's end, and in some versions a carriage return)."""
    if sep not in _CSV_SPECIALS:
        import csv
        import io
        found = []
        for c in (sep, '"', "\n", "\r"):
            out = io.StringIO()
            csv.writer(out, delimiter=sep, lineterminator="\n").writerow(["a" + c, "b"])
            if out.getvalue().startswith('"'):
                found.append(c)
        _CSV_SPECIALS[sep] = tuple(found)
    return _CSV_SPECIALS[sep]


def _csv_quoted(texts, sep):
    """The texts as the csv module writes them: in quotes, with quotes doubled, where one holds
    a character it quotes for."""
    specials = _csv_specials(sep)
    joined = "\x00".join(texts)
    if not any(c in joined for c in specials):
        return texts
    return ['"' + v.replace('"', '""') + '"' if any(c in v for c in specials) else v for v in texts]


# Rows of a partition turned into text at a time: the texts of all its values at once would take
# several times the partition's memory.
_CSV_ROWS = 16384


def _csv_text(frame, header, sep):
    """`frame.to_csv(None, index=False, header=header, sep=sep)`, a column at a time: pandas
    turns each value into text on its own and spends more than half of an export's pass on it.
    pandas itself where a column is of a type written otherwise, and for a single column (a row of
    one empty text is then written quoted)."""
    import csv
    import io
    frame = _csv_columns(frame)
    if frame.shape[1] < 2 or not all(_csv_writable(frame.iloc[:, i]) for i in range(frame.shape[1])):
        return frame.to_csv(None, index=False, header=header, sep=sep)
    out = io.StringIO()
    if header:
        csv.writer(out, delimiter=sep, lineterminator="\n").writerow(list(frame.columns))
    for start in range(0, len(frame), _CSV_ROWS):
        rows = frame.iloc[start:start + _CSV_ROWS]
        columns = [_csv_quoted(_csv_texts(rows.iloc[:, i]), sep) for i in range(rows.shape[1])]
        out.write("\n".join(map(sep.join, zip(*columns))))
        out.write("\n")
    return out.getvalue()


def _text_part(frame, first, kind):
    """A partition as the text of an export file: the CSV header with the first only."""
    if kind == "json":
        text = frame.to_json(orient="records", lines=True) if len(frame) else ""
        return text if not text or text.endswith("\n") else text + "\n"
    return _csv_text(frame, first, "\t" if kind == "tsv" else ",")


def _own_graphs(texts):
    """Each text's own part of the graph, or None when a task feeds more than one text (a sort's
    shuffle, a group-by's combine): computed apart, such a task would run once per text."""
    from dask.base import collections_to_dsk
    from dask.core import get_dependencies, istask
    graph = dict(collections_to_dsk(texts, optimize_graph=True))
    owner, own = {}, []
    for i, text in enumerate(texts):
        mine, stack = {}, [text.key]
        while stack:
            key = stack.pop()
            if key in mine:
                continue
            # Values written into the graph are data, not work: any text may take them.
            if owner.setdefault(key, i) != i and istask(graph[key]):
                return None
            mine[key] = graph[key]
            stack.extend(get_dependencies(graph, key))
        own.append(mine)
    return own


# Texts a thread of the cluster computes ahead of the one being written.
TEXTS_AHEAD = 3


def _write_texts(client, texts, out):
    """Writes the texts in order, each let go once written. Without shared tasks only a few per
    thread of the cluster are asked for at a time, the next as one is written: a cluster that
    computes all at once holds finished texts, a partition's size each, until the writer comes
    to them. With shared tasks all are asked for in one graph, so that those run once."""
    own = _own_graphs(texts)
    if own is None:
        futures = client.compute(texts)
    else:
        from dask.delayed import Delayed
        threads = sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values()) or 1
        window = max(2, TEXTS_AHEAD * threads)
        pending = iter(Delayed(text.key, graph) for text, graph in zip(texts, own))
        futures = [client.compute(d) for d in itertools.islice(pending, window)]
    try:
        for i in range(len(texts)):
            future = futures[i]
            out.write(future.result())
            future.release()
            futures[i] = None
            if own is not None:
                futures.extend(client.compute(d) for d in itertools.islice(pending, 1))
    finally:
        # A failed write leaves nothing computing for it.
        left = [f for f in futures if f is not None]
        if left:
            client.cancel(left)


def write_result(df, path, before_commit=None):
    """Writes the whole result to a temporary file renamed over `path` once complete. The cluster
    turns the partitions into text, and each is written in order and let go as soon as it comes,
    so that neither side holds the whole result. `before_commit`, when given, is called once
    everything is computed and may raise to keep the old file."""
    lower = path.lower()
    if not isinstance(df, dd.DataFrame) or not lower.endswith((".csv", ".tsv", ".json", ".txt")):
        frame = df.compute() if isinstance(df, dd.DataFrame) else df
        if before_commit:
            before_commit()
        return _pandas["write_result"](frame, path)
    kind = "json" if lower.endswith(".json") else "tsv" if lower.endswith(".tsv") else "csv"
    texts = [dask.delayed(_by_value(_text_part))(part, i == 0, kind) for i, part in enumerate(df.to_delayed())]
    try:
        from dask.distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        client = None
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, suffix=".part")
    os.close(handle)
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as out:
            if client is None:
                for text in texts:
                    out.write(text.compute())
            else:
                _write_texts(client, texts, out)
        if before_commit:
            before_commit()
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def _head(frame, rows):
    return frame.head(rows)


def _threads():
    """The threads of the cluster's workers together; without a cluster, those of Dask's scheduler
    of this process."""
    try:
        from dask.distributed import default_client
        return sum(w.get("nthreads", 1) for w in default_client().scheduler_info()["workers"].values()) or 1
    except (ImportError, ValueError):
        if dask.config.get("scheduler", None) in ("sync", "synchronous", "single-threaded"):
            return 1
        return os.cpu_count() or 1


def _top_rows(df, wanted, count=False):
    """The first `wanted` rows of `df`, and whether those are all its rows. The partitions are
    counted from the first, a cluster's threads of them at first and twice as many each time after,
    until more than `wanted` rows are found: a sample of a large file reads its first partitions
    alone. (A pass that checks values of the whole data reads every partition, as does one asked
    to `count` the rows: then all are counted in it.) The first rows of the first partition come
    with the first count; only when that has too few are the next partitions read again, each for the rows still missing. Results
    of all partitions at once would wait on the workers for the ones before them: a cluster reads
    ahead of any chain over the partitions in order."""
    from dask.dataframe.core import _concat
    # When the values checked share tasks with the result, the graph as it is: optimised on their
    # own, the partitions would not share those tasks, and each would read its data once more.
    # Values from reads of their own columns are checked beside the first partitions.
    checking = _shares_work(df)
    parts = df.to_delayed(optimize_graph=not checking)
    counted = len(parts) if checking or count else max(1, _threads())
    lengths, first = _compute_first([dask.delayed(len)(part) for part in parts[:counted]],
                                    dask.delayed(_by_value(_head))(parts[0], wanted), optimize_graph=not checking)
    lengths = [int(n) for n in lengths]
    while sum(lengths) <= wanted and len(lengths) < len(parts):
        wave = parts[len(lengths):len(lengths) + 2 * counted]
        counted *= 2
        lengths += [int(n) for n in dask.compute(*[dask.delayed(len)(part) for part in wave])]
    more, have = [], len(first)
    for part, length in zip(parts[1:], lengths[1:]):
        if have >= wanted:
            break
        if length:
            more.append(dask.delayed(_by_value(_head))(part, wanted - have))
            have += min(length, wanted - have)
    # Empty pieces are left out as the concatenation of a head over all partitions does.
    rows = _concat([first] + list(dask.compute(*more))) if more else first
    total = sum(lengths) if len(lengths) == len(parts) else None
    return rows, len(lengths) == len(parts) and sum(lengths) <= wanted, total


# The run's progress (zlv_dask_run's Progress), told of the partitions a pass will compute before
# it asks for them a few at a time.
PROGRESS = None


def _block_part(frame, dtypes):
    """A partition as a block of the file "sample.bin": its rows (8 bytes, little-endian), then
    each column's missing marks (a byte a row) and values: 8 bytes a row for whole numbers (of
    uint64 in their own type), decimals (float64) and date-times (nanoseconds), a byte a row for
    booleans, and for texts 8 bytes a row of their UTF-8 lengths, then their bytes. The engine reads
    it without parsing each value, as it does the frame files."""
    import struct
    rows = len(frame)
    out = [struct.pack("<q", rows)]
    for i, dtype in enumerate(dtypes):
        s = frame.iloc[:, i]
        if dtype == "object":
            values = s.to_numpy(dtype=object)
            missing = pd.isna(values) if rows else np.zeros(0, dtype=bool)
            texts = [b"" if m else v.encode("utf-8") if type(v) is str else str(v).encode("utf-8")
                     for v, m in zip(values.tolist(), missing.tolist())]
            out.append(np.asarray(missing, dtype=np.uint8).tobytes())
            out.append(np.fromiter(map(len, texts), dtype="<i8", count=rows).tobytes())
            out.append(b"".join(texts))
            continue
        missing = s.isna().to_numpy(dtype=bool)
        out.append(missing.astype(np.uint8).tobytes())
        if dtype == "bool":
            out.append(s.to_numpy(dtype=np.uint8, na_value=0).tobytes())
        elif dtype.startswith("float"):
            out.append(s.to_numpy(dtype="<f8", na_value=np.nan).tobytes())
        elif dtype.startswith("datetime"):
            if getattr(s.dt, "tz", None) is not None:
                s = s.dt.tz_convert("UTC").dt.tz_localize(None)
            out.append(s.to_numpy(dtype="datetime64[ns]").view("<i8").tobytes())
        else:
            out.append(s.to_numpy(dtype="<u8" if dtype == "uint64" else "<i8", na_value=0).tobytes())
    body = b"".join(out)
    return struct.pack("<q", len(body)) + body


def _write_block(frame, dtypes, path):
    """The partition's block written into its own file (by the cluster's worker that computed it);
    its rows."""
    block = _block_part(frame, dtypes)
    with open(path + ".tmp", "wb") as f:
        f.write(block)
    os.replace(path + ".tmp", path)
    return len(frame)


def _stream_sample(df, folder, shared=False):
    """Every row of `df` as the sample's blocks ("sample.bin", with "sample.json" naming the
    columns and their dtypes), written partition by partition: the cluster turns each partition
    into its block, and this process writes each in order and lets it go, holding a few
    partitions at a time rather than the whole result. With a cluster of this machine that
    shares the job's folder (`shared`), each of its workers writes the blocks it computed into
    files of their own ("sample-N.bin"), and nothing passes through this process. Returns the
    rows."""
    import json
    import struct
    # Values of the whole data are settled first: a pass that wrote rows cannot go back on them.
    settle = getattr(WHOLE_VALUES, "settle", None)
    if settle:
        settle()
    names = [str(c) for c in df.columns]
    if len(set(names)) != len(names):
        twice = next(name for name in names if names.count(name) > 1)
        raise ValueError("The result has more than one column named %s" % twice)
    dtypes = [frame_dtype(df._meta.iloc[:, i]) for i in range(len(names))]
    columns = [{"name": n, "dtype": t} for n, t in zip(names, dtypes)]
    if shared:
        parts = df.to_delayed()
        written = [dask.delayed(_by_value(_write_block))(part, dtypes, os.path.join(folder, "sample-%d.bin" % i))
                   for i, part in enumerate(parts)]
        rows = sum(int(n) for n in dask.compute(*written)) if written else 0
        with open(os.path.join(folder, "sample.json"), "w", encoding="utf-8") as f:
            json.dump({"columns": columns, "rows": rows, "block_files": len(parts)}, f)
        return rows
    blocks = [dask.delayed(_by_value(_block_part))(part, dtypes) for part in df.to_delayed()]
    try:
        from dask.distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        client = None
    if client is not None and PROGRESS is not None:
        PROGRESS.expect(len(blocks))
    path = os.path.join(folder, "sample.bin")

    class Counted:
        """The file, counting the rows of the blocks written."""
        def __init__(self, out):
            self.out, self.rows = out, 0

        def write(self, block):
            self.rows += struct.unpack_from("<q", block, 8)[0]
            self.out.write(block)

    with open(path + ".tmp", "wb") as f:
        out = Counted(f)
        if client is None:
            for block in blocks:
                out.write(block.compute())
        else:
            _write_texts(client, blocks, out)
    os.replace(path + ".tmp", path)
    with open(os.path.join(folder, "sample.json"), "w", encoding="utf-8") as f:
        json.dump({"columns": columns, "rows": out.rows, "blocks": True}, f)
    return out.rows


def write_sample(df, folder, rows, technique="Top", count=False, shared=False):
    """The sample the client is shown, taken from the whole result as the worker's engine takes
    it from a frame (Top: the first `rows` rows, Bottom: the last, Random: `rows` rows drawn at
    random, in the data's order; All, another word or no number: every row), as frame files
    "sample", and in whole.json whether it holds every row of the result. Top reads the first
    partitions mostly, All every one once, Bottom and Random every one twice: they need the
    partitions' lengths first. whole.json also holds the result's rows ("rows") when the sample
    counted them; Top counts them only when asked to `count` (a recipe that changes the number of
    rows), reading every partition. A sample of every row streams from the partitions (see
    _stream_sample; `shared`: the cluster's workers share the folder)."""
    import json
    key = (technique or "").strip().upper()
    wanted = None if rows is None or int(rows) < 0 or key not in ("TOP", "BOTTOM", "RANDOM") else int(rows)
    total = None
    if wanted is None:
        if isinstance(df, dd.DataFrame):
            total = _stream_sample(df, folder, shared)
            with open(os.path.join(folder, "whole.json"), "w", encoding="utf-8") as out:
                json.dump({"whole": True, "rows": total}, out)
            return
        sample = _compute_first(df)[0]
        whole = True
    elif key == "TOP":
        sample, whole, total = _top_rows(df, wanted, count)
    else:
        lengths = [int(n) for n in _compute_first(df.map_partitions(len))[0].tolist()]
        total = sum(lengths)
        whole = wanted >= total
        if whole:
            sample = df.compute()
        else:
            if key == "BOTTOM":
                positions = np.arange(total - wanted, total, dtype="int64")
            else:
                positions = np.sort(np.random.default_rng().choice(total, size=wanted, replace=False))
            picked, start = [], 0
            parts = df.to_delayed()
            for part, length in zip(parts, lengths):
                inside = positions[(positions >= start) & (positions < start + length)] - start
                if len(inside):
                    picked.append(dask.delayed(_by_value(lambda frame, at: frame.iloc[at]))(part, inside.tolist()))
                start += length
            chosen = dask.compute(*picked)
            sample = pd.concat(chosen) if chosen else df._meta
    write_frame(sample.reset_index(drop=True), folder, "sample")
    if whole:
        total = len(sample)
    with open(os.path.join(folder, "whole.json"), "w", encoding="utf-8") as out:
        json.dump({"whole": bool(whole), "rows": total}, out)
