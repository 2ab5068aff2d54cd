// Times a worksheet's 10-step recipe and its CSV export on the DASK engine of a local Cloud
// Worker: on a generated CSV four times larger than the Dask workers' memory together (2 workers
// of 512 MB and a 4 GB file by default), next to the in-process engine on a file that fits in
// memory, and from 1 to 2 to 4 Dask workers on that file. Prints the time and the peak memory of
// every process (the worker, its Python run, its cluster's process, which holds the scheduler,
// and each Dask worker). The Dask clusters are the worker's own, on loopback. Beside every DASK
// run, the same recipe written by hand in dask.dataframe runs on the same cluster and file, with
// partitions of the same size; the ratio of the two (steps and export together against the whole
// program; goal at most 1.00) and the engine's speed-up from 1 to 2 workers (goal at least 1.70)
// are printed, from the fastest of `--runs` interleaved runs, each on a fresh worker whose cluster
// was started before the timing.
//
//   zlv_bench_dask [--size-mb N] [--fits-mb N] [--memory-limit 512MB] [--runs N]
//   zlv_bench_dask --read-all-mb N [--memory-limit 512MB] [--runs N] [--dask-workers N]
//
// With --read-all-mb, it times a sample of every row (Read All) of a generated CSV of N MB with a
// filter step, on the in-process engine and on DASK (the worker's cluster, a Dask worker a core
// unless told), the fastest of `--runs` each:
// the run until the client has every row, the ratio of the two (goal at most 2.00), and the
// peak memory of the DASK run's Python process against the sample's own size in the client.
//
// A size of 0 leaves that file's runs out (the large file's run takes about 40 minutes on two cores).

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"

#include "bench_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// Writes a CSV of about `megabytes` MB: ids, a city, a count with blanks, an amount, a flag,
// a date and a tag list.
void write_csv(const QString &path, qint64 megabytes)
{
    static const char *const cities[] = {"Oslo", "Lima", "", "Pune", "Rome", "Kyiv", "Quito", "Hanoi"};
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write("id,city,n,amount,ok,day,tag\n");
    const qint64 target = megabytes << 20;
    qint64 written = 0;
    QByteArray block;
    // Counted here: asking the file its size on every row takes longer than the writing.
    for (qint64 i = 0; written + block.size() < target; ++i) {
        block += QByteArray::number(i) + ',' + cities[i % 8] + ',';
        if (i % 7 != 3)
            block += QByteArray::number((i * 5) % 97);
        block += ',' + QByteArray::number(double((i * 37) % 1009) / 8.0) + ',' + (i % 2 ? "true" : "false") + ",2021-0"
                 + QByteArray::number(1 + i % 9) + "-1" + QByteArray::number(i % 10) + ',' + (i % 5 == 1 ? "" : "a|b|c")
                 + '\n';
        if (block.size() > (8 << 20)) {
            written += file.write(block);
            block.clear();
        }
    }
    file.write(block);
}

StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

StepList recipe(const QString &relative)
{
    const auto list = [](const QStringList &items) { return QVariant(items); };
    return {step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                             std::make_shared<NodeFileConnConf>(HOME + relative))}}),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 10"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "total"}, {StepParam::FORMULA_EXPRESSION, "col[n] * col[amount]"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "id"}, {StepParam::COLUMN_TYPE, "Decimal"}}),
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "amount"}, {StepParam::TO_COLUMN_NAME, "price"}}),
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"}, {StepParam::NEW_VALUE, "Bergen"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "custom"}, {StepParam::COLUMN_LIST, list({"n"})},
                                            {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "0"}}),
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"}}),
            step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list({"tag", "tag_3"})}}),
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "city"}}),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[total] != 0"}})};
}

// The peak resident memory of every process under the given roots, sampled until stopped.
class MemoryWatch
{
public:
    explicit MemoryWatch(QList<qint64> roots) : _roots(std::move(roots))
    {
        _thread = std::thread([this] {
            while (!_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    ~MemoryWatch() { stop(); }
    void stop()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }
    const QHash<QString, qint64> &peaks() const { return _peak; }
    void print() const
    {
        for (auto it = _peak.cbegin(); it != _peak.cend(); ++it)
            std::printf("    %-60s peak %8.1f MB\n", qPrintable(it.key().left(60)), double(it.value()) / 1024.0);
    }

private:
    static QByteArray field(qint64 pid, const char *file, const QByteArray &name)
    {
        QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.startsWith(name))
                return line.mid(name.size()).trimmed();
        }
        return {};
    }
    void sample()
    {
        QList<qint64> all = _roots;
        for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool ok = false;
            const qint64 pid = name.toLongLong(&ok);
            if (!ok)
                continue;
            for (qint64 p = field(pid, "status", "PPid:").toLongLong(); p > 1; p = field(p, "status", "PPid:").toLongLong()) {
                if (_roots.contains(p)) {
                    all << pid;
                    break;
                }
            }
        }
        for (const qint64 pid : all) {
            const qint64 rss = field(pid, "status", "VmRSS:").split(' ').value(0).toLongLong();
            QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!rss || !cmd.open(QIODevice::ReadOnly))
                continue;
            QByteArray line = cmd.readAll().replace('\0', ' ').trimmed();
            const QString key = QStringLiteral("%1 %2").arg(pid).arg(QString::fromUtf8(line.mid(line.lastIndexOf('/') + 1)));
            _peak[key] = std::max(_peak.value(key), rss);
        }
    }

    QList<qint64> _roots;
    QHash<QString, qint64> _peak;
    std::atomic_bool _stop{false};
    std::thread _thread;
};

struct Worker
{
    QTemporaryDir dir;
    QProcess process;
    std::shared_ptr<CloudNode> node = std::make_shared<CloudNode>();

    explicit Worker(const QStringList &options)
    {
        const QString token = dir.filePath(QStringLiteral("token"));
        QFile file(token);
        file.open(QIODevice::WriteOnly);
        file.write("0123456789abcdef0123456789abcdef");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        node->uuid = QStringLiteral("bench");
        node->instance_id = QStringLiteral("bench");
        node->token_file = token;
        const QString port = dir.filePath(QStringLiteral("port"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ZLV_WORKER_PATH),
                      QStringList{QStringLiteral("--home"), home(), QStringLiteral("--token-file"), token,
                                  QStringLiteral("--port-file"), port}
                          << options);
        for (int i = 0; i < 300 && !QFile::exists(port); ++i)
            QThread::msleep(100);
        QFile port_file(port);
        port_file.open(QIODevice::ReadOnly);
        node->webs_port = quint16(QJsonDocument::fromJson(port_file.readAll()).object().value(QStringLiteral("port")).toInt());
        node->ready = true;
    }
    ~Worker()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString home() const { return dir.filePath(QStringLiteral("home")); }
};

// The recipe above as a user of Dask writes it by hand: the same rows and columns, and the same
// CSV text (checked). Its partitions are the engine's size: a 64th of a worker's memory limit.
//   python3 -c SCRIPT ADDRESS CREDENTIALS SOURCE TARGET MEMORY_LIMIT
const char *const BY_HAND = R"PY(
import os, sys
import dask.dataframe as dd
from dask.distributed import Client
from dask.utils import parse_bytes
from distributed.security import Security

def main():
    address, credentials, source, target, memory_limit = sys.argv[1:6]
    cert, key = os.path.join(credentials, "cluster.crt"), os.path.join(credentials, "cluster.key")
    client = Client(address, security=Security(require_encryption=True, tls_ca_file=cert, tls_client_cert=cert,
                                               tls_client_key=key))
    blocksize = max(1 << 20, min(16 << 20, parse_bytes(memory_limit) // 64))
    df = dd.read_csv(source, blocksize=blocksize, dtype={"n": "float64", "amount": "float64"})
    df = df[df.amount > 10]
    df["total"] = df.n * df.amount
    df["id"] = df.id.astype("float64")
    df = df.rename(columns={"amount": "price"})
    df["city"] = df.city.mask(df.city == "Oslo", "Bergen")
    df["n"] = df.n.fillna(0).astype("int64")
    pieces = df.tag.str.split("|", n=2, expand=True)
    df["tag_1"], df["tag_2"] = pieces[0], pieces[1]
    df = df.drop(columns=["tag"])
    codes = {city: i for i, city in enumerate(sorted(df.city.dropna().unique().compute()))}
    df["city_category"] = df.city.map(codes, meta=("city", "float64")).fillna(-1).astype("int64")
    df = df[df.total != 0]
    df.to_csv(target, single_file=True, index=False)
    client.close()

if __name__ == "__main__":
    main()
)PY";

// The folder of the Dask cluster a worker started: its process's working folder, which holds the
// scheduler's address and its clients' credentials.
QString cluster_folder(qint64 worker_pid)
{
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(name));
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(name));
        if (!status.open(QIODevice::ReadOnly) || !cmd.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = status.readAll();
        const qsizetype at = text.indexOf("PPid:");
        if (at < 0 || text.mid(at + 5, text.indexOf('\n', at) - at - 5).trimmed().toLongLong() != worker_pid
            || !cmd.readAll().contains("cluster.py"))
            continue;
        const QString folder = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(name)).symLinkTarget();
        if (QFile::exists(QDir(folder).filePath(QStringLiteral("address"))))
            return folder;
    }
    return {};
}

struct Times
{
    double steps = 0;
    double exported = 0;
    bool ok = false;
    double total() const { return steps + exported; }
};

// Runs the recipe and the CSV export, leaving the result in the worker's out/result.csv; prints
// the times and every process's peak memory.
Times run(const QString &label, Worker &worker, const QString &relative, const EngConfPtr &engine)
{
    MemoryWatch watch({worker.process.processId()});
    auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("bench"));
    QElapsedTimer timer;
    timer.start();
    RunStepsRequest steps;
    steps.step_dict_list = steps_to_json(recipe(relative));
    steps.reset_steps = true;
    steps.eng_conf = engine;
    const OPResult ran = api_manager_glbl().get_op_result(steps, client);
    Times times;
    times.steps = double(timer.restart()) / 1000.0;
    ExportDataRequest request;
    request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/result.csv"));
    const OPResult exported = ran.success ? api_manager_glbl().get_op_result(request, client) : ran;
    times.exported = double(timer.elapsed()) / 1000.0;
    times.ok = exported.success;
    watch.stop();
    std::printf("%s: steps %.1f s, CSV export %.1f s%s\n", qPrintable(label), times.steps, times.exported,
                exported.success ? "" : qPrintable(QStringLiteral(" FAILED: ") + exported.full_text().left(300)));
    watch.print();
    return times;
}

// Runs the hand-written program on the worker's cluster; its time, or a negative one when it
// failed or its CSV is not the engine's.
double run_by_hand(Worker &worker, const QString &source, const QString &memory_limit)
{
    const QString folder = cluster_folder(worker.process.processId());
    const QString engine_csv = QDir(worker.home()).filePath(QStringLiteral("out/result.csv"));
    const QString target = QDir(worker.dir.path()).filePath(QStringLiteral("by_hand.csv"));
    if (folder.isEmpty()) {
        std::printf("  by hand: the worker's Dask cluster was not found\n");
        return -1;
    }
    QFile address(QDir(folder).filePath(QStringLiteral("address")));
    address.open(QIODevice::ReadOnly);
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    python.start(bench::python(), {QStringLiteral("-c"), QString::fromLatin1(BY_HAND), QString::fromUtf8(address.readAll().trimmed()),
                                   folder, source, target, memory_limit});
    const bool ran = python.waitForFinished(-1) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
    const double seconds = double(timer.elapsed()) / 1000.0;
    // The same text, compared in pieces: the files may be larger than memory.
    QFile mine(engine_csv), theirs(target);
    bool same = ran && mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly) && mine.size() == theirs.size();
    while (same && !mine.atEnd())
        same = mine.read(8 << 20) == theirs.read(8 << 20);
    std::printf("  dask.dataframe by hand, same cluster: %.1f s%s\n", seconds,
                !ran ? " FAILED" : same ? ", same CSV" : ", CSV DIFFERS from the engine's");
    QFile::remove(target);
    QFile::remove(engine_csv);
    return ran && same ? seconds : -1;
}

// The peak memory of the processes whose keys hold `word`, in MB.
double peak_of(const QHash<QString, qint64> &peaks, const QString &word)
{
    qint64 most = 0;
    for (auto it = peaks.cbegin(); it != peaks.cend(); ++it) {
        if (it.key().contains(word))
            most = std::max(most, it.value());
    }
    return double(most) / 1024.0;
}

// Read All of `relative` with a filter step on `engine`: seconds until the client holds every
// row, the rows, the frame's size in MB, and every process's peak memory; negative seconds when
// it failed.
double read_all(const QString &label, Worker &worker, const QString &relative, const EngConfPtr &engine,
                double *python_peak_mb, double *sample_mb)
{
    MemoryWatch watch({worker.process.processId()});
    auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("read-all-") + label);
    QElapsedTimer timer;
    timer.start();
    auto source = std::make_shared<NodeFileConnConf>(HOME + relative);
    source->sampling_method = QStringLiteral("All");
    RunStepsRequest steps;
    steps.step_dict_list = steps_to_json(
        {step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(source)}}),
         step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 10"}})});
    steps.reset_steps = true;
    steps.eng_conf = engine;
    const OPResult ran = api_manager_glbl().get_op_result(steps, client);
    DataFrame::Ptr df;
    OPResult fetched = ran;
    if (ran.success)
        std::tie(df, fetched) = api_manager_glbl().get_df(GetDFRequest(QStringLiteral("All"), -1), client);
    const double seconds = double(timer.elapsed()) / 1000.0;
    watch.stop();
    const bool ok = fetched.success && df;
    *sample_mb = ok ? double(df->memory_bytes()) / double(1 << 20) : 0;
    *python_peak_mb = peak_of(watch.peaks(), QStringLiteral("run.py"));
    std::printf("%s: Read All %.1f s, %lld rows, %.0f MB in the client%s\n", qPrintable(label), seconds,
                ok ? qint64(df->row_count()) : 0LL, *sample_mb,
                ok ? "" : qPrintable(QStringLiteral(" FAILED: ") + fetched.full_text().left(300)));
    watch.print();
    return ok ? seconds : -1;
}

int read_all_bench(qint64 megabytes, const QString &memory_limit, int runs, int workers)
{
    // The worker's own default is a Dask worker a core, as the in-process engine uses every core.
    QStringList options{QStringLiteral("--dask-memory-limit"), memory_limit};
    if (workers > 0)
        options << QStringLiteral("--dask-workers") << QString::number(workers);
    Worker worker(options);
    QDir(worker.home()).mkpath(QStringLiteral("data"));
    write_csv(QDir(worker.home()).filePath(QStringLiteral("data/all.csv")), megabytes);
    std::printf("Read All of a %lld MB CSV with a filter; Dask workers %s x %s\n", megabytes,
                workers > 0 ? qPrintable(QString::number(workers)) : "one a core", qPrintable(memory_limit));
    {
        // The cluster is started before the timing: a worker keeps it for all its runs.
        QFile tiny(QDir(worker.home()).filePath(QStringLiteral("data/tiny.csv")));
        tiny.open(QIODevice::WriteOnly);
        tiny.write("id,amount\n1,20\n");
        tiny.close();
        double peak = 0, size = 0;
        read_all(QStringLiteral("warm-up"), worker, QStringLiteral("data/tiny.csv"), EngConf::create(ZLVEng::DASK), &peak,
                 &size);
    }
    double engine = -1, dask = -1, python_peak = 0, sample = 0;
    for (int r = 0; r < runs; ++r) {
        double peak = 0, size = 0;
        const double in_process = read_all(QStringLiteral("in-process engine"), worker, QStringLiteral("data/all.csv"),
                                           EngConf::create(ZLVEng::PANDAS), &peak, &size);
        if (in_process > 0)
            engine = engine < 0 ? in_process : std::min(engine, in_process);
        const double on_dask = read_all(QStringLiteral("DASK"), worker, QStringLiteral("data/all.csv"),
                                        EngConf::create(ZLVEng::DASK), &peak, &size);
        if (on_dask > 0) {
            dask = dask < 0 ? on_dask : std::min(dask, on_dask);
            python_peak = std::max(python_peak, peak);
            sample = size;
        }
    }
    if (engine > 0 && dask > 0) {
        std::printf("Read All: DASK %.1f s / in-process engine %.1f s = %.2f (goal <= 2.00)\n", dask, engine, dask / engine);
        std::printf("DASK run's Python process peak %.0f MB; the sample in the client %.0f MB\n", python_peak, sample);
    }
    return engine > 0 && dask > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Each result as it comes, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir scratch;
    qputenv("HOME", scratch.path().toUtf8());
    const QStringList args = app.arguments();
    const auto option = [&args](const QString &name, const QString &fallback) {
        const qsizetype at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    const QString memory_limit = option(QStringLiteral("--memory-limit"), QStringLiteral("512MB"));
    if (const qint64 read_all_mb = option(QStringLiteral("--read-all-mb"), QStringLiteral("0")).toLongLong();
        read_all_mb > 0) {
        auto transport = std::make_shared<WebsocketTransport>();
        transport->set_default_timeout_msec(6 * 3600 * 1000);
        api_manager_glbl().set_transport(transport);
        const int code = read_all_bench(read_all_mb, memory_limit,
                                        std::max(1, option(QStringLiteral("--runs"), QStringLiteral("1")).toInt()),
                                        option(QStringLiteral("--dask-workers"), QStringLiteral("0")).toInt());
        api_manager_glbl().set_transport({});
        return code;
    }
    qint64 size_mb = option(QStringLiteral("--size-mb"), QStringLiteral("4096")).toLongLong();
    const qint64 fits_mb = option(QStringLiteral("--fits-mb"), QStringLiteral("256")).toLongLong();
    // Room for the file, its export and Dask's spill: smaller where the disk is short.
    const qint64 free_mb = QStorageInfo(QDir::tempPath()).bytesAvailable() >> 20;
    if (size_mb * 3 > free_mb) {
        size_mb = free_mb / 3;
        std::printf("(the disk is short: the large file is cut to %lld MB)\n", size_mb);
    }

    auto transport = std::make_shared<WebsocketTransport>();
    transport->set_default_timeout_msec(6 * 3600 * 1000);
    api_manager_glbl().set_transport(transport);

    Worker worker({QStringLiteral("--dask-workers"), QStringLiteral("2"), QStringLiteral("--dask-memory-limit"),
                   memory_limit});
    QDir(worker.home()).mkpath(QStringLiteral("data"));
    const QString large = QDir(worker.home()).filePath(QStringLiteral("data/large.csv"));
    const QString fits = QDir(worker.home()).filePath(QStringLiteral("data/fits.csv"));
    if (size_mb > 0)
        write_csv(large, size_mb);
    if (fits_mb > 0)
        write_csv(fits, fits_mb);
    std::printf("large file %lld MB, Dask workers 2 x %s; file that fits %lld MB\n", QFile(large).size() >> 20,
                qPrintable(memory_limit), QFile(fits).size() >> 20);

    // The engine and the hand-written program in turns on the same cluster; the fastest of each.
    const int runs = std::max(1, option(QStringLiteral("--runs"), QStringLiteral("1")).toInt());
    bool ok = true;
    const auto compare = [&](const QString &label, int workers, const QString &file) {
        double engine = -1, by_hand = -1;
        for (int r = 0; r < runs; ++r) {
            // A fresh worker each time: a worker keeps values of the whole data for its next runs
            // of the same recipe and file.
            Worker worker({QStringLiteral("--dask-workers"), QString::number(workers), QStringLiteral("--dask-memory-limit"),
                           memory_limit});
            QDir(worker.home()).mkpath(QStringLiteral("data"));
            const QString copy = QDir(worker.home()).filePath(QStringLiteral("data/") + QFileInfo(file).fileName());
            if (::link(qPrintable(file), qPrintable(copy)) != 0)
                QFile::copy(file, copy);
            // The worker's cluster started first, as the hand-written program finds it: a worker
            // keeps it for all its runs.
            {
                QFile tiny(QDir(worker.home()).filePath(QStringLiteral("data/tiny.csv")));
                tiny.open(QIODevice::WriteOnly);
                tiny.write("id,city\n1,Oslo\n");
                tiny.close();
                RunStepsRequest warm;
                warm.step_dict_list = steps_to_json(recipe(QStringLiteral("data/tiny.csv")).mid(0, 1));
                warm.reset_steps = true;
                warm.eng_conf = EngConf::create(ZLVEng::DASK);
                if (!api_manager_glbl().get_op_result(warm, std::make_shared<WebsClient>(worker.node, QStringLiteral("warm"))).success)
                    std::printf("  (the cluster could not be started ahead)\n");
            }
            const Times times = run(label, worker, QStringLiteral("data/") + QFileInfo(file).fileName(),
                                    EngConf::create(ZLVEng::DASK));
            const double hand = times.ok ? run_by_hand(worker, file, memory_limit) : -1;
            ok = ok && times.ok && hand > 0;
            if (times.ok)
                engine = engine < 0 ? times.total() : std::min(engine, times.total());
            if (hand > 0)
                by_hand = by_hand < 0 ? hand : std::min(by_hand, hand);
        }
        if (engine > 0 && by_hand > 0)
            std::printf("  %s: DASK engine steps + export %.1f s / by hand %.1f s = %.2f (goal <= 1.00)\n",
                        qPrintable(label), engine, by_hand, engine / by_hand);
        return engine;
    };
    if (size_mb > 0) {
        compare(QStringLiteral("DASK, large file, 2 workers"), 2, large);
        QFile::remove(large);
    }
    if (fits_mb <= 0) {
        api_manager_glbl().set_transport({});
        return ok ? 0 : 1;
    }
    // The worker keeps a worksheet's engine until told another.
    ok = run(QStringLiteral("in-process engine, file that fits"), worker, QStringLiteral("data/fits.csv"),
             EngConf::create(ZLVEng::PANDAS)).ok && ok;
    QFile::remove(QDir(worker.home()).filePath(QStringLiteral("out/result.csv")));
    QHash<int, double> engine;
    for (const int count : {1, 2, 4}) {
        // A cluster of the worker's machine with that many workers.
        engine[count] = compare(QStringLiteral("DASK, file that fits, %1 local workers").arg(count), count, fits);
    }
    if (engine[1] > 0 && engine[2] > 0)
        std::printf("DASK engine from 1 to 2 workers: %.2fx faster (goal >= 1.70); to 4: %.2fx\n", engine[1] / engine[2],
                    engine[4] > 0 ? engine[1] / engine[4] : 0.0);
    api_manager_glbl().set_transport({});
    return ok ? 0 : 1;
}
