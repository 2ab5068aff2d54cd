/*
 * Runs the worker program as a child process and trades start-up data with it through files in a
 * temporary folder: a token file goes in, a port file comes back. The port is kept in the node and
 * passed again on later starts, so a client that holds the node finds the worker at the same place
 * after stop() and start(). The home lies in the same folder and stop() leaves it alone, so the
 * worker's files survive a restart.
 */
#pragma once

// A real zlv-worker on loopback with a fresh home and token, for tests that drive a worksheet
// against it. stop() ends the process as a crash would; start() brings it back on its port.

#include "zelvorantcore/cloud_def.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

struct RealWorker
{
    QTemporaryDir dir;
    QProcess process;
    std::shared_ptr<CloudNode> node = std::make_shared<CloudNode>();

    RealWorker()
    {
        const QString token_path = dir.filePath(QStringLiteral("token"));
        QFile token_file(token_path);
        if (!token_file.open(QIODevice::WriteOnly))
            qFatal("cannot write the token");
        token_file.write("0123456789abcdef0123456789abcdef");
        token_file.close();
        token_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        node->name = QStringLiteral("test worker");
        node->instance_id = QStringLiteral("test-worker");
        node->token_file = token_path;
        start();
    }
    ~RealWorker() { stop(); }

    bool start()
    {
        const QString port_path = dir.filePath(QStringLiteral("port"));
        // A port file left by the previous run would end the wait below before the new process is
        // up.
        QFile::remove(port_path);
        QStringList args{QStringLiteral("--home"), home(), QStringLiteral("--token-file"), node->token_file,
                         QStringLiteral("--port-file"), port_path, QStringLiteral("--instance-id"), node->instance_id};
        // Zero on the first start, which passes no port; later starts ask for the one read back
        // then.
        if (node->webs_port)
            args << QStringLiteral("--port") << QString::number(node->webs_port);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ZLV_WORKER_PATH), args);
        if (!QTest::qWaitFor([&] { return QFile::exists(port_path); }, 15000))
            return false;
        // The file can exist a moment before its content is written.
        QTest::qWait(50);
        QFile port_file(port_path);
        if (!port_file.open(QIODevice::ReadOnly))
            return false;
        // Empty or non-numeric text converts to 0, which makes start() return false.
        node->webs_port = quint16(port_file.readAll().trimmed().toUInt());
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
        // Cuts by length without comparing, so the path must begin with that prefix:
        // "/home/ubuntu/data/a.csv" becomes data/a.csv under home().
        QString relative = worker_path;
        relative.remove(0, qsizetype(QStringLiteral("/home/ubuntu/").size()));
        return QDir(home()).filePath(relative);
    }
    void put(const QString &relative, const QByteArray &content) const
    {
        const QString path = QDir(home()).filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write into the worker's home");
        file.write(content);
    }
};
