# The program that runs in the Python process of PyRunner (pyrunner.cpp), which copies it into
# each job folder. It reads job.json from the job folder, runs the job and writes result.json:
# {"ok": true, ...} or {"ok": false, "err_class", "message", "line", "details"}. Frames travel in
# the files of zlv_frames.py, copied in beside it.
import json
import os
import re
import sys
import traceback
import linecache

from zlv_frames import read_frame, read_rows, write_frame, write_values

JOB_DIR = "."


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
        df = read_frame(JOB_DIR, "input")
        out = function(df, *job.get("arguments", []))
        if out is None and job.get("none_allowed"):
            # A test of the code page: the page then shows the data as it was.
            return {"ok": True, "none": True}
        if out is None:
            raise TypeError("%s() must return a DataFrame, it returned None" % job["method"])
        if not isinstance(out, (pd.DataFrame, pd.Series)):
            raise TypeError("%s() must return a DataFrame, it returned %s"
                            % (job["method"], type(out).__name__))
        write_frame(out, JOB_DIR, "output")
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
        values = [function(*row) for row in read_rows(JOB_DIR, "input")]
        write_values(values, JOB_DIR, "output")
        return {"ok": True}
    raise ValueError("Unknown job mode %s" % mode)


def main():
    global JOB_DIR
    JOB_DIR = sys.argv[1]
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


if __name__ == "__main__":
    main()
