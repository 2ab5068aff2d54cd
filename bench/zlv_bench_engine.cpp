// Times the data engine against DuckDB (through its C API, results as query results), polars
// and pandas on the same files: CSV load, filter, sort and group-by, a flights-style Parquet
// file and the same flights as JSON lines.
//
//   zlv_bench_engine [--rows N] [--parquet-rows N] [--json-rows N] [--cores N] [--runs N]
//                    [--peers FOLDER] [--keep]
//
// Every tool runs in a process of its own on the same cores (2 by default): this process pins
// itself first and the others inherit the pinning. Each step's peak memory is the process's
// resident high-water mark during that step, data it still holds from earlier steps included.
// polars comes from the npm packages scripts/bench.sh installs into FOLDER (default: "peers"
// beside this program); without them, or without node, its column says so.

#include "bench_support.h"

#include "zelvorantcore/engine/dataframe.h"
#include "zelvorantcore/engine/local_file.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/steps.h"

#include <duckdb.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

namespace {

const char *const STEPS[] = {"load", "filter", "sort", "group", "parquet", "json"};
const char *const TOOLS[] = {"engine", "duckdb", "polars", "pandas"};

const char *const FILTER_SQL = "price > 50 AND paid";
// The engine runs the same condition as its filter step, from the filter's text to the rows.
const char *const FILTER_EXPRESSION = "col[price] > 50 and col[paid]";
// The engine runs the same work as its group-by step (group_step).
const char *const GROUP_SQL = "SELECT category, count(*) AS orders, sum(qty) AS qty, avg(price) AS avg_price, "
                              "max(order_date) AS last_order FROM %1 GROUP BY category ORDER BY category";

// One step's figures as a tool process prints them: "STEP name seconds peak_kB check".
struct StepResult
{
    double secs = 0;
    qint64 peak_kb = 0;
    QString check;
};
using RunResult = std::map<QString, StepResult>;

void print_step(const char *name, double secs, const QString &check)
{
    std::printf("STEP %s %.6f %lld %s\n", name, secs, static_cast<long long>(bench::peak_rss_kb()), qPrintable(check));
    std::fflush(stdout);
}

RunResult parse_steps(const QString &out)
{
    RunResult r;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const QStringList f = line.trimmed().split(QLatin1Char(' '));
        if (f.size() == 5 && f[0] == QLatin1String("STEP") && f[2] != QLatin1String("-"))
            r[f[1]] = {f[2].toDouble(), f[3].toLongLong(), f[4]};
        else if (f.size() == 5 && f[0] == QLatin1String("STEP"))
            std::printf("  %s skipped: %s\n", qPrintable(f[1]), qPrintable(f[4]));
    }
    return r;
}

// The checks every tool prints, so results can be compared: counts, and sums exact in a double.
QString rows_check(qint64 rows, double sum, const char *what)
{
    return QStringLiteral("rows=%1,%2=%3").arg(rows).arg(QLatin1String(what)).arg(sum, 0, 'f', 0);
}
QString group_check(qint64 groups, double orders, double qty, double avg)
{
    return QStringLiteral("groups=%1,orders=%2,qty=%3,avg=%4").arg(groups).arg(orders, 0, 'f', 0).arg(qty, 0, 'f', 0).arg(avg, 0, 'f', 4);
}
QString flights_check(qint64 rows, double distance, qint64 null_delays)
{
    return QStringLiteral("rows=%1,distance=%2,null_delay=%3").arg(rows).arg(distance, 0, 'f', 0).arg(null_delays);
}

// ---------------------------------------------------------------------------------------------
// Test data: the flights, made by DuckDB so every reader gets a file written by another program.

const char *const FLIGHTS_SQL = R"SQL(
SELECT 2015 + (i % 8)::INTEGER AS year,
       1 + (hash(i) % 12)::INTEGER AS month,
       1 + (hash(i + 1) % 28)::INTEGER AS day,
       DATE '2015-01-01' + (hash(i + 2) % 2900)::INTEGER AS fl_date,
       (['AA','DL','UA','WN','B6','AS','NK','F9','HA','G4','OO','YX','MQ','9E'])[1 + (hash(i + 3) % 14)::INTEGER] AS carrier,
       (hash(i + 4) % 7000)::INTEGER AS flight_num,
       CASE WHEN i % 97 = 0 THEN NULL ELSE 'N' || lpad((hash(i + 5) % 90000)::VARCHAR, 5, '0') END AS tail_num,
       (['ATL','DFW','DEN','ORD','LAX','JFK','LAS','MCO','MIA','CLT','SEA','PHX','EWR','SFO','IAH','BOS',
         'FLL','MSP','LGA','DTW','PHL','SLC','DCA','SAN','BWI','TPA','AUS','BNA','MDW','HNL'])[1 + (hash(i + 6) % 30)::INTEGER] AS origin,
       (['ATL','DFW','DEN','ORD','LAX','JFK','LAS','MCO','MIA','CLT','SEA','PHX','EWR','SFO','IAH','BOS',
         'FLL','MSP','LGA','DTW','PHL','SLC','DCA','SAN','BWI','TPA','AUS','BNA','MDW','HNL'])[1 + (hash(i + 7) % 30)::INTEGER] AS dest,
       (hash(i + 8) % 2400)::INTEGER AS crs_dep_time,
       CASE WHEN i % 53 = 0 THEN NULL ELSE (hash(i + 9) % 240)::DOUBLE - 20 END AS dep_delay,
       CASE WHEN i % 53 = 0 OR i % 89 = 0 THEN NULL ELSE (hash(i + 10) % 260)::DOUBLE - 40 END AS arr_delay,
       i % 53 = 0 AS cancelled,
       (30 + hash(i + 11) % 600)::DOUBLE AS air_time,
       (100 + hash(i + 12) % 4900)::DOUBLE AS distance
FROM range(%1) t(i))SQL";

void duck_exec(duckdb_connection con, const QString &sql)
{
    duckdb_result r;
    if (duckdb_query(con, sql.toUtf8().constData(), &r) == DuckDBError)
        qFatal("DuckDB: %s", duckdb_result_error(&r));
    duckdb_destroy_result(&r);
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + QString(path).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

int generate_flights(const QString &parquet, const QString &json, qint64 parquet_rows, qint64 json_rows)
{
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError)
        qFatal("DuckDB did not start");
    duck_exec(con, QStringLiteral("COPY (%1) TO %2 (FORMAT parquet)").arg(QString::fromLatin1(FLIGHTS_SQL).arg(parquet_rows), quoted(parquet)));
    duck_exec(con, QStringLiteral("COPY (%1) TO %2 (FORMAT json)").arg(QString::fromLatin1(FLIGHTS_SQL).arg(json_rows), quoted(json)));
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The engine

double column_sum(const Column &col, qint64 *nulls = nullptr, bool positional = false)
{
    double sum = 0;
    qint64 missing = 0;
    for (qsizetype r = 0; r < col.size(); ++r) {
        const std::optional<double> v = col.is_null(r) ? std::nullopt : col.number(r);
        if (!v) {
            ++missing;
            continue;
        }
        sum += positional ? *v * double(r % 7) : *v;
    }
    if (nulls)
        *nulls = missing;
    return sum;
}

const Column &named(const DataFrame::Ptr &df, const char *name)
{
    const Column *c = df->column(QString::fromLatin1(name));
    if (!c)
        qFatal("no column %s", name);
    return *c;
}

QString engine_flights_check(const DataFrame::Ptr &df)
{
    qint64 nulls = 0;
    column_sum(named(df, "dep_delay"), &nulls);
    return flights_check(df->row_count(), column_sum(named(df, "distance")), nulls);
}

// The group-by the others run, as the engine's own group-by step: its summaries are named
// after their column and method.
StepPtr filter_step()
{
    return make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QString::fromLatin1(FILTER_EXPRESSION)}});
}

StepPtr group_step()
{
    return make_step(StepType::GROUP_BY,
                     {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("category")}},
                      {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{QStringLiteral("id"), QStringList{QStringLiteral("count")}},
                                                                 {QStringLiteral("qty"), QStringList{QStringLiteral("sum")}},
                                                                 {QStringLiteral("price"), QStringList{QStringLiteral("mean")}},
                                                                 {QStringLiteral("order_date"), QStringList{QStringLiteral("max")}}}}});
}

int run_engine(const QString &csv, const QString &parquet, const QString &json)
{
    // The client starts its engine when it starts; the first query here pays no start-up.
    run_sql({}, QStringLiteral("SELECT 1"));
    QElapsedTimer timer;
    {
        bench::reset_peak_rss();
        timer.start();
        const DataFrame::Ptr df = read_local_file(csv);
        double secs = double(timer.nsecsElapsed()) / 1e9;
        print_step("load", secs, rows_check(df->row_count(), column_sum(named(df, "qty")), "qty"));

        bench::reset_peak_rss();
        timer.restart();
        const DataFrame::Ptr filtered = run_step_on_frame(*filter_step(), df);
        secs = double(timer.nsecsElapsed()) / 1e9;
        print_step("filter", secs, rows_check(filtered->row_count(), column_sum(named(filtered, "qty")), "qty"));

        bench::reset_peak_rss();
        timer.restart();
        const DataFrame::Ptr sorted = sort_rows(df, std::vector<SortKey>{{QStringLiteral("price")}, {QStringLiteral("id")}});
        secs = double(timer.nsecsElapsed()) / 1e9;
        print_step("sort", secs, rows_check(sorted->row_count(), column_sum(named(sorted, "id"), nullptr, true), "pos"));

        bench::reset_peak_rss();
        timer.restart();
        const DataFrame::Ptr grouped = run_step_on_frame(*group_step(), df);
        secs = double(timer.nsecsElapsed()) / 1e9;
        print_step("group", secs,
                   group_check(grouped->row_count(), column_sum(named(grouped, "id_count")), column_sum(named(grouped, "qty_sum")),
                               column_sum(named(grouped, "price_mean"))));
    }
    {
        bench::reset_peak_rss();
        timer.restart();
        const DataFrame::Ptr df = read_local_file(parquet);
        const double secs = double(timer.nsecsElapsed()) / 1e9;
        print_step("parquet", secs, engine_flights_check(df));
    }
    {
        bench::reset_peak_rss();
        timer.restart();
        const DataFrame::Ptr df = read_local_file(json);
        const double secs = double(timer.nsecsElapsed()) / 1e9;
        print_step("json", secs, engine_flights_check(df));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// DuckDB through its C API: results are DuckDB's own materialised query results.

double duck_value(duckdb_type type, const void *data, idx_t r)
{
    switch (type) {
    case DUCKDB_TYPE_TINYINT: return static_cast<const int8_t *>(data)[r];
    case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t *>(data)[r];
    case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t *>(data)[r];
    case DUCKDB_TYPE_BIGINT: return double(static_cast<const int64_t *>(data)[r]);
    case DUCKDB_TYPE_UTINYINT: return static_cast<const uint8_t *>(data)[r];
    case DUCKDB_TYPE_USMALLINT: return static_cast<const uint16_t *>(data)[r];
    case DUCKDB_TYPE_UINTEGER: return static_cast<const uint32_t *>(data)[r];
    case DUCKDB_TYPE_UBIGINT: return double(static_cast<const uint64_t *>(data)[r]);
    case DUCKDB_TYPE_FLOAT: return static_cast<const float *>(data)[r];
    case DUCKDB_TYPE_DOUBLE: return static_cast<const double *>(data)[r];
    case DUCKDB_TYPE_HUGEINT: {
        const duckdb_hugeint h = static_cast<const duckdb_hugeint *>(data)[r];
        return double(h.upper) * 18446744073709551616.0 + double(h.lower);
    }
    default: qFatal("unexpected DuckDB column type %d", int(type));
    }
}

struct DuckSum
{
    double sum = 0;
    qint64 nulls = 0;
};

// Sums the named columns of a result in one pass (a result's chunks are fetched once).
std::vector<DuckSum> duck_sums(duckdb_result &result, const std::vector<const char *> &names, qint64 *rows, bool positional = false)
{
    std::vector<idx_t> cols;
    for (const char *name : names) {
        idx_t c = 0;
        while (c < duckdb_column_count(&result) && qstrcmp(duckdb_column_name(&result, c), name) != 0)
            ++c;
        if (c == duckdb_column_count(&result))
            qFatal("no column %s", name);
        cols.push_back(c);
    }
    std::vector<DuckSum> out(cols.size());
    qint64 row = 0;
    for (;;) {
        duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
        if (!chunk)
            break;
        const idx_t n = duckdb_data_chunk_get_size(chunk);
        for (size_t k = 0; k < cols.size(); ++k) {
            duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, cols[k]);
            const duckdb_type type = duckdb_column_type(&result, cols[k]);
            const void *data = duckdb_vector_get_data(vec);
            const uint64_t *validity = duckdb_vector_get_validity(vec);
            for (idx_t r = 0; r < n; ++r) {
                if (!duckdb_validity_row_is_valid(const_cast<uint64_t *>(validity), r)) {
                    ++out[k].nulls;
                    continue;
                }
                const double v = duck_value(type, data, r);
                out[k].sum += positional ? v * double((row + qint64(r)) % 7) : v;
            }
        }
        row += qint64(n);
        duckdb_destroy_data_chunk(&chunk);
    }
    *rows = row;
    return out;
}

int run_duckdb(const QString &csv, const QString &parquet, const QString &json, int cores)
{
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError)
        qFatal("DuckDB did not start");
    duck_exec(con, QStringLiteral("SET threads = %1").arg(cores));
    auto query = [&](const QString &sql, duckdb_result &r) {
        if (duckdb_query(con, sql.toUtf8().constData(), &r) == DuckDBError)
            qFatal("DuckDB: %s", duckdb_result_error(&r));
    };
    QElapsedTimer timer;
    qint64 rows = 0;
    {
        bench::reset_peak_rss();
        timer.start();
        duck_exec(con, QStringLiteral("CREATE TABLE orders AS SELECT * FROM read_csv(%1)").arg(quoted(csv)));
        const double secs = double(timer.nsecsElapsed()) / 1e9;
        duckdb_result count;
        query(QStringLiteral("SELECT count(*) AS n, sum(qty) AS qty FROM orders"), count);
        const std::vector<DuckSum> s = duck_sums(count, {"n", "qty"}, &rows);
        print_step("load", secs, rows_check(qint64(s[0].sum), s[1].sum, "qty"));
        duckdb_destroy_result(&count);
    }
    duckdb_result filtered, sorted, grouped;
    bench::reset_peak_rss();
    timer.restart();
    query(QStringLiteral("SELECT * FROM orders WHERE %1").arg(QLatin1String(FILTER_SQL)), filtered);
    double secs = double(timer.nsecsElapsed()) / 1e9;
    std::vector<DuckSum> s = duck_sums(filtered, {"qty"}, &rows);
    print_step("filter", secs, rows_check(rows, s[0].sum, "qty"));

    bench::reset_peak_rss();
    timer.restart();
    query(QStringLiteral("SELECT * FROM orders ORDER BY price, id"), sorted);
    secs = double(timer.nsecsElapsed()) / 1e9;
    s = duck_sums(sorted, {"id"}, &rows, true);
    print_step("sort", secs, rows_check(rows, s[0].sum, "pos"));

    bench::reset_peak_rss();
    timer.restart();
    query(QString::fromLatin1(GROUP_SQL).arg(QLatin1String("orders")), grouped);
    secs = double(timer.nsecsElapsed()) / 1e9;
    s = duck_sums(grouped, {"orders", "qty", "avg_price"}, &rows);
    print_step("group", secs, group_check(rows, s[0].sum, s[1].sum, s[2].sum));
    duckdb_destroy_result(&filtered);
    duckdb_destroy_result(&sorted);
    duckdb_destroy_result(&grouped);
    duck_exec(con, QStringLiteral("DROP TABLE orders"));

    const std::pair<const char *, QString> reads[] = {{"parquet", QStringLiteral("read_parquet(%1)").arg(quoted(parquet))},
                                                      {"json", QStringLiteral("read_json_auto(%1)").arg(quoted(json))}};
    for (const auto &[step, scan] : reads) {
        duckdb_result r;
        bench::reset_peak_rss();
        timer.restart();
        query(QStringLiteral("SELECT * FROM ") + scan, r);
        secs = double(timer.nsecsElapsed()) / 1e9;
        s = duck_sums(r, {"distance", "dep_delay"}, &rows);
        print_step(step, secs, flights_check(rows, s[0].sum, s[1].nulls));
        duckdb_destroy_result(&r);
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// pandas and polars

const char *const PANDAS_SCRIPT = R"PY(
import sys, time
import pandas as pd
import numpy as np
csv, parquet, jsonl = sys.argv[1:4]
def peak():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
def reset():
    try:
        open("/proc/self/clear_refs", "w").write("5")
    except OSError:
        pass
def step(name, fn, check):
    reset()
    t = time.perf_counter()
    r = fn()
    secs = time.perf_counter() - t
    print("STEP", name, secs, peak(), check(r), flush=True)
    return r
df = step("load", lambda: pd.read_csv(csv, parse_dates=["order_date"]), lambda d: "rows=%d,qty=%.0f" % (len(d), d["qty"].sum()))
flt = step("filter", lambda: df[(df["price"] > 50) & df["paid"]], lambda d: "rows=%d,qty=%.0f" % (len(d), d["qty"].sum()))
srt = step("sort", lambda: df.sort_values(["price", "id"]),
           lambda d: "rows=%d,pos=%.0f" % (len(d), float((d["id"].to_numpy(dtype=np.float64) * (np.arange(len(d)) % 7)).sum())))
grp = step("group", lambda: df.groupby("category").agg(orders=("id", "size"), qty=("qty", "sum"), avg_price=("price", "mean"),
                                                         last_order=("order_date", "max")).reset_index(),
           lambda d: "groups=%d,orders=%.0f,qty=%.0f,avg=%.4f" % (len(d), d["orders"].sum(), d["qty"].sum(), d["avg_price"].sum()))
del df, flt, srt, grp
flights = lambda d: "rows=%d,distance=%.0f,null_delay=%d" % (len(d), d["distance"].sum(), d["dep_delay"].isna().sum())
try:
    import pyarrow  # noqa: F401  pandas reads Parquet through it
    d = step("parquet", lambda: pd.read_parquet(parquet), flights)
    del d
except ImportError:
    print("STEP parquet - - no-pyarrow", flush=True)
d = step("json", lambda: pd.read_json(jsonl, lines=True), flights)
)PY";

const char *const POLARS_SCRIPT = R"JS(
const [modules, csv, parquet, jsonl] = process.argv.slice(2);
const pl = require(modules + "/node_modules/nodejs-polars");
const fs = require("fs");
const peak = () => (fs.readFileSync("/proc/self/status", "utf8").match(/VmHWM:\s+(\d+)/) || [0, 0])[1];
const reset = () => { try { fs.writeFileSync("/proc/self/clear_refs", "5"); } catch (e) {} };
const sum = (s) => Number(s.sum());
function step(name, fn, check) {
  reset();
  const t = process.hrtime.bigint();
  const r = fn();
  const secs = Number(process.hrtime.bigint() - t) / 1e9;
  console.log(`STEP ${name} ${secs} ${peak()} ${check(r)}`);
  return r;
}
let df = step("load", () => pl.readCSV(csv, { tryParseDates: true }), (d) => `rows=${d.height},qty=${sum(d.getColumn("qty")).toFixed(0)}`);
const paid = df.getColumn("paid").dtype.equals(pl.Bool) ? pl.col("paid") : pl.col("paid").eq(pl.lit("True"));
let flt = step("filter", () => df.filter(pl.col("price").gt(50).and(paid)), (d) => `rows=${d.height},qty=${sum(d.getColumn("qty")).toFixed(0)}`);
let srt = step("sort", () => df.sort(["price", "id"]), (d) => {
  const ids = d.getColumn("id").toArray();
  let s = 0;
  for (let i = 0; i < ids.length; ++i) s += Number(ids[i]) * (i % 7);
  return `rows=${d.height},pos=${s.toFixed(0)}`;
});
let grp = step("group", () => df.groupBy("category").agg(pl.col("id").count().alias("orders"), pl.col("qty").sum().alias("qty"),
                                                          pl.col("price").mean().alias("avg_price"), pl.col("order_date").max().alias("last_order")).sort("category"),
  (d) => `groups=${d.height},orders=${sum(d.getColumn("orders")).toFixed(0)},qty=${sum(d.getColumn("qty")).toFixed(0)},avg=${sum(d.getColumn("avg_price")).toFixed(4)}`);
df = flt = srt = grp = null;
const flights = (d) => `rows=${d.height},distance=${sum(d.getColumn("distance")).toFixed(0)},null_delay=${d.getColumn("dep_delay").nullCount()}`;
let p = step("parquet", () => pl.readParquet(parquet), flights);
p = null;
step("json", () => pl.scanJson(jsonl).collectSync(), flights);
)JS";

// ---------------------------------------------------------------------------------------------
// The report

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qint64 rows = 5000000, parquet_rows = 3000000, json_rows = 1000000;
    int cores = 2, runs = 1;
    bool keep = false;
    QString peers;
    QStringList peer_args;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--parquet-rows" && i + 1 < argc)
            parquet_rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--json-rows" && i + 1 < argc)
            json_rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--cores" && i + 1 < argc)
            cores = QByteArray(argv[++i]).toInt();
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, QByteArray(argv[++i]).toInt());
        else if (a == "--peers" && i + 1 < argc)
            peers = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--keep")
            keep = true;
        else if (a == "--tool" || a == "--generate") {
            // The processes this program starts for itself: one tool's run, or the flights files.
            for (; i < argc; ++i)
                peer_args << QString::fromLocal8Bit(argv[i]);
        }
    }
    if (peer_args.value(0) == QLatin1String("--generate"))
        return generate_flights(peer_args.value(1), peer_args.value(2), peer_args.value(3).toLongLong(), peer_args.value(4).toLongLong());
    if (peer_args.value(0) == QLatin1String("--tool")) {
        const QString tool = peer_args.value(1);
        if (tool == QLatin1String("duckdb"))
            return run_duckdb(peer_args.value(2), peer_args.value(3), peer_args.value(4), cores);
        QCoreApplication app(argc, argv);
        return run_engine(peer_args.value(2), peer_args.value(3), peer_args.value(4));
    }

    bench::pin_to_cores(cores);
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    if (peers.isEmpty())
        peers = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("peers"));

    QTemporaryDir dir;
    dir.setAutoRemove(!keep);
    const QString csv = dir.filePath(QStringLiteral("orders.csv"));
    const QString parquet = dir.filePath(QStringLiteral("flights.parquet"));
    const QString json = dir.filePath(QStringLiteral("flights.jsonl"));
    std::printf("Generating %lld orders, %lld flights as Parquet and %lld as JSON lines ...\n", static_cast<long long>(rows),
                static_cast<long long>(parquet_rows), static_cast<long long>(json_rows));
    std::fflush(stdout);
    bench::generate_orders_csv(csv, rows);
    bench::run_program(self, {QStringLiteral("--generate"), parquet, json, QString::number(parquet_rows), QString::number(json_rows)});
    if (!QFileInfo::exists(json))
        qFatal("the flights files were not made");
    std::printf("CSV %.1f MB, Parquet %.1f MB, JSON %.1f MB in %s; %d cores, %d runs\n", double(QFileInfo(csv).size()) / 1e6,
                double(QFileInfo(parquet).size()) / 1e6, double(QFileInfo(json).size()) / 1e6, qPrintable(dir.path()), cores, runs);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("POLARS_MAX_THREADS"), QString::number(cores));
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QString polars_note;
    if (node.isEmpty())
        polars_note = QStringLiteral("polars skipped: node is not installed");
    else if (!QFileInfo::exists(QDir(peers).filePath(QStringLiteral("node_modules/nodejs-polars-linux-x64-gnu"))))
        polars_note = QStringLiteral("polars skipped: its packages are not in %1 (scripts/bench.sh installs them)").arg(peers);
    const QString polars_script = dir.filePath(QStringLiteral("polars_bench.js"));
    {
        QFile f(polars_script);
        if (!f.open(QIODevice::WriteOnly) || f.write(POLARS_SCRIPT) < 0)
            qFatal("cannot write %s", qPrintable(polars_script));
    }

    // Runs alternate between the tools, so a change in the machine's load touches them all.
    std::map<QString, std::vector<RunResult>> results;
    const QStringList files{csv, parquet, json};
    for (int run = 0; run < runs; ++run) {
        for (const char *tool : TOOLS) {
            QString out;
            const QString name = QString::fromLatin1(tool);
            if (name == QLatin1String("engine") || name == QLatin1String("duckdb"))
                out = bench::run_program(self, QStringList{QStringLiteral("--cores"), QString::number(cores), QStringLiteral("--tool"), name} + files);
            else if (name == QLatin1String("polars") && polars_note.isEmpty())
                out = bench::run_program(node, QStringList{polars_script, peers} + files, env);
            else if (name == QLatin1String("pandas"))
                out = bench::run_pandas_output(PANDAS_SCRIPT, files);
            results[name].push_back(parse_steps(out));
        }
        std::printf("run %d of %d done\n", run + 1, runs);
        std::fflush(stdout);
    }

    std::printf("\nseconds, min / median of %d runs; peak memory of the step in MB (largest of the runs)\n", runs);
    std::printf("%-8s", "step");
    for (const char *tool : TOOLS)
        std::printf(" %22s", tool);
    std::printf("  %s\n", "engine vs fastest peer");
    bool all_equal = true;
    for (const char *step : STEPS) {
        const QString s = QString::fromLatin1(step);
        std::printf("%-8s", step);
        double fastest_peer = 0;
        QString reference;
        for (const char *tool : TOOLS) {
            std::vector<double> secs;
            qint64 peak = 0;
            for (const RunResult &r : results[QString::fromLatin1(tool)]) {
                const auto it = r.find(s);
                if (it == r.end())
                    continue;
                secs.push_back(it->second.secs);
                peak = std::max(peak, it->second.peak_kb);
                if (reference.isEmpty())
                    reference = it->second.check;
                else if (it->second.check != reference) {
                    std::printf("\n  %s differs: %s, %s has %s\n", step, qPrintable(reference), tool, qPrintable(it->second.check));
                    all_equal = false;
                }
            }
            if (secs.empty()) {
                std::printf(" %22s", "-");
                continue;
            }
            const double m = *std::min_element(secs.begin(), secs.end());
            if (qstrcmp(tool, "engine") != 0 && (fastest_peer == 0 || m < fastest_peer))
                fastest_peer = m;
            std::printf(" %6.3f/%6.3f s %5.0f MB", m, median(secs), double(peak) / 1024);
        }
        const auto &engine_runs = results[QStringLiteral("engine")];
        std::vector<double> e;
        for (const RunResult &r : engine_runs)
            if (r.count(s))
                e.push_back(r.at(s).secs);
        if (!e.empty() && fastest_peer > 0)
            std::printf("  %.2fx\n", fastest_peer / *std::min_element(e.begin(), e.end()));
        else
            std::printf("\n");
        if (!reference.isEmpty())
            std::printf("%-8s  check %s\n", "", qPrintable(reference));
    }
    if (!polars_note.isEmpty())
        std::printf("%s\n", qPrintable(polars_note));
    if (!all_equal) {
        std::printf("RESULTS DIFFER\n");
        return 1;
    }
    if (results[QStringLiteral("engine")].front().size() != std::size(STEPS)) {
        std::printf("the engine did not finish every step\n");
        return 1;
    }
    return 0;
}
