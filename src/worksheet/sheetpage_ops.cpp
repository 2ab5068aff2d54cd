// The worksheet page's step commands, which live in StepCommands (stepcommands.cpp).
#include "sheetpage.h"

#include "stepcommands.h"

// --- delete and rename ---------------------------------------------------------------------------

void WSTab::on_delete_column() { step_commands().on_delete_column(); }
void WSTab::on_rename_column() { step_commands().on_rename_column(); }
// The old names come first in the pair and the new ones second, the same order in which
// _rename_columns takes its two lists.
std::pair<QStringList, QStringList> WSTab::_get_old_and_new_rename_col_names()
{
    return step_commands()._get_old_and_new_rename_col_names();
}
// Both names are QString, so the compiler cannot catch a swapped call: old first, then new.
void WSTab::_rename_column(const QString &old_col_name, const QString &new_col_name)
{
    step_commands()._rename_column(old_col_name, new_col_name);
}
void WSTab::_rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list)
{
    step_commands()._rename_columns(old_col_name_list, new_col_name_list);
}

// --- filters -------------------------------------------------------------------------------------

std::pair<std::optional<QString>, QVariant> WSTab::_get_selected_cell_info()
{
    return step_commands()._get_selected_cell_info();
}
// Nothing is returned, so the values can reach the caller only through unique_value_receiver.
// rows_to_return is passed on without a range check here.
void WSTab::unique_value_provider(const QString &col_name, qsizetype rows_to_return,
                                  const UniqueValueReceiver &unique_value_receiver)
{
    step_commands().unique_value_provider(col_name, rows_to_return, unique_value_receiver);
}
void WSTab::on_filter() { step_commands().on_filter(); }
// The general form: operator, column and value are all given by the caller. The cell shortcuts
// below pass an operator alone.
void WSTab::_quick_filter(const QString &op, const QString &col_name, const QVariant &value)
{
    step_commands()._quick_filter(op, col_name, value);
}
// Removing is put as its opposite, a filter on "!=": with 5 in the selected cell, the request is
// for rows that differ from 5.
void WSTab::_on_filter_to_remove() { step_commands()._quick_filter_cell(QStringLiteral("!=")); }
void WSTab::_on_filter_to_show() { step_commands()._quick_filter_cell(QStringLiteral("==")); }
// The endings l, le, g and ge stand for <, <=, > and >=. The operator text is all that differs
// between these shortcuts, so it must stay in the form _quick_filter_cell understands.
void WSTab::_on_filter_to_show_l() { step_commands()._quick_filter_cell(QStringLiteral("<")); }
void WSTab::_on_filter_to_show_le() { step_commands()._quick_filter_cell(QStringLiteral("<=")); }
void WSTab::_on_filter_to_show_g() { step_commands()._quick_filter_cell(QStringLiteral(">")); }
void WSTab::_on_filter_to_show_ge() { step_commands()._quick_filter_cell(QStringLiteral(">=")); }

// --- column transformations ----------------------------------------------------------------------

void WSTab::on_convert_column_type() { step_commands().on_convert_column_type(); }
void WSTab::on_sort_column(bool quick_sort, bool quick_sort_is_ascending)
{
    step_commands().on_sort_column(quick_sort, quick_sort_is_ascending);
}
void WSTab::on_one_hot() { step_commands().on_one_hot(); }
void WSTab::on_categorical_map() { step_commands().on_categorical_map(); }
void WSTab::on_split_column() { step_commands().on_split_column(); }
void WSTab::on_group_by() { step_commands().on_group_by(); }
void WSTab::on_change_value() { step_commands().on_change_value(); }
void WSTab::on_formula() { step_commands().on_formula(); }
void WSTab::on_handle_missing() { step_commands().on_handle_missing(); }
void WSTab::on_join() { step_commands().on_join(); }

// --- recipe edits and custom code ---------------------------------------------------------------

void WSTab::on_steps() { step_commands().on_steps(); }
void WSTab::_on_recipedialog_ok(const RecipeDialogOutcome &dialog) { step_commands()._on_recipedialog_ok(dialog); }
// is_sql and run_on_node are both bool, with the table name between them. The bool result is that
// of StepCommands, untouched.
bool WSTab::apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name, bool run_on_node)
{
    return step_commands().apply_custom_code(custom_code, is_sql, sql_table_name, run_on_node);
}
bool WSTab::ask_for_uploading_file_to_cloud_node() { return step_commands().ask_for_uploading_file_to_cloud_node(); }
void WSTab::_update_engine_conf_to_sql_compatible_if_needed()
{
    step_commands()._update_engine_conf_to_sql_compatible_if_needed();
}
