#include "worker_models.h"

#include "homefiles.h"
#include "worker_children.h"
#include "workerservice.h"

#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <limits>
#include <numeric>
#include <random>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

namespace {

QJsonObject answer(const OPResult &result)
{
    return OPResultResponse(result).to_json();
}

std::atomic<qint64> build_time_limit_s{3600};

// The worksheet of a model's data preparation, in the model's version folder.
const QString PREPARE_WS_FILE = QStringLiteral("prepare") + QLatin1String(CoreDef::APP_FILE_TYPE);

// A builder process as the thread that started it reports it to the requests.
struct BuildProcess
{
    std::atomic<qint64> pid{0};
    std::atomic_bool finished{false};
    std::atomic_bool timed_out{false};
};

// One build of a worker slot.
struct Build
{
    std::shared_ptr<BuildProcess> process;
    QString job_dir;
    QString log_path;
    ModelConfig config;
    bool aborted = false;
    // Started by a worker process that has ended since (the build is known from its files).
    bool interrupted = false;
    qint64 time_limit_s = 0;
};

QMutex builds_mutex;
QHash<QString, Build> builds; // by home + worker id, guarded by builds_mutex

// "1 h", "90 min", "45 s".
QString duration_text(qint64 seconds)
{
    if (seconds % 3600 == 0)
        return QStringLiteral("%1 h").arg(seconds / 3600);
    if (seconds % 60 == 0)
        return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 s").arg(seconds);
}

QString time_limit_failure(qint64 seconds)
{
    return QStringLiteral("The build ran longer than its time limit of %1 and was stopped.").arg(duration_text(seconds));
}

const QString INTERRUPTED_FAILURE = QStringLiteral("The build was interrupted by a restart of the Cloud Worker.");

// A line of the build log as the builder writes its own: "<local time> - <text>".
bool append_log_line(int fd, const QString &text)
{
    const QByteArray line = QStringLiteral("%1 - %2\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), text)
                                .toUtf8();
    return ::write(fd, line.constData(), size_t(line.size())) == line.size();
}

// The same into a log named by its real path in the home, reached without following links.
void append_log_line(const QString &home, const QString &log_path, const QString &text)
{
    try {
        const HomeFolder folder(home, QFileInfo(log_path).path(), false);
        const int fd = folder.open_file(QFileInfo(log_path).fileName(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd >= 0) {
            append_log_line(fd, text);
            ::close(fd);
        }
    } catch (const UserError &) {
        // A log that turned into a link is left alone.
    }
}

// Writes a new file into a folder the worker holds open; false with errno.
bool write_new_file(const HomeFolder &folder, const QString &name, const QByteArray &bytes)
{
    const int fd = folder.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    errno = error;
    return written;
}

// The seed of every draw of the builder (zlv_model.py: random_state=42).
constexpr quint32 BUILD_SEED = 42;

// A whole number in [0, max] as numpy's legacy generator draws it: the smallest mask of ones that
// covers `max`, drawn again while above it; 32 bits a draw while they suffice.
quint64 legacy_interval(std::mt19937 &mt, quint64 max)
{
    if (max == 0)
        return 0;
    quint64 mask = max;
    for (int shift = 1; shift <= 32; shift *= 2)
        mask |= mask >> shift;
    quint64 value = 0;
    if (max <= 0xffffffffULL) {
        do
            value = quint64(mt()) & mask;
        while (value > max);
    } else {
        do {
            const quint64 high = mt();
            value = ((high << 32) | quint64(mt())) & mask;
        } while (value > max);
    }
    return value;
}

// The first `count` numbers of numpy's RandomState(seed).permutation(n): the rows pandas'
// DataFrame.sample(n=count, random_state=seed) takes, in the order it gives them. (Its seeding is
// the generator's own, std::mt19937's; the shuffle runs from the last place to the second.)
template <typename Index>
std::vector<qint64> legacy_permutation_head(qint64 n, qint64 count, quint32 seed)
{
    std::vector<Index> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), Index(0));
    std::mt19937 mt(seed);
    for (qint64 i = n - 1; i >= 1; --i)
        std::swap(order[size_t(i)], order[size_t(legacy_interval(mt, quint64(i)))]);
    return std::vector<qint64>(order.begin(), order.begin() + count);
}

// The rows a build trains on, as the builder drew them from all rows: those with a target value,
// and of them `sample_size` at random (seeded) when there are more. Positions in the frame, in
// the order the builder takes them; `all_rows` counts the rows with a target value.
std::vector<qint64> training_rows(const Column &target, qint64 sample_size, qint64 *all_rows)
{
    std::vector<qint64> present;
    qint64 count = target.size() - target.null_count();
    *all_rows = count;
    const bool drawn = sample_size > 0 && count > sample_size;
    if (!drawn) {
        present.reserve(size_t(count));
        for (qsizetype row = 0; row < target.size(); ++row) {
            if (!target.is_null(row))
                present.push_back(row);
        }
        return present;
    }
    std::vector<qint64> picked = count <= qint64(std::numeric_limits<quint32>::max())
                                     ? legacy_permutation_head<quint32>(count, sample_size, BUILD_SEED)
                                     : legacy_permutation_head<quint64>(count, sample_size, BUILD_SEED);
    if (count == target.size())
        return picked;
    // The n-th row with a target value for each pick: one walk over the column in pick order.
    std::vector<size_t> by_rank(picked.size());
    std::iota(by_rank.begin(), by_rank.end(), size_t(0));
    std::sort(by_rank.begin(), by_rank.end(), [&picked](size_t a, size_t b) { return picked[a] < picked[b]; });
    qint64 rank = -1;
    qsizetype row = -1;
    for (const size_t index : by_rank) {
        while (rank < picked[index]) {
            ++row;
            if (!target.is_null(row))
                ++rank;
        }
        picked[index] = row;
    }
    return picked;
}

// Starts a builder, tied to the worker's life (see lasting_children_context); an error text when
// it cannot start. Each builder leads a process group of its own: stopping a build stops what it
// started. The builder runs in the job folder the worker opened (`job_fd`), whatever its path
// leads to by then; its output goes to `output_fd` and it appends to the build log through `log_fd`.
QString start_builder(const QString &script, const QString &home, const QString &job_dir, const QString &log_path,
                      int job_fd, int output_fd, int log_fd, qint64 time_limit_s,
                      const std::shared_ptr<BuildProcess> &state)
{
    QString error;
    QObject *const context = lasting_children_context();
    QMetaObject::invokeMethod(
        context,
        [&] {
            auto *process = new QProcess(context);
            process->setProgram(PyRunner::python_program());
            // The job folder's path names the build among processes; the builder works in the
            // folder it starts in.
            process->setArguments({QStringLiteral("-B"), script, QStringLiteral("train"), job_dir});
            // Output and working folder are set from the open descriptors in the child.
            process->setStandardOutputFile(QProcess::nullDevice());
            process->setStandardErrorFile(QProcess::nullDevice());
            process->setStandardInputFile(QProcess::nullDevice());
            const pid_t worker = ::getpid();
            process->setChildProcessModifier([worker, job_fd, output_fd, log_fd] {
                if (::fchdir(job_fd) != 0 || ::dup2(output_fd, STDOUT_FILENO) < 0 || ::dup2(output_fd, STDERR_FILENO) < 0
                    || ::fcntl(log_fd, F_SETFD, 0) != 0)
                    ::_exit(1);
                ::setpgid(0, 0);
#ifdef Q_OS_LINUX
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
                // The worker ended before the line above took effect.
                if (::getppid() != worker)
                    ::_exit(1);
            });
            QObject::connect(process, &QProcess::finished, process, [process, state] {
                state->finished = true;
                process->deleteLater();
            });
            process->start();
            if (!process->waitForStarted(15000)) {
                error = process->errorString();
                delete process;
                return;
            }
            state->pid = process->processId();
            auto *limit = new QTimer(process);
            limit->setSingleShot(true);
            QObject::connect(limit, &QTimer::timeout, process, [state, home, log_path, time_limit_s] {
                if (state->finished)
                    return;
                state->timed_out = true;
                ::kill(-pid_t(state->pid.load()), SIGKILL);
                append_log_line(home, log_path, QStringLiteral("Build failed: ") + time_limit_failure(time_limit_s));
            });
            limit->start(std::chrono::seconds(time_limit_s));
        },
        Qt::BlockingQueuedConnection);
    return error;
}

QJsonObject read_json_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A model name as a folder name: letters, digits, "_" and "-".
QString short_name_of(const QString &model_name)
{
    QString name = model_name.trimmed();
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]+")), QStringLiteral("_"));
    name = name.left(60);
    return name.isEmpty() || name == QLatin1String("_") ? QStringLiteral("model") : name;
}

// The build's record with what its process reported so far.
ModelConfig current_record(Build &build)
{
    ModelConfig record = build.config;
    const QJsonObject status = read_json_file(QDir(build.job_dir).filePath(QStringLiteral("status.json")));
    record.percent_complete = status.value(QStringLiteral("percent_complete")).toInt();
    record.summary = status.value(QStringLiteral("summary")).toString();
    record.state = status.value(QStringLiteral("state")).toString(ModelDef::MODEL_STATE_RUNNING);
    if (status.value(QStringLiteral("errors")).isString())
        record.errors = status.value(QStringLiteral("errors")).toString();
    if (status.value(QStringLiteral("score")).isDouble())
        record.score = status.value(QStringLiteral("score")).toDouble();
    record.score_name = status.value(QStringLiteral("score_name")).toString();
    if (status.value(QStringLiteral("excel_score")).isDouble())
        record.excel_score = status.value(QStringLiteral("excel_score")).toDouble();
    if (status.value(QStringLiteral("excel_errors")).isString())
        record.excel_errors = status.value(QStringLiteral("excel_errors")).toString();
    record.options_applied.clear();
    for (const QJsonValue &option : status.value(QStringLiteral("options_applied")).toArray())
        record.options_applied << option.toString();
    record.options_not_applied.clear();
    const QJsonObject left_out = status.value(QStringLiteral("options_not_applied")).toObject();
    for (auto it = left_out.constBegin(); it != left_out.constEnd(); ++it)
        record.options_not_applied.insert(it.key(), it.value().toString());
    record.feature_list.clear();
    for (const QJsonValue &feature : status.value(QStringLiteral("feature_list")).toArray())
        record.feature_list << feature.toString();
    record.feature_importance = model_json::read_feature_importance(status.value(QStringLiteral("feature_importance")));
    record.fairness = model_json::read_fairness(status.value(QStringLiteral("fairness")));
    if (record.state != ModelDef::MODEL_STATE_COMPLETED && build.process->finished) {
        record.state = ModelDef::MODEL_STATE_COMPLETED;
        record.percent_complete = 100;
        if (build.process->timed_out)
            record.errors = time_limit_failure(build.time_limit_s);
        else if (!record.errors)
            record.errors = build.aborted       ? QStringLiteral("The build was aborted.")
                            : build.interrupted ? INTERRUPTED_FAILURE
                                                : QStringLiteral("The build stopped unexpectedly; see its log.");
        record.score.reset();
        record.excel_score.reset();
    }
    return record;
}

// The log after `offset`, at most 1 MB at a time, and the position after it.
std::pair<QString, qint64> log_after(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || offset < 0 || offset > file.size())
        return {{}, offset};
    file.seek(offset);
    QByteArray bytes = file.read(1 << 20);
    if (!file.atEnd()) {
        // Whole characters only: one cut at the end comes with the next answer.
        qsizetype i = bytes.size();
        int continuation = 0;
        while (i > 0 && continuation < 3 && (quint8(bytes[i - 1]) & 0xC0) == 0x80) {
            --i;
            ++continuation;
        }
        if (i > 0 && (quint8(bytes[i - 1]) & 0xC0) == 0xC0) {
            const quint8 lead = quint8(bytes[i - 1]);
            const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (continuation + 1 < length)
                bytes.truncate(i - 1);
        }
    }
    return {QString::fromUtf8(bytes), offset + bytes.size()};
}

QJsonObject build_answer(Build &build, qint64 offset)
{
    CreateModelResponse response;
    response.op_result = OPResult::ok();
    response.model_config = std::make_shared<const ModelConfig>(current_record(build));
    std::tie(response.current_log, response.last_reported_log_byte) = log_after(build.log_path, offset);
    return response.to_json();
}

QJsonObject start_build(WorkerService &service, const QString &key, const std::shared_ptr<WorksheetManager> &wsm,
                        const CreateModelRequest &request)
{
    ModelConfig config = request.model_config ? *request.model_config : ModelConfig();
    if (!wsm || !wsm->ws || !wsm->ws->df.get())
        return answer(OPResult::fail(QStringLiteral("The Cloud Worker holds no data to build a model from.")));
    const DataFrame::Ptr df = wsm->ws->df.get();
    if (!df->column_names().contains(config.target))
        return answer(OPResult::fail(QStringLiteral("The column \"%1\" is not in the worksheet.").arg(config.target)));
    config.short_model_name = short_name_of(config.model_name);
    config.version_name = QStringLiteral("v") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss_zzz"));
    const QString relative = ModelDef::MODELS_DIR + QLatin1Char('/') + config.short_model_name + QLatin1Char('/') +
                             config.version_name;
    config.model_dir = QString::fromLatin1(CoreDef::NODE_HOME_PATH) + relative;
    config.state = ModelDef::MODEL_STATE_RUNNING;
    config.percent_complete = 0;
    const QString version_dir = service.resolve(config.model_dir);
    const QString job_dir = QDir(version_dir).filePath(QStringLiteral(".build"));
    const QString log_path =
        QDir(version_dir).filePath(ModelDef::MODEL_EXPERIMENT_DIR + QLatin1Char('/') + ModelDef::MODEL_LOG_FILE);
    const QString script = QDir(worker_python_folder()).filePath(QStringLiteral("zlv_model.py"));
    if (!QFileInfo::exists(script))
        return answer(OPResult::fail(QStringLiteral("The Cloud Worker's model builder is missing (%1).").arg(script)));
    // Every folder of the build is opened from the home without following links and written
    // through what was opened: a link planted in the home, or swapped in meanwhile, leads nowhere.
    std::optional<HomeFolder> job;
    std::optional<HomeFolder> experiment;
    std::optional<HomeFolder> version_folder;
    try {
        const HomeFolder &version = version_folder.emplace(service.home, version_dir, true);
        // The job folder is new and the worker's alone, so that nothing planted waits in it.
        if (::mkdirat(version.fd(), ".build", 0700) != 0) {
            if (errno == EEXIST)
                return answer(OPResult::fail(
                    QStringLiteral("The model folder %1 already holds a job folder; the Cloud Worker does not build into it.")
                        .arg(config.model_dir)));
            return answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot make the model folder %1: %2")
                                             .arg(config.model_dir, write_error_text(errno))));
        }
        job.emplace(service.home, job_dir, false);
        experiment.emplace(service.home, QFileInfo(log_path).path(), true);
    } catch (const UserError &error) {
        return answer(OPResult::fail(error.message()));
    }
    // The rows go as the worker hands frames to Python, read there by the same module: a model
    // trains on the very values its predictions get. Only the rows it trains on go, drawn as the
    // builder would draw them; their places in the worksheet go beside them, the builder's row
    // labels. The open folder's own name in /proc keeps them in it.
    qint64 all_rows = 0;
    const std::vector<qint64> rows = training_rows(df->column(df->column_index(config.target)), config.re_sample_size, &all_rows);
    const QDir job_files(QStringLiteral("/proc/self/fd/%1").arg(job->fd()));
    // Every row, in order: the frame as it is, and no labels (they are the rows' places).
    const bool every_row = qsizetype(rows.size()) == df->row_count();
    QJsonObject training{{QStringLiteral("all_rows"), all_rows}};
    if (every_row) {
        PyRunner::write_frame_files(*df, job_files, QStringLiteral("data"));
    } else {
        PyRunner::write_frame_files(*df->take(std::vector<qsizetype>(rows.begin(), rows.end())), job_files,
                                    QStringLiteral("data"));
        QByteArray labels = "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i)
                labels += ',';
            labels += QByteArray::number(rows[i]);
        }
        labels += "]";
        if (!write_new_file(*job, QStringLiteral("data_rows.json"), labels))
            return answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write %1: %2")
                                             .arg(QDir(job_dir).filePath(QStringLiteral("data_rows.json")), write_error_text(errno))));
        training.insert(QStringLiteral("labels"), QStringLiteral("data_rows.json"));
    }
    // The worksheet the model's data was prepared in, with a few rows, goes beside the model: the
    // registry hands it out with the model's description.
    try {
        Worksheet prepared;
        {
            WorksheetManager::Lock lock(*wsm);
            prepared.step_list = wsm->ws->step_list;
            prepared.sampling_settings = wsm->ws->sampling_settings;
            prepared.load_step_conn_conf = wsm->ws->load_step_conn_conf;
        }
        prepared.df = df->head(1000);
        prepared.original_df = prepared.df.get();
        write_worksheet_file(QStringLiteral("/proc/self/fd/%1/").arg(version_folder->fd()) + PREPARE_WS_FILE, prepared,
                             {.include_data = true, .tab_name = config.model_name});
    } catch (const ZLVError &) {
        // A model without its worksheet still predicts; the registry then offers none.
    }
    // The log is the worker's user's alone, as every log the worker writes in the home.
    const int log_fd = experiment->open_file(ModelDef::MODEL_LOG_FILE, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (log_fd < 0 || ::fchmod(log_fd, 0600) != 0) {
        const int error = errno;
        if (log_fd >= 0)
            ::close(log_fd);
        return answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write the model build's log %1: %2")
                                         .arg(log_path, error == ELOOP ? QStringLiteral("a link stands in its place")
                                                                       : write_error_text(error))));
    }
    const auto close_log = qScopeGuard([log_fd] { ::close(log_fd); });
    // The MLflow store's settings stay out of files: this worker logs no experiments there.
    if (!write_new_file(*job, QStringLiteral("job.json"),
                        QJsonDocument(QJsonObject{{QStringLiteral("model_config"), config.to_json(false)},
                                                  {QStringLiteral("training_rows"), training},
                                                  {QStringLiteral("version_dir"), version_dir},
                                                  {QStringLiteral("log_path"), log_path},
                                                  {QStringLiteral("log_fd"), log_fd},
                                                  {QStringLiteral("worker_pid"), QCoreApplication::applicationPid()}})
                            .toJson()))
        return answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write %1: %2")
                                         .arg(QDir(job_dir).filePath(QStringLiteral("job.json")), write_error_text(errno))));
    const QString output = QDir(job_dir).filePath(QStringLiteral("output.txt"));
    const int output_fd = job->open_file(QStringLiteral("output.txt"), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (output_fd < 0)
        return answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write the model build's log %1.").arg(output)));
    const auto close_output = qScopeGuard([output_fd] { ::close(output_fd); });
    Build build;
    build.time_limit_s = build_time_limit_s;
    append_log_line(log_fd, QStringLiteral("Time limit: %1").arg(duration_text(build.time_limit_s)));
    build.process = std::make_shared<BuildProcess>();
    const QString error = start_builder(script, service.home, job_dir, log_path, job->fd(), output_fd, log_fd,
                                        build.time_limit_s, build.process);
    if (!error.isNull())
        return answer(OPResult::fail(QStringLiteral("The model build could not start: %1").arg(error)));
    build.job_dir = job_dir;
    build.log_path = log_path;
    build.config = config;
    builds.insert(key, build);
    return build_answer(builds[key], 0);
}

// The build log a job names, when it is in the job's version folder.
QString log_path_of(const QJsonObject &job, const QString &job_dir)
{
    const QString log_path = QDir::cleanPath(job.value(QStringLiteral("log_path")).toString());
    return log_path.startsWith(QFileInfo(job_dir).path() + QLatin1Char('/')) ? log_path : QString();
}

// A build of the version folder `model_dir` names that a worker process which has ended since
// started; none when there is no such build.
std::optional<Build> build_of_ended_worker(WorkerService &service, const QString &model_dir)
{
    if (model_dir.isEmpty())
        return std::nullopt;
    QString job_dir;
    try {
        job_dir = QDir(service.resolve(model_dir)).filePath(QStringLiteral(".build"));
    } catch (const UserError &) {
        return std::nullopt;
    }
    const QJsonObject job = read_json_file(QDir(job_dir).filePath(QStringLiteral("job.json")));
    if (job.isEmpty() || OSHelper::is_process_running(job.value(QStringLiteral("worker_pid")).toInteger()))
        return std::nullopt;
    Build build;
    build.config = ModelConfig::from_json(job.value(QStringLiteral("model_config")).toObject());
    build.job_dir = job_dir;
    build.log_path = log_path_of(job, job_dir);
    build.process = std::make_shared<BuildProcess>();
    build.process->finished = true;
    build.interrupted = true;
    return build;
}

// Empties a job folder of an ended build but for its record (job.json, status.json), reached
// from the home without following links.
void remove_job_files(const QString &home, const QString &job_dir)
{
    try {
        const HomeFolder job(home, job_dir, false);
        const int fd = ::openat(job.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        QStringList folders;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == ".." || name == "job.json" || name == "status.json")
                continue;
            if (::unlinkat(job.fd(), name.constData(), 0) != 0 && (errno == EISDIR || errno == EPERM))
                folders << QFile::decodeName(name);
        }
        ::closedir(dir);
        // Python's caches and the like: folders of the builder's own, links inside not followed.
        for (const QString &folder : std::as_const(folders))
            QDir(job.path() + QLatin1Char('/') + folder).removeRecursively();
    } catch (const UserError &) {
        // A job folder that turned into a link is left alone.
    }
}

} // namespace

void fail_interrupted_builds(const QString &home)
{
    const QDir models(QDir(home).filePath(ModelDef::MODELS_DIR));
    for (const QString &model : models.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir versions(models.filePath(model));
        for (const QString &version : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString job_dir = QDir(versions.filePath(version)).filePath(QStringLiteral(".build"));
            const QJsonObject job = read_json_file(QDir(job_dir).filePath(QStringLiteral("job.json")));
            if (job.isEmpty() || QFileInfo(job_dir).isSymLink())
                continue;
            const QString status_path = QDir(job_dir).filePath(QStringLiteral("status.json"));
            QJsonObject status = read_json_file(status_path);
            if (OSHelper::is_process_running(job.value(QStringLiteral("worker_pid")).toInteger()))
                continue;
            // The builder is gone with its worker: its copy of the rows goes; the job's record
            // stays for the build's status.
            remove_job_files(home, job_dir);
            if (status.value(QStringLiteral("state")).toString() == ModelDef::MODEL_STATE_COMPLETED)
                continue;
            status.insert(QStringLiteral("state"), ModelDef::MODEL_STATE_COMPLETED);
            status.insert(QStringLiteral("percent_complete"), 100);
            status.insert(QStringLiteral("errors"), INTERRUPTED_FAILURE);
            status.remove(QStringLiteral("score"));
            status.remove(QStringLiteral("excel_score"));
            try {
                write_in_home(home, status_path, [&status](const QString &path) {
                    QFile file(path);
                    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(status).toJson()) < 0)
                        throw ZLVError(QStringLiteral("The Cloud Worker cannot write %1: %2").arg(path, file.errorString()));
                });
            } catch (const ZLVError &) {
                // Reported all the same when the build is asked about.
                continue;
            }
            if (const QString log_path = log_path_of(job, job_dir); !log_path.isEmpty())
                append_log_line(home, log_path, QStringLiteral("Build failed: ") + INTERRUPTED_FAILURE);
        }
    }
}

QJsonObject create_model(WorkerService &service, const QString &worker_id, const std::shared_ptr<WorksheetManager> &wsm,
                         const CreateModelRequest &request)
{
    const QString key = service.home + QLatin1Char('\n') + worker_id;
    QMutexLocker lock(&builds_mutex);
    const auto found = builds.find(key);
    const bool running = found != builds.end() && current_record(*found).state != ModelDef::MODEL_STATE_COMPLETED;
    if (request.abort) {
        if (running) {
            found->aborted = true;
            ::kill(-pid_t(found->process->pid.load()), SIGTERM);
        }
        if (found == builds.end())
            return answer(OPResult::fail(QStringLiteral("No model build runs in this worker process.")));
        return build_answer(*found, request.last_reported_log_byte);
    }
    if (request.status_check) {
        if (found == builds.end()) {
            // Started before the worker restarted: its files tell how it ended.
            if (std::optional<Build> ended =
                    build_of_ended_worker(service, request.model_config ? request.model_config->model_dir : QString()))
                return build_answer(*ended, request.last_reported_log_byte);
            return answer(OPResult::fail(QStringLiteral("No model build was started in this worker process.")));
        }
        return build_answer(*found, request.last_reported_log_byte);
    }
    // One build at a time per worksheet.
    if (running)
        return answer(OPResult::fail(QStringLiteral("A model build is already running on this worksheet.")));
    return start_build(service, key, wsm, request);
}

namespace {

const WorkerService *model_service = nullptr;

// Runs a saved model on the frame and appends its predictions.
DataFrame::Ptr predict_step(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    if (!model_service)
        throw UserError(QStringLiteral("This Cloud Worker cannot predict."));
    const bool by_address = predicts_by_address(step);
    const QString conf_path = predict_model_conf_path(*model_service, step);
    const QJsonObject conf = read_json_file(conf_path);
    if (conf.isEmpty())
        throw UserError(QStringLiteral("%1 is not a model configuration on this Cloud Worker.")
                            .arg(by_address ? step.param_text(StepParam::NODE_MODEL_MLFLOW_MODEL_URI)
                                            : step.param_text(StepParam::NODE_MODEL_CONF_PATH)));
    const QString model_file = conf.value(QStringLiteral("model_file")).toString();
    if (!is_safe_file_name(model_file))
        throw UserError(QStringLiteral("The model configuration names no model file beside it."));
    const QStringList features = step.param_text_list(StepParam::COLUMN_LIST);
    const QJsonArray model_features = conf.value(QStringLiteral("feature_list")).toArray();
    if (features.size() != model_features.size())
        throw UserError(QStringLiteral("The model needs %1 features; the step gives %2.")
                            .arg(model_features.size())
                            .arg(features.size()));
    for (const QString &column : features) {
        if (!column.isEmpty() && !df->column_names().contains(column))
            throw UserError(QStringLiteral("The column \"%1\" is not in the worksheet.").arg(column));
    }
    QString new_column = step.param_text(StepParam::NEW_COLUMN_NAME);
    if (new_column.isEmpty())
        new_column = conf.value(QStringLiteral("predicted_label_name")).toString(QStringLiteral("prediction"));
    // Every name and path reaches Python as data, never as code: zlv_steps.py's predict(df,
    // conf_path, columns, new_column).
    const QJsonArray args{conf_path, QJsonArray::fromStringList(features), new_column};
    PyRunner runner({.timeout_ms = context.python_timeout_ms, .cancel = context.cancel});
    try {
        return runner.run_code_on_frame(read_worker_python({QStringLiteral("zlv_steps.py")}), QStringLiteral("predict"),
                                        df, false, args);
    } catch (const PyRunError &e) {
        throw UserError(QStringLiteral("The prediction failed: %1").arg(e.message()));
    }
}

} // namespace

void set_build_time_limit(qint64 seconds)
{
    build_time_limit_s = seconds;
}

QString worker_python_folder()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("py"));
}

QString read_worker_python(const QStringList &modules)
{
    // An import of a helper module at the top of a file: `from zlv_x import a, b` or `import zlv_x`.
    static const QRegularExpression helper_import(QStringLiteral("^(?:from\\s+(zlv_\\w+)\\s+import\\b|import\\s+(zlv_\\w+)\\s*$)"));
    QStringList texts;
    QStringList present;
    for (const QString &module : modules) {
        QFile file(QDir(worker_python_folder()).filePath(module));
        if (!file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("The Cloud Worker's Python helpers are missing (%1).").arg(file.fileName()));
        QStringList kept;
        bool in_import = false;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            if (in_import) {
                in_import = !line.contains(QLatin1Char(')'));
                continue;
            }
            const QRegularExpressionMatch match = helper_import.match(line);
            if (!match.hasMatch()) {
                kept.append(line);
                continue;
            }
            // Its names are already in the one file, defined by a module pasted before it.
            const QString imported = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
            if (!present.contains(imported + QStringLiteral(".py")))
                throw ZLVError(QStringLiteral("The Cloud Worker's Python helper %1 needs %2.py before it.").arg(module, imported));
            in_import = line.contains(QLatin1Char('(')) && !line.contains(QLatin1Char(')'));
        }
        texts.append(kept.join(QLatin1Char('\n')));
        present.append(module);
    }
    return texts.join(QStringLiteral("\n\n"));
}

void register_worker_model_steps(const WorkerService &service)
{
    model_service = &service;
    set_worker_step_runner(StepType::NODE_PREDICT, predict_step);
}

namespace {

const QString REGISTRY_FILE = QStringLiteral("registry.json");

QMutex registry_mutex; // guards registry.json of every home

struct RegisteredVersion
{
    qint64 version = 0;
    QString folder;       // the model's folder name under models/
    QString version_name; // the version's folder name
    QString dir;          // real path
    QJsonObject conf;
    qint64 timestamp_ms = 0;
    QString stage = QStringLiteral("None");
};

// A version folder's name ("v20240131_093000_123") as the moment of its build; its files' time
// where the name says nothing.
qint64 version_time(const QString &version_name, const QString &dir)
{
    const QDateTime t = QDateTime::fromString(version_name.mid(1), QStringLiteral("yyyyMMdd_HHmmss_zzz"));
    if (version_name.startsWith(QLatin1Char('v')) && t.isValid())
        return t.toMSecsSinceEpoch();
    return QFileInfo(QDir(dir).filePath(ModelDef::MODEL_CONF_FILE)).lastModified().toMSecsSinceEpoch();
}

QJsonObject read_registry(const QString &home)
{
    return read_json_file(QDir(home).filePath(ModelDef::MODELS_DIR + QLatin1Char('/') + REGISTRY_FILE));
}

// A model of the client's computer that a prediction brought (models/uploaded/<uuid>/): a copy,
// not a version of the model its configuration names. A model named "uploaded" keeps its builds.
bool is_uploaded_copy(const QString &model_folder, const QString &version_folder)
{
    return model_folder == ModelDef::UPLOADED_MODELS_DIR && !QUuid::fromString(version_folder).isNull();
}

// Every saved model version of the home by model name, versions in build order. Links in the
// models folder and uploaded copies are passed over: the registry shows what builds left there.
QMap<QString, QList<RegisteredVersion>> scan_registry(const QString &home)
{
    const QJsonObject registry = read_registry(home).value(QStringLiteral("models")).toObject();
    QMap<QString, QList<RegisteredVersion>> models;
    const QDir root(QDir(home).filePath(ModelDef::MODELS_DIR));
    for (const QFileInfo &model : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (model.isSymLink())
            continue;
        const QDir versions(model.filePath());
        for (const QFileInfo &version : versions.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString conf_path = QDir(version.filePath()).filePath(ModelDef::MODEL_CONF_FILE);
            if (version.isSymLink() || QFileInfo(conf_path).isSymLink()
                || is_uploaded_copy(model.fileName(), version.fileName()))
                continue;
            const QJsonObject conf = read_json_file(conf_path);
            if (conf.isEmpty() || !conf.value(QStringLiteral("model_file")).isString())
                continue;
            RegisteredVersion v;
            v.folder = model.fileName();
            v.version_name = version.fileName();
            v.dir = version.filePath();
            v.conf = conf;
            v.timestamp_ms = version_time(v.version_name, v.dir);
            const QString name = conf.value(QStringLiteral("model_name")).toString(v.folder);
            const QJsonObject recorded =
                registry.value(name).toObject().value(v.version_name).toObject();
            v.stage = recorded.value(QStringLiteral("stage")).toString(v.stage);
            if (recorded.value(QStringLiteral("registered_at")).isDouble())
                v.timestamp_ms = recorded.value(QStringLiteral("registered_at")).toInteger();
            models[name] << v;
        }
    }
    for (QList<RegisteredVersion> &versions : models) {
        std::sort(versions.begin(), versions.end(), [](const RegisteredVersion &a, const RegisteredVersion &b) {
            return a.version_name < b.version_name;
        });
        for (qsizetype i = 0; i < versions.size(); ++i)
            versions[i].version = i + 1;
    }
    return models;
}

const RegisteredVersion *latest_of(const QList<RegisteredVersion> &versions, const QString &stage = {})
{
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        if (stage.isEmpty() || it->stage.compare(stage, Qt::CaseInsensitive) == 0)
            return &*it;
    }
    return nullptr;
}

// The version an address names; throws UserError with the reason.
RegisteredVersion find_version(const QString &home, const QString &address)
{
    const QString uri = address.trimmed();
    if (uri.startsWith(QLatin1String("runs:/")))
        throw UserError(run_addresses_unavailable());
    const int cut = int(uri.lastIndexOf(QLatin1Char('/')));
    if (!uri.startsWith(QLatin1String("models:/")) || cut <= 8 || cut == uri.size() - 1)
        throw UserError(QStringLiteral("\"%1\" is not a model address; it reads models:/<name>/<version>.").arg(uri));
    const QString name = uri.mid(8, cut - 8);
    const QString wanted = uri.mid(cut + 1);
    const QMap<QString, QList<RegisteredVersion>> models = scan_registry(home);
    const auto model = models.constFind(name);
    if (model == models.cend())
        throw UserError(QStringLiteral("No model named \"%1\" is registered on this Cloud Worker.").arg(name));
    const RegisteredVersion *found = nullptr;
    const QString word = wanted.toLower();
    if (word == QLatin1String("latest"))
        found = latest_of(*model);
    else if (word == QLatin1String("production") || word == QLatin1String("staging"))
        found = latest_of(*model, word);
    else {
        bool ok = false;
        const qint64 number = wanted.toLongLong(&ok);
        if (ok && number >= 1 && number <= model->size())
            found = &(*model)[number - 1];
    }
    if (!found)
        throw UserError(QStringLiteral("The model \"%1\" has no version \"%2\" on this Cloud Worker.").arg(name, wanted));
    return *found;
}

} // namespace

QString run_addresses_unavailable()
{
    return QStringLiteral("Run addresses (runs:/...) are not available on this Cloud Worker: "
                          "use a registered model's address, models:/<name>/<version>.");
}

QString resolve_model_address(const QString &home, const QString &address)
{
    return QDir(find_version(home, address).dir).filePath(ModelDef::MODEL_CONF_FILE);
}

bool predicts_by_address(const Step &step)
{
    return step.has_param(StepParam::NODE_MODEL_MLFLOW_MODEL_URI) && !step.has_param(StepParam::NODE_MODEL_CONF_PATH);
}

QString predict_model_conf_path(const WorkerService &service, const Step &step)
{
    // A registered model's address is resolved in the worker's own registry.
    return predicts_by_address(step)
               ? resolve_model_address(service.home, step.param_text(StepParam::NODE_MODEL_MLFLOW_MODEL_URI))
               : service.resolve(step.param_text(StepParam::NODE_MODEL_CONF_PATH));
}

QJsonObject register_model(const WorkerService &service, const RegisterModelRequest &request)
{
    const QString dir = QDir::cleanPath(service.resolve(request.model_dir));
    const QMap<QString, QList<RegisteredVersion>> models = scan_registry(service.home);
    for (auto model = models.cbegin(); model != models.cend(); ++model) {
        for (const RegisteredVersion &v : *model) {
            if (QDir::cleanPath(v.dir) != dir)
                continue;
            QMutexLocker lock(&registry_mutex);
            QJsonObject registry = read_registry(service.home);
            QJsonObject names = registry.value(QStringLiteral("models")).toObject();
            QJsonObject versions = names.value(model.key()).toObject();
            QJsonObject entry = versions.value(v.version_name).toObject();
            entry.insert(QStringLiteral("version"), v.version);
            entry.insert(QStringLiteral("stage"), entry.value(QStringLiteral("stage")).toString(QStringLiteral("None")));
            entry.insert(QStringLiteral("registered_at"), QDateTime::currentMSecsSinceEpoch());
            versions.insert(v.version_name, entry);
            names.insert(model.key(), versions);
            registry.insert(QStringLiteral("models"), names);
            const QString path = QDir(service.home).filePath(ModelDef::MODELS_DIR + QLatin1Char('/') + REGISTRY_FILE);
            write_in_home(service.home, path, [&registry](const QString &temp) {
                QFile file(temp);
                if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(registry).toJson()) < 0)
                    throw ZLVError(QStringLiteral("The Cloud Worker cannot write its model registry: ") + file.errorString());
            });
            return answer(OPResult::ok(QStringLiteral("Registered model %1, version %2.").arg(model.key(), QString::number(v.version))));
        }
    }
    return answer(OPResult::fail(QStringLiteral("%1 holds no built model.").arg(request.model_dir)));
}

QJsonObject search_models(const WorkerService &service, const SearchModelsRequest &request)
{
    QString filter;
    if (request.filter_string_b64 && !request.filter_string_b64->isEmpty()) {
        const auto decoded = QByteArray::fromBase64Encoding(request.filter_string_b64->toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return answer(OPResult::fail(QStringLiteral("The search text did not arrive in Base64.")));
        filter = QString::fromUtf8(*decoded);
    }
    const qint64 limit = request.max_results > 0 ? request.max_results : 100;
    ModelSearchResults results;
    const QMap<QString, QList<RegisteredVersion>> models = scan_registry(service.home);
    for (auto model = models.cbegin(); model != models.cend() && results.results.size() < limit; ++model) {
        if (!model.key().contains(filter, Qt::CaseInsensitive))
            continue;
        ModelSearchResult r;
        r.model_name = model.key();
        const auto put = [](const RegisteredVersion *v, std::optional<qint64> &version, std::optional<qint64> &time) {
            if (v) {
                version = v->version;
                time = v->timestamp_ms;
            }
        };
        put(latest_of(*model), r.latest_v, r.latest_v_timestamp);
        put(latest_of(*model, QStringLiteral("staging")), r.latest_staging_v, r.latest_staging_timestamp);
        put(latest_of(*model, QStringLiteral("production")), r.latest_prod_v, r.latest_prod_timestamp);
        results.results << r;
    }
    SearchModelsResponse response;
    response.op_result = OPResult::ok();
    response.model_search_results = results;
    return response.to_json();
}

QJsonObject get_model_meta(const WorkerService &service, const GetModelMetaRequest &request)
{
    const RegisteredVersion v = find_version(service.home, request.model_uri);
    ModelConfig config;
    config.model_name = v.conf.value(QStringLiteral("model_name")).toString(v.folder);
    if (v.conf.value(QStringLiteral("model_desc")).isString())
        config.model_desc = v.conf.value(QStringLiteral("model_desc")).toString();
    config.target = v.conf.value(QStringLiteral("target")).toString();
    config.problem_type = v.conf.value(QStringLiteral("problem_type")).toString();
    if (v.conf.value(QStringLiteral("score")).isDouble())
        config.score = v.conf.value(QStringLiteral("score")).toDouble();
    config.score_name = v.conf.value(QStringLiteral("score_name")).toString();
    config.short_model_name = v.folder;
    config.version_name = v.version_name;
    config.model_dir = QString::fromLatin1(CoreDef::NODE_HOME_PATH) + ModelDef::MODELS_DIR + QLatin1Char('/') + v.folder +
                       QLatin1Char('/') + v.version_name;
    config.state = ModelDef::MODEL_STATE_COMPLETED;
    config.percent_complete = 100;
    QStringList numeric;
    for (const QJsonValue &f : v.conf.value(QStringLiteral("numeric_features")).toArray())
        numeric << f.toString();
    QJsonArray inputs;
    for (const QJsonValue &f : v.conf.value(QStringLiteral("feature_list")).toArray()) {
        config.feature_list << f.toString();
        inputs << QJsonObject{{QStringLiteral("name"), f.toString()},
                              {QStringLiteral("type"), numeric.contains(f.toString()) ? QStringLiteral("double")
                                                                                      : QStringLiteral("string")}};
    }
    // The registry's form: "inputs" is a JSON text of its own.
    config.model_signature_json = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("inputs"),
                                   QString::fromUtf8(QJsonDocument(inputs).toJson(QJsonDocument::Compact))}})
            .toJson(QJsonDocument::Compact));
    GetModelMetaResponse response;
    response.op_result = OPResult::ok();
    response.model_config_json = QString::fromUtf8(QJsonDocument(config.to_json(false)).toJson(QJsonDocument::Compact));
    const QString prepare = QDir(v.dir).filePath(PREPARE_WS_FILE);
    QFile file(prepare);
    if (!QFileInfo(prepare).isSymLink() && file.open(QIODevice::ReadOnly))
        response.prepare_ws_b64 = QString::fromLatin1(file.readAll().toBase64());
    return response.to_json();
}
