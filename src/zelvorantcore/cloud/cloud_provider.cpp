/*
 * Carries out worker operations, either on this computer or through the provider installed for
 * other clouds. cloud_provider_for sends local regions to one LocalContainerProvider, which works
 * through ContainerHelper, and other regions to the installed provider. Until set_cloud_provider
 * installs another, that is UnreachableCloudProvider: its worker calls throw a ZLVError naming the
 * cloud, while its two Kubernetes login calls do use the service client. Failures are thrown, and
 * CloudManager turns them into outcomes for most of its callers.
 */
#include "cloud_provider.h"

#include "container_helper.h"
#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QThread>

#include <filesystem>

QString CloudProvider::create_key_pair(const CloudRegionPtr &region, const CloudAuthPtr &, const QString &)
{
    throw ZLVError(UnreachableCloudProvider::unreachable_message(region ? region->cloud() : QString()));
}

// ---- the provider of this build ---------------------------------------------------------------

QString UnreachableCloudProvider::unreachable_message(const QString &cloud)
{
    if (cloud == CloudRegion::AWS)
        return QStringLiteral("AWS cannot be reached from this computer.");
    if (cloud == CloudRegion::K8S)
        return QStringLiteral("The Kubernetes service cannot be reached from this computer.");
    return QStringLiteral("This cloud cannot be reached from this computer.");
}

// Being noreturn, it lets the methods below that have a result end without a return statement. A
// null region gives an empty cloud name, which gets the general message.
[[noreturn]] static void unreachable(const CloudRegionPtr &region)
{
    throw ZLVError(UnreachableCloudProvider::unreachable_message(region ? region->cloud() : QString()));
}

QList<CloudNodePtr> UnreachableCloudProvider::list_nodes(const CloudRegionPtr &region, const CloudAuthPtr &,
                                                         const QString &)
{
    unreachable(region);
}

CloudNodePtr UnreachableCloudProvider::launch_node(const LaunchArgs &args)
{
    unreachable(args.region);
}

void UnreachableCloudProvider::start_node(const CloudRegionPtr &region, const CloudAuthPtr &, const QString &, bool,
                                          bool)
{
    unreachable(region);
}

void UnreachableCloudProvider::stop_node(const CloudRegionPtr &region, const CloudAuthPtr &, const QString &)
{
    unreachable(region);
}

void UnreachableCloudProvider::terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &, const QString &,
                                              const std::optional<QString> &)
{
    unreachable(region);
}

QList<InstanceTemplatePtr> UnreachableCloudProvider::list_instance_templates(const CloudRegionPtr &region,
                                                                             const CloudAuthPtr &, bool)
{
    unreachable(region);
}

QList<CloudInstanceTypeDefPtr> UnreachableCloudProvider::list_instance_types(const CloudRegionPtr &region)
{
    unreachable(region);
}

std::pair<QString, QString> UnreachableCloudProvider::view_logs(const CloudNode &node, int)
{
    unreachable(node.region);
}

NodeSystemStat UnreachableCloudProvider::node_system_stat(const CloudNode &node)
{
    unreachable(node.region);
}

void UnreachableCloudProvider::replicate_node(const CloudNode &source, const CloudNode &)
{
    unreachable(source.region);
}

void UnreachableCloudProvider::restart_node_svc(const CloudNode &node)
{
    unreachable(node.region);
}

// Works from the stored refresh token, without a password. The token is read back after the fetch
// because the token manager may hold a new one by then; k8s_config is const, so the caller gets it
// in the answer.
CloudProvider::ClusterAnswer UnreachableCloudProvider::get_cluster_definition(const K8sConfig &k8s_config)
{
    K8sTokenManager tokens(k8s_config.host_url, k8s_config.email);
    tokens.refresh_token = k8s_config.refresh_token;
    const K8sClusterDefinition definition = K8sConsoleClient::fetch_cluster_definition(tokens);
    return {definition, tokens.refresh_token};
}

// The login comes first, as the fetch works with the tokens it obtains. The configuration is
// filled after both calls, so an exception from either yields none. It takes the address from the
// token manager, not as typed, and keeps the refresh token but not the password.
K8sConfigPtr UnreachableCloudProvider::k8s_login(const QString &host_url, const QString &email, const QString &password)
{
    K8sTokenManager tokens(k8s_service_address(host_url), email, password);
    tokens.login_with_credentials();
    const K8sClusterDefinition definition = K8sConsoleClient::fetch_cluster_definition(tokens);
    auto config = std::make_shared<K8sConfig>();
    config->host_url = tokens.host_url;
    config->email = email;
    config->refresh_token = tokens.refresh_token;
    config->cluster_name = definition.name;
    config->region_name = definition.region_name;
    return config;
}

// ---- this computer's workers ------------------------------------------------------------------

static void require_local(const QString &what)
{
    // Checks nothing: it throws on each call, so the return statements after it in the two
    // Kubernetes methods are not reached.
    throw ZLVError(QStringLiteral("%1 is not available for workers of this computer.").arg(what));
}

QList<CloudNodePtr> LocalContainerProvider::list_nodes(const CloudRegionPtr &region, const CloudAuthPtr &,
                                                       const QString &)
{
    QList<CloudNodePtr> nodes;
    for (const LocalWorker &worker : ContainerHelper().list_workers()) {
        CloudNodePtr node = worker.to_node();
        if (region)
            node->region = region;
        nodes << node;
    }
    return nodes;
}

CloudNodePtr LocalContainerProvider::launch_node(const LaunchArgs &args)
{
    // Of the configuration only the name is used here; without a configuration the helper gets an
    // empty name.
    const QString name = args.instance_config ? args.instance_config->name : QString();
    CloudNodePtr node = ContainerHelper().launch_worker(name).to_node();
    if (args.region)
        node->region = args.region;
    return node;
}

void LocalContainerProvider::start_node(const CloudRegionPtr &, const CloudAuthPtr &, const QString &instance_id,
                                        bool, bool reboot)
{
    if (reboot)
        ContainerHelper().restart_worker(instance_id);
    else
        ContainerHelper().start_worker(instance_id);
}

void LocalContainerProvider::stop_node(const CloudRegionPtr &, const CloudAuthPtr &, const QString &instance_id)
{
    ContainerHelper().stop_worker(instance_id);
}

void LocalContainerProvider::terminate_node(const CloudRegionPtr &, const CloudAuthPtr &, const QString &instance_id,
                                            const std::optional<QString> &)
{
    ContainerHelper().terminate_worker(instance_id);
}

static QString local_worker_version()
{
    const QString version = QCoreApplication::applicationVersion();
    // The fallback keeps the image reference built from this from ending in a bare colon when the
    // application has set no version.
    return version.isEmpty() ? QStringLiteral("23.3.3") : version;
}

QList<InstanceTemplatePtr> LocalContainerProvider::list_instance_templates(const CloudRegionPtr &,
                                                                           const CloudAuthPtr &, bool)
{
    // The worker program built beside the client: one version, the client's own.
    auto local = std::make_shared<InstanceTemplate>();
    local->version = local_worker_version();
    local->instance_template_id = InstanceTemplate::IMAGE_PREFIX + QLatin1Char(':') + local->version;
    local->friendly_name = QStringLiteral("Core v") + local->version;
    local->min_app_version = local->version;
    local->rec_app_version = local->version;
    // The program file's last change serves as the creation date; if the file does not exist, the
    // date is invalid.
    local->created_date = QFileInfo(ContainerHelper::worker_program()).lastModified();
    return {local};
}

QList<CloudInstanceTypeDefPtr> LocalContainerProvider::list_instance_types(const CloudRegionPtr &)
{
    // Built once and handed out as the same object each time, so a change made by one caller is
    // seen by the others.
    static const CloudInstanceTypeDefPtr type = [] {
        auto local = std::make_shared<CloudInstanceTypeDef>();
        local->instance_type = QStringLiteral("local");
        local->is_default = true;
        local->cpu_cores = QThread::idealThreadCount();
        local->memory_gb = 0;
        local->cloud = QStringLiteral("local");
        return local;
    }();
    return {type};
}

std::pair<QString, QString> LocalContainerProvider::view_logs(const CloudNode &node, int)
{
    // A local worker keeps one log; it has no audit log of its own.
    return {ContainerHelper().worker_logs(node.instance_id), QString()};
}

// This computer's memory: total and available bytes, from /proc/meminfo.
static std::pair<qint64, qint64> memory_bytes()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return {0, 0};
    qint64 total = 0, available = 0;
    // Read in one go because files in /proc report a size of 0, so a loop testing for the end by
    // size would stop at once.
    for (const QByteArray &line : meminfo.readAll().split('\n')) {
        // Takes the first word after the colon: "MemTotal:  16384 kB" gives 16384, and times 1024
        // that is 16777216 bytes. The empty piece after the last line break gives 0 and matches
        // neither prefix.
        const qint64 kb = line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong();
        if (line.startsWith("MemTotal:"))
            total = kb * 1024;
        else if (line.startsWith("MemAvailable:"))
            available = kb * 1024;
    }
    return {total, available};
}

// Finds the worker by id in a new listing, so its running state and sizes come from there and not
// from the given record.
NodeSystemStat LocalContainerProvider::node_system_stat(const CloudNode &node)
{
    for (const LocalWorker &worker : ContainerHelper().list_workers()) {
        if (worker.instance_id != node.instance_id)
            continue;
        NodeSystemStat stat;
        stat.memory_bytes = worker.memory_bytes;
        stat.disk_bytes = worker.disk_bytes;
        stat.process_count = worker.process_count;
        // For a stopped worker the free disk and memory stay unset, which means not measured,
        // rather than 0.
        if (!worker.running)
            return stat;
        const QStorageInfo storage(worker.home());
        // The total must be above 0 because it is the divisor. With 50 GB available of 200 GB the
        // share is 25.0. bytesAvailable counts what this user may write, which can be less than
        // all the free space.
        if (storage.isValid() && storage.bytesTotal() > 0) {
            stat.disk_free_percentage = 100.0 * double(storage.bytesAvailable()) / double(storage.bytesTotal());
            stat.disk_total_bytes = storage.bytesTotal();
            stat.disk_free_bytes = storage.bytesAvailable();
        }
        // A local worker shares this computer's memory.
        const auto [total, available] = memory_bytes();
        if (total > 0) {
            stat.free_mem_percentage = 100.0 * double(available) / double(total);
            stat.free_mem_bytes = available;
        }
        // The worker takes any number of worksheets: it has no free processes to count (a
        // worker with a fixed number tells them itself).
        return stat;
    }
    throw ZLVError(QStringLiteral("There is no Cloud Worker \"%1\" on this computer.").arg(node.name));
}

// Copies the source's files into the target's home. Files that only the target has stay, empty
// folders are not created, and a failure part way leaves the files already copied in place.
void LocalContainerProvider::replicate_node(const CloudNode &source, const CloudNode &target)
{
    LocalWorker from, to;
    bool found_from = false, found_to = false;
    for (const LocalWorker &worker : ContainerHelper().list_workers()) {
        if (worker.instance_id == source.instance_id) {
            from = worker;
            found_from = true;
        }
        // Tested separately, not as an else: when both ids name one worker it must fill both
        // records, so that the self-copy check below gives the fitting message.
        if (worker.instance_id == target.instance_id) {
            to = worker;
            found_to = true;
        }
    }
    if (!found_from || !found_to)
        throw ZLVError(QStringLiteral("Both Cloud Workers must be workers of this computer."));
    if (from.instance_id == to.instance_id)
        throw ZLVError(QStringLiteral("A Cloud Worker cannot be replicated onto itself."));
    // Files only; a symbolic link could point outside the home.
    const QDir source_home(from.home());
    // Links are resolved here because the folder compared with this path below is resolved too. A
    // missing home gives an empty text.
    const QString target_home = QFileInfo(to.home()).canonicalFilePath();
    if (target_home.isEmpty())
        throw ZLVError(QStringLiteral("The home of Cloud Worker \"%1\" is missing.").arg(target.name));
    QDirIterator it(from.home(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // With the homes /w/a and /w/b, the file /w/a/logs/run.txt gives logs/run.txt and then
        // /w/b/logs/run.txt.
        const QString relative = source_home.relativeFilePath(path);
        const QString destination = QDir(target_home).filePath(relative);
        const auto failed = [&] {
            return ZLVError(QStringLiteral("Could not copy %1 to Cloud Worker \"%2\".").arg(relative, target.name));
        };
        const QString folder = QFileInfo(destination).absolutePath();
        // Must come before the folder is resolved, since a missing folder resolves to an empty
        // text; a failed mkpath is noticed that way too.
        QDir().mkpath(folder);
        // A folder of the target's home may be a link: the copy stays inside that home.
        const QString real_folder = QFileInfo(folder).canonicalFilePath();
        // The added slash keeps out a neighbour whose name merely begins the same: for /w/b,
        // /w/b/logs passes and /w/bc does not. Equality covers files at the top of the home.
        if (real_folder.isEmpty() || (real_folder != target_home && !real_folder.startsWith(target_home + QLatin1Char('/'))))
            throw failed();
        // The new copy is written whole under a name of its own, then takes the target's name in
        // one step: until then the target keeps what it held.
        QFile source_file(path);
        // Made in the destination folder, so the rename stays within one file system. Qt turns the
        // X's into a unique ending, and the object deletes the file if a throw ends this pass.
        QTemporaryFile copy(QDir(real_folder).filePath(QStringLiteral(".replica-XXXXXX")));
        if (!source_file.open(QIODevice::ReadOnly) || !copy.open())
            throw failed();
        const QString copy_name = copy.fileName();
        while (!source_file.atEnd()) {
            // Reads at most 1048576 bytes at a time, so a large file does not fill the memory. An
            // empty read before the end counts as a read error, and a short write as a failure; an
            // empty file skips the loop and gives an empty copy.
            const QByteArray chunk = source_file.read(1 << 20);
            if (chunk.isEmpty() || copy.write(chunk) != chunk.size())
                throw failed();
        }
        // QTemporaryFile creates its file for the owner alone, so the source's permissions are
        // applied before the file gets its final name.
        copy.setPermissions(source_file.permissions());
        // Flushing brings out write errors still waiting in the buffer while the copy can still be
        // dropped.
        if (!copy.flush() || source_file.error() != QFileDevice::NoError)
            throw failed();
        copy.close();
        std::error_code renamed;
        // Replaces an existing file, which QFile::rename refuses to do. The error_code form does
        // not throw a file system error of its own, so a failed rename ends in the same ZLVError
        // as the other steps.
        std::filesystem::rename(QFile::encodeName(copy_name).toStdString(),
                                QFile::encodeName(QDir(real_folder).filePath(QFileInfo(destination).fileName())).toStdString(),
                                renamed);
        if (renamed)
            throw failed();
        // The file now belongs to the target's home. Clearing the flag before the rename would
        // leave a stray copy behind when the rename fails.
        copy.setAutoRemove(false);
    }
}

void LocalContainerProvider::restart_node_svc(const CloudNode &node)
{
    // Restarts the whole worker, as start_node does with reboot set.
    ContainerHelper().restart_worker(node.instance_id);
}

CloudProvider::ClusterAnswer LocalContainerProvider::get_cluster_definition(const K8sConfig &)
{
    require_local(QStringLiteral("A Kubernetes cluster"));
    return {};
}

K8sConfigPtr LocalContainerProvider::k8s_login(const QString &, const QString &, const QString &)
{
    require_local(QStringLiteral("A Kubernetes login"));
    return {};
}

// ---- installation -----------------------------------------------------------------------------

static QMutex &provider_mutex()
{
    static QMutex mutex;
    return mutex;
}

static std::shared_ptr<CloudProvider> &installed_provider()
{
    static std::shared_ptr<CloudProvider> provider; // guarded by provider_mutex()
    return provider;
}

// After a null provider the next cloud_provider() call installs the unreachable one. Local regions
// are not affected, as they bypass the installed provider.
void set_cloud_provider(std::shared_ptr<CloudProvider> provider)
{
    QMutexLocker lock(&provider_mutex());
    installed_provider() = std::move(provider);
}

std::shared_ptr<CloudProvider> cloud_provider()
{
    QMutexLocker lock(&provider_mutex());
    if (!installed_provider())
        installed_provider() = std::make_shared<UnreachableCloudProvider>();
    // The caller gets its own share of the provider, so one replaced meanwhile lives until the
    // calls using it are done.
    return installed_provider();
}

std::shared_ptr<CloudProvider> cloud_provider_for(const CloudRegionPtr &region)
{
    if (!region)
        throw ZLVError(QStringLiteral("No region was given for the Cloud Worker."));
    if (region->is_local_container()) {
        static const auto local = std::make_shared<LocalContainerProvider>();
        return local;
    }
    return cloud_provider();
}
