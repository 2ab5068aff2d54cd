// The worksheet page's step runner on a real page over a small CSV file: a local run and its
// autosave, undo and redo (also of replaced sorts and of recipe edits), the commands offered, and
// a failed run, which leaves data, recipe and undo records as they were.
#include "csv_sheet.h"
#include "recipe_steps.h"

#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/modalseam.h"
#include "dialogs/recipedialog.h"
#include "dialogs/standalone_forms.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

namespace {

// A page over "code,amount,city" with four rows.
struct Sheet : CsvSheet
{
    Sheet()
        : CsvSheet("code,amount,city\n007,10,Oslo\n008,20,Lima\n009,,Oslo\n010,40,Pune\n")
    {
    }
    // The commands as the user gives them, each waited for.
    void delete_column(const QString &column)
    {
        select(column);
        page->on_delete_column();
        wait_ready();
    }
    void quick_sort(const QString &column, bool ascending)
    {
        select(column);
        page->on_sort_column(true, ascending);
        wait_ready();
    }
    void undo()
    {
        page->on_undo();
        wait_ready();
    }
    void redo()
    {
        page->on_redo();
        wait_ready();
    }
};

} // namespace

class TstStepRunner : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively();
        // No box of a test ever waits for a user.
        _modal = std::make_unique<ModalScript>();
    }
    void cleanup() { _modal.reset(); }

    void step_runs_locally_and_autosaves();
    void steps_only_on_cloud_are_refused_without_worker();
    void failed_step_leaves_the_sheet_unmarked();
    void undo_and_redo();
    void undo_and_redo_are_offered_only_with_something_to_do();
    void failed_step_keeps_undo_and_redo();
    void undo_puts_columns_back_in_place();
    void undo_brings_back_replaced_sort();
    void failed_redo_of_a_sort_brings_back_the_sorts_it_replaced();
    void recipe_edit_is_one_undoable_change_data();
    void recipe_edit_is_one_undoable_change();
    void failed_recipe_edit_changes_nothing_data();
    void failed_recipe_edit_changes_nothing();

private:
    std::unique_ptr<ModalScript> _modal;
};

void TstStepRunner::step_runs_locally_and_autosaves()
{
    Sheet sheet;
    sheet.select(QStringLiteral("city"));
    sheet.page->on_delete_column();
    QVERIFY(!sheet.page->ready());
    // Every command is refused while the step runs.
    ModalScript script;
    sheet.undo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount"}));
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS"}));
    QVERIFY(QFileInfo::exists(sheet.page->_get_autosave_path()));
    QVERIFY(sheet.page->has_changes());
}

void TstStepRunner::undo_and_redo()
{
    Sheet sheet;
    ModalScript script;
    sheet.delete_column(QStringLiteral("city"));
    sheet.delete_column(QStringLiteral("amount"));
    QCOMPARE(sheet.columns(), QStringList{"code"});

    sheet.undo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount"}));
    sheet.undo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 2);

    // Only the load step is left.
    sheet.page->on_undo();
    QCOMPARE(script.last().text, QStringLiteral("Cannot undo first data loading step."));

    sheet.redo();
    sheet.redo();
    QCOMPARE(sheet.columns(), QStringList{"code"});
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS", "DELETE_COLUMNS"}));
    sheet.page->on_redo();
    QCOMPARE(script.last().text, QStringLiteral("No Steps found to redo."));

    // A new command empties the redo stack.
    sheet.undo();
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);
    sheet.quick_sort(QStringLiteral("code"), false);
    QVERIFY(sheet.page->step_runner().undo_step_list.isEmpty());
}

void TstStepRunner::undo_and_redo_are_offered_only_with_something_to_do()
{
    Sheet sheet;
    ModalScript script;
    QAction *undo = sheet.page->_find_action(QStringLiteral("undo"))->popup_action;
    QAction *redo = sheet.page->_find_action(QStringLiteral("redo"))->popup_action;
    const auto offered = [&] { return QList<bool>{undo->isEnabled(), redo->isEnabled()}; };
    // Only the load step: nothing to undo or redo, and the shortcut asks nothing.
    QCOMPARE(offered(), (QList<bool>{false, false}));
    undo->trigger();
    redo->trigger();
    QCOMPARE(script.count(), 0);

    sheet.delete_column(QStringLiteral("city"));
    QCOMPARE(offered(), (QList<bool>{true, false}));
    undo->trigger();
    sheet.wait_ready();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));
    QCOMPARE(offered(), (QList<bool>{false, true}));
    redo->trigger();
    sheet.wait_ready();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount"}));
    QCOMPARE(offered(), (QList<bool>{true, false}));
    QCOMPARE(script.count(), 0);
}

void TstStepRunner::failed_step_leaves_the_sheet_unmarked()
{
    Sheet sheet;
    ModalScript script;
    ScriptedSheetDialogs::Scope dialogs;
    sheet.select(QStringLiteral("city"));
    dialogs->filter_answers.push_back(FilterDialogOutcome{QStringLiteral("col[nosuch] == 'Oslo'")});
    sheet.page->on_filter();
    sheet.wait_ready();
    // The failure is told, and the worksheet is as it was: no autosave, no " *".
    QVERIFY(script.count() >= 1);
    QCOMPARE(step_types(sheet.recipe()), QStringList{"LOAD"});
    QCOMPARE(sheet.rows(), 4);
    QVERIFY(!QFileInfo::exists(sheet.page->_get_autosave_path()));
    QVERIFY(!sheet.page->has_changes());
    const int index = test_win().tab_holder->indexOf(sheet.page->tab_widget);
    QVERIFY(!test_win().tab_holder->tabText(index).endsWith(QStringLiteral(" *")));
}

void TstStepRunner::undo_brings_back_replaced_sort()
{
    Sheet sheet;
    sheet.quick_sort(QStringLiteral("amount"), false);
    sheet.quick_sort(QStringLiteral("city"), true);
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "SORT"}));
    QCOMPARE(sheet.recipe().last()->param_text_list(StepParam::COLUMN_LIST), QStringList{"city"});

    sheet.undo();
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "SORT"}));
    QCOMPARE(sheet.recipe().last()->param_text_list(StepParam::COLUMN_LIST), QStringList{"amount"});
    // The rows come back in the earlier sort's order: amount descending, the missing value
    // wherever that sort puts it.
    QStringList amounts = sheet.cells(QStringLiteral("amount"));
    QCOMPARE(amounts.removeAll(QStringLiteral("<missing>")), 1);
    QCOMPARE(amounts, (QStringList{"40", "20", "10"}));

    sheet.redo();
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "SORT"}));
    QCOMPARE(sheet.recipe().last()->param_text_list(StepParam::COLUMN_LIST), QStringList{"city"});
    QCOMPARE(sheet.cells(QStringLiteral("city")), (QStringList{"Lima", "Oslo", "Oslo", "Pune"}));
}

// A redone sort takes the earlier sorts out of the recipe again; when it fails, they come back
// with the rows they gave, and the sort can still be redone.
void TstStepRunner::failed_redo_of_a_sort_brings_back_the_sorts_it_replaced()
{
    Sheet sheet;
    ModalScript script;
    sheet.quick_sort(QStringLiteral("amount"), false);
    sheet.quick_sort(QStringLiteral("city"), true);
    sheet.undo();
    // A run that keeps the redo stack takes the redone sort's column away.
    sheet.page->_run_step(sheetrules::make_rename_step({QStringLiteral("city")}, {QStringLiteral("town")}), true);
    sheet.wait_ready();
    const QStringList recipe_types{"LOAD", "SORT", "RENAME_COLUMN"};
    QCOMPARE(step_types(sheet.recipe()), recipe_types);
    const StepList recipe = sheet.recipe();
    const QStringList codes = sheet.cells(QStringLiteral("code"));
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);

    const int boxes = script.count();
    sheet.redo();
    QTRY_VERIFY(script.count() > boxes);
    QVERIFY2(script.last().text.contains(QLatin1String("city")), qPrintable(script.last().text));
    QCOMPARE(sheet.recipe(), recipe);
    QCOMPARE(sheet.cells(QStringLiteral("code")), codes);
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);
    QVERIFY(sheet.page->_find_action(QStringLiteral("redo"))->popup_action->isEnabled());
}

void TstStepRunner::recipe_edit_is_one_undoable_change_data()
{
    // Which of the two deletions the edit keeps, by position after the load step.
    QTest::addColumn<QList<int>>("kept");
    QTest::addColumn<QStringList>("edited_columns");
    QTest::newRow("first deletion removed") << QList<int>{1} << QStringList{"code", "city"};
    QTest::newRow("last deletion removed") << QList<int>{0} << QStringList{"code", "amount"};
    QTest::newRow("every step removed") << QList<int>{} << QStringList{"code", "amount", "city"};
}

void TstStepRunner::recipe_edit_is_one_undoable_change()
{
    QFETCH(QList<int>, kept);
    QFETCH(QStringList, edited_columns);
    Sheet sheet;
    ModalScript script;
    for (const QString &column : {QStringLiteral("city"), QStringLiteral("amount")}) {
        sheet.delete_column(column);
    }
    QCOMPARE(sheet.columns(), QStringList{"code"});
    const StepList recipe = sheet.recipe();

    // The dialog hands back a copy without the struck-out steps.
    StepList edited = deep_copy_steps(StepList{recipe.first()});
    for (int index : kept)
        edited << deep_copy_steps(StepList{recipe[index + 1]});
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->recipe_answers.push_back(RecipeDialogOutcome{edited, true, false, {}, {}});
    sheet.page->on_steps();
    sheet.wait_ready();
    QCOMPARE(sheet.columns(), edited_columns);
    QCOMPARE(sheet.recipe().size(), kept.size() + 1);

    // Undo (the page's command, as Ctrl+Z gives it) brings back every removed step at once; redo
    // applies the edit again.
    sheet.page->_find_action(QStringLiteral("undo"))->popup_action->trigger();
    sheet.wait_ready();
    QCOMPARE(sheet.columns(), QStringList{"code"});
    QCOMPARE(step_types(sheet.recipe()), (QStringList{"LOAD", "DELETE_COLUMNS", "DELETE_COLUMNS"}));
    sheet.redo();
    QCOMPARE(sheet.columns(), edited_columns);
    sheet.undo();
    QCOMPARE(sheet.columns(), QStringList{"code"});

    // Older steps undo one by one as before.
    sheet.undo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount"}));
}

void TstStepRunner::failed_recipe_edit_changes_nothing_data()
{
    // The rows the user strikes out in the recipe dialog (the load step is row 0) and the
    // failure the replay meets.
    QTest::addColumn<QList<int>>("removed");
    QTest::addColumn<QString>("failure");
    QTest::newRow("rename under a later filter") << QList<int>{1} << "Step 2 (Filter: col[area] > 15): ";
    QTest::newRow("rename and the sort after it") << QList<int>{1, 3} << "Step 2 (Filter: col[area] > 15): ";
    QTest::newRow("sort kept, rename gone") << QList<int>{1, 2} << "Step 2 (Sort";
}

// A recipe edit in the real dialog whose replay fails leaves the worksheet and recipe as they
// were, names the failing step, and undo still takes back the steps one by one.
void TstStepRunner::failed_recipe_edit_changes_nothing()
{
    QFETCH(QList<int>, removed);
    QFETCH(QString, failure);
    Sheet sheet;
    sheet.page->_run_step(sheetrules::make_rename_step({QStringLiteral("amount")}, {QStringLiteral("area")}));
    sheet.wait_ready();
    sheet.page->_run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[area] > 15")}}));
    sheet.wait_ready();
    sheet.page->_run_step(sheetrules::make_sort_step({QStringLiteral("area")}, {false}));
    sheet.wait_ready();
    const QStringList recipe_types{"LOAD", "RENAME_COLUMN", "RUN_FILTER", "SORT"};
    QCOMPARE(step_types(sheet.recipe()), recipe_types);
    const StepList recipe = sheet.recipe();
    QCOMPARE(sheet.cells(QStringLiteral("area")), (QStringList{"40", "20"}));

    ModalScript script;
    script.answer([removed](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<StepsDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        for (int row : removed) {
            dialog->ui->stepsListWidget->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
            dialog->ui->removeStep->click();
        }
        dialog->accept();
        return ModalSeam::Answer::result(QDialog::Accepted);
    });
    sheet.page->on_steps();
    sheet.wait_ready();
    QTRY_VERIFY(script.count() >= 2);
    QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
    QVERIFY2(script.last().text.contains(failure), qPrintable(script.last().text));
    QVERIFY2(script.last().text.contains(QLatin1String("Column not found: area")), qPrintable(script.last().text));
    QCOMPARE(sheet.recipe(), recipe);
    QCOMPARE(sheet.cells(QStringLiteral("area")), (QStringList{"40", "20"}));

    // Nothing of the edit is left to undo: undo takes back the sort, then the filter.
    sheet.undo();
    QCOMPARE(step_types(sheet.recipe()), recipe_types.mid(0, 3));
    sheet.undo();
    QCOMPARE(step_types(sheet.recipe()), recipe_types.mid(0, 2));
    QCOMPARE(sheet.rows(), 4);
    sheet.redo();
    QCOMPARE(step_types(sheet.recipe()), recipe_types.mid(0, 3));
}

// A step that fails changes nothing, so the redo stack stays.
void TstStepRunner::failed_step_keeps_undo_and_redo()
{
    Sheet sheet;
    sheet.delete_column(QStringLiteral("city"));
    sheet.undo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));

    ModalScript script;
    sheet.page->_run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[nope] > 1")}}));
    sheet.wait_ready();
    QTRY_VERIFY(script.count() >= 1);
    QVERIFY2(script.last().text.contains(QLatin1String("Step 2 (Filter: col[nope] > 1): ")), qPrintable(script.last().text));
    QCOMPARE(step_types(sheet.recipe()), QStringList{"LOAD"});

    sheet.redo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount"}));
    sheet.undo();
    QCOMPARE(sheet.columns(), (QStringList{"code", "amount", "city"}));
}

void TstStepRunner::undo_puts_columns_back_in_place()
{
    Sheet sheet;
    ModalScript script;
    sheet.delete_column(QStringLiteral("amount"));
    QCOMPARE(sheet.view_columns(), (QStringList{"code", "city"}));
    sheet.undo();
    QCOMPARE(sheet.view_columns(), (QStringList{"code", "amount", "city"}));

    // A group-by rebuilds the grid's columns; undoing it shows the data's columns in their order.
    ScriptedSheetDialogs::Scope dialogs;
    dialogs->group_by_answers.push_back(
        GroupByDialogOutcome{{"city"}, {{"amount", QStringList{"sum"}}}});
    sheet.page->on_group_by();
    sheet.wait_ready();
    QCOMPARE(sheet.view_columns().first(), QStringLiteral("city"));
    sheet.undo();
    QCOMPARE(sheet.view_columns(), (QStringList{"code", "amount", "city"}));

    // A column the user moved stays where the user put it.
    for (ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list)
        record.view_index = record.col_name == QLatin1String("city") ? 0 : record.view_index + 1;
    sheet.delete_column(QStringLiteral("amount"));
    sheet.undo();
    QCOMPARE(sheet.view_columns(), (QStringList{"city", "code", "amount"}));
}

void TstStepRunner::steps_only_on_cloud_are_refused_without_worker()
{
    Sheet sheet;
    sheet.page->step_runner().undo_step_list << make_step(StepType::RUN_FILTER);
    sheet.page->sampling_settings()->run_steps_only_on_cloud = true;
    sheet.select(QStringLiteral("city"));
    sheet.page->on_delete_column();
    QVERIFY(sheet.page->ready());
    QCOMPARE(sheet.columns().size(), 3);
    QCOMPARE(sheet.page->step_runner().undo_step_list.size(), 1);
    sheet.page->sampling_settings()->run_steps_only_on_cloud = false;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstStepRunner test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_steprunner.moc"
