#pragma once

#include "worksheet/sheetjobs.h"

#include "zelvorantcore/sheets/steps.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>

class WSTab;
struct RecipeDialogOutcome;
struct UniqueValueReceiver;

// The worksheet page's step commands: delete, rename, filters, type conversion, sort, encodings,
// split, group by, value change, formula, missing values, join, the recipe dialog and custom
// code. Each asks the user, builds its recipe steps and runs them through the page's step
// runner; a command the user cancels or that fails its checks runs nothing. Owned by its page,
// driven through the page's commands. GUI thread only.
class StepCommands
{
public:
    explicit StepCommands(WSTab &page);
    StepCommands(const StepCommands &) = delete;
    StepCommands &operator=(const StepCommands &) = delete;

    QPointer<UniqueCountThread> unique_count_thread;

private:
    friend class WSTab;

    void on_delete_column();
    void on_rename_column();
    std::pair<QStringList, QStringList> _get_old_and_new_rename_col_names();
    void _rename_column(const QString &old_col_name, const QString &new_col_name);
    void _rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list);

    std::pair<std::optional<QString>, QVariant> _get_selected_cell_info();
    void unique_value_provider(const QString &col_name, qsizetype rows_to_return,
                               const UniqueValueReceiver &unique_value_receiver);
    void on_filter();
    void _quick_filter(const QString &op, const QString &col_name, const QVariant &value);
    // The quick filters of the cell pop-up: the clicked cell's column and value.
    void _quick_filter_cell(const QString &op);

    void on_convert_column_type();
    void on_sort_column(bool quick_sort, bool quick_sort_is_ascending);
    void on_one_hot();
    void on_categorical_map();
    void on_split_column();
    void on_group_by();
    void on_change_value();
    void on_formula();
    void on_handle_missing();
    void on_join();

    void on_steps();
    void _on_recipedialog_ok(const RecipeDialogOutcome &dialog);
    bool apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name, bool run_on_node,
                           std::function<void(bool applied, const QString &reason)> on_outcome = {});
    bool ask_for_uploading_file_to_cloud_node();
    void _update_engine_conf_to_sql_compatible_if_needed();

    // The one selected column; none, after telling the user, when none or several are selected.
    std::optional<QString> _single_selected_column(const QString &none_msg, const QString &many_msg);
    bool _confirm(const QString &title, const QString &msg);
    // Counts a column's distinct values in a job, the page busy meanwhile, then hands the count to
    // `then` on the GUI thread; a failed count is reported instead.
    void _count_unique_values(const QString &column, std::function<void(qint64 count)> then);

    WSTab &_page;
};
