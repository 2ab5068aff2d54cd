// The worksheet page's commands that summarise the data or lead to another page (SheetAnalysis).
#include "sheetpage.h"

#include "sheetanalysis.h"

void WSTab::on_quick_stats() { sheet_analysis().on_quick_stats(); }
void WSTab::_quick_stat_finished() { sheet_analysis()._quick_stat_finished(); }
void WSTab::on_quick_pivot() { sheet_analysis().on_quick_pivot(); }
void WSTab::_quick_pivot_finished() { sheet_analysis()._quick_pivot_finished(); }
void WSTab::on_profile() { sheet_analysis().on_profile(); }
void WSTab::_start_creating_profile_thread_finished() { sheet_analysis()._start_creating_profile_thread_finished(); }
void WSTab::on_graph() { sheet_analysis().on_graph(); }
void WSTab::on_code() { sheet_analysis().on_code(); }
void WSTab::on_gpt() { sheet_analysis().on_gpt(); }
void WSTab::on_sql() { sheet_analysis().on_sql(); }
QStringList WSTab::get_not_sql_friendly_cols() const { return sheet_analysis().get_not_sql_friendly_cols(); }
void WSTab::make_col_names_sql_friendly() { sheet_analysis().make_col_names_sql_friendly(); }
bool WSTab::check_and_confirm_non_sql_friendly_columns()
{
    return sheet_analysis().check_and_confirm_non_sql_friendly_columns();
}
void WSTab::on_activity_log() { sheet_analysis().on_activity_log(); }
