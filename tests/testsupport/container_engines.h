#pragma once

// Container engines for tests: the real podman where setup installed it and it answers, a
// scripted engine that is installed but cannot reach its daemon, and a search path that holds
// no engine at all. Never pulls from the network.

#include "zelvorantcore/base/core_conf.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace container_engines {

// Runs a program with its arguments, for at most a minute; its exit code, or -1.
inline int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(60000))
        return -1;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Empty when the real podman is installed and answers; else why a test of it must be skipped.
inline QString podman_unusable()
{
    static const QString reason = [] {
        const QString podman = QStandardPaths::findExecutable(QStringLiteral("podman"));
        if (podman.isEmpty())
            return QStringLiteral("podman is not installed (scripts/setup.sh installs it)");
        QByteArray output;
        if (run(podman, {QStringLiteral("info")}, &output) != 0)
            return QStringLiteral("podman does not answer here: ") + QString::fromLocal8Bit(output).trimmed().right(300);
        return QString();
    }();
    return reason;
}

// A search path of its own while it lives (PATH holds only its folder), with the configured
// engine set; scripted engines are added to the folder.
struct EnginePath
{
    QTemporaryDir dir;
    const QByteArray old_path = qgetenv("PATH");
    const QString old_engine = core_conf_glbl().container__engine();

    explicit EnginePath(const QString &engine)
    {
        qputenv("PATH", dir.path().toLocal8Bit());
        core_conf_glbl().set_container__engine(engine);
    }
    ~EnginePath()
    {
        qputenv("PATH", old_path);
        core_conf_glbl().set_container__engine(old_engine);
    }
    EnginePath(const EnginePath &) = delete;
    EnginePath &operator=(const EnginePath &) = delete;

    // An engine program that is installed but whose daemon is not there, as docker says it.
    void add_silent_engine(const QString &name) const
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("#!/bin/sh\necho 'Client: Docker Engine'\n"
                   "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
                   "Is the docker daemon running?' >&2\nexit 1\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

// The real podman as the configured engine, with a worker image repository of this test run
// alone, so that images of other runs never show. Images it adds are made from a local file
// (no registry) and removed at its end.
struct PodmanImages
{
    const QString podman = QStandardPaths::findExecutable(QStringLiteral("podman"));
    const QString repository = QStringLiteral("localhost/zlv-test-%1-%2/zlvworker")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(QRandomGenerator::global()->bounded(1000000));
    const QString old_engine = core_conf_glbl().container__engine();
    const QString old_repository = core_conf_glbl().container__image_repository();
    QStringList tags;
    QTemporaryDir dir;

    PodmanImages()
    {
        core_conf_glbl().set_container__engine(QStringLiteral("podman"));
        core_conf_glbl().set_container__image_repository(repository);
    }
    ~PodmanImages()
    {
        QStringList references;
        for (const QString &tag : std::as_const(tags))
            references << repository + QLatin1Char(':') + tag;
        if (!references.isEmpty())
            run(podman, QStringList{QStringLiteral("rmi"), QStringLiteral("-f")} + references);
        core_conf_glbl().set_container__engine(old_engine);
        core_conf_glbl().set_container__image_repository(old_repository);
    }
    PodmanImages(const PodmanImages &) = delete;
    PodmanImages &operator=(const PodmanImages &) = delete;

    // Imports a one-file image under the tag; true when the engine holds it.
    bool add(const QString &tag)
    {
        const QString tarball = dir.filePath(QStringLiteral("image.tar"));
        if (!QFile::exists(tarball)) {
            QFile content(dir.filePath(QStringLiteral("content")));
            if (!content.open(QIODevice::WriteOnly))
                return false;
            content.write("worker\n");
            content.close();
            if (run(QStringLiteral("tar"), {QStringLiteral("-cf"), tarball, QStringLiteral("-C"), dir.path(),
                                            QStringLiteral("content")})
                != 0)
                return false;
        }
        tags << tag;
        return run(podman, {QStringLiteral("import"), QStringLiteral("-q"), tarball,
                            repository + QLatin1Char(':') + tag})
               == 0;
    }
    bool remove(const QString &tag)
    {
        return run(podman, {QStringLiteral("rmi"), QStringLiteral("-f"), repository + QLatin1Char(':') + tag}) == 0;
    }
};

} // namespace container_engines
