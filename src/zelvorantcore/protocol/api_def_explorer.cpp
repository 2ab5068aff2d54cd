#include "api_def_explorer.h"

#include "zelvorantcore/cloud/cloud_node.h"


#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonValue>
#include <QMutexLocker>
#include <QUuid>

WebsClientManager::WebsClientManager(std::shared_ptr<CloudNode> node) : node(std::move(node)) {}

std::pair<WebsClientPtr, OPResult> WebsClientManager::get_webs_client()
{
    QMutexLocker lock(&_mutex);
    if (_released)
        return {nullptr, OPResult::fail(QStringLiteral("The connection to the Cloud Worker was closed."))};
    if (!node)
        return {nullptr, OPResult::fail(QStringLiteral("No Cloud Worker is selected."))};
    if (!_client) {
        _client = std::make_shared<WebsClient>(node, QUuid::createUuid().toString(QUuid::WithoutBraces));
        cloud_manager_glbl().add_worker_id(node, _client->worker_id);
    }
    return {_client, OPResult::ok()};
}

void WebsClientManager::delete_()
{
    QMutexLocker lock(&_mutex);
    _released = true;
    // The worker keeps nothing for an explorer connection: its process ends with it.
    if (_client)
        cloud_manager_glbl().remove_worker_id(node, _client->worker_id);
    _client.reset();
}

void WebsClientManager::delete_async()
{
    // Nothing to wait for: requests in flight keep their own copy of the client.
    delete_();
}

bool WebsClientManager::is_released() const
{
    QMutexLocker lock(&_mutex);
    return _released;
}

LocalFileMetaTree::LocalFileMetaTree(int max_level, bool get_dates_in_utc)
    : max_level(max_level), get_dates_in_utc(get_dates_in_utc)
{
}

namespace {

ObjectStorageMeta local_meta(const QFileInfo &entry, const QString &key, const QString &prefix, bool utc)
{
    ObjectStorageMeta meta;
    meta.name = entry.fileName().isEmpty() ? key : entry.fileName();
    meta.key = key;
    meta.prefix = prefix;
    meta.is_folder = entry.isDir();
    meta.size = meta.is_folder ? 0 : entry.size();
    const QDateTime modified = entry.lastModified();
    meta.last_modified = (utc ? modified.toUTC() : modified).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return meta;
}

} // namespace

QList<ObjectStorageMeta> LocalFileMetaTree::get_tree(const QString &prefix) const
{
    if (prefix.isEmpty()) {
        QList<ObjectStorageMeta> top;
        const QString home = QDir::toNativeSeparators(QDir::homePath());
        for (const QString &path : {home, QDir::toNativeSeparators(QDir::rootPath())}) {
            ObjectStorageMeta meta = local_meta(QFileInfo(path), path, QString(), get_dates_in_utc);
            if (path != home)
                meta.name = path;
            top << meta;
        }
        return top;
    }
    const QFileInfo folder(prefix);
    if (!folder.isDir() || !folder.isReadable())
        throw UserError(QStringLiteral("The folder \"%1\" cannot be read.").arg(prefix));
    return _list(prefix, 0);
}

QList<ObjectStorageMeta> LocalFileMetaTree::_list(const QString &folder, int level) const
{
    QList<ObjectStorageMeta> list;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        const QString key = QDir::toNativeSeparators(QDir(folder).filePath(entry.fileName()));
        ObjectStorageMeta meta = local_meta(entry, key, folder, get_dates_in_utc);
        if (meta.is_folder && level < max_level && entry.isReadable()) {
            meta.children = _list(key, level + 1);
            meta.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
        }
        list << meta;
    }
    return list;
}

OPResult LocalFile::create_folder(const QString &path) const
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return OPResult::fail(QStringLiteral("A file named \"%1\" exists already.").arg(info.fileName()));
    if (!QDir().mkpath(path))
        return OPResult::fail(QStringLiteral("The folder \"%1\" cannot be made.").arg(path));
    return OPResult::ok(QStringLiteral("Folder created."));
}

OPResult LocalFile::delete_keys(const QStringList &keys, bool delete_sub_keys) const
{
    for (const QString &key : keys) {
        const QFileInfo info(key);
        const QString canonical = info.canonicalFilePath();
        if (canonical == QDir::rootPath() || canonical == QDir(QDir::homePath()).canonicalPath())
            return OPResult::fail(QStringLiteral("\"%1\" cannot be deleted.").arg(key));
        if (!info.exists() && !info.isSymLink())
            return OPResult::fail(QStringLiteral("\"%1\" does not exist.").arg(key));
        bool done = false;
        if (info.isDir() && !info.isSymLink())
            done = delete_sub_keys ? QDir(key).removeRecursively() : QDir().rmdir(key);
        else
            done = QFile::remove(key);
        if (!done)
            return OPResult::fail(QStringLiteral("\"%1\" cannot be deleted.").arg(key),
                                  info.isDir() && !delete_sub_keys ? QStringLiteral("The folder is not empty.") : QString());
    }
    return OPResult::ok();
}

std::optional<QString> check_new_folder_name(const QString &name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("Please enter a folder name.");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("A folder name cannot contain \"/\" or \"\\\".");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\".\" and \"..\" cannot be folder names.");
    return std::nullopt;
}
