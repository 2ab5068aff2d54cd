/*
 * Fills the rows of column and order boxes, preselects the columns handed in, and on accept()
 * turns the rows back into two parallel result lists. arr_selected_col_name is both input and
 * result, so it holds the preselection until OK rewrites it.
 */
#include "sortdialog.h"

#include "platformbase/iconbank.h"

#include <QComboBox>

SortDialog::SortDialog(QWidget *parent, const QStringList &all_column_names, const QStringList &selected_col_name)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::Form_sort>())
    , arr_all_column_names(all_column_names)
    , arr_selected_col_name(selected_col_name)
{
    ui->setupUi(this);
    setWindowIcon(icons.sort_column_icon);
    const QList<QComboBox *> columns = column_combos();
    const QList<QComboBox *> orders = sort_order_combos();
    for (QComboBox *combo : columns)
        populate_column_combo(combo);
    // Stops at the shorter of the two: unused rows stay on the placeholder, and a sixth name gets
    // no row.
    for (qsizetype i = 0; i < arr_selected_col_name.size() && i < ROWS; ++i)
        pre_populate_combo(columns[i], arr_selected_col_name[i], orders[i]);
}

SortDialog::~SortDialog() = default;

QList<QComboBox *> SortDialog::column_combos() const
{
    return {ui->columnComboBox_1, ui->columnComboBox_2, ui->columnComboBox_3, ui->columnComboBox_4,
            ui->columnComboBox_5};
}

QList<QComboBox *> SortDialog::sort_order_combos() const
{
    return {ui->sortOrderComboBox_1, ui->sortOrderComboBox_2, ui->sortOrderComboBox_3, ui->sortOrderComboBox_4,
            ui->sortOrderComboBox_5};
}

void SortDialog::populate_column_combo(QComboBox *column_combo) const
{
    // Goes in first, so that index 0 means no column is chosen; handle_column_combo relies on
    // that.
    column_combo->addItem(SELECT_COLUMN);
    column_combo->addItems(arr_all_column_names);
}

void SortDialog::pre_populate_combo(QComboBox *column_combo, const QString &selected_col_name,
                                    QComboBox *sort_order_combo)
{
    // Row 0 is the placeholder, also for a column that carries its text.
    for (int row = 1; row < column_combo->count(); ++row) {
        if (column_combo->itemText(row) == selected_col_name) {
            column_combo->setCurrentIndex(row);
            break;
        }
    }
    sort_order_combo->setCurrentText(SORT_ASC);
}

void SortDialog::handle_column_combo(QComboBox *column_combo, QComboBox *sort_order_combo)
{
    // A skipped row leaves no gap: with only rows 1 and 3 filled, both lists get two entries, and
    // equal positions belong together.
    if (column_combo->currentIndex() <= 0)
        return;
    arr_selected_col_name.append(column_combo->currentText());
    arr_asc.append(sort_order_combo->currentText() != SORT_DESC);
}

void SortDialog::_on_ok()
{
    // Without this the preselected names would stay in front of the picked ones and no longer line
    // up with arr_asc.
    arr_selected_col_name.clear();
    arr_asc.clear();
    const QList<QComboBox *> columns = column_combos();
    const QList<QComboBox *> orders = sort_order_combos();
    for (int i = 0; i < ROWS; ++i)
        handle_column_combo(columns[i], orders[i]);
}

void SortDialog::accept()
{
    _on_ok();
    ZLVDialog::accept();
}
