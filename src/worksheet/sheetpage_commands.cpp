// The worksheet page's commands: toolbar levels and the entry points of the column operations,
// recipe steps, saving and the Cloud Worker tasks. The operations themselves come with the
// page's second half; until then a command says so in the status bar.
#include "sheetpage.h"

#include "zelvorantcore/wsm.h"

void WSTab::_command_not_available(const QString &command)
{
    if (!_ws_ready_check())
        return;
    show_status_bar(command + QStringLiteral(" is not available in this build."));
}

// ---------------------------------------------------------------------------------------------
// Toolbar levels and command variants

void WSTab::on_analyze()
{
    show_toolbar_sub_menu(QStringLiteral("analyze"));
}

void WSTab::on_data_prep()
{
    set_mainframe_toolbar_action_visibility(false);
    show_toolbar_sub_menu(QStringLiteral("data_prep"));
}

void WSTab::_on_sort_asc()
{
    on_sort_column(true, true);
}

void WSTab::_on_sort_desc()
{
    on_sort_column(true, false);
}

void WSTab::_on_cloud_worker_config_clicked()
{
    if (node)
        start_cloud_worker_config_task(CloudWorkerConfigTask::DEFAULT);
    else if (_has_loadable_original_conn_conf())
        start_cloud_worker_config_task(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE);
    else
        start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
}

void WSTab::_check_to_load_from_original_source()
{
    if (!_has_loadable_original_conn_conf())
        return;
    const ConnConfPtr original = _original_conn_conf();
    const auto answer = alertbox->question(
        QStringLiteral("Displaying cached data inside the saved worksheet file.\n\nWould you like to load fresh "
                       "data from the below data source and re-apply steps?\n\n") +
            original->friendly_long_desc(),
        {.title = QStringLiteral("Load data from its original source?"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes});
    if (answer == MsgBox::Yes)
        start_cloud_worker_config_task(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE);
}

// ---------------------------------------------------------------------------------------------
// Entry points of the second half

void WSTab::apply_custom_code(const QString &, bool, const QString &, bool)
{
    _command_not_available(QStringLiteral("Code"));
}

void WSTab::save(SaveMode)
{
    show_status_bar(QStringLiteral("Saving a worksheet is not available in this build."));
}

void WSTab::copy()
{
    show_status_bar(QStringLiteral("Copying from a worksheet is not available in this build."));
}

void WSTab::_run_step_list(const StepList &, bool)
{
    show_status_bar(QStringLiteral("Running steps is not available in this build."));
}

bool WSTab::_is_step_running() const
{
    return false;
}

void WSTab::_quick_filter(const QString &, const QString &, const QVariant &)
{
    _command_not_available(QStringLiteral("Filter"));
}

void WSTab::_start_refresh_node_memory_stat_thread()
{
}

void WSTab::_start_node_heart_beat_thread()
{
}

void WSTab::start_cloud_worker_config_task(CloudWorkerConfigTask)
{
    _command_not_available(QStringLiteral("Worker"));
}

void WSTab::on_sort_column(bool, bool)
{
    _command_not_available(QStringLiteral("Sort"));
}

#define ZLV_PENDING_COMMAND(handler, text)                                                                   \
    void WSTab::handler()                                                                                    \
    {                                                                                                        \
        _command_not_available(QStringLiteral(text));                                                        \
    }

ZLV_PENDING_COMMAND(on_profile, "Profile")
ZLV_PENDING_COMMAND(on_graph, "Graph")
ZLV_PENDING_COMMAND(on_group_by, "Group By")
ZLV_PENDING_COMMAND(on_quick_stats, "Quick Stats")
ZLV_PENDING_COMMAND(on_quick_pivot, "Quick Pivot")
ZLV_PENDING_COMMAND(on_filter, "Filter")
ZLV_PENDING_COMMAND(on_delete_column, "Delete")
ZLV_PENDING_COMMAND(on_rename_column, "Rename")
ZLV_PENDING_COMMAND(on_split_column, "Split")
ZLV_PENDING_COMMAND(on_convert_column_type, "Convert")
ZLV_PENDING_COMMAND(on_handle_missing, "Missing")
ZLV_PENDING_COMMAND(on_categorical_map, "Categorical")
ZLV_PENDING_COMMAND(on_one_hot, "One Hot")
ZLV_PENDING_COMMAND(on_join, "Join")
ZLV_PENDING_COMMAND(on_xl_prep, "Excel Prep")
ZLV_PENDING_COMMAND(on_formula, "Formula")
ZLV_PENDING_COMMAND(on_sql, "Query")
ZLV_PENDING_COMMAND(on_code, "Code")
ZLV_PENDING_COMMAND(on_gpt, "GPT")
ZLV_PENDING_COMMAND(_on_model, "Model")
ZLV_PENDING_COMMAND(on_predict, "Predict")
ZLV_PENDING_COMMAND(on_steps, "Steps")
ZLV_PENDING_COMMAND(on_undo, "Undo")
ZLV_PENDING_COMMAND(on_redo, "Redo")
ZLV_PENDING_COMMAND(on_activity_log, "Logs")
ZLV_PENDING_COMMAND(on_export_code, "Deploy")
ZLV_PENDING_COMMAND(_on_cloud_reload, "Reload")
ZLV_PENDING_COMMAND(on_change_value, "Change Values")
ZLV_PENDING_COMMAND(_on_filter_to_remove, "Filter")
ZLV_PENDING_COMMAND(_on_filter_to_show, "Filter")
ZLV_PENDING_COMMAND(_on_filter_to_show_l, "Filter")
ZLV_PENDING_COMMAND(_on_filter_to_show_le, "Filter")
ZLV_PENDING_COMMAND(_on_filter_to_show_g, "Filter")
ZLV_PENDING_COMMAND(_on_filter_to_show_ge, "Filter")

#undef ZLV_PENDING_COMMAND
