// The API manager's Cloud Worker lifecycle calls: each goes to the region's provider.
#include "api_manager.h"

#include "zelvorantcore/cloud/cloud_provider.h"
#include "zelvorantcore/base/core_conf.h"

#include <QDeadlineTimer>
#include <QThread>

void APIManager::start_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                            bool wait_until_cloud_provider_ready, bool reboot)
{
    cloud_provider_for(region)->start_node(region, auth, instance_id, wait_until_cloud_provider_ready, reboot);
}

void APIManager::stop_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id)
{
    cloud_provider_for(region)->stop_node(region, auth, instance_id);
}

OPResult APIManager::terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                    const QString &instance_id, const std::optional<QString> &stop_reason)
{
    try {
        cloud_provider_for(region)->terminate_node(region, auth, instance_id, stop_reason);
        return OPResult::ok();
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Could not terminate Cloud Worker %1").arg(instance_id), true);
        return OPResult::from_exception();
    }
}

APIManager::NodeLogs APIManager::view_logs(const CloudNodePtr &node, int worker_id)
{
    if (!node)
        return {{}, {}, OPResult::fail(QStringLiteral("No Cloud Worker was given."))};
    try {
        auto [core_log, audit_log] = cloud_provider_for(node->region)->view_logs(*node, worker_id);
        return {core_log, audit_log, OPResult::ok()};
    } catch (const std::exception &) {
        return {{}, {}, OPResult::from_exception()};
    }
}

std::optional<OPResult> APIManager::replicate_node(const CloudNodePtr &source_node, const CloudNodePtr &target_node)
{
    if (!source_node || !target_node)
        return OPResult::fail(QStringLiteral("Replication needs a source and a target Cloud Worker."));
    try {
        if (!source_node->region || !target_node->region
            || source_node->region->hash_key() != target_node->region->hash_key())
            throw ZLVError(QStringLiteral("Both Cloud Workers must be in the same region."));
        cloud_provider_for(source_node->region)->replicate_node(*source_node, *target_node);
        return OPResult::ok();
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Could not replicate Cloud Worker %1").arg(source_node->name), true);
        return OPResult::from_exception();
    }
}

OPResult APIManager::restart_node_svc(const CloudNodePtr &node, const QString &reason)
{
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker was given."));
    logger.info(QStringLiteral("Restarting the services of Cloud Worker %1: %2").arg(node->name, reason));
    try {
        cloud_provider_for(node->region)->restart_node_svc(*node);
        return OPResult::ok();
    } catch (const std::exception &) {
        return OPResult::from_exception();
    }
}

static std::pair<CloudNodePtr, OPResult> launch(const CloudProvider::LaunchArgs &args, Logger &logger)
{
    try {
        CloudNodePtr node = cloud_provider_for(args.region)->launch_node(args);
        if (!node)
            throw ZLVError(QStringLiteral("The cloud did not report the new Cloud Worker."));
        return {node, OPResult::ok()};
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Could not launch a Cloud Worker"), true);
        return {nullptr, OPResult::from_exception()};
    }
}

std::pair<CloudNodePtr, OPResult> APIManager::launch_node(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                          const CloudInstanceTypeDefPtr &instance_type_def,
                                                          const CloudInstanceConfigPtr &instance_config,
                                                          const QString &username,
                                                          bool wait_until_cloud_provider_ready)
{
    return launch({region, auth, instance_type_def, instance_config, username, wait_until_cloud_provider_ready},
                  logger);
}

std::pair<CloudNodePtr, OPResult> APIManager::launch_node(const CloudRegionPtr &region,
                                                          const CloudInstanceTypeDefPtr &instance_type_def,
                                                          const CloudInstanceConfigPtr &instance_config)
{
    return launch({region, {}, instance_type_def, instance_config, {}, false}, logger);
}

bool APIManager::wait_until_node_to_be_ready(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                             const QString &instance_id, const QString &username,
                                             std::optional<int> initial_wait_secs, bool)
{
    if (initial_wait_secs && *initial_wait_secs > 0)
        QThread::sleep(*initial_wait_secs);
    const std::shared_ptr<CloudProvider> provider = cloud_provider_for(region);
    QDeadlineTimer deadline(std::chrono::seconds(wait_timeout_secs.load()));
    for (;;) {
        bool found = false;
        for (const CloudNodePtr &node : provider->list_nodes(region, auth, username)) {
            if (!node || node->instance_id != instance_id)
                continue;
            if (node->ready)
                return true;
            if (node->state == CloudNode::TERMINATED || node->state == CloudNode::STOPPED)
                return false;
            found = true;
        }
        if (!found || deadline.hasExpired())
            return false;
        QThread::sleep(std::max(0, wait_poll_secs.load()));
        if (wait_poll_secs.load() <= 0)
            QThread::msleep(10);
    }
}

OPResult APIManager::kill_workers(const CloudNodePtr &node, const QStringList &worker_id_list)
{
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker was given."));
    OPResult outcome = OPResult::ok();
    for (const QString &worker_id : worker_id_list) {
        const OPResult killed = kill_worker(node, worker_id, {});
        if (!killed.success && outcome.success)
            outcome = killed;
        // A worker that could not be reached once is not waited for again for each of the
        // others: the client's quit would take that long.
        if (is_webs_error(killed))
            break;
    }
    return outcome;
}
