# Runs a worksheet's recipe on Dask for the Cloud Worker: python3 zlv_dask_run.py JOB_FOLDER, or
# python3 zlv_dask_run.py --wait, which imports what runs need and then reads the job folder from
# its standard input: started ahead of its run, it leaves the run none of Python's start. It
# leaves "taken" in the job folder once it has the job.
# The folder holds recipe.py (the recipe as the worker exports it for the Dask engine) and
# job.json: {"action": "sample" | "export" | "frame", "technique", "rows", "count", "output", "scheduler",
# "credentials" (the folder of the credentials of the worker's own cluster), "workers",
# "memory_limit"}, and known.json when earlier runs left values of the whole data; on
# success it leaves this run's in learned.json. On failure it writes error.json {"message"} and
# exits with 1. A worker of the cluster lost during the run fails it: the answer could otherwise
# come from a cluster other than the one the user chose, or never.
import importlib.util
import json
import os
import sys
import threading
import time


def _fail(folder, message):
    with open(os.path.join(folder, "error.json.tmp"), "w", encoding="utf-8") as f:
        json.dump({"message": message}, f)
    os.replace(os.path.join(folder, "error.json.tmp"), os.path.join(folder, "error.json"))


def _workers(client):
    # Asked of the scheduler itself: the client's own list is refreshed only every few seconds,
    # and a short run could end before it shows a lost worker. (A function run on the scheduler
    # would be logged there on every look.)
    return set(client.sync(client.scheduler.identity)["workers"])


def _lost(folder, lost):
    _fail(folder, "A worker of the Dask cluster stopped during the run (%s); nothing was changed."
          % ", ".join(sorted(lost)))
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(3)


def _watch(client, folder, done, start):
    missing = set()
    while not done.wait(0.2):
        try:
            now = _workers(client)
        except Exception:
            # A slow answer of a busy scheduler says nothing of its workers.
            continue
        # Gone in two answers running: not a worker between two messages.
        lost = (start - now) & missing
        missing = start - now
        if lost:
            _lost(folder, lost)


def _check_cluster(client, folder, start):
    """Fails the run when a worker it started with is gone, asked once more before the result is
    handed over: a run may end between two looks of the watch."""
    lost = start - _workers(client)
    if lost:
        _lost(folder, lost)


class Progress:
    """Counts the partitions of the run's computations: each compute asks the cluster for the keys
    of its result, one a partition, and the client learns of each as it is computed. Writes
    progress.json {"done", "total"} in the job folder as they change, over all computes so far."""

    def __init__(self, client, folder):
        self.lock = threading.Lock()
        self.batches = []
        # Partitions a pass said it will ask for, not asked for yet: counted in the total.
        self.expected = 0
        self.path = os.path.join(folder, "progress.json")
        self.written = None
        original = client._graph_to_futures

        def tracked(*args, **kwargs):
            futures = original(*args, **kwargs)
            # Their states, not the futures: a future held here would keep its data in the cluster.
            with self.lock:
                self.batches.append([f._state for f in futures.values()])
                self.expected = max(0, self.expected - len(futures))
            return futures
        client._graph_to_futures = tracked

    def expect(self, partitions):
        """A pass about to ask for `partitions` partitions, a few at a time."""
        with self.lock:
            self.expected += partitions

    def write(self):
        with self.lock:
            batches = list(self.batches)
            expected = self.expected
        total = sum(len(b) for b in batches) + expected
        done = sum(1 for b in batches for state in b if state.status == "finished")
        if total == 0 or (done, total) == self.written:
            return
        with open(self.path + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"done": done, "total": total}, f)
        os.replace(self.path + ".tmp", self.path)
        self.written = (done, total)

    def watch(self, done):
        while not done.wait(0.25):
            try:
                self.write()
            except Exception:
                pass


# What the recipe's statements may call for their values to be kept between runs: the steps, which
# give the same data for the same files, and the expressions' helpers. A user's code, a model or a
# query may not.
_KEPT_CALLS = {"read_source", "filter_rows", "formula_column", "delete_columns", "rename_columns",
               "change_column_type", "sort_rows", "one_hot", "categorical_map", "split_column", "group_by",
               "update_values", "handle_missing", "join"}


def _json_same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(_json_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_json_same(a[k], b[k]) for k in a)
    return a == b


def _same_value(a, b):
    """Whether two values of the whole data are the same to the last bit: a float by its bits, a
    missing value of pandas never (it is then computed once more)."""
    import math
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same_value(a[k], b[k]) for k in a)
    if isinstance(a, float) or type(a).__module__ == "numpy" and hasattr(a, "dtype") and a.dtype.kind == "f":
        x, y = float(a), float(b)
        return (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1.0, x) == math.copysign(1.0, y))
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


class Guessed(Exception):
    """A value of the whole data taken from a first partition was not the whole data's: the run
    starts again with the right one."""


class WholeValues:
    """Values of the whole data that steps computed, by the recipe up to and with the step and
    the files it read: `known` those of earlier runs, `learned` this run's. A value is kept only
    when JSON gives it back as it was, and only for steps whose data the files alone decide.

    A value neither known nor computed by an earlier attempt of this run is taken from the
    recipe's first partition, and the steps go on with it; the first pass over the result
    computes all such values of the whole data with it (`settle`), so that the steps read the
    data once, not once for each. Where one of them differs, that one and those before are
    right, and the run starts again with them."""

    def __init__(self, recipe, text, known):
        import ast
        self.code = recipe.run.__code__
        self.lines = text.split("\n")
        self.known = known
        self.learned = {}
        self.files = []
        self.calls = {}
        self.decided = {}
        self.pending = []
        self._made = None
        tree = ast.parse(text)
        run = next(node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "run")
        self.statements = []
        for statement in run.body:
            names = {node.func.id for node in ast.walk(statement)
                     if isinstance(node, ast.Call) and isinstance(node.func, ast.Name)}
            kept = all(n in _KEPT_CALLS or (n.startswith(("_x_", "_xc_", "_xf_")) and n != "_x_udf") for n in names)
            self.statements.append((statement.lineno, statement.end_lineno, kept))
        original = recipe.read_source

        def read_source(path, *args, **kwargs):
            info = os.stat(path)
            self.files.append([os.path.realpath(path), info.st_size, info.st_mtime_ns, info.st_ino])
            return original(path, *args, **kwargs)
        recipe.read_source = read_source

    def begin(self):
        """Before each attempt of the recipe: the steps count their values from the first."""
        self.files = []
        self.calls = {}
        self.pending = []
        self._made = None

    def __call__(self, tag, df, lazy, finish, of_first):
        import hashlib
        import dask
        frame = sys._getframe(1)
        while frame is not None and frame.f_code is not self.code:
            frame = frame.f_back
        # The statement of the recipe being run, and whether all up to it may be kept.
        line = frame.f_lineno if frame else -1
        end, kept = -1, True
        for first, last, keep in self.statements:
            kept = kept and keep
            if first <= line <= last:
                end = last
                break
        place = (end, tag)
        self.calls[place] = self.calls.get(place, 0) + 1
        identity = (end, tag, self.calls[place])
        key = None
        if end >= 0 and kept:
            key = hashlib.sha256(json.dumps([self.lines[self.code.co_firstlineno - 1:end], self.files, tag,
                                             self.calls[place]]).encode("utf-8")).hexdigest()
            if key in self.known:
                return self.known[key]
        if identity in self.decided:
            return self.decided[identity]
        if df.npartitions == 1:
            value = finish(dask.compute(lazy(df))[0])
            self._learn(key, value)
            return value
        guess = of_first()
        self.pending.append((identity, key, lambda: lazy(df), finish, guess))
        return guess

    def collections(self):
        """What computes the values taken from a first partition. Made twice: a value that reads
        only some columns of a file asks for them as it is made, and made again, each reads all
        the columns the others asked for, so that one read of the file serves them all."""
        if self._made is None or self._made[0] != len(self.pending):
            for _ in range(2):
                made = [p[2]() for p in self.pending]
            self._made = (len(self.pending), made)
        return self._made[1]

    def _learn(self, key, value):
        if key is None:
            return
        try:
            if _json_same(json.loads(json.dumps(value, allow_nan=False)), value):
                self.learned[key] = value
        except (TypeError, ValueError):
            pass

    def settle(self, collections=(), optimize_graph=None):
        """dask.compute of `collections` together with the values taken from a first partition;
        raises Guessed when one of those differs from the whole data's. Unfused unless told: fused
        apart, the values' tasks and the collections' would each read the data they share."""
        import dask
        if not self.pending:
            return dask.compute(*collections, optimize_graph=optimize_graph is not False)
        if optimize_graph is None:
            optimize_graph = not collections
        values = self.collections()
        pending, self.pending, self._made = self.pending, [], None
        found, *results = dask.compute(values, *collections, optimize_graph=optimize_graph)
        for (identity, key, _, finish, guess), computed in zip(pending, found):
            value = finish(computed)
            self.decided[identity] = value
            self._learn(key, value)
            if not _same_value(value, guess):
                raise Guessed()
        return tuple(results)


def _wait_for_job():
    """The job folder, read from standard input once the modules every run needs are imported;
    None when the worker closed it without one."""
    for name in ("dask.dataframe", "distributed", "distributed.security", "cloudpickle"):
        importlib.import_module(name)
    line = sys.stdin.readline().strip()
    return line or None


def main():
    folder = sys.argv[1]
    if folder == "--wait":
        folder = _wait_for_job()
        if folder is None:
            return
    try:
        os.chdir(folder)
        # The worker's sign that this process has its job (one started ahead may have ended first).
        open(os.path.join(folder, "taken"), "w").close()
        with open(os.path.join(folder, "job.json"), encoding="utf-8") as f:
            job = json.load(f)
        spec = importlib.util.spec_from_file_location("zlv_recipe", os.path.join(folder, "recipe.py"))
        recipe = importlib.util.module_from_spec(spec)
        sys.modules["zlv_recipe"] = recipe
        spec.loader.exec_module(recipe)
        known = {}
        if os.path.exists(os.path.join(folder, "known.json")):
            with open(os.path.join(folder, "known.json"), encoding="utf-8") as f:
                known = json.load(f)
        with open(os.path.join(folder, "recipe.py"), encoding="utf-8") as f:
            whole = WholeValues(recipe, f.read(), known)
        recipe.WHOLE_VALUES = whole
        security = recipe.credentials_of(job["credentials"]) if job.get("credentials") else None
        client = recipe.dask_client(job.get("scheduler"), job.get("workers"), job.get("memory_limit"), security)
        done = threading.Event()
        try:
            # Workers join a cluster on their own time: wait a little for one.
            deadline = time.time() + 60
            while not client.scheduler_info()["workers"] and time.time() < deadline:
                time.sleep(0.2)
            if not client.scheduler_info()["workers"]:
                raise RuntimeError("The Dask cluster has no workers.")
            start = _workers(client)
            threading.Thread(target=_watch, args=(client, folder, done, start), daemon=True).start()
            progress = Progress(client, folder)
            recipe.PROGRESS = progress
            threading.Thread(target=progress.watch, args=(done,), daemon=True).start()
            # From here on a lost worker fails the run.
            open(os.path.join(folder, "watching"), "w").close()
            action = job["action"]
            if action not in ("sample", "export", "frame"):
                raise ValueError("Unknown action %s" % action)

            def check():
                _check_cluster(client, folder, start)

            # Each attempt after the first has one more value of the whole data right.
            while True:
                whole.begin()
                df = recipe.run()
                try:
                    if action == "sample":
                        # The worker's own cluster (its credentials given) runs on this machine, as
                        # its user: its workers write into the job's folder.
                        recipe.write_sample(df, folder, job.get("rows"), job.get("technique"), bool(job.get("count")),
                                            bool(job.get("credentials")))
                        check()
                    else:
                        # The values first: the export's pass cannot go back on what it wrote.
                        whole.settle()
                        if action == "export":
                            recipe.write_result(df, job["output"], before_commit=check)
                        else:
                            recipe.write_frame(df.compute().reset_index(drop=True), folder, "result")
                            check()
                    break
                except Guessed:
                    continue
            with open(os.path.join(folder, "learned.json.tmp"), "w", encoding="utf-8") as f:
                json.dump(whole.learned, f)
            os.replace(os.path.join(folder, "learned.json.tmp"), os.path.join(folder, "learned.json"))
        finally:
            done.set()
            recipe.close_client(client, job.get("scheduler"))
    except BaseException as exc:  # a step may raise anything
        message = str(exc).strip() or type(exc).__name__
        if type(exc).__name__ not in ("StepError", "UserError"):
            message = "%s: %s" % (type(exc).__name__, message)
        _fail(folder, message)
        sys.exit(1)


if __name__ == "__main__":
    main()
