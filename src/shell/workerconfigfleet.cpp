#include "workerconfigfleet.h"

#include "dialogs/workerconfigdialog.h"

#include "cloud/workerfleet.h"

#include "zelvorantcore/cloud/container_helper.h"

#include <QFile>
#include <QThread>

#include <cmath>

namespace {

double one_decimal(double value)
{
    return std::round(value * 10.0) / 10.0;
}

// This computer's memory in bytes, 0 when unknown.
qint64 this_computer_memory_bytes()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemTotal:"))
            return line.mid(9).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

bool has_figures(const NodeSystemStat &stat)
{
    return stat.free_mem_percentage || stat.free_workers || stat.process_count > 0 || stat.memory_bytes > 0;
}

class RealWorkerConfigFleet : public WorkerConfigFleet
{
public:
    QList<CloudRegionPtr> get_region_list() override { return workerfleet_glbl().get_region_list(); }
    QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) override
    {
        return workerfleet_glbl().get_node_list(region);
    }
    CloudRegionPtr get_preferred_region() override { return workerfleet_glbl().get_preferred_region(); }
    void launch_with_dialog(const CloudRegionPtr &region) override { workerfleet_glbl().launch_with_dialog(region); }
    bool verify_wn_is_active() override
    {
        // The region list is built on first use; the check reads only whether it has regions.
        workerfleet_glbl().get_region_list();
        return workerfleet_glbl().verify_wn_is_active();
    }
    void refresh_node_system_stat(const CloudNodePtr &node) override
    {
        if (node)
            workerfleet_glbl().refresh_node_system_stat(node);
    }

    std::optional<NodeFigures> node_figures(const CloudNodePtr &node) override
    {
        if (!node)
            return std::nullopt;
        NodeSystemStat stat = node->system_stat();
        // The page's object and the manager's list may be two records of one worker.
        if (!has_figures(stat) && node->region) {
            if (const CloudNodePtr listed = workerfleet_glbl().find_node_by_instance_id(node->instance_id, node->region))
                stat = listed->system_stat();
        }
        if (!has_figures(stat))
            return std::nullopt;
        NodeFigures figures;
        double total_bytes = 0;
        if (node->instance_type_def) {
            total_bytes = node->instance_type_def->memory_gb * 1024.0 * 1024.0 * 1024.0;
        } else if (node->region && node->region->is_local_container()) {
            // A worker of this computer has this computer's cores and memory.
            auto capacity = std::make_shared<CloudInstanceTypeDef>();
            capacity->instance_type = QStringLiteral("This computer");
            capacity->cpu_cores = QThread::idealThreadCount();
            total_bytes = double(this_computer_memory_bytes());
            capacity->memory_gb = one_decimal(total_bytes / (1024.0 * 1024.0 * 1024.0));
            figures.capacity = capacity;
        }
        if (stat.free_mem_percentage) {
            figures.free_mem_percentage = one_decimal(*stat.free_mem_percentage);
            if (total_bytes > 0) {
                const double free_bytes = total_bytes * *stat.free_mem_percentage / 100.0;
                figures.free_mem_bytes = qint64(free_bytes);
                figures.free_mem_gb = one_decimal(free_bytes / (1024.0 * 1024.0 * 1024.0));
            }
        }
        figures.workers_count = stat.process_count;
        return figures;
    }

    WorkerStat get_worker_stat(const CloudNodePtr &node, const QString &) override
    {
        // Worker processes of this computer share the worker's one process; others would need a
        // call to the worker, which the dialog does not make.
        WorkerStat stat;
        if (!node || !node->region || !node->region->is_local_container())
            return stat;
        for (const LocalWorker &worker : ContainerHelper().list_workers()) {
            if (worker.instance_id == node->instance_id && worker.running) {
                stat.os_pid = worker.pid;
                stat.memory_bytes = worker.memory_bytes;
            }
        }
        return stat;
    }
};

} // namespace

void install_worker_config_fleet()
{
    static RealWorkerConfigFleet fleet;
    WorkerConfigFleet::install(&fleet);
}
