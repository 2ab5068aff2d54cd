#pragma once

#include "foundation/savemode.h"
#include "worksheet/sheetjobs.h"

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/ws.h"

#include <QElapsedTimer>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class CloudNode;
class CloudWorkerConfigDialog;
class WSTab;

QT_BEGIN_NAMESPACE
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
QT_END_NAMESPACE

// The worksheet page's link to its Cloud Worker: the online check before a command, the Worker
// command's dialog and the rebuild of the page over another worker, source or sampling, the
// reload of a fresh sample, the move to this computer and its undo, the heartbeat and its notices,
// the rebuild of a worksheet the restarted worker lost, the line that follows a run on the worker
// and the worker's figures. Owned by its page, driven through the page's commands; its timers and
// jobs are children of the page. GUI thread only.
class WorkerLink
{
public:
    explicit WorkerLink(WSTab &page);
    WorkerLink(const WorkerLink &) = delete;
    WorkerLink &operator=(const WorkerLink &) = delete;

    // The worker's figures, fetched in the background by the Cloud Worker manager.
    static void refresh_node_system_stat(const std::shared_ptr<CloudNode> &cloud_node);

    // A move from a Cloud Worker to this computer, as undo takes it back: the worker, the source
    // there, the sampling and the whole recipe after its load step. `key` is the step the page's
    // recipe ends with right after the move; undo takes the move back while the recipe ends there.
    struct MoveBack
    {
        std::shared_ptr<CloudNode> node;
        ConnConfPtr conn_conf;
        EngConfPtr eng_conf;
        SamplingSettingsPtr sampling_settings;
        StepList steps;
        StepPtr key;
    };
    std::optional<MoveBack> move_back;
    // The move's initial steps still run: their end sets the key.
    bool move_back_key_pending = false;
    // Moves under way, by the id of the page that moves; the new page takes its entry when the
    // hand-over succeeds.
    static std::map<int, MoveBack> &moves_under_way();

    // Heartbeat.
    bool heart_beat_on = false;
    int heart_beat_concurrent_failures = 0;
    bool heart_beat_warned_user = false;
    // A heartbeat went out and waits for its evaluation; the loop of job and timer is running.
    bool heart_beat_sent = false;
    bool heart_beat_looping = false;
    // Ticks that came while heartbeats were paused, and sent nothing.
    int heart_beat_paused_ticks = 0;
    // The pause between heartbeats (tests shorten it).
    int heart_beat_interval_msec;
    // How long a command waits for its Cloud Worker to answer the online check.
    static constexpr int VERIFY_ONLINE_TIMEOUT_MSEC = 3000;
    // The wait of the online check (tests shorten it).
    int verify_online_timeout_msec;

    QPointer<CloudWorkerConfigDialog> cloud_worker_config_dialog;
    QPointer<ReconfigureWorksheetThread> reconfigure_worksheet_thread;
    QPointer<NodeHeartBeatThread> node_heart_beat_thread;
    QPointer<RebuildOnWorkerThread> rebuild_on_worker_thread;
    // A rebuild on the worker failed: the page does not try again by itself.
    bool rebuild_on_worker_failed = false;
    // The minutes offline to tell once the running rebuild worked; a failed rebuild drops them.
    std::optional<double> back_online_after_rebuild;
    // The command that waits for the running rebuild; a failed rebuild drops it.
    std::function<void()> command_after_rebuild;

    // The line above the grid while the worker runs the page's steps or export, and its clock. A
    // run over all the data in partitions (the Dask engines) also shows the partitions done of
    // total and can be cancelled; the worksheet then stays as it was.
    QPointer<QWidget> worker_run_panel;
    QPointer<QLabel> worker_run_label;
    QPointer<QProgressBar> worker_run_progress;
    QPointer<QPushButton> worker_run_cancel_button;
    QPointer<QTimer> worker_run_timer;
    QElapsedTimer worker_run_clock;
    QPointer<WorkerRunThread> worker_run_thread;
    QPointer<WorkerRunThread> cancel_run_thread;
    // The Cancel of the run in progress was asked for.
    bool worker_run_cancelling = false;

    // A command that found the worksheet lost on its worker (its check or its own request): the
    // rebuild starts, or the user is told why not. True when `after_rebuild` waits for a rebuild.
    bool _on_command_found_worksheet_lost(std::function<void()> after_rebuild);
    // A command asked for while the page rebuilds the worksheet its restarted worker lost: it
    // runs once the rebuild worked. False, with nothing kept, when no rebuild runs.
    bool _run_after_rebuild(std::function<void()> command);

private:
    friend class WSTab;

    // `after_rebuild`, when given, is the command that asked: where the worker lost the worksheet
    // and it is being rebuilt there, that command runs once the rebuild worked.
    bool _verify_online(std::function<void()> after_rebuild = {});
    void start_cloud_worker_config_task(CloudWorkerConfigTask task);
    void _on_cloud_worker_config_ok(CloudWorkerConfigDialog &dialog);
    void _on_cloud_reload();
    std::optional<StepList> _get_existing_steps() const;
    void _reconfigure_worksheet(const std::shared_ptr<CloudNode> &new_node, const SamplingSettingsPtr &new_settings,
                                const ConnConfPtr &new_conn_conf, bool requires_cloud_upload, bool replicate_page);
    bool _start_reconfigure_worksheet_thread(const ConnConfPtr &new_conn_conf, const SamplingSettingsPtr &new_settings,
                                             const std::shared_ptr<CloudNode> &new_node,
                                             const std::optional<StepList> &existing_steps,
                                             bool requires_cloud_upload, bool replicate_page);
    void _reconfigure_worksheet_thread_finished();

    // True when the replaced page was moving here from a Cloud Worker.
    bool _take_move_back(int replaced_tab_id);
    void _say_moved_to_this_computer();
    void _set_move_back_key();
    void _set_move_back_key_if_pending();
    bool _undoes_move(const StepList &recipe) const;
    void _undo_move();

    void _start_node_heart_beat_thread();
    void _heart_beat_thread_finished();
    void _say_back_online(double minutes);
    // The Cloud Worker answers but no longer holds the worksheet (it was restarted): the page
    // rebuilds it there unless it is busy or a rebuild already failed. True when a rebuild runs.
    bool _on_worksheet_lost_on_worker();
    void _rebuild_on_worker_finished();

    bool _worker_run_in_progress() const;
    void _follow_worker_run();
    void _update_worker_run_label();
    void _worker_run_figures_arrived();
    void _on_cancel_worker_run();
    void _starting_long_running_node_task();
    void _long_running_node_task_finished();

    void _start_refresh_node_memory_stat_thread();

    WSTab &_page;
};
