#pragma once

// What the Cloud Worker manager asks of the core's cloud services, gathered in one place so
// the manager's own rules read the same whatever kind of region they act on, and the
// manager's background jobs.

#include "workerfleet.h"

#include "zelvorantcore/base/core_def.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class CloudInstanceConfig;

namespace fleetcore {

using RegionPtr = CloudAppManager::RegionPtr;
using NodePtr = CloudAppManager::NodePtr;
using K8sConfigPtr = CloudAppManager::K8sConfigPtr;
using TemplatePtr = CloudAppManager::TemplatePtr;
using TypePtr = CloudAppManager::TypePtr;
using CloudConfPtr = CloudAppManager::CloudConfPtr;
using AuthPtr = CloudAppManager::AuthPtr;

// --- regions ---------------------------------------------------------------------------------
enum class RegionKind { K8s, AWS, LocalContainer, Other };
RegionKind region_kind(const RegionPtr &region);
QString region_type_name(const RegionPtr &region);
// The regions the registry knows from the current configuration.
void reset_region_list();
QList<RegionPtr> k8s_regions();
RegionPtr local_container_region();
bool local_container_enabled();
// One AWS region per stored cloud account configuration that names one, in stored order.
QList<RegionPtr> ami_regions();
bool are_region_lists_same(const QList<RegionPtr> &stored, const QList<RegionPtr> &fresh);
K8sConfigPtr region_k8s_config(const RegionPtr &region);
void set_region_k8s_config(const RegionPtr &region, const K8sConfigPtr &k8s_config);
QString saas_service_url();

// --- service logins --------------------------------------------------------------------------
QString k8s_hash_key(const K8sConfigPtr &k8s_config);
QString k8s_host_url(const K8sConfigPtr &k8s_config);
// "The login to the service at <address> has expired." for a service region.
QString login_expired_text(const RegionPtr &region);
bool k8s_equal(const K8sConfigPtr &a, const K8sConfigPtr &b);
QList<K8sConfigPtr> stored_k8s_config_list();
// Saves the list in the core configuration.
void store_k8s_config_list(const QList<K8sConfigPtr> &list);

// --- cloud account configurations -------------------------------------------------------------
CloudConfPtr default_cloud_conf();
// The credentials and user name a region's workers are acted on with: for an AWS region those
// of the configuration that names it (none when it has no credentials); others need none.
struct Credentials
{
    AuthPtr auth;
    QString user_name;
};
std::optional<Credentials> credentials_for(const RegionPtr &region);
std::optional<Credentials> default_credentials();
std::optional<QString> instance_profile_name();

// --- workers ---------------------------------------------------------------------------------
enum class NodeKind { LocalContainer, AWS, Other };
NodeKind node_kind(const NodePtr &node);
QVariantMap node_fields(const NodePtr &node);
QStringList node_worker_ids(const NodePtr &node);
void clear_node_worker_ids(const NodePtr &node);
bool node_can_be_terminated(const NodePtr &node);
bool node_is_k8s(const NodePtr &node);
std::optional<int> node_local_ssd(const NodePtr &node);
int node_gpu_cores(const NodePtr &node);
std::optional<double> node_disk_free_percentage(const NodePtr &node);
std::optional<double> node_free_mem_percentage(const NodePtr &node);
std::optional<int> node_free_workers(const NodePtr &node);
QString node_dns_address(const NodePtr &node);
QList<NodePtr> node_list(const RegionPtr &region);
NodePtr find_node(const QString &instance_id, const RegionPtr &region);

// --- templates and types -------------------------------------------------------------------
QString template_version(const TemplatePtr &instance_template);
bool template_is_gpu(const TemplatePtr &instance_template);
bool type_is_default(const TypePtr &instance_type);
int type_gpu_cores(const TypePtr &instance_type);
// The worker images this computer can launch a local Cloud Worker from, in the order the engine
// lists them; empty when there is none. The local container's size.
QList<TemplatePtr> local_templates();
TypePtr local_container_type();
// The workers of this computer whose ports are taken, as "<name> (port <n>)".
QStringList used_port_service_names();

// --- calls made on the GUI thread --------------------------------------------------------------
OPResult kill_workers(const NodePtr &node, const QStringList &worker_ids);
OPResult restart_node_svc(const NodePtr &node, const QString &reason);
// The terminal connection script for a local or AWS worker; its path.
QString save_ssh_connection_file(const NodePtr &node, bool is_local_container);
// The launch configuration of an AWS worker from the user's settings (GUI thread); its key pair
// and certificates come from prepare_aws_launch_files.
std::shared_ptr<CloudInstanceConfig> prepare_aws_config(const RegionPtr &aws_region, const AuthPtr &auth,
                                                        const QString &username, const TemplatePtr &instance_template,
                                                        std::optional<int> disk_size, const QString &name);
// Runs in the launch job: the region's key pair (made through the provider when there is none),
// a fresh certificate package, this client's half of it stored under the configuration's uuid,
// and the worker's half in its launch settings. Throws ZLVError when any of it cannot be made.
void prepare_aws_launch_files(CloudInstanceConfig &config, const RegionPtr &aws_region, const AuthPtr &auth,
                              const QString &username);
// The launch configuration of a container worker.
std::shared_ptr<CloudInstanceConfig> container_config(const TemplatePtr &instance_template, const QString &name = {});
// Whether a service refused the login a request was made with, where the core tells.
bool refused_login(const OPResult &result);

// --- core constants ------------------------------------------------------------------------
int starting_node_initial_sleep_sec();
int starting_local_container_node_initial_sleep_sec();
double low_disk_warning_level_percentage();
double low_memory_warning_level_percentage();
bool always_wait_until_cloud_vendor_ready();
bool never_wait_until_cloud_vendor_ready();
bool use_development_ami();
void increment_latest_node_number();
QString auto_node_name();
// A number as the messages write it: integers plain, fractions shortest with a decimal point
// (10.0, 7.25).
QString number_text(double value);

} // namespace fleetcore

// The launch dialogs, run modally; false when the user cancelled.
namespace fleetdialogs {
struct K8sLaunchChoice
{
    fleetcore::TemplatePtr instance_template;
    fleetcore::TypePtr instance_type;
    QString name;
};
bool run_k8s_launch_dialog(QWidget *parent, const fleetcore::RegionPtr &region,
                           const QList<fleetcore::TemplatePtr> &templates, const QList<fleetcore::TypePtr> &types,
                           const QString &subtitle, const QString &extension_requested, K8sLaunchChoice &choice);
struct AwsLaunchChoice
{
    fleetcore::TypePtr instance_type;
    fleetcore::TemplatePtr instance_template;
    std::optional<int> disk_size;
    QString name;
};
bool run_aws_launch_dialog(QWidget *parent, const fleetcore::RegionPtr &region,
                           const QList<fleetcore::TemplatePtr> &templates, AwsLaunchChoice &choice);
} // namespace fleetdialogs
