/*
 * Writes the files that belong to one Cloud Worker into a folder named after its uuid, and builds
 * the script that opens a shell on it. Both save methods go through instance_folder, which checks
 * the uuid, then make_folder, and finally write_user_only_file. For a remote worker
 * save_certificates has to run first, because save_ssh_connection_file reads the key path that it
 * stored.
 */
#include "instance_files_mgr.h"

#include "container_helper.h"
#include "zelvorantcore/base/core_def.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

static const QFileDevice::Permissions USER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void InstanceFilesManager::write_user_only_file(const QString &path, const QByteArray &data, bool executable)
{
    const QFileDevice::Permissions permissions = executable ? USER_ONLY | QFileDevice::ExeOwner : USER_ONLY;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw ZLVError(QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString()));
    file.setPermissions(permissions);
    if (file.write(data) < 0 || !file.commit())
        throw ZLVError(QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString()));
    QFile::setPermissions(path, permissions);
}

// Uuids and instance ids are ours: hex digits and dashes, nothing that walks out of a folder.
static void check_uuid(const QString &uuid)
{
    // Neither a slash nor a dot can match, so "../x" is refused, while a uuid of 36 characters
    // with its dashes passes.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f-]{8,64}$"));
    if (!pattern.match(uuid).hasMatch())
        throw ZLVError(QStringLiteral("\"%1\" does not name a Cloud Worker.").arg(uuid));
}

QString InstanceFilesManager::instance_folder(const QString &uuid) const
{
    check_uuid(uuid);
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("instances/") + uuid);
}

static QString make_folder(const QString &folder)
{
    // An existing folder is no failure, so saving again for the same worker replaces its files.
    if (!CoreDef::make_config_dir() || !QDir().mkpath(folder))
        throw ZLVError(QStringLiteral("The folder %1 cannot be made.").arg(folder));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

void InstanceFilesManager::save_certificates(const QString &uuid, const QString &srv_rootCA_pem,
                                             const QString &app_user_pem, const QString &key_pair_full_path)
{
    const QDir folder(make_folder(instance_folder(uuid)));
    write_user_only_file(folder.filePath(QStringLiteral("srv_rootCA.pem")), srv_rootCA_pem.toUtf8());
    write_user_only_file(folder.filePath(QStringLiteral("app_user.pem")), app_user_pem.toUtf8());
    // Holds the path of the key file, not the key, and no line end: the script builder uses the
    // whole content as the path.
    write_user_only_file(folder.filePath(QStringLiteral("key_pair_path")), key_pair_full_path.toUtf8());
}

// Single-quoted for a POSIX shell.
static QString shell_quoted(const QString &text)
{
    // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString InstanceFilesManager::save_ssh_connection_file(const QString &uuid, const QString &dns,
                                                       bool is_local_container)
{
    const QDir folder(make_folder(instance_folder(uuid)));
    QString command;
    if (is_local_container) {
        // The same folder that LocalWorker::home() names. The address is not used for a local
        // worker, and a failed cd opens no shell.
        const QString home = QDir(ContainerHelper::workers_folder()).filePath(uuid + QStringLiteral("/home"));
        command = QStringLiteral("cd %1 && exec \"${SHELL:-bash}\"").arg(shell_quoted(home));
    } else {
        // An empty address, or one with a space, quote or semicolon, throws here before any script
        // is written.
        static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9.-]{1,253}$"));
        if (!host.match(dns).hasMatch())
            throw ZLVError(QStringLiteral("The Cloud Worker's address \"%1\" is not a host name.").arg(dns));
        QFile key_path_file(folder.filePath(QStringLiteral("key_pair_path")));
        if (!key_path_file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("The key pair of this Cloud Worker is not on this computer."));
        const QString key_path = QString::fromUtf8(key_path_file.readAll());
        command = QStringLiteral("exec ssh -i %1 ubuntu@%2").arg(shell_quoted(key_path), dns);
    }
    const QString path = folder.filePath(QStringLiteral("ssh_connect.sh"));
    write_user_only_file(path, (QStringLiteral("#!/bin/sh\n") + command + QLatin1Char('\n')).toUtf8(), true);
    return path;
}
