// Times the replay of a 10-step recipe through the worksheet manager against the same steps in
// pandas, on the same CSV and the same cores.
//
//   zlv_bench_recipe [--rows N] [--cores N]     (ZLV_BENCH_STEPS=1 also times each step alone)

#include "bench_support.h"

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/wsm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

namespace {

StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

// Everyday preparation work: filter, derive, rename, convert, fill, sort, drop, recode, encode, split.
StepList recipe()
{
    return {
        step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[price] > 10")}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("total")},
                                     {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[qty] * col[price]")}}),
        step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, QStringLiteral("customer")},
                                       {StepParam::TO_COLUMN_NAME, QStringLiteral("client")}}),
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("qty")},
                                            {StepParam::COLUMN_TYPE, QStringLiteral("Decimal")}}),
        step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")},
                                        {StepParam::COLUMN_LIST, QStringList{QStringLiteral("discount")}},
                                        {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}}),
        step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("total"), QStringLiteral("id")}},
                              {StepParam::ASCENDING_LIST, QVariantList{false, true}}}),
        step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("paid")}}}),
        step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, QStringLiteral("category")},
                                       {StepParam::OLD_VALUE, QStringLiteral("alpha")},
                                       {StepParam::NEW_VALUE, QStringLiteral("ALPHA")}}),
        step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, QStringLiteral("category")},
                                 {StepParam::COLUMN_PREFIX, QStringLiteral("cat")}}),
        step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, QStringLiteral("client")},
                                      {StepParam::SPLIT_USING, QStringLiteral("_")},
                                      {StepParam::NUMBER_OF_SPLITS, -1}}),
    };
}

// Replays the recipe in pandas, then compares its result cell by cell with the engine's result
// (argv[2], written as CSV): both are read back by pandas the same way.
const char *const PANDAS_SCRIPT = R"PY(
import io, sys, time
import numpy as np
import pandas as pd
df = pd.read_csv(sys.argv[1], parse_dates=["order_date"])
t0 = time.perf_counter()
df = df[df["price"] > 10]
df["total"] = df["qty"] * df["price"]
df = df.rename(columns={"customer": "client"})
df["qty"] = df["qty"].astype("float64")
df["discount"] = df["discount"].fillna(df["discount"].mean())
df = df.sort_values(["total", "id"], ascending=[False, True], kind="stable")
df = df.drop(columns=["paid"])
df["category"] = df["category"].replace("alpha", "ALPHA")
df = pd.get_dummies(df, columns=["category"], prefix="cat", dtype="uint8")
parts = df["client"].str.split("_", expand=True)
for i in parts.columns:
    df[f"client_{i + 1}"] = parts[i]
t1 = time.perf_counter()
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))

def read_back(source):
    return pd.read_csv(source, parse_dates=["order_date"], keep_default_na=False, na_values=[""])

ours = read_back(io.StringIO(df.to_csv(index=False)))
theirs = read_back(sys.argv[2])
differ = 0
if list(ours.columns) != list(theirs.columns) or len(ours) != len(theirs):
    print("columns or rows differ:", list(ours.columns), list(theirs.columns), len(ours), len(theirs))
    differ = -1
else:
    for name in ours.columns:
        a, b = ours[name], theirs[name]
        if pd.api.types.is_numeric_dtype(a) and pd.api.types.is_numeric_dtype(b):
            same = np.isclose(a.to_numpy(float), b.to_numpy(float), rtol=1e-12, atol=0, equal_nan=True)
        else:
            same = (a.isna() & b.isna()) | (a.astype(str) == b.astype(str))
        bad = np.flatnonzero(~np.asarray(same))
        if len(bad):
            print(f"column {name}: {len(bad)} cells differ, first in row {bad[0]}: pandas {a.iloc[bad[0]]!r}, engine {b.iloc[bad[0]]!r}")
            differ += len(bad)
print("RESULT", t1 - t0, peak, len(df), len(df.columns), differ)
)PY";

} // namespace

int main(int argc, char **argv)
{
    qint64 rows = 1000000;
    int cores = 2;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--cores" && i + 1 < argc)
            cores = QByteArray(argv[++i]).toInt();
    }
    bench::pin_to_cores(cores);
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("orders.csv"));
    bench::generate_orders_csv(csv, rows);
    std::printf("Recipe replay: %lld rows, 10 steps, %d cores\n", static_cast<long long>(rows), cores);

    WorksheetManager wsm;
    const OPResult loaded = wsm.load(std::make_shared<LocalFileConnConf>(csv));
    if (!loaded.success) {
        std::printf("load failed: %s\n", qPrintable(loaded.full_text()));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    const std::vector<OPResult> results = wsm.run_step_list(recipe(), true);
    const double engine_s = double(timer.nsecsElapsed()) / 1e9;
    for (const OPResult &r : results) {
        if (!r.success) {
            std::printf("step failed: %s\n", qPrintable(r.full_text()));
            return 1;
        }
    }
    if (qEnvironmentVariableIsSet("ZLV_BENCH_STEPS")) {
        // Each step on its own, to see where the time goes.
        WorksheetManager each;
        each.load(std::make_shared<LocalFileConnConf>(csv));
        for (const StepPtr &s : recipe()) {
            timer.restart();
            each.run_step_list({s});
            std::printf("  %-22s %8.3fs\n", qPrintable(s->step_type.name()), double(timer.nsecsElapsed()) / 1e9);
        }
    }
    const qint64 engine_rows = wsm.ws->df->row_count();
    const qint64 engine_cols = wsm.ws->df->column_count();
    const qint64 engine_peak = bench::peak_rss_kb();

    const QString engine_csv = dir.filePath(QStringLiteral("engine_result.csv"));
    {
        QFile out(engine_csv);
        if (!out.open(QIODevice::WriteOnly)) {
            std::printf("cannot write %s\n", qPrintable(engine_csv));
            return 1;
        }
        wsm.ws->df->write_delimited(out);
    }
    const QString pandas_out = bench::run_pandas_output(PANDAS_SCRIPT, {csv, engine_csv});
    const qsizetype at = pandas_out.indexOf(QLatin1String("RESULT "));
    const QStringList p = at < 0 ? QStringList() : pandas_out.mid(at + 7).trimmed().split(QLatin1Char(' '));
    if (p.size() < 5) {
        std::printf("pandas did not run\n%s\n", qPrintable(pandas_out));
        return 1;
    }
    if (at > 0)
        std::printf("%s", qPrintable(pandas_out.left(at)));
    const double pandas_s = p[0].toDouble();
    std::printf("\n%-8s %10s %10s %8s\n", "", "engine", "pandas", "ratio");
    std::printf("%-8s %9.3fs %9.3fs %7.1fx\n", "replay", engine_s, pandas_s, engine_s > 0 ? pandas_s / engine_s : 0.0);
    std::printf("peak memory: engine %.0f MB, pandas %.0f MB\n", double(engine_peak) / 1024, p[1].toDouble() / 1024);
    std::printf("result: engine %lld rows x %lld columns, pandas %s rows x %s columns\n",
                static_cast<long long>(engine_rows), static_cast<long long>(engine_cols), qPrintable(p[2]),
                qPrintable(p[3]));
    std::printf("cells differing from pandas: %s\n", qPrintable(p[4]));
    if (engine_rows != p[2].toLongLong() || engine_cols != p[3].toLongLong() || p[4] != QLatin1String("0")) {
        std::printf("RESULTS DIFFER\n");
        return 1;
    }
    return 0;
}
