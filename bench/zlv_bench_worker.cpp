// Times the client's requests to a Cloud Worker on this computer: the round trip of a small
// request, a 100,000-row sample fetch against reading the same rows from a local Parquet file
// (goal: at most 2x), and a file's upload and download against cp of the same file in the same
// run (goal: each at least half of cp's speed), in interleaved rounds. The worker holds the
// sample's rows in memory, so the local file is read from the page cache as well; the transfers
// start from a clean page cache. It prints every round, the minimum, median and maximum of each,
// and in how many rounds each goal was met.
//
//   zlv_bench_worker [--rows N] [--rounds N (5)]
#include "bench_support.h"

#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/engine/frame/frame_bytes.h"
#include "zelvorantcore/engine/readers/local_file.h"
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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <vector>

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char *argv[])
{
    // As the client does.
    OSHelper::keep_freed_buffers();
    // The worker's folder goes to a scratch home, never the user's.
    QTemporaryDir scratch;
    qputenv("HOME", scratch.path().toUtf8());
    QCoreApplication app(argc, argv);
    qint64 rows = 100000;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--rows")); at >= 0 && at + 1 < args.size())
        rows = args[at + 1].toLongLong();
    int rounds = 5;
    if (const qsizetype at = args.indexOf(QStringLiteral("--rounds")); at >= 0 && at + 1 < args.size())
        rounds = std::max(1, args[at + 1].toInt());

    ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
    ContainerHelper engine;
    const LocalWorker worker = engine.launch_worker(QStringLiteral("bench"));
    // The worker runs detached: a failed run ends it before it stops.
    const auto fail = [&](const QString &why) {
        std::fprintf(stderr, "zlv_bench_worker: %s\n", qPrintable(why));
        api_manager_glbl().set_transport({});
        engine.terminate_worker(worker.instance_id);
        std::exit(1);
    };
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
        fail(QStringLiteral("the worker could not load the data: %1").arg(loaded.full_text()));

    std::vector<double> trips;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer timer;
        timer.start();
        api_manager_glbl().get_op_result(GetWSStateRequest(), client);
        trips.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("round trip of a state request: median %.3f ms, best %.3f ms\n", median(trips),
                *std::min_element(trips.begin(), trips.end()));

    const QString parquet = scratch.filePath(QStringLiteral("sample.parquet"));
    {
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(QStringLiteral("Top"), rows), client);
        if (!fetched.success || !df)
            fail(QStringLiteral("the sample fetch failed: %1").arg(fetched.full_text()));
        export_frame(*df, parquet);
        // Where a fetch's time goes: the sample's encoding on the worker and its decoding here.
        std::vector<double> encodes;
        std::vector<double> decodes;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer timer;
            timer.start();
            const QByteArray bytes = frame_to_bytes(*df);
            encodes.push_back(double(timer.nsecsElapsed()) / 1e9);
            timer.restart();
            frame_from_bytes(bytes);
            decodes.push_back(double(timer.nsecsElapsed()) / 1e9);
        }
        std::printf("a sample's bytes: encoding %.3f s, decoding %.3f s (medians)\n", median(encodes), median(decodes));
    }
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
    const QString copy = scratch.filePath(QStringLiteral("copy.bin"));
    const QString back = scratch.filePath(QStringLiteral("back.bin"));
    const QString on_worker = QDir(worker.home()).filePath(QStringLiteral("big.bin"));
    // Each step starts from a clean page cache for the files it reads and writes: their dirty
    // pages are written back first and then dropped, so one step's write-back never slows the
    // next and every read comes from the disk.
    const auto uncache = [](const QStringList &paths) {
        for (const QString &path : paths) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
            if (fd < 0)
                continue;
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    };
    const auto timed = [&](const QStringList &files, const std::function<bool()> &run, bool *ok = nullptr) {
        uncache(files);
        QElapsedTimer timer;
        timer.start();
        const bool done = run();
        if (ok)
            *ok = done;
        return double(timer.nsecsElapsed()) / 1e9;
    };
    // Rounds of every step in turn, so a busy moment of the machine falls on all of them alike.
    std::vector<double> fetches, reads, copies, uploads, downloads;
    FileTransferManager transfers(api_manager_glbl());
    int fetch_goals = 0;
    int download_goals = 0;
    int upload_goals = 0;
    for (int round = 0; round < rounds; ++round) {
        DataFrame::Ptr fetched_df;
        OPResult fetched;
        fetches.push_back(timed({}, [&] {
            std::tie(fetched_df, fetched) = api_manager_glbl().get_df(GetDFRequest(QStringLiteral("Top"), rows), client);
            return fetched.success;
        }));
        if (!fetched.success || !fetched_df)
            fail(QStringLiteral("the sample fetch failed: %1").arg(fetched.full_text()));
        DataFrame::Ptr local;
        // From the page cache, as the worker's rows come from its memory.
        reads.push_back(timed({}, [&] { return bool(local = read_local_file(parquet)); }));
        if (local->row_count() != fetched_df->row_count())
            fail(QStringLiteral("the local read gave %1 rows, the worker %2")
                     .arg(QString::number(local->row_count()), QString::number(fetched_df->row_count())));
        bool ok = false;
        copies.push_back(timed({big, copy}, [&] { return QProcess::execute(QStringLiteral("cp"), {big, copy}) == 0; }, &ok));
        if (!ok)
            fail(QStringLiteral("cp failed"));
        QFile::remove(copy);
        OPResult up;
        uploads.push_back(timed({big, on_worker}, [&] {
            return (up = transfers.upload(client, big, QStringLiteral("big.bin"))).success;
        }));
        OPResult down;
        downloads.push_back(timed({on_worker, back}, [&] {
            return (down = transfers.download(client, QStringLiteral("big.bin"), back)).success;
        }));
        if (!up.success || !down.success)
            fail(QStringLiteral("the transfer failed: %1 %2").arg(up.full_text(), down.full_text()));
        QFile::remove(back);
        const double fetch_ratio = fetches.back() / reads.back();
        const double up_ratio = copies.back() / uploads.back();
        const double down_ratio = copies.back() / downloads.back();
        fetch_goals += fetch_ratio <= 2.0;
        upload_goals += up_ratio >= 0.5;
        download_goals += down_ratio >= 0.5;
        std::printf("round %d: fetch %.3f s / read %.3f s = %.2f; cp %.2f s, upload %.2f s (%.2f of cp), "
                    "download %.2f s (%.2f of cp)\n",
                    round + 1, fetches.back(), reads.back(), fetch_ratio, copies.back(), uploads.back(), up_ratio,
                    downloads.back(), down_ratio);
    }
    const auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return QStringLiteral("min %1 s, median %2 s, max %3 s")
            .arg(v.front(), 0, 'f', 3)
            .arg(v[v.size() / 2], 0, 'f', 3)
            .arg(v.back(), 0, 'f', 3);
    };
    std::printf("sample of %lld rows, worker fetch: %s\n", qlonglong(rows), qPrintable(spread(fetches)));
    std::printf("  local Parquet read: %s\n", qPrintable(spread(reads)));
    std::printf("file of %d MB, cp: %s\n", file_mb, qPrintable(spread(copies)));
    std::printf("  upload: %s\n", qPrintable(spread(uploads)));
    std::printf("  download: %s\n", qPrintable(spread(downloads)));
    std::printf("goals met in every round? fetch <= 2x the local read: %d of %d; upload >= 0.5x cp: %d of %d; "
                "download >= 0.5x cp: %d of %d\n",
                fetch_goals, rounds, upload_goals, rounds, download_goals, rounds);

    api_manager_glbl().set_transport({});
    engine.terminate_worker(worker.instance_id);
    return 0;
}
