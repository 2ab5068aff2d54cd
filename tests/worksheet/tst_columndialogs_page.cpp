// The filter, sort and formula dialogs on a real worksheet page over a small CSV file: the
// commands open the real dialogs, a script fills them in as a user would, and the page runs the
// step they give.
#include "csv_sheet.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "worksheet/sheetpage.h"

#include "dialogs/filterdialog.h"
#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"
#include "dialogs/sortdialog.h"
#include "dialogs/uniquevaluepicker.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

namespace {

using Sheet = CsvSheet;

// A dialog answer: fill it in, then press its OK button as the user would.
template <typename Dialog>
ModalSeam::Handler fill_and_ok(std::function<void(Dialog &)> fill)
{
    // The handler runs later, while the page's command is opening the dialog, so fill is captured
    // by value. Whatever fill itself captures by reference has to live until that command returns.
    return [fill](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<Dialog *>(request.dialog);
        // A request for another kind of dialog, or for none, is answered as a cancel, so the test
        // fails at its own checks instead of calling fill on a null pointer.
        if (!dialog)
            return ModalSeam::Answer::result(QDialog::Rejected);
        fill(*dialog);
        // The box is found by its object name, after fill has returned. A picker opened from
        // within fill has therefore already closed when OK is pressed.
        if (auto *box = dialog->template findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")))
            box->button(QDialogButtonBox::Ok)->click();
        // The result is read after the click, so a dialog that refused its input hands back a
        // result other than Accepted.
        return ModalSeam::Answer::result(dialog->result());
    };
}

// The row of `text` after the prompt at row 0.
int row_of(const QComboBox *combo, const QString &text)
{
    // Row 0 is skipped because the prompt can read the same as a column. With the prompt "Select
    // column" and a column of that name, the search gives the column's row, not 0. A text that is
    // not found gives -1, which clears a combo box's choice when it is passed to setCurrentIndex.
    for (int row = 1; row < combo->count(); ++row) {
        if (combo->itemText(row) == text)
            return row;
    }
    return -1;
}

} // namespace

// Drives the page's commands through scripted dialogs. A test loads its CSV text into a sheet,
// queues its answers in _script in the order the dialogs will open, and then calls the command.
// The step runs on after the dialog closes, so the tests wait for ready() before they compare the
// last step and the cells.
class TstColumnDialogsPage : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The autosave folder is emptied before each test function and data row, so that none
        // starts with files left there by the one before.
        QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively();
        _script = std::make_unique<ModalScript>();
    }
    // The old script is destroyed before init makes the next one. Assigning in init alone would
    // have two scripts alive for a moment.
    void cleanup() { _script.reset(); }

    void filter_keeps_picked_missing_and_quoted_values();
    void picked_value_filters_its_rows_data();
    void picked_value_filters_its_rows();
    void picker_says_why_it_has_no_values();
    void sort_by_columns_named_like_the_prompt();
    void formula_that_cannot_be_read_stays_in_the_dialog_data();
    void formula_that_cannot_be_read_stays_in_the_dialog();

private:
    std::unique_ptr<ModalScript> _script;
};

// The error column holds the start of the message, not the whole of it. The rows cover a formula
// that cannot be parsed, a column the sheet lacks and a function that is not known.
void TstColumnDialogsPage::formula_that_cannot_be_read_stays_in_the_dialog_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("error");
    QTest::newRow("syntax") << "col[n] +* 2" << "SyntaxError";
    QTest::newRow("unknown column") << "col[nope] * 2" << "NameError: Column not found: nope";
    QTest::newRow("unknown function") << "NOPE(col[n])" << "NameError: Unknown function NOPE()";
}

// One dialog is pressed OK twice. The first press meets the bad formula and brings up a message
// box, and the second closes the dialog with a corrected one. That makes two requests in all: the
// dialog and the box.
void TstColumnDialogsPage::formula_that_cannot_be_read_stays_in_the_dialog()
{
    QFETCH(QString, formula);
    QFETCH(QString, error);
    Sheet sheet("id,n\n1,10\n2,20\n");
    QString kept;
    bool stayed = false;
    _script->answer([&](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<FormulaDialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::result(QDialog::Rejected);
        dialog->ui->newColumnNameLineEdit->setText(QStringLiteral("twice"));
        dialog->ui->formulaTextEdit->setPlainText(formula);
        // This click opens the error box before it returns. The box takes the second queued
        // answer, and control then comes back here with the dialog still open.
        dialog->ui->okPushButton->click();
        // The error was shown and the dialog stayed with the text; corrected, it closes.
        stayed = dialog->result() != QDialog::Accepted;
        // The text is read before the next line overwrites it, so that it can be compared with the
        // formula first typed.
        kept = dialog->ui->formulaTextEdit->toPlainText();
        dialog->ui->formulaTextEdit->setPlainText(QStringLiteral("col[n] * 2"));
        dialog->ui->okPushButton->click();
        return ModalSeam::Answer::result(dialog->result());
    });
    // Queued after the dialog's handler because answers are taken in the order of the requests,
    // and the box comes up while that handler is still running.
    _script->answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
    sheet.page->on_formula();
    QVERIFY(stayed);
    QCOMPARE(kept, formula);
    QCOMPARE(_script->count(), 2);
    // Request 0 is the formula dialog and request 1 the error box. The count check above makes
    // sure that index 1 exists.
    QVERIFY2(_script->requests().at(1).text.startsWith(error), qPrintable(_script->requests().at(1).text));
    QTRY_VERIFY_WITH_TIMEOUT(sheet.page->ready(), 15000);
    QCOMPARE(sheet.last_step()->step_type.name(), QStringLiteral("RUN_FORMULA"));
    QCOMPARE(sheet.cells(QStringLiteral("twice")), (QStringList{"20", "40"}));
}

// Both names need escaping in the expression: the column "a]b" holds the bracket that ends a
// column reference, and O'Brien holds the quote that ends a text. O'Briens is there to show that
// whole values are compared, not their beginnings.
void TstColumnDialogsPage::filter_keeps_picked_missing_and_quoted_values()
{
    // The fixture's own rows are the oracle: ids 1 and 3 and 6 hold O'Brien or nothing.
    Sheet sheet("id,a]b,n\n1,O'Brien,10\n2,Blank,20\n3,,30\n4,Smith,40\n5,O'Briens,50\n6,,60\n");
    QCOMPARE(sheet.cells(QStringLiteral("a]b")),
             (QStringList{"O'Brien", "Blank", "<missing>", "Smith", "O'Briens", "<missing>"}));
    sheet.select(QStringLiteral("a]b"));
    QStringList offered;
    _script->answer(fill_and_ok<FilterDialog>([&](FilterDialog &dialog) {
        QCOMPARE(dialog.ui->columnNameComboBox->currentText(), QStringLiteral("a]b"));
        // The click returns after the picker has closed, so the line edit can be checked straight
        // away. The ticked rows arrive as a list in which the missing values stand as a bare BLANK
        // and a text stands in quotes.
        dialog.ui->pickValueToolButton->click();
        QCOMPARE(dialog.ui->filterValueLineEdit->text(), QStringLiteral("[BLANK, 'O\\'Brien']"));
    }));
    _script->answer([&](const ModalSeam::Request &request) {
        auto *picker = qobject_cast<PickUniqueValueDialog *>(request.dialog);
        // The page gathers the values off the GUI thread: the picker fills when they arrive.
        if (!picker || !QTest::qWaitFor([picker] { return picker->unique_values.has_value(); }, 15000))
            return ModalSeam::Answer::result(QDialog::Rejected);
        QListWidget *list = picker->ui->listWidget;
        for (int row = 0; row < list->count(); ++row)
            offered << list->item(row)->text();
        // The missing values' row, and O'Brien; not the text "Blank".
        list->item(1)->setCheckState(Qt::Checked);
        // Row 0 is "Select All" and row 1 is ticked already, so the search for O'Brien starts at
        // row 2.
        for (int row = 2; row < list->count(); ++row) {
            if (list->item(row)->text() == QLatin1String("O'Brien"))
                list->item(row)->setCheckState(Qt::Checked);
        }
        return ModalSeam::Answer::result(QDialog::Accepted);
    });
    sheet.page->on_filter();
    QTRY_VERIFY_WITH_TIMEOUT(sheet.page->ready(), 15000);
    // The text "Blank" is told apart from the missing values' row.
    QCOMPARE(offered, (QStringList{"Select All", "Blank", "'Blank'", "O'Brien", "O'Briens", "Smith"}));
    QCOMPARE(_script->count(), 2);
    QCOMPARE(sheet.last_step()->step_type.name(), QStringLiteral("RUN_FILTER"));
    QCOMPARE(sheet.last_step()->param_text(StepParam::FILTER_EXPRESSION),
             QStringLiteral("col[a\\]b] == [BLANK, 'O\\'Brien']"));
    // Id 1 is kept for O'Brien, and ids 3 and 6 for BLANK. Id 2 holds the text "Blank" and drops
    // out.
    QCOMPARE(sheet.cells(QStringLiteral("id")), (QStringList{"1", "3", "6"}));
    QCOMPARE(sheet.cells(QStringLiteral("a]b")), (QStringList{"O'Brien", "<missing>", "<missing>"}));
}

// The offered column leaves out the "Select All" row. The picked column is the text as the list
// shows it, which for texts that look like the missing row is not the text in the cell.
void TstColumnDialogsPage::picked_value_filters_its_rows_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QStringList>("kept_ids");

    // Ids one apart above 2^53 share a double: each is its own row and matches only itself.
    const QByteArray ids("id,v\n1,9007199254740992\n2,9007199254740993\n3,9007199254740993\n4,-9007199254740993\n");
    // 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. A comparison in doubles would
    // keep ids 1, 2 and 3 here instead of 2 and 3. The value held twice is offered once.
    QTest::newRow("whole numbers above 2^53")
        << ids << QStringList{"-9007199254740993", "9007199254740992", "9007199254740993"}
        << QStringLiteral("9007199254740993") << QStringList{"2", "3"};
    QTest::newRow("whole number 2^53") << ids << QStringList{"-9007199254740993", "9007199254740992", "9007199254740993"}
                                       << QStringLiteral("9007199254740992") << QStringList{"1"};
    // A microsecond apart, and before 1970, where a fraction rounds the other way.
    const QByteArray times("id,v\n1,2023-01-31 14:05:00.123456\n2,2023-01-31 14:05:00.123457\n3,2023-01-31 14:05:00\n"
                           "4,1969-12-31 23:59:59.999999\n");
    const QStringList time_rows{"1969-12-31 23:59:59.999999", "2023-01-31 14:05:00", "2023-01-31 14:05:00.123456",
                                "2023-01-31 14:05:00.123457"};
    QTest::newRow("date-time with microseconds")
        << times << time_rows << QStringLiteral("2023-01-31 14:05:00.123456") << QStringList{"1"};
    // This time is one microsecond before the epoch in UTC, -0.000001 s. Cutting the fraction
    // towards zero gives second 0, while rounding down gives second -1.
    QTest::newRow("date-time before 1970")
        << times << time_rows << QStringLiteral("1969-12-31 23:59:59.999999") << QStringList{"4"};
    QTest::newRow("date-time without fraction")
        << times << time_rows << QStringLiteral("2023-01-31 14:05:00") << QStringList{"3"};
    const QByteArray floats("id,v\n1,0.1\n2,0.30000000000000004\n3,0.3\n");
    // 0.30000000000000004 is the next double above 0.3. With fifteen significant digits both would
    // be shown as 0.3 and could not be told apart.
    QTest::newRow("float next to its neighbour")
        << floats << QStringList{"0.1", "0.3", "0.30000000000000004"} << QStringLiteral("0.30000000000000004")
        << QStringList{"2"};
    const QByteArray blanks("id,v\n1,Blank\n2,\n3,'Blank'\n4,x\n");
    // The missing row comes first as plain Blank. The text Blank is put in quotes, and the text
    // that already has quotes gets them escaped inside another pair.
    const QStringList blank_rows{"Blank", "'\\'Blank\\''", "'Blank'", "x"};
    QTest::newRow("missing beside the text Blank") << blanks << blank_rows << QStringLiteral("Blank") << QStringList{"2"};
    QTest::newRow("the text Blank") << blanks << blank_rows << QStringLiteral("'Blank'") << QStringList{"1"};
    QTest::newRow("the text 'Blank'") << blanks << blank_rows << QStringLiteral("'\\'Blank\\''") << QStringList{"3"};
}

void TstColumnDialogsPage::picked_value_filters_its_rows()
{
    // The fixture's rows are the oracle: a picked value keeps exactly the rows that hold it.
    QFETCH(QByteArray, csv);
    QFETCH(QStringList, offered);
    QFETCH(QString, picked);
    QFETCH(QStringList, kept_ids);
    Sheet sheet(csv);
    sheet.select(QStringLiteral("v"));
    _script->answer(fill_and_ok<FilterDialog>([](FilterDialog &dialog) { dialog.ui->pickValueToolButton->click(); }));
    QStringList shown;
    _script->answer([&](const ModalSeam::Request &request) {
        auto *picker = qobject_cast<PickUniqueValueDialog *>(request.dialog);
        // qWaitFor keeps the event loop running, so values gathered on another thread can be
        // delivered. If they do not come in 15 seconds the picker is cancelled and the comparison
        // of the shown rows fails.
        if (!picker || !QTest::qWaitFor([picker] { return picker->unique_values.has_value(); }, 15000))
            return ModalSeam::Answer::result(QDialog::Rejected);
        QListWidget *list = picker->ui->listWidget;
        for (int row = 1; row < list->count(); ++row) {
            shown << list->item(row)->text();
            if (list->item(row)->text() == picked)
                list->item(row)->setCheckState(Qt::Checked);
        }
        return ModalSeam::Answer::result(QDialog::Accepted);
    });
    sheet.page->on_filter();
    QTRY_VERIFY_WITH_TIMEOUT(sheet.page->ready(), 15000);
    QCOMPARE(shown, offered);
    QCOMPARE(_script->count(), 2);
    QCOMPARE(sheet.last_step()->step_type.name(), QStringLiteral("RUN_FILTER"));
    QCOMPARE(sheet.cells(QStringLiteral("id")), kept_ids);
}

void TstColumnDialogsPage::picker_says_why_it_has_no_values()
{
    // The worksheet cannot list a column it does not have: the picker stops waiting and says why,
    // without a second box.
    Sheet sheet("id,v\n1,a\n");
    // The picker is built directly, without a filter dialog, and its provider passes the request
    // on to the page. The column "gone" is not in the CSV.
    PickUniqueValueDialog picker(
        nullptr,
        [&sheet](const QString &column, qsizetype rows, const UniqueValueReceiver &receiver) {
            sheet.page->unique_value_provider(column, rows, receiver);
        },
        QStringLiteral("gone"));
    QTRY_VERIFY_WITH_TIMEOUT(!picker.windowTitle().startsWith(QLatin1String("Loading")), 15000);
    QCOMPARE(picker.windowTitle(), QStringLiteral("gone (values not available)"));
    QCOMPARE(picker.ui->listWidget->count(), 1);
    QCOMPARE(picker.ui->listWidget->item(0)->text(),
             QStringLiteral("The values could not be listed: Column \"gone\" does not exist."));
    // The row with the message must not be handed back as if it were a value of the column.
    QVERIFY(picker.selected_values().isEmpty());
    QCOMPARE(_script->count(), 0);
}

void TstColumnDialogsPage::sort_by_columns_named_like_the_prompt()
{
    Sheet sheet("Select column,selection\nx,1\ny,2\nx,3\n");
    sheet.select({});
    _script->answer(fill_and_ok<SortDialog>([](SortDialog &dialog) {
        const QList<QComboBox *> columns = dialog.column_combos();
        // The row is set by index because choosing by text would stop at the first match, which is
        // the prompt at row 0.
        columns[0]->setCurrentIndex(row_of(columns[0], QStringLiteral("Select column")));
        columns[1]->setCurrentIndex(row_of(columns[1], QStringLiteral("selection")));
        dialog.sort_order_combos()[1]->setCurrentText(SortDialog::SORT_DESC);
    }));
    sheet.page->on_sort_column(false, false);
    QTRY_VERIFY_WITH_TIMEOUT(sheet.page->ready(), 15000);
    QCOMPARE(sheet.last_step()->step_type.name(), QStringLiteral("SORT"));
    // The first column sorts upwards and the second downwards within it: x with 3, x with 1, then
    // y with 2.
    QCOMPARE(sheet.cells(QStringLiteral("Select column")), (QStringList{"x", "x", "y"}));
    QCOMPARE(sheet.cells(QStringLiteral("selection")), (QStringList{"3", "1", "2"}));
}

int main(int argc, char **argv)
{
    // The application object has to exist before the test creates its first widget.
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstColumnDialogsPage test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_columndialogs_page.moc"
