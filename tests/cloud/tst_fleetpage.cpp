// The Cloud page over a scripted Cloud Worker manager: region selector, worker list refresh,
// column rules and every worker command.
#include "cloud/fleetpage.h"

#include "foundation/appsettings.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "common/commonwidgets_thread.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "testmainwin.h"

#include "../testsupport/logcapture.h"
#include "../testsupport/scripted_fleet.h"
#include "../testsupport/url_catcher.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QTreeView>
#include <QUrl>

// Builds a worker record the way the manager would hand it out. The state text and the ready flag
// are set separately, so a test can combine them freely. Only the free memory share varies between
// records; the other figures are fixed so that expected cell texts can be worked out by hand. An
// empty name becomes "worker " plus the id, for example "worker i-1".
static CloudNodePtr make_node(const CloudRegionPtr &region, const QString &id, const QString &state, bool ready,
                              const QString &name = {}, double free_mem_pct = 50)
{
    auto node = std::make_shared<CloudNode>();
    node->region = region;
    node->instance_id = id;
    node->name = name.isEmpty() ? "worker " + id : name;
    node->state = state;
    node->ready = ready;
    auto type = std::make_shared<CloudInstanceTypeDef>();
    type->instance_type = "t3.large";
    type->cpu_cores = 2;
    type->memory_gb = 8;
    node->instance_type_def = type;
    NodeSystemStat stat;
    // The LL suffix matters: 8 << 30 does not fit a 32-bit int. The value is 8 GB, so the default
    // share of 50 percent leaves 4 GB free.
    stat.memory_bytes = 8LL << 30;
    stat.disk_bytes = 100LL << 30;
    stat.disk_free_percentage = 40;
    // The disk figures agree with each other: 80 of 200 GB free is the 40 percent set above.
    // disk_bytes is deliberately a different number from disk_total_bytes, and disk_columns()
    // expects 200 GB, which tells the two fields apart.
    stat.disk_total_bytes = 200LL << 30;
    stat.disk_free_bytes = 80LL << 30;
    stat.free_mem_percentage = free_mem_pct;
    stat.process_count = 1;
    node->set_system_stat(stat);
    return node;
}

// Drives a real CloudTab in the test window while every manager call goes to a ScriptedFleet.
// Tests change the scripted regions and nodes, act on the page, then check the widgets, the
// recorded call list and the dialogs caught by ModalScript. Qt Test runs init() and cleanup()
// around each test function and around each row of a data-driven one, so no page or script carries
// over.
class TstFleetPage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void remembered_region_is_selected_at_open();
    void unknown_remembered_region_leaves_the_prompt();
    void region_pick_is_remembered_and_reloads();
    void same_region_keys_do_not_rebuild_the_combo();
    void service_login_entry_data();
    void service_login_entry();
    void regions_that_fail_to_load_are_reported();
    void disk_columns_data();
    void disk_columns();
    void list_is_kept_while_its_content_is_unchanged();
    void column_widths_get_their_padding();
    void selected_worker_is_looked_up_afresh();
    void refresh_waits_for_the_lock();

    void actions_follow_the_region_kind_data();
    void actions_follow_the_region_kind();
    void menus_and_hidden_window_actions();
    void launch_needs_a_region();
    void commands_without_a_fitting_worker_data();
    void commands_without_a_fitting_worker();
    void commands_reach_the_manager();
    void node_log_rules();
    void replicate_a_stopped_worker_offers_the_guide();
    void replicate_picks_the_target_by_its_id();
    void replicate_without_another_ready_worker();
    void page_factory_makes_the_page();
    void figures_of_ready_workers_are_read();

private:
    CloudTab &open_page();
    void select_row(int row);
    void pick_region(const CloudRegionPtr &region);

    // The same object that is installed as the FleetPageManager instance. Tests keep this pointer
    // to edit its answers and read its calls while the page is using it.
    std::shared_ptr<ScriptedFleet> _fleet;
    // Stays null in a test that never calls open_page(), which is why cleanup() checks it first.
    std::unique_ptr<CloudTab> _page;
    CloudRegionPtr _aws, _local, _k8s;
};

// Installs the scripted manager before any page exists, so that a page opened later in the test
// finds it from its first call.
void TstFleetPage::init()
{
    _fleet = std::make_shared<ScriptedFleet>();
    FleetPageManager::set_instance(_fleet);
    _aws = std::make_shared<AWSRegion>("eu-west-1", "Europe (Ireland)");
    _local = std::make_shared<LocalContainerRegion>();
    _k8s = std::make_shared<CloudRegion>(CloudRegion::K8S, "svc", "Service");
    // This order is also the order in the combo: index 0 is the prompt, then AWS at 1, the local
    // container at 2 and the service region at 3.
    _fleet->regions = {_aws, _local, _k8s};
    // Workers are filed under the region's hash key, the same string the combo stores as item
    // data. In the AWS region, row 0 (i-1) is ready and row 1 (i-2) is stopped and not ready; many
    // tests pick their worker by these row numbers.
    _fleet->nodes[_aws->hash_key()] = {make_node(_aws, "i-1", "running", true),
                                       make_node(_aws, "i-2", "stopped", false)};
    _fleet->nodes[_local->hash_key()] = {make_node(_local, "l-1", "running", true)};
    _fleet->nodes[_k8s->hash_key()] = {make_node(_k8s, "k-1", "running", true)};
    // Settings outlive a single test, and picking a region stores its key. Without this reset, a
    // page could open on the region left by the previous test instead of on the prompt.
    QVERIFY(appsettings_glbl().cloud__last_region_key(QString()).success);
}

// The page goes first, while the scripted manager is still installed, because closing it may still
// reach the manager. Only then is the instance taken out and the last reference dropped.
void TstFleetPage::cleanup()
{
    if (_page)
        _page->delete_page();
    _page.reset();
    FleetPageManager::set_instance(nullptr);
    _fleet.reset();
}

// Creates the page, puts it in the window's tab holder and opens it. Anything the page should see
// at opening, such as the remembered region or extra workers, has to be set up before this call.
CloudTab &TstFleetPage::open_page()
{
    _page = Tab::create<CloudTab>(AppDef::TAB_ID_CLOUD, "Cloud Workers", TabState::READY);
    // A short lock time-out, set before opening, keeps refresh_waits_for_the_lock() down to about
    // 50 ms.
    _page->refresh_lock_timeout_msec = 50;
    test_win().tab_holder->addTab(_page->tab_widget, "Cloud Workers");
    test_win().tab_holder->setCurrentWidget(_page->tab_widget);
    // A failed opening ends the run with qFatal, since QVERIFY expands to a plain return and
    // cannot be used in a function that returns a reference.
    if (!_page->open())
        qFatal("the Cloud page did not open");
    return *_page;
}

// Makes a row of the current list the selected worker. The model is fetched on each call because a
// refresh may have replaced it, so a region has to be picked first.
void TstFleetPage::select_row(int row)
{
    auto *view = _page->nodes_tree_view;
    view->setCurrentIndex(view->model()->index(row, 0));
}

// Acts like a user's pick: changing the combo index emits its signal and so runs the page's
// handler. A null region stands for the prompt at index 0. Setting the index that is already
// current emits nothing, so such a call has no effect.
void TstFleetPage::pick_region(const CloudRegionPtr &region)
{
    auto *combo = _page->cloud_region_combo;
    combo->setCurrentIndex(region ? combo->findData(region->hash_key()) : 0);
}

// Reads the ids from the view rather than from the script, so the result is what the user would
// see. A view that has no model counts as an empty list.
static QStringList shown_ids(const CloudTab &page)
{
    QStringList ids;
    auto *model = page.nodes_tree_view->model();
    for (int r = 0; model && r < model->rowCount(); ++r)
        ids << model->index(r, ZLVCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString();
    return ids;
}

void TstFleetPage::remembered_region_is_selected_at_open()
{
    QVERIFY(appsettings_glbl().cloud__last_region_key(_local->hash_key()).success);
    LogCapture log;
    CloudTab &page = open_page();
    // Three regions plus the prompt.
    QCOMPARE(page.cloud_region_combo->count(), 4);
    QCOMPARE(page.cloud_region_combo->itemText(0), QStringLiteral("Please select"));
    QCOMPARE(page.cloud_region_combo->itemText(1), QStringLiteral("Europe (Ireland)"));
    QCOMPARE(page.cloud_region_combo->itemText(2), QStringLiteral("Local Container"));
    // Comparing shared pointers checks identity: the page must return the manager's own region
    // object and not a copy with the same key.
    QCOMPARE(page.selected_region(), _local);
    QCOMPARE(shown_ids(page), QStringList{"l-1"});
    // Selected by the rebuild, not by the user: the pick handler did not run.
    QCOMPARE(log.count("Region combo changed"), 0);
    QCOMPARE(log.count("Changing region combo"), 1);
    // Exactly one refresh, for the selected region. A second entry would mean that opening loaded
    // the list twice.
    QCOMPARE(_fleet->calls, QStringList{"refresh local"});
    const auto *cell = page.nodes_tree_view->model();
    QCOMPARE(cell->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_READY).data().toString(), QStringLiteral("Ready!"));
    QCOMPARE(cell->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_TOTAL_MEM).data().toString(), QStringLiteral("8.0 GB"));
}

// A stored key that matches no region must be neither selected nor erased. The region may only be
// missing for now, and the key is what lets a later rebuild find it again.
void TstFleetPage::unknown_remembered_region_leaves_the_prompt()
{
    QVERIFY(appsettings_glbl().cloud__last_region_key("AWS:gone-1").success);
    LogCapture log;
    CloudTab &page = open_page();
    QCOMPARE(page.cloud_region_combo->currentIndex(), 0);
    QVERIFY(!page.selected_region());
    QCOMPARE(shown_ids(page), QStringList());
    // With the prompt showing, the manager is not asked to refresh anything.
    QVERIFY(_fleet->calls.isEmpty());
    QCOMPARE(appsettings_glbl().cloud__last_region_key(), std::optional<QString>("AWS:gone-1"));
    // The region comes back: the next rebuild selects it.
    _fleet->regions << std::make_shared<AWSRegion>("gone-1", "Back again");
    _fleet->regions_changed();
    // The stored key "AWS:gone-1" equals the hash key of the region just added, so the rebuild
    // selects it without a user's pick.
    QCOMPARE(page.selected_region()->name, QStringLiteral("gone-1"));
}

// Follows a pick through its three effects: the key is stored, the manager is asked to refresh
// that region, and the list fills with its workers.
void TstFleetPage::region_pick_is_remembered_and_reloads()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    QCOMPARE(appsettings_glbl().cloud__last_region_key(), std::optional<QString>(_aws->hash_key()));
    QCOMPARE(shown_ids(page), QStringList({"i-1", "i-2"}));
    QCOMPARE(_fleet->calls, QStringList{"refresh eu-west-1"});
    // The prompt empties the list and keeps the remembered region.
    pick_region(nullptr);
    QCOMPARE(shown_ids(page), QStringList());
    QCOMPARE(appsettings_glbl().cloud__last_region_key(), std::optional<QString>(_aws->hash_key()));
    // A change announced by the manager redraws the list.
    pick_region(_aws);
    // The new worker appears only after nodes_changed(). Editing the script alone tells the page
    // nothing.
    _fleet->nodes[_aws->hash_key()] << make_node(_aws, "i-3", "pending", false);
    _fleet->nodes_changed();
    QCOMPARE(shown_ids(page), QStringList({"i-1", "i-2", "i-3"}));
}

// The combo is rebuilt only when the set of region keys differs, not when the order or the names
// do. A consequence is that a renamed region keeps its old label until some key is added or
// removed.
void TstFleetPage::same_region_keys_do_not_rebuild_the_combo()
{
    CloudTab &page = open_page();
    pick_region(_local);
    // Capturing starts after the page is open, so the log lines of the first build are not
    // counted.
    LogCapture log;
    // Same keys, another order and other names.
    _fleet->regions = {_k8s, std::make_shared<AWSRegion>("eu-west-1", "Renamed"), _local};
    _fleet->regions_changed();
    QCOMPARE(log.count("Updating region combo"), 0);
    QCOMPARE(page.cloud_region_combo->itemText(1), QStringLiteral("Europe (Ireland)"));
    QCOMPARE(page.selected_region(), _local);
    // After the reordering above, the last region is the local one, which is also the selected
    // one. Losing its key forces one rebuild, leaving the prompt and two regions, hence a count of
    // 3.
    _fleet->regions.removeLast();
    _fleet->regions_changed();
    QCOMPARE(log.count("Updating region combo"), 1);
    QCOMPARE(page.cloud_region_combo->count(), 3);
}

void TstFleetPage::service_login_entry_data()
{
    QTest::addColumn<QString>("region_name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("region answered by the service") << "stub-region" << "stub-region";
    // With an empty region name the entry would have no readable text, so the service address is
    // shown in its place.
    QTest::newRow("no cluster answer stored yet") << "" << "http://localhost:8765";
}

void TstFleetPage::service_login_entry()
{
    // The login as the login job stores it: the service address and the cluster's answer.
    QFETCH(QString, region_name);
    QFETCH(QString, shown);
    auto config = std::make_shared<K8sConfig>();
    config->host_url = QStringLiteral("http://localhost:8765");
    config->email = QStringLiteral("me@example.org");
    config->cluster_name = QStringLiteral("stub-cluster");
    config->region_name = region_name;
    const auto region = std::make_shared<K8sRegion>(config);
    _fleet->regions = {_local, region};
    CloudTab &page = open_page();
    const int index = page.cloud_region_combo->findData(region->hash_key());
    // findData() gives -1 for a missing entry, and 0 would be the prompt, so only a positive index
    // is a real region.
    QVERIFY(index > 0);
    QCOMPARE(page.cloud_region_combo->itemText(index), shown);
    // The tooltip carries the service address in both rows, even when the label shows the region
    // name.
    QCOMPARE(page.cloud_region_combo->itemData(index, Qt::ToolTipRole).toString(), config->host_url);
    QVERIFY(page.cloud_region_combo->itemData(0, Qt::ToolTipRole).isNull());
}

// A failed read of the region list must leave the combo and the worker list as they were, and the
// next successful read must catch up with the change that was missed.
void TstFleetPage::regions_that_fail_to_load_are_reported()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    ModalScript script;
    // The next region list cannot be read: the rebuild says so, the page carries on.
    _fleet->failures_left = 1;
    // Removing a region makes the keys differ, so a successful read would shrink the combo from 4
    // entries to 3. The count of 4 below therefore shows that the old entries were kept.
    _fleet->regions.removeLast();
    _fleet->regions_changed();
    QCOMPARE(script.count(), 1);
    // Only the start of the message is compared, which leaves whatever follows it free to change.
    QVERIFY(script.last().text.startsWith("An error occurred:\n\nAn error occurred while loading cloud regions "
                                          "configuration."));
    QCOMPARE(page.cloud_region_combo->count(), 4);
    QCOMPARE(shown_ids(page), QStringList({"i-1", "i-2"}));
    // The single scripted failure has been used up, so this announcement reads the list and
    // applies the removal.
    _fleet->regions_changed();
    QCOMPARE(page.cloud_region_combo->count(), 3);
}

// The disk columns need both an AWS region and at least one worker. Each row that hides them lacks
// one of the two.
void TstFleetPage::disk_columns_data()
{
    QTest::addColumn<QString>("region");
    QTest::addColumn<bool>("with_workers");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("no region") << "" << true << true;
    QTest::newRow("service region with workers") << "k8s" << true << true;
    QTest::newRow("AWS with workers") << "aws" << true << false;
    QTest::newRow("AWS without workers") << "aws" << false << true;
}

void TstFleetPage::disk_columns()
{
    QFETCH(QString, region);
    QFETCH(bool, with_workers);
    QFETCH(bool, hidden);
    // Has to happen before the page opens and picks its region, or the list would already hold
    // workers.
    if (!with_workers)
        _fleet->nodes.clear();
    CloudTab &page = open_page();
    pick_region(region == "aws" ? _aws : region == "k8s" ? _k8s : nullptr);
    // An explicit refresh is needed for the "no region" row: the prompt is already current there,
    // so pick_region() emits no signal and would not set the columns.
    page.refresh_node_views();
    for (int c : {9, 10, 11})
        QCOMPARE(page.nodes_tree_view->isColumnHidden(c), hidden);
    // Column 8 sits just before the hidden range and stays visible in every row, which pins where
    // the range begins.
    QVERIFY(!page.nodes_tree_view->isColumnHidden(8));
    if (hidden)
        return;
    // The worker's disk figures fill the columns shown.
    const QAbstractItemModel *model = page.nodes_tree_view->model();
    QCOMPARE(model->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_TOTAL).data().toString(), QStringLiteral("200 GB"));
    QCOMPARE(model->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE).data().toString(), QStringLiteral("80 GB"));
}

// The model is replaced only when the displayed content differs. Keeping the same object preserves
// the user's row, and the tests compare model pointers to tell "kept" from "rebuilt with equal
// content".
void TstFleetPage::list_is_kept_while_its_content_is_unchanged()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    select_row(1);
    auto *shown = page.nodes_tree_view->model();
    page.refresh_node_views();
    QCOMPARE(page.nodes_tree_view->model(), shown);
    QCOMPARE(page.nodes_tree_view->currentIndex().row(), 1);
    // New records with the same content: still the same list.
    _fleet->nodes[_aws->hash_key()] = {make_node(_aws, "i-1", "running", true), make_node(_aws, "i-2", "stopped", false)};
    page.refresh_node_views();
    QCOMPARE(page.nodes_tree_view->model(), shown);
    // Free memory alone changed: the new figures are shown, on the row the user had.
    _fleet->nodes[_aws->hash_key()][0] = make_node(_aws, "i-1", "running", true, {}, 25);
    // 25 percent of 8 GB is the 2.0 GB expected below, where the default record would give 4.0 GB.
    // The list has to be rebuilt for this, and row 1 must be made current again on the new model.
    page.refresh_node_views();
    QVERIFY(page.nodes_tree_view->model() != shown);
    QCOMPARE(page.nodes_tree_view->currentIndex().row(), 1);
    QCOMPARE(page.nodes_tree_view->model()->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM).data().toString(),
             QStringLiteral("2.0 GB"));
}

// Each visible column gets a tenth of its content width as padding, capped at 20 pixels. Content
// of 80 becomes 88, while content of 300 becomes 320 and not 330.
void TstFleetPage::column_widths_get_their_padding()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    auto *view = page.nodes_tree_view;
    // The last column is left out. A tree view's header stretches its last section by default, so
    // that width need not follow from the content.
    const int last = ZLVCloudNodeTreeModel::COLUMN_COUNT - 1;
    for (int c = 0; c < last; ++c) {
        if (view->isColumnHidden(c))
            continue;
        // The page's width has to be read before resizeColumnToContents(), which overwrites it
        // with the bare content width.
        const int padded = view->columnWidth(c);
        view->resizeColumnToContents(c);
        const int content = view->columnWidth(c);
        QCOMPARE(padded, content + std::min(content / 10, 20));
    }
}

// Commands must act on the manager's current record. The view is not refreshed here, so its row
// still shows i-2 as stopped while the lookup already returns the replacement, the very same
// object.
void TstFleetPage::selected_worker_is_looked_up_afresh()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    QVERIFY(!page._get_selected_node());
    select_row(1);
    // The manager's record now, not the row's figures.
    auto fresh = make_node(_aws, "i-2", "running", true);
    _fleet->nodes[_aws->hash_key()][1] = fresh;
    QCOMPARE(page._get_selected_node(), fresh);
    pick_region(nullptr);
    // The prompt empties the list, so there is no selected worker left to look up.
    QVERIFY(!page._get_selected_node());
}

// Starts one refresh inside another to make the lock contended without a second page.
void TstFleetPage::refresh_waits_for_the_lock()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    bool timed_out = false;
    // A refresh that starts while another holds the lock gives up with a time-out.
    _fleet->during_node_list = [&] {
        try {
            page.refresh_node_views();
        } catch (const TimeoutError &) {
            timed_out = true;
        }
    };
    _fleet->node_list_calls_before_hook = 1;
    page.refresh_node_views();
    QVERIFY(timed_out);
    // The lock was let go: the next refresh runs.
    _fleet->nodes[_aws->hash_key()].removeLast();
    // Removing i-2 gives this refresh something to show. If the lock had stayed taken, the call
    // would time out instead of leaving i-1 alone in the list.
    page.refresh_node_views();
    QCOMPARE(shown_ids(page), QStringList{"i-1"});
}

void TstFleetPage::actions_follow_the_region_kind_data()
{
    QTest::addColumn<QString>("region");
    QTest::addColumn<QStringList>("hidden");
    QTest::newRow("AWS") << "aws" << QStringList();
    QTest::newRow("local") << "local" << QStringList{"replicate"};
    // The names are those of tab_action_list. Every action not listed in a row has to stay visible
    // for that kind of region.
    QTest::newRow("service") << "k8s" << QStringList({"stop", "start", "reboot", "replicate"});
}

void TstFleetPage::actions_follow_the_region_kind()
{
    QFETCH(QString, region);
    QFETCH(QStringList, hidden);
    CloudTab &page = open_page();
    pick_region(region == "aws" ? _aws : region == "local" ? _local : _k8s);
    for (const auto &action : page.tab_action_list) {
        // The menu entry itself does not take part in the visibility rule, so it is skipped.
        if (action->name == "cloud_menu")
            continue;
        const bool expect_visible = !hidden.contains(action->name);
        // Each action exists once in the toolbar and once in the pop-up menu, and the two have to
        // agree. The message names the action, as the loop would otherwise hide which one failed.
        QVERIFY2(action->toolbar_action->isVisible() == expect_visible, qPrintable(action->name));
        QVERIFY2(action->popup_action->isVisible() == expect_visible, qPrintable(action->name));
    }
    // The prompt keeps the previous region's rule.
    pick_region(nullptr);
    for (const auto &action : page.tab_action_list)
        if (hidden.contains(action->name))
            QVERIFY(!action->toolbar_action->isVisible());
}

void TstFleetPage::menus_and_hidden_window_actions()
{
    CloudTab &page = open_page();
    QStringList names;
    for (const auto &action : page.tab_action_list)
        names << action->name;
    // The order counts as well as the names: it is the order of tab_action_list.
    QCOMPARE(names, QStringList({"cloud_menu", "reload", "launch", "stop", "start", "reboot", "reset", "terminate",
                                 "replicate", "ssh", "notebook", "mlflow", "airflow", "node_log"}));
    // In the window's menu bar, with its Alt key.
    QCOMPARE(page.tab_action_list[0]->main_menu->title(), QStringLiteral("&Cloud"));
    // The 14 names above less "cloud_menu", which is the menu that holds the other 13.
    QCOMPARE(page.tab_action_list[0]->main_menu->actions().size(), 13);
    QCOMPARE(page.get_mainframe_actions_to_hide(),
             QStringList({"copy", "save", "save_as", "save_toolbar", "rename", "export_data", "apply_steps"}));
    const auto pop_up = page.get_tab_name_right_click_actions();
    QVERIFY(!pop_up.mainframe_action_names);
    QCOMPARE(pop_up.tab_actions->size(), 2);
    QCOMPARE(pop_up.tab_actions->at(0)->text(), QStringLiteral("Reload"));
    QCOMPARE(pop_up.tab_actions->at(1)->text(), QStringLiteral("Start New"));
}

// Three cases in a row: without a region the user is told and the selector is highlighted, offline
// nothing is launched, and online the manager receives the region.
void TstFleetPage::launch_needs_a_region()
{
    CloudTab &page = open_page();
    ModalScript script;
    page.on_launch();
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, QStringLiteral("Please select a Cloud Region first"));
    QVERIFY(page.cloud_region_combo->styleSheet().contains("bold"));
    QVERIFY(page.region_label->styleSheet().contains("bold"));
    _fleet->online = false;
    pick_region(_aws);
    page.on_launch();
    // Still one message, the earlier one: while offline, on_launch() returns without a dialog of
    // its own and without a launch call.
    QCOMPARE(script.count(), 1);
    QVERIFY(_fleet->calls.filter("launch").isEmpty());
    _fleet->online = true;
    page.on_launch();
    QVERIFY(_fleet->calls.contains("launch eu-west-1"));
}

// Each row names a toolbar action, the row to select and the exact text shown. Row 1 is i-2, which
// is stopped and not ready, so it serves the commands that need a ready worker. The "An error
// occurred" prefix appears only where the command reports through the error dialog.
void TstFleetPage::commands_without_a_fitting_worker_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("row"); // -1: no current row
    QTest::addColumn<QString>("message");
    QTest::newRow("resume") << "start" << -1 << "An error occurred:\n\nPlease select a Cloud Worker";
    QTest::newRow("reboot") << "reboot" << -1 << "An error occurred:\n\nPlease select a Cloud Worker";
    QTest::newRow("reset") << "reset" << -1
                           << "Cloud Worker is not selected, please select a Cloud Worker to reset";
    QTest::newRow("stop") << "stop" << -1 << "Cloud Worker is not selected, please select a Cloud Worker to stop.";
    QTest::newRow("terminate") << "terminate" << -1
                               << "Cloud Worker is not selected, please select a Cloud Worker to terminate.";
    QTest::newRow("terminal") << "ssh" << -1 << "Please select a Cloud Worker to use ssh connection.";
    QTest::newRow("notebook, not ready") << "notebook" << 1
                                         << "Please select a Cloud Worker which is ready to use Jupyter Notebook";
    QTest::newRow("mlflow, none") << "mlflow" << -1 << "Please select a Cloud Worker which is ready to use Mlflow";
    QTest::newRow("airflow, not ready") << "airflow" << 1
                                        << "Please select a Cloud Worker which is ready to use Airflow";
    QTest::newRow("log, none") << "node_log" << -1
                               << "Cloud Worker is not selected, please select a Cloud Worker to view its log.";
    QTest::newRow("log, not ready") << "node_log" << 1
                                    << "Cloud Worker is not ready.\nPlease select a Cloud Worker which is in ready "
                                       "state to view its logs.";
    QTest::newRow("replicate, none") << "replicate" << -1
                                     << "Cloud Worker is not selected, please select a Cloud Worker to replicate";
}

void TstFleetPage::commands_without_a_fitting_worker()
{
    QFETCH(QString, action);
    QFETCH(int, row);
    QFETCH(QString, message);
    CloudTab &page = open_page();
    pick_region(_aws);
    // Picking the region has already recorded a refresh. Clearing it lets the last check demand
    // that the refused command called nothing at all.
    _fleet->calls.clear();
    if (row >= 0)
        select_row(row);
    ModalScript script;
    // Triggering the toolbar action instead of calling the handler also checks that the two are
    // connected.
    page._find_action(action)->toolbar_action->trigger();
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, message);
    QVERIFY(_fleet->calls.isEmpty());
}

// Row 0 is the ready worker i-1, which fits every command, so each trigger has to lead to exactly
// one call for that id and to no dialog. The calls are compared in trigger order.
void TstFleetPage::commands_reach_the_manager()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    select_row(0);
    _fleet->calls.clear();
    ModalScript script;
    for (const char *name : {"start", "reboot", "reset", "stop", "terminate", "ssh", "notebook", "mlflow", "airflow",
                             "node_log"})
        page._find_action(name)->toolbar_action->trigger();
    QCOMPARE(_fleet->calls, QStringList({"start i-1", "reboot i-1", "reset i-1", "stop i-1", "terminate i-1",
                                         "ssh i-1", "notebook i-1", "mlflow i-1", "airflow i-1", "logs i-1"}));
    QCOMPARE(script.count(), 0);
    // The terminal leaves readiness to the manager.
    select_row(1);
    // i-2 is not ready, which makes the notebook and Airflow commands refuse it, yet the terminal
    // request is still passed on.
    page._on_ssh();
    QCOMPARE(_fleet->calls.last(), QStringLiteral("ssh i-2"));
}

// Even with a ready worker selected, a log read already in progress blocks another one: the user
// is told and no second request goes out.
void TstFleetPage::node_log_rules()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    select_row(0);
    _fleet->logs_busy = true;
    ModalScript script;
    page._on_node_log();
    QCOMPARE(script.last().text,
             QStringLiteral("An error occurred:\n\nView log is busy.\nAlready working on reading Cloud Worker logs.."));
    QVERIFY(_fleet->calls.filter("logs").isEmpty());
}

// A source that is not running cannot be replicated. The page offers a guide instead, and only a
// Yes opens the browser.
void TstFleetPage::replicate_a_stopped_worker_offers_the_guide()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    select_row(1);
    UrlCatcher browser;
    ModalScript script;
    // Answers are used in order: No for the first attempt, which must open nothing, and Yes for
    // the second.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::No)).answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    page._on_replicate();
    QCOMPARE(script.last().title, QStringLiteral("Cloud Worker is not running"));
    QVERIFY(browser.urls.isEmpty());
    page._on_replicate();
    QCOMPARE(browser.urls.size(), 1);
    QVERIFY(browser.urls[0].path().endsWith("/AWSEC2/latest/UserGuide/ebs-attaching-volume.html"));
    QVERIFY(_fleet->calls.filter("replicate").isEmpty());
}

// The picker shows "name (id)", and the chosen text has to lead back to the right worker. The name
// "gpu (big) (2" contains brackets of its own, so cutting at the first bracket would give a wrong
// id; the expected call carries i-3.
void TstFleetPage::replicate_picks_the_target_by_its_id()
{
    _fleet->nodes[_aws->hash_key()] << make_node(_aws, "i-3", "running", true, "gpu (big) (2")
                                    << make_node(_aws, "i-4", "running", true, "other");
    CloudTab &page = open_page();
    pick_region(_aws);
    select_row(0);
    ModalScript script;
    script.answer([](const ModalSeam::Request &request) {
        // The source and the worker that is not ready are not offered.
        return ModalSeam::Answer::ok(request.items.value(0));
    });
    page._on_replicate();
    QCOMPARE(script.last().kind, ModalSeam::Kind::Item);
    QCOMPARE(script.last().items, QStringList({"gpu (big) (2 (i-3)", "other (i-4)"}));
    QCOMPARE(script.last().text, QStringLiteral("Source Cloud Worker : worker i-1 \nTarget Cloud Worker : "));
    QCOMPARE(_fleet->calls.last(), QStringLiteral("replicate i-1 i-3"));
    // A cancelled picker replicates nothing.
    _fleet->calls.clear();
    // No scripted answer is left for this picker, which therefore comes back as cancelled.
    page._on_replicate();
    QVERIFY(_fleet->calls.filter("replicate").isEmpty());
}

// The default fleet has only one ready worker, and that is the source. With no possible target, a
// single message appears in place of an empty picker.
void TstFleetPage::replicate_without_another_ready_worker()
{
    CloudTab &page = open_page();
    pick_region(_aws);
    select_row(0);
    ModalScript script;
    page._on_replicate();
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, QStringLiteral("Please launch another Cloud Worker"));
    QVERIFY(_fleet->calls.filter("replicate").isEmpty());
}

// Registering an empty maker clears the slot and returns the maker that was there, so has_page()
// can only succeed through CloudTab's own registration. The old maker is put back at the end
// because the factory is global and other tests share it.
void TstFleetPage::page_factory_makes_the_page()
{
    const PageMaker before = page_factory_glbl().register_page(PageKind::Cloud, {});
    CloudTab::register_page_maker();
    QVERIFY(page_factory_glbl().has_page(PageKind::Cloud));
    PageRequest request;
    request.tab_id = AppDef::TAB_ID_CLOUD;
    request.tab_name = "Cloud Workers";
    request.state = TabState::READY;
    std::unique_ptr<Tab> made = page_factory_glbl().make_page(PageKind::Cloud, request);
    QVERIFY(dynamic_cast<CloudTab *>(made.get()));
    // The made object is also reached through the CloudPageOps interface, so code that knows only
    // that interface can use the page.
    QVERIFY(dynamic_cast<CloudPageOps *>(made.get()));
    QCOMPARE(made->tab_id, AppDef::TAB_ID_CLOUD);
    // This page never goes into _page, so cleanup() will not close it and the test has to do so
    // itself.
    made->delete_page();
    page_factory_glbl().register_page(PageKind::Cloud, before);
}

// Ready workers are asked for live figures after a region is picked, and the answer arrives later.
// The scripted figures differ from those in make_node() so that old and new values can be told
// apart.
void TstFleetPage::figures_of_ready_workers_are_read()
{
    NodeSystemStat stat;
    stat.memory_bytes = 16LL << 30;
    stat.free_mem_percentage = 25;
    stat.disk_bytes = 50LL << 30;
    stat.disk_free_percentage = 5;
    stat.process_count = 2;
    _fleet->figures = stat;
    CloudTab &page = open_page();
    pick_region(_aws);
    // Only the ready worker is asked; its new figures replace the shown list.
    QCOMPARE(_fleet->calls.filter("figures"), QStringList{"figures i-1"});
    // Looks the model up on each call, because the arriving figures replace it and a stored
    // pointer would go stale during the wait below.
    auto free_memory = [&page] {
        return page.nodes_tree_view->model()->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM).data().toString();
    };
    // The figures come in through the event loop, so the check repeats until they do. 25 percent
    // of the 8 GB total gives 2.0 GB; the 16 GB in the new figures would have given 4.0 GB, and
    // the total column indeed stays at 8.0 GB.
    QTRY_COMPARE(free_memory(), QStringLiteral("2.0 GB"));
    auto *model = page.nodes_tree_view->model();
    QCOMPARE(model->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_TOTAL_MEM).data().toString(), QStringLiteral("8.0 GB"));
    QCOMPARE(model->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE_PERCENTAGE).data().toString(),
             QStringLiteral("5"));
    QCOMPARE(model->index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_WORKERS).data().toInt(), 2);
}

// Returns the result of qExec, which is 0 when all tests passed, so the caller can tell success
// from failure.
int run_tst_fleetpage(int argc, char **argv)
{
    TstFleetPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleetpage.moc"
