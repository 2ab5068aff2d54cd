#pragma once

#include <QByteArray>
#include <QString>

// Files the client keeps for each launched Cloud Worker (<config folder>/instances/<uuid>/):
// the certificates that secure its connection, the key pair it was launched with, and the
// script that opens a terminal on it. Everything is readable by the user only.
class InstanceFilesManager
{
public:
    // Stores the worker's certificates and the path of its key pair. Throws ZLVError when the
    // uuid is not one of ours or a file cannot be written.
    void save_certificates(const QString &uuid, const QString &srv_rootCA_pem, const QString &app_user_pem,
                           const QString &key_pair_full_path);
    // Writes the script that opens a shell on the worker and returns its path: ssh to dns with
    // the worker's key pair, or a shell in the home folder of a worker of this computer. Throws
    // ZLVError for a uuid or address that could change the command.
    QString save_ssh_connection_file(const QString &uuid, const QString &dns, bool is_local_container);

    QString instance_folder(const QString &uuid) const;

    // Writes data to path through a temporary file, readable and writable by the user only
    // from the start (executable too when asked). Throws ZLVError with the system's reason.
    static void write_user_only_file(const QString &path, const QByteArray &data, bool executable = false);
};
