#pragma once

// A second local user for the tests that play another person on the same computer: made with
// useradd for the test (a fresh name, no home of the tested user's), removed with its processes
// when the fixture goes. Only root can make one; `why_not()` says why a test must skip.

#include <QByteArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <unistd.h>

class OtherUser
{
public:
    struct Run
    {
        int exit_code = -1;
        QByteArray out;
        QByteArray err;
        bool finished = false;
    };

    OtherUser()
    {
        if (::geteuid() != 0) {
            _why_not = QStringLiteral("Only root can make a second local user.");
            return;
        }
        const QString useradd = QStandardPaths::findExecutable(QStringLiteral("useradd"), {"/usr/sbin", "/sbin"});
        _runuser = QStandardPaths::findExecutable(QStringLiteral("runuser"), {"/usr/sbin", "/sbin", "/usr/bin"});
        if (useradd.isEmpty() || _runuser.isEmpty()) {
            _why_not = QStringLiteral("useradd or runuser is missing.");
            return;
        }
        _name = QStringLiteral("zlvo%1").arg(QRandomGenerator::global()->bounded(1000000), 6, 10, QLatin1Char('0'));
        QProcess add;
        add.start(useradd, {QStringLiteral("--no-create-home"), QStringLiteral("--home-dir"),
                            QStringLiteral("/nonexistent"), QStringLiteral("--shell"), QStringLiteral("/bin/sh"),
                            QStringLiteral("--user-group"), _name});
        if (!add.waitForFinished(60000) || add.exitCode() != 0) {
            _why_not = QStringLiteral("useradd failed: ") + QString::fromLocal8Bit(add.readAllStandardError());
            _name.clear();
        }
    }

    ~OtherUser()
    {
        if (_name.isEmpty())
            return;
        QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-u"), _name});
        const QString userdel = QStandardPaths::findExecutable(QStringLiteral("userdel"), {"/usr/sbin", "/sbin"});
        if (!userdel.isEmpty())
            QProcess::execute(userdel, {QStringLiteral("--force"), _name});
    }

    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    bool available() const { return !_name.isEmpty(); }
    QString why_not() const { return _why_not; }
    QString name() const { return _name; }

    // Runs a program as the other user, with a clean environment and a working folder of /tmp.
    Run run(const QString &program, const QStringList &arguments, int timeout_ms = 120000,
            const QByteArray &input = {}) const
    {
        Run result;
        if (!available())
            return result;
        QProcess process;
        process.setWorkingDirectory(QStringLiteral("/tmp"));
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        process.setProcessEnvironment(env);
        process.start(_runuser, QStringList{QStringLiteral("-u"), _name, QStringLiteral("--"), program} + arguments);
        if (!process.waitForStarted(30000))
            return result;
        if (!input.isEmpty())
            process.write(input);
        process.closeWriteChannel();
        result.finished = process.waitForFinished(timeout_ms);
        if (!result.finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Python code run as the other user (`python3 -c`).
    Run python(const QString &code, int timeout_ms = 120000) const
    {
        return run(QStringLiteral("python3"), {QStringLiteral("-c"), code}, timeout_ms);
    }

private:
    QString _name;
    QString _runuser;
    QString _why_not;
};
