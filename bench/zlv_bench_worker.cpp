// Times the client's requests to a Cloud Worker on this computer: the round trip of a small
// request, a 100,000-row sample fetch against reading the same rows from a local Parquet file
// (goal: at most 2x), and a file's upload and download against cp of the same file in the same
// run (goal: each at least half of cp's speed).
//
//   zlv_bench_worker [--rows N]
#include "bench_support.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/engine/local_file.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char *argv[])
{
    // The worker's folder goes to a scratch home, never the user's.
    QTemporaryDir scratch;
    qputenv("HOME", scratch.path().toUtf8());
    QCoreApplication app(argc, argv);
    qint64 rows = 100000;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--rows")); at >= 0 && at + 1 < args.size())
        rows = args[at + 1].toLongLong();

    ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
    ContainerHelper engine;
    const LocalWorker worker = engine.launch_worker(QStringLiteral("bench"));
    auto transport = std::make_shared<WebsocketTransport>();
    api_manager_glbl().set_transport(transport);
    auto client = std::make_shared<WebsClient>(worker.to_node(), QStringLiteral("1"));

    const QString csv = QDir(worker.home()).filePath(QStringLiteral("orders.csv"));
    bench::generate_orders_csv(csv, rows);
    RunStepsRequest load;
    load.reset_steps = true;
    load.step_dict_list = steps_to_json(
        {make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                               std::make_shared<NodeFileConnConf>(QStringLiteral("orders.csv")))}})});
    const OPResult loaded = api_manager_glbl().get_op_result(load, client);
    if (!loaded.success)
        qFatal("the worker could not load the data: %s", qPrintable(loaded.full_text()));

    std::vector<double> trips;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer timer;
        timer.start();
        api_manager_glbl().get_op_result(GetWSStateRequest(), client);
        trips.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("round trip of a state request: median %.3f ms, best %.3f ms\n", median(trips),
                *std::min_element(trips.begin(), trips.end()));

    std::vector<double> fetches;
    std::vector<double> reads;
    const QString parquet = scratch.filePath(QStringLiteral("sample.parquet"));
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(QStringLiteral("Top"), rows), client);
        fetches.push_back(double(timer.nsecsElapsed()) / 1e9);
        if (!fetched.success || !df)
            qFatal("the sample fetch failed: %s", qPrintable(fetched.full_text()));
        if (i == 0)
            export_frame(*df, parquet);
        timer.restart();
        const DataFrame::Ptr local = read_local_file(parquet);
        reads.push_back(double(timer.nsecsElapsed()) / 1e9);
        if (local->row_count() != df->row_count())
            qFatal("the local read gave %lld rows, the worker %lld", qlonglong(local->row_count()),
                   qlonglong(df->row_count()));
    }
    const double fetch = median(fetches);
    const double read = median(reads);
    std::printf("sample of %lld rows: worker fetch %.3f s, local Parquet read %.3f s, ratio %.2f (goal <= 2)\n",
                qlonglong(rows), fetch, read, fetch / read);
    // A 256 MB file each way, and through cp.
    constexpr int file_mb = 256;
    const QString big = scratch.filePath(QStringLiteral("big.bin"));
    {
        QFile file(big);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 % 253);
        for (int i = 0; i < file_mb; ++i)
            file.write(block);
    }
    // Rounds of the three, each timed from a clean page cache: a copy's pages still being written
    // back would otherwise slow down whichever comes next.
    std::vector<double> copies;
    std::vector<double> uploads;
    std::vector<double> downloads;
    FileTransferManager transfers(api_manager_glbl());
    const auto timed = [](std::vector<double> &times, const std::function<bool()> &run) {
        ::sync();
        QElapsedTimer timer;
        timer.start();
        const bool ok = run();
        times.push_back(double(timer.nsecsElapsed()) / 1e9);
        return ok;
    };
    for (int i = 0; i < 3; ++i) {
        const QString copy = scratch.filePath(QStringLiteral("copy.bin"));
        if (!timed(copies, [&] { return QProcess::execute(QStringLiteral("cp"), {big, copy}) == 0; }))
            qFatal("cp failed");
        QFile::remove(copy);
        OPResult up;
        timed(uploads, [&] { return (up = transfers.upload(client, big, QStringLiteral("big.bin"))).success; });
        OPResult down;
        const QString back = scratch.filePath(QStringLiteral("back.bin"));
        timed(downloads, [&] { return (down = transfers.download(client, QStringLiteral("big.bin"), back)).success; });
        if (!up.success || !down.success)
            qFatal("the transfer failed: %s %s", qPrintable(up.full_text()), qPrintable(down.full_text()));
        QFile::remove(back);
    }
    const double cp_speed = file_mb / median(copies);
    const double up_s = median(uploads);
    const double down_s = median(downloads);
    std::printf("file transfer of %d MB: upload %.0f MB/s, download %.0f MB/s, cp %.0f MB/s "
                "(upload %.2f, download %.2f of cp; goal >= 0.5)\n",
                file_mb, file_mb / up_s, file_mb / down_s, cp_speed, file_mb / up_s / cp_speed,
                file_mb / down_s / cp_speed);

    api_manager_glbl().set_transport({});
    engine.terminate_worker(worker.instance_id);
    return 0;
}
