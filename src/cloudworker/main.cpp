// zlv-worker: a Cloud Worker on this computer. Serves the worker request protocol on a loopback
// websocket for the client that started it.
//
//   zlv-worker --home DIR --token-file FILE [--port N] [--port-file FILE] [--instance-id ID]
//              [--build-time-limit SECONDS]
//              [--dask-scheduler ADDRESS] [--dask-workers N] [--dask-memory-limit SIZE]
//              [--dask-partition-bytes BYTES]
//   zlv-worker --sql-rows FOLDER    (an SQL step on one partition of a Dask worksheet)
//   zlv-worker --parquet-part FOLDER (rows of a Parquet file for one partition of a Dask worksheet)
//
// The token file must be readable by its owner only. Once it listens, the port file gets
// {"port": N, "pid": P, "instance_id": ID}: the port (a free one with --port 0) and its own pid.
#include "worker_dask.h"
#include "worker_models.h"
#include "worker_s3.h"
#include "worker_whole_step.h"
#include "workerserver.h"
#include "workerservice.h"

#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <unistd.h>

// SIGTERM ends the event loop, so that the worker stops its services on the way out. The handler
// only writes a byte; the loop reads it.
static int term_pipe[2] = {-1, -1};

static void on_term(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(term_pipe[1], &byte, 1);
}

// How long the worker waits, once told to stop, for the requests it cancelled.
constexpr int STOP_WAIT_MSEC = 3000;

// Ends the processes the requests started (scripts, Python, model builds) and the groups they
// lead, so that the requests waiting on them return.
static void end_child_processes()
{
    const pid_t self = ::getpid();
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool is_pid = false;
        const pid_t pid = pid_t(name.toInt(&is_pid));
        if (!is_pid)
            continue;
        QFile stat(proc.filePath(name + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 3 || pid_t(fields[1].toInt()) != self)
            continue;
        ::kill(pid_t(fields[2].toInt()) == pid ? -pid : pid, SIGKILL);
    }
}

static int fail(const QString &message)
{
    std::fprintf(stderr, "zlv-worker: %s\n", qPrintable(message));
    return 2;
}

int main(int argc, char *argv[])
{
    OSHelper::keep_freed_buffers();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zlv-worker"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZLV_VERSION));
    // Dask's workers run a Dask worksheet's SQL steps through here, one partition at a time.
    if (argc == 3 && QByteArray(argv[1]) == "--sql-rows")
        return worker_dask::run_sql_rows(QString::fromLocal8Bit(argv[2]));
    // ... and the steps that need the whole frame, on the frame the run gathered.
    if (argc == 3 && QByteArray(argv[1]) == "--whole-step")
        return run_whole_step(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && QByteArray(argv[1]) == "--parquet-part")
        return worker_dask::run_parquet_part(QString::fromLocal8Bit(argv[2]));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A Cloud Worker on this computer."));
    parser.addHelpOption();
    const QCommandLineOption home_option(QStringLiteral("home"), QStringLiteral("The worker's home folder."),
                                         QStringLiteral("dir"));
    const QCommandLineOption token_option(QStringLiteral("token-file"),
                                          QStringLiteral("The access token, readable by its owner only."),
                                          QStringLiteral("file"));
    const QCommandLineOption port_option(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any)."),
                                         QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption port_file_option(QStringLiteral("port-file"),
                                              QStringLiteral("Written with the port once listening."),
                                              QStringLiteral("file"));
    const QCommandLineOption instance_option(QStringLiteral("instance-id"), QStringLiteral("The worker's id."),
                                             QStringLiteral("id"), QStringLiteral("local"));
    const QCommandLineOption build_limit_option(QStringLiteral("build-time-limit"),
                                                QStringLiteral("Seconds a model build may take (default: one hour)."),
                                                QStringLiteral("seconds"), QStringLiteral("3600"));
    const QCommandLineOption dask_scheduler_option(
        QStringLiteral("dask-scheduler"),
        QStringLiteral("The Dask scheduler DASK worksheets run on (default: a cluster of this machine)."),
        QStringLiteral("address"));
    const QCommandLineOption dask_workers_option(QStringLiteral("dask-workers"),
                                                 QStringLiteral("Workers of this machine's Dask cluster (default: one a core)."),
                                                 QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption dask_memory_option(QStringLiteral("dask-memory-limit"),
                                                QStringLiteral("Memory of each worker of that cluster, e.g. 2GB."),
                                                QStringLiteral("size"));
    const QCommandLineOption dask_partition_option(QStringLiteral("dask-partition-bytes"),
                                                   QStringLiteral("About how many bytes of a file make a partition (default: 16 MB)."),
                                                   QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption processes_option(
        QStringLiteral("worker-processes"),
        QStringLiteral("Worksheets the worker runs at once, one a process (default: any number)."),
        QStringLiteral("n"), QStringLiteral("0"));
    parser.addOptions({home_option, token_option, port_option, port_file_option, instance_option, build_limit_option,
                       dask_scheduler_option, dask_workers_option, dask_memory_option, dask_partition_option,
                       processes_option});
    parser.process(app);
    bool processes_ok = false;
    const int worker_processes = parser.value(processes_option).toInt(&processes_ok);
    if (!processes_ok || worker_processes < 0 || worker_processes > 1024)
        return fail(QStringLiteral("--worker-processes takes a number from 0 to 1024."));
    bool workers_ok = false;
    const int dask_workers = parser.value(dask_workers_option).toInt(&workers_ok);
    if (!workers_ok || dask_workers < 0 || dask_workers > 1024)
        return fail(QStringLiteral("--dask-workers takes a number from 0 to 1024."));
    bool bytes_ok = false;
    const qint64 partition_bytes = parser.value(dask_partition_option).toLongLong(&bytes_ok);
    if (!bytes_ok || partition_bytes < 0)
        return fail(QStringLiteral("--dask-partition-bytes takes a number of bytes (0: 16 MB)."));
    worker_dask::set_defaults({parser.value(dask_scheduler_option).trimmed(), dask_workers,
                               parser.value(dask_memory_option).trimmed(), partition_bytes});

    bool limit_ok = false;
    const qint64 build_limit = parser.value(build_limit_option).toLongLong(&limit_ok);
    // The limit's timer counts milliseconds in an int: up to 24 days.
    if (!limit_ok || build_limit < 1 || build_limit > 24 * 24 * 3600)
        return fail(QStringLiteral("--build-time-limit takes a number of seconds from 1 to 2073600 (24 days)."));
    set_build_time_limit(build_limit);

    const QString home = parser.value(home_option);
    if (home.isEmpty() || !QDir().mkpath(home))
        return fail(QStringLiteral("a home folder that can be created is needed (--home)."));
    QFile token_file(parser.value(token_option));
    if (token_file.fileName().isEmpty() || !token_file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("the access token file cannot be read (--token-file)."));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                            | QFileDevice::WriteOther;
    if (token_file.permissions() & others)
        return fail(QStringLiteral("the access token file must be readable by its owner only."));
    const QByteArray token = token_file.readAll().trimmed();
    if (token.size() < 16)
        return fail(QStringLiteral("the access token is too short."));

    if (::pipe(term_pipe) == 0) {
        auto *notifier = new QSocketNotifier(term_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGTERM, on_term);
    }

    // Making the temporary folder removes those of this user's killed processes, job folders of
    // Python runs with their input rows among them.
    try {
        CoreDef::TEMP_FOLDER();
    } catch (const ZLVError &e) {
        return fail(e.message());
    }
    auto service = std::make_shared<WorkerService>(home, parser.value(instance_option));
    // Requests of the worksheets run on the pool's threads: its size is the worker's processes.
    // Without a number the worker takes any number of worksheets, and counts no free processes.
    if (worker_processes > 0) {
        QThreadPool::globalInstance()->setMaxThreadCount(worker_processes);
        service->worker_processes = worker_processes;
    }
    service->services_file = QFileInfo(token_file.fileName()).dir().filePath(QStringLiteral("services.json"));
    // SQL steps are the token holder's text: their files stay in the home like every other.
    try {
        limit_engine_file_access({service->home});
    } catch (const ZLVError &e) {
        return fail(QStringLiteral("the data engine's file access cannot be limited: %1").arg(e.message()));
    }
    fail_interrupted_builds(service->home);
    QThreadPool::globalInstance()->start([service] { service->remove_debris(); });
    // Multipart uploads a killed worker of this folder left open in a bucket are aborted.
    worker_s3::set_upload_records_folder(QFileInfo(token_file.fileName()).dir().filePath(QStringLiteral("s3_uploads")));
    QThreadPool::globalInstance()->start([] { worker_s3::abort_left_uploads(); });
    int exit_code = 0;
    {
        WorkerServer server(service, token);
        bool port_ok = false;
        const uint port = parser.value(port_option).toUInt(&port_ok);
        if (!port_ok || port > 65535)
            return fail(QStringLiteral("--port takes a number from 0 to 65535."));
        if (!server.listen(quint16(port)))
            return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server.error()));
        // Whole files travel on a port of their own; without it, in chunks on the request socket.
        if (!service->listen_for_data())
            std::fprintf(stderr, "zlv-worker: no data port (%s); files travel in chunks\n", std::strerror(errno));
        if (parser.isSet(port_file_option)) {
            QSaveFile port_file(parser.value(port_file_option));
            // Its pid and id tell the client which process listens, whatever program started it.
            const QJsonObject listening{{QStringLiteral("port"), int(server.port())},
                                        {QStringLiteral("pid"), qint64(::getpid())},
                                        {QStringLiteral("instance_id"), parser.value(instance_option)}};
            if (!port_file.open(QIODevice::WriteOnly)
                || port_file.write(QJsonDocument(listening).toJson(QJsonDocument::Compact)) < 0 || !port_file.commit())
                return fail(QStringLiteral("cannot write the port file."));
        }
        std::printf("zlv-worker listening on 127.0.0.1:%u\n", unsigned(server.port()));
        std::fflush(stdout);
        exit_code = QCoreApplication::exec();
        // Told to stop: what runs is cancelled rather than waited for.
        server.close();
        service->stop();
        end_child_processes();
        if (!server.wait_for_requests(STOP_WAIT_MSEC)) {
            // Work that does not heed the cancellation dies with the process; its answers would
            // go to a server that is gone. Files are written under temporary names, so nothing
            // is left half-written.
            std::fprintf(stderr, "zlv-worker: stopped with requests still running\n");
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(exit_code);
        }
    }
    return exit_code;
}
