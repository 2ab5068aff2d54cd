// The worksheet page's commands on a real page over a small CSV file: saving and autosave, the
// commands' steps from scripted answers, and the page after a failed load.
#include "csv_sheet.h"
#include "recipe_steps.h"

#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "platformgui/notifier.h"
#include "worksheet/saveandexport.h"
#include "worksheet/sheetops.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/recipedialog.h"
#include "dialogs/savedialog.h"
#include "dialogs/standalone_forms.h"
#include "worksheet/sheetops.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/engine/local_file.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLibrary>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A page over "code,amount,city" with four rows unless told otherwise.
struct Sheet : CsvSheet
{
    explicit Sheet(const QByteArray &csv = "code,amount,city\n007,10,Oslo\n008,20,Lima\n009,,Oslo\n010,40,Pune\n",
                   bool load = true, const QString &open_path = {})
        : CsvSheet(csv, load, open_path)
    {
    }
};

} // namespace

class TstSheetPageOps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The client's web engine brings the system's minizip into the process, after QuaZip's
        // copy of the same functions; the Excel export must work beside both.
        static QLibrary minizip;
        minizip.setFileNameAndVersion(QStringLiteral("minizip"), 1);
        minizip.setLoadHints(QLibrary::ExportExternalSymbolsHint | QLibrary::ResolveAllSymbolsHint);
        QVERIFY2(minizip.load(), qPrintable(minizip.errorString()));
    }
    void init()
    {
        QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively();
        // No box of a test ever waits for a user.
        _modal = std::make_unique<ModalScript>();
    }
    void cleanup() { _modal.reset(); }

    void header_only_csv_is_an_empty_table();
    void replacing_page_takes_over_only_after_its_steps_data();
    void replacing_page_takes_over_only_after_its_steps();
    void sort_by_no_column_is_refused_data();
    void sort_by_no_column_is_refused();
    void join_takes_what_the_right_page_shows_and_replays_it_after_reopening();
    void save_as_renames_and_moves_the_autosave();
    void failed_save_keeps_marker_and_name();
    void local_export_says_where_it_runs();
    void apply_steps_without_a_source_is_refused();
    void export_through_the_save_dialog_writes_every_row_data();
    void export_through_the_save_dialog_writes_every_row();
    void typed_export_path_is_no_destination();
    void export_writes_the_cells_another_reader_sees_data();
    void export_writes_the_cells_another_reader_sees();
    void renaming_an_unsaved_page_moves_its_autosave();
    void rename_refuses_empty_and_duplicate_names();
    void value_change_keeps_text();
    void one_hot_counts_values_in_a_job();
    void filter_and_quick_filter_steps();
    void apply_custom_code_passes_the_gate();
    void failed_load_is_an_error_state();
    void edited_load_step_of_a_later_row_is_the_new_source();

private:
    std::unique_ptr<ModalScript> _modal;
};

void TstSheetPageOps::header_only_csv_is_an_empty_table()
{
    Sheet sheet("code,amount,city\n");
    QCOMPARE(sheet.page->state(), TabState::READY);
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));
    QCOMPARE(sheet.rows(), 0);
    QCOMPARE(sheet.page->table_view()->model()->columnCount(), 3);
}

void TstSheetPageOps::replacing_page_takes_over_only_after_its_steps_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("takes_over");
    QTest::newRow("steps run") << "col[amount] > 15" << true;
    QTest::newRow("a step fails") << "col[area] > 15" << false;
}

// A page opened to take another's place (an engine or worker change, a new source) replays the
// recipe first: only once every step ran does it take over; a failed replay keeps the old page.
void TstSheetPageOps::replacing_page_takes_over_only_after_its_steps()
{
    QFETCH(QString, filter);
    QFETCH(bool, takes_over);
    Sheet old_page;
    Sheet new_page({}, false, old_page.csv_path);
    const StepList steps{make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, filter}}),
                         sheetops::make_sort_step({QStringLiteral("amount")}, {false})};
    QList<std::pair<int, bool>> finished;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_replace_sheetpage_finished(
        [&](int old_id, int new_id, bool success, bool) {
            QCOMPARE(new_id, new_page.page->tab_id);
            // Sent once the replay is over, so the page shows its result or its old state.
            QVERIFY(new_page.page->ready());
            finished.append({old_id, success});
        },
        &context);
    ModalScript script;
    new_page.page->open({{QStringLiteral("replacing_current_tab_id"), old_page.page->tab_id},
                         {QStringLiteral("initial_steps"), QVariant::fromValue(steps)}});
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    QCOMPARE(finished.first(), std::make_pair(old_page.page->tab_id, takes_over));
    if (takes_over) {
        QCOMPARE(new_page.cells(QStringLiteral("amount")), (QStringList{"40", "20"}));
    } else {
        QVERIFY(script.count() >= 1);
        QVERIFY2(script.last().text.contains(QLatin1String("Step 2 (Filter: col[area] > 15): ")),
                 qPrintable(script.last().text));
    }
}

void TstSheetPageOps::sort_by_no_column_is_refused_data()
{
    QTest::addColumn<bool>("quick");
    QTest::newRow("quick sort, nothing selected") << true;
    QTest::newRow("sort dialog, no row chosen") << false;
}

void TstSheetPageOps::sort_by_no_column_is_refused()
{
    QFETCH(bool, quick);
    Sheet sheet;
    ModalScript script;
    sheet.select(QStringLiteral("amount"));
    sheet.page->on_sort_column(true, false);
    sheet.wait_ready();
    // As if just saved: no autosave, no unsaved changes.
    QFile::remove(sheet.page->_get_autosave_path());
    QVERIFY(!sheet.page->has_changes());

    sheet.select({});
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->sort_answers.push_back(SortDialogOutcome{{}, {}});
    sheet.page->_find_action(quick ? QStringLiteral("sort_asc") : QStringLiteral("sort_column"))
        ->popup_action->trigger();
    QVERIFY(sheet.page->ready());
    QCOMPARE(script.last().text, QStringLiteral("Please select column(s) to sort."));
    // The earlier sort stays and nothing counts as changed.
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "SORT"}));
    QVERIFY(!sheet.page->has_changes());
}

void TstSheetPageOps::join_takes_what_the_right_page_shows_and_replays_it_after_reopening()
{
    ModalScript script;
    Sheet left;
    Sheet right("city,country\nOslo,Norway\nLima,Peru\n");
    appstatus_glbl().set_active_wsm_list_provider([&left, &right] {
        return QList<std::shared_ptr<WorksheetManager>>{left.page->wsm, right.page->wsm};
    });
    // The right page shows Oslo only: Lima's rows find no partner.
    right.page->_run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[city] == 'Oslo'"}}));
    right.wait_ready();
    QCOMPARE(right.rows(), 1);
    const auto countries = [](const Sheet &sheet) {
        const DataFrame::Ptr df = sheet.page->wsm->ws->df.get();
        QStringList cells;
        for (qsizetype row = 0; row < df->row_count(); ++row)
            cells << df->cell_text(row, df->column_index(QStringLiteral("country")));
        return cells;
    };
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->join_answers.push_back(JoinDialogOutcome{QStringLiteral("Left (all rows of the left side)"),
                                                      QStringLiteral("city"), QStringLiteral("city"),
                                                      right.page->tab_name(), {}, false});
    left.page->on_join();
    QVERIFY(test_win().statusbar->currentMessage().startsWith(QStringLiteral("Starting join")));
    left.wait_ready();
    // The start notice ends with the join.
    QCOMPARE(test_win().statusbar->currentMessage(),
             QStringLiteral("Join %1 with %2 finished.").arg(left.page->tab_name(), right.page->tab_name()));
    const QStringList joined{"Norway", "", "Norway", ""};
    QCOMPARE(countries(left), joined);
    left.select(QStringLiteral("amount"));
    left.page->on_delete_column();
    left.wait_ready();

    // Saved with its data and opened anew: the join's right side is no longer in memory.
    const QString file = left.dir.filePath(QStringLiteral("joined.zlv"));
    dialogs->save_answers.push_back(SaveDialogOutcome{true, true, std::make_shared<LocalFileConnConf>(file), {}});
    left.page->save(SaveMode::SAVE_AS);
    left.wait_ready();
    QVERIFY(QFileInfo::exists(file));
    Sheet reopened({}, true, file);
    QCOMPARE(reopened.page->state(), TabState::READY);
    QCOMPARE(reopened.columns(), (QStringList{"code", "city", "country"}));

    // Undoing the delete replays the join from the start.
    const int boxes = script.count();
    reopened.page->on_undo();
    reopened.wait_ready();
    QCOMPARE(reopened.columns(), (QStringList{"code", "amount", "city", "country"}));
    QCOMPARE(countries(reopened), joined);
    QCOMPARE(script.count(), boxes);
    appstatus_glbl().set_active_wsm_list_provider({});
}

void TstSheetPageOps::local_export_says_where_it_runs()
{
    ModalScript script;
    Sheet sheet;
    const QString target = sheet.dir.filePath(QStringLiteral("out.csv"));
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->save_answers.push_back(SaveDialogOutcome{false, false, std::make_shared<LocalFileConnConf>(target), {}});
    sheet.page->save(SaveMode::EXPORT_DATA);
    const QString notice = test_win().statusbar->currentMessage();
    QVERIFY2(notice.startsWith(QStringLiteral("Exporting data to")), qPrintable(notice));
    QVERIFY(!notice.contains(QStringLiteral("Cloud Worker")));
    sheet.wait_ready();
    QTRY_VERIFY(QFileInfo::exists(target));
    QVERIFY(!test_win().statusbar->currentMessage().contains(QStringLiteral("Cloud Worker")));
}

void TstSheetPageOps::apply_steps_without_a_source_is_refused()
{
    ModalScript script;
    Sheet sheet;
    const QString target = sheet.dir.filePath(QStringLiteral("applied.csv"));
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->save_answers.push_back(
        SaveDialogOutcome{false, true, std::make_shared<LocalFileConnConf>(target), {}, true});
    sheet.page->save(SaveMode::APPLY_STEPS);
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, QStringLiteral("Please select input data source first"));
    QVERIFY(sheet.page->ready());
    QVERIFY(!QFileInfo::exists(target));
}

// The page's own save dialog, opened on a worksheet file save and switched to a data export.
void TstSheetPageOps::export_through_the_save_dialog_writes_every_row_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("csv") << "all.csv";
    QTest::newRow("parquet") << "all.parquet";
}

void TstSheetPageOps::export_through_the_save_dialog_writes_every_row()
{
    QFETCH(QString, name);
    QByteArray csv = "id,amount\n";
    for (int i = 0; i < 60000; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number(i % 7) + '\n';
    Sheet sheet(csv);
    const QString target = sheet.dir.filePath(name);
    ModalScript script;
    // Save As, then a data file picked in the file chooser turns the save into an export.
    script.answer([&](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<SaveDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        dialog->ui->output_conn_browse_button->click();
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(dialog->result());
    });
    script.answer(ModalSeam::Answer::ok(target));
    sheet.page->save(SaveMode::SAVE_AS);
    sheet.wait_ready();
    QTRY_VERIFY(QFileInfo::exists(target));
    QCOMPARE(script.requests().value(1).kind, ModalSeam::Kind::SaveFileName);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    if (name.endsWith(QLatin1String(".parquet"))) {
        // A Parquet file opens and closes with its magic; its rows are read back by the engine.
        QVERIFY(written.startsWith("PAR1") && written.endsWith("PAR1"));
        QCOMPARE(read_local_file(target)->row_count(), qsizetype(60000));
        return;
    }
    // pandas reads the file on its own.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QStringLiteral("import pandas, sys; d = pandas.read_csv(sys.argv[1]); "
                                                       "print(len(d), int(d['id'].sum()), int(d['amount'].sum()))"),
                  target});
    QVERIFY(python.waitForFinished(60000));
    QCOMPARE(python.readAllStandardOutput().trimmed(), QByteArray("60000 1799970000 179994"));
}

void TstSheetPageOps::typed_export_path_is_no_destination()
{
    // Export Data with a path typed but no destination chosen: the page asks for one, writes nothing.
    Sheet sheet;
    const QString target = sheet.dir.filePath(QStringLiteral("typed.csv"));
    ModalScript script;
    script.answer([&](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<SaveDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        dialog->ui->output_conn_edit->setText(target);
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(dialog->result());
    });
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->save(SaveMode::EXPORT_DATA);
    QCOMPARE(script.count(), 2);
    // The user's own omission, not a failure of the application.
    QCOMPARE(script.last().text, QStringLiteral("Please select destination to save"));
    QVERIFY(sheet.page->ready());
    QVERIFY(!QFileInfo::exists(target));
}

void TstSheetPageOps::export_writes_the_cells_another_reader_sees_data()
{
    // Each reader prints one line per row, each cell as "type:value".
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("excel")
        << "out.xlsx"
        << "import openpyxl, sys\n"
           "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
           "for row in ws.iter_rows():\n"
           "    out = []\n"
           "    for c in row:\n"
           "        v = c.value\n"
           "        t = type(v).__name__\n"
           "        out.append(t + ':' + ('' if v is None else str(v) + ('@' + c.number_format if t == 'datetime' else '')))\n"
           "    print('|'.join(out))\n"
        << QStringList{"str:name|str:when|str:n|str:x|str:ok|str:at",
                       "str:Ann|datetime:2014-08-11 00:00:00@yyyy-mm-dd|int:1|float:1.5|bool:True|"
                       "datetime:2014-08-11 13:45:00.500000@yyyy-mm-dd hh:mm:ss",
                       "str:Bo, Jr|datetime:2020-02-29 00:00:00@yyyy-mm-dd|NoneType:|float:-2.25|bool:False|"
                       "datetime:2020-02-29 00:00:00@yyyy-mm-dd hh:mm:ss",
                       "NoneType:|datetime:2014-08-12 00:00:00@yyyy-mm-dd|int:3|NoneType:|NoneType:|NoneType:"};
    QTest::newRow("csv")
        << "out.csv"
        << "import csv, sys\n"
           "for row in csv.reader(open(sys.argv[1], newline='')):\n"
           "    print('|'.join('str:' + c for c in row))\n"
        << QStringList{"str:name|str:when|str:n|str:x|str:ok|str:at", "str:Ann|str:2014-08-11|str:1|str:1.5|str:True|str:2014-08-11 13:45:00.500000",
                       "str:Bo, Jr|str:2020-02-29|str:|str:-2.25|str:False|str:2020-02-29 00:00:00", "str:|str:2014-08-12|str:3|str:|str:|str:"};
    QTest::newRow("json")
        << "out.json"
        << "import json, sys\n"
           "rows = json.load(open(sys.argv[1]))\n"
           "print('|'.join('str:' + k for k in rows[0]))\n"
           "for r in rows:\n"
           "    print('|'.join(type(v).__name__ + ':' + ('' if v is None else str(v)) for v in r.values()))\n"
        << QStringList{"str:name|str:when|str:n|str:x|str:ok|str:at", "str:Ann|str:2014-08-11|int:1|float:1.5|bool:True|"
                       "str:2014-08-11 13:45:00.500000",
                       "str:Bo, Jr|str:2020-02-29|NoneType:|float:-2.25|bool:False|str:2020-02-29 00:00:00",
                       "NoneType:|str:2014-08-12|int:3|NoneType:|NoneType:|NoneType:"};
}

void TstSheetPageOps::export_writes_the_cells_another_reader_sees()
{
    QFETCH(QString, name);
    QFETCH(QString, reader);
    QFETCH(QStringList, expected);
    Sheet sheet("name,when,n,x,ok,at\nAnn,2014-08-11,1,1.5,true,2014-08-11 13:45:00.5\n"
                "\"Bo, Jr\",2020-02-29,,-2.25,false,2020-02-29 00:00:00\n,2014-08-12,3,,,\n");
    const QString target = sheet.dir.filePath(name);
    // Twice: the second export runs on a thread of its own and replaces the first file.
    for (int round = 0; round < 2; ++round) {
        ModalScript script;
        // Save As with a data file picked in the dialog's file chooser exports the data.
        script.answer([&](const ModalSeam::Request &request) {
            auto *dialog = qobject_cast<SaveDialog *>(request.dialog);
            if (!dialog)
                return ModalSeam::Answer::cancelled();
            dialog->ui->output_conn_browse_button->click();
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return ModalSeam::Answer::result(dialog->result());
        });
        script.answer(ModalSeam::Answer::ok(target));
        sheet.page->save(SaveMode::SAVE_AS);
        QVERIFY(sheet.page->save_and_export().export_data_thread);
        sheet.wait_ready();
        QVERIFY2(sheet.page->save_and_export().export_data_thread->op_result.success,
                 qPrintable(sheet.page->save_and_export().export_data_thread->op_result.full_text()));
        QCOMPARE(QDir(sheet.dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"data.csv", name}));
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), reader, target});
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
    }
}

void TstSheetPageOps::one_hot_counts_values_in_a_job()
{
    Sheet sheet;
    ModalScript script;
    script.answer(ModalSeam::Answer::ok(QStringLiteral("town")));
    sheet.select(QStringLiteral("city"));
    sheet.page->on_one_hot();
    // The distinct values are counted off the GUI thread; the page waits meanwhile.
    QVERIFY(!sheet.page->ready());
    QTRY_COMPARE_WITH_TIMEOUT(step_types(sheet.recipe()), (QStringList{"LOAD", "ONE_HOT"}), 15000);
    sheet.wait_ready();
    QCOMPARE(sheet.columns().size(), 3 - 1 + 3);
}

void TstSheetPageOps::save_as_renames_and_moves_the_autosave()
{
    Sheet sheet;
    ModalScript script;
    sheet.page->ws_changed();
    const QString unsaved_autosave = sheet.page->_get_autosave_path();
    QVERIFY(QFileInfo::exists(unsaved_autosave));

    ScriptedSheetDialogs::Scope dialogs;
    const QString target = sheet.dir.filePath(QStringLiteral("Q3 sales.zlv"));
    dialogs->save_answers.push_back(SaveDialogOutcome{true, true, std::make_shared<LocalFileConnConf>(target), {}});
    QStringList renames;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_rename_tab(
        [&renames](int, const QString &name) { renames << name; }, &context);
    sheet.page->save(SaveMode::SAVE);
    QCOMPARE(dialogs->save_inputs.size(), 1);
    QCOMPARE(dialogs->save_inputs.first().save_mode, SaveMode::SAVE);
    // The file is written by a job; the page is busy until it has been.
    QVERIFY(!sheet.page->ready());
    sheet.wait_ready();
    QVERIFY(QFileInfo::exists(target));
    QVERIFY(!QFileInfo::exists(unsaved_autosave));
    QCOMPARE(renames.size(), 1);
    QCOMPARE(renames.first(), QStringLiteral("Q3 sales"));
    QVERIFY(!sheet.page->has_changes());
    QCOMPARE(sheet.page->_get_autosave_path(),
             QDir::toNativeSeparators(sheet.dir.filePath(QStringLiteral(".Q3 sales.") + core_conf_glbl().current_username()
                                                         + QStringLiteral(".zlv"))));

    // Save in place afterwards: no dialog, the data written again.
    QFile::remove(target);
    sheet.page->save(SaveMode::SAVE);
    sheet.wait_ready();
    QCOMPARE(dialogs->save_inputs.size(), 1);
    QVERIFY(QFileInfo::exists(target));
}

void TstSheetPageOps::failed_save_keeps_marker_and_name()
{
    Sheet sheet;
    ModalScript script;
    sheet.page->ws_changed();
    QVERIFY(sheet.page->has_changes());
    ScriptedSheetDialogs::Scope dialogs;
    const QString target = sheet.dir.filePath(QStringLiteral("missing/folder/out.zlv"));
    dialogs->save_answers.push_back(SaveDialogOutcome{true, true, std::make_shared<LocalFileConnConf>(target), {}});
    QStringList renames;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_rename_tab(
        [&renames](int, const QString &name) { renames << name; }, &context);
    sheet.page->save(SaveMode::SAVE_AS);
    sheet.wait_ready();
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(renames.size(), 0);
    QVERIFY(!sheet.page->save_conn_conf);
    QVERIFY(sheet.page->has_changes());
}

void TstSheetPageOps::renaming_an_unsaved_page_moves_its_autosave()
{
    Sheet sheet;
    sheet.page->ws_changed();
    const QString before = sheet.page->_get_autosave_path();
    sheet.page->set_tab_name(QStringLiteral("Renamed page"));
    const QString after = sheet.page->_get_autosave_path();
    QVERIFY(before != after);
    QVERIFY(!QFileInfo::exists(before));
    QVERIFY(QFileInfo::exists(after));
    QVERIFY(sheet.page->has_changes());
}

void TstSheetPageOps::rename_refuses_empty_and_duplicate_names()
{
    Sheet sheet;
    for (ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        record.is_selected = record.col_name != QLatin1String("code");
        record.select_order = record.col_name == QLatin1String("amount") ? 1 : 2;
    }
    ModalScript script;
    script.answer(ModalSeam::Answer::ok(QStringLiteral("total")))  // amount
        .answer(ModalSeam::Answer::ok(QStringLiteral("Total")))     // city: the same new name
        .answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->on_rename_column();
    sheet.wait_ready();
    QCOMPARE(script.last().text, QStringLiteral("Column name Total is already given to another column."));
    QCOMPARE(sheet.columns(), (QStringList{"code", "total", "city"}));

    sheet.select(QStringLiteral("city"));
    script.answer(ModalSeam::Answer::ok(QString())).answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->on_rename_column();
    QCOMPARE(script.last().text, QStringLiteral("A column name cannot be empty."));
    QVERIFY(sheet.page->ready());
    QCOMPARE(sheet.columns(), (QStringList{"code", "total", "city"}));
}

void TstSheetPageOps::value_change_keeps_text()
{
    Sheet sheet;
    // The grid shows "code" first: the clicked cell is row 0 of grid column 0.
    QCOMPARE(sheet.page->wsm->ws->df.get()->dtype_name(0), QStringLiteral("object"));
    sheet.page->table_cell_click_row_index = 0;
    sheet.page->table_cell_click_column_index = 0;
    ModalScript script;
    script.answer(ModalSeam::Answer::ok(QStringLiteral("0070")));
    sheet.page->on_change_value();
    QCOMPARE(script.last().value, QStringLiteral("007"));
    sheet.wait_ready();
    const StepPtr step = sheet.recipe().last();
    QCOMPARE(step->step_type, StepType(StepType::UPDATE_VALUES));
    QCOMPARE(step->param(StepParam::OLD_VALUE), QVariant(QStringLiteral("007")));
    QCOMPARE(step->param(StepParam::NEW_VALUE), QVariant(QStringLiteral("0070")));
    QCOMPARE(sheet.page->wsm->ws->df.get()->cell_text(0, 0), QStringLiteral("0070"));
    QCOMPARE(sheet.page->table_cell_click_column_index, -1);
}

void TstSheetPageOps::filter_and_quick_filter_steps()
{
    Sheet sheet;
    ScriptedSheetDialogs::Scope dialogs;
    sheet.select(QStringLiteral("city"));
    sheet.page->table_cell_click_row_index = 1;
    sheet.page->table_cell_click_column_index = 2;
    dialogs->filter_answers.push_back(FilterDialogOutcome{QStringLiteral("col[city] == 'Oslo'")});
    sheet.page->on_filter();
    QCOMPARE(dialogs->filter_inputs.first().selected_column, QStringLiteral("city"));
    QCOMPARE(dialogs->filter_inputs.first().cell_value, std::optional<QVariant>(QStringLiteral("Lima")));
    QCOMPARE(dialogs->filter_inputs.first().col_type_list.value(1), QStringLiteral("int64"));
    sheet.wait_ready();
    QCOMPARE(sheet.rows(), 2);

    // The cell quick filter on a missing amount keeps the missing rows only.
    sheet.page->table_cell_click_row_index = 1;
    sheet.page->table_cell_click_column_index = 1;
    sheet.page->_on_filter_to_show();
    sheet.wait_ready();
    QCOMPARE(sheet.recipe().last()->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[amount] == BLANK"));
    QCOMPARE(sheet.rows(), 1);
    QCOMPARE(sheet.page->table_cell_click_row_index, -1);
}

void TstSheetPageOps::apply_custom_code_passes_the_gate()
{
    Sheet sheet;
    sheet.page->set_ready(false);
    QVERIFY(!sheet.page->apply_custom_code(QStringLiteral("select * from t"), true, QStringLiteral("t")));
    QCOMPARE(sheet.recipe().size(), 1);
    QVERIFY(!sheet.page->step_runner().step_thread);
    sheet.page->set_ready(true);
}

void TstSheetPageOps::edited_load_step_of_a_later_row_is_the_new_source()
{
    Sheet sheet;
    QList<std::pair<QString, StepList>> replacements;
    QObject context;
    appstatus_glbl().signal_registry->connect_on_replace_sheetpage(
        [&replacements](int, const std::shared_ptr<CloudNode> &, const std::shared_ptr<ConnConf> &conn_conf,
                        const std::shared_ptr<EngConf> &, const std::shared_ptr<SamplingSettings> &,
                        const QList<std::shared_ptr<Step>> &initial_steps, bool) {
            const auto file = std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf);
            replacements.append({file ? file->file_path : QString(), initial_steps});
        },
        &context);
    const auto load = [](const QString &path) {
        return make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                                     std::make_shared<LocalFileConnConf>(path))}});
    };
    const StepPtr filter = sheetops::make_filter_step(QStringLiteral("col[amount] > 15"));
    const StepPtr edited = load(QStringLiteral("/data/new.csv"));
    RecipeDialogOutcome outcome;
    outcome.updated_step_list = {load(QStringLiteral("/data/old.csv")), filter, edited};
    outcome.load_step_changed = true;
    outcome.changed_load_step = edited;
    sheet.page->_on_recipedialog_ok(outcome);
    QCOMPARE(replacements.size(), 1);
    QCOMPARE(replacements[0].first, QStringLiteral("/data/new.csv"));
    QCOMPARE(replacements[0].second.size(), 2);
    QCOMPARE(replacements[0].second[1], filter);
}

void TstSheetPageOps::failed_load_is_an_error_state()
{
    Sheet sheet("", false);
    QFile::remove(sheet.csv_path);
    sheet.open_and_wait();
    QCOMPARE(sheet.page->state(), TabState::ERROR);
    QVERIFY(!sheet.page->ready());
    // The page says why it is empty and offers to close.
    auto *reason = sheet.page->tab_widget->findChild<QLabel *>(QStringLiteral("load_error_reason"));
    QVERIFY(reason);
    QVERIFY2(!reason->text().isEmpty(), qPrintable(reason->text()));
    auto *close = sheet.page->tab_widget->findChild<QPushButton *>(QStringLiteral("load_error_close_button"));
    QVERIFY(close);
    QObject context;
    QList<int> removed;
    appstatus_glbl().signal_registry->connect_to_on_remove_tab([&removed](int tab_id) { removed << tab_id; },
                                                                &context);
    close->click();
    QCOMPARE(removed, QList<int>{sheet.page->tab_id});
    ModalScript script;
    sheet.select(QStringLiteral("city"));
    sheet.page->on_delete_column();
    QVERIFY(!sheet.page->step_runner().step_thread);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSheetPageOps test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_sheetpage_ops.moc"
