// Times the replay of a 10-step recipe through the worksheet manager against the same steps in
// pandas, DuckDB (through its C API; step by step, and as one query) and polars (eagerly, and in
// its lazy form), on the same CSV and the same cores, and checks the engine's result cell by cell
// against each of theirs. Every tool runs in a fresh process of its own for each run, the runs
// alternate between the tools, and each tool's time is the fastest of its runs; the report ends
// with the engine's time over the fastest peer's.
//
//   zlv_bench_recipe [--rows N] [--cores N] [--runs N (3)] [--peers FOLDER]
//                                          (ZLV_BENCH_STEPS=1 also times each step alone)
//
// polars comes from the npm packages scripts/bench.sh installs into FOLDER (default: "peers"
// beside this program); without them, or without node, the report says so.

#include "bench_support.h"

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <duckdb.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <map>

namespace {

// The parameters come in by value, so the brace lists in recipe() are built once and moved on to
// make_step().
StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

// Everyday preparation work: filter, derive, rename, convert, fill, sort, drop, recode, encode, split.
StepList recipe()
{
    // The order matters, because each step works on what the one before left. The average for
    // discount covers just the rows with price above 10, and category is recoded before it is
    // encoded, so the column is cat_ALPHA and not cat_alpha. Sorting on id after total settles
    // ties, which gives each tool the same row order for the cell-by-cell check. A change here has
    // to be repeated in the pandas, polars and DuckDB forms of the recipe, or the results no
    // longer match.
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
// (argv[2], written as CSV; "-" for none): both are read back by pandas the same way.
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
at = df.columns.get_loc("client") + 1
for i in parts.columns:
    df.insert(at + i, f"client_{i + 1}", parts[i])
t1 = time.perf_counter()
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))

def read_back(source):
    return pd.read_csv(source, parse_dates=["order_date"], keep_default_na=False, na_values=[""])

def compare(tool, ours, theirs):
    """Cells of the engine's result (theirs) that differ from a peer's (ours)."""
    if list(ours.columns) != list(theirs.columns) or len(ours) != len(theirs):
        print(f"{tool}: columns or rows differ:", list(ours.columns), list(theirs.columns), len(ours), len(theirs))
        return -1
    differ = 0
    for name in ours.columns:
        a, b = ours[name], theirs[name]
        if pd.api.types.is_numeric_dtype(a) and pd.api.types.is_numeric_dtype(b):
            same = np.isclose(a.to_numpy(float), b.to_numpy(float), rtol=1e-12, atol=0, equal_nan=True)
        else:
            same = (a.isna() & b.isna()) | (a.astype(str) == b.astype(str))
        bad = np.flatnonzero(~np.asarray(same))
        if len(bad):
            print(f"{tool}: column {name}: {len(bad)} cells differ, first in row {bad[0]}: {tool} {a.iloc[bad[0]]!r}, engine {b.iloc[bad[0]]!r}")
            differ += len(bad)
    return differ

if sys.argv[2] != "-":
    engine = read_back(sys.argv[2])
    print("CELLS pandas", compare("pandas", read_back(io.StringIO(df.to_csv(index=False))), engine))
    for peer in sys.argv[3:]:
        tool, path = peer.split("=", 1)
        print("CELLS", tool, compare(tool, read_back(path), engine))
print("RESULT", t1 - t0, peak, len(df), len(df.columns))
)PY";

// The recipe in polars: the same steps, step by step or ("lazy") as one plan, its result written
// as CSV.
const char *const POLARS_SCRIPT = R"JS(
const [modules, csv, out, form] = process.argv.slice(2);
const pl = require(modules + "/node_modules/nodejs-polars");
const fs = require("fs");
let df = pl.readCSV(csv, {tryParseDates: true});
const t = process.hrtime.bigint();
// The split's pieces come right after the column split.
const after_client = (frame, splits) => {
  const names = frame.columns.filter((c) => !/^client_[0-9]+$/.test(c));
  const at = names.indexOf("client") + 1;
  return frame.select(...names.slice(0, at), ...Array.from({length: splits}, (_, i) => "client_" + (i + 1)), ...names.slice(at));
};
if (form === "lazy") {
  // One plan; the values the one-hot and split columns need come from plans of their own, which
  // read only the columns they use.
  const category = pl.when(pl.col("category").eq(pl.lit("alpha"))).then(pl.lit("ALPHA")).otherwise(pl.col("category")).alias("category");
  const base = df.lazy().filter(pl.col("price").gt(10));
  const categories = base.select(category).unique().collectSync().getColumn("category").toArray().filter((v) => v !== null).sort();
  const pieces = pl.col("client").str.split("_");
  const splits = Number(base.select(pl.col("customer").str.split("_").lst.lengths().max().alias("n")).collectSync().getColumn("n").toArray()[0]);
  df = base.withColumns(pl.col("qty").mul(pl.col("price")).alias("total"))
    .rename({customer: "client"})
    .withColumns(pl.col("qty").cast(pl.Float64), pl.col("discount").fillNull(pl.col("discount").mean()))
    .sort(["total", "id"], [true, false])
    .drop("paid")
    .withColumns(category)
    .withColumns(...categories.map((v) => pl.col("category").eq(pl.lit(v)).cast(pl.UInt8).alias("cat_" + v)))
    .drop("category")
    .withColumns(...Array.from({length: splits}, (_, i) => pieces.lst.get(i).alias("client_" + (i + 1))))
    .collectSync();
  df = after_client(df, splits);
} else {
df = df.filter(pl.col("price").gt(10));
df = df.withColumns(pl.col("qty").mul(pl.col("price")).alias("total"));
df = df.rename({customer: "client"});
df = df.withColumns(pl.col("qty").cast(pl.Float64));
df = df.withColumns(pl.col("discount").fillNull(pl.col("discount").mean()));
df = df.sort(["total", "id"], [true, false]);
df = df.drop("paid");
df = df.withColumns(pl.when(pl.col("category").eq(pl.lit("alpha"))).then(pl.lit("ALPHA")).otherwise(pl.col("category")).alias("category"));
const categories = df.getColumn("category").unique().sort().toArray().filter((v) => v !== null);
df = df.withColumns(...categories.map((v) => pl.col("category").eq(pl.lit(v)).cast(pl.UInt8).alias("cat_" + v))).drop("category");
const pieces = pl.col("client").str.split("_");
const splits = Number(df.select(pieces.lst.lengths().max().alias("n")).getColumn("n").toArray()[0]);
df = after_client(df.withColumns(...Array.from({length: splits}, (_, i) => pieces.lst.get(i).alias("client_" + (i + 1)))), splits);
}
const secs = Number(process.hrtime.bigint() - t) / 1e9;
const peak = (fs.readFileSync("/proc/self/status", "utf8").match(/VmHWM:\s+(\d+)/) || [0, 0])[1];
df.writeCSV(out);
console.log(`RESULT ${secs} ${peak} ${df.height} ${df.width}`);
)JS";

// Thrown by duck_query() and caught in run_duckdb(), where it ends the process with exit code 1
// and no RESULT line.
struct DuckFailure
{
    QString message;
};

// A query's single value as text (or the status of a statement without one).
QString duck_query(duckdb_connection con, const QString &sql)
{
    duckdb_result r;
    if (duckdb_query(con, sql.toUtf8().constData(), &r) == DuckDBError) {
        // The error text belongs to the result, so it is copied before the result is destroyed.
        // DuckDB wants a failed result destroyed as well.
        const QString message = QString::fromUtf8(duckdb_result_error(&r));
        duckdb_destroy_result(&r);
        throw DuckFailure{message};
    }
    QString out;
    if (duckdb_column_count(&r) > 0 && duckdb_row_count(&r) > 0) {
        // DuckDB hands out this text as memory of the caller's, to be released with duckdb_free().
        // An SQL NULL comes as a null pointer and turns into an empty string, so an aggregate over
        // no rows reads as no categories, or as 0 once toInt() is applied.
        char *v = duckdb_value_varchar(&r, 0, 0);
        out = QString::fromUtf8(v ? v : "");
        duckdb_free(v);
    }
    duckdb_destroy_result(&r);
    return out;
}

// The recipe in DuckDB, in the process this program starts for it: the same steps in SQL, the
// one-hot and split columns from the values the data holds, its result written as CSV. Step by
// step it keeps the prepared rows in a table and asks for those values from it; as one query it
// asks for them in a query of their own and builds the result in a single one.
int run_duckdb(const QString &csv, const QString &out, int cores, bool one_query)
{
    duckdb_database db;
    duckdb_connection con;
    // A null path opens a database in memory, so no database file is left behind.
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) {
        std::fprintf(stderr, "DuckDB did not start\n");
        return 1;
    }
    try {
        duck_query(con, QStringLiteral("SET threads = %1").arg(cores));
        // Reading the CSV stays outside the timing. The other tools also load their data before
        // they start their clocks.
        duck_query(con, QStringLiteral("CREATE TABLE orders AS SELECT * FROM read_csv(%1)").arg(sql_literal(csv)));
        QElapsedTimer timer;
        timer.start();
        // Does the work of all the steps up to the recoding except the sort, which waits for the
        // final statement. The column paid is dropped by not being selected. The window average is
        // computed after WHERE, so it covers the filtered rows alone, as the mean in the other
        // tools does.
        const QString prepared = QStringLiteral(
            "SELECT id, qty::DOUBLE AS qty, price, customer AS client, "
            "CASE WHEN category = 'alpha' THEN 'ALPHA' ELSE category END AS category, order_date, "
            "coalesce(discount, avg(discount) OVER ()) AS discount, qty * price AS total "
            "FROM orders WHERE price > 10");
        // What the final SELECT reads from: the name of the prepared table, or, as one query, the
        // whole prepared SELECT in brackets.
        QString source = QStringLiteral("prepared");
        QString categories;
        int splits = 0;
        if (one_query) {
            source = QLatin1Char('(') + prepared + QLatin1Char(')');
            // duck_query() returns a single value, so both answers travel in one text: character 1
            // between the categories, character 2 before the number of pieces. Categories ALPHA
            // and beta with names of two pieces give ALPHA, 1, beta, 2, "2", which the two
            // section() calls below take apart. This reads the raw orders table, so the filter and
            // the recoding are repeated here and must stay the same as in the prepared SELECT.
            const QString values = duck_query(con, QStringLiteral(
                "SELECT string_agg(DISTINCT c, chr(1) ORDER BY c) || chr(2) || max(len(string_split(customer, '_'))) "
                "FROM (SELECT CASE WHEN category = 'alpha' THEN 'ALPHA' ELSE category END AS c, customer FROM orders WHERE price > 10)"));
            categories = values.section(QChar(2), 0, 0);
            splits = values.section(QChar(2), 1, 1).toInt();
        } else {
            // Creating this table counts towards the time, being the step-by-step form's own cost.
            // The two queries after it can then use the new names and the recoded values.
            duck_query(con, QStringLiteral("CREATE TABLE prepared AS ") + prepared);
            categories = duck_query(con, QStringLiteral(
                "SELECT string_agg(DISTINCT category, chr(1) ORDER BY category) FROM prepared WHERE category IS NOT NULL"));
            splits = duck_query(con, QStringLiteral("SELECT max(len(string_split(client, '_'))) FROM prepared")).toInt();
        }
        // The split's pieces right after the column split, the one-hot columns at the end.
        QStringList select{QStringLiteral("id, qty, price, client")};
        // DuckDB counts list elements from 1, as the column names do, so one number fills both
        // places: 2 gives string_split(client, '_')[2] AS client_2. A name with fewer pieces gets
        // NULL there, which the CSV shows as an empty cell.
        for (int i = 1; i <= splits; ++i)
            select << QStringLiteral("string_split(client, '_')[%1] AS client_%1").arg(i);
        select << QStringLiteral("order_date, discount, total");
        // The categories arrive sorted, which fixes the order of the cat_ columns. Splitting an
        // empty text would still yield one empty part; skipping empty parts avoids a column for
        // it.
        for (const QString &value : categories.split(QChar(1), Qt::SkipEmptyParts))
            select << QStringLiteral("(category = %1)::UTINYINT AS %2").arg(sql_literal(value), sql_identifier(QStringLiteral("cat_") + value));
        // Both texts go into one arg() call, which replaces the two markers in a single pass. With
        // two chained calls, a category value containing something like %2 would be taken for a
        // marker. The sort is done here, and the export below relies on the table keeping that row
        // order.
        duck_query(con, QStringLiteral("CREATE TABLE result AS SELECT %1 FROM %2 ORDER BY total DESC, id").arg(select.join(QStringLiteral(", ")), source));
        const double secs = double(timer.nsecsElapsed()) / 1e9;
        // Read before the export, so that writing the CSV does not count towards the peak. The
        // time above was taken first for the same reason.
        const qint64 peak = bench::peak_rss_kb();
        const QString shape = duck_query(con, QStringLiteral("SELECT count(*) FROM result"));
        const QString columns = duck_query(con, QStringLiteral("SELECT count(*) FROM duckdb_columns() WHERE table_name = 'result'"));
        duck_query(con, QStringLiteral("COPY result TO %1 (FORMAT csv, HEADER)").arg(sql_literal(out)));
        // The parent process reads this line through result_fields(), which expects seconds, peak
        // in kB, rows and columns in this order, parted by single spaces.
        std::printf("RESULT %.6f %lld %s %s\n", secs, static_cast<long long>(peak), qPrintable(shape), qPrintable(columns));
    } catch (const DuckFailure &e) {
        std::fprintf(stderr, "DuckDB: %s\n", qPrintable(e.message));
        return 1;
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return 0;
}

// The recipe in the engine, in the process this program starts for it: loaded as a worksheet is,
// replayed through the worksheet manager, its result written as CSV.
int run_engine(const QString &csv, const QString &out)
{
    WorksheetManager wsm;
    // Loading is finished before the timer starts, so the time covers the replay alone.
    const OPResult loaded = wsm.load(std::make_shared<LocalFileConnConf>(csv));
    if (!loaded.success) {
        std::fprintf(stderr, "load failed: %s\n", qPrintable(loaded.full_text()));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    const std::vector<OPResult> results = wsm.run_step_list(recipe(), true);
    const double secs = double(timer.nsecsElapsed()) / 1e9;
    const qint64 peak = bench::peak_rss_kb();
    // A failed step ends the process before a RESULT line is printed. The parent takes that as an
    // engine that did not run and stops the whole benchmark.
    for (const OPResult &r : results) {
        if (!r.success) {
            std::fprintf(stderr, "step failed: %s\n", qPrintable(r.full_text()));
            return 1;
        }
    }
    if (qEnvironmentVariableIsSet("ZLV_BENCH_STEPS")) {
        // Each step on its own, to see where the time goes.
        WorksheetManager each;
        // The first manager already holds the finished result, so the steps start again from the
        // CSV in a second one. This runs after the time and the peak have been taken and leaves
        // the reported figures alone. The lines go to stderr, which keeps them out of the output
        // that carries the RESULT line.
        each.load(std::make_shared<LocalFileConnConf>(csv));
        for (const StepPtr &s : recipe()) {
            timer.restart();
            each.run_step_list({s});
            std::fprintf(stderr, "  %-22s %8.3fs\n", qPrintable(s->step_type.name()), double(timer.nsecsElapsed()) / 1e9);
        }
    }
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    // This file is the reference for the check: the last pandas run compares its own result and
    // that of each peer with it.
    wsm.ws->df->write_delimited(file);
    std::printf("RESULT %.6f %lld %lld %lld\n", secs, static_cast<long long>(peak), static_cast<long long>(wsm.ws->df->row_count()),
                static_cast<long long>(wsm.ws->df->column_count()));
    return 0;
}

// The figures of a "RESULT seconds peak_kB rows columns" line; empty when there is none.
QStringList result_fields(const QString &out)
{
    const qsizetype at = out.indexOf(QLatin1String("RESULT "));
    // The 7 is the length of "RESULT " with its space. "RESULT 1.25 204800 900000 20" gives the
    // four texts 1.25, 204800, 900000 and 20. An empty list fails the caller's test for four
    // fields, just as a line cut short does.
    return at < 0 ? QStringList() : out.mid(at + 7).section(QLatin1Char('\n'), 0, 0).trimmed().split(QLatin1Char(' '));
}

} // namespace

// The program plays two parts. Started by a user, it generates the data, starts each tool as a
// process and prints the table. Started by itself with a --tool- switch, it runs that one tool and
// returns from inside the argument loop, so nothing after the loop happens in such a process.
int main(int argc, char **argv)
{
    qint64 rows = 1000000;
    int cores = 2, runs = 3;
    QString peers;
    // Arguments are handled as they are met, and a --tool- switch returns at once, so --cores has
    // to stand before it to have an effect. An option without its value and an unknown argument
    // are passed over silently. At least one run is made even for --runs 0, because the fastest
    // time is later picked from a list that must not be empty.
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--cores" && i + 1 < argc)
            cores = QByteArray(argv[++i]).toInt();
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, QByteArray(argv[++i]).toInt());
        else if (a == "--peers" && i + 1 < argc)
            peers = QString::fromLocal8Bit(argv[++i]);
        else if ((a == "--tool-duckdb" || a == "--tool-duckdb-one") && i + 2 < argc)
            return run_duckdb(QString::fromLocal8Bit(argv[i + 1]), QString::fromLocal8Bit(argv[i + 2]), cores, a == "--tool-duckdb-one");
        else if (a == "--tool-engine" && i + 2 < argc) {
            QCoreApplication app(argc, argv);
            return run_engine(QString::fromLocal8Bit(argv[i + 1]), QString::fromLocal8Bit(argv[i + 2]));
        }
    }
    // A CPU affinity set on this process passes to the processes it starts. The --tool- modes have
    // returned by now and do not pin themselves, so this has to come before the first tool is
    // started.
    bench::pin_to_cores(cores);
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    if (peers.isEmpty())
        peers = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("peers"));

    // Holds the input, the polars script and the result files, and is deleted with its contents
    // when main() returns, on the early returns too.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("orders.csv"));
    bench::generate_orders_csv(csv, rows);
    std::printf("Recipe replay: %lld rows, 10 steps, %d cores, fastest of %d runs\n", static_cast<long long>(rows), cores, runs);
    std::fflush(stdout);

    // Every tool in a process of its own on the same cores, each run anew; each writes its result
    // for the cell-by-cell check.
    struct Tool
    {
        // More than a label: the run loop and the report recognise the engine and pandas by it,
        // and it is the key under which the count of differing cells is found.
        QString name;
        QString program;
        QStringList args;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Stays empty for pandas, which compares its result inside its own process and so needs no
        // file.
        QString result_csv;
        // Empty while the tool takes part. Once set, the tool is left out of the remaining runs,
        // and the report prints this text in place of figures.
        QString note;
        // One entry for each run that gave a full RESULT line.
        std::vector<double> secs;
        // The highest peak of the runs, whereas the time reported is the lowest.
        qint64 peak_kb = 0;
        QStringList shape; // rows, columns
    };
    const QString cores_text = QString::number(cores);
    std::vector<Tool> tools;
    // Adds this same program as a tool. The --cores pair goes before the mode switch because
    // main() returns as soon as it meets the switch. A name with spaces is fine in the file name,
    // as the arguments are passed as a list.
    const auto add_self = [&](const char *name, const char *mode) {
        Tool t{QLatin1String(name), self, {}};
        t.result_csv = dir.filePath(t.name + QStringLiteral("_result.csv"));
        t.args = {QStringLiteral("--cores"), cores_text, QLatin1String(mode), csv, t.result_csv};
        tools.push_back(t);
    };
    // The engine has to be the first tool, since tools[0] is used below as the reference, and
    // pandas has to be the last, since its final run reads the result files the others wrote in
    // the same round.
    add_self("engine", "--tool-engine");
    add_self("duckdb", "--tool-duckdb");
    add_self("duckdb one query", "--tool-duckdb-one");
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString script = dir.filePath(QStringLiteral("polars_recipe.js"));
    QString polars_note;
    {
        // The conditions run in order, so the script is written just when node and the packages
        // are there. The flush brings a full disk to light here, and the file is closed at the end
        // of this block, before node reads it.
        QFile f(script);
        if (node.isEmpty())
            polars_note = QStringLiteral("skipped: node is not installed");
        else if (!QFileInfo::exists(QDir(peers).filePath(QStringLiteral("node_modules/nodejs-polars-linux-x64-gnu"))))
            polars_note = QStringLiteral("skipped: its packages are not in %1 (scripts/bench.sh installs them)").arg(peers);
        else if (!f.open(QIODevice::WriteOnly) || f.write(POLARS_SCRIPT) < 0 || !f.flush())
            polars_note = QStringLiteral("skipped: cannot write %1").arg(script);
    }
    for (const char *form : {"eager", "lazy"}) {
        Tool t{qstrcmp(form, "lazy") == 0 ? QStringLiteral("polars lazy") : QStringLiteral("polars"), node, {}};
        t.result_csv = dir.filePath(QStringLiteral("polars_%1_result.csv").arg(QLatin1String(form)));
        // After the script's own path the order must match the first line of the script: modules,
        // csv, out, form.
        t.args = {script, peers, csv, t.result_csv, QLatin1String(form)};
        // polars takes the size of its thread pool from the environment when it starts, so the
        // limit has to be in place before the process is.
        t.env.insert(QStringLiteral("POLARS_MAX_THREADS"), cores_text);
        t.note = polars_note;
        tools.push_back(t);
    }
    Tool pandas{QStringLiteral("pandas"), bench::python(), {}};
    tools.push_back(pandas);

    QString pandas_out;
    for (int run = 0; run < runs; ++run) {
        // Each run overwrites the result files, so the check is made once, on the results of the
        // last round.
        const bool last = run + 1 == runs;
        for (Tool &t : tools) {
            if (!t.note.isEmpty())
                continue;
            QString out;
            if (t.name == QLatin1String("pandas")) {
                // Its last run also compares every other tool's result with the engine's.
                QStringList args{csv, last ? tools[0].result_csv : QStringLiteral("-")};
                if (last) {
                    for (const Tool &peer : tools) {
                        // A peer that was skipped or has failed has a note and is left out here.
                        // pandas drops out through its empty result_csv. The script splits each
                        // entry at its first equals sign, so a tool's name must not contain one.
                        if (peer.note.isEmpty() && !peer.result_csv.isEmpty() && peer.name != QLatin1String("engine"))
                            args << peer.name + QLatin1Char('=') + peer.result_csv;
                    }
                }
                out = bench::run_pandas_output(PANDAS_SCRIPT, args);
                if (last)
                    pandas_out = out;
            } else {
                out = bench::run_program(t.program, t.args, t.env);
            }
            const QStringList fields = result_fields(out);
            // One failed run rules a tool out for good, even if earlier runs gave times. For the
            // engine it ends the program, since there is nothing left to compare with.
            if (fields.size() < 4) {
                t.note = QStringLiteral("did not run");
                if (t.name == QLatin1String("engine")) {
                    std::printf("the engine did not run\n");
                    return 1;
                }
                continue;
            }
            t.secs.push_back(fields[0].toDouble());
            t.peak_kb = std::max(t.peak_kb, fields[1].toLongLong());
            t.shape = {fields[2], fields[3]};
        }
        std::printf("run %d of %d done\n", run + 1, runs);
        std::fflush(stdout);
    }
    // Lines before the result: the cells that differ, and each peer's count of them.
    std::map<QString, QString> cells;
    // Without a RESULT line indexOf() gives -1, and left(-1) returns the whole text, so whatever
    // pandas printed before it failed is still shown.
    for (const QString &line : pandas_out.left(pandas_out.indexOf(QLatin1String("RESULT "))).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The count is the last word and the name is all before it, so names with spaces survive:
        // "CELLS duckdb one query 0" gives the key "duckdb one query" and the value "0". A count
        // of -1 means that the columns or the number of rows differ.
        if (line.startsWith(QLatin1String("CELLS ")))
            cells[line.mid(6).section(QLatin1Char(' '), 0, -2)] = line.section(QLatin1Char(' '), -1);
        else
            std::printf("%s\n", qPrintable(line));
    }

    const Tool &engine = tools[0];
    // The list has an entry by now: at least one run is made, and a failed engine run has already
    // left main().
    const double engine_s = *std::min_element(engine.secs.begin(), engine.secs.end());
    // The "engine ÷ tool" column holds two ratios, time first and then peak memory. Below 1 the
    // engine did better: 0.5 s against 2 s prints 0.25.
    std::printf("\n%-17s %10s %10s %10s %16s %14s %s\n", "", "seconds", "median", "peak MB", "rows x columns", "engine ÷ tool",
                "cells differing from the engine");
    bool equal = true;
    double fastest = 0;
    QString fastest_name;
    for (const Tool &t : tools) {
        if (!t.note.isEmpty()) {
            std::printf("%-17s %s\n", qPrintable(t.name), qPrintable(t.note));
            // Without pandas no result has been checked, so the program fails. A missing polars is
            // merely reported.
            if (t.name == QLatin1String("pandas"))
                return 1;
            continue;
        }
        const double secs = *std::min_element(t.secs.begin(), t.secs.end());
        // The middle one of the sorted times; with an even number of runs it is the upper of the
        // two middle ones, so for two runs the slower.
        std::vector<double> sorted = t.secs;
        std::sort(sorted.begin(), sorted.end());
        const QString shape = QStringLiteral("%1 x %2").arg(t.shape.value(0), t.shape.value(1));
        // Compared by address, which works because the loop takes the tools by reference. The
        // engine's row has no ratio and does not compete for the fastest peer.
        if (&t == &engine) {
            std::printf("%-17s %9.3fs %9.3fs %10.0f %16s\n", "engine", secs, sorted[sorted.size() / 2], double(t.peak_kb) / 1024, qPrintable(shape));
            continue;
        }
        // A tool that ran but has no count gets this text, which is not "0" and therefore counts
        // as a difference below.
        const QString differ = cells.count(t.name) ? cells[t.name] : QStringLiteral("not compared");
        std::printf("%-17s %9.3fs %9.3fs %10.0f %16s %8.2f, %.2f %s\n", qPrintable(t.name), secs, sorted[sorted.size() / 2],
                    double(t.peak_kb) / 1024, qPrintable(shape), secs > 0 ? engine_s / secs : 0.0,
                    t.peak_kb > 0 ? double(engine.peak_kb) / double(t.peak_kb) : 0.0, qPrintable(differ));
        if (t.shape != engine.shape || differ != QLatin1String("0"))
            equal = false;
        // 0 stands for no peer yet, so the first one is taken whatever its time.
        if (fastest == 0 || secs < fastest) {
            fastest = secs;
            fastest_name = t.name;
        }
    }
    // Missing the goal is printed but does not change the exit code; differing results do, just
    // below.
    if (fastest > 0)
        std::printf("\nGoal at %d cores: engine ÷ fastest peer (%s) %.2f  goal 1.0  %s\n", cores, qPrintable(fastest_name),
                    engine_s / fastest, engine_s <= fastest ? "met" : "not met");
    if (!equal) {
        std::printf("RESULTS DIFFER\n");
        return 1;
    }
    return 0;
}
