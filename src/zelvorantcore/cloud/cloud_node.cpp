/*
 * Keeps the last worker list read for a region and turns provider failures into outcomes. Provider
 * calls go through cloud_provider_for and run before _mutex is taken, so a slow provider does not
 * hold up threads that read the lists. A refresh may replace a region's records with new objects
 * while callers still hold older ones, so figures and worker ids are written to both records under
 * that lock. list_instances keeps nothing and lets the provider's errors through.
 */
#include "cloud_node.h"

#include "cloud_provider.h"
#include "zelvorantcore/base/core_conf.h"

#include <algorithm>

static Logger &logger()
{
    return log_manager_glbl().get_logger();
}

// The list is replaced only after the provider has answered, so a failure leaves the old one in
// place. A null region does not reach hash_key(): cloud_provider_for throws first.
OPResult CloudManager::refresh_node_list(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                         const QString &username)
{
    try {
        QList<CloudNodePtr> nodes = list_instances(region, auth, username);
        nodes.removeIf([](const CloudNodePtr &node) { return !node || node->state == CloudNode::TERMINATED; });
        QMutexLocker lock(&_mutex);
        // The provider knows nothing of this client's worker processes, and measures no figures
        // when it lists: both stay with the worker's fresh record.
        const QList<CloudNodePtr> previous = _node_lists.value(region->hash_key());
        for (const CloudNodePtr &node : std::as_const(nodes)) {
            const auto old = std::find_if(previous.cbegin(), previous.cend(), [&](const CloudNodePtr &p) {
                return p->instance_id == node->instance_id;
            });
            // Nothing to carry over: the worker is new in this list, or the provider handed back
            // the very object already listed.
            if (old == previous.cend() || *old == node)
                continue;
            node->set_worker_id_list((*old)->worker_id_list());
            // Figures that came with the fresh record win; the old ones are used only when nothing
            // at all was measured.
            if (node->system_stat().is_empty())
                node->set_system_stat((*old)->system_stat());
        }
        _node_lists.insert(region->hash_key(), nodes);
        return OPResult::ok();
    } catch (const CloudUnauthorizedError &) {
        OPResult result = OPResult::from_exception();
        result.error_code = UNAUTHORIZED_ERROR_CODE;
        return result;
    } catch (const K8sRefusedError &) {
        // The service refused its login even after the client renewed the token once.
        OPResult result = OPResult::from_exception();
        result.error_code = UNAUTHORIZED_ERROR_CODE;
        return result;
    } catch (const std::exception &) {
        // By its name: the key joins the service address and the e-mail, which reads like an
        // address with a login in it.
        logger().warning(QStringLiteral("Could not refresh the Cloud Workers of %1 region %2")
                             .arg(region ? region->provider : QString(),
                                  region ? (region->long_name.isEmpty() ? region->name : region->long_name)
                                         : QStringLiteral("(none)")),
                         true);
        return OPResult::from_exception();
    }
}

QList<CloudNodePtr> CloudManager::list_instances(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                 const QString &username)
{
    return cloud_provider_for(region)->list_nodes(region, auth, username);
}

// Returns a copy of the list, so callers can loop over it without the lock while a refresh runs.
// The records in it are shared, not copied.
QList<CloudNodePtr> CloudManager::get_node_list(const CloudRegionPtr &region) const
{
    if (!region)
        return {};
    QMutexLocker lock(&_mutex);
    return _node_lists.value(region->hash_key());
}

CloudNodePtr CloudManager::find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) const
{
    if (instance_id.isEmpty())
        return {};
    for (const CloudNodePtr &node : get_node_list(region))
        if (node->instance_id == instance_id)
            return node;
    return {};
}

CloudNodePtr CloudManager::get_ready_node_next_in_line(const CloudRegionPtr &region)
{
    if (!region)
        return {};
    QMutexLocker lock(&_mutex);
    QList<CloudNodePtr> ready;
    for (const CloudNodePtr &node : _node_lists.value(region->hash_key()))
        if (node->ready)
            ready << node;
    if (ready.isEmpty())
        return {};
    int &turn = _next_in_line[region->hash_key()];
    // The modulo comes before the index because the number of ready workers may have changed since
    // the last turn. With three ready the turns go 0, 1, 2, then 3 % 3 = 0; if one drops out while
    // the turn is 3, 3 % 2 = 1 is still in range.
    turn = turn % int(ready.size());
    return ready[turn++];
}

std::pair<std::optional<QList<InstanceTemplatePtr>>, OPResult>
CloudManager::list_current_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth, bool is_public)
{
    try {
        QList<InstanceTemplatePtr> templates =
            cloud_provider_for(region)->list_instance_templates(region, auth, is_public);
        // Nulls go first because the sort reads created_date through the pointer. The sort is
        // stable, so templates of equal date stay in the provider's order.
        templates.removeIf([](const InstanceTemplatePtr &t) { return !t; });
        std::stable_sort(templates.begin(), templates.end(),
                         [](const InstanceTemplatePtr &a, const InstanceTemplatePtr &b) {
                             return a->created_date > b->created_date;
                         });
        return {templates, OPResult::ok()};
    } catch (const std::exception &) {
        logger().warning(QStringLiteral("Could not list the worker templates"), true);
        return {std::nullopt, OPResult::from_exception()};
    }
}

std::pair<QList<CloudInstanceTypeDefPtr>, OPResult> CloudManager::list_instance_types(const CloudRegionPtr &region)
{
    try {
        QList<CloudInstanceTypeDefPtr> types = cloud_provider_for(region)->list_instance_types(region);
        types.removeIf([](const CloudInstanceTypeDefPtr &t) { return !t; });
        return {types, OPResult::ok()};
    } catch (const std::exception &) {
        logger().warning(QStringLiteral("Could not list the worker sizes"), true);
        return {{}, OPResult::from_exception()};
    }
}

OPResult CloudManager::refresh_node(const CloudNodePtr &node)
{
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker was given."));
    try {
        // Measuring ends before set_node_system_stat takes the lock; if it throws, the earlier
        // figures stay.
        set_node_system_stat(node, cloud_provider_for(node->region)->node_system_stat(*node));
        return OPResult::ok();
    } catch (const std::exception &) {
        logger().warning(QStringLiteral("Could not read the system figures of Cloud Worker %1").arg(node->name), true);
        return OPResult::from_exception();
    }
}

// Answering null for the listed object itself keeps callers from applying a change twice to one
// record. The lists are read directly because get_node_list would lock _mutex again, and a
// non-recursive QMutex deadlocks on that.
CloudNodePtr CloudManager::_listed_twin(const CloudNodePtr &node) const
{
    if (!node || !node->region || node->instance_id.isEmpty())
        return {};
    for (const CloudNodePtr &listed : _node_lists.value(node->region->hash_key()))
        if (listed->instance_id == node->instance_id)
            return listed == node ? CloudNodePtr() : listed;
    return {};
}

void CloudManager::set_node_system_stat(const CloudNodePtr &node, const NodeSystemStat &stat)
{
    if (!node)
        return;
    // One lock covers both writes: a refresh comes either before them, and the twin is then the
    // fresh record, or after them, and then finds the new figures on the listed record.
    QMutexLocker lock(&_mutex);
    node->set_system_stat(stat);
    if (const CloudNodePtr twin = _listed_twin(node))
        twin->set_system_stat(stat);
}

void CloudManager::add_worker_id(const CloudNodePtr &node, const QString &worker_id)
{
    if (!node || worker_id.isEmpty())
        return;
    QMutexLocker lock(&_mutex);
    node->add_worker_id(worker_id);
    // The listed record needs the id too, since a refresh carries over its ids and not those of
    // the caller's object.
    if (const CloudNodePtr twin = _listed_twin(node))
        twin->add_worker_id(worker_id);
}

void CloudManager::remove_worker_id(const CloudNodePtr &node, const QString &worker_id)
{
    if (!node || worker_id.isEmpty())
        return;
    QMutexLocker lock(&_mutex);
    node->remove_worker_id(worker_id);
    // Without this the next refresh would bring the ended process back from the listed record.
    if (const CloudNodePtr twin = _listed_twin(node))
        twin->remove_worker_id(worker_id);
}

CloudManager &cloud_manager_glbl()
{
    static CloudManager manager;
    return manager;
}
