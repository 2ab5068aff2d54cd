// The explorer against a real zlv-worker: a worker's files listed in pages, folders made and
// deleted, a late answer, script runs; and the connection base and Cloud Worker picker, whose
// worker lists come from a scripted Cloud Worker manager.
#include "../testsupport/logcapture.h"

#include "explorer/browsercommon.h"
#include "explorer/browserconnbase.h"
#include "explorer/browserconnwidget.h"
#include "explorer/browserforms.h"
#include "explorer/browsernavbase.h"
#include "explorer/browsertree.h"
#include "explorer/browserworker.h"

#include "foundation/jobcontrol.h"
#include "common/commonwidgets_sampling.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>

#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"

namespace {

// Tree keys are built by plain concatenation, as in HOME + "many/", so this value has to end in a
// slash. It is the path as the worker's clients see it; checks on the disk go through
// worker.home() instead.
const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// Reads the direct children of parent in row order, so a comparison also checks sorting. An
// invalid index, passed as {}, stands for the top level.
QStringList child_names(const Exp2TreeNavWidget &view, const QModelIndex &parent)
{
    QStringList list;
    for (int row = 0; row < view.model()->rowCount(parent); ++row)
        list << view.model()->index(row, 0, parent).data().toString();
    return list;
}

// Records what the picker asks of the Cloud Worker manager and serves set worker lists.
struct ScriptedFleet : Exp2WorkerFleet
{
    // Served unchanged for whatever region is asked, so a test fills it before the manager under
    // test loads its list.
    QList<std::shared_ptr<CloudNode>> nodes;
    // Requests in the order they came, as flat strings such as "refresh eu" or "launch eu|-|-", so
    // one list comparison checks kind, arguments, order and count together.
    QStringList calls;
    // Registers this object as the fleet for the whole process, so it has to be built before any
    // picker manager that should use it, and two must not overlap.
    ScriptedFleet() { set_explorer_workerfleet(this); }
    // The registration is a bare pointer to an object on the test's stack; clearing it keeps the
    // next test from reaching a dead fleet.
    ~ScriptedFleet() override { set_explorer_workerfleet(nullptr); }
    QList<std::shared_ptr<CloudNode>> get_node_list(const std::shared_ptr<CloudRegion> &) override { return nodes; }
    void launch_with_dialog(const std::shared_ptr<CloudRegion> &region, const std::optional<QString> &subtitle,
                            const std::optional<QString> &extension) override
    {
        // An absent optional is written as "-", which keeps it apart from an empty string, written
        // as nothing between the bars.
        calls << QStringLiteral("launch %1|%2|%3").arg(region->name, subtitle.value_or("-"), extension.value_or("-"));
    }
    // Only records the request. No change event follows, so a test that wants the picker to reload
    // raises on_cloud_nodes_changed itself.
    void refresh_nodes_async(const std::shared_ptr<CloudRegion> &region) override { calls << "refresh " + region->name; }
};

// Builds a worker that is ready and has an empty state unless told otherwise. No process stands
// behind it; only the picker's data is set.
std::shared_ptr<CloudNode> node(const QString &uuid, const QString &name, bool ready = true, const QString &state = {})
{
    auto made = std::make_shared<CloudNode>();
    made->uuid = uuid;
    made->name = name;
    made->ready = ready;
    made->state = state;
    return made;
}

// Returns every row, including the "Please select" row on top and the two action rows at the end,
// so row numbers here match those given to setCurrentIndex.
QStringList combo_texts(const Exp2WorkerNodeWidget &picker)
{
    QStringList texts;
    for (int index = 0; index < picker.ui->worker_node_combo->count(); ++index)
        texts << picker.ui->worker_node_combo->itemText(index);
    return texts;
}

// A connection kind with a navigation pane and nothing else, counting its hooks.
class PlainPage : public Exp2ConnBaseWidget
{
public:
    using Exp2ConnBaseWidget::Exp2ConnBaseWidget;
    void create_navigation_widgets(QWidget *parent) override
    {
        navigation_widget = new Exp2ConnNavBaseWidget(parent, explore2_task, webs_client_mgr, conn);
    }
};

// A connection manager around PlainPage that notes what holds at the moments the base calls its
// hooks. Those moments pass inside create() and display(), where a test could not look from
// outside.
class PlainConnMgr : public Exp2ConnMgr
{
public:
    using Exp2ConnMgr::Exp2ConnMgr;
    QStringList hooks;
    // Starts as true, the opposite of what the test expects, so a build that never called
    // create_conn_widget fails the check too.
    bool events_during_build = true;
    // Starts as false for the same reason: only a display hook that ran with the page visible can
    // turn it true.
    bool shown_before_hook = false;
    void create_conn_widget() override
    {
        // Sampled before the page is made, because events is set by the time create() returns and
        // the difference would be lost.
        events_during_build = bool(events);
        conn_widget = Exp2ConnBaseWidget::create<PlainPage>(conn_holder_widget.data(), explore2_task, webs_client_mgr, conn);
    }
    void refresh() override {}
    void on_new_folder() override {}
    void on_nav_tree_item_delete_request() override {}

protected:
    void _on_display() override
    {
        // Read inside the hook, so it tells whether the page was shown before the hook was called
        // and not merely by the end of display().
        shown_before_hook = conn_widget->isVisible();
        hooks << QStringLiteral("display");
    }
    void _un_register_events() override { hooks << QStringLiteral("unregister"); }
};

} // namespace

// Qt Test runs the private slots one by one and feeds those with a matching _data slot once per
// row. Work on the worker happens in jobs whose answers need the event loop, so results are
// awaited with QTRY checks of up to 20 seconds. An empty dynamic_threads() list serves as the sign
// that no job is still under way.
class TstExplorerWorker : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test and every data row, so no connection state is carried from one to the
    // next.
    void init() { _transport = std::make_unique<ClientTransport>(); }
    void cleanup() { _transport.reset(); }

    void worker_files_are_listed_in_pages_made_and_deleted()
    {
        Worker worker;
        // Padding to four digits makes name order equal number order: the names run from f0000.txt
        // to f1004.txt, so row 1004 must hold f1004.txt. Without it, f1000.txt would sort before
        // f2.txt.
        for (int index = 0; index < 1005; ++index)
            worker.put(QStringLiteral("many/f%1.txt").arg(index, 4, 10, QLatin1Char('0')), "x");
        worker.put(QStringLiteral("data/sales.csv"), "a\n1\n");
        ScriptedFleet fleet;
        Exp2TreeNavWidget view(nullptr);
        view.resize(500, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        int completed = 0;
        QObject receiver;
        // Counts finished loads. The later steps compare this number to tell a new listing from
        // one that was already there.
        view.events->on_load_completed_connect(&receiver, [&] { ++completed; });
        auto clients = std::make_shared<WebsClientManager>(worker.node);
        // Creating the manager is enough to start the first listing of the home folder; nothing
        // else asks for it before the wait below.
        auto mgr = TreeNavWidgetMgr::create<WorkerNodeTreeNavWidgetMgr>(std::make_shared<NodeFileConnConf>(HOME),
                                                                        &view, clients);
        QTRY_COMPARE_WITH_TIMEOUT(completed, 1, 20000);
        QCOMPARE(child_names(view, {}), (QStringList{"data", "many"}));
        QCOMPARE(view.root_path(), HOME);

        // More than one page: every entry arrives.
        QVERIFY(view.go_to_path(HOME + QStringLiteral("many/")));
        QTRY_COMPARE_WITH_TIMEOUT(completed, 2, 20000);
        // Looked up after the load has completed, since a model index should not be kept across
        // changes to the model.
        const QModelIndex many = view.index_of_key(HOME + QStringLiteral("many/"));
        QCOMPARE(view.model()->rowCount(many), 1005);
        QCOMPARE(view.model()->index(1004, 0, many).data().toString(), QStringLiteral("f1004.txt"));

        // A new folder under the selected one; the folder is listed again into its row.
        view.navigate_tree_view->setCurrentIndex(view.index_of_key(HOME + QStringLiteral("data/")));
        {
            ModalScript script;
            // The answer is queued before the call because the dialog is answered while
            // on_new_folder() runs. The script can then go out of scope, although the folder
            // itself is made later by the worker.
            script.answer(ModalSeam::Answer::ok(QStringLiteral("archive")));
            mgr->on_new_folder();
        }
        // The disk is checked first and the tree second: the folder exists on the worker before a
        // fresh listing can bring its row.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QDir(worker.home()).filePath(QStringLiteral("data/archive"))).isDir(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(view.index_of_key(HOME + QStringLiteral("data/archive/")).isValid(), 20000);

        // Deleting a folder takes what it holds; the tree is listed again from the top.
        view.navigate_tree_view->setCurrentIndex(view.index_of_key(HOME + QStringLiteral("data/")));
        // Taken just before the request, because making the folder may have added loads whose
        // number is not pinned down here. Only the growth from this point counts.
        const int before = completed;
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
            mgr->on_nav_tree_item_delete_request();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QDir(worker.home()).filePath(QStringLiteral("data"))), 20000);
        // Both halves are needed: the count shows that a new listing ended, and the names show
        // that it no longer holds "data".
        QTRY_VERIFY_WITH_TIMEOUT(completed > before && child_names(view, {}) == QStringList{"many"}, 20000);

        // An answer for a folder that left the tree meanwhile is dropped quietly.
        worker.put(QStringLiteral("late/x.txt"), "x");
        mgr->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(view.index_of_key(HOME + QStringLiteral("late/")).isValid(), 20000);
        // The baseline for the late answer: one more load is allowed, the one from bind_elements
        // below, and no second.
        const int settled = completed;
        QVERIFY(view.go_to_path(HOME + QStringLiteral("late/")));
        // Empties the tree while the listing is still under way. The event loop does not run
        // between these two calls, so the answer cannot have been delivered yet, and binding
        // raises its own completion at once.
        view.bind_elements({});
        QCOMPARE(completed, settled + 1);
        // The listing's answer has been handed back once its job is gone.
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 20000);
        QCOMPARE(completed, settled + 1);
        // An answer that was wrongly applied would show up here as a row, even if it raised no
        // completion.
        QCOMPARE(view.model()->rowCount(), 0);

        // A manager that was replaced over the same view answers nothing more.
        mgr->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(view.index_of_key(HOME + QStringLiteral("late/")).isValid(), 20000);
        // Creates a second manager over the same view and drops the returned pointer at once. The
        // view and the client are shared with the first manager; only the handling of the view's
        // requests is meant to change hands.
        TreeNavWidgetMgr::create<WorkerNodeTreeNavWidgetMgr>(std::make_shared<NodeFileConnConf>(HOME), &view, clients).reset();
        // Lets the listings started so far end, so the count taken right after go_to_path() covers
        // that one request.
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 20000);
        QVERIFY(view.go_to_path(HOME + QStringLiteral("late/")));
        // One request gives one job. If both managers still listened to the view, the same folder
        // would be listed twice and the count would be 2.
        QCOMPARE(thread_manager_glbl().dynamic_threads().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(view.model()->rowCount(view.index_of_key(HOME + QStringLiteral("late/"))) == 1, 20000);

        // A manager whose client was released asks nothing more.
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 20000);
        // Releases the client while the manager still holds the shared pointer, so the manager has
        // to notice the release itself.
        clients->delete_();
        mgr->refresh();
        // Checked without waiting: a listing's job is counted as soon as it is requested, as the
        // check for one job above shows, so zero here means that none was started.
        QCOMPARE(thread_manager_glbl().dynamic_threads().size(), 0);
    }

    // Uses the object storage manager on an ordinary worker folder, where a deletion would really
    // take effect and be seen on the disk.
    void object_storage_tree_never_deletes()
    {
        Worker worker;
        worker.put(QStringLiteral("keep/x.txt"), "x");
        ScriptedFleet fleet;
        Exp2TreeNavWidget view(nullptr);
        auto mgr = TreeNavWidgetMgr::create<CloudTreeNavWidgetMgr>(std::make_shared<NodeFileConnConf>(HOME), &view,
                                                                   std::make_shared<WebsClientManager>(worker.node));
        // The model is tested first because it may still be null until the first listing is bound.
        QTRY_VERIFY_WITH_TIMEOUT(view.model() && view.model()->rowCount() == 1, 20000);
        view.navigate_tree_view->setCurrentIndex(view.model()->index(0, 0));
        // Selecting the row may start a listing of its own. Waiting for it keeps that job out of
        // the count after the delete request.
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 20000);
        ModalScript script;
        // Consent is ready in case the manager asks, so the file survives because no deletion is
        // started and not because a dialog went unanswered.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        mgr->on_nav_tree_item_delete_request();
        QCOMPARE(thread_manager_glbl().dynamic_threads().size(), 0);
        QVERIFY(QFileInfo::exists(QDir(worker.home()).filePath(QStringLiteral("keep/x.txt"))));
    }

    void script_runs_report_their_outputs()
    {
        Worker worker;
        worker.put(QStringLiteral("jobs/ok.sh"), "echo done\n");
        // The last echo succeeds, so the script exits with status 0. What makes this run unclean
        // is the text on standard error alone.
        worker.put(QStringLiteral("jobs/warns.sh"), "echo half\necho 'password=hunter2' >&2\n");
        ScriptedFleet fleet;
        QWidget holder;
        auto defined = std::make_shared<DefinedConnection>();
        defined->uuid = QStringLiteral("c-1");
        defined->name = QStringLiteral("files");
        defined->conn_conf = std::make_shared<NodeFileConnConf>(HOME);
        defined->region = std::make_shared<LocalRegion>();
        // The worker node is passed along here, which gives the manager the client it needs to run
        // scripts.
        auto mgr = Exp2ConnMgr::create<PlainConnMgr>(defined, std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder,
                                                     worker.node);
        LogCapture log;
        struct Run
        {
            QString path;
            bool sudo;
            QString title;
        };
        const QString clean = QStringLiteral("Script completed");
        const QString unclean = QStringLiteral("Script completed with errors");
        // Output on standard error, a missing script, a path out of the home and sudo are not clean.
        for (const Run &run : {Run{HOME + "jobs/ok.sh", false, clean}, Run{HOME + "jobs/warns.sh", false, unclean},
                               Run{HOME + "jobs/none.sh", false, unclean}, Run{"/etc/hostname", false, unclean},
                               Run{HOME + "jobs/ok.sh", true, unclean}}) {
            // A fresh script for each run starts the dialog count at zero, so the numbers 1 and 2
            // below belong to this run only.
            ModalScript script;
            mgr->_start_run_script_thread(run.path, run.sudo);
            // The first message is shown before the call returns; the second waits for the
            // worker's answer and so needs the event loop.
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().text, QStringLiteral("Starting running script"));
            QTRY_COMPARE_WITH_TIMEOUT(script.count(), 2, 20000);
            QCOMPARE(script.last().title, run.title);
            // Only the clean run has fully known output. For "echo done" the error part is empty
            // and the output part is "done" with its line end, which gives the exact text compared
            // here.
            if (run.title == clean)
                QCOMPARE(script.last().details, QStringLiteral("std err: \n\nstd out: done\n"));
        }
        // What the scripts print reaches the log only masked.
        QCOMPARE(log.count(QStringLiteral("hunter2")), 0);
        // Keeps the masking check meaningful: if nothing had been logged, the count of zero above
        // would prove nothing. The two scripts that really ran account for at least two entries.
        QVERIFY(log.count(QStringLiteral("Run Script Response")) >= 2);
    }

    void connection_base_builds_hidden_and_releases_once()
    {
        QWidget holder;
        auto defined = std::make_shared<DefinedConnection>();
        defined->uuid = QStringLiteral("c-2");
        defined->conn_conf = std::make_shared<LocalFileConnConf>();
        defined->region = std::make_shared<LocalRegion>();
        defined->editable = false;
        const auto task = std::make_shared<Explore2Task>(Explore2Mode::SAVE);
        // No node is passed, so the manager has no worker client; the null check below relies on
        // that.
        auto local = Exp2ConnMgr::create<PlainConnMgr>(defined, task, &holder);
        QVERIFY(!local->events_during_build);
        QVERIFY(local->events);
        QCOMPARE(local->webs_client_mgr, nullptr);
        QVERIFY(local->conn_widget);
        QCOMPARE(local->conn_widget->parentWidget(), &holder);
        QVERIFY(!local->is_editable());
        QVERIFY(!local->can_install_driver());
        // Qt shows child widgets along with their parent unless they were hidden explicitly. The
        // page staying invisible after this call shows that the build hid it on purpose.
        holder.show();
        QVERIFY(!local->conn_widget->isVisible());
        local->display();
        QVERIFY(local->shown_before_hook);
        local->hide();
        // The list still holds one entry after hide(), so hiding calls neither the display hook
        // again nor the unregister hook.
        QCOMPARE(local->hooks, QStringList{"display"});

        // The page: picker, navigation above preview, selected key, sampling beside OK/Cancel.
        Exp2ConnBaseWidget *page = local->conn_widget;
        QCOMPARE(page->conn_vl->count(), 4);
        QCOMPARE(page->conn_vl->itemAt(0)->widget(), page->wn_widget);
        QCOMPARE(page->conn_vl->itemAt(1)->widget(), page->conn_splitter);
        QCOMPARE(page->conn_splitter->orientation(), Qt::Vertical);
        QCOMPARE(page->conn_splitter->widget(0), page->navigation_widget);
        QCOMPARE(page->conn_splitter->widget(1), page->preview_widget);
        QCOMPARE(page->conn_vl->itemAt(2)->widget(), page->selected_key_widget);
        QCOMPARE(page->conn_vl->itemAt(3)->layout()->itemAt(0)->widget(), page->sampling_settings_widget);
        // The page was hidden above, and isVisible() is false for anything inside a hidden parent.
        // Without showing it again, the checks for hidden parts would pass whatever their own
        // state.
        local->display();
        QVERIFY(page->wn_widget->isVisible());
        // The casts give the braced list a single element type, which the loop needs.
        for (QWidget *hidden : {page->preview_widget, static_cast<QWidget *>(page->sampling_settings_widget),
                                static_cast<QWidget *>(page->selected_key_widget),
                                static_cast<QWidget *>(page->action_buttons_widget)})
            QVERIFY(!hidden->isVisible());

        int oks = 0;
        QObject panel;
        // Adds 1 only if the event carries this very manager, so a wrong sender leaves the count
        // at 0.
        local->events->on_connection_ok_connect(&panel, [&](Exp2ConnMgr *from) { oks += from == local.get(); });
        local->events->on_connection_ok(local.get());
        QCOMPARE(oks, 1);

        LogCapture log;
        local->delete_();
        // Releasing twice is allowed: the second call runs no hook and logs nothing, as the two
        // counts of 1 show.
        local->delete_();
        QCOMPARE(local->hooks.count(QStringLiteral("unregister")), 1);
        QCOMPARE(log.count(QStringLiteral("Unregistered from events. conn mgr uuid: c-2")), 1);

        auto with_worker = Exp2ConnMgr::create<PlainConnMgr>(defined, task, &holder, node("n", "w"));
        QVERIFY(with_worker->webs_client_mgr);
        QCOMPARE(with_worker->webs_client_mgr->node, with_worker->node);
        QVERIFY(with_worker->webs_client_mgr->get_webs_client().second.success);
        with_worker->delete_async();
        // Only the client is refused after the release; the webs_client_mgr object itself can
        // still be asked, and it reports failure through the second part of the pair.
        QVERIFY(!with_worker->webs_client_mgr->get_webs_client().second.success);
    }

    // The rows fix an order of precedence: the worker already selected, then the fixed one, then a
    // name holding the extension regardless of case, then the first ready worker. A rule that
    // applies but finds nothing ends at "Please select" and does not fall through: with "gone"
    // selected before, neither "b" nor "abc" is tried.
    void picker_preselection_data()
    {
        QTest::addColumn<QStringList>("current_before");
        QTest::addColumn<QString>("constant");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("selected");
        QTest::newRow("nothing steers") << QStringList{} << QString() << QString() << "Alpha (ready)";
        QTest::newRow("extension picks the first match") << QStringList{} << QString() << "abc" << "Worker-ABC-1";
        QTest::newRow("extension in capitals matches too") << QStringList{} << QString() << "ABC" << "Worker-ABC-1";
        QTest::newRow("no name has the extension") << QStringList{} << QString() << "xyz" << "Please select";
        QTest::newRow("the fixed worker") << QStringList{} << "b" << "abc" << "Beta";
        QTest::newRow("the current worker stays") << QStringList{"c"} << "b" << "abc" << "Gamma";
        QTest::newRow("the current worker left") << QStringList{"gone"} << "b" << "abc" << "Please select";
        QTest::newRow("a fixed worker that is not ready") << QStringList{} << "d" << QString() << "Please select";
    }

    void picker_preselection()
    {
        QFETCH(QStringList, current_before);
        QFETCH(QString, constant);
        QFETCH(QString, extension);
        ScriptedFleet fleet;
        Exp2WorkerNodeWidget picker(nullptr);
        // Binding a list of one ready worker with nothing else to steer it makes that worker the
        // selected one. The fixed worker is set only afterwards, so it cannot affect this first
        // choice.
        if (!current_before.isEmpty())
            picker.bind_nodes({node(current_before.first(), "before")});
        if (!constant.isEmpty())
            picker.set_constant_node(constant);
        int changes = 0;
        QObject receiver;
        // Connected after the preparing bind, so only the bind under test is counted.
        picker.events->on_worker_node_changed_connect(&receiver, [&] { ++changes; });
        const QList<std::shared_ptr<CloudNode>> nodes{node("a", "Alpha (ready)"), node("b", "Beta"),
                                                      node("c", "Gamma"), node("x", "Worker-ABC-1"),
                                                      node("d", "Delta", false)};
        picker.bind_nodes(nodes, extension.isEmpty() ? std::nullopt : std::optional<QString>(extension));
        QTEST(picker.ui->worker_node_combo->currentText(), "selected");
        // One event per bind, also in the row where "c" was selected before and stays selected.
        QCOMPARE(changes, 1);
        // Delta is left out because it is not ready, which is also why fixing "d" finds nothing.
        QCOMPARE(combo_texts(picker), (QStringList{"Please select", "Alpha (ready)", "Beta", "Gamma", "Worker-ABC-1",
                                                   "Start New Worker", "Reload Workers"}));
        // A fixed worker locks the choice, even when that worker is not in the list.
        QCOMPARE(picker.ui->worker_node_combo->isEnabled(), constant.isEmpty());
    }

    // A worker's entry tells its free memory where it is known: measured, or the free share of
    // the worker's size.
    void picker_entries_show_free_memory()
    {
        ScriptedFleet fleet;
        Exp2WorkerNodeWidget picker(nullptr);
        auto measured = node("a", "Alpha");
        // 3.5 times 2^30 bytes reads as 3.5GB. The percentage is given as well, but a measured
        // byte count takes precedence.
        measured->set_system_stat({.free_mem_percentage = 40.0, .free_mem_bytes = qint64(3.5 * (1LL << 30))});
        auto sized = node("b", "Beta");
        sized->instance_type_def = std::make_shared<CloudInstanceTypeDef>();
        sized->instance_type_def->memory_gb = 16;
        // Without a byte count the figure is worked out from the size: 25 percent of 16 GB is 4GB.
        sized->set_system_stat({.free_mem_percentage = 25.0});
        auto unknown = node("c", "Gamma");
        picker.bind_nodes({measured, sized, unknown});
        QCOMPARE(combo_texts(picker).mid(1, 3), (QStringList{"Alpha (3.5GB free memory)", "Beta (4GB free memory)", "Gamma"}));
    }

    void picker_entries_raise_their_events()
    {
        ScriptedFleet fleet;
        Exp2WorkerNodeWidget picker(nullptr);
        // Separate counters, because selecting an action row must raise its own event and must not
        // count as a change of worker.
        int changes = 0, launches = 0, reloads = 0;
        QObject receiver;
        picker.events->on_worker_node_changed_connect(&receiver, [&] { ++changes; });
        picker.events->on_launch_new_requested_connect(&receiver, [&] { ++launches; });
        picker.events->on_reload_worker_node_requested_connect(&receiver, [&] { ++reloads; });
        picker.bind_nodes({});
        QCOMPARE(combo_texts(picker), (QStringList{"Please select", "Start New Worker", "Reload Workers"}));
        QCOMPARE(picker.get_current_node(), nullptr);
        picker.bind_nodes({node("a", "Alpha")});
        // Each bind raised one change: the empty list first, then the one with Alpha.
        QCOMPARE(changes, 2);
        // With one worker the rows are 0 "Please select", 1 Alpha, 2 "Start New Worker" and 3
        // "Reload Workers".
        picker.ui->worker_node_combo->setCurrentIndex(2);
        QCOMPARE(launches, 1);
        QCOMPARE(picker.get_current_node(), nullptr);
        picker.ui->worker_node_combo->setCurrentIndex(3);
        QCOMPARE(reloads, 1);
        picker.ui->worker_node_combo->setCurrentIndex(1);
        QCOMPARE(changes, 3);
        QCOMPARE(picker.get_current_node()->uuid, QStringLiteral("a"));
        picker.ui->worker_node_combo->setCurrentIndex(0);
        // Going back to "Please select" raises none of the three: 3 changes, 1 launch and 1 reload
        // still make 5.
        QCOMPARE(changes + launches + reloads, 5);
        picker.events->on_worker_node_changed_disconnect(&receiver);
        // Disconnecting a receiver that is no longer connected has to be harmless.
        picker.events->on_worker_node_changed_disconnect(&receiver);
        picker.bind_nodes({});
        QCOMPARE(changes, 3);
    }

    void picker_manager_launches_when_no_fitting_worker_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("workers"); // name:state
        QTest::addColumn<QString>("launch");
        // The kind travels as an int in the table and is cast back to ZLVConn in the test.
        const int files = int(ZLVConn::NODE_FILE);
        const int extension = int(ZLVConn::SNOWFLAKE);
        // The expected launch carries the extension in lower case, while the message shows the
        // display name.
        const QString ext = zlv_conn_name(ZLVConn::SNOWFLAKE).toLower();
        const QString ext_name = zlv_conn_display_name(ZLVConn::SNOWFLAKE);
        QTest::newRow("k8s with an active worker") << "K8S" << files << QStringList{"w1:running"} << QString();
        QTest::newRow("k8s without the extension")
            << "K8S" << extension << QStringList{"w1:running"}
            << QStringLiteral("launch k|You need to be online with %1 capability to connect|%2").arg(ext_name, ext);
        QTest::newRow("k8s worker named with the extension in capitals")
            << "K8S" << extension << QStringList{"Worker-" + ext.toUpper() + "-1:running"} << QString();
        QTest::newRow("local container without workers")
            << "LOCAL" << files << QStringList{}
            << QStringLiteral("launch k|You need to be online to connect to %1|-").arg(zlv_conn_display_name(ZLVConn::NODE_FILE));
        QTest::newRow("local container ignores the extension") << "LOCAL" << extension << QStringList{"w1:running"} << QString();
        QTest::newRow("aws never launches by itself") << "AWS" << files << QStringList{} << QString();
        // The third part marks the worker as not ready. It could not be selected, yet its running
        // state is enough to keep a new one from being launched.
        QTest::newRow("active but not ready counts") << "LOCAL" << files << QStringList{"w1:running:notready"} << QString();
    }

    void picker_manager_launches_when_no_fitting_worker()
    {
        QFETCH(QString, provider);
        QFETCH(int, kind);
        QFETCH(QStringList, workers);
        QFETCH(QString, launch);
        ScriptedFleet fleet;
        int index = 0;
        for (const QString &worker : workers) {
            // "w1:running" gives two parts and a ready worker; "w1:running:notready" gives three
            // and one that is not ready.
            const QStringList parts = worker.split(QLatin1Char(':'));
            auto made = node(QString::number(index++), parts.at(0), parts.size() < 3, parts.at(1));
            made->ready = parts.size() < 3;
            fleet.nodes << made;
        }
        Exp2WorkerNodeWidget picker(nullptr);
        auto defined = std::make_shared<DefinedConnection>();
        defined->name = QStringLiteral("db");
        defined->conn_conf = ConnConfFactory::create(ZLVConn(kind));
        auto in_region = std::make_shared<CloudRegion>(provider, QStringLiteral("k"));
        defined->region = in_region;
        Exp2WorkerNodeMgr mgr(&picker, in_region, defined, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
        QCOMPARE(picker.ui->conn_description_label->text(), defined->friendly_desc());
        mgr.initialize();
        mgr.on_display();
        // An empty launch column means that the fleet was asked for nothing at all, so an
        // unexpected refresh fails the row too.
        QCOMPARE(fleet.calls, launch.isEmpty() ? QStringList{} : QStringList{launch});
    }

    void picker_manager_follows_the_fleet()
    {
        ScriptedFleet fleet;
        fleet.nodes = {node("a", "Alpha"), node("b", "Beta")};
        auto in_region = std::make_shared<CloudRegion>(QStringLiteral("AWS"), QStringLiteral("eu"));
        auto defined = std::make_shared<DefinedConnection>();
        defined->conn_conf = std::make_shared<S3ConnConf>();
        defined->region = in_region;
        // Made on the heap without a parent, because the test deletes it further down while a
        // manager still refers to it.
        auto *picker = new Exp2WorkerNodeWidget(nullptr);
        int changes = 0;
        QObject receiver;
        // Connected before the manager exists, so the bind made by initialize() is the first
        // change counted and the fleet's event the second.
        picker->events->on_worker_node_changed_connect(&receiver, [&] { ++changes; });
        {
            Exp2WorkerNodeMgr mgr(picker, in_region, defined, std::make_shared<Explore2Task>(Explore2Mode::LOAD),
                                  QStringLiteral("b"));
            mgr.initialize();
            QVERIFY(!picker->ui->worker_node_combo->isEnabled());
            QCOMPARE(mgr.get_current_node()->uuid, QStringLiteral("b"));
            // Any region's change reloads this picker: one worker-changed event.
            fleet.on_cloud_nodes_changed(std::make_shared<CloudRegion>(QStringLiteral("AWS"), QStringLiteral("us")));
            QCOMPARE(changes, 2);
            picker->ui->worker_node_combo->setEnabled(true);
            // Reload is the last row and launching the one before it. Both requests name "eu", the
            // picker's own region, although the last fleet event was about "us".
            picker->ui->worker_node_combo->setCurrentIndex(picker->ui->worker_node_combo->count() - 1);
            QCOMPARE(fleet.calls, QStringList{"refresh eu"});
            picker->ui->worker_node_combo->setCurrentIndex(picker->ui->worker_node_combo->count() - 2);
            QCOMPARE(fleet.calls, (QStringList{"refresh eu", "launch eu|-|-"}));
        }
        // A manager that is gone hears nothing, and nothing reaches a picker that is gone.
        fleet.on_cloud_nodes_changed(in_region);
        // Still 2: neither the action rows nor the event after the manager's end changed the
        // worker.
        QCOMPARE(changes, 2);
        Exp2WorkerNodeMgr outliving(picker, in_region, defined, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
        delete picker;
        // No check follows; the step passes if the event returns without touching the deleted
        // picker.
        fleet.on_cloud_nodes_changed(in_region);
    }

private:
    // Holds the client transport from init() to cleanup(), so it outlives every object a test
    // creates on its stack.
    std::unique_ptr<ClientTransport> _transport;
};

// Creates no application object itself. The tests build widgets and wait on the event loop, so the
// caller must have a QApplication in place. The result is non-zero when a test failed.
int run_tst_explorer_worker(int argc, char **argv)
{
    TstExplorerWorker test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_explorer_worker.moc"
