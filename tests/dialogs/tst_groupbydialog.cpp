// The group-by dialog: growth of its combo lists and the output the page turns into a step.

#include "dialogs/dialogs_forms.h"
#include "dialogs/groupbydialog.h"

#include "foundation/modalseam.h"

#include "../testsupport/tab_stops.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPushButton>
#include <QTest>

// Fills in a GroupByDialog as a user would and checks how its lists grow and what
// get_dialog_output() returns: the columns to group by, and for each summarized column its
// methods. The first combo of each list comes from the form; later ones are kept in the arr_
// lists, so element 0 there is the second combo on screen. A list grows when its newest combo
// leaves the prompt, which is why the tests make their choices from the top down. Combos left on
// the prompt do not reach the output. The last tests show the dialog, because they check its
// closing, the focus order and the Enter key.
class TstGroupByDialog : public QObject
{
    Q_OBJECT

private slots:
    void opens_with_prompts()
    {
        // The second argument fills the group-by combos and the third the summary combos, which
        // may offer fewer columns.
        GroupByDialog dialog(nullptr, {"city", "amount"}, {"amount"});
        QCOMPARE(dialog.windowTitle(), QString("Group By & Summarize"));
        QCOMPARE(dialog.ui->groupBy1ComboBox->currentIndex(), 0);
        QCOMPARE(dialog.ui->groupBy1ComboBox->currentText(), QString("Select"));
        // The prompt plus "amount". The method combo below has no prompt and starts on Sum, so a
        // row needs just a column to be complete.
        QCOMPARE(dialog.ui->summary1ComboBox->count(), 2);
        QCOMPARE(dialog.ui->summaryMethod1ComboBox->count(), 11);
        QCOMPARE(dialog.ui->summaryMethod1ComboBox->currentText(), QString("Sum"));
        // The lists hold added combos alone; the first ones belong to the form and are not
        // counted.
        QVERIFY(dialog.arr_group_by_combo.isEmpty());
        QVERIFY(dialog.arr_summary_combo.isEmpty());
        // Sum is already chosen as a method, but without a column the row yields nothing.
        const auto [group_by, agg] = dialog.get_dialog_output();
        QVERIFY(group_by.isEmpty());
        QVERIFY(agg.isEmpty());
    }

    void group_by_list_grows_from_the_newest_combo()
    {
        GroupByDialog dialog(nullptr, {"city", "region"}, {});
        // The first combo is also the newest at this point, so moving it off its prompt adds the
        // second.
        dialog.ui->groupBy1ComboBox->setCurrentText("city");
        QCOMPARE(dialog.arr_group_by_combo.size(), 1);
        QComboBox *second = dialog.arr_group_by_combo[0];
        QCOMPARE(second->objectName(), QString("group_by_combo_2"));
        QCOMPARE(second->currentText(), QString("Select (optional)"));
        // The number is the count of combos before this one: 1 for the second, 2 for the third.
        QCOMPARE(second->toolTip(), QString("Group by this column, after grouping by with the previous 1 columns"));
        // The newest combo shows the prompt: changing an earlier one adds nothing.
        dialog.ui->groupBy1ComboBox->setCurrentText("region");
        QCOMPARE(dialog.arr_group_by_combo.size(), 1);
        second->setCurrentText("city");
        QCOMPARE(dialog.arr_group_by_combo.size(), 2);
        QCOMPARE(dialog.arr_group_by_combo[1]->toolTip(),
                 QString("Group by this column, after grouping by with the previous 2 columns"));
        // Going back to the prompt removes no combo, so the last id stays 3. The output skips the
        // first combo and keeps "city" from the second.
        dialog.ui->groupBy1ComboBox->setCurrentIndex(0);
        QCOMPARE(dialog.last_group_by_id, 3);
        QCOMPARE(dialog.get_dialog_output().first, QStringList{"city"});
        dialog.ui->groupBy1ComboBox->setCurrentText("city");
        // A column chosen twice is reported twice; the list is not reduced to distinct names.
        QCOMPARE(dialog.get_dialog_output().first, (QStringList{"city", "city"}));
    }

    // Columns whose names start like the prompt are choices like any other.
    void column_named_like_the_prompt_is_a_choice()
    {
        // Both names would be taken for the prompt by a check for text that starts with "Select"
        // or that ignores case. They have to make the list grow and appear in the output.
        GroupByDialog dialog(nullptr, {"Selected_items", "select"}, {"Selected_items"});
        dialog.ui->groupBy1ComboBox->setCurrentText("Selected_items");
        QCOMPARE(dialog.arr_group_by_combo.size(), 1);
        dialog.arr_group_by_combo[0]->setCurrentText("select");
        QCOMPARE(dialog.arr_group_by_combo.size(), 2);
        dialog.ui->summary1ComboBox->setCurrentText("Selected_items");
        QCOMPARE(dialog.arr_summary_combo.size(), 1);
        // The same column in two rows gives one entry with both methods in row order: sum, the
        // default of row 1, then max.
        dialog.arr_summary_combo[0]->setCurrentText("Selected_items");
        dialog.arr_summary_method_combo[0]->setCurrentText("Max");
        const auto [group_by, agg] = dialog.get_dialog_output();
        QCOMPARE(group_by, (QStringList{"Selected_items", "select"}));
        QCOMPARE(agg.size(), 1);
        QCOMPARE(agg.first().first, QString("Selected_items"));
        QCOMPARE(agg.first().second, (QStringList{"sum", "max"}));
    }

    // Each row is "column=method", the column empty for a row left on its prompt; the output as
    // "column: agg, agg" in the mapping's order.
    void summary_rows_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("expected");
        // Repeated methods are kept, so two Sum rows on b give "sum, sum".
        QTest::newRow("same method twice") << QStringList{"b=Sum", "b=Sum"} << QStringList{"b: sum, sum"};
        // The output carries short method names and not the texts shown in the combo: "Mean
        // (Average)" becomes mean, "Std. Dev" becomes std.
        QTest::newRow("two methods") << QStringList{"b=Mean (Average)", "b=Std. Dev"} << QStringList{"b: mean, std"};
        QTest::newRow("two columns") << QStringList{"b=Variance", "c=Mean Abs. Dev."}
                                     << QStringList{"b: var", "c: mad"};
        // A row without a column drops out together with its method, even when it is the first
        // one.
        QTest::newRow("row 1 left on the prompt") << QStringList{"=Sum", "c=Product"} << QStringList{"c: prod"};
        QTest::newRow("row 2 left on the prompt") << QStringList{"b=Skew", "=Max"} << QStringList{"b: skew"};
        // Columns in order of first appearance, not by name.
        QTest::newRow("later name first") << QStringList{"c=Variance", "b=Mean Abs. Dev."}
                                          << QStringList{"c: var", "b: mad"};
        // c comes first, so its later Max joins that entry and does not start a new one. The
        // result c, a, b is neither alphabetical nor the order c, b, a in which the combo offers
        // the columns.
        QTest::newRow("first appearance wins") << QStringList{"c=Sum", "a=Count", "c=Max", "b=Min"}
                                               << QStringList{"c: sum, max", "a: count", "b: min"};
    }
    void summary_rows()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, expected);
        GroupByDialog dialog(nullptr, {"a", "b", "c"}, {"c", "b", "a"});
        for (qsizetype i = 0; i < rows.size(); ++i) {
            // "b=Sum" splits into "b" and "Sum"; "=Sum" gives an empty column and "Sum".
            const QString column = rows[i].section(QLatin1Char('='), 0, 0);
            const QString method = rows[i].section(QLatin1Char('='), 1);
            // Row 0 is the form's own pair and row i sits at i - 1 in the lists. value() gives a
            // null pointer when the row was not added, so the check below fails the test where
            // indexing would go out of range.
            QComboBox *column_combo = i == 0 ? dialog.ui->summary1ComboBox : dialog.arr_summary_combo.value(i - 1);
            QComboBox *method_combo = i == 0 ? dialog.ui->summaryMethod1ComboBox : dialog.arr_summary_method_combo.value(i - 1);
            QVERIFY(column_combo && method_combo);
            // A row left on its prompt still needs the next row: pick a column, then put it back.
            column_combo->setCurrentText("b");
            if (column.isEmpty())
                column_combo->setCurrentIndex(0);
            else
                column_combo->setCurrentText(column);
            // Set last, though the order does not matter for growth: a method change adds no row.
            method_combo->setCurrentText(method);
        }
        QStringList output;
        for (const auto &[column, aggs] : dialog.get_dialog_output().second)
            output << column + ": " + aggs.join(", ");
        QCOMPARE(output, expected);
    }

    void added_summary_row_sits_in_the_next_grid_row()
    {
        GroupByDialog dialog(nullptr, {"b"}, {"b"});
        // Choosing a column adds a column combo and a method combo together.
        dialog.ui->summary1ComboBox->setCurrentText("b");
        int row, column, rs, cs;
        QGridLayout *grid = dialog.ui->summaryGridLayout;
        grid->getItemPosition(grid->indexOf(dialog.arr_summary_combo[0]), &row, &column, &rs, &cs);
        // Grid rows count from 0, so the second summary row is grid row 1, with the column combo
        // in grid column 0 and its method in grid column 1.
        QCOMPARE(std::make_pair(row, column), std::make_pair(1, 0));
        grid->getItemPosition(grid->indexOf(dialog.arr_summary_method_combo[0]), &row, &column, &rs, &cs);
        QCOMPARE(std::make_pair(row, column), std::make_pair(1, 1));
        QCOMPARE(dialog.arr_summary_method_combo[0]->objectName(), QString("summary_method_combo_2"));
        // A method change adds nothing.
        dialog.arr_summary_method_combo[0]->setCurrentText("Count");
        dialog.ui->summaryMethod1ComboBox->setCurrentText("Count");
        // The id counts the form's row as 1, so 2 means that a single row was added.
        QCOMPARE(dialog.last_summary_id, 2);
    }

    // OK with a half-made choice says what is missing and leaves the dialog open with every
    // choice as it was; once both halves are there, OK closes it.
    void ok_without_both_halves_keeps_the_dialog_open()
    {
        ModalScript script;
        GroupByDialog dialog(nullptr, {"city", "region", "amount"}, {"amount"});
        // The dialog has to be on screen, or isVisible() could not tell a refused OK from an
        // accepted one.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QPushButton *ok = dialog.ui->buttonBox->button(QDialogButtonBox::Ok);
        // Both halves are missing, but one message appears: grouping is checked before
        // summarizing.
        ok->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QString("Please select one or more columns to group by."));
        QVERIFY(dialog.isVisible());

        dialog.ui->groupBy1ComboBox->setCurrentText("city");
        dialog.arr_group_by_combo[0]->setCurrentText("region");
        // A method alone does not make a summary, so the next OK is still refused.
        dialog.ui->summaryMethod1ComboBox->setCurrentText("Max");
        ok->click();
        QCOMPARE(script.count(), 2);
        QCOMPARE(script.last().text, QString("Please select one or more columns to summarize (aggregate)."));
        QVERIFY(dialog.isVisible());
        // Rejected is also the result of a dialog that has not been closed yet, so this shows that
        // the refused OK did not accept it.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.get_dialog_output().first, (QStringList{"city", "region"}));
        QCOMPARE(dialog.ui->summaryMethod1ComboBox->currentText(), QString("Max"));

        dialog.ui->summary1ComboBox->setCurrentText("amount");
        ok->click();
        // The count is still 2, so the accepted OK showed no message of its own.
        QCOMPARE(script.count(), 2);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const auto [group_by, agg] = dialog.get_dialog_output();
        QCOMPARE(group_by, (QStringList{"city", "region"}));
        QCOMPARE(agg.size(), 1);
        QCOMPARE(agg.first().second, QStringList{"max"});
    }

    // Tab walks the lists as they grow and reaches OK after the last combo; Enter there accepts.
    void tab_reaches_ok_after_the_added_combos()
    {
        GroupByDialog dialog(nullptr, {"city", "amount", "qty"}, {"amount", "qty"});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // These three choices leave two group-by combos and three summary rows, with the last of
        // each list on its prompt.
        dialog.ui->groupBy1ComboBox->setCurrentText("city");
        dialog.ui->summary1ComboBox->setCurrentText("amount");
        dialog.arr_summary_combo[0]->setCurrentText("qty");
        // Combos added to a shown dialog show once the event loop runs.
        QTRY_VERIFY(dialog.arr_summary_method_combo[1]->isVisible());
        QPushButton *ok = dialog.ui->buttonBox->button(QDialogButtonBox::Ok);
        QPushButton *cancel = dialog.ui->buttonBox->button(QDialogButtonBox::Cancel);
        // The stops after the first group-by combo, in order. Combos created later must come
        // before the buttons, and the final entry closes the circle at the start.
        const QList<QWidget *> expected = {dialog.arr_group_by_combo[0], dialog.ui->summary1ComboBox,
                                           dialog.ui->summaryMethod1ComboBox, dialog.arr_summary_combo[0],
                                           dialog.arr_summary_method_combo[0], dialog.arr_summary_combo[1],
                                           dialog.arr_summary_method_combo[1], ok, cancel,
                                           dialog.ui->groupBy1ComboBox};
        QWidget *at = dialog.ui->groupBy1ComboBox;
        for (QWidget *next : expected) {
            QWidget *stop = next_tab_stop(at);
            // Compared by hand so that a failure names both widgets, where QCOMPARE on pointers
            // would print addresses.
            QVERIFY2(stop == next, qPrintable(stop->objectName() + " instead of " + next->objectName()));
            at = stop;
        }
        ok->setFocus();
        // City and amount are chosen, so OK finds both halves and accepts; the combos left on
        // their prompts do not hold it up.
        QTest::keyClick(ok, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
};

// Supplies the main function and the QApplication the widgets need, so this test runs as a program
// of its own.
QTEST_MAIN(TstGroupByDialog)
#include "tst_groupbydialog.moc"
