// Times the data engine against pandas on the same CSV: load, filter, sort and group-by.
//
//   zlv_bench_engine [--rows N] [--cores N] [--keep]
//
// Both run on the same cores (2 by default): the process pins itself before anything starts,
// and the pandas process (Debian's python3 with python3-pandas) inherits the pinning.

#include "bench_support.h"

#include "zelvorantcore/dataframe.h"
#include "zelvorantcore/local_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>

namespace {

struct Times
{
    double load = 0, filter = 0, sort = 0, group = 0;
    qint64 peak_kb = 0;
    qint64 load_peak_kb = 0;
    qint64 rows = 0, filtered = 0, groups = 0;
    double total() const { return load + filter + sort + group; }
};

Times run_engine(const QString &csv)
{
    Times t;
    // The client starts its engine when it starts; the first query here pays no start-up.
    run_sql({}, QStringLiteral("SELECT 1"));
    QElapsedTimer timer;
    timer.start();
    const DataFrame::Ptr df = read_local_file(csv);
    t.load = double(timer.nsecsElapsed()) / 1e9;
    t.rows = df->row_count();
    t.load_peak_kb = bench::peak_rss_kb();
    std::printf("engine frame: %.0f MB in columns\n", double(df->memory_bytes()) / 1048576.0);

    timer.restart();
    const DataFrame::Ptr filtered = filter_rows(df, QStringLiteral("price > 50 AND paid"));
    t.filter = double(timer.nsecsElapsed()) / 1e9;
    t.filtered = filtered->row_count();

    timer.restart();
    const DataFrame::Ptr sorted = sort_rows(df, std::vector<SortKey>{{QStringLiteral("price")}, {QStringLiteral("id")}});
    t.sort = double(timer.nsecsElapsed()) / 1e9;

    timer.restart();
    const DataFrame::Ptr grouped = run_sql(
        {{QStringLiteral("df"), df, false, false, false}},
        QStringLiteral("SELECT category, count(*) AS orders, sum(qty) AS qty, avg(price) AS avg_price, "
                       "max(order_date) AS last_order FROM df GROUP BY category ORDER BY category"));
    t.group = double(timer.nsecsElapsed()) / 1e9;
    t.groups = grouped->row_count();
    if (sorted->row_count() != t.rows)
        qFatal("sort lost rows");
    t.peak_kb = bench::peak_rss_kb();
    return t;
}

const char *const PANDAS_SCRIPT = R"PY(
import sys, time
import pandas as pd
path = sys.argv[1]
t0 = time.perf_counter()
df = pd.read_csv(path, parse_dates=["order_date"])
t1 = time.perf_counter()
load_peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
filtered = df[(df["price"] > 50) & df["paid"]]
t2 = time.perf_counter()
srt = df.sort_values(["price", "id"])
t3 = time.perf_counter()
grp = df.groupby("category").agg(orders=("id", "size"), qty=("qty", "sum"), avg_price=("price", "mean"), last_order=("order_date", "max")).reset_index()
t4 = time.perf_counter()
assert len(srt) == len(df)
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print("RESULT", t1 - t0, t2 - t1, t3 - t2, t4 - t3, peak, len(df), len(filtered), len(grp), load_peak)
)PY";

std::optional<Times> run_pandas(const QString &csv)
{
    const QStringList f = bench::run_pandas_script(PANDAS_SCRIPT, {csv});
    if (f.size() < 8)
        return std::nullopt;
    Times t;
    t.load = f[0].toDouble();
    t.filter = f[1].toDouble();
    t.sort = f[2].toDouble();
    t.group = f[3].toDouble();
    t.peak_kb = f[4].toLongLong();
    t.rows = f[5].toLongLong();
    t.filtered = f[6].toLongLong();
    t.groups = f[7].toLongLong();
    t.load_peak_kb = f.value(8).toLongLong();
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    qint64 rows = 5000000;
    int cores = 2;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            rows = QByteArray(argv[++i]).toLongLong();
        else if (a == "--cores" && i + 1 < argc)
            cores = QByteArray(argv[++i]).toInt();
        else if (a == "--keep")
            keep = true;
    }
    bench::pin_to_cores(cores);
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    dir.setAutoRemove(!keep);
    const QString csv = dir.filePath(QStringLiteral("orders.csv"));
    std::printf("Generating %lld rows ...\n", static_cast<long long>(rows));
    std::fflush(stdout);
    bench::generate_orders_csv(csv, rows);
    std::printf("CSV: %s (%.1f MB), %d cores\n", qPrintable(csv), double(QFileInfo(csv).size()) / 1e6, cores);

    const qint64 rss_before = bench::peak_rss_kb();
    const Times e = run_engine(csv);
    const std::optional<Times> p = run_pandas(csv);

    std::printf("\n%-10s %12s %12s %8s\n", "step", "engine (s)", "pandas (s)", "ratio");
    auto line = [&](const char *name, double a, double b) {
        std::printf("%-10s %12.3f %12.3f %7.1fx\n", name, a, b, a > 0 ? b / a : 0.0);
    };
    const Times none;
    const Times &q = p ? *p : none;
    line("load", e.load, q.load);
    line("filter", e.filter, q.filter);
    line("sort", e.sort, q.sort);
    line("group-by", e.group, q.group);
    line("total", e.total(), q.total());
    std::printf("\npeak memory: engine %.0f MB (before loading %.0f MB, after loading %.0f MB), pandas %.0f MB\n",
                double(e.peak_kb) / 1024, double(rss_before) / 1024, double(e.load_peak_kb) / 1024,
                double(q.peak_kb) / 1024);
    std::printf("pandas after loading %.0f MB\n", double(q.load_peak_kb) / 1024);
    std::printf("rows %lld / %lld, filtered %lld / %lld, groups %lld / %lld\n", static_cast<long long>(e.rows),
                static_cast<long long>(q.rows), static_cast<long long>(e.filtered), static_cast<long long>(q.filtered),
                static_cast<long long>(e.groups), static_cast<long long>(q.groups));
    if (!p) {
        std::printf("pandas did not run\n");
        return 1;
    }
    if (e.rows != q.rows || e.filtered != q.filtered || e.groups != q.groups) {
        std::printf("RESULTS DIFFER\n");
        return 1;
    }
    return 0;
}
