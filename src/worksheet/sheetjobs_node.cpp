/*
 * Background jobs that act on a worksheet through its Cloud Worker: they send recipe steps, poll
 * the worker's state, fetch data, export it, move files and check that the worker still answers. A
 * job does its work in _run and reports through op_result, through result fields of its own or by
 * throwing. StepOnNodeThread keeps a queue that is shared with its callers and guarded by
 * step_lock, so steps can be added while a batch is on its way. The other jobs mostly make one
 * pass over requests sent through the worksheet manager.
 */
#include "sheetjobs_node.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"

#include "zelvorantcore/sheets/wsfile.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

#include <mutex>
#include <utility>

// --- StepOnNodeThread -------------------------------------------------------------------------

StepOnNodeThread::StepOnNodeThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished,
                                   QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm))
{}

// Returns with step_lock held, so the caller must adopt it into a unique_lock at once; otherwise
// it stays locked. The wait is bounded by lock_timeout_msec, and on a timeout the exception leaves
// with nothing locked.
void StepOnNodeThread::_lock_queue()
{
    if (!step_lock.tryLock(lock_timeout_msec))
        throw TimeoutError(QStringLiteral("The Cloud Worker step queue is busy."));
}

// Adds steps for the next batch. A reset replaces what was waiting, while a later plain call keeps
// the pending reset: a reset with [A, B] followed by [C] leaves one batch [A, B, C] that is still
// sent as a reset.
void StepOnNodeThread::queue_steps(const StepList &steps, bool reset, bool node_only)
{
    _lock_queue();
    // _lock_queue has already taken the mutex. Without adopt_lock the constructor would lock it a
    // second time and block this thread on itself.
    std::unique_lock<QMutex> locker(step_lock, std::adopt_lock);
    // Holds the value of the latest call only; it is not combined with that of steps already
    // waiting.
    has_node_only_step = node_only;
    if (reset) {
        step_list.clear();
        reset_steps = true;
    }
    step_list.append(steps);
}

// Drops the waiting steps that the given recipe already contains and cancels a pending reset. With
// [A, B, C] queued and a recipe of [A, B], only [C] remains and is sent as an addition.
void StepOnNodeThread::forget_steps_in(const StepList &recipe)
{
    _lock_queue();
    std::unique_lock<QMutex> locker(step_lock, std::adopt_lock);
    step_list.removeIf([&](const StepPtr &step) { return recipe.contains(step); });
    reset_steps = false;
    // While other steps still wait, the mark of a returned batch stays; it goes only with the last
    // queued step.
    if (step_list.isEmpty())
        batch_requeued = false;
}

// Sends batch after batch, so steps queued during a request go out in the same run. It ends when
// the queue is empty, when a batch could not be delivered, or at an interruption, which is noticed
// between batches and not during a request.
void StepOnNodeThread::_run()
{
    _batch_failed = false;
    batch_requeued = false;
    while (!isInterruptionRequested()) {
        if (!_run_steps())
            break;
    }
}

// Sends everything queued as one batch. Returns true when the worker answered, even with a
// refusal, and false when there was nothing to send or the answer was a web-socket error.
bool StepOnNodeThread::_run_steps()
{
    StepList batch;
    bool batch_reset = false;
    {
        // The steps and their reset flag are taken under one lock so that they belong together.
        // The lock ends with this block, before the slow request, so queue_steps need not wait for
        // the worker.
        _lock_queue();
        std::unique_lock<QMutex> locker(step_lock, std::adopt_lock);
        // An empty list with a reset pending is still sent, because it tells the worker to go back
        // to no steps.
        if (step_list.isEmpty() && !reset_steps)
            return false;
        batch_reset = reset_steps;
        reset_steps = false;
        batch = step_list;
        step_list.clear();
    }
    OPResult result;
    try {
        result = wsm->run_step_list_on_node(batch, batch_reset);
    } catch (const std::exception &) {
        // The queue was emptied above, so the batch goes back before the exception travels on;
        // otherwise its steps would be lost.
        _requeue(batch, batch_reset);
        throw;
    }
    // A transport failure does not count as a refusal: the batch is kept for another attempt.
    // Returning false matters here, since the loop in _run would otherwise resend it at once,
    // again and again.
    if (APIManager::is_webs_error(result)) {
        _requeue(batch, batch_reset);
        result.details = (result.details.isEmpty() ? QString() : result.details + QStringLiteral("\n"))
                         + QStringLiteral("The steps stay queued and are sent again with the next step.");
        _record_batch_result(result);
        return false;
    }
    // The worker answered and said no. Such a batch is not queued again, and the run goes on with
    // whatever was queued meanwhile.
    if (!result.success)
        batch_refused = true;
    _record_batch_result(result);
    {
        // Refused batches are recorded too, with their result, so whoever collects them must look
        // at the result before counting the steps as applied.
        _lock_queue();
        std::unique_lock<QMutex> locker(step_lock, std::adopt_lock);
        _sent_batches.push_back({batch, result});
    }
    return true;
}

// Hands over the answered batches and leaves an empty list behind, so a batch is given out once.
// It may be called while a run is adding more.
std::vector<StepOnNodeThread::SentBatch> StepOnNodeThread::take_sent_batches()
{
    _lock_queue();
    std::unique_lock<QMutex> locker(step_lock, std::adopt_lock);
    return std::exchange(_sent_batches, {});
}

// Puts an undelivered batch back, with its reset flag, unless a newer reset has made it obsolete.
void StepOnNodeThread::_requeue(const StepList &batch, bool batch_reset)
{
    try {
        _lock_queue();
    } catch (const TimeoutError &) {
        // Without the lock the batch cannot be put back, so the number of steps concerned is
        // logged before the timeout is passed on.
        logger.error(QStringLiteral("Could not put %1 step(s) back in the Cloud Worker queue").arg(batch.size()));
        throw;
    }
    std::unique_lock<QMutex> locker(step_lock, std::adopt_lock);
    batch_requeued = true;
    // A reset queued meanwhile carries the whole recipe, the batch's steps included.
    if (reset_steps)
        return;
    // The batch goes in front because its steps are older: a returned [A, B] with [C] queued
    // meanwhile gives [A, B, C].
    step_list = batch + step_list;
    // No reset is pending at this point, so the batch's own flag can be restored as it was. Losing
    // it would turn a replacement of the recipe into an addition.
    reset_steps = batch_reset;
}

// Folds the results of several batches into one outcome. Successes overwrite each other until the
// first failure, which then stays. For success, failure X, failure Y the run ends with X, and Y's
// message is added to its msgs.
void StepOnNodeThread::_record_batch_result(const OPResult &result)
{
    if (!_batch_failed) {
        op_result = result;
        _batch_failed = !result.success;
        return;
    }
    // An earlier batch of this run failed: its result stays the run's outcome.
    if (!result.success)
        op_result.msgs << result.msg;
}

// --- GetWSStateThread -------------------------------------------------------------------------

GetWSStateThread::GetWSStateThread(QObject *parent, WorksheetManagerPtr wsm, bool wait_until_free,
                                   std::optional<bool> prev_req_had_node_only_step, bool refresh_df_when_ready,
                                   std::function<void()> on_finished, QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    wait_until_free(wait_until_free),
    prev_req_had_node_only_step(prev_req_had_node_only_step),
    refresh_df_when_ready(refresh_df_when_ready)
{}

// Asks once, or repeatedly while the worker is busy if wait_until_free is set. A failed answer
// ends the wait, and a busy state that is not known counts as free.
void GetWSStateThread::_run()
{
    while (!isInterruptionRequested()) {
        _refresh_node_ws_state();
        if (!op_result.success)
            return;
        if (!(node_ws_is_busy.value_or(false) && wait_until_free))
            return;
        // The pause is not cut short by an interruption; the request to stop is seen when the loop
        // condition is tested afterwards.
        msleep(recheck_msec);
    }
}

void GetWSStateThread::_refresh_node_ws_state()
{
    const GetWSStateRequest request;
    const auto response = wsm->api_manager.get_response(request, wsm->webs_client);
    op_result = response->op_result;
    // On failure the busy flag, the steps and the issues keep what an earlier poll left there.
    if (!op_result.success)
        return;
    node_ws_is_busy = response->busy;
    // An answer without a step list leaves the worksheet's own steps untouched; it does not mean
    // an empty recipe.
    if (response->step_dict_list)
        wsm->update_steps(wsm->get_steps_from_dict(*response->step_dict_list));
    if (response->async_op_issues_json_list) {
        // Issues are appended and not replaced, so those reported by earlier polls of a waiting
        // run are kept.
        for (const QString &issue : *response->async_op_issues_json_list)
            async_op_issue_list << OPResult::from_json(issue.toUtf8());
    }
}

// --- WorkerRunThread -------------------------------------------------------------------------

WorkerRunThread::WorkerRunThread(QObject *parent, WorksheetManagerPtr wsm, bool cancel,
                                 std::function<void()> on_finished) :
    ZLVThread(parent, std::move(on_finished)),
    wsm(std::move(wsm)),
    cancel(cancel)
{}

void WorkerRunThread::_run()
{
    // A cancelling job only sends the request and takes its result. It does not wait for the run
    // to stop, nor read its progress.
    if (cancel) {
        op_result = wsm->api_manager.get_op_result(CancelRunRequest(), wsm->webs_client);
        return;
    }
    const auto response = wsm->api_manager.get_response(GetWSStateRequest(), wsm->webs_client);
    op_result = response->op_result;
    // The counts mean something only while a run is active, so an idle worker leaves run_done and
    // run_total unchanged.
    if (op_result.success && response->busy) {
        run_done = response->run_done;
        run_total = response->run_total;
    }
}

// --- GetDFThread ----------------------------------------------------------------------------

GetDFThread::GetDFThread(QObject *parent, WorksheetManagerPtr wsm, std::optional<bool> prev_req_had_node_only_step,
                         std::optional<qint64> sample_size_app, std::optional<QString> sampling_method,
                         std::function<void()> on_finished, QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    prev_req_had_node_only_step(prev_req_had_node_only_step),
    sample_size_app(sample_size_app),
    sampling_method(std::move(sampling_method))
{}

void GetDFThread::_run()
{
    const GetDFRequest request(sampling_method, sample_size_app);
    const auto response = wsm->api_manager.get_response(request, wsm->webs_client);
    op_result = response->op_result;
    // A successful answer may carry no data frame; the worksheet then keeps the data it shows.
    if (op_result.success && response->df)
        wsm->update_df_from_node(response->df, response->result_rows);
}

// --- ExportDataThread -------------------------------------------------------------------------

ExportDataThread::ExportDataThread(QObject *parent, WorksheetManagerPtr wsm, ConnConfPtr output_conn_conf,
                                   ConnConfPtr input_conn_conf, EngConfPtr node_eng_conf,
                                   std::optional<StepList> step_list, std::function<void()> on_finished,
                                   QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    output_conn_conf(std::move(output_conn_conf)),
    input_conn_conf(std::move(input_conn_conf)),
    node_eng_conf(std::move(node_eng_conf)),
    step_list(std::move(step_list))
{}

// Chooses between two operations and two places. Without an input connection the worksheet's own
// data is exported; with one, the steps are applied to that input. A local destination is written
// from here, any other by the worker.
void ExportDataThread::_run()
{
    if (!output_conn_conf)
        throw ZLVError(QStringLiteral("No destination was given for the export."));
    const bool is_data_export = !input_conn_conf;
    if (output_conn_conf->conn_type == ZLVConn::LOCAL_FILE) {
        if (!is_data_export) {
            // Both paths refuse the operation; this check only decides which reason the user
            // reads.
            if (input_conn_conf->conn_type != ZLVConn::LOCAL_FILE)
                throw ZLVError(QStringLiteral("If output is local file for apply steps, input must be local file too"));
            throw ZLVError(QStringLiteral("Applying steps and saving the result to a local file is not supported."));
        }
        // The box says why the file was not written (a missing folder, no right to write there),
        // not only that it was not.
        try {
            // The cast relies on the conn_type test above, which must stay in front of it.
            _export_to_local_file(static_cast<const LocalFileConnConf &>(*output_conn_conf).file_path);
        } catch (const std::exception &) {
            // The exception is turned into op_result here, so it does not leave _run. An error_msg
            // of "Export failed" with the reason "no access" reads "Export failed: no access".
            const QString reason = exception_text();
            op_result = OPResult::fail(reason.isEmpty() ? error_msg : error_msg + QStringLiteral(": ") + reason);
            logger.error(op_result.msg);
        }
        return;
    }
    if (!is_data_export && !step_list)
        throw ZLVError(QStringLiteral("Step list is required for Apply Steps operation"));
    // A plain data export passes no steps, even if the job was given a list.
    op_result = wsm->export_data_on_node(output_conn_conf, input_conn_conf, node_eng_conf,
                                         is_data_export ? std::nullopt : step_list);
}

void ExportDataThread::_export_to_local_file(const QString &path)
{
    // The file type follows the extension, in any letter case.
    const auto format = export_format_for(path);
    // The exception is caught in _run, so an unknown extension reaches the user as the reason for
    // the failed export.
    if (!format)
        throw ZLVError(QStringLiteral("Exporting to file type not implemented: ") + path);
    switch (*format) {
    case ExportFormat::Csv:
        wsm->export_to_csv(path);
        break;
    case ExportFormat::Excel: {
        const OPResult written = wsm->export_to_xl(path, false);
        // A sheet holds a limited number of rows: the notice says the rest went on further sheets.
        if (wsm->ws->row_count() > CoreDef::MAX_EXCEL_ROWS) {
            QString text = success_msg;
            // Puts a blank line between the two texts: "Done" gets two line breaks and "Done\n"
            // gets one. An empty success message is left empty, so the notice does not begin with
            // blank lines.
            while (!text.isEmpty() && !text.endsWith(QLatin1String("\n\n")))
                text += QLatin1Char('\n');
            op_result = OPResult::ok(text + written.msg);
        }
        break;
    }
    case ExportFormat::Json:
        wsm->export_to_json(path);
        break;
    case ExportFormat::Parquet:
        wsm->export_to_parquet(path);
        break;
    }
}

// --- CleanUpThread ----------------------------------------------------------------------------

CleanUpThread::CleanUpThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished,
                             QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm))
{
    // Taken now, on the GUI thread, before the page takes its worksheet manager apart.
    if (this->wsm && this->wsm->webs_client) {
        _node = this->wsm->webs_client->node;
        _worker_id = this->wsm->webs_client->worker_id;
    }
    if (this->wsm)
        _worker_uuid = this->wsm->worker_uuid;
}

void CleanUpThread::_run()
{
    // A worksheet that had no worker, or whose worker had no id yet, needs no clean-up, and
    // op_result stays as it was. A set _node also implies that wsm was given, which the call below
    // relies on.
    if (!_node || _worker_id.isEmpty())
        return;
    op_result = wsm->api_manager.kill_worker(_node, _worker_id, _worker_uuid);
}

// --- ReconfigureWorksheetThread ---------------------------------------------------------------

namespace {

// A file's configuration that reads as much as the one it stands in for.
ConnConfPtr with_sampling_of(ConnConfPtr conf, const ConnConf &sampling)
{
    // Changes the given configuration in place and returns the same pointer, so pass one that was
    // newly made and is not shared yet.
    conf->sampling_method = sampling.sampling_method;
    conf->sample_size_app = sampling.sample_size_app;
    conf->sample_size = sampling.sample_size;
    return conf;
}

// The file's name with an id of its own before its ending, which tells the worker its format:
// "sales.csv" becomes "sales_<id>.csv".
QString unique_upload_name(const QString &file_path)
{
    const QFileInfo info(file_path);
    const QString id = QUuid::createUuid().toString(QUuid::Id128).left(12);
    // Only the last ending is kept apart: "data.tar.gz" becomes "data.tar_<id>.gz", and a file
    // named "sales" becomes "sales_<id>".
    return info.suffix().isEmpty() ? info.fileName() + QLatin1Char('_') + id
                                   : info.completeBaseName() + QLatin1Char('_') + id + QLatin1Char('.') + info.suffix();
}

// Turns a failed result into an exception, with the details, if there are any, below the message
// after a blank line.
[[noreturn]] void throw_failure(const OPResult &result)
{
    throw UserError(result.details.isEmpty() ? result.msg : result.msg + QStringLiteral("\n\n") + result.details);
}

} // namespace

ReconfigureWorksheetThread::ReconfigureWorksheetThread(QObject *parent, ConnConfPtr conn_conf,
                                                       SamplingSettingsPtr sampling_settings, int current_tab_id,
                                                       const QString &current_tab_name, bool requires_cloud_upload,
                                                       std::shared_ptr<CloudNode> node, StepList existing_steps,
                                                       bool replicate, std::function<void()> on_finished,
                                                       QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    conn_conf(std::move(conn_conf)),
    sampling_settings(std::move(sampling_settings)),
    current_tab_id(current_tab_id),
    current_tab_name(current_tab_name),
    requires_cloud_upload(requires_cloud_upload),
    node(std::move(node)),
    existing_steps(std::move(existing_steps)),
    replicate(replicate)
{
    // Makes a file name from the tab name. "My Sheet (1)" becomes "My_Sheet__1_", then an
    // underscore, the id and ".csv" follow. The id keeps tabs apart whose names become equal this
    // way.
    QString name = current_tab_name;
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    name.replace(unsafe, QStringLiteral("_"));
    upload_file_name = name + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128).left(12)
                       + QStringLiteral(".csv");
}

// Moves the data source first if needed, then asks for the page to be replaced. Both transfers
// rewrite conn_conf, so the signal must come after them; a transfer that throws leaves the page as
// it is.
void ReconfigureWorksheetThread::_run()
{
    if (requires_cloud_upload)
        _upload();
    else if (!node && source_node && conn_conf && conn_conf->conn_type == ZLVConn::NODE_FILE)
        _download();
    // The provider is called after the transfer, so it can build its steps from the new conn_conf
    // and the path the transfer recorded.
    const StepList steps = initial_steps_provider ? initial_steps_provider() : existing_steps;
    // An interruption during the transfer is honoured here: the file has been moved, but the page
    // is not replaced.
    if (isInterruptionRequested())
        return;
    appstatus.signal_registry->on_replace_sheetpage(current_tab_id, node, conn_conf,
                                             sampling_settings ? sampling_settings->create_eng_conf() : EngConfPtr(),
                                             sampling_settings, steps, replicate);
}

void ReconfigureWorksheetThread::_upload()
{
    // Other kinds of source are not uploaded. The run still goes on and replaces the page with the
    // configuration it was given.
    if (!conn_conf || (conn_conf->conn_type != ZLVConn::IN_MEMORY && conn_conf->conn_type != ZLVConn::LOCAL_FILE)) {
        logger.warning(QStringLiteral("conn_type : %1 is not available to upload to cloud. Skipping upload")
                           .arg(conn_conf ? zlv_conn_name(conn_conf->conn_type) : QStringLiteral("none")));
        return;
    }
    if (!node)
        throw UserError(QStringLiteral("Choose a Cloud Worker to upload the data to."));
    QString file_path;
    QString clean_up_path;
    // The path is captured by reference because it is filled in later. The guard also runs when
    // something below throws. For a local file the path stays empty, so the user's own file is not
    // deleted.
    const auto clean_up = qScopeGuard([&clean_up_path] {
        if (!clean_up_path.isEmpty())
            QFile::remove(clean_up_path);
    });
    if (conn_conf->conn_type == ZLVConn::IN_MEMORY) {
        const DataFrame::Ptr df = static_cast<const InMemoryConnConf &>(*conn_conf).df;
        if (!df)
            throw UserError(QStringLiteral("The worksheet has no data to upload."));
        if (!QDir().mkpath(CoreDef::TEMP_FOLDER()))
            throw UserError(QStringLiteral("Could not create the folder %1.").arg(CoreDef::TEMP_FOLDER()));
        file_path = QDir(CoreDef::TEMP_FOLDER()).filePath(upload_file_name);
        // Set before the export, so that a partly written CSV is removed as well if writing fails.
        clean_up_path = file_path;
        export_csv(*df, file_path);
    } else {
        file_path = static_cast<const LocalFileConnConf &>(*conn_conf).file_path;
    }
    if (file_path.isEmpty())
        throw UserError(QStringLiteral("file_path must not be None. file_path: ") + file_path);
    // The in-memory file's name is unique already; a local file gets an id of its own beside its
    // name, so that two files of one name never land on one file of the worker.
    const QString target = UPLOAD_FOLDER_IN_NODE + (clean_up_path.isEmpty() ? unique_upload_name(file_path)
                                                                             : QFileInfo(file_path).fileName());
    FileTransferManager transfer(api_manager_glbl());
    const OPResult uploaded = transfer.upload(std::make_shared<WebsClient>(node), file_path, target);
    if (!uploaded.success)
        throw_failure(uploaded);
    // Recorded only after the upload succeeded, so a path here names a file that reached the
    // worker.
    upload_node_file_path = target;
    auto uploaded_conf = std::make_shared<NodeFileConnConf>(target);
    // A workbook's copy is read at the sheet the page reads.
    if (auto *local = dynamic_cast<const LocalFileConnConf *>(conn_conf.get()))
        uploaded_conf->sheet_name = local->sheet_name;
    // Replaces the source last: the sheet name and the sampling are read from the old
    // configuration, which this assignment may destroy.
    conn_conf = with_sampling_of(uploaded_conf, *conn_conf);
    logger.debug(QStringLiteral("Upload local file : %1 to node  (%2) finished.").arg(file_path, target));
}

void ReconfigureWorksheetThread::_download()
{
    // The cast holds because _run calls this only for a NODE_FILE source.
    const QString worker_path = static_cast<const NodeFileConnConf &>(*conn_conf).file_path;
    // A folder of its own per download: nothing the user or another page has is replaced.
    const QString folder = QDir(CoreDef::CONFIG_DIR())
                               .filePath(QStringLiteral("downloads/") + QUuid::createUuid().toString(QUuid::Id128).left(12));
    if (!QDir().mkpath(folder))
        throw UserError(QStringLiteral("Could not create the folder %1.").arg(folder));
    // Keeps the worker's file name and with it the ending: "/data/sales.csv" lands in
    // downloads/<id>/sales.csv.
    const QString local_path = QDir(folder).filePath(QFileInfo(worker_path).fileName());
    FileTransferManager transfer(api_manager_glbl());
    const OPResult downloaded = transfer.download(std::make_shared<WebsClient>(source_node), worker_path, local_path);
    if (!downloaded.success) {
        // Removes the folder made for this download together with any partial file. After a
        // success it stays, because the page then reads from it.
        QDir(folder).removeRecursively();
        throw_failure(downloaded);
    }
    download_local_path = local_path;
    auto local_conf = std::make_shared<LocalFileConnConf>(local_path);
    local_conf->sheet_name = static_cast<const NodeFileConnConf &>(*conn_conf).sheet_name;
    conn_conf = with_sampling_of(local_conf, *conn_conf);
}

// --- NodeHeartBeatThread --------------------------------------------------------------------------

NodeHeartBeatThread::NodeHeartBeatThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished,
                                         QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm))
{}

// One request asking whether the worker answers and still has the worksheet. It is static, so it
// can also be used without a job. If the manager has no client yet, a temporary one is made from
// its node and worker_uuid, and the manager is left unchanged.
WorkerBeat NodeHeartBeatThread::beat(const WorksheetManagerPtr &wsm)
{
    WebsClientPtr client = wsm->webs_client;
    if (!client && wsm->node)
        client = std::make_shared<WebsClient>(wsm->node, wsm->worker_uuid);
    const auto response = wsm->api_manager.get_response(HeartBeatRequest(), client);
    // After a failed answer has_worksheet is empty, meaning unknown. Callers must not read that as
    // the worksheet being gone.
    return {response->op_result, response->op_result.success ? response->has_worksheet : std::nullopt};
}

void NodeHeartBeatThread::_run()
{
    // Cleared first, so that if the request throws, the answer of an earlier run is not taken for
    // a new one.
    has_worksheet.reset();
    const WorkerBeat answer = beat(wsm);
    op_result = answer.op_result;
    has_worksheet = answer.has_worksheet;
}

// --- RebuildOnWorkerThread --------------------------------------------------------------------------

RebuildOnWorkerThread::RebuildOnWorkerThread(QObject *parent, WorksheetManagerPtr wsm,
                                             std::function<void()> on_finished, QString success_msg,
                                             QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm))
{}

// Sends the whole recipe to the worker again and then fetches the resulting data. It stops at the
// first request that fails, with that failure as its outcome.
void RebuildOnWorkerThread::_run()
{
    StepList recipe;
    SamplingSettingsPtr settings;
    {
        // The recipe and settings are copied under the manager's lock, which is released before
        // the requests, so others are not held up by the network. Without a worksheet the recipe
        // stays empty and is refused below.
        WorksheetManager::Lock lock(*wsm);
        if (wsm->ws) {
            recipe = wsm->ws->step_list;
            settings = wsm->ws->sampling_settings;
        }
    }
    // A replay starts from nothing on the worker, so the first step has to bring in the data the
    // later ones work on.
    if (recipe.isEmpty() || !StepType::is_load_step(recipe.first()->step_type))
        throw UserError(QStringLiteral("The worksheet's recipe does not begin by loading its data source, so it "
                                       "cannot be built again from it."));
    // The second argument asks for a reset: the recipe replaces the worker's steps and is not
    // added to them.
    const OPResult sent = wsm->run_step_list_on_node(recipe, true);
    if (!sent.success) {
        op_result = sent;
        return;
    }
    // Set as soon as the worker accepted the recipe, so it stays set even if fetching the data
    // fails afterwards.
    replayed = recipe;
    GetDFRequest request;
    // Uses the page's sampling, so the rows that come back match its settings. Without settings
    // the request keeps its defaults.
    if (settings) {
        request.sampling_method = settings->sampling_technique;
        request.sample_size_app = settings->sample_size_app;
    }
    const auto response = wsm->api_manager.get_response(request, wsm->webs_client);
    if (!response->op_result.success) {
        op_result = response->op_result;
        return;
    }
    if (response->df)
        wsm->update_df_from_node(response->df, response->result_rows);
}
