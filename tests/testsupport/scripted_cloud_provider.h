#pragma once

// A cloud for tests: installed with set_cloud_provider(), it keeps each region's workers in
// memory and acts on them as a provider would (launch, start, reboot, stop, terminate), records
// every call, and fails the calls a test names. Thread-safe: jobs call it from their threads.

#include "zelvorantcore/cloud/cloud_provider.h"

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QUuid>

#include <functional>

class ScriptedCloudProvider : public CloudProvider
{
public:
    // Installs a new scripted provider for the lifetime of the returned pointer's owner scope
    // (the test resets it with set_cloud_provider({})).
    static std::shared_ptr<ScriptedCloudProvider> install()
    {
        auto provider = std::make_shared<ScriptedCloudProvider>();
        set_cloud_provider(provider);
        return provider;
    }

    // ---- the script ----
    // The call (by operation name, e.g. "stop_node") throws ZLVError(message) from now on; with
    // code 401, the provider's refusal of the login (CloudUnauthorizedError).
    void fail(const QString &call, const QString &message, int code = 0)
    {
        QMutexLocker lock(&_mutex);
        _failures.insert(call, message);
        _failure_codes.insert(call, code);
    }
    void clear_failures()
    {
        QMutexLocker lock(&_mutex);
        _failures.clear();
        _failure_codes.clear();
    }
    void set_nodes(const CloudRegionPtr &region, const QList<CloudNodePtr> &nodes)
    {
        QMutexLocker lock(&_mutex);
        _nodes.insert(region->hash_key(), nodes);
    }
    QList<CloudNodePtr> nodes(const CloudRegionPtr &region) const
    {
        QMutexLocker lock(&_mutex);
        return _nodes.value(region->hash_key());
    }
    // A worker record for set_nodes.
    static CloudNodePtr make_node(const CloudRegionPtr &region, const QString &instance_id, const QString &name,
                                  bool ready = true)
    {
        auto node = region && region->is_aws() ? CloudNodePtr(std::make_shared<AWSCloudNode>())
                                               : CloudNodePtr(std::make_shared<K8sCloudNode>());
        node->uuid = instance_id;
        node->instance_id = instance_id;
        node->name = name;
        node->region = region;
        node->ready = ready;
        node->state = ready ? CloudNode::RUNNING : CloudNode::PENDING;
        return node;
    }

    QList<InstanceTemplatePtr> templates;
    QList<CloudInstanceTypeDefPtr> types;
    // A launched worker is ready at once unless this is false.
    bool launch_ready = true;
    QString core_log;
    QString audit_log;
    NodeSystemStat system_stat;
    // Cluster answers by service address.
    QHash<QString, ClusterAnswer> clusters;
    // Runs inside every call, after it was recorded and before it acts (e.g. to wait).
    std::function<void(const QString &call)> on_call;

    // ---- what happened ----
    QStringList calls() const
    {
        QMutexLocker lock(&_mutex);
        return _calls;
    }
    int count(const QString &call) const
    {
        QMutexLocker lock(&_mutex);
        int n = 0;
        for (const QString &c : _calls)
            n += c.startsWith(call + QLatin1Char('('));
        return n;
    }
    // The login object the last call of that name received.
    CloudAuthPtr auth_of(const QString &call) const
    {
        QMutexLocker lock(&_mutex);
        return _auths.value(call);
    }
    LaunchArgs last_launch() const
    {
        QMutexLocker lock(&_mutex);
        return _last_launch;
    }

    // ---- CloudProvider ----
    QList<CloudNodePtr> list_nodes(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                   const QString &username) override
    {
        record(QStringLiteral("list_nodes"), {region->hash_key(), username}, auth);
        QMutexLocker lock(&_mutex);
        // A provider answers new records every time.
        QList<CloudNodePtr> copies;
        for (const CloudNodePtr &node : _nodes.value(region->hash_key()))
            copies << copy(*node);
        return copies;
    }
    CloudNodePtr launch_node(const LaunchArgs &args) override
    {
        record(QStringLiteral("launch_node"),
               {args.region->hash_key(), args.instance_type_def ? args.instance_type_def->instance_type : QString(),
                args.instance_config ? args.instance_config->name : QString(), args.username,
                flag(args.wait_until_cloud_provider_ready)},
               args.auth);
        QMutexLocker lock(&_mutex);
        _last_launch = args;
        CloudNodePtr node = make_node(args.region, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                      args.instance_config ? args.instance_config->name : QString(), launch_ready);
        node->instance_type_def = args.instance_type_def;
        _nodes[args.region->hash_key()] << node;
        return copy(*node);
    }
    void start_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                    bool wait_until_cloud_provider_ready, bool reboot) override
    {
        record(QStringLiteral("start_node"), {region->hash_key(), instance_id, flag(wait_until_cloud_provider_ready), flag(reboot)},
               auth);
        set_state(region, instance_id, CloudNode::RUNNING, true);
    }
    void stop_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id) override
    {
        record(QStringLiteral("stop_node"), {region->hash_key(), instance_id}, auth);
        set_state(region, instance_id, CloudNode::STOPPED, false);
    }
    void terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                        const std::optional<QString> &stop_reason) override
    {
        record(QStringLiteral("terminate_node"),
               {region->hash_key(), instance_id, stop_reason.value_or(QStringLiteral("<none>"))}, auth);
        QMutexLocker lock(&_mutex);
        QList<CloudNodePtr> &list = _nodes[region->hash_key()];
        const qsizetype before = list.size();
        list.removeIf([&](const CloudNodePtr &node) { return node->instance_id == instance_id; });
        if (list.size() == before)
            throw ZLVError(QStringLiteral("There is no Cloud Worker %1.").arg(instance_id));
    }
    QList<InstanceTemplatePtr> list_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                       bool is_public) override
    {
        record(QStringLiteral("list_instance_templates"), {region->hash_key(), flag(is_public)}, auth);
        QMutexLocker lock(&_mutex);
        return templates;
    }
    QList<CloudInstanceTypeDefPtr> list_instance_types(const CloudRegionPtr &region) override
    {
        record(QStringLiteral("list_instance_types"), {region->hash_key()}, {});
        QMutexLocker lock(&_mutex);
        return types;
    }
    std::pair<QString, QString> view_logs(const CloudNode &node, int worker_id) override
    {
        record(QStringLiteral("view_logs"), {node.instance_id, QString::number(worker_id)}, {});
        QMutexLocker lock(&_mutex);
        return {core_log, audit_log};
    }
    NodeSystemStat node_system_stat(const CloudNode &node) override
    {
        record(QStringLiteral("node_system_stat"), {node.instance_id}, {});
        QMutexLocker lock(&_mutex);
        return system_stat;
    }
    void replicate_node(const CloudNode &source, const CloudNode &target) override
    {
        record(QStringLiteral("replicate_node"), {source.instance_id, target.instance_id}, {});
    }
    void restart_node_svc(const CloudNode &node) override
    {
        record(QStringLiteral("restart_node_svc"), {node.instance_id}, {});
    }
    ClusterAnswer get_cluster_definition(const K8sConfig &k8s_config) override
    {
        record(QStringLiteral("get_cluster_definition"), {k8s_config.host_url}, {});
        QMutexLocker lock(&_mutex);
        const auto it = clusters.constFind(k8s_config.host_url);
        if (it == clusters.constEnd())
            throw ZLVError(QStringLiteral("The service %1 does not know this login.").arg(k8s_config.host_url));
        return *it;
    }
    K8sConfigPtr k8s_login(const QString &host_url, const QString &email, const QString &) override
    {
        record(QStringLiteral("k8s_login"), {host_url, email}, {});
        auto config = std::make_shared<K8sConfig>();
        config->host_url = host_url;
        config->email = email;
        config->refresh_token = QStringLiteral("refresh-") + email;
        return config;
    }

    QString create_key_pair(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &key_pair_name) override
    {
        record(QStringLiteral("create_key_pair"), {region->hash_key(), key_pair_name}, auth);
        return QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\n") + key_pair_name + QStringLiteral("\n-----END RSA PRIVATE KEY-----\n");
    }

private:
    static QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    static CloudNodePtr copy(const CloudNode &node)
    {
        if (dynamic_cast<const AWSCloudNode *>(&node))
            return std::make_shared<AWSCloudNode>(static_cast<const AWSCloudNode &>(node));
        return std::make_shared<K8sCloudNode>(static_cast<const CloudNode &>(node));
    }

    void record(const QString &call, const QStringList &args, const CloudAuthPtr &auth)
    {
        QString failure;
        int failure_code = 0;
        {
            QMutexLocker lock(&_mutex);
            _calls << call + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')');
            _auths.insert(call, auth);
            failure = _failures.value(call);
            failure_code = _failure_codes.value(call);
        }
        if (on_call)
            on_call(call);
        if (!failure.isEmpty() && failure_code == 401)
            throw CloudUnauthorizedError(failure);
        if (!failure.isEmpty())
            throw ZLVError(failure);
    }

    void set_state(const CloudRegionPtr &region, const QString &instance_id, const QString &state, bool ready)
    {
        QMutexLocker lock(&_mutex);
        for (CloudNodePtr &node : _nodes[region->hash_key()]) {
            if (node->instance_id != instance_id)
                continue;
            CloudNodePtr changed = copy(*node);
            changed->state = state;
            changed->ready = ready;
            node = changed;
            return;
        }
        throw ZLVError(QStringLiteral("There is no Cloud Worker %1.").arg(instance_id));
    }

    mutable QMutex _mutex;
    QStringList _calls;
    QHash<QString, CloudAuthPtr> _auths;
    QHash<QString, QString> _failures;
    QHash<QString, int> _failure_codes;
    QHash<QString, QList<CloudNodePtr>> _nodes;
    LaunchArgs _last_launch;
};
