// The worksheet page's commands that forward to its link to the Cloud Worker.
#include "sheetpage.h"

#include "workerlink.h"

// The link's answer is returned as it is. No check is added here, so a caller that stops on false
// is relying wholly on WorkerLink.
bool WSTab::_verify_online() { return worker_link()._verify_online(); }
void WSTab::start_cloud_worker_config_task(CloudWorkerConfigTask task)
{
    worker_link().start_cloud_worker_config_task(task);
}
void WSTab::_on_cloud_worker_config_ok(CloudWorkerConfigDialog &dialog)
{
    worker_link()._on_cloud_worker_config_ok(dialog);
}
void WSTab::_on_cloud_reload() { worker_link()._on_cloud_reload(); }
std::optional<StepList> WSTab::_get_existing_steps() const { return worker_link()._get_existing_steps(); }
// The three shared pointers pass by const reference, so forwarding takes no extra share of
// ownership. The two flags at the end are both bool, so swapping them would compile without a
// word.
void WSTab::_reconfigure_worksheet(const std::shared_ptr<CloudNode> &new_node, const SamplingSettingsPtr &new_settings,
                                   const ConnConfPtr &new_conn_conf, bool requires_cloud_upload, bool replicate_page)
{
    worker_link()._reconfigure_worksheet(new_node, new_settings, new_conn_conf, requires_cloud_upload, replicate_page);
}
// existing_steps stays an optional on the way through, so a missing recipe remains distinct from
// an empty one.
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

// Goes through the class, not through this page's link, so the id may belong to another tab.
// Erasing an id that is not there changes nothing.
void WSTab::_drop_move_under_way(int moving_tab_id) { WorkerLink::moves_under_way().erase(moving_tab_id); }
void WSTab::_take_move_back(int replaced_tab_id) { worker_link()._take_move_back(replaced_tab_id); }
void WSTab::_set_move_back_key_if_pending() { worker_link()._set_move_back_key_if_pending(); }
// Can be const because worker_link() is itself const yet hands out a reference that is not.
bool WSTab::_undoes_move(const StepList &recipe) const { return worker_link()._undoes_move(recipe); }
void WSTab::_undo_move() { worker_link()._undo_move(); }

void WSTab::_start_node_heart_beat_thread() { worker_link()._start_node_heart_beat_thread(); }
void WSTab::_heart_beat_thread_finished() { worker_link()._heart_beat_thread_finished(); }
void WSTab::_follow_worker_run() { worker_link()._follow_worker_run(); }
void WSTab::_update_worker_run_label() { worker_link()._update_worker_run_label(); }
void WSTab::_starting_long_running_node_task() { worker_link()._starting_long_running_node_task(); }
void WSTab::_long_running_node_task_finished() { worker_link()._long_running_node_task_finished(); }

void WSTab::_start_refresh_node_memory_stat_thread() { worker_link()._start_refresh_node_memory_stat_thread(); }
// Works on the node passed in, through a static function, and does not look at the node of this
// page's own worksheet.
void WSTab::_refresh_node_system_stat(const std::shared_ptr<CloudNode> &node)
{
    WorkerLink::refresh_node_system_stat(node);
}
