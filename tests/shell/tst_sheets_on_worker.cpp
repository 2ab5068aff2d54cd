// Worksheets on a real zlv-worker inside the application's own main window, page factory and page
// manager: the move back to this computer with steps that need a worker, the Query command, the
// worker's restart and the online check.
#include "../testsupport/client_transport.h"
#include "../testsupport/dask_cluster.h"
#include "../testsupport/message_boxes.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/scripted_explorer.h"
#include "../testsupport/scripted_sheetdialogs.h"
#include "../testsupport/test_files.h"
#include "../testsupport/worker_probes.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "dialogs/workerconfigdialog.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "common/commonwidgets_statusbar.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/modelbuilddialog.h"
#include "dialogs/modeldialogs_forms.h"
#include "dialogs/savedialog.h"
#include "common/commonwidgets_forms.h"
#include "common/commonwidgets_sampling.h"
#include "dialogs/modeldialogs.h"
#include "worksheet/modelcommands.h"
#include "worksheet/sheetjobs_models.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"
#include "worksheet/workerlink.h"

#include "pageframe/explore_result.h"
#include "explorer/browserlocal.h"
#include "explorer/browserworkerfile.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QComboBox>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QDialogButtonBox>
#include <QPointer>
#include <QProgressBar>
#include <QScopeGuard>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QThread>
#include <QTest>

#include <algorithm>
#include <functional>

namespace {

const QByteArray SALES = "city,amount,year\nOslo,10,2019\nLima,20,2019\nOslo,30,2020\nPune,40,2020\nLima,50,2020\n";

// The page's sample, one "a,b,c" line per row.
QStringList rows(const WSTab &page)
{
    QStringList lines;
    const DataFrame::Ptr df = page.wsm->ws->df.get();
    for (qsizetype row = 0; row < df->row_count(); ++row) {
        QStringList cells;
        for (int col = 0; col < df->column_count(); ++col)
            cells << (df->is_null(row, col) ? QStringLiteral("-") : df->cell_text(row, col));
        lines << cells.join(QLatin1Char(','));
    }
    return lines;
}

// Unlike the shared step_types, marks the steps that run on the worker.
QStringList step_types(const WSTab &page)
{
    QStringList names;
    for (const StepPtr &step : sheetrules::without_load_steps(page.wsm->ws->step_list))
        names << step->step_type.name() + (step->run_on_node ? QStringLiteral("@worker") : QString());
    return names;
}

// The Worker command's dialog with "this computer" (no worker) chosen.
ModalSeam::Handler choose_this_computer()
{
    return [](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<CloudWorkerConfigDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        dialog->ui->cloud_nodes_combo->setCurrentIndex(0);
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(QDialog::Accepted);
    };
}

// The build form filled in for a target; the other model dialogs are cancelled.
struct BuildForm : WSTabModelDialogs
{
    BuildModelDialogOutcome form;
    std::optional<BuildModelDialogOutcome> build_model(QWidget *, const BuildModelDialogInput &) override { return form; }
    std::optional<ModelStatusOutcome> model_status(QWidget *, ModelStatusProvider,
                                                   const std::function<void(ModelStatusHandle)> &) override
    {
        return std::nullopt;
    }
    std::optional<ModelResultDialogOutcome> model_result(QWidget *, const ModelConfig &, qint64) override
    {
        return std::nullopt;
    }
    std::optional<PredictDialogOutcome> prediction;
    std::optional<PredictDialogOutcome> predict(QWidget *, const PredictDialogInput &) override { return prediction; }
    std::optional<CodeExportDialogOutcome> code_export(QWidget *, const QString &, ZLVEng,
                                                       const std::shared_ptr<WorksheetManager> &) override
    {
        return std::nullopt;
    }
};

// The worker of one test: the test's pages close before it ends, so that their clean-up reaches
// it (the test class sets how pages close).
struct PagedWorker : RealWorker
{
    using RealWorker::RealWorker;
    ~PagedWorker()
    {
        if (close_pages)
            close_pages();
    }
    static inline std::function<void()> close_pages;
};

} // namespace

class TstSheetsOnWorker : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ClientTransport> _transport;
    std::unique_ptr<MainWin> _window;

    TabManager &deck() const { return *_window->pagedeck; }

    // The worksheet pages of the page manager that are not closing.
    QList<WSTab *> sheets() const
    {
        QList<WSTab *> found;
        for (const std::shared_ptr<Tab> &tab : deck().tab_list) {
            auto *page = dynamic_cast<WSTab *>(tab.get());
            if (page && page->state() != TabState::DELETED)
                found << page;
        }
        return found;
    }

    // A page over the worker's copy of SALES, made, opened and added as the page manager does it.
    WSTab *open_on_worker(RealWorker &worker, const QString &csv_name = QStringLiteral("sales.csv"),
                          const QByteArray &content = SALES, const EngConfPtr &engine = {},
                          const SamplingSettingsPtr &sampling = {})
    {
        worker.put(QStringLiteral("data/") + csv_name, content);
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/") + csv_name);
        // Rows asked for on the worker travel with the source, as the explorer hands it over.
        if (sampling && sampling->sample_size_node)
            sampling->apply_to(*source);
        const std::shared_ptr<Tab> tab =
            deck().create_sheetpage(source, QStringLiteral("Sales"), worker.node, engine, sampling);
        auto *page = dynamic_cast<WSTab *>(tab.get());
        if (!page)
            qFatal("the page factory made no worksheet page");
        page->worker_link().heart_beat_interval_msec = 100;
        page->open();
        deck().add_tab(tab);
        if (!QTest::qWaitFor([page] { return page->ready(); }, 30000))
            qFatal("the page did not load");
        return page;
    }

    // Ready, and its steps have reached the worker (or failed to). The bound is for a loaded
    // machine of two cores, where a DASK run's end can take a while.
    static bool settle(WSTab *page)
    {
        return QTest::qWaitFor(
            [page] {
                const auto &queue = page->step_runner().step_node_thread;
                return page->ready() && (!queue || !queue->in_progress());
            },
            180000);
    }

    // Closes the pages and waits for their clean-up on the worker (a job of the main window)
    // to end.
    void close_all()
    {
        for (WSTab *page : sheets())
            deck().delete_tab(page);
        if (!QTest::qWaitFor([this] { return sheets().isEmpty(); }, 15000))
            qWarning("a worksheet page did not close");
        if (!QTest::qWaitFor([this] { return !_window->findChild<QThread *>(QStringLiteral("clean_up_thread")); }, 30000))
            qWarning("a closed worksheet page was not cleaned up");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase()
    {
        _transport = std::make_unique<ClientTransport>();
        WSTab::register_page_maker();
        // No question may wait for a user: boxes outside a test's script are cancelled.
        ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
        appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
        appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
        _window = std::make_unique<MainWin>(nullptr, false, QStringList());
        _window->toggle_welcome(false);
        _window->show();
        PagedWorker::close_pages = [this] { close_all(); };
    }
    void cleanupTestCase()
    {
        PagedWorker::close_pages = {};
        _window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        page_factory_glbl().register_page(PageKind::Worksheet, {});
        _transport.reset();
    }
    void cleanup()
    {
        close_all();
    }

    // Leaving the worker with a step only a worker runs: the user is asked, with the step named;
    // No keeps everything; Yes moves without it, and undo brings the step and the worker back.
    void move_to_this_computer_asks_and_undoes()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(page));
        const StepPtr worker_step = sheetrules::make_filter_step(QStringLiteral("col[year] == 2020"));
        worker_step->run_on_node = true;
        page->_run_step(worker_step);
        QVERIFY(QTest::qWaitFor([page] { return page->ready() && page->wsm->ws->df.get()->row_count() == 3; }, 30000));
        const QStringList on_worker{QStringLiteral("Oslo,30,2020"), QStringLiteral("Pune,40,2020"),
                                    QStringLiteral("Lima,50,2020")};
        QCOMPARE(rows(*page), on_worker);

        // No: the page stays as it is, on its worker.
        {
            ModalScript script;
            script.answer(choose_this_computer());
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            page->_on_cloud_worker_config_clicked();
            QCOMPARE(boxes(script).size(), 1);
            const QString question = boxes(script).first();
            QVERIFY2(question.startsWith(QStringLiteral("Steps that need a Cloud Worker|")), qPrintable(question));
            QVERIFY2(question.contains(QStringLiteral("col[year] == 2020")), qPrintable(question));
            QVERIFY2(!question.contains(QStringLiteral("col[amount] > 15")), qPrintable(question));
            QVERIFY(!page->worker_link().reconfigure_worksheet_thread);
        }
        QCOMPARE(sheets(), QList<WSTab *>{page});
        QCOMPARE(page->node, worker.node);

        // Yes: a page of this computer takes its place with the other step.
        {
            ModalScript script;
            script.answer(choose_this_computer());
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
            page->_on_cloud_worker_config_clicked();
            QVERIFY(QTest::qWaitFor([&] { return sheets().size() == 1 && sheets().first() != page; }, 30000));
            WSTab *local = sheets().first();
            QVERIFY(settle(local));
            QVERIFY(!local->node);
            QCOMPARE(step_types(*local), QStringList{QStringLiteral("RUN_FILTER")});
            QCOMPARE(rows(*local), (QStringList{QStringLiteral("Lima,20,2019"), QStringLiteral("Oslo,30,2020"),
                                               QStringLiteral("Pune,40,2020"), QStringLiteral("Lima,50,2020")}));
            // Only the question: no error box about a step that could not run.
            QCOMPARE(boxes(script).size(), 1);
            page = local;
        }

        // Undo: the worker page comes back with both steps and their rows.
        ModalScript script;
        page->on_undo();
        QVERIFY(QTest::qWaitFor([&] { return sheets().size() == 1 && sheets().first() != page; }, 30000));
        WSTab *back = sheets().first();
        QVERIFY(settle(back));
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join(QLatin1Char('\n'))));
        QCOMPARE(back->node, worker.node);
        // The worker runs the replay; its recipe and sample then come back.
        QVERIFY(QTest::qWaitFor([back] { return back->ready() && back->wsm->ws->df.get()->row_count() == 3; }, 30000));
        QCOMPARE(step_types(*back), (QStringList{QStringLiteral("RUN_FILTER"), QStringLiteral("RUN_FILTER@worker")}));
        QCOMPARE(rows(*back), on_worker);
    }

    // Replicate in the Worker dialog opens a copy beside the page, on the same worker with the same
    // steps and rows; the page itself stays open as it was.
    void replicate_adds_a_copy_beside_the_page()
    {
        RealWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(page));
        const QStringList filtered = rows(*page);
        QCOMPARE(filtered.size(), 4);
        ModalScript script;
        script.answer([](const ModalSeam::Request &request) {
            auto *dialog = qobject_cast<CloudWorkerConfigDialog *>(request.dialog);
            if (!dialog)
                return ModalSeam::Answer::cancelled();
            dialog->ui->replicate_button->click();
            return ModalSeam::Answer::result(QDialog::Accepted);
        });
        page->_find_action(QStringLiteral("replicate"))->own_actions().first()->trigger();
        QVERIFY(QTest::qWaitFor([&] { return sheets().size() == 2; }, 30000));
        WSTab *copy = sheets().first() == page ? sheets().last() : sheets().first();
        QVERIFY(settle(copy));
        QVERIFY(QTest::qWaitFor([&] { return copy->wsm->ws->df.get()->row_count() == 4; }, 30000));
        // Once the copy stands, the page is still there: it was not replaced.
        QCOMPARE(sheets().size(), 2);
        QVERIFY(sheets().contains(page));
        QVERIFY(settle(page));
        QCOMPARE(copy->node->instance_id, worker.node->instance_id);
        QCOMPARE(step_types(*copy), QStringList{QStringLiteral("RUN_FILTER")});
        QCOMPARE(rows(*copy), filtered);
        QCOMPARE(rows(*page), filtered);
        QCOMPARE(page->tab_name(), QStringLiteral("Sales"));
        QVERIFY(copy->tab_name() != page->tab_name());
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join(QLatin1Char('\n'))));
    }

    // A move back through the Worker dialog's "Please select" ends by saying that the page now
    // runs on this computer, in the status bar and in the activity log.
    void move_back_says_the_page_runs_on_this_computer()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        QSignalSpy said(_window->statusbar, &QStatusBar::messageChanged);
        ModalScript script;
        script.answer(choose_this_computer());
        page->_on_cloud_worker_config_clicked();
        QVERIFY(QTest::qWaitFor([&] { return sheets().size() == 1 && sheets().first() != page; }, 30000));
        WSTab *local = sheets().first();
        QVERIFY(settle(local));
        QVERIFY(!local->node);
        QCOMPARE(local->tab_name(), QStringLiteral("Sales"));
        const QString notice = QStringLiteral("Sales now runs on this computer, moved from its Cloud Worker \"")
                               + worker.node->name + QStringLiteral("\".");
        QStringList messages;
        for (const QList<QVariant> &args : said) {
            if (!args.value(0).toString().isEmpty())
                messages << args.value(0).toString();
        }
        QVERIFY2(messages.contains(notice), qPrintable(messages.join(QLatin1Char('\n'))));
        // Said last: no notice of the move's jobs comes over it.
        QCOMPARE(messages.last(), notice);
        QStringList log;
        for (const ActivityEntry &entry : local->wsm->ws->activity_list)
            log << entry.text;
        QVERIFY2(log.contains(QStringLiteral("Moved the worksheet from its Cloud Worker to this computer")),
                 qPrintable(log.join(QLatin1Char('\n'))));
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join(QLatin1Char('\n'))));
    }

    // While the worker runs the page's steps the page says so, naming the worker; the line goes
    // with the run.
    void worker_run_is_shown_while_it_lasts()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        auto *label = page->tab_widget->findChild<QLabel *>(QStringLiteral("worker_run_label"));
        QVERIFY(label);
        QVERIFY(label->isVisibleTo(page->tab_widget));
        QVERIFY2(label->text().contains(QStringLiteral("Running on the Cloud Worker \"") + worker.node->name + '"'),
                 qPrintable(label->text()));
        QVERIFY(settle(page));
        QTRY_VERIFY_WITH_TIMEOUT(!label->isVisibleTo(page->tab_widget), 30000);
        QCOMPARE(rows(*page).size(), 4);
    }

    // A DASK run on the worker shows the partitions it has done of its total, and its Cancel
    // ends the run: the page keeps its recipe and rows, and the next run goes through.
    void dask_run_shows_progress_and_cancels()
    {
        PagedWorker worker;
        QByteArray big = "city,amount,year\n";
        for (int i = 0; i < 400000; ++i)
            big += "City" + QByteArray::number(i % 97) + ',' + QByteArray::number(i % 1000) + ",20"
                   + QByteArray::number(10 + i % 15) + '\n';
        WSTab *page = open_on_worker(worker, QStringLiteral("big.csv"), big);
        auto engine = EngConf::create(ZLVEng::DASK);
        // Many small partitions: the run lasts long enough to be seen and cancelled.
        engine->options.insert(QStringLiteral("partition_bytes"), 16 * 1024);
        page->node_eng_conf = engine;
        page->wsm->node_eng_conf = engine;
        const QStringList steps_before = step_types(*page);
        const QStringList rows_before = rows(*page);

        ModalScript script;
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        auto *progress = page->tab_widget->findChild<QProgressBar *>(QStringLiteral("worker_run_progress"));
        auto *cancel = page->tab_widget->findChild<QPushButton *>(QStringLiteral("worker_run_cancel_button"));
        QVERIFY(progress && cancel);
        QTRY_VERIFY_WITH_TIMEOUT(cancel->isVisibleTo(page->tab_widget), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(progress->isVisibleTo(page->tab_widget), 120000);
        static const QRegularExpression figures(QStringLiteral("^([\\d,]+) of ([\\d,]+) partitions$"));
        const QRegularExpressionMatch shown = figures.match(progress->format());
        QVERIFY2(shown.hasMatch(), qPrintable(progress->format()));
        QVERIFY(QLocale().toLongLong(shown.captured(2)) >= 2);

        QTest::mouseClick(cancel, Qt::LeftButton);
        QVERIFY(settle(page));
        QTRY_VERIFY_WITH_TIMEOUT(!cancel->isVisibleTo(page->tab_widget), 30000);
        // Asked for: said in the activity, not as an error.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(page->wsm->ws->activity_list.begin(), page->wsm->ws->activity_list.end(),
                                             [](const ActivityEntry &entry) {
                                                 return entry.text.contains(QStringLiteral("was cancelled"));
                                             }),
                                 30000);
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(step_types(*page), steps_before, 30000);
        QCOMPARE(rows(*page), rows_before);

        // An export runs the recipe over all the data too: cancelled, it writes nothing.
        const int logged = int(page->wsm->ws->activity_list.size());
        SaveDialogOutcome outcome;
        outcome.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/big.csv"));
        page->_on_save_dialog_ok(outcome);
        QTRY_VERIFY_WITH_TIMEOUT(progress->isVisibleTo(page->tab_widget) && cancel->isEnabled(), 120000);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page->ready() && !cancel->isVisibleTo(page->tab_widget), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(page->wsm->ws->activity_list.begin() + logged,
                                             page->wsm->ws->activity_list.end(),
                                             [](const ActivityEntry &entry) {
                                                 return entry.text.contains(QStringLiteral("was cancelled"));
                                             }),
                                 30000);
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join('\n')));
        QVERIFY(!QFileInfo::exists(worker.path(QStringLiteral("out/big.csv"))));

        // The page works on: a run on a small file goes through.
        page->node_eng_conf->options.remove(QStringLiteral("partition_bytes"));
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 990")));
        QVERIFY(settle(page));
        QTRY_COMPARE_WITH_TIMEOUT(step_types(*page).size(), steps_before.size() + 1, 120000);
    }

    // A DASK page that reads every row shows the partitions read of their total and offers
    // Cancel while it loads; cancelled, the page says so. Read again, every row arrives, as the
    // file holds them, from the cluster of the worker's own machine.
    void dask_read_all_shows_progress_cancels_and_gives_every_row()
    {
        PagedWorker worker;
        QByteArray csv = "id,city,amount\n";
        QStringList expected;
        for (int i = 0; i < 200000; ++i) {
            const QByteArray line = QByteArray::number(i) + ",City" + QByteArray::number(i % 97) + ','
                                    + QByteArray::number(i % 1000);
            csv += line + '\n';
            expected << QString::fromLatin1(line);
        }
        worker.put(QStringLiteral("data/every.csv"), csv);
        const auto open_page = [&](const EngConfPtr &engine) {
            auto sampling = SamplingSettings::create_default_instance();
            sampling->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::ALL));
            sampling->engine = ZLVEng::DASK;
            auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/every.csv"));
            sampling->apply_to(*source);
            const std::shared_ptr<Tab> tab =
                deck().create_sheetpage(source, QStringLiteral("Every"), worker.node, engine, sampling);
            auto *page = dynamic_cast<WSTab *>(tab.get());
            if (!page)
                qFatal("the page factory made no worksheet page");
            page->open();
            deck().add_tab(tab);
            return page;
        };
        auto slow = EngConf::create(ZLVEng::DASK);
        // Many small partitions: the read lasts long enough to be seen and cancelled.
        slow->options.insert(QStringLiteral("partition_bytes"), 8 * 1024);
        ModalScript script;
        WSTab *page = open_page(slow);
        QProgressBar *progress = nullptr;
        QPushButton *cancel = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (progress = page->tab_widget->findChild<QProgressBar *>(QStringLiteral("worker_run_progress")))
                && (cancel = page->tab_widget->findChild<QPushButton *>(QStringLiteral("worker_run_cancel_button"))),
            30000);
        QTRY_VERIFY_WITH_TIMEOUT(cancel->isVisibleTo(page->tab_widget), 30000);
        const auto loading = [page] { return !page->ready() && page->state() != TabState::ERROR; };
        QTRY_VERIFY_WITH_TIMEOUT(progress->isVisibleTo(page->tab_widget) || !loading(), 120000);
        QVERIFY2(loading(), "the read ended before it could be cancelled");
        static const QRegularExpression figures(QStringLiteral("^([\\d,]+) of ([\\d,]+) partitions$"));
        const QRegularExpressionMatch shown = figures.match(progress->format());
        QVERIFY2(shown.hasMatch(), qPrintable(progress->format()));
        QVERIFY(QLocale().toLongLong(shown.captured(2)) >= 20);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page->state(), TabState::ERROR, 60000);
        auto *reason = page->tab_widget->findChild<QLabel *>(QStringLiteral("load_error_reason"));
        QVERIFY(reason);
        QVERIFY2(reason->text().contains(QStringLiteral("cancelled")), qPrintable(reason->text()));
        QTRY_VERIFY_WITH_TIMEOUT(!cancel->isVisibleTo(page->tab_widget), 30000);
        deck().delete_tab(page);

        page = open_page(EngConf::create(ZLVEng::DASK));
        QVERIFY(QTest::qWaitFor([page] { return page->ready() || page->state() == TabState::ERROR; }, 180000));
        QVERIFY2(page->ready(), qPrintable(boxes(script).join('\n')));
        QStringList got = rows(*page);
        QCOMPARE(got.size(), expected.size());
        QCOMPARE(got, expected);
    }

    // The worker dies during a page's read (killed) and comes back: the page says its worker
    // lost the read and the worksheet, naming the worker, rather than going quiet.
    void a_read_the_worker_lost_is_said()
    {
        PagedWorker worker;
        QByteArray csv = "id,city,amount\n";
        for (int i = 0; i < 200000; ++i)
            csv += QByteArray::number(i) + ",City" + QByteArray::number(i % 97) + ',' + QByteArray::number(i % 1000) + '\n';
        worker.put(QStringLiteral("data/every.csv"), csv);
        auto sampling = SamplingSettings::create_default_instance();
        sampling->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::ALL));
        sampling->engine = ZLVEng::DASK;
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/every.csv"));
        sampling->apply_to(*source);
        auto slow = EngConf::create(ZLVEng::DASK);
        slow->options.insert(QStringLiteral("partition_bytes"), 8 * 1024);
        ModalScript script;
        const std::shared_ptr<Tab> tab = deck().create_sheetpage(source, QStringLiteral("Every"), worker.node, slow, sampling);
        auto *page = dynamic_cast<WSTab *>(tab.get());
        QVERIFY(page);
        page->open();
        deck().add_tab(tab);
        QPointer<QProgressBar> progress;
        QTRY_VERIFY_WITH_TIMEOUT(
            (progress = page->tab_widget->findChild<QProgressBar *>(QStringLiteral("worker_run_progress")))
                && progress->isVisibleTo(page->tab_widget),
            120000);
        worker.stop();
        QVERIFY(worker.start());
        QTRY_COMPARE_WITH_TIMEOUT(page->state(), TabState::ERROR, 60000);
        QVERIFY(sheets().contains(page));
        auto *reason = page->tab_widget->findChild<QLabel *>(QStringLiteral("load_error_reason"));
        QVERIFY(reason);
        const QString said = QStringLiteral("The Cloud Worker \"%1\" stopped while it read").arg(worker.node->name);
        QVERIFY2(reason->text().contains(said), qPrintable(reason->text()));
        QVERIFY2(!boxes(script).filter(said).isEmpty(), qPrintable(boxes(script).join(" // ")));
    }

    // An SQL step moves a Pandas page to DASK, and the worker runs it there at once, as a replay of
    // the recipe would: a statement that reads more than each row alone runs on the whole frame,
    // and the page's engine says so.
    void an_sql_step_runs_on_the_engine_the_page_shows_and_its_replay_agrees()
    {
        PagedWorker worker(
            "0123456789abcdef0123456789abcdef", QString(),
            QStringList{QStringLiteral("--dask-workers"), QStringLiteral("1"), QStringLiteral("--dask-memory-limit"),
                        QStringLiteral("400MB"), QStringLiteral("--dask-partition-bytes"), QStringLiteral("40")});
        WSTab *page = open_on_worker(worker);
        const QStringList file_rows = rows(*page);
        page->node_eng_conf = EngConf::create(ZLVEng::PANDAS);
        page->wsm->node_eng_conf = page->node_eng_conf;
        ModalScript script;
        QVERIFY(page->apply_custom_code(QStringLiteral("SELECT city, sum(amount) AS total, count(*) AS n FROM sales "
                                                       "GROUP BY city ORDER BY total DESC, city"),
                                        true, QStringLiteral("sales")));
        const QStringList grouped{QStringLiteral("Lima,70.0,2"), QStringLiteral("Oslo,40.0,2"), QStringLiteral("Pune,40.0,1")};
        // The step's end is its place in the recipe, or a box; the rows are then compared, so a
        // wrong result shows at once.
        QVERIFY(QTest::qWaitFor([&] { return !step_types(*page).isEmpty() || !boxes(script).isEmpty(); }, 240000));
        QVERIFY(settle(page));
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join('\n')));
        QCOMPARE(rows(*page), grouped);
        QCOMPARE(page->node_eng_conf->eng_type, ZLVEng::DASK);
        QCOMPARE(page->wsm->node_eng_conf, page->node_eng_conf);
        // The worker ran it on Dask: its own cluster is up.
        QVERIFY(!own_dask::processes(worker.process.processId()).isEmpty());
        auto *shape = _window->statusbar->findChild<QLabel *>(QStringLiteral("shape_label"));
        QVERIFY(shape);
        QTRY_VERIFY2(shape->text().contains(QStringLiteral("Engine: DASK (SQL on the whole frame)")), qPrintable(shape->text()));

        // The worker's recipe holds it as the page does; a replay of that recipe on DASK (as
        // tst_worker_dask runs them) gives the same rows.
        QCOMPARE(step_types(*page), QStringList{QStringLiteral("NODE_RUN_SQL")});
        // A restart rebuilds the page with it, on DASK again, as the first run gave it.
        worker.stop();
        QVERIFY(QTest::qWaitFor([page] { return page->worker_link().heart_beat_concurrent_failures >= 1; }, 30000));
        page->worker_link().heart_beat_warned_user = true;
        QVERIFY(worker.start());
        QStringList seen;
        const bool rebuilt = QTest::qWaitFor(
            [&] {
                const QString message = _window->statusbar->currentMessage();
                if (!message.isEmpty() && (seen.isEmpty() || seen.last() != message))
                    seen << message;
                return message.contains(QStringLiteral("was rebuilt on its Cloud Worker"))
                       || !boxes(script).filter(QStringLiteral("Worksheet not rebuilt")).isEmpty();
            },
            120000);
        // Being back online is said; nothing else is.
        QStringList said = boxes(script);
        said.removeIf([](const QString &box) { return box.startsWith(QStringLiteral("Working online|")); });
        QVERIFY2(rebuilt && said.isEmpty(), qPrintable(said.join('\n') + QStringLiteral(" | ") + seen.join(QStringLiteral(" / "))));
        QVERIFY(settle(page));
        QCOMPARE(rows(*page), grouped);

        // Undo replays the recipe without it on the worker: the rows of the file come back.
        const QStringList before_sql = rows(*page);
        const qsizetype boxes_before = boxes(script).size();
        page->on_undo();
        QVERIFY(QTest::qWaitFor([&] { return step_types(*page).isEmpty() || boxes(script).size() > boxes_before; }, 240000));
        QVERIFY(settle(page));
        QVERIFY2(boxes(script).size() == boxes_before, qPrintable(boxes(script).join('\n')));
        QCOMPARE(step_types(*page), QStringList());
        QVERIFY(before_sql != file_rows);
        QCOMPARE(rows(*page), file_rows);
    }

    // On a DASK page the recipe runs over all the data: the sample the grid shows after a step is
    // the first rows of the whole result, as a rebuild gives it, not the step over the first rows.
    void dask_page_shows_the_sample_of_the_whole_result()
    {
        PagedWorker worker;
        QByteArray csv = "id,amount\n";
        QStringList expected;
        for (int i = 0; i < 3000; ++i) {
            csv += QByteArray::number(i) + ',' + QByteArray::number(i % 10) + '\n';
            if (i % 10 > 7 && expected.size() < 1000)
                expected << QString::number(i) + QLatin1Char(',') + QString::number(i % 10);
        }
        auto sampling = SamplingSettings::create_default_instance();
        sampling->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::TOP));
        sampling->sample_size_app = 1000;
        sampling->engine = ZLVEng::DASK;
        WSTab *page = open_on_worker(worker, QStringLiteral("rows.csv"), csv, EngConf::create(ZLVEng::DASK), sampling);
        QCOMPARE(rows(*page).size(), 1000);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 7")));
        QVERIFY(settle(page));
        QTRY_COMPARE_WITH_TIMEOUT(rows(*page), expected, 60000);
        QCOMPARE(rows(*page).last(), QStringLiteral("2999,9"));
    }

    // The worker holds more rows than the client's sample: the status bar, the sampling dialog
    // and the model dialog count the worker's rows, exactly once it read all of them, and after
    // a restart the size of the rebuilt result.
    void counts_are_the_workers_rows()
    {
        PagedWorker worker;
        QByteArray csv = "id,amount\n";
        for (int i = 0; i < 3000; ++i)
            csv += QByteArray::number(i) + ',' + QByteArray::number(i % 10) + '\n';
        // As the explorer leaves them: Top 1,000 in the client, every row on the worker, and the
        // preview's estimate of the file's rows.
        auto sampling = SamplingSettings::create_default_instance();
        sampling->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::TOP));
        sampling->sample_size_app = 1000;
        sampling->total_rows = 2990;
        sampling->total_rows_exact = false;

        // The Explorer's tree of the worker's files first shows the preview's estimate.
        worker.put(QStringLiteral("data/rows.csv"), csv);
        const QString key = QString::fromLatin1(CoreDef::NODE_HOME_PATH) + QStringLiteral("data/rows.csv");
        ScriptedPanelFleet fleet;
        fleet.nodes = {worker.node};
        QWidget holder;
        auto conn = std::make_shared<DefinedConnection>();
        conn->uuid = QStringLiteral("worker-files");
        conn->name = QStringLiteral("worker files");
        conn->conn_conf = std::make_shared<NodeFileConnConf>(QString::fromLatin1(CoreDef::NODE_HOME_PATH));
        conn->region = std::make_shared<LocalRegion>();
        std::unique_ptr<Exp2ConnMgr> explorer =
            create_file_conn_mgr(conn, std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder, worker.node);
        auto *files = dynamic_cast<Exp2WnFileConnMgr *>(explorer.get());
        QVERIFY(files);
        holder.show();
        explorer->display();
        Exp2TreeNavWidget *tree = files->tree_nav_widget_mgr->tree_nav_widget;
        const auto total_rows_cell = [&] {
            const QModelIndex index = tree->index_of_key(key);
            return index.isValid() ? index.siblingAtColumn(ZLVDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS)
                                   : QModelIndex();
        };
        QTRY_VERIFY_WITH_TIMEOUT(tree->select_path(key), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(total_rows_cell().data().toString().startsWith(QLatin1Char('~')), 30000);

        WSTab *page = open_on_worker(worker, QStringLiteral("rows.csv"), csv, {}, sampling);
        QCOMPARE(rows(*page).size(), 1000);
        // The page read every row on the worker: the tree and a later preview give the count.
        QTRY_COMPARE(total_rows_cell().data().toString(), QStringLiteral("3K"));
        QCOMPARE(total_rows_cell().data(Qt::ToolTipRole).toString(), QStringLiteral("3,000 rows"));
        const SamplingSettingsPtr before = files->sampling_settings_widget_mgr->get_selected_sampling_settings();
        QVERIFY(before && before->total_rows_exact);
        int previews = 0;
        QObject receiver;
        files->preview_widget_mgr->events->on_preview_ready_connect(
            &receiver, [&](bool, std::optional<QString>, std::optional<qint64>, std::optional<qint64>,
                           std::optional<qint64>) { ++previews; });
        QVERIFY(tree->selected_element() && tree->selected_element()->key == key);
        files->_on_nav_element_selected(tree->selected_element());
        QTRY_COMPARE_WITH_TIMEOUT(previews, 1, 30000);
        const SamplingSettingsPtr shown = files->sampling_settings_widget_mgr->get_selected_sampling_settings();
        QVERIFY(shown && shown != before && shown->total_rows_exact);
        QCOMPARE(shown->total_rows, qint64(3000));
        QCOMPARE(total_rows_cell().data().toString(), QStringLiteral("3K"));
        auto *shape = _window->statusbar->findChild<QLabel *>(QStringLiteral("shape_label"));
        QVERIFY(shape);
        deck()._display_tab(page);
        QTRY_VERIFY2(shape->text().startsWith(QStringLiteral("3,000 rows \u00d7 2 columns (sample of 1,000)")),
                     qPrintable(shape->text()));
        {
            AdvancedSettingsDialog dialog(nullptr, std::make_shared<SamplingSettings>(*page->sampling_settings()));
            QVERIFY2(dialog.ui->estimated_total_rows_label->text().contains(QStringLiteral(">3,000<")),
                     qPrintable(dialog.ui->estimated_total_rows_label->text()));
        }

        // The model dialog proposes and allows the worker's 3,000 rows, not the sample's 1,000.
        QString proposed, typed;
        ModalScript script;
        script.answer([&](const ModalSeam::Request &request) {
            auto *dialog = qobject_cast<BuildModelDialog *>(request.dialog);
            if (!dialog)
                return ModalSeam::Answer::cancelled();
            proposed = dialog->ui->training_samples_edit->text();
            dialog->ui->training_samples_edit->clear();
            QTest::keyClicks(dialog->ui->training_samples_edit, QStringLiteral("2500"));
            typed = dialog->ui->training_samples_edit->text();
            return ModalSeam::Answer::cancelled();
        });
        page->_on_model();
        QCOMPARE(proposed, QStringLiteral("3000"));
        QCOMPARE(typed, QStringLiteral("2500"));

        // A filter, then a restart: the rebuilt page says how many rows its result has.
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 1")));
        QVERIFY(settle(page));
        worker.stop();
        QVERIFY(QTest::qWaitFor([page] { return page->worker_link().heart_beat_concurrent_failures >= 1; }, 30000));
        page->worker_link().heart_beat_warned_user = true;
        QVERIFY(worker.start());
        QVERIFY(QTest::qWaitFor(
            [&] { return _window->statusbar->currentMessage().contains(QStringLiteral("was rebuilt on its Cloud Worker")); },
            60000));
        QVERIFY(settle(page));
        QCOMPARE(rows(*page).size(), 1000);
        QTRY_VERIFY2(shape->text().startsWith(QStringLiteral("2,400 rows \u00d7 2 columns (sample of 1,000)")),
                     qPrintable(shape->text()));
    }

    // Rows in Node set below the source's rows: the worker holds that many, the status counts the
    // result it holds (after a filter), and an export says it writes fewer rows than the source
    // has before it writes: No writes nothing, Yes the result of those rows.
    void export_of_fewer_rows_than_the_source_asks_first()
    {
        PagedWorker worker;
        QByteArray csv = "id,amount\n";
        QStringList expected{QStringLiteral("id,amount")};
        for (int i = 0; i < 3000; ++i) {
            csv += QByteArray::number(i) + ',' + QByteArray::number(i % 10) + '\n';
            if (i < 1000 && i % 10 > 7)
                expected << QString::number(i) + QLatin1Char(',') + QString::number(i % 10);
        }
        auto sampling = SamplingSettings::create_default_instance();
        sampling->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::TOP));
        sampling->sample_size_app = 100;
        sampling->sample_size_node = 1000;
        sampling->total_rows = 2990;
        sampling->total_rows_exact = false;
        sampling->engine = ZLVEng::DASK;
        WSTab *page = open_on_worker(worker, QStringLiteral("rows.csv"), csv, EngConf::create(ZLVEng::DASK), sampling);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 7")));
        QVERIFY(settle(page));
        QTRY_COMPARE_WITH_TIMEOUT(rows(*page).size(), 100, 60000);
        auto *shape = _window->statusbar->findChild<QLabel *>(QStringLiteral("shape_label"));
        QVERIFY(shape);
        deck()._display_tab(page);
        QTRY_VERIFY2(shape->text().startsWith(QStringLiteral("200 rows \u00d7 2 columns (sample of 100)")),
                     qPrintable(shape->text()));

        SaveDialogOutcome outcome;
        outcome.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/part.csv"));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            page->_on_save_dialog_ok(outcome);
            QVERIFY(settle(page));
            QVERIFY2(has_box(script, QStringLiteral("Export Data")), qPrintable(boxes(script).join(" // ")));
            QVERIFY2(script.last().text.contains(QStringLiteral("the first 1,000 rows of about 2,990 rows")),
                     qPrintable(script.last().text));
        }
        QVERIFY(!QFileInfo::exists(worker.path(QStringLiteral("out/part.csv"))));
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        page->_on_save_dialog_ok(outcome);
        QVERIFY(has_box(script, QStringLiteral("Export Data")));
        QTRY_VERIFY_WITH_TIMEOUT(page->ready() && QFileInfo::exists(worker.path(QStringLiteral("out/part.csv"))), 120000);
        QFile written(worker.path(QStringLiteral("out/part.csv")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
    }

    // Export Data onto a file the worker already has asks first, as on this computer: No keeps
    // the file as it was, Yes writes the export over it.
    void export_onto_a_workers_file_asks_first()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        const QByteArray kept = "mine,do not lose\n";
        worker.put(QStringLiteral("out/sales.csv"), kept);
        SaveDialogOutcome outcome;
        outcome.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/sales.csv"));
        const auto content = [&] {
            QFile file(worker.path(QStringLiteral("out/sales.csv")));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            page->_on_save_dialog_ok(outcome);
            QVERIFY(settle(page));
            QVERIFY2(has_box(script, QStringLiteral("Replace File")), qPrintable(boxes(script).join(" // ")));
            QVERIFY(script.last().text.contains(QStringLiteral("/home/ubuntu/out/sales.csv already exists.")));
            QCOMPARE(script.last().default_button, QMessageBox::No);
        }
        QCOMPARE(content(), kept);
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
            page->_on_save_dialog_ok(outcome);
            QVERIFY(has_box(script, QStringLiteral("Replace File")));
            QTRY_VERIFY_WITH_TIMEOUT(page->ready() && content() != kept, 60000);
        }
        QCOMPARE(QString::fromUtf8(content()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QString::fromUtf8(SALES).split(QLatin1Char('\n'), Qt::SkipEmptyParts));
        // A new file is written without a question.
        ModalScript script;
        outcome.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/new.csv"));
        page->_on_save_dialog_ok(outcome);
        QTRY_VERIFY_WITH_TIMEOUT(page->ready() && QFileInfo::exists(worker.path(QStringLiteral("out/new.csv"))), 60000);
        QVERIFY(!has_box(script, QStringLiteral("Replace File")));
    }

    // A workbook of the worker's own with several sheets, opened from the explorer, asks which
    // sheet as a workbook of this computer does; the page reads that sheet and is named after it.
    void workers_workbook_asks_which_sheet()
    {
        PagedWorker worker;
        write_workbook(worker.path(QStringLiteral("data/book.xlsx")), {QStringLiteral("Data"), QStringLiteral("Totals")});
        auto result = std::make_shared<Explore2Result>();
        result->conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/book.xlsx"));
        result->node = worker.node;
        ModalScript script;
        script.answer(ModalSeam::Answer::ok(QStringLiteral("Totals")));
        deck()._on_explore_2_ok(result);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().kind, ModalSeam::Kind::Item);
        QCOMPARE(script.last().items, (QStringList{"Data", "Totals"}));
        QVERIFY(QTest::qWaitFor([&] { return sheets().size() == 1; }, 30000));
        WSTab *page = sheets().first();
        QCOMPARE(page->tab_name(), QStringLiteral("book - Totals"));
        QVERIFY(settle(page));
        QCOMPARE(rows(*page), QStringList{QStringLiteral("2")});
    }

    // A change of the page's engine or sampling whose new page cannot load: the original page
    // stays, under its own name, with its rows; no second page is left beside it.
    void failed_reload_keeps_the_original_page()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        const QStringList before = rows(*page);
        QVERIFY(QFile::remove(worker.path(QStringLiteral("data/sales.csv"))));
        ModalScript script;
        // The engine switch of the Worker command: DASK in place of the worker's default.
        auto settings = page->sampling_settings() ? std::make_shared<SamplingSettings>(*page->sampling_settings())
                                                  : SamplingSettings::create_default_instance();
        settings->engine = ZLVEng::DASK;
        page->_reconfigure_worksheet(page->node, settings, nullptr, false, false);
        QVERIFY(QTest::qWaitFor([&] { return !boxes(script).isEmpty(); }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return sheets().size() == 1; }, 30000));
        QCOMPARE(sheets().first(), page);
        QCOMPARE(page->tab_name(), QStringLiteral("Sales"));
        QVERIFY(settle(page));
        QCOMPARE(rows(*page), before);
    }

    // Query on a worker's page that this build cannot open a query page for: said at once, and
    // no column is renamed, even with every question answered yes.
    void query_changes_nothing_before_it_can_go_on()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker, QStringLiteral("names.csv"), "Unit Price,City\n1,Oslo\n2,Lima\n");
        ModalScript script;
        for (int i = 0; i < 3; ++i)
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        page->on_sql();
        QVERIFY(settle(page));
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().contains(QStringLiteral("Query is not available")),
                 qPrintable(boxes(script).first()));
        QCOMPARE(step_types(*page), QStringList());
        QCOMPARE(page->wsm->ws->df.get()->column_names(), (QStringList{QStringLiteral("Unit Price"), QStringLiteral("City")}));
    }

    // The worker process ends and a new one starts on the same home, port and token: the page
    // finds out by its heartbeat, or by the online check of a reload the user asks for at once,
    // and rebuilds its worksheet there from its recipe and source; with the source gone it says
    // why, with the way back in the message itself.
    void worker_restart_data()
    {
        QTest::addColumn<bool>("source_kept");
        QTest::addColumn<bool>("by_reload");
        QTest::newRow("source kept") << true << false;
        QTest::newRow("source kept, reload at once") << true << true;
        QTest::newRow("source gone") << false << false;
    }
    void worker_restart()
    {
        QFETCH(bool, source_kept);
        QFETCH(bool, by_reload);
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(page));
        const QStringList filtered{QStringLiteral("Lima,20,2019"), QStringLiteral("Oslo,30,2020"),
                                   QStringLiteral("Pune,40,2020"), QStringLiteral("Lima,50,2020")};
        QCOMPARE(rows(*page), filtered);

        ModalScript script;
        if (by_reload)
            page->_starting_long_running_node_task();
        worker.stop();
        if (!by_reload) {
            // As if the page had been offline long enough to say so, once it has missed a beat.
            QVERIFY(QTest::qWaitFor([page] { return page->worker_link().heart_beat_concurrent_failures >= 1; }, 30000));
            page->worker_link().heart_beat_warned_user = true;
        }
        if (!source_kept)
            QVERIFY(QFile::remove(worker.path(QStringLiteral("data/sales.csv"))));
        QVERIFY(worker.start());
        if (by_reload) {
            page->_on_cloud_reload();
            QVERIFY2(boxes(script).size() == 1, qPrintable(boxes(script).join(QStringLiteral(" // "))));
            QVERIFY2(boxes(script).first().startsWith(QStringLiteral("Rebuilding the worksheet|")),
                     qPrintable(boxes(script).first()));
        }
        if (!source_kept) {
            QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Worksheet not rebuilt")); }, 30000));
            const ModalSeam::Request *box = nullptr;
            for (const ModalSeam::Request &request : script.requests()) {
                if (request.title == QLatin1String("Worksheet not rebuilt"))
                    box = &request;
            }
            QVERIFY(box->text.contains(QStringLiteral("use Replicate in the Worker command")));
            QVERIFY2(box->text.contains(QStringLiteral("worksheet ") + page->tab_name() + QLatin1Char(' ')),
                     qPrintable(box->text));
            QVERIFY(settle(page));
            QVERIFY2(!has_box(script, QStringLiteral("Working online")), qPrintable(boxes(script).join(QStringLiteral(" // "))));
            QCOMPARE(rows(*page), filtered);
            return;
        }
        QVERIFY(QTest::qWaitFor(
            [&] { return _window->statusbar->currentMessage().contains(QStringLiteral("was rebuilt on its Cloud Worker")); },
            30000));
        QVERIFY(settle(page));
        QCOMPARE(rows(*page), filtered);
        // The worker holds the worksheet again: a reload from it brings the same cells.
        page->wsm->update_df(page->wsm->ws->original_df.get());
        page->_on_cloud_reload();
        QVERIFY(settle(page));
        const auto &fetch = page->step_runner().get_df_thread;
        QVERIFY(QTest::qWaitFor([&] { return !fetch || !fetch->in_progress(); }, 30000));
        QVERIFY2(fetch->op_result.success, qPrintable(fetch->op_result.full_text()));
        QCOMPARE(rows(*page), filtered);
        for (const QString &box : boxes(script))
            QVERIFY2(box.startsWith(QStringLiteral("Working o")) || box.startsWith(QStringLiteral("Rebuilding the worksheet|")),
                     qPrintable(box));
    }

    // A step that could not reach the stopped worker waits for the next one; the rebuild after
    // the restart replays the whole recipe with it, so it does not run on the worker twice.
    void a_step_that_missed_the_worker_runs_there_once()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(page));

        ModalScript script;
        worker.stop();
        page->_run_step(sheetrules::make_rename_step({QStringLiteral("amount")}, {QStringLiteral("total")}));
        QVERIFY(settle(page));
        QVERIFY(page->step_runner().step_node_thread && page->step_runner().step_node_thread->batch_requeued);
        QVERIFY(worker.start());
        QVERIFY(QTest::qWaitFor(
            [&] { return _window->statusbar->currentMessage().contains(QStringLiteral("was rebuilt on its Cloud Worker")); },
            30000));
        QVERIFY(settle(page));
        page->_run_step(sheetrules::make_sort_step({QStringLiteral("total")}, {false}));
        QVERIFY(settle(page));
        const QStringList sorted{QStringLiteral("Lima,50,2020"), QStringLiteral("Pune,40,2020"),
                                 QStringLiteral("Oslo,30,2020"), QStringLiteral("Lima,20,2019")};
        QCOMPARE(rows(*page), sorted);

        // The worker's own sample is the page's.
        page->wsm->update_df(page->wsm->ws->original_df.get());
        page->_on_cloud_reload();
        QVERIFY(settle(page));
        const auto &fetch = page->step_runner().get_df_thread;
        QVERIFY(QTest::qWaitFor([&] { return !fetch || !fetch->in_progress(); }, 30000));
        QVERIFY2(fetch->op_result.success, qPrintable(fetch->op_result.full_text()));
        QCOMPARE(page->wsm->ws->df.get()->column_names(),
                 (QStringList{QStringLiteral("city"), QStringLiteral("total"), QStringLiteral("year")}));
        QCOMPARE(rows(*page), sorted);
        // No box but the step that missed the stopped worker and the heartbeat's offline and
        // online notes.
        QStringList others;
        for (const QString &box : boxes(script)) {
            if (!box.startsWith(QStringLiteral("Working o"))
                && !box.endsWith(QStringLiteral("Could not communicate with the Cloud Worker \"test worker\".")))
                others << box;
        }
        QVERIFY2(others.isEmpty(), qPrintable(others.join(QStringLiteral(" // "))));
    }

    // The first command after the worker was killed and came back, before any heartbeat saw it:
    // the export waits for the worksheet's rebuild there and then runs; no message names a
    // worker process.
    void export_after_a_restart_waits_for_the_rebuild()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(page));
        page->_starting_long_running_node_task();
        ScriptedSheetDialogs::Scope dialogs;
        SaveDialogOutcome to_worker;
        to_worker.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/big.csv"));
        dialogs->save_answers.push_back(to_worker);
        const QString exported = worker.path(QStringLiteral("out/big.csv"));

        ModalScript script;
        worker.stop();
        QVERIFY(worker.start());
        page->save(SaveMode::EXPORT_DATA);
        QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(exported) && settle(page); }, 60000),
                 qPrintable(boxes(script).join(QStringLiteral(" // "))));
        QFile file(exported);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().replace("\r\n", "\n"),
                 QByteArray("city,amount,year\nLima,20,2019\nOslo,30,2020\nPune,40,2020\nLima,50,2020\n"));
        QVERIFY2(boxes(script) == QStringList{QStringLiteral("Success|Data exported to /home/ubuntu/out/big.csv")},
                 qPrintable(boxes(script).join(QStringLiteral(" // "))));
    }

    // The worker is killed while a model of this computer goes up to it, and comes back: the
    // upload fails, and the first Export Data waits for the page to be free (the upload's end,
    // the rebuild the restart asks for) and then runs, instead of being refused as busy.
    void export_after_a_kill_during_an_upload_waits()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(page));
        QTemporaryDir models;
        QFile model(models.filePath(QStringLiteral("model.bin")));
        QVERIFY(model.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'm');
        for (int i = 0; i < 256; ++i)
            model.write(block);
        model.close();
        const QString conf = models.filePath(QStringLiteral("model.conf"));
        QFile conf_file(conf);
        QVERIFY(conf_file.open(QIODevice::WriteOnly));
        conf_file.write(R"({"model_file": "model.bin"})");
        conf_file.close();
        auto form = std::make_shared<BuildForm>();
        form->prediction = PredictDialogOutcome{false, false, QStringLiteral("{}"), {QStringLiteral("amount")}, conf,
                                                QStringLiteral("p")};
        const std::shared_ptr<WSTabModelDialogs> previous = WSTabModelDialogs::install(form);
        const auto restore_dialogs = qScopeGuard([previous] { WSTabModelDialogs::install(previous); });
        ScriptedSheetDialogs::Scope dialogs;
        SaveDialogOutcome to_worker;
        to_worker.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/kept.csv"));
        dialogs->save_answers.push_back(to_worker);
        const QString exported = worker.path(QStringLiteral("out/kept.csv"));

        ModalScript script;
        page->on_predict();
        QPointer<UploadModelThread> upload = page->model_commands().upload_model_thread;
        QVERIFY(upload);
        // Killed once part of the model has arrived.
        const QString uploaded = worker.path(QStringLiteral("models/uploaded"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                QDirIterator files(uploaded, QDir::Files, QDirIterator::Subdirectories);
                return files.hasNext() || !upload || !upload->in_progress();
            },
            30000));
        QVERIFY(upload && upload->in_progress());
        // Export Data is asked for as the heartbeat finds the worker back without the worksheet
        // and the page, free again once the upload failed, starts rebuilding it there.
        bool asked = false;
        const QMetaObject::Connection rebuilding =
            connect(_window->statusbar, &QStatusBar::messageChanged, page, [&](const QString &message) {
                if (asked || !message.contains(QStringLiteral("rebuilding the worksheet there")))
                    return;
                asked = true;
                QTimer::singleShot(0, page, [page] { page->save(SaveMode::EXPORT_DATA); });
            });
        const auto disconnect_bar = qScopeGuard([rebuilding] { QObject::disconnect(rebuilding); });
        worker.stop();
        QVERIFY(worker.start());
        QVERIFY2(QTest::qWaitFor([&] { return asked; }, 60000), qPrintable(boxes(script).join(QStringLiteral(" // "))));
        const auto refused = [&] { return !boxes(script).filter(QStringLiteral("busy")).isEmpty(); };
        QVERIFY(QTest::qWaitFor([&] { return refused() || (QFileInfo::exists(exported) && settle(page)); }, 60000));
        QVERIFY2(!refused(), qPrintable(boxes(script).join(QStringLiteral(" // "))));
        QFile file(exported);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().replace("\r\n", "\n"),
                 QByteArray("city,amount,year\nLima,20,2019\nOslo,30,2020\nPune,40,2020\nLima,50,2020\n"));
        QVERIFY2(!boxes(script).filter(QStringLiteral("Data exported to /home/ubuntu/out/kept.csv")).isEmpty(),
                 qPrintable(boxes(script).join(QStringLiteral(" // "))));
    }

    // A model build whose worker is killed waits for the worker; back, the worker says the
    // restart interrupted the build, and the page ends it as failed and is usable again.
    void a_build_lost_with_its_worker_ends_as_failed()
    {
        PagedWorker worker;
        WSTab *page = open_on_worker(worker, QStringLiteral("train.csv"), slow_training_rows(20000));
        // As the local engine sees a worker of this computer: running while its process runs.
        CreateAndCheckModelThread::set_node_check(
            [&worker](const CloudNode &) { return worker.process.state() == QProcess::Running; });
        const auto restore_check = qScopeGuard([] { CreateAndCheckModelThread::set_node_check({}); });
        auto form = std::make_shared<BuildForm>();
        form->form.target = QStringLiteral("kind");
        form->form.training_samples = QStringLiteral("20000");
        const std::shared_ptr<WSTabModelDialogs> previous = WSTabModelDialogs::install(form);
        const auto restore_dialogs = qScopeGuard([previous] { WSTabModelDialogs::install(previous); });

        ModalScript script;
        page->_on_model();
        QVERIFY(QTest::qWaitFor([page] { return page->model_commands().building_model; }, 30000));
        QPointer<CreateAndCheckModelThread> job = page->model_commands().create_and_check_model_thread;
        QVERIFY(job);
        worker.stop();
        QVERIFY(QTest::qWaitFor([&] { return job && !job->node_is_active; }, 30000));
        QVERIFY(!page->ready());
        QVERIFY(worker.start());
        QVERIFY2(QTest::qWaitFor([&] { return page->ready() && !page->model_commands().building_model; }, 60000),
                 qPrintable(boxes(script).join(QStringLiteral(" // "))));
        const ModalSeam::Request *failed = nullptr;
        for (const ModalSeam::Request &request : script.requests()) {
            if (request.title == QLatin1String("Model error"))
                failed = &request;
        }
        QVERIFY2(failed, qPrintable(boxes(script).join(QStringLiteral(" // "))));
        // Said in the box itself, not only under its details.
        QVERIFY2(failed->text.endsWith(QStringLiteral("AI Model build failed: The build was interrupted by a restart of "
                                                      "the Cloud Worker.")),
                 qPrintable(failed->text));
        QVERIFY2(failed->details.contains(QStringLiteral("The build was interrupted by a restart of the Cloud Worker.")),
                 qPrintable(failed->details));
        QVERIFY(!page->ui->progress_bar->isVisible());
    }

    // The online check asks the worker: running, stopped, or listening without ever answering
    // (the check's time limit ends the wait).
    void online_check_data()
    {
        QTest::addColumn<QString>("worker_state");
        QTest::addColumn<bool>("online");
        QTest::newRow("running") << QStringLiteral("running") << true;
        QTest::newRow("stopped") << QStringLiteral("stopped") << false;
        QTest::newRow("silent") << QStringLiteral("silent") << false;
    }
    void online_check()
    {
        QFETCH(QString, worker_state);
        QFETCH(bool, online);
        PagedWorker worker;
        WSTab *page = open_on_worker(worker);
        page->_starting_long_running_node_task();
        page->worker_link().verify_online_timeout_msec = 1000;
        QTcpServer silent;
        if (worker_state != QLatin1String("running")) {
            worker.stop();
            _transport->transport->disconnect_node(*worker.node);
        }
        if (worker_state == QLatin1String("silent"))
            QVERIFY(silent.listen(QHostAddress::LocalHost, worker.node->webs_port));
        ModalScript script;
        QCOMPARE(page->_verify_online(), online);
        if (online) {
            QCOMPARE(boxes(script), QStringList());
        } else {
            QCOMPARE(boxes(script).size(), 1);
            QVERIFY2(boxes(script).first().startsWith(QStringLiteral("Working offline|The Cloud Worker of this "
                                                                     "worksheet does not answer")),
                     qPrintable(boxes(script).first()));
        }
    }
};

int main(int argc, char **argv)
{
    // The welcome page renders without a GPU.
    qputenv("QT_QUICK_BACKEND", "software");
    // The window would take the test's own arguments (a function to run) for documents to open.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    TstSheetsOnWorker test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheets_on_worker.moc"
