/*
 * Turns the Explore page's menu, toolbar and pop-up commands into calls on the panel manager, the
 * connection on display or the Cloud Worker manager. An accepted result travels the other way,
 * from the panel manager through the page's own event object to its subscribers. Commands aim at
 * one of two targets: the connection on display, or the tree element last right-clicked. Copy
 * fills a clipboard member that Paste turns into a transfer request; Upload and Download build
 * theirs around a file dialog. Widgets must exist before events are registered or the page is
 * opened.
 */
#include "browserpage.h"

#include "browserconnbase.h"
#include "browserconntree.h"
#include "browserpanel.h"
#include "browserworkerfile.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "cloud/fleetpage.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/conn_names.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QAction>
#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QSet>

// `receiver` is the context object of the connection, so Qt drops the subscription when it is
// destroyed. The handler is moved into the slot and lives as long as the subscription.
void Exp2TabEvents::on_explore2_ok_connect(QObject *receiver,
                                           std::function<void(const std::shared_ptr<Explore2Result> &)> handler)
{
    connect(this, &Exp2TabEvents::_on_explore2_ok, receiver,
            [handler = std::move(handler)](std::shared_ptr<Explore2Result> result) { handler(result); });
}

void Exp2TabEvents::on_explore2_ok(const std::shared_ptr<Explore2Result> &explore2_result)
{
    emit _on_explore2_ok(explore2_result);
}

// Drops trailing slashes, then splits off the last name. "/data/in/" gives the path "/data/in"
// with the cut "/data"; "in" has no slash and gives an empty cut. Empty input, or input made of
// slashes alone, gives none, so a bare root counts as nothing selected.
std::optional<ClipboardPath> clipboard_path(const QString &selected_path)
{
    QString path = selected_path;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path.isEmpty())
        return std::nullopt;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return ClipboardPath{path, QString()};
    QString cut = path.left(slash);
    // Repeated slashes before the last name go too: for "a//b" the part left of the last slash is
    // "a/", which becomes "a".
    while (cut.endsWith(QLatin1Char('/')))
        cut.chop(1);
    // A path directly under the root, such as "/data", leaves nothing before its slash. Its cut
    // becomes "/", which keeps it distinct from the empty cut of a relative name such as "data".
    if (cut.isEmpty())
        cut = QStringLiteral("/");
    return ClipboardPath{path, cut};
}

// Whether `path` is `folder` or lies inside it.
static bool path_is_within(const QString &path, const QString &folder)
{
    // Equality needs its own test because the prefix below ends in a slash, which the folder's own
    // path may lack.
    if (path == folder)
        return true;
    // The closing slash keeps siblings apart: "/data/ab" is not inside "/data/a", because the
    // prefix compared is "/data/a/". A folder that already ends in a slash is used as it is, since
    // a doubled slash would match nothing below it.
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

// A null node gives an empty string, so two connections without a worker compare as equal, while a
// worker with a uuid differs from no worker.
static QString node_key(const std::shared_ptr<CloudNode> &node)
{
    return node ? node->uuid : QString();
}

// The suffix completes the action name of a new-connection entry, so suffixes must stay distinct,
// and the list order is the order in which the entries are created. The list is built on the first
// call and lives until the program ends, so the returned reference can be kept.
const QList<std::pair<ZLVConn, QString>> &Exp2Tab::new_connection_kinds()
{
    static const QList<std::pair<ZLVConn, QString>> kinds = {
        {ZLVConn::S3, QStringLiteral("_s3")},
        {ZLVConn::POSTGRESQL, QStringLiteral("_PostgreSQL")},
        {ZLVConn::MYSQL, QStringLiteral("_MySQL")},
        {ZLVConn::SNOWFLAKE, QStringLiteral("_Snowflake")},
        {ZLVConn::REDSHIFT, QStringLiteral("_Redshift")},
        {ZLVConn::SQLITE, QStringLiteral("_SQLite")},
        {ZLVConn::TRINO, QStringLiteral("_Trino")},
        {ZLVConn::ORACLE, QStringLiteral("_Oracle")},
        {ZLVConn::MSSQL, QStringLiteral("_MSSQL")},
        {ZLVConn::ELASTICSEARCH, QStringLiteral("_ElasticSearch")},
        {ZLVConn::OPENSEARCH, QStringLiteral("_Opensearch")},
        {ZLVConn::DYNAMODB, QStringLiteral("_DynamoDB")},
        {ZLVConn::COCKROACHDB, QStringLiteral("_CockroachDB")},
        {ZLVConn::HANA, QStringLiteral("_Hana")},
        {ZLVConn::TERADATA, QStringLiteral("_Teradata")},
        {ZLVConn::DB2, QStringLiteral("_Db2")},
        {ZLVConn::CLOUDERA, QStringLiteral("_Cloudera")},
        {ZLVConn::HIVE, QStringLiteral("_Hive")},
        {ZLVConn::CUSTOM_DB, QStringLiteral("_Custom_DB")},
    };
    return kinds;
}

// The task is made once here and later shared by the panel and its manager. Those two do not exist
// yet; `_create_widgets()` builds them, which is why some methods test the manager for null.
Exp2Tab::Exp2Tab(int tab_id, const QString &tab_name)
    : Tab(tab_id, tab_name),
      explore2_task(std::make_shared<Explore2Task>(Explore2Mode::LOAD)),
      workerfleet(FleetPageManager::instance()),
      events(std::make_unique<Exp2TabEvents>())
{
}

// The panel manager goes before the panel widget, which the base's widget holds.
Exp2Tab::~Exp2Tab() = default;

// Hands the factory a function that builds one page per request; no page is built here. The lambda
// captures nothing, so it depends on no object's lifetime.
void Exp2Tab::register_page_maker()
{
    page_factory_glbl().register_page(PageKind::Explore, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<Exp2Tab>(request.tab_id, request.tab_name);
    });
}

// The order of steps matters: the manager is given the panel, and the subscriptions made last
// reach through both. Registering any earlier would follow pointers that are not set yet.
void Exp2Tab::_create_widgets()
{
    primary_h_layout = new QHBoxLayout(tab_widget);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(0, 0, 0, 0);
    browserpanel = new Exp2Widget(tab_widget, explore2_task);
    primary_h_layout->addWidget(browserpanel);
    // The panel manager exists from here on; it opens nothing until open().
    browserpanel_mgr = std::make_unique<Exp2WidgetMgr>(browserpanel, explore2_task);
    _register_events();
}

void Exp2Tab::_register_events()
{
    // Results are sent on through the page's own `events`, so a subscriber to the page needs no
    // access to the panel manager.
    browserpanel_mgr->on_ok_connect(this, [this](std::shared_ptr<Explore2Result> result) { _on_ok(result); });
    browserpanel->conn_tree_widget->events->on_conn_tree_item_right_clicked_connect(
        this, [this](ExploreConnTreeElement::Ptr element) { _on_conn_tree_item_right_clicked(element); });
    browserpanel->conn_tree_widget->events->on_conn_tree_item_clicked_connect(
        this, [this](ExploreConnTreeElement::Ptr element) { _on_conn_tree_item_clicked(element); });
    // Whatever changes the connection on display, the actions follow it.
    connect(browserpanel_mgr->events.get(), &Exp2WidgetMgrEvents::current_conn_mgr_changed, this,
            [this] { _change_actions_visibility(); });
}

// Actions name their parents by string in the menu, toolbar and pop-up parent fields, so renaming
// a parent means changing its children as well. Each parent is created before the actions that
// refer to it; keep that order when adding entries.
void Exp2Tab::_create_actions()
{
    // Wraps a member function without parameters as a callback. The inner lambda copies `this` and
    // the member pointer, so it stays usable after this method returns. `_on_upload` takes a flag
    // and therefore does not fit; its entries have lambdas of their own.
    const auto on = [this](void (Exp2Tab::*command)()) { return [this, command] { (this->*command)(); }; };
    const QString explore_menu = QStringLiteral("explore2_menu");
    const QString upload_main = ACTION_NAME_UPLOAD + QStringLiteral("_main");
    const QString new_connection_main = ACTION_NAME_NEW_CONNECTION + QStringLiteral("_main");

    create_action(explore_menu, {.text = QStringLiteral("Explore"), .location = TabActionLocation::MAIN_MENU});
    create_action(QStringLiteral("reload"), {.text = QStringLiteral("Reload"), .icon = icons.reload_icon,
                                             .on_action = on(&Exp2Tab::_on_reload), .tooltip = QStringLiteral("Reload"),
                                             .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_COPY, {.text = QStringLiteral("Copy"), .icon = icons.copy_icon, .on_action = on(&Exp2Tab::_on_copy),
                                     .tooltip = QStringLiteral("Copy selected files and folders"),
                                     .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_PASTE, {.text = QStringLiteral("Paste"), .icon = icons.copy_icon,
                                      .on_action = on(&Exp2Tab::_on_paste),
                                      .tooltip = QStringLiteral("Paste selected files and folders"),
                                      .menu_parent_name = explore_menu});
    create_action(upload_main, {.text = QStringLiteral("Upload"), .location = TabActionLocation::MAIN_MENU});
    // The toolbar button itself uploads files, the same as the "Upload files" entry in its
    // drop-down. The directory entry differs by passing true, which selects the folder dialog.
    create_action(ACTION_NAME_UPLOAD, {.text = QStringLiteral("Upload"), .icon = icons.upload_icon,
                                       .on_action = [this] { _on_upload(); },
                                       .tooltip = QStringLiteral("Upload files to this target"),
                                       .menu_parent_name = upload_main, .add_drop_down_menu_to_toolbar = true});
    create_action(ACTION_NAME_UPLOAD_FILES, {.text = QStringLiteral("Upload files"), .icon = icons.upload_icon,
                                             .on_action = [this] { _on_upload(); },
                                             .tooltip = QStringLiteral("Upload files to this target"),
                                             .menu_parent_name = upload_main, .toolbar_parent_name = ACTION_NAME_UPLOAD});
    create_action(ACTION_NAME_UPLOAD_DIRECTORY,
                  {.text = QStringLiteral("Upload directory"), .icon = icons.upload_icon,
                   .on_action = [this] { _on_upload(true); },
                   .tooltip = QStringLiteral("Upload a directory and its contents to this target"),
                   .menu_parent_name = upload_main, .toolbar_parent_name = ACTION_NAME_UPLOAD});
    create_action(ACTION_NAME_DOWNLOAD, {.text = QStringLiteral("Download"), .icon = icons.download_icon,
                                         .on_action = on(&Exp2Tab::_on_download),
                                         .tooltip = QStringLiteral("Download this item(s)"), .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_NEW_FOLDER, {.text = QStringLiteral("New Folder"), .icon = icons.new_folder_icon,
                                           .on_action = on(&Exp2Tab::_on_new_folder),
                                           .tooltip = QStringLiteral("Add new folder"), .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_DELETE, {.text = QStringLiteral("Delete"), .icon = icons.delete_icon,
                                       .on_action = on(&Exp2Tab::_on_nav_tree_item_delete_request),
                                       .tooltip = QStringLiteral("Delete selected files and folders"),
                                       .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_RUN_SCRIPT, {.text = QStringLiteral("Run Script"), .icon = icons.run_script_icon,
                                           .on_action = on(&Exp2Tab::_on_run_script),
                                           .tooltip = QStringLiteral("Run selected script (.sh .py ..) on Cloud Worker"),
                                           .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_INSTALL_DRIVER, {.text = QStringLiteral("Install Driver"), .icon = icons.install_driver_icon,
                                               .on_action = on(&Exp2Tab::_on_install_driver),
                                               .tooltip = QStringLiteral("Install Database Driver on Cloud Worker"),
                                               .menu_parent_name = explore_menu});
    create_action(new_connection_main, {.text = QStringLiteral("New Connection"), .location = TabActionLocation::MAIN_MENU});
    // The returned action is kept because a click on the toolbar button opens this action's own
    // drop-down menu, which `_on_new_connection_toolbar_click()` reaches through the pointer.
    new_conn_toolbar_tab_action = create_action(
        ACTION_NAME_NEW_CONNECTION, {.text = QStringLiteral("New Conn"), .icon = icons.new_connection_icon,
                                     .on_action = on(&Exp2Tab::_on_new_connection_toolbar_click),
                                     .location = TabActionLocation::TOOLBAR, .tooltip = QStringLiteral("New Connection"),
                                     .add_drop_down_menu_to_toolbar = true});
    for (const auto &[kind, suffix] : new_connection_kinds()) {
        const QString display_name = ZLVConnNames::get_name(kind);
        // Each entry has two parents, the main menu and the toolbar drop-down. The capture `kind =
        // kind` copies the value out of the loop's binding, so an entry keeps its own connection
        // kind after the loop moves on.
        create_action(ACTION_NAME_NEW_CONNECTION + suffix,
                      {.text = display_name, .icon = icon_by_conn_type(kind),
                       .on_action = [this, kind = kind] { _on_new_connection(kind); },
                       .tooltip = QStringLiteral("New ") + display_name + QStringLiteral(" Connection"),
                       .menu_parent_name = new_connection_main, .toolbar_parent_name = ACTION_NAME_NEW_CONNECTION});
    }
    create_action(ACTION_NAME_EDIT_CONNECTION, {.text = QStringLiteral("Edit Conn"), .icon = icons.edit_connection_icon,
                                                .on_action = on(&Exp2Tab::_on_edit_current_connection),
                                                .tooltip = QStringLiteral("Edit Current Connection"),
                                                .menu_parent_name = explore_menu});
    create_action(ACTION_NAME_DELETE_CONNECTION, {.text = QStringLiteral("Delete Conn"), .icon = icons.delete_connection_icon,
                                                  .on_action = on(&Exp2Tab::_on_delete_current_connection),
                                                  .tooltip = QStringLiteral("Delete Current Connection"),
                                                  .menu_parent_name = explore_menu});

    const QString conn_popup = QStringLiteral("conn_popup");
    create_action(conn_popup, {.location = TabActionLocation::POPUP});
    // The suffix keeps this name apart from the toolbar action for the same verb. The two act on
    // different targets: this one on the right-clicked element, the other on the connection on
    // display. `_change_actions_visibility()` compares whole names, so it does not take the pop-up
    // entries for the toolbar ones.
    create_action(ACTION_NAME_EDIT_CONNECTION + QStringLiteral("_conn_popup"),
                  {.text = QStringLiteral("Edit Conn"), .icon = icons.edit_connection_icon,
                   .on_action = on(&Exp2Tab::_on_edit_connection), .location = TabActionLocation::POPUP,
                   .tooltip = QStringLiteral("Edit Connection"), .popup_parent_name = conn_popup});
    create_action(ACTION_NAME_DELETE_CONNECTION + QStringLiteral("_conn_popup"),
                  {.text = QStringLiteral("Delete Conn"), .icon = icons.delete_connection_icon,
                   .on_action = on(&Exp2Tab::_on_delete_connection), .location = TabActionLocation::POPUP,
                   .tooltip = QStringLiteral("Delete Current Connection"), .popup_parent_name = conn_popup});

    const QString worker_popup = QStringLiteral("worker_conn_popup");
    create_action(worker_popup, {.location = TabActionLocation::POPUP});
    // One row per worker command. `name` is a reference, so it must be bound to a string that
    // outlives the table, as the action name constants do; a temporary would dangle.
    struct WorkerItem
    {
        const QString &name;
        const char *text;
        QIcon icon;
        void (Exp2Tab::*command)();
        const char *tooltip;
        bool separator_after = false;
    };
    // `_popup_menu()` looks these same names up to decide what to show or enable. A new command
    // that is added here but to neither of its two sets keeps the same state whatever the worker
    // is doing.
    const WorkerItem worker_items[] = {
        {ACTION_NAME_SSH, "Terminal", icons.ssh_icon, &Exp2Tab::_on_ssh, "Open SSH terminal"},
        {ACTION_NAME_NOTEBOOK, "Notebook", icons.jupyter_icon, &Exp2Tab::_on_notebook,
         "Start and connect Jupyter Lab Server and connect on Cloud Worker\nConsumes ~100MB RAM"},
        {ACTION_NAME_MLFLOW, "MLflow", icons.mlflow_icon, &Exp2Tab::_on_mlflow,
         "Start and connect MLflow Web Server on Cloud Worker\nConsumes ~200MB RAM"},
        {ACTION_NAME_AIRFLOW, "Airflow", icons.airflow_icon, &Exp2Tab::_on_airflow,
         "Start and connect Airflow Web Server on Cloud Worker\nConsumes ~400MB RAM, *for development purposes only*"},
        {ACTION_NAME_WORKER_LOG, "Worker Log", icons.node_log_icon, &Exp2Tab::_on_node_log, "Display Cloud Worker logs", true},
        {ACTION_NAME_STOP, "Stop", icons.stop_icon, &Exp2Tab::_on_stop, "Stop the selected Cloud Worker"},
        {ACTION_NAME_START, "Resume", icons.start_icon, &Exp2Tab::_on_start, "Resume selected (stopped) Cloud Worker"},
        {ACTION_NAME_REBOOT, "Reboot", icons.restart_icon, &Exp2Tab::_on_reboot, "Reboot the selected Cloud Worker OS"},
        {ACTION_NAME_RESET, "Reset", icons.reset_icon, &Exp2Tab::_on_reset,
         "Reset the Zelvorant AI Service on selected Cloud Worker (faster than reboot)"},
        {ACTION_NAME_TERMINATE, "Terminate", icons.terminate_icon, &Exp2Tab::_on_terminate, "Terminate Cloud Worker"},
    };
    for (const WorkerItem &item : worker_items)
        create_action(item.name, {.text = QString::fromUtf8(item.text), .icon = item.icon, .on_action = on(item.command),
                                  .location = TabActionLocation::POPUP, .tooltip = QString::fromUtf8(item.tooltip),
                                  .popup_parent_name = worker_popup, .add_seperator_after = item.separator_after});

    // Closing either pop-up puts the tree's selection back on the connection on display.
    for (const auto &tab_action : tab_action_list)
        if (tab_action->name.contains(QLatin1String("popup")) && tab_action->location == TabActionLocation::POPUP &&
            tab_action->popup_menu)
            connect(tab_action->popup_menu, &QMenu::aboutToHide, this, [this] { _on_connection_popup_menu_hide(); });
}

// The arguments are ignored and the result is true whatever happens in the panel manager.
// `_create_widgets()` must have run, because the manager is used without a null check.
bool Exp2Tab::open(const QVariantMap &)
{
    browserpanel_mgr->initialize();
    return true;
}

void Exp2Tab::copy()
{
    _on_copy();
}

void Exp2Tab::paste()
{
    _on_paste();
}

// The base's own deletion runs first, then the panel manager's. The null check covers a page that
// is deleted before its widgets were created.
void Exp2Tab::delete_page()
{
    Tab::delete_page();
    if (browserpanel_mgr)
        browserpanel_mgr->delete_();
}

// Action states are worked out again on each return to the page, in addition to the refresh that
// follows a change of connection.
void Exp2Tab::gained_focus()
{
    Tab::gained_focus();
    _change_actions_visibility();
}

QStringList Exp2Tab::get_mainframe_actions_to_hide() const
{
    return {QStringLiteral("save"),   QStringLiteral("save_as"),     QStringLiteral("save_toolbar"),
            QStringLiteral("rename"), QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

// The page itself is the receiver, so a subscription ends with the page and not with the
// subscriber. Whatever the handler captures must therefore stay valid for as long as the page can
// raise the event.
void Exp2Tab::on_explore2_ok_connect(std::function<void(const std::shared_ptr<Explore2Result> &)> handler)
{
    events->on_explore2_ok_connect(this, std::move(handler));
}

// Null before the panel manager exists, and whenever the manager itself returns null. Callers have
// to test the pointer and should not keep it across a dialog, as `_on_upload()` shows.
Exp2ConnMgr *Exp2Tab::current_conn_mgr() const
{
    return browserpanel_mgr ? browserpanel_mgr->current_conn_mgr() : nullptr;
}

void Exp2Tab::_on_ok(const std::shared_ptr<Explore2Result> &explore2_result)
{
    events->on_explore2_ok(explore2_result);
}

// A right-click can leave the tree's selection on another connection than the one displayed; this
// puts it back. The pop-up's commands are unaffected, because they read `_right_clicked_element`
// and not the selection.
void Exp2Tab::_on_connection_popup_menu_hide()
{
    browserpanel_mgr->mark_current_conn_as_selected();
}

void Exp2Tab::_on_reload()
{
    browserpanel_mgr->on_reload();
}

// Connection tree, pop-ups and action states.

void Exp2Tab::_on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &)
{
    _change_actions_visibility();
}

void Exp2Tab::_on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element)
{
    // Stored before the null check on purpose of the later commands: a right-click that hits no
    // element clears the previous target, so edit, delete and the worker commands then find
    // nothing to act on.
    _right_clicked_element = tree_element;
    if (!tree_element)
        return;
    const auto node = _get_right_clicked_node();
    if (tree_element->is_non_worker_connection()) {
        _popup_menu(QStringLiteral("conn_popup"), node);
    } else if (tree_element->is_worker_connection()) {
        // Without a worker the pop-up is not opened, as its entries depend on the worker's state.
        // An empty instance id belongs to a connection whose worker is picked on its page, so the
        // user is sent there; a non-empty id names a worker that the lookup did not find.
        if (!node) {
            if (tree_element->node_instance_id->isEmpty())
                alertbox->information(QStringLiteral("Please open this connection first: its Cloud Worker is picked "
                                                     "on its page."));
            else
                alertbox->information(QStringLiteral("The Cloud Worker of this connection is not known. It may have "
                                                     "been terminated; please reload or pick another connection."));
            return;
        }
        _popup_menu(QStringLiteral("worker_conn_popup"), node);
    }
}

// Tells three cases apart: no instance id gives null, an empty id stands for the worker picked on
// the connection's page, and any other id is used directly. Either id is then looked up in the
// Cloud Worker manager together with the region, so the result is the manager's present entry and
// not a copy remembered by the page.
std::shared_ptr<CloudNode> Exp2Tab::_get_right_clicked_node() const
{
    if (!_right_clicked_element || !_right_clicked_element->node_instance_id)
        return nullptr;
    QString instance_id = *_right_clicked_element->node_instance_id;
    if (instance_id.isEmpty()) {
        // A connection to whichever worker its page picks: the worker picked there now.
        const Exp2ConnMgr *mgr = browserpanel_mgr->conn_mgr(_right_clicked_element->uuid);
        if (!mgr || !mgr->node)
            return nullptr;
        instance_id = mgr->node->instance_id;
    }
    return workerfleet.find_node_by_instance_id(instance_id, _right_clicked_element->region);
}

// `action_name` is used twice: to find the pop-up itself, and to pick its entries by their parent
// name. If no such pop-up with a menu exists, nothing opens.
void Exp2Tab::_popup_menu(const QString &action_name, const std::shared_ptr<CloudNode> &node)
{
    TabAction *parent = nullptr;
    for (const auto &tab_action : tab_action_list)
        if (tab_action->name == action_name && tab_action->location == TabActionLocation::POPUP) {
            parent = tab_action.get();
            break;
        }
    if (!parent || !parent->popup_menu)
        return;
    // Without a node the entries stay as they are. The connection pop-up may come with a node too,
    // but its edit and delete entries are in neither set below, so that changes nothing.
    if (node) {
        // Lifecycle entries follow what the worker's state allows; service entries need it ready.
        const QHash<QString, bool> shown = {
            {ACTION_NAME_START, node->can_start()},   {ACTION_NAME_STOP, node->can_stop()},
            {ACTION_NAME_REBOOT, node->can_reboot()}, {ACTION_NAME_RESET, node->can_reset()},
            {ACTION_NAME_TERMINATE, node->can_be_terminated()},
        };
        // Lifecycle entries are hidden when they do not apply, while service entries are greyed
        // out: for a worker that is not ready, Terminal stays visible but cannot be chosen. The
        // same actions serve every worker, so both states are set again at each opening.
        const QSet<QString> service = {ACTION_NAME_SSH, ACTION_NAME_NOTEBOOK, ACTION_NAME_MLFLOW, ACTION_NAME_AIRFLOW,
                                       ACTION_NAME_WORKER_LOG};
        for (const auto &tab_action : tab_action_list) {
            if (tab_action->popup_parent_name != action_name || !tab_action->popup_action)
                continue;
            if (shown.contains(tab_action->name))
                tab_action->popup_action->setVisible(shown.value(tab_action->name));
            else if (service.contains(tab_action->name))
                tab_action->popup_action->setEnabled(node->ready);
        }
    }
    parent->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
}

// With no connection or no configuration on display the method returns early and the actions keep
// the state they had, rather than being hidden.
void Exp2Tab::_change_actions_visibility()
{
    Exp2ConnMgr *mgr = current_conn_mgr();
    if (!mgr || !mgr->conn_conf)
        return;
    const ZLVConn kind = mgr->conn_conf->conn_type;
    const QSet<ZLVConn> files_like = {ZLVConn::LOCAL_FILE, ZLVConn::NODE_FILE, ZLVConn::S3};
    // Maps an action to the connection kinds that show it. For S3, for example, copy, paste,
    // upload, download and new folder are shown, while delete and run script are hidden. A kind
    // missing from a set hides the action, so a new file-like kind has to be added here and also
    // to the kind checks in the copy, paste, upload and download commands.
    const QHash<QString, QSet<ZLVConn>> kinds_by_action = {
        {ACTION_NAME_COPY, files_like},
        {ACTION_NAME_PASTE, files_like},
        {ACTION_NAME_UPLOAD, {ZLVConn::NODE_FILE, ZLVConn::S3}},
        {ACTION_NAME_DOWNLOAD, {ZLVConn::NODE_FILE, ZLVConn::S3}},
        {ACTION_NAME_NEW_FOLDER, files_like},
        {ACTION_NAME_DELETE, {ZLVConn::LOCAL_FILE, ZLVConn::NODE_FILE}},
        {ACTION_NAME_RUN_SCRIPT, {ZLVConn::NODE_FILE}},
    };
    for (const auto &tab_action : tab_action_list) {
        if (!tab_action->toolbar_action)
            continue;
        const QString &name = tab_action->name;
        // The table decides first; edit, delete connection and install driver depend on the
        // connection manager's own answers instead of the kind. A name that matches no branch,
        // such as "reload", is left untouched.
        if (const auto it = kinds_by_action.constFind(name); it != kinds_by_action.constEnd())
            _change_action_visibility(tab_action.get(), it->contains(kind));
        else if (name == ACTION_NAME_EDIT_CONNECTION || name == ACTION_NAME_DELETE_CONNECTION)
            _change_action_visibility(tab_action.get(), mgr->is_editable());
        else if (name == ACTION_NAME_INSTALL_DRIVER)
            _change_action_visibility(tab_action.get(), mgr->can_install_driver());
    }
}

// Connection commands.

void Exp2Tab::_on_new_connection(ZLVConn conn_type)
{
    // When the Cloud Worker manager's check fails, the command ends here without a message of its
    // own.
    if (!workerfleet.verify_wn_is_active())
        return;
    browserpanel_mgr->on_new_connection(conn_type);
}

void Exp2Tab::_on_new_connection_toolbar_click()
{
    if (new_conn_toolbar_tab_action && new_conn_toolbar_tab_action->popup_menu)
        new_conn_toolbar_tab_action->popup_menu->popup(QCursor::pos() + QPoint(10, 20));
}

void Exp2Tab::_on_edit_current_connection()
{
    browserpanel_mgr->on_edit_current_connection();
}

void Exp2Tab::_on_delete_current_connection()
{
    browserpanel_mgr->on_delete_current_connection();
}

// Uses the element stored at the right-click, with its region and uuid, so it can edit a
// connection other than the one on display. Nothing happens if no element is stored.
void Exp2Tab::_on_edit_connection()
{
    if (_right_clicked_element)
        browserpanel_mgr->on_edit_connection(_right_clicked_element->region, _right_clicked_element->uuid);
}

void Exp2Tab::_on_delete_connection()
{
    if (_right_clicked_element)
        browserpanel_mgr->on_delete_connection(_right_clicked_element->region, _right_clicked_element->uuid);
}

void Exp2Tab::_on_new_folder()
{
    browserpanel_mgr->on_new_folder();
}

void Exp2Tab::_on_nav_tree_item_delete_request()
{
    browserpanel_mgr->on_nav_tree_item_delete_request();
}

void Exp2Tab::_on_run_script()
{
    // The cast gives null both when there is no connection and when the connection is of another
    // kind, so one test covers both.
    if (auto *worker_files = dynamic_cast<Exp2WnFileConnMgr *>(current_conn_mgr()))
        worker_files->on_run_script();
}

void Exp2Tab::_on_install_driver()
{
    Exp2ConnMgr *mgr = current_conn_mgr();
    // The ability is asked again at the moment of the command, because the toolbar state dates
    // from the last refresh and may no longer match.
    if (mgr && mgr->can_install_driver())
        mgr->on_install_driver();
}

// Cloud Worker commands: each looks the worker up again, so it acts on the worker as the
// Cloud Worker manager knows it now.

void Exp2Tab::_node_command(const QString &missing_msg, bool needs_ready,
                            const std::function<void(const std::shared_ptr<CloudNode> &)> &command)
{
    const auto node = _get_right_clicked_node();
    // `needs_ready` marks commands such as Notebook that need a ready worker; others, such as
    // Resume, pass false because they must also work on a stopped one. The caller's message serves
    // both failures, a missing worker and one that is not ready, so its wording should fit either.
    if (!node || (needs_ready && !node->ready)) {
        alertbox->information(missing_msg);
        return;
    }
    command(node);
}

void Exp2Tab::_on_stop()
{
    _node_command(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to stop."), false,
                  [this](const auto &node) { workerfleet.stop_node(node); });
}

// Resume and reboot share one call of the Cloud Worker manager; false asks for a resume, and
// `_on_reboot()` passes true.
void Exp2Tab::_on_start()
{
    _node_command(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to resume."), false,
                  [this](const auto &node) { workerfleet.start_or_reboot(node, false); });
}

void Exp2Tab::_on_reboot()
{
    _node_command(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to reboot."), false,
                  [this](const auto &node) { workerfleet.start_or_reboot(node, true); });
}

void Exp2Tab::_on_reset()
{
    _node_command(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to reset"), false,
                  [this](const auto &node) { workerfleet.reset_node(node); });
}

void Exp2Tab::_on_terminate()
{
    _node_command(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to terminate."), false,
                  [this](const auto &node) { workerfleet.terminate_node(node); });
}

void Exp2Tab::_on_ssh()
{
    _node_command(QStringLiteral("Please select a Cloud Worker to use ssh connection."), false,
                  [this](const auto &node) { workerfleet.ssh_node(node); });
}

void Exp2Tab::_on_notebook()
{
    _node_command(QStringLiteral("Please select a Cloud Worker which is ready to use Jupyter Notebook"), true,
                  [this](const auto &node) { workerfleet.notebook_node(node); });
}

void Exp2Tab::_on_mlflow()
{
    _node_command(QStringLiteral("Please select a Cloud Worker which is ready to use Mlflow"), true,
                  [this](const auto &node) { workerfleet.mlflow_node(node); });
}

void Exp2Tab::_on_airflow()
{
    _node_command(QStringLiteral("Please select a Cloud Worker which is ready to use Airflow"), true,
                  [this](const auto &node) { workerfleet.airflow_node(node); });
}

void Exp2Tab::_on_node_log()
{
    _node_command(QStringLiteral("Please select a Cloud Worker which is ready to see its logs"), true,
                  [this](const auto &node) { workerfleet.get_node_logs(node); });
}

// The clipboard and file transfers.

std::optional<CopySource> Exp2Tab::_copy_source_from_selection()
{
    Exp2ConnMgr *mgr = current_conn_mgr();
    // A missing connection and a missing selection both become an empty string, for which
    // `clipboard_path()` gives none. Past the check below, `mgr` is therefore known to be non-null
    // and needs no test of its own.
    const auto path = clipboard_path(mgr && mgr->selected_path ? *mgr->selected_path : QString());
    if (!path) {
        popup_error(QStringLiteral("Please select an item to copy"), {}, {}, {}, true);
        return std::nullopt;
    }
    // The configuration is cloned because selecting another item in a file-like connection writes
    // the new key into the live one, which would change the copied source. The region, node and
    // uuid are stored as well, since Paste compares them with its target.
    return CopySource(mgr->conn_conf ? mgr->conn_conf->clone() : nullptr, {path->path}, path->cut, mgr->region,
                      mgr->node, mgr->uuid);
}

// The clipboard is replaced only after a source was built, so a failed copy leaves the earlier one
// ready to paste.
bool Exp2Tab::_set_copy_source_with_selection()
{
    auto source = _copy_source_from_selection();
    if (!source)
        return false;
    copy_source = std::move(source);
    return true;
}

// None means that no folder can be worked out, which callers report or treat as a reason to stop.
// An empty string is a valid answer and differs from none: with the file "a.csv" selected at the
// top level there is no folder part, so the target is "".
std::optional<QString> Exp2Tab::_target_dir() const
{
    Exp2ConnMgr *mgr = current_conn_mgr();
    if (!mgr)
        return std::nullopt;
    // Nothing selected in a worker's files (an empty home lists nothing to select): its home.
    if ((!mgr->selected_path || mgr->selected_path->isEmpty()) && mgr->conn_conf
        && mgr->conn_conf->conn_type == ZLVConn::NODE_FILE)
        return QString::fromLatin1(CoreDef::NODE_HOME_PATH);
    if (!mgr->selected_path || mgr->selected_path->isEmpty())
        return std::nullopt;
    const QString &selected = *mgr->selected_path;
    // When it is unknown whether the selection is a folder, it is taken as one and used as the
    // target unchanged.
    if (mgr->selected_path_is_folder.value_or(true))
        return selected;
    // A file is selected: its folder is the target.
    const auto path = clipboard_path(selected);
    // For the selected file "in/2024/a.csv" the cut is "in/2024", so the transfer goes next to the
    // file.
    return path ? path->cut : QString();
}

void Exp2Tab::_emit_transfer(std::shared_ptr<FileTransferDef> request)
{
    // Set at this one point so that it holds for paste, upload and download alike, whatever the
    // caller put in the request.
    request->skip_unmodified_files = false;
    signal_registry().on_file_transfer_request(request);
}

void Exp2Tab::_on_copy()
{
    Exp2ConnMgr *mgr = current_conn_mgr();
    if (!mgr || !mgr->conn_conf)
        return;
    const ZLVConn kind = mgr->conn_conf->conn_type;
    // Other kinds are ignored without a message, unlike in Paste, and the clipboard keeps its
    // content.
    if (kind != ZLVConn::LOCAL_FILE && kind != ZLVConn::NODE_FILE && kind != ZLVConn::S3)
        return;
    _set_copy_source_with_selection();
}

void Exp2Tab::_on_paste()
{
    if (!copy_source) {
        popup_error(QStringLiteral("Please copy an item first before pasting"), {}, {}, {}, true);
        return;
    }
    Exp2ConnMgr *mgr = current_conn_mgr();
    if (!mgr || !mgr->conn_conf)
        return;
    const ZLVConn kind = mgr->conn_conf->conn_type;
    if (kind != ZLVConn::LOCAL_FILE && kind != ZLVConn::NODE_FILE && kind != ZLVConn::S3) {
        popup_error(QStringLiteral("Pasting to target type : ") + zlv_conn_name(kind) + QStringLiteral(" is not supported yet"));
        return;
    }
    // A transfer is refused only when both regions are known, differ by hash key and neither is
    // local. Copying from the local disk to a remote region therefore passes, as does a source or
    // target without a region.
    const auto &source_region = copy_source->region;
    const auto &target_region = mgr->region;
    if (source_region && target_region && source_region->hash_key() != target_region->hash_key() &&
        !source_region->is_local() && !target_region->is_local()) {
        popup_error(QStringLiteral("Transfer file source and destination regions must be same. \nSource : ") +
                        source_region->name + QStringLiteral("\nDestination: ") + target_region->name,
                    {}, {}, {}, true);
        return;
    }
    const auto target_dir = _target_dir();
    if (!target_dir) {
        popup_error(QStringLiteral("Please select a directory to paste"), {}, {}, {}, true);
        return;
    }
    // A folder pasted into itself would copy itself without end.
    if (copy_source->conn_uuid == mgr->uuid && node_key(copy_source->node) == node_key(mgr->node)) {
        // The check applies to one connection on one worker, since equal paths elsewhere are
        // different places. With "/data/a" copied, the targets "/data/a" and "/data/a/b" are
        // refused, while "/data" and "/data/ab" are allowed.
        for (const QString &path : copy_source->path_list)
            if (path_is_within(*target_dir, path)) {
                popup_error(QStringLiteral("A folder cannot be pasted into itself or into one of its sub-folders"), {}, {},
                            {}, true);
                return;
            }
    }
    // The source fields come from the clipboard, which is not cleared, so the same item can be
    // pasted again elsewhere.
    auto request = std::make_shared<FileTransferDef>();
    request->source_conn_conf = copy_source->conn_conf;
    request->source_node = copy_source->node;
    request->source_path_list = copy_source->path_list;
    request->source_path_to_cut = copy_source->source_path_to_cut;
    // Cloned for the same reason as at copy time: the live configuration follows the selection,
    // and the request must keep pointing at the place chosen now.
    request->target_conn_conf = mgr->conn_conf->clone();
    request->target_node = mgr->node;
    request->target_dir_path = *target_dir;
    _emit_transfer(std::move(request));
}

void Exp2Tab::_on_upload(bool upload_directory)
{
    logger.debug(QStringLiteral("Upload beginning"));
    Exp2ConnMgr *mgr = current_conn_mgr();
    if (!mgr || !mgr->conn_conf)
        return;
    const ZLVConn kind = mgr->conn_conf->conn_type;
    if (kind != ZLVConn::NODE_FILE && kind != ZLVConn::S3) {
        popup_error(QStringLiteral("Target explore type: ") + zlv_conn_name(kind) +
                    QStringLiteral(" to upload is not supported yet"));
        return;
    }
    // Tested before the dialog opens, so that nobody picks files that have nowhere to go. The
    // value is not kept, because it is worked out again after the dialog.
    if (!_target_dir()) {
        popup_error(QStringLiteral("Please select a directory to upload"), {}, {}, {}, true);
        return;
    }
    const QString start_dir = appstatus.last_used_folder;
    QStringList paths;
    if (upload_directory) {
        const QString dir = ModalSeam::get_existing_directory(tab_widget, QStringLiteral("Open Folder"), start_dir);
        if (dir.isEmpty())
            return;
        paths = {dir};
    } else {
        paths = ModalSeam::get_open_file_names(tab_widget, QStringLiteral("Open File"), start_dir);
        if (paths.isEmpty())
            return;
    }
    // The connection may have changed while the dialog was open: read it again.
    mgr = current_conn_mgr();
    // The target is read afresh along with the manager, so the files go to the folder selected
    // when the dialog closes. If the connection or folder is gone by then, the upload ends
    // silently.
    const auto target_dir = _target_dir();
    if (!mgr || !mgr->conn_conf || !target_dir)
        return;
    // One cut serves the whole list and comes from the first path: "/home/u/a.csv" gives
    // "/home/u". For a directory upload of "/home/u/proj" it is also "/home/u", which leaves
    // "proj" as the part after the cut. The list cannot be empty here, as both branches return in
    // that case.
    const auto first = clipboard_path(paths.first());
    auto request = std::make_shared<FileTransferDef>();
    // The source is the local disk, described by a fresh configuration, and the request's source
    // node is left unset.
    request->source_conn_conf = std::make_shared<LocalFileConnConf>();
    request->source_path_list = paths;
    request->source_path_to_cut = first ? first->cut : QString();
    request->target_conn_conf = mgr->conn_conf->clone();
    request->target_node = mgr->node;
    request->target_dir_path = *target_dir;
    _emit_transfer(std::move(request));
}

void Exp2Tab::_on_download()
{
    logger.debug(QStringLiteral("Download beginning"));
    Exp2ConnMgr *mgr = current_conn_mgr();
    if (!mgr || !mgr->conn_conf)
        return;
    const ZLVConn kind = mgr->conn_conf->conn_type;
    if (kind != ZLVConn::NODE_FILE && kind != ZLVConn::S3) {
        popup_error(QStringLiteral("Download from Explore type: ") + zlv_conn_name(kind) +
                    QStringLiteral(" is not supported yet"));
        return;
    }
    // The source is captured before the dialog, so the download covers what was selected when the
    // command was given, even if the selection changes meanwhile. With nothing selected, the
    // helper has already shown the message.
    auto source = _copy_source_from_selection();
    if (!source)
        return;
    const QString dir = ModalSeam::get_existing_directory(tab_widget, QStringLiteral("Select Folder to download"),
                                                          appstatus.last_used_folder);
    // A cancelled download leaves the clipboard as it was.
    if (dir.isEmpty())
        return;
    // An accepted download also becomes the clipboard content, so a later Paste uses the
    // downloaded item. The move happens after the cancel check, and the request is then filled
    // from the clipboard because `source` has been moved from.
    copy_source = std::move(source);
    auto request = std::make_shared<FileTransferDef>();
    request->source_conn_conf = copy_source->conn_conf;
    request->source_node = copy_source->node;
    request->source_path_list = copy_source->path_list;
    request->source_path_to_cut = copy_source->source_path_to_cut;
    // The target is the local disk, so a fresh local configuration is enough and no target node is
    // set.
    request->target_conn_conf = std::make_shared<LocalFileConnConf>();
    request->target_dir_path = dir;
    _emit_transfer(std::move(request));
}
