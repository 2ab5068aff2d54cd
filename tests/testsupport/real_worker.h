#pragma once

// A real zlv-worker on loopback for tests: a fresh home and access token, stopped when the
// fixture goes (and with the test process, should that die first). stop() ends the process as a
// crash would; start() brings it back on its port. The program's path comes from the build
// (ZLV_WORKER_PATH).

#include "zelvorantcore/cloud/cloud_def.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>

struct RealWorker
{
    QTemporaryDir dir;
    QProcess process;
    std::shared_ptr<CloudNode> node = std::make_shared<CloudNode>();

    // Options the worker is started with besides its home, token and port.
    QStringList options;

    // `bin_folder` goes first on the worker's PATH (for stand-in programs it runs); each
    // "NAME=value" of `environment` is set for the worker besides the test's own.
    explicit RealWorker(const QByteArray &token = "0123456789abcdef0123456789abcdef", const QString &bin_folder = {},
                        const QStringList &worker_options = {}, const QStringList &environment = {})
        : options(worker_options)
    {
        if (!bin_folder.isEmpty() || !environment.isEmpty()) {
            QProcessEnvironment given = QProcessEnvironment::systemEnvironment();
            if (!bin_folder.isEmpty())
                given.insert(QStringLiteral("PATH"), bin_folder + QLatin1Char(':') + given.value(QStringLiteral("PATH")));
            for (const QString &entry : environment)
                given.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
            process.setProcessEnvironment(given);
        }
        const QString token_path = dir.filePath(QStringLiteral("token"));
        QFile token_file(token_path);
        if (!token_file.open(QIODevice::WriteOnly))
            qFatal("cannot write the token");
        token_file.write(token);
        token_file.close();
        token_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        node->uuid = QStringLiteral("node-1");
        node->name = QStringLiteral("test worker");
        node->instance_id = QStringLiteral("test-worker");
        node->token_file = token_path;
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        start();
    }
    ~RealWorker() { stop(); }

    bool start()
    {
        const QString port_path = dir.filePath(QStringLiteral("port"));
        QFile::remove(port_path);
        QStringList args{QStringLiteral("--home"), home(), QStringLiteral("--token-file"), node->token_file,
                         QStringLiteral("--port-file"), port_path, QStringLiteral("--instance-id"), node->instance_id};
        args << options;
        if (node->webs_port)
            args << QStringLiteral("--port") << QString::number(node->webs_port);
        process.start(QStringLiteral(ZLV_WORKER_PATH), args);
        // The worker renames the port file into place, whole, once it listens.
        if (!QTest::qWaitFor([&] { return QFile::exists(port_path); }, 60000))
            return false;
        QFile port_file(port_path);
        if (!port_file.open(QIODevice::ReadOnly))
            return false;
        node->webs_port = quint16(QJsonDocument::fromJson(port_file.readAll()).object().value(QStringLiteral("port")).toInt());
        node->ready = true;
        return node->webs_port != 0;
    }
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QString home() const { return dir.filePath(QStringLiteral("home")); }
    // A file of the home as the worker names it, under the home on this computer.
    QString local_path(const QString &worker_path) const
    {
        QString relative = worker_path;
        relative.remove(0, qsizetype(QStringLiteral("/home/ubuntu/").size()));
        return QDir(home()).filePath(relative);
    }
    // The local path of `relative` in the home, its folder made.
    QString path(const QString &relative) const
    {
        const QString file = QDir(home()).filePath(relative);
        QDir().mkpath(QFileInfo(file).path());
        return file;
    }
    void put(const QString &relative, const QByteArray &content) const
    {
        QFile file(path(relative));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write into the worker's home");
        file.write(content);
    }
};

using Worker = RealWorker;
