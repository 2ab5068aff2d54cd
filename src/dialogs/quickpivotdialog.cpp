#include "quickpivotdialog.h"

#include "platformbase/iconbank.h"

#include <QComboBox>

namespace {

// Makes the entry after the prompt that reads `text` current; a column named like the prompt
// is still that column.
void preselect(QComboBox *combo, const QString &text)
{
    for (int row = 1; row < combo->count(); ++row) {
        if (combo->itemText(row) == text) {
            combo->setCurrentIndex(row);
            return;
        }
    }
}

} // namespace

QuickPivotDialog::QuickPivotDialog(QWidget *parent, const QStringList &arr_all_columns,
                                   const QStringList &arr_numeric_columns, const QStringList &arr_selected_columns)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::Form_quickpivot>())
{
    ui->setupUi(this);
    setWindowIcon(icons.quick_pivot_icon);
    const qsizetype n = arr_selected_columns.size();
    // The last selected column is the summary; those before it fill the levels, then the label.
    const struct
    {
        QComboBox *combo;
        qsizetype min_selected;
        qsizetype selected_at;
    } steps[] = {
        {ui->groupByL1ComboBox, 1, 0}, {ui->groupByL2ComboBox, 3, 1}, {ui->groupByL3ComboBox, 4, 2},
        {ui->groupByL4ComboBox, 5, 3}, {ui->groupByL5ComboBox, 6, 4}, {ui->columnLabelComboBox, 7, 5},
    };
    for (const auto &step : steps) {
        step.combo->addItems(arr_all_columns);
        if (n >= step.min_selected)
            preselect(step.combo, arr_selected_columns.at(step.selected_at));
    }
    ui->summaryColumnComboBox->addItems(arr_numeric_columns);
    if (n >= 2 && arr_numeric_columns.contains(arr_selected_columns.last()))
        preselect(ui->summaryColumnComboBox, arr_selected_columns.last());
}

QuickPivotDialog::~QuickPivotDialog() = default;

bool QuickPivotDialog::is_prompt(const QComboBox *combo)
{
    return !combo || combo->currentIndex() <= 0;
}
