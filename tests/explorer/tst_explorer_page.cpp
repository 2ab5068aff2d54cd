// The Explore page inside a stand-in main window: which commands each connection kind offers, the
// Cloud Worker pop-up and commands over a scripted Cloud Worker manager, and the clipboard's
// transfer requests, those on a bucket carried out on a real worker and s3rver.
#include "explorer/browserconnbase.h"
#include "explorer/browserconnedit.h"
#include "explorer/browserconntree.h"
#include "explorer/browserpage.h"
#include "explorer/browserpanel.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "testmainwin.h"

#include "../testsupport/scripted_explorer.h"
#include "../testsupport/scripted_fleet.h"
#include "../testsupport/serverfixtures.h"

#include <QAction>
#include <QEventLoop>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTest>

#include <atomic>

namespace {

// A connection manager that shows nothing and records what the page hands it.
class FakeConnMgr : public Exp2ConnMgr
{
public:
    // Parameters come as connection, task, parent, node, whereas the maker registered in
    // initTestCase() receives the parent before the task. That maker has to swap the two when it
    // forwards them.
    FakeConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr task, QWidget *parent, std::shared_ptr<CloudNode> node)
        : Exp2ConnMgr(std::move(conn), std::move(task), parent, std::move(node))
    {
    }
    void create_conn_widget() override {}
    void refresh() override { calls << QStringLiteral("refresh"); }
    void on_new_folder() override { calls << QStringLiteral("new_folder"); }
    void on_nav_tree_item_delete_request() override { calls << QStringLiteral("delete"); }
    // The answer depends on the connection's own kind, so this one class can stand for all of
    // them: the Snowflake row of the action test expects Install Driver, the PostgreSQL row does
    // not.
    bool can_install_driver() const override { return zlv_conn_is_extension(conn_conf->conn_type); }
    void on_install_driver() override { calls << QStringLiteral("install_driver"); }
    QStringList calls;

protected:
    void _on_display() override {}
    void _un_register_events() override {}
};

// Carries a request out as the transfer page does, without asking: the outcome's message, empty
// when every file arrived.
QString carry_out_transfer(const std::shared_ptr<FileTransferDef> &def)
{
    // Failure can surface in two ways: an unsuccessful result from get_ready(), or a ZLVError
    // thrown by transfer(). Both become text, so a caller compares with QString() and a failing
    // comparison prints the reason.
    FileTransferManager mgr(def, {}, api_manager_glbl());
    const OPResult ready = mgr.get_ready();
    if (!ready.success)
        return ready.msg;
    try {
        mgr.transfer();
    } catch (const ZLVError &e) {
        return e.message();
    }
    return QString();
}

void write_bytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
}

// The marker keeps a file that never arrived apart from one that arrived empty. The copy test
// transfers empty.txt, whose expected content is an empty byte array, and an empty result for a
// missing file would pass there.
QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The order matters: the action test collects visible names by walking this list and compares the
// result with the row's list, and that comparison is sensitive to order. A new row must name its
// actions in this sequence.
const QStringList KIND_ACTIONS = {"copy", "paste", "upload", "download", "new_folder", "delete", "run_script",
                                  "install_driver", "edit_connection", "delete_connection"};

} // namespace

// Qt Test runs init() and cleanup() around each data row as well as around each plain test, so
// every case starts with a fresh page, store and scripted fleet. The tests then drive the page
// through its handlers and actions, and read the outcome from the modal script, the fleet's
// recorded calls or the list of captured transfer requests.
class TstExplorerPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void clipboard_path_cases_data();
    void clipboard_path_cases();
    void actions_follow_the_connection_on_display_data();
    void actions_follow_the_connection_on_display();
    void action_placement_and_kind_items();
    void worker_popup_follows_the_worker_data();
    void worker_popup_follows_the_worker();
    void worker_commands_look_the_worker_up_again();
    void paste_requests_data();
    void paste_requests();
    void upload_and_download_requests();
    void an_older_list_coming_back_late_is_dropped();
    void bucket_requests_transfer_whole_files();
    void empty_worker_home_takes_paste_and_upload();
    void copy_and_paste_within_worker_files_and_this_computer();

private:
    // Opens a connection of that kind in the local region and makes it the one on display.
    FakeConnMgr &show_conn(ZLVConn kind, bool editable = true, const QString &name = QStringLiteral("conn"));
    // The name must be one the page has registered and must have a toolbar button, since the
    // lookup's result is dereferenced without a check.
    QAction *toolbar(const QString &name) const { return _page->_find_action(name)->toolbar_action; }

    // Shared with FleetPageManager, which is given the same object in init(). Tests change its
    // nodes and its online flag here, and the page sees the change at its next lookup.
    std::shared_ptr<ScriptedFleet> _fleet;
    std::unique_ptr<ScriptedPanelFleet> _panel_fleet;
    std::unique_ptr<ScriptedCloud> _cloud;
    // Holds the connections of the local region. It is registered as that region's provider, so
    // what show_conn() adds here appears in the panel after a reload.
    std::shared_ptr<MemoryStore> _store;
    // The scripted cloud lists the local region alone. The two AWS regions are handed directly to
    // managers, nodes or tree elements by the tests that need them.
    std::shared_ptr<CloudRegion> _local, _aws1, _aws2;
    std::unique_ptr<Exp2Tab> _page;
    // Transfer requests in the order the page emitted them. Nothing carries them out on its own: a
    // test either inspects them or passes them to a transfer manager itself.
    QList<std::shared_ptr<FileTransferDef>> _requests;
};

void TstExplorerPage::initTestCase()
{
    // show_conn() casts the opened manager to FakeConnMgr, so a kind used in a test has to be in
    // this list. LOCAL_FILE is needed by all tests, because the page opens Local Files by itself.
    for (ZLVConn kind : {ZLVConn::LOCAL_FILE, ZLVConn::NODE_FILE, ZLVConn::S3, ZLVConn::POSTGRESQL, ZLVConn::SNOWFLAKE})
        Exp2ConnMgrFactory::register_maker(kind, [](DefinedConnectionPtr conn, QWidget *parent, Explore2TaskPtr task,
                                                    std::shared_ptr<CloudNode> node) -> std::unique_ptr<Exp2ConnMgr> {
            return Exp2ConnMgr::create<FakeConnMgr>(std::move(conn), std::move(task), parent, std::move(node));
        });
    // Connected once for the whole run, not per test. The handler appends to the same list
    // throughout, which is why init() has to clear it.
    appstatus_glbl().signal_registry->connect_to_on_file_transfer_request(
        [this](const std::shared_ptr<FileTransferDef> &request) { _requests << request; }, this);
}

void TstExplorerPage::init()
{
    // The scripted fleet, cloud, regions and store all have to be in place before the page opens
    // at the end of this method, because opening it already lists connections and shows Local
    // Files.
    _fleet = std::make_shared<ScriptedFleet>();
    FleetPageManager::set_instance(_fleet);
    _panel_fleet = std::make_unique<ScriptedPanelFleet>();
    _cloud = std::make_unique<ScriptedCloud>();
    _local = std::make_shared<LocalRegion>();
    _aws1 = std::make_shared<AWSRegion>("eu-west-1", "Europe (Ireland)");
    _aws2 = std::make_shared<AWSRegion>("us-east-1", "US East");
    _cloud->regions = {_local};
    _store = std::make_shared<MemoryStore>(_local);
    // Providers are looked up by the region's hash key, so the store replaces the provider of the
    // local region only. cleanup() resets the same key.
    DefinedConnectionProviderFactory::set_provider(_local->hash_key(), _store);
    _requests.clear();

    _page = Tab::create<Exp2Tab>(AppDef::TAB_ID_EXPLORE, QStringLiteral("Explore"));
    test_win().tab_holder->addTab(_page->tab_widget, QStringLiteral("Explore"));
    test_win().tab_holder->setCurrentWidget(_page->tab_widget);
    QVERIFY(_page->open());
}

void TstExplorerPage::cleanup()
{
    // The page may be null here if init() stopped before creating it.
    if (_page)
        _page->delete_page();
    _page.reset();
    // Listing runs on background threads that may still be inside the store. The provider and the
    // scripted objects are taken away only after those threads have ended; the other way round, a
    // late thread could meet a half dismantled setup.
    QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
    DefinedConnectionProviderFactory::set_provider(_local->hash_key(), nullptr);
    _cloud.reset();
    _panel_fleet.reset();
    FleetPageManager::set_instance(nullptr);
    _fleet.reset();
}

// Returns a reference to the manager the page now displays, so a test can set its selection,
// region or worker directly. Failures go through qFatal because QVERIFY expands to a plain return,
// which a function returning a reference cannot use.
FakeConnMgr &TstExplorerPage::show_conn(ZLVConn kind, bool editable, const QString &name)
{
    const auto conn = _store->add(name, false, kind);
    // Set before the reload, so that the panel reads the connection with its final flag.
    conn->editable = editable;
    _page->browserpanel_mgr->reload();
    // The reload delivers its list later, from a background thread. Opening the connection at once
    // could ask for an id the panel does not know yet, so this keeps the event loop running until
    // some group contains it, for at most ten seconds.
    const bool listed = QTest::qWaitFor([&] {
        const auto groups = _page->browserpanel_mgr->conn_group_list();
        return std::any_of(groups.begin(), groups.end(), [&](const auto &group) { return bool(group.find_conn(conn->uuid)); });
    }, 10000);
    if (!listed)
        qFatal("the connection was not listed");
    _page->browserpanel_mgr->open_conn(conn->uuid);
    // A null result means that a manager of another class was made; a different id means that the
    // earlier connection is still on display. Either would make the rest of the test act on the
    // wrong object.
    auto *mgr = dynamic_cast<FakeConnMgr *>(_page->current_conn_mgr());
    if (!mgr || mgr->uuid != conn->uuid)
        qFatal("the connection did not open");
    return *mgr;
}

void TstExplorerPage::clipboard_path_cases_data()
{
    QTest::addColumn<QString>("selected");
    // The path is the selection without its trailing slashes, and the cut is the parent folder,
    // later removed from the front of each source path. A dash in both columns stands for no
    // result at all, which keeps it distinct from the valid empty cut of a top-level key.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("cut");
    QTest::newRow("folder key") << "a/b/" << "a/b" << "a";
    QTest::newRow("doubled slashes all go") << "a/b//" << "a/b" << "a";
    QTest::newRow("top-level key") << "data.csv" << "data.csv" << "";
    QTest::newRow("worker file") << "/home/ubuntu/in/f.csv" << "/home/ubuntu/in/f.csv" << "/home/ubuntu/in";
    // The parent of a root entry stays "/" and does not shrink to an empty string, which would
    // make it look like a top-level bucket key.
    QTest::newRow("at the root") << "/x" << "/x" << "/";
    // Only trailing slashes are trimmed, so the doubled one inside the path survives. The cut,
    // however, loses both: "/data//f.csv" gives "/data", not "/data/".
    QTest::newRow("doubled separator inside") << "/data//f.csv" << "/data//f.csv" << "/data";
    QTest::newRow("nothing") << "" << "-" << "-";
    // Trimming leaves nothing of "///", and that counts as no selection instead of a path to the
    // root.
    QTest::newRow("slashes only") << "///" << "-" << "-";
}

void TstExplorerPage::clipboard_path_cases()
{
    QFETCH(QString, selected);
    QFETCH(QString, path);
    QFETCH(QString, cut);
    const auto result = clipboard_path(selected);
    // The dash is the table's marker for no result, so there is no path or cut left to compare.
    if (path == QLatin1String("-")) {
        QVERIFY(!result);
        return;
    }
    QVERIFY(result);
    QCOMPARE(result->path, path);
    QCOMPARE(result->cut, cut);
}

void TstExplorerPage::actions_follow_the_connection_on_display_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("editable");
    QTest::addColumn<QStringList>("shown");
    // Edit and delete of the connection itself depend on the editable flag, and the file commands
    // on the kind. This row is not editable, so it lists file commands alone.
    QTest::newRow("local files") << int(ZLVConn::LOCAL_FILE) << false
                                 << QStringList{"copy", "paste", "new_folder", "delete"};
    QTest::newRow("worker files") << int(ZLVConn::NODE_FILE) << false
                                  << QStringList{"copy", "paste", "upload", "download", "new_folder", "delete", "run_script"};
    // A bucket offers New Folder but no Delete, unlike the two file kinds, and Run Script belongs
    // to worker files only. Being editable, this row also gets the two connection commands.
    QTest::newRow("bucket") << int(ZLVConn::S3) << true
                            << QStringList{"copy", "paste", "upload", "download", "new_folder", "edit_connection",
                                           "delete_connection"};
    QTest::newRow("database") << int(ZLVConn::POSTGRESQL) << true << QStringList{"edit_connection", "delete_connection"};
    // With editable set to false the two connection commands disappear, leaving the driver command
    // as the only one that shows.
    QTest::newRow("database with a driver to install, read-only")
        << int(ZLVConn::SNOWFLAKE) << false << QStringList{"install_driver"};
}

void TstExplorerPage::actions_follow_the_connection_on_display()
{
    QFETCH(int, kind);
    QFETCH(bool, editable);
    QFETCH(QStringList, shown);
    // Local Files opened by itself; the actions fit it without a click.
    QTRY_VERIFY(_page->current_conn_mgr());
    // Establishes the starting state: Copy shows and Upload does not. The worker and bucket rows
    // therefore prove that Upload appears because of the switch, and the database rows that Copy
    // goes away.
    QVERIFY(toolbar("copy")->isVisible());
    QVERIFY(!toolbar("upload")->isVisible());

    // The panel switching connections is enough: no click and no focus change needed.
    show_conn(ZLVConn(kind), editable);
    // Collected in the order of KIND_ACTIONS, which the rows follow too.
    QStringList visible;
    for (const QString &name : KIND_ACTIONS)
        if (toolbar(name)->isVisible())
            visible << name;
    QCOMPARE(visible, shown);
    // The menu entry follows its toolbar button.
    QCOMPARE(_page->_find_action("copy")->popup_action->isVisible(), shown.contains("copy"));
}

void TstExplorerPage::action_placement_and_kind_items()
{
    // Skips the first menu bar entry and compares the next three, so the test fixes both which
    // menus the page adds and where they stand.
    QCOMPARE(test_win().menubar_entries().mid(1, 3),
             (QStringList{"main_menu_tab_0__explore2_menu", "main_menu_tab_0__upload_main",
                          "main_menu_tab_0__new_connection_main"}));
    // actions() returns hidden entries too, so all ten appear although Local Files, the connection
    // on display, does not offer Run Script or Download. Upload is absent because it has a menu of
    // its own.
    QStringList explore_menu;
    for (QAction *entry : _page->_find_action("explore2_menu")->main_menu->actions())
        explore_menu << entry->text();
    QCOMPARE(explore_menu, (QStringList{"Reload", "Copy", "Paste", "Download", "New Folder", "Delete", "Run Script",
                                        "Install Driver", "Edit Conn", "Delete Conn"}));

    // The drop-down and the menu are the same entries, each bound to its own kind.
    const QList<QAction *> drop_down = _page->new_conn_toolbar_tab_action->popup_menu->actions();
    const QList<QAction *> menu = _page->_find_action("new_connection_main")->main_menu->actions();
    // Compares pointers, so two sets of equal-looking entries would fail: both menus must hold the
    // very same QAction objects.
    QCOMPARE(drop_down, menu);
    QCOMPARE(drop_down.size(), Exp2Tab::new_connection_kinds().size());
    QCOMPARE(drop_down.at(1)->text(), QStringLiteral("PostgreSQL"));
    QCOMPARE(drop_down.at(1)->toolTip(), QStringLiteral("New PostgreSQL Connection"));

    // Offline: the manager asks to go online and no dialog opens.
    _fleet->online = false;
    {
        // The inner block ends this script before the online part creates its own, so the two
        // counts stay separate.
        ModalScript script;
        drop_down.at(1)->trigger();
        QCOMPARE(script.count(), 0);
    }
    // Online: the dialog of exactly that kind.
    _fleet->online = true;
    QStringList dialogs;
    ModalScript script;
    // The relational databases share one dialog class, so its kind is needed to tell them apart,
    // while S3 has its own class. Cancelling each dialog keeps the test from creating a
    // connection.
    const auto note_dialog = [&](const ModalSeam::Request &request) {
        if (auto *database = qobject_cast<Exp2RelationalConnDialog *>(request.dialog))
            dialogs << zlv_conn_name(database->kind);
        else if (qobject_cast<Exp2S3ConnDialog *>(request.dialog))
            dialogs << QStringLiteral("S3");
        return ModalSeam::Answer::cancelled();
    };
    // One answer is queued for each of the two triggers below. Entry 1 is triggered before entry
    // 0, which gives the expected order POSTGRESQL, S3.
    script.answer(note_dialog).answer(note_dialog);
    drop_down.at(1)->trigger();
    drop_down.at(0)->trigger();
    QCOMPARE(dialogs, (QStringList{"POSTGRESQL", "S3"}));

    // Exactly one separator in the Cloud Worker pop-up, after Worker Log.
    QStringList worker_popup;
    // Separators are written as a bar so that their number and position are compared as well. The
    // five service entries before it are also what worker_popup_follows_the_worker() counts on
    // when it splits the list at index 5.
    for (QAction *entry : _page->_find_action("worker_conn_popup")->popup_menu->actions())
        worker_popup << (entry->isSeparator() ? QStringLiteral("|") : entry->text());
    QCOMPARE(worker_popup, (QStringList{"Terminal", "Notebook", "MLflow", "Airflow", "Worker Log", "|", "Stop", "Resume",
                                        "Reboot", "Reset", "Terminate"}));
}

void TstExplorerPage::worker_popup_follows_the_worker_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("k8s");
    QTest::addColumn<QStringList>("lifecycle");
    QTest::newRow("running and ready") << "running" << true << false << QStringList{"Stop", "Reboot", "Reset", "Terminate"};
    // Differs from the row above in readiness only, and expects the same lifecycle entries:
    // readiness governs the services, while the state governs which lifecycle commands show.
    QTest::newRow("running, not ready yet") << "running" << false << false
                                            << QStringList{"Stop", "Reboot", "Reset", "Terminate"};
    QTest::newRow("stopped") << "stopped" << false << false << QStringList{"Resume", "Terminate"};
    // A Kubernetes worker in the same running state loses Stop and keeps the other three.
    QTest::newRow("Kubernetes worker") << "running" << true << true << QStringList{"Reboot", "Reset", "Terminate"};
}

void TstExplorerPage::worker_popup_follows_the_worker()
{
    QFETCH(QString, state);
    QFETCH(bool, ready);
    QFETCH(bool, k8s);
    QFETCH(QStringList, lifecycle);
    // The region's type is what marks the worker as a Kubernetes one. The node is then filed under
    // that same region's key, because the page finds it by region and instance id.
    const auto region = k8s ? std::make_shared<CloudRegion>(CloudRegion::K8S, "svc", "Service") : _aws1;
    auto node = std::make_shared<CloudNode>();
    node->region = region;
    node->instance_id = "i-1";
    node->state = state;
    node->ready = ready;
    _fleet->nodes[region->hash_key()] = {node};

    auto element = std::make_shared<ExploreConnTreeElement>("files", region, ExploreConnTreeElement::Type::WORKER_CONNECTION,
                                                            QStringLiteral("c-1"), QStringLiteral("i-1"));
    // Raises the tree's own event, so no real tree item or mouse position is needed. The element
    // names its worker, i-1, and the connection id c-1 need not exist in the store.
    _page->browserpanel->conn_tree_widget->events->on_conn_tree_item_right_clicked(element);
    QMenu *popup = _page->_find_action("worker_conn_popup")->popup_menu;
    QTRY_VERIFY(popup->isVisible());
    QStringList shown;
    for (QAction *entry : popup->actions()) {
        if (entry->isSeparator())
            continue;
        // Entries 0 to 4 are the services and entry 5 is the separator skipped above. Services
        // stay visible and are merely disabled when the worker is not ready, whereas lifecycle
        // commands that do not apply are hidden; hence the two different checks.
        const bool service = popup->actions().indexOf(entry) < 5;
        if (service) {
            QVERIFY(entry->isVisible());
            QCOMPARE(entry->isEnabled(), ready);
        } else if (entry->isVisible()) {
            shown << entry->text();
        }
    }
    QCOMPARE(shown, lifecycle);
    // Closes the pop-up so that it is not still open when the next row starts.
    popup->hide();
}

void TstExplorerPage::worker_commands_look_the_worker_up_again()
{
    auto node = std::make_shared<CloudNode>();
    node->region = _aws1;
    node->instance_id = "i-1";
    node->state = "running";
    node->ready = true;
    _fleet->nodes[_aws1->hash_key()] = {node};
    auto element = std::make_shared<ExploreConnTreeElement>("files", _aws1, ExploreConnTreeElement::Type::WORKER_CONNECTION,
                                                            QStringLiteral("c-1"), QStringLiteral("i-1"));
    // The right click makes this worker the target of the pop-up's commands. The pop-up is then
    // hidden and the actions are triggered directly, so the page has to remember the target beyond
    // the pop-up's life.
    _page->browserpanel->conn_tree_widget->events->on_conn_tree_item_right_clicked(element);
    _page->_find_action("worker_conn_popup")->popup_menu->hide();
    _page->_find_action("stop")->popup_action->trigger();
    _page->_find_action("notebook")->popup_action->trigger();
    QCOMPARE(_fleet->calls, (QStringList{"stop i-1", "notebook i-1"}));

    // No longer ready: services refuse, the terminal still goes to the manager.
    node->ready = false;
    {
        ModalScript script;
        _page->_find_action("notebook")->popup_action->trigger();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("Please select a Cloud Worker which is ready to use Jupyter Notebook"));
    }
    _page->_find_action("ssh")->popup_action->trigger();
    QCOMPARE(_fleet->calls.last(), QStringLiteral("ssh i-1"));

    // Gone from the lists: each command says so and calls nothing.
    _fleet->nodes.clear();
    _fleet->calls.clear();
    ModalScript script;
    _page->_find_action("stop")->popup_action->trigger();
    QCOMPARE(script.last().text, QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to stop."));
    QVERIFY(_fleet->calls.isEmpty());
    // A right click on a worker connection whose worker is unknown says so.
    _page->browserpanel->conn_tree_widget->events->on_conn_tree_item_right_clicked(element);
    // One message came from Stop and one from this right click. The pop-up must stay closed, since
    // there is no worker for its entries to act on.
    QCOMPARE(script.count(), 2);
    QVERIFY(script.last().text.contains("not known"));
    QVERIFY(!_page->_find_action("worker_conn_popup")->popup_menu->isVisible());

    // A connection to whichever worker its page picks acts on the worker picked there.
    _fleet->nodes[_local->hash_key()] = {node};
    node->region = _local;
    FakeConnMgr &files = show_conn(ZLVConn::NODE_FILE);
    // The empty instance id says that the connection is not bound to a worker. The page then has
    // to go by the connection id to the open manager and take the worker from there.
    auto any_worker = std::make_shared<ExploreConnTreeElement>("files", _local, ExploreConnTreeElement::Type::WORKER_CONNECTION,
                                                               files.uuid, QString());
    // The manager has no worker yet, so the click yields a message; once files.node is set below,
    // the same element opens the pop-up.
    _page->browserpanel->conn_tree_widget->events->on_conn_tree_item_right_clicked(any_worker);
    QCOMPARE(script.count(), 3);
    QVERIFY(script.last().text.contains("open this connection first"));
    files.node = node;
    _page->browserpanel->conn_tree_widget->events->on_conn_tree_item_right_clicked(any_worker);
    QTRY_VERIFY(_page->_find_action("worker_conn_popup")->popup_menu->isVisible());
    _page->_find_action("worker_conn_popup")->popup_menu->hide();
    _page->_find_action("reboot")->popup_action->trigger();
    // The calls were cleared before the worker disappeared, so this also shows that none of the
    // refused steps reached the fleet.
    QCOMPARE(_fleet->calls, QStringList{"reboot i-1"});
}

void TstExplorerPage::paste_requests_data()
{
    QTest::addColumn<int>("target_kind");
    QTest::addColumn<QString>("source_region");
    QTest::addColumn<QString>("target_region");
    QTest::addColumn<QString>("copied");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("selected_is_folder");
    QTest::addColumn<QString>("outcome"); // the target folder of the request, or the message

    // paste_requests() takes any outcome containing a space for a message and any other for a
    // folder, so a target folder in this table must not contain one.
    const int s3 = int(ZLVConn::S3), files = int(ZLVConn::NODE_FILE);
    QTest::newRow("into a folder") << files << "local" << "aws1" << "/home/u/in/a.csv" << "/home/ubuntu/up" << true
                                   << "/home/ubuntu/up";
    // With a file selected, the request goes to the folder holding it: "/home/ubuntu/up/x.csv"
    // gives "/home/ubuntu/up".
    QTest::newRow("a selected file gives its folder") << files << "aws1" << "aws1" << "k/a.csv" << "/home/ubuntu/up/x.csv"
                                                      << false << "/home/ubuntu/up";
    // Differing regions are accepted when one side is the local one, as here and in the first row.
    // The next row has two different cloud regions and is refused.
    QTest::newRow("from another region to this computer")
        << int(ZLVConn::LOCAL_FILE) << "aws2" << "local" << "k/a.csv" << "/tmp" << true << "/tmp";
    QTest::newRow("between two cloud regions")
        << s3 << "aws1" << "aws2" << "k/a.csv" << "b/" << true
        << "Transfer file source and destination regions must be same. \nSource : eu-west-1\nDestination: us-east-1";
    QTest::newRow("nothing selected") << s3 << "local" << "local" << "k/a.csv" << "" << true
                                      << "Please select a directory to paste";
    QTest::newRow("a database") << int(ZLVConn::POSTGRESQL) << "local" << "local" << "k/a.csv" << "" << true
                                << "Pasting to target type : POSTGRESQL is not supported yet";
    // The copied path ends in a slash and the selected one does not, so the comparison must work
    // on trimmed paths to recognise the same folder.
    QTest::newRow("a folder into itself") << s3 << "same" << "same" << "data/in/" << "data/in" << true
                                          << "A folder cannot be pasted into itself or into one of its sub-folders";
    QTest::newRow("a folder into its sub-folder") << s3 << "same" << "same" << "data/in" << "data/in/deep" << true
                                                  << "A folder cannot be pasted into itself or into one of its sub-folders";
    // "data/input" starts with the text "data/in" without lying inside it. A bare prefix
    // comparison would refuse this paste; the check has to stop at a path separator.
    QTest::newRow("a folder beside itself") << s3 << "same" << "same" << "data/in" << "data/input" << true
                                            << "data/input";
}

void TstExplorerPage::paste_requests()
{
    QFETCH(int, target_kind);
    QFETCH(QString, source_region);
    QFETCH(QString, target_region);
    QFETCH(QString, copied);
    QFETCH(QString, selected);
    QFETCH(bool, selected_is_folder);
    QFETCH(QString, outcome);
    // "local" and "same" give the same region. The difference is that "same" also pastes into the
    // connection copied from, which the folder-into-itself rows need.
    const QHash<QString, std::shared_ptr<CloudRegion>> regions = {
        {"local", _local}, {"aws1", _aws1}, {"aws2", _aws2}, {"same", _local}};

    ModalScript script;
    _page->_on_paste();
    QCOMPARE(script.last().text, QStringLiteral("Please copy an item first before pasting"));

    // Copy from one connection ...
    FakeConnMgr &source = show_conn(target_kind == int(ZLVConn::POSTGRESQL) ? ZLVConn::S3 : ZLVConn(target_kind), true,
                                    QStringLiteral("source"));
    source.region = regions.value(source_region);
    source.selected_path = copied;
    _page->_on_copy();
    QVERIFY(_page->copy_source);
    const auto copied_conf = _page->copy_source->conn_conf;
    // The clipboard must hold its own copy of the connection settings, not the manager's object.
    // The request is later required to carry exactly this copy, compared by pointer.
    QVERIFY(copied_conf && copied_conf != source.conn_conf);

    // ... and paste into the same one or another.
    FakeConnMgr *target = &source;
    if (source_region != QLatin1String("same"))
        target = &show_conn(ZLVConn(target_kind), true, QStringLiteral("target"));
    target->region = regions.value(target_region);
    target->selected_path = selected;
    target->selected_path_is_folder = selected_is_folder;
    // The empty-clipboard message has already been counted, so what the paste adds is measured
    // from here.
    const int boxes = script.count();
    _page->_on_paste();
    if (outcome.contains(QLatin1Char(' '))) {
        QCOMPARE(script.count(), boxes + 1);
        // Errors that are not the user's come with the notifier's heading.
        QVERIFY2(script.last().text.endsWith(outcome), qPrintable(script.last().text));
        QVERIFY(_requests.isEmpty());
        return;
    }
    QCOMPARE(script.count(), boxes);
    QCOMPARE(_requests.size(), 1);
    const auto &request = *_requests.first();
    QCOMPARE(request.target_dir_path, outcome);
    // Path and cut work as a pair. Copying "k/a.csv" gives the cut "k", so the file lands as a.csv
    // directly in the target; copying the folder "data/in" gives "data", which keeps the name "in"
    // below the target.
    QCOMPARE(request.source_path_list, QStringList{clipboard_path(copied)->path});
    QCOMPARE(request.source_path_to_cut, clipboard_path(copied)->cut);
    QCOMPARE(request.source_conn_conf, copied_conf);
    QCOMPARE(request.target_conn_conf->conn_type, ZLVConn(target_kind));
    QVERIFY(!request.skip_unmodified_files);
    // The clipboard stays: the same item pastes again.
    _page->_on_paste();
    QCOMPARE(_requests.size(), 2);
}

void TstExplorerPage::upload_and_download_requests()
{
    ModalScript script;
    // Nothing selected in a bucket: told before any dialog opens.
    show_conn(ZLVConn::S3, true, QStringLiteral("bucket"));
    // The single counted item is the message itself, so no file dialog opened before it.
    _page->_on_upload();
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, QStringLiteral("Please select a directory to upload"));

    // The paths from here on need not exist, because the requests are inspected and not carried
    // out.
    FakeConnMgr &mgr = show_conn(ZLVConn::NODE_FILE);

    mgr.selected_path = QStringLiteral("/home/ubuntu/up");
    mgr.selected_path_is_folder = true;
    script.answer(ModalSeam::Answer::cancelled());
    // The argument true asks for a folder instead of files, which shows in the kind of dialog
    // recorded. Cancelling it must leave no request behind.
    _page->_on_upload(true);
    QCOMPARE(script.last().kind, ModalSeam::Kind::ExistingDirectory);
    QVERIFY(_requests.isEmpty());

    script.answer(ModalSeam::Answer::files({"/data/in/a.csv", "/data/in/b.csv"}));
    _page->_on_upload();
    QCOMPARE(_requests.size(), 1);
    QCOMPARE(_requests.last()->source_path_list, (QStringList{"/data/in/a.csv", "/data/in/b.csv"}));
    // Both chosen files share this parent, so they arrive side by side in the target without a
    // folder "in" around them.
    QCOMPARE(_requests.last()->source_path_to_cut, QStringLiteral("/data/in"));
    QCOMPARE(_requests.last()->source_conn_conf->conn_type, ZLVConn::LOCAL_FILE);
    QCOMPARE(_requests.last()->target_dir_path, QStringLiteral("/home/ubuntu/up"));

    script.answer(ModalSeam::Answer::files({"/data/in"}));
    _page->_on_upload(true);
    QCOMPARE(_requests.last()->source_path_list, QStringList{"/data/in"});
    // Here the folder itself was chosen, so the cut is one level higher than for the files above
    // and the name "in" is kept at the target.
    QCOMPARE(_requests.last()->source_path_to_cut, QStringLiteral("/data"));

    // A cancelled download leaves the clipboard as it was.
    mgr.selected_path = QStringLiteral("/home/ubuntu/up/old.csv");
    _page->_on_copy();
    // The selection now differs from the copied item, so the check below can tell whether the
    // cancelled download replaced the clipboard.
    mgr.selected_path = QStringLiteral("/home/ubuntu/up/new.csv");
    script.answer(ModalSeam::Answer::cancelled());
    _page->_on_download();
    QCOMPARE(_page->copy_source->path_list, QStringList{"/home/ubuntu/up/old.csv"});
    QCOMPARE(_requests.size(), 2);

    script.answer(ModalSeam::Answer::files({"/tmp/down"}));
    _page->_on_download();
    // A download that goes ahead does put its item on the clipboard, replacing the earlier one.
    // The bucket test relies on this when it pastes straight after a download.
    QCOMPARE(_page->copy_source->path_list, QStringList{"/home/ubuntu/up/new.csv"});
    QCOMPARE(_requests.size(), 3);
    QCOMPARE(_requests.last()->target_conn_conf->conn_type, ZLVConn::LOCAL_FILE);
    QCOMPARE(_requests.last()->target_dir_path, QStringLiteral("/tmp/down"));
    QCOMPARE(_requests.last()->source_path_to_cut, QStringLiteral("/home/ubuntu/up"));

    // Not from this computer's files.
    show_conn(ZLVConn::LOCAL_FILE, false, QStringLiteral("local"));
    const int boxes = script.count();
    _page->_on_download();
    QCOMPARE(script.count(), boxes + 1);
    QVERIFY(script.last().text.endsWith(QStringLiteral("Download from Explore type: LOCAL_FILE is not supported yet")));
    // The refused download also leaves the clipboard alone.
    QCOMPARE(_page->copy_source->path_list, QStringList{"/home/ubuntu/up/new.csv"});
}

// The page's Download, Copy then Paste, and Upload on a bucket (s3rver, through a real worker):
// each request the page emits, carried out by the transfer manager, moves the bytes whole.
void TstExplorerPage::bucket_requests_transfer_whole_files()
{
    fixtures::S3Server s3;
    if (!s3.skip_reason.isEmpty())
        QSKIP(qPrintable(s3.skip_reason));
    fixtures::WorkerSession session;
    QTemporaryDir local;
    // The heading is 11 bytes and each of the 400000 rows is 10, so the file has 4000011 bytes.
    const QByteArray movies = QByteArray("title,year\n").repeated(1) + QByteArray("Vega,2001\n").repeated(400000);
    // Talks to the server directly, bypassing the page and the transfer manager, so the bucket's
    // content is checked independently of the code under test. Any status other than 200 gives the
    // marker, which can never equal the expected bytes.
    const auto http = [&](const QByteArray &verb, const QString &key, const QByteArray &bytes = {}) {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(s3.endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, verb, bytes));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The reply arrives asynchronously; this local loop holds the helper until it has
        // finished, so callers can use the result at once.
        loop.exec();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? reply->readAll()
                                                                                           : QByteArray("<missing>");
    };
    http("PUT", QStringLiteral("vega/movies with space.csv"), movies);
    const auto carry_out = [&](const std::shared_ptr<FileTransferDef> &def) {
        FileTransferManager mgr(def, {}, api_manager_glbl());
        const OPResult ready = mgr.get_ready();
        if (!ready.success)
            return ready.msg;
        try {
            mgr.transfer();
        } catch (const ZLVError &e) {
            return e.message();
        }
        return QString();
    };
    // Opens a fake bucket connection as usual, then replaces its settings with those of the
    // running server and gives it the session's worker, so that its requests can really be carried
    // out. The return type is spelled out because a lambda would otherwise deduce a value and try
    // to copy the manager.
    const auto bucket_conn = [&](const QString &name) -> FakeConnMgr & {
        FakeConnMgr &conn = show_conn(ZLVConn::S3, true, name);
        conn.conn_conf = s3.conn_conf();
        conn.node = session.worker.node;
        conn.region = _local;
        return conn;
    };
    ModalScript script;

    // Download of the key to this computer.
    bucket_conn(QStringLiteral("bucket")).selected_path = QStringLiteral("vega/movies with space.csv");
    // The folder "down" does not exist yet, so the transfer has to create it.
    script.answer(ModalSeam::Answer::files({local.filePath(QStringLiteral("down"))}));
    _page->_on_download();
    QCOMPARE(_requests.size(), 1);
    QCOMPARE(carry_out(_requests.last()), QString());
    // The key's parent "vega" was cut, so the file lies directly in the chosen folder. The space
    // in the name has to survive the whole way.
    QFile downloaded(local.filePath(QStringLiteral("down/movies with space.csv")));
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    QVERIFY(downloaded.readAll() == movies);

    // The key is still on the clipboard: Paste into the worker's files.
    FakeConnMgr &files = show_conn(ZLVConn::NODE_FILE, true, QStringLiteral("files"));
    files.node = session.worker.node;
    files.region = _local;
    files.selected_path = QStringLiteral("/home/ubuntu/in");
    _page->_on_paste();
    QCOMPARE(_requests.size(), 2);
    QCOMPARE(carry_out(_requests.last()), QString());
    // The worker's path is translated to the place on this computer where the session keeps it, so
    // the file can be read without the worker.
    QFile pasted(session.worker.local_path(QStringLiteral("/home/ubuntu/in/movies with space.csv")));
    QVERIFY(pasted.open(QIODevice::ReadOnly));
    QVERIFY(pasted.readAll() == movies);

    // Copy of the worker's file, Paste into a folder of the bucket.
    files.selected_path = QStringLiteral("/home/ubuntu/in/movies with space.csv");
    _page->_on_copy();
    bucket_conn(QStringLiteral("bucket 2")).selected_path = QStringLiteral("pasted/");
    _page->_on_paste();
    QCOMPARE(_requests.size(), 3);
    QCOMPARE(carry_out(_requests.last()), QString());
    QVERIFY(http("GET", QStringLiteral("pasted/movies with space.csv")) == movies);

    // Upload of a file of this computer into the bucket.
    bucket_conn(QStringLiteral("bucket 3")).selected_path = QStringLiteral("up/");
    // Uses the file written by the first step, so this part depends on the download above having
    // worked.
    script.answer(ModalSeam::Answer::files({downloaded.fileName()}));
    _page->_on_upload();
    QCOMPARE(_requests.size(), 4);
    QCOMPARE(carry_out(_requests.last()), QString());
    QVERIFY(http("GET", QStringLiteral("up/movies with space.csv")) == movies);
    // The two file dialogs, and no error.
    QCOMPARE(script.count(), 2);
}

// A fresh worker's home lists nothing to select: Paste and Upload with nothing selected in its
// files place the items in the home.
void TstExplorerPage::empty_worker_home_takes_paste_and_upload()
{
    fixtures::WorkerSession session;
    // The home must exist but be empty, like that of a worker nobody has used yet.
    QDir().mkpath(session.worker.home());
    QTemporaryDir local;
    const QString folder = local.filePath(QStringLiteral("in"));
    write_bytes(folder + QStringLiteral("/a.csv"), "x,y\n1,2\n");
    write_bytes(folder + QStringLiteral("/deep/b.txt"), "deep");
    const QString single = local.filePath(QStringLiteral("single.csv"));
    write_bytes(single, "k\n7\n");
    ModalScript script;

    FakeConnMgr &here = show_conn(ZLVConn::LOCAL_FILE, true, QStringLiteral("local"));
    here.selected_path = folder;
    here.selected_path_is_folder = true;
    _page->_on_copy();

    FakeConnMgr &files = show_conn(ZLVConn::NODE_FILE, true, QStringLiteral("files"));
    files.node = session.worker.node;
    files.region = _local;
    // Confirms the premise: without it, a manager that opened with some selection would make the
    // test pass for another reason. In a bucket the same situation is refused with a message.
    QVERIFY(!files.selected_path || files.selected_path->isEmpty());
    _page->_on_paste();
    script.answer(ModalSeam::Answer::files({single}));
    _page->_on_upload();
    // The upload's file dialog is the only modal; the paste neither asked nor complained.
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().kind, ModalSeam::Kind::OpenFileNames);
    QCOMPARE(_requests.size(), 2);
    for (const auto &request : std::as_const(_requests)) {
        QCOMPARE(request->target_dir_path, QStringLiteral("/home/ubuntu/"));
        QCOMPARE(carry_out_transfer(request), QString());
    }
    // The copied folder keeps its name and its nested content, while the uploaded single file
    // lands directly in the home.
    QCOMPARE(read_bytes(session.worker.home() + QStringLiteral("/in/a.csv")), QByteArray("x,y\n1,2\n"));
    QCOMPARE(read_bytes(session.worker.home() + QStringLiteral("/in/deep/b.txt")), QByteArray("deep"));
    QCOMPARE(read_bytes(session.worker.home() + QStringLiteral("/single.csv")), QByteArray("k\n7\n"));
}

// Copy then Paste between two folders of one worker's files, and of this computer: the bytes
// arrive whole at the target and the source stays as it was.
void TstExplorerPage::copy_and_paste_within_worker_files_and_this_computer()
{
    fixtures::WorkerSession session;
    QTemporaryDir local;
    // Larger than a transfer's chunk, and not the same byte over and over.
    QByteArray big;
    for (int i = 0; big.size() < (3 << 20) + 7; ++i)
        big += QByteArray::number(i * 7919) + ',';
    // Covers three cases in one folder: a large file, a file in a sub-folder and an empty file,
    // which must be created at the target although there are no bytes to send.
    const QMap<QString, QByteArray> content = {{QStringLiteral("big.csv"), big},
                                               {QStringLiteral("deep/notes.txt"), "notes"},
                                               {QStringLiteral("empty.txt"), QByteArray()}};
    // Lays out the same tree twice, in the worker's home and on this computer, so both roads below
    // can be checked against one map.
    for (auto it = content.cbegin(); it != content.cend(); ++it) {
        write_bytes(session.worker.home() + QStringLiteral("/src/data/") + it.key(), it.value());
        write_bytes(local.filePath(QStringLiteral("src/data/")) + it.key(), it.value());
    }
    ModalScript script;
    // Source and target are paths as the connection sees them. For the worker these differ from
    // the place on this computer where the result can be read, hence the separate target folder.
    struct Road
    {
        FakeConnMgr *mgr;
        QString source;
        QString target;
        QString target_folder; // where the folder arrives, on this computer
    };
    FakeConnMgr &files = show_conn(ZLVConn::NODE_FILE, true, QStringLiteral("files"));
    files.node = session.worker.node;
    files.region = _local;
    // Opening this connection must leave the worker's manager alive, since the loop below uses
    // both references.
    FakeConnMgr &here = show_conn(ZLVConn::LOCAL_FILE, true, QStringLiteral("local"));
    const QList<Road> roads = {
        {&files, QStringLiteral("/home/ubuntu/src/data"), QStringLiteral("/home/ubuntu/dst"),
         session.worker.home() + QStringLiteral("/dst/data/")},
        {&here, local.filePath(QStringLiteral("src/data")), local.filePath(QStringLiteral("dst")),
         local.filePath(QStringLiteral("dst/data/"))},
    };
    for (const Road &road : roads) {
        // Returns to a connection that is already open. The next check makes sure that the page
        // brings back the same manager, because the selection is set on that object.
        _page->browserpanel_mgr->open_conn(road.mgr->uuid);
        QCOMPARE(_page->current_conn_mgr(), road.mgr);
        road.mgr->selected_path = road.source;
        road.mgr->selected_path_is_folder = true;
        _page->_on_copy();
        // The target is chosen on the manager that was copied from. The clipboard has to keep the
        // earlier path, or the folder would be pasted into itself and refused.
        road.mgr->selected_path = road.target;
        _page->_on_paste();
        QCOMPARE(_requests.size(), 1);
        // Taking the request out empties the list, so the next road again expects exactly one.
        QCOMPARE(carry_out_transfer(_requests.takeFirst()), QString());
        for (auto it = content.cbegin(); it != content.cend(); ++it)
            QVERIFY2(read_bytes(road.target_folder + it.key()) == it.value(), qPrintable(road.target_folder + it.key()));
    }
    for (auto it = content.cbegin(); it != content.cend(); ++it)
        QVERIFY(read_bytes(session.worker.home() + QStringLiteral("/src/data/") + it.key()) == it.value());
    QCOMPARE(script.count(), 0);
}

// The test object lives through the whole run, which the request handler registered in
// initTestCase() needs. The return value is that of qExec, zero when nothing failed.
int run_tst_explorer_page(int argc, char **argv)
{
    TstExplorerPage test;
    return QTest::qExec(&test, argc, argv);
}

// A region's list asked for earlier that comes back after a newer one does not replace it: the
// connection added in between stays listed.
void TstExplorerPage::an_older_list_coming_back_late_is_dropped()
{
    struct SlowFirst : MemoryStore
    {
        using MemoryStore::MemoryStore;
        // Starts without permits, so the first caller blocks until the test releases one.
        QSemaphore first_goes;
        // Atomic because the listing threads raise it while the test's thread reads it.
        std::atomic_int calls{0};
        QList<DefinedConnectionPtr> get_conn_list() override
        {
            // The answer is the list as it was when asked.
            const QList<DefinedConnectionPtr> listed = conns;
            // Only the first call waits; later ones return at once and so overtake it. The list
            // was copied before the counter goes up, so when the test sees a count of 1 the older
            // list is already fixed and cannot contain the connection added afterwards.
            if (calls++ == 0)
                first_goes.acquire();
            return listed;
        }
    };
    // Lets the loading started by init() finish first, so that the late answer studied here is the
    // only one still outstanding.
    QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
    auto store = std::make_shared<SlowFirst>(_local);
    // Starts from the same connections, so the new provider differs in timing alone.
    store->conns = _store->conns;
    DefinedConnectionProviderFactory::set_provider(_local->hash_key(), store);
    const auto is_listed = [&](const QString &uuid) {
        const auto groups = _page->browserpanel_mgr->conn_group_list();
        return std::any_of(groups.begin(), groups.end(), [&](const auto &group) { return bool(group.find_conn(uuid)); });
    };

    _page->browserpanel_mgr->reload();
    // The connection may be added only once the first request has taken its list. Added earlier,
    // it would be in both lists, and the test would pass even if the older one won.
    QTRY_COMPARE_WITH_TIMEOUT(store->calls.load(), 1, 10000);
    const auto added = store->add(QStringLiteral("added meanwhile"));
    _page->browserpanel_mgr->reload();
    // The second request has to complete while the first is still held back, which sets up the
    // order the test needs: newer answer first, older one second.
    QTRY_VERIFY_WITH_TIMEOUT(is_listed(added->uuid), 10000);
    store->first_goes.release();
    // The released thread has to end before the final check, which would otherwise run before the
    // older answer had come back and prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
    QVERIFY(is_listed(added->uuid));
}

#include "tst_explorer_page.moc"
