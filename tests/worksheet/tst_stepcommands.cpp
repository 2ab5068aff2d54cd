// The commands that turn the user's answers into recipe steps, on a real page over a small CSV
// file: the steps they build, what they refuse, that a cancelled command runs nothing, and where
// the recipe dialog's edits go (their undo is the step runner's).
#include "csv_sheet.h"
#include "recipe_steps.h"

#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "shellwidgets/notifier.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/gridmodel.h"
#include "worksheet/steprunner.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/groupbydialog.h"
#include "dialogs/recipedialog.h"
#include "dialogs/standalone_forms.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QHelpEvent>
#include <QScrollBar>
#include <QTableView>
#include <QToolTip>
#include <QComboBox>
#include <QFileInfo>
#include <QTest>

namespace {

// A page over "code,amount,city" with four rows unless told otherwise; amount is missing in the
// third row.
struct Sheet : CsvSheet
{
    // Many expectations below are worked out from these four rows: Oslo comes twice, so there are
    // three distinct cities; the codes have leading zeros and load as text; one amount is missing,
    // yet the column loads as int64. A changed row or value here shifts the row counts, minimum
    // and filter results of the tests that use the default.
    explicit Sheet(const QByteArray &csv = "code,amount,city\n007,10,Oslo\n008,20,Lima\n009,,Oslo\n010,40,Pune\n",
                   bool load = true, const QString &open_path = {})
        : CsvSheet(csv, load, open_path)
    {
    }

    // Selects `names` in this order, nothing else.
    void select_all_of(const QStringList &names)
    {
        // The position in `names` decides both fields. With {"code", "city"}, code gets order 1,
        // city 2, and amount, not found (-1), is deselected with order -1. An empty list clears
        // the selection, and a name the sheet doesn't have is passed over silently.
        for (ColViewStat &record : page->wsm->ws->col_view_stat_list) {
            const qsizetype at = names.indexOf(record.col_name);
            record.is_selected = at >= 0;
            record.select_order = at >= 0 ? int(at) + 1 : -1;
        }
    }
};

// The page's command of that name.
void run_command(WSTab &page, const QString &command)
{
    // A name that is neither here nor "sort_dialog" makes at() throw std::out_of_range, so a
    // misspelt data row fails instead of passing without having run a command.
    static const std::map<QString, void (WSTab::*)()> commands{
        {"convert", &WSTab::on_convert_column_type}, {"split", &WSTab::on_split_column},
        {"categorical", &WSTab::on_categorical_map}, {"one_hot", &WSTab::on_one_hot},
        {"missing", &WSTab::on_handle_missing},      {"rename", &WSTab::on_rename_column},
        {"change_value", &WSTab::on_change_value},   {"formula", &WSTab::on_formula},
        {"group_by", &WSTab::on_group_by},           {"filter", &WSTab::on_filter},
        {"steps", &WSTab::on_steps},                 {"join", &WSTab::on_join},
        {"delete", &WSTab::on_delete_column}};
    // Sorting takes arguments, so its handler doesn't fit the map's pointer type and is called
    // apart.
    if (command == QLatin1String("sort_dialog"))
        page.on_sort_column(false);
    else
        (page.*commands.at(command))();
}

} // namespace

// The tests share one pattern: queue the answers, run the command, wait until the page is ready,
// then check the recipe and the frame. The answers must be queued first, because a command asks
// for them while it runs. Where a test expects a refusal it checks the page at once, without
// waiting, which also shows that no job was started.
class TstStepCommands : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and, for a test with data, before each row, so
    // no row sees the autosave files or queued answers of the one before.
    void init()
    {
        // An unsaved change leaves an autosave file behind, and has_changes() depends on it, so a
        // leftover file could spoil the checks for an unchanged page.
        QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively();
        // No box of a test ever waits for a user.
        _modal = std::make_unique<ModalScript>();
    }
    // Qt Test runs this after a failed test too, so init() finds the pointer empty and a new
    // script isn't built while the old one is still in place.
    void cleanup() { _modal.reset(); }

    void commands_build_steps_from_the_answers_data();
    void commands_build_steps_from_the_answers();
    void commands_refuse_a_wrong_selection_data();
    void commands_refuse_a_wrong_selection();
    void cancelled_commands_run_nothing_data();
    void cancelled_commands_run_nothing();
    void missing_values_of_every_column_data();
    void missing_values_of_every_column();
    void polynomial_fill_offers_the_upload_without_a_worker();
    void histogram_filter_keeps_its_value_a_value_data();
    void histogram_filter_keeps_its_value_a_value();
    void rename_refuses_empty_and_duplicate_names();
    void value_change_keeps_text();
    void one_hot_counts_values_in_a_job();
    void filter_and_quick_filter_steps();
    void udf_and_text_test_reach_the_grid_and_the_recipe_data();
    void udf_and_text_test_reach_the_grid_and_the_recipe();
    void sort_by_no_column_is_refused_data();
    void sort_by_no_column_is_refused();
    void join_takes_what_the_right_page_shows_and_replays_it_after_reopening();
    void join_offers_only_worksheets_read_in_the_same_place();
    void apply_custom_code_passes_the_gate();
    void edited_load_step_of_a_later_row_is_the_new_source();
    void group_by_keeps_the_order_of_the_summaries();
    void split_results_come_into_view_and_stay_apart();
    void split_results_follow_their_column_data();
    void split_results_follow_their_column();

private:
    // Lives for one test run. Some tests queue their answers on it, others put a local script of
    // their own beside it.
    std::unique_ptr<ModalScript> _modal;
};

void TstStepCommands::commands_build_steps_from_the_answers_data()
{
    // The answers are typed or picked in the command's input boxes, in order. The step's one
    // parameter checked, and the cells of `amount` afterwards (none: not checked).
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("step_type");
    // A StepParam carried as a plain int; the test casts it back before it reads the step.
    QTest::addColumn<int>("param");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QStringList>("amounts");
    // The expected dtype name of `amount` after the step; an empty text means it isn't checked.
    QTest::addColumn<QString>("amount_dtype");
    // The answer is the full label of the list entry, while the step keeps only the short type
    // name: "Text (ABC)" becomes "Text". The row pins both, so a reworded label shows up here.
    QTest::newRow("convert to text")
        << "convert" << "amount" << QStringList{"Text (ABC)"} << "CHANGE_COLUMN_TYPE" << int(StepParam::COLUMN_TYPE)
        << QVariant("Text") << QStringList{} << "object";
    QTest::newRow("convert to decimal")
        << "convert" << "amount" << QStringList{"Decimal (123.45)"} << "CHANGE_COLUMN_TYPE"
        << int(StepParam::COLUMN_TYPE) << QVariant("Decimal") << QStringList{} << "float64";
    QTest::newRow("split at a text") << "split" << "city" << QStringList{"s"} << "SPLIT_COLUMN"
                                     << int(StepParam::SPLIT_USING) << QVariant("s") << QStringList{} << "";
    QTest::newRow("categorical map with a suffix")
        << "categorical" << "city" << QStringList{"idx"} << "CATEGORICAL_MAP" << int(StepParam::COLUMN_SUFFIX)
        << QVariant("idx") << QStringList{} << "";
    // The minimum of 10, 20 and 40 is 10, so the third row is filled with 10 and the other rows
    // stay as they were.
    QTest::newRow("missing: column minimum")
        << "missing" << "amount" << QStringList{"Replace missing values with column minimum"} << "HANDLE_MISSING"
        << int(StepParam::HANDLE_MISSING_TECHNIQUE) << QVariant("minimum") << QStringList{"10", "20", "10", "40"}
        << "";
    // This technique needs two boxes, the first for the technique and the second for the value.
    // The third row then holds 5.
    QTest::newRow("missing: custom value")
        << "missing" << "amount" << QStringList{"Replace missing values with a custom value", "5"} << "HANDLE_MISSING"
        << int(StepParam::HANDLE_MISSING_CUSTOM_VALUE) << QVariant("5") << QStringList{"10", "20", "5", "40"} << "";
    // Row 009 is the one without an amount, so three of the four cells are left. The step names
    // the column it looked at, which is why a list is expected here.
    QTest::newRow("missing: rows deleted")
        << "missing" << "amount" << QStringList{"Delete rows with missing values"} << "HANDLE_MISSING"
        << int(StepParam::COLUMN_LIST) << QVariant(QStringList{"amount"}) << QStringList{"10", "20", "40"} << "";
}

void TstStepCommands::commands_build_steps_from_the_answers()
{
    QFETCH(QString, command);
    QFETCH(QString, column);
    QFETCH(QStringList, answers);
    QFETCH(QString, step_type);
    QFETCH(int, param);
    QFETCH(QVariant, value);
    QFETCH(QStringList, amounts);
    QFETCH(QString, amount_dtype);
    Sheet sheet;
    ModalScript script;
    // Queued in the order the boxes open; the technique and the value of the custom fill would not
    // work the other way round.
    for (const QString &answer : answers)
        script.answer(ModalSeam::Answer::ok(answer));
    sheet.select(column);
    run_command(*sheet.page, command);
    sheet.wait_ready();
    // One box for each answer: an extra question, or one that no longer appears, fails here before
    // the step is looked at.
    QCOMPARE(script.count(), answers.size());
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", step_type}));
    // A text converts to a list of one entry, so the same comparison serves text parameters such
    // as "Text" and list parameters such as {"amount"}.
    const QVariant given = sheet.last_step()->param(StepParam(param));
    QCOMPARE(given.toStringList().join(u'|'), value.toStringList().join(u'|'));
    if (!amounts.isEmpty())
        QCOMPARE(sheet.cells(QStringLiteral("amount")), amounts);
    if (!amount_dtype.isEmpty()) {
        // Taken after the wait, so this is the frame the step left behind and not the one loaded
        // from the file.
        const DataFrame::Ptr df = sheet.page->wsm->ws->df.get();
        QCOMPARE(df->dtype_name(df->column_index(QStringLiteral("amount"))), amount_dtype);
    }
    QVERIFY(sheet.page->has_changes());
}

void TstStepCommands::commands_refuse_a_wrong_selection_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("message");
    // Too few and too many columns are refused with different texts, so the whole message is
    // compared and not just the fact that a box opened.
    QTest::newRow("split, nothing selected") << "split" << QStringList{} << "Please select a column to split.";
    QTest::newRow("split, two selected")
        << "split" << QStringList{"code", "city"} << "Please select only one column to split.";
    QTest::newRow("one hot, two selected")
        << "one_hot" << QStringList{"city", "code"} << "Please select only one column to create one hot encoding.";
    QTest::newRow("categorical map, nothing selected")
        << "categorical" << QStringList{} << "Please select a column to create categorical mapping.";
    QTest::newRow("convert, nothing selected")
        << "convert" << QStringList{} << "Please select column(s) to change data type.";
}

void TstStepCommands::commands_refuse_a_wrong_selection()
{
    QFETCH(QString, command);
    QFETCH(QStringList, selected);
    QFETCH(QString, message);
    Sheet sheet;
    ModalScript script;
    // select_all_of() is used because these rows need no column or two columns selected.
    sheet.select_all_of(selected);
    run_command(*sheet.page, command);
    // The refusal must be the only box: the command may not go on to ask for a separator, a suffix
    // or a type.
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, message);
    // Checked without a wait: a refused command leaves the page ready the moment it returns, and
    // the recipe still holds the load alone.
    QVERIFY(sheet.page->ready());
    QCOMPARE(step_types(sheet.recipe()), QStringList{"LOAD"});
}

void TstStepCommands::cancelled_commands_run_nothing_data()
{
    // Every box and dialog the command opens is cancelled.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("column");
    QTest::newRow("convert") << "convert" << "amount";
    QTest::newRow("split") << "split" << "city";
    QTest::newRow("categorical map, after the count") << "categorical" << "city";
    // One hot encoding counts the distinct values in a job before it asks, so its box opens only
    // after the command has returned. The wait in the test gives it time to open and be cancelled.
    QTest::newRow("one hot, after the count") << "one_hot" << "city";
    QTest::newRow("missing values") << "missing" << "amount";
    QTest::newRow("rename") << "rename" << "city";
    QTest::newRow("value change") << "change_value" << "code";
    QTest::newRow("formula") << "formula" << "";
    QTest::newRow("group by") << "group_by" << "";
    QTest::newRow("sort dialog") << "sort_dialog" << "amount";
    QTest::newRow("filter") << "filter" << "city";
    QTest::newRow("recipe dialog") << "steps" << "";
}

void TstStepCommands::cancelled_commands_run_nothing()
{
    QFETCH(QString, command);
    QFETCH(QString, column);
    Sheet sheet;
    // No answers are queued here or on the dialogs below, so whatever the command opens ends as
    // cancelled.
    ModalScript script;
    ScriptedSheetDialogs::Scope dialogs;
    sheet.select(column);
    // A value change works on the clicked cell and not on the selection. Row 0 of grid column 0 is
    // the code 007, the column the "value change" row names.
    sheet.page->table_cell_click_row_index = 0;
    sheet.page->table_cell_click_column_index = 0;
    run_command(*sheet.page, command);
    sheet.wait_ready();
    // Recipe, columns and change mark are checked separately, because a command could leave the
    // recipe alone and still mark the page as changed.
    QCOMPARE(step_types(sheet.recipe()), QStringList{"LOAD"});
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));
    QVERIFY(!sheet.page->has_changes());
}

void TstStepCommands::missing_values_of_every_column_data()
{
    // With no column selected: "all columns?", then "delete the rows?".
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<qsizetype>("rows");
    QTest::addColumn<QString>("last_box");
    // Only the row 009 has a gap, so deleting takes the sheet from four rows to three.
    QTest::newRow("rows with a missing value deleted")
        << QList<int>{QMessageBox::Yes, QMessageBox::Yes} << qsizetype(3) << "";
    // The second No leaves nothing to do, and the user is told so in a further box, for which no
    // answer is queued.
    QTest::newRow("no technique") << QList<int>{QMessageBox::Yes, QMessageBox::No} << qsizetype(4)
                                  << "Since no technique is selected missing values will not be handled.\n"
                                     "Please select individual columns and try again";
    // After the first No the question about deleting rows must not come, so one answer is all that
    // is expected.
    QTest::newRow("not for all columns") << QList<int>{QMessageBox::No} << qsizetype(4) << "";
}

void TstStepCommands::missing_values_of_every_column()
{
    QFETCH(QList<int>, answers);
    QFETCH(qsizetype, rows);
    QFETCH(QString, last_box);
    Sheet sheet;
    ModalScript script;
    for (int answer : answers)
        script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    // With no column selected the command means the whole sheet, and asks before it goes on.
    sheet.select({});
    sheet.page->on_handle_missing();
    sheet.wait_ready();
    QCOMPARE(sheet.rows(), rows);
    // Four rows mean nothing was run, so the recipe is the load alone. Three rows mean the load
    // and the deletion.
    QCOMPARE(sheet.recipe().size(), rows == 4 ? 1 : 2);
    // A closing notice opens in addition to the answered questions, so there its text is checked.
    // Otherwise the boxes must match the answers: two for the deletion, one for the plain No.
    if (!last_box.isEmpty())
        QCOMPARE(script.last().text, last_box);
    else
        QCOMPARE(script.count(), answers.size());
}

void TstStepCommands::polynomial_fill_offers_the_upload_without_a_worker()
{
    Sheet sheet;
    ModalScript script;
    // Relies on the polynomial fill being the last entry of missing_value_items(). An entry added
    // after it would make this test pick another technique. The No that follows declines the
    // worker offered in the second box.
    script.answer(ModalSeam::Answer::ok(sheetrules::missing_value_items().last()))
        .answer(ModalSeam::Answer::pressed(QMessageBox::No));
    sheet.select(QStringLiteral("amount"));
    sheet.page->on_handle_missing();
    QCOMPARE(script.count(), 2);
    QCOMPARE(script.last().title, QStringLiteral("Cloud Worker required"));
    // Declining ends the command: no job is running and no step was added.
    QVERIFY(sheet.page->ready());
    QCOMPARE(step_types(sheet.recipe()), QStringList{"LOAD"});
}

void TstStepCommands::histogram_filter_keeps_its_value_a_value_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<qsizetype>("rows");
    // Of 10, 20, a missing value and 40, two are above 15; the missing amount doesn't pass the
    // comparison.
    QTest::newRow("number") << ">" << "amount" << QVariant(15) << qsizetype(2);
    QTest::newRow("text") << "==" << "city" << QVariant("Oslo") << qsizetype(2);
    // Written bare, the quote would end the text and filter Lima out as well.
    QTest::newRow("text with a quote") << "!=" << "city" << QVariant("Oslo' and col[city] != 'Lima") << qsizetype(4);
}

void TstStepCommands::histogram_filter_keeps_its_value_a_value()
{
    QFETCH(QString, op);
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    QFETCH(qsizetype, rows);
    Sheet sheet;
    ModalScript script;
    // A clicked cell is set first so that the check for -1 below can tell a cleared click from one
    // that was never there.
    sheet.page->table_cell_click_row_index = 1;
    sheet.page->table_cell_click_column_index = 1;
    sheet.page->_quick_filter(op, column, value);
    sheet.wait_ready();
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "RUN_FILTER"}));
    QCOMPARE(sheet.rows(), rows);
    QCOMPARE(sheet.page->table_cell_click_column_index, -1);
    // A value that broke the expression could surface as an error box; none may have opened.
    QCOMPARE(script.count(), 0);
}

void TstStepCommands::sort_by_no_column_is_refused_data()
{
    QTest::addColumn<bool>("quick");
    QTest::newRow("quick sort, nothing selected") << true;
    QTest::newRow("sort dialog, no row chosen") << false;
}

void TstStepCommands::sort_by_no_column_is_refused()
{
    QFETCH(bool, quick);
    Sheet sheet;
    ModalScript script;
    // A sort is put into the recipe first, so the test can see that the refused one neither
    // replaces it nor adds a second.
    sheet.select(QStringLiteral("amount"));
    sheet.page->on_sort_column(true, false);
    sheet.wait_ready();
    // As if just saved: no autosave, no unsaved changes.
    QFile::remove(sheet.page->_get_autosave_path());
    QVERIFY(!sheet.page->has_changes());

    sheet.select({});
    ScriptedSheetDialogs::Scope dialogs;
    // An outcome with empty lists is a dialog closed with OK but without a row, which is not the
    // same as a cancelled one. The quick sort opens no dialog and leaves this answer unused.
    dialogs->sort_answers.push_back(SortDialogOutcome{{}, {}});
    // Triggered through the menu action and not by calling the handler, so the check covers the
    // way a user's click takes.
    sheet.page->_find_action(quick ? QStringLiteral("sort_asc") : QStringLiteral("sort_column"))
        ->popup_action->trigger();
    QVERIFY(sheet.page->ready());
    QCOMPARE(script.last().text, QStringLiteral("Please select column(s) to sort."));
    // The earlier sort stays and nothing counts as changed.
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "SORT"}));
    QVERIFY(!sheet.page->has_changes());
}

void TstStepCommands::join_takes_what_the_right_page_shows_and_replays_it_after_reopening()
{
    // Declared before the sheets and therefore destroyed after them, so it is still in place while
    // their pages are taken down.
    ModalScript script;
    Sheet left;
    Sheet right("city,country\nOslo,Norway\nLima,Peru\n");
    // The list is built anew at each call, so a join gets the managers the two pages hold at that
    // moment.
    appstatus_glbl().set_active_wsm_list_provider([&left, &right] {
        return QList<std::shared_ptr<WorksheetManager>>{left.page->wsm, right.page->wsm};
    });
    // The right page shows Oslo only: Lima's rows find no partner.
    right.page->_run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[city] == 'Oslo'"}}));
    right.wait_ready();
    QCOMPARE(right.rows(), 1);
    // Reads the frame's plain cell text, in which a missing country comes out as an empty text.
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
    // Must be read before the wait, because the finished join replaces this message.
    QVERIFY(test_win().statusbar->currentMessage().startsWith(QStringLiteral("Starting join")));
    left.wait_ready();
    // The start notice ends with the join.
    QCOMPARE(test_win().statusbar->currentMessage(),
             QStringLiteral("Join %1 with %2 finished.").arg(left.page->tab_name(), right.page->tab_name()));
    // The left rows are Oslo, Lima, Oslo and Pune. Pune has no partner in either case, but Lima's
    // gap is the telling one: with the right file read unfiltered it would show Peru.
    const QStringList joined{"Norway", "", "Norway", ""};
    QCOMPARE(countries(left), joined);
    // A step after the join gives the reopened sheet something to undo, which is what sets off the
    // replay.
    left.select(QStringLiteral("amount"));
    left.page->on_delete_column();
    left.wait_ready();

    // Saved with its data and opened anew: the join's right side is no longer in memory.
    const QString file = left.dir.filePath(QStringLiteral("joined.zlv"));
    dialogs->save_answers.push_back(SaveDialogOutcome{true, true, std::make_shared<LocalFileConnConf>(file), {}});
    left.page->save(SaveMode::SAVE_AS);
    left.wait_ready();
    QVERIFY(QFileInfo::exists(file));
    // The CSV is left empty because this sheet is opened from the saved file.
    Sheet reopened({}, true, file);
    QCOMPARE(reopened.page->state(), TabState::READY);
    QCOMPARE(reopened.columns(), (QStringList{"code", "city", "country"}));

    // Undoing the delete replays the join from the start.
    const int boxes = script.count();
    reopened.page->on_undo();
    reopened.wait_ready();
    QCOMPARE(reopened.columns(), (QStringList{"code", "amount", "city", "country"}));
    // The same gaps as before saving: the right page's filter is part of what the join carries,
    // not only its file.
    QCOMPARE(countries(reopened), joined);
    QCOMPARE(script.count(), boxes);
    appstatus_glbl().set_active_wsm_list_provider({});
}

// A page of this computer joins only worksheets read on this computer: the dialog lists no
// worksheet read through a Cloud Worker, and with only such worksheets beside it the command says
// so instead of opening the dialog.
void TstStepCommands::join_offers_only_worksheets_read_in_the_same_place()
{
    ModalScript script;
    Sheet left;
    Sheet right("city,country\nOslo,Norway\n");
    // A manager without a page is enough here. What places it on a worker is its load step, which
    // reads a NodeFileConnConf; nothing is loaded from that path.
    auto on_worker = std::make_shared<WorksheetManager>();
    on_worker->tab_name = QStringLiteral("On a worker");
    on_worker->ws->step_list = {make_step(
        StepType::LOAD,
        {{StepParam::CONN_CONF,
          QVariant::fromValue(ConnConfPtr(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/a.csv"))))}})};
    // The worksheet to be left out stands between the other two, so the check also shows that the
    // remaining ones keep their order.
    QList<std::shared_ptr<WorksheetManager>> open{left.page->wsm, on_worker, right.page->wsm};
    // Captured by reference, so the new list assigned further down is what the second join sees.
    appstatus_glbl().set_active_wsm_list_provider([&open] { return open; });
    // Runs also when a failed check leaves the test early. The provider refers to a local list and
    // must not stay registered after it.
    const auto restore = qScopeGuard([] { appstatus_glbl().set_active_wsm_list_provider({}); });
    ScriptedSheetDialogs::Scope dialogs;
    left.page->on_join();
    QCOMPARE(dialogs->join_inputs.size(), 1);
    QStringList offered;
    for (const std::shared_ptr<WorksheetManager> &manager : dialogs->join_inputs.first().wsm_list)
        offered << manager->tab_name;
    // The page's own worksheet is offered as well, so a sheet can be joined with itself when the
    // dialog opens.
    QCOMPARE(offered, (QStringList{left.page->tab_name(), right.page->tab_name()}));

    open = {left.page->wsm, on_worker};
    const int boxes = script.count();
    left.page->on_join();
    // Still the one dialog from the first join. The page's own worksheet alone doesn't count as a
    // partner, although it is on this computer.
    QCOMPARE(dialogs->join_inputs.size(), 1);
    QCOMPARE(script.count(), boxes + 1);
    QVERIFY2(script.last().text.contains(QStringLiteral("No other open worksheet can be joined with this one.")),
             qPrintable(script.last().text));
    QCOMPARE(step_types(left.recipe()), QStringList{"LOAD"});
}

void TstStepCommands::rename_refuses_empty_and_duplicate_names()
{
    Sheet sheet;
    // The boxes follow the select order, not the column order by chance: amount is asked for first
    // and city second, and the answers below are queued to match.
    for (ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        record.is_selected = record.col_name != QLatin1String("code");
        record.select_order = record.col_name == QLatin1String("amount") ? 1 : 2;
    }
    ModalScript script;
    // "Total" clashes with "total", so names are compared without regard to case, and also against
    // a name given a moment ago in the same command. The last answer closes the refusal.
    script.answer(ModalSeam::Answer::ok(QStringLiteral("total")))  // amount
        .answer(ModalSeam::Answer::ok(QStringLiteral("Total")))     // city: the same new name
        .answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->on_rename_column();
    sheet.wait_ready();
    QCOMPARE(script.last().text, QStringLiteral("Column name Total is already given to another column."));
    // Only the refused name is dropped: amount has become total, while city keeps its old name.
    QCOMPARE(sheet.columns(), (QStringList{"code", "total", "city"}));

    sheet.select(QStringLiteral("city"));
    // The earlier answers are used up, so these two are the next to be taken: the empty name, then
    // the OK for the refusal.
    script.answer(ModalSeam::Answer::ok(QString())).answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->on_rename_column();
    QCOMPARE(script.last().text, QStringLiteral("A column name cannot be empty."));
    QVERIFY(sheet.page->ready());
    QCOMPARE(sheet.columns(), (QStringList{"code", "total", "city"}));
}

void TstStepCommands::value_change_keeps_text()
{
    Sheet sheet;
    // The grid shows "code" first: the clicked cell is row 0 of grid column 0.
    QCOMPARE(sheet.page->wsm->ws->df.get()->dtype_name(0), QStringLiteral("object"));
    sheet.page->table_cell_click_row_index = 0;
    sheet.page->table_cell_click_column_index = 0;
    ModalScript script;
    // As a number 0070 would become 70, so the zeros show whether the value stayed text all the
    // way into the frame.
    script.answer(ModalSeam::Answer::ok(QStringLiteral("0070")));
    sheet.page->on_change_value();
    // The box opens with the cell's present value, and its leading zeros are already kept there.
    QCOMPARE(script.last().value, QStringLiteral("007"));
    sheet.wait_ready();
    // Old and new value are both in the step, as text, so a replay looks for "007" and not for the
    // number 7.
    const StepPtr step = sheet.recipe().last();
    QCOMPARE(step->step_type, StepType(StepType::UPDATE_VALUES));
    QCOMPARE(step->param(StepParam::OLD_VALUE), QVariant(QStringLiteral("007")));
    QCOMPARE(step->param(StepParam::NEW_VALUE), QVariant(QStringLiteral("0070")));
    QCOMPARE(sheet.page->wsm->ws->df.get()->cell_text(0, 0), QStringLiteral("0070"));
    // The step ends the click. A position kept from before could point at another cell once rows
    // or columns change.
    QCOMPARE(sheet.page->table_cell_click_column_index, -1);
}

void TstStepCommands::one_hot_counts_values_in_a_job()
{
    Sheet sheet;
    ModalScript script;
    // Queued now although the box opens only after the count, when the command has long returned.
    script.answer(ModalSeam::Answer::ok(QStringLiteral("town")));
    sheet.select(QStringLiteral("city"));
    sheet.page->on_one_hot();
    // The distinct values are counted off the GUI thread; the page waits meanwhile.
    QVERIFY(!sheet.page->ready());
    // Waits for the step itself and not for a ready page: the count, the box and the encoding
    // follow one another, and the recipe is what shows that all of them are through.
    QTRY_COMPARE_WITH_TIMEOUT(step_types(sheet.recipe()), (QStringList{"LOAD", "ONE_HOT"}), 15000);
    sheet.wait_ready();
    // Three columns, less city, plus one for each of Oslo, Lima and Pune: five.
    QCOMPARE(sheet.columns().size(), 3 - 1 + 3);
}

void TstStepCommands::filter_and_quick_filter_steps()
{
    Sheet sheet;
    ScriptedSheetDialogs::Scope dialogs;
    sheet.select(QStringLiteral("city"));
    // Row 1 of grid column 2 is Lima. The dialog must receive this cell's value together with the
    // selected column, so the user can start from it.
    sheet.page->table_cell_click_row_index = 1;
    sheet.page->table_cell_click_column_index = 2;
    dialogs->filter_answers.push_back(FilterDialogOutcome{QStringLiteral("col[city] == 'Oslo'")});
    sheet.page->on_filter();
    QCOMPARE(dialogs->filter_inputs.first().selected_column, QStringLiteral("city"));
    QCOMPARE(dialogs->filter_inputs.first().cell_value, std::optional<QVariant>(QStringLiteral("Lima")));
    // Column 1 is amount, still int64 in spite of its gap. value() returns an empty text for a
    // list that is too short, so the check fails instead of crashing.
    QCOMPARE(dialogs->filter_inputs.first().col_type_list.value(1), QStringLiteral("int64"));
    sheet.wait_ready();
    // The rows 007 and 009 are left, which the next step builds on.
    QCOMPARE(sheet.rows(), 2);

    // The cell quick filter on a missing amount keeps the missing rows only.
    sheet.page->table_cell_click_row_index = 1;
    // In the filtered sheet row 1 is 009, whose amount is missing. Before the filter the same
    // position was 008 with 20.
    sheet.page->table_cell_click_column_index = 1;
    sheet.page->_on_filter_to_show();
    sheet.wait_ready();
    // A missing value is compared with BLANK; an equality with an empty text or a number would not
    // find it.
    QCOMPARE(sheet.recipe().last()->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[amount] == BLANK"));
    QCOMPARE(sheet.rows(), 1);
    QCOMPARE(sheet.page->table_cell_click_row_index, -1);
}

// The grid as it shows the page's frame: each row its cells' display texts joined by "|".
static QStringList grid_rows(const WSTab &page)
{
    QStringList rows;
    // Without a model the loop doesn't start and the result is an empty list, so a caller's
    // comparison fails instead of crashing.
    const QAbstractItemModel *model = page.gridmodel.get();
    for (int r = 0; model && r < model->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < model->columnCount(); ++c)
            cells << model->data(model->index(r, c)).toString();
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

void TstStepCommands::udf_and_text_test_reach_the_grid_and_the_recipe_data()
{
    QTest::addColumn<int>("repeats");
    QTest::addColumn<bool>("coded");
    // With 700 repeats the six rows become 4200, long enough and with few enough distinct cities
    // for the sort to code the column.
    QTest::newRow("a few rows") << 1 << false;
    // A sort, undone, leaves the codes of a long text column of few distinct values to the filter.
    QTest::newRow("repeated values, coded by a sort") << 700 << true;
}

// A user function of two arguments and a text test, given as the user gives them on the page,
// show in the grid, stay in the recipe and come back the same when undone and redone.
void TstStepCommands::udf_and_text_test_reach_the_grid_and_the_recipe()
{
    QFETCH(int, repeats);
    QFETCH(bool, coded);
    // The cities are picked for the text test below: two begin with "Lo", one differs in case, one
    // has it further in, one is missing and Oslo has it not at all.
    QByteArray csv = "id,city,n\n";
    for (int i = 0; i < repeats; ++i)
        csv += "1,Lonely Lo,3\n2,Oslo,5\n3,lOndon,7\n4,Lo,11\n5,,13\n6,XLo,17\n";
    Sheet sheet(csv);
    ScriptedSheetDialogs::Scope dialogs;
    // The arguments in their order, each with its kind: a swapped or lost one shows.
    const QString udf = QStringLiteral("def udf_pair(a, b):\n    return '%s/%s:%s' % (a, b, type(b).__name__)\n");
    dialogs->formula_answers.push_back(
        FormulaDialogOutcome{QStringLiteral("pair"), QStringLiteral("UDF_PAIR(col[city], col[n] * 2)"), {udf}});
    sheet.page->on_formula();
    sheet.wait_ready();
    // For id 1, n is 3, so the second argument is 6 and arrives as an int. The missing city of id
    // 5 reaches the function as None and doesn't fail the formula.
    const QStringList one = {"1|Lonely Lo|3|Lonely Lo/6:int", "2|Oslo|5|Oslo/10:int", "3|lOndon|7|lOndon/14:int",
                             "4|Lo|11|Lo/22:int",             "5||13|None/26:int",   "6|XLo|17|XLo/34:int"};
    QStringList all;
    for (int i = 0; i < repeats; ++i)
        all << one;
    QCOMPARE(grid_rows(*sheet.page), all);
    QStringList kept;
    // Entries 0 and 3 are the ids 1 and 4, "Lonely Lo" and "Lo", once for each repeat and in the
    // original order.
    for (int i = 0; i < repeats; ++i)
        kept << one[0] << one[3];
    if (coded) {
        sheet.select(QStringLiteral("city"));
        sheet.page->on_sort_column(true, true);
        sheet.wait_ready();
        // The undo brings back the order of the file, so the expected rows are the same with and
        // without the sort.
        sheet.page->on_undo();
        sheet.wait_ready();
        QCOMPARE(grid_rows(*sheet.page), all);
    }

    // Case counts, and only the start: not "lOndon", not "XLo", not the missing city.
    dialogs->filter_answers.push_back(FilterDialogOutcome{QStringLiteral("col[city].startswith('Lo')")});
    sheet.page->on_filter();
    sheet.wait_ready();
    QCOMPARE(grid_rows(*sheet.page), kept);

    // The undone sort has left no step behind, so both data rows end with the same three steps.
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "RUN_FORMULA", "RUN_FILTER"}));
    // The function's source is stored in the formula step, so a replay can define it again without
    // the dialog.
    QCOMPARE(sheet.recipe()[1]->param_text_list(StepParam::UDF_DEF_CODE_LIST), QStringList{udf});
    QCOMPARE(sheet.recipe()[2]->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[city].startswith('Lo')"));
    // The first undo takes back the filter, the second the formula, after which its column "pair"
    // is gone.
    for (int i = 0; i < 2; ++i) {
        sheet.page->on_undo();
        sheet.wait_ready();
    }
    QCOMPARE(sheet.columns(), (QStringList{"id", "city", "n"}));
    // Formula and filter are run again in that order, from the recipe alone: no further dialog
    // answers are queued.
    for (int i = 0; i < 2; ++i) {
        sheet.page->on_redo();
        sheet.wait_ready();
    }
    QCOMPARE(grid_rows(*sheet.page), kept);
}

void TstStepCommands::apply_custom_code_passes_the_gate()
{
    Sheet sheet;
    // Puts the page in the state it has while a job runs, without needing a job.
    sheet.page->set_ready(false);
    QVERIFY(!sheet.page->apply_custom_code(QStringLiteral("select * from t"), true, QStringLiteral("t")));
    QCOMPARE(sheet.recipe().size(), 1);
    // The return value alone would not show a job started in spite of the refusal, so the runner's
    // thread is checked as well.
    QVERIFY(!sheet.page->step_runner().step_thread);
    sheet.page->set_ready(true);
}

void TstStepCommands::edited_load_step_of_a_later_row_is_the_new_source()
{
    Sheet sheet;
    QList<std::pair<QString, StepList>> replacements;
    // Declared after `replacements` and so destroyed before it: the connection tied to this object
    // ends while the list is still there.
    QObject context;
    appstatus_glbl().signal_registry->connect_on_replace_sheetpage(
        [&replacements](int, const std::shared_ptr<CloudNode> &, const std::shared_ptr<ConnConf> &conn_conf,
                        const std::shared_ptr<EngConf> &, const std::shared_ptr<SamplingSettings> &,
                        const QList<std::shared_ptr<Step>> &initial_steps, bool) {
            // For any other kind of connection the path is recorded as empty, so the comparison
            // below fails and the lambda doesn't follow a null pointer.
            const auto file = std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf);
            replacements.append({file ? file->file_path : QString(), initial_steps});
        },
        &context);
    // The files need not exist, because the request to replace the page is only recorded here and
    // nothing loads them.
    const auto load = [](const QString &path) {
        return make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                                     std::make_shared<LocalFileConnConf>(path))}});
    };
    const StepPtr filter = sheetrules::make_filter_step(QStringLiteral("col[amount] > 15"));
    const StepPtr edited = load(QStringLiteral("/data/new.csv"));
    RecipeDialogOutcome outcome;
    // The edited load stands third, behind the old load and the filter. Taking the first load of
    // the list as the source would open old.csv.
    outcome.updated_step_list = {load(QStringLiteral("/data/old.csv")), filter, edited};
    outcome.load_step_changed = true;
    outcome.changed_load_step = edited;
    sheet.page->_on_recipedialog_ok(outcome);
    QCOMPARE(replacements.size(), 1);
    QCOMPARE(replacements[0].first, QStringLiteral("/data/new.csv"));
    // Three steps went in and two come out. The filter is still second, as the very same object,
    // so the two loads have become one in front of it.
    QCOMPARE(replacements[0].second.size(), 2);
    QCOMPARE(replacements[0].second[1], filter);
}

// The summaries come out in the order the user chose them in the dialog, neither the data's
// column order nor the names' order, also when one column is summarized twice.
void TstStepCommands::group_by_keeps_the_order_of_the_summaries()
{
    Sheet sheet("city,beta,alpha,gamma\nOslo,1,10,100\nLima,2,20,200\nOslo,3,30,300\n");
    _modal.reset();
    ModalScript modal;
    // Runs when the command opens its dialog, and fills in the real widgets. Another kind of
    // dialog is cancelled, which the column checks then report.
    modal.answer([](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<GroupByDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        dialog->ui->groupBy1ComboBox->setCurrentText(QStringLiteral("city"));
        const QStringList columns = {"gamma", "alpha", "gamma"};
        const QStringList methods = {"Sum", "Max", "Min"};
        // The first summary's boxes belong to the form, the further ones are in the two arrays,
        // whose index 0 is therefore the second summary. value() gives null if that row isn't
        // there yet, and the dialog is then cancelled.
        for (qsizetype i = 0; i < columns.size(); ++i) {
            QComboBox *column = i == 0 ? dialog->ui->summary1ComboBox : dialog->arr_summary_combo.value(i - 1);
            QComboBox *method = i == 0 ? dialog->ui->summaryMethod1ComboBox : dialog->arr_summary_method_combo.value(i - 1);
            if (!column || !method)
                return ModalSeam::Answer::cancelled();
            column->setCurrentText(columns[i]);
            method->setCurrentText(methods[i]);
        }
        return ModalSeam::Answer::result(QDialog::Accepted);
    });
    sheet.page->on_group_by();
    sheet.wait_ready();
    QCOMPARE(modal.count(), 1);
    // gamma was chosen first and third. Its two summaries stand side by side at the place of the
    // first choice, and alpha, chosen second, follows them.
    QCOMPARE(sheet.columns(), (QStringList{"city", "gamma_sum", "gamma_min", "alpha_max"}));
    // The groups come out sorted, Lima before Oslo, although the file begins with Oslo. The lists
    // below follow this order: Oslo's gamma is 100 + 300 = 400, its minimum 100, and its largest
    // alpha 30.
    QCOMPARE(sheet.cells(QStringLiteral("city")), (QStringList{"Lima", "Oslo"}));
    QCOMPARE(sheet.cells(QStringLiteral("gamma_sum")), (QStringList{"200", "400"}));
    QCOMPARE(sheet.cells(QStringLiteral("gamma_min")), (QStringList{"200", "100"}));
    QCOMPARE(sheet.cells(QStringLiteral("alpha_max")), (QStringList{"20", "30"}));
}

// A split of a column far left puts its parts at the right end of the data: the grid scrolls
// there. Its parts' names differ only at the end; narrow, their headers still differ, and the
// header's tip gives the whole name.
void TstStepCommands::split_results_come_into_view_and_stay_apart()
{
    // The column split is the last one, so its pieces land beyond the view.
    QByteArray csv;
    for (int c = 1; c <= 24; ++c)
        csv += "column" + QByteArray::number(c) + ",";
    csv += "Release Date\n";
    // Each date has two spaces, as in "Jan 1th x0", so splitting at a space gives three parts in
    // each row.
    for (int r = 0; r < 5; ++r) {
        for (int c = 1; c <= 24; ++c)
            csv += QByteArray::number(r * c) + ",";
        csv += "Jan " + QByteArray::number(r + 1) + "th x" + QByteArray::number(r) + "\n";
    }
    Sheet sheet(csv);
    QTableView *view = sheet.page->table_view();
    // The page must be the visible tab: until the view has been laid out, its viewport width and
    // column positions mean nothing.
    test_win().tab_holder->setCurrentWidget(sheet.page->tab_widget);
    QTRY_VERIFY(view->isVisible() && view->viewport()->width() > 100);
    // Starting at the left end makes sure that the scrolling seen later came from the split.
    QCOMPARE(view->horizontalScrollBar()->value(), 0);
    sheet.select_all_of({QStringLiteral("Release Date")});
    _modal->answer(ModalSeam::Answer::ok(QStringLiteral(" ")));
    sheet.page->on_split_column();
    sheet.wait_ready();
    const QStringList parts = {"Release Date_1", "Release Date_2", "Release Date_3"};
    // 24 numbered columns and the date itself, which is kept, take the positions 0 to 24, so the
    // parts begin at 25.
    QCOMPARE(sheet.columns().mid(25), parts);
    int first = -1;
    // The grid has its own column order, so the position to look for comes from the view record.
    // If the part is missing, -1 fails the check below.
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        if (record.col_name == parts[0])
            first = record.view_index;
    }
    QCOMPARE(first, 25);
    // The first part must be visible in full, from its left edge to its right. Polled, because the
    // view may scroll only after the page is ready.
    QTRY_VERIFY2(view->columnViewportPosition(first) >= 0 &&
                     view->columnViewportPosition(first) + view->columnWidth(first) <= view->viewport()->width(),
                 qPrintable(QString::number(view->columnViewportPosition(first))));

    // As drawn: the three narrow headers look different.
    QHeaderView *header = view->horizontalHeader();
    // At 70 pixels the full names no longer fit, and cut off at the end they would all look alike.
    for (int i = 0; i < 3; ++i)
        header->resizeSection(first + i, 70);
    view->scrollTo(view->model()->index(0, first + 2));
    QTRY_VERIFY(view->columnViewportPosition(first) >= 0 &&
                view->columnViewportPosition(first + 2) + 70 <= view->viewport()->width());
    // The headers' pixels are compared, since the model's texts differ anyway and would not show
    // what the user can tell apart.
    QList<QImage> drawn;
    for (int i = 0; i < 3; ++i)
        drawn << header->viewport()
                     ->grab(QRect(header->sectionViewportPosition(first + i), 0, 70, header->height()))
                     .toImage();
    QVERIFY(drawn[0] != drawn[1] && drawn[1] != drawn[2] && drawn[0] != drawn[2]);
    view->scrollTo(view->model()->index(0, first + 1));
    // The centre of the second part's header, 35 being half its width of 70.
    const QPoint middle(header->sectionViewportPosition(first + 1) + 35, header->height() / 2);
    QHelpEvent tip(QEvent::ToolTip, middle, header->viewport()->mapToGlobal(middle));
    // The tip event is sent directly, so the test doesn't depend on the mouse position or the
    // delay before a tip.
    QCoreApplication::sendEvent(header->viewport(), &tip);
    QTRY_COMPARE(QToolTip::text(), parts[1]);
    // Closed here so the tip isn't left showing for the next test.
    QToolTip::hideText();
}

void TstStepCommands::split_results_follow_their_column_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<bool>("move_right_first");
    QTest::addColumn<QStringList>("data");
    QTest::addColumn<QStringList>("grid");
    // "a|b" gives two pieces and "c" only one, so the second piece of the second row has to be
    // missing.
    const QByteArray rows = "a|b,10,Oslo\nc,20,Lima\n";
    QTest::newRow("first column") << "tag,amount,city\n" + rows << false
                                  << QStringList{"tag", "tag_1", "tag_2", "amount", "city"}
                                  << QStringList{"tag", "tag_1", "tag_2", "amount", "city"};
    QTest::newRow("last column") << QByteArray("amount,city,tag\n10,Oslo,a|b\n20,Lima,c\n") << false
                                 << QStringList{"amount", "city", "tag", "tag_1", "tag_2"}
                                 << QStringList{"amount", "city", "tag", "tag_1", "tag_2"};
    // Moved in the grid only: the pieces follow the column where the grid shows it.
    QTest::newRow("moved in the grid") << "tag,amount,city\n" + rows << true
                                       << QStringList{"tag", "tag_1", "tag_2", "amount", "city"}
                                       << QStringList{"amount", "tag", "tag_1", "tag_2", "city"};
}

// The pieces of a split come right after the column split, in the data and in the grid, and an
// undo and redo (a replay of the recipe) puts them there again.
void TstStepCommands::split_results_follow_their_column()
{
    QFETCH(QByteArray, csv);
    QFETCH(bool, move_right_first);
    QFETCH(QStringList, data);
    QFETCH(QStringList, grid);
    Sheet sheet(csv);
    sheet.select_all_of({QStringLiteral("tag")});
    // The move is a change of the grid alone: tag goes behind amount there, while the data keeps
    // its order. The column is selected again afterwards, so the split doesn't depend on what the
    // move leaves selected.
    if (move_right_first) {
        sheet.page->on_move_column_right();
        sheet.wait_ready();
        sheet.select_all_of({QStringLiteral("tag")});
    }
    _modal->answer(ModalSeam::Answer::ok(QStringLiteral("|")));
    sheet.page->on_split_column();
    sheet.wait_ready();
    // Data order and grid order are checked apart, because in the moved case they differ: the data
    // begins with tag, the grid with amount.
    QCOMPARE(sheet.columns(), data);
    QCOMPARE(sheet.view_columns(), grid);
    QCOMPARE(sheet.cells(QStringLiteral("tag_2")), (QStringList{"b", "<missing>"}));
    sheet.page->on_undo();
    sheet.wait_ready();
    // The pieces must really be gone first; otherwise the checks after the redo would pass on what
    // the first split left.
    QVERIFY(!sheet.columns().contains(QStringLiteral("tag_1")));
    sheet.page->on_redo();
    sheet.wait_ready();
    QCOMPARE(sheet.columns(), data);
    QCOMPARE(sheet.view_columns(), grid);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The tests need the window that test_win() returns, so they run inside this call. The test
    // object is created in the callback, and the result of qExec, the number of failures, becomes
    // the exit code.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstStepCommands test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_stepcommands.moc"
