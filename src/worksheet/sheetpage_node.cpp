// The worksheet page's Cloud Worker tasks: the Worker command's dialog, the rebuild of the page
// over another worker, source or sampling, the reload of a fresh sample, the heartbeat and the
// worker's figures.
#include "sheetpage.h"

#include "foundation/modalseam.h"

#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/sheets/wsm.h"

#include "sheetdialogs_node.h"
#include "sheetjobs.h"

#include <QThreadPool>
#include <QTimer>

#include <cmath>

namespace {

// The recipe after its load step, read under the manager's lock; none when there is nothing to
// replay.
std::optional<StepList> existing_steps_of(const WorksheetManager &wsm)
{
    StepList steps;
    {
        WorksheetManager::Lock lock(wsm);
        if (!wsm.ws)
            return std::nullopt;
        steps = wsm.ws->step_list;
    }
    if (steps.isEmpty() || !StepType::is_load_step(steps.first()->step_type))
        return std::nullopt;
    steps.removeFirst();
    if (steps.isEmpty())
        return std::nullopt;
    return steps;
}

} // namespace

void WSTab::start_cloud_worker_config_task(CloudWorkerConfigTask task)
{
    if (!_verify_online())
        return;
    std::optional<QString> worker_id;
    if (wsm && wsm->webs_client)
        worker_id = wsm->webs_client->worker_id;
    _start_refresh_node_memory_stat_thread();
    const ConnConfPtr original = _original_conn_conf();
    const SamplingSettingsPtr settings = sampling_settings();
    // Copies: the dialog edits them without touching the page.
    QPointer<CloudWorkerConfigDialog> dialog = new CloudWorkerConfigDialog(
        tab_widget, [this](CloudWorkerConfigDialog &accepted) { _on_cloud_worker_config_ok(accepted); }, tab_id,
        original ? original->clone() : ConnConfPtr(),
        settings ? std::make_shared<SamplingSettings>(*settings) : SamplingSettingsPtr(), task,
        wsm ? wsm->node : std::shared_ptr<CloudNode>(), worker_id);
    cloud_worker_config_dialog = dialog;
    ModalSeam::exec(dialog);
    cloud_worker_config_dialog = nullptr;
    if (dialog)
        dialog->deleteLater();
}

void WSTab::_on_cloud_worker_config_ok(CloudWorkerConfigDialog &dialog)
{
    if (dialog.reload_requested) {
        _on_cloud_reload();
        return;
    }
    std::shared_ptr<CloudNode> new_node = node;
    const std::shared_ptr<CloudNode> chosen = dialog.get_selected_node();
    // The very object counts, not its fields.
    const bool node_changed = chosen != (wsm ? wsm->node : std::shared_ptr<CloudNode>());
    if (node_changed)
        new_node = chosen;
    const SamplingSettingsPtr new_settings = dialog.get_selected_sampling_settings();
    const ConnConfPtr new_conn_conf = dialog.conn_conf;
    const SamplingSettingsPtr settings = sampling_settings();
    const bool settings_changed = !settings || !new_settings || !(*settings == *new_settings);
    const ConnConfPtr original = _original_conn_conf();
    const bool conn_changed = original && new_conn_conf ? !original->equals(*new_conn_conf) : original != new_conn_conf;
    if (settings_changed || node_changed || conn_changed || dialog.replicate_requested)
        _reconfigure_worksheet(new_node, new_settings, new_conn_conf,
                               dialog.task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD, dialog.replicate_requested);
}

void WSTab::_on_cloud_reload()
{
    if (!_ws_ready_check())
        return;
    if (!node || !wsm || !wsm->webs_client) {
        alertbox->information(QStringLiteral("This worksheet has no Cloud Worker to reload its data from."));
        return;
    }
    set_ready(false);
    _start_get_df_thread(false, QStringLiteral("Reloaded the data from the Cloud Worker"));
}

std::optional<StepList> WSTab::_get_existing_steps() const
{
    return wsm ? existing_steps_of(*wsm) : std::nullopt;
}

void WSTab::_reconfigure_worksheet(const std::shared_ptr<CloudNode> &new_node, const SamplingSettingsPtr &new_settings,
                                   const ConnConfPtr &new_conn_conf, bool requires_cloud_upload, bool replicate_page)
{
    const std::optional<StepList> existing_steps = _get_existing_steps();
    // Workers of this computer need no cloud account's credentials to read their sources, so the
    // configuration goes on without any.
    const ConnConfPtr conf = new_conn_conf ? new_conn_conf : _original_conn_conf();
    _start_reconfigure_worksheet_thread(conf, new_settings, new_node, existing_steps, requires_cloud_upload,
                                        replicate_page);
}

void WSTab::_start_reconfigure_worksheet_thread(const ConnConfPtr &new_conn_conf, const SamplingSettingsPtr &new_settings,
                                                const std::shared_ptr<CloudNode> &new_node,
                                                const std::optional<StepList> &existing_steps,
                                                bool requires_cloud_upload, bool replicate_page)
{
    if (reconfigure_worksheet_thread && reconfigure_worksheet_thread->in_progress()) {
        popup_error(QStringLiteral("Still working on the previous change of this worksheet's Cloud Worker."));
        return;
    }
    ConnConfPtr conf = new_conn_conf ? new_conn_conf->clone() : ConnConfPtr();
    if (conf && new_settings) {
        conf->sampling_method = new_settings->sampling_technique;
        conf->sample_size_app = new_settings->sample_size_app;
        conf->sample_size = new_settings->sample_size_node;
    }
    if (requires_cloud_upload)
        show_status_bar(QStringLiteral("Uploading file to Cloud Worker..."));
    auto *job = new ReconfigureWorksheetThread(
        this, conf, new_settings, tab_id, tab_name(), requires_cloud_upload, new_node, existing_steps.value_or(StepList{}),
        replicate_page, [this] { _reconfigure_worksheet_thread_finished(); },
        QStringLiteral("Completed reconfiguring worker."),
        QStringLiteral("Could not reconfigure worker. Is your Cloud Worker ready? Please consider resetting / "
                       "rebooting if the problem persists."));
    job->source_node = wsm ? wsm->node : std::shared_ptr<CloudNode>();
    // The steps are taken when the new page is asked for, so steps recorded during an upload
    // come along.
    if (wsm) {
        job->initial_steps_provider = [weak = std::weak_ptr<WorksheetManager>(wsm), existing_steps] {
            const std::shared_ptr<WorksheetManager> manager = weak.lock();
            return (manager ? existing_steps_of(*manager) : existing_steps).value_or(StepList{});
        };
    }
    reconfigure_worksheet_thread = own_thread(job, QStringLiteral("reconfigure_worksheet_thread"));
    job->start();
}

void WSTab::_reconfigure_worksheet_thread_finished()
{
    ReconfigureWorksheetThread *job = reconfigure_worksheet_thread;
    if (!job)
        return;
    notify_thread_result(job);
    if (job->op_result.success && job->requires_cloud_upload && job->upload_node_file_path) {
        alertbox->information(QStringLiteral("Your data is uploaded to the Cloud Worker, and you can use advanced "
                                             "features that require the cloud.\n\nNew file location on Cloud Worker: ")
                                  + *job->upload_node_file_path,
                              {.title = QStringLiteral("Upload completed"),
                               .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    }
}

// --- heartbeat ---------------------------------------------------------------------------------------

void WSTab::_start_node_heart_beat_thread()
{
    if (!node || state() == TabState::DELETED)
        return;
    heart_beat_looping = true;
    if (!heart_beat_on) {
        _heart_beat_thread_finished();
        return;
    }
    if (!node_heart_beat_thread) {
        node_heart_beat_thread = own_thread(new NodeHeartBeatThread(this, wsm, [this] { _heart_beat_thread_finished(); }),
                                            QStringLiteral("node_heart_beat_thread"));
    }
    if (node_heart_beat_thread->in_progress())
        return;
    heart_beat_sent = true;
    node_heart_beat_thread->start();
}

void WSTab::_heart_beat_thread_finished()
{
    if (state() == TabState::DELETED) {
        heart_beat_looping = false;
        return;
    }
    // Only a heartbeat that went out counts; a paused tick sends and counts nothing.
    if (heart_beat_sent && node_heart_beat_thread) {
        heart_beat_sent = false;
        if (node_heart_beat_thread->op_result.success) {
            if (heart_beat_warned_user) {
                const double minutes =
                    std::round(heart_beat_concurrent_failures * WS_NODE_HEARTBEAT_SEC / 60.0 * 10.0) / 10.0;
                heart_beat_warned_user = false;
                heart_beat_concurrent_failures = 0;
                alertbox->information(tab_name() + QStringLiteral(" worksheet is back online after ")
                                          + QString::number(minutes, 'f', 1)
                                          + QStringLiteral(" minutes of staying offline."),
                                      {.title = QStringLiteral("Working online")});
            }
            heart_beat_concurrent_failures = 0;
        } else {
            ++heart_beat_concurrent_failures;
            if (heart_beat_concurrent_failures >= WS_NODE_HEARTBEAT_WARN_AFTER_FAILURE_COUNT && !heart_beat_warned_user) {
                heart_beat_warned_user = true;
                alertbox->information(tab_name()
                                          + QStringLiteral(" worksheet cannot connect to its Cloud Worker.\n\nSome "
                                                           "advanced functionality will not be available until the "
                                                           "worksheet is back online."),
                                      {.title = QStringLiteral("Working offline")});
            }
        }
    }
    if (state() == TabState::DELETED) {
        heart_beat_looping = false;
        return;
    }
    // Tied to the page: a page that is gone cancels its timer.
    QTimer::singleShot(heart_beat_interval_msec, this, [this] {
        if (state() == TabState::DELETED) {
            heart_beat_looping = false;
            return;
        }
        if (heart_beat_on)
            _start_node_heart_beat_thread();
        else
            _heart_beat_thread_finished();
    });
}

void WSTab::_starting_long_running_node_task()
{
    heart_beat_on = false;
}

void WSTab::_long_running_node_task_finished()
{
    heart_beat_on = true;
    if (!heart_beat_looping)
        _start_node_heart_beat_thread();
}

// --- the worker's figures ------------------------------------------------------------------------

void WSTab::_start_refresh_node_memory_stat_thread()
{
    if (!wsm || !wsm->node)
        return;
    _refresh_node_system_stat(wsm->node);
}

void WSTab::_refresh_node_system_stat(const std::shared_ptr<CloudNode> &cloud_node)
{
    if (!cloud_node || cloud_node->instance_id.isEmpty())
        return;
    const QString instance_id = cloud_node->instance_id;
    // Listing reads the worker folders and process tables: off the GUI thread.
    QThreadPool::globalInstance()->start([instance_id] {
        try {
            for (const LocalWorker &worker : ContainerHelper().list_workers()) {
                if (worker.instance_id == instance_id) {
                    CloudWorkerConfigDialog::set_node_figures(
                        instance_id, worker.running ? QStringLiteral("memory %1 MB, home %2 MB, %3 process(es)")
                                                          .arg(double(worker.memory_bytes) / 1048576.0, 0, 'f', 1)
                                                          .arg(double(worker.disk_bytes) / 1048576.0, 0, 'f', 1)
                                                          .arg(worker.process_count)
                                                    : QStringLiteral("stopped"));
                }
            }
        } catch (const std::exception &) {
            // The figures stay as they were; the dialog shows none.
        }
    });
}
