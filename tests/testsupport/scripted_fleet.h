#pragma once

// The Cloud Worker manager as pages see it, scripted: regions and workers as a test sets them.

#include "cloud/fleetpage.h"

#include "common/commonwidgets_thread.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>

// Regions and workers the test sets; every command the page hands over is recorded.
class ScriptedFleet : public FleetPageManager
{
public:
    QList<CloudRegionPtr> regions;
    QHash<QString, QList<CloudNodePtr>> nodes; // by region hash key
    QStringList calls;
    bool online = true;
    bool logs_busy = false;
    std::function<void()> regions_changed;
    std::function<void()> nodes_changed;

    // Fails that many region-list reads.
    int failures_left = 0;
    // Runs once inside a later node-list read, after skipping that many reads.
    std::function<void()> during_node_list;
    int node_list_calls_before_hook = 0;

    QList<CloudRegionPtr> get_region_list() override
    {
        if (failures_left > 0) {
            --failures_left;
            throw ZLVError("the cloud configuration cannot be read");
        }
        return regions;
    }
    QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) override
    {
        if (during_node_list && node_list_calls_before_hook-- == 0) {
            auto hook = std::move(during_node_list);
            during_node_list = nullptr;
            hook();
        }
        return region ? nodes.value(region->hash_key()) : QList<CloudNodePtr>{};
    }
    CloudNodePtr find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) override
    {
        for (const auto &node : get_node_list(region))
            if (node->instance_id == instance_id)
                return node;
        return nullptr;
    }
    void refresh_nodes_async(const CloudRegionPtr &region) override { calls << "refresh " + region->name; }
    void on_regions_changed_connect(QObject *, std::function<void()> handler) override { regions_changed = handler; }
    void on_cloud_nodes_changed_connect(QObject *, std::function<void()> handler) override { nodes_changed = handler; }
    bool verify_wn_is_active() override { return online; }
    void launch_with_dialog(const CloudRegionPtr &region) override { calls << "launch " + region->name; }
    void start_or_reboot(const CloudNodePtr &node, bool reboot) override
    {
        calls << (reboot ? "reboot " : "start ") + node->instance_id;
    }
    void reset_node(const CloudNodePtr &node) override { calls << "reset " + node->instance_id; }
    void stop_node(const CloudNodePtr &node) override { calls << "stop " + node->instance_id; }
    void terminate_node(const CloudNodePtr &node) override { calls << "terminate " + node->instance_id; }
    bool node_logs_busy() override { return logs_busy; }
    void get_node_logs(const CloudNodePtr &node) override { calls << "logs " + node->instance_id; }
    void replicate_node(const CloudNodePtr &source, const CloudNodePtr &target) override
    {
        calls << "replicate " + source->instance_id + " " + target->instance_id;
    }
    void ssh_node(const CloudNodePtr &node) override { calls << "ssh " + node->instance_id; }
    void notebook_node(const CloudNodePtr &node) override { calls << "notebook " + node->instance_id; }
    void mlflow_node(const CloudNodePtr &node) override { calls << "mlflow " + node->instance_id; }
    void airflow_node(const CloudNodePtr &node) override { calls << "airflow " + node->instance_id; }
    // Sets the figures of the worker at once, as a finished job would.
    ZLVThread *make_node_figures_job(const CloudNodePtr &node) override
    {
        if (!figures)
            return nullptr;
        struct Figures : ZLVThread
        {
            Figures(CloudNodePtr n, NodeSystemStat s) : ZLVThread(nullptr), node(std::move(n)), stat(s) {}
            CloudNodePtr node;
            NodeSystemStat stat;
            void _run() override { node->set_system_stat(stat); }
        };
        calls << "figures " + node->instance_id;
        return new Figures(node, *figures);
    }
    std::optional<NodeSystemStat> figures;
};
