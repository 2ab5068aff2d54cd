#pragma once

// The client's handle on one Cloud Worker for an explorer connection, and the local disk seen
// the way the explorer's trees see a worker's files.

#include "api_def.h"
#include "api_def_data.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

// The client's handle on one Cloud Worker for one explorer connection: it hands out the client
// that requests travel with, in a worker process slot of its own, so ending that slot after a
// script run never touches a worksheet's. Once released it hands out nothing. Thread-safe.
class WebsClientManager
{
public:
    explicit WebsClientManager(std::shared_ptr<CloudNode> node);
    WebsClientManager(const WebsClientManager &) = delete;
    WebsClientManager &operator=(const WebsClientManager &) = delete;

    // The worker; none for a manager made without one.
    const std::shared_ptr<CloudNode> node;

    // The client, then the outcome of getting it; the client is null on failure.
    std::pair<WebsClientPtr, OPResult> get_webs_client();
    // Releases the client and returns when done.
    void delete_();
    // Starts the release and returns at once.
    void delete_async();
    bool is_released() const;

private:
    mutable QMutex _mutex;
    WebsClientPtr _client;
    bool _released = false;
};

using WebsClientManagerPtr = std::shared_ptr<WebsClientManager>;

// Lists local folders one level at a time as ObjectStorageMeta entries, keys in the platform's
// path form without a closing separator. The empty prefix is the top of the tree: the user's
// home folder, then the file system's root.
class LocalFileMetaTree
{
public:
    explicit LocalFileMetaTree(int max_level = 0, bool get_dates_in_utc = false);

    // Throws UserError when the folder cannot be read.
    QList<ObjectStorageMeta> get_tree(const QString &prefix) const;

    int max_level;
    bool get_dates_in_utc;

private:
    QList<ObjectStorageMeta> _list(const QString &folder, int level) const;
};

// Folders and deletions on the local disk, each with its outcome.
class LocalFile
{
public:
    // Makes the folder and any missing parents.
    OPResult create_folder(const QString &path) const;
    // A folder goes only with delete_sub_keys (then with everything under it) or when empty.
    // The file system's root and the home folder are never deleted.
    OPResult delete_keys(const QStringList &keys, bool delete_sub_keys) const;
};

// Why a new folder name cannot be used, or none when it can: it must not be empty, hold a path
// separator or be "." or "..".
std::optional<QString> check_new_folder_name(const QString &name);
