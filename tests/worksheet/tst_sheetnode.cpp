// The worksheet page whose worksheet lives on a Cloud Worker, driven as the user drives it,
// against a scripted worker that keeps its own copy of the worksheet: where steps run, how
// commands reach the worker in batches, what a failed or lost batch leaves behind, undo and redo,
// and the worksheet state and sample fetches with the page's busy state around them.
#include "testmainwin.h"
#include "recipe_steps.h"

#include "scripted_worker.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "shellwidgets/notifier.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"

#include "zelvorantcore/base/core_conf.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSemaphore>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Six rows on the worker; the page's sample is the first four.
const QByteArray SALES_CSV = "code,amount,city\n007,10,Oslo\n008,20,Lima\n009,,Oslo\n010,40,Pune\n011,50,Lima\n"
                             "012,60,Oslo\n";

using Worker = ScriptedWorker;

StepPtr filter_step(const QString &expression, bool worker_only)
{
    StepPtr step = sheetrules::make_filter_step(expression);
    step->run_on_node = worker_only;
    return step;
}

QString step_label(const StepPtr &step)
{
    QString label = step->step_type.name();
    if (step->step_type == StepType::DELETE_COLUMNS)
        label += QLatin1Char(':') + step->param_text_list(StepParam::COLUMN_LIST).join(QLatin1Char(','));
    return label;
}

// Each batch the worker received: "!" for a reset, then its steps' labels.
QStringList batches(const Worker &worker)
{
    QStringList sent;
    for (const QJsonObject &request : worker.requests(Worker::RUN_STEPS)) {
        QStringList labels;
        for (const StepPtr &step : steps_from_json(request.value(QStringLiteral("step_dict_list")).toArray()))
            labels << step_label(step);
        sent << (request.value(QStringLiteral("reset_steps")).toBool() ? QStringLiteral("!") : QString())
                    + labels.join(QLatin1Char(' '));
    }
    return sent;
}

// A recipe's steps after the load step, compared in full (type, parameters, worker flag).
QStringList recipe_text(const StepList &steps)
{
    QStringList texts;
    for (const StepPtr &step : sheetrules::without_load_steps(steps))
        texts << QString::fromUtf8(QJsonDocument(step->to_json()).toJson(QJsonDocument::Compact));
    return texts;
}

// The message boxes shown so far, message and details together.
QStringList boxes(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.title + QLatin1Char('|') + request.text + QLatin1Char('|') + request.details;
    }
    return texts;
}

// Running, or ended with its finish not yet handled on the GUI thread (isRunning() is false
// before the finished signal has even been sent).
bool running(ZLVThread *job)
{
    return job && job->in_progress();
}

// A loaded page over SALES_CSV, reading the first four rows; with a worker, the worksheet also
// lives on the scripted worker "test-node".
struct WorkerSheet
{
    QTemporaryDir dir;
    QString csv_path;
    std::shared_ptr<CloudNode> node;
    std::shared_ptr<Worker> worker;
    std::unique_ptr<WSTab> page;
    static inline int next_id = 700;

    explicit WorkerSheet(bool with_worker = true)
    {
        csv_path = dir.filePath(QStringLiteral("sales.csv"));
        QFile file(csv_path);
        if (!file.open(QIODevice::WriteOnly) || file.write(SALES_CSV) != SALES_CSV.size())
            qFatal("cannot write the fixture");
        file.close();
        worker = std::make_shared<Worker>(csv_path);
        api_manager_glbl().set_transport(worker);
        if (with_worker) {
            node = std::make_shared<CloudNode>();
            node->name = QStringLiteral("test-node");
        }
        auto settings = SamplingSettings::create_default_instance();
        settings->change_with_sampling_technique(QStringLiteral("Top"));
        settings->change_with_sample_size_app(4);
        const int id = next_id++;
        page = Tab::create<WSTab>(id, QStringLiteral("Sheet %1").arg(id), std::make_shared<LocalFileConnConf>(csv_path),
                                  node, EngConfPtr(), settings);
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        page->is_hidden_tab = false;
        page->open();
        if (!QTest::qWaitFor([this] { return page->state() == TabState::READY; }, 15000))
            qFatal("the page did not load");
        if (with_worker)
            page->wsm->webs_client = std::make_shared<WebsClient>(node, QStringLiteral("worker-7"));
    }
    ~WorkerSheet()
    {
        // A job left waiting for the worker would never end.
        worker->release(16);
        if (page->state() != TabState::DELETED) {
            settle();
            close();
        }
        for (ZLVThread *job : page->owned_threads())
            job->wait(10000);
        if (!QTest::qWaitFor([this] { return !running(page->clean_up_thread); }, 10000))
            qWarning("the clean-up job did not end");
        QCoreApplication::processEvents();
        page->remove_actions();
        page.reset();
        QCoreApplication::processEvents();
        api_manager_glbl().set_transport(nullptr);
    }

    // The page manager closing the page.
    void close()
    {
        if (QFileInfo::exists(page->_get_autosave_path()))
            QFile::remove(page->_get_autosave_path());
        page->set_state(TabState::DELETED);
        page->delete_page();
    }

    bool idle() const
    {
        const StepRunner &runner = page->step_runner();
        return page->ready() && !running(runner.step_thread) && !running(runner.step_node_thread)
               && !running(runner.get_ws_state_thread) && !running(runner.get_df_thread);
    }
    // Waits until no job runs and every finished job's hand-off has run.
    bool settle()
    {
        for (int round = 0; round < 10; ++round) {
            if (!QTest::qWaitFor([this] { return idle(); }, 15000))
                return false;
            QCoreApplication::processEvents();
            if (idle())
                return true;
        }
        return false;
    }
    bool wait_ready() { return QTest::qWaitFor([this] { return page->ready(); }, 15000); }
    // Waits until a request of the type is held on its way to the worker.
    bool wait_held(const QString &request_type)
    {
        return QTest::qWaitFor([&] { return !worker->requests(request_type).isEmpty() && worker->held() == 1; },
                               10000);
    }

    void select(const QString &column)
    {
        for (ColViewStat &record : page->wsm->ws->col_view_stat_list) {
            record.is_selected = record.col_name == column;
            record.select_order = record.is_selected ? 1 : -1;
        }
    }
    void delete_column(const QString &column)
    {
        select(column);
        page->on_delete_column();
    }
    // Deletes "city" and holds its batch on the way to the worker, which refuses that first
    // batch when given a reason and takes the next.
    bool delete_city_and_hold(const QString &refusal = {})
    {
        if (!refusal.isEmpty()) {
            worker->script(Worker::RUN_STEPS,
                           {{ScriptedTransport::failed_answer(refusal), false}, {ScriptedTransport::ok_answer(), false}});
        }
        worker->hold(Worker::RUN_STEPS);
        delete_column(QStringLiteral("city"));
        return wait_held(Worker::RUN_STEPS) && wait_ready();
    }

    // What the grid shows.
    QStringList grid_columns() const
    {
        const QAbstractItemModel *model = page->table_view()->model();
        QStringList names;
        for (int c = 0; model && c < model->columnCount(); ++c)
            names << model->headerData(c, Qt::Horizontal, Qt::DisplayRole)
                         .toString()
                         .remove(QChar(0x2191)) // the sort arrows
                         .remove(QChar(0x2193))
                         .trimmed();
        return names;
    }
    int grid_rows() const
    {
        const QAbstractItemModel *model = page->table_view()->model();
        return model ? model->rowCount() : -1;
    }
    QStringList grid_codes() const
    {
        const QAbstractItemModel *model = page->table_view()->model();
        const int col = grid_columns().indexOf(QStringLiteral("code"));
        QStringList codes;
        for (int r = 0; model && col >= 0 && r < model->rowCount(); ++r)
            codes << model->index(r, col).data(Qt::DisplayRole).toString();
        return codes;
    }
    StepList recipe() const { return page->wsm->ws->step_list; }
};

} // namespace

class TstSheetNode : public QObject
{
    Q_OBJECT

private slots:
    void init() { QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively(); }

    void step_runner_decisions_data();
    void step_runner_decisions();
    void worker_answer_after_the_page_is_free_data();
    void worker_answer_after_the_page_is_free();
    void burst_of_commands_goes_in_ordered_batches_data();
    void burst_of_commands_goes_in_ordered_batches();
    void command_before_the_worker_run_end_is_handled_data();
    void command_before_the_worker_run_end_is_handled();
    void worker_only_step_during_a_worker_run();
    void worker_sync_waits_for_the_local_step();
    void locked_worker_queue_refuses_the_command();
    void closing_the_page_while_a_batch_is_on_its_way();
    void queued_undo_and_next_step_go_as_one_reset_batch();
    void undo_and_redo_reach_the_worker_data();
    void undo_and_redo_reach_the_worker();
    void state_and_sample_fetch_data();
    void state_and_sample_fetch();
};

// --- where steps run -----------------------------------------------------------------------------

void TstSheetNode::step_runner_decisions_data()
{
    QTest::addColumn<bool>("with_worker");
    QTest::addColumn<bool>("only_on_cloud"); // the sampling setting to run steps only on the worker
    QTest::addColumn<bool>("worker_only_step");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("fetched_back");
    QTest::addColumn<QStringList>("codes"); // the grid's rows after the run

    const QStringList untouched{"007", "008", "009", "010"};
    const QStringList local{"010"};
    const QStringList on_worker{"010", "011", "012"};
    QTest::newRow("no worker, plain step") << false << false << false << false << false << false << local;
    QTest::newRow("no worker, worker-only step") << false << false << true << true << false << false << untouched;
    QTest::newRow("no worker, steps only on the worker") << false << true << false << true << false << false
                                                         << untouched;
    QTest::newRow("worker, plain step") << true << false << false << false << true << false << local;
    QTest::newRow("worker, worker-only step") << true << false << true << false << true << true << on_worker;
    QTest::newRow("worker, steps only on the worker") << true << true << false << false << true << true << on_worker;
}

void TstSheetNode::step_runner_decisions()
{
    QFETCH(bool, with_worker);
    QFETCH(bool, only_on_cloud);
    QFETCH(bool, worker_only_step);
    QFETCH(bool, refused);
    QFETCH(bool, sent);
    QFETCH(bool, fetched_back);
    QFETCH(QStringList, codes);

    ModalScript script;
    WorkerSheet sheet(with_worker);
    sheet.page->sampling_settings()->run_steps_only_on_cloud = only_on_cloud;
    const StepPtr waiting_redo = sheetrules::make_filter_step(QStringLiteral("col[amount] > 0"));
    sheet.page->step_runner().undo_step_list << waiting_redo;

    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 40"), worker_only_step));
    // Busy from the start of the run, whichever job runs first.
    QCOMPARE(sheet.page->ready(), refused);
    QVERIFY(sheet.settle());

    QCOMPARE(sheet.grid_codes(), codes);
    QCOMPARE(sheet.worker->requests(Worker::RUN_STEPS).size(), sent ? 1 : 0);
    QCOMPARE(sheet.worker->requests(Worker::GET_WS_STATE).isEmpty(), !fetched_back);
    QCOMPARE(sheet.worker->requests(Worker::GET_DF).isEmpty(), !fetched_back);
    if (refused) {
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().startsWith(QStringLiteral("Cloud Worker only step|")), qPrintable(boxes(script).first()));
        QVERIFY(boxes(script).first().contains(QStringLiteral("This advanced step can only run on a Cloud Worker.")));
        QCOMPARE(step_types(sheet.recipe()), QStringList{"LOAD"});
        QCOMPARE(sheet.page->step_runner().undo_step_list, StepList{waiting_redo});
        return;
    }
    QCOMPARE(boxes(script), QStringList());
    QVERIFY(sheet.page->step_runner().undo_step_list.isEmpty());
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "RUN_FILTER"}));
    if (sent)
        QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    if (fetched_back) {
        const QJsonObject request = sheet.worker->requests(Worker::GET_DF).first();
        QCOMPARE(request.value(QStringLiteral("sample_size_app")).toInteger(), 4);
        QCOMPARE(request.value(QStringLiteral("sampling_method")).toString(), QStringLiteral("Top"));
    }
}

// --- the worker's answer -------------------------------------------------------------------------

void TstSheetNode::worker_answer_after_the_page_is_free_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("box");          // part of the message shown; empty: none
    QTest::addColumn<bool>("fetched_back");
    QTest::addColumn<QStringList>("columns");  // the grid once the worker has answered
    QTest::addColumn<QStringList>("batches");  // after a next command

    QTest::newRow("worker takes the batch")
        << "ok" << QString() << false << QStringList{"code", "amount"}
        << QStringList{"DELETE_COLUMNS:city", "DELETE_COLUMNS:amount"};
    // The page takes the worker's recipe and sample back: the user sees what the worker has.
    QTest::newRow("worker refuses the batch")
        << "refused" << "Column city is in use" << true << QStringList{"code", "amount", "city"}
        << QStringList{"DELETE_COLUMNS:city", "DELETE_COLUMNS:amount"};
    // The batch waits in the queue and goes with the next command.
    QTest::newRow("batch never arrives")
        << "lost" << "Could not communicate with the Cloud Worker \"test-node\"." << false
        << QStringList{"code", "amount"}
        << QStringList{"DELETE_COLUMNS:city", "DELETE_COLUMNS:city DELETE_COLUMNS:amount"};
}

void TstSheetNode::worker_answer_after_the_page_is_free()
{
    QFETCH(QString, answer);
    QFETCH(QString, box);
    QFETCH(bool, fetched_back);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, batches);

    ModalScript script;
    WorkerSheet sheet;
    ScriptedTransport::Reply first{ScriptedTransport::ok_answer(), false};
    if (answer == QLatin1String("refused"))
        first.answer = ScriptedTransport::failed_answer(QStringLiteral("Column city is in use"));
    else if (answer == QLatin1String("lost"))
        first.connection_lost = true;
    sheet.worker->script(Worker::RUN_STEPS, {first, {ScriptedTransport::ok_answer(), false}});

    sheet.worker->hold(Worker::RUN_STEPS);
    sheet.delete_column(QStringLiteral("city"));
    QVERIFY(!sheet.page->ready());
    // The local result is shown and the page is free while the batch is still on its way.
    QVERIFY(sheet.wait_held(Worker::RUN_STEPS));
    QVERIFY(sheet.wait_ready());
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount"}));
    sheet.worker->release();
    QVERIFY(sheet.settle());

    if (box.isEmpty()) {
        QCOMPARE(boxes(script), QStringList());
    } else {
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().contains(box), qPrintable(boxes(script).first()));
    }
    QCOMPARE(sheet.worker->requests(Worker::GET_WS_STATE).isEmpty(), !fetched_back);
    QCOMPARE(sheet.grid_columns(), columns);
    if (answer != QLatin1String("lost"))
        QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));

    sheet.delete_column(QStringLiteral("amount"));
    QVERIFY(sheet.settle());
    QCOMPARE(::batches(*sheet.worker), batches);
    // Whatever happened on the way, both sides end with the same recipe.
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QVERIFY(sheet.page->ready());
}

// --- batching ------------------------------------------------------------------------------------

void TstSheetNode::burst_of_commands_goes_in_ordered_batches_data()
{
    QTest::addColumn<bool>("first_refused");
    QTest::newRow("worker takes every batch") << false;
    QTest::newRow("first batch refused, second taken") << true;
}

void TstSheetNode::burst_of_commands_goes_in_ordered_batches()
{
    QFETCH(bool, first_refused);

    ModalScript script;
    WorkerSheet sheet;
    QVERIFY(sheet.delete_city_and_hold(first_refused ? QStringLiteral("The worker ran out of memory") : QString()));

    sheet.select(QStringLiteral("amount"));
    script.answer(ModalSeam::Answer::ok(QStringLiteral("total")));
    sheet.page->on_rename_column();
    QVERIFY(sheet.wait_ready());
    sheet.select(QStringLiteral("code"));
    sheet.page->on_sort_column(true, false);
    QVERIFY(sheet.wait_ready());
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "total"}));
    QCOMPARE(sheet.grid_codes(), (QStringList{"010", "009", "008", "007"}));
    // The two later commands wait while the first batch is on its way.
    QCOMPARE(sheet.worker->requests(Worker::RUN_STEPS).size(), 1);

    sheet.worker->release();
    QVERIFY(sheet.settle());
    QCOMPARE(batches(*sheet.worker), (QStringList{"DELETE_COLUMNS:city", "RENAME_COLUMN SORT"}));
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    if (!first_refused) {
        QCOMPARE(boxes(script), QStringList());
        QVERIFY(sheet.worker->requests(Worker::GET_WS_STATE).isEmpty());
        QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS", "RENAME_COLUMN", "SORT"}));
        return;
    }
    // The failure is shown although the last batch succeeded, and the page shows what the
    // worker has: the later steps without the refused one.
    QCOMPARE(boxes(script).size(), 1);
    QVERIFY2(boxes(script).first().contains(QStringLiteral("The worker ran out of memory")),
             qPrintable(boxes(script).first()));
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "RENAME_COLUMN", "SORT"}));
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "total", "city"}));
    QCOMPARE(sheet.grid_codes(), (QStringList{"012", "011", "010", "009"}));
}

void TstSheetNode::command_before_the_worker_run_end_is_handled_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("columns");
    QTest::newRow("batch taken") << false << QStringList{"code"};
    // The refusal is not lost to the restarted run: the page takes the worker's recipe, which
    // has the later step and not the refused one.
    QTest::newRow("batch refused") << true << QStringList{"code", "city"};
}

void TstSheetNode::command_before_the_worker_run_end_is_handled()
{
    QFETCH(bool, refused);
    QFETCH(QStringList, columns);

    ModalScript script;
    WorkerSheet sheet;
    QVERIFY(sheet.delete_city_and_hold(refused ? QStringLiteral("Column city is in use") : QString()));
    // The worker run ends; its finish waits in the event queue while the next command comes.
    sheet.worker->release();
    QVERIFY(sheet.page->step_runner().step_node_thread->wait(10000));
    sheet.delete_column(QStringLiteral("amount"));
    QVERIFY(sheet.settle());

    QCOMPARE(batches(*sheet.worker), (QStringList{"DELETE_COLUMNS:city", "DELETE_COLUMNS:amount"}));
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QCOMPARE(sheet.grid_columns(), columns);
    QCOMPARE(sheet.worker->requests(Worker::GET_WS_STATE).size(), refused ? 1 : 0);
    QCOMPARE(boxes(script).size(), refused ? 1 : 0);
    QVERIFY(sheet.page->ready());
}

void TstSheetNode::worker_only_step_during_a_worker_run()
{
    ModalScript script;
    WorkerSheet sheet;
    sheet.worker->hold(Worker::RUN_STEPS);
    sheet.delete_column(QStringLiteral("city"));
    QVERIFY(sheet.wait_held(Worker::RUN_STEPS));
    QVERIFY(sheet.wait_ready());

    // The running worker job takes the step; the page is not made busy for it yet.
    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 40"), true));
    QVERIFY(sheet.page->ready());
    sheet.worker->hold(Worker::GET_DF);
    sheet.worker->release();
    QVERIFY(sheet.wait_held(Worker::GET_DF));
    // Fetching the worker's sample makes the page busy: commands are refused meanwhile.
    QVERIFY(!sheet.page->ready());
    sheet.delete_column(QStringLiteral("code"));
    QCOMPARE(boxes(script), QStringList{"Busy|Worksheet is busy..|"});
    sheet.worker->release();
    QVERIFY(sheet.settle());

    QCOMPARE(batches(*sheet.worker), (QStringList{"DELETE_COLUMNS:city", "RUN_FILTER"}));
    QCOMPARE(sheet.worker->requests(Worker::GET_DF).size(), 1);
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount"}));
    QCOMPARE(sheet.grid_codes(), (QStringList{"010", "011", "012"}));
    QCOMPARE(boxes(script).size(), 1);
}

void TstSheetNode::worker_sync_waits_for_the_local_step()
{
    ModalScript script;
    WorkerSheet sheet;
    sheet.worker->hold(Worker::RUN_STEPS);
    sheet.delete_column(QStringLiteral("city"));
    QVERIFY(sheet.wait_held(Worker::RUN_STEPS));
    QVERIFY(sheet.wait_ready());
    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 40"), true));

    // The next command's local run is slow (on a big sample): here it waits for the worksheet,
    // which another holder has, until the worker run has ended.
    QSemaphore locked;
    QSemaphore unlock;
    std::unique_ptr<QThread> holder(QThread::create([&] {
        WorksheetManager::Lock lock(*sheet.page->wsm);
        locked.release();
        unlock.acquire();
    }));
    holder->start();
    locked.acquire();
    sheet.delete_column(QStringLiteral("amount"));
    sheet.worker->hold(Worker::GET_WS_STATE);
    sheet.worker->release();
    QVERIFY(QTest::qWaitFor([&] { return !running(sheet.page->step_runner().step_node_thread); }, 10000));
    QCoreApplication::processEvents();
    QVERIFY(!sheet.page->ready());
    // The fetch waits for the local run, which would otherwise write its older result over what
    // the fetch brings.
    QVERIFY(sheet.worker->requests(Worker::GET_WS_STATE).isEmpty());
    unlock.release();
    holder->wait();
    QVERIFY(QTest::qWaitFor([&] { return !running(sheet.page->step_runner().step_thread); }, 10000));
    QCoreApplication::processEvents();

    // The worker's state is fetched, and the page stays busy until its sample has come back.
    QVERIFY(sheet.wait_held(Worker::GET_WS_STATE));
    QVERIFY(!sheet.page->ready());
    sheet.worker->release();
    QVERIFY(sheet.settle());
    QCOMPARE(batches(*sheet.worker), (QStringList{"DELETE_COLUMNS:city", "RUN_FILTER DELETE_COLUMNS:amount"}));
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QCOMPARE(sheet.grid_columns(), QStringList{"code"});
    QCOMPARE(sheet.grid_codes(), (QStringList{"010", "011", "012"}));
    QCOMPARE(boxes(script), QStringList());
}

void TstSheetNode::locked_worker_queue_refuses_the_command()
{
    ModalScript script;
    WorkerSheet sheet;
    sheet.delete_column(QStringLiteral("city"));
    QVERIFY(sheet.settle());
    sheet.page->step_runner().undo_step_list << sheetrules::make_filter_step(QStringLiteral("col[amount] > 0"));
    const StepList recipe = sheet.recipe();
    StepOnNodeThread *queue = sheet.page->step_runner().step_node_thread;
    queue->lock_timeout_msec = 20;
    QSemaphore locked;
    QSemaphore unlock;
    std::unique_ptr<QThread> holder(QThread::create([&] {
        queue->step_lock.lock();
        locked.release();
        unlock.acquire();
        queue->step_lock.unlock();
    }));
    holder->start();
    locked.acquire();

    // Neither a command nor an undo runs anywhere while the queue stays locked.
    QVERIFY_THROWS_EXCEPTION(TimeoutError, sheet.delete_column(QStringLiteral("amount")));
    QVERIFY(sheet.page->ready());
    QVERIFY(!running(sheet.page->step_runner().step_thread));
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);
    sheet.page->step_runner().undo_step_list.clear();
    QVERIFY_THROWS_EXCEPTION(TimeoutError, sheet.page->on_undo());
    QVERIFY(sheet.page->ready());
    QVERIFY(sheet.page->step_runner().undo_step_list.isEmpty());
    unlock.release();
    holder->wait();

    QVERIFY(sheet.settle());
    QCOMPARE(sheet.recipe(), recipe);
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount"}));
    QCOMPARE(batches(*sheet.worker), QStringList{"DELETE_COLUMNS:city"});
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));

    // Once free, the queue takes commands again.
    sheet.page->on_undo();
    QVERIFY(sheet.settle());
    QCOMPARE(batches(*sheet.worker).last(), QStringLiteral("!"));
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount", "city"}));
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);
    QCOMPARE(boxes(script), QStringList());
}

void TstSheetNode::closing_the_page_while_a_batch_is_on_its_way()
{
    ModalScript script;
    WorkerSheet sheet;
    sheet.worker->hold(Worker::RUN_STEPS);
    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 40"), true));
    QVERIFY(sheet.wait_held(Worker::RUN_STEPS));
    sheet.close();
    sheet.worker->release();
    QVERIFY(QTest::qWaitFor([&] { return !running(sheet.page->step_runner().step_node_thread); }, 10000));
    QCoreApplication::processEvents();

    // The worker's answer reaches no one: nothing is fetched or shown, and the worker process
    // serving the page is stopped.
    QVERIFY(sheet.worker->requests(Worker::GET_WS_STATE).isEmpty());
    QCOMPARE(boxes(script), QStringList());
    QVERIFY(QTest::qWaitFor([&] { return !sheet.worker->requests(QStringLiteral("KILL_WORKER")).isEmpty(); }, 10000));
    QCOMPARE(sheet.worker->requests(QStringLiteral("KILL_WORKER")).first().value(QStringLiteral("worker_id")).toString(),
             QStringLiteral("worker-7"));
}

// --- undo and redo -------------------------------------------------------------------------------

void TstSheetNode::queued_undo_and_next_step_go_as_one_reset_batch()
{
    ModalScript script;
    WorkerSheet sheet;
    sheet.delete_column(QStringLiteral("city"));
    QVERIFY(sheet.settle());
    sheet.worker->hold(Worker::RUN_STEPS);
    sheet.delete_column(QStringLiteral("amount"));
    QVERIFY(sheet.wait_held(Worker::RUN_STEPS));
    QVERIFY(sheet.wait_ready());
    sheet.page->on_undo();
    QVERIFY(sheet.wait_ready());
    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 20"), false));
    QVERIFY(sheet.wait_ready());
    sheet.worker->release();
    QVERIFY(sheet.settle());

    QCOMPARE(batches(*sheet.worker), (QStringList{"DELETE_COLUMNS:city", "DELETE_COLUMNS:amount",
                                                  "!DELETE_COLUMNS:city RUN_FILTER"}));
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount"}));
    QCOMPARE(sheet.grid_codes(), (QStringList{"008", "010"}));
    QCOMPARE(boxes(script), QStringList());
}

void TstSheetNode::undo_and_redo_reach_the_worker_data()
{
    QTest::addColumn<bool>("worker_only_first");
    QTest::addColumn<QStringList>("codes");
    QTest::newRow("plain steps") << false << QStringList{"008", "010"};
    // Undo then replays a worker-only step: the worker does it and the page fetches the result.
    QTest::newRow("first step runs only on the worker") << true << QStringList{"008", "010", "011", "012"};
}

void TstSheetNode::undo_and_redo_reach_the_worker()
{
    QFETCH(bool, worker_only_first);
    QFETCH(QStringList, codes);

    ModalScript script;
    WorkerSheet sheet;
    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 20"), worker_only_first));
    QVERIFY(sheet.settle());
    sheet.delete_column(QStringLiteral("city"));
    QVERIFY(sheet.settle());
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount"}));
    QCOMPARE(sheet.grid_codes(), codes);
    const qsizetype fetches = sheet.worker->requests(Worker::GET_DF).size();

    sheet.page->on_undo();
    QVERIFY(!sheet.page->ready());
    QVERIFY(sheet.settle());
    QCOMPARE(batches(*sheet.worker).last(), QStringLiteral("!RUN_FILTER"));
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount", "city"}));
    QCOMPARE(sheet.grid_codes(), codes);
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "RUN_FILTER"}));
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QCOMPARE(sheet.worker->requests(Worker::GET_DF).size(), fetches + (worker_only_first ? 1 : 0));
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);

    sheet.page->on_redo();
    QVERIFY(sheet.settle());
    QCOMPARE(batches(*sheet.worker).last(), QStringLiteral("DELETE_COLUMNS:city"));
    QCOMPARE(sheet.grid_columns(), (QStringList{"code", "amount"}));
    QCOMPARE(sheet.grid_codes(), codes);
    QCOMPARE(recipe_text(sheet.recipe()), recipe_text(sheet.worker->recipe()));
    QVERIFY(sheet.page->step_runner().undo_step_list.isEmpty());
    QCOMPARE(boxes(script), QStringList());
}

// --- the worksheet state and sample fetches -----------------------------------------------------

void TstSheetNode::state_and_sample_fetch_data()
{
    QTest::addColumn<int>("busy_polls");
    QTest::addColumn<QString>("state");  // ok, issues or fail
    QTest::addColumn<bool>("df_fails");
    QTest::addColumn<QString>("box");    // part of the one message shown; empty: none
    QTest::addColumn<bool>("worker_recipe");
    QTest::addColumn<QStringList>("codes");

    const QStringList on_worker{"010", "011", "012"};
    const QStringList local{"007", "008", "009", "010"};
    QTest::newRow("worker free") << 0 << "ok" << false << QString() << true << on_worker;
    QTest::newRow("worker busy once, with an issue")
        << 1 << "issues" << false << "Export to the bucket failed" << true << on_worker;
    QTest::newRow("state fetch fails") << 0 << "fail" << false << "Worksheet not found" << false << local;
    QTest::newRow("sample fetch fails") << 0 << "ok" << true << "No data" << true << local;
}

void TstSheetNode::state_and_sample_fetch()
{
    QFETCH(int, busy_polls);
    QFETCH(QString, state);
    QFETCH(bool, df_fails);
    QFETCH(QString, box);
    QFETCH(bool, worker_recipe);
    QFETCH(QStringList, codes);

    ModalScript script;
    WorkerSheet sheet;
    sheet.worker->set_busy_polls(busy_polls);
    if (state == QLatin1String("fail")) {
        sheet.worker->script(Worker::GET_WS_STATE,
                             {{ScriptedTransport::failed_answer(QStringLiteral("Worksheet not found")), false}});
    } else if (state == QLatin1String("issues")) {
        QJsonObject fields;
        fields.insert(QStringLiteral("async_op_issues_json_list"),
                      QJsonArray{QString::fromUtf8(
                          QJsonDocument(OPResult::fail(QStringLiteral("Export to the bucket failed")).to_json()).toJson())});
        sheet.worker->script(Worker::GET_WS_STATE, {{ScriptedTransport::ok_answer(fields), false},
                                                    {ScriptedTransport::ok_answer(), false}});
    }
    if (df_fails)
        sheet.worker->script(Worker::GET_DF, {{ScriptedTransport::failed_answer(QStringLiteral("No data")), false}});

    sheet.worker->hold(Worker::GET_WS_STATE);
    sheet.page->_run_step(filter_step(QStringLiteral("col[amount] >= 40"), true));
    QVERIFY(sheet.wait_held(Worker::GET_WS_STATE));
    QVERIFY(!sheet.page->ready());
    sheet.worker->release();
    QVERIFY(sheet.settle());

    QCOMPARE(sheet.worker->requests(Worker::GET_WS_STATE).size(), busy_polls + 1);
    QCOMPARE(sheet.worker->requests(Worker::GET_DF).size(), state == QLatin1String("fail") ? 0 : 1);
    if (box.isEmpty()) {
        QCOMPARE(boxes(script), QStringList());
    } else {
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().contains(box), qPrintable(boxes(script).first()));
    }
    QCOMPARE(recipe_text(sheet.recipe()) == recipe_text(sheet.worker->recipe()), worker_recipe);
    QCOMPARE(sheet.grid_codes(), codes);
    // Rows kept under the worker's recipe are not passed off as its result.
    if (df_fails)
        QVERIFY2(boxes(script).first().contains(QStringLiteral("The rows in the grid are from before")),
                 qPrintable(boxes(script).first()));
    QVERIFY(sheet.page->ready());
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSheetNode test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_sheetnode.moc"
