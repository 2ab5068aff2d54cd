#pragma once

// The cloud manager: each region's worker list as last read, the readiness rule, templates,
// instance types and system figures. Its calls block (they reach the provider or the local
// engine) and belong on jobs' threads; the lists it keeps are read from any thread.

#include "cloud_conf.h"
#include "cloud_def.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>
#include <utility>

class CloudManager
{
public:
    CloudManager() = default;
    CloudManager(const CloudManager &) = delete;
    CloudManager &operator=(const CloudManager &) = delete;

    // error_code of a refresh the provider refused for its login (CloudUnauthorizedError).
    static constexpr int UNAUTHORIZED_ERROR_CODE = 401;

    // Reads the region's workers again and keeps them; a failure keeps the previous list and
    // is the outcome. Never throws.
    OPResult refresh_node_list(const CloudRegionPtr &region, const CloudAuthPtr &auth = {},
                               const QString &username = {});
    // The region's workers as last read (empty before the first read). Terminated workers are
    // left out.
    QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) const;
    CloudNodePtr find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) const;
    // A ready worker of the region, taking turns among the ready ones; null when none is ready.
    CloudNodePtr get_ready_node_next_in_line(const CloudRegionPtr &region);
    // The workers of a region straight from the provider, not kept. Throws ZLVError.
    QList<CloudNodePtr> list_instances(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                       const QString &username);

    // The region's current templates, newest first, then the outcome; no list on a failure.
    // Never throws.
    std::pair<std::optional<QList<InstanceTemplatePtr>>, OPResult>
    list_current_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth, bool is_public);
    // The region's worker sizes, then the outcome; an empty list on a failure. Never throws.
    std::pair<QList<CloudInstanceTypeDefPtr>, OPResult> list_instance_types(const CloudRegionPtr &region);
    // Renews the worker's system figures, on the given record and on the listed one of that
    // worker. Never throws.
    OPResult refresh_node(const CloudNodePtr &node);
    // Figures measured otherwise (the worker's own answer), kept the same way.
    void set_node_system_stat(const CloudNodePtr &node, const NodeSystemStat &stat);

    // A worker process that this client started on the worker, or ended there: recorded on the
    // given record and on the listed one of that worker. A list refresh keeps them, and the
    // figures last measured, on the fresh records.
    void add_worker_id(const CloudNodePtr &node, const QString &worker_id);
    void remove_worker_id(const CloudNodePtr &node, const QString &worker_id);

    CloudConfManager cloud_conf_manager;

private:
    // The listed record of the worker when it is another object than `node`; null otherwise.
    // Call with _mutex held.
    CloudNodePtr _listed_twin(const CloudNodePtr &node) const;

    mutable QMutex _mutex;
    QHash<QString, QList<CloudNodePtr>> _node_lists; // by region hash key, guarded by _mutex
    QHash<QString, int> _next_in_line;               // guarded by _mutex
};

CloudManager &cloud_manager_glbl();
