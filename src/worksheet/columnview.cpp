// The worksheet page's column view: the selection in the column records and the gestures that
// change it, hiding, showing, moving and widths of columns, and the one selected column's
// statistics.
#include "columnview.h"

#include "sheetpage.h"

#include "gridmodel.h"

#include "foundation/appstatus.h"
#include "common/commonwidgets_histogram.h"
#include "common/commonwidgets_thread.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "sheetjobs.h"

#include <QApplication>
#include <QCursor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QTableView>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

// Keeps column selection in the page's column records, not in the table view, and redraws the view
// from them. Mouse handlers only note which section was pressed, entered or clicked;
// _handle_column_selection turns those notes into record changes, then refreshes statistics and
// highlight. Keyboard handling changes the records itself and ends with the same refresh.
// Statistics come from a cache or a background job, and a generation number discards results that
// were started before the cache was emptied. Width changes rely on order: widths are stored before
// columns are hidden or moved, and restored after.
ColumnView::ColumnView(WSTab &page)
    : _page(page)
{
}

// ---------------------------------------------------------------------------------------------
// Selection state

int ColumnView::col_select_order_sorter(const ColViewStat &col_view_stat)
{
    return col_view_stat.select_order;
}

// Numbers rise with each selection, so picking C and then A gives C the lower number. Selecting a
// record again moves it to the end of the order. Deselecting leaves gaps in the numbers, which do
// no harm because they are only compared.
void ColumnView::_select_record(ColViewStat &record)
{
    record.is_selected = true;
    record.select_order = select_order_last_used;
    ++select_order_last_used;
}

void ColumnView::_deselect_record(ColViewStat &record)
{
    record.is_selected = false;
    record.select_order = -1;
}

bool ColumnView::_any_selected() const
{
    const std::vector<ColViewStat> *records = _page._col_view_stat_list();
    return records && std::any_of(records->begin(), records->end(),
                                  [](const ColViewStat &record) { return record.is_selected; });
}

// Numbering can restart at 0 because no record keeps an older number after this.
void ColumnView::clear_selection()
{
    select_order_last_used = 0;
    if (std::vector<ColViewStat> *records = _page._col_view_stat_list()) {
        for (ColViewStat &record : *records)
            _deselect_record(record);
    }
}

// Returns names in the order the user picked them, not in grid order: C picked before A gives "C,
// A". Hidden columns are dropped only when visible ones are asked for. The error box appears only
// on request, and the empty list is returned either way.
QStringList ColumnView::get_selected_columns(bool err_if_not_selected, bool visible_column_needed)
{
    QStringList selected;
    if (const std::vector<ColViewStat> *records = _page._col_view_stat_list()) {
        // Sorts a copy, because the order of the page's own records must not change. Deselected
        // records carry -1 and sort to the front, where the loop skips them.
        std::vector<ColViewStat> sorted = *records;
        std::stable_sort(sorted.begin(), sorted.end(), [](const ColViewStat &a, const ColViewStat &b) {
            return col_select_order_sorter(a) < col_select_order_sorter(b);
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
        _page.alertbox->error(msg, {.user_error = true});
    }
    return selected;
}

void ColumnView::save_selected_columns()
{
    // Saves names, hidden columns included, so the selection can be found again in a list of
    // records that has been rebuilt since.
    arr_prev_selected_columns_ordered = get_selected_columns(false, false);
}

// Selects the saved names in their saved order, so the first one gets number 0 again. Names that
// no longer exist are skipped, and the count tells how many records were selected. The saved list
// is emptied, so a second call returns 0.
int ColumnView::select_previously_selected_columns()
{
    select_order_last_used = 0;
    int count = 0;
    if (std::vector<ColViewStat> *records = _page._col_view_stat_list()) {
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

bool ColumnView::_grid_gesture_allowed()
{
    if (_page.ready())
        return true;
    // While the page is busy the gesture is dropped, not postponed. Without this reset a
    // half-finished press or click would be applied by the next gesture after the page is ready.
    column_pressed = -1;
    column_entered = -1;
    column_clicked = -1;
    column_right_clicked = -1;
    return false;
}

void ColumnView::_on_table_section_pressed(int section)
{
    if (!_grid_gesture_allowed())
        return;
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    if (section < 0) {
        column_entered = -1;
        column_clicked = -1;
        column_pressed = -1;
        return;
    }
    column_entered = -1;
    column_clicked = -1;
    // A press alone changes no record; the drag branch needs a pressed and an entered section. The
    // call still refreshes statistics and highlight.
    column_pressed = section;
    _handle_column_selection();
}

void ColumnView::_on_table_section_clicked(int section)
{
    if (!_grid_gesture_allowed())
        return;
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    if (section < 0) {
        previous_column_clicked = column_clicked;
        column_clicked = -1;
        return;
    }
    column_clicked = section;
    // The drag notes must go, since the drag branch is tested before the plain click branch and
    // would otherwise take this click.
    column_entered = -1;
    column_pressed = -1;
    _handle_column_selection();
}

void ColumnView::_on_table_section_entered(int section)
{
    if (!_grid_gesture_allowed())
        return;
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    if (section < 0) {
        column_entered = -1;
        return;
    }
    // Each section the pointer enters recomputes the whole range from the pressed one, so the
    // selection shrinks again when the pointer moves back.
    column_entered = section;
    _handle_column_selection();
}

void ColumnView::_on_table_section_released()
{
    // A drag selection ends with the button: a later column move or step run never applies it
    // again.
    column_pressed = -1;
    column_entered = -1;
}

// Applies at most one noted gesture, by fixed priority: right click, Ctrl click, Shift click,
// drag, plain click. Click notes are reset once used, so the next call does not repeat them. With
// no gesture noted, the call only refreshes statistics and highlight.
void ColumnView::_handle_column_selection()
{
    // No modifier is held now, so flags that are still set are stale and would turn a plain click
    // into a Ctrl or Shift click.
    if (QApplication::keyboardModifiers() == Qt::NoModifier) {
        _page.appstatus.ctl_pressed = false;
        _page.appstatus.shift_pressed = false;
    }

    if (std::vector<ColViewStat> *records = _page._col_view_stat_list()) {
        if (column_right_clicked > -1) {
            const auto first = std::find_if(records->begin(), records->end(), [this](const ColViewStat &record) {
                return record.view_index == column_right_clicked;
            });
            // A right click inside the selection keeps all of it, so the menu acts on every
            // selected column. Outside the selection, it selects just the clicked column.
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
        } else if (_page.appstatus.ctl_pressed && column_clicked > -1) {
            // Toggles the clicked column and leaves the others as they are.
            for (ColViewStat &record : *records) {
                if (record.view_index != column_clicked)
                    continue;
                if (record.is_selected)
                    _deselect_record(record);
                else
                    _select_record(record);
            }
            // The column becomes the anchor even when it was just switched off. A Shift click
            // straight after that finds an unselected anchor and adds no range.
            previous_column_clicked = column_clicked;
            column_clicked = -1;
        } else if (_page.appstatus.shift_pressed && column_clicked > -1) {
            const bool anchor_selected =
                std::any_of(records->begin(), records->end(), [this](const ColViewStat &record) {
                    return record.view_index == previous_column_clicked && record.is_selected;
                });
            if (anchor_selected) {
                for (ColViewStat &record : *records) {
                    // The anchor is left out because it is already selected and keeps its place in
                    // the order. From anchor 2 a click on 5 adds 3, 4 and 5; from anchor 5 a click
                    // on 2 adds 2, 3 and 4.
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
            // The drag may go either way, so the two ends are put in order first. Columns outside
            // the range are deselected, also those chosen before the drag.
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
            // The first plain click after a drag only clears the flag. Otherwise it would cut the
            // dragged range down to a single column.
            if (drag_selecting)
                drag_selecting = false;
            else
                _select_only_column(column_clicked);
            previous_column_clicked = column_clicked;
            column_clicked = -1;
        }
    }

    _handle_col_stats_change();
    _highlight_selected_columns();
}

// Marks the selected columns in the view, but only for a band of rows around the scroll position,
// so the cost does not grow with the length of the data. Scrolling calls it again to move the band
// along. With no column selected it leaves the view's own selection, such as a row, untouched.
void ColumnView::_highlight_selected_columns()
{
    const std::vector<ColViewStat> *records = _page._col_view_stat_list();
    QTableView *view = _page.table_view();
    if (!records || !view || !_any_selected())
        return;
    const int band = AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK;
    const int row_count = _page.gridmodel ? _page.gridmodel->rowCount() : 0;
    // The band is clipped to the data. With a band of 100 rows, say, and 1000 rows in all,
    // position 250 gives rows 150 to 350 and position 950 gives 850 to 999.
    const int first_row = std::max(last_displayed_row - band, 0);
    const int last_row = std::min(last_displayed_row + band, row_count - 1);

    view->clearSelection();
    QAbstractItemModel *model = view->model();
    QItemSelectionModel *selection_model = view->selectionModel();
    // A grid without rows has a last row of -1, below the first row 0, so the old marks are
    // cleared and nothing is drawn.
    if (last_row < first_row || !model || !selection_model)
        return;
    // Each selected column from the first through the last row of the band.
    QItemSelection selection;
    for (const ColViewStat &record : *records) {
        if (record.is_selected)
            selection.select(model->index(first_row, record.view_index), model->index(last_row, record.view_index));
    }
    // Select adds to what is marked, which is why the old marks had to be cleared above.
    selection_model->select(selection, QItemSelectionModel::Select);
}

// ---------------------------------------------------------------------------------------------
// Gestures on rows, cells and the scroll bar

void ColumnView::_on_table_row_pressed(int row)
{
    if (!_grid_gesture_allowed())
        return;
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    if (row < 0)
        return;
    // Row and column selection exclude each other, so the column records are cleared before the
    // row is marked.
    clear_selection();
    QTableView *view = _page.table_view();
    if (!view)
        return;
    // A view limited to single items cannot mark a whole row. The mode is widened just for this
    // call and then set back, so later clicks pick single cells again.
    view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->selectRow(row);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectItems);
}

void ColumnView::_on_table_cell_clicked(const QModelIndex &index)
{
    if (!_grid_gesture_allowed())
        return;
    // Only remembers the cell: its pop-up belongs to the context-menu request. Opened by a plain
    // click, the menu took the next Enter as a quick filter, a step the user never confirmed.
    _page.table_cell_click_row_index = index.row();
    _page.table_cell_click_column_index = index.column();
    clear_selection();
    _hide_col_stats();
}

void ColumnView::_on_table_vertical_scrolled(int value)
{
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    // Noted even when no worksheet is loaded, because the next highlight centres its band on this
    // row.
    last_displayed_row = value;
    if (!_page.wsm || !_page.wsm->ws)
        return;
    if (_any_selected())
        _highlight_selected_columns();
}

// Goes through all records, so exactly the named column stays selected. It also becomes the anchor
// for a later Shift click.
void ColumnView::_select_only_column(int view_index)
{
    if (std::vector<ColViewStat> *records = _page._col_view_stat_list()) {
        for (ColViewStat &record : *records) {
            if (record.view_index == view_index)
                _select_record(record);
            else
                _deselect_record(record);
        }
    }
    previous_column_clicked = view_index;
}

// Returns true when the key has been dealt with and the table should not act on it, false to let
// the table handle it as usual. The shortcuts change the records directly and do not pass through
// the mouse notes.
bool ColumnView::_on_table_key_pressed(QKeyEvent *event)
{
    QTableView *view = _page.table_view();
    if (!view || !view->model() || !_page._col_view_stat_list())
        return false;
    // Drops the keypad flag, which Qt sets on some arrow keys and which would make the exact
    // comparisons below fail.
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = event->key();
    const QModelIndex current = view->currentIndex();
    const int column = current.isValid() ? current.column() : -1;
    const int columns = view->model()->columnCount();

    // The same two steps that end _handle_column_selection, needed after any direct change of the
    // records.
    const auto show_selection = [&] {
        _handle_col_stats_change();
        _highlight_selected_columns();
    };

    if (key == Qt::Key_Space && mods == Qt::ControlModifier) {
        // The key counts as handled even when nothing can be selected, so the table does not apply
        // its own meaning of the shortcut.
        if (column < 0 || !_grid_gesture_allowed())
            return true;
        _page.table_cell_click_row_index = -1;
        _page.table_cell_click_column_index = -1;
        _select_only_column(column);
        show_selection();
        return true;
    }
    if ((key == Qt::Key_Down || key == Qt::Key_Up) && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        // The cells to the end of the data in one direction: what a column step acts on is the
        // whole column.
        if (column < 0 || !_grid_gesture_allowed())
            return true;
        _page.table_cell_click_row_index = -1;
        _page.table_cell_click_column_index = -1;
        _select_only_column(column);
        show_selection();
        return true;
    }
    if (key == Qt::Key_Space && mods == Qt::ShiftModifier) {
        if (!current.isValid())
            return true;
        _on_table_row_pressed(current.row());
        // Selecting the row moves the cursor to its first cell; it stays where it was.
        view->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
        return true;
    }
    // Adds the neighbouring column and moves the cursor onto it: from column 3, Right adds column
    // 4. The selection only grows, so going back deselects nothing. Without a selected column the
    // key is left to the table.
    if ((key == Qt::Key_Left || key == Qt::Key_Right) && mods == Qt::ShiftModifier && _any_selected()) {
        if (column < 0 || !_grid_gesture_allowed())
            return true;
        const int target = column + (key == Qt::Key_Right ? 1 : -1);
        // At the edge of the grid the key is swallowed, so the table cannot start a cell selection
        // of its own.
        if (target < 0 || target >= columns)
            return true;
        if (std::vector<ColViewStat> *records = _page._col_view_stat_list()) {
            for (ColViewStat &record : *records) {
                // A column that is already selected is passed over, so it keeps its place in the
                // selection order.
                if (record.view_index == target && !record.is_selected)
                    _select_record(record);
            }
        }
        previous_column_clicked = target;
        // NoUpdate moves the cursor without touching the marks in the view; show_selection redraws
        // those from the records.
        view->selectionModel()->setCurrentIndex(view->model()->index(current.row(), target),
                                                QItemSelectionModel::NoUpdate);
        view->scrollTo(view->currentIndex());
        show_selection();
        return true;
    }
    const bool moves_cursor = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up ||
                              key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
                              key == Qt::Key_Home || key == Qt::Key_End;
    // Does not return true: the selection is cleared, and the table then moves the cursor itself.
    if (moves_cursor && mods == Qt::NoModifier && _any_selected() && _grid_gesture_allowed()) {
        // As a click on a cell: the cursor moves on and the column selection ends.
        clear_selection();
        _hide_col_stats();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Column visibility and order

void ColumnView::on_toggle_visible_column()
{
    if (!_page._ws_ready_check())
        return;
    std::vector<ColViewStat> *records = _page._col_view_stat_list();
    if (!records)
        return;

    bool any_selected = false;
    bool any_hidden = false;
    for (const ColViewStat &record : *records) {
        any_selected = any_selected || record.is_selected;
        any_hidden = any_hidden || record.is_hidden;
    }

    // With nothing selected, the command offers to show all hidden columns. If none are hidden, it
    // can only ask for a selection.
    if (!any_selected) {
        if (any_hidden) {
            const auto answer = _page.alertbox->question(
                QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"),
                {.title = QStringLiteral("Make all columns visible?"),
                 .buttons = MsgBox::Yes | MsgBox::No,
                 .default_button = MsgBox::Yes});
            if (answer == MsgBox::Yes) {
                for (ColViewStat &record : *records)
                    record.is_hidden = false;
                restore_column_widths();
                _page.refresh_model_view();
            }
            return;
        }
        _page.alertbox->error(QStringLiteral("Please select column(s) to hide."), {.user_error = true});
        return;
    }

    // Must come before any record is hidden, because store_column_widths skips hidden records and
    // the current widths would be lost.
    store_column_widths();

    // One hidden column among the selected ones is enough to make the whole command show columns
    // instead of hiding them.
    const bool show_mode = std::any_of(records->begin(), records->end(), [](const ColViewStat &record) {
        return record.is_selected && record.is_hidden;
    });
    if (!show_mode) {
        for (ColViewStat &record : *records) {
            if (!record.is_selected)
                continue;
            record.is_hidden = true;
            // Hidden columns leave the selection, so a later step does not act on columns the user
            // cannot see.
            _deselect_record(record);
        }
    } else {
        for (ColViewStat &selected : *records) {
            if (!selected.is_selected)
                continue;
            // The run of hidden columns around the selected one, up to the nearest visible
            // column on each side or the edge of the grid.
            int prev = -1;
            // These starting values mean that no visible column was found on that side, so the run
            // reaches to the edge of the grid.
            int next = NO_VISIBLE_COLUMN_ON_THE_RIGHT;
            for (const ColViewStat &other : *records) {
                if (other.is_hidden)
                    continue;
                // Keeps the nearest visible column at or left of the selected one; the test below
                // does the same to the right. With 2 and 3 hidden and 2 selected, the bounds
                // become 1 and 4 and the whole run is shown. A selected column that is visible
                // finds itself on both sides and is merely deselected.
                if (prev <= other.view_index && other.view_index <= selected.view_index)
                    prev = other.view_index;
                if (selected.view_index <= other.view_index && other.view_index <= next)
                    next = other.view_index;
            }
            for (ColViewStat &record : *records) {
                if (prev <= record.view_index && record.view_index <= next) {
                    record.is_hidden = false;
                    // Records in the run are deselected at once, so the outer loop does not work
                    // through the same run again.
                    _deselect_record(record);
                }
            }
        }
    }

    restore_column_widths();
    _page.refresh_model_view();
    if (QTableView *view = _page.table_view())
        view->clearSelection();
}

// Moves every selected record one position towards `step` (-1 left, +1 right), past a neighbour
// that is not selected.
static void move_selected(std::vector<ColViewStat> &records, int step)
{
    const int n = int(records.size());
    // Moves the selected column at this position by swapping places with an unselected neighbour.
    // At the edge there is no neighbour, and the column stays where it is.
    const auto move_at = [&records, step](int position) {
        for (ColViewStat &moving : records) {
            if (moving.view_index != position || !moving.is_selected)
                continue;
            for (ColViewStat &neighbour : records) {
                if (neighbour.view_index == position + step && !neighbour.is_selected) {
                    // Only the view positions change places; the records stay where they are in
                    // the list, so the running loops are not disturbed.
                    std::swap(moving.view_index, neighbour.view_index);
                    break;
                }
            }
        }
    };
    // Starts on the side the columns move towards, so a selected block stays together. Moving B
    // and C left in "A B C" swaps B with A, then C with A, giving "B C A". Starting from the
    // right, C would be blocked by the selected B and left behind.
    if (step < 0) {
        for (int position = 0; position < n; ++position)
            move_at(position);
    } else {
        for (int position = n; position >= 0; --position)
            move_at(position);
    }
}

void ColumnView::_move_selected_columns(int step)
{
    if (!_page._ws_ready_check())
        return;
    std::vector<ColViewStat> *records = _page._col_view_stat_list();
    if (!records)
        return;
    // Widths are read by view position, so they must be stored before the positions change. They
    // go back after the refresh, each with its own column.
    store_column_widths();
    move_selected(*records, step);
    _page.refresh_model_view();
    restore_column_widths();
    // Brings the highlight to the columns' new positions.
    _handle_column_selection();
}

// ---------------------------------------------------------------------------------------------
// Column statistics

void ColumnView::clear_col_stats_cache()
{
    col_stats_cache_list = {};
    // A job that is still running holds the older number, so its result is turned away when it
    // arrives.
    ++col_stats_cache_generation;
}

// Renaming leaves the numbers valid, so the cached entry is kept under its new name and need not
// be computed again. The first match is enough, since a new result replaces the entry of the same
// name.
void ColumnView::rename_cached_col_stats(const QString &old_col_name, const QString &new_col_name)
{
    for (const ColStatsPtr &stats : col_stats_cache_list) {
        if (stats && stats->col_name == old_col_name) {
            stats->col_name = new_col_name;
            break;
        }
    }
}

void ColumnView::_hide_col_stats()
{
    if (_page.ui)
        _page.ui->hide_mini_hist();
    _page.show_status_bar2(QString());
}

// Goes by the start of the type name: "int64", "uint8" and "float32" match, while "object" and
// "datetime64[ns]" do not. Upper and lower case count, so "Int64" does not match either.
static bool has_statistics(const QString &dtype_name)
{
    for (const char *prefix : {"int", "uint", "float", "bool"}) {
        if (dtype_name.startsWith(QLatin1String(prefix), Qt::CaseSensitive))
            return true;
    }
    return false;
}

// Decides what the statistics area shows after a change of selection. Just one visible column must
// be selected; otherwise the area is cleared.
void ColumnView::_handle_col_stats_change()
{
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() != 1) {
        _hide_col_stats();
        return;
    }
    const QString &col_name = selected.first();
    // The histogram of this column is already on show, so a repeated gesture or key neither
    // redraws it nor starts a job.
    if (_page.ui && _page.ui->mini_hist_action->isVisible() && last_hist_col_name == col_name)
        return;

    const DataFrame::Ptr df = _page.wsm && _page.wsm->ws ? _page.wsm->ws->df.get() : DataFrame::Ptr();
    const Column *column = df ? df->column(col_name) : nullptr;
    if (column && has_statistics(column->dtype_name())) {
        // Tries the cache first. On a miss display_col_stats hides the previous histogram, and a
        // job is started whose result is shown on arrival.
        if (!display_col_stats(col_name))
            _page._start_col_stats_thread(col_name);
        return;
    }
    _hide_col_stats();
}

// Shows cached statistics and returns true only if they are on screen; it does not start a job.
// Without a name it takes the one visible column selected.
bool ColumnView::display_col_stats(const std::optional<QString> &col_name)
{
    try {
        QString name;
        if (!col_name || col_name->isEmpty()) {
            const QStringList selected = get_selected_columns(false, true);
            if (selected.size() != 1)
                return false;
            name = selected.first();
        } else {
            name = *col_name;
        }
        // Set before the cache is searched, so it can name a column that has no histogram yet.
        // Code that relies on it must also check that the histogram is visible.
        last_hist_col_name = name;

        for (const ColStatsPtr &entry : col_stats_cache_list) {
            if (!entry || entry->col_name != name)
                continue;
            const auto stat = [&entry](const char *key) -> double {
                const auto it = entry->stats.constFind(QLatin1String(key));
                // A missing statistic is handled as a failure through the catch below, so no
                // half-filled histogram is shown.
                if (it == entry->stats.constEnd())
                    throw ZLVError(QStringLiteral("No statistic ") + QLatin1String(key));
                return *it;
            };
            const double count = stat("count");
            // Converting a NaN or an infinite value to an integer is undefined in C++, so it must
            // be stopped before the casts below.
            if (!std::isfinite(count))
                throw ZLVError(QStringLiteral("The count is not a number."));
            QVariantList hist_values;
            for (qint64 value : entry->hist_values)
                hist_values << value;
            QVariantList bin_edges;
            for (double edge : entry->bin_edges)
                bin_edges << edge;
            _page.ui->mini_hist->update_stats(hist_values, bin_edges, qint64(count), stat("min"), stat("25%"),
                                        stat("50%"), stat("75%"), stat("max"), stat("mean"), stat("std"),
                                        entry->is_boolean_field);
            _page.ui->display_mini_hist();
            _display_status_bar_stats(qint64(count), stat("mean"), stat("std"));
            return true;
        }
        _hide_col_stats();
        return false;
    } catch (...) {
        // Statistics are an extra, so a failure goes to the debug log and clears the area without
        // interrupting the user.
        _page.logger.debug(QStringLiteral("Cannot show histogram: ") + exception_text());
        _hide_col_stats();
        return false;
    }
}

void ColumnView::_display_status_bar_stats(qint64 total_rows, double mean, double std_var)
{
    // A statistic that does not exist (the deviation of a single value) is shown as such.
    const NumberFormatUtil &format = _page.number_format_util;
    // The sum is not among the statistics passed in; it is worked out as count times mean, so 4
    // values with a mean of 2.5 show 10.
    _page.show_status_bar2(QStringLiteral(" Count: ") + format.format_number(total_rows) +
                           QStringLiteral("   |   Sum: ") + format.format_number(double(total_rows) * mean) +
                           QStringLiteral("   |   Std Dev: ") + format.format_number(std_var) + QStringLiteral(" "));
}

void ColumnView::_start_col_stats_thread(const QString &selected_column_name)
{
    auto *job = new ColStatsThread(&_page, _page.wsm, selected_column_name);
    // Copied when the job starts, so the callback can tell whether the cache has been emptied in
    // the meantime.
    const quint64 generation = col_stats_cache_generation;
    _page.start_dynamic_thread(job, [this, generation](ZLVThread *finished) {
        _col_stats_thread_finished(finished, generation);
    });
}

static ColStatsPtr col_stats_of(ZLVThread *job)
{
    auto *col_stats_thread = qobject_cast<ColStatsThread *>(job);
    return col_stats_thread ? col_stats_thread->col_stats : ColStatsPtr();
}

void ColumnView::_col_stats_thread_finished(ZLVThread *col_stats_thread, quint64 cache_generation)
{
    const ColStatsPtr col_stats = col_stats_of(col_stats_thread);
    auto *job = qobject_cast<ColStatsThread *>(col_stats_thread);
    // Reports a failure only if it belongs to the current cache. An outdated one goes on to
    // _on_col_stats_ready, which ignores a result without statistics.
    if (!col_stats && job && !job->failure.isEmpty() && cache_generation == col_stats_cache_generation) {
        // Told where the statistics would have shown, while that column is still the one chosen.
        const QStringList selected = get_selected_columns(false, true);
        if (selected.size() == 1 && selected.first() == job->col_name)
            _page.show_status_bar2(QStringLiteral(" Statistics of \"%1\" could not be made: %2 ")
                                       .arg(job->col_name, job->failure));
        return;
    }
    _on_col_stats_ready(col_stats, cache_generation);
}

void ColumnView::_on_col_stats_ready(const ColStatsPtr &col_stats, quint64 cache_generation)
{
    // A job may end without statistics, and then there is nothing to store.
    if (!col_stats)
        return;
    // Computed over the data as it was before a step run emptied the cache.
    if (cache_generation != col_stats_cache_generation)
        return;

    // The same column may have been computed twice, for instance when it was selected again before
    // the first job ended. Replacing the entry keeps one per name, and the newer result wins.
    bool replaced = false;
    for (ColStatsPtr &entry : col_stats_cache_list) {
        if (entry && entry->col_name == col_stats->col_name) {
            entry = col_stats;
            replaced = true;
        }
    }
    if (!replaced)
        col_stats_cache_list.push_back(col_stats);

    // Shown only while it is still the one column selected: the histogram and its quick filters
    // never describe a column the user has moved away from.
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() == 1 && selected.first() == col_stats->col_name)
        display_col_stats(col_stats->col_name);
}

void ColumnView::_on_filter_hist_low()
{
    // The remembered name outlives the histogram, so visibility is checked too. Otherwise the
    // filter could use a column whose histogram is no longer on screen.
    if (!_page.ui || !_page.ui->mini_hist_action->isVisible() || last_hist_col_name.isEmpty())
        return;
    _page._quick_filter(_page.ui->mini_hist_filter_action_low_op, last_hist_col_name,
                        _page.ui->mini_hist_filter_action_low_val);
}

void ColumnView::_on_filter_hist_high()
{
    if (!_page.ui || !_page.ui->mini_hist_action->isVisible() || last_hist_col_name.isEmpty())
        return;
    _page._quick_filter(_page.ui->mini_hist_filter_action_high_op, last_hist_col_name,
                        _page.ui->mini_hist_filter_action_high_val);
}

// ---------------------------------------------------------------------------------------------
// Pop-up menus

void ColumnView::_on_table_section_right_clicked(const QPoint &event)
{
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    QTableView *view = _page.table_view();
    if (!view)
        return;
    // The header finds its section without any row under the pointer, so the menu opens on a
    // worksheet without rows too.
    QHeaderView *header = view->horizontalHeader();
    const int column = header->logicalIndexAt(event);
    if (column < 0) {
        // Beside the last column nothing happens; a grid without columns still offers the menu.
        if (header->count() == 0)
            _open_header_popup();
        return;
    }
    if (!_grid_gesture_allowed())
        return;
    // Clears the other notes, so no unfinished press or click survives the right click. The
    // selection is updated before the menu opens, because the menu's commands act on the selected
    // columns.
    column_right_clicked = column;
    column_pressed = -1;
    column_entered = -1;
    column_clicked = -1;
    _handle_column_selection();
    _open_header_popup();
}

void ColumnView::_open_header_popup()
{
    // Opens the menu of the first matching action and stops, so at most one menu appears.
    for (const std::unique_ptr<TabAction> &tab_action : _page.tab_action_list) {
        if (tab_action->name == QLatin1String("data_prep") && tab_action->popup_menu) {
            tab_action->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
            return;
        }
    }
}

void ColumnView::_on_table_cell_right_clicked(const QPoint &event)
{
    QTableView *view = _page.table_view();
    const QModelIndex index = view ? view->indexAt(event) : QModelIndex();
    // Outside the cells the index is invalid and both numbers become -1, so no earlier cell stays
    // remembered.
    _page.table_cell_click_row_index = index.row();
    _page.table_cell_click_column_index = index.column();
    _popup_cell_popup();
}

void ColumnView::_popup_cell_popup()
{
    for (const std::unique_ptr<TabAction> &tab_action : _page.tab_action_list) {
        if (tab_action->name == QLatin1String("cell_popup") && tab_action->location == TabActionLocation::POPUP &&
            tab_action->popup_menu)
            tab_action->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
    }
}

// ---------------------------------------------------------------------------------------------
// Column widths

void ColumnView::store_column_widths()
{
    std::vector<ColViewStat> *records = _page._col_view_stat_list();
    QTableView *view = _page.table_view();
    if (!records || !view)
        return;
    for (ColViewStat &record : *records) {
        // A hidden column measures only 0 or 1 pixel in the view. Skipping it keeps the width it
        // had while visible, ready for when it is shown again.
        if (!record.is_hidden)
            record.width = view->columnWidth(record.view_index);
    }
}

void ColumnView::fit_column_widths()
{
    std::vector<ColViewStat> *records = _page._col_view_stat_list();
    QTableView *view = _page.table_view();
    if (!records || !view || !view->model())
        return;
    // A width still equal to the default is taken as not yet set. Only those columns are fitted,
    // so widths changed by the user remain.
    const int default_width = ColViewStat().width;
    for (ColViewStat &record : *records) {
        if (!record.is_hidden && record.width == default_width)
            record.width = WSTabUI::fitted_column_width(view, record.view_index);
    }
    restore_column_widths();
}

// Applies the widths in the records to the view. Hidden columns are not removed from the view but
// made as thin as a line.
void ColumnView::restore_column_widths()
{
    std::vector<ColViewStat> *records = _page._col_view_stat_list();
    QTableView *view = _page.table_view();
    if (!records || !view)
        return;
    for (const ColViewStat &record : *records) {
        if (record.is_hidden) {
            // A run of hidden columns shows as one thin line at its right end.
            bool right_neighbour_hidden = false;
            for (const ColViewStat &other : *records) {
                if (other.view_index == record.view_index + 1) {
                    right_neighbour_hidden = other.is_hidden;
                    break;
                }
            }
            // With columns 2, 3 and 4 hidden and 5 visible, the widths are 0, 0 and 1. A hidden
            // last column has no right neighbour and gets the line too.
            view->setColumnWidth(record.view_index, right_neighbour_hidden ? 0 : 1);
            continue;
        }
        if (view->columnWidth(record.view_index) != record.width)
            view->setColumnWidth(record.view_index, record.width);
        // Keeps a visible column from being too narrow to use: 40 becomes 100, while 51 stays. It
        // tests the width in the view, so it also catches a column that was a thin line until now.
        // The record itself is not changed until widths are next stored.
        if (view->columnWidth(record.view_index) <= 50)
            view->setColumnWidth(record.view_index, 100);
    }
}
