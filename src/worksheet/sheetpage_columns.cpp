// The worksheet page's view-only column commands (hide, show, move), the column statistics in
// the mini histogram and the status bar, and the grid's pop-up menus: the page's names for them,
// kept by its column view.
#include "sheetpage.h"

#include "columnview.h"

void WSTab::on_toggle_visible_column() { column_view().on_toggle_visible_column(); }
void WSTab::on_move_column_left() { column_view()._move_selected_columns(-1); }
void WSTab::on_move_column_right() { column_view()._move_selected_columns(+1); }

void WSTab::clear_col_stats_cache() { column_view().clear_col_stats_cache(); }
void WSTab::_rename_cached_col_stats(const QString &old_col_name, const QString &new_col_name)
{
    column_view().rename_cached_col_stats(old_col_name, new_col_name);
}
void WSTab::_hide_col_stats() { column_view()._hide_col_stats(); }
void WSTab::_handle_col_stats_change() { column_view()._handle_col_stats_change(); }
void WSTab::_col_stats_thread_finished(ZLVThread *col_stats_thread, quint64 cache_generation)
{
    column_view()._col_stats_thread_finished(col_stats_thread, cache_generation);
}
void WSTab::_on_col_stats_ready(const ColStatsPtr &col_stats, quint64 cache_generation)
{
    column_view()._on_col_stats_ready(col_stats, cache_generation);
}
bool WSTab::display_col_stats(const std::optional<QString> &col_name) { return column_view().display_col_stats(col_name); }
void WSTab::_display_status_bar_stats(qint64 total_rows, double mean, double std_var)
{
    column_view()._display_status_bar_stats(total_rows, mean, std_var);
}
void WSTab::_on_filter_hist_low() { column_view()._on_filter_hist_low(); }
void WSTab::_on_filter_hist_high() { column_view()._on_filter_hist_high(); }

void WSTab::_on_table_section_right_clicked(const QPoint &event) { column_view()._on_table_section_right_clicked(event); }
void WSTab::_on_table_cell_right_clicked(const QPoint &event) { column_view()._on_table_cell_right_clicked(event); }
void WSTab::_popup_cell_popup() { column_view()._popup_cell_popup(); }

TabNameRightClickActions WSTab::get_tab_name_right_click_actions()
{
    return {QStringList{QStringLiteral("save"), QStringLiteral("save_as"), QStringLiteral("rename")}, std::nullopt};
}

QStringList WSTab::get_mainframe_actions_to_hide() const
{
    return {};
}
