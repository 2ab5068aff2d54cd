#pragma once

// A real zlv-worker on loopback for the worker tests: a fresh home and access token, stopped
// when the fixture goes. The program's path comes from the build (ZLV_WORKER_PATH).

#include "zelvorantcore/cloud_def.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Starts a worker with a fresh home and token; stops it when it goes.
struct Worker
{
    QTemporaryDir dir;
    QProcess process;
    std::shared_ptr<CloudNode> node = std::make_shared<CloudNode>();

    explicit Worker(const QByteArray &token = "0123456789abcdef0123456789abcdef", const QString &bin_folder = {})
    {
        if (!bin_folder.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PATH"), bin_folder + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
            process.setProcessEnvironment(environment);
        }
        const QString token_path = dir.filePath(QStringLiteral("token"));
        QFile token_file(token_path);
        token_file.open(QIODevice::WriteOnly);
        token_file.write(token);
        token_file.close();
        token_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QString port_path = dir.filePath(QStringLiteral("port"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ZLV_WORKER_PATH),
                      {QStringLiteral("--home"), home(), QStringLiteral("--token-file"), token_path,
                       QStringLiteral("--port-file"), port_path, QStringLiteral("--instance-id"), QStringLiteral("test")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(port_path), 15000);
        QFile port_file(port_path);
        port_file.open(QIODevice::ReadOnly);
        node->name = QStringLiteral("test worker");
        node->webs_port = quint16(port_file.readAll().toUInt());
        node->token_file = token_path;
    }
    ~Worker()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString home() const { return dir.filePath(QStringLiteral("home")); }
    void put(const QString &relative, const QByteArray &content) const
    {
        const QString path = QDir(home()).filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
    }
};
