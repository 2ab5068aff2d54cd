#pragma once

// The connections users define in each region, kept by the region's store: for this computer a
// file in the worker folder, readable by the user alone; the connections' secrets are kept in
// the desktop's keyring, or in the file where no keyring answers.

#include "cloud_def.h"
#include "zelvorantcore/base/core_def.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

using DefinedConnectionPtr = std::shared_ptr<DefinedConnection>;

class DefinedConnectionProvider
{
public:
    virtual ~DefinedConnectionProvider() = default;

    // The region's connections. Throws ZLVError when they cannot be read, so that a failed store
    // is told apart from an empty one.
    virtual QList<DefinedConnectionPtr> get_conn_list() = 0;
    // The new connection's uuid (empty on failure) and the outcome.
    virtual std::pair<QString, OPResult> create(const QString &name, const ConnConfPtr &conn_conf,
                                                const std::optional<QString> &tree_path = {}, bool can_write = true) = 0;
    virtual OPResult update(const QString &conn_uuid, const QString &name, const ConnConfPtr &conn_conf,
                            const std::optional<QString> &tree_path = {}, bool can_write = true) = 0;
    // The stored connection (none on failure) and the outcome; an unknown uuid is a failure.
    virtual std::pair<DefinedConnectionPtr, OPResult> get_conn(const QString &conn_uuid) = 0;
    virtual OPResult delete_conn(const QString &conn_uuid) = 0;
};

using DefinedConnectionProviderPtr = std::shared_ptr<DefinedConnectionProvider>;

// The store of this computer's region: one JSON file, written whole to a temporary file and
// renamed, mode 0600. Besides the stored connections it lists the built-in, read-only connection
// to the files of the region's next ready Cloud Worker. Safe to use from several threads.
class LocalDefinedConnectionProvider : public DefinedConnectionProvider
{
public:
    // `file_path`: the store's file; default_file_path() when empty.
    explicit LocalDefinedConnectionProvider(std::shared_ptr<CloudRegion> region, const QString &file_path = {});

    static QString default_file_path();
    // The uuid of the built-in worker-files connection.
    static const QString WORKER_FILES_UUID;

    QList<DefinedConnectionPtr> get_conn_list() override;
    std::pair<QString, OPResult> create(const QString &name, const ConnConfPtr &conn_conf,
                                        const std::optional<QString> &tree_path = {}, bool can_write = true) override;
    OPResult update(const QString &conn_uuid, const QString &name, const ConnConfPtr &conn_conf,
                    const std::optional<QString> &tree_path = {}, bool can_write = true) override;
    std::pair<DefinedConnectionPtr, OPResult> get_conn(const QString &conn_uuid) override;
    OPResult delete_conn(const QString &conn_uuid) override;

    const QString file_path;

private:
    std::shared_ptr<CloudRegion> _region;
};

class DefinedConnectionProviderFactory
{
public:
    // The store of the region: this computer's file for the local region, a store set with
    // set_provider, or one whose every call fails with "cannot be reached from this computer".
    static DefinedConnectionProviderPtr get_defined_conn_provider(const std::shared_ptr<CloudRegion> &region);
    // Puts a store in place for the region with this hash key (tests, other builds); none
    // removes it.
    static void set_provider(const QString &region_hash_key, DefinedConnectionProviderPtr provider);
};
