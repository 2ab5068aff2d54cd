// The recipe dialog: rows and their numbers, the Edit Step rule, marks for removal and what OK
// drops, editing the five editable kinds of step on a copy, and the review of data-prep commands.

#include "dialogs/dialogexplorer.h"
#include "dialogs/flexeditdialog.h"
#include "dialogs/recipedialog.h"

#include "foundation/modalseam.h"

#include "recipe_steps.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"

#include "dialogs/standalone_forms.h"

#include <QApplication>
#include <QInputDialog>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

// Returned as the base ConnConfPtr, the form load_step() is given here; load_path() casts it back
// to read the path.
ConnConfPtr local_file(const QString &path)
{
    return std::make_shared<LocalFileConnConf>(path);
}

// The expression is the only parameter, and the tests tell filter steps apart by it, for example
// after some were dropped.
StepPtr filter_step(const QString &expression)
{
    return make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, expression}});
}

StepPtr sql_step(const QString &sql, const QString &table)
{
    // CODE_BLOCK is stored encoded, so the SQL goes in through encode_code_block(); the editor is
    // expected to show the plain text again.
    return make_step(StepType::NODE_RUN_SQL,
                     {{StepParam::CODE_BLOCK, Step::encode_code_block(sql)}, {StepParam::TABLE_NAME, table}});
}

QString load_path(const StepPtr &step)
{
    // The cast is unchecked, so call this only for a load step whose source is a
    // LocalFileConnConf.
    return std::static_pointer_cast<LocalFileConnConf>(ConnConfFactory::create_or_get(step->param(StepParam::CONN_CONF)))
        ->file_path;
}

// Answers one editor: hands its text to `edit`, which may change it, then presses OK.
ModalSeam::Handler edit_text(std::function<void(QPlainTextEdit *)> edit)
{
    // `edit` is captured by value, so the handler can wait in a script after this function
    // returns. Whatever `edit` itself holds by reference must still be alive when the dialog
    // opens. For a request that is not a FlexEditDialog, `edit` does not run and the answer is
    // Rejected.
    return [edit](const ModalSeam::Request &request) {
        auto *editor = qobject_cast<FlexEditDialog *>(request.dialog);
        if (!editor)
            return ModalSeam::Answer::result(QDialog::Rejected);
        edit(editor->ui->mainPlainTextEdit);
        return ModalSeam::Answer::result(QDialog::Accepted);
    };
}

// Texts of the message boxes in the order they were requested. Editors and input dialogs are
// skipped, so the size of the list counts boxes alone.
QStringList box_texts(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.text;
    }
    return texts;
}

void select_row(StepsDialog &dialog, int row)
{
    // ClearAndSelect moves the current row and the selection together, so no earlier row stays
    // selected beside the new one.
    dialog.ui->stepsListWidget->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

} // namespace

// QTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name. The StepsDialog is never run with exec(): a test clicks its buttons or
// calls accept() directly, and a ModalScript answers the modal dialogs this opens.
class TstRecipeDialog : public QObject
{
    Q_OBJECT

private slots:
    void rows_number_the_steps_and_follow_the_current_row()
    {
        StepList recipe{load_step(local_file(QStringLiteral("/data/a.csv")))};
        // i from 1 to 10 adds filters and i = 11 the sort, so with the load step there are 12 rows
        // with ids 0 to 11.
        for (int i = 1; i < 12; ++i)
            recipe << (i < 11 ? filter_step(QStringLiteral("col[a] > %1").arg(i)) : make_step(StepType::SORT));
        StepsDialog dialog(nullptr, recipe);
        QListWidget *list = dialog.ui->stepsListWidget;
        QCOMPARE(list->count(), 12);
        // Ids count from 0 but the shown numbers from 1, so row 9 reads "10) ".
        QVERIFY(list->item(9)->text().startsWith(QStringLiteral("10) ")));
        // The last step is current when the dialog opens; a sort cannot be edited.
        QCOMPARE(dialog.selected_step_id, 11);
        QVERIFY(list->item(11)->isSelected());
        QVERIFY(!dialog.ui->viewEditStepPushButton->isEnabled());
        select_row(dialog, 9);
        QCOMPARE(dialog.selected_step_id, 9);
        QVERIFY(dialog.ui->viewEditStepPushButton->isEnabled());
        // The dialog is not shown here, so isVisible() is false for every child. isVisibleTo()
        // tells whether the button would appear along with the dialog, and so carries the check.
        QVERIFY(!dialog.ui->editDPPushButton->isVisible() && !dialog.ui->editDPPushButton->isVisibleTo(&dialog));
    }

    void ok_drops_the_marked_steps_once_and_calls_back()
    {
        StepList recipe{load_step(local_file(QStringLiteral("/data/a.csv")))};
        for (int i = 1; i < 5; ++i)
            recipe << filter_step(QStringLiteral("col[a] > %1").arg(i));
        int calls = 0;
        StepList handed;
        // When the callback runs, the result is already Accepted and the marked steps are already
        // gone from updated_step_list.
        StepsDialog dialog(nullptr, recipe, [&](StepsDialog &d) {
            ++calls;
            QCOMPARE(d.result(), int(QDialog::Accepted));
            handed = d.updated_step_list;
        });
        // Has to exist before the click on row 0 opens its box. No answer is queued, and the box
        // is still recorded for box_texts().
        ModalScript script;
        select_row(dialog, 0);
        dialog.ui->removeStep->click();
        QCOMPARE(box_texts(script), QStringList{QStringLiteral("Cannot remove data loading step.")});
        // Marked in the order 3, 1 but expected as {1, 3}. Marking leaves the rows in place, so
        // ids keep their meaning until OK.
        select_row(dialog, 3);
        dialog.ui->removeStep->click();
        select_row(dialog, 1);
        dialog.ui->removeStep->click();
        QCOMPARE(dialog.removed_step_id_list, (QList<int>{1, 3}));
        QVERIFY(dialog.ui->stepsListWidget->item(1)->font().strikeOut());
        // The row below the marked one is current next.
        QCOMPARE(dialog.selected_step_id, 2);
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(calls, 1);
        QCOMPARE(handed.size(), 3);
        QCOMPARE(handed[0], dialog.updated_step_list[0]);
        // Filters 1 and 3 go, 2 and 4 stay. Removing index 1 and then index 3 of the already
        // shortened list would take filter 4 instead and leave 2 and 3.
        QCOMPARE(handed[1]->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[a] > 2"));
        QCOMPARE(handed[2]->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[a] > 4"));
    }

    // Steps marked before the rows were rebuilt must not be dropped: the rebuilt rows show no mark.
    void a_rebuild_clears_the_marks()
    {
        const QString commands = QStringLiteral("DELETE COLUMNS col[a]\nDELETE COLUMNS col[b]\nDELETE COLUMNS col[c]");
        StepsDialog dialog(nullptr, {load_step(local_file(QStringLiteral("/data/a.csv")))}, {}, QStringLiteral("Sales"), 4, commands);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Detected Data Prep steps for Sales"));
        // One step for each command line, 3 in all, although a load step is passed in as well.
        // change_made is true from the start, before any edit.
        QCOMPARE(dialog.updated_step_list.size(), 3);
        QVERIFY(dialog.change_made);
        select_row(dialog, 1);
        dialog.ui->removeStep->click();
        QCOMPARE(dialog.removed_step_id_list, QList<int>{1});

        ModalScript script;
        // Counts on the next modal being the QInputDialog that holds the commands. Appending to
        // its text keeps the first three, so the rebuild gets 4 lines.
        script.answer([](const ModalSeam::Request &request) {
            auto *input = qobject_cast<QInputDialog *>(request.dialog);
            input->setTextValue(input->textValue() + QStringLiteral("\nDELETE COLUMNS col[d]"));
            return ModalSeam::Answer::result(QDialog::Accepted);
        });
        dialog.ui->editDPPushButton->click();
        QCOMPARE(dialog.updated_step_list.size(), 4);
        QCOMPARE(dialog.removed_step_id_list, QList<int>());
        // -1 stands for no current row, which is the state after a rebuild.
        QCOMPARE(dialog.selected_step_id, -1);
        dialog.accept();
        // Had the mark on row 1 survived, accept() would have left 3 steps.
        QCOMPARE(dialog.updated_step_list.size(), 4);
    }

    void remove_all_keeps_a_leading_load_step_and_starts_afresh()
    {
        StepsDialog dialog(nullptr, {load_step(local_file(QStringLiteral("/a.csv"))), filter_step(QStringLiteral("col[a] > 1")),
                                     make_step(StepType::SORT)});
        select_row(dialog, 2);
        dialog.ui->removeStep->click();
        dialog.ui->removeAllSteps->click();
        // Row 2 was marked beforehand. Starting afresh gives {1, 2}, whereas adding to the old
        // marks would list 2 twice.
        QCOMPARE(dialog.removed_step_id_list, (QList<int>{1, 2}));
        QCOMPARE(dialog.selected_step_id, -1);
        QVERIFY(!dialog.ui->stepsListWidget->item(0)->font().strikeOut());
        dialog.accept();
        QCOMPARE(dialog.updated_step_list.size(), 1);
    }

    // Edits reach only the copy; Cancel drops them, OK hands them back.
    void edits_work_on_a_deep_copy()
    {
        const StepList recipe{load_step(local_file(QStringLiteral("/data/a.csv"))), filter_step(QStringLiteral("col[a] > 1"))};
        // Both passes open the same recipe. If the Cancel pass had changed it, the editor in the
        // second pass would show "col[a] > 2" and fail the first comparison.
        for (const bool ok : {false, true}) {
            StepsDialog dialog(nullptr, recipe);
            ModalScript script;
            script.answer(edit_text([](QPlainTextEdit *editor) {
                QCOMPARE(editor->toPlainText(), QStringLiteral("col[a] > 1"));
                editor->setPlainText(QStringLiteral("col[a] > 2"));
            }));
            // No row is selected first: the last step, here the filter in row 1, is current when
            // the dialog opens.
            dialog.ui->viewEditStepPushButton->click();
            QVERIFY(dialog.change_made);
            QCOMPARE(dialog.ui->stepsListWidget->item(1)->foreground().color(), QColor(QStringLiteral("green")));
            if (ok)
                dialog.accept();
            else
                dialog.reject();
            // The dialog's own list holds the edit whichever button closed it, so code reading
            // that list has to look at the result first.
            QCOMPARE(dialog.updated_step_list[1]->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[a] > 2"));
            QCOMPARE(recipe[1]->param_text(StepParam::FILTER_EXPRESSION), QStringLiteral("col[a] > 1"));
        }
    }

    // A statement that lost the table name goes back to the user with the edit kept.
    void a_bad_sql_table_name_keeps_the_edit()
    {
        const StepList recipe{load_step(local_file(QStringLiteral("/a.csv"))),
                              sql_step(QStringLiteral("SELECT * FROM \"sales\" -- Müller"), QStringLiteral("sales"))};
        StepsDialog dialog(nullptr, recipe);
        ModalScript script;
        // Answers are used in the order queued: editor, message box, then the editor that opens
        // again, all within one click.
        script.answer(edit_text([](QPlainTextEdit *editor) {
            QCOMPARE(editor->toPlainText(), QStringLiteral("SELECT * FROM \"sales\" -- Müller"));
            // Only the case differs from "sales", and that already counts as a missing table name.
            editor->setPlainText(QStringLiteral("SELECT price FROM \"Sales\""));
        }));
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        QString shown_again;
        script.answer(edit_text([&shown_again](QPlainTextEdit *editor) {
            shown_again = editor->toPlainText();
            editor->setPlainText(QStringLiteral("SELECT price FROM \"sales\" -- é"));
        }));
        dialog.ui->viewEditStepPushButton->click();
        QCOMPARE(box_texts(script).size(), 1);
        QVERIFY(box_texts(script).first().startsWith(QStringLiteral("Could not find table name\nsales\n")));
        // The second editor starts from the refused text, not from the stored statement, so the
        // user's typing is not lost.
        QCOMPARE(shown_again, QStringLiteral("SELECT price FROM \"Sales\""));
        // The expected value is built by hand rather than with encode_code_block(), which pins the
        // stored format: Base64 over the UTF-8 bytes. The "é" would expose any other encoding.
        QCOMPARE(dialog.updated_step_list[1]->param_text(StepParam::CODE_BLOCK),
                 QString::fromLatin1(QStringLiteral("SELECT price FROM \"sales\" -- é").toUtf8().toBase64()));
        QCOMPARE(dialog.updated_step_list[1]->param_text(StepParam::TABLE_NAME), QStringLiteral("sales"));
        QVERIFY(dialog.change_made);
    }

    // A block that cannot be shown as it is (not Base64, or bytes that are not UTF-8, from a
    // recipe made elsewhere) is refused, and the step keeps its bytes.
    void an_unreadable_code_block_is_an_error_and_changes_nothing_data()
    {
        // The step type travels as an int, so the column needs no registered metatype; the test
        // turns it back with StepType::Value.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("block");
        // The spaces and "!" are outside the Base64 alphabet. QByteArray::fromBase64() skips such
        // characters by default, so a plain decode would yield junk bytes instead of an error.
        QTest::newRow("not base64") << int(StepType::RUN_CODE) << QStringLiteral("not base64 !");
        // 0xe9 opens a three-byte sequence in UTF-8, and the "t" after it cannot continue one. A
        // hex escape takes in every hex digit that follows, so take care when changing the letter
        // after it.
        QTest::newRow("python, not UTF-8")
            << int(StepType::RUN_CODE) << QString::fromLatin1(QByteArray("def f(df):\n    return df  # \xe9t\xe9\n").toBase64());
        // The byte 0xff never occurs in valid UTF-8.
        QTest::newRow("sql, not UTF-8")
            << int(StepType::NODE_RUN_SQL) << QString::fromLatin1(QByteArray("SELECT '\xff' FROM t").toBase64());
    }
    void an_unreadable_code_block_is_an_error_and_changes_nothing()
    {
        QFETCH(int, type);
        QFETCH(QString, block);
        const StepList recipe{load_step(local_file(QStringLiteral("/a.csv"))),
                              make_step(StepType::Value(type), {{StepParam::CODE_BLOCK, block},
                                                         {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                                         {StepParam::TABLE_NAME, QStringLiteral("t")}})};
        StepsDialog dialog(nullptr, recipe);
        ModalScript script;
        // An editor that opens all the same gets an edit and OK; a box gets OK.
        const ModalSeam::Handler editor_or_box = [](const ModalSeam::Request &request) {
            // edit_text() builds a handler that is called at once with this request. The appended
            // line would make the later checks on the block and change_made fail.
            if (qobject_cast<FlexEditDialog *>(request.dialog))
                return edit_text([](QPlainTextEdit *editor) { editor->appendPlainText(QStringLiteral("-- t")); })(request);
            return ModalSeam::Answer::pressed(QMessageBox::Ok);
        };
        // Two answers are queued though one request is expected, so a box followed by an editor
        // would be answered too and then show up in count().
        script.answer(editor_or_box);
        script.answer(editor_or_box);
        dialog.ui->viewEditStepPushButton->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
        QCOMPARE(dialog.updated_step_list[1]->param_text(StepParam::CODE_BLOCK), block);
        QVERIFY(!dialog.change_made);
    }

    // A load step is edited where it stands, not always in the first row.
    void the_selected_load_step_gets_the_new_source()
    {
        // Load steps stand in rows 0 and 2, so a change that lands in the wrong one is noticed.
        const StepList steps{load_step(local_file(QStringLiteral("/a.csv"))), filter_step(QStringLiteral("col[a] > 1")),
                             load_step(local_file(QStringLiteral("/b.csv")))};
        StepsDialog dialog(nullptr, steps);
        auto node = std::make_shared<CloudNode>();
        // install() returns the runner it replaces, which is kept so that it can be put back after
        // the click.
        const DialogExplorer::Runner previous =
            DialogExplorer::install([node](QWidget *, const DialogExploreRequest &request) -> std::optional<DialogExploreAnswer> {
                // Answers only a request to pick an input with a "Select" button. Any other
                // request gets nothing, and load_step_changed would then fail its check.
                if (!request.select_input || request.ok_button_text != QLatin1String("Select"))
                    return std::nullopt;
                DialogExploreAnswer answer;
                answer.conn_conf = std::make_shared<LocalFileConnConf>(QStringLiteral("/c.xlsx"));
                answer.node = node;
                return answer;
            });
        select_row(dialog, 2);
        dialog.ui->viewEditStepPushButton->click();
        // Restored before the checks, because a failing QVERIFY or QCOMPARE returns from the
        // function and would leave this runner in place for later tests.
        DialogExplorer::install(previous);
        QVERIFY(dialog.load_step_changed);
        QCOMPARE(dialog.load_step_new_node, node);
        QCOMPARE(load_path(dialog.updated_step_list[2]), QStringLiteral("/c.xlsx"));
        QCOMPARE(load_path(dialog.updated_step_list[0]), QStringLiteral("/a.csv"));
        QCOMPARE(load_path(steps[2]), QStringLiteral("/b.csv"));
        // A new source is reported through load_step_changed and load_step_new_node; change_made
        // stays false for it.
        QVERIFY(!dialog.change_made);
    }

    void a_failing_callback_is_shown()
    {
        StepsDialog dialog(nullptr, {load_step(local_file(QStringLiteral("/a.csv")))},
                           [](StepsDialog &) { throw UserError(QStringLiteral("The worksheet is busy")); });
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        // The exception must not leave accept(): it becomes one message box, and the dialog still
        // ends as Accepted.
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(box_texts(script).size(), 1);
        QVERIFY(box_texts(script).first().contains(QStringLiteral("The worksheet is busy")));
    }

    // The form's size is larger than a small or scaled screen: shown, the dialog keeps to the
    // screen's free area, so every button of it can be reached.
    void dialog_fits_the_screen_it_opens_on()
    {
        QWidget window;
        window.resize(300, 200);
        // The parent is on screen first, so its screen is the one the dialog is measured against.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        StepList recipe{load_step(local_file(QStringLiteral("/data/a.csv"))), filter_step(QStringLiteral("col[a] > 1"))};
        StepsDialog dialog(&window, recipe);
        const QRect area = window.screen()->availableGeometry();
        // Guards the test itself: it needs a screen smaller than the form in at least one
        // direction. 1024 x 600 will do, since 643 > 600; on 1920 x 1080 it fails here rather than
        // pass without testing anything.
        QVERIFY2(QSize(986, 643).width() > area.width() || QSize(986, 643).height() > area.height(),
                 "the screen is large enough for the form: nothing to fit");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // frameGeometry() includes the title bar and borders, so these have to fit as well as the
        // contents.
        QVERIFY2(area.contains(dialog.frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 on %5x%6")
                                .arg(dialog.frameGeometry().x()).arg(dialog.frameGeometry().y())
                                .arg(dialog.frameGeometry().width()).arg(dialog.frameGeometry().height())
                                .arg(area.width()).arg(area.height())));
        // The casts give the braced list a single element type, as the widgets are of different
        // classes.
        for (QWidget *button : {static_cast<QWidget *>(dialog.ui->removeStep), static_cast<QWidget *>(dialog.ui->viewEditStepPushButton),
                                static_cast<QWidget *>(dialog.ui->buttonBox)}) {
            // Mapped to global coordinates, the same system as the screen's available area.
            const QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
            QVERIFY2(area.contains(on_screen), qPrintable(button->objectName()));
        }
        // A dialog that fits stays as its form made it.
        StepsDialog small(&window, recipe);
        small.resize(520, 320);
        small.show();
        QVERIFY(QTest::qWaitForWindowExposed(&small));
        // size() leaves out the window frame, so it compares directly with the size given to
        // resize().
        QCOMPARE(small.size(), QSize(520, 320));
    }
};

int main(int argc, char **argv)
{
    // Must exist before any widget is created.
    QApplication app(argc, argv);
    TstRecipeDialog test;
    // qExec() returns a nonzero value when tests fail, and that becomes the exit code of the
    // process.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recipedialog.moc"
