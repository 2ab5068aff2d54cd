# Runs a worksheet's recipe on Dask for the Cloud Worker: python3 zlv_dask_run.py JOB_FOLDER.
# The folder holds recipe.py (the recipe as the worker exports it for the Dask engine) and
# job.json: {"action": "sample" | "export" | "frame", "technique", "rows", "output", "scheduler",
# "workers", "memory_limit"}. On failure it writes error.json {"message"} and exits with 1. A worker of the
# cluster lost during the run fails it: the answer could otherwise come from a cluster other than
# the one the user chose, or never.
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


def main():
    folder = sys.argv[1]
    try:
        with open(os.path.join(folder, "job.json"), encoding="utf-8") as f:
            job = json.load(f)
        spec = importlib.util.spec_from_file_location("zlv_recipe", os.path.join(folder, "recipe.py"))
        recipe = importlib.util.module_from_spec(spec)
        sys.modules["zlv_recipe"] = recipe
        spec.loader.exec_module(recipe)
        client = recipe.dask_client(job.get("scheduler"), job.get("workers"), job.get("memory_limit"))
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
