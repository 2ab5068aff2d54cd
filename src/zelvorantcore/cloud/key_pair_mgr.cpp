/*
 * Finds the key pair file of a region and user in one folder, or has the cloud provider make a
 * pair and stores it there. The file name carries all that a later call needs: region, user and
 * time of creation, so there is no separate index to keep in step.
 */
#include "key_pair_mgr.h"

#include "cloud_provider.h"
#include "zelvorantcore/base/core_def.h"
#include "instance_files_mgr.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

KeyPairManager::KeyPairManager(const QString &key_pairs_dir) : _dir(key_pairs_dir) {}

QString KeyPairManager::default_key_pairs_dir()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("key_pairs"));
}

// A name part: letters, digits, dot, dash and underscore only, so it stays one file name.
static QString name_part(const QString &text)
{
    // Replacing comes before stripping the leading dots: "eu west/1" becomes "eu_west_1", "..bob"
    // becomes "bob", and "..." ends up empty and turns into "user".
    QString part = text;
    part.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    part.remove(QRegularExpression(QStringLiteral("^[.]+")));
    return part.isEmpty() ? QStringLiteral("user") : part;
}

KeyPairManager::KeyPair KeyPairManager::get_latest_key_pair_name_and_path(const CloudRegionPtr &region,
                                                                          const CloudAuthPtr &auth,
                                                                          const QString &username)
{
    if (!region)
        throw ZLVError(QStringLiteral("No region was given for the key pair."));
    const QString stem = QStringLiteral("zlv-%1-%2-").arg(name_part(region->name), name_part(username));
    const QDir dir(_dir);
    // Names end in a sortable time, so the last one is the newest.
    const QStringList existing = dir.entryList({stem + QStringLiteral("*.pem")}, QDir::Files, QDir::Name);
    if (!existing.isEmpty()) {
        // Taking off the four characters of ".pem" gives back the pair's name. The provider is not
        // contacted on this path.
        const QString file = existing.last();
        return {file.chopped(4), dir.filePath(file), false};
    }
    // Fourteen digits in UTC, so text order is time order: 20240131235959 sorts before
    // 20240201000000.
    const QString name = stem + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
    const QString pem = cloud_provider_for(region)->create_key_pair(region, auth, name);
    if (!CoreDef::make_config_dir() || !QDir().mkpath(_dir))
        throw ZLVError(QStringLiteral("The key pair folder %1 cannot be made.").arg(_dir));
    QFile::setPermissions(_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = dir.filePath(name + QStringLiteral(".pem"));
    InstanceFilesManager::write_user_only_file(path, pem.toUtf8());
    return {name, path, true};
}
