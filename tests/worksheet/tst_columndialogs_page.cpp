// The filter, sort and quick pivot dialogs on a real worksheet page over a small CSV file: the
// commands open the real dialogs, a script fills them in as a user would, and the page runs the
// step they give.
#include "csv_sheet.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "worksheet/sheetpage.h"

#include "dialogs/filterdialog.h"
#include "dialogs/quickpivotdialog.h"
#include "dialogs/sortdialog.h"
#include "dialogs/uniquevaluepicker.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheets/wsm.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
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
    return [fill](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<Dialog *>(request.dialog);
        if (!dialog)
            return ModalSeam::Answer::result(QDialog::Rejected);
        fill(*dialog);
        if (auto *box = dialog->template findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")))
            box->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(dialog->result());
    };
}

// The row of `text` after the prompt at row 0.
int row_of(const QComboBox *combo, const QString &text)
{
    for (int row = 1; row < combo->count(); ++row) {
        if (combo->itemText(row) == text)
            return row;
    }
    return -1;
}

} // namespace

class TstColumnDialogsPage : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QDir(CoreDef::AUTOSAVE_PATH()).removeRecursively();
        _script = std::make_unique<ModalScript>();
    }
    void cleanup() { _script.reset(); }

    void filter_keeps_picked_missing_and_quoted_values();
    void sort_by_columns_named_like_the_prompt();
    void quick_pivot_on_columns_named_like_the_prompts();

private:
    std::unique_ptr<ModalScript> _script;
};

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
        for (int row = 2; row < list->count(); ++row) {
            if (list->item(row)->text() == QLatin1String("O'Brien"))
                list->item(row)->setCheckState(Qt::Checked);
        }
        return ModalSeam::Answer::result(QDialog::Accepted);
    });
    sheet.page->on_filter();
    QTRY_VERIFY_WITH_TIMEOUT(sheet.page->ready(), 15000);
    QCOMPARE(offered, (QStringList{"Select All", "Blank", "Blank", "O'Brien", "O'Briens", "Smith"}));
    QCOMPARE(_script->count(), 2);
    QCOMPARE(sheet.last_step()->step_type.name(), QStringLiteral("RUN_FILTER"));
    QCOMPARE(sheet.last_step()->param_text(StepParam::FILTER_EXPRESSION),
             QStringLiteral("col[a\\]b] == [BLANK, 'O\\'Brien']"));
    QCOMPARE(sheet.cells(QStringLiteral("id")), (QStringList{"1", "3", "6"}));
    QCOMPARE(sheet.cells(QStringLiteral("a]b")), (QStringList{"O'Brien", "<missing>", "<missing>"}));
}

void TstColumnDialogsPage::sort_by_columns_named_like_the_prompt()
{
    Sheet sheet("Select column,selection\nx,1\ny,2\nx,3\n");
    sheet.select({});
    _script->answer(fill_and_ok<SortDialog>([](SortDialog &dialog) {
        const QList<QComboBox *> columns = dialog.column_combos();
        columns[0]->setCurrentIndex(row_of(columns[0], QStringLiteral("Select column")));
        columns[1]->setCurrentIndex(row_of(columns[1], QStringLiteral("selection")));
        dialog.sort_order_combos()[1]->setCurrentText(SortDialog::SORT_DESC);
    }));
    sheet.page->on_sort_column(false, false);
    QTRY_VERIFY_WITH_TIMEOUT(sheet.page->ready(), 15000);
    QCOMPARE(sheet.last_step()->step_type.name(), QStringLiteral("SORT"));
    QCOMPARE(sheet.cells(QStringLiteral("Select column")), (QStringList{"x", "x", "y"}));
    QCOMPARE(sheet.cells(QStringLiteral("selection")), (QStringList{"3", "1", "2"}));
}

void TstColumnDialogsPage::quick_pivot_on_columns_named_like_the_prompts()
{
    Sheet sheet("Select column,selection\nx,1\ny,2\nx,3\n");
    sheet.select({});
    DataFrame::Ptr pivot;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_display_in_memory_conn(
        [&pivot](const std::shared_ptr<const DataFrame> &df, const QString &, const QString &) { pivot = df; },
        &context);
    _script->answer(fill_and_ok<QuickPivotDialog>([](QuickPivotDialog &dialog) {
        QComboBox *level = dialog.ui->groupByL1ComboBox;
        level->setCurrentIndex(row_of(level, QStringLiteral("Select column")));
        QComboBox *summary = dialog.ui->summaryColumnComboBox;
        summary->setCurrentIndex(row_of(summary, QStringLiteral("selection")));
        dialog.ui->summaryMethodComboBox->setCurrentText(QStringLiteral("Sum"));
    }));
    sheet.page->on_quick_pivot();
    QTRY_VERIFY_WITH_TIMEOUT(pivot, 15000);
    QCOMPARE(_script->count(), 1);
    QCOMPARE(pivot->column_names(), (QStringList{"Select column", "Sum of selection"}));
    QCOMPARE(pivot->cell_text(0, 0), QStringLiteral("x"));
    QCOMPARE(pivot->cell(0, 1).toDouble(), 4.0);
    QCOMPARE(pivot->cell_text(1, 0), QStringLiteral("y"));
    QCOMPARE(pivot->cell(1, 1).toDouble(), 2.0);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstColumnDialogsPage test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_columndialogs_page.moc"
