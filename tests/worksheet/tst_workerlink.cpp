// The worksheet page's link to its Cloud Worker, with a real zlv-worker or a scripted transport:
// the worksheet moves to the worker and back with its recipe, a rebuild takes the recipe of the
// moment it asks for the new page, and the heartbeat tells when the worker is gone and back.
#include "sheetworker_fixture.h"
#include "testmainwin.h"

#include "../testsupport/message_boxes.h"
#include "../testsupport/scripted_configfleet.h"
#include "../testsupport/scripted_transport.h"

#include "dialogs/dialogs_forms.h"
#include "dialogs/workerconfigdialog.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"
#include "worksheet/workerlink.h"

#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/protocol/webs_transport.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// A workbook as a spreadsheet program writes it: each sheet a column "v" of these numbers.
void write_workbook(const QString &path, const QList<std::pair<QString, QList<QByteArray>>> &sheets)
{
    // The parts are tied together by one number per sheet. For the second sheet n is 2:
    // workbook.xml names it with r:id "rId2", the relationship rId2 points to
    // worksheets/sheet2.xml, and the rows go into the entry xl/worksheets/sheet2.xml. Changing one
    // of the three alone leaves a reader unable to find the sheet.
    ZipWriter zip(path);
    QByteArray list;
    QByteArray rels;
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 1);
        // The name goes into the XML as it is, so callers must pass names without characters such
        // as & or < or a double quote.
        list += "<sheet name=\"" + sheets[i].first.toUtf8() + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        // The header is an inline string, so the workbook needs no shared strings part.
        QByteArray rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>v</t></is></c></row>";
        for (qsizetype r = 0; r < sheets[i].second.size(); ++r) {
            // Row 1 holds the header and sheet rows count from 1, so the value at r = 0 lands in
            // cell A2.
            const QByteArray at = QByteArray::number(r + 2);
            rows += "<row r=\"" + at + "\"><c r=\"A" + at + "\"><v>" + sheets[i].second[r] + "</v></c></row>";
        }
        // The relationship's target is relative to the xl folder, hence the longer path here than
        // in the Target attribute.
        zip.add(QStringLiteral("xl/worksheets/sheet%1.xml").arg(i + 1), "<worksheet><sheetData>" + rows + "</sheetData></worksheet>");
    }
    zip.add(QStringLiteral("xl/workbook.xml"),
            "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" + list +
                "</sheets></workbook>");
    zip.add(QStringLiteral("xl/_rels/workbook.xml.rels"), "<Relationships>" + rels + "</Relationships>");
    zip.close();
}

// The page's column "v", as texts.
QStringList values(const WSTab &page)
{
    const DataFrame::Ptr df = page.wsm->ws->df.get();
    // A frame without a column "v" gives a negative index. The loop condition tests that first, so
    // the result is then an empty list and no cell is read.
    const int column = df->column_index(QStringLiteral("v"));
    QStringList out;
    for (qsizetype row = 0; column >= 0 && row < df->row_count(); ++row)
        out << df->cell_text(row, column);
    return out;
}

} // namespace

// The tests share the fixture's list of replacements: a rebuild does not change the page it starts
// from but asks for a new one, which is recorded there. A test reads the last record to check what
// was asked for, then calls open_replacement() to go on with the new page.
class TstWorkerLink : public QObject, protected SheetWorkerFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }
    // The tests compare the size of this list with fixed numbers, such as 2 after a move there and
    // back, so it must be empty when each one starts.
    void init() { _replacements.clear(); }

    // A local worksheet goes to the worker with its recipe, and comes back to this computer.
    void move_to_worker_and_back()
    {
        RealWorker worker;
        ScriptedConfigFleet fleet;
        fleet.regions = {std::make_shared<LocalContainerRegion>()};
        fleet.nodes[fleet.regions.first()->hash_key()] = {worker.node};
        worker.node->ready = true;
        const QString csv = write(QStringLiteral("sales.csv"), SALES);
        auto local = open_page(std::make_shared<LocalFileConnConf>(csv));
        // The filter gives the recipe a step to carry along. The same step and its four rows are
        // looked for again on the worker.
        local->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(*local));

        // Move to Cloud with no worker chosen uploads nothing.
        {
            ModalScript script;
            // Answers are used in the order they are queued: this one fills in the configuration
            // dialog, the next one presses OK in the message box that follows.
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            local->start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
            QCOMPARE(boxes(script).size(), 1);
            QVERIFY2(boxes(script).first().endsWith(QStringLiteral("|Please select a Cloud Worker")),
                     qPrintable(boxes(script).first()));
            // A null thread pointer shows that no rebuild job was even created, which an empty
            // replacement list alone would not tell.
            QVERIFY(!local->worker_link().reconfigure_worksheet_thread);
            QVERIFY(_replacements.isEmpty());
        }

        {
            ModalScript script;
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                // Entry 0 is "Please select", so entry 1 is the only node the fleet was given.
                dialog.ui->cloud_nodes_combo->setCurrentIndex(1);
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            local->_on_cloud_worker_config_clicked();
            // The wait covers both the request for the new page and the message box. Leaving the
            // block after only one of them could destroy the script while the other is still to
            // come, and the box would find no answer.
            QVERIFY(QTest::qWaitFor([&] { return !_replacements.isEmpty() && has_box(script, QStringLiteral("Upload completed")); }, 30000));
            // The uploaded name is the file's base name, an underscore and twelve hexadecimal
            // digits, for example sales_0123456789ab.csv. The pattern has no anchors because the
            // box shows the path within other text.
            static const QRegularExpression uploaded(QStringLiteral("/home/ubuntu/uploads/sales_[0-9a-f]{12}\\.csv"));
            QVERIFY2(uploaded.match(boxes(script).last()).hasMatch(), qPrintable(boxes(script).join(QLatin1Char('\n'))));
        }
        // This is a copy, not a reference, because the move back appends to the list and may
        // relocate its elements.
        const Replacement moved = _replacements.last();
        QCOMPARE(moved.tab_id, local->tab_id);
        QCOMPARE(moved.node, worker.node);
        // The type is checked before the static_cast below, which checks nothing itself. A failing
        // QCOMPARE returns from the test, so the cast is not reached with another kind of
        // configuration.
        QCOMPARE(moved.conn_conf->conn_type, ZLVConn::NODE_FILE);
        QFile uploaded(worker.local_path(static_cast<const NodeFileConnConf &>(*moved.conn_conf).file_path));
        QVERIFY(uploaded.open(QIODevice::ReadOnly));
        // The file arrives byte for byte, without the filter applied; the filter travels
        // separately in initial_steps.
        QCOMPARE(uploaded.readAll(), SALES);
        QCOMPARE(recipe_types(moved.initial_steps), QStringList{QStringLiteral("RUN_FILTER")});
        // The page's own configuration was not written to.
        QCOMPARE(local->conn_conf->conn_type, ZLVConn::LOCAL_FILE);

        auto on_worker = open_replacement();
        QVERIFY(settle(*on_worker));
        // Four rows show that the filter was run again on the worker's copy of the file, not just
        // listed in the recipe.
        QCOMPARE(on_worker->wsm->ws->df.get()->row_count(), qsizetype(4));
        QCOMPARE(recipe_types(on_worker->wsm->ws->step_list), QStringList{QStringLiteral("RUN_FILTER")});
        QVERIFY(on_worker->worker_link().node_heart_beat_thread);

        // Back: "Please select" leaves the worker; its file comes along.
        {
            ModalScript script;
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                dialog.ui->cloud_nodes_combo->setCurrentIndex(0);
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            on_worker->_on_cloud_worker_config_clicked();
            // The first move left one record in the list, so the second record is the one for the
            // way back.
            QVERIFY(QTest::qWaitFor([&] { return _replacements.size() == 2; }, 30000));
        }
        const Replacement back = _replacements.last();
        // A replacement without a node is a page that works on this computer.
        QVERIFY(!back.node);
        QCOMPARE(back.conn_conf->conn_type, ZLVConn::LOCAL_FILE);
        QFile downloaded(static_cast<const LocalFileConnConf &>(*back.conn_conf).file_path);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), SALES);
        auto home = open_replacement();
        QVERIFY(settle(*home));
        QCOMPARE(home->wsm->ws->df.get()->row_count(), qsizetype(4));

        // Nothing changed in the dialog: no rebuild.
        {
            ModalScript script;
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            home->start_cloud_worker_config_task(CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS);
            // Only the dialog itself was shown: no message box came after it.
            QCOMPARE(script.count(), 1);
            // A rebuild is a job started from the dialog's OK that asks for the page before its
            // hand-off ends.
            QTRY_VERIFY_WITH_TIMEOUT(!home->worker_link().reconfigure_worksheet_thread
                                         || !home->worker_link().reconfigure_worksheet_thread->in_progress(),
                                     30000);
            // The count is read only after a possible job has ended, as a job still running could
            // ask for a page later. The two records are those of the moves there and back.
            QCOMPARE(_replacements.size(), 2);
        }
        close(home);
        close(on_worker);
        close(local);
    }

    // Two local files of one name moved to one worker: each page's data lands in a file of its
    // own there, and a page rebuilt after a worker restart reads its own rows again.
    void two_files_of_one_name_keep_their_own_rows_on_the_worker()
    {
        RealWorker worker;
        ScriptedConfigFleet fleet;
        fleet.regions = {std::make_shared<LocalContainerRegion>()};
        fleet.nodes[fleet.regions.first()->hash_key()] = {worker.node};
        worker.node->ready = true;
        // The two files differ in their values and in their number of rows, so a page that reads
        // the other's file cannot pass by chance.
        const QByteArray first_rows = "v\n1\n2\n3\n";
        const QByteArray second_rows = "v\n7\n8\n";
        const QString first_file = write(QStringLiteral("a/sales.csv"), first_rows);
        const QString second_file = write(QStringLiteral("b/sales.csv"), second_rows);
        // The moved pages stay open until the end, so both worksheets are in use on the worker
        // when it is restarted.
        std::vector<std::unique_ptr<WSTab>> moved;
        for (const QString &file : {first_file, second_file}) {
            auto local = open_page(std::make_shared<LocalFileConnConf>(file));
            ModalScript script;
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                dialog.ui->cloud_nodes_combo->setCurrentIndex(1);
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            // The list grows over both rounds, so the wait compares with the count before the
            // click: 0 in the first round, 1 in the second.
            const qsizetype asked = _replacements.size();
            local->_on_cloud_worker_config_clicked();
            QVERIFY(QTest::qWaitFor([&] { return _replacements.size() > asked && has_box(script, QStringLiteral("Upload completed")); }, 30000));
            close(local);
            // The replacement is opened before the next file is moved, while it is still the last
            // one in the list.
            moved.push_back(open_replacement());
            QVERIFY(settle(*moved.back()));
        }
        QStringList paths;
        for (const Replacement &r : std::as_const(_replacements)) {
            QCOMPARE(r.conn_conf->conn_type, ZLVConn::NODE_FILE);
            paths << static_cast<const NodeFileConnConf &>(*r.conn_conf).file_path;
            QVERIFY2(paths.last().startsWith(QStringLiteral("/home/ubuntu/uploads/")) && paths.last().endsWith(QStringLiteral(".csv")),
                     qPrintable(paths.last()));
        }
        QCOMPARE(paths.size(), 2);
        QVERIFY2(paths[0] != paths[1], qPrintable(paths[0]));
        // A file that cannot be opened gives the text "(missing)", so a failed comparison shows
        // the reason and does not look like an empty file.
        const auto bytes_of = [&](const QString &path) {
            QFile file(worker.local_path(path));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
        };
        // The paths are in the order in which the files were moved, so index 0 belongs to the
        // first file.
        QCOMPARE(bytes_of(paths[0]), first_rows);
        QCOMPARE(bytes_of(paths[1]), second_rows);

        // The restarted worker has lost both worksheets: each page rebuilds from its own file.
        worker.stop();
        QVERIFY(worker.start());
        const QList<QStringList> expected{{"1", "2", "3"}, {"7", "8"}};
        for (size_t i = 0; i < moved.size(); ++i) {
            WSTab &page = *moved[i];
            ModalScript script;
            // The page counts as idle when it is ready and no rebuild is running; a null pointer
            // means none was started. The pointer is read anew on each call, because the heartbeat
            // may start a rebuild between two calls.
            const auto idle = [&] {
                const auto &rebuild = page.worker_link().rebuild_on_worker_thread;
                return page.ready() && (!rebuild || !rebuild->in_progress());
            };
            // A rebuild begun by the heartbeat has to end first, so that the reload does not run
            // into it.
            QVERIFY(QTest::qWaitFor(idle, 60000));
            // The reload rebuilds the worksheet there first, unless the heartbeat did already.
            page._on_cloud_reload();
            QVERIFY(QTest::qWaitFor(idle, 60000));
            QVERIFY(!page.worker_link().rebuild_on_worker_failed);
            // The rows the worker holds again, fetched from it.
            page.wsm->update_df(DataFrame::empty());
            // The earlier fetch is kept only for its address. Without it, the wait below could
            // take that finished fetch for the new one and end at once.
            const QObject *earlier = page.step_runner().get_df_thread.data();
            page._on_cloud_reload();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    const auto &fetch = page.step_runner().get_df_thread;
                    // The null test comes before the uses of the fetch, and the address test
                    // before its state, so only a new fetch that has ended stops the wait.
                    return idle() && fetch && fetch.data() != earlier && !fetch->in_progress();
                },
                60000));
            // The outcome is checked before the values, so a failed fetch is reported with its own
            // message and not as a list of wrong rows.
            QVERIFY2(page.step_runner().get_df_thread->op_result.success,
                     qPrintable(page.step_runner().get_df_thread->op_result.full_text()));
            // The frame was emptied before this reload, so matching values must have come from the
            // worker and cannot be left over from before the restart.
            QCOMPARE(values(page), expected[qsizetype(i)]);
        }
        for (std::unique_ptr<WSTab> &page : moved)
            close(page);
    }

    // A page over the second sheet of a workbook reads that sheet on the worker it moves to, and
    // again on this computer when it comes back.
    void workbook_sheet_goes_to_the_worker_and_back()
    {
        RealWorker worker;
        ScriptedConfigFleet fleet;
        fleet.regions = {std::make_shared<LocalContainerRegion>()};
        fleet.nodes[fleet.regions.first()->hash_key()] = {worker.node};
        worker.node->ready = true;
        const QString book = _dir.filePath(QStringLiteral("book.xlsx"));
        // The sheets hold different values, so a page that falls back to the first sheet shows 1
        // and 2 and fails the comparison.
        write_workbook(book, {{QStringLiteral("Data"), {"1", "2"}}, {QStringLiteral("Totals"), {"10", "20", "30"}}});
        auto conf = std::make_shared<LocalFileConnConf>(book);
        conf->sheet_name = QStringLiteral("Totals");
        const QStringList totals{QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("30")};
        auto local = open_page(conf);
        // The sheet choice is checked on this computer first, so a later mismatch points to the
        // move and not to the reading of the workbook.
        QCOMPARE(values(*local), totals);

        {
            ModalScript script;
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                dialog.ui->cloud_nodes_combo->setCurrentIndex(1);
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            local->_on_cloud_worker_config_clicked();
            QVERIFY(QTest::qWaitFor([&] { return !_replacements.isEmpty() && has_box(script, QStringLiteral("Upload completed")); }, 30000));
        }
        QCOMPARE(_replacements.last().conn_conf->conn_type, ZLVConn::NODE_FILE);
        auto on_worker = open_replacement();
        QVERIFY(settle(*on_worker));
        QCOMPARE(on_worker->node, worker.node);
        // The new page was opened from the replacement's configuration, so these values show that
        // the sheet name went along with the uploaded file.
        QCOMPARE(values(*on_worker), totals);

        {
            ModalScript script;
            script.answer(fill<CloudWorkerConfigDialog>([](CloudWorkerConfigDialog &dialog) {
                dialog.ui->cloud_nodes_combo->setCurrentIndex(0);
                dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            on_worker->_on_cloud_worker_config_clicked();
            QVERIFY(QTest::qWaitFor([&] { return _replacements.size() == 2; }, 30000));
        }
        auto home = open_replacement();
        QVERIFY(settle(*home));
        QVERIFY(!home->node);
        QCOMPARE(values(*home), totals);
        close(home);
        close(on_worker);
        close(local);
    }

    // The worker stops: after three failed heartbeats the user is told once; a pause sends and
    // counts nothing; the worker back, the page says so with the minutes it was offline.
    void heartbeat_offline_and_back()
    {
        RealWorker worker;
        auto page = worker_page(worker);
        ModalScript script;
        // Four answers are queued although two boxes are expected. A surplus box is then answered
        // too, and the counts below report it.
        for (int i = 0; i < 4; ++i)
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));

        // The pause lasts from this call to _long_running_node_task_finished() below.
        page->_starting_long_running_node_task();
        // The heartbeat that went out before the pause is counted while the worker still answers.
        QTRY_VERIFY_WITH_TIMEOUT(!page->worker_link().heart_beat_sent, 30000);
        // The spy below takes the raw thread object, so the pointer must not be null.
        QVERIFY(page->worker_link().node_heart_beat_thread);
        QSignalSpy sent(page->worker_link().node_heart_beat_thread.data(), &QThread::started);
        worker.stop();
        const int paused = page->worker_link().heart_beat_paused_ticks;
        // Three paused ticks are awaited because three failures in a row are what brings up the
        // offline notice.
        QTRY_VERIFY_WITH_TIMEOUT(page->worker_link().heart_beat_paused_ticks >= paused + 3, 30000);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(page->worker_link().heart_beat_concurrent_failures, 0);
        QVERIFY(boxes(script).isEmpty());

        page->_long_running_node_task_finished();
        QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Working offline")); }, 30000));
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY(boxes(script).first().contains(QStringLiteral("Sales worksheet cannot connect to its Cloud Worker.")));
        // More beats may fail while the test waits for the box, so the count can already be above
        // three.
        QVERIFY(page->worker_link().heart_beat_concurrent_failures >= 3);

        QVERIFY(worker.start());
        QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Working online")); }, 30000));
        const QString online = boxes(script).last();
        // Each failed beat counts as half a minute, so the number ends in .0 or .5. How many beats
        // fail before the worker is back depends on timing, so the pattern accepts any number of
        // minutes but fixes the rest of the text.
        static const QRegularExpression text(
            QStringLiteral("^Working online\\|Sales worksheet is back online after [0-9]+\\.[05] minutes of staying "
                           "offline\\.$"));
        QVERIFY2(text.match(online).hasMatch(), qPrintable(online));
        QCOMPARE(boxes(script).size(), 2);
        // The counter and the warned flag are both back at their starting values, so a later
        // outage is counted from zero.
        QCOMPARE(page->worker_link().heart_beat_concurrent_failures, 0);
        QVERIFY(!page->worker_link().heart_beat_warned_user);
        close(page);
    }

    // A step recorded while the upload runs still reaches the new page, and the sampling chosen
    // goes into a copy of the page's configuration.
    void rebuild_takes_the_steps_of_the_moment_it_asks()
    {
        auto scripted = std::make_shared<ScriptedTransport>();
        // The upload stops at its first chunk until release() is called. This gives the test a
        // fixed moment in which the rebuild is running but has not yet asked for its page.
        scripted->hold(QStringLiteral("UPLOAD_CHUNK"));
        api_manager_glbl().set_transport(scripted);
        auto node = std::make_shared<CloudNode>();
        node->name = QStringLiteral("scripted");
        auto page = open_page(std::make_shared<LocalFileConnConf>(write(QStringLiteral("late.csv"), SALES)));
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        // The settings are changed in a copy, so the page's own object keeps its values for the
        // check further down.
        auto settings = std::make_shared<SamplingSettings>(*page->sampling_settings());
        settings->change_with_sampling_technique(QStringLiteral("Top"));
        settings->change_with_sample_size_app(3);
        page->_reconfigure_worksheet(node, settings, {}, true);
        const bool held = QTest::qWaitFor([&] { return scripted->held() == 1; }, 15000);
        if (held) {
            // The filter is recorded after the rebuild was started. A rebuild that copied the
            // recipe at its start would hand over a list without it.
            page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
            QVERIFY(settle(*page));
            // One rebuild at a time: a second one meanwhile is refused and asks for no page.
            page->_reconfigure_worksheet(node, settings, {}, true);
            QVERIFY2(boxes(script).size() == 1
                         && boxes(script).first().contains(
                             QStringLiteral("Still working on the previous change of this worksheet's Cloud Worker.")),
                     qPrintable(boxes(script).join(QLatin1Char('\n'))));
        }
        // The release stands outside the condition so that a chunk arriving after the wait has
        // timed out is let go as well.
        scripted->release();
        const bool asked = QTest::qWaitFor([&] { return !_replacements.isEmpty(); }, 15000);
        // The transport is global, so the fixture's own is put back before the two wait results
        // are checked. A failing QVERIFY returns at once and would otherwise leave the scripted
        // one in place for the tests that follow.
        api_manager_glbl().set_transport(_transport->transport);
        QVERIFY(held);
        QVERIFY(asked);
        QCOMPARE(recipe_types(_replacements.last().initial_steps), QStringList{QStringLiteral("RUN_FILTER")});
        QCOMPARE(_replacements.last().conn_conf->sampling_method, QStringLiteral("Top"));
        QCOMPARE(_replacements.last().conn_conf->sample_size_app, std::optional<qint64>(3));
        QVERIFY(page->conn_conf->sampling_method != QStringLiteral("Top"));
        // The page is asked for before the job ends, so the job is awaited before its last message
        // is looked for and the page is closed.
        QVERIFY(QTest::qWaitFor([&] { return !page->worker_link().reconfigure_worksheet_thread->in_progress(); },
                                5000));
        QVERIFY(has_box(script, QStringLiteral("Upload completed")));
        // The refused second rebuild has not asked for a page later either.
        QCOMPARE(_replacements.size(), 1);
        close(page);
    }

    // The notices by the failures in a row before a heartbeat gets through: offline at the third,
    // once; back online with each failure counted as half a minute.
    void heartbeat_notices_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QStringList>("shown");
        const QString offline = QStringLiteral("Working offline");
        // The minutes are passed as text to fix the single decimal: four failures must read "2.0",
        // not "2".
        const auto online = [](const char *minutes) {
            return QStringLiteral("Working online|Sales worksheet is back online after %1 minutes of staying offline.")
                .arg(QLatin1String(minutes));
        };
        // Two failures stay below the limit, and the recovery after them is silent too, since no
        // offline notice was shown.
        QTest::newRow("two") << 2 << QStringList();
        QTest::newRow("three") << 3 << QStringList{offline, online("1.5")};
        QTest::newRow("four") << 4 << QStringList{offline, online("2.0")};
        QTest::newRow("five") << 5 << QStringList{offline, online("2.5")};
    }
    void heartbeat_notices()
    {
        QFETCH(int, failures);
        QFETCH(QStringList, shown);
        auto scripted = std::make_shared<ScriptedTransport>();
        QList<ScriptedTransport::Reply> replies;
        for (int i = 0; i < failures; ++i)
            replies << ScriptedTransport::Reply{ScriptedTransport::failed_answer(QStringLiteral("down")), i % 2 == 1};
        // One good answer follows the failures, so three failures make four scripted replies.
        replies << ScriptedTransport::Reply{ScriptedTransport::ok_answer()};
        // The replies are in place before the page is opened, because the page's heartbeat begins
        // with it.
        scripted->script(QStringLiteral("HEART_BEAT"), replies);
        api_manager_glbl().set_transport(scripted);
        auto node = std::make_shared<CloudNode>();
        node->name = QStringLiteral("scripted");
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        auto page = open_page(std::make_shared<LocalFileConnConf>(write(QStringLiteral("beat.csv"), SALES)), node);
        const bool evaluated = QTest::qWaitFor(
            [&] {
                // With three failures this waits for a fifth request, one more than the scripted
                // replies, and for the heartbeat thread to be at rest. By then the good answer has
                // been evaluated and its notice shown.
                return scripted->requests().size() > failures + 1
                       && !page->worker_link().node_heart_beat_thread->in_progress();
            },
            15000);
        api_manager_glbl().set_transport(_transport->transport);
        QVERIFY(evaluated);
        QStringList texts;
        // The offline notice is cut down to its title, while the online notice is compared in full
        // because its minutes are what the rows differ in.
        for (const QString &box : boxes(script))
            texts << (box.startsWith(QLatin1String("Working offline|")) ? QStringLiteral("Working offline") : box);
        QCOMPARE(texts, shown);
        QCOMPARE(page->worker_link().heart_beat_concurrent_failures, 0);
        close(page);
    }
};

// The result is that of qExec: 0 when the tests pass, otherwise the number of failures. No
// application object is made here, so the caller must have one before the pages are opened.
int run_tst_workerlink(int argc, char **argv)
{
    TstWorkerLink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_workerlink.moc"
