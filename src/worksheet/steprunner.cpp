// The worksheet page's step runner: every command's steps run on the local sample, on the
// page's Cloud Worker, or on both; the grid is refreshed and the outcome reported when the jobs
// end. Undo replays the recipe without its last step; redo runs an undone step again.
#include "steprunner.h"

#include "sheetpage.h"

#include "sheetrules.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

StepRunner::StepRunner(WSTab &page)
    : _page(page)
{
}

void StepRunner::_run_step(const StepPtr &step, bool is_undo_redo, const QString &success_msg)
{
    _page._run_step_list(StepList{step}, {.is_undo_redo = is_undo_redo, .success_msg = success_msg});
}

void StepRunner::_run_step_list(const StepList &step_list, const StepRunOptions &options)
{
    const bool is_undo_redo = options.is_undo_redo;
    const bool reset_steps = options.reset_steps;
    const QString &success_msg = options.success_msg;
    const SamplingSettingsPtr settings = _page.sampling_settings();
    const bool node_only_steps = _page.wsm->has_node_only_step(step_list);
    const bool has_node = bool(_page.wsm->node);
    const sheetrules::StepRunPlan plan =
        sheetrules::plan_step_run(has_node, settings && settings->run_steps_only_on_cloud, node_only_steps);
    if (plan == sheetrules::StepRunPlan::REFUSE) {
        _page.popup_error(QStringLiteral("This advanced step can only run on a Cloud Worker.\nPlease start a new "
                                         "Cloud Worker or use an existing one to run this step."),
                          {}, QStringLiteral("Cloud Worker only step"));
        return;
    }
    const bool node_only = plan == sheetrules::StepRunPlan::NODE_ONLY;

    // The Cloud Worker's queue takes the steps before anything changes: when it stays locked,
    // the time-out reaches the caller and the steps run nowhere, so the local and the worker's
    // recipe stay alike.
    StepOnNodeThread *node_job = nullptr;
    bool node_job_running = false;
    if (has_node) {
        _page.logger.debug(QStringLiteral("Has node, syncing step. Has node only step:")
                           + (node_only ? QStringLiteral("True") : QStringLiteral("False")));
        if (!step_node_thread) {
            auto *job = new StepOnNodeThread(&_page, _page.wsm, [this] { _run_step_node_finished(); }, success_msg,
                                             QStringLiteral("Could not run steps on Cloud Worker"));
            step_node_thread = _page.own_thread(job, QStringLiteral("step_node_thread"));
        }
        node_job = step_node_thread;
        // Until its finish is handled, the job counts as running: that handler restarts it for
        // steps queued after the run's last look at the queue.
        node_job_running = node_job->in_progress();
        // The marker covers every request the running job still has to send: one node-only
        // request among them is enough for the worker's recipe and sample to be fetched back.
        node_job->queue_steps(step_list, reset_steps,
                              node_only || (node_job_running && node_job->has_node_only_step));
        // A partitioned engine runs the recipe over all the data: the page's sample is then taken
        // from that result, not from the steps run here over the sample alone.
        const ZLVEng engine = _page.node_eng_conf ? _page.node_eng_conf->eng_type : ZLVEng::AUTO;
        if (engine == ZLVEng::DASK || engine == ZLVEng::RAPIDS_DASK)
            fetch_worker_sample = true;
    }

    // A new change empties the redo stack, once it did change the worksheet.
    const std::function<void(bool)> outcome = [this, is_undo_redo, on_outcome = options.on_outcome](bool succeeded) {
        if (succeeded && !is_undo_redo)
            clear_undo_history();
        if (on_outcome)
            on_outcome(succeeded);
        // The outcome may have moved a step to or from the redo stack.
        _update_undo_redo_actions();
    };

    _page.save_selected_columns();
    _page.store_column_widths();
    _page.clear_col_stats_cache();
    _page._hide_col_stats();

    if (!node_only) {
        _page.logger.debug(QStringLiteral("Does not have node only step. Running local only"));
        auto *job =
            new StepThread(&_page, _page.wsm, step_list, reset_steps, [this] { _run_step_finished(); }, success_msg);
        job->on_outcome = outcome;
        step_thread = _page.own_thread(job, QStringLiteral("step_thread"));
        _page.set_ready(false);
        job->start();
    }
    if (node_job && !node_job_running) {
        if (node_only)
            _page.set_ready(false);
        node_job->start();
        _page._follow_worker_run();
    }
    // The worker's own answer comes later and is not known here; its steps count as run.
    if (node_only)
        outcome(true);
}

void StepRunner::clear_undo_history()
{
    undo_step_list.clear();
    undone_recipe_edits.clear();
}

void StepRunner::_update_undo_redo_actions()
{
    // A busy page has every command off already.
    if (!_page.ready())
        return;
    const StepList recipe = _page.wsm && _page.wsm->ws ? _page.wsm->ws->step_list : StepList();
    // What on_undo can take back: a column move, a recipe edit (even one that left only the load
    // step), or the last step after the load.
    const bool undoes_edit = !recipe.isEmpty()
                             && (_page._undoes_move(recipe) || recipe_edits.find(recipe.last()) != recipe_edits.end());
    _page.set_action_enabled(QStringLiteral("undo"),
                             undoes_edit || sheetrules::plan_undo(recipe, std::nullopt).error.isEmpty());
    _page.set_action_enabled(QStringLiteral("redo"), !undo_step_list.isEmpty());
}

bool StepRunner::_is_step_running() const
{
    return (step_thread && step_thread->in_progress())
           || (get_ws_state_thread && get_ws_state_thread->in_progress())
           || (get_df_thread && get_df_thread->in_progress());
}

void StepRunner::_free_page_after_node_chain()
{
    // A worker run started by an earlier command may end while a later command's local job still
    // changes the worksheet: that job's own finish frees the page.
    if (!(step_thread && step_thread->in_progress()))
        _page.set_ready(true);
    // The chain's last job still counts as running inside its own finish.
    QTimer::singleShot(0, &_page, [this] { _page._update_worker_run_label(); });
}

void StepRunner::_display_step_op_result(const std::optional<std::vector<OPResult>> &op_result_list,
                                         const QString &success_msg)
{
    if (!op_result_list)
        return;
    if (op_result_list->size() == 1) {
        OPResult result = op_result_list->front();
        // The command's own word for a success replaces the notice it showed when it started.
        if (result.success && !result.error && result.msg.isEmpty())
            result.msg = success_msg;
        _page.notify_op_result(result);
        return;
    }
    // A run stops at the step that failed and changes nothing: that step's result says why, the
    // steps after it did not run.
    const auto failed = std::find_if(op_result_list->begin(), op_result_list->end(),
                                     [](const OPResult &result) { return !result.success; });
    if (failed != op_result_list->end()) {
        OPResult shown = *failed;
        shown.msg += QStringLiteral("\nThe worksheet and its recipe are as they were.");
        _page.notify_op_result(shown);
    } else {
        _page.show_status_bar(QStringLiteral("Steps completed successfully"));
    }
}

void StepRunner::_reset_col_view_stat_if_needed(const StepList &step_list)
{
    if (sheetrules::resets_col_view(step_list))
        _page.wsm->reset_col_view_stat_list();
}

void StepRunner::_run_step_finished()
{
    StepThread *job = step_thread;
    const std::optional<PendingWSStateFetch> fetch = std::exchange(pending_ws_state_fetch, std::nullopt);
    _page.set_ready(true);
    std::exception_ptr error;
    try {
        if (job) {
            _reset_col_view_stat_if_needed(job->step_list);
            _page._update_tab();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The Cloud Worker's state and sample now replace what this job left; busy until they have.
    if (fetch)
        _start_get_ws_state_thread(fetch->prev_req_had_node_only_step, fetch->refresh_df_when_ready,
                                   fetch->success_msg);
    _page._set_move_back_key_if_pending();
    if (job && job->on_outcome) {
        const bool succeeded = job->op_result_list
                               && std::all_of(job->op_result_list->begin(), job->op_result_list->end(),
                                              [](const OPResult &result) { return result.success; });
        std::exchange(job->on_outcome, {})(succeeded);
    }
    if (error)
        std::rethrow_exception(error);
    if (!job)
        return;
    _display_step_op_result(job->op_result_list, job->success_msg);
    // A run that failed as a whole left the worksheet as it was: nothing to autosave or mark.
    if (!(_page.wsm && _page.wsm->ws && _page.wsm->ws->step_list == job->recipe_before))
        _page.ws_changed();
    _page._finish_replace_wait();
}

void StepRunner::watch_node_step(const StepPtr &step, std::function<void(bool taken, const QString &reason)> handler)
{
    if (step && handler)
        _node_step_watchers.emplace_back(step, std::move(handler));
}

void StepRunner::_report_node_steps(const std::vector<StepOnNodeThread::SentBatch> &batches)
{
    // Taken out first: a handler may apply more code and so watch more steps.
    std::vector<std::function<void()>> due;
    for (const StepOnNodeThread::SentBatch &sent : batches) {
        QString reason;
        if (!sent.result.success)
            reason = sent.result.details.isEmpty() ? sent.result.msg
                                                   : sent.result.msg + QLatin1Char('\n') + sent.result.details;
        for (auto it = _node_step_watchers.begin(); it != _node_step_watchers.end();) {
            if (!sent.steps.contains(it->first)) {
                ++it;
                continue;
            }
            due.push_back([handler = std::move(it->second), taken = sent.result.success, reason] {
                handler(taken, reason);
            });
            it = _node_step_watchers.erase(it);
        }
    }
    for (const std::function<void()> &tell : due)
        tell();
}

void StepRunner::_run_step_node_finished()
{
    _page.logger.debug(QStringLiteral("Finished running step on node"));
    StepOnNodeThread *job = step_node_thread;
    if (!job)
        return;
    const std::vector<StepOnNodeThread::SentBatch> batches = job->take_sent_batches();
    _handle_node_run(job);
    // A watcher may close pages: told once the page has handled the run.
    _report_node_steps(batches);
}

void StepRunner::_handle_node_run(StepOnNodeThread *job)
{
    const bool failed = !job->op_result.success;
    // A failed batch is always shown, never left to a status-bar line that a later success
    // replaces.
    if (!_page._report_if_worker_run_cancelled(*job))
        _page.notify_thread_result(job, failed);
    // A batch that did not reach the worker waits in the queue for the next command, and the
    // steps behind it with it.
    const bool steps_wait = job->batch_requeued || (failed && !job->batch_refused);
    const bool queued = !job->step_list.isEmpty() || job->reset_steps;
    // A page waiting to take another's place learns the worker's part of its initial steps.
    if (_page._replace_wait && _page._replace_wait->node && (failed || !queued || steps_wait)) {
        _page._replace_wait->node = false;
        _page._replace_wait->succeeded = _page._replace_wait->succeeded && !failed;
    }
    const auto hand_over = qScopeGuard([this] { _page._finish_replace_wait(); });
    if (queued && !steps_wait) {
        // Steps queued after the run last looked at the queue: they go first, and the fetches
        // below wait for the end of the chain, so the worker's recipe is read with them in it.
        job->start();
        return;
    }
    const bool node_only_request = std::exchange(job->has_node_only_step, false);
    if (steps_wait) {
        _free_page_after_node_chain();
        return;
    }
    if (std::exchange(job->batch_refused, false)) {
        // The worker refused steps: take its recipe and sample back so that the page never
        // shows steps the worker does not have.
        _start_get_ws_state_thread(node_only_request, true,
                                   QStringLiteral("Worksheet synchronised with the Cloud Worker."));
        return;
    }
    const bool whole_data_run = std::exchange(fetch_worker_sample, false);
    if (node_only_request || whole_data_run) {
        _page.logger.debug(QStringLiteral("Has node only step, checking ws state to sync df"));
        _start_get_ws_state_thread(node_only_request, true, {});
    }
}

void StepRunner::_start_get_ws_state_thread(bool prev_req_had_node_only_step, bool refresh_df_when_ready,
                                            const QString &success_msg)
{
    if (step_thread && step_thread->in_progress()) {
        // The page is busy with the local job, whose end starts the fetch.
        pending_ws_state_fetch = PendingWSStateFetch{prev_req_had_node_only_step, refresh_df_when_ready, success_msg};
        return;
    }
    auto *job = new GetWSStateThread(&_page, _page.wsm, true, prev_req_had_node_only_step, refresh_df_when_ready,
                                     [this] { _get_ws_state_finished(); }, success_msg,
                                     QStringLiteral("Could not get worksheet state from Cloud Worker"));
    get_ws_state_thread = _page.own_thread(job, QStringLiteral("get_ws_state_thread"));
    _page.set_ready(false);
    job->start();
}

void StepRunner::_start_export_ws_state_fetch()
{
    const bool node_only = step_node_thread && step_node_thread->has_node_only_step;
    auto *job = new GetWSStateThread(&_page, _page.wsm, true, node_only, false, [this] { _get_ws_state_finished(); },
                                     QStringLiteral("Completed exporting data."),
                                     QStringLiteral("Could not get worksheet state from Cloud Worker."));
    get_ws_state_thread = _page.own_thread(job, QStringLiteral("get_ws_state_thread"));
    _page.set_ready(false);
    job->start();
}

void StepRunner::_get_ws_state_finished()
{
    GetWSStateThread *job = get_ws_state_thread;
    if (!job)
        return;
    QString intro = QStringLiteral("Cloud Worker had the below issues.");
    if (job->op_result.success) {
        _page.logger.debug(QStringLiteral("Cloud Worker ws is ready"));
        const bool had_node_only = job->prev_req_had_node_only_step.value_or(false);
        const QString success_msg = had_node_only ? QStringLiteral("Completed running task on Cloud Worker") : QString();
        if (job->refresh_df_when_ready) {
            _page.logger.debug(QStringLiteral("Refreshing df as requested"));
            _start_get_df_thread(had_node_only, success_msg);
        } else {
            _free_page_after_node_chain();
            if (job->async_op_issue_list.isEmpty())
                _page.notify_thread_result(job, true);
            else
                intro = QStringLiteral("Cloud Worker had the below issues during data export operation:");
        }
    } else {
        _free_page_after_node_chain();
        _page.notify_thread_result(job);
    }
    if (!job->async_op_issue_list.isEmpty())
        _page.notify_op_result_list(job->async_op_issue_list, true, false, intro);
}

void StepRunner::_start_get_df_thread(bool prev_req_had_node_only_step, const QString &success_msg)
{
    const SamplingSettingsPtr settings = _page.sampling_settings();
    std::optional<qint64> sample_size_app;
    std::optional<QString> sampling_method;
    if (settings) {
        sample_size_app = settings->sample_size_app;
        sampling_method = settings->sampling_technique;
    }
    auto *job = new GetDFThread(&_page, _page.wsm, prev_req_had_node_only_step, sample_size_app, sampling_method,
                                [this] { _get_df_finished(); }, success_msg,
                                QStringLiteral("Could not load data frame from Cloud Worker"));
    get_df_thread = _page.own_thread(job, QStringLiteral("get_df_thread"));
    job->start();
}

void StepRunner::_get_df_finished()
{
    GetDFThread *job = get_df_thread;
    _free_page_after_node_chain();
    if (!job)
        return;
    if (!job->op_result.success) {
        // The recipe has already been taken from the worker: rows kept from before would
        // otherwise pass for its result.
        _page.notify_thread_result(job, true, false,
                                   QStringLiteral("The worksheet's steps were taken from the Cloud Worker, but its "
                                                  "data could not be loaded. The rows in the grid are from before and "
                                                  "do not show the result of these steps."));
        return;
    }
    _page.notify_thread_result(job);
    _page.logger.debug(QStringLiteral("Received DF from node, updating tab"));
    _page._update_tab();
    _page.wsm->add_sys_log_success(QStringLiteral("Finished running step on Cloud Worker"));
    _page.ws_changed();
    if (job->prev_req_had_node_only_step.value_or(false))
        _page.wsm->reset_col_view_stat_list();
}

// --- undo and redo -------------------------------------------------------------------------------

void StepRunner::on_undo()
{
    if (!_page._ws_ready_check())
        return;
    const StepList recipe = _page.wsm->ws->step_list;
    if (_page._undoes_move(recipe)) {
        _page._undo_move();
        return;
    }
    if (!recipe.isEmpty()) {
        const auto edit = recipe_edits.find(recipe.last());
        if (edit != recipe_edits.end()) {
            // The recipe dialog's edit is one change: the whole recipe before it comes back.
            // Only a replay that succeeded moves the edit to the redo stack.
            _page.wsm->add_sys_log_success(QStringLiteral("Undo step requested, applying all steps from start"));
            const StepPtr key = edit->first;
            const RecipeEdit undone = edit->second;
            const auto outcome = [this, key, undone](bool succeeded) {
                if (!succeeded)
                    return;
                undone_recipe_edits[key] = undone;
                undo_step_list.append(key);
                recipe_edits.erase(key);
            };
            _page._run_step_list(sheetrules::without_load_steps(undone.before),
                                 {.is_undo_redo = true, .reset_steps = true, .on_outcome = outcome});
            return;
        }
    }
    std::optional<StepList> replaced;
    if (!recipe.isEmpty()) {
        const auto found = replaced_recipes.find(recipe.last());
        if (found != replaced_recipes.end())
            replaced = found->second;
    }
    const sheetrules::UndoPlan plan = sheetrules::plan_undo(recipe, replaced);
    if (!plan.error.isEmpty()) {
        _page.alertbox->error(plan.error, {.user_error = plan.user_error});
        return;
    }
    _page.wsm->add_sys_log_success(QStringLiteral("Undo step requested, applying all steps from start"));
    // Only a replay that succeeded leaves something to redo.
    _page._run_step_list(plan.replay_list, {.is_undo_redo = true,
                                            .reset_steps = true,
                                            .on_outcome = [this, undone = plan.undone_step](bool succeeded) {
                                                if (succeeded)
                                                    undo_step_list.append(undone);
                                            }});
}

void StepRunner::on_redo()
{
    if (!_page._ws_ready_check())
        return;
    if (undo_step_list.isEmpty()) {
        _page.alertbox->error(QStringLiteral("No Steps found to redo."), {.user_error = true});
        return;
    }
    const StepPtr step = undo_step_list.takeLast();
    _page.wsm->add_sys_log_success(QStringLiteral("Redo step requested"));
    const auto edit = undone_recipe_edits.find(step);
    if (edit != undone_recipe_edits.end()) {
        const RecipeEdit redone = edit->second;
        const auto outcome = [this, step, redone](bool succeeded) {
            if (!succeeded) {
                // The edit did not run: it can still be redone.
                undo_step_list.append(step);
                return;
            }
            recipe_edits[step] = redone;
            undone_recipe_edits.erase(step);
        };
        try {
            _page._run_step_list(redone.after, {.is_undo_redo = true, .reset_steps = true, .on_outcome = outcome});
        } catch (...) {
            undo_step_list.append(step);
            throw;
        }
        return;
    }
    const std::optional<StepList> recipe_before =
        step && step->step_type == StepType::SORT ? _replace_sort_steps(step) : std::nullopt;
    const auto outcome = [this, step, recipe_before](bool succeeded) {
        if (succeeded)
            return;
        // The step did not run: the recipe gets its sorts back, and the step can still be redone.
        _restore_recipe(step, recipe_before);
        undo_step_list.append(step);
    };
    try {
        _page._run_step_list(StepList{step}, {.is_undo_redo = true, .on_outcome = outcome});
    } catch (...) {
        _restore_recipe(step, recipe_before);
        undo_step_list.append(step);
        throw;
    }
}

void StepRunner::_restore_recipe(const StepPtr &sort_step, const std::optional<StepList> &recipe)
{
    if (!recipe)
        return;
    replaced_recipes.erase(sort_step);
    WorksheetManager::Lock lock(*_page.wsm);
    _page.wsm->ws->step_list = *recipe;
}

std::optional<StepList> StepRunner::_replace_sort_steps(const StepPtr &sort_step)
{
    const StepList recipe = _page.wsm->ws->step_list;
    const std::optional<StepList> without = sheetrules::recipe_without_sort_steps(recipe);
    if (!without)
        return std::nullopt;
    // Undoing this sort brings back what it replaced.
    replaced_recipes[sort_step] = recipe;
    WorksheetManager::Lock lock(*_page.wsm);
    _page.wsm->ws->step_list = *without;
    return recipe;
}

void StepRunner::_run_recipe_edit(const StepList &before, const StepList &after)
{
    // An edit whose replay fails changes nothing, so there is nothing of it to undo.
    const StepPtr key = !after.isEmpty() ? after.last() : before.value(0);
    _page._run_step_list(after, {.reset_steps = true, .on_outcome = [this, key, before, after](bool succeeded) {
                                     if (succeeded && key)
                                         recipe_edits[key] = RecipeEdit{before, after};
                                 }});
}

bool StepRunner::local_step_running() const
{
    return step_thread && step_thread->in_progress();
}

bool StepRunner::worker_steps_on_their_way() const
{
    return step_node_thread && step_node_thread->in_progress();
}

bool StepRunner::worker_chain_running() const
{
    return worker_steps_on_their_way() || (get_ws_state_thread && get_ws_state_thread->in_progress())
           || (get_df_thread && get_df_thread->in_progress());
}

void StepRunner::forget_worker_steps_in(const StepList &recipe)
{
    if (step_node_thread)
        step_node_thread->forget_steps_in(recipe);
}
