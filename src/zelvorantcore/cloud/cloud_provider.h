#pragma once

// The one way to AWS and the Kubernetes service. Every call the client makes to a cloud
// provider (worker lists, launch, start, stop, reboot, terminate, templates, instance types,
// logs, system figures, replication, service logins) goes through the installed CloudProvider.
// The application installs none, and the default answers every call with "... cannot be reached
// from this computer"; tests install a scripted provider. Workers of this computer never go
// through it: the local container region is served by the container helper's built-in engine.
//
// Calls block and run on jobs' threads, several at a time: providers must be thread-safe. A
// failure is a ZLVError with a message for the user.

#include "api_k8s.h"
#include "cloud_def.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

// A provider refused the login a call was made with.
class CloudUnauthorizedError : public ZLVError
{
public:
    using ZLVError::ZLVError;
};

class CloudProvider
{
public:
    virtual ~CloudProvider() = default;

    struct LaunchArgs
    {
        CloudRegionPtr region;
        CloudAuthPtr auth;
        CloudInstanceTypeDefPtr instance_type_def;
        CloudInstanceConfigPtr instance_config;
        QString username;
        bool wait_until_cloud_provider_ready = false;
    };

    // The region's workers, as the provider sees them now.
    virtual QList<CloudNodePtr> list_nodes(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                           const QString &username) = 0;
    // The new worker (it may still be starting).
    virtual CloudNodePtr launch_node(const LaunchArgs &args) = 0;
    virtual void start_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                            bool wait_until_cloud_provider_ready, bool reboot) = 0;
    virtual void stop_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id) = 0;
    virtual void terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                                const std::optional<QString> &stop_reason) = 0;
    virtual QList<InstanceTemplatePtr> list_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                               bool is_public) = 0;
    virtual QList<CloudInstanceTypeDefPtr> list_instance_types(const CloudRegionPtr &region) = 0;
    // The worker's core log and audit log.
    virtual std::pair<QString, QString> view_logs(const CloudNode &node, int worker_id) = 0;
    // The worker's system figures now.
    virtual NodeSystemStat node_system_stat(const CloudNode &node) = 0;
    // Copies the source worker's files onto the target worker.
    virtual void replicate_node(const CloudNode &source, const CloudNode &target) = 0;
    // Restarts the worker's services (the worker stays up).
    virtual void restart_node_svc(const CloudNode &node) = 0;

    // Kubernetes service: the cluster behind a login, and the refresh token to keep afterwards.
    struct ClusterAnswer
    {
        K8sClusterDefinition definition;
        QString refresh_token;
    };
    virtual ClusterAnswer get_cluster_definition(const K8sConfig &k8s_config) = 0;
    // A new login; the password goes to the service and nowhere else.
    virtual K8sConfigPtr k8s_login(const QString &host_url, const QString &email, const QString &password) = 0;

    // AWS: a new key pair for ssh access to workers; the private key as PEM text. The default
    // answers that the region cannot be reached.
    virtual QString create_key_pair(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                    const QString &key_pair_name);
};

// The provider of this build: AWS calls fail with "AWS cannot be reached from this computer.";
// Kubernetes calls go to the login's service over HTTP (api_k8s).
class UnreachableCloudProvider : public CloudProvider
{
public:
    QList<CloudNodePtr> list_nodes(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                   const QString &username) override;
    CloudNodePtr launch_node(const LaunchArgs &args) override;
    void start_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                    bool wait_until_cloud_provider_ready, bool reboot) override;
    void stop_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id) override;
    void terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                        const std::optional<QString> &stop_reason) override;
    QList<InstanceTemplatePtr> list_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                       bool is_public) override;
    QList<CloudInstanceTypeDefPtr> list_instance_types(const CloudRegionPtr &region) override;
    std::pair<QString, QString> view_logs(const CloudNode &node, int worker_id) override;
    NodeSystemStat node_system_stat(const CloudNode &node) override;
    void replicate_node(const CloudNode &source, const CloudNode &target) override;
    void restart_node_svc(const CloudNode &node) override;
    ClusterAnswer get_cluster_definition(const K8sConfig &k8s_config) override;
    K8sConfigPtr k8s_login(const QString &host_url, const QString &email, const QString &password) override;

    // The message for a region of that kind.
    static QString unreachable_message(const QString &cloud);
};

// Workers of this computer, through the container helper's built-in engine (zlv-worker
// processes). Templates and instance types: the one local worker version and size.
class LocalContainerProvider : public CloudProvider
{
public:
    QList<CloudNodePtr> list_nodes(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                   const QString &username) override;
    CloudNodePtr launch_node(const LaunchArgs &args) override;
    void start_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                    bool wait_until_cloud_provider_ready, bool reboot) override;
    void stop_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id) override;
    void terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                        const std::optional<QString> &stop_reason) override;
    QList<InstanceTemplatePtr> list_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                       bool is_public) override;
    QList<CloudInstanceTypeDefPtr> list_instance_types(const CloudRegionPtr &region) override;
    std::pair<QString, QString> view_logs(const CloudNode &node, int worker_id) override;
    NodeSystemStat node_system_stat(const CloudNode &node) override;
    void replicate_node(const CloudNode &source, const CloudNode &target) override;
    void restart_node_svc(const CloudNode &node) override;
    ClusterAnswer get_cluster_definition(const K8sConfig &k8s_config) override;
    K8sConfigPtr k8s_login(const QString &host_url, const QString &email, const QString &password) override;
};

// Installs the provider of AWS and Kubernetes calls; null restores the unreachable one.
void set_cloud_provider(std::shared_ptr<CloudProvider> provider);
// The provider installed now.
std::shared_ptr<CloudProvider> cloud_provider();
// The provider that serves a region: the local engine for the local region, the installed one
// for the others. Throws ZLVError for a null region.
std::shared_ptr<CloudProvider> cloud_provider_for(const CloudRegionPtr &region);
