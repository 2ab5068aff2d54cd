#pragma once

#include "worksheet/sheetjobs.h"

#include "zelvorantcore/sheets/steps.h"

#include <QPointer>
#include <QString>

#include <map>
#include <optional>
#include <vector>

class WSTab;
struct StepRunOptions;

// The worksheet page's step runner: every command's steps run on the local sample, on the page's
// Cloud Worker, or on both; the grid is refreshed and the outcome reported when the jobs end.
// Undo replays the recipe without its last step; redo runs an undone step again. A failed run
// leaves data, recipe and undo records as they were. Owned by its page, driven through the
// page's commands; the jobs are the page's children. GUI thread only.
class StepRunner
{
public:
    explicit StepRunner(WSTab &page);
    StepRunner(const StepRunner &) = delete;
    StepRunner &operator=(const StepRunner &) = delete;

    // The latest job of each kind; the worker's queue job is kept for the page's life.
    QPointer<StepThread> step_thread;
    QPointer<StepOnNodeThread> step_node_thread;
    QPointer<GetWSStateThread> get_ws_state_thread;
    QPointer<GetDFThread> get_df_thread;

    // The redo stack: steps taken back by undo, the most recently undone last.
    StepList undo_step_list;
    // The recipe before a sort step replaced earlier sorts, for undoing that sort.
    std::map<StepPtr, StepList> replaced_recipes;
    // A recipe edit of the recipe dialog, undone and redone as one change: `before` is the whole
    // recipe it replaced, `after` the steps it ran (load step left out).
    struct RecipeEdit
    {
        StepList before;
        StepList after;
    };
    // Edits in force, keyed by the step the edited recipe ends with (its load step when the edit
    // left nothing else), and edits undone, keyed by the step on the redo stack that stands for them.
    std::map<StepPtr, RecipeEdit> recipe_edits;
    std::map<StepPtr, RecipeEdit> undone_recipe_edits;
    // A worksheet state fetch asked for while a local step job still ran; it starts when that job
    // has ended, so that the job cannot write its older result over what the fetch brings.
    struct PendingWSStateFetch
    {
        bool prev_req_had_node_only_step = false;
        bool refresh_df_when_ready = true;
        QString success_msg;
    };
    std::optional<PendingWSStateFetch> pending_ws_state_fetch;
    // Steps went to a worker whose engine runs them over all the data: once they ran there, the
    // page's sample is fetched from the worker's result.
    bool fetch_worker_sample = false;

    // What the page's Cloud Worker link asks of the runner.
    bool local_step_running() const;
    bool worker_steps_on_their_way() const;
    // Steps on their way to the worker, or the state and sample fetches after them.
    bool worker_chain_running() const;
    // Steps already in the rebuilt recipe are not sent again. Throws TimeoutError.
    void forget_worker_steps_in(const StepList &recipe);
    // Tells handler once, when the Cloud Worker has answered the batch that carried `step`,
    // whether it took the step, and otherwise why not. Dropped with the page.
    void watch_node_step(const StepPtr &step, std::function<void(bool taken, const QString &reason)> handler);

private:
    friend class WSTab;

    std::vector<std::pair<StepPtr, std::function<void(bool, const QString &)>>> _node_step_watchers;
    void _report_node_steps(const std::vector<StepOnNodeThread::SentBatch> &batches);
    void _handle_node_run(StepOnNodeThread *job);

    void _run_step(const StepPtr &step, bool is_undo_redo, const QString &success_msg);
    void _run_step_list(const StepList &step_list, const StepRunOptions &options);
    void clear_undo_history();
    void _update_undo_redo_actions();
    bool _is_step_running() const;
    void _display_step_op_result(const std::optional<std::vector<OPResult>> &op_result_list,
                                 const QString &success_msg);
    void _reset_col_view_stat_if_needed(const StepList &step_list);
    void _run_step_finished();
    void _run_step_node_finished();
    void _start_get_ws_state_thread(bool prev_req_had_node_only_step, bool refresh_df_when_ready,
                                    const QString &success_msg);
    // After a data export on the Cloud Worker: the worksheet state, for the issues the worker
    // met during the export; no new sample.
    void _start_export_ws_state_fetch();
    void _get_ws_state_finished();
    void _start_get_df_thread(bool prev_req_had_node_only_step, const QString &success_msg);
    void _get_df_finished();
    // Frees the page at the end of a Cloud Worker chain, unless a local step job still runs.
    void _free_page_after_node_chain();
    void on_undo();
    void on_redo();
    std::optional<StepList> _replace_sort_steps(const StepPtr &sort_step);
    void _run_recipe_edit(const StepList &before, const StepList &after);
    void _restore_recipe(const StepPtr &sort_step, const std::optional<StepList> &recipe);

    WSTab &_page;
};
