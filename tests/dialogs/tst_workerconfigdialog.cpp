// The Cloud Worker configuration dialog: its task views, the worker list, the details of the
// page's worker, "Start New", the data source change and the closing buttons, over a scripted
// Cloud Worker manager and explorer.

#include "../testsupport/logcapture.h"
#include "../testsupport/scripted_configfleet.h"

#include "dialogs/dialogexplorer.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/workerconfigdialog.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include "common/commonwidgets_sampling.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

// Lets the enum travel in a QVariant, which the test table and QFETCH need. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(CloudWorkerConfigTask)

namespace {

// Builds a worker record with fixed hardware and version, the values that details() later expects
// in the labels. Only the memory size can be varied, because the free percentage is worked out
// from it.
CloudNodePtr make_node(const CloudRegionPtr &region, const QString &id, const QString &name, bool ready,
                       double memory_gb = 4)
{
    auto node = std::make_shared<CloudNode>();
    node->instance_id = id;
    // The instance id serves as uuid too, so two records made with the same id describe the same
    // worker while being different objects.
    node->uuid = id;
    node->name = name;
    node->ready = ready;
    // The flag and the state are set together: a worker that is not ready is PENDING, never
    // RUNNING with ready false.
    node->state = ready ? CloudNode::RUNNING : CloudNode::PENDING;
    node->version = QStringLiteral("2.4.1");
    node->region = region;
    auto type = std::make_shared<CloudInstanceTypeDef>();
    type->instance_type = QStringLiteral("m5.xlarge");
    type->cpu_cores = 4;
    type->gpu_cores = 1;
    type->memory_gb = memory_gb;
    node->instance_type_def = type;
    return node;
}

// Returns the entries in display order, so one comparison checks the texts, their order and their
// number.
QStringList combo_texts(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// Region A with two ready workers and one starting, region B without workers, this computer's
// region with one worker.
struct Fleet : ScriptedConfigFleet
{
    // The regions must stay declared above the workers: members are initialized in the order of
    // declaration, and each make_node() call below copies one of these pointers.
    CloudRegionPtr a = std::make_shared<CloudRegion>(CloudRegion::AWS, QStringLiteral("eu-west-1"),
                                                     QStringLiteral("Europe (Ireland)"));
    CloudRegionPtr b = std::make_shared<CloudRegion>(CloudRegion::K8S, QStringLiteral("svc-b"),
                                                     QStringLiteral("Service B"));
    CloudRegionPtr local = std::make_shared<LocalContainerRegion>();
    CloudNodePtr alpha = make_node(a, QStringLiteral("i-alpha"), QStringLiteral("alpha"), true);
    // The one worker that is not ready. The combo leaves it out unless it is the page's own
    // worker.
    CloudNodePtr beta = make_node(a, QStringLiteral("i-beta"), QStringLiteral("beta"), false);
    CloudNodePtr gamma = make_node(a, QStringLiteral("i-gamma"), QStringLiteral("gamma"), true);
    CloudNodePtr mine = make_node(local, QStringLiteral("w-local"), QStringLiteral("local-1"), true);

    // The members are complete when this body runs, so the regions and workers can be handed to
    // the scripted base here.
    Fleet()
    {
        regions = {a, b, local};
        for (const CloudNodePtr &node : {alpha, beta, gamma, mine})
            add(node);
    }
};

} // namespace

// Each test gets a new Fleet, opens a dialog through open() and works on its widgets directly.
// What the dialog did shows in three places: the callbacks counter, the calls recorded by the
// fleet, and the dialog's own result and flags. Most tests do not show the dialog, which is why
// they ask isHidden().
class TstWorkerConfigDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fleet> fleet;
    // Counts how often a dialog made by open() called back. init() sets it to 0 for each test and
    // data row, so the checks can use absolute numbers.
    int callbacks = 0;

    // The task and the page's worker are what tests vary; a null node means the page has no worker
    // yet. The default worker id "7" is what the details tests expect to read, and std::nullopt
    // stands for a page without one.
    std::unique_ptr<CloudWorkerConfigDialog> open(CloudWorkerConfigTask task, CloudNodePtr node,
                                                  std::optional<QString> worker_id = QStringLiteral("7"),
                                                  ConnConfPtr conn = {})
    {
        // Without a source from the test the page reads a file on the worker, a kind of source
        // that keeps the worker choice.
        if (!conn)
            conn = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv"));
        return std::make_unique<CloudWorkerConfigDialog>(
            nullptr, [this](CloudWorkerConfigDialog &) { ++callbacks; }, 3, conn,
            SamplingSettings::create_default_instance(), task, std::move(node), std::move(worker_id));
    }

private slots:
    // Runs once before the first test. The handler set here answers cancelled; tests that need
    // another answer or want to count boxes put a ModalScript in scope.
    void initTestCase()
    {
        qRegisterMetaType<CloudWorkerConfigTask>();
        // No box may wait for a user.
        ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
    }
    // Runs before each test and each data row, so workers, figures and recorded calls from one row
    // are not seen by the next.
    void init()
    {
        fleet = std::make_unique<Fleet>();
        callbacks = 0;
    }
    // Drops the fleet before the next init() builds another. Without it, the assignment there
    // would create the new fleet while the old one still lives.
    void cleanup() { fleet.reset(); }

    // Each task: title, what is hidden, what is pointed at (in order), and the details pane.
    void task_views_data()
    {
        QTest::addColumn<CloudWorkerConfigTask>("task");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("hidden");
        // Compared as an ordered list: the object names must come in the order in which the dialog
        // stores the highlighted widgets.
        QTest::addColumn<QStringList>("highlighted");
        QTest::addColumn<bool>("details_open");
        // The title for all tasks but the two that move or reload data, which have their own.
        const QString standard = QStringLiteral("Cloud Worker Configuration");
        using T = CloudWorkerConfigTask;
        QTest::newRow("default") << T::DEFAULT << standard << QStringList() << QStringList() << false;
        // Moving to the cloud is about picking a worker, so the source, the sampling and the
        // actions on an existing worker are hidden, and nothing is highlighted.
        QTest::newRow("upload") << T::UPLOAD_TO_CLOUD << QStringLiteral("Move to Cloud")
                                << QStringList{"data_source_group_box", "sampling_settings_groupbox", "reload_button",
                                               "replicate_button", "node_details_button"}
                                << QStringList() << false;
        // The source and sampling stay visible here, unlike for the upload, and the worker choice
        // is highlighted.
        QTest::newRow("load from source") << T::LOAD_FROM_ORIGINAL_SOURCE << QStringLiteral("Load from original source")
                                          << QStringList{"reload_button", "node_details_button"}
                                          << QStringList{"cloud_node_settings_group_box", "cloud_nodes_combo"} << false;
        QTest::newRow("data source") << T::CHANGE_DATA_SOURCE << standard << QStringList()
                                     << QStringList{"data_source_group_box", "data_source_label",
                                                    "data_source_tool_button"}
                                     << false;
        QTest::newRow("sampling") << T::CHANGE_SAMPLING_SETTINGS << standard << QStringList()
                                  << QStringList{"sampling_settings_groupbox"} << false;
        // Two of the three names belong to the advanced settings and are not in the list of
        // widgets that task_views() checks for hiding; they are checked through the highlight
        // list.
        QTest::newRow("engine") << T::CHANGE_ENGINE << standard << QStringList()
                                << QStringList{"advanced_settings_push_button",
                                               "selected_advanced_settings_description_label",
                                               "sampling_settings_groupbox"}
                                << false;
        QTest::newRow("worker") << T::CHANGE_NODE << standard << QStringList()
                                << QStringList{"cloud_node_settings_group_box", "cloud_nodes_combo"} << false;
        QTest::newRow("replicate") << T::REPLICATE << standard << QStringList() << QStringList{"replicate_button"}
                                   << false;
        // The one row in which the details pane is open from the start.
        QTest::newRow("details") << T::VIEW_NODE_DETAILS << standard << QStringList()
                                 << QStringList{"node_details_button"} << true;
    }
    // Uses gamma, a ready worker, in each row, so that differences between the views come from the
    // task and not from the worker's state.
    void task_views()
    {
        QFETCH(CloudWorkerConfigTask, task);
        QFETCH(QString, title);
        QFETCH(QStringList, hidden);
        QFETCH(QStringList, highlighted);
        QFETCH(bool, details_open);
        auto dialog = open(task, fleet->gamma);
        QCOMPARE(dialog->windowTitle(), title);
        // The worker group and the button box are in no row's hidden list, so the loop also proves
        // that they stay visible for each task.
        for (const char *name : {"data_source_group_box", "sampling_settings_groupbox", "cloud_node_settings_group_box",
                                 "reload_button", "replicate_button", "node_details_button", "buttonBox"}) {
            // Looked up by object name, as the table holds names. The check that follows prints
            // the missing name and leaves the test before the pointer is used.
            auto *widget = dialog->findChild<QWidget *>(name);
            QVERIFY2(widget, name);
            QCOMPARE(widget->isHidden(), hidden.contains(QString(name)));
        }
        QStringList pointed;
        // std::as_const keeps the range loop from detaching a shared Qt container.
        for (QWidget *widget : std::as_const(dialog->highlighted_widgets))
            pointed << widget->objectName();
        QCOMPARE(pointed, highlighted);
        QCOMPARE(dialog->is_node_details_visible(), details_open);
        // The pane's frame must agree with is_node_details_visible(); the two could drift apart if
        // one were changed without the other.
        QCOMPARE(dialog->ui->cloud_node_details_frame->isHidden(), !details_open);
        // The status line waits for the user's pick, even with the page's worker preselected.
        QVERIFY(dialog->ui->selected_node_status_label->isHidden());
        if (task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD)
            QVERIFY(dialog->ui->title_label->text().startsWith(QStringLiteral("Please select a Cloud Worker below")));
        else if (task == CloudWorkerConfigTask::DEFAULT)
            QVERIFY(dialog->ui->title_label->text().startsWith(QStringLiteral("View and edit")));
    }

    // Which workers are offered, which entry is current, and what OK hands back.
    void worker_combo_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("entries");
        // The position of the entry that is current right after opening. Index 0 is the prompt
        // "Please select", which stands for no worker.
        QTest::addColumn<int>("current_index");
        QTest::addColumn<QString>("selected");
        // Without a worker, ready workers of all regions are offered, this computer's included.
        // beta is missing as it is still starting, and region B has no worker to add.
        QTest::newRow("no worker") << QString() << QStringList{"Please select", "Europe (Ireland) - alpha",
                                                               "Europe (Ireland) - gamma", "Local Container", "Start New"}
                                   << 0 << QString();
        // A record of the same worker from a refreshed list: the instance id makes it current.
        QTest::newRow("ready") << "gamma"
                               << QStringList{"Please select", "Europe (Ireland) - alpha",
                                              "Europe (Ireland) - gamma - current", "Start New"}
                               << 2 << "i-gamma";
        // The page's own worker is listed although it is not ready, in its usual place between
        // alpha and gamma, hence index 2.
        QTest::newRow("not ready") << "beta"
                                   << QStringList{"Please select", "Europe (Ireland) - alpha",
                                                  "Europe (Ireland) - beta - current", "Europe (Ireland) - gamma",
                                                  "Start New"}
                                   << 2 << "i-beta";
        // A worker the fleet does not know is added behind the known ones of the region and before
        // "Start New", which gives index 3.
        QTest::newRow("not listed") << "delta"
                                    << QStringList{"Please select", "Europe (Ireland) - alpha",
                                                   "Europe (Ireland) - gamma", "Europe (Ireland) - delta - current",
                                                   "Start New"}
                                    << 3 << "i-delta";
        // With the page on this computer, the cloud workers are not offered. In the rows above it
        // is the other way round: a page on a cloud worker does not list the local container.
        QTest::newRow("this computer") << "local"
                                       << QStringList{"Please select", "Local Container - current", "Start New"} << 1
                                       << "w-local";
    }
    // Turns the row's short name into a worker record, opens the dialog on it and compares the
    // list, the current entry and the worker that OK would return.
    void worker_combo()
    {
        QFETCH(QString, current);
        QFETCH(QStringList, entries);
        QFETCH(int, current_index);
        QFETCH(QString, selected);
        // Stays null for the row with an empty name, which is the page without a worker.
        CloudNodePtr node;
        if (current == QLatin1String("gamma"))
            node = make_node(fleet->a, QStringLiteral("i-gamma"), QStringLiteral("gamma"), true);
        else if (current == QLatin1String("beta"))
            node = fleet->beta;
        else if (current == QLatin1String("delta"))
            node = make_node(fleet->a, QStringLiteral("i-delta"), QStringLiteral("delta"), true);
        else if (current == QLatin1String("local"))
            node = fleet->mine;
        auto dialog = open(CloudWorkerConfigTask::DEFAULT, node);
        QCOMPARE(combo_texts(dialog->ui->cloud_nodes_combo), entries);
        QCOMPARE(dialog->ui->cloud_nodes_combo->currentIndex(), current_index);
        const CloudNodePtr chosen = dialog->get_selected_node();
        // Compared by instance id rather than by pointer, because the record handed back may be
        // the fleet's or the page's. No worker becomes an empty string.
        QCOMPARE(chosen ? chosen->instance_id : QString(), selected);
        // Filling the list and selecting an entry in code must not be taken for a pick of "Start
        // New", so no launch may be recorded.
        QCOMPARE(fleet->calls.filter(QStringLiteral("launch")), QStringList());
    }

    // Picking a worker shows its free memory; the prompt afterwards keeps that line.
    void status_line()
    {
        // The figures are keyed by instance id. Their decimals show the number format: 3.5 and
        // 21.25 are printed in full, while 12 and 40 below get no trailing zeros.
        fleet->figures.insert(QStringLiteral("i-alpha"), {.free_mem_gb = 3.5, .free_mem_percentage = 21.25});
        fleet->figures.insert(QStringLiteral("w-local"), {.free_mem_gb = 12, .free_mem_percentage = 40});
        // With no worker on the page the list is prompt, alpha, gamma, Local Container, "Start
        // New", so index 1 is alpha and index 3 the local one.
        auto dialog = open(CloudWorkerConfigTask::CHANGE_NODE, {});
        QLabel *status = dialog->ui->selected_node_status_label;
        dialog->ui->cloud_nodes_combo->setCurrentIndex(1);
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(), QStringLiteral("alpha has 3.5GB free memory (21.25%)"));
        dialog->ui->cloud_nodes_combo->setCurrentIndex(3);
        QCOMPARE(status->text(), QStringLiteral("Local Container has 12GB free memory (40%)"));
        dialog->ui->cloud_nodes_combo->setCurrentIndex(0);
        QCOMPARE(status->text(), QStringLiteral("Local Container has 12GB free memory (40%)"));
        // The line still names the local container, but the selection is empty: the text must not
        // be read as the current choice.
        QVERIFY(!dialog->get_selected_node());
    }

    // OK in the details view with the page's worker still starting hands that worker back, so
    // the page stays where it is.
    void ok_in_details_keeps_a_starting_worker()
    {
        CloudNodePtr handed_back;
        // Built without open(), because this test needs a callback of its own that reads the
        // selection at the moment the dialog calls back.
        CloudWorkerConfigDialog dialog(
            nullptr, [&](CloudWorkerConfigDialog &d) { handed_back = d.get_selected_node(); }, 3,
            std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/a.csv")),
            SamplingSettings::create_default_instance(), CloudWorkerConfigTask::VIEW_NODE_DETAILS, fleet->beta,
            QStringLiteral("7"));
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Would still be null if the callback had not run, or if the dialog had dropped the worker
        // for not being ready.
        QVERIFY(handed_back);
        QCOMPARE(handed_back->instance_id, QStringLiteral("i-beta"));
    }

    // The details pane shows the page's worker; the free share is of the instance type's memory.
    void details_data()
    {
        QTest::addColumn<double>("memory_gb");
        QTest::addColumn<qint64>("free_bytes"); // -1: the figures were never fetched
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("percent");
        // One byte less than a quarter of 4 GB: 1073741823 of 4294967296 is just under 25 percent.
        // The expected 24 shows that the share is cut down, not rounded.
        QTest::newRow("just under a quarter") << 4.0 << qint64(1073741823) << "4 GB"
                                              << "24";
        // An even case beside it: 8589934592 is half of the 17179869184 bytes in 16 GB.
        QTest::newRow("sixteen") << 16.0 << qint64(8589934592) << "16 GB"
                                 << "50";
        // With a total of 0 there is nothing to divide by, so the percentage stays empty although
        // the free bytes are known.
        QTest::newRow("no total memory") << 0.0 << qint64(1073741823) << "0 GB" << "";
        // Zero is a real figure and is shown as "0"; compare the last row, where a missing figure
        // leaves the label empty.
        QTest::newRow("nothing free") << 16.0 << qint64(0) << "16 GB"
                                      << "0";
        QTest::newRow("never fetched") << 16.0 << qint64(-1) << "16 GB" << "";
    }
    // Opens the dialog in the details view and compares each label with where its value comes
    // from: the worker record, the fetched figures, the page's worker id or the process figures.
    void details()
    {
        QFETCH(double, memory_gb);
        QFETCH(qint64, free_bytes);
        QFETCH(QString, total);
        QFETCH(QString, percent);
        // A worker of its own rather than one from Fleet, since the memory size changes from row
        // to row.
        const CloudNodePtr node = make_node(fleet->a, QStringLiteral("i-omega"), QStringLiteral("omega"), true,
                                            memory_gb);
        fleet->add(node);
        // For -1 no entry is made at all, which leaves the free memory, its percentage and the
        // worker count without a source.
        if (free_bytes >= 0)
            fleet->figures.insert(node->instance_id, {.free_mem_bytes = free_bytes, .workers_count = 3});
        fleet->worker_stats.insert(node->instance_id, {.os_pid = 4242, .memory_bytes = 1048576});
        auto dialog = open(CloudWorkerConfigTask::VIEW_NODE_DETAILS, node);
        const auto &ui = *dialog->ui;
        // The label shows the region's identifier, not the readable name that the combo uses
        // ("Europe (Ireland)").
        QCOMPARE(ui.region_name_value_label->text(), QStringLiteral("eu-west-1"));
        QCOMPARE(ui.cloud_node_name_value_label->text(), QStringLiteral("omega"));
        QCOMPARE(ui.instance_id_value_label->text(), QStringLiteral("i-omega"));
        QCOMPARE(ui.instance_type_value_label->text(), QStringLiteral("m5.xlarge"));
        QCOMPARE(ui.cloud_node_state_value_label->text(), QStringLiteral("running"));
        QCOMPARE(ui.node_version_value_label->text(), QStringLiteral("2.4.1"));
        QCOMPARE(ui.cpu_value_label->text(), QStringLiteral("4"));
        QCOMPARE(ui.gpu_value_label->text(), QStringLiteral("1"));
        QCOMPARE(ui.total_memory_value_label->text(), total);
        QCOMPARE(ui.free_memory_percentage_value_label->text(), percent);
        // The expected text comes from the same TextUtil function, so this checks that the right
        // number reaches the label and does not fix the format.
        QCOMPARE(ui.free_memory_value_label->text(),
                 free_bytes >= 0 ? TextUtil::bytes_to_text(free_bytes) : QString());
        QCOMPARE(ui.workers_value_label->text(), free_bytes >= 0 ? QStringLiteral("3") : QString());
        // Comes from the page through open(), so it is there in the "never fetched" row as well.
        QCOMPARE(ui.worker_id_value_label->text(), QStringLiteral("7"));
        // The process figures have their own table in the fleet and appear even when the memory
        // figures are missing.
        QCOMPARE(ui.process_id_value_label->text(), QStringLiteral("4242"));
        QCOMPARE(ui.worker_memory_value_label->text(), TextUtil::bytes_to_text(qint64(1048576)));
    }

    // A worker that cannot tell its process figures: the labels stay, the log says why.
    void worker_stat_failure()
    {
        // Must exist before the dialog is opened, since the details view asks for the process
        // figures while it is being built.
        LogCapture log;
        fleet->worker_stat_failure = QStringLiteral("no answer from the worker");
        auto dialog = open(CloudWorkerConfigTask::VIEW_NODE_DETAILS, fleet->alpha);
        // The id is known to the page and needs no answer from the worker, so the failure empties
        // just the two process labels below it.
        QCOMPARE(dialog->ui->worker_id_value_label->text(), QStringLiteral("7"));
        QVERIFY(dialog->ui->process_id_value_label->text().isEmpty());
        QVERIFY(dialog->ui->worker_memory_value_label->text().isEmpty());
        QCOMPARE(dialog->ui->cloud_node_name_value_label->text(), QStringLiteral("alpha"));
        // Exactly one entry: the failure is logged, and not once per label.
        QCOMPARE(log.count(QStringLiteral("no answer from the worker")), 1);
    }

    // Clicks the button twice and checks that the window grows with the pane and goes back to the
    // same height as before.
    void details_button_toggles_the_pane()
    {
        auto dialog = open(CloudWorkerConfigTask::DEFAULT, fleet->alpha);
        // This test needs a shown window, because it compares heights and uses isVisible(), which
        // is false for children of a window that was not shown.
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const int closed_height = dialog->height();
        QTest::mouseClick(dialog->ui->node_details_button, Qt::LeftButton);
        QVERIFY(dialog->is_node_details_visible());
        QVERIFY(dialog->ui->cloud_node_details_frame->isVisible());
        // The height may change only after layout events have been handled, so the check is
        // repeated until it holds or times out. The same goes for the last comparison.
        QTRY_VERIFY(dialog->height() > closed_height);
        QTest::mouseClick(dialog->ui->node_details_button, Qt::LeftButton);
        QVERIFY(!dialog->is_node_details_visible());
        // The arrow points right while the pane is closed.
        QCOMPARE(dialog->ui->node_details_button->arrowType(), Qt::RightArrow);
        QTRY_COMPARE(dialog->height(), closed_height);
    }

    // "Start New" closes the dialog without calling back and launches where it should.
    void start_new_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("preferred");
        QTest::addColumn<QStringList>("launched");
        // Both regions are known here, the worker's (eu-west-1) and the preferred one (svc-b). The
        // worker's region wins.
        QTest::newRow("in the worker's region") << "alpha" << true << QStringList{"launch eu-west-1"};
        // Without a worker on the page the preferred region is used, even though it has no workers
        // yet.
        QTest::newRow("in the preferred region") << "" << true << QStringList{"launch svc-b"};
        // With neither region there is nowhere to launch: nothing is started and the user gets a
        // message instead.
        QTest::newRow("no region at all") << "" << false << QStringList();
    }
    void start_new()
    {
        QFETCH(QString, current);
        QFETCH(bool, preferred);
        QFETCH(QStringList, launched);
        // Has to be set before "Start New" is picked, as the pick itself starts the launch.
        if (preferred)
            fleet->preferred = fleet->b;
        ModalScript script;
        // Used just by the row without a region; in the other rows no box may appear, which the
        // count of 0 checks.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        auto dialog = open(CloudWorkerConfigTask::CHANGE_NODE, current.isEmpty() ? CloudNodePtr() : fleet->alpha);
        QComboBox *combo = dialog->ui->cloud_nodes_combo;
        // Found by item data because its position depends on the row: index 3 when the page has
        // alpha, index 4 when it has no worker and the local container is listed too. Changing the
        // index is the pick.
        combo->setCurrentIndex(combo->findData(CloudWorkerConfigDialog::LAUNCH_NEW));
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        // The page must not be told about a choice: there is no selected worker to read at this
        // point.
        QCOMPARE(callbacks, 0);
        QCOMPARE(fleet->calls.filter(QStringLiteral("launch")), launched);
        if (launched.isEmpty()) {
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().text, QStringLiteral("You do not have an active Cloud Worker configuration. "
                                                        "Please open settings to configure."));
            QCOMPARE(script.last().title, QStringLiteral("Info"));
        } else {
            QCOMPARE(script.count(), 0);
        }
    }

    // A file of this computer or data in memory leaves the worker choice; other sources keep it.
    void data_source_change_data()
    {
        // Carries the ZLVConn value as an int; the explorer below turns it back into the enum to
        // decide which conf to return.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("keeps_worker");
        QTest::newRow("local file") << int(ZLVConn::LOCAL_FILE) << false;
        QTest::newRow("in memory") << int(ZLVConn::IN_MEMORY) << false;
        QTest::newRow("worker file") << int(ZLVConn::NODE_FILE) << true;
    }
    // Changes the source twice in one dialog. Each pick gives another file name and sample size,
    // so anything left over from the first one would be noticed.
    void data_source_change()
    {
        QFETCH(int, kind);
        QFETCH(bool, keeps_worker);
        QList<DialogExploreRequest> requests;
        // Numbers the answers: the first pick gives pick1.csv and a sample size of 100, the second
        // pick2.csv and 200.
        int picks = 0;
        const auto previous = DialogExplorer::install(
            [&](QWidget *, const DialogExploreRequest &request) -> std::optional<DialogExploreAnswer> {
                requests << request;
                ++picks;
                ConnConfPtr conn;
                if (ZLVConn(kind) == ZLVConn::LOCAL_FILE)
                    conn = std::make_shared<LocalFileConnConf>(QStringLiteral("/tmp/pick%1.csv").arg(picks));
                else if (ZLVConn(kind) == ZLVConn::IN_MEMORY)
                    conn = std::make_shared<InMemoryConnConf>();
                else
                    conn = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/pick%1.csv").arg(picks));
                // New settings for each answer, so the two picks do not share an object and the
                // second cannot change the first by accident.
                auto settings = SamplingSettings::create_default_instance();
                settings->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::TOP));
                settings->change_with_sample_size_app(100 * picks);
                return DialogExploreAnswer{conn, {}, {}, {}, settings};
            });
        // The details view is opened on purpose, since the last check needs a pane that can be
        // closed by losing the worker.
        auto dialog = open(CloudWorkerConfigTask::VIEW_NODE_DETAILS, fleet->alpha);
        QVERIFY(dialog->is_node_details_visible());
        dialog->ui->data_source_tool_button->click();
        dialog->ui->data_source_tool_button->click();
        // The explorer holds references to locals of this test, so it is taken out before a
        // failing check can leave the method.
        DialogExplorer::install(previous);

        QCOMPARE(requests.size(), 2);
        QVERIFY(requests.first().select_input);
        QCOMPARE(requests.first().ok_button_text, QStringLiteral("Select"));
        QCOMPARE(dialog->conn_conf->conn_type, ZLVConn(kind));
        QCOMPARE(dialog->ui->data_source_label->text(), dialog->conn_conf->friendly_long_desc());
        // 100 times 2 picks: the settings read back are those of the second answer.
        QCOMPARE(dialog->get_selected_sampling_settings()->sample_size_app, std::optional<qint64>(200));
        // One sampling panel, given the second pick's settings.
        QCOMPARE(dialog->ui->sampling_settings_groupbox->findChildren<SamplingSettingsWidget *>().size(), 1);
        // Empty for a source the worker cannot reach from its own disk, namely a local file or
        // memory; alpha for a file on the worker.
        const CloudNodePtr chosen = dialog->get_selected_node();
        QCOMPARE(chosen ? chosen->instance_id : QString(), keeps_worker ? QStringLiteral("i-alpha") : QString());
        // The pane describes the selected worker, so it closes together with the choice.
        QCOMPARE(dialog->is_node_details_visible(), keeps_worker);
    }

    void cancelled_explorer_changes_nothing()
    {
        const auto previous = DialogExplorer::install(
            [](QWidget *, const DialogExploreRequest &) -> std::optional<DialogExploreAnswer> { return std::nullopt; });
        auto dialog = open(CloudWorkerConfigTask::CHANGE_DATA_SOURCE, fleet->alpha);
        // Keeps the shared pointer, so the check below compares the object itself: an equal but
        // newly made conf would fail as well.
        const ConnConfPtr before = dialog->conn_conf;
        dialog->ui->data_source_tool_button->click();
        DialogExplorer::install(previous);
        QCOMPARE(dialog->conn_conf, before);
        // Compared by pointer too: the selection is still the fleet's own record.
        QCOMPARE(dialog->get_selected_node(), fleet->alpha);
    }

    // OK, Reload and Replicate call back once with their flag; Cancel never does.
    // OK without a worker keeps the dialog open and says what is missing; a chosen one closes it.
    void move_to_cloud_waits_for_a_worker()
    {
        // A page that has not moved yet: a local file as source, no worker and no worker id.
        auto dialog = open(CloudWorkerConfigTask::UPLOAD_TO_CLOUD, {}, std::nullopt,
                           std::make_shared<LocalFileConnConf>(QStringLiteral("/tmp/sales.csv")));
        QCOMPARE(dialog->ui->cloud_nodes_combo->currentIndex(), 0);
        {
            ModalScript script;
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            QCOMPARE(script.count(), 1);
            // The missing choice is reported at OK, and the dialog stays usable: the same object
            // is used for the second attempt below.
            QCOMPARE(script.last().text, QStringLiteral("Please select a Cloud Worker"));
        }
        QCOMPARE(callbacks, 0);
        // Rejected is also the value before a dialog has been closed. Together with the callback
        // count it shows that OK was not carried out.
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        // Index 1 is alpha, the first ready worker after the prompt.
        dialog->ui->cloud_nodes_combo->setCurrentIndex(1);
        QVERIFY(dialog->get_selected_node());
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(callbacks, 1);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
    }

    void closing_buttons_data()
    {
        // For reload and replicate this is the object name used to find the button; "ok" and
        // "cancel" are keys that closing_buttons() maps to the standard buttons.
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("reload");
        QTest::addColumn<bool>("replicate");
        QTest::addColumn<int>("called");
        QTest::addColumn<int>("result");
        QTest::newRow("ok") << "ok" << false << false << 1 << int(QDialog::Accepted);
        // Reload and Replicate close the dialog as accepted, just like OK. The page can tell them
        // apart by the two flags, of which at most one is set in each row.
        QTest::newRow("reload") << "reload_button" << true << false << 1 << int(QDialog::Accepted);
        QTest::newRow("replicate") << "replicate_button" << false << true << 1 << int(QDialog::Accepted);
        QTest::newRow("cancel") << "cancel" << false << false << 0 << int(QDialog::Rejected);
    }
    // Clicks one button per row on a new dialog, then checks the callback count, the result and
    // both flags, so a flag set by the wrong button would be noticed.
    void closing_buttons()
    {
        QFETCH(QString, button);
        QFETCH(bool, reload);
        QFETCH(bool, replicate);
        QFETCH(int, called);
        QFETCH(int, result);
        auto dialog = open(CloudWorkerConfigTask::DEFAULT, fleet->alpha);
        if (button == QLatin1String("ok"))
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        else if (button == QLatin1String("cancel"))
            dialog->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        else
            dialog->findChild<QPushButton *>(button)->click();
        // The click has done its work when it returns, so the count and the result can be read
        // without waiting for events.
        QCOMPARE(callbacks, called);
        QCOMPARE(dialog->result(), result);
        QCOMPARE(dialog->reload_requested, reload);
        QCOMPARE(dialog->replicate_requested, replicate);
    }
};

QTEST_MAIN(TstWorkerConfigDialog)
#include "tst_workerconfigdialog.moc"
