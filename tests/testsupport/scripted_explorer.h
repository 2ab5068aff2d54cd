#pragma once

// The explorer panel's neighbours as a test sets them: the Cloud Workers it follows, the regions
// it shows and a region's store of defined connections in memory. Each installs itself while it
// lives.

#include "explorer/browserpanel.h"
#include "explorer/browserworker.h"
#include "cloud/fleetjobs.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QMutex>
#include <QSemaphore>
#include <QUuid>

#include <atomic>
#include <optional>

struct ScriptedPanelFleet : Exp2WorkerFleet
{
    QList<std::shared_ptr<CloudNode>> nodes;
    QStringList launched;
    // Guards nodes against the worker searches' threads.
    QMutex _mutex;
    ScriptedPanelFleet() { set_explorer_workerfleet(this); }
    ~ScriptedPanelFleet() override { set_explorer_workerfleet(nullptr); }
    QList<std::shared_ptr<CloudNode>> get_node_list(const std::shared_ptr<CloudRegion> &) override
    {
        QMutexLocker lock(&_mutex);
        return nodes;
    }
    // What reading a region's workers again finds, kept from then on; without it, `nodes`.
    std::optional<QList<std::shared_ptr<CloudNode>>> listed_now;
    std::atomic_int reads{0};
    QList<std::shared_ptr<CloudNode>> read_node_list(const std::shared_ptr<CloudRegion> &) override
    {
        ++reads;
        QMutexLocker lock(&_mutex);
        if (listed_now)
            nodes = *listed_now;
        return nodes;
    }
    void launch_with_dialog(const std::shared_ptr<CloudRegion> &region, const std::optional<QString> &,
                            const std::optional<QString> &) override
    {
        launched << region->name;
    }
    void refresh_nodes_async(const std::shared_ptr<CloudRegion> &) override {}
    void node_list_read(const std::shared_ptr<CloudRegion> &) override {}
};

// The search for a worker connection's Cloud Worker over the scripted fleet: the bound worker,
// else the first ready one; it waits for `release` when gated.
struct ScriptedReadyNodeJob : GetNextReadyNodeThread
{
    ScriptedReadyNodeJob(const std::shared_ptr<DefinedConnection> &conn, std::function<void()> search)
        : GetNextReadyNodeThread(nullptr, conn), search(std::move(search))
    {
    }
    std::function<void()> search;

protected:
    void _run() override
    {
        search();
        for (const auto &listed : explorer_workerfleet().read_node_list(region)) {
            if (!defined_conn->node_instance_id.isEmpty() ? listed->instance_id == defined_conn->node_instance_id
                                                          : listed->ready) {
                node = listed;
                return;
            }
        }
    }
};

// Regions and worker searches as a test sets them; a search waits for `release` when gated.
struct ScriptedCloud : Exp2PanelCloud
{
    QList<std::shared_ptr<CloudRegion>> regions;
    std::atomic_int searches{0};
    bool gated = false;
    QSemaphore release;
    ScriptedCloud() { set_explorer_panel_cloud(this); }
    ~ScriptedCloud() override { set_explorer_panel_cloud(nullptr); }
    QList<std::shared_ptr<CloudRegion>> get_region_list() override { return regions; }
    GetNextReadyNodeThread *make_ready_node_job(const std::shared_ptr<DefinedConnection> &conn) override
    {
        return new ScriptedReadyNodeJob(conn, [this] {
            ++searches;
            if (gated)
                release.acquire();
        });
    }
};

// A region's store in memory; a set failure makes every call fail, a gate holds the listing.
struct MemoryStore : DefinedConnectionProvider
{
    std::shared_ptr<CloudRegion> region;
    QList<DefinedConnectionPtr> conns;
    QString failure;
    QSemaphore *gate = nullptr;
    std::atomic_int listings{0};
    explicit MemoryStore(std::shared_ptr<CloudRegion> region) : region(std::move(region)) {}
    QList<DefinedConnectionPtr> get_conn_list() override
    {
        ++listings;
        if (gate)
            gate->acquire();
        if (!failure.isEmpty())
            throw ZLVError(failure);
        return conns;
    }
    std::pair<QString, OPResult> create(const QString &, const ConnConfPtr &, const std::optional<QString> &, bool) override
    {
        return {{}, OPResult::fail(QStringLiteral("read only"))};
    }
    OPResult update(const QString &, const QString &, const ConnConfPtr &, const std::optional<QString> &, bool) override
    {
        return OPResult::fail(QStringLiteral("read only"));
    }
    std::pair<DefinedConnectionPtr, OPResult> get_conn(const QString &) override
    {
        return {nullptr, OPResult::fail(failure.isEmpty() ? QStringLiteral("not found") : failure)};
    }
    OPResult delete_conn(const QString &) override { return OPResult::fail(QStringLiteral("read only")); }
    DefinedConnectionPtr add(const QString &name, bool worker = false, ZLVConn kind = ZLVConn::SQLITE)
    {
        auto conn = std::make_shared<DefinedConnection>();
        conn->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        conn->name = name;
        conn->region = region;
        if (kind == ZLVConn::SQLITE)
            conn->conn_conf = ConnConfClassFactory::get_conn_conf_class(kind).create({{"database", "/home/ubuntu/db/music.db"}});
        else
            conn->conn_conf = ConnConfFactory::create(kind);
        conn->is_worker_node = worker;
        conns << conn;
        return conn;
    }
};
