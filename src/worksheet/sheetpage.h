#pragma once

#include "foundation/savemode.h"
#include "foundation/shared.h"
#include "pageframe/pagedeck_factory.h"
#include "pageframe/tab.h"

#include "shellwidgets/sheetpage_ui.h"

#include "dialogs/modeldialogs.h"

#include "worksheet/sheetjobs.h"
#include "worksheet/sheetjobs_models.h"
#include "worksheet/sheetpage_dialogs.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/ws.h"

#include <QDateTime>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

class CloudWorkerConfigDialog;
class CodeConsent;
class CodeExport;
class ColumnView;
class ExcelRoundTrip;
class Logger;
class ModelCommands;
class SaveAndExport;
class SheetAnalysis;
class StepCommands;
class StepRunner;
class WorkerLink;
class WorksheetManager;
class ZLVTM;
class ZLVThread;

QT_BEGIN_NAMESPACE
class QModelIndex;
class QTableView;
QT_END_NAMESPACE

// The page's role objects (sheetpage_roles.cpp); the page makes them with itself and they go with it.
struct WSTabRoles;
struct WSTabRolesDeleter
{
    void operator()(WSTabRoles *roles) const;
};

// How the worksheet page's step runner treats one run.
struct StepRunOptions
{
    // An undo or redo run keeps the redo stack; any other run empties it.
    bool is_undo_redo = false;
    // The steps replace the recipe and are replayed from the loaded data.
    bool reset_steps = false;
    // Shown when the run succeeds; empty: the steps' own message.
    QString success_msg;
    // Called on the GUI thread once it is known whether the run changed the worksheet: a failed
    // run leaves data and recipe as they were, so the undo records must stay as they were too.
    std::function<void(bool succeeded)> on_outcome;
};

// The worksheet page: one data source loaded into a worksheet and shown as a grid that the user
// selects columns in, hides, moves and transforms step by step.
//
// Construction takes two phases like every page: the constructor checks the data source and
// builds the worksheet manager, then init() (Tab::create does both) builds the widget shell and
// the page's 67 actions. open() starts the load; the grid shows the sample once the load job
// has finished.
//
// Most of its work lives in role objects the page owns (see sheetpage_roles.cpp): the page's
// commands of those names forward to them, and a role reaches another only through the page.
//
// The column selection, hiding, order and widths live in the worksheet's column view records
// (ColViewStat), not in the table view, which only shows a highlight drawn from them.
//
// Closing: the page manager sets the state DELETED and calls delete_page(), which stops the
// page's jobs, empties the grid and starts the clean-up job; the base's clean-up and the release
// of the worksheet manager follow when that job ends. No job callback acts on a deleted page.
// GUI thread only.
class WSTab : public Tab, public WorksheetPageOps
{
    Q_OBJECT

public:
    static inline const QString CLOUD_WORKER_CONFIG = QStringLiteral("cloud_worker_config");
    static inline const QString ACTIVITY = QStringLiteral("activity");
    static constexpr int WS_NODE_HEARTBEAT_SEC = 30;
    static constexpr int WS_NODE_HEARTBEAT_WARN_AFTER_FAILURE_COUNT = 3;

    // Throws ZLVError without a data source, and without a Cloud Worker for a data source that
    // is neither a local file nor in-memory data. The name is kept as given.
    WSTab(int tab_id, const QString &tab_name, ConnConfPtr conn_conf, std::shared_ptr<CloudNode> node = {},
          EngConfPtr node_eng_conf = {}, SamplingSettingsPtr sampling_settings = {},
          TabState state = TabState::UNKNOWN);
    ~WSTab() override;

    // Makes worksheet pages for the page manager (PageKind::Worksheet); once, at start-up.
    static void register_page_maker();

    // --- the page's roles (sheetpage_roles.cpp): the page's commands below forward to them ------

    ModelCommands &model_commands() const;
    ExcelRoundTrip &excel_round_trip() const;
    SaveAndExport &save_and_export() const;
    CodeConsent &code_consent() const;
    StepCommands &step_commands() const;
    WorkerLink &worker_link() const;
    ColumnView &column_view() const;
    StepRunner &step_runner() const;
    SheetAnalysis &sheet_analysis() const;
    CodeExport &code_export() const;

    // --- the page object ---------------------------------------------------------------------

    // The worksheet manager gets the name as given; the page stores it cleaned.
    void set_tab_name(const QString &tab_name) override;
    void set_full_tab_name(const QString &full_name) override;
    QIcon icon() const override;
    // The worksheet's sampling settings; the page keeps no copy.
    SamplingSettingsPtr sampling_settings() const;
    // An autosave file exists and the worksheet has data.
    bool has_changes() override;
    // After every change of the worksheet: autosave, tab marker, activity pane.
    void ws_changed();
    void _on_comment_entry();
    // The page name, with " *" while has_changes().
    void _reset_tab_name_with_edited_info();

    // --- what the page manager asks of a worksheet page ------------------------------------------

    std::shared_ptr<WorksheetManager> page_wsm() const override;
    bool apply_custom_code(const QString &custom_code, bool is_sql = false, const QString &sql_table_name = {},
                           bool run_on_node = false, ApplyOutcome on_outcome = {}) override;
    void on_load_finished_connect(std::function<void(bool success)> handler) override;

    // --- loading, readiness, autosave ----------------------------------------------------------

    // Copies "initial_steps", "replacing_current_tab_id" and "replicate" and starts the load.
    bool open(const QVariantMap &open_dict = {}) override;
    void load();
    void _load_finished();
    void _busy_notification_check();
    // False when the steps may not run here (code not allowed on a worker): none ran.
    bool _run_initial_step_list();
    void _send_replace_finished_signal(bool success);
    // Sends the hand-over's signal once the initial steps' runs have all ended.
    void _finish_replace_wait();
    bool ready() const override;
    // Also enables or disables every action but the Worker and Activity ones, and the
    // histogram's filter actions.
    void set_ready(bool is_ready) override;
    // False, after telling the user, while the page is busy.
    bool _ws_ready_check();
    QString _get_autosave_path();
    // Never throws; failures are logged.
    void _auto_save_ws();

    // --- widgets and grid ---------------------------------------------------------------------

    void show_tab_is_busy_msg(const QString &busy_msg);
    void hide_tab_is_busy_msg();
    // In place of the grid of a page whose load failed: why it is empty, and a button that
    // closes it.
    void _show_load_error(const OPResult &result);
    void _update_data_tab_with_loaded_data();
    // The same for a load's frame. False when memory ran out on the way: the frame is dropped
    // and the load is to end as one whose sample did not fit.
    bool _show_loaded_data();
    // Rebuilds the grid after the worksheet's data changed, restoring widths, selection and
    // statistics; the page is READY afterwards, also when a step fails.
    void _update_tab();
    void _update_gridmodel();
    // Scrolls the grid to the first column that was not among `before` (columns a step added, at
    // the right end of the data), so the step's result is on screen.
    void _show_new_columns(const QStringList &before);
    // The columns of the grid as the last rebuild showed them.
    QStringList _grid_column_names;
    void refresh_model_view();
    void store_column_widths();
    void restore_column_widths();
    // Columns still at the default width take the width of their header and a sample of their
    // values (see WSTabUI::fitted_column_width); widths the user or a saved worksheet set stay.
    void fit_column_widths();
    // The page's current table view (delete_page swaps in an empty one).
    QTableView *table_view() const;

    // --- closing ------------------------------------------------------------------------------

    void delete_page() override;
    void _on_clean_up_thread_finished();

    // --- column selection (ColumnView) -------------------------------------------------------

    void clear_selection();
    // Selected column names in selection order. With err_if_not_selected and nothing found, the
    // user is told and the list is empty.
    // The page manager's calls through WorksheetPageOps default to false, false.
    QStringList get_selected_columns(bool err_if_not_selected = true, bool visible_column_needed = true) override;
    void save_selected_columns();
    // Selects the saved names again; returns how many records were selected.
    int select_previously_selected_columns();
    static int __col_select_order_sorter(const ColViewStat &col_view_stat);

    // --- mouse selection -----------------------------------------------------------------------

    void _on_table_section_pressed(int section);
    void _on_table_section_clicked(int section);
    void _on_table_section_entered(int section);
    // The end of a press on the header: a drag selection ends here.
    void _on_table_section_released();
    void _on_table_row_pressed(int row);
    void _on_table_cell_clicked(const QModelIndex &index);
    void _on_table_vertical_scrolled(int value);
    void _handle_column_selection();
    void _highlight_selected_columns();

    // --- column visibility and order ------------------------------------------------------------

    void on_toggle_visible_column();
    void on_move_column_left();
    void on_move_column_right();

    // --- column statistics ----------------------------------------------------------------------

    void clear_col_stats_cache();
    // Cached statistics follow their column's new name.
    void _rename_cached_col_stats(const QString &old_col_name, const QString &new_col_name);
    void _handle_col_stats_change();
    void _hide_col_stats();
    virtual void _start_col_stats_thread(const QString &selected_column_name);
    // Stores the job's result unless the cache was emptied after the job began; shows it only
    // while its column is the one selected visible column.
    void _col_stats_thread_finished(ZLVThread *col_stats_thread, quint64 cache_generation);
    void _on_col_stats_ready(const ColStatsPtr &col_stats, quint64 cache_generation);
    bool display_col_stats(const std::optional<QString> &col_name = std::nullopt);
    void _display_status_bar_stats(qint64 total_rows, double mean, double std_var);
    void _on_filter_hist_low();
    void _on_filter_hist_high();

    // --- pop-up menus and main-window hooks ------------------------------------------------------

    void _on_table_section_right_clicked(const QPoint &event);
    void _on_table_cell_right_clicked(const QPoint &event);
    void _popup_cell_popup();
    TabNameRightClickActions get_tab_name_right_click_actions() override;
    QStringList get_mainframe_actions_to_hide() const override;

    // --- actions and toolbar ---------------------------------------------------------------------

    void insert_actions() override;
    void remove_actions() override;
    void reset_toolbar_actions() override;
    void gained_focus() override;
    void lost_focus() override;
    // Puts the worksheet's size into the status bar while this page is the current one.
    void _show_shape();
    // The rows of the source and whether they were counted (every row read) or estimated.
    std::pair<qint64, bool> _source_rows() const;
    // Tells the Explorer the count of a source whose every row was read.
    void _announce_counted_source_rows();
    // The recipe's load step reads another source than the page, and not a local or in-memory
    // one.
    bool _has_loadable_original_conn_conf() const;
    ConnConfPtr _original_conn_conf() const;
    void _refresh_activity_pane(ColabTask task);

    // --- the step runner, undo and redo (StepRunner) --------------------------------------------

    // A step job of the page is running.
    virtual bool _is_step_running() const;

    void _run_step(const StepPtr &step, bool is_undo_redo = false, const QString &success_msg = {});
    // Runs steps on the sample, on the Cloud Worker or both (see sheetrules::plan_step_run). Throws
    // TimeoutError when the worker queue stays locked. Virtual so that grid tests can keep steps
    // from running.
    virtual void _run_step_list(const StepList &step_list, const StepRunOptions &options = {});
    void clear_undo_history();
    // Undo and Redo are offered only while there is something to undo or redo.
    void _update_undo_redo_actions();
    // A single successful step without a message of its own shows `success_msg`.
    void _display_step_op_result(const std::optional<std::vector<OPResult>> &op_result_list,
                                 const QString &success_msg = {});
    void _reset_col_view_stat_if_needed(const StepList &step_list);
    void _run_step_finished();
    void _run_step_node_finished();
    // After a data export on the Cloud Worker: its worksheet state, for the issues it met.
    void _start_export_ws_state_fetch();
    // The step runner's jobs, as the Cloud Worker link sees them.
    bool _local_step_running() const;
    bool _worker_steps_on_their_way() const;
    bool _worker_chain_running() const;
    // An export the Cloud Worker carries out is under way.
    bool _worker_export_running() const;
    // The page's first read is under way on its Cloud Worker.
    bool _worker_load_running() const;
    // The user cancelled the page's run on the Cloud Worker; a job that failed then reports it
    // as cancelled (true), not as an error.
    bool _report_if_worker_run_cancelled(const ZLVThread &job);
    void _forget_worker_steps_in(const StepList &recipe);
    void _get_ws_state_finished();
    void _start_get_df_thread(bool prev_req_had_node_only_step = false, const QString &success_msg = {});
    void _get_df_finished();
    // Takes the recipe's SORT steps out before a new sort runs, remembering the recipe so that
    // undoing the new sort brings them back. The recipe before, when sorts were taken out.
    std::optional<StepList> _replace_sort_steps(const StepPtr &sort_step);
    // Replays `after` in place of the recipe `before`, as one change that undo takes back.
    void _run_recipe_edit(const StepList &before, const StepList &after);
    // Puts back the recipe _replace_sort_steps took the sorts out of, when the sort did not run.
    void _restore_recipe(const StepPtr &sort_step, const std::optional<StepList> &recipe);

    // --- saving, copy, code consent (SaveAndExport, CodeConsent) -------------------------------

    void save(SaveMode save_mode = SaveMode::SAVE) override;
    void copy() override;
    // Writes the worksheet file in a job; the page is busy until it ends. On success the page's
    // location becomes the file, the autosave of its old location goes and on_saved runs; a
    // failure keeps location and unsaved marker.
    void _save_ws(const LocalFileConnConf &target, bool include_data = true, std::function<void()> on_saved = {});
    void _on_save_dialog_ok(const SaveDialogOutcome &dialog);
    void _on_export_data_finished();
    void _copy_df();
    // A recipe with code from a worksheet file runs that code only once the user agreed (asked
    // once, when the file opens). With `replay` (the data still needs the code) the recipe is
    // then replayed. True when a replay started.
    bool _check_untrusted_code(bool replay);
    // Before `command` sends the recipe to a Cloud Worker: asks again for code that came with a
    // worksheet file and was not allowed yet. False, with the user told and nothing sent, when
    // the user does not allow it.
    bool _code_may_leave(const StepList &recipe, const QString &command);

    // --- column commands (StepCommands) ---------------------------------------------------------

    virtual void _quick_filter(const QString &op, const QString &col_name, const QVariant &value);
    std::pair<QStringList, QStringList> _get_old_and_new_rename_col_names();
    void _rename_column(const QString &old_col_name, const QString &new_col_name);
    void _rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list);
    // The clicked cell's column and value (invalid for a missing value); no column when none.
    std::pair<std::optional<QString>, QVariant> _get_selected_cell_info();
    void unique_value_provider(const QString &col_name, qsizetype rows_to_return,
                               const UniqueValueReceiver &unique_value_receiver);
    void _on_recipedialog_ok(const RecipeDialogOutcome &dialog);
    void _update_engine_conf_to_sql_compatible_if_needed();
    bool ask_for_uploading_file_to_cloud_node();

    // --- the commands of the page's actions (each forwards to the role that does the work) -----

    void on_analyze();
    void on_data_prep();
    void on_profile();
    void on_graph();
    void on_group_by();
    void on_quick_stats();
    void on_quick_pivot();
    void on_sort_column(bool quick_sort = false, bool quick_sort_is_ascending = true);
    void _on_sort_asc();
    void _on_sort_desc();
    void on_filter();
    void on_delete_column() override;
    void on_rename_column();
    void on_split_column();
    void on_convert_column_type();
    void on_handle_missing();
    void on_categorical_map();
    void on_one_hot();
    void on_join();
    void on_xl_prep();
    void on_formula();
    void on_sql();
    void on_code();
    void on_gpt();
    void _on_model();
    void on_predict();
    void on_steps();
    void on_undo();
    void on_redo();
    void on_activity_log();
    void on_export_code();
    void on_activity(ColabTask task = ColabTask::VIEW_ALL, bool force_to_visible = false);
    void _start_activity_task(ColabTask task);
    void _on_cloud_worker_config_clicked();
    void start_cloud_worker_config_task(CloudWorkerConfigTask task);
    void _on_cloud_reload();
    void on_change_value();
    void _on_filter_to_remove();
    void _on_filter_to_show();
    void _on_filter_to_show_l();
    void _on_filter_to_show_le();
    void _on_filter_to_show_g();
    void _on_filter_to_show_ge();
    void _check_to_load_from_original_source();

    // --- checks several roles' commands make -------------------------------------------------

    // True when the page has a Cloud Worker; otherwise offers the upload to one (and starts it on
    // Yes) and answers false: the command ends either way.
    bool _has_node_or_offer_upload();
    // The checks of a command that needs the page's Cloud Worker, in order: ready, online, a
    // Cloud Worker. Each failed check has told the user.
    bool _worker_command_checks();

    // --- models and prediction (ModelCommands), code export and pipelines (CodeExport) ---------

    // True when a build may start: the page has a Cloud Worker (else the upload is offered) and
    // enough free memory, or the user goes on anyway.
    bool _model_start_questions();
    // The Cloud Worker's free memory in bytes; 0 when unknown.
    virtual qint64 _node_free_mem_bytes() const;
    // (summary, log) of the latest build, for the status dialog.
    std::pair<QString, QString> _get_current_model_build_status() const;
    void _on_create_and_check_model_thread_finished();
    void update_progress_bar(int percent, const QString &text);
    void _open_model_dir_in_jupyter(bool show_notebook = true);
    void _on_predict_dialog_ok(const PredictDialogOutcome &dialog);
    void _open_mlflow_ui();
    // The flow of joined worksheets before the worksheet `ws_uuid` and the worksheets it names
    // (see CodeExport).
    static QString _generate_dag_flow(const QList<std::shared_ptr<WorksheetManager>> &wsm_list, const QString &ws_uuid,
                                      bool parent = true, int iter_count = 0);
    static std::pair<QList<std::shared_ptr<WorksheetManager>>, QString>
    _get_final_dag_flow_details(const QList<std::shared_ptr<WorksheetManager>> &active_wsm_list,
                                const QString &dag_flow_with_uuids);
    void _on_export_code_finished();
    void _display_exported_code();
    void _on_open_node_file_with_notebook(const QString &path, bool use_simple_mode = true);
    void _open_airflow(const QString &dag_id);
    void _is_airflow_dag_active_finished();

    // --- Cloud Worker tasks and heartbeat (WorkerLink) -----------------------------------------

    // True for a page without a Cloud Worker, or once its worker answered a heartbeat within
    // WorkerLink's verify_online_timeout_msec and still holds the worksheet. Otherwise the user is
    // told (a worksheet the worker lost is rebuilt there) and the answer is false.
    bool _verify_online(std::function<void()> after_rebuild = {});
    void _start_refresh_node_memory_stat_thread();
    void _start_node_heart_beat_thread();
    void _on_cloud_worker_config_ok(CloudWorkerConfigDialog &dialog);
    // Rebuilds the page as a new one; without conn_conf, over the original source. A page that
    // leaves its Cloud Worker for this computer asks first when steps of its recipe run only on a
    // worker (No keeps it where it is), and the new page can undo the move.
    void _reconfigure_worksheet(const std::shared_ptr<CloudNode> &new_node, const SamplingSettingsPtr &new_settings,
                                const ConnConfPtr &new_conn_conf = {}, bool requires_cloud_upload = false,
                                bool replicate_page = false);
    // Writes the sampling into a copy of conn_conf: the page's configuration stays as it is
    // whether or not the rebuild succeeds.
    // False when a rebuild of the page still runs and nothing started.
    bool _start_reconfigure_worksheet_thread(const ConnConfPtr &new_conn_conf, const SamplingSettingsPtr &new_settings,
                                             const std::shared_ptr<CloudNode> &new_node = {},
                                             const std::optional<StepList> &existing_steps = {},
                                             bool requires_cloud_upload = false, bool replicate_page = false);
    void _reconfigure_worksheet_thread_finished();
    // The recipe after its load step; none when the recipe does not begin with a load step or
    // holds nothing else.
    std::optional<StepList> _get_existing_steps() const;
    void _heart_beat_thread_finished();
    // While the page's Cloud Worker runs its steps (and the page waits for its recipe and
    // sample), a line above the grid says so, with the time it has run; it goes with the run.
    void _follow_worker_run();
    void _update_worker_run_label();
    void _starting_long_running_node_task();
    void _long_running_node_task_finished();
    // A move from a Cloud Worker to this computer is undone while the recipe ends where the move
    // left it. The page that moves drops its entry when its move cannot be undone; the new page
    // takes it when the hand-over succeeds, and sets the move's end once its initial steps ran.
    static void _drop_move_under_way(int moving_tab_id);
    bool _take_move_back(int replaced_tab_id);
    void _set_move_back_key_if_pending();
    bool _undoes_move(const StepList &recipe) const;
    void _undo_move();

    // --- Excel round trip (ExcelRoundTrip) ----------------------------------------------------

    // Reviews change content; the accepted recipe replaces the current one. Content without a
    // change is reported and opens nothing.
    void _handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning = {});
    void _xl_export_finished();
    void _xl_import_finished();
    // Moves a downloaded file (the Excel model) to where the user chose, creating its folder. An
    // existing file there is replaced only once the new one is complete; on failure it stays and
    // ZLVError says why.
    static void _place_downloaded_file(const QString &downloaded_path, const QString &destination);

    // --- analysis, result pages, SQL-friendly names (SheetAnalysis) ----------------------------

    void _quick_stat_finished();
    void _quick_pivot_finished();
    void _start_creating_profile_thread_finished();
    QStringList get_not_sql_friendly_cols() const;
    // Starts the step that gives every column a SQL-friendly name (nothing when all are).
    void make_col_names_sql_friendly();
    // True when the names are friendly, or once the user agreed and the renaming has finished.
    bool check_and_confirm_non_sql_friendly_columns();

    // --- fields ---------------------------------------------------------------------------------

    // Data source, managers and widgets.
    ConnConfPtr conn_conf;
    std::shared_ptr<CloudNode> node;
    EngConfPtr node_eng_conf;
    // The worksheet file that Save writes to, or none.
    std::shared_ptr<LocalFileConnConf> save_conn_conf;
    // Shared with the page's jobs, which may outlive the page.
    std::shared_ptr<WorksheetManager> wsm;
    // Children of the page widget.
    QPointer<WSTabUI> ui;
    // Set on the table view, which only refers to it.
    std::unique_ptr<ZLVTM> gridmodel;

    // Number formatting.
    NumberFormatUtil number_format_util;

    // Open options.
    std::optional<StepList> initial_steps;
    std::optional<int> replacing_current_tab_id;
    // A page taking another's place takes it only once its initial steps ran: a failed replay
    // leaves the page it would replace (its data and recipe) where it was.
    struct ReplaceWait
    {
        bool local = false;
        bool node = false;
        bool succeeded = true;
    };
    std::optional<ReplaceWait> _replace_wait;
    bool replicate = false;

    // The cell last clicked on the grid; -1 is none.
    int table_cell_click_row_index = -1;
    int table_cell_click_column_index = -1;

    // Background jobs: the latest of each kind. The clean-up job belongs to the main window,
    // so that it outlives the page.
    QPointer<ZLVThread> load_thread;
    QPointer<ZLVThread> busy_notification_thread;
    QPointer<ZLVThread> clean_up_thread;


protected:
    void _create_widgets() override;
    void _create_actions() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // ColumnView reads the column records and SheetAnalysis refuses commands this client cannot
    // do; the other roles need only the public page.
    friend class ColumnView;
    friend class SheetAnalysis;

    // Made with the page: roles keep only a reference to it until they are called.
    std::unique_ptr<WSTabRoles, WSTabRolesDeleter> _roles{_make_roles(*this)};
    static WSTabRoles *_make_roles(WSTab &page);

    // The records of the worksheet, or none while the page has no worksheet.
    std::vector<ColViewStat> *_col_view_stat_list() const;
    void _connect_table_view(QTableView *view);
    void _disconnect_table_view(QTableView *view);
    void _stop_jobs();

    // The page's jobs (sheetpage_jobs.cpp), built with their finish callbacks.
    ZLVThread *_create_load_thread();
    ZLVThread *_create_busy_notification_thread();
    ZLVThread *_create_clean_up_thread();
    // A command whose work this client cannot do: says so in an information box.
    void _command_not_available(const QString &command);
    // The end of closing, also when the page itself is gone by then: the warning, the Cloud
    // Worker's figures and the release of the worksheet manager.
    static void _finish_clean_up(const OPResult &result, const std::shared_ptr<WorksheetManager> &wsm,
                                 Logger &logger);
    static void _refresh_node_system_stat(const std::shared_ptr<CloudNode> &node);

    // Told once when the load that open() started has ended.
    std::vector<std::function<void(bool)>> _load_finished_handlers;
    // The histogram's filter actions are connected once for the page's life.
    bool _hist_filters_connected = false;
    bool _clean_up_started = false;
    bool _clean_up_done = false;
    // An autosave this page was opened from (work recovered after a crash): unsaved work
    // with no save location; the page's own autosave takes its place once it has loaded.
    QString _recovered_autosave;
    void _take_over_recovered_autosave();
};
