// The Cloud Worker manager: its events, regions, worker lists with their change announcements,
// template and type caches, service logins and low-capacity warnings. The worker actions are
// in workerfleet_actions.cpp, the core's side in workerfleet_core.cpp.
#include "workerfleet.h"
#include "workerfleet_p.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/jobcontrol.h"
#include "foundation/shared.h"
#include "cloud/fleetjobs.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/settings_batch.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/cloud_node.h"

#include <QProcess>
#include <QSet>
#include <QThread>

using namespace fleetcore;

namespace {

// One guarded write: the lock is taken within the time-out or TimeoutError is raised and
// nothing is touched; it is released on every way out.
template <typename Work>
void under_lock(QMutex &lock, int timeout_msec, Work &&work)
{
    if (!lock.tryLock(timeout_msec))
        throw TimeoutError(QString());
    auto release = qScopeGuard([&lock] { lock.unlock(); });
    work();
}

} // namespace

// --- events ----------------------------------------------------------------------------------

void CloudAppManagerEvents::on_k8s_config_changed_connect(QObject *context, const std::function<void()> &handler)
{
    connect(this, &CloudAppManagerEvents::_on_k8s_config_changed, context ? context : this,
            [handler] { handler(); });
}

void CloudAppManagerEvents::on_regions_changed_connect(QObject *context, const std::function<void()> &handler)
{
    connect(this, &CloudAppManagerEvents::_on_regions_changed, context ? context : this, [handler] { handler(); });
}

void CloudAppManagerEvents::on_cloud_nodes_changed_connect(
    QObject *context, const std::function<void(const std::shared_ptr<CloudRegion> &)> &handler)
{
    connect(this, &CloudAppManagerEvents::_on_cloud_nodes_changed, context ? context : this,
            [handler](const std::shared_ptr<CloudRegion> &region) { handler(region); });
}

void CloudAppManagerEvents::on_cloud_nodes_changed_connect(QObject *context, const std::function<void()> &handler)
{
    connect(this, &CloudAppManagerEvents::_on_cloud_nodes_changed, context ? context : this,
            [handler](const std::shared_ptr<CloudRegion> &) { handler(); });
}

void CloudAppManagerEvents::on_k8s_config_changed()
{
    emit _on_k8s_config_changed(QPrivateSignal());
}

void CloudAppManagerEvents::on_regions_changed()
{
    emit _on_regions_changed(QPrivateSignal());
}

void CloudAppManagerEvents::on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region)
{
    emit _on_cloud_nodes_changed(region, QPrivateSignal());
}

// --- core ------------------------------------------------------------------------------------

static CloudAppManager::HostOS current_host_os()
{
#if defined(Q_OS_WIN)
    return CloudAppManager::HostOS::Windows;
#elif defined(Q_OS_MACOS)
    return CloudAppManager::HostOS::Mac;
#elif defined(Q_OS_LINUX)
    return CloudAppManager::HostOS::Linux;
#else
    return CloudAppManager::HostOS::Other;
#endif
}

CloudAppManager::CloudAppManager() :
    host_os(current_host_os()),
    logger(log_manager_glbl().get_logger()),
    core_conf(core_conf_glbl()),
    appsettings(appsettings_glbl()),
    appstatus(appstatus_glbl()),
    signal_registry(*appstatus_glbl().signal_registry),
    thread_manager(thread_manager_glbl()),
    notifier(notifier_glbl()),
    alertbox(std::make_unique<MsgBox>(nullptr)),
    events(std::make_unique<CloudAppManagerEvents>())
{
    run_program = [](const QString &program, const QStringList &arguments) {
        return QProcess::startDetached(program, arguments);
    };
    _set_auto_refresh_nodes_timers();
}

CloudAppManager::~CloudAppManager() = default;

void CloudAppManager::set_main_win(QMainWindow *main_win)
{
    mainframe = main_win;
    alertbox = std::make_unique<MsgBox>(main_win);
}

QMutex &CloudAppManager::_lock_for_tests(int which)
{
    switch (which) {
    case 0:
        return _instance_template_holder_lock;
    case 1:
        return _instance_type_holder_lock;
    case 2:
        return _region_nodes_hashset_lock;
    default:
        return _cloud_node_state_list_lock;
    }
}

void CloudAppManager::_after(int msec, std::function<void()> callback)
{
    // Tied to the events object, so a timer never outlives its manager.
    QTimer::singleShot(msec, events.get(), std::move(callback));
}

void CloudAppManager::_start_job(JobThread *job, std::function<void(JobThread *)> on_finish)
{
    thread_manager.start_dynamic_thread(job, std::move(on_finish), events.get());
}

// --- regions -----------------------------------------------------------------------------------

void CloudAppManager::refresh_regions()
{
    reset_region_list();
    QList<RegionPtr> region_list;
    region_list += k8s_regions();
    region_list += ami_regions();
    if (local_container_enabled())
        region_list.append(local_container_region());
    set_region_list(region_list);
}

void CloudAppManager::set_region_list(const QList<RegionPtr> &region_list)
{
    bool changed = true;
    if (!_region_list)
        changed = !region_list.isEmpty();
    else if (_region_list->size() == region_list.size() && are_region_lists_same(*_region_list, region_list))
        return;
    _region_list = region_list;
    if (changed)
        on_regions_changed();
}

QList<CloudAppManager::RegionPtr> CloudAppManager::get_region_list(bool include_priority_regions_only)
{
    // The list is built on the GUI thread only (its announcement and timers belong there); a
    // job asking before then finds no region.
    if (!_region_list && QThread::currentThread() == events->thread())
        refresh_regions();
    if (!_region_list)
        return {};
    if (!include_priority_regions_only)
        return *_region_list;
    QList<RegionPtr> priority;
    for (const RegionPtr &region : *_region_list) {
        const RegionKind kind = region_kind(region);
        if (kind == RegionKind::K8s || kind == RegionKind::LocalContainer)
            priority.append(region);
    }
    return priority;
}

QList<CloudAppManager::RegionPtr> CloudAppManager::get_k8s_region_list()
{
    QList<RegionPtr> regions;
    for (const RegionPtr &region : get_region_list())
        if (region->is_k8s())
            regions.append(region);
    return regions;
}

CloudAppManager::RegionPtr CloudAppManager::get_preferred_k8s_region()
{
    RegionPtr candidate;
    for (const RegionPtr &region : get_k8s_region_list()) {
        if (!candidate || k8s_host_url(region_k8s_config(candidate)).startsWith(saas_service_url()))
            candidate = region;
        else
            break;
    }
    return candidate;
}

CloudAppManager::RegionPtr CloudAppManager::get_preferred_region()
{
    if (RegionPtr region = get_preferred_k8s_region())
        return region;
    const QList<RegionPtr> regions = get_region_list();
    for (const RegionPtr &region : regions)
        if (region->is_aws())
            return region;
    return regions.isEmpty() ? nullptr : regions.first();
}

void CloudAppManager::on_regions_changed()
{
    logger.debug(QStringLiteral("Emitting regions changed event"));
    events->on_regions_changed();
    int i = 0;
    for (const RegionPtr &region : get_region_list()) {
        if (region->is_local() || region->is_local_container())
            continue;
        const auto templates = get_instance_templates(region);
        const auto types = get_instance_types(region);
        if (templates && !templates->isEmpty() && types && !types->isEmpty())
            continue;
        ++i;
        _after(i * 250, [this, region] { refresh_instance_templates(region, true); });
    }
}

bool CloudAppManager::wn_active() const
{
    return _region_list && !_region_list->isEmpty();
}

bool CloudAppManager::verify_wn_is_active()
{
    if (wn_active())
        return true;
    const auto answer = alertbox->question(
        QStringLiteral("You need to be online for this operation.\n\nWould you like to go online?"),
        {.title = QStringLiteral("Online"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    if (answer == MsgBox::Yes)
        signal_registry.on_settings();
    return false;
}

CloudAppManager::CloudConfPtr CloudAppManager::get_default_cloud_conf() const
{
    return default_cloud_conf();
}

// --- worker lists ------------------------------------------------------------------------------

void CloudAppManager::_set_auto_refresh_nodes_timers()
{
    _all_regions_auto_refresh_nodes_timer = std::make_unique<QTimer>();
    QObject::connect(_all_regions_auto_refresh_nodes_timer.get(), &QTimer::timeout, events.get(),
                     [this] { _start_all_regions_refreshing_nodes(); });
    _all_regions_auto_refresh_nodes_timer->start(ALL_REGIONS_AUTO_REFRESH_NODES_MSEC);
    _active_regions_auto_refresh_nodes_timer = std::make_unique<QTimer>();
    QObject::connect(_active_regions_auto_refresh_nodes_timer.get(), &QTimer::timeout, events.get(),
                     [this] { _start_active_regions_refreshing_nodes(); });
    _active_regions_auto_refresh_nodes_timer->start(ACTIVE_REGIONS_AUTO_REFRESH_NODES_FOR_MSEC);
}

void CloudAppManager::_start_all_regions_refreshing_nodes()
{
    logger.info(QStringLiteral("Refreshing all regions at : ") + QDateTime::currentDateTime().toString(Qt::ISODate));
    for (const RegionPtr &region : get_region_list()) {
        logger.info(QStringLiteral("Refreshing region: ") + region->name);
        refresh_nodes_async(region, std::nullopt, std::nullopt, false);
    }
}

void CloudAppManager::_start_active_regions_refreshing_nodes()
{
    logger.info(QStringLiteral("Refreshing active regions at : ") +
                QDateTime::currentDateTime().toString(Qt::ISODate));
    for (const RegionPtr &region : get_region_list()) {
        const auto cached = _get_cached_nodes(region);
        if (cached && !cached->isEmpty()) {
            logger.info(QStringLiteral("Refreshing active region: ") + region->name);
            refresh_nodes_async(region, std::nullopt, std::nullopt, false);
        } else {
            logger.debug(QStringLiteral("No need to refresh region. There is no existing node. Region : ") +
                         region->name);
        }
    }
}

std::optional<QList<CloudAppManager::NodeSnapshot>> CloudAppManager::_get_cached_nodes(const RegionPtr &region) const
{
    const auto it = _region_nodes_hashset.constFind(region->hash_key());
    if (it == _region_nodes_hashset.constEnd())
        return std::nullopt;
    return *it;
}

void CloudAppManager::refresh_nodes_async(const RegionPtr &region, std::optional<int> auto_refresh_seconds,
                                          std::optional<int> initial_sleep, bool user_asked)
{
    std::optional<QDateTime> auto_refresh_until;
    if (auto_refresh_seconds)
        auto_refresh_until = QDateTime::currentDateTime().addSecs(*auto_refresh_seconds);
    if (!region) {
        logger.warning(QStringLiteral("Region is None. Can not start RefreshNodesThread"));
        return;
    }
    // Each region is listed with its own account's credentials; one without is left out.
    const auto credentials = credentials_for(region);
    if (!credentials) {
        const QString msg = QStringLiteral("Cloud Workers of ") + region->long_name +
                            QStringLiteral(" cannot be listed: its cloud account configuration has no credentials.");
        notifier.show_status_bar_warning(msg);
        return;
    }
    auto *job = new RefreshNodesThread(mainframe, region, credentials->auth, credentials->user_name,
                                       auto_refresh_until, initial_sleep, {}, {},
                                       QStringLiteral("Could not refresh Cloud Workers"));
    job->user_asked = user_asked;
    _start_job(job, [this](JobThread *finished) {
        _on_refresh_nodes_finished(static_cast<RefreshNodesThread *>(finished));
    });
}

void CloudAppManager::_on_refresh_nodes_finished(RefreshNodesThread *job)
{
    const RegionPtr region = job->region;
    try {
        if (job->op_result.success) {
            notifier.notify_thread_result(job);
            if (job->auto_refresh_until && *job->auto_refresh_until > QDateTime::currentDateTime()) {
                const int sleep = job->initial_sleep.value_or(0) == 0 ? 10 : *job->initial_sleep;
                refresh_nodes_async(region, std::nullopt, sleep, job->user_asked);
            }
        } else if (refused_login(job->op_result) && region_kind(region) == RegionKind::K8s) {
            if (job->user_asked)
                request_k8s_login(region);
            else
                notifier.show_status_bar_warning(login_expired_text(region) +
                                                 QStringLiteral(" Log in again from the settings."));
        } else {
            // Nobody waits for a background refresh: its failure must not interrupt other work.
            notifier.notify_thread_result(job, false, !job->user_asked);
        }
    } catch (...) {
        logger.error(QStringLiteral("Could not handle refresh nodes finished event"), true);
    }
    on_cloud_nodes_changed(region);
}

void CloudAppManager::on_cloud_nodes_changed(const RegionPtr &region)
{
    Q_ASSERT(region);
    if (!region)
        throw ZLVError(QStringLiteral("No region to examine"));
    // Value snapshots: a record the core changes in place still compares against what was
    // announced.
    QList<NodeSnapshot> node_list;
    for (const NodePtr &node : get_node_list(region))
        node_list.append({node->instance_id, node_fields(node), node->ready});

    bool changed = false;
    const auto cached = _get_cached_nodes(region);
    if (!cached || cached->size() != node_list.size()) {
        changed = true;
    } else {
        for (const NodeSnapshot &node : node_list) {
            const auto counterpart = std::find_if(cached->cbegin(), cached->cend(), [&](const NodeSnapshot &c) {
                return c.instance_id == node.instance_id;
            });
            // A worker replaced by another instance is a change.
            if (counterpart == cached->cend() || counterpart->fields != node.fields ||
                counterpart->ready != node.ready) {
                changed = true;
                break;
            }
        }
    }
    if (!changed) {
        logger.debug(QStringLiteral("Skipping to emit Cloud Workers changed event for region ") + region->name +
                     QStringLiteral(". No change detected"));
        return;
    }
    logger.debug(QStringLiteral("Emitting Cloud Workers changed event for region ") + region->name);
    _set_region_nodes_hashset(region, node_list);
    events->on_cloud_nodes_changed(region);
    _after(500, [this, region] { warn_user_if_there_is_low_capacity(region); });
}

void CloudAppManager::_set_region_nodes_hashset(const RegionPtr &region, const QList<NodeSnapshot> &nodes)
{
    under_lock(_region_nodes_hashset_lock, lock_timeout_msec,
               [&] { _region_nodes_hashset.insert(region->hash_key(), nodes); });
}

QList<CloudAppManager::NodePtr> CloudAppManager::get_node_list(const RegionPtr &region) const
{
    Q_ASSERT(region);
    return region ? node_list(region) : QList<NodePtr>();
}

QList<CloudAppManager::NodePtr> CloudAppManager::read_node_list(const RegionPtr &region)
{
    if (!region)
        return {};
    const auto credentials = credentials_for(region);
    if (!credentials)
        return {};
    if (!cloud_manager_glbl().refresh_node_list(region, credentials->auth, credentials->user_name).success)
        return {};
    QMetaObject::invokeMethod(events.get(), [this, region] { on_cloud_nodes_changed(region); }, Qt::QueuedConnection);
    return node_list(region);
}

CloudAppManager::NodePtr CloudAppManager::find_node_by_instance_id(const QString &instance_id,
                                                                   const RegionPtr &region) const
{
    Q_ASSERT(region);
    return region ? find_node(instance_id, region) : nullptr;
}

void CloudAppManager::refresh_node_system_stat(const NodePtr &node)
{
    Q_ASSERT(node);
    if (!node)
        return;
    auto *job = new RefreshMemoryStatThread(mainframe, node);
    _start_job(job, [this](JobThread *finished) {
        on_cloud_nodes_changed(static_cast<RefreshMemoryStatThread *>(finished)->node->region);
    });
}

// --- templates and types -------------------------------------------------------------------------

void CloudAppManager::refresh_instance_templates(const RegionPtr &region, bool background)
{
    const auto credentials = credentials_for(region);
    auto *job = new GetInstanceTemplatesThread(mainframe, region, credentials ? credentials->auth : nullptr,
                                               !use_development_ami());
    _start_job(job, [this, background](JobThread *finished) {
        _get_instance_templates_thread_finished(static_cast<GetInstanceTemplatesThread *>(finished), background);
    });
}

void CloudAppManager::_get_instance_templates_thread_finished(GetInstanceTemplatesThread *job, bool background)
{
    if (!job)
        return;
    if (background) {
        // Nobody asked for this one: a box would pop up over whatever the user is doing.
        if (!job->op_result.success)
            notifier.show_status_bar_warning(
                QStringLiteral("Cloud Worker types of %1 could not be loaded: %2")
                    .arg(job->region ? job->region->long_name : QString(), job->op_result.msg.simplified()),
                job->op_result.details);
    } else {
        notifier.notify_thread_result(job);
        if (!job->op_result.success)
            notifier.notify_op_result(job->op_result, true);
    }
    const QString key = job->region->hash_key();
    if (job->instance_templates && !job->instance_templates->isEmpty())
        under_lock(_instance_template_holder_lock, lock_timeout_msec,
                   [&] { _instance_template_holder.insert(key, *job->instance_templates); });
    if (job->instance_types && !job->instance_types->isEmpty())
        under_lock(_instance_type_holder_lock, lock_timeout_msec,
                   [&] { _instance_type_holder.insert(key, *job->instance_types); });
}

std::optional<QList<CloudAppManager::TemplatePtr>>
CloudAppManager::get_instance_templates(const RegionPtr &region) const
{
    if (!region || !_instance_template_holder.contains(region->hash_key()))
        return std::nullopt;
    return _instance_template_holder.value(region->hash_key());
}

std::optional<QList<CloudAppManager::TypePtr>> CloudAppManager::get_instance_types(const RegionPtr &region) const
{
    if (!region || !_instance_type_holder.contains(region->hash_key()))
        return std::nullopt;
    return _instance_type_holder.value(region->hash_key());
}

CloudAppManager::TemplatePtr CloudAppManager::_get_default_instance_template(const RegionPtr &region) const
{
    const auto templates = get_instance_templates(region);
    return templates && !templates->isEmpty() ? templates->first() : nullptr;
}

CloudAppManager::TypePtr CloudAppManager::_get_default_instance_type(const RegionPtr &region) const
{
    const auto types = get_instance_types(region);
    if (types)
        for (const TypePtr &type : *types)
            if (type_is_default(type))
                return type;
    return nullptr;
}

void CloudAppManager::_refresh_instance_templates_if_needed(const RegionPtr &region)
{
    const auto templates = get_instance_templates(region);
    if (!templates || templates->isEmpty())
        refresh_instance_templates(region);
}

// --- low capacity ------------------------------------------------------------------------------

void CloudAppManager::warn_user_if_there_is_low_capacity(const RegionPtr &region)
{
    logger.debug(QStringLiteral("Checking for low capacity"));
    for (const NodePtr &node : get_node_list(region)) {
        if (!node->ready)
            continue;
        CloudNodeState state = get_cloud_node_state(node->instance_id);
        if (state.last_warned_on_low_capacity) {
            const double minutes = state.last_warned_on_low_capacity->msecsTo(QDateTime::currentDateTime()) / 60000.0;
            if (minutes < WARN_LOW_CAPACITY_EVERY_X_MIN)
                continue;
        }
        auto warn = [&](const QString &text) {
            state.last_warned_on_low_capacity = QDateTime::currentDateTime();
            update_cloud_node_state(state);
            alertbox->information(text);
        };
        const QString name = node->name;
        const auto disk = node_disk_free_percentage(node);
        if (disk && *disk <= low_disk_warning_level_percentage() && node_kind(node) != NodeKind::LocalContainer)
            warn(QStringLiteral("Your Cloud Worker ") + name +
                 QStringLiteral(" is running low on disk space. \nPlease free up some space to work with "
                                "Cloud Worker as expected."));
        const auto memory = node_free_mem_percentage(node);
        if (memory && *memory <= low_memory_warning_level_percentage()) {
            warn(QStringLiteral("Your Cloud Worker ") + name + QStringLiteral(" is running low on memory (% ") +
                 number_text(*memory) +
                 QStringLiteral(").\n\nPlease consider starting a new Cloud Worker with more capacity or free up "
                                "memory by closing worksheets."));
            continue;
        }
        const auto free_workers = node_free_workers(node);
        if (free_workers && *free_workers < AppDef::WARN_IF_NODE_HAS_LESS_WORKERS_THAN)
            warn(QStringLiteral("Your Cloud Worker ") + name + QStringLiteral(" has ") +
                 QString::number(*free_workers) +
                 QStringLiteral(" free processes left and will not be able to perform new work soon.\n\nPlease "
                                "consider starting a new Cloud Worker with more capacity or free up memory by "
                                "closing worksheets."));
    }
}

CloudNodeState CloudAppManager::get_cloud_node_state(const QString &instance_id)
{
    CloudNodeState found(instance_id);
    under_lock(_cloud_node_state_list_lock, lock_timeout_msec, [&] {
        for (const CloudNodeState &state : _cloud_node_state_list)
            if (state.instance_id == instance_id) {
                found = state;
                return;
            }
    });
    return found;
}

void CloudAppManager::update_cloud_node_state(const CloudNodeState &cloud_node_state)
{
    under_lock(_cloud_node_state_list_lock, lock_timeout_msec, [&] {
        for (CloudNodeState &state : _cloud_node_state_list)
            if (state.instance_id == cloud_node_state.instance_id) {
                state = cloud_node_state;
                return;
            }
        _cloud_node_state_list.append(cloud_node_state);
    });
}

QList<CloudNodeState> CloudAppManager::cloud_node_states() const
{
    QMutexLocker locker(&_cloud_node_state_list_lock);
    return _cloud_node_state_list;
}

// --- Kubernetes service logins --------------------------------------------------------------------

void CloudAppManager::on_k8s_config_changed()
{
    logger.debug(QStringLiteral("Emitting k8s changed event"));
    events->on_k8s_config_changed();
    _after(500, [this] { refresh_regions(); });
}

QList<CloudAppManager::K8sConfigPtr> CloudAppManager::k8s_config_list()
{
    if (!_k8s_config_list) {
        _k8s_config_list = stored_k8s_config_list();
        on_k8s_config_changed();
    }
    return *_k8s_config_list;
}

bool CloudAppManager::_are_k8s_config_lists_same(const std::optional<QList<K8sConfigPtr>> &list1,
                                                 const std::optional<QList<K8sConfigPtr>> &list2)
{
    if (!list1 || !list2)
        return !list1 && !list2;
    if (list1->size() != list2->size())
        return false;
    // Whole records: a renewed login under the same key is a change to store.
    for (qsizetype i = 0; i < list1->size(); ++i)
        if (!k8s_equal(list1->at(i), list2->at(i)))
            return false;
    return true;
}

void CloudAppManager::reset_k8s_config_list(const QList<K8sConfigPtr> &new_list)
{
    if (_are_k8s_config_lists_same(new_list, _k8s_config_list))
        return;
    bool changed = true;
    auto announce = qScopeGuard([&] {
        if (changed)
            on_k8s_config_changed();
    });
    if (!_k8s_config_list)
        changed = !new_list.isEmpty();
    const std::optional<QList<K8sConfigPtr>> previous = _k8s_config_list;
    _k8s_config_list = new_list;
    if (!_are_k8s_config_lists_same(new_list, stored_k8s_config_list()))
        store_k8s_config_list(new_list);
    // Saved with other settings that may still fail: then the logins are the ones before.
    if (SettingsBatch *batch = SettingsBatch::current())
        batch->on_abort([this, previous] {
            _k8s_config_list = previous;
            on_k8s_config_changed();
        });
}

void CloudAppManager::_add_to_k8s_config(const K8sConfigPtr &k8s_config_to_update, const K8sConfigPtr &new_k8s_config)
{
    QList<K8sConfigPtr> list = stored_k8s_config_list();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (k8s_hash_key(list.at(i)) == k8s_hash_key(k8s_config_to_update)) {
            list[i] = new_k8s_config;
            reset_k8s_config_list(list);
            return;
        }
}

void CloudAppManager::request_k8s_login(const RegionPtr &region)
{
    const K8sConfigPtr old_config = region_k8s_config(region);
    if (!k8s_login_dialog) {
        // No login dialog in this build: the settings page asks for the login.
        signal_registry.on_settings({}, {}, true);
        return;
    }
    const K8sConfigPtr new_config = k8s_login_dialog(mainframe, old_config);
    if (!new_config)
        return;
    _add_to_k8s_config(old_config, new_config);
    set_region_k8s_config(region, new_config);
    refresh_nodes_async(region);
}

void CloudAppManager::refresh_k8s_config_async(bool refresh_nodes_after_completed)
{
    if (refresh_k8s_config_thread && refresh_k8s_config_thread->isRunning()) {
        logger.warning(QStringLiteral("_refresh_k8s_config_thread is active?"));
        return;
    }
    auto *job = new RefreshK8sConfigThread(mainframe, refresh_nodes_after_completed,
                                           [this] { _refresh_k8s_config_async_finished(); });
    refresh_k8s_config_thread = job;
    job->start();
}

void CloudAppManager::_refresh_k8s_config_async_finished()
{
    auto *job = qobject_cast<RefreshK8sConfigThread *>(refresh_k8s_config_thread.data());
    auto clear = qScopeGuard([this, job] {
        refresh_k8s_config_thread = nullptr;
        if (job)
            job->deleteLater();
    });
    if (!job)
        return;
    // The job only read; the renewed records replace the regions' own here, on the GUI thread.
    for (const K8sConfigPtr &renewed : job->k8s_config_list)
        for (const RegionPtr &region : k8s_regions())
            if (k8s_hash_key(region_k8s_config(region)) == k8s_hash_key(renewed))
                set_region_k8s_config(region, renewed);
    // A renewal the service refused needs the user: the login is offered again. Anything else is
    // a background matter for the status bar.
    const QList<std::shared_ptr<K8sRegion>> refused = job->refused_regions;
    if (job->err_op_result && refused.isEmpty())
        notifier.show_status_bar_warning(QStringLiteral("Could not renew the service login: ") + job->err_op_result->msg,
                                         job->err_op_result->details);
    // The regions that failed keep their records; those that succeeded are stored either way.
    reset_k8s_config_list(job->k8s_config_list);
    for (const std::shared_ptr<K8sRegion> &region : refused) {
        const auto answer = alertbox->question(
            login_expired_text(region) + QStringLiteral("\n\nWould you like to log in again?"),
            {.title = QStringLiteral("Login expired"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        if (answer == MsgBox::Yes)
            request_k8s_login(region);
    }
    if (!job->refresh_nodes_after_completed)
        return;
    // One service that could not renew keeps only its own list waiting; the login question
    // refreshes a refused one once it is answered.
    QSet<QString> failed;
    for (const std::shared_ptr<K8sRegion> &region : job->failed_regions)
        failed.insert(region->hash_key());
    int i = 0;
    for (const RegionPtr &region : get_region_list(false)) {
        if (region && failed.contains(region->hash_key()))
            continue;
        ++i;
        _after(i * 250, [this, region] { refresh_nodes_async(region); });
    }
}

void CloudAppManager::refresh_primary_regions_and_their_nodes()
{
    refresh_k8s_config_async(true);
}

bool CloudAppManager::k8s_active()
{
    return !k8s_config_list().isEmpty();
}

bool CloudAppManager::verify_k8s_is_active()
{
    if (k8s_active())
        return true;
    const bool online = wn_active();
    const QString msg = online ? QStringLiteral("You need an online AI service for this operation.\n\nWould you like "
                                                "to use Zelvorant AI Cloud with AI services?")
                               : QStringLiteral("You need to be online for this operation.\n\nWould you like to go "
                                                "online?");
    const QString pixmap = online ? QStringLiteral(":/rc/img/logos/open_ai_logo.png")
                                  : QStringLiteral(":/rc/img/toolbar/cloud.png");
    const auto answer = alertbox->question(msg, {.title = QStringLiteral("Online"),
                                                 .buttons = MsgBox::Yes | MsgBox::No,
                                                 .default_button = MsgBox::Yes,
                                                 .custom_pixmap_resource = pixmap});
    if (answer == MsgBox::Yes)
        signal_registry.on_settings({}, {}, true);
    return false;
}

CloudAppManager &workerfleet_glbl()
{
    static CloudAppManager manager;
    return manager;
}
