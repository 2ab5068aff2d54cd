/*
 * Backs a Cloud Worker combo box and the manager object that feeds it for one connection. The
 * manager gets its region's worker list through a replaceable forwarding layer and hands it to the
 * picker, which rebuilds its entries and announces a worker change. Picks travel the other way: a
 * worker entry raises the change event, while the start and reload entries raise requests that the
 * manager answers through the same layer. A refresh comes back as a list-changed event, which
 * makes the manager load and bind again. The manager must be initialized before it is displayed,
 * because the launch check reads the list that initialization loads.
 */
#include "browserworker.h"

#include "browserforms.h"

#include "foundation/alertbox.h"
#include "foundation/appstatus.h"
#include "cloud/workerfleet.h"
#include "platformbase/iconbank.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QPixmap>

namespace {

// Not owned here. While null, explorer_workerfleet() falls back to the default.
Exp2WorkerFleet *installed_fleet = nullptr;

// Tells worker entries from the fixed ones in the combo: workers carry a shared pointer as item
// data, fixed entries a QString.
const QMetaType node_type = QMetaType::fromType<std::shared_ptr<CloudNode>>();

// The worker's entry in the picker.
QString node_label(const CloudNode &node)
{
    const std::optional<double> free_gb = node.free_mem_gb();
    if (!free_gb)
        return node.name;
    // With the name "w1" and 12.5 free this gives "w1 (12.5GB free memory)". QString::number keeps
    // six significant digits, so 12.3456789 shows as 12.3457.
    return node.name + QStringLiteral(" (") + QString::number(*free_gb) + QStringLiteral("GB free memory)");
}

QIcon conn_kind_icon(ZLVConn kind)
{
    IconBank &icons = icons_glbl();
    switch (kind) {
    case ZLVConn::LOCAL_FILE:
        return icons.open_icon;
    case ZLVConn::NODE_FILE:
        return icons.cloud_data_icon;
    case ZLVConn::S3:
        return icons.cloud_icon;
    case ZLVConn::IN_MEMORY:
        return icons.table_mini_icon;
    default:
        return icons.sql_icon;
    }
}

} // namespace

// The default forwards to the client's Cloud Worker manager; tests install their own.
QList<std::shared_ptr<CloudNode>> Exp2WorkerFleet::get_node_list(const std::shared_ptr<CloudRegion> &region)
{
    return workerfleet_glbl().get_node_list(region);
}

QList<std::shared_ptr<CloudNode>> Exp2WorkerFleet::read_node_list(const std::shared_ptr<CloudRegion> &region)
{
    return workerfleet_glbl().read_node_list(region);
}

void Exp2WorkerFleet::launch_with_dialog(const std::shared_ptr<CloudRegion> &region,
                                         const std::optional<QString> &subtitle,
                                         const std::optional<QString> &extension_requested)
{
    // The manager's call takes plain strings, so an absent subtitle or extension is passed as an
    // empty one.
    workerfleet_glbl().launch_with_dialog(region, subtitle.value_or(QString()), extension_requested.value_or(QString()));
}

void Exp2WorkerFleet::refresh_nodes_async(const std::shared_ptr<CloudRegion> &region)
{
    if (!region) {
        log_manager_glbl().get_logger().warning(QStringLiteral("Region is None. Can not start RefreshNodesThread"));
        return;
    }
    workerfleet_glbl().refresh_nodes_async(region);
}

void Exp2WorkerFleet::refresh_node_system_stat(const std::shared_ptr<CloudNode> &node)
{
    if (node)
        workerfleet_glbl().refresh_node_system_stat(node);
}

void Exp2WorkerFleet::node_list_read(const std::shared_ptr<CloudRegion> &region)
{
    if (region)
        workerfleet_glbl().on_cloud_nodes_changed(region);
}

void Exp2WorkerFleet::on_cloud_nodes_changed_connect(QObject *receiver, std::function<void()> handler)
{
    // The signal's region is dropped, so a handler runs for a change in any region and has to
    // reload its own. The receiver is the connection's context: destroying it ends the
    // subscription.
    connect(this, &Exp2WorkerFleet::_on_cloud_nodes_changed, receiver, [handler = std::move(handler)] { handler(); });
}

void Exp2WorkerFleet::on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region)
{
    emit _on_cloud_nodes_changed(region);
}

Exp2WorkerFleet &explorer_workerfleet()
{
    if (installed_fleet)
        return *installed_fleet;
    // Built once, on the first call that finds nothing installed, and never deleted, so references
    // handed out stay valid until the process ends. The subscription to the manager is therefore
    // made once too.
    static Exp2WorkerFleet *const default_fleet = [] {
        auto *fleet = new Exp2WorkerFleet;
        // The manager's worker-list changes reach the pickers through the explorer's own event.
        workerfleet_glbl().events->on_cloud_nodes_changed_connect(
            fleet, [fleet](const std::shared_ptr<CloudRegion> &region) { fleet->on_cloud_nodes_changed(region); });
        return fleet;
    }();
    return *default_fleet;
}

void set_explorer_workerfleet(Exp2WorkerFleet *fleet)
{
    // Takes effect for later calls of explorer_workerfleet() only. Pickers and their managers
    // store the reference when constructed, so install before creating them and keep the object
    // alive as long as they are.
    installed_fleet = fleet;
}

bool region_is_k8s(const CloudRegion &region)
{
    return region.provider.compare(QLatin1String("K8S"), Qt::CaseInsensitive) == 0;
}

bool region_is_local_container(const CloudRegion &region)
{
    return region.provider.compare(QLatin1String("LOCAL"), Qt::CaseInsensitive) == 0;
}

bool node_is_active(const CloudNode &node)
{
    // Wider than the picker's own filter, which lists ready workers only: a worker in state
    // "running" that is not ready yet counts as active here but gets no entry.
    return node.ready || node.state.compare(QLatin1String("running"), Qt::CaseInsensitive) == 0;
}

std::optional<QString> conn_extension_name(const DefinedConnection &conn)
{
    if (!conn.conn_conf || !zlv_conn_is_extension(conn.conn_conf->conn_type))
        return std::nullopt;
    return zlv_conn_name(conn.conn_conf->conn_type).toLower();
}

bool node_has_extension(const CloudNode &node, const QString &extension)
{
    // A substring test: "Worker-MySQL-01" matches "mysql". An empty extension matches every name.
    return node.name.toLower().contains(extension.toLower());
}

void Exp2WorkerNodeWidgetEvents::on_worker_node_changed_connect(QObject *receiver, std::function<void()> handler)
{
    connect(this, &Exp2WorkerNodeWidgetEvents::_on_worker_node_changed, receiver, std::move(handler));
}

void Exp2WorkerNodeWidgetEvents::on_worker_node_changed_disconnect(QObject *receiver)
{
    // The null slot is a wildcard: every handler connected to this signal with that receiver is
    // dropped, since a stored function cannot be singled out.
    disconnect(this, &Exp2WorkerNodeWidgetEvents::_on_worker_node_changed, receiver, nullptr);
}

void Exp2WorkerNodeWidgetEvents::on_worker_node_changed()
{
    emit _on_worker_node_changed();
}

void Exp2WorkerNodeWidgetEvents::on_launch_new_requested_connect(QObject *receiver, std::function<void()> handler)
{
    connect(this, &Exp2WorkerNodeWidgetEvents::_on_launch_new_requested, receiver, std::move(handler));
}

void Exp2WorkerNodeWidgetEvents::on_launch_new_requested()
{
    emit _on_launch_new_requested();
}

void Exp2WorkerNodeWidgetEvents::on_reload_worker_node_requested_connect(QObject *receiver,
                                                                         std::function<void()> handler)
{
    connect(this, &Exp2WorkerNodeWidgetEvents::_on_reload_worker_node_requested, receiver, std::move(handler));
}

void Exp2WorkerNodeWidgetEvents::on_reload_worker_node_requested()
{
    emit _on_reload_worker_node_requested();
}

Exp2WorkerNodeWidget::Exp2WorkerNodeWidget(QWidget *parent)
    : QWidget(parent),
      logger(log_manager_glbl().get_logger()),
      appstatus(appstatus_glbl()),
      workerfleet(explorer_workerfleet()),
      ui(std::make_unique<Ui::Form_browser_worker>()),
      icons(icons_glbl())
{
    // The form has to exist before its widgets can be connected, and the events object before a
    // selection can be reported. Connecting last also keeps index changes made during setup from
    // being announced.
    ui->setupUi(this);
    alertbox = std::make_unique<MsgBox>(this);
    events = new Exp2WorkerNodeWidgetEvents;
    events->setParent(this);
    _create_event_handlers();
}

// Defined here because the header only forward-declares the form and message box types, and
// unique_ptr needs them complete to delete them.
Exp2WorkerNodeWidget::~Exp2WorkerNodeWidget() = default;

void Exp2WorkerNodeWidget::_create_event_handlers()
{
    connect(ui->worker_node_combo, &QComboBox::currentIndexChanged, this,
            &Exp2WorkerNodeWidget::_selected_cloud_node_changed);
    connect(ui->cloud_worker_help_button, &QToolButton::clicked, this,
            &Exp2WorkerNodeWidget::_on_cloud_worker_help_button);
}

void Exp2WorkerNodeWidget::set_constant_node(const std::optional<QString> &node_uuid)
{
    // Only stored here; the worker gets selected by the next bind_nodes, so call this before
    // binding. The combo is disabled even when no uuid is given.
    _constant_node_uuid = node_uuid;
    ui->worker_node_combo->setEnabled(false);
}

std::shared_ptr<CloudNode> Exp2WorkerNodeWidget::get_current_node() const
{
    const QVariant data = ui->worker_node_combo->currentData();
    // Comparing the type first yields null for the fixed entries and for an empty combo, whose
    // data is an invalid QVariant.
    return data.metaType() == node_type ? data.value<std::shared_ptr<CloudNode>>() : nullptr;
}

void Exp2WorkerNodeWidget::bind_nodes(const QList<std::shared_ptr<CloudNode>> &node_list,
                                      const std::optional<QString> &extension_required)
{
    QComboBox *combo = ui->worker_node_combo;
    // Clearing and refilling move the current index several times. Blocking keeps those steps from
    // reaching _selected_cloud_node_changed, so listeners hear one event after the list is
    // complete.
    combo->blockSignals(true);
    // Used on both the normal and the exception path; without it a throw would leave the combo
    // silent for good. Signals are restored before the event, so handlers find a working combo.
    // The event is sent even if the same worker stays selected.
    const auto finish = [this, combo] {
        combo->blockSignals(false);
        events->on_worker_node_changed();
    };
    try {
        // Read before clear(), which discards the items and the pointers they hold.
        const std::shared_ptr<CloudNode> remembered = get_current_node();
        combo->clear();
        combo->addItem(icons.cloud_icon, QStringLiteral("Please select"), PLEASE_SELECT);
        std::shared_ptr<CloudNode> first_match;
        for (const std::shared_ptr<CloudNode> &node : node_list) {
            if (!node || !node->ready)
                continue;
            combo->addItem(icons.cloud_icon, node_label(*node), QVariant::fromValue(node));
            // With no extension required, any ready worker qualifies. For "mysql" and the workers
            // "a", "mysql-1", "mysql-2", the first match is "mysql-1"; all three are still listed.
            const bool candidate = !extension_required || extension_required->isEmpty() ||
                                   node_has_extension(*node, *extension_required);
            if (candidate && !first_match)
                first_match = node;
        }
        combo->addItem(icons.launch_icon, QStringLiteral("Start New Worker"), LAUNCH_NEW);
        combo->addItem(icons.reload_icon, QStringLiteral("Reload Workers"), RELOAD);
        if (remembered)
            _set_current_node(remembered->uuid);
        else if (_constant_node_uuid && !_constant_node_uuid->isEmpty())
            _set_current_node(*_constant_node_uuid);
        else if (first_match)
            _set_current_node(first_match->uuid);
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// Selects by uuid, since a reread list may hold new objects for the same worker. Without a match
// the current entry stays; if a uuid occurs twice, the later entry wins.
void Exp2WorkerNodeWidget::_set_current_node(const QString &node_uuid)
{
    QComboBox *combo = ui->worker_node_combo;
    for (int index = 0; index < combo->count(); ++index) {
        const QVariant data = combo->itemData(index);
        if (data.metaType() != node_type)
            continue;
        const auto node = data.value<std::shared_ptr<CloudNode>>();
        if (node && node->uuid == node_uuid)
            combo->setCurrentIndex(index);
    }
}

void Exp2WorkerNodeWidget::_selected_cloud_node_changed()
{
    const QVariant data = ui->worker_node_combo->currentData();
    if (data.metaType() == node_type) {
        events->on_worker_node_changed();
        return;
    }
    // "Please select" matches neither constant, so choosing it raises no event.
    const QString entry = data.toString();
    if (entry == LAUNCH_NEW)
        events->on_launch_new_requested();
    else if (entry == RELOAD)
        events->on_reload_worker_node_requested();
}

void Exp2WorkerNodeWidget::_on_cloud_worker_help_button()
{
    alertbox->information(ui->cloud_worker_help_button->toolTip(),
                          {.title = QStringLiteral("What is a Cloud Worker?"),
                           .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
}

// The region and the connection must not be null, as both are dereferenced during construction.
// The launch flag reads this->region because the parameter of the same name has already been moved
// from; it relies on region being declared before the flag. No workers are loaded until
// initialize().
Exp2WorkerNodeMgr::Exp2WorkerNodeMgr(Exp2WorkerNodeWidget *wn_widget, std::shared_ptr<CloudRegion> region,
                                     DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                     const std::optional<QString> &node_uuid)
    : appstatus(appstatus_glbl()),
      wn_widget(wn_widget),
      region(std::move(region)),
      conn(std::move(conn)),
      explore2_task(std::move(explore2_task)),
      node_uuid(node_uuid),
      workerfleet(explorer_workerfleet()),
      logger(log_manager_glbl().get_logger()),
      _auto_launch_node_allowed(region_is_k8s(*this->region) || region_is_local_container(*this->region)),
      alertbox(std::make_unique<MsgBox>(wn_widget)),
      notifier(notifier_glbl()),
      _context(new QObject(wn_widget))
{
    _register_events();
    set_header_icon_desc();
}

Exp2WorkerNodeMgr::~Exp2WorkerNodeMgr()
{
    // Ends the subscriptions, whose lambdas hold a raw pointer to this object. If the picker went
    // first, it deleted its child, the QPointer is null and the delete does nothing.
    delete _context.data();
}

void Exp2WorkerNodeMgr::_register_events()
{
    workerfleet.on_cloud_nodes_changed_connect(_context, [this] { _on_cloud_nodes_changed(); });
    wn_widget->events->on_launch_new_requested_connect(_context, [this] { _on_launch_new_requested(); });
    wn_widget->events->on_reload_worker_node_requested_connect(_context, [this] { _on_reload_worker_node_requested(); });
}

void Exp2WorkerNodeMgr::set_header_icon_desc()
{
    Ui::Form_browser_worker &ui = *wn_widget->ui;
    ui.conn_description_label->setText(conn->friendly_desc());
    ui.conn_img_label->setText(QString());
    const QIcon icon = conn_kind_icon(conn->conn_conf ? conn->conn_conf->conn_type : ZLVConn::LOCAL_FILE);
    // Scaled down smoothly from a 64-pixel request, keeping proportions: a 64x48 pixmap becomes
    // 32x24.
    ui.conn_img_label->setPixmap(
        icon.pixmap(64, 64).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void Exp2WorkerNodeMgr::initialize()
{
    // Must precede the load, so that the first binding can already select the fixed worker. An
    // empty uuid leaves the combo usable.
    if (node_uuid && !node_uuid->isEmpty())
        wn_widget->set_constant_node(node_uuid);
    _load_cloud_nodes();
}

void Exp2WorkerNodeMgr::on_display()
{
    _launch_new_if_needed();
}

std::shared_ptr<CloudNode> Exp2WorkerNodeMgr::get_current_node() const
{
    return wn_widget->get_current_node();
}

void Exp2WorkerNodeMgr::_load_cloud_nodes()
{
    // Kept as a member because _has_active_and_correct_node() judges by this copy, not by a new
    // query.
    node_list = workerfleet.get_node_list(region);
    std::optional<QString> extension;
    // Worker names are matched against the extension on Kubernetes only; in other regions the
    // first ready worker can be preselected.
    if (region_is_k8s(*region))
        extension = conn_extension_name(*conn);
    wn_widget->bind_nodes(*node_list, extension);
}

bool Exp2WorkerNodeMgr::_has_active_and_correct_node() const
{
    // A list that was never loaded counts the same as an empty one: no suitable worker.
    if (!node_list || node_list->isEmpty())
        return false;
    const std::optional<QString> extension = conn_extension_name(*conn);
    for (const std::shared_ptr<CloudNode> &node : *node_list) {
        if (!node || !node_is_active(*node))
            continue;
        // Outside Kubernetes, or for a kind without an extension, one active worker is enough.
        // Otherwise its name must contain the extension too.
        if (!region_is_k8s(*region) || !extension || node_has_extension(*node, *extension))
            return true;
    }
    return false;
}

void Exp2WorkerNodeMgr::_launch_new_if_needed()
{
    if (!_requires_auto_launch())
        return;
    const ZLVConn kind = conn->conn_conf ? conn->conn_conf->conn_type : ZLVConn::LOCAL_FILE;
    const QString name = zlv_conn_display_name(kind);
    _load_cloud_nodes();
    const std::optional<QString> extension = conn_extension_name(*conn);
    // An extension changes the wording and is also passed on as the requested capability.
    if (extension)
        workerfleet.launch_with_dialog(region, QStringLiteral("You need to be online with ") + name +
                                                   QStringLiteral(" capability to connect"),
                                       extension);
    else
        workerfleet.launch_with_dialog(region, QStringLiteral("You need to be online to connect to ") + name,
                                       std::nullopt);
}

void Exp2WorkerNodeMgr::_on_cloud_nodes_changed()
{
    _load_cloud_nodes();
}

void Exp2WorkerNodeMgr::_on_launch_new_requested()
{
    workerfleet.launch_with_dialog(region);
}

void Exp2WorkerNodeMgr::_on_reload_worker_node_requested()
{
    // Returns before the new list is there; the picker is rebound when the change event arrives.
    // Until then "Reload Workers" remains the current entry and get_current_node() gives null, so
    // that binding selects the fixed worker or the first match.
    workerfleet.refresh_nodes_async(region);
    notifier.show_status_bar(QStringLiteral(
        "Reloading current Cloud Workers, please wait a few seconds and select the new Active Cloud Worker."));
}
