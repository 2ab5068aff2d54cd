// The worksheet page's link to its Cloud Worker: the Worker command's dialog, the rebuild of the
// page over another worker, source or sampling, the reload of a fresh sample, the move to this
// computer and its undo, the heartbeat and the worker's figures.
#include "workerlink.h"

#include "sheetpage.h"
#include "sheetrules.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/waitanswer.h"
#include "dialogs/workerconfigdialog.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "sheetjobs.h"

#include <QTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The recipe after its load step, read under the manager's lock; none when there is nothing to
// replay.
std::optional<StepList> existing_steps_of(const WorksheetManager &wsm)
{
    // The lock is held just long enough to copy the list; the checks and trimming below work on
    // the copy, after the inner scope has let the lock go.
    StepList steps;
    {
        WorksheetManager::Lock lock(wsm);
        if (!wsm.ws)
            return std::nullopt;
        steps = wsm.ws->step_list;
    }
    // A recipe that is empty or does not open with a load step counts as nothing to replay. [load,
    // filter, sort] gives [filter, sort]; [load] alone gives none rather than an empty list.
    if (steps.isEmpty() || !StepType::is_load_step(steps.first()->step_type))
        return std::nullopt;
    steps.removeFirst();
    if (steps.isEmpty())
        return std::nullopt;
    return steps;
}

// The steps of a recipe that only a Cloud Worker runs.
StepList worker_only_steps(const std::optional<StepList> &steps)
{
    StepList found;
    // A missing recipe is read as an empty one, so callers can test the result with isEmpty()
    // without looking at the optional first. Null steps are passed over.
    for (const StepPtr &step : steps.value_or(StepList{})) {
        if (step && is_node_only_step(*step))
            found << step;
    }
    return found;
}

// The counterpart of worker_only_steps: the steps this computer can replay, in their old order. A
// recipe made up of worker-only steps gives none, the same answer as existing_steps_of gives for a
// bare load step.
std::optional<StepList> without_worker_only_steps(const std::optional<StepList> &steps)
{
    if (!steps)
        return std::nullopt;
    StepList kept;
    for (const StepPtr &step : *steps) {
        if (step && !is_node_only_step(*step))
            kept << step;
    }
    if (kept.isEmpty())
        return std::nullopt;
    return kept;
}

// One heartbeat from a job of the pool, waited for at most `timeout_msec` while the page keeps
// painting; none when no answer came in time. The heartbeat carries on alone after a time-out.
std::optional<WorkerBeat> ask_worker(const WorksheetManagerPtr &wsm, int timeout_msec)
{
    try {
        // The lambda holds its own copy of the manager pointer, because a heartbeat that outlasts
        // the time-out goes on using the manager after this function has returned.
        return wait_for_answer([wsm] { return NodeHeartBeatThread::beat(wsm); }, timeout_msec);
    } catch (...) {
        // An exception becomes a failed answer that carries its text, so callers meet two kinds of
        // failure: no value for a time-out, and an unsuccessful op_result for everything else.
        return WorkerBeat{OPResult::from_exception(QStringLiteral("The Cloud Worker could not be asked")), {}};
    }
}

} // namespace

// Both times are members that start from the constants, in milliseconds; the heartbeat constant is
// in seconds, hence the factor of 1000.
WorkerLink::WorkerLink(WSTab &page)
    : heart_beat_interval_msec(WSTab::WS_NODE_HEARTBEAT_SEC * 1000)
    , verify_online_timeout_msec(VERIFY_ONLINE_TIMEOUT_MSEC)
    , _page(page)
{
}

// --- the online check ----------------------------------------------------------------------------

bool WorkerLink::_verify_online(std::function<void()> after_rebuild)
{
    // A page without a Cloud Worker has nothing to check, so its commands go ahead.
    if (!_page.node || !_page.wsm)
        return true;
    // The page keeps handling events during this wait, so its state may differ afterwards from
    // what the caller saw before.
    const std::optional<WorkerBeat> answer = ask_worker(_page.wsm, verify_online_timeout_msec);
    if (!answer || !answer->op_result.success) {
        // The details tell a time-out from a refusal: a limit of 2500 ms reads "No answer within
        // 2.5 seconds.", while an answer that failed brings its own text.
        const QString why = answer ? answer->op_result.full_text()
                                   : QStringLiteral("No answer within %1 seconds.")
                                         .arg(verify_online_timeout_msec / 1000.0);
        _page.popup_error(QStringLiteral("The Cloud Worker of this worksheet does not answer, so this command cannot "
                                         "run now.\n\nPlease check on the Cloud page that the worker is running, and "
                                         "try again."),
                          why, QStringLiteral("Working offline"), {}, true);
        return false;
    }
    // The worker is up but without the worksheet. The result is false even when a rebuild has
    // started: the caller must stop here, and the command it handed over runs from
    // _rebuild_on_worker_finished instead.
    if (answer->has_worksheet == false && _page.wsm->webs_client) {
        _on_command_found_worksheet_lost(std::move(after_rebuild));
        return false;
    }
    return true;
}

// Returns true just when the command was put aside to run after the rebuild. It returns false both
// when no rebuild could be started and when one is running but the caller gave no command to put
// aside.
bool WorkerLink::_on_command_found_worksheet_lost(std::function<void()> after_rebuild)
{
    if (!_on_worksheet_lost_on_worker()) {
        _page.popup_error(QStringLiteral("The Cloud Worker was restarted and no longer holds this worksheet.\n\n"
                                         "To work on it again, use Replicate in the Worker command: it opens the "
                                         "worksheet on a Cloud Worker from its source and recipe."),
                          {}, QStringLiteral("Worksheet not on its Cloud Worker"), {}, true);
        return false;
    }
    if (after_rebuild) {
        // There is a single slot: a command put aside later replaces the one already waiting, so
        // at most one runs after the rebuild.
        command_after_rebuild = std::move(after_rebuild);
        _page.show_status_bar(QStringLiteral("The Cloud Worker of ") + _page.tab_name()
                              + QStringLiteral(" was restarted: the worksheet is rebuilt there first, then the command "
                                               "runs."));
        return true;
    }
    _page.alertbox->information(QStringLiteral("The Cloud Worker was restarted and no longer held this "
                                               "worksheet. It is being rebuilt there from its recipe and "
                                               "source: please run the command again once the worksheet is "
                                               "ready."),
                                {.title = QStringLiteral("Rebuilding the worksheet")});
    return false;
}

// Lets a command that arrives during a rebuild wait for it. False means no rebuild is under way
// and the caller goes on by itself; true means the command now belongs to the link and must not be
// run by the caller as well.
bool WorkerLink::_run_after_rebuild(std::function<void()> command)
{
    if (!rebuild_on_worker_thread || !rebuild_on_worker_thread->in_progress())
        return false;
    command_after_rebuild = std::move(command);
    _page.show_status_bar(QStringLiteral("The Cloud Worker of ") + _page.tab_name()
                          + QStringLiteral(" was restarted: the worksheet is rebuilt there first, then the command "
                                           "runs."));
    return true;
}

void WorkerLink::start_cloud_worker_config_task(CloudWorkerConfigTask task)
{
    // No check that the worker answers: this dialog is the way off a Cloud Worker that is gone.
    if (WorkerConfigFleet *fleet = WorkerConfigFleet::instance(); fleet && !fleet->verify_wn_is_active())
        return;
    std::optional<QString> worker_id;
    if (_page.wsm && _page.wsm->webs_client)
        worker_id = _page.wsm->webs_client->worker_id;
    // Asked for before the dialog opens, so that the worker's figures are already on their way
    // while the dialog is being built.
    _start_refresh_node_memory_stat_thread();
    const ConnConfPtr original = _page._original_conn_conf();
    const SamplingSettingsPtr settings = _page.sampling_settings();
    // Copies: the dialog edits them without touching the page.
    QPointer<CloudWorkerConfigDialog> dialog = new CloudWorkerConfigDialog(
        _page.tab_widget, [this](CloudWorkerConfigDialog &accepted) { _on_cloud_worker_config_ok(accepted); },
        _page.tab_id,
        original ? original->clone() : ConnConfPtr(),
        settings ? std::make_shared<SamplingSettings>(*settings) : SamplingSettingsPtr(), task,
        _page.wsm ? _page.wsm->node : std::shared_ptr<CloudNode>(), worker_id);
    // The member points at the dialog just while it is open; it is cleared as soon as exec
    // returns.
    cloud_worker_config_dialog = dialog;
    ModalSeam::exec(dialog);
    cloud_worker_config_dialog = nullptr;
    // The QPointer has turned null if the dialog was destroyed while its modal loop ran. Otherwise
    // deleteLater leaves the deletion to the event loop, after any handler of the dialog still on
    // the stack has returned.
    if (dialog)
        dialog->deleteLater();
}

void WorkerLink::_on_cloud_worker_config_ok(CloudWorkerConfigDialog &dialog)
{
    // A reload request wins over everything else in the dialog: edits of the worker, the source or
    // the sampling made alongside it are not applied.
    if (dialog.reload_requested) {
        _on_cloud_reload();
        return;
    }
    const std::shared_ptr<CloudNode> current = _page.wsm ? _page.wsm->node : std::shared_ptr<CloudNode>();
    const std::shared_ptr<CloudNode> chosen = dialog.get_selected_node();
    if (dialog.task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD && !chosen) {
        _page.alertbox->information(QStringLiteral("Please select a Cloud Worker"));
        return;
    }
    // A refreshed worker list holds new records of the same workers: the instance id counts.
    const bool node_changed = bool(chosen) != bool(current) || (chosen && chosen->instance_id != current->instance_id);
    // When the instance id is unchanged the page keeps its own record of the worker, not the
    // dialog's. With a current worker and none chosen, node_changed is true and new_node is null,
    // which is how a move to this computer is expressed.
    const std::shared_ptr<CloudNode> new_node = node_changed ? chosen : _page.node;
    const SamplingSettingsPtr new_settings = dialog.get_selected_sampling_settings();
    const ConnConfPtr new_conn_conf = dialog.conn_conf;
    const SamplingSettingsPtr settings = _page.sampling_settings();
    // Missing settings on either side count as a change, which also keeps the comparison from
    // dereferencing a null pointer.
    const bool settings_changed = !settings || !new_settings || !(*settings == *new_settings);
    const ConnConfPtr original = _page._original_conn_conf();
    // With both configurations present their contents are compared. Otherwise the pointers are,
    // which differ exactly when one of the two is missing.
    const bool conn_changed = original && new_conn_conf ? !original->equals(*new_conn_conf) : original != new_conn_conf;
    // Accepting the dialog with nothing changed does nothing. Replicate goes ahead regardless,
    // since a second page with the same settings is what it asks for.
    if (settings_changed || node_changed || conn_changed || dialog.replicate_requested)
        _reconfigure_worksheet(new_node, new_settings, new_conn_conf,
                               dialog.task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD, dialog.replicate_requested);
}

void WorkerLink::_on_cloud_reload()
{
    if (!_page._ws_ready_check())
        return;
    if (!_page.node || !_page.wsm || !_page.wsm->webs_client) {
        _page.alertbox->information(QStringLiteral("This worksheet has no Cloud Worker to reload its data from."));
        return;
    }
    // A worker that was restarted has lost the worksheet: the check rebuilds it there first.
    if (!_verify_online())
        return;
    // The page is closed to other commands before the fetch starts, so that none runs against a
    // sample that is about to be replaced. The false passed below says that no worker-only step
    // came before this fetch.
    _page.set_ready(false);
    _page._start_get_df_thread(false, QStringLiteral("Reloaded the data from the Cloud Worker"));
}

std::optional<StepList> WorkerLink::_get_existing_steps() const
{
    return _page.wsm ? existing_steps_of(*_page.wsm) : std::nullopt;
}

// Works out which steps go along and, for a move from a worker to this computer, what undoing it
// will need; then hands over to _start_reconfigure_worksheet_thread. A null new_node means this
// computer.
void WorkerLink::_reconfigure_worksheet(const std::shared_ptr<CloudNode> &new_node,
                                        const SamplingSettingsPtr &new_settings, const ConnConfPtr &new_conn_conf,
                                        bool requires_cloud_upload, bool replicate_page)
{
    std::optional<StepList> existing_steps = _get_existing_steps();
    std::optional<MoveBack> back;
    // This holds just for a true move off the worker. A replica leaves the present page where it
    // is, and a page already on this computer has no worker to go back to, so neither gets a
    // record for undo.
    if (!new_node && !replicate_page && _page.wsm && _page.wsm->node) {
        const StepList left_out = worker_only_steps(existing_steps);
        if (!left_out.isEmpty()) {
            QString names;
            for (const StepPtr &step : left_out)
                names += QStringLiteral("\u2022 ") + step->get_friendly_name() + QLatin1Char('\n');
            // No is the default button, and any answer but Yes leaves before anything has been
            // changed or recorded.
            const auto answer = _page.alertbox->question(
                QStringLiteral("These steps run only on a Cloud Worker, so this computer cannot keep them:\n\n") + names
                    + QStringLiteral("\nMove the worksheet to this computer without them? Undo brings them and the "
                                     "Cloud Worker back.\n\nNo keeps the worksheet on its Cloud Worker."),
                {.title = QStringLiteral("Steps that need a Cloud Worker"),
                 .buttons = MsgBox::Yes | MsgBox::No,
                 .default_button = MsgBox::No});
            if (answer != MsgBox::Yes)
                return;
        }
        // Taken before the worker-only steps are dropped, so that undo can replay them. From
        // [filter, worker-only step, sort] the record keeps all three, while the move carries on
        // with [filter, sort]. The empty last field is the key, which the new page fills in later.
        back = MoveBack{_page.wsm->node, _page._original_conn_conf(), _page.node_eng_conf, _page.sampling_settings(),
                        existing_steps.value_or(StepList{}), {}};
        existing_steps = without_worker_only_steps(existing_steps);
    }
    // Workers of this computer need no cloud account's credentials to read their sources, so the
    // configuration goes on without any.
    const ConnConfPtr conf = new_conn_conf ? new_conn_conf : _page._original_conn_conf();
    // The record is stored after the start has succeeded, because the start erases whatever was
    // held for this tab. Without a connection configuration it is not stored at all: _undo_move
    // clones that configuration without a check.
    if (_start_reconfigure_worksheet_thread(conf, new_settings, new_node, existing_steps, requires_cloud_upload,
                                            replicate_page)
        && back && back->conn_conf) {
        moves_under_way()[_page.tab_id] = *back;
    }
}

bool WorkerLink::_start_reconfigure_worksheet_thread(const ConnConfPtr &new_conn_conf,
                                                     const SamplingSettingsPtr &new_settings,
                                                     const std::shared_ptr<CloudNode> &new_node,
                                                     const std::optional<StepList> &existing_steps,
                                                     bool requires_cloud_upload, bool replicate_page)
{
    // One reconfiguration at a time. Refusing here, ahead of the erase further down, leaves the
    // running job's record for undo untouched.
    if (reconfigure_worksheet_thread && reconfigure_worksheet_thread->in_progress()) {
        _page.popup_error(QStringLiteral("Still working on the previous change of this worksheet's Cloud Worker."));
        return false;
    }
    // The new page replays the recipe on the worker: its code must be allowed before anything,
    // the data included, goes there.
    if (new_node && existing_steps
        && !_page._code_may_leave(*existing_steps,
                                  replicate_page ? QStringLiteral("Replicating the worksheet")
                                                 : QStringLiteral("Opening the worksheet on the Cloud Worker")))
        return false;
    // Drops what an earlier attempt on this tab left behind; otherwise the page that replaces this
    // one could take up an undo that belongs to another move.
    moves_under_way().erase(_page.tab_id);
    // The sampling choices are written into a clone, so the caller's configuration, which may be
    // the page's own, keeps its values if the job fails.
    ConnConfPtr conf = new_conn_conf ? new_conn_conf->clone() : ConnConfPtr();
    if (conf && new_settings) {
        conf->sampling_method = new_settings->sampling_technique;
        // The settings hold two sample sizes, one for the app and one for the worker; the worker's
        // goes into the plain sample_size field.
        conf->sample_size_app = new_settings->sample_size_app;
        conf->sample_size = new_settings->sample_size_node;
    }
    if (requires_cloud_upload)
        _page.show_status_bar(QStringLiteral("Uploading file to Cloud Worker..."));
    auto *job = new ReconfigureWorksheetThread(
        &_page, conf, new_settings, _page.tab_id, _page.tab_name(), requires_cloud_upload, new_node,
        existing_steps.value_or(StepList{}), replicate_page, [this] { _reconfigure_worksheet_thread_finished(); },
        QStringLiteral("Completed reconfiguring worker."),
        QStringLiteral("Could not reconfigure worker. Is your Cloud Worker ready? Please consider resetting / "
                       "rebooting if the problem persists."));
    job->source_node = _page.wsm ? _page.wsm->node : std::shared_ptr<CloudNode>();
    // The steps are taken when the new page is asked for, so steps recorded during an upload
    // come along. This computer runs no step that needs a worker: the user agreed to leave them.
    if (_page.wsm) {
        // The same three conditions as for a move back in _reconfigure_worksheet, so the steps are
        // filtered here exactly when the user was asked about them there.
        const bool leaves_worker = !new_node && _page.wsm->node && !replicate_page;
        // The job holds the manager weakly, so a long upload does not keep a closed page's
        // worksheet alive. If the manager has gone by then, the steps captured here stand in for
        // the live recipe.
        job->initial_steps_provider = [weak = std::weak_ptr<WorksheetManager>(_page.wsm), existing_steps,
                                       leaves_worker] {
            const std::shared_ptr<WorksheetManager> manager = weak.lock();
            const std::optional<StepList> steps = manager ? existing_steps_of(*manager) : existing_steps;
            // The live recipe read above still contains the worker-only steps, so the filter has
            // to run again even though existing_steps has already been through it.
            return (leaves_worker ? without_worker_only_steps(steps) : steps).value_or(StepList{});
        };
    }
    // The member is set before the job starts, because _reconfigure_worksheet_thread_finished
    // finds its job through that member.
    reconfigure_worksheet_thread = _page.own_thread(job, QStringLiteral("reconfigure_worksheet_thread"));
    job->start();
    return true;
}

// --- undoing a move to this computer ---------------------------------------------------------------

std::map<int, WorkerLink::MoveBack> &WorkerLink::moves_under_way()
{
    // One map shared by the links of all pages, keyed by the id of the tab being replaced. The old
    // page's link writes the record and the new page's link, a different object, collects it in
    // _take_move_back. The map has no lock of its own.
    static std::map<int, MoveBack> moves;
    return moves;
}

// Called on the link of the new page with the id of the tab it replaced. A record can be taken
// once; false means the replacement was not a move that can be undone.
bool WorkerLink::_take_move_back(int replaced_tab_id)
{
    const auto found = moves_under_way().find(replaced_tab_id);
    if (found == moves_under_way().end())
        return false;
    // Copied before the erase, which ends the life of the entry that `found` points to.
    move_back = found->second;
    moves_under_way().erase(found);
    // The initial steps still run: the recipe ends where the move left it once they have.
    move_back_key_pending = _page._local_step_running();
    // With no initial steps running the recipe is already complete and the key can be set at once.
    // Otherwise _set_move_back_key_if_pending does it later.
    if (!move_back_key_pending)
        _set_move_back_key();
    return true;
}

void WorkerLink::_say_moved_to_this_computer()
{
    // The Worker dialog's choice names no place: the page says where it now runs.
    const QString worker = move_back && move_back->node ? move_back->node->name : QString();
    // The worker's name is optional in the status text: without a record, or with an unnamed
    // worker, the sentence ends after "its Cloud Worker".
    _page.wsm->add_sys_log_success(QStringLiteral("Moved the worksheet from its Cloud Worker to this computer"));
    _page.show_status_bar(_page.tab_name() + QStringLiteral(" now runs on this computer, moved from its Cloud Worker")
                          + (worker.isEmpty() ? QString() : QStringLiteral(" \"") + worker + QLatin1Char('"'))
                          + QLatin1Char('.'));
}

void WorkerLink::_set_move_back_key()
{
    // Cleared before the checks, so a page that has no worksheet to take a key from does not stay
    // pending.
    move_back_key_pending = false;
    if (!move_back || !_page.wsm || !_page.wsm->ws)
        return;
    WorksheetManager::Lock lock(*_page.wsm);
    // The key is the last step of the recipe as the move left it. An empty recipe gives a null
    // key, which _undoes_move turns down, so such a move is not offered for undo.
    move_back->key = _page.wsm->ws->step_list.isEmpty() ? StepPtr() : _page.wsm->ws->step_list.last();
}

void WorkerLink::_set_move_back_key_if_pending()
{
    if (move_back_key_pending)
        _set_move_back_key();
}

bool WorkerLink::_undoes_move(const StepList &recipe) const
{
    // Compares the step object itself, not its contents. After a move that ended in [load, filter]
    // the key is that filter: with a sort added, undo concerns the sort, and the move is next in
    // line once that same filter is last again.
    return move_back && move_back->key && !recipe.isEmpty() && recipe.last() == move_back->key;
}

// Requires a record with a connection configuration: _undoes_move confirms the record, and
// _reconfigure_worksheet stores none without the configuration.
void WorkerLink::_undo_move()
{
    // A local copy, because the replacement requested below puts a new page in the place of this
    // one, and the worker, configuration and steps must last through that call.
    const MoveBack back = *move_back;
    const ConnConfPtr conf = back.conn_conf->clone();
    // The sampling as it was on the worker is put back into the cloned configuration. Where such
    // settings exist the engine configuration is made from them too; otherwise the one saved with
    // the move is used.
    if (back.sampling_settings)
        back.sampling_settings->apply_to(*conf);
    _page.wsm->add_sys_log_success(QStringLiteral("Undo requested: moving the worksheet back to its Cloud Worker"));
    _page.show_status_bar(QStringLiteral("Moving ") + _page.tab_name()
                          + QStringLiteral(" back to its Cloud Worker..."));
    // A new page on the worker replays the whole recipe there and takes this page's place.
    _page.appstatus.signal_registry->on_replace_sheetpage(
        _page.tab_id, back.node, conf,
        back.sampling_settings ? back.sampling_settings->create_eng_conf() : back.eng_conf, back.sampling_settings,
        back.steps);
}

void WorkerLink::_reconfigure_worksheet_thread_finished()
{
    ReconfigureWorksheetThread *job = reconfigure_worksheet_thread;
    if (!job)
        return;
    // A failed move leaves this page in place, so its record must go, or a later replacement of
    // the tab would pass for that move.
    if (!job->op_result.success)
        moves_under_way().erase(_page.tab_id);
    _page.notify_thread_result(job);
    // The extra message needs both an upload and a known path on the worker; other successful
    // changes are reported by notify_thread_result alone.
    if (job->op_result.success && job->requires_cloud_upload && job->upload_node_file_path) {
        _page.alertbox->information(QStringLiteral("Your data is uploaded to the Cloud Worker, and you can use "
                                                   "advanced features that require the cloud.\n\nNew file location "
                                                   "on Cloud Worker: ")
                                        + *job->upload_node_file_path,
                                    {.title = QStringLiteral("Upload completed"),
                                     .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    }
}

// --- heartbeat ---------------------------------------------------------------------------------------

void WorkerLink::_start_node_heart_beat_thread()
{
    if (!_page.node || _page.state() == TabState::DELETED)
        return;
    // Marks that a chain of ticks is alive. _long_running_node_task_finished reads it to avoid
    // starting a second chain beside this one.
    heart_beat_looping = true;
    // While heartbeats are paused, this goes straight to the finishing step, which sends nothing
    // but sets the next timer, so the chain survives the pause.
    if (!heart_beat_on) {
        _heart_beat_thread_finished();
        return;
    }
    // One job object serves every heartbeat of the page; each tick starts it again.
    if (!node_heart_beat_thread) {
        node_heart_beat_thread =
            _page.own_thread(new NodeHeartBeatThread(&_page, _page.wsm, [this] { _heart_beat_thread_finished(); }),
                             QStringLiteral("node_heart_beat_thread"));
    }
    // A heartbeat still out sets the next timer itself when it ends, so a second start is not
    // needed.
    if (node_heart_beat_thread->in_progress())
        return;
    // Tells the finishing step that a real answer is due. Without it, a paused tick would count
    // the previous heartbeat's result a second time.
    heart_beat_sent = true;
    node_heart_beat_thread->start();
}

void WorkerLink::_heart_beat_thread_finished()
{
    if (_page.state() == TabState::DELETED) {
        heart_beat_looping = false;
        return;
    }
    // Only a heartbeat that went out counts; a paused tick sends and counts nothing.
    if (heart_beat_sent && node_heart_beat_thread) {
        heart_beat_sent = false;
        // A worker back without the worksheet is not yet the worksheet back online: where it is
        // rebuilt there, the page says so once the rebuild worked, and a failed one is the one word.
        const bool rebuilding = node_heart_beat_thread->op_result.success
                                && node_heart_beat_thread->has_worksheet == false && _on_worksheet_lost_on_worker();
        if (node_heart_beat_thread->op_result.success) {
            if (heart_beat_warned_user) {
                // Failures times the interval, in minutes rounded to one decimal. If the interval
                // were 20 seconds, 5 failures would be 100 s, or 1.67 minutes, shown as 1.7.
                const double minutes =
                    std::round(heart_beat_concurrent_failures * WSTab::WS_NODE_HEARTBEAT_SEC / 60.0 * 10.0) / 10.0;
                heart_beat_warned_user = false;
                heart_beat_concurrent_failures = 0;
                // During a rebuild the good news is held back together with its minutes;
                // _rebuild_on_worker_finished announces it on success and drops it on failure.
                if (rebuilding)
                    back_online_after_rebuild = minutes;
                else
                    _say_back_online(minutes);
            }
            // Any success clears the count, also when no warning had been shown, so the warning
            // needs that many failures in a row.
            heart_beat_concurrent_failures = 0;
        } else {
            ++heart_beat_concurrent_failures;
            // One warning per outage: the flag stays set until a heartbeat succeeds, however many
            // more fail in between.
            if (heart_beat_concurrent_failures >= WSTab::WS_NODE_HEARTBEAT_WARN_AFTER_FAILURE_COUNT
                && !heart_beat_warned_user) {
                heart_beat_warned_user = true;
                _page.alertbox->information(_page.tab_name()
                                          + QStringLiteral(" worksheet cannot connect to its Cloud Worker.\n\nSome "
                                                           "advanced functionality will not be available until the "
                                                           "worksheet is back online."),
                                      {.title = QStringLiteral("Working offline")});
            }
        }
    }
    // Looked at a second time, since the page's state may have changed while the messages above
    // were shown. A deleted page must not get another timer.
    if (_page.state() == TabState::DELETED) {
        heart_beat_looping = false;
        return;
    }
    // Tied to the page: a page that is gone cancels its timer.
    QTimer::singleShot(heart_beat_interval_msec, &_page, [this] {
        // The page can also be marked deleted while the timer runs, before the object itself is
        // gone, so the state is read again when it fires.
        if (_page.state() == TabState::DELETED) {
            heart_beat_looping = false;
            return;
        }
        if (heart_beat_on) {
            _start_node_heart_beat_thread();
        } else {
            // A paused tick is counted and goes back to the finishing step for another timer. With
            // heart_beat_sent false, neither the failures nor the warning change.
            ++heart_beat_paused_ticks;
            _heart_beat_thread_finished();
        }
    });
}

void WorkerLink::_say_back_online(double minutes)
{
    _page.alertbox->information(_page.tab_name() + QStringLiteral(" worksheet is back online after ")
                              + QString::number(minutes, 'f', 1) + QStringLiteral(" minutes of staying offline."),
                          {.title = QStringLiteral("Working online")});
}

// Starts a rebuild, or joins one already running, and returns true in both cases. False means that
// nothing is being rebuilt. After a failed rebuild the flag in the condition below stops further
// attempts, so each later heartbeat does not fail the same way again.
bool WorkerLink::_on_worksheet_lost_on_worker()
{
    // A page that never loaded on the worker has nothing there to lose; a busy page, or one whose
    // steps are on their way to the worker, tries at the next heartbeat.
    if (!_page.wsm || !_page.wsm->webs_client || rebuild_on_worker_failed || _page.state() != TabState::READY
        || _page._worker_steps_on_their_way())
        return rebuild_on_worker_thread && rebuild_on_worker_thread->in_progress();
    auto *job = new RebuildOnWorkerThread(&_page, _page.wsm, [this] { _rebuild_on_worker_finished(); });
    rebuild_on_worker_thread = _page.own_thread(job, QStringLiteral("rebuild_on_worker_thread"));
    // Besides closing the page to commands, this makes a second call end at the state check above,
    // which reports the running rebuild instead of starting another.
    _page.set_ready(false);
    _page.show_status_bar(QStringLiteral("The Cloud Worker of ") + _page.tab_name()
                    + QStringLiteral(" was restarted: rebuilding the worksheet there from its recipe and source..."));
    job->start();
    return true;
}

void WorkerLink::_rebuild_on_worker_finished()
{
    RebuildOnWorkerThread *job = rebuild_on_worker_thread;
    if (!job || _page.state() == TabState::DELETED)
        return;
    // Both waiting items are taken out before the outcome is known. A failed rebuild therefore
    // drops the command that was put aside, and nothing left over can run after some later
    // rebuild.
    const std::optional<double> back_online = std::exchange(back_online_after_rebuild, std::nullopt);
    const std::function<void()> waiting_command = std::exchange(command_after_rebuild, {});
    if (!job->op_result.success) {
        rebuild_on_worker_failed = true;
        // The page is opened again before the error is shown: the local sample is still there to
        // work with although the worker lost its copy.
        _page.set_ready(true);
        _page.wsm->add_sys_log_err(QStringLiteral("Could not rebuild the worksheet on its restarted Cloud Worker: ")
                             + job->op_result.msg);
        // The way back is part of the message, not of its details.
        _page.popup_error(QStringLiteral("The Cloud Worker of worksheet ") + _page.tab_name()
                        + QStringLiteral(" was restarted and no longer holds it, and rebuilding it there failed:\n\n")
                        + job->op_result.msg
                        + QStringLiteral("\n\nTo work on it again, use Replicate in the Worker command: it opens the "
                                         "worksheet on a Cloud Worker from its source and recipe."),
                    job->op_result.details, QStringLiteral("Worksheet not rebuilt"));
        return;
    }
    // Steps that missed the worker before the restart are in the rebuilt recipe: sent again with
    // the next step, they would run twice there.
    try {
        // This must come before the page is made ready, since a command started in between could
        // send those steps along.
        _page._forget_worker_steps_in(job->replayed);
    } catch (const TimeoutError &e) {
        // A time-out is logged and no more; the rebuild itself has worked, so the page is still
        // opened and the success reported.
        _page.logger.error(e.message());
    }
    _page.set_ready(true);
    _page._update_tab();
    _page.wsm->add_sys_log_success(QStringLiteral("Rebuilt the worksheet on its restarted Cloud Worker"));
    if (back_online)
        _say_back_online(*back_online);
    _page.show_status_bar(_page.tab_name()
                          + QStringLiteral(" was rebuilt on its Cloud Worker from its recipe and source after the "
                                           "worker restarted."));
    // Last of all, when the page is ready again and the messages are out. The command was moved
    // out of its slot, so if it is put aside anew it can fill that slot itself.
    if (waiting_command)
        waiting_command();
}

// --- a run on the worker ------------------------------------------------------------------------

namespace {

// The engines whose worker runs go over all the data in partitions, and can be cancelled.
bool runs_in_partitions(const EngConfPtr &conf)
{
    // No engine configuration counts as not partitioned, which hides both the Cancel button and
    // the progress figures.
    return conf && (conf->eng_type == ZLVEng::DASK || conf->eng_type == ZLVEng::RAPIDS_DASK);
}

} // namespace

bool WorkerLink::_worker_run_in_progress() const
{
    if (_page.state() == TabState::DELETED || !_page.wsm || !_page.wsm->node)
        return false;
    // Steps with the fetches after them, exports and loads all count as one run to the panel, so
    // it stays up while one of them hands over to the next.
    return _page._worker_chain_running() || _page._worker_export_running() || _page._worker_load_running();
}

// Called when something starts on the worker. The panel and its timer are built on first use and
// kept; later calls reuse them. The panel is hidden by _update_worker_run_label, which finds out
// each second whether the run is over.
void WorkerLink::_follow_worker_run()
{
    if (!_page.ui || !_page.ui->left_section_widget || !_page.wsm || !_page.wsm->node)
        return;
    if (!worker_run_panel) {
        worker_run_panel = new QWidget(_page.ui->left_section_widget);
        worker_run_panel->setObjectName(QStringLiteral("worker_run_panel"));
        auto *row = new QHBoxLayout(worker_run_panel);
        row->setContentsMargins(6, 4, 6, 4);
        worker_run_label = new QLabel(worker_run_panel);
        worker_run_label->setObjectName(QStringLiteral("worker_run_label"));
        worker_run_label->setWordWrap(true);
        worker_run_progress = new QProgressBar(worker_run_panel);
        worker_run_progress->setObjectName(QStringLiteral("worker_run_progress"));
        worker_run_progress->setMinimumWidth(220);
        worker_run_progress->setTextVisible(true);
        worker_run_progress->hide();
        worker_run_cancel_button = new QPushButton(QStringLiteral("Cancel"), worker_run_panel);
        worker_run_cancel_button->setObjectName(QStringLiteral("worker_run_cancel_button"));
        worker_run_cancel_button->setToolTip(
            QStringLiteral("Stops the run on the Cloud Worker; the worksheet stays as it was before it."));
        worker_run_cancel_button->hide();
        QObject::connect(worker_run_cancel_button, &QPushButton::clicked, &_page, [this] {
            // The cancel runs inside a Qt slot, and exceptions must not travel back through Qt's
            // event loop, so they are handled here.
            try {
                _on_cancel_worker_run();
            } catch (...) {
                handle_uncaught_exception(QStringLiteral("cancelling a run on the Cloud Worker"));
            }
        });
        row->addWidget(worker_run_label, 1);
        row->addWidget(worker_run_progress);
        row->addWidget(worker_run_cancel_button);
        // The panel takes the grid's position in the layout and so lands just above it: with the
        // grid at index 2, the panel becomes 2 and the grid 3. In any other kind of layout it is
        // simply added at the end.
        if (auto *section = qobject_cast<QVBoxLayout *>(_page.ui->left_section_widget->layout()))
            section->insertWidget(section->indexOf(_page.ui->table_view), worker_run_panel);
        else if (_page.ui->left_section_widget->layout())
            _page.ui->left_section_widget->layout()->addWidget(worker_run_panel);
    }
    if (!worker_run_timer) {
        worker_run_timer = new QTimer(&_page);
        worker_run_timer->setInterval(1000);
        QObject::connect(worker_run_timer, &QTimer::timeout, &_page, [this] { _update_worker_run_label(); });
    }
    // An idle timer means a new run: clock, bar and button start afresh. If the timer is ticking,
    // this call belongs to the run already shown, whose elapsed time and cancelling state must be
    // kept.
    if (!worker_run_timer->isActive()) {
        worker_run_clock.start();
        worker_run_cancelling = false;
        worker_run_progress->reset();
        worker_run_progress->hide();
        worker_run_cancel_button->setEnabled(true);
        worker_run_cancel_button->setText(QStringLiteral("Cancel"));
        worker_run_timer->start();
    }
    // Shows the panel at once instead of after the first one-second tick.
    _update_worker_run_label();
}

void WorkerLink::_update_worker_run_label()
{
    if (!worker_run_label)
        return;
    // Stopping the timer does more than save work: it is what lets the next _follow_worker_run
    // recognise a new run and reset the clock.
    if (!_worker_run_in_progress()) {
        worker_run_panel->hide();
        if (worker_run_timer)
            worker_run_timer->stop();
        return;
    }
    const qint64 seconds = worker_run_clock.isValid() ? worker_run_clock.elapsed() / 1000 : 0;
    // 59 seconds read "59 s"; 125 seconds read "2 min 05 s", the seconds padded to two digits so
    // the text does not change width at each tick.
    const QString took = seconds < 60 ? QStringLiteral("%1 s").arg(seconds)
                                      : QStringLiteral("%1 min %2 s")
                                            .arg(seconds / 60)
                                            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    const QString engine = _page.node_eng_conf
                               ? QStringLiteral(" (") + sheetrules::engine_text(_page.node_eng_conf, _page.wsm->ws ? _page.wsm->ws->step_list : StepList())
                                     + QLatin1Char(')')
                               : QString();
    // The worker's own word that it still works keeps the request alive; the page says how long.
    worker_run_label->setText(
        worker_run_cancelling
            ? QStringLiteral("Cancelling the run on the Cloud Worker \"%1\"%2; the worksheet stays as it was.")
                  .arg(_page.wsm->node->name, engine)
        : _page._worker_load_running()
            ? QStringLiteral("Reading the data on the Cloud Worker \"%1\"%2 for %3.").arg(_page.wsm->node->name, engine, took)
            : QStringLiteral("Running on the Cloud Worker \"%1\"%2 for %3. The grid shows the sample until the "
                             "worker's result arrives.")
                  .arg(_page.wsm->node->name, engine, took));
    const bool partitioned = runs_in_partitions(_page.node_eng_conf);
    worker_run_cancel_button->setVisible(partitioned);
    worker_run_panel->show();
    // How far the run got, asked of the worker beside the run's own request.
    if (partitioned && !worker_run_cancelling && !(worker_run_thread && worker_run_thread->in_progress())) {
        // One job for all the looks of the page: each start is a new look.
        if (!worker_run_thread || worker_run_thread->wsm != _page.wsm) {
            // The job is made anew when the page's manager has been exchanged, as the old one
            // would ask about the former worksheet. The false marks a look at the figures;
            // _on_cancel_worker_run passes true to cancel.
            auto *job = new WorkerRunThread(&_page, _page.wsm, false, [this] { _worker_run_figures_arrived(); });
            worker_run_thread = _page.own_thread(job, QStringLiteral("worker_run_thread"));
        }
        worker_run_thread->start();
    }
}

void WorkerLink::_worker_run_figures_arrived()
{
    WorkerRunThread *job = worker_run_thread;
    // Figures can arrive after the run ended or while it is being cancelled; they are dropped, so
    // the bar does not reappear or move then.
    if (!job || !worker_run_progress || worker_run_cancelling || !_worker_run_in_progress())
        return;
    // Without a positive total there is no proportion to show and the bar stays as it is; this
    // also rules out a division by zero below.
    if (!job->run_done || !job->run_total || *job->run_total <= 0)
        return;
    const qint64 total = *job->run_total;
    // The count done is capped at the total, so the bar cannot run past its end.
    const qint64 done = std::min(*job->run_done, total);
    // The bar counts in per mille: a partition count may be past an int's range.
    worker_run_progress->setRange(0, 1000);
    // 37 of 120 partitions give 37000 / 120 = 308 per mille. The product is formed in 64 bits and
    // just the small result is narrowed to int; the text keeps the true counts.
    worker_run_progress->setValue(int(done * 1000 / total));
    worker_run_progress->setFormat(QStringLiteral("%1 of %2 partitions").arg(QLocale().toString(done), QLocale().toString(total)));
    worker_run_progress->show();
}

void WorkerLink::_on_cancel_worker_run()
{
    // A second click, or one that comes after the run has ended, does nothing.
    if (worker_run_cancelling || !_worker_run_in_progress())
        return;
    worker_run_cancelling = true;
    worker_run_cancel_button->setEnabled(false);
    worker_run_cancel_button->setText(QStringLiteral("Cancelling.."));
    // Cancelling has a job of its own, because the one that fetches the figures may be busy at
    // this moment. A failure to cancel goes to the worksheet's log.
    auto *job = new WorkerRunThread(&_page, _page.wsm, true, [this] {
        if (cancel_run_thread && !cancel_run_thread->op_result.success)
            _page.wsm->add_sys_log_err(QStringLiteral("The run on the Cloud Worker could not be cancelled: ")
                                         + cancel_run_thread->op_result.msg);
    });
    cancel_run_thread = _page.own_thread(job, QStringLiteral("cancel_run_thread"));
    job->start();
    _update_worker_run_label();
}

void WorkerLink::_starting_long_running_node_task()
{
    // Pauses the sending and leaves the chain of ticks running, so the worker being busy is not
    // counted as failed heartbeats.
    heart_beat_on = false;
}

void WorkerLink::_long_running_node_task_finished()
{
    heart_beat_on = true;
    // Where the chain is still ticking, the next tick sends again by itself; starting here as well
    // would leave two chains side by side.
    if (!heart_beat_looping)
        _start_node_heart_beat_thread();
}

// --- the worker's figures ------------------------------------------------------------------------

void WorkerLink::_start_refresh_node_memory_stat_thread()
{
    if (!_page.wsm || !_page.wsm->node)
        return;
    refresh_node_system_stat(_page.wsm->node);
}

void WorkerLink::refresh_node_system_stat(const std::shared_ptr<CloudNode> &cloud_node)
{
    // The figures are looked up for a particular instance, so a record without an instance id is
    // passed over.
    if (!cloud_node || cloud_node->instance_id.isEmpty())
        return;
    // The manager fetches in the background; the dialog reads what it holds.
    if (WorkerConfigFleet *fleet = WorkerConfigFleet::instance())
        fleet->refresh_node_system_stat(cloud_node);
}
