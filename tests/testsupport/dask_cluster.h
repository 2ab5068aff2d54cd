#pragma once

// A Dask cluster on loopback for tests: a dask-scheduler and its dask-worker processes (Debian's
// python3-distributed), each in a process group of its own that dies with the test process, all
// stopped when the fixture goes. Workers run without a nanny, so a killed worker stays dead.
// Their logs go to files: a pipe the test does not drain while it waits would fill, and a
// Dask worker writing its warnings into it would stop answering its scheduler.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

struct DaskCluster
{
    QTemporaryDir dir;
    QProcess scheduler;
    std::vector<std::unique_ptr<QProcess>> workers;
    QString address;
    QByteArray scheduler_log;

    ~DaskCluster() { stop(); }

    static void own_group(QProcess &process)
    {
        process.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        process.setProcessChannelMode(QProcess::MergedChannels);
    }

    // Starts the scheduler and `count` workers of `memory_limit` each; true once every worker
    // has registered with the scheduler.
    bool start(int count = 2, const QString &memory_limit = QStringLiteral("512MB"))
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dask-scheduler"));
        if (program.isEmpty())
            return false;
        own_group(scheduler);
        to_file(scheduler, QStringLiteral("scheduler.log"));
        scheduler.setWorkingDirectory(dir.path());
        scheduler.start(program, {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                  QStringLiteral("0"), QStringLiteral("--no-dashboard")});
        static const QRegularExpression at(QStringLiteral("Scheduler at:\\s+(tcp://127\\.0\\.0\\.1:\\d+)"));
        if (!QTest::qWaitFor([&] {
                read_log();
                const auto match = at.match(QString::fromUtf8(scheduler_log));
                if (match.hasMatch())
                    address = match.captured(1);
                return !address.isEmpty();
            }, 90000))
            return false;
        for (int i = 0; i < count; ++i)
            start_worker(memory_limit);
        return QTest::qWaitFor([&] { return registered() == count; }, 180000);
    }

    void start_worker(const QString &memory_limit = QStringLiteral("512MB"))
    {
        auto process = std::make_unique<QProcess>();
        own_group(*process);
        to_file(*process, QStringLiteral("worker-%1.log").arg(workers.size()));
        process->setWorkingDirectory(dir.path());
        process->start(QStandardPaths::findExecutable(QStringLiteral("dask-worker")),
                       {address, QStringLiteral("--no-nanny"), QStringLiteral("--nthreads"), QStringLiteral("1"),
                        QStringLiteral("--memory-limit"), memory_limit, QStringLiteral("--host"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--no-dashboard"), QStringLiteral("--local-directory"),
                        dir.path()});
        workers.push_back(std::move(process));
    }

    void to_file(QProcess &process, const QString &name)
    {
        process.setStandardOutputFile(dir.filePath(name), QIODevice::Append);
    }

    QByteArray log_of(const QString &name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void read_log() { scheduler_log = log_of(QStringLiteral("scheduler.log")); }

    // The last lines of the scheduler's log and of each worker's, for a failed test: why a
    // worker left is told there and nowhere else.
    QByteArray log_tails(int lines = 30)
    {
        const auto tail = [lines](const QByteArray &log) {
            qsizetype at = log.size();
            for (int i = 0; i <= lines && at > 0; ++i)
                at = log.lastIndexOf('\n', at - 1);
            return log.mid(at < 0 ? 0 : at);
        };
        read_log();
        // What the scheduler said of its workers, from the start: the tail is mostly clients.
        QByteArray of_workers;
        for (const QByteArray &line : scheduler_log.split('\n')) {
            if (line.contains("orker") && !line.contains("lient"))
                of_workers += line + '\n';
        }
        QByteArray said = "--- scheduler, of its workers\n" + tail(of_workers) + "--- scheduler\n" + tail(scheduler_log);
        for (size_t i = 0; i < workers.size(); ++i)
            said += "--- worker " + QByteArray::number(qulonglong(i)) + "\n"
                    + tail(log_of(QStringLiteral("worker-%1.log").arg(i)));
        return said;
    }

    // Workers the scheduler has now, as its log tells.
    int registered()
    {
        read_log();
        return int(scheduler_log.count("Register worker") - scheduler_log.count("Remove worker"));
    }

    // Kills worker `i` as a crash would.
    void kill_worker(size_t i)
    {
        QProcess &process = *workers.at(i);
        if (process.state() != QProcess::NotRunning) {
            ::kill(-pid_t(process.processId()), SIGKILL);
            process.waitForFinished(10000);
        }
    }

    void stop()
    {
        for (size_t i = 0; i < workers.size(); ++i)
            kill_worker(i);
        if (scheduler.state() != QProcess::NotRunning) {
            ::kill(-pid_t(scheduler.processId()), SIGKILL);
            scheduler.waitForFinished(10000);
        }
    }
};

// The Dask cluster a zlv-worker runs of its own when no scheduler is set: the processes of its
// script (children of the worker), the folder it was given, its scheduler's address there, and
// Python that defines own_client(folder), a client of it with the credentials in that folder.
namespace own_dask {

inline QList<qint64> processes(qint64 worker_pid)
{
    QList<qint64> found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(name + QStringLiteral("/stat")));
        QFile command(proc.filePath(name + QStringLiteral("/cmdline")));
        if (!stat.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // Not a zombie, a child of the worker.
        if (fields.size() > 2 && fields[0] != "Z" && fields[1].toLongLong() == worker_pid
            && command.readAll().contains("cluster.py"))
            found << name.toLongLong();
    }
    return found;
}

inline QString folder(qint64 worker_pid)
{
    const QList<qint64> found = processes(worker_pid);
    if (found.isEmpty())
        return {};
    QFile command(QStringLiteral("/proc/%1/cmdline").arg(found.first()));
    if (!command.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(command.readAll().split('\0').value(2));
}

inline QString address(qint64 worker_pid)
{
    const QString where = folder(worker_pid);
    QFile file(QDir(where).filePath(QStringLiteral("address")));
    return !where.isEmpty() && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

inline QString client_prelude()
{
    return QStringLiteral(
        "def own_client(folder):\n"
        "    import os\n"
        "    from distributed import Client\n"
        "    from distributed.security import Security\n"
        "    crt = os.path.join(folder, 'cluster.crt')\n"
        "    security = Security(require_encryption=True, tls_ca_file=crt, tls_client_cert=crt,\n"
        "                        tls_client_key=os.path.join(folder, 'cluster.key')) if os.path.exists(crt) else None\n"
        "    with open(os.path.join(folder, 'address'), encoding='utf-8') as f:\n"
        "        return Client(f.read().strip(), security=security, timeout=60)\n");
}

} // namespace own_dask
