#pragma once

// A Dask cluster on loopback for tests: a dask-scheduler and its dask-worker processes (Debian's
// python3-distributed), each in a process group of its own that dies with the test process, all
// stopped when the fixture goes. Workers run without a nanny, so a killed worker stays dead.

#include <QByteArray>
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
        process->setWorkingDirectory(dir.path());
        process->start(QStandardPaths::findExecutable(QStringLiteral("dask-worker")),
                       {address, QStringLiteral("--no-nanny"), QStringLiteral("--nthreads"), QStringLiteral("1"),
                        QStringLiteral("--memory-limit"), memory_limit, QStringLiteral("--host"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--no-dashboard"), QStringLiteral("--local-directory"),
                        dir.path()});
        workers.push_back(std::move(process));
    }

    void read_log() { scheduler_log += scheduler.readAll(); }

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
