// The container helper's built-in engine: Cloud Workers as zlv-worker processes of this
// computer, each with its own folder, home and access token.
#include "container_helper.h"

#include "cloud_def.h"
#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include <csignal>

#ifdef Q_OS_UNIX
#include <sys/types.h>
#include <unistd.h>
#endif

static constexpr int START_TIMEOUT_MSEC = 15000;
static constexpr int STOP_TIMEOUT_MSEC = 5000;

static QMutex &program_mutex()
{
    static QMutex mutex;
    return mutex;
}

static QString &program_override()
{
    static QString path; // guarded by program_mutex()
    return path;
}

QString LocalWorker::home() const
{
    return QDir(folder).filePath(QStringLiteral("home"));
}

QString LocalWorker::token_file() const
{
    return QDir(folder).filePath(QStringLiteral("token"));
}

QString LocalWorker::log_file() const
{
    return QDir(folder).filePath(QStringLiteral("worker.log"));
}

std::shared_ptr<CloudNode> LocalWorker::to_node() const
{
    auto node = std::make_shared<LocalTestCloudNode>();
    node->uuid = instance_id;
    node->instance_id = instance_id;
    node->name = name;
    node->state = running ? QStringLiteral("running") : QStringLiteral("stopped");
    node->ready = running;
    node->region = CloudRegions::get_local_container_region();
    node->created = created;
    node->version = QCoreApplication::applicationVersion();
    node->webs_port = running ? port : 0;
    node->token_file = token_file();
    return node;
}

QString ContainerHelper::workers_folder()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("workers"));
}

void ContainerHelper::set_worker_program(const QString &path)
{
    QMutexLocker lock(&program_mutex());
    program_override() = path;
}

QString ContainerHelper::worker_program()
{
    QMutexLocker lock(&program_mutex());
    if (!program_override().isEmpty())
        return program_override();
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("zlv-worker"));
}

// The process runs and is a worker (a pid can be reused by another program).
static bool worker_process_runs(qint64 pid)
{
#ifdef Q_OS_UNIX
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return true; // no /proc: the signal check has to do
    return cmdline.readAll().contains("zlv-worker");
#else
    Q_UNUSED(pid);
    return false;
#endif
}

static qint64 folder_bytes(const QString &folder)
{
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}

static void read_figures(LocalWorker &worker)
{
    worker.disk_bytes = folder_bytes(worker.home());
    QFile status(QStringLiteral("/proc/%1/status").arg(worker.pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                worker.memory_bytes = line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    // Itself and the processes whose parent it is.
    worker.process_count = 1;
    const QString parent = QString::number(worker.pid);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces, so count from its end.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1) == parent.toLatin1())
            ++worker.process_count;
    }
}

static QString record_path(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("worker.json"));
}

static void write_record(const LocalWorker &worker)
{
    const QJsonObject record{{QStringLiteral("instance_id"), worker.instance_id},
                             {QStringLiteral("name"), worker.name},
                             {QStringLiteral("port"), int(worker.port)},
                             {QStringLiteral("pid"), worker.pid},
                             {QStringLiteral("created"), worker.created.toString(Qt::ISODate)}};
    QSaveFile file(record_path(worker.folder));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(record).toJson()) < 0 || !file.commit())
        throw ZLVError(QStringLiteral("The record of Cloud Worker \"%1\" cannot be written: %2")
                           .arg(worker.name, file.errorString()));
}

static std::optional<LocalWorker> read_record(const QString &folder)
{
    QFile file(record_path(folder));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    if (record.value(QStringLiteral("instance_id")).toString().isEmpty())
        return std::nullopt;
    LocalWorker worker;
    worker.folder = folder;
    worker.instance_id = record.value(QStringLiteral("instance_id")).toString();
    worker.name = record.value(QStringLiteral("name")).toString();
    // Workers launched before the local worker had one name everywhere carry the old default.
    if (worker.name.isEmpty() || worker.name == QLatin1String("Local worker"))
        worker.name = QStringLiteral("Local Container");
    worker.port = quint16(record.value(QStringLiteral("port")).toInt());
    worker.pid = record.value(QStringLiteral("pid")).toInteger();
    worker.created = QDateTime::fromString(record.value(QStringLiteral("created")).toString(), Qt::ISODate);
    worker.running = worker_process_runs(worker.pid);
    if (worker.running)
        read_figures(worker);
    return worker;
}

static LocalWorker find_worker(const QString &instance_id)
{
    // Ids are ours, made of hex digits and dashes; anything else names no folder.
    static const QRegularExpression id_pattern(QStringLiteral("^[0-9a-f-]{8,64}$"));
    if (!id_pattern.match(instance_id).hasMatch())
        throw ZLVError(QStringLiteral("There is no Cloud Worker \"%1\" on this computer.").arg(instance_id));
    const std::optional<LocalWorker> worker =
        read_record(QDir(ContainerHelper::workers_folder()).filePath(instance_id));
    if (!worker)
        throw ZLVError(QStringLiteral("There is no Cloud Worker \"%1\" on this computer.").arg(instance_id));
    return *worker;
}

// Starts the worker's process, detached so that it outlives the client, and waits until it
// listens.
static void start_process(LocalWorker &worker)
{
    const QString port_file = QDir(worker.folder).filePath(QStringLiteral("port"));
    QFile::remove(port_file);
    QProcess process;
    process.setProgram(ContainerHelper::worker_program());
    // A worker started again takes its port back when it is free.
    process.setArguments({QStringLiteral("--home"), worker.home(), QStringLiteral("--token-file"), worker.token_file(),
                          QStringLiteral("--port"), QString::number(worker.port), QStringLiteral("--port-file"),
                          port_file, QStringLiteral("--instance-id"), worker.instance_id});
    process.setWorkingDirectory(worker.home());
    process.setStandardOutputFile(worker.log_file(), QIODevice::Append);
    process.setStandardErrorFile(worker.log_file(), QIODevice::Append);
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw ZLVError(QStringLiteral("The Cloud Worker \"%1\" could not be started: %2")
                           .arg(worker.name, process.errorString()));
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(port_file)) {
        if (timer.elapsed() > START_TIMEOUT_MSEC || !worker_process_runs(pid)) {
            if (worker_process_runs(pid))
                ::kill(pid_t(pid), SIGKILL);
            throw ZLVError(QStringLiteral("The Cloud Worker \"%1\" did not start; see its log.").arg(worker.name));
        }
        QThread::msleep(20);
    }
    QFile file(port_file);
    file.open(QIODevice::ReadOnly);
    worker.port = quint16(file.readAll().trimmed().toUInt());
    worker.pid = pid;
    worker.running = true;
    write_record(worker);
}

LocalWorker ContainerHelper::launch_worker(const QString &name)
{
    LocalWorker worker;
    worker.instance_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    worker.name = name.trimmed().isEmpty() ? QStringLiteral("Local Container") : name.trimmed();
    worker.folder = QDir(workers_folder()).filePath(worker.instance_id);
    worker.created = QDateTime::currentDateTimeUtc();
    if (!CoreDef::make_config_dir() || !QDir().mkpath(worker.home()))
        throw ZLVError(QStringLiteral("The folder of Cloud Worker \"%1\" cannot be made in %2.")
                           .arg(worker.name, workers_folder()));
    QFile::setPermissions(worker.folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // 256 random bits, readable by the user only, from the start.
    QByteArray token(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(token.data()), token.size() / 4);
    QSaveFile token_file(worker.token_file());
    if (!token_file.open(QIODevice::WriteOnly))
        throw ZLVError(QStringLiteral("The access token of Cloud Worker \"%1\" cannot be written.").arg(worker.name));
    token_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    token_file.write(token.toHex());
    if (!token_file.commit())
        throw ZLVError(QStringLiteral("The access token of Cloud Worker \"%1\" cannot be written.").arg(worker.name));
    QFile::setPermissions(worker.token_file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    write_record(worker);
    start_process(worker);
    return worker;
}

QList<LocalWorker> ContainerHelper::list_workers() const
{
    QList<LocalWorker> workers;
    const QDir folder(workers_folder());
    for (const QString &entry : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (const std::optional<LocalWorker> worker = read_record(folder.filePath(entry)))
            workers << *worker;
    }
    std::sort(workers.begin(), workers.end(),
              [](const LocalWorker &a, const LocalWorker &b) { return a.created < b.created; });
    return workers;
}

// Whether a program listens on the loopback port now.
static bool port_taken(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, port);
}

QList<std::pair<quint16, QString>> ContainerHelper::used_ports() const
{
    QList<std::pair<quint16, QString>> used;
    for (const LocalWorker &worker : list_workers()) {
        if (worker.port != 0 && (worker.running || port_taken(worker.port)))
            used.append({worker.port, worker.name});
    }
    return used;
}

LocalWorker ContainerHelper::start_worker(const QString &instance_id)
{
    LocalWorker worker = find_worker(instance_id);
    if (!worker.running)
        start_process(worker);
    return worker;
}

void ContainerHelper::stop_worker(const QString &instance_id)
{
    const LocalWorker worker = find_worker(instance_id);
    if (!worker.running)
        return;
    ::kill(pid_t(worker.pid), SIGTERM);
    QElapsedTimer timer;
    timer.start();
    while (worker_process_runs(worker.pid) && timer.elapsed() < STOP_TIMEOUT_MSEC)
        QThread::msleep(20);
    if (worker_process_runs(worker.pid))
        ::kill(pid_t(worker.pid), SIGKILL);
}

LocalWorker ContainerHelper::restart_worker(const QString &instance_id)
{
    stop_worker(instance_id);
    return start_worker(instance_id);
}

void ContainerHelper::terminate_worker(const QString &instance_id)
{
    const LocalWorker worker = find_worker(instance_id);
    stop_worker(instance_id);
    if (!QDir(worker.folder).removeRecursively())
        throw ZLVError(QStringLiteral("The folder of Cloud Worker \"%1\" could not be removed: %2")
                           .arg(worker.name, worker.folder));
}

QString ContainerHelper::worker_logs(const QString &instance_id, qint64 max_bytes) const
{
    const LocalWorker worker = find_worker(instance_id);
    QFile log(worker.log_file());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    if (log.size() > max_bytes)
        log.seek(log.size() - max_bytes);
    return QString::fromUtf8(log.readAll());
}
