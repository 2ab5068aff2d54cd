#pragma once

#include "zelvorantcore/sheets/api_base.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

class K8sConfig;

// Where Cloud Workers run: a cloud provider's region, a Kubernetes service or this computer.
class CloudRegion
{
public:
    static inline const QString AWS = QStringLiteral("AWS");
    static inline const QString K8S = QStringLiteral("K8S");
    static inline const QString LOCAL = QStringLiteral("LOCAL");

    CloudRegion(const QString &provider, const QString &name, const QString &long_name = {});
    virtual ~CloudRegion() = default;

    QString provider; // AWS, K8S or LOCAL
    QString name;     // the provider's short name, e.g. "eu-west-1"
    QString long_name;

    // The kind of cloud, as the provider's name.
    QString cloud() const { return provider; }
    bool is_aws() const { return provider == AWS; }
    bool is_k8s() const { return provider == K8S; }
    // This computer's workers: the built-in container engine is the only local region.
    bool is_local() const { return provider == LOCAL; }
    bool is_local_container() const { return provider == LOCAL; }

    // Identifies the region: two regions with equal keys are the same region.
    virtual QString hash_key() const { return provider + QLatin1Char(':') + name; }
    bool operator==(const CloudRegion &other) const { return hash_key() == other.hash_key(); }
};
using CloudRegionPtr = std::shared_ptr<CloudRegion>;

// An AWS region of one cloud account configuration.
class AWSRegion : public CloudRegion
{
public:
    explicit AWSRegion(const QString &name, const QString &long_name = {});
    // The regions a configuration may name, short name and long name, in display order.
    static QList<std::pair<QString, QString>> all();
    // The long name of a known region; the short name itself for others.
    static QString long_name_of(const QString &name);
};

// A Kubernetes-based service, reached with one stored service login.
class K8sRegion : public CloudRegion
{
public:
    explicit K8sRegion(std::shared_ptr<K8sConfig> k8s_config);
    // The login; the region is the same region while its service address and e-mail stay.
    std::shared_ptr<K8sConfig> k8s_config;
    QString hash_key() const override;
};

// The container engine of this computer (the built-in engine runs zlv-worker processes).
class LocalContainerRegion : public CloudRegion
{
public:
    LocalContainerRegion() : CloudRegion(LOCAL, QStringLiteral("local"), QStringLiteral("Local Container")) {}
};
using LocalRegion = LocalContainerRegion;

// The region registry: the Kubernetes service regions of the stored service logins and the local
// container region. Answers the same region objects until the stored logins change. Thread-safe.
class CloudRegions
{
public:
    // Rebuilds the Kubernetes regions from the stored logins; regions whose login is unchanged
    // (same service address and e-mail) keep their objects.
    static void reset_region_list();
    static QList<std::shared_ptr<K8sRegion>> get_k8s_regions();
    static std::shared_ptr<LocalContainerRegion> get_local_container_region();
    // The same regions in the same order.
    static bool are_region_lists_same(const QList<CloudRegionPtr> &a, const QList<CloudRegionPtr> &b);
};

// A cloud login handed to the provider with every call.
class CloudAuth
{
public:
    virtual ~CloudAuth() = default;
    virtual QString cloud() const = 0;
};
using CloudAuthPtr = std::shared_ptr<CloudAuth>;

// AWS credentials: a local credential profile, or an access key pair. The secret key is never
// shown or logged.
class AWSCloudAuth : public CloudAuth
{
public:
    QString cloud() const override { return CloudRegion::AWS; }
    QString profile_name;
    QString access_key;
    QString secret_key;
};

// One worker image version of a region.
class InstanceTemplate
{
public:
    QString instance_template_id; // image reference: repository prefix [-extension]:version
    QString friendly_name;
    bool is_gpu = false;
    QDateTime created_date;
    QString min_app_version;
    QString rec_app_version;
    QString version;

    // The repository prefix of worker images; holds neither ":" nor "-".
    static inline const QString IMAGE_PREFIX = QStringLiteral("registry.zelvorant.ai/zelvorant/zlvworker");
};
using InstanceTemplatePtr = std::shared_ptr<InstanceTemplate>;

// A worker size or instance type.
class CloudInstanceTypeDef
{
public:
    QString instance_type;
    bool is_default = false; // the size offered first
    // A whole number or a fraction, kept as given (2 and 2.0 are written differently).
    QVariant cpu_cores = 0;
    int gpu_cores = 0;
    double memory_gb = 0;
    double power = 1;
    std::optional<int> local_ssd;
    QString network; // Gb; a leading "~" marks an upper bound
    QString cloud;   // "AWS", "K8S" or "local"
    bool development = false;
};
using CloudInstanceTypeDefPtr = std::shared_ptr<CloudInstanceTypeDef>;

// AWS instance families, in the order the launch dialog offers them.
enum class CloudInstanceFamily { GENERAL_PURPOSE, COMPUTE_OPTIMIZED, MEMORY_OPTIMIZED, GPU };
QList<CloudInstanceFamily> cloud_instance_family_list();
// The display text, e.g. "General purpose".
QString cloud_instance_family_value(CloudInstanceFamily family);

// The AWS instance types the client offers.
class CloudInstances
{
public:
    // The types of a family offered in a region, development types only when asked, in catalogue
    // order. The objects are shared: the same type gives the same object on every call.
    static QList<CloudInstanceTypeDefPtr> filter(CloudInstanceFamily family, const QString &region_name,
                                                 bool include_development_instances);
    // The type of that name, or null.
    static CloudInstanceTypeDefPtr find(const QString &instance_type);
};

// The launch configuration of a new worker, built by the Cloud Worker manager.
class CloudInstanceConfig
{
public:
    // Made with the configuration; names the files kept for the worker on this computer.
    QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // What the new worker is given at launch (its certificates, "user_node.conf", ...).
    QVariantMap launch_instance_settings;
    QString name;
    InstanceTemplatePtr instance_template;
    std::optional<int> disk_size_gb;
    std::optional<int> auto_shut_down_minutes;
    QString user_node_conf_text; // the user's worker settings, as the file "user_node.conf"
    QString key_pair_name;
    QString instance_profile_name;
    QVariantMap extra;
};
using CloudInstanceConfigPtr = std::shared_ptr<CloudInstanceConfig>;

// A Cloud Worker's system figures; none where the worker did not report them.
struct NodeSystemStat
{
    std::optional<double> disk_free_percentage;
    // The size and free space of the disk the worker's home is on.
    std::optional<qint64> disk_total_bytes;
    std::optional<qint64> disk_free_bytes;
    std::optional<double> free_mem_percentage;
    // The free memory of the machine the worker runs on, where it is measured in bytes.
    std::optional<qint64> free_mem_bytes;
    std::optional<int> free_workers;
    qint64 memory_bytes = 0;
    qint64 disk_bytes = 0;
    int process_count = 0;

    // Nothing was measured.
    bool is_empty() const
    {
        return !disk_free_percentage && !disk_total_bytes && !disk_free_bytes && !free_mem_percentage &&
               !free_mem_bytes && !free_workers && memory_bytes == 0 && disk_bytes == 0 && process_count == 0;
    }
};

// A Cloud Worker. Compared by identity (the same object), or by uuid where a copy was made.
// Its records are written once, when a worker list is read; only the system figures and the
// worker processes of this client change later, from any thread, and those are read and
// written under a lock.
class CloudNode
{
public:
    static inline const QString PENDING = QStringLiteral("pending");
    static inline const QString RUNNING = QStringLiteral("running");
    static inline const QString STOPPING = QStringLiteral("stopping");
    static inline const QString STOPPED = QStringLiteral("stopped");
    static inline const QString TERMINATED = QStringLiteral("terminated");

    CloudNode() = default;
    CloudNode(const CloudNode &other);
    CloudNode &operator=(const CloudNode &) = delete;
    virtual ~CloudNode() = default;

    QString uuid;
    QString instance_id;
    QString name;
    QString state;
    bool ready = false;
    std::shared_ptr<CloudRegion> region;
    QString dns_address;
    CloudInstanceTypeDefPtr instance_type_def;
    QString version;
    QDateTime created;
    // Where the worker's request socket listens and the file holding its access token (readable
    // by the user only). The token itself is read when a connection opens and never kept here.
    QString webs_host = QStringLiteral("127.0.0.1");
    quint16 webs_port = 0;
    QString token_file;

    virtual bool is_k8s() const { return region && region->is_k8s(); }
    // The bearer access token that the worker's web services want (workers of the Kubernetes-
    // based service); empty when they want none. May reach the service: call it in a job.
    virtual QString get_jwt_access_token() const { return {}; }
    virtual bool can_be_terminated() const { return true; }
    // What the worker's state allows; a Kubernetes worker is never stopped or resumed.
    bool can_start() const { return state == STOPPED && !is_k8s(); }
    bool can_stop() const { return state == RUNNING && !is_k8s(); }
    bool can_reboot() const { return state == RUNNING; }
    bool can_reset() const { return state == RUNNING; }

    NodeSystemStat system_stat() const;
    void set_system_stat(const NodeSystemStat &stat);
    std::optional<double> disk_free_percentage() const { return system_stat().disk_free_percentage; }
    std::optional<double> free_mem_percentage() const { return system_stat().free_mem_percentage; }
    // Free memory in GB to one decimal: measured, or the free share of the worker's size; none
    // where neither is known.
    std::optional<double> free_mem_gb() const;
    std::optional<int> free_workers() const { return system_stat().free_workers; }

    // The ids of the worker processes (worksheets, explorer connections) that this client runs
    // on the worker, in the order they were started. CloudManager keeps them over a list refresh.
    QStringList worker_id_list() const;
    void set_worker_id_list(const QStringList &worker_ids);
    void add_worker_id(const QString &worker_id);
    void remove_worker_id(const QString &worker_id);

    // The worker's records for display and comparison, with the figures that the low-capacity
    // warnings read (no token).
    QVariantMap to_dict() const;

private:
    mutable QMutex _stat_mutex;
    NodeSystemStat _stat;         // guarded by _stat_mutex
    QStringList _worker_id_list; // guarded by _stat_mutex
};
using CloudNodePtr = std::shared_ptr<CloudNode>;

class AWSCloudNode : public CloudNode
{
public:
    AWSCloudNode() = default;
    explicit AWSCloudNode(const CloudNode &other) : CloudNode(other) {}
};

class K8sCloudNode : public CloudNode
{
public:
    K8sCloudNode() = default;
    explicit K8sCloudNode(const CloudNode &other) : CloudNode(other) {}
};

// A Cloud Worker of this computer's container engine.
class LocalTestCloudNode : public CloudNode
{
public:
    LocalTestCloudNode() = default;
    explicit LocalTestCloudNode(const CloudNode &other) : CloudNode(other) {}
};

// A connection the user saved in a region.
class DefinedConnection
{
public:
    QString uuid;
    QString name;
    ConnConfPtr conn_conf;
    bool editable = true;
    std::shared_ptr<CloudRegion> region;
    QString tree_path;
    // False for a read-only connection: no data is written to it.
    bool can_write = true;
    // The connection belongs to one Cloud Worker (its files): it opens once a ready worker is
    // found, the one of node_instance_id or, without one, the next ready worker of the region.
    bool is_worker_node = false;
    QString node_instance_id;
    bool ready = true;

    QString friendly_desc() const
    {
        return conn_conf ? QStringLiteral("%1 (%2)").arg(name, zlv_conn_display_name(conn_conf->conn_type)) : name;
    }
};
