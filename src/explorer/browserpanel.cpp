/*
 * Runs the explorer panel: a tree of connections grouped by region, and beside it a page for each
 * connection opened. Region lists and store edits run in background jobs whose answers return
 * through _context; loaded lists land in _groups, from which the tree is drawn. A click finds its
 * connection there and shows its page from _conn_mgrs, made at first use; a worker connection
 * first waits for a job that looks for a ready Cloud Worker. _current points at a page owned by
 * _conn_mgrs, so pages have to be removed through _dispose. register_explorer_panel installs the
 * region source, the page makers and the panel factory, so it has to run before that factory is
 * used.
 */
#include "browserpanel.h"

#include "browserlocal.h"

#include "browserconnbase.h"
#include "browserconnedit.h"
#include "browserforms.h"
#include "browsersql.h"
#include "browserworker.h"

#include "foundation/alertbox.h"
#include "foundation/appstatus.h"
#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "cloud/fleetjobs.h"
#include "cloud/workerfleet.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

// Returned by reference so that set_explorer_panel_cloud can assign through it. As a local static
// it is ready at first use, whatever the order in which other static objects are built.
Exp2PanelCloud *&installed_cloud()
{
    static Exp2PanelCloud *cloud = nullptr;
    return cloud;
}

QMap<ZLVConn, Exp2ConnMgrMaker> &makers()
{
    static QMap<ZLVConn, Exp2ConnMgrMaker> registered;
    return registered;
}

// Where a group stands in the tree: Local Files, this computer's region, Kubernetes, AWS.
int group_rank(const Exp2DefinedConnectionGroup &group)
{
    // Has to be tested before the provider: the Local Files group also carries a region, and would
    // otherwise be ranked as one.
    if (!group.show_in_a_branch)
        return 0;
    // Groups with no region or with another provider share the last rank. Example: AWS (3), no
    // region (4) and Local Files (0) sort to Local Files, AWS, no region.
    if (!group.region)
        return 4;
    if (group.region->provider == QLatin1String("LOCAL"))
        return 1;
    if (group.region->provider == QLatin1String("K8S"))
        return 2;
    if (group.region->provider == QLatin1String("AWS"))
        return 3;
    return 4;
}

QString group_key(const Exp2DefinedConnectionGroup &group)
{
    // The fixed key keeps Local Files a separate entry even where its region has the same hash key
    // as a loaded region. A reload or failure of that region therefore leaves Local Files in the
    // tree.
    return group.show_in_a_branch ? group.hash_key() : QStringLiteral("#local-files");
}

} // namespace

QList<std::shared_ptr<CloudRegion>> Exp2PanelCloud::get_region_list()
{
    // Without an installed cloud the panel has just this computer to show.
    return {std::make_shared<LocalRegion>()};
}

GetNextReadyNodeThread *Exp2PanelCloud::make_ready_node_job(const std::shared_ptr<DefinedConnection> &conn)
{
    // No Qt parent: the job outlives a panel closed meanwhile, and its answer reaches nobody.
    return new GetNextReadyNodeThread(nullptr, conn);
}

// The receiver bounds the connection: once it is destroyed, Qt drops the handler, so a closed
// panel needs no disconnect call.
void Exp2PanelCloud::on_regions_changed_connect(QObject *receiver, std::function<void()> handler)
{
    connect(this, &Exp2PanelCloud::_on_regions_changed, receiver, std::move(handler));
}

void Exp2PanelCloud::on_regions_changed()
{
    emit _on_regions_changed();
}

namespace {

// The Cloud Worker manager's regions, this computer's first even where its container region is
// switched off (its connections are stored here all the same).
class FleetPanelCloud : public Exp2PanelCloud
{
public:
    FleetPanelCloud()
    {
        workerfleet_glbl().events->on_regions_changed_connect(this, [this] { on_regions_changed(); });
    }

    QList<std::shared_ptr<CloudRegion>> get_region_list() override
    {
        QList<std::shared_ptr<CloudRegion>> regions = workerfleet_glbl().get_region_list();
        // A null entry in the list counts as not local instead of being dereferenced.
        const bool has_local = std::any_of(regions.cbegin(), regions.cend(),
                                           [](const auto &region) { return region && region->is_local(); });
        if (!has_local)
            regions.prepend(CloudRegions::get_local_container_region());
        return regions;
    }
};

} // namespace

Exp2PanelCloud &explorer_panel_cloud()
{
    static Exp2PanelCloud fallback;
    // Asked for at each call, so a cloud installed later is used by later calls. Signal
    // connections a panel has already made stay with the object it got then.
    return installed_cloud() ? *installed_cloud() : fallback;
}

void set_explorer_panel_cloud(Exp2PanelCloud *cloud)
{
    // Keeps the bare pointer without owning it, so the object has to outlive its use by the
    // panels. Passing null brings the fallback back.
    installed_cloud() = cloud;
}

void Exp2ConnMgrFactory::register_maker(ZLVConn kind, Exp2ConnMgrMaker maker)
{
    // Registering a kind a second time replaces its earlier maker.
    makers().insert(kind, std::move(maker));
}

std::unique_ptr<Exp2ConnMgr> Exp2ConnMgrFactory::create(DefinedConnectionPtr conn, QWidget *parent,
                                                        Explore2TaskPtr explore2_task, std::shared_ptr<CloudNode> node)
{
    if (!conn || !conn->conn_conf)
        throw ZLVError(QStringLiteral("The connection has no configuration."));
    // Read now because conn is moved into the maker below and must not be used after that.
    const ZLVConn kind = conn->conn_conf->conn_type;
    // A registered maker wins over the relational default, so a relational kind can be given a
    // page of its own by registering it.
    if (makers().contains(kind))
        return makers().value(kind)(std::move(conn), parent, std::move(explore2_task), std::move(node));
    if (zlv_conn_is_relational(kind))
        return create_relational_conn_mgr(std::move(conn), parent, std::move(explore2_task), std::move(node));
    throw ZLVError(QStringLiteral("%1 connections cannot be opened here.").arg(zlv_conn_display_name(kind)));
}

Exp2PanelThread::Exp2PanelThread(QObject *parent, std::function<void(Exp2PanelThread &)> work, QString error_msg)
    : ZLVThread(parent, {}, {}, std::move(error_msg)), work(std::move(work))
{
}

void Exp2PanelThread::_run()
{
    // Runs in the job's thread, so the work must keep off widgets and the manager's members. It
    // leaves its answer in op_result or in shared storage captured by the finish handler too.
    work(*this);
}

Exp2Widget::Exp2Widget(QWidget *parent, Explore2TaskPtr explore2_task)
    : QWidget(parent),
      appstatus(appstatus_glbl()),
      icons(icons_glbl()),
      explore2_task(std::move(explore2_task)),
      ui(std::make_unique<Ui::Form_browser>())
{
    ui->setupUi(this);
    conn_tree_widget = new Exp2ConnTreeWidget(ui->conn_tree_container);
    ui->conn_tree_container_vl->addWidget(conn_tree_widget);
    failures_label = new QLabel(ui->conn_tree_container);
    failures_label->setObjectName(QStringLiteral("failures_label"));
    failures_label->setWordWrap(true);
    failures_label->setStyleSheet(QStringLiteral("color: #c0392b;"));
    failures_label->hide();
    ui->conn_tree_container_vl->addWidget(failures_label);
    ui->conn_tree_container->setMinimumWidth(LEFT_PANE_MIN_WIDTH);
    ui->main_splitter->setStyleSheet(appstatus.is_dark_mode ? QStringLiteral("QSplitter::handle { background: #444; }")
                                                            : QStringLiteral("QSplitter::handle { background: #ddd; }"));
    // The parameter was moved from in the initializer list and is empty by now; this-> reaches the
    // member.
    set_conn_tree_visible(this->explore2_task->initial_connections_visibility());
    connect(ui->conn_left_pane_controller_button, &QToolButton::clicked, this,
            [this] { set_conn_tree_visible(!conn_tree_visible()); });
}

Exp2Widget::~Exp2Widget() = default;

void Exp2Widget::add_widget(QWidget *widget)
{
    ui->please_select_label->hide();
    ui->conn_container_vl->addWidget(widget);
}

void Exp2Widget::set_conn_tree_visible(bool visible)
{
    ui->conn_tree_container->setVisible(visible);
    // Showing the tree again sets the default width, not the width the user last dragged it to.
    ui->main_splitter->setSizes({visible ? LEFT_PANE_DEFAULT_WIDTH : LEFT_PANE_ZERO_WIDTH, RIGHT_PANE_DEFAULT_WIDTH});
    _update_toggle();
}

bool Exp2Widget::conn_tree_visible() const
{
    // isHidden() tells whether this widget itself was hidden. isVisible() would also be false
    // while the window is not yet shown, as during construction, and the button would start with
    // the wrong icon and tooltip.
    return !ui->conn_tree_container->isHidden();
}

void Exp2Widget::_update_toggle()
{
    const bool visible = conn_tree_visible();
    // The tooltip names what a click will do, while the icon is chosen by the state now.
    ui->conn_left_pane_controller_button->setToolTip(visible ? QStringLiteral("Hide Connections")
                                                             : QStringLiteral("Show Connections"));
    ui->conn_left_pane_controller_button->setIcon(visible ? icons.exp_conn_visible_icon : icons.exp_conn_invisible_icon);
}

void Exp2Widget::show_failures(const QStringList &failures)
{
    // One failure per line; an empty list clears the text and hides the label.
    failures_label->setText(failures.join(QLatin1Char('\n')));
    failures_label->setVisible(!failures.isEmpty());
}

// Wires the events but loads nothing; initialize() does that. _context is the receiver of the
// connections made here and of the job answers, so destroying that one object cuts them all off.
Exp2WidgetMgr::Exp2WidgetMgr(Exp2Widget *browserpanel, Explore2TaskPtr explore2_task)
    : browserpanel(browserpanel),
      explore2_task(std::move(explore2_task)),
      events(std::make_unique<Exp2WidgetMgrEvents>()),
      alertbox(std::make_unique<MsgBox>(browserpanel)),
      logger(log_manager_glbl().get_logger()),
      thread_manager(thread_manager_glbl()),
      _context(std::make_unique<QObject>())
{
    conn_tree_widget_mgr = std::make_unique<Exp2ConnTreeWidgetMgr>(browserpanel->conn_tree_widget,
                                                                   this->explore2_task->can_write(),
                                                                   this->explore2_task->region);
    browserpanel->conn_tree_widget->events->on_conn_tree_item_clicked_connect(
        _context.get(), [this](const ExploreConnTreeElement::Ptr &element) { _on_tree_item_clicked(element); });
    QObject::connect(&explorer_workerfleet(), &Exp2WorkerFleet::_on_cloud_nodes_changed, _context.get(),
                     [this](const std::shared_ptr<CloudRegion> &region) { _on_cloud_nodes_changed(region); });
    explorer_panel_cloud().on_regions_changed_connect(_context.get(), [this] { _on_regions_changed(); });
}

Exp2WidgetMgr::~Exp2WidgetMgr()
{
    // Does no harm after an earlier explicit delete_(): the context is already gone and the loop
    // finds no pages left.
    delete_();
}

// A task with a region narrows the panel to that region, matched by hash key. The result is empty
// when the cloud does not list it.
QList<std::shared_ptr<CloudRegion>> Exp2WidgetMgr::regions() const
{
    QList<std::shared_ptr<CloudRegion>> result;
    for (const auto &region : explorer_panel_cloud().get_region_list())
        if (!explore2_task->region || region->hash_key() == explore2_task->region->hash_key())
            result << region;
    return result;
}

void Exp2WidgetMgr::initialize()
{
    // This computer's files come with every region of this computer, as on the Explore page.
    if (!explore2_task->region || explore2_task->region->is_local()) {
        // This connection is built here and does not come from a store. Its fixed uuid lets other
        // methods recognise it, and editable = false makes the edit and delete commands refuse it.
        auto local = std::make_shared<DefinedConnection>();
        local->uuid = LOCAL_FILES_UUID;
        local->name = QStringLiteral("Local Files");
        local->conn_conf = std::make_shared<LocalFileConnConf>();
        local->region = std::make_shared<LocalRegion>();
        local->editable = false;
        _set_group(Exp2DefinedConnectionGroup({local}, local->region, false));
    }
    // Opened before the region jobs start, so a slow region does not hold up the first page. A
    // page already on display is kept.
    if (!_current)
        _open_default_connection();
    reload();
}

void Exp2WidgetMgr::_open_default_connection()
{
    // The default is this computer's first connection, Local Files, unless the task names a
    // region of its own.
    if (explore2_task->region && !explore2_task->region->is_local())
        return;
    // _groups is sorted by rank, so Local Files comes up first. A local group without a default
    // connection is passed over for the next one.
    for (const auto &group : _groups)
        if (group.region && group.region->is_local())
            if (const auto conn = group.default_conn()) {
                open_conn(conn->uuid);
                return;
            }
}

void Exp2WidgetMgr::reload()
{
    // One job per region, so a slow or failing region does not keep the others out of the tree.
    for (const auto &region : regions())
        _start_load_group_thread(region);
}

void Exp2WidgetMgr::_start(std::function<void(Exp2PanelThread &)> work, const QString &error_msg,
                           std::function<void(Exp2PanelThread &)> on_finished)
{
    // After delete_() there is no receiver left for an answer, so no new job is started.
    if (!_context)
        return;
    // No Qt parent: a job outlives the panel when it is closed meanwhile; its work holds only
    // what it was given, and its answer reaches nobody then.
    auto *job = new Exp2PanelThread(nullptr, std::move(work), error_msg);
    // The cast holds because the finished job handed back is the Exp2PanelThread started here.
    // _context as receiver drops the handler once the manager is torn down.
    thread_manager.start_dynamic_thread(
        job, [on_finished = std::move(on_finished)](JobThread *done) { on_finished(*static_cast<Exp2PanelThread *>(done)); },
        _context.get());
}

void Exp2WidgetMgr::_start_load_group_thread(const std::shared_ptr<CloudRegion> &region)
{
    auto conns = std::make_shared<QList<DefinedConnectionPtr>>();
    // Numbers the loads of a region so that only the latest counts. Example: two quick reloads get
    // 1 and 2; if load 1 answers last, 1 differs from the stored 2 and its list or error is
    // dropped.
    const quint64 generation = ++_load_generation[region->hash_key()];
    _start(
        [region, conns](Exp2PanelThread &job) {
            // The exception cannot cross from the job's thread to the finish handler, so its
            // message travels in op_result. The list travels in conns, shared by both lambdas.
            try {
                *conns = DefinedConnectionProviderFactory::get_defined_conn_provider(region)->get_conn_list();
            } catch (const ZLVError &error) {
                job.op_result = OPResult::fail(error.message());
            }
        },
        QStringLiteral("Couldn't get defined connections for region : ") + region->name,
        [this, region, conns, generation](Exp2PanelThread &job) {
            const QString key = region->hash_key();
            if (_load_generation.value(key) != generation)
                return;
            if (!job.op_result.success) {
                // A failed region is told apart from an empty one.
                const QString line = QStringLiteral("Couldn't get defined connections for region %1: %2")
                                         .arg(region->long_name.isEmpty() ? region->name : region->long_name,
                                              job.op_result.msg);
                logger.error(line);
                _failures.insert(key, line);
                // The old entries go as well, so the tree does not show an outdated list beside
                // the error. Pages already open stay, as they live in _conn_mgrs.
                _groups.erase(std::remove_if(_groups.begin(), _groups.end(),
                                             [&](const auto &group) { return group_key(group) == key; }),
                              _groups.end());
                _show_tree();
                return;
            }
            // Has to come before _set_group, which redraws the tree and the failure label from
            // _failures.
            _failures.remove(key);
            _set_group(Exp2DefinedConnectionGroup(*conns, region));
            // Set after a connection was created or edited. If the region that just loaded does
            // not hold that uuid, the request stays and waits for a later load.
            if (_open_when_loaded) {
                if (const auto conn = _find_conn(*_open_when_loaded)) {
                    // Copied and cleared before opening, so the next reload of the region does not
                    // open the page again.
                    const QString uuid = *_open_when_loaded;
                    _open_when_loaded.reset();
                    // Only the page's copy: the store keeps what the user saved.
                    if (const std::optional<QString> query = std::exchange(_query_when_loaded, std::nullopt);
                        query && std::dynamic_pointer_cast<RelationalConnConf>(conn->conn_conf)) {
                        // Cloned before the change so that other holders of the same settings
                        // object do not see the unsaved query. The pending query is used up even
                        // when the connection is not relational.
                        conn->conn_conf = conn->conn_conf->clone();
                        std::static_pointer_cast<RelationalConnConf>(conn->conn_conf)->sql_query = *query;
                    }
                    open_conn(uuid);
                }
            }
        });
}

// Replaces the group with the same key in place or appends a new one, then sorts and redraws. A
// region that is loaded again therefore appears once.
void Exp2WidgetMgr::_set_group(const Exp2DefinedConnectionGroup &group)
{
    const QString key = group_key(group);
    auto it = std::find_if(_groups.begin(), _groups.end(), [&](const auto &other) { return group_key(other) == key; });
    if (it != _groups.end())
        *it = group;
    else
        _groups << group;
    // The stable sort keeps groups of equal rank in their present order. Two AWS regions, both of
    // rank 3, do not swap places when one of them reloads.
    std::stable_sort(_groups.begin(), _groups.end(),
                     [](const auto &a, const auto &b) { return group_rank(a) < group_rank(b); });
    _show_tree();
}

void Exp2WidgetMgr::_show_tree()
{
    // The whole tree is drawn anew, so the uuid on display is passed along to keep its selection.
    conn_tree_widget_mgr->show(_groups, _current ? std::optional<QString>(_current->uuid) : std::nullopt);
    browserpanel->show_failures(_failures.values());
}

// Finds only what is loaded now: the result is null for a connection whose region is still
// loading, has failed or is gone. Callers have to expect that.
DefinedConnectionPtr Exp2WidgetMgr::_find_conn(const QString &conn_uuid) const
{
    for (const auto &group : _groups)
        if (auto conn = group.find_conn(conn_uuid))
            return conn;
    return nullptr;
}

// Looks among the open pages, not in _groups, so a page can be found although its connection has
// left the tree. The pointer stays owned by _conn_mgrs.
Exp2ConnMgr *Exp2WidgetMgr::conn_mgr(const QString &conn_uuid) const
{
    for (const auto &[uuid, mgr] : _conn_mgrs)
        if (uuid == conn_uuid)
            return mgr.get();
    return nullptr;
}

void Exp2WidgetMgr::_on_tree_item_clicked(const ExploreConnTreeElement::Ptr &element)
{
    if (!element)
        return;
    if (element->is_launch_new()) {
        explorer_workerfleet().launch_with_dialog(element->region);
        return;
    }
    if (element->is_connection()) {
        // The user has chosen a page, so a pending return to the one lost with its worker is
        // called off. Otherwise the panel could switch away by itself later.
        _reopen_when_worker_back.reset();
        open_conn(element->uuid);
    }
}

// Shows the open page if there is one, else makes it, at once or after the search for a worker. A
// uuid that is neither open nor loaded is ignored.
void Exp2WidgetMgr::open_conn(const QString &conn_uuid)
{
    if (auto *existing = conn_mgr(conn_uuid)) {
        _change_current_conn_mgr(existing);
        return;
    }
    const auto conn = _find_conn(conn_uuid);
    if (!conn)
        return;
    if (!conn->is_worker_node) {
        _create_conn_mgr(conn, nullptr);
        return;
    }
    // One search per connection: a second click while it runs does nothing.
    if (_opening.contains(conn_uuid))
        return;
    // The mark is taken off in _start_get_next_ready_node_thread_finished; while it is set,
    // further clicks on this connection are ignored.
    _opening.insert(conn_uuid);
    _start_get_next_ready_node_thread(conn);
}

void Exp2WidgetMgr::_start_get_next_ready_node_thread(const DefinedConnectionPtr &defined_conn)
{
    if (!_context)
        return;
    // The job comes from the cloud object, so an installed cloud can supply a search of its own.
    GetNextReadyNodeThread *job = explorer_panel_cloud().make_ready_node_job(defined_conn);
    thread_manager.start_dynamic_thread(
        job, [this](JobThread *done) { _start_get_next_ready_node_thread_finished(static_cast<GetNextReadyNodeThread *>(done)); },
        _context.get());
}

void Exp2WidgetMgr::_start_get_next_ready_node_thread_finished(GetNextReadyNodeThread *job)
{
    if (!job)
        return;
    const DefinedConnectionPtr conn = job->defined_conn;
    const std::shared_ptr<CloudNode> found = job->node;
    // Taken off before the outcome is looked at, so the user can click again after a search that
    // found no worker.
    _opening.remove(conn->uuid);
    // The job read the region's workers again: the pages that follow them learn of it.
    if (conn->region)
        explorer_workerfleet().node_list_read(conn->region);
    if (!found) {
        const QString region_name = conn->region ? conn->region->long_name : QString();
        alertbox->error(QStringLiteral("A Cloud Worker is required to open this connection. \n"
                                       "Please start a new Cloud Worker in %1 region.")
                            .arg(region_name),
                        {.user_error = true});
        return;
    }
    // Looked up again because the check in open_conn is as old as the job. A second page under the
    // same uuid would be out of reach, since conn_mgr returns the first match.
    if (auto *existing = conn_mgr(conn->uuid))
        _change_current_conn_mgr(existing);
    else
        _create_conn_mgr(conn, found);
}

void Exp2WidgetMgr::_create_conn_mgr(const DefinedConnectionPtr &conn, const std::shared_ptr<CloudNode> &node)
{
    std::unique_ptr<Exp2ConnMgr> mgr;
    try {
        // The factory reports trouble by throwing. Nothing has been added to the panel or to
        // _conn_mgrs yet, so after the alert the page on display is unchanged.
        mgr = Exp2ConnMgrFactory::create(conn, browserpanel->ui->conn_container, explore2_task, node);
    } catch (const std::exception &error) {
        alertbox->error(QStringLiteral("Could not open the connection %1.").arg(conn->name),
                        {.details = QString::fromStdString(error.what())});
        return;
    }
    if (mgr->conn_widget)
        browserpanel->add_widget(mgr->conn_widget);
    mgr->events->on_connection_ok_connect(_context.get(), [this](Exp2ConnMgr *done) {
        if (done->explore2_result)
            emit events->ok(done->explore2_result);
    });
    mgr->events->on_connection_cancel_connect(_context.get(), [this](Exp2ConnMgr *done) {
        // Copied first, because _dispose takes the manager apart. The object itself lasts until
        // control is back in the event loop, so its own event may still return through it.
        const QString uuid = done->uuid;
        _dispose(uuid);
        // The page may have changed what is stored; the tree shows it as it is now.
        reload();
        emit events->cancel();
    });
    // Taken before the move empties mgr. The pointer stays valid as _conn_mgrs grows, because the
    // manager lives on the heap and only its owner moves.
    Exp2ConnMgr *raw = mgr.get();
    _conn_mgrs.emplace_back(conn->uuid, std::move(mgr));
    _change_current_conn_mgr(raw);
}

// Hides the old page before showing the new one. Given the page already on display, it shows it
// again without hiding it, and the change is signalled in that case too.
void Exp2WidgetMgr::_change_current_conn_mgr(Exp2ConnMgr *conn_mgr)
{
    if (_current && _current != conn_mgr)
        _current->hide();
    _current = conn_mgr;
    if (_current) {
        _current->display();
        browserpanel->conn_tree_widget->mark_as_selected(_current->uuid);
    }
    emit events->current_conn_mgr_changed();
}

void Exp2WidgetMgr::_dispose(const QString &conn_uuid)
{
    auto it = std::find_if(_conn_mgrs.begin(), _conn_mgrs.end(), [&](const auto &entry) { return entry.first == conn_uuid; });
    if (it == _conn_mgrs.end())
        return;
    // Ownership moves to this local first, so a listener called during the steps below no longer
    // finds the page through conn_mgr.
    std::unique_ptr<Exp2ConnMgr> mgr = std::move(it->second);
    // conn_uuid may refer to the key inside this entry, as when delete_() calls, so it must not be
    // read after the erase.
    _conn_mgrs.erase(it);
    // Cleared and announced before the page is taken down, so listeners that ask for the current
    // page do not get one that is going away.
    if (_current == mgr.get()) {
        _current = nullptr;
        emit events->current_conn_mgr_changed();
    }
    mgr->hide();
    // The handlers go on the GUI thread now; the client is released in the background, and the
    // jobs still running hold their own share of it.
    mgr->delete_async();
    // Deleted later for the same reason as the manager: the call may come from a signal of a
    // widget inside this page.
    if (mgr->conn_widget)
        mgr->conn_widget->deleteLater();
    // This may run inside one of the manager's own events: it goes once they have returned.
    QTimer::singleShot(0, [holder = std::shared_ptr<Exp2ConnMgr>(std::move(mgr))] {});
}

void Exp2WidgetMgr::_on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region)
{
    if (!region)
        return;
    const auto nodes = explorer_workerfleet().get_node_list(region);
    // Collected first and disposed of after the loop, since _dispose erases from the container
    // being walked.
    QStringList gone;
    for (const auto &[uuid, mgr] : _conn_mgrs) {
        // Pages without a worker, such as those opened directly by open_conn, and pages of other
        // regions are not affected by this change.
        if (!mgr->node || !mgr->region || mgr->region->hash_key() != region->hash_key())
            continue;
        // The worker has to be listed under the same uuid and still be active; one that is listed
        // but no longer active counts as gone.
        const bool alive = std::any_of(nodes.begin(), nodes.end(), [&](const auto &node) {
            return node->uuid == mgr->node->uuid && node_is_active(*node);
        });
        if (!alive)
            gone << uuid;
    }
    // Remembered now because _dispose sets _current to null when it removes the page on display.
    const QString shown = _current ? _current->uuid : QString();
    for (const QString &uuid : gone)
        _dispose(uuid);
    if (gone.contains(shown)) {
        // The page on display went with its worker: this computer's files show meanwhile, not
        // an empty panel.
        _reopen_when_worker_back = shown;
        // _dispose has signalled the change, and a listener may have opened another page by now;
        // that one is left alone.
        if (!_current)
            _open_default_connection();
        return;
    }
    // The lost page comes back only over an empty panel or Local Files, so a page opened in the
    // meantime is not taken from the user.
    if (!_reopen_when_worker_back || (_current && _current->uuid != LOCAL_FILES_UUID))
        return;
    const auto conn = _find_conn(*_reopen_when_worker_back);
    // The connection has left the tree, so there is nothing to return to and the wait ends.
    if (!conn) {
        _reopen_when_worker_back.reset();
        return;
    }
    // Any ready worker in the region will do, not just the one that went. Example: worker A stops
    // and its page closes; when worker B there becomes ready, the page opens again through the
    // usual search.
    const bool back = conn->region && conn->region->hash_key() == region->hash_key()
                      && std::any_of(nodes.begin(), nodes.end(), [](const auto &node) { return node && node->ready; });
    // The request is emptied before the page opens, so the next change of workers does not trigger
    // it again.
    if (back)
        open_conn(*std::exchange(_reopen_when_worker_back, std::nullopt));
}

void Exp2WidgetMgr::_on_regions_changed()
{
    QSet<QString> keys;
    for (const auto &region : regions())
        keys.insert(region->hash_key());
    QStringList gone_regions;
    // Local Files is not shown in a branch and stays whatever the region list says.
    for (const auto &group : _groups)
        if (group.show_in_a_branch && !keys.contains(group.hash_key()))
            gone_regions << group.hash_key();
    _groups.erase(std::remove_if(_groups.begin(), _groups.end(),
                                 [&](const auto &group) { return group.show_in_a_branch && gone_regions.contains(group.hash_key()); }),
                  _groups.end());
    // keys() returns a copy, so removing entries does not disturb the loop.
    for (const QString &key : _failures.keys())
        if (!keys.contains(key))
            _failures.remove(key);
    // The pages of a region that is gone go with it.
    QStringList gone_mgrs;
    for (const auto &[uuid, mgr] : _conn_mgrs)
        if (mgr->region && gone_regions.contains(mgr->region->hash_key()) && uuid != LOCAL_FILES_UUID)
            gone_mgrs << uuid;
    // Collected first, as in _on_cloud_nodes_changed, because _dispose changes _conn_mgrs.
    for (const QString &uuid : gone_mgrs)
        _dispose(uuid);
    _show_tree();
    reload();
}

void Exp2WidgetMgr::on_new_connection(ZLVConn kind)
{
    auto dialog = create_conn_dialog(browserpanel, regions(), kind);
    if (!dialog) {
        logger.warning(QStringLiteral("New Connection for conn_type: %1 not implemented").arg(zlv_conn_name(kind)));
        return;
    }
    if (ModalSeam::exec(dialog.get()) != QDialog::Accepted)
        return;
    // The form's values are read here on the GUI thread, because the job below must not touch the
    // dialog, which is gone when this method returns.
    const auto region = dialog->get_region();
    const QString name = dialog->get_conn_name();
    const auto conf = dialog->get_conn_conf();
    const auto tree_path = dialog->get_tree_path();
    const bool can_write = dialog->get_can_write();
    // Shared by the two lambdas: the job writes the new uuid and the finish handler reads it.
    auto uuid = std::make_shared<QString>();
    _start(
        [region, name, conf, tree_path, can_write, uuid](Exp2PanelThread &job) {
            auto [new_uuid, result] = DefinedConnectionProviderFactory::get_defined_conn_provider(region)->create(
                name, conf, tree_path, can_write);
            *uuid = new_uuid;
            job.op_result = result;
        },
        QStringLiteral("Could not create the connection"),
        [this, region, uuid](Exp2PanelThread &job) {
            if (!job.op_result.success) {
                alertbox->error(QStringLiteral("Could not create the connection: ") + job.op_result.msg);
                return;
            }
            // Set before the load starts; the load's handler opens the new connection once its
            // group is in the tree.
            _open_when_loaded = *uuid;
            _start_load_group_thread(region);
        });
}

void Exp2WidgetMgr::on_edit_current_connection()
{
    if (_current)
        on_edit_connection(_current->region, _current->uuid);
}

void Exp2WidgetMgr::on_delete_current_connection()
{
    if (_current)
        on_delete_connection(_current->region, _current->uuid);
}

void Exp2WidgetMgr::on_edit_connection(const std::shared_ptr<CloudRegion> &region, const QString &conn_uuid)
{
    // May be null when the connection's group is not loaded. Editing still goes on if the caller
    // gave a region, with the uuid standing in for the name in messages.
    const auto loaded = _find_conn(conn_uuid);
    if (loaded && !loaded->editable) {
        alertbox->information(QStringLiteral("This connection cannot be edited."));
        return;
    }
    const auto conn_region = region ? region : (loaded ? loaded->region : nullptr);
    if (!conn_region)
        return;
    const QString conn_name = loaded ? loaded->name : conn_uuid;
    // The editable form always comes fresh from the store, never from the loaded groups.
    auto fetched = std::make_shared<DefinedConnectionPtr>();
    _start(
        [conn_region, conn_uuid, fetched](Exp2PanelThread &job) {
            auto [stored, result] = DefinedConnectionProviderFactory::get_defined_conn_provider(conn_region)->get_conn(conn_uuid);
            *fetched = stored;
            // A null connection counts as a failure even if the store reported success, and an
            // empty message is replaced so that the alert has something to say.
            job.op_result = stored ? result : OPResult::fail(result.msg.isEmpty() ? QStringLiteral("Connection not found") : result.msg);
        },
        QStringLiteral("Could not read the connection"),
        [this, conn_region, conn_name, fetched](Exp2PanelThread &job) {
            if (!job.op_result.success || !*fetched) {
                alertbox->error(QStringLiteral("Could not read the connection %1: %2").arg(conn_name, job.op_result.msg));
                return;
            }
            const auto stored = *fetched;
            if (!stored->region)
                stored->region = conn_region;
            auto dialog = create_conn_dialog(browserpanel, regions(), stored->conn_conf->conn_type, stored);
            if (!dialog || ModalSeam::exec(dialog.get()) != QDialog::Accepted)
                return;
            const QString name = dialog->get_conn_name();
            const auto conf = dialog->get_conn_conf();
            const auto tree_path = dialog->get_tree_path();
            const bool can_write = dialog->get_can_write();
            // The second job starts only after the dialog was accepted, and it gets copies of the
            // form's values. The edit thus runs read, dialog, update, reload, with the GUI free
            // during both jobs.
            _start(
                [conn_region, stored, name, conf, tree_path, can_write](Exp2PanelThread &update_job) {
                    update_job.op_result = DefinedConnectionProviderFactory::get_defined_conn_provider(conn_region)
                                               ->update(stored->uuid, name, conf, tree_path, can_write);
                },
                QStringLiteral("Could not update the connection"),
                [this, conn_region, stored](Exp2PanelThread &update_job) {
                    if (!update_job.op_result.success) {
                        alertbox->error(QStringLiteral("Could not update the connection: ") + update_job.op_result.msg);
                        return;
                    }
                    // An open page shows the old settings: it closes, and opens anew.
                    const bool was_current = _current && _current->uuid == stored->uuid;
                    // Drops a query left from an earlier edit, so it cannot end up in this
                    // connection. The text now in the editor has to be taken before _dispose
                    // removes the page that holds it.
                    _query_when_loaded.reset();
                    if (const auto *relational = dynamic_cast<Exp2RelationalConnMgr *>(conn_mgr(stored->uuid));
                        was_current && relational && relational->page() && relational->page()->sql_nav())
                        _query_when_loaded = relational->page()->sql_nav()->current_sql();
                    _dispose(stored->uuid);
                    // Only the page that was on display opens again by itself. One open in the
                    // background is closed here and made anew with the new settings at the next
                    // click.
                    if (was_current)
                        _open_when_loaded = stored->uuid;
                    _start_load_group_thread(conn_region);
                });
        });
}

void Exp2WidgetMgr::on_delete_connection(const std::shared_ptr<CloudRegion> &region, const QString &conn_uuid)
{
    // Unlike editing, deleting needs the loaded connection: its editable flag decides, and its
    // description goes into the question.
    const auto conn = _find_conn(conn_uuid);
    if (!conn)
        return;
    if (!conn->editable) {
        alertbox->information(QStringLiteral("This connection cannot be deleted."));
        return;
    }
    const auto conn_region = region ? region : conn->region;
    const QString desc = conn->conn_conf ? conn->conn_conf->friendly_desc() : conn->name;
    const auto answer = alertbox->question(QStringLiteral("Would you like to continue deleting connection \n") + desc +
                                               QStringLiteral(" ?"),
                                           {.title = QStringLiteral("Deleting Connection"),
                                            .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No});
    if (answer != MsgBox::Yes)
        return;
    _start(
        [conn_region, conn_uuid](Exp2PanelThread &job) {
            job.op_result = DefinedConnectionProviderFactory::get_defined_conn_provider(conn_region)->delete_conn(conn_uuid);
        },
        QStringLiteral("Could not delete the connection"),
        [this, conn_region, conn_uuid](Exp2PanelThread &job) {
            if (!job.op_result.success) {
                alertbox->error(QStringLiteral("Could not delete the connection: ") + job.op_result.msg);
                return;
            }
            // The page closes only after the store has deleted the connection, so a failed delete
            // leaves it open.
            _dispose(conn_uuid);
            _start_load_group_thread(conn_region);
        });
}

void Exp2WidgetMgr::on_reload()
{
    if (_current)
        _current->refresh();
    // Groups can share a region, as Local Files and this computer's connections may, so each hash
    // key is asked for once. This refreshes the workers; the connection lists are not loaded again
    // here.
    QSet<QString> asked;
    for (const auto &group : _groups) {
        const auto &region = group.region;
        if (region && !asked.contains(region->hash_key())) {
            asked.insert(region->hash_key());
            explorer_workerfleet().refresh_nodes_async(region);
        }
    }
}

void Exp2WidgetMgr::mark_current_conn_as_selected()
{
    if (_current)
        browserpanel->conn_tree_widget->mark_as_selected(_current->uuid);
}

void Exp2WidgetMgr::on_new_folder()
{
    if (_current)
        _current->on_new_folder();
}

void Exp2WidgetMgr::on_nav_tree_item_delete_request()
{
    if (_current)
        _current->on_nav_tree_item_delete_request();
}

void Exp2WidgetMgr::on_ok_connect(QObject *receiver, std::function<void(std::shared_ptr<Explore2Result>)> handler)
{
    QObject::connect(events.get(), &Exp2WidgetMgrEvents::ok, receiver, std::move(handler));
}

void Exp2WidgetMgr::on_cancel_connect(QObject *receiver, std::function<void()> handler)
{
    QObject::connect(events.get(), &Exp2WidgetMgrEvents::cancel, receiver, std::move(handler));
}

void Exp2WidgetMgr::delete_()
{
    // Answers of jobs still running reach nobody from now on.
    _context.reset();
    // _dispose erases the entry it is given, so the loop ends. Listeners on events still hear
    // current_conn_mgr_changed for the page on display, as that signal does not go through
    // _context.
    while (!_conn_mgrs.empty())
        _dispose(_conn_mgrs.back().first);
    _current = nullptr;
}

void register_explorer_panel()
{
    // The panel shows the regions of the client's Cloud Worker manager.
    static FleetPanelCloud *const fleet_cloud = new FleetPanelCloud;
    set_explorer_panel_cloud(fleet_cloud);
    // Local files, buckets and a worker's files open in the file-like pages.
    for (const ZLVConn kind : {ZLVConn::LOCAL_FILE, ZLVConn::S3, ZLVConn::NODE_FILE})
        Exp2ConnMgrFactory::register_maker(kind, [](DefinedConnectionPtr conn, QWidget *parent, Explore2TaskPtr task,
                                                    std::shared_ptr<CloudNode> node) {
            // create_file_conn_mgr takes the task before the parent, the other way round from the
            // maker's own parameters.
            return create_file_conn_mgr(std::move(conn), std::move(task), parent, std::move(node));
        });
    set_exp2_panel_factory([](QWidget *parent, Explore2TaskPtr task) -> std::unique_ptr<Exp2PanelMgr> {
        // The panel gets a copy of the task pointer and the manager takes the original, so both
        // share one task. The widget belongs to its Qt parent, the returned manager to the caller.
        auto *panel = new Exp2Widget(parent, task);
        return std::make_unique<Exp2WidgetMgr>(panel, std::move(task));
    });
}
