/*
 * Shows the workers of one chosen cloud region as a table and passes the user's actions on them to
 * a manager. The region box holds each region's hash key; the selected region, the table and the
 * selected worker are looked up from that key in the manager's current lists, so replaced records
 * do no harm. Changes of region, manager events and finished figure jobs meet in
 * refresh_node_views, which rebuilds the table from what the manager holds at that moment.
 * Fetching runs apart from drawing: _on_reload draws first, then asks for fresh nodes and starts
 * one figures job per ready worker. The page reaches the manager only through FleetPageManager, so
 * another one can be installed before a page is built.
 */
#include "fleetpage.h"

#include "foundation/appsettings.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "cloud/fleetjobs.h"
#include "cloud/workerfleet.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QAction>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScopeGuard>
#include <QSpacerItem>
#include <QThread>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

// ---- The manager behind the page -----------------------------------------------------------

namespace {

// The application's manager.
class WorkerFleetPageManager : public FleetPageManager
{
public:
    // Forwards to the application's one manager and keeps no state of its own, so pages sharing
    // this object see the same regions and nodes.
    CloudAppManager &m = workerfleet_glbl();

    QList<CloudRegionPtr> get_region_list() override { return m.get_region_list(); }
    QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) override { return m.get_node_list(region); }
    CloudNodePtr find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) override
    {
        return m.find_node_by_instance_id(instance_id, region);
    }
    void refresh_nodes_async(const CloudRegionPtr &region) override { m.refresh_nodes_async(region); }
    void on_regions_changed_connect(QObject *receiver, std::function<void()> handler) override
    {
        m.events->on_regions_changed_connect(receiver, handler);
    }
    void on_cloud_nodes_changed_connect(QObject *receiver, std::function<void()> handler) override
    {
        m.events->on_cloud_nodes_changed_connect(receiver, handler);
    }
    bool verify_wn_is_active() override { return m.verify_wn_is_active(); }
    void launch_with_dialog(const CloudRegionPtr &region) override { m.launch_with_dialog(region); }
    void start_or_reboot(const CloudNodePtr &node, bool reboot) override { m.start_or_reboot(node, reboot); }
    void reset_node(const CloudNodePtr &node) override { m.reset_node(node); }
    void stop_node(const CloudNodePtr &node) override { m.stop_node(node); }
    void terminate_node(const CloudNodePtr &node) override { m.terminate_node(node); }
    // Busy lasts as long as the manager holds a log thread; _on_node_log asks this before it
    // starts another.
    bool node_logs_busy() override { return !m.node_logs_thread.isNull(); }
    void get_node_logs(const CloudNodePtr &node) override { m.get_node_logs(node); }
    void replicate_node(const CloudNodePtr &source_node, const CloudNodePtr &target_node) override
    {
        m.replicate_node(source_node, target_node);
    }
    void ssh_node(const CloudNodePtr &node) override { m.ssh_node(node); }
    void notebook_node(const CloudNodePtr &node) override { m.notebook_node(node); }
    void mlflow_node(const CloudNodePtr &node) override { m.mlflow_node(node); }
    void airflow_node(const CloudNodePtr &node) override { m.airflow_node(node); }
    // The job comes without a parent, so the caller must take it over, as _refresh_node_figures
    // does. A null node gives no job.
    ZLVThread *make_node_figures_job(const CloudNodePtr &node) override
    {
        return node ? new RefreshMemoryStatThread(nullptr, node) : nullptr;
    }
};

// The pointer is a static inside the function, so it exists from the first call on, whatever the
// start-up order of other globals. It is returned by reference because both instance and
// set_instance write to this one slot.
std::shared_ptr<FleetPageManager> &installed_manager()
{
    static std::shared_ptr<FleetPageManager> manager;
    return manager;
}

} // namespace

// The application's manager is made only when nothing was installed before the first call. Later
// calls return the same object until set_instance changes it.
FleetPageManager &FleetPageManager::instance()
{
    auto &manager = installed_manager();
    if (!manager)
        manager = std::make_shared<WorkerFleetPageManager>();
    return *manager;
}

// Install a manager before the first page is built: a CloudTab binds its reference in its
// constructor and does not ask again. The slot drops its share of the previous manager here.
// Passing null makes the next instance call create the application's manager.
void FleetPageManager::set_instance(std::shared_ptr<FleetPageManager> manager)
{
    installed_manager() = std::move(manager);
}

// ---- Worker rows ---------------------------------------------------------------------------

static double one_decimal(double value)
{
    // Scales up, rounds and scales back: 15.625 becomes 156.25, then 156, then 15.6. Halves go
    // away from zero, so 0.25 gives 0.3.
    return std::round(value * 10.0) / 10.0;
}

// This computer's memory in bytes, 0 when unknown.
static qint64 this_computer_memory_bytes()
{
    // This path exists on Linux; where it can't be opened the answer is 0, which element_for
    // treats as unknown.
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    // The file is read in one go because files under /proc report no size, so a loop that tests
    // for the end could stop at once. The figure follows the 9 characters of "MemTotal:" and is in
    // units of 1024 bytes: "MemTotal: 16384 kB" gives 16384, then 16777216 bytes. Text that is no
    // number gives 0.
    for (const QByteArray &line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemTotal:"))
            return line.mid(9).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// One row of the worker list from the manager's record of a worker.
static ZLVCloudNodeTreeElement::Ptr element_for(const CloudNode &node)
{
    ZLVCloudNodeTreeElement::Fields f;
    // Upper case makes the shown state independent of the spelling in the record; _on_replicate
    // compares in the same way.
    f.state = node.state.toUpper();
    f.ready = node.ready;
    f.name = node.name;
    f.instance_id = node.instance_id;
    // Taken once into a local value, so that all the figures of this row come from the same
    // reading.
    const NodeSystemStat stat = node.system_stat();
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    // The definition of the instance type comes first. Only a worker without one, in the local
    // container region, takes its figures from this computer; for others without a definition
    // these fields keep their defaults.
    if (const auto &def = node.instance_type_def) {
        f.instance_type = def->instance_type;
        f.cpu_cores = def->cpu_cores.toInt();
        f.gpu_cores = def->gpu_cores;
        // A size of zero or less counts as unknown and leaves the total unset, which also keeps
        // the free gigabytes below from being worked out.
        if (def->memory_gb > 0)
            f.total_memory_gb = def->memory_gb;
    } else if (node.region && node.region->is_local_container()) {
        // A worker of this computer shares its cores and memory.
        f.cpu_cores = QThread::idealThreadCount();
        // Zero bytes means unknown and must not show as a total of 0 GB. For example, 16777216000
        // bytes divided by 1073741824 is 15.625, shown as 15.6.
        if (const qint64 bytes = this_computer_memory_bytes(); bytes > 0)
            f.total_memory_gb = one_decimal(double(bytes) / gib);
    }
    // The free gigabytes need both a percentage and a total. They are worked out from the
    // unrounded percentage, so rounding happens once: 16 GB at 37.46 percent free is 5.9936, shown
    // as 6.0 beside 37.5 percent.
    if (stat.free_mem_percentage) {
        f.free_memory_percentage = one_decimal(*stat.free_mem_percentage);
        if (f.total_memory_gb)
            f.free_memory_gb = one_decimal(*f.total_memory_gb * *stat.free_mem_percentage / 100.0);
    }
    f.disk_free_percentage = stat.disk_free_percentage;
    f.disk_total = stat.disk_total_bytes;
    f.disk_free = stat.disk_free_bytes;
    // No processes and no count of free workers means nothing was reported, so both fields stay
    // unset. With 3 processes and 5 free workers the row gets 3 of 8; with 0 processes and 4 free
    // it gets 0 of 4. Without a free count only the first figure is known.
    if (stat.process_count > 0 || stat.free_workers) {
        f.workers = stat.process_count;
        if (stat.free_workers)
            f.max_workers = stat.process_count + *stat.free_workers;
    }
    return std::make_shared<ZLVCloudNodeTreeElement>(std::move(f));
}

// ---- Page ----------------------------------------------------------------------------------

CloudTab::CloudTab(int tab_id, const QString &tab_name, TabState state)
    : Tab(tab_id, tab_name, {}, state), workerfleet(FleetPageManager::instance())
{
}

// The view does not own its model, since setModel takes no ownership; _model does. The test lets a
// tab be destroyed whose table was never made.
CloudTab::~CloudTab()
{
    // The view goes before the model it shows.
    if (nodes_tree_view)
        nodes_tree_view->setModel(nullptr);
}

void CloudTab::register_page_maker()
{
    // A request that carries no state opens the tab as UNKNOWN.
    page_factory_glbl().register_page(PageKind::Cloud, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<CloudTab>(request.tab_id, request.tab_name, request.state.value_or(TabState::UNKNOWN));
    });
}

void CloudTab::_create_widgets()
{
    _create_ui_elements();
    tab_widget->setLayout(primary_v_layout);
}

void CloudTab::_create_ui_elements()
{
    primary_v_layout = new QVBoxLayout(tab_widget);
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    // Made without a parent; addLayout further down puts it under the page's main layout, which
    // then owns it.
    horizontal_layout = new QHBoxLayout();
    horizontal_layout->setObjectName(QStringLiteral("horizontal_layout"));

    header_label = new QLabel(tab_widget);
    header_label->setObjectName(QStringLiteral("header_label"));
    header_label->setEnabled(true);
    change_font_size(header_label, {.increment_size = 2});
    header_label->setText(QStringLiteral("Zelvorant AI Cloud Workers"));
    horizontal_layout->addWidget(header_label);

    // The expanding spacer takes the free width and so pushes the region label and box to the
    // right edge. The layout owns it once it is added.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontal_layout->addItem(horizontalSpacer);

    region_label = new QLabel(tab_widget);
    region_label->setObjectName(QStringLiteral("region_label"));
    region_label->setText(QStringLiteral("Cloud Region"));
    horizontal_layout->addWidget(region_label);

    cloud_region_combo = new QComboBox(tab_widget);
    cloud_region_combo->setObjectName(QStringLiteral("cloud_region_combobox"));
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // setSizePolicy replaces the whole policy, so the box's own height-for-width flag has to be
    // carried over by hand.
    policy.setHeightForWidth(cloud_region_combo->sizePolicy().hasHeightForWidth());
    cloud_region_combo->setSizePolicy(policy);
    // Region names come after the first show; the box grows to the longest.
    cloud_region_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    horizontal_layout->addWidget(cloud_region_combo);
    primary_v_layout->addLayout(horizontal_layout);

    nodes_tree_view = new QTreeView(tab_widget);
    change_font_size(nodes_tree_view, {.increment_size = 1});
    nodes_tree_view->setObjectName(QStringLiteral("nodes_tree_view"));
    primary_v_layout->addWidget(nodes_tree_view);
}

// The order matters: handlers are connected first, so no change is missed while the page loads,
// then the regions are filled in so that _on_reload finds one selected. Filling the box blocks its
// signals, hence the explicit reload.
bool CloudTab::open(const QVariantMap &)
{
    _create_event_handlers();
    _refresh_region_list();
    _on_reload();
    return true;
}

void CloudTab::_create_event_handlers()
{
    connect(cloud_region_combo, &QComboBox::currentIndexChanged, this, [this] { _on_region_combo_changed(); });
    workerfleet.on_regions_changed_connect(this, [this] { _on_regions_changed(); });
    workerfleet.on_cloud_nodes_changed_connect(this, [this] { _on_cloud_nodes_changed(); });
}

// Searches the manager's current list instead of keeping a region pointer, so a region that was
// replaced or removed is never used from an old copy. An empty key, or one that no region has,
// gives null.
CloudRegionPtr CloudTab::_find_region(const QString &hash_key) const
{
    if (hash_key.isEmpty())
        return nullptr;
    for (const auto &region : workerfleet.get_region_list())
        if (region && region->hash_key() == hash_key)
            return region;
    return nullptr;
}

CloudRegionPtr CloudTab::selected_region() const
{
    // The "Please select" entry carries no data, which reads as an empty key and so as no region.
    return _find_region(cloud_region_combo->currentData().toString());
}

CloudRegionPtr CloudTab::last_selected_region() const
{
    // A setting that was never stored, or one that names a region no longer configured, gives
    // null.
    return _find_region(appsettings.cloud__last_region_key().value_or(QString()));
}

// A null region stores an empty key, which last_selected_region reads back as none. Both kinds of
// failure, a failed result and an exception, are only logged, so the choice still works for this
// session.
void CloudTab::set_last_selected_region(const CloudRegionPtr &region)
{
    try {
        const OPResult stored = appsettings.cloud__last_region_key(region ? region->hash_key() : QString());
        if (!stored.success)
            logger.warning(QStringLiteral("Could not set last selected region: ") + stored.msg);
    } catch (...) {
        logger.warning(QStringLiteral("Could not set last selected region"), true);
    }
}

// One entry is the placeholder: three regions need four entries. An empty box counts as -1, which
// no list size equals, so the first call always fills the box, even when there are no regions.
// Only keys are compared, not names or order.
bool CloudTab::_region_combo_items_are_up_to_date(const QList<CloudRegionPtr> &regions) const
{
    if (cloud_region_combo->count() - 1 != regions.size())
        return false;
    for (const auto &region : regions)
        if (cloud_region_combo->findData(region->hash_key()) == -1)
            return false;
    return true;
}

void CloudTab::_refresh_region_list()
{
    try {
        const QList<CloudRegionPtr> regions = workerfleet.get_region_list();
        if (_region_combo_items_are_up_to_date(regions))
            return;
        logger.debug(QStringLiteral("Updating region combo"));
        // Clearing, adding the first entry and setting the index each change the current index.
        // Unblocked, each would run _on_region_combo_changed and start a reload in the middle of
        // the refill.
        const QSignalBlocker blocker(cloud_region_combo);
        // Runs on every way out of the block, an exception included. Being declared after the
        // blocker it runs before signals are let through again.
        const auto unblock = qScopeGuard([this] {
            // The list opens wide enough for the longest region name, whatever the box's width.
            cloud_region_combo->view()->setMinimumWidth(cloud_region_combo->view()->sizeHintForColumn(0) + 24);
            cloud_region_combo->adjustSize();
        });
        cloud_region_combo->clear();
        // Must stay the one entry without a key, because the up-to-date check subtracts exactly
        // one.
        cloud_region_combo->addItem(QStringLiteral("Please select"));
        for (const auto &region : regions) {
            cloud_region_combo->addItem(icon_by_region(region.get()),
                                        region->is_local_container() ? QStringLiteral("Local Container")
                                                                     : region->long_name,
                                        region->hash_key());
            // The entry names the cluster's region; the service address tells two logins apart.
            if (const auto *k8s = dynamic_cast<const K8sRegion *>(region.get()); k8s && k8s->k8s_config)
                cloud_region_combo->setItemData(cloud_region_combo->count() - 1, k8s->k8s_config->host_url,
                                                Qt::ToolTipRole);
        }
        // The refill has left the placeholder selected, so the choice is restored from the
        // settings. Picking the placeholder does not clear the setting, so a later refill goes
        // back to the last real region.
        if (const CloudRegionPtr last = last_selected_region()) {
            const int index = cloud_region_combo->findData(last->hash_key());
            if (index != -1 && index != cloud_region_combo->currentIndex()) {
                logger.debug(QStringLiteral("Changing region combo"));
                cloud_region_combo->setCurrentIndex(index);
                // Signals are still blocked here, so the table has to be redrawn by hand for the
                // restored region.
                refresh_node_views();
            } else {
                logger.debug(QStringLiteral("Skipping to change region combo"));
            }
        }
    } catch (...) {
        logger.error(QStringLiteral("Could not load regions"), true);
        alertbox->error(QStringLiteral("An error occurred while loading cloud regions configuration. \n\nPlease "
                                       "open settings and configure again. If the problem persists, please close "
                                       "the app, delete .zelvorant > core.conf file in your home directory and "
                                       "restart the app."),
                        {.exc_info = true});
    }
}

void CloudTab::_on_region_combo_changed()
{
    logger.debug(QStringLiteral("Region combo changed"));
    // Only a real region is remembered; the placeholder leaves the stored key as it was.
    if (const CloudRegionPtr region = selected_region())
        set_last_selected_region(region);
    reset_toolbar_actions();
    _on_reload();
    cloud_region_combo->adjustSize();
}

// The redraw is needed even if the box was up to date and the first call returned early. When the
// selected region is gone, the refilled box falls back to the placeholder and the table empties.
void CloudTab::_on_regions_changed()
{
    _refresh_region_list();
    refresh_node_views();
}

// Draws the new list at once with the figures already known, then starts jobs for the ready
// workers; each job redraws the table when it ends.
void CloudTab::_on_cloud_nodes_changed()
{
    logger.debug(QStringLiteral("Handling Cloud Workers changed event"));
    refresh_node_views();
    _refresh_node_figures();
}

void CloudTab::refresh_node_views()
{
    _show_or_hide_disk_stats_for_selected_region();
    _refresh_nodes_tree_view();
}

void CloudTab::_show_or_hide_disk_stats_for_selected_region()
{
    const CloudRegionPtr region = selected_region();
    // The three disk columns show only for a chosen region that is not Kubernetes and has at least
    // one node.
    const bool hide = !region || region->is_k8s() || workerfleet.get_node_list(region).isEmpty();
    for (int column : {ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_TOTAL, ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE,
                       ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE_PERCENTAGE})
        nodes_tree_view->setColumnHidden(column, hide);
}

void CloudTab::_refresh_nodes_tree_view()
{
    // The wait is bounded, so a caller that can't get the lock in time gets an exception instead
    // of hanging.
    if (!_refresh_nodes_tree_view_lock.tryLock(refresh_lock_timeout_msec))
        throw TimeoutError(QString());
    // Made only after the lock is held, so the timeout above never unlocks a lock it does not own.
    // It also covers the early return for an unchanged table.
    const auto unlock = qScopeGuard([this] { _refresh_nodes_tree_view_lock.unlock(); });

    ZLVCloudNodeTreeModel::ElementList elements;
    const CloudRegionPtr region = selected_region();
    if (!region) {
        logger.debug(QStringLiteral("Current region is empty, skipping to refresh nodes tree view"));
    } else {
        logger.debug(QStringLiteral("Refreshing nodes tree view for region ") + region->long_name);
        const QList<CloudNodePtr> nodes = workerfleet.get_node_list(region);
        logger.debug(QStringLiteral("Node count for region %1 %2").arg(region->long_name, QString::number(nodes.size())));
        for (const auto &node : nodes)
            elements.push_back(element_for(*node));
    }
    // The new model is built in full before the view is touched, so an exception while reading
    // nodes leaves the old table in place.
    auto model = std::make_unique<ZLVCloudNodeTreeModel>(std::move(elements));
    // An equal hash means the rows are the same, so the old model stays, and with it the
    // selection, scroll position and column widths. The view must also really be showing _model,
    // or the new one is set regardless.
    if (_model && nodes_tree_view->model() == _model.get() && _model->hash_value() == model->hash_value())
        return;
    const bool has_rows = model->rowCount() > 0;
    // Read before setModel, which drops the current index. The id is copied because the element
    // belongs to the old model, which is destroyed below.
    const auto *current = ZLVCloudNodeTreeModel::get_element(nodes_tree_view->currentIndex());
    const QString current_id = current ? current->instance_id : QString();
    nodes_tree_view->setModel(model.get());
    // The view has let the old model go; it goes now.
    _model = std::move(model);
    if (has_rows)
        _set_column_widths();
    // New figures of the same workers keep the user's row.
    if (!current_id.isEmpty()) {
        // The worker is found by its instance id, not its old row number, since rows may have
        // moved. If it is gone nothing is selected, and the actions then ask for a selection.
        for (int row = 0; row < _model->rowCount(); ++row) {
            const QModelIndex index = _model->index(row, 0);
            if (ZLVCloudNodeTreeModel::get_element(index)->instance_id == current_id) {
                nodes_tree_view->setCurrentIndex(index);
                break;
            }
        }
    }
}

// The last column is left out, as a tree view stretches it by default. Others get their content
// width plus a percentage, capped: at 20 percent and a cap of 30, a column of 200 asks for 40 and
// gets 30. The multiplication comes first, because whole-number division would turn the percentage
// into 0.
void CloudTab::_set_column_widths()
{
    const int columns = _model->columnCount();
    for (int i = 0; i < columns - 1; ++i) {
        nodes_tree_view->resizeColumnToContents(i);
        const int width = nodes_tree_view->columnWidth(i);
        const int extra = std::min(width * AppDef::FLEETPAGE_COLUMN_PADDING_PERCENT / 100,
                                   AppDef::FLEETPAGE_COLUMN_MAX_PADDING);
        nodes_tree_view->setColumnWidth(i, width + extra);
    }
}

// Goes from the current row to its instance id and from there to the manager's record, so actions
// work on the present node and not on the row's copy. Null when no region is chosen, no row is
// current, or the lookup finds nothing.
CloudNodePtr CloudTab::_get_selected_node() const
{
    const CloudRegionPtr region = selected_region();
    if (!region)
        return nullptr;
    const auto *element = ZLVCloudNodeTreeModel::get_element(nodes_tree_view->currentIndex());
    if (!element)
        return nullptr;
    return workerfleet.find_node_by_instance_id(element->instance_id, region);
}

// Shows what the manager already holds before asking for fresh nodes, so the page is not blank
// while the request runs. Without a region the table is just emptied.
void CloudTab::_on_reload()
{
    refresh_node_views();
    if (const CloudRegionPtr region = selected_region()) {
        workerfleet.refresh_nodes_async(region);
        _refresh_node_figures();
    }
}

void CloudTab::_refresh_node_figures()
{
    const CloudRegionPtr region = selected_region();
    if (!region)
        return;
    for (const auto &node : workerfleet.get_node_list(region)) {
        // A worker whose earlier job is still on record is passed over, so repeated reloads don't
        // pile up jobs for it.
        if (!node || !node->ready || _figure_jobs.value(node->instance_id))
            continue;
        ZLVThread *job = workerfleet.make_node_figures_job(node);
        if (!job)
            continue;
        job->setParent(this);
        // The tab is the job's parent and may delete it first; the guarded pointer then turns null
        // instead of dangling.
        const QPointer<ZLVThread> guarded(job);
        // Capturing node and region as shared pointers keeps both records alive until the job
        // ends, even if the manager has dropped them. The handler is set before start, so a quick
        // finish is not missed.
        job->on_finished = [this, guarded, node, region] {
            if (guarded)
                guarded->deleteLater();
            // A list refresh may have replaced the record meanwhile: the figures go to the
            // manager's record of now.
            const CloudNodePtr current = workerfleet.find_node_by_instance_id(node->instance_id, region);
            // If the record is still the same one, the figures are already in it. If the worker
            // has gone meanwhile, they are dropped.
            if (current && current != node)
                current->set_system_stat(node->system_stat());
            // Redraws directly and not through _on_cloud_nodes_changed, which would start the next
            // round of jobs and never come to rest.
            refresh_node_views();
        };
        own_thread(job);
        // Recorded before the start, so another refresh finds this job and does not make a second
        // one.
        _figure_jobs.insert(node->instance_id, job);
        job->start();
    }
}

// ---- Actions -------------------------------------------------------------------------------

void CloudTab::_create_actions()
{
    // The entries below name this menu as their parent, so it is created first.
    create_action(QStringLiteral("cloud_menu"),
                  {.text = QStringLiteral("Cloud"), .icon = icons.cloud_icon, .location = TabActionLocation::MAIN_MENU});
    struct Entry
    {
        const char *name;
        const char *text;
        QIcon icon;
        void (CloudTab::*handler)();
        const char *tooltip;
    };
    // The names are keys as well: reset_toolbar_actions and get_tab_name_right_click_actions pick
    // actions by them, so a renamed entry must be renamed there too. The texts are read as Latin-1
    // and must stay within it.
    const Entry entries[] = {
        {"reload", "Reload", icons.reload_icon, &CloudTab::_on_reload, "Reload Cloud Workers"},
        {"launch", "Start New", icons.launch_icon, &CloudTab::on_launch, "Start a new Cloud Worker"},
        {"stop", "Stop", icons.stop_icon, &CloudTab::_on_stop, "Stop the selected Cloud Worker"},
        {"start", "Resume", icons.start_icon, &CloudTab::_on_start, "Resume selected (stopped) Cloud Worker"},
        {"reboot", "Reboot", icons.restart_icon, &CloudTab::_on_reboot, "Reboot the selected Cloud Worker OS"},
        {"reset", "Reset", icons.reset_icon, &CloudTab::_on_reset,
         "Reset the Zelvorant AI Service on selected Cloud Worker (faster than reboot)"},
        {"terminate", "Terminate", icons.terminate_icon, &CloudTab::_on_terminate,
         "Terminate the selected Cloud Worker"},
        {"replicate", "Replicate", icons.replicate_icon, &CloudTab::_on_replicate,
         "Copy all user files of one Cloud Worker to another"},
        {"ssh", "Terminal", icons.ssh_icon, &CloudTab::_on_ssh, "Open SSH terminal"},
        {"notebook", "Notebook", icons.jupyter_icon, &CloudTab::_on_notebook,
         "Start and connect Jupyter Lab Server and connect on Cloud Worker\nConsumes ~100MB RAM"},
        {"mlflow", "MLflow", icons.mlflow_icon, &CloudTab::_on_mlflow,
         "Start and connect MLflow Web Server on Cloud Worker\nConsumes ~200MB RAM"},
        {"airflow", "Airflow", icons.airflow_icon, &CloudTab::_on_airflow,
         "Start and connect Airflow Web Server on Cloud Worker\nConsumes ~400MB RAM, *for development "
         "purposes only*"},
        {"node_log", "Worker Log", icons.node_log_icon, &CloudTab::_on_node_log, "Display Cloud Worker logs"},
    };
    for (const Entry &e : entries) {
        // Copied because the lambda outlives this table; capturing the entry by reference would
        // leave it pointing at a dead array.
        auto handler = e.handler;
        create_action(QString::fromLatin1(e.name), {.text = QString::fromLatin1(e.text),
                                                    .icon = e.icon,
                                                    .on_action = [this, handler] { (this->*handler)(); },
                                                    .tooltip = QString::fromLatin1(e.tooltip),
                                                    .menu_parent_name = QStringLiteral("cloud_menu")});
    }
}

void CloudTab::reset_toolbar_actions()
{
    const CloudRegionPtr region = selected_region();
    // With no region chosen the actions stay as the last region left them.
    if (!region)
        return;
    const QString cloud = region->cloud();
    const bool aws = cloud == CloudRegion::AWS;
    // AWS offers all four actions below, a local container offers start, stop and reboot but not
    // replicate, and other clouds offer none of the four.
    const bool aws_or_local = aws || region->is_local_container();
    for (const auto &action : tab_action_list) {
        if (!action->toolbar_action)
            continue;
        if (action->name == u"start" || action->name == u"stop" || action->name == u"reboot")
            _change_action_visibility(action.get(), aws_or_local);
        else if (action->name == u"replicate")
            _change_action_visibility(action.get(), aws);
    }
}

QStringList CloudTab::get_mainframe_actions_to_hide() const
{
    return {QStringLiteral("copy"),   QStringLiteral("save"),        QStringLiteral("save_as"),
            QStringLiteral("save_toolbar"), QStringLiteral("rename"), QStringLiteral("export_data"),
            QStringLiteral("apply_steps")};
}

// Hands out the popup actions that already exist, so the tab name's menu and the other menus run
// the same handlers. An action without a popup version is left out.
TabNameRightClickActions CloudTab::get_tab_name_right_click_actions()
{
    QList<QAction *> actions;
    for (const auto &action : tab_action_list)
        if ((action->name == u"reload" || action->name == u"launch") && action->popup_action)
            actions << action->popup_action;
    return {std::nullopt, actions};
}

void CloudTab::on_launch()
{
    // Checked before the region, so an inactive setup stops here without asking the user to choose
    // one first.
    if (!workerfleet.verify_wn_is_active())
        return;
    const CloudRegionPtr region = selected_region();
    if (!region) {
        alertbox->information(QStringLiteral("Please select a Cloud Region first"));
        highlight_widget(cloud_region_combo);
        highlight_widget(region_label);
        return;
    }
    workerfleet.launch_with_dialog(region);
}

// When it returns null the user has already been told, so callers only test the result and must
// not show a message of their own.
CloudNodePtr CloudTab::_selected_node_or_say(const QString &message, bool as_error)
{
    CloudNodePtr node = _get_selected_node();
    if (!node) {
        if (as_error)
            alertbox->error(message);
        else
            alertbox->information(message);
    }
    return node;
}

void CloudTab::_on_start_or_reboot(bool reboot)
{
    if (const auto node = _selected_node_or_say(QStringLiteral("Please select a Cloud Worker"), true))
        workerfleet.start_or_reboot(node, reboot);
}

void CloudTab::_on_start()
{
    _on_start_or_reboot(false);
}

void CloudTab::_on_reboot()
{
    _on_start_or_reboot(true);
}

void CloudTab::_on_reset()
{
    if (const auto node =
            _selected_node_or_say(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to reset")))
        workerfleet.reset_node(node);
}

void CloudTab::_on_stop()
{
    if (const auto node =
            _selected_node_or_say(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to stop.")))
        workerfleet.stop_node(node);
}

void CloudTab::_on_terminate()
{
    if (const auto node = _selected_node_or_say(
            QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to terminate.")))
        workerfleet.terminate_node(node);
}

void CloudTab::_on_ssh()
{
    // Readiness is not asked for here, unlike with the notebook, MLflow and Airflow servers, so a
    // terminal can be tried on a worker that isn't ready.
    if (const auto node = _selected_node_or_say(QStringLiteral("Please select a Cloud Worker to use ssh connection.")))
        workerfleet.ssh_node(node);
}

void CloudTab::_on_notebook()
{
    // One message covers both no selection and a worker that is not ready, so this calls
    // _get_selected_node rather than the helper that speaks up itself. The MLflow and Airflow
    // handlers do the same.
    const auto node = _get_selected_node();
    if (node && node->ready)
        workerfleet.notebook_node(node);
    else
        alertbox->information(QStringLiteral("Please select a Cloud Worker which is ready to use Jupyter Notebook"));
}

void CloudTab::_on_mlflow()
{
    const auto node = _get_selected_node();
    if (node && node->ready)
        workerfleet.mlflow_node(node);
    else
        alertbox->information(QStringLiteral("Please select a Cloud Worker which is ready to use Mlflow"));
}

void CloudTab::_on_airflow()
{
    const auto node = _get_selected_node();
    if (node && node->ready)
        workerfleet.airflow_node(node);
    else
        alertbox->information(QStringLiteral("Please select a Cloud Worker which is ready to use Airflow"));
}

void CloudTab::_on_node_log()
{
    // Tested before the selection: logs are read for one worker at a time, whichever row is
    // current.
    if (workerfleet.node_logs_busy()) {
        alertbox->error(QStringLiteral("View log is busy.\nAlready working on reading Cloud Worker logs.."));
        return;
    }
    const auto node = _selected_node_or_say(
        QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to view its log."));
    if (!node)
        return;
    if (!node->ready) {
        alertbox->error(QStringLiteral("Cloud Worker is not ready.\nPlease select a Cloud Worker which is in ready "
                                       "state to view its logs."),
                        {.user_error = true});
        return;
    }
    workerfleet.get_node_logs(node);
}

void CloudTab::_on_replicate()
{
    const auto source = _selected_node_or_say(
        QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to replicate"));
    if (!source)
        return;
    // The source is judged by its state, in any letter case, while possible targets are judged by
    // ready. Either answer to the question ends the action; Yes only opens the guide.
    if (source->state.toUpper() != u"RUNNING") {
        const auto answer = alertbox->question(
            QStringLiteral("You can only replicate the files of a running Cloud Worker. \n\nIf the Cloud Worker does "
                           "start after you try rebooting a few times you can still manually copy your files. \nWould "
                           "you like to open a guide explaining how this is done?"),
            {.title = QStringLiteral("Cloud Worker is not running"),
             .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        if (answer == MsgBox::Yes)
            QDesktopServices::openUrl(QUrl(EBS_GUIDE_URL));
        return;
    }
    const auto target = _select_target_node_for_replication(source);
    if (!target)
        return;
    workerfleet.replicate_node(source, target);
}

CloudNodePtr CloudTab::_select_target_node_for_replication(const CloudNodePtr &source_node)
{
    const CloudRegionPtr region = selected_region();
    if (!region)
        return nullptr;
    QStringList items;
    QStringList instance_ids;
    for (const auto &node : workerfleet.get_node_list(region)) {
        // The id is compared as well as the pointer, because a list refresh may have replaced the
        // source's record with a new one. Of source A, ready B and unready C only B is offered.
        if (!node->ready || node == source_node || node->instance_id == source_node->instance_id)
            continue;
        // Both lists grow together, so a position in one is valid in the other. The id in the text
        // also keeps entries distinct when workers share a name.
        items << node->name + QStringLiteral(" (") + node->instance_id + QLatin1Char(')');
        instance_ids << node->instance_id;
    }
    if (items.isEmpty()) {
        alertbox->warning(QStringLiteral("To replicate a Cloud Worker to another, you must have at least 2 Cloud "
                                         "Workers. \nPlease launch another."),
                          {.title = QStringLiteral("Please launch another Cloud Worker")});
        return nullptr;
    }
    const auto chosen = ModalSeam::get_item(tab_widget, QStringLiteral("Select target Cloud Worker for replication"),
                                            QStringLiteral("Source Cloud Worker : ") + source_node->name
                                                + QStringLiteral(" \nTarget Cloud Worker : "),
                                            items, 0, false);
    if (!chosen)
        return nullptr;
    // The instance id is kept beside its entry, not read back out of the text.
    const int position = items.indexOf(*chosen);
    if (position < 0)
        return nullptr;
    // Looked up again because the list may have changed while the dialog was open; null makes
    // _on_replicate stop. The source's own region is used, so the result does not depend on what
    // the region box shows by now.
    return workerfleet.find_node_by_instance_id(instance_ids[position], source_node->region);
}
