#pragma once

// The Cloud Worker manager as the Cloud Worker configuration dialog sees it, scripted: regions,
// workers and figures as a test sets them; launches and figure requests are recorded. Installs
// itself while it lives.

#include "dialogs/workerconfigdialog.h"

#include "zelvorantcore/base/core_def.h"

#include <QHash>
#include <QStringList>

struct ScriptedConfigFleet : WorkerConfigFleet
{
    QList<CloudRegionPtr> regions;
    QHash<QString, QList<CloudNodePtr>> nodes; // by region hash key
    CloudRegionPtr preferred;
    QHash<QString, NodeFigures> figures;      // by instance id
    QHash<QString, WorkerStat> worker_stats;  // by instance id
    QString worker_stat_failure;              // thrown by get_worker_stat when set
    bool online = true;
    QStringList calls;

    ScriptedConfigFleet() : _previous(WorkerConfigFleet::install(this)) {}
    ~ScriptedConfigFleet() override { WorkerConfigFleet::install(_previous); }
    ScriptedConfigFleet(const ScriptedConfigFleet &) = delete;
    ScriptedConfigFleet &operator=(const ScriptedConfigFleet &) = delete;

    // Lists the worker in its own region.
    void add(const CloudNodePtr &node) { nodes[node->region ? node->region->hash_key() : QString()].append(node); }

    QList<CloudRegionPtr> get_region_list() override { return regions; }
    QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) override
    {
        return region ? nodes.value(region->hash_key()) : QList<CloudNodePtr>{};
    }
    CloudRegionPtr get_preferred_region() override { return preferred; }
    void launch_with_dialog(const CloudRegionPtr &region) override { calls << "launch " + region->name; }
    bool verify_wn_is_active() override
    {
        calls << QStringLiteral("verify");
        return online;
    }
    void refresh_node_system_stat(const CloudNodePtr &node) override { calls << "figures " + node->instance_id; }
    std::optional<NodeFigures> node_figures(const CloudNodePtr &node) override
    {
        if (!node || !figures.contains(node->instance_id))
            return std::nullopt;
        return figures.value(node->instance_id);
    }
    WorkerStat get_worker_stat(const CloudNodePtr &node, const QString &worker_id) override
    {
        calls << "worker stat " + node->instance_id + " " + worker_id;
        if (!worker_stat_failure.isEmpty())
            throw ZLVError(worker_stat_failure);
        return worker_stats.value(node->instance_id);
    }

private:
    WorkerConfigFleet *_previous;
};
