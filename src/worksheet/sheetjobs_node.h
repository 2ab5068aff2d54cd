#pragma once

// Worksheet jobs that talk to the page's Cloud Worker: the step queue, the worksheet state and
// sample fetches, the data export and the worker clean-up. Included by sheetjobs.h.

#include "foundation/shared.h"
#include "common/commonwidgets_thread.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// The page's queue of steps for its Cloud Worker; one per page, started again whenever steps
// wait and it is idle. The page queues every request with queue_steps; a run sends what is
// queued in batches, one at a time and in order, until the queue is empty. The lock is never
// held while a batch is on its way, so requests made meanwhile go together as the next batch.
//
// Failures are never hidden and never lose steps:
// - the Cloud Worker refused steps of a batch (it ran the batch and left those steps out, as the
//   client does on its sample): the run goes on with the next batch, but op_result stays that
//   failure; later failures add their messages to its msgs;
// - the batch did not reach the Cloud Worker (connection problem) or sending it failed: its steps
//   go back to the front of the queue, ahead of steps queued meanwhile, and the run ends with the
//   failure; the next start sends them again. A reset queued meanwhile replaces them, since it
//   carries the whole recipe.
class StepOnNodeThread : public ZLVThread
{
    Q_OBJECT

public:
    StepOnNodeThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished = {},
                     QString success_msg = {}, QString error_msg = {});

    // GUI thread. Queues one request: sets has_node_only_step; with reset_steps empties the
    // queue and marks a reset (a request without reset leaves a pending reset in place); appends
    // the steps. Throws TimeoutError, queuing nothing, when the lock is not free in time. The
    // caller then starts the job unless it is running.
    void queue_steps(const StepList &steps, bool reset_steps, bool has_node_only_step);
    // GUI thread, the job not running. The worker's recipe was replaced by `recipe`: the queued
    // steps it holds leave the queue (they would run twice) and no reset waits any more. Throws
    // TimeoutError when the lock is not free in time.
    void forget_steps_in(const StepList &recipe);

    // Guards step_list, reset_steps and has_node_only_step while the job may run.
    QMutex step_lock;
    const WorksheetManagerPtr wsm;
    // The queue, in request order.
    StepList step_list;
    // The queued steps are a whole recipe that replaces the Cloud Worker's.
    bool reset_steps = false;
    // The last request must run only on the Cloud Worker; read by the page after a run.
    bool has_node_only_step = false;
    // How long either side waits for step_lock (tests shorten it).
    int lock_timeout_msec = 3000;
    // A batch the Cloud Worker answered, and its answer.
    struct SentBatch
    {
        StepList steps;
        OPResult result;
    };
    // GUI thread: the batches answered since the last call, in order. Throws TimeoutError when
    // the lock is not free in time.
    std::vector<SentBatch> take_sent_batches();
    // Set by a run when the Cloud Worker refused a batch; stays set over later runs until the
    // page, once the queue is empty, takes the worker's recipe back and clears it.
    bool batch_refused = false;
    // The last run put a batch back in the queue: its steps wait for the next start.
    bool batch_requeued = false;

protected:
    void _run() override;
    // Takes the queue as one batch and sends it. True when a batch was sent and the run may go on;
    // false when the queue was empty or the batch has to wait for the next start.
    bool _run_steps();

private:
    void _lock_queue();
    // Puts a batch that did not get through back in front of the queue.
    void _requeue(const StepList &batch, bool batch_reset);
    void _record_batch_result(const OPResult &result);

    bool _batch_failed = false;
    // Guarded by step_lock.
    std::vector<SentBatch> _sent_batches;
};

// Asks the Cloud Worker for the state of its worksheet: the worker's recipe replaces the local
// one after every successful poll, and the issues of operations that ran on the worker in the
// background are collected. While the worker is busy and wait_until_free is set, it polls again
// after a pause until the worker is free, a poll fails or the job is interrupted.
class GetWSStateThread : public ZLVThread
{
    Q_OBJECT

public:
    GetWSStateThread(QObject *parent, WorksheetManagerPtr wsm, bool wait_until_free = true,
                     std::optional<bool> prev_req_had_node_only_step = {}, bool refresh_df_when_ready = true,
                     std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    // None until a poll succeeds; then the worker's busy flag of the last successful poll.
    std::optional<bool> node_ws_is_busy;
    const bool wait_until_free;
    // The worker's issues of all polls of a run, in the order received.
    QList<OPResult> async_op_issue_list;
    // Carried for the page's finish callback only.
    const std::optional<bool> prev_req_had_node_only_step;
    const bool refresh_df_when_ready;
    // The pause between polls of a busy worker (tests shorten it).
    int recheck_msec = AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC;

protected:
    void _run() override;
    // One poll; leaves its outcome in op_result.
    void _refresh_node_ws_state();
};

// Asks the Cloud Worker how far the run over all the data of the page's worksheet got
// (partitions done of those asked for so far), or with `cancel` cancels that run. Changes nothing
// of the local worksheet.
class WorkerRunThread : public ZLVThread
{
    Q_OBJECT

public:
    WorkerRunThread(QObject *parent, WorksheetManagerPtr wsm, bool cancel, std::function<void()> on_finished = {});

    const WorksheetManagerPtr wsm;
    const bool cancel;
    // The worker's figures when it said; none when the run reported none (yet).
    std::optional<qint64> run_done;
    std::optional<qint64> run_total;

protected:
    void _run() override;
};

// Fetches a new sample of the Cloud Worker's data into the local worksheet. A failed fetch, or a
// successful one without data, leaves the worksheet unchanged.
class GetDFThread : public ZLVThread
{
    Q_OBJECT

public:
    GetDFThread(QObject *parent, WorksheetManagerPtr wsm, std::optional<bool> prev_req_had_node_only_step = {},
                std::optional<qint64> sample_size_app = {}, std::optional<QString> sampling_method = {},
                std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    // Carried for the page's finish callback only.
    const std::optional<bool> prev_req_had_node_only_step;
    const std::optional<qint64> sample_size_app;
    const std::optional<QString> sampling_method;

protected:
    void _run() override;
};

// Writes worksheet data to a destination. Without input_conn_conf it exports the worksheet's
// data: a local file is written here as CSV, Excel or JSON (chosen by the path's ending,
// ".csv", ".xlsx" or ".json", letter case as given), through a temporary file renamed over the
// target, so a failed export leaves no partial file; other destinations are written by the Cloud
// Worker. With input_conn_conf it applies step_list to that source on the Cloud Worker and saves
// the result.
class ExportDataThread : public ZLVThread
{
    Q_OBJECT

public:
    ExportDataThread(QObject *parent, WorksheetManagerPtr wsm, ConnConfPtr output_conn_conf,
                     ConnConfPtr input_conn_conf = {}, EngConfPtr node_eng_conf = {},
                     std::optional<StepList> step_list = {}, std::function<void()> on_finished = {},
                     QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const ConnConfPtr output_conn_conf;
    const ConnConfPtr input_conn_conf;
    const EngConfPtr node_eng_conf;
    const std::optional<StepList> step_list;

protected:
    void _run() override;

private:
    void _export_to_local_file(const QString &path);
};

// Asks the Cloud Worker to stop the worker process that served the page's worksheet. The
// connection details are taken when the job is created (the page deletes its worksheet manager
// right after starting it); without a Cloud Worker or a worker id it sends nothing and succeeds.
class CleanUpThread : public ZLVThread
{
    Q_OBJECT

public:
    CleanUpThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished = {},
                  QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;

protected:
    void _run() override;

private:
    std::shared_ptr<CloudNode> _node;
    QString _worker_id;
    QString _worker_uuid;
};

// --- page reconfiguration and heartbeat ---------------------------------------------------------

// Rebuilds a worksheet as a new page: uploads its data to the Cloud Worker first when asked (a
// local file as it is, in-memory data as a CSV file written for the upload and removed after it),
// then asks the page manager for the new page (on_replace_sheetpage). The initial steps are
// asked for when the request goes out (initial_steps_provider), not when the job starts: steps
// recorded while the upload ran are not lost. An upload that fails emits nothing.
class ReconfigureWorksheetThread : public ZLVThread
{
    Q_OBJECT

public:
    // Where uploads land on a Cloud Worker.
    static inline const QString UPLOAD_FOLDER_IN_NODE = QStringLiteral("/home/ubuntu/uploads/");

    ReconfigureWorksheetThread(QObject *parent, ConnConfPtr conn_conf, SamplingSettingsPtr sampling_settings,
                               int current_tab_id, const QString &current_tab_name, bool requires_cloud_upload,
                               std::shared_ptr<CloudNode> node = {}, StepList existing_steps = {},
                               bool replicate = false, std::function<void()> on_finished = {},
                               QString success_msg = {}, QString error_msg = {});

    // The connection configuration of the new page; after an upload, the uploaded file's.
    ConnConfPtr conn_conf;
    const SamplingSettingsPtr sampling_settings;
    const int current_tab_id;
    const QString current_tab_name;
    const bool requires_cloud_upload;
    const std::shared_ptr<CloudNode> node;
    // Used when no provider is set.
    const StepList existing_steps;
    const bool replicate;
    // Called on the job's thread right before the request goes out; gives the steps the new page
    // replays. The page gives one that reads its worksheet's recipe of that moment under the
    // worksheet manager's lock.
    std::function<StepList()> initial_steps_provider;
    // Present once an upload succeeded: the uploaded file's path on the Cloud Worker.
    std::optional<QString> upload_node_file_path;
    // The worker the page runs on now. A page that leaves it for this computer over one of its
    // files gets a copy of that file downloaded first (download_local_path).
    std::shared_ptr<CloudNode> source_node;
    std::optional<QString> download_local_path;
    // The name of the temporary file of in-memory data: the page name and an id of its own, so
    // two pages never write the same file.
    QString upload_file_name;

protected:
    void _run() override;
    void _upload();
    void _download();
};

// What one heartbeat learnt: the outcome, and whether the worker still holds the worksheet (none
// when it did not say).
struct WorkerBeat
{
    OPResult op_result;
    std::optional<bool> has_worksheet;
};

// Sends one heartbeat to the worksheet's Cloud Worker; op_result is its outcome. The page starts
// the same job again for each heartbeat.
class NodeHeartBeatThread : public ZLVThread
{
    Q_OBJECT

public:
    NodeHeartBeatThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished = {},
                        QString success_msg = {}, QString error_msg = {});

    // One heartbeat, on the calling thread (never the GUI thread: it waits for the worker).
    static WorkerBeat beat(const WorksheetManagerPtr &wsm);

    const WorksheetManagerPtr wsm;
    // Of the last heartbeat; none until one was answered.
    std::optional<bool> has_worksheet;

protected:
    void _run() override;
};

// Builds the page's worksheet again on its Cloud Worker after the worker lost it (it was
// restarted): the whole recipe, its load step first, goes to the page's worker process, which
// reads the source again and replays the steps; a fresh sample then replaces the local one. The
// local recipe stays as it is either way.
class RebuildOnWorkerThread : public ZLVThread
{
    Q_OBJECT

public:
    RebuildOnWorkerThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished = {},
                          QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    // The recipe the worker was given, once it took it.
    StepList replayed;

protected:
    void _run() override;
};
