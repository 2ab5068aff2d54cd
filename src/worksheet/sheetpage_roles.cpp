// The worksheet page's role objects, and the page's commands that forward to them.
#include "sheetpage.h"

#include "codeconsent.h"
#include "codeexport.h"
#include "columnview.h"
#include "excelroundtrip.h"
#include "modelcommands.h"
#include "saveandexport.h"
#include "sheetanalysis.h"
#include "stepcommands.h"
#include "steprunner.h"
#include "workerlink.h"

// Holds the page's ten role objects by value, so one allocation creates them all and one delete
// ends them all. The struct is defined here, in the source file, which is why creating, reaching
// into and deleting it are done in this file too.
struct WSTabRoles
{
    // Every role gets the same page reference, so the page has to outlive this struct. Members are
    // built in the order they are declared below, whatever the order of this list; the two agree
    // now and should be kept in step when a role is added.
    explicit WSTabRoles(WSTab &page)
        : model_commands(page)
        , excel_round_trip(page)
        , save_and_export(page)
        , code_consent(page)
        , step_commands(page)
        , worker_link(page)
        , column_view(page)
        , step_runner(page)
        , sheet_analysis(page)
        , code_export(page)
    {
    }

    // Declaration order is also lifetime order: model_commands is built first and destroyed last,
    // code_export the other way round. A role's constructor or destructor may therefore use the
    // roles declared above it, but not those below.
    ModelCommands model_commands;
    ExcelRoundTrip excel_round_trip;
    SaveAndExport save_and_export;
    CodeConsent code_consent;
    StepCommands step_commands;
    WorkerLink worker_link;
    ColumnView column_view;
    StepRunner step_runner;
    SheetAnalysis sheet_analysis;
    CodeExport code_export;
};

// Defined here because delete needs the full definition of WSTabRoles. Where the type is only
// declared, the members' destructors could not be run properly. A null pointer is harmless, as
// delete ignores it.
void WSTabRolesDeleter::operator()(WSTabRoles *roles) const
{
    delete roles;
}

// The caller owns the raw pointer returned and must let WSTabRolesDeleter free it. The page is
// only passed along to the roles' constructors, so anything a role reads from it while being built
// must be ready by then.
WSTabRoles *WSTab::_make_roles(WSTab &page)
{
    return new WSTabRoles(page);
}

// These accessors are const but return references that are not: constness of the page does not
// reach through _roles to what it points at. That lets the page's const queries forward to a role.
// None of them checks _roles, so no forwarding command may run before the roles are made or after
// they are gone.
ModelCommands &WSTab::model_commands() const { return _roles->model_commands; }
ExcelRoundTrip &WSTab::excel_round_trip() const { return _roles->excel_round_trip; }
SaveAndExport &WSTab::save_and_export() const { return _roles->save_and_export; }
CodeConsent &WSTab::code_consent() const { return _roles->code_consent; }
StepCommands &WSTab::step_commands() const { return _roles->step_commands; }
WorkerLink &WSTab::worker_link() const { return _roles->worker_link; }
ColumnView &WSTab::column_view() const { return _roles->column_view; }
StepRunner &WSTab::step_runner() const { return _roles->step_runner; }
SheetAnalysis &WSTab::sheet_analysis() const { return _roles->sheet_analysis; }
CodeExport &WSTab::code_export() const { return _roles->code_export; }

// --- models and prediction -----------------------------------------------------------------------

void WSTab::_on_model() { model_commands()._on_model(); }
void WSTab::on_predict() { model_commands().on_predict(); }
// A signed count of bytes, passed on as ModelCommands gives it, with no scaling or lower limit
// applied here.
qint64 WSTab::_node_free_mem_bytes() const { return model_commands()._node_free_mem_bytes(); }
bool WSTab::_model_start_questions() { return model_commands()._model_start_questions(); }
std::pair<QString, QString> WSTab::_get_current_model_build_status() const
{
    return model_commands()._get_current_model_build_status();
}
void WSTab::_on_create_and_check_model_thread_finished() { model_commands()._on_create_and_check_model_thread_finished(); }
// percent is forwarded without being limited to a range, so any clamping has to happen in
// ModelCommands or before the call.
void WSTab::update_progress_bar(int percent, const QString &text) { model_commands().update_progress_bar(percent, text); }
void WSTab::_open_model_dir_in_jupyter(bool show_notebook) { model_commands()._open_model_dir_in_jupyter(show_notebook); }
void WSTab::_on_predict_dialog_ok(const PredictDialogOutcome &dialog) { model_commands()._on_predict_dialog_ok(dialog); }
void WSTab::_open_mlflow_ui() { model_commands()._open_mlflow_ui(); }

// --- Excel round trip ----------------------------------------------------------------------------

void WSTab::on_xl_prep() { excel_round_trip().on_xl_prep(); }
// The file's content and its messages are both QString, so their order matters and a swap would
// compile.
void WSTab::_handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning)
{
    excel_round_trip()._handle_dp_file(dp_content, dp_error_and_warning);
}
void WSTab::_xl_export_finished() { excel_round_trip()._xl_export_finished(); }
void WSTab::_xl_import_finished() { excel_round_trip()._xl_import_finished(); }
// A static function does the work, so the outcome rests on the two paths and not on this page's
// ExcelRoundTrip object. The source path comes first, the destination second.
void WSTab::_place_downloaded_file(const QString &downloaded_path, const QString &destination)
{
    ExcelRoundTrip::place_downloaded_file(downloaded_path, destination);
}

// --- saving, export and copy ---------------------------------------------------------------------

void WSTab::save(SaveMode save_mode) { save_and_export().save(save_mode); }
void WSTab::copy() { save_and_export().copy(); }
// on_saved is taken by value and then moved, so a callback with large captures is not copied a
// second time on its way to SaveAndExport. After the move it must not be used in this method.
void WSTab::_save_ws(const LocalFileConnConf &target, bool include_data, std::function<void()> on_saved)
{
    save_and_export()._save_ws(target, include_data, std::move(on_saved));
}
void WSTab::_on_save_dialog_ok(const SaveDialogOutcome &dialog) { save_and_export()._on_save_dialog_ok(dialog); }
void WSTab::_on_export_data_finished() { save_and_export()._on_export_data_finished(); }
void WSTab::_copy_df() { save_and_export()._copy_df(); }

// --- code that came with a worksheet file --------------------------------------------------------

bool WSTab::_check_untrusted_code(bool replay) { return code_consent()._check_untrusted_code(replay); }
// Asks about the recipe passed in, which need not be the one the worksheet holds at the moment.
bool WSTab::_code_may_leave(const StepList &recipe, const QString &command)
{
    return code_consent()._code_may_leave(recipe, command);
}

// --- the step runner, undo and redo --------------------------------------------------------------

void WSTab::_run_step(const StepPtr &step, bool is_undo_redo, const QString &success_msg)
{
    step_runner()._run_step(step, is_undo_redo, success_msg);
}
// The options travel as one object by const reference, so a new run option can be added to
// StepRunOptions without changing this signature.
void WSTab::_run_step_list(const StepList &step_list, const StepRunOptions &options)
{
    step_runner()._run_step_list(step_list, options);
}
void WSTab::clear_undo_history() { step_runner().clear_undo_history(); }
void WSTab::_update_undo_redo_actions() { step_runner()._update_undo_redo_actions(); }
bool WSTab::_is_step_running() const { return step_runner()._is_step_running(); }
// The optional list keeps two cases apart: no results at all, and a list of results that happens
// to be empty.
void WSTab::_display_step_op_result(const std::optional<std::vector<OPResult>> &op_result_list,
                                    const QString &success_msg)
{
    step_runner()._display_step_op_result(op_result_list, success_msg);
}
void WSTab::_reset_col_view_stat_if_needed(const StepList &step_list)
{
    step_runner()._reset_col_view_stat_if_needed(step_list);
}
void WSTab::_run_step_finished() { step_runner()._run_step_finished(); }
void WSTab::_run_step_node_finished() { step_runner()._run_step_node_finished(); }
void WSTab::_start_export_ws_state_fetch() { step_runner()._start_export_ws_state_fetch(); }
void WSTab::_get_ws_state_finished() { step_runner()._get_ws_state_finished(); }
// The flag describes the request before this one, not the fetch being started.
void WSTab::_start_get_df_thread(bool prev_req_had_node_only_step, const QString &success_msg)
{
    step_runner()._start_get_df_thread(prev_req_had_node_only_step, success_msg);
}
void WSTab::_get_df_finished() { step_runner()._get_df_finished(); }

// --- undo and redo -------------------------------------------------------------------------------

void WSTab::on_undo() { step_runner().on_undo(); }
void WSTab::on_redo() { step_runner().on_redo(); }
// Returns an optional recipe of the same type that _restore_recipe accepts, so a result can be
// handed back there as it is, including the case of no value.
std::optional<StepList> WSTab::_replace_sort_steps(const StepPtr &sort_step)
{
    return step_runner()._replace_sort_steps(sort_step);
}
// Takes the recipe on both sides of the edit. They have the same type, so the order, before and
// then after, is the caller's to get right.
void WSTab::_run_recipe_edit(const StepList &before, const StepList &after)
{
    step_runner()._run_recipe_edit(before, after);
}
void WSTab::_restore_recipe(const StepPtr &sort_step, const std::optional<StepList> &recipe)
{
    step_runner()._restore_recipe(sort_step, recipe);
}
// This query and the two after it ask StepRunner about separate stages, so a false from one says
// nothing about the others.
bool WSTab::_local_step_running() const { return step_runner().local_step_running(); }
bool WSTab::_worker_steps_on_their_way() const { return step_runner().worker_steps_on_their_way(); }
bool WSTab::_worker_chain_running() const { return step_runner().worker_chain_running(); }
// Tells a cancelled run from an ordinary failure by two facts together: the job did not succeed,
// and the link was in the middle of cancelling. It reads the cancelling flag but does not clear
// it.
bool WSTab::_report_if_worker_run_cancelled(const ZLVThread &job)
{
    // Success is tested first, so a run that finished before the cancel took hold counts as a
    // normal result even with the flag set. A failure without the flag also returns false, which
    // leaves the error for the caller to report.
    if (job.op_result.success || !worker_link().worker_run_cancelling)
        return false;
    // Logged as a success entry although the job's own result is a failure, so a cancel does not
    // show up in the log as an error. wsm is used without a test, so the page must still have its
    // worksheet manager here.
    wsm->add_sys_log_success(QStringLiteral("The run on the Cloud Worker was cancelled; the worksheet is as it was."));
    show_status_bar(QStringLiteral("The run on the Cloud Worker was cancelled; the worksheet is as it was."));
    // True means the user has been told already, so the caller should not show the job's failure
    // as well.
    return true;
}

// Answers for exports that do not go to a local file. A local export in progress gives false, so
// this cannot serve as a general test for a running export.
bool WSTab::_worker_export_running() const
{
    // There may be no export job, hence the null test that comes first in the next line. The
    // pointer is to const because this is only a question.
    const ExportDataThread *job = save_and_export().export_data_thread;
    // The cast yields null for every target that is not a LocalFileConnConf, and null is what
    // counts as a worker export. An output_conn_conf that is itself null also gives null, so such
    // a job in progress is reported as true.
    return job && job->in_progress() && !std::dynamic_pointer_cast<LocalFileConnConf>(job->output_conn_conf);
}
// True only while a load is in progress for a worksheet that has a node. A load without a node
// gives false even though its thread is busy.
bool WSTab::_worker_load_running() const
{
    // The order of the tests matters: a deleted page answers false before its thread or worksheet
    // is touched, and each pointer is tested before it is followed.
    return state() != TabState::DELETED && load_thread && load_thread->in_progress() && wsm && wsm->node;
}
// The recipe names the steps to forget; it is passed by const reference and is not itself changed
// by this call.
void WSTab::_forget_worker_steps_in(const StepList &recipe) { step_runner().forget_worker_steps_in(recipe); }

// --- the commands that record steps: delete and rename -------------------------------------------

void WSTab::on_delete_column() { step_commands().on_delete_column(); }
void WSTab::on_rename_column() { step_commands().on_rename_column(); }
std::pair<QStringList, QStringList> WSTab::_get_old_and_new_rename_col_names()
{
    return step_commands()._get_old_and_new_rename_col_names();
}
// Takes one pair of names, while _rename_columns takes whole lists. Neither checks here that the
// old name exists or that the new one is free.
void WSTab::_rename_column(const QString &old_col_name, const QString &new_col_name)
{
    step_commands()._rename_column(old_col_name, new_col_name);
}
// The lengths of the two lists are not compared here, so a caller should build them together, one
// new name for each old one.
void WSTab::_rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list)
{
    step_commands()._rename_columns(old_col_name_list, new_col_name_list);
}

// --- filters -------------------------------------------------------------------------------------

std::pair<std::optional<QString>, QVariant> WSTab::_get_selected_cell_info()
{
    return step_commands()._get_selected_cell_info();
}
// The answer comes through the receiver, since the method returns void. Whatever the receiver
// captures must still be valid when it is called.
void WSTab::unique_value_provider(const QString &col_name, qsizetype rows_to_return,
                                  const UniqueValueReceiver &unique_value_receiver)
{
    step_commands().unique_value_provider(col_name, rows_to_return, unique_value_receiver);
}
void WSTab::on_filter() { step_commands().on_filter(); }
void WSTab::_quick_filter(const QString &op, const QString &col_name, const QVariant &value)
{
    step_commands()._quick_filter(op, col_name, value);
}
// This shortcut and the five below give only an operator, leaving column and value to be found by
// StepCommands. _quick_filter above is the one to call when the column and value are already
// known.
void WSTab::_on_filter_to_remove() { step_commands()._quick_filter_cell(QStringLiteral("!=")); }
void WSTab::_on_filter_to_show() { step_commands()._quick_filter_cell(QStringLiteral("==")); }
void WSTab::_on_filter_to_show_l() { step_commands()._quick_filter_cell(QStringLiteral("<")); }
// The letter e marks the forms that include the cell's own value: with 5 in the cell, this one
// asks for <= 5, so a row holding 5 matches, while the plain l form asks for < 5 and leaves it
// out.
void WSTab::_on_filter_to_show_le() { step_commands()._quick_filter_cell(QStringLiteral("<=")); }
void WSTab::_on_filter_to_show_g() { step_commands()._quick_filter_cell(QStringLiteral(">")); }
void WSTab::_on_filter_to_show_ge() { step_commands()._quick_filter_cell(QStringLiteral(">=")); }

// --- column transformations ----------------------------------------------------------------------

void WSTab::on_convert_column_type() { step_commands().on_convert_column_type(); }
// Two neighbouring bools: the first chooses a quick sort, the second gives its direction. Passing
// them in the wrong order would compile and ask for a different sort.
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

// --- recipe edits and custom code ----------------------------------------------------------------

void WSTab::on_steps() { step_commands().on_steps(); }
void WSTab::_on_recipedialog_ok(const RecipeDialogOutcome &dialog) { step_commands()._on_recipedialog_ok(dialog); }
// There are two ways to hear back: the bool returned by the call, and on_outcome, which is moved
// into StepCommands. Because it is moved, on_outcome is not to be touched here afterwards.
bool WSTab::apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name, bool run_on_node,
                              ApplyOutcome on_outcome)
{
    return step_commands().apply_custom_code(custom_code, is_sql, sql_table_name, run_on_node, std::move(on_outcome));
}
bool WSTab::ask_for_uploading_file_to_cloud_node() { return step_commands().ask_for_uploading_file_to_cloud_node(); }
void WSTab::_update_engine_conf_to_sql_compatible_if_needed()
{
    step_commands()._update_engine_conf_to_sql_compatible_if_needed();
}

// --- column selection and the grid's gestures ----------------------------------------------------

int WSTab::__col_select_order_sorter(const ColViewStat &col_view_stat)
{
    // The number is worked out by a static function from the statistics passed in, so it can act
    // as a sort key without a ColumnView object.
    return ColumnView::col_select_order_sorter(col_view_stat);
}

void WSTab::clear_selection() { column_view().clear_selection(); }
QStringList WSTab::get_selected_columns(bool err_if_not_selected, bool visible_column_needed)
{
    return column_view().get_selected_columns(err_if_not_selected, visible_column_needed);
}
// Saving returns nothing, so the caller has no copy of the selection to keep. The method below
// takes no arguments either, so the saved selection has to be held on the page's side between the
// two calls.
void WSTab::save_selected_columns() { column_view().save_selected_columns(); }
int WSTab::select_previously_selected_columns() { return column_view().select_previously_selected_columns(); }

void WSTab::_on_table_section_pressed(int section) { column_view()._on_table_section_pressed(section); }
void WSTab::_on_table_section_clicked(int section) { column_view()._on_table_section_clicked(section); }
void WSTab::_on_table_section_entered(int section) { column_view()._on_table_section_entered(section); }
// Unlike the pressed, clicked and entered handlers, this one receives no section. Which columns
// the gesture covered must therefore be known from state kept since the earlier events or from the
// view.
void WSTab::_on_table_section_released() { column_view()._on_table_section_released(); }
void WSTab::_handle_column_selection() { column_view()._handle_column_selection(); }
void WSTab::_highlight_selected_columns() { column_view()._highlight_selected_columns(); }
void WSTab::_on_table_row_pressed(int row) { column_view()._on_table_row_pressed(row); }
void WSTab::_on_table_cell_clicked(const QModelIndex &index) { column_view()._on_table_cell_clicked(index); }
void WSTab::_on_table_vertical_scrolled(int value) { column_view()._on_table_vertical_scrolled(value); }

// --- column visibility, order, widths and statistics ---------------------------------------------

void WSTab::on_toggle_visible_column() { column_view().on_toggle_visible_column(); }
// Left and right share one routine and differ only in the sign of the offset, -1 or +1, so a
// change to how columns move belongs in _move_selected_columns and affects both.
void WSTab::on_move_column_left() { column_view()._move_selected_columns(-1); }
void WSTab::on_move_column_right() { column_view()._move_selected_columns(+1); }

void WSTab::store_column_widths() { column_view().store_column_widths(); }
void WSTab::fit_column_widths() { column_view().fit_column_widths(); }
void WSTab::restore_column_widths() { column_view().restore_column_widths(); }

void WSTab::clear_col_stats_cache() { column_view().clear_col_stats_cache(); }
// Old name first, then new. Cached statistics are stored by ColumnView, so a rename must be passed
// on here for the entry to follow its column.
void WSTab::_rename_cached_col_stats(const QString &old_col_name, const QString &new_col_name)
{
    column_view().rename_cached_col_stats(old_col_name, new_col_name);
}
void WSTab::_hide_col_stats() { column_view()._hide_col_stats(); }
void WSTab::_start_col_stats_thread(const QString &selected_column_name)
{
    column_view()._start_col_stats_thread(selected_column_name);
}
void WSTab::_handle_col_stats_change() { column_view()._handle_col_stats_change(); }
// cache_generation travels with the job's result so that ColumnView can tell which state of the
// cache it belongs to. Pass the value taken when the job was started, not a fresh one, or a late
// result would look current.
void WSTab::_col_stats_thread_finished(ZLVThread *col_stats_thread, quint64 cache_generation)
{
    column_view()._col_stats_thread_finished(col_stats_thread, cache_generation);
}
// Carries the same generation number as the thread's finish handler, for the same reason: results
// may arrive after the cache has moved on.
void WSTab::_on_col_stats_ready(const ColStatsPtr &col_stats, quint64 cache_generation)
{
    column_view()._on_col_stats_ready(col_stats, cache_generation);
}
bool WSTab::display_col_stats(const std::optional<QString> &col_name) { return column_view().display_col_stats(col_name); }
// The mean and the spread are both double and sit side by side, so the order of the arguments is
// the only thing that keeps them apart.
void WSTab::_display_status_bar_stats(qint64 total_rows, double mean, double std_var)
{
    column_view()._display_status_bar_stats(total_rows, mean, std_var);
}
void WSTab::_on_filter_hist_low() { column_view()._on_filter_hist_low(); }
void WSTab::_on_filter_hist_high() { column_view()._on_filter_hist_high(); }

// Despite its name, event is a point and not an event object, so it carries no button or modifier
// keys.
void WSTab::_on_table_section_right_clicked(const QPoint &event) { column_view()._on_table_section_right_clicked(event); }
void WSTab::_on_table_cell_right_clicked(const QPoint &event) { column_view()._on_table_cell_right_clicked(event); }
void WSTab::_popup_cell_popup() { column_view()._popup_cell_popup(); }

// --- the link to the Cloud Worker ----------------------------------------------------------------

bool WSTab::_verify_online(std::function<void()> after_rebuild)
{
    // after_rebuild is moved on to the link, which from then on holds the callback. Anything it
    // captures may have to live longer than this call.
    return worker_link()._verify_online(std::move(after_rebuild));
}
void WSTab::start_cloud_worker_config_task(CloudWorkerConfigTask task)
{
    worker_link().start_cloud_worker_config_task(task);
}
// The dialog comes as a reference that is not const, unlike the outcome objects the other OK
// handlers receive. It must stay alive throughout the call, and the link is able to change it.
void WSTab::_on_cloud_worker_config_ok(CloudWorkerConfigDialog &dialog)
{
    worker_link()._on_cloud_worker_config_ok(dialog);
}
void WSTab::_on_cloud_reload() { worker_link()._on_cloud_reload(); }
std::optional<StepList> WSTab::_get_existing_steps() const { return worker_link()._get_existing_steps(); }
void WSTab::_reconfigure_worksheet(const std::shared_ptr<CloudNode> &new_node, const SamplingSettingsPtr &new_settings,
                                   const ConnConfPtr &new_conn_conf, bool requires_cloud_upload, bool replicate_page)
{
    worker_link()._reconfigure_worksheet(new_node, new_settings, new_conn_conf, requires_cloud_upload, replicate_page);
}
// The order differs from _reconfigure_worksheet: the connection comes first here and the node
// third. Those types are distinct, so a mix-up there should fail to compile, but the two bools at
// the end give no such protection.
bool WSTab::_start_reconfigure_worksheet_thread(const ConnConfPtr &new_conn_conf,
                                                const SamplingSettingsPtr &new_settings,
                                                const std::shared_ptr<CloudNode> &new_node,
                                                const std::optional<StepList> &existing_steps,
                                                bool requires_cloud_upload, bool replicate_page)
{
    return worker_link()._start_reconfigure_worksheet_thread(new_conn_conf, new_settings, new_node, existing_steps,
                                                             requires_cloud_upload, replicate_page);
}
void WSTab::_reconfigure_worksheet_thread_finished() { worker_link()._reconfigure_worksheet_thread_finished(); }

// The record of moves is reached through the class and not through this page's link, so a page can
// drop the entry of another tab by its id. An id with no entry is ignored.
void WSTab::_drop_move_under_way(int moving_tab_id) { WorkerLink::moves_under_way().erase(moving_tab_id); }
// The id is that of the tab that was replaced, not of the one moving, which is what
// _drop_move_under_way takes. Both are plain ints, so the compiler will not notice a mix-up.
bool WSTab::_take_move_back(int replaced_tab_id) { return worker_link()._take_move_back(replaced_tab_id); }
void WSTab::_set_move_back_key_if_pending() { worker_link()._set_move_back_key_if_pending(); }
bool WSTab::_undoes_move(const StepList &recipe) const { return worker_link()._undoes_move(recipe); }
void WSTab::_undo_move() { worker_link()._undo_move(); }

void WSTab::_start_node_heart_beat_thread() { worker_link()._start_node_heart_beat_thread(); }
void WSTab::_heart_beat_thread_finished() { worker_link()._heart_beat_thread_finished(); }
void WSTab::_follow_worker_run() { worker_link()._follow_worker_run(); }
void WSTab::_update_worker_run_label() { worker_link()._update_worker_run_label(); }
// Forms a pair with the finished call below. A start without its matching finish would leave the
// link believing that the task is still going on.
void WSTab::_starting_long_running_node_task() { worker_link()._starting_long_running_node_task(); }
void WSTab::_long_running_node_task_finished() { worker_link()._long_running_node_task_finished(); }

void WSTab::_start_refresh_node_memory_stat_thread() { worker_link()._start_refresh_node_memory_stat_thread(); }
// The node is an argument, so the call can serve a node that is not, or is not yet, the one set on
// this page's worksheet.
void WSTab::_refresh_node_system_stat(const std::shared_ptr<CloudNode> &node)
{
    WorkerLink::refresh_node_system_stat(node);
}

// --- analysis and the pages it leads to ----------------------------------------------------------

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

// --- code export and pipelines -------------------------------------------------------------------

void WSTab::on_export_code() { code_export().on_export_code(); }
// Static, so this page's own worksheet is not added on its behalf: whatever should appear in the
// flow has to be in wsm_list. The parent flag and iter_count are passed on unchanged.
QString WSTab::_generate_dag_flow(const QList<std::shared_ptr<WorksheetManager>> &wsm_list, const QString &ws_uuid,
                                  bool parent, int iter_count)
{
    return CodeExport::generate_dag_flow(wsm_list, ws_uuid, parent, iter_count);
}
// Returns a worksheet list and a flow text together. The incoming list is const, so a caller
// should go on with the returned one, which may differ from it.
std::pair<QList<std::shared_ptr<WorksheetManager>>, QString>
WSTab::_get_final_dag_flow_details(const QList<std::shared_ptr<WorksheetManager>> &active_wsm_list,
                                   const QString &dag_flow_with_uuids)
{
    return CodeExport::get_final_dag_flow_details(active_wsm_list, dag_flow_with_uuids);
}
void WSTab::_on_export_code_finished() { code_export()._on_export_code_finished(); }
void WSTab::_display_exported_code() { code_export()._display_exported_code(); }
// The path is forwarded as given. Nothing here checks that the file exists on the node.
void WSTab::_on_open_node_file_with_notebook(const QString &path, bool use_simple_mode)
{
    code_export()._on_open_node_file_with_notebook(path, use_simple_mode);
}
// dag_id is passed on as it is, with no test for an empty id at this level.
void WSTab::_open_airflow(const QString &dag_id) { code_export()._open_airflow(dag_id); }
void WSTab::_is_airflow_dag_active_finished() { code_export()._is_airflow_dag_active_finished(); }
