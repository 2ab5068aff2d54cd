#include "worker_dask.h"
#include "homefiles.h"
#include "worker_children.h"
#include "worker_codegen.h"
#include "worker_data.h"
#include "worker_models.h"
#include "workerservice.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/readers/parquet_read.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/sqlrows.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QWaitCondition>

#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <sched.h>
#include <signal.h>

namespace worker_dask {

namespace {

QMutex defaults_mutex;
Settings defaults; // guarded by defaults_mutex

// Rows the engine reads of a source for the column types the steps start from.
constexpr qint64 HEAD_ROWS = 10000;
// How long the cluster of this machine may take to start.
constexpr int CLUSTER_START_MSEC = 180 * 1000;
// How long one run may take.
constexpr int RUN_TIME_LIMIT_MSEC = 12 * 3600 * 1000;

// Values of the whole data that Dask runs computed for their steps (a column's distinct values,
// the most pieces of a split), by a key of the recipe up to the step and the files it read: the
// next run of the same recipe, such as the export after the steps, takes them instead of reading
// all the data once more for each.
QMutex whole_mutex;
QJsonObject whole_values; // guarded by whole_mutex
QStringList whole_order;  // guarded by whole_mutex, oldest first
constexpr qsizetype WHOLE_VALUES_KEPT = 64;
constexpr qsizetype WHOLE_VALUE_BYTES = 1 << 20;

QByteArray known_whole_values()
{
    QMutexLocker lock(&whole_mutex);
    return QJsonDocument(whole_values).toJson(QJsonDocument::Compact);
}

void learn_whole_values(const QDir &job)
{
    QFile file(job.filePath(QStringLiteral("learned.json")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject learned = QJsonDocument::fromJson(file.readAll()).object();
    QMutexLocker lock(&whole_mutex);
    for (auto it = learned.constBegin(); it != learned.constEnd(); ++it) {
        if (QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact).size() > WHOLE_VALUE_BYTES)
            continue;
        whole_order.removeOne(it.key());
        whole_order << it.key();
        whole_values.insert(it.key(), it.value());
    }
    while (whole_order.size() > WHOLE_VALUES_KEPT)
        whole_values.remove(whole_order.takeFirst());
}

QJsonObject answer(const OPResult &result)
{
    return OPResultResponse(result).to_json();
}

QString python_error(const QDir &job, const QString &console)
{
    QFile error(job.filePath(QStringLiteral("error.json")));
    if (error.open(QIODevice::ReadOnly)) {
        const QString message = QJsonDocument::fromJson(error.readAll()).object().value(QStringLiteral("message")).toString();
        if (!message.isEmpty())
            return message;
    }
    const QString tail = console.right(2000).trimmed();
    return tail.isEmpty() ? QStringLiteral("The Dask run ended without a result.") : tail;
}

// The cluster of this machine: one for every run of the worker, so that a run does not wait for
// its workers to start. Its Python process leads a process group with the cluster's workers in
// it, and dies with the worker (see lasting_children_context). A cancelled run ends the run's own
// Python process, and the scheduler drops the tasks of that client; when no other run uses the
// cluster it ends too, so that the tasks already computing stop at once, and the next run starts
// another.
struct LocalCluster
{
    qint64 pid = 0;
    std::shared_ptr<std::atomic_bool> ended;
    std::unique_ptr<QTemporaryDir> folder;
    QString address;
    int workers = 0;
    QString memory_limit;
    int users = 0;
    // Counts the clusters started: a run done with an ended one leaves the next one's users be.
    quint64 generation = 0;
};

QMutex cluster_mutex;
LocalCluster cluster; // guarded by cluster_mutex

void end_cluster_locked()
{
    if (cluster.pid > 0 && !*cluster.ended)
        ::kill(-pid_t(cluster.pid), SIGKILL);
    const quint64 generation = cluster.generation;
    cluster = LocalCluster();
    cluster.generation = generation;
}

// A CPU quota of cgroup v2 ("300000 100000": three cores) or v1, rounded up; 0 for none.
int quota_cores(const QString &max_file, const QString &v1_folder = {})
{
    qint64 quota = -1, period = 0;
    if (QFile file(max_file); !max_file.isEmpty() && file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        if (fields.size() == 2 && fields[0] != "max") {
            quota = fields[0].toLongLong();
            period = fields[1].toLongLong();
        }
    } else if (!v1_folder.isEmpty()) {
        QFile quota_file(v1_folder + QStringLiteral("/cpu.cfs_quota_us"));
        QFile period_file(v1_folder + QStringLiteral("/cpu.cfs_period_us"));
        if (quota_file.open(QIODevice::ReadOnly) && period_file.open(QIODevice::ReadOnly)) {
            quota = quota_file.readAll().trimmed().toLongLong();
            period = period_file.readAll().trimmed().toLongLong();
        }
    }
    if (quota <= 0 || period <= 0)
        return 0;
    return int((quota + period - 1) / period);
}

// The cores this worker may use: those it may run on, within its container's CPU quota. The
// machine's count is too many in a container of a few vCPUs: each Dask worker costs memory.
int usable_cores()
{
    int cores = std::max(1, QThread::idealThreadCount());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = std::max(1, CPU_COUNT(&set));
    QStringList max_files{QStringLiteral("/sys/fs/cgroup/cpu.max")};
    if (QFile own(QStringLiteral("/proc/self/cgroup")); own.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : own.readAll().split('\n')) {
            if (!line.startsWith("0::/"))
                continue;
            // The cgroup's own quota and those of the groups above it.
            QString path = QString::fromUtf8(line.mid(3)).trimmed();
            while (path.size() > 1) {
                max_files << QStringLiteral("/sys/fs/cgroup") + path + QStringLiteral("/cpu.max");
                path = path.left(std::max<qsizetype>(1, path.lastIndexOf(QLatin1Char('/'))));
            }
        }
    }
    for (const QString &file : std::as_const(max_files)) {
        if (const int quota = quota_cores(file); quota > 0)
            cores = std::min(cores, quota);
    }
    if (const int quota = quota_cores({}, QStringLiteral("/sys/fs/cgroup/cpu")); quota > 0)
        cores = std::min(cores, quota);
    return cores;
}

QString cluster_log()
{
    QFile log(cluster.folder->filePath(QStringLiteral("cluster.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(2000)).trimmed() : QString();
}

// The address of the cluster of this machine, started for `settings` when there is none (or one
// of another size that no run uses), the folder of its clients' credentials, and its generation
// for release_cluster(), which each call is paired with.
QString acquire_cluster(const Settings &settings, const std::atomic_bool &interrupted, quint64 *generation,
                        QString *credentials)
{
    QMutexLocker lock(&cluster_mutex);
    const bool running = cluster.pid > 0 && !*cluster.ended;
    if (running && (cluster.users > 0 || (cluster.workers == settings.workers && cluster.memory_limit == settings.memory_limit))) {
        ++cluster.users;
        *generation = cluster.generation;
        *credentials = cluster.folder->path();
        return cluster.address;
    }
    end_cluster_locked();
    ++cluster.generation;
    cluster.folder = std::make_unique<QTemporaryDir>(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-cluster-XXXXXX")));
    if (!cluster.folder->isValid())
        throw ZLVError(QStringLiteral("The Cloud Worker cannot make a folder for its Dask cluster."));
    const QString script = cluster.folder->filePath(QStringLiteral("cluster.py"));
    {
        QSaveFile file(script);
        const QString text =
            read_worker_python({QStringLiteral("zlv_dask_local.py"), QStringLiteral("zlv_dask_cluster.py")});
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
            throw ZLVError(QStringLiteral("The Cloud Worker cannot prepare its Dask cluster: %1").arg(file.errorString()));
    }
    cluster.ended = std::make_shared<std::atomic_bool>(false);
    cluster.workers = settings.workers;
    cluster.memory_limit = settings.memory_limit;
    QString error;
    QObject *const context = lasting_children_context();
    QMetaObject::invokeMethod(
        context,
        [&] {
            auto *process = new QProcess(context);
            process->setProgram(PyRunner::python_program());
            // One Dask worker a core of this worker, not of the machine it runs on.
            const int workers = settings.workers > 0 ? settings.workers : usable_cores();
            process->setArguments({script, cluster.folder->path(), QString::number(workers), settings.memory_limit});
            process->setWorkingDirectory(cluster.folder->path());
            // Its standard input stays an open pipe: it ends when the worker is gone, however.
            process->setStandardOutputFile(cluster.folder->filePath(QStringLiteral("cluster.log")));
            process->setStandardErrorFile(cluster.folder->filePath(QStringLiteral("cluster.log")), QIODevice::Append);
            tie_to_worker(*process);
            QObject::connect(process, &QProcess::finished, process, [process, ended = cluster.ended] {
                *ended = true;
                process->deleteLater();
            });
            process->start();
            if (!process->waitForStarted(15000)) {
                error = process->errorString();
                delete process;
                return;
            }
            cluster.pid = process->processId();
        },
        Qt::BlockingQueuedConnection);
    if (!error.isNull()) {
        end_cluster_locked();
        throw UserError(QStringLiteral("Python cannot be started for the Dask cluster: %1").arg(error));
    }
    QFile address(cluster.folder->filePath(QStringLiteral("address")));
    for (int waited = 0; !address.exists(); waited += 100) {
        if (*cluster.ended || interrupted || waited > CLUSTER_START_MSEC) {
            const QString why = interrupted ? QStringLiteral("The Dask run was cancelled; nothing was changed.")
                                : *cluster.ended
                                    ? QStringLiteral("The Dask cluster of the Cloud Worker did not start: %1").arg(cluster_log())
                                    : QStringLiteral("The Dask cluster of the Cloud Worker did not start within %1 s.")
                                          .arg(CLUSTER_START_MSEC / 1000);
            end_cluster_locked();
            throw UserError(why);
        }
        QThread::msleep(100);
    }
    if (!address.open(QIODevice::ReadOnly)) {
        end_cluster_locked();
        throw UserError(QStringLiteral("The Dask cluster of the Cloud Worker gave no address."));
    }
    cluster.address = QString::fromUtf8(address.readAll()).trimmed();
    ++cluster.users;
    *generation = cluster.generation;
    *credentials = cluster.folder->path();
    return cluster.address;
}

// A Python process for one Dask run: it imports what runs need, then reads its job folder from
// its standard input. One is started ahead for the next run, which then starts without Python's
// start and imports (a second and more on a busy machine). It runs on the thread of the lasting
// children, so that it may outlive the request that started it; what a run needs of it is here.
struct RunProcess
{
    QMutex mutex;
    QWaitCondition changed;
    bool ended = false;       // guarded by mutex
    bool normal_exit = false; // guarded by mutex
    int exit_code = -1;       // guarded by mutex
    QByteArray console;       // guarded by mutex: the end of what it wrote
    // Its process group's; the worker's QProcess ends the process with the worker.
    qint64 pid = 0;
    QPointer<QProcess> process; // touched only on the lasting children's thread
    std::unique_ptr<QTemporaryDir> folder;

    bool has_ended()
    {
        QMutexLocker lock(&mutex);
        return ended;
    }
};

constexpr qsizetype CONSOLE_KEPT = 1 << 20;

// Starts a run's Python process; on the lasting children's thread.
std::shared_ptr<RunProcess> start_run_process_here(QString *error)
{
    auto run = std::make_shared<RunProcess>();
    run->folder = std::make_unique<QTemporaryDir>(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-python-XXXXXX")));
    const QString script = run->folder->filePath(QStringLiteral("run.py"));
    QSaveFile file(script);
    if (!run->folder->isValid() || !file.open(QIODevice::WriteOnly)
        || file.write(read_worker_python({QStringLiteral("zlv_dask_run.py")}).toUtf8()) < 0 || !file.commit()) {
        *error = file.errorString();
        return {};
    }
    QObject *const context = lasting_children_context();
    auto *process = new QProcess(context);
    process->setProgram(PyRunner::python_program());
    process->setArguments({script, QStringLiteral("--wait")});
    process->setWorkingDirectory(run->folder->path());
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Its own process group: what it starts goes with it.
    tie_to_worker(*process);
    const std::weak_ptr<RunProcess> weak = run;
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, weak] {
        const QByteArray text = process->readAllStandardOutput();
        if (const auto run = weak.lock()) {
            QMutexLocker lock(&run->mutex);
            run->console += text;
            if (run->console.size() > CONSOLE_KEPT)
                run->console = run->console.right(CONSOLE_KEPT / 2);
        }
    });
    QObject::connect(process, &QProcess::finished, process, [process, weak](int code, QProcess::ExitStatus status) {
        const QByteArray text = process->readAllStandardOutput();
        if (const auto run = weak.lock()) {
            {
                QMutexLocker lock(&run->mutex);
                run->console += text;
                run->ended = true;
                run->normal_exit = status == QProcess::NormalExit;
                run->exit_code = code;
            }
            run->changed.wakeAll();
        }
        process->deleteLater();
    });
    process->start();
    if (!process->waitForStarted(15000)) {
        *error = process->errorString();
        delete process;
        return {};
    }
    run->pid = process->processId();
    run->process = process;
    return run;
}

QMutex spare_mutex;
std::shared_ptr<RunProcess> spare; // guarded by spare_mutex

// Has a process started for the next run, unless one waits already.
void prepare_spare()
{
    QMetaObject::invokeMethod(lasting_children_context(), [] {
        {
            QMutexLocker lock(&spare_mutex);
            if (spare && !spare->has_ended())
                return;
        }
        QString error;
        std::shared_ptr<RunProcess> fresh = start_run_process_here(&error);
        QMutexLocker lock(&spare_mutex);
        if (!spare || spare->has_ended())
            spare = std::move(fresh);
    }, Qt::QueuedConnection);
}

// Gives `run` its job folder; false when it is gone.
bool hand_over(const std::shared_ptr<RunProcess> &run, const QString &job_dir)
{
    bool given = false;
    QMetaObject::invokeMethod(lasting_children_context(), [&] {
        QProcess *const process = run->process;
        if (!process || process->state() != QProcess::Running)
            return;
        given = process->write((job_dir + QLatin1Char('\n')).toUtf8()) > 0;
        process->closeWriteChannel();
    }, Qt::BlockingQueuedConnection);
    return given && !run->has_ended();
}

// A process running the job in `job_dir`: the one started ahead when `ahead` and one waits, else
// one started now.
std::shared_ptr<RunProcess> start_run(const QString &job_dir, bool ahead)
{
    std::shared_ptr<RunProcess> run;
    if (ahead) {
        QMutexLocker lock(&spare_mutex);
        run = std::move(spare);
    }
    if (!run || !hand_over(run, job_dir)) {
        QString error;
        QMetaObject::invokeMethod(lasting_children_context(), [&] { run = start_run_process_here(&error); },
                                  Qt::BlockingQueuedConnection);
        if (!run || !hand_over(run, job_dir))
            throw UserError(QStringLiteral("Python cannot be started for the Dask engine: %1")
                                .arg(error.isEmpty() ? QStringLiteral("it ended at once") : error));
    }
    prepare_spare();
    return run;
}

// A run is done with the cluster of `generation`; a cancelled run ends it unless other runs
// still use it.
void release_cluster(quint64 generation, bool end)
{
    QMutexLocker lock(&cluster_mutex);
    if (generation != cluster.generation)
        return;
    if (cluster.users > 0)
        --cluster.users;
    if (end && cluster.users == 0)
        end_cluster_locked();
}

// How far the run in `job_dir` got, as its program last wrote it: {"done", "total"}.
void read_progress(const QDir &job_dir, RunControl &run)
{
    QFile file(job_dir.filePath(QStringLiteral("progress.json")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject progress = QJsonDocument::fromJson(file.readAll()).object();
    const qint64 total = progress.value(QStringLiteral("total")).toInteger(-1);
    const qint64 done = progress.value(QStringLiteral("done")).toInteger(-1);
    if (total <= 0 || done < 0 || done > total)
        return;
    run.total = total;
    run.done = done;
}

// The rows of a bucket's keys, of a query or those asked for of a file, as the in-process engine
// reads them.
DataFrame::Ptr read_remote(WorkerService &service, const ConnConf &source)
{
    const auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(service.readable_source(source));
    if (!memory || !memory->df)
        throw UserError(QStringLiteral("The Cloud Worker cannot read %1.").arg(source.friendly_desc()));
    return memory->df;
}

// Sources read already for the run about to start (a reload's new source, read for its
// types): the run takes them rather than reading them once more.
struct Fetched
{
    QList<std::pair<QString, DataFrame::Ptr>> frames;

    static QString key(const ConnConf &source)
    {
        return QString::fromUtf8(QJsonDocument(source.to_json(true)).toJson(QJsonDocument::Compact));
    }
    DataFrame::Ptr take(const ConnConf &source)
    {
        const QString wanted = key(source);
        for (qsizetype i = 0; i < frames.size(); ++i) {
            if (frames[i].first == wanted)
                return frames.takeAt(i).second;
        }
        return {};
    }
};

// Runs the recipe on Dask in a job folder: `job` says what to do with the result. Throws
// UserError with the run's reason when it fails, or when the worksheet's work is interrupted
// (its page closed, the worker stops): the Python process and the cluster of this machine are
// ended at once, and a scheduler drops the tasks of a client that is gone.
void run_recipe(WorkerService &service, RunControl &run, const StepList &recipe, const DataFrame::Ptr &as_read,
                const EngConfPtr &engine, const QDir &job_dir, QJsonObject job, Fetched *fetched = nullptr)
{
    const std::atomic_bool &interrupted = run.cancelled;
    const Settings settings = settings_of(engine);
    // A bucket's keys or a query's rows are read here, as the in-process engine reads them, into
    // the run's folder; the program spreads them into partitions.
    int sources = 0;
    const SourceFetch fetch = [&](const ConnConf &source, DataFrame::Ptr &frame) {
        frame = fetched ? fetched->take(source) : DataFrame::Ptr();
        if (!frame)
            frame = read_remote(service, source);
        const QString stem = QStringLiteral("source_%1").arg(++sources);
        PyRunner::write_frame_files(*frame, job_dir, stem);
        return job_dir.filePath(stem);
    };
    const QString program = dask_worker_program(service, recipe, as_read, engine ? engine->eng_type : ZLVEng::DASK,
                                                settings, QCoreApplication::applicationFilePath(), fetch);
    const auto write = [&job_dir](const QString &name, const QByteArray &bytes) {
        QSaveFile file(job_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit())
            throw ZLVError(QStringLiteral("The Cloud Worker cannot prepare its Dask run: %1").arg(file.errorString()));
    };
    write(QStringLiteral("recipe.py"), program.toUtf8());
    const bool local = settings.scheduler.isEmpty();
    quint64 generation = 0;
    QString credentials;
    job.insert(QStringLiteral("scheduler"),
               local ? acquire_cluster(settings, interrupted, &generation, &credentials) : settings.scheduler);
    if (local)
        job.insert(QStringLiteral("credentials"), credentials);
    bool end_cluster = false;
    const auto done_with_cluster = qScopeGuard([&] {
        if (local)
            release_cluster(generation, end_cluster);
    });
    job.insert(QStringLiteral("workers"), settings.workers > 0 ? QJsonValue(settings.workers) : QJsonValue());
    job.insert(QStringLiteral("memory_limit"),
               settings.memory_limit.isEmpty() ? QJsonValue() : QJsonValue(settings.memory_limit));
    write(QStringLiteral("job.json"), QJsonDocument(job).toJson());
    write(QStringLiteral("known.json"), known_whole_values());

    std::shared_ptr<RunProcess> process;
    bool finished = false;
    bool cancelled = false;
    // A process started ahead that ended before it took the job (killed, out of memory) leaves
    // the run to one started now.
    for (bool ahead = true;; ahead = false) {
        process = start_run(job_dir.path(), ahead);
        {
            QDeadlineTimer limit(RUN_TIME_LIMIT_MSEC);
            QMutexLocker lock(&process->mutex);
            while (!process->ended && !cancelled && !limit.hasExpired()) {
                process->changed.wait(&process->mutex, QDeadlineTimer(200));
                cancelled = !process->ended && interrupted;
                read_progress(job_dir, run);
            }
            finished = process->ended;
        }
        // Whatever the run left; all of it when cancelled.
        ::kill(-pid_t(process->pid), SIGKILL);
        if (!ahead || !finished || cancelled || QFile::exists(job_dir.filePath(QStringLiteral("taken"))))
            break;
    }
    // A cancelled or stopped run's tasks may go on in the cluster of this machine: it ends too
    // when no other run needs it.
    end_cluster = cancelled || !finished;
    {
        // Its end, for what it wrote last.
        QDeadlineTimer limit(5000);
        QMutexLocker lock(&process->mutex);
        while (!process->ended && !limit.hasExpired())
            process->changed.wait(&process->mutex, limit);
    }
    if (cancelled)
        throw UserError(QStringLiteral("The Dask run was cancelled; nothing was changed."));
    if (!finished)
        throw UserError(QStringLiteral("The Dask run took longer than its time limit and was stopped."));
    QByteArray console;
    bool failed = false;
    {
        QMutexLocker lock(&process->mutex);
        console = process->console;
        failed = !process->normal_exit || process->exit_code != 0;
    }
    if (failed)
        throw UserError(python_error(job_dir, QString::fromUtf8(console)));
    learn_whole_values(job_dir);
}

struct Recipe
{
    StepList steps;
    DataFrame::Ptr as_read;
    ConnConfPtr source;
};

ConnConfPtr source_of(const Step &load)
{
    const QVariant value = load.param(StepParam::CONN_CONF);
    return value.isValid() ? ConnConfFactory::create_or_get(value) : ConnConfPtr();
}

// The source's first rows as the engine reads them: the column types the steps start from. A
// bucket's keys or a query are read whole, kept in `fetched` for the run.
DataFrame::Ptr read_head(WorkerService &service, const ConnConfPtr &source, Fetched &fetched)
{
    if (!source)
        throw UserError(QStringLiteral("The worksheet's recipe has no data source to start from."));
    if (worker_data::read_before_run(source)) {
        const DataFrame::Ptr whole = read_remote(service, *source);
        fetched.frames.append({Fetched::key(*source), whole});
        return apply_sampling(whole, QStringLiteral("Top"), HEAD_ROWS);
    }
    ConnConfPtr file = source;
    if (auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(source))
        file = memory->source_conn_conf;
    QString path;
    LocalReadOptions options;
    if (auto node_file = std::dynamic_pointer_cast<NodeFileConnConf>(file)) {
        path = node_file->file_path;
        options.sheet_name = node_file->sheet_name;
    } else if (auto local = std::dynamic_pointer_cast<LocalFileConnConf>(file)) {
        path = local->file_path;
        options.sheet_name = local->sheet_name;
    } else {
        throw UserError(QStringLiteral("The Dask engine cannot read %1.").arg(source->friendly_desc()));
    }
    options.sampling_technique = QStringLiteral("Top");
    options.rows = HEAD_ROWS;
    return read_local_file(service.resolve(path), options);
}

// The sample a data source's sampling fields ask for; the first rows of the result when it has
// none.
SampleTaken sampling_of(const ConnConfPtr &source)
{
    if (source && !source->sampling_method.trimmed().isEmpty())
        return {source->sampling_method, source->sample_size_app, false};
    return {QStringLiteral("Top"), SamplingSettings::DEFAULT_SAMPLE_SIZE_APP, false};
}

// A recipe with steps besides its load has its result's rows counted with the sample: the page
// shows the size of what the worker holds, not the source's.
QJsonObject sample_job(const SampleTaken &wanted, const StepList &recipe)
{
    const bool count = std::any_of(recipe.begin(), recipe.end(),
                                   [](const StepPtr &step) { return step && !StepType::is_load_step(step->step_type); });
    return QJsonObject{{QStringLiteral("action"), QStringLiteral("sample")},
                       {QStringLiteral("technique"), wanted.technique},
                       {QStringLiteral("rows"), wanted.rows ? QJsonValue(double(*wanted.rows)) : QJsonValue()},
                       {QStringLiteral("count"), count}};
}

// The blocks of one file of a sample of every row (see _block_part of zlv_dask.py), a partition
// each, read a block at a time, in the columns of `meta`.
DataFrame::Ptr read_block_file(const QString &path, const QJsonObject &meta, qsizetype rows_expected)
{
    const auto damaged = [] { return ZLVError(QStringLiteral("The Dask run returned damaged data.")); };
    DataFrameBuilder builder;
    std::vector<DType> types;
    for (const QJsonValue &entry : meta.value(QStringLiteral("columns")).toArray()) {
        const QJsonObject column = entry.toObject();
        const DType type = dtype_from_name(column.value(QStringLiteral("dtype")).toString()).value_or(DType::Object);
        builder.add_column(column.value(QStringLiteral("name")).toString(), type);
        types.push_back(type);
    }
    if (rows_expected > 0)
        builder.reserve(rows_expected);
    // No path: a result of no partitions, its columns alone.
    if (path.isEmpty())
        return builder.build();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("The Dask run returned no data."));
    const auto number_at = [](const char *at) {
        qint64 value = 0;
        std::memcpy(&value, at, sizeof value);
        return qFromLittleEndian(value);
    };
    QByteArray block;
    while (!file.atEnd()) {
        const QByteArray size = file.read(8);
        if (size.size() != 8)
            throw damaged();
        const qint64 length = number_at(size.constData());
        if (length < 8 || length > file.size() - file.pos())
            throw damaged();
        block = file.read(length);
        if (block.size() != length)
            throw damaged();
        const char *at = block.constData();
        const char *const end = at + block.size();
        const qint64 rows = number_at(at);
        at += 8;
        const auto take = [&](qint64 bytes) {
            if (bytes < 0 || bytes > end - at)
                throw damaged();
            const char *here = at;
            at += bytes;
            return here;
        };
        for (int col = 0; col < int(types.size()); ++col) {
            const char *missing = take(rows);
            const DType type = types[size_t(col)];
            if (type == DType::Object) {
                const char *lengths = take(rows * 8);
                for (qint64 row = 0; row < rows; ++row) {
                    const char *text = take(number_at(lengths + row * 8));
                    if (missing[row])
                        builder.append_null(col);
                    else
                        builder.append_string(col, std::string_view(text, size_t(number_at(lengths + row * 8))));
                }
                continue;
            }
            const bool bytes = type == DType::Bool;
            const char *values = take(rows * (bytes ? 1 : 8));
            for (qint64 row = 0; row < rows; ++row) {
                if (missing[row]) {
                    builder.append_null(col);
                    continue;
                }
                switch (type) {
                case DType::Bool:
                    builder.append_bool(col, values[row] != 0);
                    break;
                case DType::Float32:
                case DType::Float64: {
                    double value = 0;
                    std::memcpy(&value, values + row * 8, sizeof value);
                    builder.append_double(col, value);
                    break;
                }
                case DType::DateTime: {
                    // Nanoseconds to the engine's microseconds, rounded down as their text is.
                    const qint64 nanos = number_at(values + row * 8);
                    builder.append_datetime(col, nanos / 1000 - (nanos % 1000 < 0 ? 1 : 0));
                    break;
                }
                case DType::UInt64:
                    builder.append_uint(col, quint64(number_at(values + row * 8)));
                    break;
                default:
                    builder.append_int(col, number_at(values + row * 8));
                    break;
                }
            }
        }
        if (at != end)
            throw damaged();
    }
    return builder.build();
}

// The sample of every row a run left in `job`: one file of blocks written in order, or a file
// of its own for each partition (written by the cluster's workers), read by several threads.
DataFrame::Ptr read_sample_blocks(const QDir &job, const QJsonObject &meta)
{
    const qint64 files = meta.value(QStringLiteral("block_files")).toInteger(-1);
    if (files < 0)
        return read_block_file(job.filePath(QStringLiteral("sample.bin")), meta,
                               qsizetype(meta.value(QStringLiteral("rows")).toInteger()));
    std::vector<DataFrame::Ptr> parts(size_t(std::max<qint64>(files, 0)));
    std::vector<QString> failures(parts.size());
    std::atomic<size_t> next{0};
    const auto read_next = [&] {
        for (size_t i = next++; i < parts.size(); i = next++) {
            try {
                parts[i] = read_block_file(job.filePath(QStringLiteral("sample-%1.bin").arg(i)), meta, 0);
            } catch (const ZLVError &e) {
                failures[i] = e.message();
            } catch (const std::exception &e) {
                failures[i] = QString::fromUtf8(e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min<size_t>(parts.size(), std::max(1u, std::thread::hardware_concurrency()));
    for (size_t t = 1; t < count; ++t)
        threads.emplace_back(read_next);
    read_next();
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &failure : failures) {
        if (!failure.isEmpty())
            throw ZLVError(failure);
    }
    if (parts.empty())
        return read_block_file(QString(), meta, 0);
    return concat_rows(parts);
}

// The sample a run left in `job`, whether it is the whole result, and the result's rows when
// the run counted them.
DataFrame::Ptr read_sample(const QDir &job, SampleTaken &taken)
{
    DataFrame::Ptr sample;
    {
        QFile meta(job.filePath(QStringLiteral("sample.json")));
        const QJsonObject told = meta.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(meta.readAll()).object()
                                                                : QJsonObject();
        sample = told.value(QStringLiteral("blocks")).toBool(false) || told.contains(QStringLiteral("block_files"))
                     ? read_sample_blocks(job, told)
                                                                    : PyRunner::read_frame_files(job, QStringLiteral("sample"));
    }
    QFile said(job.filePath(QStringLiteral("whole.json")));
    if (!said.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("The Dask run did not say whether its sample is the whole result."));
    const QJsonObject told = QJsonDocument::fromJson(said.readAll()).object();
    taken.whole = sample && told.value(QStringLiteral("whole")).toBool(false);
    const qint64 rows = told.value(QStringLiteral("rows")).toInteger(-1);
    taken.result_rows = rows >= 0 ? std::optional<qint64>(rows) : std::nullopt;
    return sample;
}

// Whether a sample taken as `taken` holds the one asked for.
bool gives(const SampleTaken &taken, const QString &technique, std::optional<qint64> rows)
{
    if (taken.whole)
        return true;
    const QString key = technique.trimmed().toUpper();
    if (key != QLatin1String("TOP") && key != QLatin1String("BOTTOM") && key != QLatin1String("RANDOM"))
        return false;
    return rows && *rows >= 0 && taken.rows && *rows <= *taken.rows && key == taken.technique.trimmed().toUpper();
}

} // namespace

void set_defaults(const Settings &settings)
{
    QMutexLocker lock(&defaults_mutex);
    defaults = settings;
}

Settings settings_of(const EngConfPtr &conf)
{
    Settings settings;
    {
        QMutexLocker lock(&defaults_mutex);
        settings = defaults;
    }
    if (!conf)
        return settings;
    const QVariantMap &options = conf->options;
    if (const QString scheduler = options.value(QStringLiteral("scheduler_address")).toString().trimmed();
        !scheduler.isEmpty())
        settings.scheduler = scheduler;
    if (const int workers = options.value(QStringLiteral("workers")).toInt(); workers > 0)
        settings.workers = workers;
    if (const QString limit = options.value(QStringLiteral("memory_limit")).toString().trimmed(); !limit.isEmpty())
        settings.memory_limit = limit;
    if (const qint64 bytes = options.value(QStringLiteral("partition_bytes")).toLongLong(); bytes > 0)
        settings.partition_bytes = bytes;
    return settings;
}

bool runs_on_dask(const EngConfPtr &conf)
{
    return conf && (conf->eng_type == ZLVEng::DASK || conf->eng_type == ZLVEng::RAPIDS_DASK);
}

QString why_not_rowwise(const QString &sql, const QString &table)
{
    return sql_why_not_rowwise(sql, table);
}

int run_sql_rows(const QString &folder)
{
    try {
        const QDir dir(folder);
        QFile job_file(dir.filePath(QStringLiteral("job.json")));
        if (!job_file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("The SQL job cannot be read."));
        const QJsonObject job = QJsonDocument::fromJson(job_file.readAll()).object();
        const QString table = job.value(QStringLiteral("table")).toString();
        const QString sql = job.value(QStringLiteral("sql")).toString();
        // Checked again here: this program may be handed any job. A whole frame takes any.
        if (const QString why = why_not_rowwise(sql, table); !why.isEmpty() && !job.value(QStringLiteral("whole")).toBool())
            throw UserError(QStringLiteral("The SQL step cannot run on each partition: %1.").arg(why));
        limit_engine_file_access({dir.canonicalPath()});
        const DataFrame::Ptr input = PyRunner::read_frame_files(dir, QStringLiteral("input"));
        const DataFrame::Ptr output = run_sql({{table, input}}, sql);
        PyRunner::write_frame_files(*output, dir, QStringLiteral("output"));
        return 0;
    } catch (const ZLVError &e) {
        std::fprintf(stderr, "The SQL step failed: %s\n", qPrintable(e.message()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "The SQL step failed: %s\n", e.what());
    }
    return 1;
}

int run_parquet_part(const QString &folder)
{
    try {
        const QDir dir(folder);
        QFile job_file(dir.filePath(QStringLiteral("job.json")));
        if (!job_file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("The Parquet job cannot be read."));
        const QJsonObject job = QJsonDocument::fromJson(job_file.readAll()).object();
        const QString path = job.value(QStringLiteral("path")).toString();
        if (!job.contains(QStringLiteral("first"))) {
            const std::vector<qint64> groups = parquet_group_rows(path);
            if (groups.empty() && parquet_row_count(path) != 0)
                throw UserError(QStringLiteral("The file %1 is no Parquet file the Cloud Worker reads.").arg(path));
            QJsonArray rows;
            for (const qint64 n : groups)
                rows.append(n);
            QSaveFile out(dir.filePath(QStringLiteral("groups.json")));
            if (!out.open(QIODevice::WriteOnly)
                || out.write(QJsonDocument(QJsonObject{{QStringLiteral("rows"), rows}}).toJson(QJsonDocument::Compact)) < 0
                || !out.commit())
                throw ZLVError(QStringLiteral("The row groups cannot be written."));
            return 0;
        }
        ParquetRowPick pick;
        pick.kind = ParquetRowPick::Range;
        pick.first = job.value(QStringLiteral("first")).toInteger();
        pick.rows = job.value(QStringLiteral("rows")).toInteger();
        QStringList unsupported;
        const DataFrame::Ptr part = read_parquet_own(path, nullptr, pick, &unsupported);
        if (!part)
            throw UserError(QStringLiteral("The Cloud Worker's Parquet reader cannot read %1 in parts%2; run it with the "
                                           "Pandas engine.")
                                .arg(path, unsupported.isEmpty() ? QString()
                                                                 : QStringLiteral(" (") + unsupported.join(QStringLiteral(", ")) + QLatin1Char(')')));
        PyRunner::write_frame_files(*part, dir, QStringLiteral("output"));
        return 0;
    } catch (const ZLVError &e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "The Parquet file cannot be read: %s\n", e.what());
    }
    return 1;
}

QJsonObject run_steps(WorkerService &service, WorksheetManager &wsm, RunControl &run,
                      const EngConfPtr &engine, const StepList &steps, bool reset_steps, SampleTaken &taken)
{
    Recipe now;
    {
        WorksheetManager::Lock lock(wsm);
        now.steps = wsm.ws->step_list;
        now.as_read = wsm.ws->original_df.get();
        now.source = wsm.ws->load_step_conn_conf;
    }
    Recipe next;
    Fetched fetched;
    const bool reload = !steps.isEmpty() && StepType::is_load_step(steps.first()->step_type);
    if (reload) {
        next.steps = steps;
        next.source = source_of(*steps.first());
        try {
            next.as_read = read_head(service, next.source, fetched);
        } catch (const UserError &e) {
            return answer(OPResult::fail(QStringLiteral("The %1 engine could not read the data: %2")
                                             .arg(zlv_eng_text(engine ? engine->eng_type : ZLVEng::DASK), e.message())));
        }
    } else {
        if (now.steps.isEmpty())
            return answer(OPResult::fail(QStringLiteral("The worksheet has no data to run steps on.")));
        next = now;
        if (reset_steps)
            next.steps = now.steps.mid(0, 1);
        next.steps << steps;
    }
    try {
        QTemporaryDir job(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-XXXXXX")));
        if (!job.isValid())
            throw ZLVError(QStringLiteral("The Cloud Worker cannot make a folder for its Dask run."));
        SampleTaken wanted = sampling_of(next.source);
        run_recipe(service, run, next.steps, next.as_read, engine, QDir(job.path()), sample_job(wanted, next.steps),
                   &fetched);
        const DataFrame::Ptr sample = read_sample(QDir(job.path()), wanted);
        taken = wanted;
        WorksheetManager::Lock lock(wsm);
        wsm.ws->step_list = next.steps;
        wsm.ws->original_df = next.as_read;
        wsm.ws->df = sample;
        wsm.ws->load_step_conn_conf = next.source;
    } catch (const UserError &e) {
        return answer(OPResult::fail(QStringLiteral("The %1 engine could not run the steps: %2")
                                         .arg(zlv_eng_text(engine ? engine->eng_type : ZLVEng::DASK), e.message())));
    }
    return answer(OPResult::ok());
}

DataFrame::Ptr sample(WorkerService &service, WorksheetManager &wsm, RunControl &run,
                      const EngConfPtr &engine, SampleTaken &taken, const QString &technique,
                      std::optional<qint64> rows)
{
    StepList recipe;
    DataFrame::Ptr as_read;
    DataFrame::Ptr kept;
    {
        WorksheetManager::Lock lock(wsm);
        recipe = wsm.ws->step_list;
        as_read = wsm.ws->original_df.get();
        kept = wsm.ws->df.get();
    }
    if (recipe.isEmpty() || gives(taken, technique, rows))
        return apply_sampling(kept, technique, rows);
    QTemporaryDir job(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-XXXXXX")));
    if (!job.isValid())
        throw ZLVError(QStringLiteral("The Cloud Worker cannot make a folder for its Dask run."));
    SampleTaken wanted{technique, rows, false};
    try {
        run_recipe(service, run, recipe, as_read, engine, QDir(job.path()), sample_job(wanted, recipe));
    } catch (const UserError &e) {
        throw UserError(QStringLiteral("The %1 engine could not take the sample: %2")
                            .arg(zlv_eng_text(engine ? engine->eng_type : ZLVEng::DASK), e.message()));
    }
    const DataFrame::Ptr fresh = read_sample(QDir(job.path()), wanted);
    taken = wanted;
    WorksheetManager::Lock lock(wsm);
    wsm.ws->df = fresh;
    return fresh;
}

std::optional<QJsonObject> export_result(WorkerService &service, WorksheetManager &wsm, RunControl &run,
                                         const EngConfPtr &engine,
                                         const ConnConf &target, DataFrame::Ptr *frame)
{
    StepList recipe;
    DataFrame::Ptr as_read;
    {
        WorksheetManager::Lock lock(wsm);
        recipe = wsm.ws->step_list;
        as_read = wsm.ws->original_df.get();
    }
    if (recipe.isEmpty())
        return answer(OPResult::fail(QStringLiteral("The worksheet has no data to export.")));
    QTemporaryDir job(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("dask-XXXXXX")));
    if (!job.isValid())
        throw ZLVError(QStringLiteral("The Cloud Worker cannot make a folder for its Dask run."));
    const QDir job_dir(job.path());
    if (target.conn_type == ZLVConn::NODE_FILE) {
        const QString shown = static_cast<const NodeFileConnConf &>(target).file_path;
        const QString path = service.resolve(shown);
        const QString lower = path.toLower();
        if (lower.endsWith(QLatin1String(".csv")) || lower.endsWith(QLatin1String(".tsv"))
            || lower.endsWith(QLatin1String(".json")) || lower.endsWith(QLatin1String(".txt"))) {
            write_in_home(service.home, path, [&](const QString &written) {
                // The Python program writes beside `written` and renames its file over it.
                run_recipe(service, run, recipe, as_read, engine, job_dir,
                           QJsonObject{{QStringLiteral("action"), QStringLiteral("export")},
                                       {QStringLiteral("output"), written}});
            });
            return answer(OPResult::ok(QStringLiteral("Data exported to %1").arg(shown)));
        }
    }
    run_recipe(service, run, recipe, as_read, engine, job_dir, QJsonObject{{QStringLiteral("action"), QStringLiteral("frame")}});
    *frame = PyRunner::read_frame_files(job_dir, QStringLiteral("result"));
    return std::nullopt;
}

} // namespace worker_dask
