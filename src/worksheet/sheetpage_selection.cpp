// Column selection of the worksheet page: the state kept in the column view records and the
// mouse gestures on the grid that change it.
#include "sheetpage.h"

#include "gridmodel.h"

#include "foundation/appstatus.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// Selection state

int WSTab::__col_select_order_sorter(const ColViewStat &col_view_stat)
{
    return col_view_stat.select_order;
}

void WSTab::_select_record(ColViewStat &record)
{
    record.is_selected = true;
    record.select_order = select_order_last_used;
    ++select_order_last_used;
}

void WSTab::_deselect_record(ColViewStat &record)
{
    record.is_selected = false;
    record.select_order = -1;
}

bool WSTab::_any_selected() const
{
    const std::vector<ColViewStat> *records = _col_view_stat_list();
    return records && std::any_of(records->begin(), records->end(),
                                  [](const ColViewStat &record) { return record.is_selected; });
}

void WSTab::clear_selection()
{
    select_order_last_used = 0;
    if (std::vector<ColViewStat> *records = _col_view_stat_list()) {
        for (ColViewStat &record : *records)
            _deselect_record(record);
    }
}

QStringList WSTab::get_selected_columns(bool err_if_not_selected, bool visible_column_needed)
{
    QStringList selected;
    if (const std::vector<ColViewStat> *records = _col_view_stat_list()) {
        std::vector<ColViewStat> sorted = *records;
        std::stable_sort(sorted.begin(), sorted.end(), [](const ColViewStat &a, const ColViewStat &b) {
            return __col_select_order_sorter(a) < __col_select_order_sorter(b);
        });
        for (const ColViewStat &record : sorted) {
            if (!record.is_selected || (visible_column_needed && record.is_hidden))
                continue;
            selected << record.col_name;
        }
    }
    if (err_if_not_selected && selected.isEmpty()) {
        const QString msg = QStringLiteral("Please select ") +
                            (visible_column_needed ? QStringLiteral("visible ") : QString()) +
                            QStringLiteral("column(s) for this step.");
        alertbox->error(msg, {.user_error = true});
    }
    return selected;
}

void WSTab::save_selected_columns()
{
    arr_prev_selected_columns_ordered = get_selected_columns(false, false);
}

int WSTab::select_previously_selected_columns()
{
    select_order_last_used = 0;
    int count = 0;
    if (std::vector<ColViewStat> *records = _col_view_stat_list()) {
        for (const QString &name : std::as_const(arr_prev_selected_columns_ordered)) {
            for (ColViewStat &record : *records) {
                if (record.col_name == name) {
                    _select_record(record);
                    ++count;
                }
            }
        }
    }
    arr_prev_selected_columns_ordered.clear();
    return count;
}

// ---------------------------------------------------------------------------------------------
// Gestures on the header

bool WSTab::_grid_gesture_allowed()
{
    if (ready())
        return true;
    column_pressed = -1;
    column_entered = -1;
    column_clicked = -1;
    column_right_clicked = -1;
    return false;
}

void WSTab::_on_table_section_pressed(int section)
{
    if (!_grid_gesture_allowed())
        return;
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    if (section < 0) {
        column_entered = -1;
        column_clicked = -1;
        column_pressed = -1;
        return;
    }
    column_entered = -1;
    column_clicked = -1;
    column_pressed = section;
    _handle_column_selection();
}

void WSTab::_on_table_section_clicked(int section)
{
    if (!_grid_gesture_allowed())
        return;
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    if (section < 0) {
        previous_column_clicked = column_clicked;
        column_clicked = -1;
        return;
    }
    column_clicked = section;
    column_entered = -1;
    column_pressed = -1;
    _handle_column_selection();
}

void WSTab::_on_table_section_entered(int section)
{
    if (!_grid_gesture_allowed())
        return;
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    if (section < 0) {
        column_entered = -1;
        return;
    }
    column_entered = section;
    _handle_column_selection();
}

void WSTab::_on_table_section_released()
{
    // A drag selection ends with the button: a later column move or step run never applies it
    // again.
    column_pressed = -1;
    column_entered = -1;
}

void WSTab::_handle_column_selection()
{
    if (QApplication::keyboardModifiers() == Qt::NoModifier) {
        appstatus.ctl_pressed = false;
        appstatus.shift_pressed = false;
    }

    if (std::vector<ColViewStat> *records = _col_view_stat_list()) {
        if (column_right_clicked > -1) {
            const auto first = std::find_if(records->begin(), records->end(), [this](const ColViewStat &record) {
                return record.view_index == column_right_clicked;
            });
            const bool is_selected = first != records->end() && first->is_selected;
            if (!is_selected) {
                for (ColViewStat &record : *records) {
                    if (record.view_index == column_right_clicked)
                        _select_record(record);
                    else
                        _deselect_record(record);
                }
            }
            column_right_clicked = -1;
        } else if (appstatus.ctl_pressed && column_clicked > -1) {
            for (ColViewStat &record : *records) {
                if (record.view_index != column_clicked)
                    continue;
                if (record.is_selected)
                    _deselect_record(record);
                else
                    _select_record(record);
            }
            previous_column_clicked = column_clicked;
            column_clicked = -1;
        } else if (appstatus.shift_pressed && column_clicked > -1) {
            const bool anchor_selected =
                std::any_of(records->begin(), records->end(), [this](const ColViewStat &record) {
                    return record.view_index == previous_column_clicked && record.is_selected;
                });
            if (anchor_selected) {
                for (ColViewStat &record : *records) {
                    const bool in_range = previous_column_clicked < column_clicked
                                              ? previous_column_clicked < record.view_index &&
                                                    record.view_index <= column_clicked
                                              : column_clicked <= record.view_index &&
                                                    record.view_index < previous_column_clicked;
                    if (in_range)
                        _select_record(record);
                }
            }
            previous_column_clicked = column_clicked;
            column_clicked = -1;
        } else if (column_pressed > -1 && column_entered > -1) {
            const int low = std::min(column_pressed, column_entered);
            const int high = std::max(column_pressed, column_entered);
            for (ColViewStat &record : *records) {
                if (low <= record.view_index && record.view_index <= high) {
                    _select_record(record);
                    drag_selecting = true;
                } else {
                    _deselect_record(record);
                }
            }
        } else if (column_clicked > -1) {
            if (drag_selecting) {
                drag_selecting = false;
            } else {
                for (ColViewStat &record : *records) {
                    if (record.view_index == column_clicked)
                        _select_record(record);
                    else
                        _deselect_record(record);
                }
            }
            previous_column_clicked = column_clicked;
            column_clicked = -1;
        }
    }

    _handle_col_stats_change();
    _highlight_selected_columns();
}

void WSTab::_highlight_selected_columns()
{
    const std::vector<ColViewStat> *records = _col_view_stat_list();
    QTableView *view = table_view();
    if (!records || !view || !_any_selected())
        return;
    const int band = AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK;
    const int row_count = gridmodel ? gridmodel->rowCount() : 0;
    const int first_row = std::max(last_displayed_row - band, 0);
    const int last_row = std::min(last_displayed_row + band, row_count - 1);

    view->clearSelection();
    QAbstractItemModel *model = view->model();
    QItemSelectionModel *selection_model = view->selectionModel();
    if (last_row < first_row || !model || !selection_model)
        return;
    // Each selected column from the first through the last row of the band.
    QItemSelection selection;
    for (const ColViewStat &record : *records) {
        if (record.is_selected)
            selection.select(model->index(first_row, record.view_index), model->index(last_row, record.view_index));
    }
    selection_model->select(selection, QItemSelectionModel::Select);
}

// ---------------------------------------------------------------------------------------------
// Gestures on rows, cells and the scroll bar

void WSTab::_on_table_row_pressed(int row)
{
    if (!_grid_gesture_allowed())
        return;
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    if (row < 0)
        return;
    clear_selection();
    QTableView *view = table_view();
    if (!view)
        return;
    view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->selectRow(row);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectItems);
}

void WSTab::_on_table_cell_clicked(const QModelIndex &index)
{
    if (!_grid_gesture_allowed())
        return;
    // Only remembers the cell: its pop-up belongs to the context-menu request. Opened by a plain
    // click, the menu took the next Enter as a quick filter, a step the user never confirmed.
    table_cell_click_row_index = index.row();
    table_cell_click_column_index = index.column();
    clear_selection();
    _hide_col_stats();
}

void WSTab::_on_table_vertical_scrolled(int value)
{
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    last_displayed_row = value;
    if (!wsm || !wsm->ws)
        return;
    if (_any_selected())
        _highlight_selected_columns();
}
