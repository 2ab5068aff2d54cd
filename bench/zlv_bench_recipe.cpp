// Times the replay of a 10-step recipe through the worksheet manager against the same steps in
// pandas, DuckDB (through its C API) and polars, on the same CSV and the same cores, and checks
// the engine's result cell by cell against each of theirs.
//
//   zlv_bench_recipe [--rows N] [--cores N] [--peers FOLDER]
//                                          (ZLV_BENCH_STEPS=1 also times each step alone)
//
// polars comes from the npm packages scripts/bench.sh installs into FOLDER (default: "peers"
// beside this program); without them, or without node, the report says so.

#include "bench_support.h"

#include "zelvorantcore/engine/dataframe.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <duckdb.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <map>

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

engine = read_back(sys.argv[2])
print("CELLS pandas", compare("pandas", read_back(io.StringIO(df.to_csv(index=False))), engine))
for peer in sys.argv[3:]:
    tool, path = peer.split("=", 1)
    print("CELLS", tool, compare(tool, read_back(path), engine))
print("RESULT", t1 - t0, peak, len(df), len(df.columns))
)PY";

// The recipe in polars: the same steps, its result written as CSV.
const char *const POLARS_SCRIPT = R"JS(
const [modules, csv, out] = process.argv.slice(2);
const pl = require(modules + "/node_modules/nodejs-polars");
const fs = require("fs");
let df = pl.readCSV(csv, {tryParseDates: true});
const t = process.hrtime.bigint();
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
df = df.withColumns(...Array.from({length: splits}, (_, i) => pieces.lst.get(i).alias("client_" + (i + 1))));
const secs = Number(process.hrtime.bigint() - t) / 1e9;
const peak = (fs.readFileSync("/proc/self/status", "utf8").match(/VmHWM:\s+(\d+)/) || [0, 0])[1];
df.writeCSV(out);
console.log(`RESULT ${secs} ${peak} ${df.height} ${df.width}`);
)JS";

struct DuckFailure
{
    QString message;
};

// A query's single value as text (or the status of a statement without one).
QString duck_query(duckdb_connection con, const QString &sql)
{
    duckdb_result r;
    if (duckdb_query(con, sql.toUtf8().constData(), &r) == DuckDBError) {
        const QString message = QString::fromUtf8(duckdb_result_error(&r));
        duckdb_destroy_result(&r);
        throw DuckFailure{message};
    }
    QString out;
    if (duckdb_column_count(&r) > 0 && duckdb_row_count(&r) > 0) {
        char *v = duckdb_value_varchar(&r, 0, 0);
        out = QString::fromUtf8(v ? v : "");
        duckdb_free(v);
    }
    duckdb_destroy_result(&r);
    return out;
}

// The recipe in DuckDB, in the process this program starts for it: the same steps in SQL, the
// one-hot and split columns from the values the data holds, its result written as CSV.
int run_duckdb(const QString &csv, const QString &out, int cores)
{
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) {
        std::fprintf(stderr, "DuckDB did not start\n");
        return 1;
    }
    try {
        duck_query(con, QStringLiteral("SET threads = %1").arg(cores));
        duck_query(con, QStringLiteral("CREATE TABLE orders AS SELECT * FROM read_csv(%1)").arg(sql_literal(csv)));
        QElapsedTimer timer;
        timer.start();
        duck_query(con, QStringLiteral(
            "CREATE TABLE prepared AS SELECT id, qty::DOUBLE AS qty, price, customer AS client, "
            "CASE WHEN category = 'alpha' THEN 'ALPHA' ELSE category END AS category, order_date, "
            "coalesce(discount, avg(discount) OVER ()) AS discount, qty * price AS total "
            "FROM orders WHERE price > 10"));
        QStringList select{QStringLiteral("* EXCLUDE (category)")};
        const QString categories = duck_query(con, QStringLiteral(
            "SELECT string_agg(DISTINCT category, chr(1) ORDER BY category) FROM prepared WHERE category IS NOT NULL"));
        for (const QString &value : categories.split(QChar(1), Qt::SkipEmptyParts))
            select << QStringLiteral("(category = %1)::UTINYINT AS %2").arg(sql_literal(value), sql_identifier(QStringLiteral("cat_") + value));
        const int splits = duck_query(con, QStringLiteral("SELECT max(len(string_split(client, '_'))) FROM prepared")).toInt();
        for (int i = 1; i <= splits; ++i)
            select << QStringLiteral("string_split(client, '_')[%1] AS client_%1").arg(i);
        duck_query(con, QStringLiteral("CREATE TABLE result AS SELECT %1 FROM prepared ORDER BY total DESC, id").arg(select.join(QStringLiteral(", "))));
        const double secs = double(timer.nsecsElapsed()) / 1e9;
        const qint64 peak = bench::peak_rss_kb();
        const QString shape = duck_query(con, QStringLiteral("SELECT count(*) FROM result"));
        const QString columns = duck_query(con, QStringLiteral("SELECT count(*) FROM duckdb_columns() WHERE table_name = 'result'"));
        duck_query(con, QStringLiteral("COPY result TO %1 (FORMAT csv, HEADER)").arg(sql_literal(out)));
        std::printf("RESULT %.6f %lld %s %s\n", secs, static_cast<long long>(peak), qPrintable(shape), qPrintable(columns));
    } catch (const DuckFailure &e) {
        std::fprintf(stderr, "DuckDB: %s\n", qPrintable(e.message));
        return 1;
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return 0;
}

// The figures of a "RESULT seconds peak_kB rows columns" line; empty when there is none.
QStringList result_fields(const QString &out)
{
    const qsizetype at = out.indexOf(QLatin1String("RESULT "));
    return at < 0 ? QStringList() : out.mid(at + 7).section(QLatin1Char('\n'), 0, 0).trimmed().split(QLatin1Char(' '));
}

} // namespace

int main(int argc, char **argv)
{
    qint64 rows = 1000000;
    int cores = 2;
    QString peers;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--cores" && i + 1 < argc)
            cores = QByteArray(argv[++i]).toInt();
        else if (a == "--peers" && i + 1 < argc)
            peers = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--tool-duckdb" && i + 2 < argc)
            return run_duckdb(QString::fromLocal8Bit(argv[i + 1]), QString::fromLocal8Bit(argv[i + 2]), cores);
    }
    bench::pin_to_cores(cores);
    QCoreApplication app(argc, argv);
    if (peers.isEmpty())
        peers = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("peers"));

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

    // The peers, each in a process of its own on the same cores; their results are written for
    // the cell-by-cell check.
    struct Peer
    {
        QString name;
        QStringList fields; // seconds, peak kB, rows, columns
        QString result_csv;
        QString note;
    };
    std::vector<Peer> peer_runs;
    {
        Peer duck{QStringLiteral("duckdb"), {}, dir.filePath(QStringLiteral("duckdb_result.csv")), {}};
        duck.fields = result_fields(bench::run_program(QCoreApplication::applicationFilePath(),
                                                       {QStringLiteral("--cores"), QString::number(cores), QStringLiteral("--tool-duckdb"), csv, duck.result_csv}));
        if (duck.fields.size() < 4)
            duck.note = QStringLiteral("DuckDB did not run");
        peer_runs.push_back(duck);

        Peer polars{QStringLiteral("polars"), {}, dir.filePath(QStringLiteral("polars_result.csv")), {}};
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        const QString script = dir.filePath(QStringLiteral("polars_recipe.js"));
        QFile f(script);
        if (node.isEmpty()) {
            polars.note = QStringLiteral("polars skipped: node is not installed");
        } else if (!QFileInfo::exists(QDir(peers).filePath(QStringLiteral("node_modules/nodejs-polars-linux-x64-gnu")))) {
            polars.note = QStringLiteral("polars skipped: its packages are not in %1 (scripts/bench.sh installs them)").arg(peers);
        } else if (!f.open(QIODevice::WriteOnly) || f.write(POLARS_SCRIPT) < 0 || !f.flush()) {
            polars.note = QStringLiteral("polars skipped: cannot write %1").arg(script);
        } else {
            f.close();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("POLARS_MAX_THREADS"), QString::number(cores));
            polars.fields = result_fields(bench::run_program(node, {script, peers, csv, polars.result_csv}, env));
            if (polars.fields.size() < 4)
                polars.note = QStringLiteral("polars did not run");
        }
        peer_runs.push_back(polars);
    }

    QStringList compare_args{csv, engine_csv};
    for (const Peer &p : peer_runs) {
        if (p.note.isEmpty())
            compare_args << p.name + QLatin1Char('=') + p.result_csv;
    }
    const QString pandas_out = bench::run_pandas_output(PANDAS_SCRIPT, compare_args);
    const QStringList p = result_fields(pandas_out);
    if (p.size() < 4) {
        std::printf("pandas did not run\n%s\n", qPrintable(pandas_out));
        return 1;
    }
    peer_runs.insert(peer_runs.begin(), Peer{QStringLiteral("pandas"), p, {}, {}});
    // Lines before the result: the cells that differ, and each peer's count of them.
    std::map<QString, QString> cells;
    for (const QString &line : pandas_out.left(pandas_out.indexOf(QLatin1String("RESULT "))).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("CELLS ")))
            cells[line.section(QLatin1Char(' '), 1, 1)] = line.section(QLatin1Char(' '), 2, 2);
        else
            std::printf("%s\n", qPrintable(line));
    }

    std::printf("\n%-8s %10s %10s %16s %18s %s\n", "", "seconds", "peak MB", "rows x columns", "engine ÷ tool", "cells differing from the engine");
    std::printf("%-8s %9.3fs %10.0f %16s\n", "engine", engine_s, double(engine_peak) / 1024,
                qPrintable(QStringLiteral("%1 x %2").arg(engine_rows).arg(engine_cols)));
    bool equal = true;
    for (const Peer &peer : peer_runs) {
        if (!peer.note.isEmpty()) {
            std::printf("%-8s %s\n", qPrintable(peer.name), qPrintable(peer.note));
            continue;
        }
        const double secs = peer.fields[0].toDouble();
        const QString differ = cells.count(peer.name) ? cells[peer.name] : QStringLiteral("not compared");
        std::printf("%-8s %9.3fs %10.0f %16s %12.2f, %.2f %s\n", qPrintable(peer.name), secs, peer.fields[1].toDouble() / 1024,
                    qPrintable(QStringLiteral("%1 x %2").arg(peer.fields[2], peer.fields[3])), secs > 0 ? engine_s / secs : 0.0,
                    peer.fields[1].toDouble() > 0 ? double(engine_peak) / peer.fields[1].toDouble() : 0.0, qPrintable(differ));
        if (engine_rows != peer.fields[2].toLongLong() || engine_cols != peer.fields[3].toLongLong() || differ != QLatin1String("0"))
            equal = false;
    }
    if (!equal) {
        std::printf("RESULTS DIFFER\n");
        return 1;
    }
    return 0;
}
