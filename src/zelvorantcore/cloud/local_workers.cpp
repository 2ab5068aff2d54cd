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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// A loaded machine can take long to run a new program; until the deadline a worker that has
// not written its port file is starting, not failed.
static constexpr int START_TIMEOUT_MSEC = 60000;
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

#ifdef Q_OS_UNIX
// Alive and not a zombie waiting for its parent.
static bool process_alive(qint64 pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid_t(pid), 0) != 0)
        return errno == EPERM;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}
#endif

// The process runs and is this worker (a pid can be reused by another program). Only asked of
// a pid that the worker itself wrote down once it listened, so it has run its program.
static bool worker_process_runs(qint64 pid, const QString &instance_id)
{
#ifdef Q_OS_UNIX
    if (!process_alive(pid))
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return true; // no /proc: the signal check has to do
    const QByteArray text = cmdline.readAll();
    return text.contains("zlv-worker") && (instance_id.isEmpty() || text.contains(instance_id.toLatin1()));
#else
    Q_UNUSED(pid);
    Q_UNUSED(instance_id);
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
                             {QStringLiteral("group"), worker.group},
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
    worker.group = record.value(QStringLiteral("group")).toInteger();
    worker.created = QDateTime::fromString(record.value(QStringLiteral("created")).toString(), Qt::ISODate);
    worker.running = worker_process_runs(worker.pid, worker.instance_id);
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

#ifdef Q_OS_UNIX
// Closes every descriptor from `from` up, but `keep`. Runs between fork and exec.
static void close_descriptors_from(int from, int keep)
{
#ifdef SYS_close_range
    if (keep < from) {
        if (::syscall(SYS_close_range, unsigned(from), ~0U, 0) == 0)
            return;
    } else if ((keep == from || ::syscall(SYS_close_range, unsigned(from), unsigned(keep - 1), 0) == 0)
               && ::syscall(SYS_close_range, unsigned(keep + 1), ~0U, 0) == 0) {
        return;
    }
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = from; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
        if (fd != keep)
            ::close(int(fd));
    }
}

struct DetachedProcess
{
    qint64 pid = 0; // leads its own process group
    QString error;
};

// Runs the program detached (its parent is init, so it outlives the client) in a process group
// of its own, with the log as its output, no input, and none of the client's other descriptors:
// a worker holding the client's log or pipes would keep them open after the client ends.
static DetachedProcess start_detached(const QString &program, const QStringList &arguments, const QString &folder,
                                      const QString &log)
{
    // Everything the child needs is made here: after fork() only async-signal-safe calls.
    QByteArrayList texts{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        texts << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const QByteArray folder_path = QFile::encodeName(folder);
    const int log_fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0)
        return {0, QString::fromLocal8Bit(std::strerror(errno))};
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(log_fd);
        if (null_fd >= 0)
            ::close(null_fd);
        return {0, QString::fromLocal8Bit(std::strerror(error))};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        // The grandchild: it alone writes to the report, its pid first, then why exec failed.
        ::setpgid(0, 0);
        int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        if (out < 0)
            out = report[1];
        const pid_t self = ::getpid();
        [[maybe_unused]] ssize_t written = ::write(out, &self, sizeof self);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        close_descriptors_from(3, out);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir(folder_path.constData()) == 0)
            ::execv(argv[0], argv.data());
        const int error = errno;
        written = ::write(out, &error, sizeof error);
        ::_exit(127);
    }
    const int fork_error = errno;
    ::close(report[1]);
    ::close(log_fd);
    ::close(null_fd);
    if (child < 0) {
        ::close(report[0]);
        return {0, QString::fromLocal8Bit(std::strerror(fork_error))};
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    auto read_int = [&](auto &value) {
        ssize_t got;
        while ((got = ::read(report[0], &value, sizeof value)) < 0 && errno == EINTR) {
        }
        return got == ssize_t(sizeof value);
    };
    pid_t pid = 0;
    int exec_error = 0;
    DetachedProcess started;
    if (!read_int(pid))
        started.error = QStringLiteral("the process could not be made");
    else if (read_int(exec_error)) // end of the report without a word: the program runs
        started.error = QString::fromLocal8Bit(std::strerror(exec_error));
    else
        started.pid = pid;
    ::close(report[0]);
    return started;
}

// A process of the group runs; zombies, which a signal still reaches until they are reaped (by
// an init that may never do it), do not count.
static bool group_alive(qint64 group)
{
    if (group <= 0 || ::kill(-pid_t(group), 0) != 0)
        return false;
    const QByteArray wanted = QByteArray::number(group);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces, so count from its end.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2] == wanted && fields[0] != "Z")
            return true;
    }
    return false;
}

// Ends every process of the group a start made, the wrapper of a program and the worker alike.
static void end_group(qint64 group)
{
    if (!group_alive(group))
        return;
    ::kill(-pid_t(group), SIGTERM);
    QElapsedTimer timer;
    timer.start();
    while (group_alive(group) && timer.elapsed() < STOP_TIMEOUT_MSEC)
        QThread::msleep(20);
    if (group_alive(group))
        ::kill(-pid_t(group), SIGKILL);
}
#endif

// What a worker wrote once it listened: its port, and its own pid (behind a wrapper program
// that is not the one that was started). Nothing while the file is missing or another
// worker's.
static std::optional<std::pair<quint16, qint64>> read_port_file(const QString &path, const QString &instance_id)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject answer = QJsonDocument::fromJson(file.readAll()).object();
    const int port = answer.value(QStringLiteral("port")).toInt();
    if (port <= 0 || port > 65535 || answer.value(QStringLiteral("instance_id")).toString() != instance_id)
        return std::nullopt;
    return std::make_pair(quint16(port), answer.value(QStringLiteral("pid")).toInteger());
}

// Starts the worker's process, detached so that it outlives the client, and waits until it
// listens: the worker's port file, naming this worker and its pid, is the only sign of that. A
// start that fails ends what it started, so no worker runs that the client does not list.
static void start_process(LocalWorker &worker)
{
#ifdef Q_OS_UNIX
    const QString port_file = QDir(worker.folder).filePath(QStringLiteral("port"));
    QFile::remove(port_file);
    // A worker started again takes its port back when it is free.
    const QStringList arguments{QStringLiteral("--home"),        worker.home(),
                                QStringLiteral("--token-file"),  worker.token_file(),
                                QStringLiteral("--port"),        QString::number(worker.port),
                                QStringLiteral("--port-file"),   port_file,
                                QStringLiteral("--instance-id"), worker.instance_id};
    const DetachedProcess started =
        start_detached(ContainerHelper::worker_program(), arguments, worker.home(), worker.log_file());
    if (started.pid == 0)
        throw ZLVError(QStringLiteral("The Cloud Worker \"%1\" could not be started: %2").arg(worker.name, started.error));
    QElapsedTimer timer;
    timer.start();
    std::optional<std::pair<quint16, qint64>> listening;
    for (;;) {
        listening = read_port_file(port_file, worker.instance_id);
        if (listening)
            break;
        // The group outlives its leader where a wrapper ran the worker as its child.
        const bool starting = process_alive(started.pid) || group_alive(started.pid);
        if (!starting || timer.elapsed() > START_TIMEOUT_MSEC) {
            end_group(started.pid);
            worker.running = false;
            worker.pid = 0;
            worker.group = 0;
            write_record(worker);
            throw ZLVError(QStringLiteral("The Cloud Worker \"%1\" did not start; see its log.").arg(worker.name));
        }
        QThread::msleep(20);
    }
    worker.port = listening->first;
    worker.pid = listening->second > 0 ? listening->second : started.pid;
    worker.group = started.pid;
    worker.running = true;
    try {
        write_record(worker);
    } catch (const ZLVError &) {
        // A worker its record does not name would run on unlisted.
        end_group(started.pid);
        throw;
    }
#else
    Q_UNUSED(worker);
    throw ZLVError(QStringLiteral("Cloud Workers on this computer need a Unix system."));
#endif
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
    if (worker.running) {
        ::kill(pid_t(worker.pid), SIGTERM);
        QElapsedTimer timer;
        timer.start();
        while (worker_process_runs(worker.pid, worker.instance_id) && timer.elapsed() < STOP_TIMEOUT_MSEC)
            QThread::msleep(20);
        if (worker_process_runs(worker.pid, worker.instance_id))
            ::kill(pid_t(worker.pid), SIGKILL);
    }
#ifdef Q_OS_UNIX
    // What else its start left in its group (a wrapper that ran it); a group is only ever ours.
    if (worker.group > 0 && worker.group != worker.pid)
        end_group(worker.group);
#endif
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
    const bool cut = log.size() > max_bytes;
    if (cut)
        log.seek(log.size() - max_bytes);
    QByteArray tail = log.readAll();
    // The cut may fall inside a character: its leftover bytes are no text of the log.
    if (cut) {
        qsizetype start = 0;
        while (start < tail.size() && start < 3 && (uchar(tail.at(start)) & 0xC0) == 0x80)
            ++start;
        tail.remove(0, start);
    }
    return QString::fromUtf8(tail);
}
