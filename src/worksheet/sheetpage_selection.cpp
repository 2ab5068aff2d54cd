// Column selection of the worksheet page and the mouse gestures on the grid that change it: the
// page's names for them, kept by its column view.
#include "sheetpage.h"

#include "columnview.h"

// The call names the ColumnView class, not this page's column_view(), so the ColViewStat passed in
// is all that the page contributes to the order.
int WSTab::__col_select_order_sorter(const ColViewStat &col_view_stat)
{
    return ColumnView::col_select_order_sorter(col_view_stat);
}

void WSTab::clear_selection() { column_view().clear_selection(); }
// Both flags are bools and go on in the same order; swapping them would still compile and silently
// change what the caller asks for.
QStringList WSTab::get_selected_columns(bool err_if_not_selected, bool visible_column_needed)
{
    return column_view().get_selected_columns(err_if_not_selected, visible_column_needed);
}
void WSTab::save_selected_columns() { column_view().save_selected_columns(); }
int WSTab::select_previously_selected_columns() { return column_view().select_previously_selected_columns(); }

// Press, click, enter and release are forwarded one by one and nothing is remembered here between
// them, so whatever a drag across the headers has to carry over must live in the column view.
void WSTab::_on_table_section_pressed(int section) { column_view()._on_table_section_pressed(section); }
void WSTab::_on_table_section_clicked(int section) { column_view()._on_table_section_clicked(section); }
void WSTab::_on_table_section_entered(int section) { column_view()._on_table_section_entered(section); }
void WSTab::_on_table_section_released() { column_view()._on_table_section_released(); }
void WSTab::_handle_column_selection() { column_view()._handle_column_selection(); }
void WSTab::_highlight_selected_columns() { column_view()._highlight_selected_columns(); }
void WSTab::_on_table_row_pressed(int row) { column_view()._on_table_row_pressed(row); }
void WSTab::_on_table_cell_clicked(const QModelIndex &index) { column_view()._on_table_cell_clicked(index); }
void WSTab::_on_table_vertical_scrolled(int value) { column_view()._on_table_vertical_scrolled(value); }
