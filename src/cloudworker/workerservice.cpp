#include "workerservice.h"
#include "worker_data.h"
#include "worker_codegen.h"
#include "worker_models.h"
#include "worker_sheet.h"

#include <sys/types.h>

#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/engine/local_file.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheets/wsm.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <filesystem>

struct WorkerService::UploadHash
{
    Sha256 hash;
    qint64 bytes = 0;
};

struct WorkerService::Slot
{
    std::shared_ptr<WorksheetManager> wsm;
    // Held while a request of the slot runs; a state poll that finds it taken answers "busy".
    QMutex busy;
};

WorkerService::WorkerService(const QString &home_folder, const QString &instance)
    : home(QDir(home_folder).canonicalPath()), instance_id(instance)
{
    register_worker_model_steps(*this);
}

WorkerService::~WorkerService()
{
    // The web services go with the worker.
    _end_services();
}

void WorkerService::_end_services()
{
    QMutexLocker lock(&_services_mutex);
    for (const Service &service : std::as_const(_services)) {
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
            slot->wsm->interrupt();
    }
    _end_services();
}

static QJsonObject result_answer(const OPResult &result)
{
    return QJsonObject{{QStringLiteral("op_result"), result.to_json()}};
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
    const QString joined = QDir::cleanPath(home + QLatin1Char('/') + relative);
    // The deepest folder that exists decides where links lead; what follows it is created inside.
    QString existing = joined;
    while (!QFileInfo::exists(existing) && existing != home && existing.startsWith(home))
        existing = QFileInfo(existing).path();
    const QString real = QFileInfo(existing).canonicalFilePath();
    const QString rest = joined.mid(existing.size());
    const QString resolved = QDir::cleanPath(real + rest);
    if (resolved != home && !resolved.startsWith(home + QLatin1Char('/')))
        throw UserError(QStringLiteral("The path \"%1\" is outside the Cloud Worker's home.").arg(path));
    return resolved;
}

std::shared_ptr<WorkerService::Slot> WorkerService::_slot(const QString &worker_id, bool create)
{
    QMutexLocker lock(&_slots_mutex);
    std::shared_ptr<Slot> slot = _slots.value(worker_id);
    if (!slot && create) {
        slot = std::make_shared<Slot>();
        slot->wsm = std::make_shared<WorksheetManager>();
        // The worker reads its own files, and only those inside its home; every row of them.
        slot->wsm->worker_source_resolver = [this](const ConnConf &conf) -> ConnConfPtr {
            if (conf.conn_type != ZLVConn::NODE_FILE)
                return worker_data::readable(conf, [this](const QString &path) { return resolve(path); });
            const auto &file = static_cast<const NodeFileConnConf &>(conf);
            return std::make_shared<LocalFileConnConf>(resolve(file.file_path));
        };
        _slots.insert(worker_id, slot);
    }
    return slot;
}

// Only steps that begin by loading data make a worksheet: steps sent to a worker that has lost
// the page's worksheet (it was restarted) would otherwise run on no data at all.
static bool starts_with_load(const QJsonObject &body)
{
    const QJsonArray steps = body.value(QStringLiteral("step_dict_list")).toArray();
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
        if (type == QLatin1String("HEART_BEAT"))
            return result_answer(OPResult::ok());
        if (type == QLatin1String("KILL_WORKER")) {
            const QString target = body.value(QStringLiteral("worker_id")).toString(worker_id);
            std::shared_ptr<Slot> slot;
            {
                QMutexLocker lock(&_slots_mutex);
                slot = _slots.take(target);
            }
            if (slot)
                slot->wsm->interrupt();
            return result_answer(OPResult::ok(QStringLiteral("Worker process stopped.")));
        }
        // Requests about the worker's files and services, which need no worksheet.
        if (type == QLatin1String("UPLOAD_CHUNK"))
            return _upload_chunk(body, in);
        if (type == QLatin1String("DOWNLOAD_CHUNK"))
            return _download_chunk(body, data);
        // Buckets, databases and scripts.
        if (auto answer = worker_data::handle(type, body, [this](const QString &path) { return resolve(path); }))
            return *answer;
        using Handler = QJsonObject (WorkerService::*)(const QJsonObject &);
        static const QHash<QString, Handler> file_side{
            {QStringLiteral("GET_FILE_STATUS"), &WorkerService::_file_status},
            {QStringLiteral("START_SERVICE"), &WorkerService::_start_service},
            {QStringLiteral("GET_OBJECT_STORAGE_META"), &WorkerService::_list_folder_page},
            {QStringLiteral("CREATE_FOLDER"), &WorkerService::_create_folder},
            {QStringLiteral("DELETE_KEYS"), &WorkerService::_delete_keys},
            {QStringLiteral("PREVIEW"), &WorkerService::_preview},
        };
        if (const Handler handler = file_side.value(type))
            return (this->*handler)(body);
        if (type == QLatin1String("CREATE_MODEL") || type == QLatin1String("REGISTER_MODEL") ||
            type == QLatin1String("GENERATE_CODE")) {
            const std::shared_ptr<Slot> slot = _slot(worker_id, false);
            if (auto answer = handle_model_request(*this, type, worker_id, slot ? slot->wsm : nullptr, body))
                return *answer;
            return handle_codegen_request(*this, slot ? slot->wsm : nullptr, body);
        }
        const bool creates = type == QLatin1String("RUN_STEPS") && starts_with_load(body);
        const std::shared_ptr<Slot> slot = _slot(worker_id, creates);
        if (!slot)
            return result_answer(OPResult::fail(
                QStringLiteral("The Cloud Worker has no worksheet in worker process %1.").arg(worker_id),
                QStringLiteral("The worker may have been restarted: Replicate in the Worker command opens the worksheet on it again.")));
        if (type == QLatin1String("GET_WS_STATE"))
            return _state(*slot);
        QMutexLocker busy(&slot->busy);
        if (type == QLatin1String("RUN_STEPS"))
            return _run_steps(*slot, body);
        if (type == QLatin1String("GET_DF"))
            return _sample(*slot, body, data);
        if (type == QLatin1String("EXPORT_DATA"))
            return _export(*slot, body);
        if (type == QLatin1String("CREATE_PROFILE"))
            return worker_sheet::create_profile(*slot->wsm, body, [this](const QString &p) { return resolve(p); });
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker does not know the request %1.").arg(type)));
    } catch (const UserError &e) {
        return result_answer(OPResult::fail(e.message()));
    } catch (const std::exception &) {
        return result_answer(OPResult::from_exception(QStringLiteral("The Cloud Worker could not carry out the request."),
                                                      true));
    }
}

QJsonObject WorkerService::_run_steps(Slot &slot, const QJsonObject &body)
{
    // The client asked the user before it sent code: the worker runs what it is given.
    const StepList steps = steps_from_json(body.value(QStringLiteral("step_dict_list")).toArray(), CodeTrust::TRUSTED);
    QStringList failures;
    for (const OPResult &result : slot.wsm->run_step_list(steps, body.value(QStringLiteral("reset_steps")).toBool())) {
        if (!result.success)
            failures << (result.details.isEmpty() ? result.msg : result.msg + QStringLiteral(": ") + result.details);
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
    QJsonObject answer = result_answer(OPResult::ok());
    answer.insert(QStringLiteral("busy"), busy);
    answer.insert(QStringLiteral("step_dict_list"), steps_to_json(recipe));
    answer.insert(QStringLiteral("async_op_issues_json_list"), QJsonArray());
    return answer;
}

QJsonObject WorkerService::_sample(Slot &slot, const QJsonObject &body, QByteArray *data)
{
    const QJsonValue method = body.value(QStringLiteral("sampling_method"));
    const QJsonValue size = body.value(QStringLiteral("sample_size_app"));
    std::optional<qint64> rows;
    if (size.isDouble())
        rows = size.toInteger();
    // A size without a technique asks for the first rows.
    const QString technique = method.isString() ? method.toString() : QStringLiteral("Top");
    const DataFrame::Ptr df = apply_sampling(slot.wsm->ws->df.get(), technique, rows);
    // The sample goes beside the answer, in a binary frame.
    if (!data)
        return result_answer(OPResult::fail(QStringLiteral("This connection cannot carry a sample.")));
    *data = df_to_parquet_bytes(*df);
    return result_answer(OPResult::ok());
}

QJsonObject WorkerService::_export(Slot &slot, const QJsonObject &body)
{
    const ConnConfPtr target = ConnConfFactory::from_json(body.value(QStringLiteral("conn_conf")).toObject());
    if (!target)
        return result_answer(OPResult::fail(QStringLiteral("The export names no destination.")));
    if (auto answer = worker_data::export_frame(*DataFrame::Ptr(slot.wsm->ws->df.get()), *target,
                                                [this](const QString &path) { return resolve(path); }))
        return *answer;
    if (target->conn_type != ZLVConn::NODE_FILE)
        return result_answer(OPResult::fail(
            QStringLiteral("This Cloud Worker writes exports to its own files only; \"%1\" cannot be reached from it.")
                .arg(target->friendly_desc())));
    const QString path = resolve(static_cast<const NodeFileConnConf &>(*target).file_path);
    QDir().mkpath(QFileInfo(path).path());
    export_frame(*DataFrame::Ptr(slot.wsm->ws->df.get()), path);
    return result_answer(OPResult::ok(QStringLiteral("Data exported to %1").arg(
        static_cast<const NodeFileConnConf &>(*target).file_path)));
}

// --- files ---------------------------------------------------------------------------------------

QJsonObject WorkerService::_file_status(const QJsonObject &body)
{
    const QString path = resolve(body.value(QStringLiteral("path")).toString());
    const QFileInfo info(path);
    QJsonObject answer = result_answer(OPResult::ok());
    answer.insert(QStringLiteral("exists"), info.exists());
    if (info.exists()) {
        answer.insert(QStringLiteral("is_dir"), info.isDir());
        answer.insert(QStringLiteral("size"), info.size());
        answer.insert(QStringLiteral("modified"), info.lastModified().toUTC().toString(Qt::ISODate));
        if (info.isFile())
            answer.insert(QStringLiteral("sha256"), file_sha256(path));
    }
    return answer;
}

// The unfinished copy of an upload, beside its target.
static QString part_path(const QString &target, const QString &transfer_id)
{
    return target + QStringLiteral(".zlvpart-") + transfer_id;
}

QJsonObject WorkerService::_upload_chunk(const QJsonObject &body, const QByteArray &in)
{
    const QString target = resolve(body.value(QStringLiteral("path")).toString());
    const QString transfer_id = body.value(QStringLiteral("transfer_id")).toString();
    static const QRegularExpression id_pattern(QStringLiteral("^[0-9a-f]{32}$"));
    if (!id_pattern.match(transfer_id).hasMatch())
        return result_answer(OPResult::fail(QStringLiteral("The upload carries no valid transfer id.")));
    const QString part = part_path(target, transfer_id);
    // The checksum so far, taken out while this chunk is written.
    std::shared_ptr<UploadHash> hashed;
    {
        QMutexLocker lock(&_uploads_mutex);
        hashed = _uploads.take(part);
    }
    if (body.value(QStringLiteral("cancel")).toBool()) {
        QFile::remove(part);
        return result_answer(OPResult::ok(QStringLiteral("Upload cancelled.")));
    }
    const qint64 offset = body.value(QStringLiteral("offset")).toInteger(-1);
    const QByteArray &data = in;
    QFile file(part);
    if (offset == 0) {
        if (QFileInfo(target).isDir())
            return result_answer(OPResult::fail(QStringLiteral("\"%1\" is a folder on the Cloud Worker.")
                                                    .arg(body.value(QStringLiteral("path")).toString())));
        QDir().mkpath(QFileInfo(target).path());
        // Copies left by uploads that never finished go.
        QDir folder = QFileInfo(target).dir();
        for (const QString &stale :
             folder.entryList({QFileInfo(target).fileName() + QStringLiteral(".zlvpart-*")}, QDir::Files))
            folder.remove(stale);
        if (!file.open(QIODevice::WriteOnly))
            return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1").arg(file.errorString())));
        hashed = std::make_shared<UploadHash>();
    } else {
        if (!file.open(QIODevice::ReadWrite) || file.size() != offset)
            return result_answer(OPResult::fail(QStringLiteral("The upload's chunks arrived out of order; nothing was written.")));
        file.seek(offset);
        // A checksum that does not cover the bytes before this chunk is no use.
        if (hashed && hashed->bytes != offset)
            hashed.reset();
    }
    if (file.write(data) != data.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(part);
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker cannot write: %1").arg(reason)));
    }
    file.close();
    if (hashed) {
        hashed->hash.add(data);
        hashed->bytes += data.size();
    }
    if (!body.value(QStringLiteral("last")).toBool()) {
        if (hashed) {
            QMutexLocker lock(&_uploads_mutex);
            // Uploads abandoned half-way leave their checksum behind; their part files go when
            // the same target is uploaded again.
            if (_uploads.size() >= 256)
                _uploads.removeIf([](const auto &entry) { return !QFileInfo::exists(entry.key()); });
            _uploads.insert(part, hashed);
        }
        return result_answer(OPResult::ok());
    }
    // Without a checksum of every chunk (the worker restarted mid-upload) the file is read again.
    const QString checksum = hashed ? hashed->hash.hex() : file_sha256(part);
    if (checksum != body.value(QStringLiteral("sha256")).toString()) {
        QFile::remove(part);
        return result_answer(OPResult::fail(QStringLiteral("The upload arrived damaged (checksum); nothing was written.")));
    }
    // Replaces the target in one step.
    std::error_code error;
    std::filesystem::rename(part.toStdString(), target.toStdString(), error);
    if (error) {
        QFile::remove(part);
        return result_answer(OPResult::fail(
            QStringLiteral("The Cloud Worker cannot write: %1").arg(QString::fromStdString(error.message()))));
    }
    return result_answer(OPResult::ok());
}

QJsonObject WorkerService::_download_chunk(const QJsonObject &body, QByteArray *data)
{
    if (!data)
        return result_answer(OPResult::fail(QStringLiteral("This connection cannot carry a file's data.")));
    const QString path = resolve(body.value(QStringLiteral("path")).toString());
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return result_answer(OPResult::fail(QStringLiteral("\"%1\" cannot be read on the Cloud Worker.")
                                                .arg(body.value(QStringLiteral("path")).toString())));
    const qint64 offset = body.value(QStringLiteral("offset")).toInteger();
    const qint64 size = std::clamp<qint64>(body.value(QStringLiteral("size")).toInteger(1 << 20), 1, 4 << 20);
    if (offset < 0 || !file.seek(offset))
        return result_answer(OPResult::fail(QStringLiteral("The download asked for bytes past the end of the file.")));
    *data = file.read(size);
    QJsonObject answer = result_answer(OPResult::ok());
    answer.insert(QStringLiteral("bytes"), qint64(data->size()));
    answer.insert(QStringLiteral("eof"), file.atEnd());
    return answer;
}

// --- web services --------------------------------------------------------------------------------

namespace {

struct ServiceProgram
{
    QStringList programs;
    // Arguments after the program: %1 the port, %2 the token, %3 the home.
    QStringList arguments;
};

const QHash<QString, ServiceProgram> &service_programs()
{
    static const QHash<QString, ServiceProgram> programs{
        {QStringLiteral("jupyter_lab"),
         {{QStringLiteral("jupyter-lab"), QStringLiteral("jupyter-notebook")},
          {QStringLiteral("--no-browser"), QStringLiteral("--ip=127.0.0.1"), QStringLiteral("--port=%1"),
           QStringLiteral("--ServerApp.token=%2"), QStringLiteral("--NotebookApp.token=%2"),
           QStringLiteral("--notebook-dir=%3")}}},
        {QStringLiteral("mlflow"),
         {{QStringLiteral("mlflow")},
          {QStringLiteral("server"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
           QStringLiteral("%1")}}},
        {QStringLiteral("airflow"),
         {{QStringLiteral("airflow")},
          {QStringLiteral("webserver"), QStringLiteral("--hostname"), QStringLiteral("127.0.0.1"),
           QStringLiteral("--port"), QStringLiteral("%1")}}},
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

bool port_answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

QJsonObject WorkerService::_start_service(const QJsonObject &body)
{
    const QString name = body.value(QStringLiteral("svc_name")).toString();
    const auto program = service_programs().constFind(name);
    if (program == service_programs().constEnd())
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker offers no service \"%1\".").arg(name)));
    QMutexLocker lock(&_services_mutex);
    Service service = _services.value(name);
    if (service.port == 0 || !port_answers(service.port)) {
        QString executable;
        for (const QString &candidate : program->programs) {
            executable = QStandardPaths::findExecutable(candidate);
            if (!executable.isEmpty())
                break;
        }
        if (executable.isEmpty())
            return result_answer(OPResult::fail(
                QStringLiteral("The service %1 is not installed on this Cloud Worker.").arg(name)));
        service.port = free_port();
        QByteArray secret(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
        service.token = QString::fromLatin1(secret.toHex());
        QStringList arguments;
        for (const QString &argument : program->arguments)
            arguments << QString(argument).replace(QStringLiteral("%1"), QString::number(service.port))
                             .replace(QStringLiteral("%2"), service.token)
                             .replace(QStringLiteral("%3"), home);
        QProcess process;
        process.setProgram(executable);
        process.setArguments(arguments);
        process.setWorkingDirectory(home);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QDir(home).filePath(QStringLiteral(".%1.log").arg(name)));
        if (!process.startDetached(&service.pid))
            return result_answer(OPResult::fail(
                QStringLiteral("The service %1 could not be started: %2").arg(name, process.errorString())));
        QElapsedTimer timer;
        timer.start();
        while (!port_answers(service.port)) {
            if (timer.elapsed() > 30000)
                return result_answer(OPResult::fail(
                    QStringLiteral("The service %1 did not start within 30 s.").arg(name)));
            QThread::msleep(100);
        }
        _services.insert(name, service);
    }
    QJsonObject answer = result_answer(OPResult::ok());
    answer.insert(QStringLiteral("port"), int(service.port));
    answer.insert(QStringLiteral("token"), service.token);
    return answer;
}

// --- listings, folders, deletions, previews ------------------------------------------------------

QString WorkerService::_present(const QString &real_path, bool is_folder) const
{
    QString relative = real_path == home ? QString() : real_path.mid(home.size() + 1);
    if (is_folder && !relative.isEmpty())
        relative += QLatin1Char('/');
    return QString::fromLatin1(CoreDef::NODE_HOME_PATH) + relative;
}

void WorkerService::_require_worker_files(const QJsonObject &body) const
{
    const QJsonValue conf = body.value(QStringLiteral("conn_conf"));
    if (!conf.isObject())
        return;
    const ConnConfPtr source = ConnConfFactory::from_json(conf.toObject());
    if (source && source->conn_type != ZLVConn::NODE_FILE)
        throw UserError(QStringLiteral("This Cloud Worker reaches its own files only; \"%1\" cannot be reached from it.")
                            .arg(source->friendly_desc()));
}

QJsonObject WorkerService::_list_folder(const QJsonObject &body)
{
    _require_worker_files(body);
    const QString folder = resolve(body.value(QStringLiteral("prefix")).toString());
    if (!QFileInfo(folder).isDir())
        return result_answer(OPResult::fail(
            QStringLiteral("\"%1\" is not a folder on the Cloud Worker.").arg(body.value(QStringLiteral("prefix")).toString())));
    const int max_size = std::max(1, body.value(QStringLiteral("max_size")).toInt(1000));
    QJsonArray meta_list;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        // Copies of unfinished uploads are not the user's files.
        if (entry.fileName().contains(QStringLiteral(".zlvpart-")))
            continue;
        if (meta_list.size() >= max_size)
            break;
        ObjectStorageMeta meta;
        meta.name = entry.fileName();
        meta.is_folder = entry.isDir();
        meta.key = _present(entry.absoluteFilePath(), meta.is_folder);
        meta.prefix = _present(folder, true);
        meta.size = meta.is_folder ? 0 : entry.size();
        meta.last_modified = entry.lastModified().toUTC().toString(Qt::ISODate);
        meta_list.append(meta.to_json());
    }
    QJsonObject answer = result_answer(OPResult::ok());
    answer.insert(QStringLiteral("meta_list"), meta_list);
    return answer;
}

QJsonObject WorkerService::_create_folder(const QJsonObject &body)
{
    _require_worker_files(body);
    const QString path = resolve(body.value(QStringLiteral("full_path")).toString());
    if (QFileInfo(path).isFile())
        return result_answer(OPResult::fail(QStringLiteral("A file of that name exists on the Cloud Worker.")));
    if (!QDir().mkpath(path))
        return result_answer(OPResult::fail(QStringLiteral("The folder cannot be made on the Cloud Worker.")));
    return result_answer(OPResult::ok(QStringLiteral("Folder created.")));
}

QJsonObject WorkerService::_delete_keys(const QJsonObject &body)
{
    _require_worker_files(body);
    const bool sub_keys = body.value(QStringLiteral("delete_sub_keys")).toBool();
    for (const QJsonValue &key : body.value(QStringLiteral("keys")).toArray()) {
        const QString path = resolve(key.toString());
        if (path == home)
            return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker's home cannot be deleted.")));
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink()) {
            const bool removed = sub_keys ? QDir(path).removeRecursively() : QDir().rmdir(path);
            if (!removed)
                return result_answer(OPResult::fail(
                    sub_keys ? QStringLiteral("\"%1\" could not be deleted completely.").arg(key.toString())
                             : QStringLiteral("The folder \"%1\" is not empty.").arg(key.toString())));
        } else if (info.exists() || info.isSymLink()) {
            if (!QFile::remove(path))
                return result_answer(OPResult::fail(QStringLiteral("\"%1\" could not be deleted.").arg(key.toString())));
        }
    }
    return result_answer(OPResult::ok(QStringLiteral("Deleted.")));
}

QJsonObject WorkerService::_preview(const QJsonObject &body)
{
    const ConnConfPtr source = ConnConfFactory::from_json(body.value(QStringLiteral("conn_conf")).toObject());
    if (!source)
        return result_answer(OPResult::fail(QStringLiteral("The preview names no source.")));
    _require_worker_files(body);
    const QString path = resolve(static_cast<const NodeFileConnConf &>(*source).file_path);
    LocalReadOptions options;
    options.sampling_technique = source->sampling_method.isEmpty() ? QStringLiteral("Top") : source->sampling_method;
    options.rows = source->sample_size_app.value_or(100);
    FileReadStats stats;
    const DataFrame::Ptr df = read_local_file(path, options, &stats);
    QTemporaryFile csv(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("zlv-preview-XXXXXX.csv")));
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    if (!csv.open())
        return result_answer(OPResult::fail(QStringLiteral("The Cloud Worker has no room for the preview.")));
    csv.close();
    export_csv(*df, csv.fileName());
    QFile text(csv.fileName());
    text.open(QIODevice::ReadOnly);
    QJsonObject answer = result_answer(OPResult::ok());
    answer.insert(QStringLiteral("csv_str"), QString::fromUtf8(text.readAll()));
    answer.insert(QStringLiteral("selection_stats"),
                  QJsonObject{{QStringLiteral("sample_rows"), qint64(df->row_count())},
                              {QStringLiteral("total_rows"), stats.total_rows},
                              {QStringLiteral("total_size_in_bytes"), stats.total_size_in_bytes}});
    return answer;
}
