/*
 * Runs the page's longer exchanges with a Cloud Worker: building, registering and moving models,
 * exporting code, and waiting until Airflow knows a pipeline. Most jobs send their requests
 * through the worksheet manager's api_manager and webs_client; the Airflow job speaks HTTP itself.
 * The build job guards its record and log with a mutex because they can be read while it works.
 * The export job copies what it needs from the recipes in its constructor, so later edits do not
 * reach it.
 */
#include "sheetjobs_models.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/origin_redirects.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"
#include "foundation/appstatus.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUuid>

// --- the model build ----------------------------------------------------------------------------

namespace {

// Only a LOCAL worker with an instance id can be looked up, through the container list. One that
// is not listed counts as stopped. Nodes of other providers, or without a region or id, are taken
// as active, and the request itself then shows whether they answer.
bool default_node_check(const CloudNode &node)
{
    if (node.region && node.region->provider == QLatin1String("LOCAL") && !node.instance_id.isEmpty()) {
        for (const LocalWorker &worker : ContainerHelper().list_workers()) {
            if (worker.instance_id == node.instance_id)
                return worker.running;
        }
        return false;
    }
    return true;
}

// Holds the one check shared by all build jobs of the process. It is returned by reference so that
// set_node_check() can replace it. No lock guards it, so a replacement belongs before the jobs
// start.
CreateAndCheckModelThread::NodeCheck &node_check()
{
    static CreateAndCheckModelThread::NodeCheck check = default_node_check;
    return check;
}

} // namespace

void CreateAndCheckModelThread::set_node_check(NodeCheck check)
{
    // An empty function puts the default back; stored as it is, it would throw
    // std::bad_function_call at the next check.
    node_check() = check ? std::move(check) : NodeCheck(default_node_check);
}

CreateAndCheckModelThread::CreateAndCheckModelThread(QObject *parent, WorksheetManagerPtr wsm,
                                                     ModelConfigPtr model_config, bool status_check,
                                                     std::function<void()> on_finished, QString success_msg,
                                                     QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)), wsm(std::move(wsm)),
      status_check(status_check), _model_config(std::move(model_config))
{
}

// Hands out the shared pointer under the lock. _run() swaps the pointer for a new record instead
// of editing the old one, so a record already handed out is not changed by a later answer.
ModelConfigPtr CreateAndCheckModelThread::model_config() const
{
    QMutexLocker lock(&_mutex);
    return _model_config;
}

// Returns the log gathered so far; may be called while the job runs.
QString CreateAndCheckModelThread::build_log() const
{
    QMutexLocker lock(&_mutex);
    return _build_log;
}

QString CreateAndCheckModelThread::get_last_summary_log_msg() const
{
    // Goes through model_config() so that the lock is held only for the copy of the pointer, not
    // for the text work below.
    const ModelConfigPtr record = model_config();
    QString msg = QStringLiteral("Starting to build AI model");
    if (record && !record->summary.isEmpty()) {
        msg = record->summary.split(QLatin1Char('\n')).last();
        // Cuts the prefix up to the first " - " of the last line: "10:15 - Fold 2 - done" becomes
        // "Fold 2 - done". A line without the separator is shown whole.
        const qsizetype dash = msg.indexOf(QLatin1String(" - "));
        if (dash >= 0)
            msg = msg.mid(dash + 3);
    }
    return msg;
}

void CreateAndCheckModelThread::_run()
{
    if (status_check) {
        // Sleeps in short steps so that closing the page does not wait for the whole pause.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < check_wait_msec && !isInterruptionRequested())
            QThread::msleep(std::min<qint64>(50, check_wait_msec - waited.elapsed()));
    }
    // An absent or stopped worker is not an error: the job ends with op_result and the error count
    // untouched, and the log position stays where it was for a later check.
    if (!wsm->node || !node_check()(*wsm->node)) {
        // exchange() reports the loss once, on the change from active to inactive. Further checks
        // of a stopped worker stay silent until line of contact is restored and node_is_active is
        // true again.
        if (std::exchange(node_is_active, false))
            logger.info(QStringLiteral("Cloud Worker is no longer active. Its build is asked about once it is back."));
        return;
    }
    node_is_active = true;
    // Carries the log position reached so far, since the text that comes back is appended to what
    // is already held.
    CreateModelRequest request(model_config(), status_check, last_reported_log_byte);
    request.abort = abort_requested;
    const auto response = wsm->api_manager.get_response(request, wsm->webs_client);
    if (response->op_result.success) {
        subsequent_webs_error_count = 0;
        // Taken only after the request has returned: holding it during the network call would
        // block model_config() and build_log() for as long as the worker takes.
        QMutexLocker lock(&_mutex);
        // An answer without a record keeps the last known one, so the summary does not fall back
        // to its starting text.
        if (response->model_config)
            _model_config = response->model_config;
        _build_log += response->current_log;
        // A position of 0 is ignored: at 4096, an answer with 0 leaves 4096, and the next request
        // does not start over at the beginning of the log.
        if (response->last_reported_log_byte > 0)
            last_reported_log_byte = response->last_reported_log_byte;
        return;
    }
    op_result = response->op_result;
    // Counts connection errors in a row. Two of them followed by another kind of failure give 1,
    // 2, 0, and a success also resets the count.
    subsequent_webs_error_count = APIManager::is_webs_error(op_result) ? subsequent_webs_error_count + 1 : 0;
}

// --- registration, downloads, uploads -----------------------------------------------------------

RegisterModelThread::RegisterModelThread(QObject *parent, WorksheetManagerPtr wsm, ModelConfigPtr model_config,
                                         std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)), wsm(std::move(wsm)),
      model_config(std::move(model_config))
{
}

void RegisterModelThread::_run()
{
    // Without a model configuration the request goes out with an empty folder, and the worker's
    // answer decides the result.
    op_result = wsm->api_manager.get_op_result(RegisterModelRequest(model_config ? model_config->model_dir : QString()),
                                               wsm->webs_client);
}

DownloadFilesThread::DownloadFilesThread(QObject *parent, WorksheetManagerPtr wsm, QStringList node_path_list,
                                         QString client_dir, QString node_path_to_cut, bool recursive,
                                         bool skip_unmodified_files, std::optional<QVariantMap> dynamic_args,
                                         std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)), wsm(std::move(wsm)),
      node_path_list(std::move(node_path_list)), client_dir(std::move(client_dir)),
      node_path_to_cut(std::move(node_path_to_cut)), recursive(recursive),
      skip_unmodified_files(skip_unmodified_files), dynamic_args(std::move(dynamic_args))
{
}

void DownloadFilesThread::_run()
{
    // dynamic_args takes no part in the transfer; it stays with the job as given.
    download_files(wsm->api_manager, node_path_list, client_dir, node_path_to_cut, recursive, skip_unmodified_files,
                   wsm->webs_client);
}

UploadModelThread::UploadModelThread(QObject *parent, WorksheetManagerPtr wsm, QString local_conf_path,
                                     std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)), wsm(std::move(wsm)),
      local_conf_path(std::move(local_conf_path))
{
}

// Copies a model configuration and the model file it names into a new folder on the worker.
// node_conf_path is set only after both have arrived.
void UploadModelThread::_run()
{
    QFile conf_file(local_conf_path);
    if (!conf_file.open(QIODevice::ReadOnly)) {
        op_result = OPResult::fail(QStringLiteral("The model configuration %1 cannot be read.").arg(local_conf_path));
        return;
    }
    // Invalid JSON, JSON that is not an object and a missing or non-text model_file all end up as
    // an empty name here, so the one check below handles them together.
    const QJsonObject conf = QJsonDocument::fromJson(conf_file.readAll()).object();
    const QString model_file = conf.value(QStringLiteral("model_file")).toString();
    // The name is joined to the local folder and to the worker's folder, so it must be a bare file
    // name: "../m.bin" would point outside both.
    if (!is_safe_file_name(model_file)) {
        op_result = OPResult::fail(
            QStringLiteral("%1 is not a model configuration: it names no model file beside it.").arg(local_conf_path));
        return;
    }
    // A new UUID per upload keeps two models with the same file name apart.
    const QString folder = QString::fromLatin1(CoreDef::NODE_HOME_PATH) + ModelDef::MODELS_DIR + QLatin1Char('/') +
                           ModelDef::UPLOADED_MODELS_DIR + QLatin1Char('/') +
                           QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('/');
    FileTransferManager transfer(wsm->api_manager);
    const QString local_model = QFileInfo(local_conf_path).dir().filePath(model_file);
    // The model goes first and the configuration only if that worked, so a configuration on the
    // worker never precedes the model it names.
    OPResult result = transfer.upload(wsm->webs_client, local_model, folder + model_file);
    if (result.success)
        result = transfer.upload(wsm->webs_client, local_conf_path, folder + ModelDef::MODEL_CONF_FILE);
    if (!result.success) {
        op_result = result;
        return;
    }
    node_conf_path = folder + ModelDef::MODEL_CONF_FILE;
}

// --- code export --------------------------------------------------------------------------------

namespace {

// Runs in the job's constructor and turns the steps into JSON at once, so the job itself does not
// read recipes that may change meanwhile. The order of wsm_list is kept.
QList<ExportCodeThread::Sheet> take_sheets(const QList<WorksheetManagerPtr> &wsm_list, bool with_credentials)
{
    QList<ExportCodeThread::Sheet> sheets;
    for (const WorksheetManagerPtr &wsm : wsm_list) {
        ExportCodeThread::Sheet sheet;
        sheet.wsm = wsm;
        if (!wsm) {
            // A null manager still gets its entry: _run_for_sheet() reports it as "A worksheet"
            // without a Cloud Worker instead of dropping it silently.
            sheets << sheet;
            continue;
        }
        sheet.name = wsm->get_code_friendly_ws_name();
        sheet.node = wsm->node;
        sheet.webs_client = wsm->webs_client;
        // Held while ws and both steps are read, so the two dictionaries describe the same state
        // of the recipe. It is released at the end of each round, before the next manager is
        // locked.
        WorksheetManager::Lock lock(*wsm);
        if (wsm->ws && wsm->ws->export_data_step)
            sheet.export_data_step_dict = wsm->ws->export_data_step->to_json();
        if (wsm->ws && wsm->ws->build_model_step) {
            sheet.build_model_step_dict = wsm->ws->build_model_step->to_json();
            // The MLflow store's connection goes into generated code only when the user asked for it.
            const ModelConfigPtr conf = wsm->ws->build_model_step->param(StepParam::MODEL_CONF).value<ModelConfigPtr>();
            // A store without a connection string is written as an empty text, so the key is there
            // whenever credentials were asked for and the step has a configuration.
            if (with_credentials && conf)
                sheet.build_model_step_dict->insert(QStringLiteral("model_conf_secrets"),
                                                    QJsonObject{{QStringLiteral("log_db_conn_str"),
                                                                 conf->log_db_conn_str.value_or(QString())}});
        }
        sheets << sheet;
    }
    return sheets;
}

} // namespace

ExportCodeThread::ExportCodeThread(QObject *parent, const QList<WorksheetManagerPtr> &wsm_list,
                                   QList<ZLVEng> engine_list, QStringList template_list, QString export_name,
                                   QString dag_flow, bool view_exported_code_after_complete, bool save_conn_in_files,
                                   bool save_cloud_credentials, std::function<void()> on_finished,
                                   QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      engine_list(std::move(engine_list)), template_list(std::move(template_list)),
      export_name(std::move(export_name)), dag_flow(std::move(dag_flow)),
      view_exported_code_after_complete(view_exported_code_after_complete), save_conn_in_files(save_conn_in_files),
      save_cloud_credentials(save_cloud_credentials),
      has_airflow_export(this->template_list.contains(QStringLiteral("AIRFLOW"))),
      sheets(take_sheets(wsm_list, save_cloud_credentials))
{
}

// Describes the worker of the last worksheet, whichever sheet the request is for. With sheets on A
// and B, both get B's settings; if the last one has no node, the object is empty for all. A node
// without a region is described as "local".
QJsonObject ExportCodeThread::_get_instance_settings() const
{
    if (sheets.isEmpty() || !sheets.last().node)
        return {};
    const CloudNode &node = *sheets.last().node;
    QJsonObject settings;
    settings.insert(QStringLiteral("region_name"), node.region ? node.region->name : QStringLiteral("local"));
    settings.insert(QStringLiteral("instance_type"), node.region ? node.region->provider.toLower() : QStringLiteral("local"));
    settings.insert(QStringLiteral("disk_size"), core_conf.cloud__default_disk_size());
    return settings;
}

// Exports sheet after sheet, then sums up in op_result. One generated part is enough for a
// success; the failures are then named in the message and listed in its details.
void ExportCodeThread::_run()
{
    QString reference;
    for (const Sheet &sheet : sheets) {
        // Checked between sheets only, so a sheet that has begun goes through all its engines. An
        // interrupted export skips the summary below.
        if (isInterruptionRequested())
            return;
        _run_for_sheet(sheet);
        // Instance id and port together identify a worker. Sheets on i1:80, i1:80 and i2:80 set
        // generated_code_on_multiple_nodes, and so would i1:80 and i1:81. Sheets without a node
        // are left out of the comparison.
        const QString instance = sheet.node ? sheet.node->instance_id + QLatin1Char(':') +
                                                  QString::number(sheet.node->webs_port)
                                            : QString();
        if (instance.isEmpty())
            continue;
        if (reference.isEmpty())
            reference = instance;
        else if (instance != reference)
            generated_code_on_multiple_nodes = true;
    }
    // Several engines or sheets may report the same path; each is shown once, in the order it
    // first came up.
    QStringList distinct;
    for (const QString &path : std::as_const(result_file_list)) {
        if (!distinct.contains(path))
            distinct << path;
    }
    QString locations;
    // Works on a copy of each path, so result_file_list keeps the full ones. If the home path were
    // /home/u/, then /home/u/code/a.py would be shown as ~/code/a.py.
    for (QString path : std::as_const(distinct)) {
        const qsizetype home = path.indexOf(QLatin1String(CoreDef::NODE_HOME_PATH));
        if (home >= 0)
            path.replace(home, qsizetype(qstrlen(CoreDef::NODE_HOME_PATH)), QStringLiteral("~/"));
        locations += path + QLatin1Char('\n');
    }
    // Replaces whatever op_result the last request left behind, which would otherwise stand for
    // the whole export.
    if (!has_success) {
        // The box says why: what in a recipe no code can be written for.
        const QString why = errors.trimmed();
        op_result = OPResult({.error = true,
                              .msg = why.isEmpty() ? QStringLiteral("Could not export code.")
                                                   : QStringLiteral("Could not export code.\n\n") + why,
                              .details = errors});
        return;
    }
    const QString note = has_airflow_export
                             ? QStringLiteral("Please note that loading the new Airflow DAG can take up to a minute.\n\n")
                             : QString();
    if (!errors.isEmpty())
        op_result = OPResult({.success = true,
                              .msg = note + QStringLiteral("Code location Cloud Worker:\nSome parts of code export "
                                                           "failed, please view in logs\n") +
                                     locations + QLatin1Char('\n'),
                              .details = errors});
    else
        op_result = OPResult({.success = true, .msg = note + QStringLiteral("Code location in Cloud Worker:\n") + locations});
}

// Sends one request per engine, each with the full template list: two sheets and three engines
// make six requests. Results are added to result_file_list, errors and has_success, which _run()
// reads afterwards.
void ExportCodeThread::_run_for_sheet(const Sheet &sheet)
{
    // A sheet that can't be exported adds a line to errors and lets the other sheets go on.
    if (!sheet.wsm || !sheet.node || !sheet.webs_client) {
        errors += QStringLiteral("%1 has no Cloud Worker; its code was not exported.\n")
                      .arg(sheet.name.isEmpty() ? QStringLiteral("A worksheet") : sheet.name);
        return;
    }
    QString user_name = core_conf.current_username();
    if (user_name.isEmpty())
        user_name = QStringLiteral("?");
    for (const ZLVEng engine : engine_list) {
        GenerateCodeRequest request;
        request.engine = engine;
        request.template_list = template_list;
        request.worksheet_name = sheet.name;
        request.app_user_name = user_name;
        request.params = _get_instance_settings();
        request.export_name = export_name;
        request.export_data_step_dict = sheet.export_data_step_dict;
        request.build_model_step_dict = sheet.build_model_step_dict;
        request.dag_flow = dag_flow;
        request.save_conn_in_files = save_conn_in_files;
        request.save_cloud_credentials = save_cloud_credentials;
        const auto response = sheet.wsm->api_manager.get_response(request, sheet.webs_client);
        // Only provisional, as each answer overwrites the one before; has_success and errors hold
        // the total.
        op_result = response->op_result;
        if (response->op_result.success) {
            result_file_list << response->generated_file_paths;
            logger.debug(QStringLiteral("Response : ") + response->generated_file_paths.join(QStringLiteral(", ")));
            has_success = true;
        } else {
            // Prefers the single messages, one per line, and falls back to the full text when
            // there are none, so that a failed engine leaves a trace in errors.
            const QString text = response->op_result.msgs.isEmpty() ? response->op_result.full_text()
                                                                    : response->op_result.msgs.join(QLatin1Char('\n'));
            errors += text + QLatin1Char('\n');
        }
    }
}

// --- the pipeline status --------------------------------------------------------------------------

IsAirflowDagActiveThread::IsAirflowDagActiveThread(QObject *parent, QString address, QString dag_id,
                                                   std::function<void()> on_finished, QString success_msg,
                                                   QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      airflow_web_address(address.endsWith(QLatin1Char('/')) ? address : address + QLatin1Char('/')),
      dag_id(std::move(dag_id))
{
}

// Asks Airflow again and again until it answers 200 for the pipeline. A 404 means it is not known
// yet and is the only status tried again. Any other answer, no answer, or the end of max_wait_msec
// ends the job with a failure.
void IsAirflowDagActiveThread::_run()
{
    QString address = airflow_web_address;
    QString token;
    // With a node the given address is replaced by a local tunnel's; without one the address is
    // used as it is and no token is sent.
    if (node) {
        // The worker picks a free port for its Airflow.
        TCPTunnelManager *tunnels = appstatus.tcp_tunnel_manager.get();
        if (!tunnels)
            throw ZLVError(QStringLiteral("The tunnels to Cloud Workers are not ready yet."));
        const auto [port, options] = tunnels->get_or_start_known_service(QStringLiteral("airflow"), node, false, true);
        address = QStringLiteral("http://127.0.0.1:%1/").arg(port);
        // The worker's proxy in front of Airflow asks every request for the service's token.
        token = options.value(QStringLiteral("token")).toString();
    }
    // The id is encoded as one path segment: "a b/c" becomes "a%20b%2Fc", so a slash in it does
    // not add a level to the address.
    QUrl url(address + QStringLiteral("api/v1/dags/") + QString::fromLatin1(QUrl::toPercentEncoding(dag_id)),
             QUrl::StrictMode);
    // Created here because a network manager must be used in the thread it belongs to, and this
    // code runs on the job's own thread.
    QNetworkAccessManager network;
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("is_paused"), true}}).toJson(QJsonDocument::Compact);
    QElapsedTimer timer;
    timer.start();
    while (!isInterruptionRequested()) {
        // One budget covers requests and pauses together, so slow answers leave fewer tries.
        const qint64 left = max_wait_msec - timer.elapsed();
        if (left <= 0) {
            op_result = OPResult::fail(QStringLiteral("Airflow did not know the pipeline %1 within %2 seconds.")
                                           .arg(dag_id, QString::number(max_wait_msec / 1000)));
            return;
        }
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // A request gets at least one second: with 300 ms left the limit is 1000, so the job can
        // run somewhat past max_wait_msec.
        request.setTransferTimeout(int(std::max<qint64>(left, 1000)));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = origin_redirects::send(network, request, "GET", body);
        // Turns the asynchronous reply into a wait on this thread. The loop ends when the reply
        // finishes or when the timer, every 100 ms, sees an interruption; without the timer, a
        // closed page would wait for the reply or its time limit.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
            if (isInterruptionRequested())
                loop.quit();
        });
        poll.start(100);
        loop.exec();
        // An unfinished reply means the loop was ended by the interruption, so the request is
        // dropped and no result is set.
        if (!reply->isFinished()) {
            reply->abort();
            reply->deleteLater();
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QString failure = reply->errorString();
        const QString refused = origin_redirects::refusal(*reply);
        reply->deleteLater();
        // Comes before the status checks, so that the refusal's own text is reported and not a
        // general message about the HTTP status.
        if (!refused.isEmpty()) {
            op_result = OPResult::fail(refused);
            return;
        }
        // No status means no HTTP answer came, for example with a refused connection or a request
        // that timed out. This ends the job at once; it is not tried again as a 404 is.
        if (!status.isValid()) {
            op_result = OPResult::fail(QStringLiteral("Airflow could not be reached: %1").arg(failure));
            return;
        }
        status_code = status.toInt();
        if (*status_code == 200)
            return;
        if (*status_code != 404) {
            op_result = OPResult::fail(
                *status_code == 401 || *status_code == 403
                    ? QStringLiteral("Airflow refused the status request (HTTP %1): not authorised.").arg(*status_code)
                    : QStringLiteral("Airflow answered the status request with HTTP %1.").arg(*status_code));
            return;
        }
        // Pauses between tries in naps of 50 ms, so an interruption is noticed quickly; the loop
        // condition above then ends the job.
        QElapsedTimer paused;
        paused.start();
        while (paused.elapsed() < retry_msec && !isInterruptionRequested())
            QThread::msleep(50);
    }
}
