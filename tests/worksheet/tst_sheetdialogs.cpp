// The worksheet commands' minimal dialogs, reached through the page's dialog seam and driven
// through the modal seam as a user would fill them in.
#include "worksheet/sheetpage_dialogs.h"

#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include "dialogs/filterdialog.h"
#include "dialogs/groupbydialog.h"
#include "dialogs/joindialog.h"
#include "dialogs/sortdialog.h"
#include "dialogs/flexeditdialog.h"
#include "dialogs/recipedialog.h"
#include "dialogs/standalone_forms.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QPushButton>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// A dialog answer: fill the dialog in, then press OK as the user would.
template <typename Dialog>
ModalSeam::Handler fill_and_ok(std::function<void(Dialog *)> fill)
{
    // fill is captured by value, because the handler runs later, after this function has returned.
    return [fill](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<Dialog *>(request.dialog);
        // A request for a different dialog, or for none, makes the cast give null. It is then
        // answered as cancelled, and fill is not run.
        if (!dialog)
            return ModalSeam::Answer::result(QDialog::Rejected);
        fill(dialog);
        // accept() runs whatever checks the dialog has put there. If they refuse, the dialog is
        // not closed as accepted, which is why the answer below is read from the dialog and not
        // assumed.
        dialog->accept();
        return ModalSeam::Answer::result(dialog->result());
    };
}

// The formula editor closes only through its OK button, which runs the checks.
ModalSeam::Handler fill_and_press_ok(std::function<void(FormulaDialog *)> fill)
{
    return [fill](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<FormulaDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::result(QDialog::Rejected);
        fill(dialog);
        // The click runs the checks before it returns. A message box they raise is a second
        // request made while this one is still being handled, so its answer has to be queued
        // already.
        dialog->ui->okPushButton->click();
        return ModalSeam::Answer::result(dialog->result());
    };
}

// Builds a frame with a single row of integers. The dialogs under test need the column names; the
// values only keep the frame from being empty.
DataFrame::Ptr frame(const QStringList &names)
{
    DataFrameBuilder builder;
    for (const QString &name : names)
        builder.add_column(name, DType::Int64);
    // Each column gets its own position as its value, so id and amount hold 0 and 1. This runs
    // after the columns were added, because the values are addressed by column number.
    for (int col = 0; col < names.size(); ++col)
        builder.append_int(col, col);
    return builder.build();
}

} // namespace

// Some tests call DefaultWSTabDialogs and let a queued handler act as the user, then check the
// returned outcome, which is empty after a cancel. Others build a dialog or a form directly and
// look at its widgets and result.
class TstSheetDialogs : public QObject
{
    Q_OBJECT

private slots:
    void seam_installs_and_restores();
    void filter_ok_adds_the_condition_data();
    void filter_ok_adds_the_condition();
    void filter_keeps_typed_text();
    void filter_stays_open_on_unreadable_text_data();
    void filter_stays_open_on_unreadable_text();
    void sort_rows_in_order();
    void join_lists_the_other_worksheets();
    void formula_checks_before_closing();
    void group_by_output();
    void forms_build_their_widget_trees_data();
    void forms_build_their_widget_trees();
    void forms_keep_their_fixed_texts();
    void recipe_strikes_out_and_edits_a_copy();
};

void TstSheetDialogs::seam_installs_and_restores()
{
    // The address is kept to show later that the very same object is back in place, not merely one
    // of the same type.
    WSTabDialogs *before = &WSTabDialogs::instance();
    {
        ScriptedSheetDialogs::Scope scope;
        QCOMPARE(&WSTabDialogs::instance(), static_cast<WSTabDialogs *>(scope.script.get()));
        // Just one answer is queued for two calls. The first call receives it; the second finds
        // nothing left and gets an empty outcome, as a cancelled dialog would.
        scope->sort_answers.push_back(SortDialogOutcome{{"a"}, {false}});
        const auto first = WSTabDialogs::instance().sort(nullptr, {{"a", "b"}, {"b"}});
        QVERIFY(first);
        QCOMPARE(first->arr_asc, QList<bool>{false});
        QVERIFY(!WSTabDialogs::instance().sort(nullptr, {}));
        // Inputs are recorded for both calls, including the one that had no answer.
        QCOMPARE(scope->sort_inputs.size(), 2);
        QCOMPARE(scope->sort_inputs.first().arr_selected_col_name, QStringList{"b"});
    }
    // Leaving the block ended the scope, which must have put the earlier dialogs back.
    QCOMPARE(&WSTabDialogs::instance(), before);
    QVERIFY(dynamic_cast<DefaultWSTabDialogs *>(&WSTabDialogs::instance()));
}

void TstSheetDialogs::filter_ok_adds_the_condition_data()
{
    QTest::addColumn<QVariant>("cell_value");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("expected");
    // A cell that really holds the word BLANK is compared as quoted text, whereas the missing cell
    // in the next row gives the bare word BLANK. Without the quotes the two conditions would read
    // the same.
    QTest::newRow("text cell BLANK") << QVariant(QStringLiteral("BLANK")) << "name" << "col[name] == 'BLANK'";
    QTest::newRow("missing cell") << QVariant() << "name" << "col[name] == BLANK";
    // A number is written without quotes, so the condition compares numbers and not texts.
    QTest::newRow("number cell") << QVariant(qint64(42)) << "age" << "col[age] == 42";
}

void TstSheetDialogs::filter_ok_adds_the_condition()
{
    QFETCH(QVariant, cell_value);
    QFETCH(QString, column);
    QFETCH(QString, expected);
    ModalScript script;
    // Nothing is filled in: the condition must come from the column and cell passed to the dialog,
    // and pressing OK alone has to add it.
    script.answer(fill_and_ok<FilterDialog>([](FilterDialog *) {}));
    FilterDialogInput input;
    input.selected_column = column;
    input.cell_value = cell_value;
    input.column_list = {"name", "age"};
    // The types match the names by position: name is object and age is int64.
    input.col_type_list = {"object", "int64"};
    const auto outcome = DefaultWSTabDialogs().filter(nullptr, input);
    QVERIFY(outcome);
    QCOMPARE(outcome->filter_text, expected);
}

void TstSheetDialogs::filter_keeps_typed_text()
{
    ModalScript script;
    script.answer(fill_and_ok<FilterDialog>([](FilterDialog *dialog) {
        // The leading blank and the final line break are there on purpose, since typed text must
        // come back exactly as it was entered.
        dialog->ui->filterTextEdit->setPlainText(QStringLiteral(" col[age] > 3\n"));
    }));
    // The input is filled by position: three members stay empty, then come the column names and
    // their types. With no column chosen, OK has no condition to add to the typed text.
    const auto outcome = DefaultWSTabDialogs().filter(nullptr, {{}, {}, {}, {"age"}, {"int64"}});
    QVERIFY(outcome);
    QCOMPARE(outcome->filter_text, QStringLiteral(" col[age] > 3\n"));

    // Cancel gives nothing.
    script.answer(ModalSeam::Answer::result(QDialog::Rejected));
    QVERIFY(!DefaultWSTabDialogs().filter(nullptr, {{}, {}, {}, {"age"}, {"int64"}}));
}

void TstSheetDialogs::filter_stays_open_on_unreadable_text_data()
{
    // An empty error marks a row whose text must be accepted; otherwise it is a piece of the
    // message the user must see.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("readable") << "col[age] > 3 and col[name] == 'x'" << "";
    QTest::newRow("bad operator") << "col[age] >> 3" << "SyntaxError";
    QTest::newRow("unknown column") << "col[nope] == 1" << "nope";
}

void TstSheetDialogs::filter_stays_open_on_unreadable_text()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    ModalScript script;
    // The dialog is built directly and never executed, so accept() can be called and its effect
    // read at once. Until something closes it, its result is 0, the value of Rejected.
    FilterDialog dialog(nullptr, {}, {}, std::nullopt, {"name", "age"}, {"object", "int64"});
    dialog.ui->filterTextEdit->setPlainText(text);
    dialog.accept();
    if (error.isEmpty()) {
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(script.count(), 0);
        return;
    }
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // One message for one attempt, and the typed text checked below is still there to be
    // corrected.
    QCOMPARE(script.count(), 1);
    QVERIFY2(script.last().text.contains(error), qPrintable(script.last().text));
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), text);
}

void TstSheetDialogs::sort_rows_in_order()
{
    ModalScript script;
    script.answer(fill_and_ok<SortDialog>([](SortDialog *dialog) {
        // The rows start with the given columns in their order, c then a, and the rest show the
        // placeholder. A failing QCOMPARE only leaves this lambda; the handler still presses OK
        // and the failure stays recorded.
        QCOMPARE(dialog->column_combos()[0]->currentText(), QStringLiteral("c"));
        QCOMPARE(dialog->column_combos()[1]->currentText(), QStringLiteral("a"));
        QCOMPARE(dialog->column_combos()[2]->currentText(), QStringLiteral("Select column"));
        dialog->sort_order_combos()[1]->setCurrentText(QStringLiteral("Sort Z to A"));
        // Row 2 is left on its placeholder, so the result has to close the gap. Choosing c again
        // shows that a repeated column is kept as a key of its own.
        dialog->column_combos()[3]->setCurrentText(QStringLiteral("c"));
    }));
    const auto outcome = DefaultWSTabDialogs().sort(nullptr, {{"a", "b", "c"}, {"c", "a"}});
    QVERIFY(outcome);
    QCOMPARE(outcome->arr_selected_col_name, (QStringList{"c", "a", "c"}));
    // The flags skip the empty row along with the columns: c ascending by default, a descending as
    // set, and the second c ascending.
    QCOMPARE(outcome->arr_asc, (QList<bool>{true, false, true}));
}

void TstSheetDialogs::join_lists_the_other_worksheets()
{
    auto left = std::make_shared<WorksheetManager>();
    left->tab_name = QStringLiteral("Sales");
    left->ws->df = frame({"id", "amount"});
    auto right = std::make_shared<WorksheetManager>();
    right->tab_name = QStringLiteral("Regions");
    // This sheet gets its frame as original_df, while the left one gets df. The dialog must find
    // the columns of a sheet in either place.
    right->ws->original_df = frame({"id", "region"});

    ModalScript script;
    script.answer(fill_and_ok<JoinDialog>([](JoinDialog *dialog) {
        // The key column passed in is already chosen when the dialog opens. It is read from the
        // item's data, which is also what the outcome returns for the right sheet and column.
        QCOMPARE(dialog->ui->left_col_combo->currentData(), QVariant(QStringLiteral("id")));
        QCOMPARE(dialog->ui->right_ws_combo->count(), 2);
        dialog->ui->right_ws_combo->setCurrentIndex(1);
        dialog->ui->join_technique_combo->setCurrentIndex(2);
    }));
    const auto outcome = DefaultWSTabDialogs().join(nullptr, {QStringLiteral("Sales"), {left, right}, QStringLiteral("id")});
    QVERIFY(outcome);
    QCOMPARE(outcome->right_ws, QVariant(QStringLiteral("Regions")));
    // The right key follows the left one.
    QCOMPARE(outcome->right_col, QVariant(QStringLiteral("id")));
    QVERIFY(outcome->join_technique_text.startsWith(QLatin1String("Right")));
    // No one touched the suffix, so this is the value the dialog offers by itself.
    QCOMPARE(outcome->suffix, QStringLiteral("_right"));
}

void TstSheetDialogs::formula_checks_before_closing()
{
    // The names a and b matter below: b as the new column collides with the frame, c does not.
    const DataFrame::Ptr df = frame({"a", "b"});
    ModalScript script;
    // No formula: an error, and the dialog stays open.
    script.answer(fill_and_press_ok([](FormulaDialog *dialog) {
        dialog->ui->newColumnNameLineEdit->setText(QStringLiteral("c"));
    }));
    // Two answers are queued for one call, and their order counts: the first drives the editor,
    // the second closes the message that the editor's OK button raises.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    QVERIFY(!DefaultWSTabDialogs().formula(nullptr, df));
    QVERIFY(script.last().text.startsWith(QLatin1String("There is no formula to add.")));

    // An existing column name: the user declines to overwrite, then agrees.
    auto fill = [](FormulaDialog *dialog) {
        // Dropping the two line breaks and the outer blanks leaves col[a] + 1, the text expected
        // at the end.
        dialog->ui->formulaTextEdit->setPlainText(QStringLiteral("  col[a]\n + \n1  "));
        dialog->ui->newColumnNameLineEdit->setText(QStringLiteral("b"));
    };
    script.answer(fill_and_press_ok(fill));
    script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
    // Declining keeps the editor open with its result still Rejected, so the call returns no
    // outcome.
    QVERIFY(!DefaultWSTabDialogs().formula(nullptr, df));
    QCOMPARE(script.last().title, QStringLiteral("Overwrite column"));

    // The same input goes into a new editor, so only the answer to the question differs between
    // the two runs.
    script.answer(fill_and_press_ok(fill));
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    const auto outcome = DefaultWSTabDialogs().formula(nullptr, df);
    QVERIFY(outcome);
    QCOMPARE(outcome->formula_text, QStringLiteral("col[a] + 1"));
    QCOMPARE(outcome->new_column_name, QStringLiteral("b"));
    QVERIFY(outcome->arr_used_udf.isEmpty());
}

void TstSheetDialogs::group_by_output()
{
    ModalScript script;
    script.answer(fill_and_ok<GroupByDialog>([](GroupByDialog *dialog) {
        // Choosing a value makes the dialog add the next combo, so this line has to come before
        // arr_group_by_combo is read.
        dialog->ui->groupBy1ComboBox->setCurrentText(QStringLiteral("region"));
        // The choice appended a second group-by combo, left on its placeholder.
        QCOMPARE(dialog->arr_group_by_combo.size(), 1);
        QCOMPARE(dialog->arr_group_by_combo[0]->currentText(), QStringLiteral("Select (optional)"));
        dialog->ui->summary1ComboBox->setCurrentText(QStringLiteral("amount"));
        dialog->ui->summaryMethod1ComboBox->setCurrentText(QStringLiteral("Mean (Average)"));
        // The first summary row lives in ui, later rows in the arr_ lists, so index 0 here is the
        // second row. It names the same column again, to see how the two are combined.
        dialog->arr_summary_combo[0]->setCurrentText(QStringLiteral("amount"));
        dialog->arr_summary_method_combo[0]->setCurrentText(QStringLiteral("Max"));
    }));
    const auto outcome = DefaultWSTabDialogs().group_by(nullptr, {{"region", "amount"}, {"amount"}});
    QVERIFY(outcome);
    // The second group-by combo still showed its placeholder, which must not turn into a column.
    QCOMPARE(outcome->group_by_columns, QStringList{"region"});
    // Both rows for amount end up under a single entry with the methods in row order. The labels
    // are turned into method names: Mean (Average) becomes mean.
    QCOMPARE(outcome->agg_dict, (QList<std::pair<QString, QStringList>>{{"amount", QStringList{"mean", "max"}}}));
}

void TstSheetDialogs::forms_build_their_widget_trees_data()
{
    // form selects which form the test builds; the other columns hold what that form must produce.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("dialog_name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("filter") << "filter" << "FilterDialog" << "Filter Data" << QSize(647, 256)
                            << QStringList{"columnNameComboBox", "filterConditionComboBox", "filterValueLineEdit",
                                           "filterValueDateTimeEdit", "pickValueToolButton", "addPushButton",
                                           "labelFilter", "filterTextEdit", "tipPushButton", "buttonBox"};
    QTest::newRow("group by") << "groupby" << "GroupByDialog" << "Group By & Summarize" << QSize(406, 150)
                              << QStringList{"groupByFrame", "groupByHeaderLabel", "groupBy1ComboBox", "line",
                                             "summaryFrame", "summaryHeaderLabel", "summary1ComboBox",
                                             "summaryMethod1ComboBox", "buttonBox"};
    QTest::newRow("excel preparation")
        << "excelprep" << "XLPrepDialog" << "Prepare data with Excel or Google Sheets" << QSize(611, 649)
        << QStringList{"frame", "frame_7", "frame_2", "frame_3", "frame_6", "label_10", "label_11", "label_12",
                       "label_5", "step2_definition_label", "label_9", "step3_definition_label",
                       "samplingTechniqueComboBox", "numberofRowsLineEdit", "exportPushButton", "importPushButton",
                       "buttonBox"};
    QTest::newRow("model search") << "modelsearch" << "search_models_dialog" << "Search MLflow  *Registered*  Models"
                                  << QSize(728, 345)
                                  << QStringList{"model_name_label", "model_name_edit", "search_button",
                                                 "results_tree", "open_mlflow_ui_button", "mlflow_help_button",
                                                 "v_to_use_label", "v_to_use_combo", "buttonBox"};
}

void TstSheetDialogs::forms_build_their_widget_trees()
{
    QFETCH(QString, form);
    QFETCH(QString, dialog_name);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(QStringList, names);
    QDialog dialog;
    // The form object is a temporary that is gone after this statement. The widgets remain because
    // they belong to the dialog, where findChild reaches them by object name at any depth.
    if (form == QLatin1String("filter"))
        Ui::Form_filter().setupUi(&dialog);
    else if (form == QLatin1String("groupby"))
        Ui::Form_groupby().setupUi(&dialog);
    else if (form == QLatin1String("excelprep"))
        Ui::Form_excelprep().setupUi(&dialog);
    else
        Ui::FormModelsearch().setupUi(&dialog);
    QCOMPARE(dialog.objectName(), dialog_name);
    QCOMPARE(dialog.windowTitle(), title);
    QCOMPARE(dialog.size(), size);
    for (const QString &name : names)
        QVERIFY2(dialog.findChild<QWidget *>(name), qPrintable(name));
    // Every form's button box closes the dialog.
    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QVERIFY(box);
    // The signal is emitted directly, which tests the connection made by the form without showing
    // the dialog or clicking a button.
    emit box->rejected();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TstSheetDialogs::forms_keep_their_fixed_texts()
{
    QDialog excel;
    Ui::Form_excelprep xl;
    xl.setupUi(&excel);
    QCOMPARE(xl.samplingTechniqueComboBox->count(), 1);
    QCOMPARE(xl.samplingTechniqueComboBox->currentText(), QStringLiteral("Save All"));
    // Seven characters allow row counts up to 9999999.
    QCOMPARE(xl.numberofRowsLineEdit->maxLength(), 7);
    QCOMPARE(xl.label_11->text(), QStringLiteral("Sampling: "));
    QVERIFY(xl.step3_definition_label->text().endsWith(QLatin1String("worksheet..")));
    QCOMPARE(xl.buttonBox->standardButtons(), QDialogButtonBox::Cancel);
    // Setting the texts a second time must give the same title again.
    xl.retranslateUi(&excel);
    QCOMPARE(excel.windowTitle(), QStringLiteral("Prepare data with Excel or Google Sheets"));

    QDialog filter;
    Ui::Form_filter f;
    f.setupUi(&filter);
    // The filter is plain text, so formatting pasted along with it must not be taken over.
    QVERIFY(!f.filterTextEdit->acceptRichText());
    QCOMPARE(f.filterValueDateTimeEdit->displayFormat(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // With UTC the entered time is taken as written and not shifted by the time zone of the
    // machine.
    QCOMPARE(f.filterValueDateTimeEdit->timeSpec(), Qt::UTC);
    QVERIFY(f.filterValueDateTimeEdit->calendarPopup());

    QDialog search;
    Ui::FormModelsearch m;
    m.setupUi(&search);
    // The form brings two rows of its own, which is why row 1 can be used for the double click
    // below.
    QCOMPARE(m.results_tree->topLevelItemCount(), 2);
    QCOMPARE(m.results_tree->headerItem()->text(0), QStringLiteral("Model Name "));
    // Return in the name field clicks Search; a double click on a row accepts.
    QSignalSpy clicked(m.search_button, &QPushButton::clicked);
    // Emitting the signals stands in for the key press and the double click, so the dialog needs
    // neither focus nor a visible window.
    emit m.model_name_edit->returnPressed();
    QCOMPARE(clicked.count(), 1);
    emit m.results_tree->itemDoubleClicked(m.results_tree->topLevelItem(1), 0);
    QCOMPARE(search.result(), int(QDialog::Accepted));
}

void TstSheetDialogs::recipe_strikes_out_and_edits_a_copy()
{
    // One step of each kind that matters here: the load step stays, the filter is removed and the
    // code is edited. The code is stored encoded, and get_code_block returns it readable.
    const StepList recipe{make_step(StepType::LOAD),
                          make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[a] > 1")}}),
                          make_step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, Step::encode_code_block("x = 1")},
                                                         {StepParam::CODE_BLOCK_IS_ENCODED, true}})};
    ModalScript script;
    QString shown;
    // This handler queues another one while it runs. The editor opens inside the click on the edit
    // button, so its answer must be waiting by then; shown carries the editor's first text out to
    // the test.
    script.answer(fill_and_ok<StepsDialog>([&script, &shown](StepsDialog *dialog) {
        // Code is edited over several lines, and its line breaks are kept.
        script.answer(fill_and_ok<FlexEditDialog>([&shown](FlexEditDialog *editor) {
            shown = editor->ui->mainPlainTextEdit->toPlainText();
            editor->ui->mainPlainTextEdit->setPlainText(QStringLiteral("x = 2\ny = x * 2"));
        }));
        // ClearAndSelect makes this row the only selected one, so the button acts on it alone.
        dialog->ui->stepsListWidget->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
        dialog->ui->viewEditStepPushButton->click();
        // The filter is removed after the edit, so both row numbers still match the recipe above.
        dialog->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
        dialog->ui->removeStep->click();
    }));
    const auto outcome = DefaultWSTabDialogs().recipe(nullptr, {recipe, QStringLiteral("Sheet"), 3});
    QVERIFY(outcome);
    QCOMPARE(shown, QStringLiteral("x = 1"));
    QVERIFY(outcome->change_made);
    QVERIFY(!outcome->load_step_changed);
    // Three steps less the removed filter leave two, and the code step moves from index 2 to 1.
    QCOMPARE(outcome->updated_step_list.size(), 2);
    QCOMPARE(outcome->updated_step_list[1]->get_code_block(), QStringLiteral("x = 2\ny = x * 2"));
    // The page's recipe is untouched.
    QCOMPARE(recipe[2]->get_code_block(), QStringLiteral("x = 1"));
    // A step list holds pointers, so copying the list alone would still share the steps. A
    // different pointer shows that the edit was made on a step of its own.
    QVERIFY(outcome->updated_step_list[1] != recipe[2]);

    // OK without a change.
    script.answer(fill_and_ok<StepsDialog>([](StepsDialog *) {}));
    const auto unchanged = DefaultWSTabDialogs().recipe(nullptr, {recipe, {}, 3});
    // The outcome is tested before it is read. OK without a change still returns one, which sets
    // it apart from a cancel.
    QVERIFY(unchanged && !unchanged->change_made);
    QCOMPARE(unchanged->updated_step_list.size(), 3);
}

int run_tst_sheetdialogs(int argc, char **argv)
{
    // The test object lives on the stack for the whole run, and 0 is returned when no test failed.
    TstSheetDialogs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetdialogs.moc"
