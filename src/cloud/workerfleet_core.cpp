// The Cloud Worker manager's side of the core's cloud services, and its background jobs.
#include "workerfleet_p.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "cloud/fleetcommon.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/cloud/cloud_provider.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/cloud/instance_files_mgr.h"
#include "zelvorantcore/cloud/key_pair_mgr.h"
#include "zelvorantcore/cloud/session_mgr.h"
#include "zelvorantcore/cloud/user_node_conf.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QUuid>

namespace fleetcore {

// Values the core leaves to its users: the hosted service's address, the first waits before a
// started worker is asked whether it is ready, and the low-capacity thresholds in percent.
static const QString SAAS_SERVICE_URL = QStringLiteral("https://cloud.zelvorant.ai");
static constexpr int STARTING_NODE_INITIAL_SLEEP_SEC = 10;
static constexpr int STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC = 1;
static constexpr double LOW_DISK_WARNING_LEVEL_PERCENTAGE = 10;
static constexpr double LOW_MEMORY_WARNING_LEVEL_PERCENTAGE = 10;

// --- regions ---------------------------------------------------------------------------------

RegionKind region_kind(const RegionPtr &region)
{
    if (!region)
        return RegionKind::Other;
    if (dynamic_cast<const K8sRegion *>(region.get()))
        return RegionKind::K8s;
    if (dynamic_cast<const AWSRegion *>(region.get()))
        return RegionKind::AWS;
    if (dynamic_cast<const LocalContainerRegion *>(region.get()))
        return RegionKind::LocalContainer;
    return RegionKind::Other;
}

QString region_type_name(const RegionPtr &region)
{
    return region ? QString::fromLatin1(typeid(*region).name()) + QStringLiteral(" (") + region->provider +
                        QStringLiteral(")")
                  : QStringLiteral("none");
}

void reset_region_list()
{
    CloudRegions::reset_region_list();
}

QList<RegionPtr> k8s_regions()
{
    QList<RegionPtr> regions;
    for (const auto &region : CloudRegions::get_k8s_regions())
        regions.append(region);
    return regions;
}

RegionPtr local_container_region()
{
    return CloudRegions::get_local_container_region();
}

bool local_container_enabled()
{
    return core_conf_glbl().cloud__local_container_enabled();
}

// The account each AWS region of the list was built from, by region object: two accounts may
// name the same AWS region.
namespace {
struct RegionAccount
{
    std::weak_ptr<CloudRegion> region;
    std::optional<Credentials> credentials;
};
QMutex &accounts_mutex()
{
    static QMutex mutex;
    return mutex;
}
QHash<const CloudRegion *, RegionAccount> &region_accounts() // guarded by accounts_mutex()
{
    static QHash<const CloudRegion *, RegionAccount> accounts;
    return accounts;
}
std::optional<Credentials> credentials_of(const CloudConfPtr &conf)
{
    const auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(conf->cloud_auth);
    if (!aws || (aws->profile_name.isEmpty() && aws->access_key.isEmpty()))
        return std::nullopt;
    return Credentials{conf->cloud_auth, conf->user_name};
}
} // namespace

QList<RegionPtr> ami_regions()
{
    QList<RegionPtr> regions;
    QMutexLocker lock(&accounts_mutex());
    region_accounts().removeIf([](const auto &it) { return it.value().region.expired(); });
    for (const QVariantMap &conf_dict : CloudStore::cloud_config_list())
        if (const CloudConfPtr conf = CloudConf::from_conf_dict(conf_dict); conf && conf->cloud_region) {
            regions.append(conf->cloud_region);
            region_accounts().insert(conf->cloud_region.get(), {conf->cloud_region, credentials_of(conf)});
        }
    return regions;
}

bool are_region_lists_same(const QList<RegionPtr> &stored, const QList<RegionPtr> &fresh)
{
    return CloudRegions::are_region_lists_same(stored, fresh);
}

K8sConfigPtr region_k8s_config(const RegionPtr &region)
{
    const auto *k8s = dynamic_cast<const K8sRegion *>(region.get());
    return k8s ? k8s->k8s_config : nullptr;
}

void set_region_k8s_config(const RegionPtr &region, const K8sConfigPtr &k8s_config)
{
    if (auto *k8s = dynamic_cast<K8sRegion *>(region.get()))
        k8s->k8s_config = k8s_config;
}

QString saas_service_url()
{
    return SAAS_SERVICE_URL;
}

// --- service logins --------------------------------------------------------------------------

QString k8s_hash_key(const K8sConfigPtr &k8s_config)
{
    return k8s_config ? k8s_config->hash_key() : QString();
}

QString k8s_host_url(const K8sConfigPtr &k8s_config)
{
    return k8s_config ? k8s_config->host_url : QString();
}

QString login_expired_text(const RegionPtr &region)
{
    const K8sConfigPtr config = region_k8s_config(region);
    if (!config)
        return QStringLiteral("The login to the service has expired.");
    const QString who = config->email.isEmpty() ? QString() : QStringLiteral(" as %1").arg(config->email);
    return QStringLiteral("The login to the service at %1%2 has expired.").arg(mask_credentials(config->host_url), who);
}

bool k8s_equal(const K8sConfigPtr &a, const K8sConfigPtr &b)
{
    if (!a || !b)
        return !a && !b;
    return a->to_json() == b->to_json();
}

QList<K8sConfigPtr> stored_k8s_config_list()
{
    return CloudStore::k8s_config_list();
}

void store_k8s_config_list(const QList<K8sConfigPtr> &list)
{
    const OPResult result = CloudStore::set_k8s_config_list(list);
    if (!result.success)
        throw ZLVError(result.msg);
}

// --- cloud account configurations -------------------------------------------------------------

CloudConfPtr default_cloud_conf()
{
    return cloud_manager_glbl().cloud_conf_manager.get_default_cloud_conf();
}

std::optional<Credentials> credentials_for(const RegionPtr &region)
{
    if (region_kind(region) != RegionKind::AWS)
        return Credentials{};
    {
        QMutexLocker lock(&accounts_mutex());
        const auto it = region_accounts().constFind(region.get());
        if (it != region_accounts().constEnd() && it->region.lock() == region)
            return it->credentials;
    }
    // A region made elsewhere: the first account that names it.
    for (const CloudConfPtr &conf : cloud_manager_glbl().cloud_conf_manager.get_cloud_config_list())
        if (conf->cloud_region && conf->cloud_region->hash_key() == region->hash_key())
            return credentials_of(conf);
    return std::nullopt;
}

std::optional<Credentials> default_credentials()
{
    const CloudConfPtr conf = default_cloud_conf();
    if (!conf)
        return std::nullopt;
    return Credentials{conf->cloud_auth, conf->user_name};
}

std::optional<QString> instance_profile_name()
{
    const CloudConfPtr conf = default_cloud_conf();
    if (!conf || conf->instance_profile_name.isEmpty())
        return std::nullopt;
    return conf->instance_profile_name;
}

// --- workers ---------------------------------------------------------------------------------

NodeKind node_kind(const NodePtr &node)
{
    if (dynamic_cast<const LocalTestCloudNode *>(node.get()))
        return NodeKind::LocalContainer;
    if (dynamic_cast<const AWSCloudNode *>(node.get()))
        return NodeKind::AWS;
    return NodeKind::Other;
}

QVariantMap node_fields(const NodePtr &node)
{
    return node->to_dict();
}

QStringList node_worker_ids(const NodePtr &node)
{
    return node->worker_id_list();
}

void clear_node_worker_ids(const NodePtr &node)
{
    for (const QString &worker_id : node->worker_id_list())
        cloud_manager_glbl().remove_worker_id(node, worker_id);
}

bool node_can_be_terminated(const NodePtr &node)
{
    return node->can_be_terminated();
}

bool node_is_k8s(const NodePtr &node)
{
    return node->is_k8s();
}

std::optional<int> node_local_ssd(const NodePtr &node)
{
    return node->instance_type_def ? node->instance_type_def->local_ssd : std::nullopt;
}

int node_gpu_cores(const NodePtr &node)
{
    return node->instance_type_def ? node->instance_type_def->gpu_cores : 0;
}

std::optional<double> node_disk_free_percentage(const NodePtr &node)
{
    return node->disk_free_percentage();
}

std::optional<double> node_free_mem_percentage(const NodePtr &node)
{
    return node->free_mem_percentage();
}

std::optional<int> node_free_workers(const NodePtr &node)
{
    return node->free_workers();
}

QString node_dns_address(const NodePtr &node)
{
    return node->dns_address;
}

QList<NodePtr> node_list(const RegionPtr &region)
{
    return cloud_manager_glbl().get_node_list(region);
}

NodePtr find_node(const QString &instance_id, const RegionPtr &region)
{
    return cloud_manager_glbl().find_node_by_instance_id(instance_id, region);
}

// --- templates and types -------------------------------------------------------------------

QString template_version(const TemplatePtr &instance_template)
{
    return instance_template ? instance_template->version : QString();
}

bool template_is_gpu(const TemplatePtr &instance_template)
{
    return instance_template && instance_template->is_gpu;
}

bool type_is_default(const TypePtr &instance_type)
{
    return instance_type && instance_type->is_default;
}

int type_gpu_cores(const TypePtr &instance_type)
{
    return instance_type ? instance_type->gpu_cores : 0;
}

QList<TemplatePtr> local_templates()
{
    // The built-in engine's image is the worker program beside the client: none without it.
    if (!QFileInfo(ContainerHelper::worker_program()).isFile())
        return {};
    const auto [templates, result] =
        cloud_manager_glbl().list_current_instance_templates(local_container_region(), nullptr, true);
    return templates.value_or(QList<TemplatePtr>());
}

TypePtr local_container_type()
{
    const auto [types, result] = cloud_manager_glbl().list_instance_types(local_container_region());
    return types.isEmpty() ? nullptr : types.first();
}

QStringList used_port_service_names()
{
    QStringList names;
    for (const auto &[port, name] : ContainerHelper().used_ports())
        names << QStringLiteral("%1 (port %2)").arg(name, QString::number(port));
    return names;
}

// --- calls made on the GUI thread --------------------------------------------------------------

OPResult kill_workers(const NodePtr &node, const QStringList &worker_ids)
{
    return api_manager_glbl().kill_workers(node, worker_ids);
}

OPResult restart_node_svc(const NodePtr &node, const QString &reason)
{
    Q_UNUSED(reason);
    return api_manager_glbl().restart_node_svc(node);
}

QString save_ssh_connection_file(const NodePtr &node, bool is_local_container)
{
    // A script that opens a shell on the worker: in its home for a worker of this computer,
    // over ssh for an AWS worker. Readable by the user only.
    const QString folder = QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("ssh"));
    if (!QDir().mkpath(folder))
        throw ZLVError(QStringLiteral("Could not create the folder ") + folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QString id = node->uuid.isEmpty() ? node->instance_id : node->uuid;
    id.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    const QString path = QDir(folder).filePath(id + QStringLiteral(".sh"));
    auto quoted = [](QString text) {
        return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    };
    QString script = QStringLiteral("#!/bin/bash\n");
    if (is_local_container) {
        const QString home = QDir(ContainerHelper::workers_folder()).filePath(node->instance_id + QStringLiteral("/home"));
        script += QStringLiteral("cd ") + quoted(home) + QStringLiteral(" && exec bash -i\n");
    } else {
        script += QStringLiteral("exec ssh ubuntu@") + quoted(node->dns_address) + QStringLiteral("\n");
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0 || !file.commit())
        throw ZLVError(QStringLiteral("Could not write the terminal script ") + path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

std::shared_ptr<CloudInstanceConfig> prepare_aws_config(const RegionPtr &aws_region, const AuthPtr &auth,
                                                        const QString &username, const TemplatePtr &instance_template,
                                                        std::optional<int> disk_size, const QString &name)
{
    Q_UNUSED(aws_region);
    Q_UNUSED(auth);
    Q_UNUSED(username);
    auto config = container_config(instance_template, name);
    config->disk_size_gb = disk_size;
    config->user_node_conf_text = user_node_conf_glbl().get_conf_text();
    config->instance_profile_name = instance_profile_name().value_or(QString());
    return config;
}

void prepare_aws_launch_files(CloudInstanceConfig &config, const RegionPtr &aws_region, const AuthPtr &auth,
                              const QString &username)
{
    const KeyPairManager::KeyPair key_pair =
        KeyPairManager(KeyPairManager::default_key_pairs_dir()).get_latest_key_pair_name_and_path(aws_region, auth, username);
    config.key_pair_name = key_pair.name;
    const SSLSessionManager::FinalPackage package = SSLSessionManager().get_final_package();
    // The client keeps the authority it trusts the worker by and its own certificate; the
    // worker gets its server certificate and the authority of client certificates.
    InstanceFilesManager().save_certificates(config.uuid, package.srv_rootCA_pem, package.app_user_pem,
                                             key_pair.full_path);
    config.launch_instance_settings.insert(QStringLiteral("srv_crt"), package.srv_crt);
    config.launch_instance_settings.insert(QStringLiteral("srv_key"), package.srv_key);
    config.launch_instance_settings.insert(QStringLiteral("app_ca_crt"), package.app_ca_crt);
    config.launch_instance_settings.insert(QStringLiteral("user_node_conf"), config.user_node_conf_text);
}

std::shared_ptr<CloudInstanceConfig> container_config(const TemplatePtr &instance_template, const QString &name)
{
    auto config = std::make_shared<CloudInstanceConfig>();
    config->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->name = name;
    config->instance_template = instance_template;
    return config;
}

// The provider refused the login (for a service login, after one renewal of its token).
bool refused_login(const OPResult &result)
{
    return !result.success && result.error_code == CloudManager::UNAUTHORIZED_ERROR_CODE;
}

// --- core constants ------------------------------------------------------------------------

int starting_node_initial_sleep_sec()
{
    return STARTING_NODE_INITIAL_SLEEP_SEC;
}

int starting_local_container_node_initial_sleep_sec()
{
    return STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC;
}

double low_disk_warning_level_percentage()
{
    return LOW_DISK_WARNING_LEVEL_PERCENTAGE;
}

double low_memory_warning_level_percentage()
{
    return LOW_MEMORY_WARNING_LEVEL_PERCENTAGE;
}

bool always_wait_until_cloud_vendor_ready()
{
    return core_conf_glbl().cloud__always_wait_until_cloud_vendor_ready();
}

bool never_wait_until_cloud_vendor_ready()
{
    return core_conf_glbl().cloud__never_wait_until_cloud_vendor_ready();
}

bool use_development_ami()
{
    return core_conf_glbl().development_settings__use_development_ami();
}

void increment_latest_node_number()
{
    core_conf_glbl().increment_cloud_latest_node_number();
}

QString auto_node_name()
{
    return WorkerNodeNamer::get_auto_node_name();
}

QString number_text(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
        text += QStringLiteral(".0");
    return text;
}

} // namespace fleetcore

// --- launch dialogs ------------------------------------------------------------------------------

namespace fleetdialogs {

bool run_k8s_launch_dialog(QWidget *parent, const fleetcore::RegionPtr &region,
                           const QList<fleetcore::TemplatePtr> &templates, const QList<fleetcore::TypePtr> &types,
                           const QString &subtitle, const QString &extension_requested, K8sLaunchChoice &choice)
{
    K8sLaunchDialog dialog(parent, region, templates, types,
                           subtitle.isEmpty() ? std::nullopt : std::optional<QString>(subtitle), true,
                           extension_requested.isEmpty() ? std::nullopt : std::optional<QString>(extension_requested));
    dialog.setWindowIcon(icons_glbl().cloud_icon);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return false;
    choice.instance_template = dialog.selected_instance_template();
    choice.name = dialog.entered_name();
    choice.instance_type = dialog.selected_instance_type();
    return true;
}

bool run_aws_launch_dialog(QWidget *parent, const fleetcore::RegionPtr &region,
                           const QList<fleetcore::TemplatePtr> &templates, AwsLaunchChoice &choice)
{
    CloudLaunchDialog dialog(parent, region, templates);
    dialog.setWindowIcon(icons_glbl().cloud_icon);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return false;
    choice.instance_type = dialog.selected_cloud_instance_type_def();
    choice.instance_template = dialog.selected_instance_template();
    choice.disk_size = dialog.entered_disk_size();
    choice.name = dialog.entered_name();
    return true;
}

} // namespace fleetdialogs
