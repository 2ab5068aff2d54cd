# Runs a worksheet's recipe on Dask for the Cloud Worker: python3 zlv_dask_run.py JOB_FOLDER.
# The folder holds recipe.py (the recipe as the worker exports it for the Dask engine) and
# job.json: {"action": "sample" | "export" | "frame", "technique", "rows", "output", "scheduler",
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


class WholeValues:
    """Values of the whole data that steps computed, by the recipe up to and with the step and
    the files it read: `known` those of earlier runs, `learned` this run's. A value is kept only
    when JSON gives it back as it was, and only for steps whose data the files alone decide."""

    def __init__(self, recipe, text, known):
        import ast
        self.code = recipe.run.__code__
        self.lines = text.split("\n")
        self.known = known
        self.learned = {}
        self.files = []
        self.calls = {}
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

    def __call__(self, tag, compute):
        import hashlib
        frame = sys._getframe(1)
        while frame is not None and frame.f_code is not self.code:
            frame = frame.f_back
        # The statement of the recipe being run, and whether all up to it may be kept.
        end = None
        for first, last, kept in self.statements:
            if not kept:
                break
            if first <= (frame.f_lineno if frame else -1) <= last:
                end = last
                break
        if end is None:
            return compute()
        place = (end, tag)
        self.calls[place] = self.calls.get(place, 0) + 1
        key = hashlib.sha256(json.dumps([self.lines[self.code.co_firstlineno - 1:end], self.files, tag,
                                         self.calls[place]]).encode("utf-8")).hexdigest()
        if key in self.known:
            return self.known[key]
        value = compute()
        try:
            if _json_same(json.loads(json.dumps(value, allow_nan=False)), value):
                self.learned[key] = value
        except (TypeError, ValueError):
            pass
        return value


def main():
    folder = sys.argv[1]
    try:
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
            # From here on a lost worker fails the run.
            open(os.path.join(folder, "watching"), "w").close()
            df = recipe.run()
            action = job["action"]

            def check():
                _check_cluster(client, folder, start)

            if action == "sample":
                recipe.write_sample(df, folder, job.get("rows"), job.get("technique"))
                check()
            elif action == "export":
                recipe.write_result(df, job["output"], before_commit=check)
            elif action == "frame":
                recipe.write_frame(df.compute().reset_index(drop=True), folder, "result")
                check()
            else:
                raise ValueError("Unknown action %s" % action)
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
