// The page's step runner commands, which forward to its StepRunner.
#include "sheetpage.h"

#include "steprunner.h"

// The page adds no step, check or state of its own to a run, so a change to how steps run belongs
// in the runner.
void WSTab::_run_step(const StepPtr &step, bool is_undo_redo, const QString &success_msg)
{
    step_runner()._run_step(step, is_undo_redo, success_msg);
}
void WSTab::_run_step_list(const StepList &step_list, const StepRunOptions &options)
{
    step_runner()._run_step_list(step_list, options);
}
void WSTab::clear_undo_history() { step_runner().clear_undo_history(); }
void WSTab::_update_undo_redo_actions() { step_runner()._update_undo_redo_actions(); }
bool WSTab::_is_step_running() const { return step_runner()._is_step_running(); }
// An absent result list and an empty one are different values; the optional is passed on whole so
// that the runner can tell them apart.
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
void WSTab::_start_get_df_thread(bool prev_req_had_node_only_step, const QString &success_msg)
{
    step_runner()._start_get_df_thread(prev_req_had_node_only_step, success_msg);
}
void WSTab::_get_df_finished() { step_runner()._get_df_finished(); }

// --- undo and redo -------------------------------------------------------------------------------

void WSTab::on_undo() { step_runner().on_undo(); }
void WSTab::on_redo() { step_runner().on_redo(); }
// The optional comes back as the runner gave it. Turning none into an empty list would lose a
// distinction, since an empty StepList is a value of its own.
std::optional<StepList> WSTab::_replace_sort_steps(const StepPtr &sort_step)
{
    return step_runner()._replace_sort_steps(sort_step);
}
// `before` and `after` have the same type, so the compiler cannot catch them being swapped.
void WSTab::_run_recipe_edit(const StepList &before, const StepList &after)
{
    step_runner()._run_recipe_edit(before, after);
}
void WSTab::_restore_recipe(const StepPtr &sort_step, const std::optional<StepList> &recipe)
{
    step_runner()._restore_recipe(sort_step, recipe);
}
// These three queries ask the runner at the moment of the call; the page caches no answer, so a
// result may be out of date once further steps start or finish.
bool WSTab::_local_step_running() const { return step_runner().local_step_running(); }
bool WSTab::_worker_steps_on_their_way() const { return step_runner().worker_steps_on_their_way(); }
bool WSTab::_worker_chain_running() const { return step_runner().worker_chain_running(); }
void WSTab::_forget_worker_steps_in(const StepList &recipe) { step_runner().forget_worker_steps_in(recipe); }
