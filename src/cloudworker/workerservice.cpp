#include "workerservice.h"
#include "dataport.h"
#include "service_proxy.h"
#include "worker_children.h"
#include "worker_data.h"
#include "worker_s3.h"
#include "homefiles.h"
#include "worker_codegen.h"
#include "worker_dask.h"
#include "worker_models.h"
#include "worker_sheet.h"
#include "worker_testcode.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/data_link.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/worker_protocol.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

// The checksum of an upload's bytes from the start. Chunks that come before those ahead of them
// wait here, up to a bound, and are hashed once the gap closes.
struct WorkerService::UploadHash
{
    void add(qint64 offset, const QByteArray &data)
    {
        QMutexLocker lock(&mutex);
        if (broken)
            return;
        if (offset != bytes) {
            // A chunk sent twice, or too much waiting: the file is read again at the end.
            if (offset < bytes || waiting_bytes + data.size() > MAX_UPLOAD_AHEAD || waiting.contains(offset)) {
                broken = true;
                waiting.clear();
                return;
            }
            waiting.insert(offset, data);
            waiting_bytes += data.size();
            return;
        }
        hash.add(data);
        bytes += data.size();
        for (auto next = waiting.find(bytes); next != waiting.end(); next = waiting.find(bytes)) {
            hash.add(next.value());
            bytes += next.value().size();
            waiting_bytes -= next.value().size();
            waiting.erase(next);
        }
    }

    // The digest when the bytes hashed are the file's `size` bytes, in order.
    std::optional<QString> hex(qint64 size)
    {
        QMutexLocker lock(&mutex);
        if (broken || bytes != size || !waiting.isEmpty())
            return std::nullopt;
        return hash.hex();
    }

private:
    QMutex mutex;
    Sha256 hash;                     // guarded by mutex
    qint64 bytes = 0;                // guarded by mutex
    QMap<qint64, QByteArray> waiting; // guarded by mutex
    qint64 waiting_bytes = 0;        // guarded by mutex
    bool broken = false;             // guarded by mutex
};

void WorkerService::_forget_upload(const QString &part)
{
    QMutexLocker lock(&_uploads_mutex);
    _uploads.remove(part);
}

struct WorkerService::Slot
{
    std::shared_ptr<WorksheetManager> wsm;
    // The engine the worksheet's steps run on, as its page last said; none: the worker's own.
    EngConfPtr engine; // guarded by busy
    // Held while a request of the slot runs; a state poll that finds it taken answers "busy".
    QMutex busy;
    // Set for good when the slot is ended or the worker stops; work outside the engine (a Dask
    // run) polls it, the engine has the manager's own flag.
    std::atomic_bool interrupted{false};
    // What a Dask worksheet's kept sample was taken with.
    worker_dask::SampleTaken dask_sample; // guarded by busy
    // The Dask run in progress: cancelled by itself, or with the slot.
    worker_dask::RunControl run;

    void interrupt()
    {
        interrupted = true;
        run.cancelled = true;
        wsm->interrupt();
    }
};

WorkerService::WorkerService(const QString &home_folder, const QString &instance)
    : home(QDir(home_folder).canonicalPath()), instance_id(instance)
{
    register_worker_model_steps(*this);
}

WorkerService::~WorkerService()
{
    if (_data_port)
        _data_port->close();
    // The web services go with the worker.
    _end_services();
}

void WorkerService::_end_services()
{
    QMutexLocker lock(&_services_mutex);
    for (const Service &service : std::as_const(_services)) {
        if (service.proxy)
            service.proxy->close();
        if (service.pid > 0)
            ::kill(pid_t(service.pid), SIGTERM);
    }
    _services.clear();
}

void WorkerService::stop()
{
    {
        QMutexLocker lock(&_slots_mutex);
        for (const std::shared_ptr<Slot> &slot : std::as_const(_slots))
            slot->interrupt();
    }
    // Transfers in progress are cut; they leave nothing half-written.
    if (_data_port)
        _data_port->close();
    _end_services();
}

bool WorkerService::listen_for_data()
{
    _data_port = std::make_unique<DataPort>(
        [this](int fd, const DataTicket &ticket) { _serve_transfer(fd, ticket); },
        [this](int fd, const DataTicket &ticket, int file_fd) { _serve_local_transfer(fd, ticket, file_fd); });
    // Clients on this computer copy in the kernel there; without it they use the port.
    const QString socket_path = QDir(CoreDef::SOCKET_FOLDER()).filePath(QStringLiteral("data.sock"));
    if (!_data_port->listen_local(socket_path))
        std::fprintf(stderr, "zlv-worker: no local data socket (%s)\n", std::strerror(errno));
    if (_data_port->listen())
        return true;
    _data_port.reset();
    return false;
}

static QJsonObject result_answer(const OPResult &result)
{
    return OPResultResponse(result).to_json();
}

// The request of a body (and of the bulk data that came beside it).
template <typename Request>
static Request read_request(const QJsonObject &body, const QByteArray &in = {})
{
    Request request;
    request.read_json(body);
    request.read_data(in);
    return request;
}

QString WorkerService::resolve(const QString &path) const
{
    const QString presented = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
    QString relative = QDir::fromNativeSeparators(path.trimmed());
    if (relative.startsWith(presented))
        relative = relative.mid(presented.size());
    else if (relative == presented.chopped(1))
        relative.clear();
    else if (QDir::isAbsolutePath(relative))
        throw UserError(QStringLiteral("The path \"%1\" is outside the Cloud Worker's home.").arg(path));
    return _inside_home(QDir::cleanPath(home + QLatin1Char('/') + relative), path);
}

QString WorkerService::confine(const QString &real_path) const
{
    const QString joined = QDir::cleanPath(real_path);
    return _inside_home(joined, QString::fromLatin1(CoreDef::NODE_HOME_PATH) + QDir(home).relativeFilePath(joined));
}

QString WorkerService::_inside_home(const QString &joined, const QString &shown) const
{
    // The deepest entry that exists decides where links lead; what follows it is created inside.
    // A link counts as existing even when it leads nowhere: writing through it would create its
    // target, wherever that is.
    QString existing = joined;
    while (existing != home && existing.startsWith(home) && !QFileInfo::exists(existing)
           && !QFileInfo(existing).isSymLink())
        existing = QFileInfo(existing).path();
    const QString real = QFileInfo(existing).canonicalFilePath();
    if (real.isEmpty() && QFileInfo(existing).isSymLink())
        throw UserError(QStringLiteral("The path \"%1\" goes through a link that leads nowhere; the Cloud Worker "
                                       "does not follow it.").arg(shown));
    const QString rest = joined.mid(existing.size());
    const QString resolved = QDir::cleanPath(real + rest);
    if (real.isEmpty() || (resolved != home && !resolved.startsWith(home + QLatin1Char('/'))))
        throw UserError(QStringLiteral("The path \"%1\" is outside the Cloud Worker's home.").arg(shown));
    return resolved;
}

// The worker reads its own files, and only those inside its home; every row of them.
ConnConfPtr WorkerService::readable_source(const ConnConf &conf)
{
    // A file named as the client's own is still read on this computer: only inside the home.
    if (conf.conn_type == ZLVConn::LOCAL_FILE) {
        auto file = std::make_shared<LocalFileConnConf>(static_cast<const LocalFileConnConf &>(conf));
        const QString given = file->file_path;
        // Named by its real path (a join's right side made on this computer) or as the home presents it.
        file->file_path = QDir::isAbsolutePath(given) && !given.startsWith(QString::fromLatin1(CoreDef::NODE_HOME_PATH))
                              ? _inside_home(QDir::cleanPath(given), given)
                              : resolve(given);
        return file;
    }
    if (conf.conn_type != ZLVConn::NODE_FILE)
        return worker_data::readable(conf, [this](const QString &path) { return resolve(path); });
    const auto &file = static_cast<const NodeFileConnConf &>(conf);
    auto local = std::make_shared<LocalFileConnConf>(resolve(file.file_path));
    local->sheet_name = file.sheet_name;
    // Rows asked for on the worker are read as a bucket's keys or a query's rows are.
    if (const std::optional<qint64> rows = worker_data::worker_row_limit(conf)) {
        LocalReadOptions options;
        options.sheet_name = file.sheet_name;
        options.sampling_technique = conf.sampling_method;
        options.rows = rows;
        return std::make_shared<InMemoryConnConf>(read_local_file(local->file_path, options));
    }
    return local;
}

std::shared_ptr<WorkerService::Slot> WorkerService::_slot(const QString &worker_id, bool create)
{
    QMutexLocker lock(&_slots_mutex);
    std::shared_ptr<Slot> slot = _slots.value(worker_id);
    if (!slot && create) {
        slot = std::make_shared<Slot>();
        slot->wsm = std::make_shared<WorksheetManager>();
        slot->wsm->worker_source_resolver = [this](const ConnConf &conf) { return readable_source(conf); };
        _slots.insert(worker_id, slot);
    }
    return slot;
}

// The answer to a request of a kind the worker does not serve, naming it as far as it is
// printable: the name comes from the peer.
static QJsonObject unknown_kind_answer(const QString &type)
{
    constexpr qsizetype SHOWN = 40;
    QString shown;
    for (const QChar c : QStringView(type).left(SHOWN)) {
        const bool plain = c.isLetterOrNumber() && c.unicode() < 0x80;
        shown += plain || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.') ? c : QLatin1Char('?');
    }
    if (type.size() > SHOWN)
        shown += QStringLiteral("...");
    return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker does not know the request kind \"%1\".").arg(shown)));
}

// Only steps that begin by loading data make a worksheet: steps sent to a worker that has lost
// the page's worksheet (it was restarted) would otherwise run on no data at all.
static bool starts_with_load(const RunStepsRequest &request)
{
    const QJsonArray &steps = request.step_dict_list;
    if (steps.isEmpty() || !steps.first().isObject())
        return false;
    try {
        return StepType::is_load_step(Step::from_json(steps.first().toObject(), CodeTrust::UNTRUSTED).step_type);
    } catch (const ZLVError &) {
        return false;
    }
}

QJsonObject WorkerService::handle(const QString &type, const QString &worker_id, const QJsonObject &body,
                                  QByteArray *data, const QByteArray &in)
{
    try {
        const worker_data::PathResolver resolver = [this](const QString &path) { return resolve(path); };
        if (type == HeartBeatRequest::type()) {
            // A page whose worksheet is gone (the worker was restarted) learns it here and
            // rebuilds it.
            HeartBeatResponse answer;
            answer.op_result = OPResult::ok();
            answer.has_worksheet = bool(_slot(worker_id, false));
            if (worker_processes > 0) {
                QMutexLocker lock(&_slots_mutex);
                answer.free_workers = std::max(0, worker_processes - int(_slots.size()));
            }
            return answer.to_json();
        }
        if (type == CancelRunRequest::type()) {
            // The run in progress ends; the next one starts afresh.
            if (const std::shared_ptr<Slot> slot = _slot(worker_id, false))
                slot->run.cancelled = true;
            return result_answer(OPResult::ok(QStringLiteral("The run was cancelled.")));
        }
        if (type == KillWorkerRequest::type()) {
            // Without a worker id the request ends the slot it came on.
            KillWorkerRequest request;
            request.worker_id = worker_id;
            request.read_json(body);
            std::shared_ptr<Slot> slot;
            {
                QMutexLocker lock(&_slots_mutex);
                slot = _slots.take(request.worker_id);
            }
            if (slot)
                slot->interrupt();
            return result_answer(OPResult::ok(QStringLiteral("Worker process stopped.")));
        }
        // Requests about the worker's files and services, which need no worksheet; those that name
        // a bucket or a database go to them.
        if (type == UploadChunkRequest::type())
            return _upload_chunk(read_request<UploadChunkRequest>(body, in));
        if (type == DownloadChunkRequest::type())
            return _download_chunk(read_request<DownloadChunkRequest>(body), data);
        if (type == OpenTransferRequest::type())
            return _open_transfer(read_request<OpenTransferRequest>(body));
        if (type == RunScriptRequest::type())
            return worker_data::run_script(read_request<RunScriptRequest>(body), resolver);
        if (type == InstallDriverRequest::type())
            return worker_data::install_driver(read_request<InstallDriverRequest>(body));
        if (type == GetDBTablesRequest::type())
            return worker_data::tables(read_request<GetDBTablesRequest>(body), resolver);
        if (type == PreviewRequest::type()) {
            const auto request = read_request<PreviewRequest>(body);
            return worker_data::is_remote(request.conn_conf) ? worker_data::preview(*request.conn_conf, resolver)
                                                             : _preview(request);
        }
        if (type == GetObjectStorageMetaRequest::type()) {
            const auto request = read_request<GetObjectStorageMetaRequest>(body);
            return worker_data::is_remote(request.conn_conf) ? worker_data::list(request) : _list_folder_page(request);
        }
        if (type == CreateFolderRequest::type()) {
            const auto request = read_request<CreateFolderRequest>(body);
            return worker_data::is_remote(request.conn_conf) ? worker_data::create_folder(request)
                                                             : _create_folder(request);
        }
        if (type == DeleteKeysRequest::type()) {
            const auto request = read_request<DeleteKeysRequest>(body);
            return worker_data::is_remote(request.conn_conf) ? worker_data::delete_keys(request) : _delete_keys(request);
        }
        if (type == GetFileStatusRequest::type()) {
            const auto request = read_request<GetFileStatusRequest>(body);
            return request.conn_conf ? worker_s3::file_status(_bucket(request.conn_conf), request) : _file_status(request);
        }
        if (type == S3ReadRangeRequest::type()) {
            const auto request = read_request<S3ReadRangeRequest>(body);
            return worker_s3::read_range(_bucket(request.conn_conf), request, data);
        }
        if (type == S3WritePartRequest::type()) {
            const auto request = read_request<S3WritePartRequest>(body, in);
            return worker_s3::write_part(_bucket(request.conn_conf), request);
        }
        if (type == S3MultipartRequest::type()) {
            const auto request = read_request<S3MultipartRequest>(body);
            return worker_s3::multipart(_bucket(request.conn_conf), request);
        }
        if (type == StartServiceRequest::type())
            return _start_service(read_request<StartServiceRequest>(body));
        if (type == RegisterModelRequest::type())
            return register_model(*this, read_request<RegisterModelRequest>(body));
        if (type == SearchModelsRequest::type())
            return search_models(*this, read_request<SearchModelsRequest>(body));
        if (type == GetModelMetaRequest::type())
            return get_model_meta(*this, read_request<GetModelMetaRequest>(body));
        if (type == GetModelServicesRequest::type()) {
            GetModelServicesResponse answer;
            answer.op_result = OPResult::ok();
            answer.tracking_ui_unavailable = _service_missing(QStringLiteral("mlflow"));
            answer.run_addresses_unavailable = run_addresses_unavailable();
            answer.pipelines_unavailable = _service_missing(QStringLiteral("airflow"));
            // The builder logs no experiments, whatever is installed.
            answer.experiment_logging_unavailable =
                QStringLiteral("This Cloud Worker has no MLflow tracking service: experiments are not logged.");
            return answer.to_json();
        }
        if (type == CreateModelRequest::type() || type == GenerateCodeRequest::type()) {
            const std::shared_ptr<Slot> slot = _slot(worker_id, false);
            const std::shared_ptr<WorksheetManager> wsm = slot ? slot->wsm : nullptr;
            if (type == CreateModelRequest::type())
                return create_model(*this, worker_id, wsm, read_request<CreateModelRequest>(body));
            EngConfPtr engine;
            if (slot) {
                QMutexLocker busy(&slot->busy);
                engine = slot->engine;
            }
            return handle_codegen_request(*this, wsm, read_request<GenerateCodeRequest>(body), engine);
        }
        // The remaining kinds are about a slot's worksheet.
        static const QStringList sheet_kinds{RunStepsRequest::type(), GetWSStateRequest::type(), GetDFRequest::type(),
                                             ExportDataRequest::type(), CreateProfileRequest::type(),
                                             TestCodeRequest::type()};
        if (!sheet_kinds.contains(type))
            return unknown_kind_answer(type);
        const bool is_run = type == RunStepsRequest::type();
        const RunStepsRequest run = is_run ? read_request<RunStepsRequest>(body) : RunStepsRequest();
        const std::shared_ptr<Slot> slot = _slot(worker_id, is_run && starts_with_load(run));
        if (!slot)
            return result_answer(OPResult::fail(
                QStringLiteral("The Cloud Worker does not hold this worksheet."),
                QStringLiteral("The worker may have been restarted: Replicate in the Worker command opens the worksheet on it again."),
                worker_protocol::NO_WORKSHEET_ERROR_CODE));
        if (type == GetWSStateRequest::type())
            return _state(*slot);
        // A test reads a sample and changes nothing: it does not wait for the worksheet's steps,
        // and a test the client abandoned (a function that never returns) holds no step back.
        if (type == TestCodeRequest::type())
            return worker_testcode::test_code(*slot->wsm, read_request<TestCodeRequest>(body));
        QMutexLocker busy(&slot->busy);
        slot->run.begin(slot->interrupted);
        if (is_run && run.eng_conf)
            slot->engine = run.eng_conf;
        if (is_run)
            return _run_steps(*slot, run);
        if (type == GetDFRequest::type())
            return _sample(*slot, read_request<GetDFRequest>(body), data);
        if (type == ExportDataRequest::type())
            return _export(*slot, read_request<ExportDataRequest>(body));
        if (type == CreateProfileRequest::type())
            return worker_sheet::create_profile(*slot->wsm, read_request<CreateProfileRequest>(body), resolver, home);
        return unknown_kind_answer(type);
    } catch (const UserError &e) {
        return result_answer(OPResult::fail(e.message()));
    } catch (const std::exception &) {
        return result_answer(OPResult::from_exception(QStringLiteral("The Cloud Worker could not carry out the request."),
                                                      true));
    }
}

// The engine's refusal of a file outside the folders it may reach (limit_engine_file_access)
// names the file and blames "configuration": the user learns why instead.
static QString explain_engine_refusal(QString text)
{
    static const QString refused = QStringLiteral(" - file system operations are disabled by configuration");
    return text.replace(refused, QStringLiteral(" - it is outside the Cloud Worker's home; SQL on the worker reaches "
                                                "the files of its home only"));
}

QJsonObject WorkerService::_run_steps(Slot &slot, const RunStepsRequest &request)
{
    // The client asked the user before it sent code: the worker runs what it is given.
    const StepList steps = steps_from_json(request.step_dict_list, CodeTrust::TRUSTED);
    if (worker_dask::runs_on_dask(slot.engine))
        return worker_dask::run_steps(*this, *slot.wsm, slot.run, slot.engine, steps, request.reset_steps,
                                      slot.dask_sample);
    QStringList failures;
    for (const OPResult &result : slot.wsm->run_step_list(steps, request.reset_steps)) {
        if (!result.success)
            failures << explain_engine_refusal(result.details.isEmpty() ? result.msg
                                                                        : result.msg + QStringLiteral(": ") + result.details);
    }
    if (!failures.isEmpty())
        return result_answer(OPResult::fail(failures.join(QLatin1Char('\n'))));
    return result_answer(OPResult::ok());
}

QJsonObject WorkerService::_state(Slot &slot)
{
    const bool busy = !slot.busy.tryLock();
    if (!busy)
        slot.busy.unlock();
    StepList recipe;
    {
        WorksheetManager::Lock lock(*slot.wsm);
        recipe = slot.wsm->ws->step_list;
    }
    GetWSStateResponse answer;
    answer.op_result = OPResult::ok();
    answer.busy = busy;
    const qint64 total = slot.run.total;
    const qint64 done = slot.run.done;
    if (busy && total > 0 && done >= 0 && done <= total) {
        answer.run_done = done;
        answer.run_total = total;
    }
    answer.step_dict_list = steps_to_json(recipe);
    answer.async_op_issues_json_list = QStringList();
    return answer.to_json();
}

QJsonObject WorkerService::_sample(Slot &slot, const GetDFRequest &request, QByteArray *data)
{
    // A size without a technique asks for the first rows.
    const QString technique = request.sampling_method.value_or(QStringLiteral("Top"));
    GetDFResponse answer;
    if (worker_dask::runs_on_dask(slot.engine)) {
        answer.df = worker_dask::sample(*this, *slot.wsm, slot.run, slot.engine, slot.dask_sample, technique,
                                        request.sample_size_app);
        answer.result_rows = slot.dask_sample.result_rows;
    } else {
        const DataFrame::Ptr whole = slot.wsm->ws->df.get();
        answer.df = apply_sampling(whole, technique, request.sample_size_app);
        // The client shows the size of what the worker holds, not only its sample's.
        if (whole)
            answer.result_rows = whole->row_count();
    }
    // The sample goes beside the answer, in a binary frame.
    if (!data)
        return result_answer(OPResult::fail(QStringLiteral("This connection cannot carry a sample.")));
    answer.op_result = OPResult::ok();
    if (request.sample_format == GetDFRequest::FRAME_BYTES)
        answer.sample_format = GetDFRequest::FRAME_BYTES;
    *data = answer.data();
    return answer.to_json();
}

QJsonObject WorkerService::_export(Slot &slot, const ExportDataRequest &request)
{
    const ConnConfPtr &target = request.conn_conf;
    if (!target)
        return result_answer(OPResult::fail(QStringLiteral("The export names no destination.")));
    DataFrame::Ptr df = slot.wsm->ws->df.get();
    if (request.source_conn_conf) {
        // Apply Steps: the recipe runs over the other source in a manager of its own, so the
        // worksheet keeps its data; the recipe's own load steps give way to the source.
        auto other = std::make_shared<WorksheetManager>();
        other->worker_source_resolver = [this](const ConnConf &conf) { return readable_source(conf); };
        StepList steps{make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue(request.source_conn_conf)}})};
        if (request.step_dict_list) {
            for (const StepPtr &step : steps_from_json(*request.step_dict_list, CodeTrust::TRUSTED)) {
                if (!StepType::is_load_step(step->step_type))
                    steps << step;
            }
        }
        QStringList failures;
        for (const OPResult &result : other->run_step_list(steps, true)) {
            if (!result.success)
                failures << (result.details.isEmpty() ? result.msg : result.msg + QStringLiteral(": ") + result.details);
        }
        if (!failures.isEmpty())
            return result_answer(OPResult::fail(QStringLiteral("The steps could not be applied to %1.")
                                                    .arg(request.source_conn_conf->friendly_desc()),
                                                failures.join(QLatin1Char('\n'))));
        df = other->ws->df.get();
    } else if (worker_dask::runs_on_dask(slot.engine)) {
        // A Dask worksheet holds only the first rows of its result: the export runs the recipe.
        try {
            if (auto answer = worker_dask::export_result(*this, *slot.wsm, slot.run, slot.engine, *target, &df))
                return *answer;
        } catch (const UserError &e) {
            return result_answer(OPResult::fail(QStringLiteral("The %1 engine could not export the data: %2")
                                                    .arg(zlv_eng_text(slot.engine->eng_type), e.message())));
        }
    }
    if (!df)
        return result_answer(OPResult::fail(QStringLiteral("There is no data to export.")));
    if (auto answer = worker_data::export_frame(*df, *target, [this](const QString &path) { return resolve(path); }))
        return *answer;
    if (target->conn_type != ZLVConn::NODE_FILE)
        return result_answer(OPResult::fail(
            QStringLiteral("This Cloud Worker writes exports to its own files only; \"%1\" cannot be reached from it.")
                .arg(target->friendly_desc())));
    const QString path = resolve(static_cast<const NodeFileConnConf &>(*target).file_path);
    write_in_home(home, path, [&df](const QString &written) { export_frame(*df, written); });
    return result_answer(OPResult::ok(QStringLiteral("Data exported to %1").arg(
        static_cast<const NodeFileConnConf &>(*target).file_path)));
}

// --- files ---------------------------------------------------------------------------------------

QJsonObject WorkerService::_file_status(const GetFileStatusRequest &request)
{
    const QString path = resolve(request.path);
    const QFileInfo info(path);
    GetFileStatusResponse answer;
    answer.op_result = OPResult::ok();
    answer.exists = info.exists();
    if (info.exists()) {
        answer.is_dir = info.isDir();
        answer.size = info.size();
        answer.modified = info.lastModified().toUTC().toString(Qt::ISODate);
        if (info.isFile() && request.with_checksum)
            answer.sha256 = file_sha256(path);
        if (info.isFile() && request.with_sheet_names && local_file_type(path) == LocalFileType::Excel)
            answer.sheet_names = xlsx_sheet_names(path);
    }
    return answer.to_json();
}

// The unfinished copy of an upload, beside its target. It names the worker process that writes
// it, so that a later worker removes those of one that was killed, and never a live one's.
static QString part_path(const QString &target, const QString &transfer_id)
{
    return target + QStringLiteral(".zlvpart-%1-%2").arg(QCoreApplication::applicationPid()).arg(transfer_id);
}

// Part files of uploads; the capture is the id of the worker process writing it.
static const QRegularExpression &part_pattern()
{
    static const QRegularExpression pattern(QStringLiteral("^.+\\.zlvpart-(\\d+)-[0-9a-f]{32}$"));
    return pattern;
}

// Files the worker is still writing (uploads, exports): not yet the user's files.
static bool is_unfinished(const QString &file_name)
{
    return file_name.contains(QStringLiteral(".zlvpart-")) || atomic_write_temp_pattern().match(file_name).hasMatch();
}

void WorkerService::remove_debris() const
{
    // Links are not followed: what they lead to is not the worker's to clean. Exports write in
    // scratch folders of the same names as temporary files; those of killed writers go whole,
    // once the walk has left them.
    QStringList folders;
    QDirIterator it(home, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        for (const QRegularExpression *pattern : {&part_pattern(), &atomic_write_temp_pattern()}) {
            const QRegularExpressionMatch match = pattern->match(it.fileName());
            if (!match.hasMatch() || OSHelper::is_process_running(match.captured(1).toLongLong()))
                continue;
            if (!info.isDir() || info.isSymLink())
                QFile::remove(path);
            else if (pattern == &atomic_write_temp_pattern())
                folders << path;
        }
    }
    // Deepest first: one inside another goes before it.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &folder : std::as_const(folders))
        QDir(folder).removeRecursively();
}

QJsonObject WorkerService::_upload_chunk(const UploadChunkRequest &request)
{
    const QString target = resolve(request.path);
    const QString &transfer_id = request.transfer_id;
    static const QRegularExpression id_pattern(QStringLiteral("^[0-9a-f]{32}$"));
    if (!id_pattern.match(transfer_id).hasMatch())
        return result_answer(OPResult::fail(QStringLiteral("The upload carries no valid transfer id.")));
    const QString part = confine(part_path(target, transfer_id));
    if (request.cancel) {
        _forget_upload(part);
        QFile::remove(part);
        return result_answer(OPResult::ok(QStringLiteral("Upload cancelled.")));
    }
    const qint64 offset = request.offset;
    if (offset < 0)
        return result_answer(OPResult::fail(QStringLiteral("The upload's chunk names no valid offset; nothing was written.")));
    const QByteArray &data = request.chunk;
    if (offset == 0 && QFileInfo(target).isDir())
        return result_answer(OPResult::fail(QStringLiteral("\"%1\" is a folder on the Cloud Worker.").arg(request.path)));
    // The part file is opened in its folder without following links: one planted since the
    // checks above does not lead the chunk out of the home.
    const QFileInfo target_info(target);
    const HomeFolder folder(home, target_info.path(), offset == 0);
    const QString part_name = QFileInfo(part).fileName();
    int fd = -1;
    std::shared_ptr<UploadHash> hashed;
    if (offset == 0) {
        // Copies left by uploads of ended workers go.
        OSHelper::remove_stale_temp_entries(
            folder.path(), QRegularExpression(QStringLiteral("^%1\\.zlvpart-(\\d+)-[0-9a-f]{32}$")
                                                  .arg(QRegularExpression::escape(target_info.fileName()))));
        fd = folder.open_file(part_name, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0)
            return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1").arg(write_error_text(errno))));
        hashed = std::make_shared<UploadHash>();
        QMutexLocker lock(&_uploads_mutex);
        // Uploads abandoned half-way leave their checksum behind; their part files go when the
        // same target is uploaded again, or with the worker.
        if (_uploads.size() >= 256)
            _uploads.removeIf([](const auto &entry) { return !QFileInfo::exists(entry.key()); });
        _uploads.insert(part, hashed);
    } else {
        // Chunks after the first may come in any order (a client keeps several in flight), each
        // written at its offset; never far past what the copy holds, nor into a copy the first
        // chunk did not make.
        fd = folder.open_file(part_name, O_WRONLY);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset > st.st_size + MAX_UPLOAD_AHEAD) {
            if (fd >= 0)
                ::close(fd);
            return result_answer(OPResult::fail(QStringLiteral("The upload's chunks arrived out of order; nothing was written.")));
        }
        QMutexLocker lock(&_uploads_mutex);
        hashed = _uploads.value(part);
    }
    int write_error = 0;
    for (qsizetype done = 0; done < data.size() && !write_error;) {
        const ssize_t written = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), offset + done);
        if (written > 0)
            done += written;
        else if (written < 0 && errno != EINTR)
            write_error = errno;
    }
    if (::close(fd) != 0 && !write_error)
        write_error = errno;
    if (write_error) {
        _forget_upload(part);
        folder.remove(part_name);
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1; nothing was kept.")
                                                .arg(write_error_text(write_error))));
    }
    if (hashed)
        hashed->add(offset, data);
    if (!request.last)
        return result_answer(OPResult::ok());
    _forget_upload(part);
    // Without a checksum of every chunk in order (the worker restarted mid-upload, or chunks came
    // too far out of order) the file is read again.
    std::optional<QString> checksum = hashed ? hashed->hex(offset + data.size()) : std::nullopt;
    if (!checksum)
        checksum = file_sha256(folder.path() + QLatin1Char('/') + part_name);
    if (*checksum != request.sha256.value_or(QString())) {
        folder.remove(part_name);
        return result_answer(OPResult::fail(QStringLiteral("The upload arrived damaged (checksum); nothing was written.")));
    }
    // Replaces the target in one step.
    if (!folder.rename(part_name, target_info.fileName())) {
        const int error = errno;
        folder.remove(part_name);
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1").arg(write_error_text(error))));
    }
    return result_answer(OPResult::ok());
}

QJsonObject WorkerService::_download_chunk(const DownloadChunkRequest &request, QByteArray *data)
{
    if (!data)
        return result_answer(OPResult::fail(QStringLiteral("This connection cannot carry a file's data.")));
    const QString path = resolve(request.path);
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return result_answer(OPResult::fail(QStringLiteral("\"%1\" cannot be read on the Cloud Worker.").arg(request.path)));
    const qint64 size = std::clamp<qint64>(request.size, 1, 4 << 20);
    if (request.offset < 0 || !file.seek(request.offset))
        return result_answer(OPResult::fail(QStringLiteral("The download asked for bytes past the end of the file.")));
    DownloadChunkResponse answer;
    answer.op_result = OPResult::ok();
    answer.chunk = file.read(size);
    answer.bytes = answer.chunk.size();
    answer.eof = file.atEnd();
    *data = answer.data();
    return answer.to_json();
}

// The file a download's ticket was made for, unchanged: the same file, size and time.
static bool same_file(const struct stat &now, const DataTicket &ticket)
{
    return now.st_ino == ticket.inode && now.st_dev == ticket.device && now.st_size == ticket.size
           && qint64(now.st_mtim.tv_sec) * 1000000000 + now.st_mtim.tv_nsec == ticket.mtime_nsec;
}

static qint64 now_nsec()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QJsonObject WorkerService::_open_transfer(const OpenTransferRequest &request)
{
    if (!_data_port)
        return result_answer(OPResult::fail(QStringLiteral("This Cloud Worker takes files in chunks only.")));
    const QString path = resolve(request.path);
    DataTicket ticket;
    ticket.upload = request.upload;
    ticket.path = request.path;
    OpenTransferResponse answer;
    // Anything else the client names keeps SHA-256, and the answer says none.
    if (request.block_digest == worker_protocol::BLOCK_DIGEST_XXH3) {
        ticket.block_digest = BlockDigest::XXH3;
        answer.block_digest = request.block_digest;
    }
    if (request.upload) {
        if (request.size < 0)
            return result_answer(OPResult::fail(QStringLiteral("The upload names no valid size; nothing was written.")));
        if (QFileInfo(path).isDir())
            return result_answer(OPResult::fail(QStringLiteral("\"%1\" is a folder on the Cloud Worker.").arg(request.path)));
        ticket.size = request.size;
    } else {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return result_answer(OPResult::fail(QStringLiteral("\"%1\" cannot be read on the Cloud Worker.").arg(request.path)));
        ticket.size = st.st_size;
        ticket.inode = st.st_ino;
        ticket.device = st.st_dev;
        ticket.mtime_nsec = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        ticket.made_nsec = now_nsec();
        answer.size = st.st_size;
    }
    answer.ticket = _data_port->issue(ticket);
    answer.port = _data_port->port();
    answer.local_socket = _data_port->local_path();
    answer.op_result = OPResult::ok();
    return answer.to_json();
}

void WorkerService::_serve_transfer(int fd, const DataTicket &ticket)
{
    try {
        if (!ticket.upload) {
            _send_download(fd, ticket);
            return;
        }
        TransferDoneResponse done;
        std::function<void()> afterwards;
        done.op_result = _receive_upload(fd, ticket, &afterwards);
        data_link::send_done(fd, done);
        if (afterwards)
            afterwards();
    } catch (const ZLVError &e) {
        TransferDoneResponse done;
        done.op_result = OPResult::fail(e.message());
        data_link::send_done(fd, done);
    }
}

// Bytes read from a data connection and written at once: the checksum's block.
static constexpr qint64 STREAM_BLOCK = BlockSha256::BLOCK_BYTES;

// Errors of the worker's own disk, as opposed to a source that ended or could not be read.
static bool is_write_error(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

// Whether the client on a local socket hung up or sent what it should not (it sends nothing
// while the worker copies): the copy stops then.
static bool peer_gone(int fd)
{
    pollfd wait{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&wait, 1, 0) != 0;
}

// `size` bytes from the start of `in` to the start of `out`, in the kernel: copy_file_range,
// else sendfile (older kernels, some file systems), else read and write. The bytes copied; fewer
// when `in` ended, a copy failed (its errno in `*error`) or the peer on `fd` left.
static qint64 copy_in_kernel(int in, int out, qint64 size, int fd, int *error)
{
    // Slices short enough that a client that leaves is noticed soon.
    constexpr qint64 SLICE = qint64(8) << 20;
    enum class Way { RANGE, SENDFILE, READ_WRITE } way = Way::RANGE;
    off_t in_at = 0;
    off_t out_at = 0;
    QByteArray buffer;
    *error = 0;
    while (out_at < size) {
        if (peer_gone(fd))
            break;
        const size_t slice = size_t(std::min(SLICE, size - out_at));
        ssize_t done = -1;
        if (way == Way::RANGE) {
            done = ::copy_file_range(in, &in_at, out, &out_at, slice, 0);
            if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP
                             || errno == EBADF)) {
                way = Way::SENDFILE;
                continue;
            }
        } else if (way == Way::SENDFILE) {
            if (::lseek(out, out_at, SEEK_SET) != out_at) {
                way = Way::READ_WRITE;
                continue;
            }
            done = ::sendfile(out, in, &in_at, slice);
            if (done < 0 && (errno == EINVAL || errno == ENOSYS) && out_at == in_at) {
                way = Way::READ_WRITE;
                continue;
            }
            if (done > 0)
                out_at += done;
        } else {
            buffer.resize(qsizetype(std::min<size_t>(slice, size_t(1) << 20)));
            done = ::pread(in, buffer.data(), size_t(buffer.size()), in_at);
            if (done > 0) {
                const ssize_t written = ::pwrite(out, buffer.constData(), size_t(done), out_at);
                if (written != done) {
                    *error = written < 0 ? errno : ENOSPC;
                    break;
                }
                in_at += done;
                out_at += done;
            }
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            *error = errno;
            break;
        }
        if (done == 0)
            break;
    }
    return qint64(out_at);
}

OPResult WorkerService::_receive_upload(int fd, const DataTicket &ticket, std::function<void()> *afterwards,
                                        int source, qint64 *copied)
{
    const QString target = resolve(ticket.path);
    if (QFileInfo(target).isDir())
        return OPResult::fail(QStringLiteral("\"%1\" is a folder on the Cloud Worker.").arg(ticket.path));
    const QString transfer_id = QUuid::createUuid().toString(QUuid::Id128);
    const QString part = confine(part_path(target, transfer_id));
    const QFileInfo target_info(target);
    // As with chunks: the part file is made in its folder without following links.
    auto folder = std::make_shared<HomeFolder>(home, target_info.path(), true);
    const QString part_name = QFileInfo(part).fileName();
    OSHelper::remove_stale_temp_entries(
        folder->path(), QRegularExpression(QStringLiteral("^%1\\.zlvpart-(\\d+)-[0-9a-f]{32}$")
                                               .arg(QRegularExpression::escape(target_info.fileName()))));
    const int out = folder->open_file(part_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (out < 0)
        return OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1").arg(write_error_text(errno)));
    BlockSha256 hash(ticket.block_digest);
    BlockWriter writer(out);
    qint64 left = ticket.size;
    bool write_failed = false;
    bool cut = false;
    int copy_error = 0;
    if (source >= 0) {
        const qint64 got = copy_in_kernel(source, out, ticket.size, fd, &copy_error);
        if (copied)
            *copied = got;
        cut = got != ticket.size && !is_write_error(copy_error);
        left = 0;
    }
    // After a failed write the bytes are still read to their end, so the client hears why.
    while (left > 0) {
        QByteArray block = writer.buffer(std::min(left, STREAM_BLOCK));
        qint64 filled = 0;
        while (filled < block.size()) {
            const qint64 got = data_link::read_some(fd, block.data() + filled, block.size() - filled);
            if (got <= 0)
                break;
            filled += got;
        }
        if (filled < block.size()) {
            cut = true;
            break;
        }
        if (!write_failed) {
            hash.add(block);
            write_failed = !writer.write(std::move(block));
        }
        left -= filled;
    }
    // The digest comes while the last blocks are written.
    QByteArray digest(worker_protocol::SHA256_CHARS, Qt::Uninitialized);
    if (source < 0 && !cut && !data_link::read_exact(fd, digest.data(), digest.size()))
        cut = true;
    int write_error = writer.finish();
    if (!write_error && is_write_error(copy_error))
        write_error = copy_error;
    if (::close(out) != 0 && !write_error)
        write_error = errno;

    // No network lies between the client's file and the worker's: the count is the check there.
    const bool intact = !cut && !write_error && (source >= 0 || digest == hash.hex().toLatin1());
    if (!intact) {
        folder->remove(part_name);
        if (write_error)
            return OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1; nothing was kept.")
                                      .arg(write_error_text(write_error)));
        if (cut)
            return OPResult::fail(QStringLiteral("The upload of \"%1\" was cut off; nothing was written.").arg(ticket.path));
        return OPResult::fail(QStringLiteral("The upload arrived damaged (checksum); nothing was written."));
    }
    // An older file of the name trades places with the copy in one step and goes once the client
    // has its answer: freeing a large file, and the flush of the copy that a rename over it
    // starts, would keep the client waiting. It keeps the part file's name meanwhile, so
    // listings hide it and a restarted worker removes it if this one is killed first.
    const QByteArray part_bytes = QFile::encodeName(part_name);
    const QByteArray target_bytes = QFile::encodeName(target_info.fileName());
    struct stat older;
    if (::fstatat(folder->fd(), target_bytes.constData(), &older, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(older.st_mode)
        && ::renameat2(folder->fd(), part_bytes.constData(), folder->fd(), target_bytes.constData(), RENAME_EXCHANGE) == 0) {
        *afterwards = [folder, part_name] { folder->remove(part_name); };
        return OPResult::ok();
    }
    if (!folder->rename(part_name, target_info.fileName())) {
        const int error = errno;
        folder->remove(part_name);
        return OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1").arg(write_error_text(error)));
    }
    return OPResult::ok();
}

void WorkerService::_send_download(int fd, const DataTicket &ticket)
{
    const QString path = resolve(ticket.path);
    const QByteArray name = QFile::encodeName(path);
    const int in = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A file that changed since the ticket sends nothing: the client finds the bytes cut short.
    if (in < 0 || ::fstat(in, &st) != 0 || !same_file(st, ticket)) {
        if (in >= 0)
            ::close(in);
        return;
    }
    // The bytes go from the page cache to the socket; the hash's threads read them on their own.
    BlockSha256 hash(ticket.block_digest);
    qint64 left = ticket.size;
    while (left > 0) {
        const qint64 offset = ticket.size - left;
        const qint64 size = std::min(left, STREAM_BLOCK);
        hash.add_file(in, offset, size);
        if (!data_link::send_file(fd, in, offset, size))
            break;
        left -= size;
    }
    // Empty when the file shrank under the hash.
    const QString sent = hash.hex();
    struct stat after;
    bool unchanged = left == 0 && !sent.isEmpty() && ::fstat(in, &after) == 0 && same_file(after, ticket)
                     && ::stat(name.constData(), &after) == 0 && same_file(after, ticket);
    ::close(in);
    if (left > 0)
        return;
    // File times tick coarsely: a change in the same tick as the ticket keeps the time it had,
    // so a file written that recently is read again.
    constexpr qint64 TICK_NSEC = 50 * 1000 * 1000;
    if (unchanged && ticket.mtime_nsec + TICK_NSEC >= ticket.made_nsec)
        unchanged = file_block_sha256(path, ticket.block_digest) == sent;
    TransferDoneResponse done;
    done.op_result = unchanged ? OPResult::ok()
                               : OPResult::fail(QStringLiteral("\"%1\" changed on the Cloud Worker while it was "
                                                               "downloaded; nothing was written.")
                                                    .arg(ticket.path));
    if (unchanged)
        done.sha256 = sent;
    data_link::send_done(fd, done);
}

void WorkerService::_serve_local_transfer(int fd, const DataTicket &ticket, int file_fd)
{
    TransferDoneResponse done;
    qint64 copied = 0;
    std::function<void()> afterwards;
    struct stat st;
    const int mode = ::fcntl(file_fd, F_GETFL) & O_ACCMODE;
    try {
        // A pipe or a device would hand the copy bytes that no size or checksum vouches for.
        if (::fstat(file_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "zlv-worker: refused a local transfer: not a regular file\n");
            done.op_result = OPResult::fail(QStringLiteral("The Cloud Worker takes regular files only; nothing was copied."));
        } else if (ticket.upload ? mode == O_WRONLY : mode == O_RDONLY) {
            done.op_result = OPResult::fail(QStringLiteral("The file handed to the Cloud Worker is open for %1 only; "
                                                           "nothing was copied.")
                                                .arg(ticket.upload ? QStringLiteral("writing") : QStringLiteral("reading")));
        } else if (ticket.upload) {
            done.op_result = _receive_upload(fd, ticket, &afterwards, file_fd, &copied);
        } else {
            done.op_result = _copy_download(fd, ticket, file_fd, &copied);
        }
    } catch (const ZLVError &e) {
        done.op_result = OPResult::fail(e.message());
    }
    done.bytes = copied;
    data_link::send_done(fd, done);
    if (afterwards)
        afterwards();
}

OPResult WorkerService::_copy_download(int fd, const DataTicket &ticket, int target, qint64 *copied)
{
    const QString path = resolve(ticket.path);
    const QByteArray name = QFile::encodeName(path);
    const auto changed = [&] {
        return OPResult::fail(QStringLiteral("\"%1\" changed on the Cloud Worker while it was downloaded; nothing was "
                                             "written.")
                                  .arg(ticket.path));
    };
    const int in = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    const auto closing = qScopeGuard([in] {
        if (in >= 0)
            ::close(in);
    });
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0 || !same_file(st, ticket))
        return changed();
    int error = 0;
    *copied = copy_in_kernel(in, target, ticket.size, fd, &error);
    if (*copied != ticket.size) {
        if (error && error != EBADF)
            return OPResult::fail(QStringLiteral("The download of \"%1\" could not be copied: %2; nothing was written.")
                                      .arg(ticket.path, write_error_text(error)));
        return OPResult::fail(QStringLiteral("The download of \"%1\" was cut off; nothing was written.").arg(ticket.path));
    }
    struct stat after;
    bool unchanged = ::fstat(in, &after) == 0 && same_file(after, ticket) && ::stat(name.constData(), &after) == 0
                     && same_file(after, ticket);
    // As on the port: a file written within a tick of the ticket may have changed unseen, so the
    // copy is compared with it.
    constexpr qint64 TICK_NSEC = 50 * 1000 * 1000;
    if (unchanged && ticket.mtime_nsec + TICK_NSEC >= ticket.made_nsec) {
        BlockSha256 hash(ticket.block_digest);
        for (qint64 offset = 0; offset < ticket.size; offset += BlockSha256::BLOCK_BYTES)
            hash.add_file(target, offset, std::min(BlockSha256::BLOCK_BYTES, ticket.size - offset));
        const QString copy = hash.hex();
        unchanged = !copy.isEmpty() && file_block_sha256(path, ticket.block_digest) == copy;
    }
    return unchanged ? OPResult::ok() : changed();
}

// --- web services --------------------------------------------------------------------------------

namespace {

struct ServiceProgram
{
    QStringList programs;
    // Arguments after the program: %1 the port, %2 the Unix-domain socket as a listening address
    // ("unix:<path>"; the service listens at "<path>:<port>", as its web server reads such an
    // address), %3 the home.
    QStringList arguments;
    // The environment variable the service reads its access token from; a command line is
    // readable by every local user.
    QString token_variable;
    // The options a client may add, each followed by its value.
    QStringList start_options;
    // Environment the service starts with: %3 the home.
    QHash<QString, QString> environment;
    // Without a login of its own, the service listens where only this user reaches it, and
    // the worker's proxy asks every request for its token.
    bool behind_proxy = false;
};

const QHash<QString, ServiceProgram> &service_programs()
{
    static const QHash<QString, ServiceProgram> programs{
        {QStringLiteral("jupyter_lab"),
         {{QStringLiteral("jupyter-lab"), QStringLiteral("jupyter-notebook")},
          {QStringLiteral("--no-browser"), QStringLiteral("--ip=127.0.0.1"), QStringLiteral("--port=%1"),
           QStringLiteral("--notebook-dir=%3")},
          QStringLiteral("JUPYTER_TOKEN")}},
        {QStringLiteral("mlflow"),
         {{QStringLiteral("mlflow")},
          {QStringLiteral("server"), QStringLiteral("--host"), QStringLiteral("%2"), QStringLiteral("--port"),
           QStringLiteral("%1")},
          {},
          {QStringLiteral("--backend-store-uri"), QStringLiteral("--default-artifact-root"),
           QStringLiteral("--artifacts-destination")},
          {},
          true}},
        {QStringLiteral("airflow"),
         {{QStringLiteral("airflow")},
          {QStringLiteral("webserver"), QStringLiteral("--hostname"), QStringLiteral("%2"),
           QStringLiteral("--port"), QStringLiteral("%1")},
          {},
          {},
          // Pipelines exported on the worker are read where the export writes them.
          {{QStringLiteral("AIRFLOW_HOME"), QStringLiteral("%3/airflow")},
           {QStringLiteral("AIRFLOW__CORE__DAGS_FOLDER"), QStringLiteral("%3/exports")}},
          true}},
    };
    return programs;
}

quint16 free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw ZLVError(QStringLiteral("The Cloud Worker has no free port for the service."));
    return probe.serverPort();
}

// The program the services file names for a service, or empty.
QString overridden_program(const QString &services_file, const QString &name)
{
    QFile file(services_file);
    if (services_file.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(name).toString();
}

// The program that serves a service here: the services file's, else the first one installed;
// empty when none is.
QString service_executable(const QString &services_file, const QString &name, const ServiceProgram &program)
{
    QString executable = overridden_program(services_file, name);
    if (!executable.isEmpty() && !QFileInfo(executable).isExecutable())
        executable.clear();
    for (const QString &candidate : program.programs) {
        if (!executable.isEmpty())
            break;
        executable = QStandardPaths::findExecutable(candidate);
    }
    return executable;
}

// The client's options for the service, each option one it knows and followed by a value.
std::optional<QString> refused_start_args(const ServiceProgram &program, const QStringList &args)
{
    for (qsizetype i = 0; i < args.size(); i += 2) {
        if (!program.start_options.contains(args[i]))
            return QStringLiteral("The option \"%1\" is not accepted for this service.").arg(args[i].left(60));
        if (i + 1 >= args.size() || args[i + 1].isEmpty())
            return QStringLiteral("The option \"%1\" needs a value.").arg(args[i]);
    }
    return std::nullopt;
}

bool port_answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

bool service_answers(const QString &socket_path, quint16 port)
{
    if (socket_path.isEmpty())
        return port_answers(port);
    const int fd = data_link::connect_local(socket_path, 200);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

QString WorkerService::_service_missing(const QString &name) const
{
    const auto program = service_programs().constFind(name);
    if (program == service_programs().constEnd())
        return QStringLiteral("The Cloud Worker offers no service \"%1\".").arg(name);
    if (service_executable(services_file, name, *program).isEmpty())
        return QStringLiteral("The service %1 is not installed on this Cloud Worker.").arg(name);
    return {};
}

QJsonObject WorkerService::_start_service(const StartServiceRequest &request)
{
    const QString &name = request.svc_name;
    const auto program = service_programs().constFind(name);
    if (program == service_programs().constEnd())
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker offers no service \"%1\".").arg(name)));
    if (const auto refused = refused_start_args(*program, request.additional_start_args))
        return result_answer(OPResult::fail(*refused));
    QMutexLocker lock(&_services_mutex);
    Service service = _services.value(name);
    if (service.port == 0 || !service_answers(service.socket_path, service.port)) {
        if (service.proxy)
            service.proxy->close();
        service = Service();
        const QString executable = service_executable(services_file, name, *program);
        if (executable.isEmpty())
            return result_answer(OPResult::fail(_service_missing(name)));
        QByteArray secret(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
        service.token = QString::fromLatin1(secret.toHex());
        QString socket_base;
        if (program->behind_proxy) {
            // The process's temporary folder is this user's alone: other users cannot connect
            // to a socket inside it.
            socket_base = QDir(CoreDef::SOCKET_FOLDER()).filePath(name);
            service.proxy = std::make_shared<ServiceProxy>(name, socket_base, service.token.toLatin1());
            if (!service.proxy->listen())
                return result_answer(OPResult::fail(
                    QStringLiteral("The service %1 could not be started: no port for it (%2).")
                        .arg(name, QString::fromLocal8Bit(std::strerror(errno)))));
            service.port = service.proxy->port();
            service.socket_path = service.proxy->socket_path();
            if (QFile::encodeName(service.socket_path).size() >= 108)
                return result_answer(OPResult::fail(
                    QStringLiteral("The service %1 could not be started: the temporary folder's path %2 is too long.")
                        .arg(name, CoreDef::SOCKET_FOLDER())));
            QFile::remove(service.socket_path);
        } else {
            service.port = free_port();
        }
        QStringList arguments;
        for (const QString &argument : program->arguments)
            arguments << QString(argument)
                             .replace(QStringLiteral("%1"), QString::number(service.port))
                             .replace(QStringLiteral("%2"), QStringLiteral("unix:") + socket_base)
                             .replace(QStringLiteral("%3"), home);
        // Jupyter refuses to start as root unless told.
        if (!program->token_variable.isEmpty() && ::geteuid() == 0)
            arguments << QStringLiteral("--allow-root");
        // Each option and each value is an argument of its own; no shell reads them.
        arguments << request.additional_start_args;
        service.program = QFileInfo(executable).fileName();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!program->token_variable.isEmpty())
            environment.insert(program->token_variable, service.token);
        for (auto it = program->environment.cbegin(); it != program->environment.cend(); ++it)
            environment.insert(it.key(), QString(it.value()).replace(QStringLiteral("%3"), home));
        const QString log = QDir(home).filePath(QStringLiteral(".%1.log").arg(name));
        if (!OSHelper::make_private_file(log))
            return result_answer(OPResult::fail(
                QStringLiteral("The service %1 could not be started: its log %2 cannot be written.").arg(name, log)));
        // The service runs on after this request, and ends with the worker however it ends.
        QString error;
        QObject *const context = lasting_children_context();
        QMetaObject::invokeMethod(
            context,
            [&] {
                auto *process = new QProcess(context);
                process->setProgram(executable);
                process->setArguments(arguments);
                process->setProcessEnvironment(environment);
                process->setWorkingDirectory(home);
                process->setStandardOutputFile(QProcess::nullDevice());
                process->setStandardErrorFile(log, QIODevice::Append);
                tie_to_worker(*process);
                QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
                process->start();
                if (!process->waitForStarted(15000)) {
                    error = process->errorString();
                    delete process;
                    return;
                }
                service.pid = process->processId();
            },
            Qt::BlockingQueuedConnection);
        if (!error.isNull())
            return result_answer(OPResult::fail(QStringLiteral("The service %1 could not be started: %2").arg(name, error)));
        QElapsedTimer timer;
        timer.start();
        while (!service_answers(service.socket_path, service.port)) {
            if (timer.elapsed() > 30000) {
                ::kill(-pid_t(service.pid), SIGTERM);
                return result_answer(OPResult::fail(
                    QStringLiteral("The service %1 did not start within 30 s.").arg(name)));
            }
            QThread::msleep(100);
        }
        _services.insert(name, service);
    }
    StartServiceResponse answer;
    answer.op_result = OPResult::ok();
    answer.port = service.port;
    answer.token = service.token;
    answer.program = service.program;
    return answer.to_json();
}

// --- listings, folders, deletions, previews ------------------------------------------------------

QString WorkerService::_present(const QString &real_path, bool is_folder) const
{
    QString relative = real_path == home ? QString() : real_path.mid(home.size() + 1);
    if (is_folder && !relative.isEmpty())
        relative += QLatin1Char('/');
    return QString::fromLatin1(CoreDef::NODE_HOME_PATH) + relative;
}

const S3ConnConf &WorkerService::_bucket(const ConnConfPtr &conf)
{
    if (!conf || conf->conn_type != ZLVConn::S3)
        throw UserError(QStringLiteral("The request names no bucket."));
    return static_cast<const S3ConnConf &>(*conf);
}

void WorkerService::_require_worker_files(const ConnConfPtr &source) const
{
    if (source && source->conn_type != ZLVConn::NODE_FILE)
        throw UserError(QStringLiteral("This Cloud Worker reaches its own files only; \"%1\" cannot be reached from it.")
                            .arg(source->friendly_desc()));
}

QList<ObjectStorageMeta> WorkerService::_list_folder(const GetObjectStorageMetaRequest &request)
{
    _require_worker_files(request.conn_conf);
    const QString folder = resolve(request.prefix);
    if (!QFileInfo(folder).isDir())
        throw UserError(QStringLiteral("\"%1\" is not a folder on the Cloud Worker.").arg(request.prefix));
    QList<ObjectStorageMeta> meta_list;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (is_unfinished(entry.fileName()))
            continue;
        ObjectStorageMeta meta;
        meta.name = entry.fileName();
        meta.is_folder = entry.isDir();
        meta.key = _present(entry.absoluteFilePath(), meta.is_folder);
        meta.prefix = _present(folder, true);
        meta.size = meta.is_folder ? 0 : entry.size();
        meta.last_modified = entry.lastModified().toUTC().toString(Qt::ISODate);
        meta_list << meta;
    }
    return meta_list;
}

QJsonObject WorkerService::_create_folder(const CreateFolderRequest &request)
{
    _require_worker_files(request.conn_conf);
    const QString path = resolve(request.full_path);
    if (QFileInfo(path).isFile())
        return result_answer(OPResult::fail(QStringLiteral("A file of that name exists on the Cloud Worker.")));
    const HomeFolder made(home, path, true);
    return result_answer(OPResult::ok(QStringLiteral("Folder created.")));
}

QJsonObject WorkerService::_delete_keys(const DeleteKeysRequest &request)
{
    _require_worker_files(request.conn_conf);
    for (const QString &key : request.keys) {
        const QString path = resolve(key);
        if (path == home)
            return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker's home cannot be deleted.")));
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink()) {
            const bool removed = request.delete_sub_keys ? QDir(path).removeRecursively() : QDir().rmdir(path);
            if (!removed)
                return result_answer(OPResult::fail(
                    request.delete_sub_keys ? QStringLiteral("\"%1\" could not be deleted completely.").arg(key)
                                            : QStringLiteral("The folder \"%1\" is not empty.").arg(key)));
        } else if (info.exists() || info.isSymLink()) {
            if (!QFile::remove(path))
                return result_answer(OPResult::fail(QStringLiteral("\"%1\" could not be deleted.").arg(key)));
        }
    }
    return result_answer(OPResult::ok(QStringLiteral("Deleted.")));
}

QJsonObject WorkerService::_preview(const PreviewRequest &request)
{
    const ConnConfPtr &source = request.conn_conf;
    if (!source)
        return result_answer(OPResult::fail(QStringLiteral("The preview names no source.")));
    _require_worker_files(source);
    const QString &named = static_cast<const NodeFileConnConf &>(*source).file_path;
    const QString path = resolve(named);
    QStringList files;
    if (QFileInfo(path).isDir()) {
        // A folder stands for the data files under it, in the order of their paths, as a bucket's
        // folder does; links and unfinished transfers are passed over.
        QDirIterator it(path, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file(it.next());
            if (is_unfinished(file.fileName()) || local_file_type(file.fileName()) == LocalFileType::Unknown
                || local_file_type(file.fileName()) == LocalFileType::Worksheet)
                continue;
            files << _inside_home(file.absoluteFilePath(), named);
        }
        std::sort(files.begin(), files.end());
        if (files.isEmpty())
            return result_answer(
                OPResult::fail(QStringLiteral("\"%1\" holds no data files the Cloud Worker reads.").arg(named)));
    } else {
        files << path;
    }
    FileReadStats stats;
    const DataFrame::Ptr df = worker_data::read_files(files, *source, /*preview=*/true, &stats);
    return worker_data::preview_answer(*df, stats);
}
