// The value picker: ticked texts come back in list order.
#include "testclasses.h"

#include "foundation/modalseam.h"
#include "common/commonwidgets_forms.h"
#include "common/commonwidgets_valuepicker.h"

#include <QTest>

// Drives PickAnyValueDialog to check which texts it returns, what title it shows and how it ends
// when run modally. QTest calls each slot ending in _data first, then runs the slot of the
// matching name once per table row. The tests set check states directly on the dialog's list
// widget and read the outcome through get_selected_items(). The last test runs the dialog through
// ModalSeam, where a scripted answer presses the buttons.
class TestValuePicker : public QObject
{
    Q_OBJECT

private slots:
    void selection_data();
    void selection();
    void title_data();
    void title();
    void acceptedThroughSeam();
};

void TestValuePicker::selection_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<int>>("checked");
    QTest::addColumn<QList<int>>("partly");
    QTest::addColumn<QStringList>("picked");

    QTest::newRow("empty list") << QStringList() << QList<int>() << QList<int>() << QStringList();
    QTest::newRow("nothing ticked") << QStringList{"a", "b"} << QList<int>() << QList<int>()
                                    << QStringList();
    // Row 2 is ticked before row 0, yet x must come before z, so collecting texts in the order of
    // ticking would fail.
    QTest::newRow("list order, not tick order")
        << QStringList{"x", "y", "z"} << QList<int>{2, 0} << QList<int>() << QStringList{"x", "z"};
    // Rows 0 and 1 share one text and both must come back; a set of texts would return a single
    // "dup".
    QTest::newRow("duplicates kept") << QStringList{"dup", "dup"} << QList<int>{0, 1} << QList<int>()
                                     << QStringList{"dup", "dup"};
    // Qt::PartiallyChecked is nonzero, so treating the state as a plain boolean would return "a"
    // as well as "b".
    QTest::newRow("partly checked does not count")
        << QStringList{"a", "b"} << QList<int>{1} << QList<int>{0} << QStringList{"b"};
}

void TestValuePicker::selection()
{
    QFETCH(QStringList, texts);
    QFETCH(QList<int>, checked);
    QFETCH(QList<int>, partly);
    QFETCH(QStringList, picked);

    PickAnyValueDialog dialog(nullptr, texts);
    QListWidget *list = dialog.ui->listWidget;
    QCOMPARE(list->count(), texts.size());
    for (int row = 0; row < list->count(); ++row) {
        QCOMPARE(list->item(row)->text(), texts[row]);
        QCOMPARE(list->item(row)->checkState(), Qt::Unchecked);
        // An exact match, so an extra flag fails too: QListWidgetItem's default flags also include
        // dragging, which must be absent here.
        QCOMPARE(list->item(row)->flags(),
                 Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    // Highlighting a row picks nothing.
    for (int row = 0; row < list->count(); ++row)
        list->item(row)->setSelected(true);
    for (int row : checked)
        list->item(row)->setCheckState(Qt::Checked);
    for (int row : partly)
        list->item(row)->setCheckState(Qt::PartiallyChecked);
    QCOMPARE(dialog.get_selected_items(), picked);
}

void TestValuePicker::title_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    // A null and an empty title must both fall back to the same default text.
    QTest::newRow("none") << QString() << "Pick Values";
    QTest::newRow("empty") << "" << "Pick Values";
    QTest::newRow("given") << "Sensitive columns for fairness analysis"
                           << "Sensitive columns for fairness analysis";
}

void TestValuePicker::title()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    PickAnyValueDialog dialog(nullptr, {"Item 1"}, title);
    QCOMPARE(dialog.windowTitle(), shown);
    // Only the given text is listed, never the form's sample items.
    QCOMPARE(dialog.ui->listWidget->count(), 1);
    QCOMPARE(dialog.ui->listWidget->item(0)->checkState(), Qt::Unchecked);
}

void TestValuePicker::acceptedThroughSeam()
{
    PickAnyValueDialog dialog(nullptr, {"Logistic Regression - lr", "Random Forest - rf"},
                              "Pick Classification AutoML Algorithms");
    ModalScript script;
    // The cast relies on the picker being the only dialog run under this script. Returning
    // picker->result() after the click, not a fixed Accepted, makes the test depend on the OK
    // button really being wired to accept the dialog.
    script.answer([](const ModalSeam::Request &request) {
        auto *picker = static_cast<PickAnyValueDialog *>(request.dialog);
        picker->ui->listWidget->item(1)->setCheckState(Qt::Checked);
        picker->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(picker->result());
    });
    QCOMPARE(ModalSeam::exec(&dialog), int(QDialog::Accepted));
    QCOMPARE(dialog.get_selected_items(), QStringList{"Random Forest - rf"});

    // Cancelling leaves the ticks as they were; callers simply do not read them.
    script.answer([](const ModalSeam::Request &request) {
        auto *picker = static_cast<PickAnyValueDialog *>(request.dialog);
        picker->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        return ModalSeam::Answer::result(picker->result());
    });
    // The same dialog runs again, so its result must change from Accepted to Rejected while row 1
    // keeps its tick from the first run.
    QCOMPARE(ModalSeam::exec(&dialog), int(QDialog::Rejected));
    QCOMPARE(dialog.get_selected_items(), QStringList{"Random Forest - rf"});
}

ZLV_REGISTER_TEST(TestValuePicker)
#include "tst_valuepicker.moc"
