/*
 * Describes where workers can run and what they run on: regions, a built-in table of AWS instance
 * types, and the record of a single worker. A region's hash_key is its identity when regions are
 * compared or written out. CloudInstances::filter and find search the one table and hand out
 * shared pointers to its entries. A CloudNode guards its measured figures and worker ids with a
 * mutex, so threads may update those while others read; its other fields have no lock here.
 */
#include "cloud_def.h"

#include "api_k8s.h"

#include <cmath>

// In the initializers the names mean the parameters, not the members, so the fallback to name does
// not depend on the order in which members are set.
CloudRegion::CloudRegion(const QString &provider, const QString &name, const QString &long_name)
    : provider(provider), name(name), long_name(long_name.isEmpty() ? name : long_name)
{
}

// ---- AWS regions ------------------------------------------------------------------------------

QList<std::pair<QString, QString>> AWSRegion::all()
{
    // Built once, at the first call. The list returned shares this data, so calling all() for each
    // lookup is cheap.
    static const QList<std::pair<QString, QString>> regions{
        {QStringLiteral("us-east-1"), QStringLiteral("US East (N. Virginia)")},
        {QStringLiteral("us-east-2"), QStringLiteral("US East (Ohio)")},
        {QStringLiteral("us-west-1"), QStringLiteral("US West (N. California)")},
        {QStringLiteral("us-west-2"), QStringLiteral("US West (Oregon)")},
        {QStringLiteral("ca-central-1"), QStringLiteral("Canada (Central)")},
        {QStringLiteral("eu-west-1"), QStringLiteral("Europe (Ireland)")},
        {QStringLiteral("eu-west-2"), QStringLiteral("Europe (London)")},
        {QStringLiteral("eu-west-3"), QStringLiteral("Europe (Paris)")},
        {QStringLiteral("eu-central-1"), QStringLiteral("Europe (Frankfurt)")},
        {QStringLiteral("eu-north-1"), QStringLiteral("Europe (Stockholm)")},
        {QStringLiteral("ap-south-1"), QStringLiteral("Asia Pacific (Mumbai)")},
        {QStringLiteral("ap-southeast-1"), QStringLiteral("Asia Pacific (Singapore)")},
        {QStringLiteral("ap-southeast-2"), QStringLiteral("Asia Pacific (Sydney)")},
        {QStringLiteral("ap-northeast-1"), QStringLiteral("Asia Pacific (Tokyo)")},
        {QStringLiteral("sa-east-1"), QStringLiteral("South America (Sao Paulo)")},
    };
    return regions;
}

// A name outside the table is returned as it is: "eu-west-1" gives "Europe (Ireland)", while an
// unlisted region shows its short name and stays usable.
QString AWSRegion::long_name_of(const QString &name)
{
    for (const auto &[short_name, long_name] : all())
        if (short_name == name)
            return long_name;
    return name;
}

AWSRegion::AWSRegion(const QString &name, const QString &long_name)
    : CloudRegion(AWS, name, long_name.isEmpty() ? long_name_of(name) : long_name)
{
}

// ---- Kubernetes regions -----------------------------------------------------------------------

// Shown by the cluster's region name that the service answered; a login without one (stored before
// its first cluster answer) shows its service address.
K8sRegion::K8sRegion(std::shared_ptr<K8sConfig> config)
    : CloudRegion(K8S, config ? (config->region_name.isEmpty() ? config->host_url : config->region_name) : QString()),
      k8s_config(std::move(config))
{
}

// Without a login the name is empty as well, so all such regions share one key.
QString K8sRegion::hash_key() const
{
    // The login's cluster fields are renewed later; the region stays the same region.
    return provider + QLatin1Char(':') + (k8s_config ? k8s_config->hash_key() : name);
}

// ---- instance types ---------------------------------------------------------------------------

QList<CloudInstanceFamily> cloud_instance_family_list()
{
    // The order here is the order callers get. A new family has to be added by hand both here and
    // to the switch below.
    return {CloudInstanceFamily::GENERAL_PURPOSE, CloudInstanceFamily::COMPUTE_OPTIMIZED,
            CloudInstanceFamily::MEMORY_OPTIMIZED, CloudInstanceFamily::GPU};
}

QString cloud_instance_family_value(CloudInstanceFamily family)
{
    // Has no default branch, so compilers can warn about a family without a text. A value outside
    // the enum falls through to an empty string.
    switch (family) {
    case CloudInstanceFamily::GENERAL_PURPOSE:
        return QStringLiteral("General purpose");
    case CloudInstanceFamily::COMPUTE_OPTIMIZED:
        return QStringLiteral("Compute optimized");
    case CloudInstanceFamily::MEMORY_OPTIMIZED:
        return QStringLiteral("Memory optimized");
    case CloudInstanceFamily::GPU:
        return QStringLiteral("GPU");
    }
    return {};
}

namespace {
// Pairs a type with what only the search needs, its family and the regions that lack it, so that
// neither has to be part of the shared definition.
struct CatalogueEntry
{
    CloudInstanceFamily family;
    CloudInstanceTypeDefPtr type;
    // Regions without the type; empty when every region has it.
    QStringList missing_in;
};

// An ssd of nullopt means no local disk and stays distinct from a size of 0. The power in the
// table is half the CPU count, except for t3.small (0.5 with 2 CPUs) and g5.xlarge (2.5 with 4).
CloudInstanceTypeDefPtr make_type(const char *name, double power, int cpus, int gpus, double memory,
                                  std::optional<int> ssd, const char *network, bool development = false)
{
    auto type = std::make_shared<CloudInstanceTypeDef>();
    type->instance_type = QString::fromLatin1(name);
    type->power = power;
    type->cpu_cores = cpus;
    type->gpu_cores = gpus;
    type->memory_gb = memory;
    type->local_ssd = ssd;
    type->network = QString::fromLatin1(network);
    type->cloud = CloudRegion::AWS;
    type->development = development;
    // The default is chosen by name, so removing or renaming the m5.large row would leave the
    // catalogue without one.
    type->is_default = QLatin1String(name) == QLatin1String("m5.large");
    return type;
}

// The table is made once and its type objects live until the program ends. Every caller shares
// them, so two lookups of one name give the same pointer.
const QList<CatalogueEntry> &catalogue()
{
    using F = CloudInstanceFamily;
    // Filter results keep the order of these rows. As an example, the g5.xlarge row reads: power
    // 2.5, 4 CPUs, 1 GPU, 16 GB of memory, a local SSD of 250, network "~10", and not offered in
    // sa-east-1.
    static const QList<CatalogueEntry> entries{
        {F::GENERAL_PURPOSE, make_type("t3.small", 0.5, 2, 0, 2, std::nullopt, "~5", true), {}},
        {F::GENERAL_PURPOSE, make_type("m5.large", 1, 2, 0, 8, std::nullopt, "~10"), {}},
        {F::GENERAL_PURPOSE, make_type("m5.xlarge", 2, 4, 0, 16, std::nullopt, "~10"), {}},
        {F::GENERAL_PURPOSE, make_type("m5.2xlarge", 4, 8, 0, 32, std::nullopt, "~10"), {}},
        {F::GENERAL_PURPOSE, make_type("m5d.4xlarge", 8, 16, 0, 64, 600, "~10"), {}},
        {F::COMPUTE_OPTIMIZED, make_type("c5.xlarge", 2, 4, 0, 8, std::nullopt, "~10"), {}},
        {F::COMPUTE_OPTIMIZED, make_type("c5.4xlarge", 8, 16, 0, 32, std::nullopt, "~10"), {}},
        {F::COMPUTE_OPTIMIZED, make_type("c5d.9xlarge", 18, 36, 0, 72, 900, "12"), {}},
        {F::MEMORY_OPTIMIZED, make_type("r5.large", 1, 2, 0, 16, std::nullopt, "~10"), {}},
        {F::MEMORY_OPTIMIZED, make_type("r5.2xlarge", 4, 8, 0, 64, std::nullopt, "~10"), {}},
        {F::MEMORY_OPTIMIZED, make_type("r5d.8xlarge", 16, 32, 0, 256, 1200, "10"), {}},
        {F::GPU, make_type("g4dn.xlarge", 2, 4, 1, 16, 125, "~25"), {}},
        {F::GPU, make_type("g5.xlarge", 2.5, 4, 1, 16, 250, "~10"), {QStringLiteral("sa-east-1")}},
        {F::GPU, make_type("g5.12xlarge", 24, 48, 4, 192, 3800, "40"), {QStringLiteral("sa-east-1")}},
        {F::GPU, make_type("p3.2xlarge", 4, 8, 1, 61, std::nullopt, "~10"), {QStringLiteral("sa-east-1")}},
    };
    return entries;
}
} // namespace

// For GPU in sa-east-1 only g4dn.xlarge remains, as the other three list that region as missing. A
// region name the table does not know excludes nothing, so it gets every type of the family.
QList<CloudInstanceTypeDefPtr> CloudInstances::filter(CloudInstanceFamily family, const QString &region_name,
                                                      bool include_development_instances)
{
    QList<CloudInstanceTypeDefPtr> types;
    for (const CatalogueEntry &entry : catalogue()) {
        if (entry.family != family || entry.missing_in.contains(region_name))
            continue;
        // Only t3.small is marked for development, so without the flag the general purpose list
        // starts at m5.large.
        if (entry.type->development && !include_development_instances)
            continue;
        types << entry.type;
    }
    return types;
}

// Looks at the name alone: development types and types missing in some regions are found too. The
// match is exact, and an unknown name gives null.
CloudInstanceTypeDefPtr CloudInstances::find(const QString &instance_type)
{
    for (const CatalogueEntry &entry : catalogue())
        if (entry.type->instance_type == instance_type)
            return entry.type;
    return {};
}

// ---- workers ----------------------------------------------------------------------------------

CloudNode::CloudNode(const CloudNode &other)
    : uuid(other.uuid), instance_id(other.instance_id), name(other.name), state(other.state), ready(other.ready),
      region(other.region), dns_address(other.dns_address),
      instance_type_def(other.instance_type_def), version(other.version), created(other.created),
      webs_host(other.webs_host), webs_port(other.webs_port), token_file(other.token_file),
      _stat(other.system_stat()), _worker_id_list(other.worker_id_list())
{
}

// Prefers the measured byte count and falls back to the percentage of the instance type's nominal
// memory. With 61 GB and 12.5 percent free, 7.625 is rounded to 7.6.
std::optional<double> CloudNode::free_mem_gb() const
{
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    // One copy for the whole calculation, so the figures tested and the figures used come from the
    // same report.
    const NodeSystemStat stat = system_stat();
    std::optional<double> gb;
    // Tests whether the count is there, not whether it is above zero, so a reported 0 bytes gives
    // 0.0 and does not fall back to the percentage.
    if (stat.free_mem_bytes)
        gb = double(*stat.free_mem_bytes) / gib;
    else if (stat.free_mem_percentage && instance_type_def && instance_type_def->memory_gb > 0)
        gb = instance_type_def->memory_gb * *stat.free_mem_percentage / 100.0;
    // No figure gives nullopt instead of 0, which would read as a worker with no memory left.
    if (!gb)
        return std::nullopt;
    return std::round(*gb * 10.0) / 10.0;
}

// Returns a copy made under the lock, so the caller can read several figures while another thread
// stores a new report.
NodeSystemStat CloudNode::system_stat() const
{
    QMutexLocker lock(&_stat_mutex);
    return _stat;
}

// Replaces the whole report: a figure missing from the new one becomes unknown instead of keeping
// its old value.
void CloudNode::set_system_stat(const NodeSystemStat &stat)
{
    QMutexLocker lock(&_stat_mutex);
    _stat = stat;
}

QStringList CloudNode::worker_id_list() const
{
    QMutexLocker lock(&_stat_mutex);
    return _worker_id_list;
}

// Takes the list as given, without the checks for empty and repeated ids that add_worker_id makes.
void CloudNode::set_worker_id_list(const QStringList &worker_ids)
{
    QMutexLocker lock(&_stat_mutex);
    _worker_id_list = worker_ids;
}

void CloudNode::add_worker_id(const QString &worker_id)
{
    // The lookup and the append share one lock; otherwise two threads adding the same id could
    // both find it absent and list it twice.
    QMutexLocker lock(&_stat_mutex);
    if (!worker_id.isEmpty() && !_worker_id_list.contains(worker_id))
        _worker_id_list.append(worker_id);
}

void CloudNode::remove_worker_id(const QString &worker_id)
{
    QMutexLocker lock(&_stat_mutex);
    // Removes every occurrence, since a list set as a whole may hold repeats. An unknown id
    // changes nothing.
    _worker_id_list.removeAll(worker_id);
}

// A summary for reading, not a full copy: webs_host and token_file, among others, are left out, so
// a node cannot be rebuilt from it.
QVariantMap CloudNode::to_dict() const
{
    // The figures and the worker ids are fetched by two separate locked calls, so an update may
    // fall between them. Holding the mutex across both would deadlock, as each getter takes it
    // itself.
    const NodeSystemStat stat = system_stat();
    // An unknown figure becomes an invalid QVariant, so a reader can tell it from a measured 0.
    const auto figure = [](const auto &value) { return value ? QVariant(*value) : QVariant(); };
    return {{QStringLiteral("uuid"), uuid},
            {QStringLiteral("instance_id"), instance_id},
            {QStringLiteral("name"), name},
            {QStringLiteral("state"), state},
            {QStringLiteral("ready"), ready},
            {QStringLiteral("region"), region ? region->hash_key() : QString()},
            {QStringLiteral("worker_id_list"), worker_id_list()},
            {QStringLiteral("dns_address"), dns_address},
            {QStringLiteral("instance_type"), instance_type_def ? instance_type_def->instance_type : QString()},
            {QStringLiteral("version"), version},
            {QStringLiteral("webs_port"), int(webs_port)},
            {QStringLiteral("disk_free_percentage"), figure(stat.disk_free_percentage)},
            {QStringLiteral("free_mem_percentage"), figure(stat.free_mem_percentage)},
            {QStringLiteral("free_workers"), figure(stat.free_workers)}};
}
