// The worksheet page on a real page over a small CSV file: exports, saving and autosave, a page
// that takes another's place, and the page after a failed load.
#include "foundation/appsession.h"
#include "csv_sheet.h"
#include "recipe_steps.h"

#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "shellwidgets/notifier.h"
#include "worksheet/saveandexport.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"
#include "dialogs/dialogexplorer.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/recipedialog.h"
#include "dialogs/savedialog.h"
#include "dialogs/standalone_forms.h"
#include "explorer/browsercommon.h"
#include "explorer/browserdialogs.h"
#include "explorer/browserforms.h"
#include "explorer/browserpanel.h"
#include "shell/explorerrunner.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLibrary>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A page over "code,amount,city" with four rows unless told otherwise.
struct Sheet : CsvSheet
{
    // The default rows are picked for the tests below: the codes start with zeros, 009 has no
    // amount, and Oslo appears twice. With load false the page is built but not opened, so a test
    // can first delete the file or call open() with its own parameters; open_path lets a second
    // page use a file that another sheet already wrote.
    explicit Sheet(const QByteArray &csv = "code,amount,city\n007,10,Oslo\n008,20,Lima\n009,,Oslo\n010,40,Pune\n",
                   bool load = true, const QString &open_path = {})
        : CsvSheet(csv, load, open_path)
    {
    }
};

} // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around each test function and again
// for each row of its data. A slot whose name ends in _data only fills the table that the slot of
// the same name reads with QFETCH, so the column names and types in the two must agree.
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
        // The export hint makes the library's symbols visible to libraries loaded later, which is
        // what puts the two copies of the functions side by side. Resolving all symbols at once
        // makes a missing one show here and not in the middle of an export.
        minizip.setLoadHints(QLibrary::ExportExternalSymbolsHint | QLibrary::ResolveAllSymbolsHint);
        // A failure here makes Qt Test skip the test functions, so the exports are not run without
        // the second library in the process.
        QVERIFY2(minizip.load(), qPrintable(minizip.errorString()));
    }
    void init()
    {
        // The autosave folder is shared by all tests, and a page's autosave is named after the
        // page. A file left by an earlier test or run could make the checks for a present or
        // absent autosave pass or fail for the wrong reason.
        QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively();
        // No box of a test ever waits for a user.
        _modal = std::make_unique<ModalScript>();
    }
    // Emptying the pointer here ends the old script before init() builds the next one. With the
    // assignment in init() alone, the new script would be constructed while the old one was still
    // alive.
    void cleanup() { _modal.reset(); }

    void header_only_csv_is_an_empty_table();
    void replacing_page_takes_over_only_after_its_steps_data();
    void replacing_page_takes_over_only_after_its_steps();
    void save_as_renames_and_moves_the_autosave();
    void failed_save_keeps_marker_and_name();
    void local_export_says_where_it_runs();
    void failed_export_says_why_in_the_box_data();
    void failed_export_says_why_in_the_box();
    void apply_steps_without_a_source_is_refused();
    void export_through_the_save_dialog_writes_every_row_data();
    void export_through_the_save_dialog_writes_every_row();
    void typed_export_path_is_no_destination();
    void export_picked_in_the_explorer_is_checked_at_ok_data();
    void export_picked_in_the_explorer_is_checked_at_ok();
    void export_writes_the_cells_another_reader_sees_data();
    void export_writes_the_cells_another_reader_sees();
    void renaming_an_unsaved_page_moves_its_autosave();
    void renaming_keeps_an_autosave_already_there();
    void failed_load_is_an_error_state();

private:
    // Covers the tests that declare no script of their own. A test that counts boxes or answers
    // them in a set order declares a local ModalScript, whose requests then belong to that test
    // alone.
    std::unique_ptr<ModalScript> _modal;
};

void TstSheetPageOps::header_only_csv_is_an_empty_table()
{
    // The text ends right after the header line, so the reader has three names and nothing to
    // derive column types from.
    Sheet sheet("code,amount,city\n");
    // No rows is a valid result and must not be taken for a failed load, which gives
    // TabState::ERROR in failed_load_is_an_error_state().
    QCOMPARE(sheet.page->state(), TabState::READY);
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));
    QCOMPARE(sheet.rows(), 0);
    QCOMPARE(sheet.page->table_view()->model()->columnCount(), 3);
    // The grid's header names the columns though there is no row.
    QStringList shown;
    for (int c = 0; c < 3; ++c)
        shown << sheet.page->table_view()->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(shown, (QStringList{"code", "amount", "city"}));
}

void TstSheetPageOps::replacing_page_takes_over_only_after_its_steps_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("takes_over");
    // Of the amounts 10, 20, missing and 40 the first filter keeps 20 and 40, since a missing
    // amount does not pass the comparison. The second filter names a column that the file does not
    // have, so its step cannot run.
    QTest::newRow("steps run") << "col[amount] > 15" << true;
    QTest::newRow("a step fails") << "col[area] > 15" << false;
}

// A page opened to take another's place (an engine or worker change, a new source) replays the
// recipe first: only once every step ran does it take over; a failed replay keeps the old page.
void TstSheetPageOps::replacing_page_takes_over_only_after_its_steps()
{
    QFETCH(QString, filter);
    QFETCH(bool, takes_over);
    // The old page is loaded in full, while the new one is built unopened on the same file.
    // Loading it in the constructor would leave no chance to hand over the old tab's id and the
    // steps.
    Sheet old_page;
    Sheet new_page({}, false, old_page.csv_path);
    // The sort is descending so that the result proves both steps ran: the filter alone would
    // leave 20, 40 in file order, and the sort turns that into 40, 20.
    const StepList steps{make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, filter}}),
                         sheetrules::make_sort_step({QStringLiteral("amount")}, {false})};
    QList<std::pair<int, bool>> finished;
    // Serves as the context of the connection. It is declared after the page and the list that the
    // lambda captures by reference, so it is destroyed before them and the lambda cannot be called
    // on dead locals.
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_replace_sheetpage_finished(
        [&](int old_id, int new_id, bool success, bool) {
            // A failed check inside the lambda returns from the lambda alone. Nothing is then
            // appended to the list, and the wait below runs into its timeout as well.
            QCOMPARE(new_id, new_page.page->tab_id);
            // Sent once the replay is over, so the page shows its result or its old state.
            QVERIFY(new_page.page->ready());
            finished.append({old_id, success});
        },
        &context);
    // Installed after both pages are built, so that the boxes it counts come from the opening and
    // the replay.
    ModalScript script;
    // The recipe travels with the request to open, so the load, the filter and the sort belong to
    // one operation that ends in a single signal.
    new_page.page->open({{QStringLiteral("replacing_current_tab_id"), old_page.page->tab_id},
                         {QStringLiteral("initial_steps"), QVariant::fromValue(steps)}});
    // The load and the replay go on after open() returns. The macro keeps the event loop running
    // while it waits, without which the signal might not arrive.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    // The signal carries the id of the page to be replaced together with the outcome, and the
    // expected pair differs between the two rows in the flag alone.
    QCOMPARE(finished.first(), std::make_pair(old_page.page->tab_id, takes_over));
    if (takes_over) {
        QCOMPARE(new_page.cells(QStringLiteral("amount")), (QStringList{"40", "20"}));
    } else {
        QVERIFY(script.count() >= 1);
        // The load counts as step 1, so the filter, though first in the list handed over, is
        // reported as step 2. The message also quotes the expression, which tells the user which
        // step to mend.
        QVERIFY2(script.last().text.contains(QLatin1String("Step 2 (Filter: col[area] > 15): ")),
                 qPrintable(script.last().text));
    }
}

void TstSheetPageOps::local_export_says_where_it_runs()
{
    ModalScript script;
    Sheet sheet;
    const QString target = sheet.dir.filePath(QStringLiteral("out.csv"));
    ScriptedSheetDialogs::Scope dialogs;
    // The answer has to be queued before save() asks for it. It stands for what the user would
    // have chosen in the save dialog: a data file at the target path.
    dialogs->save_answers.push_back(SaveDialogOutcome{false, false, std::make_shared<LocalFileConnConf>(target), {}});
    sheet.page->save(SaveMode::EXPORT_DATA);
    // Read directly after save() returns, since a later message in the status bar may take the
    // place of this one.
    const QString notice = test_win().statusbar->currentMessage();
    QVERIFY2(notice.startsWith(QStringLiteral("Exporting data to")), qPrintable(notice));
    QVERIFY(!notice.contains(QStringLiteral("Cloud Worker")));
    sheet.wait_ready();
    QTRY_VERIFY(QFileInfo::exists(target));
    // Checked a second time once the file exists, because the text may have changed when the
    // export ended.
    QVERIFY(!test_win().statusbar->currentMessage().contains(QStringLiteral("Cloud Worker")));
}

void TstSheetPageOps::failed_export_says_why_in_the_box_data()
{
    QTest::addColumn<QString>("name");
    // The rows differ in the suffix alone, so the same missing folder has to be reported in the
    // same way for three file types.
    QTest::newRow("csv") << "out.csv";
    QTest::newRow("excel") << "out.xlsx";
    QTest::newRow("parquet") << "out.parquet";
}

// An export into a folder that is not there fails with the reason in the box's own text, and
// the page is free again.
void TstSheetPageOps::failed_export_says_why_in_the_box()
{
    QFETCH(QString, name);
    ModalScript script;
    Sheet sheet;
    // The folder is part of the path but is not created, so the writer cannot open its file. Its
    // unusual name makes it easy to recognise in the message.
    const QString target = sheet.dir.filePath(QStringLiteral("no such folder/") + name);
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->save_answers.push_back(SaveDialogOutcome{false, false, std::make_shared<LocalFileConnConf>(target), {}});
    sheet.page->save(SaveMode::EXPORT_DATA);
    sheet.wait_ready();
    // Polled, since the box may come up a moment after the page is ready. Exactly one is expected:
    // the failure is told once.
    QTRY_COMPARE(script.count(), 1);
    const QString text = script.last().text;
    QVERIFY2(text.contains(QStringLiteral("Error occurred during Data Export: ")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("no such folder")), qPrintable(text));
    // Looks for the folder and not the file: a failed export must not create the missing folder on
    // its way either.
    QVERIFY(!QFileInfo::exists(sheet.dir.filePath(QStringLiteral("no such folder"))));
}

void TstSheetPageOps::apply_steps_without_a_source_is_refused()
{
    ModalScript script;
    Sheet sheet;
    const QString target = sheet.dir.filePath(QStringLiteral("applied.csv"));
    ScriptedSheetDialogs::Scope dialogs;
    // The fifth field, which the other outcomes in these tests leave out, is set here. No input
    // source is given, and that is what the page has to notice before it starts anything.
    dialogs->save_answers.push_back(
        SaveDialogOutcome{false, true, std::make_shared<LocalFileConnConf>(target), {}, true});
    sheet.page->save(SaveMode::APPLY_STEPS);
    // Checked without waiting, so the refusal has to come before save() returns. The page is ready
    // right afterwards for the same reason: no job was begun.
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
    // The ids run from 0 to 59999 and the amounts repeat 0 to 6, so the row count and two sums are
    // enough to reveal a lost, doubled or altered row.
    for (int i = 0; i < 60000; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number(i % 7) + '\n';
    Sheet sheet(csv);
    const QString target = sheet.dir.filePath(name);
    ModalScript script;
    // Save As, then a data file picked in the file chooser turns the save into an export.
    script.answer([&](const ModalSeam::Request &request) {
        // A box of another kind is cancelled here instead of being used through a null pointer.
        // The export then does not start, and the wait for the target reports it.
        auto *dialog = qobject_cast<SaveDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        // The click returns after the nested chooser has been answered, so the chosen path is in
        // place when OK is pressed on the next line.
        dialog->ui->output_conn_browse_button->click();
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(dialog->result());
    });
    script.answer(ModalSeam::Answer::ok(target));
    sheet.page->save(SaveMode::SAVE_AS);
    sheet.wait_ready();
    QTRY_VERIFY(QFileInfo::exists(target));
    // Request 0 is the save dialog and request 1 the chooser. value() returns a default request
    // when there are too few, so a missing chooser fails the comparison and does not run past the
    // end of the list.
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
    // The program and its arguments go to the process separately with no shell between them, so
    // the path needs no quoting. After -c the first extra argument is sys.argv[1].
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QStringLiteral("import pandas, sys; d = pandas.read_csv(sys.argv[1]); "
                                                       "print(len(d), int(d['id'].sum()), int(d['amount'].sum()))"),
                  target});
    QVERIFY(python.waitForFinished(60000));
    // The ids add up to 59999 * 60000 / 2 = 1799970000. The amounts make 8571 full cycles of 0 to
    // 6, worth 21 each, and then 0, 1 and 2: 8571 * 21 + 3 = 179994.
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
        // Sets the text of the field without going through the browse button, so the dialog holds
        // a path on screen but no chosen destination when OK is pressed.
        dialog->ui->output_conn_edit->setText(target);
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(dialog->result());
    });
    // Closes the message that the OK click raises while the first answer is still running.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->save(SaveMode::EXPORT_DATA);
    QCOMPARE(script.count(), 2);
    // The user's own omission, not a failure of the application.
    QCOMPARE(script.last().text, QStringLiteral("Please select destination to save"));
    QVERIFY(sheet.page->ready());
    QVERIFY(!QFileInfo::exists(target));
}

void TstSheetPageOps::export_picked_in_the_explorer_is_checked_at_ok_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("written");
    // The button is kept as an int in the table and turned back into a StandardButton where the
    // answer is queued. The rows cover both replies to the replace question and one file type that
    // is refused.
    QTest::newRow("existing file, No") << "old.csv" << int(QMessageBox::No) << "Replace File" << false;
    QTest::newRow("existing file, Yes") << "old.csv" << int(QMessageBox::Yes) << "Replace File" << true;
    QTest::newRow("a type the export does not write") << "old.tsv" << int(QMessageBox::Ok)
                                                       << "File type not supported" << false;
}

// Export Data's destination picked in the explorer's Local Files: OK asks before replacing a
// file and refuses a type nothing writes, as for a typed path.
void TstSheetPageOps::export_picked_in_the_explorer_is_checked_at_ok()
{
    QFETCH(QString, name);
    QFETCH(int, answer);
    QFETCH(QString, asked);
    QFETCH(bool, written);
    // The client's own explorer, as the window installs it.
    register_explorer_panel();
    install_explorer_runner();
    // These installs hold for the whole process. The guard undoes them on every way out, including
    // the early return of a failed check, so later tests do not find the explorer still in place.
    auto unregister = qScopeGuard([] {
        DialogExplorer::install({});
        set_exp2_panel_factory({});
        set_explorer_panel_cloud(nullptr);
    });
    Sheet sheet;
    const QString target = sheet.dir.filePath(name);
    // Unlike the header an export would write, so the first bytes of the file tell whether it was
    // replaced.
    const QByteArray before = "kept,as,it,was\n";
    {
        // The inner block closes the file, and so flushes it, before the dialog gets to look at
        // it.
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    ModalScript script;
    // Three answers are consumed in nested order: the save dialog, the explorer opened by its
    // browse button, then the box raised by the check of the chosen file.
    script.answer([&](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<SaveDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        dialog->ui->output_conn_browse_button->click();
        dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(dialog->result());
    });
    bool picked = false;
    script.answer([&](const ModalSeam::Request &request) {
        auto *explorer = qobject_cast<Exp2Dialog *>(request.dialog);
        if (!explorer)
            return ModalSeam::Answer::cancelled();
        // Local Files opens by default; the user types the file and presses the OK button.
        auto *key = explorer->findChild<Exp2SelectedKeyWidget *>();
        // Both child widgets are looked up before either is used. If one is not there the explorer
        // is cancelled, picked stays false, and the check after save() fails.
        auto *buttons = explorer->findChild<Exp2ActionButtonsWidget *>();
        if (!key || !buttons)
            return ModalSeam::Answer::cancelled();
        key->ui->selected_key_line_edit->setText(target);
        buttons->ui->button_box->button(QDialogButtonBox::Ok)->click();
        // Records that OK left a result in the explorer. Without it a cancelled explorer could
        // pass for a refused file, since in both cases nothing is written.
        picked = bool(explorer->explore2_result);
        return ModalSeam::Answer::result(explorer->result());
    });
    script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    sheet.page->save(SaveMode::EXPORT_DATA);
    QVERIFY(picked);
    // Requests 0 and 1 are the two dialogs and request 2 is the question under test. Further boxes
    // are allowed for.
    QVERIFY(script.count() >= 3);
    QCOMPARE(script.requests().at(2).title, asked);
    QVERIFY(script.requests().at(2).text.contains(QDir::toNativeSeparators(target)));
    // Opens the file anew at each call, so a polling check sees its present content. A file that
    // cannot be opened reads as empty, which matches neither expectation.
    const auto content = [&] {
        QFile file(target);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    if (written) {
        // The file exists from the start, so its presence proves nothing; the new header is what
        // shows that the export has replaced it.
        QTRY_VERIFY(content().startsWith("code,amount,city"));
        sheet.wait_ready();
        return;
    }
    // Nothing is exported: the file is as it was and the page is free.
    QVERIFY(sheet.page->ready());
    QCOMPARE(content(), before);
    // The listing is sorted by name, which puts data.csv before the target. A third entry would be
    // a stray file left by the refused export.
    const QStringList files = QDir(sheet.dir.path()).entryList(QDir::Files);
    QCOMPARE(files, (QStringList{"data.csv", name}));
}

void TstSheetPageOps::export_writes_the_cells_another_reader_sees_data()
{
    // Each reader prints one line per row, each cell as "type:value".
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QStringList>("expected");
    // openpyxl gives typed values, so this row shows that numbers, booleans and dates are real
    // cells and not text. A date-time is followed by @ and its number format, which tells a plain
    // date from one with a time. The column n stays int although one of its cells is missing.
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
    // A CSV file has no types, so each cell is read as text and a missing one as an empty field.
    // The half second comes out with six digits, as .500000.
    QTest::newRow("csv")
        << "out.csv"
        << "import csv, sys\n"
           "for row in csv.reader(open(sys.argv[1], newline='')):\n"
           "    print('|'.join('str:' + c for c in row))\n"
        << QStringList{"str:name|str:when|str:n|str:x|str:ok|str:at", "str:Ann|str:2014-08-11|str:1|str:1.5|str:True|str:2014-08-11 13:45:00.500000",
                       "str:Bo, Jr|str:2020-02-29|str:|str:-2.25|str:False|str:2020-02-29 00:00:00", "str:|str:2014-08-12|str:3|str:|str:|str:"};
    // JSON keeps numbers, booleans and null but has no date type, so dates are expected as text.
    // The header line is taken from the keys of the first object, which also checks the column
    // order.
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
    // The rows hold the awkward cases: a comma inside a quoted name, a leap day, a negative
    // decimal, a time with a fraction, and a missing cell in each column except the date.
    Sheet sheet("name,when,n,x,ok,at\nAnn,2014-08-11,1,1.5,true,2014-08-11 13:45:00.5\n"
                "\"Bo, Jr\",2020-02-29,,-2.25,false,2020-02-29 00:00:00\n,2014-08-12,3,,,\n");
    const QString target = sheet.dir.filePath(name);
    // Twice: the second export runs on a thread of its own and replaces the first file.
    for (int round = 0; round < 2; ++round) {
        // Each round has its own script, so its two answers are fresh and none is left over from
        // the round before.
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
        // The thread object has to exist as soon as save() returns. Its result is read only after
        // wait_ready(), when the export has ended.
        QVERIFY(sheet.page->save_and_export().export_data_thread);
        sheet.wait_ready();
        QVERIFY2(sheet.page->save_and_export().export_data_thread->op_result.success,
                 qPrintable(sheet.page->save_and_export().export_data_thread->op_result.full_text()));
        // Hidden files are listed too, so a temporary file left beside the target would show up,
        // also after the second round has replaced the first file.
        QCOMPARE(QDir(sheet.dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"data.csv", name}));
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), reader, target});
        QVERIFY(python.waitForFinished(60000));
        // A reader that raises an exception ends with a nonzero code, and its traceback then
        // becomes the failure message.
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        // The output ends with a line break; skipping empty parts drops the blank piece that the
        // split would leave after it.
        QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
    }
}

void TstSheetPageOps::save_as_renames_and_moves_the_autosave()
{
    Sheet sheet;
    ModalScript script;
    // A page whose tab shows its name shortened proposes the name in full.
    sheet.page->update_tab_name(QStringLiteral("multi - Pe..ins 2007"));
    sheet.page->set_full_tab_name(QStringLiteral("multi - Penguins 2007"));
    // Marks the page as changed and writes its autosave before returning, as the check for the
    // file right below needs.
    sheet.page->ws_changed();
    // Kept in a variable because the page reports another path once it has been saved, and the old
    // file could then no longer be named.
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
    // Each request for the save dialog is recorded with its input, which shows that the full name
    // is proposed and not the shortened one on the tab.
    QCOMPARE(dialogs->save_inputs.size(), 1);
    QCOMPARE(dialogs->save_inputs.first().save_mode, SaveMode::SAVE);
    QCOMPARE(dialogs->save_inputs.first().tab_name, QStringLiteral("multi - Penguins 2007"));
    // The file is written by a job; the page is busy until it has been.
    QVERIFY(!sheet.page->ready());
    sheet.wait_ready();
    QVERIFY(QFileInfo::exists(target));
    // The autosave under the old name must go: left behind, it would look like unsaved work of a
    // page that has in fact been saved.
    QVERIFY(!QFileInfo::exists(unsaved_autosave));
    QCOMPARE(renames.size(), 1);
    QCOMPARE(renames.first(), QStringLiteral("Q3 sales"));
    QVERIFY(!sheet.page->has_changes());
    // Once saved, the autosave sits beside the file as a dot file made of the stem, the user name
    // and the page's key: for Q3 sales.zlv it is .Q3 sales.<user>.<key>.zlv.
    QCOMPARE(sheet.page->_get_autosave_path(),
             QDir::toNativeSeparators(sheet.dir.filePath(QStringLiteral(".Q3 sales.") + core_conf_glbl().current_username()
                                                         + QLatin1Char('.')
                                                         + app_session_glbl().page_autosave_key(sheet.page->tab_id)
                                                         + QStringLiteral(".zlv"))));

    // Save in place afterwards: no dialog, the data written again.
    QFile::remove(target);
    sheet.page->save(SaveMode::SAVE);
    sheet.wait_ready();
    // The count is still 1: the page remembers where it was saved and asks no second time.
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
    // Neither folder of the path exists, so the save job fails after the dialog has already been
    // accepted.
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
    // The destination is adopted only when the save succeeds. Were it kept here, the page would
    // count as saved to a file that was not written, and the user's changes would appear to be
    // stored.
    QVERIFY(!sheet.page->save_conn_conf);
    QVERIFY(sheet.page->has_changes());
}

void TstSheetPageOps::renaming_an_unsaved_page_moves_its_autosave()
{
    Sheet sheet;
    sheet.page->ws_changed();
    // Taken before the rename, since the path follows the page's name and would afterwards point
    // to the new file.
    const QString before = sheet.page->_get_autosave_path();
    sheet.page->set_tab_name(QStringLiteral("Renamed page"));
    const QString after = sheet.page->_get_autosave_path();
    QVERIFY(before != after);
    // Together with the next check this shows a move and not a copy: one file, under the new name.
    QVERIFY(!QFileInfo::exists(before));
    QVERIFY(QFileInfo::exists(after));
    // Moving the autosave is not a save, so the changes must still be marked as unsaved.
    QVERIFY(sheet.page->has_changes());
}

// A crashed run's autosave under the new name is another page's work: a rename leaves it.
void TstSheetPageOps::renaming_keeps_an_autosave_already_there()
{
    Sheet sheet;
    sheet.page->ws_changed();
    // Older clients name an unsaved page's autosave after the page alone.
    const QString crashed = QDir(CoreDef::AUTOSAVE_PATH()).filePath(QStringLiteral("Renamed page.zlv"));
    {
        // QFile does not create folders, and init() has removed this one, so the open depends on
        // the folder having been made again by now.
        QFile file(crashed);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("crashed run's work");
    }
    sheet.page->set_tab_name(QStringLiteral("Renamed page"));
    QFile file(crashed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("crashed run's work"));
    // The page's own autosave must differ from the old file's path, or its next autosave would
    // overwrite the work kept there.
    QVERIFY(sheet.page->_get_autosave_path() != QDir::toNativeSeparators(crashed));
    QVERIFY(sheet.page->has_changes());
}

void TstSheetPageOps::failed_load_is_an_error_state()
{
    Sheet sheet("", false);
    // The file goes after the sheet is built and before the page is opened, so the load itself is
    // what fails.
    QFile::remove(sheet.csv_path);
    sheet.open_and_wait();
    QCOMPARE(sheet.page->state(), TabState::ERROR);
    QVERIFY(!sheet.page->ready());
    // The page says why it is empty and offers to close.
    auto *reason = sheet.page->tab_widget->findChild<QLabel *>(QStringLiteral("load_error_reason"));
    // The label and the button are found by object name, so renaming them in the page means
    // changing these lookups as well.
    QVERIFY(reason);
    QVERIFY2(!reason->text().isEmpty(), qPrintable(reason->text()));
    auto *close = sheet.page->tab_widget->findChild<QPushButton *>(QStringLiteral("load_error_close_button"));
    QVERIFY(close);
    QObject context;
    QList<int> removed;
    appstatus_glbl().signal_registry->connect_to_on_remove_tab([&removed](int tab_id) { removed << tab_id; },
                                                                &context);
    close->click();
    // The button asks for the tab's removal through the signal. The page is still there
    // afterwards, which lets the test go on using it.
    QCOMPARE(removed, QList<int>{sheet.page->tab_id});
    ModalScript script;
    // A column command on a page that has no data must do nothing: the missing step thread shows
    // that no step was started.
    sheet.select(QStringLiteral("city"));
    sheet.page->on_delete_column();
    QVERIFY(!sheet.page->step_runner().step_thread);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The test object is made inside the callback, so it exists only while the tests run. The
    // callback returns what qExec gives, the number of failed tests, 0 if none.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSheetPageOps test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_sheetpage_ops.moc"
