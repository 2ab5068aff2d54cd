#pragma once

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/frame/dfstats.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/ws.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Manages one worksheet: loads its data source, runs its recipe, computes statistics, saves and
// exports it. One per worksheet page, created on the GUI thread and shared with the page's jobs.
//
// Threads: a local step job, a Cloud Worker sync job, statistics jobs and the GUI may use the
// manager at once. Every change of the worksheet is made under the manager's lock, taken for at
// most 3 s (TimeoutError otherwise) and held only while state is swapped, never while data is
// read or computed; long work runs on snapshots. `ws->df` may be read without the lock.
class WorksheetManager
{
public:
    explicit WorksheetManager(std::shared_ptr<CloudNode> node = {}, SamplingSettingsPtr sampling_settings = {});
    ~WorksheetManager();
    WorksheetManager(const WorksheetManager &) = delete;
    WorksheetManager &operator=(const WorksheetManager &) = delete;

    WorksheetPtr ws;
    std::shared_ptr<CloudNode> node;
    // The worksheet page's name; set by the page on the GUI thread.
    QString tab_name;
    // This worksheet's identity towards a Cloud Worker.
    QString worker_uuid;
    // The connection to the worker process serving this worksheet on its Cloud Worker; none for
    // a worksheet that runs only in the client. Set on the GUI thread before jobs use it.
    WebsClientPtr webs_client;
    // Makes webs_client for `node` when there is none. Its worker process is recorded on the
    // worker as one of this client's (CloudNode::worker_id_list), so that a Reset or the
    // client's quit ends it there.
    void open_webs_client();
    // The engine the Cloud Worker runs this worksheet's steps with (the page's node_eng_conf as
    // the last load gave it); none: the worker's own. Sent with every step run.
    EngConfPtr node_eng_conf;
    // Sends this worksheet's requests (api_manager_glbl()).
    APIManager &api_manager;
    // Set in a Cloud Worker process only, before any load: turns a source that only a worker
    // reads (its own files) into one this process reads, or throws UserError to refuse it, and
    // lets the steps only a worker runs run here.
    std::function<ConnConfPtr(const ConnConf &)> worker_source_resolver;

    // --- loading and the recipe ------------------------------------------------------------

    // Loads the data source into a fresh worksheet: a local file (a worksheet file restores its
    // recipe, view and data), in-memory data, or a source read through the Cloud Worker.
    // The sampling settings decide how many rows reach the client.
    OPResult load(const ConnConfPtr &conn_conf, const EngConfPtr &node_eng_conf = {});
    // Releases the worksheet's data (the page is closing, or a discarded load).
    void delete_();
    // Stops the load or step run in progress, and every later one, at their next check: the
    // worksheet's page is going away. Callable from any thread.
    void interrupt();

    // Runs steps on the sample, one OPResult per step run. With reset_steps the recipe becomes the
    // load step followed by the given steps, replayed from the data as first loaded; otherwise
    // the steps are applied to the current sample and appended to the recipe. The run stops at
    // the first step that fails, whose result comes last and names it ("Step 3 (...): ..."),
    // and then leaves the worksheet's data and recipe as they were.
    std::vector<OPResult> run_step_list(const StepList &step_list, bool reset_steps = false);
    // True when a step of the list can only run on a Cloud Worker (see steprun.h).
    bool has_node_only_step(const StepList &step_list) const;
    // Sends steps to the Cloud Worker as one batch (RunStepsRequest); fails while no Cloud Worker
    // is attached, and sends nothing while a step carries code not allowed yet (code_refusal).
    OPResult run_step_list_on_node(const StepList &step_list, bool reset_steps = false);
    // Has the Cloud Worker export (ExportDataRequest): the worksheet's data to `output`, or, with
    // `input`, the steps replayed over that source (Apply Steps). Refuses code not allowed yet as
    // run_step_list_on_node does.
    OPResult export_data_on_node(const ConnConfPtr &output, const ConnConfPtr &input, const EngConfPtr &eng_conf,
                                 const std::optional<StepList> &step_list);
    // Every request that carries steps to a Cloud Worker is made by this manager: code that came
    // with a worksheet file leaves this computer only once the user allowed it. The failure to
    // report when `step_list` holds such code; none otherwise.
    static std::optional<OPResult> code_refusal(const StepList &step_list);
    // Steps from their stored form as the Cloud Worker reports them. Code steps stay trusted only
    // when the local recipe holds the same step as trusted, or this manager sent it to the worker
    // trusted (a step the worker ran before the local recipe took it). Throws ZLVError on a
    // malformed entry.
    StepList get_steps_from_dict(const QJsonArray &step_dict_list) const;
    // Replaces the recipe (from the Cloud Worker's state).
    void update_steps(const StepList &new_step_list);
    // Replaces the sample (a frame fetched from the Cloud Worker) and refreshes the view records.
    void update_df(DataFrame::Ptr df);
    // The same with the worker's count of the rows the sample was drawn from (none: unknown).
    // A load that read every row of its source also makes that count the source's exact size.
    void update_df_from_node(DataFrame::Ptr df, std::optional<qint64> node_rows);

    // --- the grid's view records ---------------------------------------------------------------

    // Matches the view records to the frame's columns: kept columns keep their place, width,
    // hidden and selected state; new columns go to the end; missing ones are dropped.
    void refresh_col_view_stat();
    // One fresh record per column, in frame order, none hidden or selected.
    void reset_col_view_stat_list();

    // --- statistics ----------------------------------------------------------------------------

    // Distinct values of a column in order of first appearance, at most rows_to_return (all when
    // negative); a missing value appears once as an invalid QVariant, a date-time as a
    // DateTimeValue (to the microsecond), anything else as Column::value gives it.
    QVariantList get_unique_values(const QString &col_name, qsizetype rows_to_return = 1000) const;
    // Distinct values present (missing values not counted).
    qint64 get_unique_values_count(const QString &col_name) const;
    // Statistics of a numeric or boolean column; throws ZLVError for other columns.
    ColStatsPtr get_col_stats(const QString &col_name) const;
    // Descriptive statistics of the sample (see describe_df in dfstats.h).
    DataFrame::Ptr get_quick_stat_df() const;
    // A pivot table of the sample (see quick_pivot in dfstats.h).
    QuickPivotResult get_quick_pivot(const QString &value_column, const QStringList &arr_index_col_name,
                                     const std::optional<QString> &column_name, const QString &summary_method) const;

    // --- activity log --------------------------------------------------------------------------

    void add_sys_log_success(const QString &text);
    void add_sys_log_err(const QString &text);
    void add_comment(const QString &text);
    bool has_others_comment_in_activities() const;

    // --- worksheet files and exports ------------------------------------------------------------

    // Writes the worksheet file; with data, the sample and the data as first loaded go in too,
    // each cut to the rows the sampling fields of conn_conf ask for (all rows without them).
    OPResult save_ws(const LocalFileConnConf &conn_conf, bool include_data = true);
    // The same, for autosaves: throws ZLVError on failure. autosave_of: the worksheet file the
    // autosave stands for, none for an unsaved page's.
    void save_ws_simple(const LocalFileConnConf &conn_conf, bool include_data = false, const QString &autosave_of = {});
    // Write the sample to a file; throw ZLVError on failure. The Excel export puts rows beyond
    // what a sheet holds (CoreDef::MAX_EXCEL_ROWS) on further sheets and says so in its result.
    void export_to_csv(const QString &path) const;
    // With for_xl_prep, the workbook of Excel preparation (xlprep.h) of a sample drawn by
    // sampling_method ("ALL", "TOP", "RANDOM" or "BOTTOM") and sample_size.
    OPResult export_to_xl(const QString &path, bool for_xl_prep = false, const QString &sampling_method = {},
                          std::optional<qint64> sample_size = {}) const;
    // The changes made to a workbook of Excel preparation (xlprep.cpp).
    struct XLImport
    {
        QString dp_content;
        QString dp_err_warning;
        OPResult op_result;
    };
    XLImport import_from_xl(const QString &import_file_path) const;
    // The recipe steps of change content (xlprep.h) and the errors met reading it.
    std::pair<StepList, QString> process_dp_commands(const QString &dp_content) const;
    void export_to_json(const QString &path) const;
    void export_to_parquet(const QString &path) const;

    // The page name as a Python identifier (letters, digits and "_"; no leading digit).
    QString get_code_friendly_ws_name() const;

    // --- locking -------------------------------------------------------------------------------

    // How long Lock waits for the manager's lock; tests shorten it.
    static constexpr int LOCK_TIMEOUT_MSEC = 3000;
    std::atomic_int lock_timeout_msec{LOCK_TIMEOUT_MSEC};

    // Holds the manager's lock for a scope. Throws TimeoutError after lock_timeout_msec.
    class Lock
    {
    public:
        explicit Lock(const WorksheetManager &wsm);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        QRecursiveMutex &_mutex;
    };

private:
    void _add_activity(int kind, const QString &text);
    // The source itself, or what the worker resolver makes of a worker file.
    ConnConfPtr _readable(const ConnConfPtr &source) const;
    // Has the Cloud Worker load the source and takes its sample.
    OPResult _load(const ConnConfPtr &conn_conf, const EngConfPtr &node_eng_conf);
    OPResult _load_on_node(const ConnConfPtr &conn_conf);
    // Under the lock: the worker's count becomes the source's exact size when that is what it is.
    void _note_rows_read_on_node();
    OPResult _export_for_xl_prep(const QString &path, const QString &sampling_method,
                                 std::optional<qint64> sample_size) const;

    mutable QRecursiveMutex _mutex;
    std::atomic_bool _cancel{false};
    // Code steps sent to the worker, all of them trusted. A lock of its own: a run on the worker
    // goes on while a local run holds the manager's.
    mutable QMutex _sent_mutex;
    StepList _sent_code_steps;
};

using WorksheetManagerPtr = std::shared_ptr<WorksheetManager>;
