// The worksheet jobs that work in the client: loading, the busy timer, local steps, column
// statistics, quick statistics and pivots, and the local data export.

#include "jobs_fixture.h"

#include "../testsupport/logcapture.h"

#include "foundation/jobcontrol.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/engine/readers/local_file.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonArray>

// Runs the worksheet jobs that need no Cloud Worker on small files in a temporary folder, then
// checks the job's outcome record, the worksheet's data and its recipe. initTestCase writes the
// input files first; tests that need loaded data build a fresh worksheet from _csv, so changes
// made by one test do not reach another. Jobs are either locals of the test, driven by run_job or
// by start and wait, or heap objects handed to the global thread manager. Finish callbacks arrive
// through the event loop, so a test has to process events before it can say whether one was
// called. CoreDef::DEBUG and the core configuration are shared by the whole process.
class TstSheetJobsLocal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void loader_data();
    void loader();
    void loader_needs_a_source();
    void loader_interrupted_frees_the_load();

    void busy_notification_ends_with_its_message();

    void step_thread_stops_at_the_failing_step();
    void step_thread_keeps_its_own_list();
    void step_thread_reset_replaces_the_recipe();

    void col_stats_data();
    void col_stats();
    void saved_debug_switch_logs_failed_statistics();

    void quick_stat();
    void quick_pivot_data();
    void quick_pivot();

    void export_local_file_data();
    void export_local_file();
    void export_replaces_the_target_atomically();
    void excel_export_says_the_rest_went_on_another_sheet();
    void apply_steps_to_local_file_fails_data();
    void apply_steps_to_local_file_fails();

    void interrupted_job_skips_its_callback();

private:
    // Holds the input files for the whole run. Export tests that list a folder use a QTemporaryDir
    // of their own, because the inputs here would show up in the listing.
    QTemporaryDir _dir;
    // Full path of the unmodified sales file, set by initTestCase and empty before it.
    QString _csv;
    // Owner passed to the jobs. As a member it outlives them, since they are locals of the test
    // methods.
    QObject _owner;
};

void TstSheetJobsLocal::initTestCase()
{
    // A failure in initTestCase makes QTest skip the test functions, so none of them runs without
    // its input files.
    QVERIFY(_dir.isValid());
    _csv = write_file(_dir, QStringLiteral("sales.csv"), SALES_CSV);
    // Windows-1252, as spreadsheet programs in Western Europe save CSV.
    write_file(_dir, QStringLiteral("sales_1252.csv"), QByteArray(SALES_CSV).replace("North", "Nord\xE9"));
}

// --- loading ---------------------------------------------------------------------------------

void TstSheetJobsLocal::loader_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("success");
    // Rows expected in the worksheet afterwards; 0 covers both an empty frame and no frame.
    QTest::addColumn<int>("rows");
    // What the status bar shows of the result.
    QTest::addColumn<QString>("msg");
    QTest::newRow("csv file") << QStringLiteral("sales.csv") << true << 5 << QStringLiteral("Load complete");
    // E9 is an accented e in Windows-1252, but in UTF-8 it opens a three-byte sequence that plain
    // text after it does not complete. The load still succeeds with all 5 rows, and the notice is
    // added to the success message.
    QTest::newRow("csv file in windows-1252") << QStringLiteral("sales_1252.csv") << true << 5
                                              << QStringLiteral("Load complete. \"sales_1252.csv\" is not UTF-8 text; "
                                                                "it was read as Windows-1252 (Western European).");
    // The message column stays empty because loader() compares the exact text for successful
    // loads; for a failed one it just requires some text.
    QTest::newRow("missing file") << QStringLiteral("absent.csv") << false << 0 << QString();
}

void TstSheetJobsLocal::loader()
{
    QFETCH(QString, file);
    QFETCH(bool, success);
    QFETCH(int, rows);
    QFETCH(QString, msg);
    auto wsm = std::make_shared<WorksheetManager>();
    int finished = 0;
    // The worksheet manager starts out without data, so whatever it holds afterwards came from
    // this job. The two texts are the job's messages for success and failure.
    LoaderThread job(&_owner, wsm, std::make_shared<LocalFileConnConf>(_dir.filePath(file)), {}, {},
                     [&] { ++finished; }, QStringLiteral("Load complete"), QStringLiteral("Load failed"));
    QVERIFY(run_job(job));
    // The callback runs once for a failed load too, so a caller can rely on it to end its waiting
    // state.
    QCOMPARE(finished, 1);
    QCOMPARE(job.op_result.success, success);
    QCOMPARE(job.op_result.status(), success ? QStringLiteral("success") : QStringLiteral("error"));
    QVERIFY(!job.op_result.msg.isEmpty());
    if (success)
        QCOMPARE(job.op_result.msg, msg);
    // Taken into a Ptr once, so the checks below look at the same frame; it may be null after a
    // failed load.
    const DataFrame::Ptr df = wsm->ws->df;
    QCOMPARE(df ? df->row_count() : 0, rows);
    if (success) {
        QCOMPARE(df->column_names(), (QStringList{"region", "sales", "year"}));
        // A load leaves exactly one step in the recipe. Later tests count on it: two more steps
        // make a recipe of 3.
        QCOMPARE(wsm->ws->step_list.size(), 1);
        QVERIFY(StepType::is_load_step(wsm->ws->step_list.first()->step_type));
    }
}

void TstSheetJobsLocal::loader_needs_a_source()
{
    auto wsm = std::make_shared<WorksheetManager>();
    // The missing source is reported by the constructor, in the calling thread, and not through
    // op_result as failures during a run are.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, LoaderThread(&_owner, wsm));

    // A frame alone is loaded as in-memory data.
    const DataFrame::Ptr frame = loaded_wsm(_csv)->ws->df;
    // Both source arguments are empty here, so the frame is the job's single input.
    LoaderThread job(&_owner, wsm, {}, {}, frame);
    QVERIFY(run_job(job));
    QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
    QCOMPARE(DataFrame::Ptr(wsm->ws->df)->row_count(), frame->row_count());
}

void TstSheetJobsLocal::loader_interrupted_frees_the_load()
{
    auto wsm = std::make_shared<WorksheetManager>();
    int finished = 0;
    LoaderThread job(&_owner, wsm, std::make_shared<LocalFileConnConf>(_csv), {}, {}, [&] { ++finished; });
    // The job has to be started before the interruption is requested: QThread ignores a request
    // while the thread is not running, and the load would then finish normally.
    job.start();
    // The page closes while the load runs.
    job.requestInterruption();
    QVERIFY(job.wait(10000));
    // Delivers anything the job may have queued for this thread. Without it, finished would be 0
    // even if the job had wrongly posted its callback.
    QCoreApplication::processEvents();
    QCOMPARE(finished, 0);
    // The worksheet must hold an empty frame, not a null one, and no rows of the file that was
    // being loaded.
    QVERIFY(DataFrame::Ptr(wsm->ws->df)->is_empty());
}

// --- busy notification -------------------------------------------------------------------------

void TstSheetJobsLocal::busy_notification_ends_with_its_message()
{
    int finished = 0;
    BusyNotificationThread job(&_owner, [&] { ++finished; }, QStringLiteral("Loading sales.csv"));
    // The default comes from a constant in seconds, hence the factor 1000. It has to be checked
    // before the next line overwrites it.
    QCOMPARE(job.sleep_msec, AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC * 1000);
    // Shortens the wait to 30 ms so that the test does not sit through the real delay.
    job.sleep_msec = 30;
    QVERIFY(run_job(job));
    QCOMPARE(finished, 1);
    QVERIFY(job.op_result.success);
    // The text given to the constructor comes back as the result's message, which is how the
    // finish callback gets at it.
    QCOMPARE(job.op_result.msg, QStringLiteral("Loading sales.csv"));
    // second_passed() counts in seconds, so 30 ms is 0.03. There is no upper bound, because a busy
    // machine may wake the thread late.
    QVERIFY(job.second_passed() >= 0.03);
}

// --- local steps ---------------------------------------------------------------------------------

void TstSheetJobsLocal::step_thread_stops_at_the_failing_step()
{
    auto wsm = loaded_wsm(_csv);
    // Data and recipe as they are before the run, kept for the comparison at the end.
    const QStringList columns = DataFrame::Ptr(wsm->ws->df)->column_names();
    const StepList recipe = wsm->ws->step_list;
    // The first step works and the second names a column that does not exist. The third would work
    // on its own, so its failed result shows that it was not run.
    const StepList steps{rename_step("sales", "revenue"), delete_step("no_such_column"), delete_step("year")};
    int finished = 0;
    // The false argument adds the steps to the existing recipe;
    // step_thread_reset_replaces_the_recipe passes true to replace it.
    StepThread job(&_owner, wsm, steps, false, [&] { ++finished; }, QStringLiteral("Steps done"));
    QVERIFY(run_job(job));
    QCOMPARE(finished, 1);
    // The job's own outcome stays a success; the steps' outcomes are in the list, one a step:
    // the failing one names its place in the recipe, the one after it did not run.
    QVERIFY(job.op_result.success);
    QCOMPARE(job.op_result.msg, QStringLiteral("Steps done"));
    QVERIFY(job.op_result_list.has_value());
    QCOMPARE(job.op_result_list->size(), size_t(3));
    QVERIFY((*job.op_result_list)[0].success);
    QVERIFY(!(*job.op_result_list)[1].success);
    QVERIFY(!(*job.op_result_list)[2].success);
    QVERIFY((*job.op_result_list)[1].full_text().contains(QStringLiteral("no_such_column")));
    // Places count from 1 and include the load step: load is 1, the rename is 2, the failing
    // delete is 3.
    QVERIFY2((*job.op_result_list)[1].msg.startsWith(QStringLiteral("Step 3 (")), qPrintable((*job.op_result_list)[1].msg));
    // A failed run leaves the worksheet as it was: data and recipe.
    QCOMPARE(DataFrame::Ptr(wsm->ws->df)->column_names(), columns);
    QCOMPARE(wsm->ws->step_list, recipe);
}

void TstSheetJobsLocal::step_thread_keeps_its_own_list()
{
    auto wsm = loaded_wsm(_csv);
    StepList steps{delete_step("year")};
    StepThread job(&_owner, wsm, steps);
    // The caller changes its list after handing it over. A job that merely referred to the list
    // would delete region and keep year.
    steps.clear();
    steps << delete_step("region");
    QVERIFY(run_job(job));
    QCOMPARE(job.step_list.size(), 1);
    QCOMPARE(DataFrame::Ptr(wsm->ws->df)->column_names(), (QStringList{"region", "sales"}));
}

void TstSheetJobsLocal::step_thread_reset_replaces_the_recipe()
{
    auto wsm = loaded_wsm(_csv);
    // A run stops at its first failing step, so success of the second result implies that the
    // first step worked as well.
    QVERIFY(wsm->run_step_list({delete_step("year"), delete_step("region")}).at(1).success);
    // The load step plus the two deletes.
    QCOMPARE(wsm->ws->step_list.size(), 3);
    // Undo of the last step: the recipe without it, replayed from the data as loaded.
    StepThread job(&_owner, wsm, {wsm->ws->step_list.at(1)}, true);
    QVERIFY(run_job(job));
    // Results cover the steps handed to the job. The load step is not among them, although the
    // recipe keeps it.
    QCOMPARE(job.op_result_list->size(), size_t(1));
    QCOMPARE(wsm->ws->step_list.size(), 2);
    // Region is back, which shows that the replay began with the data as loaded and not with the
    // current frame, where it was already gone.
    QCOMPARE(DataFrame::Ptr(wsm->ws->df)->column_names(), (QStringList{"region", "sales"}));
}

// --- column statistics ---------------------------------------------------------------------------

void TstSheetJobsLocal::saved_debug_switch_logs_failed_statistics()
{
    // The debug switch as saved in core.conf and read again: while it is on, a failure that is
    // otherwise only absorbed leaves its debug line in the log file; switched off, none.
    auto wsm = loaded_wsm(_csv);
    CoreConf &conf = core_conf_glbl();
    // Counts the failure lines in the log file. The logger is flushed first, since a line still in
    // its buffer would be missed. An unreadable file gives -1, which cannot pass by accident: with
    // before at -1 the expected count would be 0.
    const auto log_lines = [&conf] {
        log_manager_glbl().get_logger().flush();
        QFile file(conf.log_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll().count("Could not create col stats") : qsizetype(-1);
    };
    // Region is a text column, so its statistics fail. qWaitFor runs the event loop while it
    // waits, which the callback needs in order to arrive, and returns false after 30 seconds.
    const auto run_failing_job = [&wsm] {
        bool called = false;
        thread_manager_glbl().start_dynamic_thread(new ColStatsThread(nullptr, wsm, QStringLiteral("region")),
                                                   [&called](JobThread *) { called = true; });
        return QTest::qWaitFor([&called] { return called; }, 30000);
    };
    // The log may already hold such lines from earlier work, so the test compares with this count
    // instead of with 0.
    const qsizetype before = log_lines();
    // The order matters for the expected count: the pass with debug on adds one line, the pass
    // with debug off adds none, so both end at before + 1.
    for (const bool on : {true, false}) {
        QVERIFY(conf.set_general__debug(on).success);
        // Reads the value back from the saved configuration, so the check below covers saving and
        // reading, not just the value in memory.
        conf.reload();
        // Carries the configured value over to CoreDef::DEBUG, the switch that is checked next.
        conf.apply_debug_mode();
        QCOMPARE(CoreDef::DEBUG, on);
        QVERIFY(run_failing_job());
        QCOMPARE(log_lines(), before + 1);
    }
}

void TstSheetJobsLocal::col_stats_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<bool>("has_stats");
    QTest::addColumn<int>("debug_lines");
    QTest::newRow("numeric column") << QStringLiteral("sales") << false << true << 0;
    // With debug off the failure leaves no trace in the log; the missing statistics are the one
    // sign of it.
    QTest::newRow("text column") << QStringLiteral("region") << false << false << 0;
    QTest::newRow("text column, debug on") << QStringLiteral("region") << true << false << 1;
    // A column that is not there is absorbed in the same way as one of the wrong type: no
    // statistics, one debug line.
    QTest::newRow("missing column, debug on") << QStringLiteral("nope") << true << false << 1;
}

void TstSheetJobsLocal::col_stats()
{
    QFETCH(QString, column);
    QFETCH(bool, debug);
    QFETCH(bool, has_stats);
    QFETCH(int, debug_lines);
    auto wsm = loaded_wsm(_csv);
    // Has to exist before the job starts, so that a line logged early in the run is counted.
    LogCapture log;
    // The switch is global; the value is kept so that it can be put back once the job has
    // reported.
    const bool was_debug = CoreDef::DEBUG;
    CoreDef::DEBUG = debug;
    auto *job = new ColStatsThread(nullptr, wsm, column);
    ColStatsPtr received;
    QString received_name;
    bool called = false;
    // Statistics and name are copied out inside the callback. The thread manager has the job from
    // here on, and the test does not touch the pointer again.
    thread_manager_glbl().start_dynamic_thread(job, [&](JobThread *finished) {
        called = true;
        auto *stats_job = static_cast<ColStatsThread *>(finished);
        received = stats_job->col_stats;
        received_name = stats_job->col_name;
    });
    QTRY_VERIFY(called);
    CoreDef::DEBUG = was_debug;
    // Failed statistics show as a null pointer, while the column name is still reported.
    QCOMPARE(bool(received), has_stats);
    QCOMPARE(received_name, column);
    QCOMPARE(log.count(QStringLiteral("Could not create col stats")), debug_lines);
    if (has_stats) {
        // The file has 5 rows but 4 counted sales, so a missing value is left out of the
        // statistics. The mean of 27.5 is therefore 110 / 4, not 110 / 5.
        QCOMPARE(received->stats.value(QStringLiteral("count")), 4.0);
        QCOMPARE(received->stats.value(QStringLiteral("mean")), 27.5);
        QCOMPARE(received->stats.value(QStringLiteral("max")), 50.0);
    }
}

// --- quick statistics and pivots -----------------------------------------------------------------

void TstSheetJobsLocal::quick_stat()
{
    auto wsm = loaded_wsm(_csv);
    int finished = 0;
    QuickStatThread job(&_owner, wsm, [&] { ++finished; }, QStringLiteral("Stats ready"), QStringLiteral("No stats"));
    QVERIFY(!job.quick_stat_df);
    QVERIFY(run_job(job));
    QCOMPARE(finished, 1);
    QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
    const DataFrame::Ptr stats = job.quick_stat_df;
    QVERIFY(stats);
    // Only the numeric columns, one row per statistic.
    QCOMPARE(stats->column_names(), (QStringList{"stat", "sales", "year"}));
    QCOMPARE(stats->row_count(), 8);
    QCOMPARE(stats->cell_text(0, 0), QStringLiteral("count"));
    // Column 0 holds the statistic's name, so sales is column 1. Rows 0 and 1 are count and mean,
    // with the same figures as in col_stats.
    QCOMPARE(stats->cell(0, 1).toDouble(), 4.0);
    QCOMPARE(stats->cell(1, 1).toDouble(), 27.5);
}

void TstSheetJobsLocal::quick_pivot_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("failure");
    // Without a label the pivot has one value column, named after the method and the value column,
    // and the summary says None for the column.
    QTest::newRow("average, no label")
        << QStringLiteral("Average") << QString() << QStringList{"region", "Average of sales"}
        << QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Average of sales \nGroup by: ['region'] ")
        << QString();
    // With a label, each of its values becomes a column of its own, here 2019 and 2020, after the
    // group column. The method name is accepted in capitals and shown as given.
    QTest::newRow("sum by year label")
        << QStringLiteral("SUM") << QStringLiteral("year") << QStringList{"region", "2019", "2020"}
        << QStringLiteral("Quick pivot summary: \nColumn: year \nCells: SUM of sales \nGroup by: ['region'] ")
        << QString();
    QTest::newRow("unknown method") << QStringLiteral("Mean") << QString() << QStringList() << QString()
                                    << QStringLiteral("Unknown Aggregation function for quick pivot: Mean");
}

void TstSheetJobsLocal::quick_pivot()
{
    QFETCH(QString, method);
    QFETCH(QString, label);
    QFETCH(QStringList, columns);
    QFETCH(QString, summary);
    QFETCH(QString, failure);
    auto wsm = loaded_wsm(_csv);
    // The data table uses an empty string for "no label"; the job expects an optional, so the
    // empty string is turned into nullopt here.
    QuickPivotThread job(&_owner, wsm, QStringLiteral("sales"), {QStringLiteral("region")},
                         label.isEmpty() ? std::nullopt : std::optional<QString>(label), method, {},
                         QStringLiteral("Pivot ready"), QStringLiteral("Could not pivot"));
    QVERIFY(run_job(job));
    if (!failure.isEmpty()) {
        QVERIFY(!job.op_result.success);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not pivot"));
        QVERIFY2(job.op_result.details.contains(failure), qPrintable(job.op_result.details));
        // A failed pivot leaves both results unset, so a caller has to check op_result.success
        // before reading them.
        QVERIFY(!job.quick_pivot_df);
        QVERIFY(!job.quick_pivot_summary);
        return;
    }
    QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
    QCOMPARE(job.quick_pivot_df->column_names(), columns);
    QCOMPARE(*job.quick_pivot_summary, summary);
    // East, North, South in ascending order.
    QCOMPARE(job.quick_pivot_df->cell_text(0, 0), QStringLiteral("East"));
    // Row 1 is North, and without a label column 1 is the average. With a label that column would
    // be a single year, so the figure is checked just for the other case.
    if (label.isEmpty())
        QCOMPARE(job.quick_pivot_df->cell(1, 1).toDouble(), 20.0);
}

// --- local data export ---------------------------------------------------------------------------

void TstSheetJobsLocal::export_local_file_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("success");
    QTest::newRow("csv") << QStringLiteral("out.csv") << true;
    QTest::newRow("excel") << QStringLiteral("out.xlsx") << true;
    QTest::newRow("json") << QStringLiteral("out.json") << true;
    // The file type is recognised whatever the case of the extension, and the file keeps the name
    // as given.
    QTest::newRow("csv in capitals") << QStringLiteral("OUT.CSV") << true;
    QTest::newRow("parquet") << QStringLiteral("out.parquet") << true;
    QTest::newRow("unknown type") << QStringLiteral("out.txt") << false;
    QTest::newRow("missing folder") << QStringLiteral("nowhere/out.csv") << false;
}

void TstSheetJobsLocal::export_local_file()
{
    QFETCH(QString, file);
    QFETCH(bool, success);
    // A new folder for every data row, so the listing below shows what this export left behind and
    // nothing else.
    QTemporaryDir out_dir;
    const QString path = out_dir.filePath(file);
    auto wsm = loaded_wsm(_csv);
    // Makes the worksheet differ from the file it was loaded from. An export that copied the
    // source would still have the year column.
    QVERIFY(wsm->run_step_list({delete_step("year")}).at(0).success);
    int finished = 0;
    // No input source and no step list are given, which makes this an export of the worksheet's
    // data and not an apply-steps job.
    ExportDataThread job(&_owner, wsm, std::make_shared<LocalFileConnConf>(path), {}, {}, {}, [&] { ++finished; },
                         QStringLiteral("Data export completed successfully..\n"),
                         QStringLiteral("Error occurred during Data Export"));
    QVERIFY(run_job(job));
    QCOMPARE(finished, 1);
    QCOMPARE(job.op_result.success, success);
    if (!success) {
        // The reason is in the message itself, not only under the details.
        const QString reason = file.contains(QLatin1Char('/'))
                                   ? QStringLiteral("The folder \"%1\" does not exist.").arg(out_dir.filePath(QStringLiteral("nowhere")))
                                   : QStringLiteral("Exporting to file type not implemented: ") + path;
        QCOMPARE(job.op_result.msg, QStringLiteral("Error occurred during Data Export: ") + reason);
        QVERIFY(!QFile::exists(path));
        // Hidden files are listed too, so a leftover temporary file with a leading dot would be
        // noticed.
        QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
        return;
    }
    QCOMPARE(job.op_result.msg, QStringLiteral("Data export completed successfully..\n"));
    // The file holds the worksheet's current data, and nothing else was left in the folder.
    const DataFrame::Ptr back = read_local_file(path);
    QCOMPARE(back->column_names(), (QStringList{"region", "sales"}));
    QCOMPARE(back->row_count(), 5);
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{file});
}

void TstSheetJobsLocal::export_replaces_the_target_atomically()
{
    QTemporaryDir out_dir;
    // The target exists beforehand with other columns, so reading it back tells the old content
    // from the new.
    const QString path = write_file(out_dir, QStringLiteral("out.csv"), "old,content\n1,2\n");
    auto wsm = loaded_wsm(_csv);
    ExportDataThread good(&_owner, wsm, std::make_shared<LocalFileConnConf>(path));
    QVERIFY(run_job(good));
    QVERIFY(good.op_result.success);
    QCOMPARE(read_local_file(path)->column_names(), (QStringList{"region", "sales", "year"}));
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.csv"});

    // An export that fails leaves the previous file as it was: an Excel sheet cannot take this
    // many columns.
    const QString xl_path = write_file(out_dir, QStringLiteral("out.xlsx"), "previous workbook");
    DataFrameBuilder builder;
    // An Excel sheet has 16,384 columns; this makes one more. Each column gets a single value, so
    // the frame is one row with columns of equal length.
    for (int c = 0; c < 16385; ++c)
        builder.append_int(builder.add_column(QStringLiteral("c%1").arg(c), DType::Int64), c);
    wsm->update_df(builder.build());
    ExportDataThread bad(&_owner, wsm, std::make_shared<LocalFileConnConf>(xl_path));
    QVERIFY(run_job(bad));
    QVERIFY(!bad.op_result.success);
    QFile previous(xl_path);
    QVERIFY(previous.open(QIODevice::ReadOnly));
    // Compared byte for byte. The old content need not be a real workbook, since the test asks
    // just whether it was touched.
    QCOMPARE(previous.readAll(), QByteArray("previous workbook"));
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"out.csv", "out.xlsx"}));
}

void TstSheetJobsLocal::excel_export_says_the_rest_went_on_another_sheet()
{
    QTemporaryDir out_dir;
    const QString path = out_dir.filePath(QStringLiteral("big.xlsx"));
    auto wsm = loaded_wsm(_csv);
    DataFrameBuilder builder;
    // r % 100 stays between 0 and 99 and so fits an Int8, which keeps a frame of over a million
    // rows small.
    const int col = builder.add_column(QStringLiteral("n"), DType::Int8);
    // One row more than a sheet takes: 1,048,575 + 1 = 1,048,576, so the second sheet is needed
    // for a single row.
    const qsizetype rows = CoreDef::MAX_EXCEL_ROWS + 1;
    builder.reserve(rows);
    for (qsizetype r = 0; r < rows; ++r)
        builder.append_int(col, r % 100);
    wsm->update_df(builder.build());
    ExportDataThread job(&_owner, wsm, std::make_shared<LocalFileConnConf>(path), {}, {}, {}, {},
                         QStringLiteral("Data export completed successfully..\n"));
    // Writing over a million rows takes longer than the other jobs, hence the limit of 60 seconds.
    QVERIFY(run_job(job, 60000));
    QVERIFY(job.op_result.success);
    // Every row was written, so it is a success, and the notice itself says how.
    QCOMPARE(job.op_result.msg, QStringLiteral("Data export completed successfully..\n\nExported 1,048,576 rows to %1 on 2 "
                                               "sheets: an Excel sheet holds at most 1,048,575 rows.")
                                    .arg(path));
    QVERIFY(QFile::exists(path));
}

void TstSheetJobsLocal::apply_steps_to_local_file_fails_data()
{
    QTest::addColumn<bool>("local_input");
    QTest::addColumn<QString>("description");
    QTest::newRow("input elsewhere") << false
                                     << QStringLiteral("If output is local file for apply steps, input must be local file too");
    // Local input has to fail as well, but without a fixed reason: an empty description skips the
    // check of the details.
    QTest::newRow("local input") << true << QString();
}

void TstSheetJobsLocal::apply_steps_to_local_file_fails()
{
    QFETCH(bool, local_input);
    QFETCH(QString, description);
    QTemporaryDir out_dir;
    const QString path = out_dir.filePath(QStringLiteral("out.csv"));
    auto wsm = loaded_wsm(_csv);
    // Both branches are converted to ConnConfPtr because the conditional operator needs a common
    // type for the two kinds of source.
    ConnConfPtr input = local_input ? ConnConfPtr(std::make_shared<LocalFileConnConf>(_csv))
                                    : ConnConfPtr(std::make_shared<NodeFileConnConf>(QStringLiteral("/data/in.csv")));
    // An input source together with a step list makes this an apply-steps job, which is refused
    // when the output is a local file.
    ExportDataThread job(&_owner, wsm, std::make_shared<LocalFileConnConf>(path), input, {}, wsm->ws->step_list, {},
                         {}, QStringLiteral("Could not apply steps to a new data source."));
    QVERIFY(run_job(job));
    QVERIFY(!job.op_result.success);
    QCOMPARE(job.op_result.msg, QStringLiteral("Could not apply steps to a new data source."));
    if (!description.isEmpty())
        QVERIFY(job.op_result.details.contains(description));
    QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

// --- interruption --------------------------------------------------------------------------------

void TstSheetJobsLocal::interrupted_job_skips_its_callback()
{
    auto wsm = loaded_wsm(_csv);
    int finished = 0;
    StepThread job(&_owner, wsm, {delete_step("year")}, false, [&] { ++finished; });
    job.start();
    // Comes after start() for the same reason as in the loader test: a thread that is not running
    // ignores the request.
    job.requestInterruption();
    QVERIFY(job.wait(10000));
    QCoreApplication::processEvents();
    QCOMPARE(finished, 0);

    // Started again without an interruption, it hands over as usual.
    QVERIFY(run_job(job));
    // Counts both runs: the interrupted one added nothing, the second one added 1. The earlier
    // interruption does not stick to the job.
    QCOMPARE(finished, 1);
}

// Entry point for a runner that calls the test classes by name. The result is that of qExec, 0
// when no test failed.
int run_tst_sheetjobs_local(int argc, char **argv)
{
    TstSheetJobsLocal test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetjobs_local.moc"
