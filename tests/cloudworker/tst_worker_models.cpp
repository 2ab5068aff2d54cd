// Models and code export on a real zlv-worker on loopback: classification and regression builds
// with their progress and log, prediction with the saved model, and generated pandas scripts that
// give the engine's result for a recipe of every local step type.
#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/serverfixtures.h"
#include "../testsupport/worker_probes.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/model_conf.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <csignal>

// Qt Test keeps the cells of a test table as QVariant and QFETCH reads them back by type, so the
// types used in addColumn<>() further down are declared to the meta-type system. The macro
// specialises a Qt template, which is why it stands at global scope and ahead of its first use;
// inside the unnamed namespace it would not compile.
Q_DECLARE_METATYPE(StepList)
Q_DECLARE_METATYPE(ModelBuildChoices)
Q_DECLARE_METATYPE(ZLVEng)

namespace {

// Paths exchanged with the worker begin with this prefix; on this machine the same file lies under
// worker.home(). The tests go from one to the other by cutting HOME.size() characters: HOME +
// "data/train.csv" becomes data/train.csv in worker.home(). Names are joined to the prefix with no
// separator between, so the constant has to end in one.
const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// Loads a worker file into a worker slot and runs steps after it.
OPResult load(const WebsClientPtr &client, const QString &relative, const StepList &steps = {})
{
    RunStepsRequest request;
    // The load step has to come first in the list: the caller's filters, formulas and predictions
    // name columns that exist only once the file has been read.
    StepList all{make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                                        std::make_shared<NodeFileConnConf>(HOME + relative))}})};
    all << steps;
    request.step_dict_list = steps_to_json(all);
    // A load starts the worksheet's recipe anew, so a second load through the same client replaces
    // the first, as the Parquet test needs when it reads the file it has just exported. The
    // prediction requests sent on their own leave this flag at its default and so run on the frame
    // already loaded.
    request.reset_steps = true;
    return api_manager_glbl().get_op_result(request, client);
}

// Two well separated classes and a target that is 3 x + 2 with a little noise.
QByteArray model_fixture()
{
    // Sixty rows, the even ones large and the odd ones small. Row 0 has x = 10 + 0 % 7 = 10, size
    // 100, blue, large and price 3 * 10 + 2 = 32; row 1 has x = 1 + 1 % 5 = 2, size 5 + 1 % 3 = 6,
    // red, small and price 6 + 2 + 0.1 = 8.1. Large x run from 10 to 16 and small ones from 1 to
    // 5, so the classes never overlap. Several tests count on the 60 rows and on the column names.
    QByteArray csv = "x,size,colour,kind,price\n";
    for (int i = 0; i < 60; ++i) {
        const bool big = i % 2 == 0;
        const double x = big ? 10 + i % 7 : 1 + i % 5;
        csv += QByteArray::number(x) + ',' + QByteArray::number(big ? 100 + i : 5 + i % 3) + ',' +
               (i % 3 ? "red" : "blue") + ',' + (big ? "large" : "small") + ',' +
               QByteArray::number(3 * x + 2 + (i % 3) * 0.1) + '\n';
    }
    return csv;
}

// Sets what a build needs and nothing more. The model's name is the target plus " prediction",
// which the export by address spells out as "models:/kind prediction/latest", so changing it here
// breaks that address. A sample size of 1000 is above the 60 rows of model_fixture(), so a build
// trains on the whole fixture unless the test sets another. An empty limit leaves limit_to_models
// unset, so that the choice of algorithms stays open.
ModelConfigPtr model_config(const QString &target, const QString &problem_type, const QString &limit = {})
{
    auto config = std::make_shared<ModelConfig>();
    config->model_name = target + QStringLiteral(" prediction");
    config->target = target;
    config->problem_type = problem_type;
    config->re_sample_size = 1000;
    if (!limit.isEmpty())
        config->limit_to_models = limit;
    return config;
}

// What build() gathered until it stopped asking: the record of the last answer, the pieces of the
// log joined in order, and one percentage for each answer. Two answers may carry the same
// percentage, so percents may repeat a value and a test can ask for no more than that it never
// falls.
struct BuildRun
{
    ModelConfigPtr record;
    QString log;
    QList<int> percents;
};

// Starts a build and polls it to its end, collecting the log by byte offset.
BuildRun build(const WebsClientPtr &client, const ModelConfigPtr &config)
{
    BuildRun run;
    // The second argument tells a start (false) from a status request (true), and the third is the
    // byte of the log to read on from. QVERIFY returns from its function without a value, so it
    // cannot be used in one that returns a BuildRun; qFatal ends the whole program instead. A test
    // that expects the worker to refuse must therefore send its request itself and not call
    // build().
    auto response = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
    if (!response->op_result.success)
        qFatal("the build did not start: %s", qPrintable(response->op_result.full_text()));
    qint64 offset = 0;
    QElapsedTimer timer;
    timer.start();
    while (true) {
        run.record = response->model_config;
        run.log += response->current_log;
        // The offset moves on only when the answer reports a byte. Taking a 0 over would make the
        // next request read the log from its start again and put those lines into run.log twice;
        // with an offset of 500 kept, the next piece begins at byte 500.
        if (response->last_reported_log_byte > 0)
            offset = response->last_reported_log_byte;
        run.percents << run.record->percent_complete;
        // A build that failed or was stopped by its time limit also ends in this state and is told
        // apart by its errors and its missing score. After 120 seconds the loop gives up and
        // returns the last record as it stands, which is why tests compare the state first.
        if (run.record->state == ModelDef::MODEL_STATE_COMPLETED || timer.elapsed() > 120000)
            return run;
        // Paces the status requests; the loop ends on the build's state.
        QTest::qWait(300);
        response = api_manager_glbl().get_response(CreateModelRequest(run.record, true, offset), client);
        if (!response->op_result.success)
            qFatal("a status check failed: %s", qPrintable(response->op_result.full_text()));
    }
}

// Rows whose price hangs on the day, a date: 10 x the day of the month, plus x.
QByteArray dated_fixture(int rows, int offset)
{
    // Three dates in turn and an x from 0 to 10. With offset 0, row 1 has day 2, x = 7 % 11 = 7
    // and price 20 + 7 + 0.1 = 27.1. With offset 5, row 0 has day 5 % 3 + 1 = 3, x = 5 and price
    // 35. Both offsets run through the same three dates, so held-out rows hold no date that
    // training has not seen. The day must stay below 10, as a single 0 is put before it.
    QByteArray csv = "day,x,price\n";
    for (int i = 0; i < rows; ++i) {
        const int day = (i + offset) % 3 + 1;
        const int x = (i * 7 + offset) % 11;
        csv += "2021-03-0" + QByteArray::number(day) + ',' + QByteArray::number(x) + ',' +
               QByteArray::number(10 * day + x + (i % 2) * 0.1) + '\n';
    }
    return csv;
}

// A label that x decides, except for half the rows of the small group "b", whose amount (2 x
// otherwise) is noisy too: a model that serves group "b" worse. The age tells nothing.
QByteArray fairness_fixture()
{
    // Eighty rows, a quarter of them in group "b". Row 1 is x = 7, group a, age 18 + 13 = 31,
    // high, amount 14. Row 8 is x = 56 % 10 = 6, which would be high, but as a "b" row with i % 8
    // == 0 its label turns to low, and its amount is 12 + (40 % 7 - 3) = 14. The amount of an "a"
    // row strays from 2 x by at most 0.1, that of a "b" row by up to 3.
    QByteArray csv = "x,group,age,label,amount\n";
    for (int i = 0; i < 80; ++i) {
        const int x = i * 7 % 10;
        const bool b = i % 4 == 0;
        bool yes = x >= 5;
        if (b && i % 8 == 0)
            yes = !yes;
        const double amount = 2 * x + (b ? i * 5 % 7 - 3 : 0.1 * (i % 3 - 1));
        csv += QByteArray::number(x) + ',' + (b ? "b" : "a") + ',' + QByteArray::number(18 + i * 13 % 50) + ',' +
               (yes ? "high" : "low") + ',' + QByteArray::number(amount) + '\n';
    }
    return csv;
}

// Every row of enough rows that cross-validating the algorithms takes far longer than a second
// (20,000 rows: some 20 s; 100,000: minutes).
ModelConfigPtr slow_config()
{
    // The target has to be a column of what slow_training_rows() writes, since the tests load
    // those rows with this configuration. No limit on the algorithms is set, because it is
    // cross-validating several of them that makes the build slow enough to be cut short.
    auto config = std::make_shared<ModelConfig>(*model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION")));
    config->re_sample_size = 0;
    return config;
}

StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

// Runs the exported script's recipe in Python and writes its frame as JSON: names, pandas types
// and every cell (missing as null, decimals as their repr, date-times as microseconds). A notebook
// runs as a kernel runs it: its code cells in order, in the notebook's folder, without __file__.
const char *const SCRIPT_FRAME_DUMP = R"(
import json, math, os, runpy, sys
import pandas as pd
if sys.argv[1].endswith(".ipynb"):
    with open(sys.argv[1], encoding="utf-8") as f:
        cells = [c for c in json.load(f)["cells"] if c["cell_type"] == "code"]
    os.chdir(os.path.dirname(sys.argv[1]))
    namespace = {"__name__": "__main__"}
    for cell in cells:
        exec(compile("".join(cell["source"]), "<cell>", "exec"), namespace)
    df = namespace["df"]
else:
    df = runpy.run_path(sys.argv[1])["run"]()
# A Dask program's frame, computed on Dask's own threads.
if hasattr(df, "compute"):
    df = df.compute()
def cell(v):
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, pd.Timestamp):
        return {"t": int((v - pd.Timestamp(0)) // pd.Timedelta(microseconds=1))}
    if hasattr(v, "item"):
        v = v.item()
    if isinstance(v, float):
        return None if math.isnan(v) else {"f": repr(v)}
    return v
rows = [[cell(v) for v in row] for row in df.astype(object).itertuples(index=False)]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump({"columns": [c if isinstance(c, str) else repr(c) for c in df.columns],
               "dtypes": [str(t) for t in df.dtypes], "rows": rows}, f)
)";

// Predicts with saved models on the rows of an exported script's recipe: argv[1] the export's
// folder, argv[2] its script, then the models' folders; prints each one's predictions as texts.
const char *const PREDICT_WITH_MODELS = R"(
import json, pickle, runpy, sys
sys.path.insert(0, sys.argv[1])
from zlv_steps import model_inputs
df = runpy.run_path(sys.argv[2])["run"]()
out = []
for folder in sys.argv[3:]:
    with open(folder + "/model.conf", encoding="utf-8") as f:
        conf = json.load(f)
    with open(folder + "/model.pkl", "rb") as f:
        model = pickle.load(f)
    out.append([repr(v.item() if hasattr(v, "item") else v) for v in model.predict(model_inputs(df, conf))])
print(json.dumps(out))
)";

// Reads an Excel model and works out every formula of its "Model" sheet the way a spreadsheet
// does, from the cells' values alone (the few functions the sheet uses, written out here); prints
// JSON: the header, each row's computed prediction, and the formulas whose computed value differs
// from the value stored with them.
const char *const EXCEL_FORMULA_CHECK = R"py(
import json, re, sys, zipfile
import xml.etree.ElementTree as ET
M = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
z = zipfile.ZipFile(sys.argv[1])
names = [s.get("name") for s in ET.fromstring(z.read("xl/workbook.xml")).iter(M + "sheet")]
sheets = {}
for i, name in enumerate(names):
    cells = {}
    for c in ET.fromstring(z.read("xl/worksheets/sheet%d.xml" % (i + 1))).iter(M + "c"):
        f, v, t = c.find(M + "f"), c.find(M + "v"), c.get("t")
        if t == "inlineStr":
            value = "".join(x.text or "" for x in c.iter(M + "t"))
        elif v is None:
            value = None
        else:
            value = v.text if t == "str" else float(v.text)
        cells[c.get("r")] = (value, f.text if f is not None else None)
    sheets[name] = cells
def split(ref):
    m = re.fullmatch(r"([A-Z]+)(\d+)", ref.replace("$", ""))
    col = 0
    for ch in m.group(1):
        col = col * 26 + ord(ch) - 64
    return col, int(m.group(2))
def name_of(col):
    out = ""
    while col:
        col, rest = divmod(col - 1, 26)
        out = chr(65 + rest) + out
    return out
def cell(sheet, ref):
    value, formula = sheets[sheet].get(ref.replace("$", ""), (None, None))
    return evaluate(sheet, formula) if formula else value
def rng(sheet, a, b):
    (c1, r1), (c2, r2) = split(a), split(b)
    return [cell(sheet, "%s%d" % (name_of(c), r)) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1)]
def IF(c, a, b): return a if c else b
def ISNUMBER(v): return isinstance(v, float)
def EXACT_N(values, v):
    text = lambda x: "" if x is None else (x if isinstance(x, str) else repr(x))
    return [1.0 if text(x) == text(v) else 0.0 for x in values]
def SUMPRODUCT(a, b): return sum(x * y for x, y in zip(a, b))
def MAX(values): return max(values)
def MATCH(v, values, kind): return values.index(v) + 1
def INDEX(values, i): return values[i - 1]
def evaluate(sheet, formula):
    strings = []
    def keep(m):
        strings.append(m.group(0)[1:-1].replace('""', '"'))
        return "S[%d]" % (len(strings) - 1)
    e = re.sub(r'"(?:[^"]|"")*"', keep, formula)
    e = e.replace("--EXACT(", "EXACT_N(").replace("{", "[").replace("}", "]")
    e = re.sub(r"(?:(\w+)!)?(\$?[A-Z]+\$?\d+):(\$?[A-Z]+\$?\d+)",
               lambda m: "rng(%r,%r,%r)" % (m.group(1) or sheet, m.group(2), m.group(3)), e)
    e = re.sub(r"(?<![\w'])(?:(\w+)!)?(\$?[A-Z]{1,3}\$?\d+)(?![\w'(])",
               lambda m: "cell(%r,%r)" % (m.group(1) or sheet, m.group(2)), e)
    return eval(e, {"S": strings, "rng": rng, "cell": cell, "IF": IF, "ISNUMBER": ISNUMBER, "EXACT_N": EXACT_N,
                    "SUMPRODUCT": SUMPRODUCT, "MAX": MAX, "MATCH": MATCH, "INDEX": INDEX})
model = sheets["Model"]
header, rows = [], 0
for ref, (value, formula) in model.items():
    col, row = split(ref)
    if row == 1:
        header.append((col, value))
    rows = max(rows, row - 1)
header = [v for _, v in sorted(header)]
last = name_of(len(header))
predictions, mismatches = [], []
for row in range(2, rows + 2):
    for col in range(1, len(header) + 1):
        ref = "%s%d" % (name_of(col), row)
        stored, formula = model.get(ref, (None, None))
        if not formula:
            continue
        value = evaluate("Model", formula)
        same = value == stored if isinstance(value, str) else abs(value - stored) <= 1e-9 * max(1.0, abs(stored))
        if not same:
            mismatches.append("%s: %r != %r" % (ref, value, stored))
    predictions.append(evaluate("Model", model["%s%d" % (last, row)][1]))
print(json.dumps({"header": header, "predictions": predictions, "mismatches": mismatches[:5]}))
)py";

// The explanation and the fairness analysis worked out again with scikit-learn alone, from the
// CSV: the same pipeline and folds the worker uses (its own code, not the worker's), each fold's
// model predicting its held-out rows and shuffling each feature there (5 times, seed 42). Prints
// JSON: per feature the mean loss over the folds and the spread over every shuffle; the rows and
// score of all rows and of each group of each sensitive column.
const char *const SKLEARN_ANALYSIS = R"py(
import json, sys
import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
path, target, problem, sensitive = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
df = pd.read_csv(path)
features = [c for c in df.columns if c != target]
numeric = [c for c in features if df[c].dtype.kind in "if"]
text = [c for c in features if c not in numeric]
X = pd.concat([df[numeric].astype(float), df[text].astype(str)], axis=1)
prepare = ColumnTransformer([("n", Pipeline([("i", SimpleImputer(strategy="median")), ("s", StandardScaler())]), numeric),
                             ("t", OneHotEncoder(handle_unknown="ignore"), text)])
if problem == "CLASSIFICATION":
    y = df[target].astype(str)
    estimator, scoring = LogisticRegression(max_iter=1000), "accuracy"
    folds = StratifiedKFold(n_splits=min(5, int(y.value_counts().min())), shuffle=True, random_state=42)
else:
    y = df[target].astype(float)
    estimator, scoring = Ridge(alpha=1.0), "neg_mean_absolute_error"
    folds = KFold(n_splits=min(5, len(y) // 2), shuffle=True, random_state=42)
predicted = [None] * len(y)
means, shuffles = {c: [] for c in X.columns}, {c: [] for c in X.columns}
for train, test in folds.split(X, y):
    model = Pipeline([("prepare", clone(prepare)), ("model", clone(estimator))]).fit(X.iloc[train], y.iloc[train])
    for i, p in zip(test, model.predict(X.iloc[test])):
        predicted[i] = p
    result = permutation_importance(model, X.iloc[test], y.iloc[test], scoring=scoring, n_repeats=5, random_state=42)
    for j, c in enumerate(X.columns):
        means[c].append(result.importances_mean[j])
        shuffles[c].extend(result.importances[j])
def score(rows):
    if problem == "CLASSIFICATION":
        return float(np.mean([y.iloc[i] == predicted[i] for i in rows]))
    return float(np.mean([abs(y.iloc[i] - predicted[i]) for i in rows]))
groups = {}
for column in sensitive:
    if column in df.columns:
        values = df[column].astype(str)
        groups[column] = {g: [len(rows), score(rows)] for g, rows in
                          ((g, [i for i in range(len(y)) if values.iloc[i] == g]) for g in values.unique())}
print(json.dumps({"importance": {c: [float(np.mean(means[c])), float(np.std(shuffles[c]))] for c in X.columns},
                  "overall": [len(y), score(range(len(y)))], "groups": groups}))
)py";

// Three classes of rows by x, with a colour that tells a little.
QByteArray banded_fixture()
{
    // Ninety rows, thirty a class: low has x from 0 to 3, mid from 10 to 13 and high from 20 to
    // 23. Row 5 has band 2 and x = 20 + 5 % 4 = 21, and as a high row with an odd number it is
    // red. A red row is thus surely high, while a blue one may be of either of the other classes
    // or high as well.
    QByteArray csv = "x,colour,band\n";
    for (int i = 0; i < 90; ++i) {
        const int band = i % 3;
        const double x = band * 10 + i % 4;
        csv += QByteArray::number(x) + ',' + (band == 2 && i % 2 ? "red" : "blue") + ',' +
               (band == 0 ? "low" : band == 1 ? "mid" : "high") + '\n';
    }
    return csv;
}

// The pandas types that stand for an engine type: the plain one, or its form with missing values.
bool same_type(const QString &engine, const QString &script)
{
    // The check runs one way: an engine type may come back as the pandas type that can hold
    // missing values, but not the other way round. The form is accepted whether or not the column
    // has missing values, so this test tells kinds of types apart and not how a script came by
    // them.
    if (engine == script)
        return true;
    if (engine == QLatin1String("bool"))
        return script == QLatin1String("boolean");
    if (engine == QLatin1String("object"))
        return script == QLatin1String("string");
    // The capital letter is what sets pandas' types with missing values apart: for the engine's
    // int64 the script may answer int64 or Int64, for float64 also Float64. The width is kept in
    // the comparison, so an int64 column that comes back as float64 or Int32 is a difference.
    if (engine.startsWith(QLatin1String("int")) || engine.startsWith(QLatin1String("uint"))
        || engine.startsWith(QLatin1String("float")))
        return script == engine.left(1).toUpper() + engine.mid(1);
    return false;
}

// The engine's frame against the script's, cell by cell and with types; empty when they agree.
QString compare_with_script(const DataFrame &expected, const QJsonObject &actual)
{
    // Names, types and the number of rows are compared before the cells, and in that order,
    // because the later steps index by them: once the names agree, dtypes[c] and row[c] belong to
    // the engine's column c. The first difference found ends the comparison with a text that says
    // where it is.
    QStringList script_columns;
    for (const QJsonValue &name : actual.value(QStringLiteral("columns")).toArray())
        script_columns << name.toString();
    if (expected.column_names() != script_columns)
        return QStringLiteral("columns %1 != %2")
            .arg(expected.column_names().join(QLatin1Char(',')), script_columns.join(QLatin1Char(',')));
    const QJsonArray dtypes = actual.value(QStringLiteral("dtypes")).toArray();
    for (int c = 0; c < expected.column_count(); ++c) {
        if (!same_type(expected.dtype_names()[c], dtypes[c].toString()))
            return QStringLiteral("column %1: engine type %2, script type %3")
                .arg(script_columns[c], expected.dtype_names()[c], dtypes[c].toString());
    }
    const QJsonArray rows = actual.value(QStringLiteral("rows")).toArray();
    if (expected.row_count() != rows.size())
        return QStringLiteral("rows %1 != %2").arg(expected.row_count()).arg(rows.size());
    for (qsizetype r = 0; r < expected.row_count(); ++r) {
        const QJsonArray row = rows[r].toArray();
        for (int c = 0; c < expected.column_count(); ++c) {
            const QJsonValue got = row[c];
            const DType type = *dtype_from_name(expected.dtype_names()[c]);
            // A missing cell becomes an invalid QVariant here, so that an empty text and a missing
            // one stay two different values down to the comparison and the message.
            const QVariant want = expected.is_null(r, c) ? QVariant() : expected.cell(r, c);
            bool same = false;
            // The dump writes None, NA, NaT and a NaN alike as JSON null, so a NaN in one of the
            // engine's decimal columns has to count as missing too. Without this the two sides
            // would disagree on a value such as 0 / 0 that both hold as not a number.
            if (!want.isValid() || (dtype_is_float(type) && std::isnan(want.toDouble()))) {
                same = got.isNull();
            } else if (got.isNull()) {
                same = false;
            } else if (dtype_is_float(type)) {
                // Sums and deviations may be added up in another order: the last bit may differ.
                const double x = want.toDouble();
                // Decimals arrive as an object with their Python repr, which reads back to the
                // same double and can also spell inf, which standard JSON has no number for.
                // Equality is tried before the distance, because inf - inf is NaN and would fail
                // the second test. The tolerance is 1e-12 up to a size of 1 and grows with the
                // value above it: for 40 it is 4e-11.
                const double y = got.toObject().value(QStringLiteral("f")).toString().toDouble();
                same = got.isObject() && (x == y || std::abs(x - y) <= 1e-12 * std::max(1.0, std::abs(x)));
            } else if (dtype_is_integer(type)) {
                same = got.isDouble() && got.toInteger() == want.toLongLong();
            } else if (type == DType::Bool) {
                same = got.isBool() && got.toBool() == want.toBool();
            } else if (type == DType::DateTime) {
                same = got.isObject() && got.toObject().value(QStringLiteral("t")).toInteger()
                                              == datetime_to_micros(want.toDateTime());
            } else {
                same = got.isString() && got.toString() == want.toString();
            }
            // The text shows <NA> for a missing engine value, so that it can be told from an empty
            // one, and the script's cell as raw JSON, which also shows its kind. The three texts
            // go through one arg() call, which fills them in together; one after the other, a
            // percent sign in a cell could be taken for the next place to fill.
            if (!same)
                return QStringLiteral("row %1, column %2: engine \"%3\", script %4")
                    .arg(r)
                    .arg(script_columns[c], want.isValid() ? expected.cell_text(r, c) : QStringLiteral("<NA>"),
                         QString::fromUtf8(QJsonDocument(QJsonArray{got}).toJson(QJsonDocument::Compact)));
        }
    }
    return {};
}

// Runs a generated script's recipe with python3 (in `environment`, else this process's) and
// reads its frame; a failure text on error.
QJsonObject script_frame(const QString &script, QString *error, const QProcessEnvironment &environment = {})
{
    // The dump program and the frame it writes live in a folder that is removed when this function
    // returns. The frame is therefore read and parsed here, and what the caller gets is the parsed
    // object and not a path.
    QTemporaryDir dir;
    const QString dump = dir.filePath(QStringLiteral("dump.py"));
    const QString out = dir.filePath(QStringLiteral("frame.json"));
    QFile file(dump);
    if (!file.open(QIODevice::WriteOnly) || file.write(SCRIPT_FRAME_DUMP) < 0)
        qFatal("cannot write the dump script");
    file.close();
    QProcess python;
    // Python's traceback goes to standard error. Merged with the output it ends up in the caller's
    // error text, which makes a failing script readable in the test's log. That is possible
    // because the frame itself travels in a file and not over standard output.
    python.setProcessChannelMode(QProcess::MergedChannels);
    // An empty environment means that none was given, and Python then inherits this process's. A
    // caller that passes one has to pass a whole one, as the bucket and database test does by
    // starting from the system's and adding its variables, or Python would lose PATH and the like.
    if (!environment.isEmpty())
        python.setProcessEnvironment(environment);
    python.start(PyRunner::python_program(), {dump, script, out});
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        *error = QString::fromUtf8(python.readAll());
        return {};
    }
    QFile result(out);
    result.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(result.readAll()).object();
}

// Values an importer guesses wrong: NA-like texts, leading zeros, digit-only texts in a text
// column, dates in two notations, and integer and boolean columns with missing values.
const QByteArray PEOPLE = "id,zip,state,title,n,ok,day,dday,city,amount,tag,note\n"
                          "1,00501,NA,1776,3,true,2021-04-01,01.04.2021,Oslo,10.5,a|b|c,null\n"
                          "2,02134,CA,Heat,,false,2021-04-02,02.04.2021,Lima,,b|c,n/a\n"
                          "3,10001,NY,1984,5,,2021-05-03,13.05.2021,,20.25,c,None\n"
                          "4,00501,NA,Alien,7,true,,,Oslo,3,,\n"
                          "5,60601,IL,1776,2,false,2020-12-31,31.12.2020,Pune,40,a|b,NaN\n"
                          "6,02134,,Heat,,true,2021-01-15,15.01.2021,Lima,-1.5,b,x\n";
// Values at the edges of the catalogue functions: letters whose case changes in one character
// but not in Python's way, a combining accent, space separators other than the blank, halves
// and near-halves, negative numbers, and a missing value in every column.
const QByteArray FUNCTION_VALUES = "t,x,n,d,b,w\n"
                                   "Stra\xc3\x9f" "e \xe1\xbe\x80 \xc4\xb0STANBUL \xce\xa3\xce\x91\xce\xa3,2.5,3,2021-04-04 10:20:30,true,\"  a  b\xc2\xa0\"\n"
                                   "h\xc3\xa9llo wORLD,-2.5,-7,2020-02-29 00:00:00,false,\"\t x \xe3\x80\x80\"\n"
                                   ",0.125,,,,\n"
                                   "e\xcc\x81x  y,1.005,0,1999-12-31 23:59:59,true,a   b\n"
                                   "abc,1234.5,12,2021-01-03 00:00:00,false,q\n"
                                   "\xc7\x86" "emal,-0.49999999999999994,1,2021-05-01 06:07:08,,\" \"\n";

// Numbers where whole numbers come near the end of 64 bits or stop being exact as decimals, and decimals
// overflow or are signed zeros.
const QByteArray EDGE_NUMBERS = "i,x,b,s\n"
                                "9223372036854775807,0.5,true,1\n"
                                "-9223372036854775807,1e308,false,-1\n"
                                "9007199254740993,-0.0,,0\n"
                                ",,true,\n"
                                "3,-2.5,false,2\n";

// Rows of a bucket's key and of a database table: a missing value in each column.
const QByteArray BUCKET_ROWS = "id,city,amount,day,ok\n1,Oslo,10.5,2021-04-01,true\n2,Lima,,2021-05-02,false\n"
                               "3,,30,,true\n4,Pune,-2.25,2020-02-29,\n";
// The second part of the bucket's folder, with its own header line. Its city is quoted as CSV
// asks, with the inner quote doubled, and reads as Qu"ito. Read after the four rows of
// BUCKET_ROWS, it makes five rows of the folder.
const QByteArray BUCKET_MORE = "id,city,amount,day,ok\n5,\"Qu\"\"ito\",7.5,2021-12-31,false\n";

// The right side of joins: a duplicate key and a missing one.
const QByteArray COUNTRIES = "city,country,note\nOslo,NO,n1\nOslo,NORWAY,n2\n,XX,n3\nLima,PE,n4\nRome,IT,n5\n";

} // namespace

// Each test stands beside a function of the same name ending in _data where it runs over a table,
// and Qt Test calls it once for a row. A row starts a Worker of its own, so files, sessions and
// models never carry over from one row to the next. The bucket and database servers are the
// exception: they are started on first use and kept, so what a row writes there must have its own
// name.
class TstWorkerModels : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each row of a test and not just once a test, so a row gets a fresh
    // transport and no connection of an earlier worker, which is gone by then.
    void init() { _transport = std::make_unique<ClientTransport>(30000); }
    // Runs after a failed or skipped row too, so the transport goes away before the next init()
    // makes another. Leaving it to that assignment would let the new one be built while the old
    // one still exists.
    void cleanup() { _transport.reset(); }

    // The bound is read in two ways: for accuracy it is the least score that passes, for the mean
    // absolute error the greatest. A new row must therefore come with a problem type that matches
    // the direction of its score.
    void builds_a_model_reports_progress_and_predicts_with_it_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("problem_type");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("score_name");
        QTest::addColumn<double>("worst_score");
        QTest::newRow("classification") << "kind" << "CLASSIFICATION" << QString() << "accuracy" << 0.9;
        QTest::newRow("regression, one algorithm") << "price" << "REGRESSION" << "linear" << "mean absolute error" << 1.0;
    }
    // Follows one model from its build to its use: build() starts it and collects record, log and
    // percentages, the files named in the record are looked up on disk, and a predict step then
    // runs with the saved configuration on the worksheet that is still loaded.
    void builds_a_model_reports_progress_and_predicts_with_it()
    {
        QFETCH(QString, target);
        QFETCH(QString, problem_type);
        QFETCH(QString, limit);
        QFETCH(QString, score_name);
        QFETCH(double, worst_score);
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const OPResult loaded = load(client, QStringLiteral("data/train.csv"));
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));

        const BuildRun run = build(client, model_config(target, problem_type, limit));
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QCOMPARE(run.record->score_name, score_name);
        QVERIFY(run.record->score);
        // Accuracy is better when higher and an error when lower, so the comparison turns round
        // with the problem type. The check macros expand to a single statement, which is what lets
        // an if and an else stand around them without braces.
        if (problem_type == QLatin1String("CLASSIFICATION"))
            QVERIFY2(*run.record->score >= worst_score, qPrintable(QString::number(*run.record->score)));
        else
            QVERIFY2(*run.record->score <= worst_score, qPrintable(QString::number(*run.record->score)));
        // Progress only grows, and ends complete.
        QCOMPARE(run.percents.last(), 100);
        // is_sorted() allows equal neighbours. That is needed, because the status is asked for
        // more often than the build moves on, and two answers in a row then carry the same
        // percentage.
        QVERIFY(std::is_sorted(run.percents.cbegin(), run.percents.cend()));
        // The log read piece by piece is the whole build log.
        const QString log_path = QDir(worker.home()).filePath(
            run.record->model_dir.mid(HOME.size()) + QStringLiteral("/experiment/build.log"));
        QFile log(log_path);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The joined pieces must equal the file in full. A piece left out between two requests, or
        // sent twice, shows up here, as would an offset counted in characters while the log is cut
        // in bytes.
        QCOMPARE(run.log, QString::fromUtf8(log.readAll()));
        QVERIFY(run.record->summary.contains(QStringLiteral("Model saved")));
        // A target among the features would let the model read the answer off its input, and the
        // scores checked above would then say nothing.
        QVERIFY(!run.record->feature_list.contains(target));
        // The record names the folder as the worker sees it, and the predict step needs that form.
        // To look at the file itself, the prefix is cut off and the rest put under the worker's
        // home.
        const QString conf_path = run.record->model_dir + QLatin1Char('/') + ModelDef::MODEL_CONF_FILE;
        QVERIFY(QFile::exists(QDir(worker.home()).filePath(conf_path.mid(HOME.size()))));

        // Prediction is a recipe step on the worker, with the saved model.
        RunStepsRequest predict;
        // No load step and no reset: the prediction is added to the recipe that the load at the
        // start of the test left on the worker, so the answer has the source's columns, the target
        // among them, beside the new one.
        predict.step_dict_list = steps_to_json(
            {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_CONF_PATH, conf_path},
                                           {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                           {StepParam::COLUMN_LIST, run.record->feature_list}})});
        const OPResult predicted = api_manager_glbl().get_op_result(predict, client);
        QVERIFY2(predicted.success, qPrintable(predicted.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && df, qPrintable(fetched.full_text()));
        const int out = df->column_index(QStringLiteral("predicted"));
        const int truth = df->column_index(target);
        QVERIFY(out >= 0 && truth >= 0);
        int right = 0;
        // The model predicts the rows it was trained on, so this is no measure of its quality. It
        // shows that the saved pipeline gets the right columns in the right places: for classes
        // the texts must be equal, for the regression the distance must stay below 1.
        for (qsizetype r = 0; r < df->row_count(); ++r) {
            if (problem_type == QLatin1String("CLASSIFICATION"))
                right += df->cell_text(r, out) == df->cell_text(r, truth);
            else
                right += std::abs(df->cell(r, out).toDouble() - df->cell(r, truth).toDouble()) < 1.0;
        }
        // Of the 60 rows at least 60 * 9 / 10 = 54 must be right. A shuffled feature order or a
        // model applied to the wrong columns would fall well below that on classes this far apart.
        QVERIFY2(right >= df->row_count() * 9 / 10, qPrintable(QString::number(right)));
    }

    // The log names the rows a build trained on, of how many, and a forest grows its trees on
    // every core the worker may use.
    void the_log_tells_the_rows_and_a_forest_uses_the_cores_data()
    {
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<QString>("rows_line");
        QTest::addColumn<QString>("trained");
        QTest::addColumn<int>("written");
        // With 20 samples the log has to name both numbers, with 1000 the cap lies above the 60
        // rows and the log gives just the one. The last column is the number of rows handed to the
        // builder, which must match what the log claims.
        QTest::newRow("20 of 60") << qint64(20) << "Rows: 20 of the 60 with a target value" << "training it on the 20 rows" << 20;
        QTest::newRow("all 60") << qint64(1000) << "Rows: 60, features" << "training it on the 60 rows" << 60;
    }
    void the_log_tells_the_rows_and_a_forest_uses_the_cores()
    {
        QFETCH(qint64, samples);
        QFETCH(QString, rows_line);
        QFETCH(QString, trained);
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        auto config = std::make_shared<ModelConfig>(
            *model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"), QStringLiteral("random_forest")));
        // The limit to random_forest is essential to the test, since its last part looks at how
        // many cores that forest uses. The sample size is the one thing that changes from row to
        // row.
        config->re_sample_size = samples;
        const BuildRun run = build(client, config);
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QVERIFY2(run.log.contains(rows_line), qPrintable(run.log));
        QVERIFY2(run.log.contains(trained), qPrintable(run.log));
        QVERIFY2(!run.log.contains(QStringLiteral("all rows")), qPrintable(run.log));
        // The builder was handed the rows it trains on, not all of them.
        QFile data(QDir(worker.home()).filePath(run.record->model_dir.mid(HOME.size()) + QStringLiteral("/.build/data.jsonl")));
        QVERIFY(data.open(QIODevice::ReadOnly));
        // The data file holds one JSON record a line, so the number of line ends is the number of
        // rows. QTEST compares it with the table's column "written" by name, which is why that
        // column has no QFETCH above.
        QTEST(int(data.readAll().count('\n')), "written");

        const QString model = QDir(worker.home()).filePath(run.record->model_dir.mid(HOME.size()) + QLatin1Char('/') +
                                                           ModelDef::MODEL_FILE);
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        // The forest is the step named "model" at the end of the saved pipeline. The count of
        // cores comes from sched_getaffinity(), which gives the cores this process may run on; the
        // number of cores in the machine would be too high where a container or a mask allows
        // fewer. The number is printed as well, so a failure shows what the model had.
        python.start(PyRunner::python_program(),
                     {QStringLiteral("-c"),
                      QStringLiteral("import os, pickle, sys\n"
                                     "model = pickle.load(open(sys.argv[1], 'rb')).named_steps['model']\n"
                                     "print(model.n_jobs == len(os.sched_getaffinity(0)), model.n_jobs)"),
                      model});
        QVERIFY(python.waitForFinished(60000));
        const QByteArray out = python.readAll();
        QVERIFY2(python.exitCode() == 0 && out.startsWith("True"), out.constData());
    }

    // A date feature: prediction on the worker and the model's notebook give what the saved
    // pipeline gives for the same held-out rows, with the dates as the text it learnt them as.
    void prediction_with_a_date_feature_matches_the_models_own_pipeline()
    {
        Worker worker;
        // The model learns from 60 rows and is asked about 12 others. The three ways compared
        // below are given the same held-out rows, so they can differ only in how they prepare the
        // columns, above all the date.
        worker.put(QStringLiteral("data/train.csv"), dated_fixture(60, 0));
        worker.put(QStringLiteral("data/held_out.csv"), dated_fixture(12, 5));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const BuildRun run = build(client, model_config(QStringLiteral("price"), QStringLiteral("REGRESSION"),
                                                        QStringLiteral("linear")));
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        // Had the builder dropped the date column, the three predictions would agree without
        // saying anything about dates.
        QVERIFY(run.record->feature_list.contains(QStringLiteral("day")));

        // The held-out rows are loaded by a client with its own number, which keeps them apart
        // from the worksheet the model was trained in.
        auto held_out = std::make_shared<WebsClient>(worker.node, QStringLiteral("2"));
        const QString conf_path = run.record->model_dir + QLatin1Char('/') + ModelDef::MODEL_CONF_FILE;
        const OPResult predicted = load(held_out, QStringLiteral("data/held_out.csv"),
                                        {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_CONF_PATH, conf_path},
                                                                       {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                                                       {StepParam::COLUMN_LIST, run.record->feature_list}})});
        QVERIFY2(predicted.success, qPrintable(predicted.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), held_out);
        QVERIFY2(fetched.success && df, qPrintable(fetched.full_text()));
        // The engine reads the day as a date-time, while the model learnt it as a text such as
        // 2021-03-02. The comparison below has a point only because the worker must turn one into
        // the other before it predicts.
        QCOMPARE(df->column(QStringLiteral("day"))->dtype_name(), QStringLiteral("datetime64[ns]"));

        // The saved pipeline, loaded in Python on its own.
        const QString version_dir = QDir(worker.home()).filePath(run.record->model_dir.mid(HOME.size()));
        // The script reads the file with every column as text, makes x a number and leaves the day
        // alone, which gives the pipeline the form it was trained on, with the columns in the
        // order of the feature list. It then runs the first code cell of the model's notebook
        // inside the version's folder and calls its predict() with real dates, as a user's frame
        // would hold them.
        const QString oracle = QStringLiteral(R"(
import json, os, pickle, sys
import pandas as pd
version_dir, rows_path, features = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(os.path.join(version_dir, "model.pkl"), "rb") as f:
    model = pickle.load(f)
rows = pd.read_csv(rows_path, dtype=str)
X = pd.DataFrame({"x": rows["x"].astype(float), "day": rows["day"]})[features]
out = {"pipeline": [float(v) for v in model.predict(X)]}
os.chdir(version_dir)
with open("model.ipynb", encoding="utf-8") as f:
    cells = json.load(f)["cells"]
namespace = {}
exec("".join([c for c in cells if c["cell_type"] == "code"][0]["source"]), namespace)
typed = pd.read_csv(rows_path, parse_dates=["day"])
out["notebook"] = [float(v) for v in namespace["predict"](typed)]
print(json.dumps(out))
)");
        QProcess python;
        // The feature list is passed as JSON in one argument, so the order and any character in a
        // name survive the trip. Output and errors stay on separate channels here, because
        // standard output is parsed as JSON and a warning among it would break that.
        python.start(PyRunner::python_program(),
                     {QStringLiteral("-c"), oracle, version_dir, worker.path(QStringLiteral("data/held_out.csv")),
                      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(run.record->feature_list)).toJson())});
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject expected = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        const QJsonArray pipeline = expected.value(QStringLiteral("pipeline")).toArray();
        const QJsonArray notebook = expected.value(QStringLiteral("notebook")).toArray();
        QCOMPARE(pipeline.size(), df->row_count());
        QCOMPARE(notebook.size(), df->row_count());
        const int out = df->column_index(QStringLiteral("predicted"));
        // Row by row, both the worker's column and the notebook's answer are held against the
        // pipeline's. A date taken for an unknown value would shift a prediction by several units,
        // far beyond the 1e-9 allowed for adding up in another order.
        for (qsizetype r = 0; r < df->row_count(); ++r) {
            const double want = pipeline[r].toDouble();
            QVERIFY2(std::abs(df->cell(r, out).toDouble() - want) < 1e-9,
                     qPrintable(QStringLiteral("row %1: worker %2, pipeline %3").arg(r).arg(df->cell_text(r, out)).arg(want)));
            QVERIFY2(std::abs(notebook[r].toDouble() - want) < 1e-9,
                     qPrintable(QStringLiteral("row %1: notebook %2, pipeline %3").arg(r).arg(notebook[r].toDouble()).arg(want)));
        }
    }

    // The time limit comes from the worker's configuration and is in the log; a build that
    // outruns it fails and says so.
    void a_build_that_outruns_its_time_limit_fails()
    {
        // The limit is given to the worker when it starts and not with the build request. One
        // second is far less than the 20,000 rows need, so the build is sure to be cut off.
        Worker worker("0123456789abcdef0123456789abcdef", {}, {QStringLiteral("--build-time-limit"), QStringLiteral("1")});
        worker.put(QStringLiteral("data/train.csv"), slow_training_rows(20000));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const BuildRun run = build(client, slow_config());
        // A build stopped by the limit is finished as far as its state goes. What tells the
        // failure is the missing score and the text in errors, so code that looks at the state
        // alone would take it for a success.
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY(!run.record->score);
        QCOMPARE(run.record->errors.value_or(QString()),
                 QStringLiteral("The build ran longer than its time limit of 1 s and was stopped."));
        QVERIFY2(run.log.contains(QStringLiteral(" - Time limit: 1 s\n")), qPrintable(run.log));
        QVERIFY2(run.log.contains(QStringLiteral(" - Build failed: The build ran longer than its time limit of 1 s "
                                                 "and was stopped.\n")),
                 qPrintable(run.log));
        // The stopped build must not leave its Python process running. The canonical path of the
        // home is looked for along with the builder's name, so that builders of other workers on
        // this machine are not counted.
        QVERIFY(processes_with({QStringLiteral("zlv_model.py"), QFileInfo(worker.home()).canonicalFilePath()}).isEmpty());
    }

    // Builders end with the worker, however it ends.
    void a_killed_worker_leaves_no_builder()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), slow_training_rows(100000));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        // The request starts the build and the test goes on without asking for its status, so that
        // the worker can be stopped in the middle. 100,000 rows keep the builder busy for minutes,
        // far beyond the waits below, so it cannot vanish by having finished.
        const auto started = api_manager_glbl().get_response(CreateModelRequest(slow_config(), false, 0), client);
        QVERIFY(started->op_result.success);
        const QStringList builder{QStringLiteral("zlv_model.py"), QFileInfo(worker.home()).canonicalFilePath()};
        // Should one outlive the test, it goes with it.
        const auto reap = qScopeGuard([&builder] {
            for (const qint64 pid : processes_with(builder))
                ::kill(pid_t(pid), SIGKILL);
        });
        // The builder has to be seen running before the worker is stopped. Otherwise the last
        // check, which waits for no builder to be there, would pass at once when none had started
        // yet.
        QTRY_VERIFY_WITH_TIMEOUT(!processes_with(builder).isEmpty(), 20000);
        worker.stop();
        // The end of the worker and the end of its builder are two events, so the test allows some
        // time between them. The guard above acts when the test leaves, failed or not, and by then
        // finds nothing to kill if this check has passed.
        QTRY_VERIFY_WITH_TIMEOUT(processes_with(builder).isEmpty(), 20000);
    }

    // A text feature of 10,000 values is cut to its most frequent values, and the log says so.
    void a_feature_of_many_values_is_capped_with_a_note()
    {
        QByteArray csv = "code,x,y\n";
        // Each of the 10,000 codes comes up twice. Row 10015 has code c15, x = 10015 % 13 = 5 and
        // y = 2 * 5 + 15 % 7 = 11; row 15 has the same code with x = 2 and y = 4 + 1 = 5. No code
        // is more frequent than another, so the cap cannot be avoided by the data itself.
        for (int i = 0; i < 20000; ++i)
            csv += "c" + QByteArray::number(i % 10000) + ',' + QByteArray::number(i % 13) + ',' +
                   QByteArray::number(2 * (i % 13) + (i % 10000) % 7) + '\n';
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), csv);
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        auto config = std::make_shared<ModelConfig>(
            *model_config(QStringLiteral("y"), QStringLiteral("REGRESSION"), QStringLiteral("linear")));
        // Zero turns the sampling off. With the 1000 rows of model_config() the builder would see
        // at most 1000 codes, and the log could not name 10000.
        config->re_sample_size = 0;
        const BuildRun run = build(client, config);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QVERIFY(run.record->feature_list.contains(QStringLiteral("code")));
        QVERIFY2(run.log.contains(QStringLiteral("The feature 'code' has 10000 distinct values: only the 100 most "
                                                 "frequent are told apart, the others count as one value.")),
                 qPrintable(run.log));
    }

    void builds_that_cannot_run_say_why_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<QString>("reason");
        // One name in the list is right and one is unknown, so the row shows that the builder does
        // not quietly go on with the part it knows. Like the single class it fails after the
        // start, in the build itself, while a column that does not exist is refused when the
        // request comes in.
        QTest::newRow("unknown algorithm") << "kind" << "linear, quantum" << true << "Unknown algorithm 'quantum'";
        QTest::newRow("single class") << "colour_one" << QString() << true << "single class";
        QTest::newRow("no such column") << "nothing" << QString() << false << "is not in the worksheet";
    }
    void builds_that_cannot_run_say_why()
    {
        QFETCH(QString, target);
        QFETCH(QString, limit);
        QFETCH(bool, starts);
        QFETCH(QString, reason);
        Worker worker;
        // Five rows are enough, as no model comes out of them. The kind has two classes, for the
        // cases that must fail on something else, and colour_one has the one value red.
        worker.put(QStringLiteral("t.csv"), "a,kind,colour_one\n1,x,red\n2,y,red\n3,x,red\n4,y,red\n5,x,red\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("t.csv")).success);
        const ModelConfigPtr config = model_config(target, QStringLiteral("CLASSIFICATION"), limit);
        // A request refused at once has no build to follow, and build() would end the program on
        // it. This case therefore looks at the answer to the start request and leaves the polling
        // to the others.
        if (!starts) {
            const auto response = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
            QVERIFY(!response->op_result.success);
            QVERIFY2(response->op_result.msg.contains(reason), qPrintable(response->op_result.msg));
            return;
        }
        const BuildRun run = build(client, config);
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY(!run.record->score);
        // The errors are checked to be there before their text is searched, because the field is
        // empty when nothing went wrong and reading it then would be undefined.
        QVERIFY2(run.record->errors && run.record->errors->contains(reason),
                 qPrintable(run.record->errors.value_or(QString())));
    }

    // The build options as the page sends them from the form: each one the worker does not carry
    // out comes back with the reason, and the model is built all the same.
    void options_it_does_not_carry_out_come_back_with_the_reason_data()
    {
        QTest::addColumn<ModelBuildChoices>("choices");
        QTest::addColumn<QStringList>("not_applied");
        QTest::addColumn<QStringList>("applied");
        // The choices keep their defaults apart from the three set here. The defaults ask for the
        // GPU and for logged experiments, as the first row shows: both come back as not applied
        // although nothing here sets them.
        ModelBuildChoices form;
        form.target = QStringLiteral("kind");
        form.training_samples = 1000;
        form.limit_models = QStringLiteral("linear");
        // The lists hold the names the build configuration uses and not those of the form: log_exp
        // is answered as log_experiments, training_samples as re_sample_size. They are compared
        // whole, so both the contents and the order count.
        QTest::newRow("the form as it opens") << form << QStringList{"log_experiments", "use_gpu"}
                                              << QStringList{"re_sample_size", "limit_to_models", "build_full_fledged"};
        ModelBuildChoices plain = form;
        plain.use_gpu = false;
        plain.log_exp = false;
        QTest::newRow("nothing the worker lacks") << plain << QStringList{}
                                                  << QStringList{"re_sample_size", "limit_to_models", "build_full_fledged"};
        ModelBuildChoices explained = plain;
        explained.explain = true;
        explained.fairness_features = QStringLiteral("colour");
        QTest::newRow("explain, fairness") << explained << QStringList{}
                                           << QStringList{"re_sample_size", "limit_to_models", "build_full_fledged",
                                                          "explain", "sensitive_features"};
        // A column that does not exist leaves just this option out. The build goes on, and with no
        // column left to analyse the option is in the first list and missing from the second.
        ModelBuildChoices unknown_column = plain;
        unknown_column.fairness_features = QStringLiteral("no such");
        QTest::newRow("fairness of a column the data lacks")
            << unknown_column << QStringList{"sensitive_features"}
            << QStringList{"re_sample_size", "limit_to_models", "build_full_fledged"};
        // The form asks for the Excel model without the full one. The worker builds the full one
        // in any case, so it is the switched-off build_full_fledged that comes back as not
        // applied.
        ModelBuildChoices excel = plain;
        excel.build_excel = true;
        excel.excel_rows = 100;
        excel.build_full = false;
        QTest::newRow("Excel model only") << excel << QStringList{"build_full_fledged"}
                                          << QStringList{"re_sample_size", "limit_to_models", "build_for_excel"};
    }
    void options_it_does_not_carry_out_come_back_with_the_reason()
    {
        QFETCH(ModelBuildChoices, choices);
        QFETCH(QStringList, not_applied);
        QFETCH(QStringList, applied);
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        // The second argument describes the user, the worker and the experiment store, and the
        // store's address holds a password. That makes the last check of this test meaningful: the
        // word can turn up in the log only if the worker wrote the address there.
        const ModelConfigPtr config = make_model_build_config(
            choices, {QStringLiteral("tester"), QStringLiteral("worker-1"), QStringLiteral("i-1"),
                      QStringLiteral("postgresql://ml:secret@db/ml"), QString()});
        const BuildRun run = build(client, config);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        // The full model is built whatever was left out, and nothing is reported as failed.
        QVERIFY(run.record->score);
        QVERIFY2(!run.record->excel_errors, qPrintable(run.record->excel_errors.value_or(QString())));
        // The Excel score is there exactly when the Excel model was asked for. Turning the
        // optional into a bool asks whether a value is present, so a score of 0 counts as present.
        QCOMPARE(bool(run.record->excel_score), choices.build_excel);
        // The options left out come with a reason each, and keys() gives their names alone. Their
        // texts are tested one by one below, where an empty reason is an error.
        QCOMPARE(run.record->options_not_applied.keys(), not_applied);
        for (const QString &reason : run.record->options_not_applied)
            QVERIFY(!reason.isEmpty());
        if (not_applied.contains(QStringLiteral("use_gpu")))
            QVERIFY(run.record->options_not_applied.value(QStringLiteral("use_gpu")).contains(QStringLiteral("no GPU")));
        QCOMPARE(run.record->options_applied, applied);
        // The record tells the client, the log tells whoever reads it later, so an option left out
        // must be named in both.
        for (const QString &option : not_applied)
            QVERIFY2(run.log.contains(QStringLiteral("Option not applied: ") + option), qPrintable(run.log));
        // The MLflow store's settings stay out of what the worker writes and answers.
        QVERIFY(!run.log.contains(QStringLiteral("secret")));
    }

    // Explain and fairness as the page asks for them: the importance of each feature on held-out
    // rows and the score of each group of the sensitive columns beside the score on all rows,
    // the very figures scikit-learn gives when run on its own over the same rows.
    void explains_the_model_and_scores_each_group_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("problem_type");
        QTest::addColumn<QString>("sensitive");
        QTest::addColumn<QStringList>("analysed");
        // The fourth column lists the sensitive columns that exist, in the order they were asked
        // for. In the first row "no such" is asked for but not expected in the analysis, which
        // must then go on with the group alone.
        QTest::newRow("classification, a column the data lacks")
            << "label" << "Classification" << "group, no such" << QStringList{"group"};
        QTest::newRow("regression, two columns") << "amount" << "Regression" << "group, label" << QStringList{"group", "label"};
    }
    void explains_the_model_and_scores_each_group()
    {
        QFETCH(QString, target);
        QFETCH(QString, problem_type);
        QFETCH(QString, sensitive);
        QFETCH(QStringList, analysed);
        const bool classification = problem_type == QLatin1String("Classification");
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), fairness_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        ModelBuildChoices choices;
        choices.target = target;
        choices.modeling_type = problem_type;
        choices.training_samples = 1000;
        // The analysis script uses logistic regression and ridge regression, which is what the
        // worker trains under the name linear. Another algorithm here, or a choice of several,
        // would make the comparison one of two different models.
        choices.limit_models = QStringLiteral("linear");
        // The names are sent as the user types them, parted by a comma and a blank, so the worker
        // has to trim them. The script further down gets the list without blanks, as it splits at
        // the comma alone.
        choices.fairness_features = sensitive;
        choices.explain = true;
        choices.use_gpu = false;
        choices.log_exp = false;
        const BuildRun run = build(client, make_model_build_config(choices, {}));
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QVERIFY(run.record->score);
        QVERIFY(run.record->options_applied.contains(QStringLiteral("explain")));
        QVERIFY(run.record->options_applied.contains(QStringLiteral("sensitive_features")));
        QVERIFY(!run.record->options_not_applied.contains(QStringLiteral("explain")));
        const QString left_out = run.record->options_not_applied.value(QStringLiteral("sensitive_features"));
        // Both sides are true or both false: the reason names the unknown column when it was asked
        // for, and no reason names it when it was not. In the regression row the map has no entry,
        // and the empty text contains nothing.
        QCOMPARE(left_out.contains(QStringLiteral("'no such'")), sensitive.contains(QStringLiteral("no such")));
        QVERIFY2(run.log.contains(QStringLiteral("Feature importance")), qPrintable(run.log));

        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("train.csv"));
        const QString script = dir.filePath(QStringLiteral("analysis.py"));
        QFile data(csv);
        QVERIFY(data.open(QIODevice::WriteOnly) && data.write(fairness_fixture()) > 0);
        data.close();
        QFile code(script);
        QVERIFY(code.open(QIODevice::WriteOnly) && code.write(SKLEARN_ANALYSIS) > 0);
        code.close();
        QProcess python;
        // The form spells the problem type with one capital and the script compares it in
        // capitals, hence toUpper(). The script reads its own copy of the fixture, written to a
        // folder of this test, so nothing of the worker's data takes part in the second
        // calculation.
        python.start(PyRunner::python_program(),
                     {script, csv, target, problem_type.toUpper(), analysed.join(QLatin1Char(','))});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject oracle = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        // The allowance is relative for values above 1 and fixed at 1e-9 below. Importances near
        // 0, such as that of the age, would have no room at all in a purely relative comparison.
        const auto close = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };

        // Every feature of the model, most important first, with the oracle's loss and spread.
        const QList<FeatureImportance> &features = run.record->feature_importance;
        const QJsonObject importance = oracle.value(QStringLiteral("importance")).toObject();
        // The numbers are equal first, then each feature is looked up by name. A name that the
        // script does not know gives an empty array, which the size check turns into a failure
        // that names the feature.
        QCOMPARE(features.size(), importance.size());
        for (int i = 0; i < features.size(); ++i) {
            const QJsonArray want = importance.value(features[i].feature).toArray();
            QVERIFY2(want.size() == 2, qPrintable(features[i].feature));
            QVERIFY2(close(features[i].importance, want[0].toDouble()) && close(features[i].spread, want[1].toDouble()),
                     qPrintable(QStringLiteral("%1: %2 ± %3, scikit-learn %4 ± %5")
                                    .arg(features[i].feature)
                                    .arg(features[i].importance)
                                    .arg(features[i].spread)
                                    .arg(want[0].toDouble())
                                    .arg(want[1].toDouble())));
            // The page shows the features as they come, so the order is part of the result. Equal
            // importances may stand in either order.
            if (i > 0)
                QVERIFY(features[i - 1].importance >= features[i].importance);
        }
        // x decides both targets.
        QCOMPARE(features.first().feature, QStringLiteral("x"));
        // The importance is what the score loses when the feature is shuffled, so its scale is
        // that of the score: a tenth of the accuracy for the classes, one unit of the mean
        // absolute error for the amount.
        QVERIFY(features.first().importance > (classification ? 0.1 : 1.0));

        QVERIFY(run.record->fairness);
        const FairnessAnalysis &fairness = *run.record->fairness;
        const QJsonArray overall = oracle.value(QStringLiteral("overall")).toArray();
        QCOMPARE(fairness.overall.rows, overall[0].toInteger());
        QVERIFY(fairness.overall.score && close(*fairness.overall.score, overall[1].toDouble()));
        QStringList columns;
        for (const FairnessColumn &column : fairness.columns) {
            columns << column.column;
            const QJsonObject want = oracle.value(QStringLiteral("groups")).toObject().value(column.column).toObject();
            // Equal numbers of groups, together with the lookup of each one by name below, mean
            // that no group is missing and none was made up.
            QCOMPARE(column.groups.size(), want.size());
            qint64 rows = 0;
            for (const GroupScore &group : column.groups) {
                const QJsonArray expected = want.value(group.group).toArray();
                QVERIFY2(expected.size() == 2, qPrintable(column.column + QStringLiteral(": ") + group.group));
                QCOMPARE(group.rows, expected[0].toInteger());
                QVERIFY2(group.score && close(*group.score, expected[1].toDouble()),
                         qPrintable(QStringLiteral("%1 %2: %3, scikit-learn %4")
                                        .arg(column.column, group.group)
                                        .arg(group.score.value_or(-1))
                                        .arg(expected[1].toDouble())));
                rows += group.rows;
            }
            // The groups of one column share out the 80 rows: their counts must add up to the
            // whole. A row counted in two groups or lost from all of them would show here.
            QCOMPARE(rows, fairness.overall.rows);
        }
        QCOMPARE(columns, analysed);
        // The model serves the small group "b" worse than all rows.
        const GroupScore &b = fairness.columns.first().groups.last();
        QCOMPARE(b.group, QStringLiteral("b"));
        // Worse means a lower accuracy for the classes but a higher error for the amount, so the
        // comparison turns round. The groups come in the order of their names, which makes "b" the
        // last one. Its labels are turned in 10 of its 20 rows, so no model that learnt from x can
        // serve it well.
        QVERIFY(classification ? *b.score < *fairness.overall.score : *b.score > *fairness.overall.score);
    }

    // The Excel model: a workbook whose formulas, worked out as a spreadsheet does, give the
    // value the worker computed with them and predict the rows as the model does, for the rows
    // asked for (empty ones after the data).
    void builds_an_excel_model_whose_formulas_predict_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("problem_type");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("header");
        // Two classes need one column of scores, since one decides for both, while three classes
        // have a column each. Numbers come before texts in the header, so price stands ahead of
        // colour although the file has it last. 100 rows are asked for and the data has 60, so 40
        // rows stay empty.
        QTest::newRow("two classes") << model_fixture() << "kind" << "Classification" << 100
                                     << QStringList{"x", "size", "price", "colour", "score small", "kind_prediction"};
        QTest::newRow("three classes, fewer rows than the data")
            << banded_fixture() << "band" << "Classification" << 20
            << QStringList{"x", "colour", "score high", "score low", "score mid", "band_prediction"};
        QTest::newRow("regression") << model_fixture() << "price" << "Regression" << 60
                                    << QStringList{"x", "size", "colour", "kind", "price_prediction"};
    }
    void builds_an_excel_model_whose_formulas_predict()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, target);
        QFETCH(QString, problem_type);
        QFETCH(int, rows);
        QFETCH(QStringList, header);
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), csv);
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        ModelBuildChoices choices;
        choices.target = target;
        choices.modeling_type = problem_type;
        choices.training_samples = 1000;
        // The Excel model is built beside the full one, whose algorithm is set here to a forest.
        // The limit keeps the test short; what is checked afterwards is the workbook.
        choices.limit_models = QStringLiteral("random_forest");
        choices.build_excel = true;
        choices.excel_rows = rows;
        choices.use_gpu = false;
        choices.log_exp = false;
        const BuildRun run = build(client, make_model_build_config(choices, {}));
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QVERIFY2(!run.record->excel_errors, qPrintable(run.record->excel_errors.value_or(QString())));
        QVERIFY(run.record->score);
        QVERIFY(run.record->excel_score);
        QVERIFY(run.record->options_applied.contains(QStringLiteral("build_for_excel")));
        QVERIFY(!run.record->options_not_applied.contains(QStringLiteral("build_for_excel")));
        // Where the page downloads it from.
        const QString xlsx = QDir(worker.home()).filePath(run.record->model_dir.mid(HOME.size()) + QLatin1Char('/') +
                                                          ModelDef::XL_MODEL_FILE_NAME);
        QVERIFY(QFileInfo::exists(xlsx));

        QTemporaryDir dir;
        const QString check = dir.filePath(QStringLiteral("check.py"));
        QFile file(check);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(EXCEL_FORMULA_CHECK) > 0);
        file.close();
        QProcess python;
        // The script works out the formulas from the cells and compares each with the value stored
        // beside it. A spreadsheet program would do the same on opening the file, but none is
        // needed on the machine that runs the test.
        python.start(PyRunner::python_program(), {check, xlsx});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject result = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        // The script lists up to five cells whose own calculation differs from the stored value,
        // with both numbers. Comparing with an empty list, and not its size with 0, puts these
        // cells into the failure's text.
        QCOMPARE(result.value(QStringLiteral("mismatches")).toArray(), QJsonArray());
        QStringList got_header;
        for (const QJsonValue &name : result.value(QStringLiteral("header")).toArray())
            got_header << name.toString();
        QCOMPARE(got_header, header);
        const QJsonArray predictions = result.value(QStringLiteral("predictions")).toArray();
        // The sheet must have a prediction in each row asked for, the empty ones after the data
        // included, since a user types new rows there.
        QCOMPARE(predictions.size(), rows);
        // The sheet's rows are the data's first rows: its predictions are mostly right.
        const QList<QByteArray> lines = csv.trimmed().split('\n');
        // The column's place is looked up in the file's header, because the sheet orders its
        // columns differently. For the two fixtures split() at the comma is enough, as none of
        // their values is quoted.
        const int column = int(lines[0].split(',').indexOf(target.toUtf8()));
        // Truth is known for the data's own rows alone: min(100, 60) = 60 in the first case,
        // min(20, 90) = 20 in the second. Trimming the text before the split took away the last
        // line end, which would otherwise count as one more row.
        const int data_rows = int(std::min<qsizetype>(rows, lines.size() - 1));
        int right = 0;
        double error = 0;
        for (int r = 0; r < data_rows; ++r) {
            const QByteArray truth = lines[r + 1].split(',')[column];
            if (problem_type == QLatin1String("Classification"))
                right += predictions[r].toString() == QString::fromUtf8(truth);
            else
                error += std::abs(predictions[r].toDouble() - truth.toDouble());
        }
        // At least 48 of 60 or 16 of 20 classes have to be right, and the price may be off by less
        // than 2 on average. That is looser than for the full model; the exact agreement with the
        // workbook was tested by the mismatches above.
        if (problem_type == QLatin1String("Classification"))
            QVERIFY2(right >= data_rows * 8 / 10, qPrintable(QStringLiteral("%1 of %2").arg(right).arg(data_rows)));
        else
            QVERIFY2(error / data_rows < 2.0, qPrintable(QString::number(error / data_rows)));
    }

    // The services around MLflow: the user interface only where its program is installed, run
    // addresses never.
    void model_services_say_what_is_missing()
    {
        Worker worker;
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const auto answer = api_manager_glbl().get_response(GetModelServicesRequest(), client);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        // What is expected hangs on the machine: the test looks for the program the same way on
        // its own search path, and the worker runs beside it. Where mlflow is installed, the
        // answer must be empty.
        if (QStandardPaths::findExecutable(QStringLiteral("mlflow")).isEmpty())
            QCOMPARE(answer->tracking_ui_unavailable, QStringLiteral("The service mlflow is not installed on this Cloud Worker."));
        else
            QCOMPARE(answer->tracking_ui_unavailable, QString());
        QVERIFY(answer->run_addresses_unavailable.contains(QStringLiteral("runs:/")));
        // The builder logs no experiments (see the build options above).
        QVERIFY(answer->experiment_logging_unavailable.contains(QStringLiteral("not logged")));
        // The announcement is held against what happens: an address of a run is really tried, and
        // the refusal must use the same words as the answer that said in advance it would not
        // work.
        GetModelMetaRequest by_run;
        by_run.model_uri = QStringLiteral("runs:/abc/model");
        const auto refused = api_manager_glbl().get_response(by_run, client);
        QVERIFY(!refused->op_result.success);
        QCOMPARE(refused->op_result.msg, answer->run_addresses_unavailable);
    }

    // The worker's registry end to end: two builds of one model and one of another, registered,
    // found by a part of the name with their version numbers and times, described with their
    // signature and worksheet, and predicted with by address.
    void registered_models_are_found_described_and_predicted_with()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        auto config = std::make_shared<ModelConfig>(*model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"),
                                                                  QStringLiteral("linear")));
        config->model_name = QStringLiteral("Kind by size");
        config->model_desc = QStringLiteral("Large or small");
        // Both builds use one configuration and so one model name, which makes them versions 1 and
        // 2 of it. The third has another target and name, so a search has something to leave out.
        const BuildRun first = build(client, config);
        const BuildRun second = build(client, config);
        const BuildRun other = build(client, model_config(QStringLiteral("price"), QStringLiteral("REGRESSION"),
                                                          QStringLiteral("linear")));
        QVERIFY(first.record->score && second.record->score && other.record->score);
        // Taken before the request, in milliseconds like the time in the registry, so the entry
        // can be no older. It also rules out an entry written when the model was built.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const OPResult registered = api_manager_glbl().get_op_result(RegisterModelRequest(first.record->model_dir), client);
        QVERIFY2(registered.success, qPrintable(registered.full_text()));
        // What the registry recorded, read as a file.
        QFile registry(QDir(worker.home()).filePath(QStringLiteral("models/registry.json")));
        QVERIFY(registry.open(QIODevice::ReadOnly));
        // The entries lie under the model's name and then the version's name, not its number. A
        // missing level gives an empty object and no error, so a wrong path shows up as version 0
        // in the comparison that follows.
        const QJsonObject entry = QJsonDocument::fromJson(registry.readAll())
                                      .object()
                                      .value(QStringLiteral("models"))
                                      .toObject()
                                      .value(QStringLiteral("Kind by size"))
                                      .toObject()
                                      .value(first.record->version_name)
                                      .toObject();
        QCOMPARE(entry.value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(entry.value(QStringLiteral("stage")).toString(), QStringLiteral("None"));
        QVERIFY(entry.value(QStringLiteral("registered_at")).toInteger() >= before);
        // A folder of the worker that holds no model cannot be registered, even though it exists.
        QVERIFY(!api_manager_glbl().get_op_result(RegisterModelRequest(HOME + QStringLiteral("data")), client).success);

        SearchModelsRequest search;
        // The text is a part of the name in other capitals, so the search has to look inside the
        // name and ignore the case. It travels in Base64. The store address set beside it does not
        // change what is found: the answer comes from the worker's own models.
        search.filter_string_b64 = QString::fromLatin1(QByteArray("kind BY").toBase64());
        search.mlflow_tracking_uri = QStringLiteral("postgresql://ml:secret@db/ml");
        const auto found = api_manager_glbl().get_response(search, client);
        QVERIFY2(found->op_result.success, qPrintable(found->op_result.full_text()));
        QVERIFY(found->model_search_results);
        QCOMPARE(found->model_search_results->results.size(), 1);
        const ModelSearchResult hit = found->model_search_results->results.first();
        QCOMPARE(hit.model_name, QStringLiteral("Kind by size"));
        // The newest version counts although the first one is the one registered, so a search
        // covers what was built and not just what was registered.
        QCOMPARE(hit.latest_v, 2);
        // The time is in milliseconds since the epoch; a count of seconds would lie far below this
        // bound. No version was given a stage, which is why neither a production nor a staging
        // version is reported.
        QVERIFY(hit.latest_v_timestamp && *hit.latest_v_timestamp > 1420070400000);
        QVERIFY(!hit.latest_prod_v && !hit.latest_staging_v);
        // Without a filter both models are found, and the greatest number of results then cuts the
        // list to one. The request object is used again, so each change stays in force for the
        // calls after it.
        search.filter_string_b64.reset();
        search.max_results = 1;
        QCOMPARE(api_manager_glbl().get_response(search, client)->model_search_results->results.size(), 1);
        search.max_results = 100;
        QCOMPARE(api_manager_glbl().get_response(search, client)->model_search_results->results.size(), 2);

        GetModelMetaRequest meta;
        meta.model_uri = QStringLiteral("models:/Kind by size/1");
        const auto described = api_manager_glbl().get_response(meta, client);
        QVERIFY2(described->op_result.success, qPrintable(described->op_result.full_text()));
        const ModelConfig described_config =
            ModelConfig::from_json(QJsonDocument::fromJson(described->model_config_json.value_or(QString()).toUtf8()).object());
        QCOMPARE(described_config.model_name, QStringLiteral("Kind by size"));
        QCOMPARE(described_config.model_desc, QStringLiteral("Large or small"));
        QCOMPARE(described_config.version_name, first.record->version_name);
        // The signature is JSON inside JSON: the outer object holds the inputs as a text, which
        // has to be parsed again to get the list. A missing signature gives an empty list, which
        // the comparison with the feature list then refuses.
        const QJsonArray inputs = QJsonDocument::fromJson(QJsonDocument::fromJson(described_config.model_signature_json
                                                                                      .value_or(QString())
                                                                                      .toUtf8())
                                                              .object()
                                                              .value(QStringLiteral("inputs"))
                                                              .toString()
                                                              .toUtf8())
                                      .array();
        QStringList names;
        for (const QJsonValue &input : inputs)
            names << input.toObject().value(QStringLiteral("name")).toString();
        QCOMPARE(names, first.record->feature_list);
        // The worksheet of the build: a worksheet file with the recipe's source and rows.
        QTemporaryDir dir;
        const QString prepared = dir.filePath(QStringLiteral("prepare.zlv"));
        QFile file(prepared);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The worksheet comes as Base64 text, because the answer is JSON and cannot carry raw
        // bytes. The file is closed before it is read back, so that the last bytes have left the
        // buffer.
        file.write(QByteArray::fromBase64(described->prepare_ws_b64.value_or(QString()).toLatin1()));
        file.close();
        const WorksheetFile opened = read_worksheet_file(prepared);
        QVERIFY(opened.has_data);
        // The worksheet holds the rows of the build, all 60, so it can be opened with no worker at
        // hand.
        QCOMPARE(opened.ws->df.get()->row_count(), 60);

        // Gives the worker's message, or an empty text when the address is accepted. An expected
        // refusal is therefore "not empty" and an expected success "empty", as in the last line of
        // this block. The request is shared and only its address changes.
        const auto refuse = [&](const QString &uri) {
            meta.model_uri = uri;
            const auto answer = api_manager_glbl().get_response(meta, client);
            return answer->op_result.success ? QString() : answer->op_result.msg;
        };
        QVERIFY(refuse(QStringLiteral("runs:/abc/model")).contains(QStringLiteral("not available on this Cloud Worker")));
        // Two versions exist, so 3 is one too many. No version was given a stage, so "production"
        // names none, and a model that nobody built has no latest version either.
        QVERIFY(!refuse(QStringLiteral("models:/Kind by size/3")).isEmpty());
        QVERIFY(!refuse(QStringLiteral("models:/Kind by size/production")).isEmpty());
        QVERIFY(!refuse(QStringLiteral("models:/Nobody/latest")).isEmpty());
        QVERIFY(refuse(QStringLiteral("models:/Kind by size/latest")).isEmpty());

        // Prediction by address: the latest version answers for "latest".
        RunStepsRequest predict;
        // The step names the model by its address where the other tests give the path of its
        // configuration file. Since "latest" stands for the second build here, the column list is
        // taken from that build's record.
        predict.step_dict_list = steps_to_json(
            {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_MLFLOW_MODEL_URI, QStringLiteral("models:/Kind by size/latest")},
                                           {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                           {StepParam::COLUMN_LIST, second.record->feature_list}})});
        const OPResult predicted = api_manager_glbl().get_op_result(predict, client);
        QVERIFY2(predicted.success, qPrintable(predicted.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && df, qPrintable(fetched.full_text()));
        const int out = df->column_index(QStringLiteral("predicted"));
        const int truth = df->column_index(QStringLiteral("kind"));
        QVERIFY(out >= 0 && truth >= 0);
        int right = 0;
        for (qsizetype r = 0; r < df->row_count(); ++r)
            right += df->cell_text(r, out) == df->cell_text(r, truth);
        QVERIFY2(right >= df->row_count() * 9 / 10, qPrintable(QString::number(right)));
    }

    // A prediction with a model of this computer uploads it beside the worker's models, as the
    // client does (models/uploaded/<uuid>/): the copy is no version, and the built versions keep
    // their numbers and addresses.
    void a_model_of_this_computer_leaves_the_version_numbers_alone()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        auto config = std::make_shared<ModelConfig>(*model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"),
                                                                  QStringLiteral("linear")));
        config->model_name = QStringLiteral("Kind by size");
        const BuildRun first = build(client, config);
        const BuildRun second = build(client, config);
        QVERIFY(first.record->score && second.record->score);

        // The first version, as a user keeps it on this computer, goes back up for a prediction.
        QTemporaryDir here;
        const QString built = QDir(worker.home()).filePath(first.record->model_dir.mid(HOME.size()));
        // The configuration and the pickled model are the two files a prediction needs. The
        // build's log and notebook stay behind, so the copy looks as it would coming from another
        // machine.
        for (const QString &name : {ModelDef::MODEL_CONF_FILE, ModelDef::MODEL_FILE})
            QVERIFY(QFile::copy(QDir(built).filePath(name), here.filePath(name)));
        // The folder's name is a new UUID, so two uploads of one model never meet. The path ends
        // in a slash, because the file names are put straight after it.
        const QString copy = HOME + QStringLiteral("models/uploaded/") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                             QLatin1Char('/');
        FileTransferManager transfer(api_manager_glbl());
        for (const QString &name : {ModelDef::MODEL_FILE, ModelDef::MODEL_CONF_FILE}) {
            const OPResult sent = transfer.upload(client, here.filePath(name), copy + name);
            QVERIFY2(sent.success, qPrintable(sent.full_text()));
        }
        RunStepsRequest predict;
        predict.step_dict_list = steps_to_json(
            {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_CONF_PATH, copy + ModelDef::MODEL_CONF_FILE},
                                           {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                           {StepParam::COLUMN_LIST, first.record->feature_list}})});
        const OPResult predicted = api_manager_glbl().get_op_result(predict, client);
        QVERIFY2(predicted.success, qPrintable(predicted.full_text()));

        SearchModelsRequest search;
        const auto found = api_manager_glbl().get_response(search, client);
        QVERIFY2(found->op_result.success, qPrintable(found->op_result.full_text()));
        QVERIFY(found->model_search_results);
        // The copy has the same configuration as version 1 and so the same model name. If the
        // worker counted it, the search would give a latest version of 3 or a second entry.
        QCOMPARE(found->model_search_results->results.size(), 1);
        QCOMPARE(found->model_search_results->results.first().latest_v, 2);
        // Asks for a model by its address and gives the name of the version that answers, or an
        // empty text if the address is refused. With the names from the build records this shows
        // which folder a number leads to, which the number alone would not.
        const auto version_of = [&](const QString &uri) {
            GetModelMetaRequest meta;
            meta.model_uri = uri;
            const auto answer = api_manager_glbl().get_response(meta, client);
            if (!answer->op_result.success)
                return QString();
            return ModelConfig::from_json(QJsonDocument::fromJson(answer->model_config_json.value_or(QString()).toUtf8()).object())
                .version_name;
        };
        QCOMPARE(version_of(QStringLiteral("models:/Kind by size/1")), first.record->version_name);
        QCOMPARE(version_of(QStringLiteral("models:/Kind by size/2")), second.record->version_name);
        QCOMPARE(version_of(QStringLiteral("models:/Kind by size/latest")), second.record->version_name);
        // A third version would be the uploaded copy, so the refusal of this address belongs to
        // the point of the test.
        QCOMPARE(version_of(QStringLiteral("models:/Kind by size/3")), QString());
        const OPResult registered = api_manager_glbl().get_op_result(RegisterModelRequest(second.record->model_dir), client);
        // Version numbers are worked out again when a model is registered. The second build has to
        // come out as version 2 there too, and the copy has no number to be registered under.
        QVERIFY2(registered.msg.contains(QStringLiteral("version 2")), qPrintable(registered.full_text()));
        QVERIFY(!api_manager_glbl().get_op_result(RegisterModelRequest(copy), client).success);
    }

    // While one build runs, a second start for the same client is refused at once; it does not
    // wait in a queue. An abort is then sent, and the state is asked for until the build has
    // ended, with an error and without a score.
    void a_second_build_waits_for_the_first_and_abort_stops_it()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const ModelConfigPtr config = model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"));
        const auto first = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
        QVERIFY(first->op_result.success);
        const auto second = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
        QVERIFY(!second->op_result.success);
        QVERIFY(second->op_result.msg.contains(QStringLiteral("already running")));
        // An abort is a status request with one more flag, so its second argument is true; with
        // false it would ask for a start. It carries the record from the first answer, which names
        // the build that runs.
        CreateModelRequest abort(first->model_config, true, 0);
        abort.abort = true;
        QVERIFY(api_manager_glbl().get_response(abort, client)->op_result.success);
        ModelConfigPtr record;
        // The answer to the abort says that it was taken and not that the builder has stopped, so
        // the end is waited for. The lambda keeps the last record for the checks that follow and
        // allows for an answer without one.
        QVERIFY(QTest::qWaitFor(
            [&] {
                record = api_manager_glbl().get_response(CreateModelRequest(config, true, 0), client)->model_config;
                return record && record->state == ModelDef::MODEL_STATE_COMPLETED;
            },
            20000));
        // The abort must have come before the build was done. A score here would mean that the
        // build ended by itself and the abort did nothing.
        QVERIFY(!record->score);
        QVERIFY(record->errors);
    }

    // Each row is a recipe that export_and_compare() runs on the PEOPLE rows: once in the engine,
    // once as the generated script and once as the notebook. A step type is covered by adding a
    // row, with no expected values to write down, since the engine's frame is the expectation.
    void generated_pandas_code_gives_the_engines_result_data()
    {
        QTest::addColumn<StepList>("steps");
        const auto list = [](const QStringList &items) { return QVariant(items); };
        const auto formula = [](const QString &name, const QString &expression) {
            return step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, name}, {StepParam::FORMULA_EXPRESSION, expression}});
        };
        // With no step after the load, this row tests the reading alone. When it fails, the other
        // rows very likely fail as well and say little about their own steps.
        QTest::newRow("sources as read") << StepList{};
        QTest::newRow("filter and sort") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 5 and col[city] != 'Lima'"}}),
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"city", "amount"})},
                                  {StepParam::ASCENDING_LIST, QVariantList{false, true}}})};
        // pandas turns texts such as NA, null and n/a into missing values unless it is told not
        // to. This filter finds rows 1 and 4 only if the script's reader has left NA as a text.
        QTest::newRow("filter on a text that looks missing") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[state] == 'NA' or col[note] == 'null'"}})};
        QTest::newRow("filter with lists, blanks and text tests") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION,
                                         "col[city] == ['Oslo', 'Pune'] and (col[n] != BLANK or col[tag].startswith('c'))"}})};
        // The rows are compared in order, so the place of missing values is part of the result.
        // The number n is missing in rows 2 and 6, the boolean ok in row 3, and the two keys run
        // in opposite directions.
        QTest::newRow("sort with missing values") << StepList{
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"n", "ok"})}, {StepParam::ASCENDING_LIST, QVariantList{true, false}}})};
        QTest::newRow("delete, rename, save") << StepList{
            step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list({"note", "ok"})}}),
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "amount"}, {StepParam::TO_COLUMN_NAME, "total"}}),
            step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, QVariantMap{{"city", "town"}, {"n", "count"}}}}),
            step(StepType::SAVE, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                             std::make_shared<NodeFileConnConf>(HOME + "out/saved.csv"))}})};
        QTest::newRow("formulas and types") << StepList{
            formula("double", "col[amount] * 2 + col[n] / 4"),
            formula("label", "col[city] + '-' + col[zip]"),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "n"}, {StepParam::COLUMN_TYPE, "Decimal"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "id"}, {StepParam::COLUMN_TYPE, "Text"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "ok"}, {StepParam::COLUMN_TYPE, "Text"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "amount"}, {StepParam::COLUMN_TYPE, "Text"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "dday"}, {StepParam::COLUMN_TYPE, "DateTime"}})};
        // Dates are split as the grid shows them, with no midnight time.
        QTest::newRow("split of dates") << StepList{
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "dday"}, {StepParam::COLUMN_TYPE, "DateTime"}}),
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "dday"}, {StepParam::SPLIT_USING, "-"},
                                          {StepParam::NUMBER_OF_SPLITS, -1}})};
        QTest::newRow("formula with a function of the user") << StepList{
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "shout"},
                                         {StepParam::FORMULA_EXPRESSION, "udf_shout(col[state])"},
                                         {StepParam::UDF_DEF_CODE_LIST,
                                          list({"def udf_shout(text):\n    return (text or '').upper() + '!'\n"})}})};
        QTest::newRow("a function of the user called in capitals") << StepList{
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "shout"},
                                         {StepParam::FORMULA_EXPRESSION, "UDF_SHOUT(col[state]) + LOWER(col[city])"},
                                         {StepParam::UDF_DEF_CODE_LIST,
                                          list({"def udf_shout(text):\n    return (text or '').upper() + '!'\n"})}})};
        QTest::newRow("encodings") << StepList{
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "title"}}),
            step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "city"}, {StepParam::COLUMN_PREFIX, "c"}}),
            step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "ok"}, {StepParam::COLUMN_PREFIX, "b"}})};
        // The second split works on tag_1, a column that the first has just made, so the generated
        // code must give its new columns the same names as the engine.
        QTest::newRow("split") << StepList{
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"}}),
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag_1"}, {StepParam::SPLIT_USING, "|"},
                                          {StepParam::NUMBER_OF_SPLITS, 1}})};
        QTest::newRow("split with a limit") << StepList{
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"},
                                          {StepParam::NUMBER_OF_SPLITS, 1}})};
        // Shared by the two rows below: one with values in each kind of group, one where no row is
        // left. The summaries mix results that keep a number's type with those that turn it into a
        // decimal.
        const QVariantMap summaries{{"amount", list({"sum", "mean", "count", "std"})}, {"n", list({"min", "max", "median"})}};
        QTest::newRow("group by") << StepList{
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"city"})}, {StepParam::GROUP_BY_AGG_DICT, summaries}})};
        // The largest n is 7, so the filter leaves nothing. The grouping then has no values to
        // take its types from, yet the names and types of its columns are still compared.
        QTest::newRow("group by of no rows") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] > 100"}}),
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"city"})}, {StepParam::GROUP_BY_AGG_DICT, summaries}})};
        // Texts in byte order: an empty text first, a letter beyond ASCII after every ASCII one;
        // the group of the missing boolean has no city at all.
        QTest::newRow("group by, least and greatest texts with missing and empty ones") << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Pune"},
                                           {StepParam::NEW_VALUE, ""}}),
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Lima"},
                                           {StepParam::NEW_VALUE, "Åre"}}),
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"ok"})},
                                      {StepParam::GROUP_BY_AGG_DICT,
                                       QVariantMap{{"city", list({"min", "max", "count"})},
                                                   {"state", list({"min", "max"})},
                                                   {"tag", list({"max", "count"})}}}})};
        // The order matters. The average is filled in first, from (10.5 + 20.25 + 3 + 40 - 1.5) /
        // 5 = 14.45, and still counts the 3 of row 4; the last step then deletes that row for its
        // missing tag. Deleting first would give another average.
        QTest::newRow("values and missing values") << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"},
                                           {StepParam::NEW_VALUE, "Bergen"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"},
                                            {StepParam::COLUMN_LIST, list({"amount"})}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "custom"},
                                            {StepParam::COLUMN_LIST, list({"n"})},
                                            {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "0"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "delete"},
                                            {StepParam::COLUMN_LIST, list({"tag"})}})};
        // As an edit made in Excel comes back: the value changes in the rows it was edited in.
        QTest::newRow("a value changed in named rows only") << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"},
                                           {StepParam::NEW_VALUE, "Bergen"},
                                           {StepParam::FILTER_EXPRESSION,
                                            "(col[id] == 4 and col[amount] == 3) or col[n] == BLANK"}})};
        QTest::newRow("python code") << StepList{step(
            StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def add_ten(df):\n    df['ten'] = df['id'] * 10\n    return df\n"}})};
        // The key Oslo is there twice on both sides, so those rows multiply to 2 * 2 = 4. Both
        // sides have a column note as well, so the names given to clashing columns are compared
        // too, and Rome on the right has no partner.
        for (const QString &technique : {QStringLiteral("Left"), QStringLiteral("Inner"), QStringLiteral("Outer"), QStringLiteral("Right")}) {
            QTest::newRow(qPrintable(QStringLiteral("join, ") + technique)) << StepList{step(
                StepType::JOIN,
                {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(std::make_shared<LocalFileConnConf>(QStringLiteral("@RIGHT@")))},
                 {StepParam::RIGHT_WS_NAME, "countries"},
                 {StepParam::LEFT_KEY_COLUMN_NAME, "city"},
                 {StepParam::RIGHT_KEY_COLUMN_NAME, "city"},
                 {StepParam::JOIN_TECHNIQUE, technique},
                 {StepParam::JOIN_SUMMARY_COLUMN, true}})};
        }
        // Every operator, with the kinds that meet in it: one formula column each.
        const QStringList operators{
            "col[n] == '3'", "col[title] == 1776", "col[city] == col[note]", "col[n] != BLANK", "col[amount] < col[n]",
            "col[amount] <= 3", "col[n] > 2", "col[zip] >= '10001'", "1 < col[n] < 6", "col[ok] == 'true'",
            "col[day] > '2021-04-01'", "col[n] != 3", "col[n] + col[amount]", "col[n] - 1", "col[n] * 2",
            "col[amount] / 0", "col[n] / 2", "col[n] % 4", "col[amount] % -2", "col[n] ** 2", "-col[n]",
            "col[city] + '-' + col[n]", "col[ok] + 1", "col[state] + col[amount]", "not col[ok]",
            "col[ok] and col[n] > 2", "col[ok] or col[city] == 'Lima'", "col[city].contains('s')",
            "col[title].endswith(6)", "col[day] + 1", "col[day] - col[day]", "col[day] - 0.5", "BLANK",
            "col[n] == [3, '5', BLANK]", "col[city] != ['Oslo']", "True", "'a' + 1", "2 ** 10"};
        StepList formulas;
        // The operators all run in one recipe, one column each, which saves starting a worker for
        // each of them. The column in a failure's text leads back to the expression: f15 is the
        // one at index 15, "col[amount] / 0".
        for (qsizetype i = 0; i < operators.size(); ++i)
            formulas << formula(QStringLiteral("f%1").arg(i), operators[i]);
        QTest::newRow("every operator") << formulas;
        // SQL steps, run by the script with Python's sqlite3: texts beyond ASCII, missing values,
        // booleans and dates as the engine types them, division as floating point, missing
        // values last in an order, and steps after them on the types the engine gives.
        const auto sql = [](const QString &statement) {
            // The statement is encoded the way a recipe stores code, and the table name is what
            // the statement calls the frame as it stands at that step. A second SQL step may thus
            // say "FROM people" and read the result of the first.
            return step(StepType::NODE_RUN_SQL,
                        {{StepParam::CODE_BLOCK, Step::encode_code_block(statement)}, {StepParam::TABLE_NAME, "people"}});
        };
        // The filter after the statement is there for the types: it needs half as a number and ok
        // as a boolean. SQLite has no booleans of its own and would give 0 and 1, which the step
        // after would meet as numbers.
        QTest::newRow("SQL row by row") << StepList{
            sql("SELECT id, upper(city) AS town, lower(state) AS st, amount * 2 AS twice, n / 2 AS half, amount / 0 AS inf, "
                "ok, NOT ok AS ko, day, city || '-' || zip AS label, coalesce(n, 0) + 1 AS n1, n IN (3, 5) AS odd, "
                "amount BETWEEN 3 AND 20 AS mid, TRUE AS yes, NULL AS nothing, CAST(n AS DOUBLE) AS nd, n * 1e3 AS milli, 1.5 AS dec FROM people "
                "WHERE n > 2 OR ok OR city IS NULL"),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[half] > 1 or col[ok]"}})};
        // Oslo has the numbers 3 and 7 in two rows, so c is 2, a is 5 and more becomes 2 * 10 + 5
        // = 25. Lima has two rows and no number, so its average is missing and so is more.
        QTest::newRow("SQL on the whole frame") << StepList{
            sql("SELECT city, count(*) AS c, count(n) AS cn, sum(n) AS sn, sum(amount) AS s, avg(n) AS a, min(day) AS first, "
                "max(ok) AS any_ok, min(zip) AS z FROM people GROUP BY city HAVING count(*) > 0 ORDER BY city NULLS FIRST"),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "more"}, {StepParam::FORMULA_EXPRESSION, "col[c] * 10 + col[a]"}})};
        // The engine's fill of order 2 (scipy's), in the script too; a text column stays as it is.
        QTest::newRow("polynomial filling") << StepList{
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "polynomial"},
                                            {StepParam::COLUMN_LIST, QVariant(QStringList{"amount", "n", "city"})},
                                            {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}})};
        // The smallest id is 1, so the result is empty. Its columns must keep their types all the
        // same, though there is no value left from which Python could tell them.
        QTest::newRow("SQL that keeps no rows") << StepList{
            sql("SELECT id, ok, day, amount * 1e3 AS milli, city FROM people WHERE id < 0")};
        // The first statement orders the amounts 40, 20.25, 10.5, 3, -1.5 and the missing one
        // last; offset 1 and limit 4 keep the ids 3, 1, 4 and 6. Their pairs of size and ok are
        // big and missing, big and true, small and true, so the last statement counts 3 rows, 1 of
        // them blank.
        QTest::newRow("SQL with order, limit and cases") << StepList{
            sql("SELECT p.*, CASE WHEN amount > 10 THEN 'big' WHEN amount IS NULL THEN NULL ELSE 'small' END AS size "
                "FROM people AS p ORDER BY p.amount DESC, id LIMIT 4 OFFSET 1"),
            sql("SELECT DISTINCT size, ok FROM people ORDER BY size, ok NULLS FIRST"),
            sql("SELECT sum(CASE WHEN ok IS NULL THEN 1 ELSE 0 END) AS blank, count(*) AS rows FROM people")};
    }
    // The name of the file is left at its default, people.csv, which is also what the statements
    // and the export call the frame.
    void generated_pandas_code_gives_the_engines_result()
    {
        QFETCH(StepList, steps);
        export_and_compare(PEOPLE, steps);
    }

    // One row a translated function, each on values at its edges and on missing values.
    void catalogue_functions_give_the_engines_result_data()
    {
        QTest::addColumn<QStringList>("formulas");
        QTest::newRow("ABS") << QStringList{"ABS(col[x])", "ABS(col[n])", "ABS(col[b])"};
        // A value such as 2.675 has no exact double; the stored one lies slightly below, so
        // whether the last digit goes up depends on how the rounding is done. With 400 digits the
        // scaling factor itself is beyond the range of a double. The digits may also be negative,
        // a fraction or a column with missing values.
        QTest::newRow("ROUND") << QStringList{"ROUND(col[x])", "ROUND(col[x], 2)", "ROUND(col[x], -1)", "ROUND(col[n], -1)",
                                              "ROUND(col[x], 400)", "ROUND(col[x], col[n])", "ROUND(2.675, 2)", "ROUND(0.285, 2)",
                                              "ROUND(col[x], 1.5)"};
        QTest::newRow("ROUNDUP") << QStringList{"ROUNDUP(col[x])", "ROUNDUP(col[x], 1)", "ROUNDUP(col[n], -1)"};
        QTest::newRow("ROUNDDOWN") << QStringList{"ROUNDDOWN(col[x])", "ROUNDDOWN(col[x], 2)", "ROUNDDOWN(col[n], -1)"};
        QTest::newRow("TRUNC") << QStringList{"TRUNC(col[x])", "TRUNC(col[x], 1)"};
        QTest::newRow("CEILING") << QStringList{"CEILING(col[x])", "CEILING(col[n])"};
        QTest::newRow("FLOOR") << QStringList{"FLOOR(col[x])", "FLOOR(col[n])"};
        QTest::newRow("INT") << QStringList{"INT(col[x])", "INT(col[n])"};
        // Languages disagree on the sign of a remainder when one side is negative, which is why -7
        // meets 4 and the decimals meet -2. The divisor 0 and a divisor from a column, some of it
        // missing, come in as well.
        QTest::newRow("MOD") << QStringList{"MOD(col[n], 4)", "MOD(col[x], -2)", "MOD(col[n], 0)", "MOD(col[n], col[x])"};
        // Each formula has its own edge: -2.5 has no real square root, 10 to the 400th is beyond
        // the largest double, and 0 to the power of -1 divides by zero. Python raises an error for
        // some of these where a worksheet must go on to the next row.
        QTest::newRow("POWER") << QStringList{"POWER(col[x], 0.5)", "POWER(col[n], 2)", "POWER(10, 400)", "POWER(col[n], -1)"};
        QTest::newRow("SQRT") << QStringList{"SQRT(col[x])", "SQRT(col[n])"};
        QTest::newRow("EXP") << QStringList{"EXP(col[x])", "EXP(col[n] * 200)"};
        QTest::newRow("LN") << QStringList{"LN(col[x])", "LN(col[n])"};
        QTest::newRow("LOG") << QStringList{"LOG(col[x])", "LOG(col[n], 2)", "LOG(8, col[n])"};
        QTest::newRow("LOG10") << QStringList{"LOG10(col[x])", "LOG10(col[n])"};
        QTest::newRow("SIGN") << QStringList{"SIGN(col[x])", "SIGN(col[n])"};
        QTest::newRow("PI") << QStringList{"PI()", "PI() * col[n]"};
        QTest::newRow("CONCAT") << QStringList{"CONCAT(col[t], '-', col[n], col[b], col[x])", "CONCAT(col[d])"};
        QTest::newRow("LEN") << QStringList{"LEN(col[t])", "LEN(col[w])", "LEN(col[x])"};
        QTest::newRow("UPPER") << QStringList{"UPPER(col[t])", "UPPER(col[b])"};
        QTest::newRow("LOWER") << QStringList{"LOWER(col[t])"};
        QTest::newRow("PROPER") << QStringList{"PROPER(col[t])", "PROPER(col[w])"};
        QTest::newRow("TRIM") << QStringList{"TRIM(col[w])", "TRIM(col[t])"};
        // A count below 0 would cut from the other end in a Python slice, so the script cannot
        // hand the number on as it is. The counts also come from a column, where 0 and a missing
        // value occur, and from a fraction.
        QTest::newRow("LEFT") << QStringList{"LEFT(col[t])", "LEFT(col[t], 3)", "LEFT(col[t], -2)", "LEFT(col[t], col[n])",
                                             "LEFT(col[t], 0)", "LEFT(col[t], 2.5)"};
        QTest::newRow("RIGHT") << QStringList{"RIGHT(col[t])", "RIGHT(col[t], 3)", "RIGHT(col[t], -2)", "RIGHT(col[t], col[n])",
                                              "RIGHT(col[t], 0)", "RIGHT(col[t], 40)"};
        QTest::newRow("MID") << QStringList{"MID(col[t], 2, 3)", "MID(col[t], 0, 2)", "MID(col[t], -3, 2)", "MID(col[t], 2, -1)",
                                            "MID(col[t], col[n], 2)", "MID(col[t], 40, 2)", "MID(col[t], 0, 1)"};
        // A start before the text or a count below 1: positions count from 1, and only those the
        // text has are taken.
        QTest::newRow("MID outside the text") << QStringList{"MID('Pi', -3, 2)", "MID('Big', 5, -2)", "MID('Big', -1, 3)",
                                                             "MID('Big', -1, 4)", "MID(col[t], -2, col[n])", "MID(col[t], 3, -2)",
                                                             "MID('Big', 9223372036854775807, 2)"};
        QTest::newRow("TEXT") << QStringList{"TEXT(col[x])", "TEXT(col[b])", "TEXT(col[d])", "TEXT(col[n])"};
        QTest::newRow("EXACT") << QStringList{"EXACT(col[t], 'abc')", "EXACT(col[t], col[w])"};
        QTest::newRow("YEAR") << QStringList{"YEAR(col[d])"};
        QTest::newRow("MONTH") << QStringList{"MONTH(col[d])"};
        QTest::newRow("DAY") << QStringList{"DAY(col[d])"};
        QTest::newRow("HOUR") << QStringList{"HOUR(col[d])"};
        QTest::newRow("MINUTE") << QStringList{"MINUTE(col[d])"};
        QTest::newRow("SECOND") << QStringList{"SECOND(col[d])"};
        QTest::newRow("WEEKDAY") << QStringList{"WEEKDAY(col[d])"};
        QTest::newRow("DATE") << QStringList{"DATE(2000 + col[n], 1, 15)", "DATE(2020, 2, 29)"};
        QTest::newRow("IF") << QStringList{"IF(col[b], col[n], col[x])", "IF(col[n] > 0, col[t], col[n])", "IF(col[b], 'yes')",
                                           "IF(col[t], col[d])", "IF(col[x], col[b], False)"};
        QTest::newRow("IFBLANK") << QStringList{"IFBLANK(col[n], 0.5)", "IFBLANK(col[t], 'none')", "IFBLANK(col[d], col[d])",
                                                "IFBLANK(col[b], 7)"};
        QTest::newRow("AND") << QStringList{"AND(col[b], col[n])", "AND(col[t], col[x] > 1, col[b])"};
        QTest::newRow("OR") << QStringList{"OR(col[b], col[n])", "OR(col[t], col[x] > 1)"};
        QTest::newRow("NOT") << QStringList{"NOT(col[w])", "NOT(col[b])"};
        QTest::newRow("ISBLANK") << QStringList{"ISBLANK(col[n])", "ISBLANK(col[x] ** 0.5)", "ISBLANK(col[t])", "ISBLANK(col[d])"};
        QTest::newRow("FIND") << QStringList{"FIND('a', col[t])", "FIND('l', col[t], 3)", "FIND(col[w], col[t])", "FIND('', col[t])",
                                             "FIND('e', col[t], col[n])", "FIND('b', 'abcb', -1)", "FIND('b', 'abcb', 0)",
                                             "FIND('\u0130', col[t])", "FIND(2, col[x])"};
        QTest::newRow("SUBSTITUTE") << QStringList{"SUBSTITUTE(col[t], 'l', 'LL')", "SUBSTITUTE(col[t], '', 'x')",
                                                   "SUBSTITUTE(col[w], ' ', '')", "SUBSTITUTE(col[n], 1, 'one')",
                                                   "SUBSTITUTE(col[t], col[w], '?')"};
        QTest::newRow("REPLACE") << QStringList{"REPLACE(col[t], 2, 3, '-')", "REPLACE(col[t], 0, 1, '*')", "REPLACE(col[t], col[n], 1, '#')",
                                                "REPLACE('abc', 5, 1, 'z')", "REPLACE('abcdef', -2, 1, 'z')", "REPLACE(col[t], 2, -1, col[w])"};
        QTest::newRow("REPT") << QStringList{"REPT(col[t], 2)", "REPT('ab', col[n])", "REPT(col[w], 0)", "REPT(col[b], 1.5)"};
        // The texts are ones on which number readers differ: Python's float() takes '1_000' as
        // 1000 and 'inf' as infinity, and accepts blanks around a number. The script has to follow
        // the engine here and not its own language.
        QTest::newRow("VALUE") << QStringList{"VALUE(col[t])", "VALUE(' 12.5 ')", "VALUE('1e3')", "VALUE(col[x])", "VALUE('abc')",
                                              "VALUE(col[n])", "VALUE('-.5')", "VALUE(col[w])", "VALUE('1_000')",
                                              "VALUE('\xef\xbc\x91\xef\xbc\x92')", "VALUE('inf')", "VALUE('+2.')"};
        QTest::newRow("ISNUMBER") << QStringList{"ISNUMBER(col[x])", "ISNUMBER(col[t])", "ISNUMBER('3.5')", "ISNUMBER(col[b])",
                                                 "ISNUMBER(col[d])", "ISNUMBER(col[n])", "ISNUMBER(' 4 ')"};
        QTest::newRow("a date part of a text") << QStringList{"YEAR('2021-04-01')", "MONTH(TEXT(col[d]))", "DAY('2020-02-29 10:00:00')",
                                                              "HOUR('2021-04-01 13:45:00')", "WEEKDAY('2021-05-01')",
                                                              "SECOND('2021-04-01T13:45:07.250')", "MINUTE(IF(col[b], '2021-04-01 13:45'))"};
        // Whole months hang on the day: from 31 January to 29 February 2020 no 31st has come,
        // though it is the last day of the month. One end lies a single second before the first
        // row's time, on the same day, so the counting of days and the time of day are told apart.
        // Some pairs run backwards in time.
        QTest::newRow("DATEDIF") << QStringList{"DATEDIF(col[d], DATE(2021, 6, 30), 'D')", "DATEDIF(col[d], DATE(2021, 6, 30), 'M')",
                                                "DATEDIF(col[d], DATE(2021, 6, 30), 'Y')", "DATEDIF(DATE(2020, 1, 31), DATE(2020, 2, 29), 'M')",
                                                "DATEDIF(DATE(2021, 3, 31), DATE(2021, 2, 28), 'M')", "DATEDIF(col[d], '2019-01-01', 'd')",
                                                "DATEDIF(DATE(2020, 2, 29), col[d], 'y')", "DATEDIF(col[d], '2021-04-04 10:20:29', 'D')",
                                                "DATEDIF(col[d], IF(col[b], 'not a date', '2021-01-01'), 'D')"};
        QTest::newRow("DAYS") << QStringList{"DAYS(DATE(2021, 6, 30), col[d])", "DAYS(col[d], '2021-01-01 23:00:00')"};
        // One month after 31 January there is no 31 February, and twelve months after 29 February
        // 2020 no 29th, so the day has to be adapted. A shift of -13 crosses the start of a year
        // in the other direction.
        QTest::newRow("EDATE") << QStringList{"EDATE(col[d], 1)", "EDATE(col[d], -13)", "EDATE(DATE(2021, 1, 31), 1)", "EDATE(col[d], col[n])",
                                              "EDATE('2020-02-29', 12)"};
        QTest::newRow("EOMONTH") << QStringList{"EOMONTH(col[d])", "EOMONTH(col[d], 1)", "EOMONTH(DATE(2020, 1, 15), col[n])",
                                                "EOMONTH('2021-12-31 10:00:00', -1)"};
        QTest::newRow("DATEVALUE") << QStringList{"DATEVALUE('2021-01-31')", "DATEVALUE('01/31/2024')", "DATEVALUE('Jan 31 2024')",
                                                  "DATEVALUE(TEXT(col[d]))", "DATEVALUE(' 2024-01-31 13:45:00 ')",
                                                  "DATEVALUE(IF(col[b], '31.12.2020'))", "DATEVALUE('')",
                                                  "DATEVALUE(IF(col[b], 'not a date', '2021-01-31'))"};
        // Here a function takes a whole column and gives one value, which then meets the single
        // rows in "col[x] - AVERAGE(col[x])". The sum of those differences is close to 0, where
        // the comparison allows a fixed 1e-12 and not a share of the value.
        QTest::newRow("column statistics")
            << QStringList{"SUM(col[x])", "AVERAGE(col[n])", "MEDIAN(col[x])", "MIN(col[t])", "MAX(col[d])", "MIN(col[n])",
                           "MAX(col[b])", "COUNT(col[t])", "COUNTUNIQUE(col[b])", "STDEV(col[x])", "VAR(col[n])", "COUNTBLANK(col[d])",
                           "PERCENTILE(col[x], 0.25)", "MEDIAN(col[n])", "col[x] - AVERAGE(col[x])", "SUM(col[x] - AVERAGE(col[x]))",
                           "MAX(col[x]) - MIN(col[n])", "COUNT(col[x] / col[n])", "MODE(col[n] > 1)", "SUM(col[b])", "MIN(col[x] * 0 + 1)"};
    }
    void operators_on_numbers_at_their_edges_data()
    {
        QTest::addColumn<QStringList>("formulas");
        // The first row holds 9223372036854775807, the largest signed number of 64 bits. Taking 1
        // away and adding it again stays in range, as does its product with 1 or -1, while its
        // square does not, so both sides have to agree on what happens past the end.
        QTest::newRow("whole numbers") << QStringList{"col[i] - col[s] + col[s]", "col[i] * col[s]", "col[s] * 2 - col[s]", "-col[i]", "col[i] ** 2",
                                                      "col[i] % col[s]", "col[i] / col[s]", "col[b] + col[s]", "-col[b]"};
        QTest::newRow("decimals") << QStringList{"col[x] * 10", "col[x] / col[s]", "col[x] + col[i]", "col[x] - col[x]",
                                                 "col[x] ** col[s]", "ISBLANK(col[x] / col[s])", "-col[x]"};
        // 9007199254740993 is 2 to the 53rd plus 1 and has no double of its own. Turned into one
        // it becomes 9007199254740992, and the comparison with that number would wrongly hold. The
        // last formula asks the same with a decimal on the right.
        QTest::newRow("comparisons") << QStringList{"col[i] > col[x]", "col[i] == 9007199254740992", "col[i] != col[x]",
                                                    "col[x] < col[s] <= col[i]", "col[b] == col[s]", "col[x] == BLANK",
                                                    "col[i] >= 9007199254740992.0"};
        QTest::newRow("conditions") << QStringList{"not col[b]", "col[b] and col[s] > 0", "col[b] or col[x] < 0", "NOT(col[x])",
                                                   "AND(col[i], col[x])", "OR(col[s], col[b])", "IF(col[x], col[i], col[s])"};
    }
    // One worker runs the whole list, a column a formula, and a failure names the column by its
    // place in the list, f0 being the first.
    void operators_on_numbers_at_their_edges()
    {
        QFETCH(QStringList, formulas);
        export_formulas_and_compare(EDGE_NUMBERS, formulas);
    }

    void catalogue_functions_give_the_engines_result()
    {
        QFETCH(QStringList, formulas);
        export_formulas_and_compare(FUNCTION_VALUES, formulas);
    }

    // NOW() and TODAY() are the time of the run: the script's lies between the engine's run and
    // the script's end, one value for every row, and its day is TODAY().
    void now_and_today_are_the_time_of_the_run()
    {
        Worker worker;
        worker.put(QStringLiteral("data/people.csv"), FUNCTION_VALUES);
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("3"));
        StepList steps;
        // The first two formulas move with the clock and are tested by their bounds, the last two
        // stay the same within a day and are compared with the engine's values. The time of the
        // test cannot be known beforehand, so no value is written down.
        const QStringList formulas{"NOW()", "TODAY()", "YEAR(NOW()) - YEAR(TODAY())", "TODAY() - col[d] > 0"};
        for (qsizetype i = 0; i < formulas.size(); ++i)
            steps << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("f%1").arg(i)},
                                                  {StepParam::FORMULA_EXPRESSION, formulas[i]}});
        const OPResult ran = load(client, QStringLiteral("data/people.csv"), steps);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [engine_df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && engine_df, qPrintable(fetched.full_text()));
        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("people");
        request.export_name = QStringLiteral("times");
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        QString error;
        const QJsonObject frame = script_frame(QDir(worker.home()).filePath(QStringLiteral("exports/times/people.py")), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Local times as written, as the engine and pandas hold them; milliseconds here.
        const qint64 after = datetime_to_micros(QDateTime::currentDateTime()) + 1000;
        const QJsonArray dtypes = frame.value(QStringLiteral("dtypes")).toArray();
        // The formulas' columns come last: the source has 6 columns and the frame 10, so f0 lies
        // at index 6 and f1 at 7. The types are looked at first, since the readings below take
        // both as date-times.
        const int first = int(engine_df->column_count()) - 4;
        QCOMPARE(dtypes[first].toString(), QStringLiteral("datetime64[ns]"));
        QCOMPARE(dtypes[first + 1].toString(), QStringLiteral("datetime64[ns]"));
        const qint64 engine_now = datetime_to_micros(engine_df->cell(0, first).toDateTime());
        const QJsonArray rows = frame.value(QStringLiteral("rows")).toArray();
        QCOMPARE(rows.size(), qsizetype(engine_df->row_count()));
        const qint64 now = rows[0].toArray()[first].toObject().value(QStringLiteral("t")).toInteger();
        // The engine ran first and the script after it, so its time has to lie between the
        // engine's and the moment its process had ended. A time in another zone would miss this
        // window by whole hours.
        QVERIFY2(engine_now <= now && now <= after, qPrintable(QStringLiteral("%1 %2 %3").arg(engine_now).arg(now).arg(after)));
        // The microseconds of one day, the unit in which both sides give their date-times.
        constexpr qint64 DAY = 86400000000LL;
        for (const QJsonValue &row : rows) {
            const QJsonArray cells = row.toArray();
            QCOMPARE(cells[first].toObject().value(QStringLiteral("t")).toInteger(), now);
            // Taking off the remainder of the day leaves its midnight, which TODAY() must give.
            // The day is added before the second % so that the remainder is never negative. The
            // line above it asks that each row has the same time as the first, so the clock is
            // read once a run and not once a row.
            QCOMPARE(cells[first + 1].toObject().value(QStringLiteral("t")).toInteger(), now - (now % DAY + DAY) % DAY);
        }
        // The columns that do not move with the clock (within a day) agree with the engine's.
        DataFrame::Ptr steady = engine_df;
        QJsonObject kept = frame;
        for (const char *key : {"columns", "dtypes"}) {
            QJsonArray values = frame.value(QLatin1String(key)).toArray();
            // The same index is removed twice on purpose: once f0 is gone, f1 has moved into its
            // place. The types and names are cut in the same way as the cells below, so the three
            // lists still match.
            values.removeAt(first);
            values.removeAt(first);
            kept.insert(QLatin1String(key), values);
        }
        QJsonArray kept_rows;
        for (const QJsonValue &row : rows) {
            QJsonArray cells = row.toArray();
            cells.removeAt(first);
            cells.removeAt(first);
            kept_rows.append(cells);
        }
        kept.insert(QStringLiteral("rows"), kept_rows);
        // The engine's frame loses the same two columns by name. What remains is the source and
        // the two steady formulas, which compare_with_script() can take as it does elsewhere.
        QStringList names = steady->column_names();
        names.removeAll(QStringLiteral("f0"));
        names.removeAll(QStringLiteral("f1"));
        steady = steady->select_columns(names);
        const QString difference = compare_with_script(*steady, kept);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // A row for each notation of dates the engine's reader takes (its sniffer finds one a file),
    // with a missing date; an ambiguous day and month are read as the sniffer says.
    void dates_in_every_notation_the_reader_takes_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::newRow("%d.%m.%Y") << QByteArray("d,k\n01.04.2021,1\n13.05.2021,2\n,3\n");
        QTest::newRow("%d/%m/%Y, day and month both up to 12") << QByteArray("d,k\n04/01/2021,1\n02/03/2021,2\n,3\n");
        // The 13 in the second line settles the notation for the whole file, as no month has that
        // number: 04/01/2021 is 4 January here. In the next case the 13 stands second, and the
        // same text is 1 April.
        QTest::newRow("%d/%m/%Y") << QByteArray("d,k\n04/01/2021,1\n13/05/2021,2\n,3\n");
        QTest::newRow("%m/%d/%Y") << QByteArray("d,k\n04/01/2021,1\n05/13/2021,2\n,3\n");
        QTest::newRow("%Y/%m/%d") << QByteArray("d,k\n2021/04/01,1\n2021/12/31,2\n,3\n");
        QTest::newRow("%d-%m-%Y") << QByteArray("d,k\n01-04-2021,1\n31-12-2020,2\n,3\n");
        QTest::newRow("%Y.%m.%d") << QByteArray("d,k\n2021.04.01,1\n2020.12.31,2\n,3\n");
        // Both lines fit more than one notation. The name of the row says which one is taken:
        // 01/04/21 is 21 April 2001 and 13/05/21 is 21 May 2013. The script must settle on the
        // same one, as it would otherwise give other dates without an error.
        QTest::newRow("%y/%m/%d") << QByteArray("d,k\n01/04/21,1\n13/05/21,2\n,3\n");
        QTest::newRow("%Y-%m-%d") << QByteArray("d,k\n2021-04-01,1\n2020-12-31,2\n,3\n");
        QTest::newRow("%d.%m.%Y %H:%M:%S") << QByteArray("d,k\n01.04.2021 10:20:30,1\n13.05.2021 23:59:01,2\n,3\n");
        QTest::newRow("%Y/%m/%d %H:%M:%S") << QByteArray("d,k\n2021/04/01 10:20:30,1\n2021/12/31 00:00:00,2\n,3\n");
        QTest::newRow("ISO date and time") << QByteArray("d,k\n2021-04-01 10:20:30,1\n2021-12-31T00:00:01,2\n,3\n");
        // Few distinct dates in many rows: each distinct text is read once.
        QTest::newRow("%d.%m.%Y, repeated") << QByteArray("d,k\n01.04.2021,1\n13.05.2021,2\n,3\n01.04.2021,4\n13.05.2021,5\n"
                                                          "01.04.2021,6\n13.05.2021,7\n01.04.2021,8\n");
        QTest::newRow("ISO dates, repeated") << QByteArray("d,k\n2021-04-01,1\n2021-12-31,2\n,3\n2021-04-01,4\n2021-12-31,5\n"
                                                           "2021-04-01,6\n2021-12-31,7\n2021-04-01,8\n");
    }
    void dates_in_every_notation_the_reader_takes()
    {
        QFETCH(QByteArray, source);
        // The recipe is empty, since the reading itself is the subject. The file is called
        // people.csv here as well, whatever it holds.
        export_and_compare(source, {});
    }

    // Values each of which the script once computed otherwise than the engine, or failed on:
    // JSON decimals and date-times, whole numbers past 2^53 meeting decimals, a second's
    // fraction as text, texts of digits made decimals, products past 2^63, a rounding whose
    // scaling overflows, fills of whole numbers with their average and of texts with their
    // least or greatest, and a date-time set from a text.
    void values_the_script_once_computed_otherwise_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<StepList>("steps");
        // The result column is called f each time, so a recipe with several formulas spells out
        // the others itself and names them g and h; the same name twice would not give two
        // columns.
        const auto formula = [](const QString &expression) {
            return step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "f"}, {StepParam::FORMULA_EXPRESSION, expression}});
        };
        const auto fill = [](const QString &technique, const QString &column) {
            return step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                                   {StepParam::COLUMN_LIST, QVariant(QStringList{column})}});
        };
        const QByteArray decimals = "{\"jobs\": 0.0001309607003215936, \"k\": 1}\n{\"jobs\": 1.7, \"k\": 2}\n"
                                    "{\"jobs\": 2.675, \"k\": 3}\n{\"jobs\": 0.1, \"k\": 4}\n{\"jobs\": null, \"k\": 5}\n";
        // TEXT() shows the digits of each number, so a decimal that was read one bit off becomes a
        // different text, where the comparison of numbers would let it pass within its tolerance.
        QTest::newRow("JSON decimals") << "jobs.jsonl" << decimals << StepList{formula("TEXT(col[jobs])")};
        // The same kind of values as one JSON array in place of a record a line. The name of the
        // file is part of the case, as the two forms are written and read differently.
        QTest::newRow("JSON decimals in an array") << "jobs.json"
                                                   << QByteArray("[{\"jobs\": 0.0001309607003215936}, {\"jobs\": 1.7}, {\"jobs\": 3.3}]")
                                                   << StepList{formula("TEXT(col[jobs] * 3)")};
        const QByteArray slashed = "[{\"at\": \"2001/01/01 06:55\", \"k\": 1}, {\"at\": \"2001/01/02 23:05\", \"k\": 2},"
                                   " {\"at\": null, \"k\": 3}, {\"at\": \"2000/12/31 00:00\", \"k\": 4}]";
        QTest::newRow("JSON date-times with slashes") << "at.json" << slashed << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[at] > '2001-01-01'"}})};
        // In the first line the whole number is one more than the decimal, in the second one less.
        // Compared as doubles the first pair would be equal, so "==" would hold where it must not,
        // and the filter at the end would keep the wrong rows.
        const QByteArray wide = "i,x\n9007199254740993,9007199254740992.0\n9007199254740993,9007199254740994.0\n"
                                "-9007199254740993,-9007199254740992.0\n3,3.0\n,1.5\n";
        QTest::newRow("whole numbers past 2^53 against decimals") << "wide.csv" << wide << StepList{
            formula("col[i] == col[x]"),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "g"}, {StepParam::FORMULA_EXPRESSION, "col[i] < col[x]"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "h"}, {StepParam::FORMULA_EXPRESSION, "col[i] == [9007199254740992.0]"}}),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[i] >= col[x]"}})};
        QTest::newRow("fractions of seconds as text") << "moments.csv"
                                                      << QByteArray("d,k\n2021-04-04 10:20:28.8,1\n2021-04-04 10:20:28.123,2\n"
                                                                    "2021-04-04 10:20:28,3\n,4\n")
                                                      << StepList{formula("TEXT(col[d])"),
                                                                  step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "g"},
                                                                                               {StepParam::FORMULA_EXPRESSION, "col[d] + ''"}})};
        QTest::newRow("texts of digits made decimals") << "people.csv" << PEOPLE << StepList{
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "zip"}, {StepParam::COLUMN_TYPE, "Decimal"}})};
        // The x makes the column a text column when it is read, and the filter takes it away again
        // before the change of type. What is left are texts of zero, one of them with blanks
        // around it.
        QTest::newRow("texts of zero made decimals") << "zero.csv" << QByteArray("t,k\n0,1\n 0 ,2\nx,3\n") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[t] != 'x'"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "t"}, {StepParam::COLUMN_TYPE, "Decimal"}})};
        // The group where b is false multiplies -9223372036854775807 by 3, which does not fit in
        // 64 bits, while its sum, -9223372036854775804, does. The missing b makes a group of its
        // own matter too.
        QTest::newRow("products past 2^63") << "people.csv" << EDGE_NUMBERS << StepList{
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"b"})},
                                      {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"i", QVariant(QStringList{"prod", "sum"})},
                                                                                 {"s", QVariant(QStringList{"prod"})}}}})};
        // Rounding 1e308 to 2 digits by multiplying with 100 would give 1e310, beyond the largest
        // double. The second formula does it with 300 digits and the sign turned, where even small
        // numbers leave the range.
        QTest::newRow("a rounding whose scaling overflows") << "people.csv" << EDGE_NUMBERS
                                                            << StepList{formula("ROUND(col[x], 2)"),
                                                                        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "g"},
                                                                                                     {StepParam::FORMULA_EXPRESSION, "ROUND(col[x] * -1, 300)"}})};
        // Grouped by the id, each group has one row. In rows 2 and 6 the number n is missing, so
        // those groups have nothing at all to take a deviation from.
        QTest::newRow("mean absolute deviations, of groups without values too") << "people.csv" << PEOPLE << StepList{
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"id"})},
                                      {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"n", QVariant(QStringList{"mad"})},
                                                                                 {"amount", QVariant(QStringList{"mad"})}}}})};
        // The average of 3, 5, 7 and 2 is 4.25 and no whole number, while the column holds whole
        // numbers. Both the value filled in and the column's type afterwards are compared.
        QTest::newRow("whole numbers filled with their average") << "people.csv" << PEOPLE << StepList{fill("average", "n")};
        QTest::newRow("texts filled with their greatest") << "people.csv" << PEOPLE << StepList{fill("maximum", "city"),
                                                                                                fill("minimum", "state")};
        QTest::newRow("a date-time set from a text") << "people.csv" << PEOPLE << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "day"}, {StepParam::OLD_VALUE, "2021-04-01"},
                                           {StepParam::NEW_VALUE, "2022-01-31 10:00:00"}})};
        // The old value is given as a number and the new one as a text, as they come from an
        // edited cell. The column has to stay one of decimals, with 7 in the first row.
        QTest::newRow("a number set from a text") << "people.csv" << PEOPLE << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "amount"}, {StepParam::OLD_VALUE, 10.5},
                                           {StepParam::NEW_VALUE, "7"}})};
    }
    // The name of the file is handed on, because the way a source is read follows from its kind.
    // The name of the worksheet and the script stays people in these cases too.
    void values_the_script_once_computed_otherwise()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, source);
        QFETCH(StepList, steps);
        export_and_compare(source, steps, file);
    }

    // A script that reads Parquet says what it needs where Debian lacks it.
    void a_parquet_source_says_what_the_script_needs()
    {
        Worker worker;
        worker.put(QStringLiteral("s.csv"), "a,b\n1,x\n2,y\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("s.csv")).success);
        ExportDataRequest exported;
        // The worker writes the Parquet file itself, by exporting the worksheet it has just
        // loaded, so the test needs no binary fixture.
        exported.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("s.parquet"));
        const OPResult written = api_manager_glbl().get_op_result(exported, client);
        QVERIFY2(written.success, qPrintable(written.full_text()));
        QVERIFY(load(client, QStringLiteral("s.parquet")).success);
        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("s");
        request.export_name = QStringLiteral("p");
        QVERIFY(api_manager_glbl().get_response(request, client)->op_result.success);
        QFile script(QDir(worker.home()).filePath(QStringLiteral("exports/p/s.py")));
        QVERIFY(script.open(QIODevice::ReadOnly));
        // The note has to stand near the top, where a user who opens the script sees it. The call
        // itself is looked for in the rest of the file: readAll() below goes on behind the 2000
        // bytes read here.
        const QByteArray head = script.read(2000);
        QVERIFY2(head.contains("# Reads Parquet with read_parquet, which needs pyarrow or fastparquet"), head.constData());
        QVERIFY(script.readAll().contains("pd.read_parquet(path)"));
    }

    // Names, words and the user's name reach the generated files; a line ending in one of them
    // must not end a comment or a literal and start code. Each payload would create a marker file.
    void names_in_generated_code_never_run_data()
    {
        QTest::addColumn<QString>("spot");
        for (const char *spot : {"column name", "right worksheet name", "join technique", "user name", "export name"})
            QTest::newRow(spot) << QString::fromLatin1(spot);
    }
    void names_in_generated_code_never_run()
    {
        QFETCH(QString, spot);
        // The list holds the characters at which Python's splitlines() ends a line. The tokenizer
        // ends lines at fewer of them, so a generator that looked for "\n" alone, or relied on one
        // of the two views, could leave a name spread over two lines.
        const QStringList endings{"\n", "\r", "\r\n", "\f", "\v", QString(QChar(0x1c)), QString(QChar(0x1d)),
                                  QString(QChar(0x1e)), QString(QChar(0x85)), QString(QChar(0x2028)), QString(QChar(0x2029))};
        QTemporaryDir markers;
        // One payload per line ending, each naming its own marker.
        QStringList payloads;
        // Payload i is an x, a line ending, a statement that creates the file ran followed by i,
        // the ending again and a "#" that turns what follows into a comment. If a name breaks out
        // of its comment or literal, the statement stands on a line of its own, and its marker
        // tells which ending did it.
        for (qsizetype i = 0; i < endings.size(); ++i) {
            const QString marker = markers.filePath(QStringLiteral("ran%1").arg(i));
            payloads << QStringLiteral("x") + endings[i] + QStringLiteral("open('%1', 'w').close()").arg(marker) + endings[i] +
                            QStringLiteral("#");
        }
        Worker worker;
        // A column name comes from the data: a JSON key may hold any character.
        QJsonObject record{{QStringLiteral("city"), QStringLiteral("Oslo")}};
        // The record has the city and eleven more keys, one a payload, each with the value 1.
        // These columns are in the data for the other spots as well, so the names go through the
        // reader's code in each case.
        for (const QString &payload : payloads)
            record.insert(payload, 1);
        const bool in_column = spot == QLatin1String("column name");
        worker.put(QStringLiteral("p.json"), QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
        worker.put(QStringLiteral("r.csv"), "city,m\nOslo,2\n");
        Q_UNUSED(in_column)
        const auto right = QVariant::fromValue<ConnConfPtr>(
            std::make_shared<LocalFileConnConf>(QDir(worker.home()).filePath(QStringLiteral("r.csv"))));
        StepList steps;
        for (const QString &payload : payloads) {
            // For a column name the payloads go into rename steps, which write the name into the
            // code. The new names are c0, c1 and so on, since steps.size() is taken before the
            // step is added.
            if (in_column) {
                steps << step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, payload},
                                                        {StepParam::TO_COLUMN_NAME, QStringLiteral("c%1").arg(steps.size())}});
            } else if (spot == QLatin1String("right worksheet name") || spot == QLatin1String("join technique")) {
                const bool named = spot == QLatin1String("right worksheet name");
                // One join a payload, with the payload either as the name of the right worksheet
                // or behind the technique. The other of the two gets a plain value, so that a
                // failure points to one spot.
                steps << step(StepType::JOIN, {{StepParam::CONN_CONF, right},
                                               {StepParam::RIGHT_WS_NAME, named ? payload : QStringLiteral("r")},
                                               {StepParam::LEFT_KEY_COLUMN_NAME, "city"},
                                               {StepParam::RIGHT_KEY_COLUMN_NAME, "city"},
                                               {StepParam::JOIN_TECHNIQUE, named ? QStringLiteral("Left") : QStringLiteral("Left ") + payload}});
            }
        }
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const OPResult ran = load(client, QStringLiteral("p.json"), steps);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("p");
        // All payloads go into one name here, as a request has just one export name and one user
        // name. For the user's name a single export thus tries every ending.
        request.export_name = spot == QLatin1String("export name") ? payloads.join(QString()) : QStringLiteral("e");
        request.app_user_name = spot == QLatin1String("user name") ? payloads.join(QString()) : QStringLiteral("ann");
        const auto generated = api_manager_glbl().get_response(request, client);
        if (spot == QLatin1String("export name")) {
            // Control characters cannot name files: refused before anything is written.
            QVERIFY(!generated->op_result.success);
            return;
        }
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QDir folder(QDir(worker.home()).filePath(QStringLiteral("exports/e")));
        // No line ending but "\n" in any generated file.
        for (const QString &name : folder.entryList(QDir::Files)) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            // The loop starts at 1 and leaves out "\n", which the files use themselves. Text files
            // are the whole folder here, so reading them as UTF-8 is right for each of them.
            for (qsizetype i = 1; i < endings.size(); ++i)
                QVERIFY2(!text.contains(endings[i]), qPrintable(name + QStringLiteral(": line ending %1").arg(i)));
        }
        // Running the files is the second half of the test: they must still work with such names
        // in them, and what they do shows in the marker folder below. The pipeline file is
        // searched for line endings but not run, as that would need Airflow.
        for (const QString &file : {QStringLiteral("p.py"), QStringLiteral("p.ipynb")}) {
            QString error;
            script_frame(folder.filePath(file), &error);
            QVERIFY2(error.isEmpty(), qPrintable(file + QLatin1Char(' ') + error));
        }
        // Each payload that ran would have left its file here, so an empty folder means that none
        // did. The message lists the markers, whose numbers are the places of the line endings in
        // the list.
        QVERIFY2(QDir(markers.path()).isEmpty(), qPrintable(QDir(markers.path()).entryList(QDir::Files).join(',')));
    }

    // Each row breaks one thing and keeps the others right, so the reason in the answer can come
    // from that one alone. The last row is a recipe that the engine can run but pandas cannot
    // hold, since its date-times in nanoseconds do not reach back to 1600.
    void code_generation_refuses_what_it_cannot_write_data()
    {
        QTest::addColumn<ZLVEng>("engine");
        QTest::addColumn<QString>("export_name");
        QTest::addColumn<QString>("dag_flow");
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another engine") << ZLVEng::SPARK << "ok" << QString() << QString() << "SPARK is not installed";
        QTest::newRow("a path as the export name") << ZLVEng::PANDAS << "../up" << QString() << QString() << "cannot name files";
        QTest::newRow("code in the graph") << ZLVEng::PANDAS << "ok" << "sales; import os" << QString() << "cannot be read";
        QTest::newRow("a date pandas cannot hold") << ZLVEng::PANDAS << "ok" << QString() << "DATE(1600, 1, 1)"
                                                   << "1600-01-01 00:00:00 in column f, outside the date-times pandas can hold";
    }
    void code_generation_refuses_what_it_cannot_write()
    {
        QFETCH(ZLVEng, engine);
        QFETCH(QString, export_name);
        QFETCH(QString, dag_flow);
        QFETCH(QString, formula);
        QFETCH(QString, reason);
        Worker worker;
        worker.put(QStringLiteral("s.csv"), "a,b\n1,x\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        StepList steps;
        // The formula is part of the recipe before code is asked for, and the load has to succeed:
        // it is the export that must refuse and not the engine.
        if (!formula.isEmpty())
            steps << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "f"}, {StepParam::FORMULA_EXPRESSION, formula}});
        QVERIFY(load(client, QStringLiteral("s.csv"), steps).success);
        GenerateCodeRequest request;
        request.engine = engine;
        // Two templates are asked for, so a refusal that belongs to one of them, such as that of
        // the graph, must also keep the other from being written.
        request.template_list = {QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("s");
        request.export_name = export_name;
        request.dag_flow = dag_flow;
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY(!generated->op_result.success);
        QVERIFY2(generated->op_result.msg.contains(reason), qPrintable(generated->op_result.msg));
        // The worker is new, so any exports folder would come from this request. Its absence shows
        // that everything was checked before the first file was written.
        QVERIFY(!QDir(worker.home()).exists(QStringLiteral("exports")));
    }

    // A statement whose parts the script's SQLite would run otherwise than the engine (order of
    // groups, text patterns, exact decimals, dates against texts, functions it lacks) is refused,
    // naming that part; nothing is written.
    void sql_the_script_cannot_run_as_the_engine_is_refused_by_name_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("reason");
        QTest::newRow("window") << "SELECT id, row_number() OVER (ORDER BY id) AS r FROM people ORDER BY id"
                                << "the window function row_number()";
        QTest::newRow("pattern") << "SELECT * FROM people WHERE city LIKE 'O%'" << "the operator LIKE";
        QTest::newRow("groups in no order") << "SELECT city, count(*) AS c FROM people GROUP BY city"
                                            << "its GROUP BY has no ORDER BY";
        QTest::newRow("exact decimals") << "SELECT n * 1.1 AS x FROM people" << "the decimal number in the operator *";
        QTest::newRow("a date function") << "SELECT year(day) AS y FROM people" << "the function year()";
        QTest::newRow("a date against a text") << "SELECT * FROM people WHERE day > '2021-01-01'"
                                               << "a comparison of values of different types";
        QTest::newRow("subquery") << "SELECT * FROM people WHERE n > (SELECT avg(n) FROM people)" << "a subquery";
        QTest::newRow("join") << "SELECT a.id FROM people a JOIN people b ON a.id = b.id" << "it joins tables";
    }
    // The recipe runs in the engine first and has to succeed there, so that the refusal is about
    // the export alone. Then code is asked for twice, once for each engine that the worker can
    // write for.
    void sql_the_script_cannot_run_as_the_engine_is_refused_by_name()
    {
        QFETCH(QString, statement);
        QFETCH(QString, reason);
        Worker worker;
        worker.put(QStringLiteral("data/people.csv"), PEOPLE);
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const StepPtr sql = step(StepType::NODE_RUN_SQL,
                                 {{StepParam::CODE_BLOCK, Step::encode_code_block(statement)}, {StepParam::TABLE_NAME, "people"}});
        const OPResult ran = load(client, QStringLiteral("data/people.csv"), {sql});
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        // Dask code has the same limits as pandas code here, because both hand the statement to
        // Python's SQLite. The step's name in the answer tells the user which step to change, the
        // reason which part of it.
        for (const ZLVEng engine : {ZLVEng::PANDAS, ZLVEng::DASK}) {
            GenerateCodeRequest request;
            request.engine = engine;
            request.template_list = {QStringLiteral("PYTHON_LIB")};
            request.worksheet_name = QStringLiteral("people");
            request.export_name = QStringLiteral("refused");
            const auto generated = api_manager_glbl().get_response(request, client);
            QVERIFY(!generated->op_result.success);
            QVERIFY2(generated->op_result.msg.contains(QStringLiteral("The SQL step \"%1\" cannot be exported as code: ")
                                                            .arg(sql->get_friendly_name())),
                     qPrintable(generated->op_result.msg));
            QVERIFY2(generated->op_result.msg.contains(reason), qPrintable(generated->op_result.msg));
        }
        QVERIFY(!QDir(worker.home()).exists(QStringLiteral("exports")));
    }

    // The client opens the last file the answer names in a folder: that is the code the user
    // chose, never the connections file beside it.
    void the_code_is_the_last_file_named_data()
    {
        QTest::addColumn<QStringList>("templates");
        QTest::addColumn<QString>("last");
        // The library and the notebook are named after the worksheet, s, and the pipeline after
        // the export, daily. A fault that mixes the two names shows up in one of the rows.
        QTest::newRow("library") << QStringList{"PYTHON_LIB"} << "s.py";
        QTest::newRow("notebook") << QStringList{"JUPYTER"} << "s.ipynb";
        QTest::newRow("pipeline") << QStringList{"AIRFLOW"} << "daily_dag.py";
    }
    void the_code_is_the_last_file_named()
    {
        QFETCH(QStringList, templates);
        QFETCH(QString, last);
        Worker worker;
        worker.put(QStringLiteral("s.csv"), "a,b\n1,x\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("s.csv")).success);
        GenerateCodeRequest request;
        request.template_list = templates;
        request.worksheet_name = QStringLiteral("s");
        request.export_name = QStringLiteral("daily");
        request.dag_flow = QStringLiteral("s");
        // Asking for the connections file makes sure there is a second file that could come last
        // by mistake. The check that it is among the paths keeps the last comparison from passing
        // for want of it.
        request.save_conn_in_files = true;
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QStringList &paths = generated->generated_file_paths;
        QVERIFY(paths.contains(HOME + QStringLiteral("exports/daily/s_connections.json")));
        QCOMPARE(paths.last(), HOME + QStringLiteral("exports/daily/") + last);
    }

    // A new user's first export: airports from a public data set (tests/cloudworker/data/
    // airports_sample.csv is airports.csv of the npm package vega-datasets 3.3.1 cut to every
    // 13th row and every row whose city and state are "NA"), filtered, grouped by state with a
    // count; the script's CSV must be the client's CSV export of the worksheet, byte for byte.
    void airports_exported_as_code_write_the_clients_csv_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::newRow("state NA") << "col[state] == 'NA'";
        QTest::newRow("state NA or in the USA") << "col[state] == 'NA' or col[country] == 'USA'";
        QTest::newRow("states after N") << "col[state] > 'N' and col[latitude] > 30";
    }
    void airports_exported_as_code_write_the_clients_csv()
    {
        QFETCH(QString, filter);
        // The sample is read from the source tree, whose place the test run has to give in this
        // variable. Without it the path starts at the root and the next check fails with that path
        // in its text.
        QFile fixture(qEnvironmentVariable("ZLV_TEST_SOURCE_DIR") + QStringLiteral("/tests/cloudworker/data/airports_sample.csv"));
        QVERIFY2(fixture.open(QIODevice::ReadOnly), qPrintable(fixture.fileName()));
        Worker worker;
        worker.put(QStringLiteral("data/airports.csv"), fixture.readAll());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const StepList steps{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, filter}}),
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"state"}},
                                      {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"iata", QStringList{"count"}}}}})};
        const OPResult ran = load(client, QStringLiteral("data/airports.csv"), steps);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [engine_df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        // At least one row must be left, or two files with nothing but a header would agree and
        // say nothing about the grouping.
        QVERIFY2(fetched.success && engine_df && engine_df->row_count() > 0, qPrintable(fetched.full_text()));
        QTemporaryDir out;
        const QString client_csv = out.filePath(QStringLiteral("client.csv"));
        // The engine's frame is written by the same function that the client uses for its exports,
        // in this process. The script's file is then compared with it byte by byte, so the
        // quoting, the line ends, the decimals and the way a missing value is written all count.
        export_csv(*engine_df, client_csv);

        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("airports");
        // The name has a blank in it, as a user would type it, and it becomes the name of a
        // folder. The script is started by its full path and has to find its data from there.
        request.export_name = QStringLiteral("first try");
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QString script_csv = out.filePath(QStringLiteral("script.csv"));
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(PyRunner::python_program(),
                     {QDir(worker.home()).filePath(QStringLiteral("exports/first try/airports.py")), QStringLiteral("--output"), script_csv});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAll().constData());
        QFile a(client_csv);
        QFile b(script_csv);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), a.readAll());
    }

    // A recipe that predicts with a registered model exports as a script that runs: it names the
    // model version's files, and writes what the client exports.
    void a_prediction_by_address_exports_as_a_script_that_runs_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("latest") << "models:/kind prediction/latest";
        QTest::newRow("version 1") << "models:/kind prediction/1";
    }
    void a_prediction_by_address_exports_as_a_script_that_runs()
    {
        QFETCH(QString, address);
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        // The model gets the name "kind prediction" from model_config(), and the addresses in the
        // table are made to match. The worker is new, so this build is version 1 and at the same
        // time the latest.
        const BuildRun run =
            build(client, model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"), QStringLiteral("linear")));
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        // The file is loaded again together with the prediction, so the recipe that is exported
        // consists of just these two steps.
        const OPResult ran = load(client, QStringLiteral("data/train.csv"),
                                  {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_MLFLOW_MODEL_URI, address},
                                                                 {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                                                 {StepParam::COLUMN_LIST, run.record->feature_list}})});
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [engine_df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && engine_df && engine_df->column_index(QStringLiteral("predicted")) >= 0,
                 qPrintable(fetched.full_text()));
        QTemporaryDir out;
        const QString client_csv = out.filePath(QStringLiteral("client.csv"));
        export_csv(*engine_df, client_csv);

        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("kinds");
        request.export_name = QStringLiteral("predicted kinds");
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QString script = QDir(worker.home()).filePath(QStringLiteral("exports/predicted kinds/kinds.py"));
        QFile text(script);
        QVERIFY(text.open(QIODevice::ReadOnly));
        // The code is searched for the folder of the version that was built. Even where the recipe
        // says "latest", the script names that version, so it goes on giving the same predictions
        // after a newer build.
        const QString code = QString::fromUtf8(text.readAll());
        QVERIFY2(code.contains(QStringLiteral("os.path.join(DATA_HOME, \"%1/model.conf\")")
                                   .arg(run.record->model_dir.mid(HOME.size()))),
                 qPrintable(code));
        const QString script_csv = out.filePath(QStringLiteral("script.csv"));
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(PyRunner::python_program(), {script, QStringLiteral("--output"), script_csv});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAll().constData());
        QFile a(client_csv);
        QFile b(script_csv);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), a.readAll());
    }

    // A recipe that reads a bucket's keys or a database's rows and exports to a key or a new table:
    // the script reads and writes them itself, with the connections in their own file when asked
    // and their secrets only when asked (else from the environment). Its frame is the engine's,
    // cell by cell, and what it writes reads back (by the worker) as the engine's rows.
    void code_of_buckets_and_databases_reads_and_writes_them_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("conn_in_files");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<ZLVEng>("engine");
        QTest::newRow("a key, connections in their file, keys from the environment") << "key" << true << false << ZLVEng::PANDAS;
        QTest::newRow("a folder of parts, keys written in the code") << "folder" << false << true << ZLVEng::PANDAS;
        QTest::newRow("a query, the password from the environment") << "query" << false << false << ZLVEng::PANDAS;
        QTest::newRow("a table, the password in the connections file") << "table" << true << true << ZLVEng::PANDAS;
        QTest::newRow("a MySQL query, the password from the environment") << "mysql" << false << false << ZLVEng::PANDAS;
        QTest::newRow("a folder of parts in Dask code") << "folder" << true << false << ZLVEng::DASK;
        QTest::newRow("a query in Dask code") << "query" << true << true << ZLVEng::DASK;
    }
    void code_of_buckets_and_databases_reads_and_writes_them()
    {
        QFETCH(QString, source);
        QFETCH(bool, conn_in_files);
        QFETCH(bool, credentials);
        QFETCH(ZLVEng, engine);
        // Key and folder come from the bucket, the other three from a database. The rest of the
        // test asks this question again at each place where the two kinds differ.
        const bool bucket = source == QLatin1String("key") || source == QLatin1String("folder");
        // The server is started by the first row that needs it and then kept for the class's
        // lifetime, which is why the objects are put there once. The folder's parts are named so
        // that their order by name is the order of the rows.
        if (bucket && !_s3) {
            _s3 = std::make_unique<fixtures::S3Server>();
            for (const auto &[key, bytes] : {std::pair{"data/people.csv", BUCKET_ROWS}, std::pair{"parts/part-00001.part", BUCKET_ROWS},
                                              std::pair{"parts/part-00002.part", BUCKET_MORE}})
                QVERIFY(_s3->skip_reason.isEmpty() && put_object(QString::fromLatin1(key), bytes));
        }
        const bool mysql = source == QLatin1String("mysql");
        if (mysql && !_maria) {
            _maria = std::make_unique<fixtures::MariaServer>();
            if (_maria->skip_reason.isEmpty()) {
                const QString error = fill_database(QStringLiteral("QMYSQL"), _maria->port, fixtures::MariaServer::PASSWORD);
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
        }
        // Started and filled once, like the bucket, and only when a row needs PostgreSQL. On a
        // machine without the server the reason it gives is used below to skip the row.
        if (!bucket && !mysql && !_pg) {
            _pg = std::make_unique<fixtures::PgServer>();
            if (_pg->skip_reason.isEmpty()) {
                const QString error = fill_database(QStringLiteral("QPSQL"), _pg->port, fixtures::PgServer::PASSWORD);
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
        }
        const QString skip = bucket ? _s3->skip_reason : mysql ? _maria->skip_reason : _pg->skip_reason;
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        // Counts the rows across the whole table. The servers outlive a row, so each needs an
        // output key or table of its own: result1, result2 and so on. Otherwise a row could read
        // back what an earlier one had written.
        static int run = 0;
        ++run;
        std::shared_ptr<ConnConf> read;
        std::shared_ptr<ConnConf> write;
        QString secret;
        if (bucket) {
            read = _s3->conn_conf({source == QLatin1String("key") ? QStringLiteral("data/people.csv") : QStringLiteral("parts/")});
            write = _s3->conn_conf({QStringLiteral("out/result%1.csv").arg(run)});
            secret = fixtures::S3Server::SECRET_KEY;
        } else if (mysql) {
            auto query = database_conf(ZLVConn::MYSQL, _maria->port, fixtures::MariaServer::PASSWORD);
            query->sql_query = QStringLiteral("SELECT id, city, amount, day, ok FROM people WHERE id < 5 ORDER BY id");
            read = query;
            auto table = database_conf(ZLVConn::MYSQL, _maria->port, fixtures::MariaServer::PASSWORD);
            table->target_table_name = QStringLiteral("result%1").arg(run);
            write = table;
            secret = fixtures::MariaServer::PASSWORD;
        } else {
            auto query = database_conf(ZLVConn::POSTGRESQL, _pg->port, fixtures::PgServer::PASSWORD);
            // A query and a whole table are two ways of reading, and the code written for them
            // differs. The query leaves out row 5 and sets an order; the table is read whole.
            if (source == QLatin1String("query"))
                query->sql_query = QStringLiteral("SELECT id, city, amount, day, ok FROM people WHERE id < 5 ORDER BY id");
            else
                query->target_table_name = QStringLiteral("people");
            read = query;
            auto table = database_conf(ZLVConn::POSTGRESQL, _pg->port, fixtures::PgServer::PASSWORD);
            table->target_table_name = QStringLiteral("result%1").arg(run);
            write = table;
            secret = fixtures::PgServer::PASSWORD;
        }
        // Recipes travel without secrets: the worker takes them from the defined connection.
        LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
        // The connection is stored under a name made from the run's number before the worker is
        // asked for anything, since the load below cannot sign in without it.
        const auto [uuid, created] = store.create(QStringLiteral("remote %1").arg(run), read);
        QVERIFY2(created.success, qPrintable(created.full_text()));
        // Removes the stored connection when the test leaves, even by a failed check, so that a
        // later row does not find it. The value is copied into the lambda under the same name,
        // because C++17 does not let a lambda capture a structured binding directly.
        const auto forget = qScopeGuard([&store, uuid = uuid] { store.delete_conn(uuid); });

        Worker worker;
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("remote"));
        RunStepsRequest load;
        load.step_dict_list = steps_to_json(
            {make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(read)}}),
             step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"}, {StepParam::FORMULA_EXPRESSION, "col[amount] * 2"}}),
             step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] != 2"}})});
        load.reset_steps = true;
        const OPResult ran = api_manager_glbl().get_op_result(load, client);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [engine_df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && engine_df, qPrintable(fetched.full_text()));

        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("people");
        request.export_name = QStringLiteral("remote");
        request.save_conn_in_files = conn_in_files;
        request.save_cloud_credentials = credentials;
        request.engine = engine;
        request.export_data_step_dict =
            make_step(StepType::SAVE, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(write)}})->to_json();
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QString folder = QDir(worker.home()).filePath(QStringLiteral("exports/remote"));
        const QString script = QDir(folder).filePath(QStringLiteral("people.py"));

        // The secret is in the connections file or the code only when asked, and those are the
        // user's alone; the other files never hold it.
        const QString holder = conn_in_files ? QStringLiteral("people_connections.json") : QStringLiteral("people.py");
        // With credentials asked for and connections in their own file, that file alone may hold
        // the secret. Without such a file both the script and the notebook hold it, as both carry
        // the connection in their code. With no credentials asked for, no file may hold it.
        for (const QString &name : QDir(folder).entryList(QDir::Files)) {
            QFile file(QDir(folder).filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            // The secret is looked for together with its quotes, so that a part of some other word
            // does not count. In the notebook the code is itself a JSON text, where the quotes are
            // written with a backslash, hence the second form.
            const bool holds = text.contains(("\"" + secret + "\"").toUtf8()) || text.contains(("\\\"" + secret + "\\\"").toUtf8());
            QVERIFY2(holds == (credentials && (name == holder || (!conn_in_files && name == QLatin1String("people.ipynb")))),
                     qPrintable(name));
            // A file with the secret must not be readable for the group or for others. The two
            // bits are cut out and compared with none, so the owner's own rights do not matter.
            if (holds)
                QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The script takes what the files leave out from its environment: the usual AWS variables
        // for the bucket, one password variable for the first source and another for the export.
        // When the files hold the secrets the variables are not set, so a script that needed them
        // would fail.
        if (!credentials) {
            environment.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), fixtures::S3Server::ACCESS_KEY);
            environment.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), fixtures::S3Server::SECRET_KEY);
            environment.insert(QStringLiteral("ZLV_SOURCE_1_PASSWORD"), secret);
            environment.insert(QStringLiteral("ZLV_EXPORT_PASSWORD"), secret);
        }
        QString error;
        // This runs the recipe alone and takes its frame, with the same checks of names, types and
        // cells as for files. The script as a program, which also writes, is run further down.
        const QJsonObject frame = script_frame(script, &error, environment);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString difference = compare_with_script(*engine_df, frame);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        // A Dask program run on its own starts a cluster of this machine, which the Dask tests try.
        if (engine == ZLVEng::DASK)
            return;

        // Without the password's variable it says which to set, in a line, and fails.
        if (!credentials && !bucket) {
            // A copy of the environment with just the source's password taken away. The export's
            // password stays, so the message has to be about reading.
            QProcessEnvironment without = environment;
            without.remove(QStringLiteral("ZLV_SOURCE_1_PASSWORD"));
            QProcess python;
            python.setProcessEnvironment(without);
            python.start(PyRunner::python_program(), {script, QStringLiteral("--output"), QDir(worker.home()).filePath(QStringLiteral("unread.csv"))});
            QVERIFY(python.waitForFinished(120000));
            const QString said = QString::fromUtf8(python.readAllStandardError());
            // The kind of exit is checked as well, since an exit code means nothing after a crash.
            // The script has to stop by its own decision, with a code other than 0.
            QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() != 0, qPrintable(said));
            QVERIFY2(said.startsWith(QStringLiteral("Set ZLV_SOURCE_1_PASSWORD to the password of zlv on 127.0.0.1:%1/zlvdb")
                                         .arg(mysql ? _maria->port : _pg->port)),
                     qPrintable(said));
            // A traceback would bury the one line the user needs. The output file must not exist
            // either: the script fails before it writes, not halfway through.
            QVERIFY2(!said.contains(QStringLiteral("Traceback")), qPrintable(said));
            QVERIFY(!QFile::exists(QDir(worker.home()).filePath(QStringLiteral("unread.csv"))));
        }

        // Run on its own, it writes where the recipe's export step writes.
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.setProcessEnvironment(environment);
        // No argument this time, so the script has to write to the place given in the export step.
        // Python's output is read after a failure, and its last 3000 characters are enough for the
        // end of a traceback.
        python.start(PyRunner::python_program(), {script});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAll().right(3000).constData());
        auto reader = std::make_shared<WebsClient>(worker.node, QStringLiteral("reader"));
        // The place written to is stored as a connection too, because the worker reads it back and
        // needs its secret for that as well. The reading client has a name of its own, so the
        // first worksheet stays as it is.
        const auto [uuid2, created2] = store.create(QStringLiteral("written %1").arg(run), write);
        QVERIFY2(created2.success, qPrintable(created2.full_text()));
        const auto forget2 = qScopeGuard([&store, uuid2 = uuid2] { store.delete_conn(uuid2); });
        RunStepsRequest reload;
        reload.step_dict_list = steps_to_json({make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(write)}})});
        reload.reset_steps = true;
        const OPResult reread = api_manager_glbl().get_op_result(reload, reader);
        QVERIFY2(reread.success, qPrintable(reread.full_text()));
        const auto [written_df, fetched_written] = api_manager_glbl().get_df(GetDFRequest(), reader);
        QVERIFY2(fetched_written.success && written_df, qPrintable(fetched_written.full_text()));
        QTemporaryDir texts;
        // The two frames are compared as CSV text and not by type, since a database or a CSV key
        // may give a column back under another type with the same values. The order of the rows
        // still counts.
        export_csv(*engine_df, texts.filePath(QStringLiteral("engine.csv")));
        export_csv(*written_df, texts.filePath(QStringLiteral("written.csv")));
        QFile engine_csv(texts.filePath(QStringLiteral("engine.csv")));
        QFile written_csv(texts.filePath(QStringLiteral("written.csv")));
        QVERIFY(engine_csv.open(QIODevice::ReadOnly) && written_csv.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written_csv.readAll()), QString::fromUtf8(engine_csv.readAll()));
    }

    // The worksheet's model build in exported code: the script trains with the worker's own
    // builder on its recipe's rows, so that its model is the worker's: the same algorithm, the
    // same cross-validated scores, the same predictions.
    void exported_code_trains_the_model_as_the_worker_does_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("problem_type");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<bool>("blank_targets");
        // The last two columns change which rows are trained on. With 1000 samples both sides use
        // all rows, and the draw itself is not tested.
        QTest::newRow("classification, every algorithm") << "kind" << "CLASSIFICATION" << QString() << qint64(1000) << false;
        QTest::newRow("regression, two algorithms") << "price" << "REGRESSION" << "linear, random_forest" << qint64(1000) << false;
        // The worker draws the training rows itself; the script's builder draws them from all rows.
        QTest::newRow("regression, 25 drawn of the rows with a target")
            << "price" << "REGRESSION" << "linear, gradient_boosting" << qint64(25) << true;
        // No target is missing here, so the draw takes 30 of the 60 rows. Together with the case
        // above it tells a fault in the draw from one in leaving out the rows without a target.
        QTest::newRow("regression, 30 drawn") << "price" << "REGRESSION" << "linear, gradient_boosting" << qint64(30) << false;
    }
    // Trains the model twice, once through the worker and once by running the exported script, and
    // compares them in three steps: the saved configurations, the scores of the cross-validation
    // and finally the predictions of both models on the same rows.
    void exported_code_trains_the_model_as_the_worker_does()
    {
        QFETCH(QString, target);
        QFETCH(QString, problem_type);
        QFETCH(QString, limit);
        QFETCH(qint64, samples);
        QFETCH(bool, blank_targets);
        QByteArray csv = model_fixture();
        if (blank_targets) {
            // Every seventh row without its target.
            QList<QByteArray> lines = csv.split('\n');
            const int column = int(lines.first().split(',').indexOf(target.toUtf8()));
            for (qsizetype i = 1; i < lines.size(); i += 7) {
                QList<QByteArray> cells = lines[i].split(',');
                if (cells.size() > column)
                    cells[column].clear();
                lines[i] = cells.join(',');
            }
            csv = lines.join('\n');
        }
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), csv);
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        // The formula gives the recipe a step of its own, with a new feature in it. The script has
        // to work out the same ratio, or it would train on other data and no longer reach the same
        // scores.
        const OPResult loaded =
            load(client, QStringLiteral("data/train.csv"),
                 {step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "ratio"}, {StepParam::FORMULA_EXPRESSION, "col[size] / col[x]"}})});
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));
        auto config = std::make_shared<ModelConfig>(*model_config(target, problem_type, limit));
        config->re_sample_size = samples;
        const BuildRun run = build(client, config);
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        const QString worker_model = QDir(worker.home()).filePath(run.record->model_dir.mid(HOME.size()));

        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("train");
        request.export_name = QStringLiteral("model");
        // The build travels as a step of its own beside the recipe. It is made from the same
        // configuration that the worker has just used, so sampling and the limit on algorithms are
        // the same on both sides.
        request.build_model_step_dict = make_model_build_step(config)->to_json();
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        QCOMPARE(generated->generated_file_paths.last(), HOME + "exports/model/train.ipynb");
        // The builder itself is put beside the script, so that the export trains with the same
        // code and needs no worker.
        QVERIFY(generated->generated_file_paths.contains(HOME + "exports/model/zlv_model.py"));
        const QString folder = QDir(worker.home()).filePath(QStringLiteral("exports/model"));

        QTemporaryDir out;
        const QString script_model = out.filePath(QStringLiteral("model"));
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(PyRunner::python_program(), {QDir(folder).filePath(QStringLiteral("train.py")), QStringLiteral("--output"),
                                                  out.filePath(QStringLiteral("rows.csv")), QStringLiteral("--model-folder"), script_model});
        // The script trains all over again, with cross-validation, so it gets more time than the
        // scripts that just run a recipe.
        QVERIFY(python.waitForFinished(300000));
        QVERIFY2(python.exitCode() == 0, python.readAll().right(3000).constData());

        // Reads a model folder's configuration, or gives an empty object if the file cannot be
        // opened. The caller has to rule that out before it compares, as two empty objects would
        // agree in every key.
        const auto conf_of = [](const QString &dir) {
            QFile file(QDir(dir).filePath(ModelDef::MODEL_CONF_FILE));
            return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
        };
        const QJsonObject want = conf_of(worker_model);
        const QJsonObject got = conf_of(script_model);
        QVERIFY(!want.isEmpty() && !got.isEmpty());
        // Just the keys that describe the model are compared. The rest of the configuration, such
        // as its folder, belongs to the one build. On a difference the message is the key's name.
        for (const char *key : {"target", "problem_type", "feature_list", "numeric_features", "categorical_features", "algorithm",
                                "score_name", "predicted_label_name", "target_dtype"})
            QVERIFY2(got.value(QLatin1String(key)) == want.value(QLatin1String(key)), key);
        // A forest adds up its trees' predictions on threads, in the order they finish: the worker's
        // own builds differ in the last bits from run to run.
        const QJsonObject want_scores = want.value(QStringLiteral("cv_scores")).toObject();
        const QJsonObject got_scores = got.value(QStringLiteral("cv_scores")).toObject();
        QCOMPARE(got_scores.keys(), want_scores.keys());
        // The names of the algorithms were compared just before, so each score has a partner here.
        // The allowance of 1e-12 is for the last bits; a model trained on other rows or folds
        // would be much further off.
        for (const QString &algorithm : want_scores.keys()) {
            const double a = want_scores.value(algorithm).toDouble();
            const double b = got_scores.value(algorithm).toDouble();
            QVERIFY2(std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(a)), qPrintable(QStringLiteral("%1: %2 != %3").arg(algorithm).arg(a).arg(b)));
        }
        QVERIFY(QFile::exists(QDir(script_model).filePath(QStringLiteral("model.ipynb"))));

        QTemporaryDir probe;
        QFile predict(probe.filePath(QStringLiteral("predict.py")));
        QVERIFY(predict.open(QIODevice::WriteOnly) && predict.write(PREDICT_WITH_MODELS) > 0);
        predict.close();
        QProcess predictions;
        // Both models are loaded by one Python process and given the rows of the script's own
        // recipe, so the input is the same for both and a difference can only lie in the models.
        predictions.start(PyRunner::python_program(),
                          {predict.fileName(), folder, QDir(folder).filePath(QStringLiteral("train.py")), worker_model, script_model});
        QVERIFY(predictions.waitForFinished(120000));
        QVERIFY2(predictions.exitCode() == 0, predictions.readAllStandardError().right(3000).constData());
        const QJsonArray both = QJsonDocument::fromJson(predictions.readAllStandardOutput()).array();
        QCOMPARE(both.size(), 2);
        // Predictions are made for all 60 rows, including those that were not drawn and those
        // without a target. They are compared as texts of the full value, so with no tolerance at
        // all.
        QCOMPARE(both[0].toArray().size(), 60);
        QCOMPARE(both[1], both[0]);
    }

    // A model build step the worker cannot read is refused with the reason, never left out.
    void a_model_build_step_without_a_configuration_is_refused()
    {
        Worker worker;
        worker.put(QStringLiteral("s.csv"), "a,b\n1,x\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("s.csv")).success);
        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("s");
        request.export_name = QStringLiteral("ok");
        // The step has no parameters, so there is no configuration to build from. The formula
        // steps and the rest of the request are in order, which leaves this as the one reason to
        // refuse.
        request.build_model_step_dict = make_step(StepType::NODE_MODEL_BUILD, {})->to_json();
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY(!generated->op_result.success);
        QVERIFY2(generated->op_result.msg.contains(QStringLiteral("model build cannot be exported")), qPrintable(generated->op_result.msg));
        // The script could have been written without the model, and the user would not have
        // noticed. That no folder is there shows that the export stopped as a whole.
        QVERIFY(!QDir(worker.home()).exists(QStringLiteral("exports")));
    }

private:
    // Puts an object straight into the server, past the worker.
    bool put_object(const QString &key, const QByteArray &bytes) const
    {
        // The objects are laid down with a plain HTTP request to the server, so that the worker's
        // reading is tested on data that did not pass through the worker's own writing.
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(_s3->endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        // The reply is owned here and is declared after the network manager, so it is destroyed
        // first. The manager is the reply's parent and would otherwise delete it a second time.
        std::unique_ptr<QNetworkReply> reply(network.put(request, bytes));
        // The request runs only while an event loop does, so this waits until the reply is
        // finished, whether it succeeded or not. The signal cannot come before exec(), because
        // nothing handles network events until then.
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        return reply->error() == QNetworkReply::NoError;
    }

    // Both database servers use the same host, database and user, so the kind, the port and the
    // password are enough. What comes back names neither a table nor a query: the caller sets one
    // of them, the query or the table to read for a source, the table to write for a target.
    static std::shared_ptr<RelationalConnConf> database_conf(ZLVConn kind, quint16 port, const QString &password)
    {
        return ConnConfClassFactory::get_conn_conf_class(kind).create(
            {{"host", "127.0.0.1"}, {"port", QString::number(port)}, {"database", "zlvdb"}, {"user", "zlv"}, {"password", password}});
    }

    // The people as a table, through Qt's own driver in this process.
    static QString fill_database(const QString &driver, quint16 port, const QString &password)
    {
        // The result is the first error, or an empty text. Returning it and not checking here
        // leaves it to the test to fail with the database's own message.
        QString error;
        {
            // The connection has a name, so Qt's default connection stays untouched. The block
            // around it matters: the database and query objects have to be gone before
            // removeDatabase() is called, or Qt warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, QStringLiteral("fill"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(port);
            db.setDatabaseName(QStringLiteral("zlvdb"));
            db.setUserName(QStringLiteral("zlv"));
            db.setPassword(password);
            if (!db.open()) {
                error = db.lastError().text();
            } else {
                QSqlQuery query(db);
                for (const char *statement :
                     {"CREATE TABLE people (id INTEGER, city VARCHAR(20), amount DOUBLE PRECISION, day DATE, ok BOOLEAN)",
                      "INSERT INTO people VALUES (1, 'Oslo', 10.5, '2021-04-01', true), (2, 'Lima', NULL, '2021-05-02', false), "
                      "(3, NULL, 30, NULL, true), (4, 'Pune', -2.25, '2020-02-29', NULL), (5, 'Qu\"ito', 7, '2021-12-31', false)"}) {
                    // Once a statement has failed the rest are passed over, so a failed CREATE
                    // TABLE is reported as such and not hidden behind the INSERT that fails after
                    // it.
                    if (error.isEmpty() && !query.exec(QString::fromLatin1(statement)))
                        error = query.lastError().text();
                }
                db.close();
            }
        }
        // Takes the name out of Qt's list, so that filling the other kind of database later can
        // use it again.
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));
        return error;
    }

    // These stay empty until a row of the bucket and database test first needs them, and then live
    // as long as the test object, so the later rows find the server and its data in place.
    std::unique_ptr<fixtures::S3Server> _s3;
    std::unique_ptr<fixtures::PgServer> _pg;
    std::unique_ptr<fixtures::MariaServer> _maria;

    // Runs `steps` on `source` in a real worker, exports the recipe as a script and a notebook,
    // runs both with python3 and compares their frames with the engine's, cell by cell.
    // One formula column a formula, f0, f1 and so on.
    void export_formulas_and_compare(const QByteArray &source, const QStringList &formulas)
    {
        // Turns a list of formulas into a recipe whose columns are numbered by their place, so a
        // difference in column f3 belongs to the fourth formula. All of them must run in the
        // engine, as one that fails makes the load fail as a whole.
        StepList steps;
        for (qsizetype i = 0; i < formulas.size(); ++i)
            steps << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("f%1").arg(i)},
                                                  {StepParam::FORMULA_EXPRESSION, formulas[i]}});
        export_and_compare(source, steps);
    }

    // The engine's frame is the expectation: it is fetched from the worker after the recipe has
    // run there, and each generated file has to arrive at the same frame by itself in Python. The
    // list of steps is taken by value because the joins in it get their source here.
    void export_and_compare(const QByteArray &source, StepList steps, const QString &file = QStringLiteral("people.csv"))
    {
        Worker worker;
        worker.put(QStringLiteral("data/") + file, source);
        worker.put(QStringLiteral("data/countries.csv"), COUNTRIES);
        // The right worksheet's source as the client sends it: the worker's own file.
        for (StepPtr &s : steps) {
            if (s->step_type == StepType::JOIN)
                s->step_params[StepParam::CONN_CONF] = QVariant::fromValue<ConnConfPtr>(
                    std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/countries.csv")));
        }
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("3"));
        const OPResult ran = load(client, QStringLiteral("data/") + file, steps);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [engine_df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && engine_df, qPrintable(fetched.full_text()));

        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("people");
        request.export_name = QStringLiteral("daily people");
        request.dag_flow = QStringLiteral("people");
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        // The list is compared in its order, with the connections first and the pipeline last,
        // because the client opens the last file. The library and the notebook are named after the
        // worksheet, the folder and the pipeline after the export, whose name has a blank in it.
        const QStringList expected_files{HOME + "exports/daily people/people_connections.json", HOME + "exports/daily people/people.py",
                                         HOME + "exports/daily people/people.ipynb", HOME + "exports/daily people/daily people_dag.py"};
        QCOMPARE(generated->generated_file_paths, expected_files);

        // The script and the notebook are generated separately from one recipe, so both are run
        // and the file's name goes into the message. The pipeline is generated but not run.
        for (const QString &file : {QStringLiteral("people.py"), QStringLiteral("people.ipynb")}) {
            QString error;
            const QJsonObject frame =
                script_frame(QDir(worker.home()).filePath(QStringLiteral("exports/daily people/") + file), &error);
            QVERIFY2(error.isEmpty(), qPrintable(file + QLatin1Char(' ') + error));
            const QString difference = compare_with_script(*engine_df, frame);
            QVERIFY2(difference.isEmpty(), qPrintable(file + QLatin1Char(' ') + difference));
        }
    }

    // Held for the length of one row: made in init() and let go in cleanup().
    std::unique_ptr<ClientTransport> _transport;
};

// Makes a main() with a QCoreApplication, which the event loops for the network and the processes
// need, and without a display. The moc file is included below because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstWorkerModels)
#include "tst_worker_models.moc"
