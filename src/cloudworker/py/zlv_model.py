"""Model builds of a Cloud Worker, run by zlv-worker in a process of their own.

    python3 zlv_model.py train <job folder>

zlv-worker starts it in the job folder (the path on the command line names the build among
processes; the builder works in the folder it starts in) with the build log open at job.json's
"log_fd". Files are written only relative to the job folder and the model's version folder that
holds it, never by path: a link planted in the home cannot lead them elsewhere.

The job folder holds job.json (the build's options) and the worksheet's rows as the worker hands
frames to Python (data.jsonl and data.json, read by zlv_frames.py as every Python step reads its
frames), so that a model trains on the very values prediction gives it. zlv-worker writes only the
rows the build trains on, drawn as run() draws them from all rows, with their places among all
rows (job.json's "training_rows"); code exported from a worksheet hands all rows, and run() draws.
Progress goes to status.json (replaced whole on every change) and the build log; the best model,
its configuration and a notebook go to the model's version folder, and the Excel model
(model.xlsx) when it is asked for.
"""
import inspect
import json
import os
import pickle
import sys
import time
import traceback

from zlv_frames import frame_dtype, read_frame

# A text feature with more values than this is told apart by its most frequent values only.
MAX_LEVELS = 100

ALGORITHMS = {
    "CLASSIFICATION": ["linear", "random_forest", "gradient_boosting"],
    "REGRESSION": ["linear", "random_forest", "gradient_boosting"],
}
ALIASES = {
    "linear": "linear", "logistic": "linear", "logistic_regression": "linear", "lr": "linear",
    "linear_regression": "linear", "ridge": "linear",
    "random_forest": "random_forest", "rf": "random_forest", "randomforest": "random_forest",
    "gradient_boosting": "gradient_boosting", "gbm": "gradient_boosting", "gb": "gradient_boosting",
    "gradientboosting": "gradient_boosting",
}


# Options a build may ask for that this builder does not carry out, with the reason told to the
# user; checked in this order.
NOT_CARRIED_OUT = [
    ("use_gpu", "this Cloud Worker has no GPU; the model was built on its processors"),
    ("log_experiments", "this Cloud Worker has no MLflow tracking service; the experiment was not logged"),
]


class Build:
    def __init__(self, job_dir):
        self.job_dir = job_dir
        self.job_fd = os.open(job_dir, os.O_RDONLY | os.O_DIRECTORY)
        self.version_fd = os.open("..", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=self.job_fd)
        with open(os.path.join(job_dir, "job.json"), encoding="utf-8") as f:
            self.job = json.load(f)
        self.conf = self.job["model_config"]
        self.status = {"percent_complete": 0, "summary": "", "state": "RUNNING", "errors": None,
                       "score": None, "score_name": "", "feature_list": [], "excel_score": None,
                       "excel_errors": None, "feature_importance": None, "fairness": None,
                       "options_applied": [], "options_not_applied": {}}
        self.log_file = open(int(self.job["log_fd"]), "a", encoding="utf-8")

    def log(self, text):
        self.log_file.write(text.rstrip("\n") + "\n")
        self.log_file.flush()

    def event(self, text, percent=None):
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        line = "%s - %s" % (stamp, text)
        self.status["summary"] = (self.status["summary"] + "\n" + line) if self.status["summary"] else line
        if percent is not None:
            self.status["percent_complete"] = int(percent)
        self.log(line)
        self.save_status()

    def save_status(self):
        replace_file(self.job_fd, "status.json", json.dumps(self.status).encode("utf-8"))

    def fail(self, message):
        self.status["errors"] = message
        self.status["state"] = "COMPLETED"
        self.event("Build failed: " + message.splitlines()[0], 100)

    def weigh_options(self):
        """Notes which of the build's options this builder carries out and, for the others,
        why not: an option asked for is never passed over in silence."""
        conf = self.conf
        applied, left_out = [], {}
        if int(conf.get("re_sample_size") or 0) > 0:
            applied.append("re_sample_size")
        if conf.get("limit_to_models"):
            applied.append("limit_to_models")
        if conf.get("build_full_fledged", True):
            applied.append("build_full_fledged")
        else:
            left_out["build_full_fledged"] = "predictions here use the full-featured model; it was built all the same"
        if conf.get("build_for_excel"):
            applied.append("build_for_excel")
        if conf.get("explain"):
            applied.append("explain")
        if sensitive_columns(conf.get("sensitive_features")):
            applied.append("sensitive_features")
        for key, reason in NOT_CARRIED_OUT:
            value = conf.get(key)
            if value and (not isinstance(value, str) or value.strip()):
                left_out[key] = reason
        self.status["options_applied"] = applied
        self.status["options_not_applied"] = left_out
        for key, reason in left_out.items():
            self.log("Option not applied: %s: %s." % (key, reason))

    def run(self):
        self.weigh_options()
        import numpy as np
        import pandas as pd
        from joblib import parallel_backend
        from sklearn.model_selection import KFold, StratifiedKFold, cross_val_score
        from zlv_steps import model_inputs

        problem = (self.conf.get("problem_type") or "").upper()
        if problem not in ALGORITHMS:
            return self.fail("The modelling type %r is neither classification nor regression." % problem)
        target = self.conf.get("target") or ""
        self.event("Reading the training data", 5)
        df = read_frame(self.job_dir, "data")
        if target not in df.columns:
            return self.fail("The target column %r is not in the data." % target)
        drawn = self.job.get("training_rows")
        if drawn:
            # The worker wrote only the rows to train on, drawn as below, with their places among
            # all rows as the labels the draw below would have left them.
            all_rows = int(drawn["all_rows"])
            if drawn.get("labels"):
                with open(os.path.join(self.job_dir, drawn["labels"]), encoding="utf-8") as f:
                    df.index = pd.Index(json.load(f), dtype="int64")
            self.target_dtype = frame_dtype(df[target])
        else:
            df = df[df[target].notna()]
            self.target_dtype = frame_dtype(df[target])
            all_rows = len(df)
            sample_size = int(self.conf.get("re_sample_size") or 0)
            if sample_size > 0 and len(df) > sample_size:
                df = df.sample(n=sample_size, random_state=42)
        if len(df) < 4:
            return self.fail("At least 4 rows with a target value are needed to build a model; the data has %d."
                             % len(df))
        features = [c for c in df.columns if c != target]
        X = df[features]
        numeric = [c for c in features if pd.api.types.is_numeric_dtype(X[c]) and not pd.api.types.is_bool_dtype(X[c])]
        categorical = [c for c in features if c not in numeric]
        # Free text with a value per row carries nothing a model can learn from.
        categorical = [c for c in categorical if X[c].nunique(dropna=True) <= max(50, len(X) // 2)]
        features = numeric + categorical
        X = model_inputs(X, {"feature_list": features, "numeric_features": numeric,
                             "categorical_features": categorical})
        capped = []
        for c in categorical:
            levels = X[c].nunique()
            if levels > MAX_LEVELS:
                capped.append(c)
                self.log("The feature %r has %d distinct values: only the %d most frequent are told apart, "
                         "the others count as one value." % (c, levels, MAX_LEVELS))
        if not features:
            return self.fail("The data has no column besides the target that a model can use.")
        y = df[target]
        if problem == "CLASSIFICATION":
            y = y.astype(str)
            if y.nunique() < 2:
                return self.fail("The target column %r holds a single class; classification needs two or more."
                                 % target)
        else:
            y = pd.to_numeric(y, errors="coerce").astype(float)
            keep = y.notna()
            X, y = X[keep], y[keep]
            if len(y) < 4:
                return self.fail("The target column %r is not numeric enough for regression." % target)
        self.status["feature_list"] = features
        if len(X) < all_rows:
            self.log("Rows: %d of the %d with a target value (a random sample of the training samples asked for), "
                     "features: %s" % (len(X), all_rows, ", ".join(features)))
        else:
            self.log("Rows: %d, features: %s" % (len(X), ", ".join(features)))
        cores = worker_cores()

        candidates = ALGORITHMS[problem]
        limit = self.conf.get("limit_to_models")
        if limit:
            chosen = []
            for name in [n.strip().lower().replace(" ", "_") for n in limit.split(",") if n.strip()]:
                if name not in ALIASES:
                    return self.fail("Unknown algorithm %r; this Cloud Worker offers %s." % (name, ", ".join(candidates)))
                if ALIASES[name] not in chosen:
                    chosen.append(ALIASES[name])
            candidates = chosen

        if problem == "CLASSIFICATION":
            counts = y.value_counts()
            folds = int(max(2, min(5, counts.min())))
            splitter = StratifiedKFold(n_splits=folds, shuffle=True, random_state=42)
            scoring, score_name, better = "accuracy", "accuracy", max
        else:
            folds = int(max(2, min(5, len(y) // 2)))
            splitter = KFold(n_splits=folds, shuffle=True, random_state=42)
            scoring, score_name, better = "neg_mean_absolute_error", "mean absolute error", min
        self.status["score_name"] = score_name
        self.event("Cross-validating %d algorithms with %d folds" % (len(candidates), folds), 10)
        results = {}
        for i, name in enumerate(candidates):
            self.event("Training %s" % name, 10 + int(75 * i / len(candidates)))
            pipeline = make_pipeline(problem, name, numeric, categorical, capped, cores)
            # A forest spreads its trees over the cores; the other algorithms their folds, on
            # threads (the trees' code runs without Python's lock), so no process outlives the build.
            folds_at_once = 1 if name == "random_forest" else min(folds, cores)
            with parallel_backend("threading", n_jobs=folds_at_once):
                scores = cross_val_score(pipeline, X[features], y, cv=splitter, scoring=scoring,
                                         n_jobs=folds_at_once)
            value = float(np.mean(scores))
            if scoring.startswith("neg_"):
                value = -value
            results[name] = value
            self.event("%s: %s %.6g" % (name, score_name, value), 10 + int(75 * (i + 1) / len(candidates)))
        best = better(results, key=results.get)
        self.event("Best algorithm: %s (%s %.6g); training it on the %d rows" % (best, score_name, results[best], len(X)),
                   88)
        model = make_pipeline(problem, best, numeric, categorical, capped, cores)
        model.fit(X[features], y)

        if self.conf.get("build_for_excel"):
            self.build_excel_model(problem, X, y, numeric, [c for c in categorical if c not in capped],
                                   splitter, scoring, target)
        if self.conf.get("explain") or sensitive_columns(self.conf.get("sensitive_features")):
            self.analyse(problem, best, df, X[features], y, numeric, categorical, capped, cores, splitter, scoring)
        replace_file(self.version_fd, "model.pkl", pickle.dumps(model))
        conf = {
            "model_name": self.conf.get("model_name"), "model_desc": self.conf.get("model_desc"),
            "target": target, "problem_type": problem,
            "feature_list": features, "numeric_features": numeric, "categorical_features": categorical,
            "model_file": "model.pkl", "algorithm": best, "score": results[best], "score_name": score_name,
            "cv_scores": results, "predicted_label_name": target + "_prediction",
            "target_dtype": self.target_dtype,
        }
        replace_file(self.version_fd, "model.conf", json.dumps(conf, indent=2).encode("utf-8"))
        write_notebook(self.version_fd, "model.ipynb", conf)
        self.status["score"] = results[best]
        self.status["state"] = "COMPLETED"
        self.event("Model saved: %s %s %.6g" % (best, score_name, results[best]), 100)


    def analyse(self, problem, best, df, X, y, numeric, categorical, capped, cores, splitter, scoring):
        """The explanation and the fairness analysis of the chosen algorithm, both on rows the
        model was not trained on: its cross-validation folds again, each fold's model predicting
        (and, for the explanation, shuffled feature by feature on) the rows held out of it."""
        explain = bool(self.conf.get("explain"))
        wanted = sensitive_columns(self.conf.get("sensitive_features"))
        columns = [c for c in wanted if c in df.columns]
        missing = [c for c in wanted if c not in df.columns]
        if missing:
            reason = "%s %s not in the data" % (", ".join(repr(c) for c in missing),
                                               "is" if len(missing) == 1 else "are")
            if not columns:
                self.status["options_applied"].remove("sensitive_features")
            self.status["options_not_applied"]["sensitive_features"] = reason
            self.log("Option not applied: sensitive_features: %s." % reason)
        if not explain and not columns:
            self.save_status()
            return
        self.event("Analysing the model on held-out rows: %s" % " and ".join(
            (["importance of its features"] if explain else []) + (["scores per group"] if columns else [])), 89)
        # A forest predicts on every core already; other models shuffle features on them.
        with threadpool(cores):
            predicted, importance = out_of_fold(
                lambda: make_pipeline(problem, best, numeric, categorical, capped, cores), X, y, splitter, scoring,
                explain, jobs=1 if best == "random_forest" else cores)
        if explain:
            self.status["feature_importance"] = importance
            self.log("Feature importance (how much the %s worsens when a feature is shuffled): %s" % (
                self.status["score_name"], ", ".join("%s %.6g" % (f["feature"], f["importance"]) for f in importance)))
        if columns:
            fairness = {"overall": group_score(problem, y, predicted), "columns": []}
            for column in columns:
                groups = group_scores(problem, y, predicted, df.loc[X.index, column])
                fairness["columns"].append({"column": column, "groups": groups})
                self.log("Scores per group of %s: %s" % (column, ", ".join(
                    "%s %s (%d rows)" % (g["group"], "-" if g["score"] is None else "%.6g" % g["score"], g["rows"])
                    for g in groups)))
            self.status["fairness"] = fairness
        self.save_status()

    def build_excel_model(self, problem, X, y, numeric, categorical, splitter, scoring, target):
        """The Excel model: the linear algorithm over the features a spreadsheet formula can
        take, written as a workbook whose formulas predict each row (see write_excel_model).
        A failure here leaves the full model as it is and says why in excel_errors."""
        import numpy as np
        from sklearn.model_selection import cross_val_score
        self.event("Building the Excel model", 90)
        try:
            # A number column without any value has no median to fill in with.
            numeric = [c for c in numeric if X[c].notna().any()]
            features = numeric + categorical
            if not features:
                raise ExcelModelError("no feature of the data fits a spreadsheet formula")
            pipeline = make_pipeline(problem, "linear", numeric, categorical)
            scores = cross_val_score(pipeline, X[features], y, cv=splitter, scoring=scoring)
            score = float(np.mean(scores))
            if scoring.startswith("neg_"):
                score = -score
            pipeline.fit(X[features], y)
            rows = int(self.conf.get("excel_rows_to_export") or 0) or 100
            rows = max(1, min(rows, 1048575))
            book = excel_workbook(pipeline, problem, X[features].sort_index().head(rows), rows, numeric,
                                  categorical, self.conf.get("predicted_label_name") or target + "_prediction")
            replace_file(self.version_fd, "model.xlsx", book)
        except ExcelModelError as error:
            self.status["excel_errors"] = "The Excel model was not built: %s." % error
            self.event(self.status["excel_errors"])
            return
        except Exception as error:  # the full model stands on its own
            self.log(traceback.format_exc())
            self.status["excel_errors"] = "The Excel model was not built: %s: %s" % (type(error).__name__, error)
            self.event(self.status["excel_errors"])
            return
        self.status["excel_score"] = score
        self.event("Excel model saved: linear %s %.6g, formulas for %d rows" % (self.status["score_name"], score, rows))


class ExcelModelError(Exception):
    """Why a model does not fit a spreadsheet."""


# Excel's limit on the length of a formula.
MAX_FORMULA_LENGTH = 8192


def excel_workbook(pipeline, problem, sample, rows, numeric, categorical, predicted_name):
    """The fitted linear pipeline as a workbook: the sheet "Model" holds the inputs of `rows` rows
    (the first ones of `sample`, the rest empty for the user to fill) and, per row, formulas that
    compute what the pipeline predicts: a missing or non-numeric number takes the training median,
    numbers are scaled as in training, a category counts when its text is exactly one the model
    learnt. Classification adds a score column per class (one for two classes). The sheet
    "Coefficients" holds each category's weights, which the formulas look up. Each formula comes
    with the value the pipeline itself computes, so the sheet shows results before any
    recalculation."""
    import numpy as np
    import pandas as pd
    prepare = pipeline.named_steps["prepare"]
    estimator = pipeline.named_steps["model"]
    weights = np.atleast_2d(np.asarray(estimator.coef_, dtype=float))
    intercepts = np.atleast_1d(np.asarray(estimator.intercept_, dtype=float))
    if problem == "CLASSIFICATION":
        classes = [str(c) for c in estimator.classes_]
        score_names = ["score " + c for c in classes] if len(classes) > 2 else ["score " + classes[1]]
    else:
        classes = []
        score_names = []
    features = numeric + categorical
    position = 0
    numeric_terms = {}
    if numeric:
        steps = prepare.named_transformers_["numeric"]
        medians = steps.named_steps["impute"].statistics_
        means = steps.named_steps["scale"].mean_
        scales = steps.named_steps["scale"].scale_
        for i, c in enumerate(numeric):
            numeric_terms[c] = (float(medians[i]), float(means[i]), float(scales[i]), weights[:, position])
            position += 1
    levels = {}
    if categorical:
        encoder = prepare.named_transformers_["categorical"]
        for i, c in enumerate(categorical):
            known = [str(v) for v in encoder.categories_[i]]
            levels[c] = (known, weights[:, position:position + len(known)])
            position += len(known)
    if position != weights.shape[1]:
        raise ExcelModelError("the model's inputs do not line up with its features")

    # The sheet's rows: the sample's values, then empty rows.
    frame = pd.DataFrame(index=range(rows), columns=features, dtype=object)
    for c in numeric:
        frame[c] = np.nan
        frame.loc[:len(sample) - 1, c] = sample[c].to_numpy(dtype=float)
        frame[c] = frame[c].astype(float)
    for c in categorical:
        frame[c] = ""
        frame.loc[:len(sample) - 1, c] = [clean_text(v) for v in sample[c]]
    scores = None
    if problem == "CLASSIFICATION":
        scores = np.atleast_2d(pipeline.decision_function(frame[features]))
        if scores.shape[0] != rows:
            scores = scores.T
    predictions = pipeline.predict(frame[features])

    model_sheet = [[("s", name) for name in features + score_names + [predicted_name]]]
    coefficient_sheet = [[("s", "feature"), ("s", "value")] + [("s", "weight " + n if n else "weight")
                                                               for n in (classes if len(classes) > 2 else [""])]]
    # Where each category's weights lie in "Coefficients": first and last row.
    spans = {}
    for c in categorical:
        first = len(coefficient_sheet) + 1
        known, w = levels[c]
        for j, level in enumerate(known):
            coefficient_sheet.append([("s", c), ("s", clean_text(level))] + [("n", float(x)) for x in w[:, j]])
        spans[c] = (first, len(coefficient_sheet))
    coefficient_sheet.append([("s", "intercept"), ("s", "")] + [("n", float(b)) for b in intercepts])
    column = {c: col_name(i) for i, c in enumerate(features)}

    def linear_formula(k, row):
        parts = [number_text(intercepts[k])]
        for c in numeric:
            median, mean, scale, w = numeric_terms[c]
            ref = "%s%d" % (column[c], row)
            parts.append("%s*(IF(ISNUMBER(%s),%s,%s)-%s)/%s" % (
                number_text(w[k]), ref, ref, number_text(median), number_text(mean), number_text(scale)))
        for c in categorical:
            first, last = spans[c]
            weight_col = col_name(2 + k)
            parts.append("SUMPRODUCT(--EXACT(Coefficients!$B$%d:$B$%d,%s%d),Coefficients!$%s$%d:$%s$%d)" % (
                first, last, column[c], row, weight_col, first, weight_col, last))
        return "+".join(parts)

    for r in range(rows):
        row = r + 2
        cells = []
        for c in numeric:
            value = frame.at[r, c]
            cells.append(("n", float(value)) if not pd.isna(value) else None)
        for c in categorical:
            cells.append(("s", frame.at[r, c]) if frame.at[r, c] != "" else None)
        if problem == "REGRESSION":
            cells.append(("f", linear_formula(0, row), float(predictions[r])))
        else:
            for k in range(len(score_names)):
                cells.append(("f", linear_formula(k, row), float(scores[r, k])))
            first_score = col_name(len(features))
            last_score = col_name(len(features) + len(score_names) - 1)
            if len(classes) == 2:
                formula = 'IF(%s%d>0,%s,%s)' % (first_score, row, string_text(classes[1]), string_text(classes[0]))
            else:
                formula = "INDEX({%s},MATCH(MAX(%s%d:%s%d),%s%d:%s%d,0))" % (
                    ",".join(string_text(c) for c in classes), first_score, row, last_score, row,
                    first_score, row, last_score, row)
            cells.append(("fs", formula, str(predictions[r])))
        for cell in cells:
            if cell and cell[0].startswith("f") and len(cell[1]) + 1 > MAX_FORMULA_LENGTH:
                raise ExcelModelError("its formula would be longer than a spreadsheet takes (%d characters)"
                                      % len(cell[1]))
        model_sheet.append(cells)
    return xlsx_bytes([("Model", model_sheet), ("Coefficients", coefficient_sheet)])


def clean_text(value):
    """A text as a sheet can hold it: characters XML cannot carry become U+FFFD."""
    import re
    return re.sub("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]", "\ufffd", str(value))


def col_name(index):
    """0 -> A, 25 -> Z, 26 -> AA."""
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(65 + rest) + name
    return name


def number_text(value):
    return "(%r)" % float(value)


def string_text(text):
    return '"%s"' % str(text).replace('"', '""')


def xlsx_bytes(sheets):
    """A workbook in the Office Open XML form, made with the standard library: `sheets` is a
    list of (name, rows); a row is a list of cells, each None, ("s", text), ("n", number), or a
    formula ("f", text, number) / ("fs", text, text) with the value it computes."""
    import io
    import zipfile
    from xml.sax.saxutils import escape

    def sheet_xml(rows):
        out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
               '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>']
        for r, cells in enumerate(rows, start=1):
            out.append('<row r="%d">' % r)
            for c, cell in enumerate(cells):
                if cell is None:
                    continue
                ref = "%s%d" % (col_name(c), r)
                kind = cell[0]
                if kind == "s":
                    out.append('<c r="%s" t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>'
                               % (ref, escape(cell[1])))
                elif kind == "n":
                    out.append('<c r="%s"><v>%r</v></c>' % (ref, cell[1]))
                elif kind == "f":
                    out.append('<c r="%s"><f>%s</f><v>%r</v></c>' % (ref, escape(cell[1]), cell[2]))
                else:
                    out.append('<c r="%s" t="str"><f>%s</f><v>%s</v></c>' % (ref, escape(cell[1]), escape(cell[2])))
            out.append("</row>")
        out.append("</sheetData></worksheet>")
        return "".join(out).encode("utf-8")

    names = [name for name, _ in sheets]
    content_types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                     '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                     '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                     '<Default Extension="xml" ContentType="application/xml"/>'
                     '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-'
                     'officedocument.spreadsheetml.sheet.main+xml"/>'
                     + "".join('<Override PartName="/xl/worksheets/sheet%d.xml" ContentType="application/'
                               'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % (i + 1)
                               for i in range(len(sheets)))
                     + "</Types>")
    root_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                 '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                 '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                 'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    workbook = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
                + "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (escape(n), i + 1, i + 1)
                          for i, n in enumerate(names))
                + '</sheets><calcPr fullCalcOnLoad="1"/></workbook>')
    workbook_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                     '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                     + "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/'
                               '2006/relationships/worksheet" Target="worksheets/sheet%d.xml"/>' % (i + 1, i + 1)
                               for i in range(len(sheets)))
                     + "</Relationships>")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels)
        for i, (_, rows) in enumerate(sheets):
            z.writestr("xl/worksheets/sheet%d.xml" % (i + 1), sheet_xml(rows))
    return buffer.getvalue()


# Each feature is shuffled this often per fold; the importance is the mean loss over them.
IMPORTANCE_REPEATS = 5
# A number column with more values than this is split into ranges of about equal rows; a text
# column's smaller groups beyond the largest ones count as one.
MAX_GROUPS = 10
GROUP_RANGES = 4
MAX_TEXT_GROUPS = 20


def sensitive_columns(text):
    """The column names of the fairness field, as the form joins them with ", "."""
    names = []
    for name in (text or "").split(","):
        name = name.strip()
        if name and name not in names:
            names.append(name)
    return names


def threadpool(cores):
    from joblib import parallel_backend
    return parallel_backend("threading", n_jobs=cores)


def out_of_fold(new_model, X, y, splitter, scoring, explain, random_state=42, repeats=IMPORTANCE_REPEATS, jobs=1):
    """Each row's prediction by the model of the fold that held it out, and with `explain` the
    permutation importance of each feature: per fold, the loss of `scoring` on the held-out rows
    when the feature's values are shuffled (`repeats` times, seeded with `random_state`),
    averaged over the folds; its spread is the standard deviation over every shuffle. A loss is
    positive whatever the measure (for an error, the error grows). `jobs` features are shuffled at
    once; every feature gets the same shuffles whatever their number."""
    import numpy as np
    import pandas as pd
    from sklearn.inspection import permutation_importance
    predicted = pd.Series(index=X.index, dtype=object)
    losses = {c: [] for c in X.columns}
    means = {c: [] for c in X.columns}
    for train, test in splitter.split(X, y):
        model = new_model()
        model.fit(X.iloc[train], y.iloc[train])
        predicted.iloc[test] = model.predict(X.iloc[test])
        if explain:
            result = permutation_importance(model, X.iloc[test], y.iloc[test], scoring=scoring, n_repeats=repeats,
                                            random_state=random_state, n_jobs=jobs)
            for i, c in enumerate(X.columns):
                losses[c].extend(float(v) for v in result.importances[i])
                means[c].append(float(result.importances_mean[i]))
    if not pd.api.types.is_object_dtype(y):
        predicted = predicted.astype(float)
    importance = []
    if explain:
        importance = [{"feature": c, "importance": float(np.mean(means[c])), "spread": float(np.std(losses[c]))}
                      for c in X.columns]
        importance.sort(key=lambda f: -f["importance"])
    return predicted, importance


def group_score(problem, truth, predicted):
    """Rows and score of some rows: accuracy for classification, mean absolute error otherwise."""
    import numpy as np
    rows = int(len(truth))
    if not rows:
        return {"rows": 0, "score": None}
    if problem == "CLASSIFICATION":
        score = float(np.mean(truth.astype(str).to_numpy() == predicted.astype(str).to_numpy()))
    else:
        score = float(np.mean(np.abs(truth.to_numpy(dtype=float) - predicted.to_numpy(dtype=float))))
    return {"rows": rows, "score": score}


def group_labels(values):
    """The group of each row of a sensitive column: its value as text; "(missing)" for none; for
    numbers of many values, ranges of about equal rows ("18 to 30"); beyond the largest text
    groups, "(other values)"."""
    import pandas as pd
    from zlv_steps import _feature_text
    present = values.notna()
    labels = pd.Series("(missing)", index=values.index, dtype=object)
    numeric = pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values)
    if numeric and values[present].nunique() > MAX_GROUPS:
        numbers = values[present].astype(float)
        ranges = pd.qcut(numbers, GROUP_RANGES, duplicates="drop")
        for _, members in numbers.groupby(ranges, observed=True):
            labels[members.index] = "%s to %s" % (number_label(members.min()), number_label(members.max()))
        return labels
    if numeric:
        labels[present] = [number_label(v) for v in values[present]]
    else:
        labels[present] = [_feature_text(v) for v in values[present]]
    counts = labels[present].value_counts()
    if len(counts) > MAX_TEXT_GROUPS:
        small = set(counts.index[MAX_TEXT_GROUPS - 1:])
        labels[present & labels.isin(small)] = "(other values)"
    return labels


def number_label(value):
    value = float(value)
    return "%d" % value if value.is_integer() and abs(value) < 1e15 else "%.6g" % value


def group_scores(problem, truth, predicted, values):
    """The score of each group of a sensitive column's rows, largest group first."""
    labels = group_labels(values)
    groups = []
    for label, members in labels.groupby(labels, sort=False):
        entry = group_score(problem, truth[members.index], predicted[members.index])
        groups.append(dict(group=str(label), **entry))
    groups.sort(key=lambda g: (-g["rows"], g["group"]))
    return groups


def replace_file(dir_fd, name, data):
    """Puts `data` in place of `name` in the open folder `dir_fd`: written to a new temporary
    file first (never through a link), then renamed over whatever holds the name."""
    temporary = name + ".tmp"
    try:
        os.unlink(temporary, dir_fd=dir_fd)
    except FileNotFoundError:
        pass
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666, dir_fd=dir_fd)
    with open(fd, "wb") as f:
        f.write(data)
    os.replace(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)


def worker_cores():
    """The cores this worker may use: those the process is allowed to run on."""
    forced = os.environ.get("ZLV_ENGINE_THREADS", "")
    if forced.isdigit() and int(forced) > 0:
        return int(forced)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def make_pipeline(problem, name, numeric, categorical, capped=(), cores=1):
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler
    from sklearn import ensemble, linear_model

    parts = []
    if numeric:
        parts.append(("numeric", Pipeline([("impute", SimpleImputer(strategy="median")),
                                           ("scale", StandardScaler())]), numeric))
    plain = [c for c in categorical if c not in capped]
    if plain:
        # Categorical columns arrive as text (see model_inputs).
        parts.append(("categorical", OneHotEncoder(handle_unknown="ignore"), plain))
    if capped:
        parts.append(("categorical_capped", OneHotEncoder(handle_unknown="infrequent_if_exist",
                                                          max_categories=MAX_LEVELS + 1), list(capped)))
    if problem == "CLASSIFICATION":
        estimator = {"linear": lambda: linear_model.LogisticRegression(max_iter=1000),
                     "random_forest": lambda: ensemble.RandomForestClassifier(n_estimators=100, random_state=42,
                                                                             n_jobs=cores),
                     "gradient_boosting": lambda: ensemble.GradientBoostingClassifier(random_state=42)}[name]()
    else:
        estimator = {"linear": lambda: linear_model.Ridge(alpha=1.0),
                     "random_forest": lambda: ensemble.RandomForestRegressor(n_estimators=100, random_state=42,
                                                                            n_jobs=cores),
                     "gradient_boosting": lambda: ensemble.GradientBoostingRegressor(random_state=42)}[name]()
    return Pipeline([("prepare", ColumnTransformer(parts)), ("model", estimator)])


def write_notebook(dir_fd, name, conf):
    from zlv_steps import _feature_text, model_inputs
    # The model's inputs are made by the very functions its build used.
    code = (
        "import json, math, pickle\nimport pandas as pd\n\n\n"
        + inspect.getsource(_feature_text) + "\n\n" + inspect.getsource(model_inputs) + "\n\n"
        "with open('model.conf', encoding='utf-8') as f:\n    conf = json.load(f)\n"
        "with open(conf['model_file'], 'rb') as f:\n    model = pickle.load(f)\n\n\n"
        "def predict(df):\n"
        "    return model.predict(model_inputs(df, conf))\n")
    notebook = {
        "cells": [
            {"cell_type": "markdown", "metadata": {}, "source": [
                "# %s\n" % conf.get("model_name"),
                "%s model of `%s` (%s); %s %.6g in cross-validation.\n" % (
                    conf["problem_type"].capitalize(), conf["target"], conf["algorithm"], conf["score_name"],
                    conf["score"])]},
            {"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
             "source": code.splitlines(keepends=True)},
        ],
        "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"}},
        "nbformat": 4, "nbformat_minor": 5,
    }
    replace_file(dir_fd, name, json.dumps(notebook, indent=1).encode("utf-8"))


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "train":
        sys.stderr.write("usage: zlv_model.py train <job folder>\n")
        return 2
    build = Build(os.curdir)
    try:
        build.run()
    except Exception as exc:  # every failure ends the build with its reason
        build.log(traceback.format_exc())
        build.fail("%s: %s" % (type(exc).__name__, exc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
