// The worksheet page's code export: the Deploy command with the graph of joined worksheets, the
// opening of what the Cloud Worker wrote, and the pipeline page once Airflow knows the pipeline.
#include "codeexport.h"

#include "sheetpage.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "sheetjobs_models.h"

#include <QDir>
#include <QUrl>

namespace {

// Turns the Deploy command's dialog choices into a background export job and opens the results
// when that job ends. Input is checked first, then the joined worksheets are ordered into a flow,
// consent is asked for each of them, and only then does the job start. Control comes back through
// callbacks: the finished export opens notebooks and may start a second job that checks the
// Airflow pipeline. The two job pointers are the state shared between a start and its callback, so
// each is set before its job starts.
constexpr int MAX_DAG_DEPTH = 500;

// Being constexpr instead of an #ifdef at each use, it lets the path code for both platforms
// compile everywhere.
constexpr bool is_windows()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

// Gives an empty identity for a null manager or one without a worksheet, so callers can compare
// without checking for null first.
QString ws_uuid_of(const std::shared_ptr<WorksheetManager> &wsm)
{
    return wsm && wsm->ws ? wsm->ws->ws_uuid : QString();
}

} // namespace

CodeExport::CodeExport(WSTab &page)
    : _page(page)
{
}

void CodeExport::on_export_code()
{
    if (!_page._worker_command_checks())
        return;
    const std::shared_ptr<WorksheetManager> &wsm = _page.wsm;
    // Only preselects an engine in the dialog: the one the node is configured for, or pandas when
    // there is no node configuration.
    const ZLVEng default_engine = _page.node_eng_conf ? _page.node_eng_conf->eng_type : ZLVEng::PANDAS;
    const auto dialog = WSTabModelDialogs::instance().code_export(_page.mainframe(), wsm->get_code_friendly_ws_name(),
                                                                  default_engine, wsm);
    if (!dialog)
        return;
    const bool any_engine = dialog->pandas || dialog->dask || dialog->rapids || dialog->rapids_dask || dialog->spark;
    const bool any_template = dialog->jupyter || dialog->python_lib || dialog->airflow;
    // Engines and templates are combined by the job, so one of each is the least that can produce
    // any code.
    if (!any_engine || !any_template) {
        _page.popup_error(
            QStringLiteral("Please select at least one data platform and one code template to generate code."), {},
            QStringLiteral("Error"));
        return;
    }
    QString export_name = dialog->export_name;
    export_name.remove(QLatin1Char('*'));
    // A name made only of asterisks, such as "**", is empty by now and falls back to the
    // worksheet's own name. The fallback passes through the same file name check below.
    if (export_name.isEmpty())
        export_name = wsm->get_code_friendly_ws_name();
    // The name names files and folders on the Cloud Worker and the pipeline in addresses.
    if (!is_safe_file_name(export_name)) {
        _page.popup_error(
            QStringLiteral("The export name \"%1\" cannot name files: please leave out \"/\", \"\\\" and \"..\".")
                .arg(export_name),
            {}, QStringLiteral("Error"), {}, true);
        return;
    }
    QList<ZLVEng> engine_list;
    if (dialog->pandas)
        engine_list << ZLVEng::PANDAS;
    if (dialog->dask)
        engine_list << ZLVEng::DASK;
    if (dialog->rapids)
        engine_list << ZLVEng::RAPIDS;
    if (dialog->rapids_dask)
        engine_list << ZLVEng::RAPIDS_DASK;
    if (dialog->spark)
        engine_list << ZLVEng::SPARK;
    QStringList template_list;
    if (dialog->jupyter)
        template_list << CodeExportDialog::JUPYTER;
    if (dialog->python_lib)
        template_list << CodeExportDialog::PYTHON_LIB;
    // Airflow brings the Python library template with it. The contains test keeps that template
    // from being listed twice when the user ticked both.
    if (dialog->airflow) {
        template_list << CodeExportDialog::AIRFLOW;
        if (!template_list.contains(CodeExportDialog::PYTHON_LIB))
            template_list << CodeExportDialog::PYTHON_LIB;
    }
    if (!_page._has_node_or_offer_upload())
        return;
    // Jupyter alone exports just this worksheet with an empty flow. The library and Airflow
    // templates replace this list with each worksheet the flow names.
    QList<std::shared_ptr<WorksheetManager>> wsm_list{wsm};
    QString dag_flow;
    if (template_list.contains(CodeExportDialog::PYTHON_LIB) || template_list.contains(CodeExportDialog::AIRFLOW)) {
        QList<std::shared_ptr<WorksheetManager>> active = _page.appstatus.get_active_wsm_list();
        // The flow is searched for in this list, so the page's own worksheet must be in it;
        // otherwise the result would be empty.
        if (!active.contains(wsm))
            active << wsm;
        QString with_uuids;
        try {
            // Throws when the joins nest too deeply. The command then ends before a job exists and
            // before the page is marked busy.
            with_uuids = generate_dag_flow(active, wsm->ws->ws_uuid);
        } catch (const ZLVError &e) {
            _page.popup_error(e.message(), {}, QStringLiteral("Error"));
            return;
        }
        _page.logger.debug(QStringLiteral("Generated dependency graph with uuids: ") + with_uuids);
        std::tie(wsm_list, dag_flow) = get_final_dag_flow_details(active, with_uuids);
        _page.logger.debug(QStringLiteral("Final dependency graph: ") + dag_flow);
    }
    // The exported code holds each recipe's code, and the worker runs some of what it exports.
    for (const std::shared_ptr<WorksheetManager> &exported : std::as_const(wsm_list)) {
        // Each worksheet in the flow is asked about, not just this one, because a joined
        // worksheet's recipe is exported too. One refusal ends the whole command, with nothing
        // started.
        if (exported && exported->ws && !_page._code_may_leave(exported->ws->step_list, QStringLiteral("Export Code")))
            return;
    }
    auto *job = new ExportCodeThread(&_page, wsm_list, engine_list, template_list, export_name, dag_flow,
                                     dialog->view_exported_code, dialog->save_conn_to_file,
                                     dialog->save_cloud_credentials, [this] { _on_export_code_finished(); },
                                     QStringLiteral("Code export completed."),
                                     QStringLiteral("Could not export code."));
    // Stored before start(), because the finish callback takes no argument and finds its job
    // through this pointer. The page is also marked busy first, so the callback's set_ready(true)
    // cannot come before it.
    export_code_thread = _page.own_thread(job, QStringLiteral("export_code_thread"));
    _page.set_ready(false);
    job->start();
}

// Works depth first: each join step adds the flow of its right-hand worksheet, and this worksheet
// follows after ">>". If A joins B and C, and B joins D, the calls return "D >> B" and "C", giving
// "[D >> B, C] >> A". Only the outermost call has `parent` true.
QString CodeExport::generate_dag_flow(const QList<std::shared_ptr<WorksheetManager>> &wsm_list, const QString &ws_uuid,
                                      bool parent, int iter_count)
{
    // Worksheets that join each other would recurse without end. Depth counts from 0, so a call at
    // depth 500 still runs and one at 501 throws.
    if (iter_count > MAX_DAG_DEPTH)
        throw ZLVError(QStringLiteral("Infinite loop detected. Did you join worksheets recursively?"));
    std::shared_ptr<WorksheetManager> found;
    for (const auto &candidate : wsm_list) {
        if (ws_uuid_of(candidate) == ws_uuid) {
            found = candidate;
            break;
        }
    }
    // A join to a worksheet outside the list adds nothing to the flow, and is no error.
    if (!found)
        return {};
    // A joined worksheet without an export step is left out together with all that lies upstream
    // of it, since its own joins are not walked. The worksheet being exported is exempt from this
    // rule.
    if (!parent && !found->ws->export_data_step)
        return {};
    QString upstream;
    for (const StepPtr &step : std::as_const(found->ws->step_list)) {
        if (!step || step->step_type != StepType::JOIN || !step->has_param(StepParam::RIGHT_WS_UUID))
            continue;
        const QString flow =
            generate_dag_flow(wsm_list, step->param_text(StepParam::RIGHT_WS_UUID), false, iter_count + 1);
        if (flow.isEmpty())
            continue;
        upstream = upstream.isEmpty() ? flow : upstream + QStringLiteral(", ") + flow;
    }
    // A comma means there is more than one upstream entry, or a nested group, so brackets are
    // needed to make ">>" apply to the whole of it. A single chain such as "D >> B" stays bare.
    if (upstream.contains(QLatin1Char(',')))
        upstream = QLatin1Char('[') + upstream + QLatin1Char(']');
    return upstream.isEmpty() ? ws_uuid : upstream + QStringLiteral(" >> ") + ws_uuid;
}

std::pair<QList<std::shared_ptr<WorksheetManager>>, QString>
CodeExport::get_final_dag_flow_details(const QList<std::shared_ptr<WorksheetManager>> &active_wsm_list,
                                       const QString &dag_flow_with_uuids)
{
    // Flattens the flow to a plain list of identities: "[D >> B, C] >> A" becomes "D,B,C,A". An
    // upstream worksheet stands before those that use it, and the result list keeps that order.
    QString plain = dag_flow_with_uuids;
    plain.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    plain.replace(QStringLiteral(">>"), QStringLiteral(","));
    plain.remove(QLatin1Char(' '));
    QString final_text = dag_flow_with_uuids;
    QList<std::shared_ptr<WorksheetManager>> result;
    for (const QString &identity : plain.split(QLatin1Char(','))) {
        const QString uuid = identity.trimmed();
        if (uuid.isEmpty())
            continue;
        for (const auto &candidate : active_wsm_list) {
            if (ws_uuid_of(candidate) != uuid)
                continue;
            // Replaces each occurrence at once, so an identity that appears twice in the flow is
            // fully renamed on its first turn. The contains test then keeps the worksheet from
            // being listed a second time.
            final_text.replace(uuid, candidate->get_code_friendly_ws_name());
            if (!result.contains(candidate))
                result << candidate;
        }
    }
    return {result, final_text};
}

// --- opening what was exported --------------------------------------------------------------------

void CodeExport::_on_export_code_finished()
{
    ExportCodeThread *job = export_code_thread;
    // The page is released before the job pointer is tested, so it does not stay busy when the job
    // object is already gone.
    _page.set_ready(true);
    if (!job)
        return;
    if (job->op_result.success)
        _display_exported_code();
    _page.notify_thread_result(job, true);
    if (job->generated_code_on_multiple_nodes)
        _page.alertbox->error(QStringLiteral("Some of the generated code are not on the same node.\n\nPlease manually "
                                             "copy files to one of the selected Cloud Workers."));
}

void CodeExport::_display_exported_code()
{
    ExportCodeThread *job = export_code_thread;
    if (!job || !job->view_exported_code_after_complete)
        return;
    QStringList handled;
    // Goes from the last file to the first and opens one file per folder, so the last file listed
    // for a folder is the one shown.
    for (qsizetype i = job->result_file_list.size() - 1; i >= 0; --i) {
        const QString &path = job->result_file_list[i];
        // Takes whichever separator comes last. A backslash counts only on Windows, as elsewhere
        // it is a legal character in a file name. Without a separator the cut is -1 and the folder
        // is empty.
        const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')),
                                       is_windows() ? path.lastIndexOf(QLatin1Char('\\')) : qsizetype(-1));
        const QString folder = cut >= 0 ? path.left(cut) : QString();
        if (handled.contains(folder))
            continue;
        handled << folder;
        // Counts the paths that begin with the folder's text, so files in its subfolders count as
        // well. A lone file opens in the simple view, several in the full lab view.
        const auto count = std::count_if(job->result_file_list.cbegin(), job->result_file_list.cend(),
                                         [&folder](const QString &other) { return other.startsWith(folder); });
        _on_open_node_file_with_notebook(path, count <= 1);
    }
    if (job->has_airflow_export)
        _open_airflow(job->export_name);
}

void CodeExport::_on_open_node_file_with_notebook(const QString &file_path, bool use_simple_mode)
{
    // The worker is read from the page when the file is opened, not from the job; without one
    // nothing opens.
    const std::shared_ptr<CloudNode> worker = _page.wsm ? _page.wsm->node : nullptr;
    if (!worker)
        return;
    // The address takes a path below the worker's home folder, so the home prefix is cut off
    // first.
    QString path = file_path;
    const QString home = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
    if (path.startsWith(home))
        path.remove(home);
    // A local test node runs on this machine, so its paths may hold the user's own home folder.
    // That folder is searched for in native form, which is why backslashes become "/" only after
    // it has been removed.
    if (dynamic_cast<const LocalTestCloudNode *>(worker.get())) {
        const QString local_home = QDir::toNativeSeparators(QDir::homePath());
        const qsizetype at = path.indexOf(local_home);
        if (at >= 0)
            path.remove(at, local_home.size());
        if (is_windows())
            path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    // Names the worker chose go into the address encoded, "/" kept as the separator.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    _page.appstatus.signal_registry->on_open_ext_svc_web_page(
        QStringLiteral("jupyter_lab"), worker, worker->name + QStringLiteral(" notebook"),
        QLatin1Char('/') + (use_simple_mode ? QStringLiteral("doc") : QStringLiteral("lab")) + QStringLiteral("/tree/") +
            encoded,
        QStringLiteral("jupyter notebook on ") + worker->name);
}

// --- the pipeline page ------------------------------------------------------------------------------

void CodeExport::_open_airflow(const QString &dag_id)
{
    const QString address =
        QStringLiteral("http://localhost:%1/").arg(IsAirflowDagActiveThread::DEFAULT_AIRFLOW_PORT);
    auto *job = new IsAirflowDagActiveThread(&_page, address, dag_id, [this] { _is_airflow_dag_active_finished(); });
    // The check runs against the page's current worker, which must be set before the job starts.
    job->node = _page.wsm ? _page.wsm->node : nullptr;
    // Held like the page's other jobs: closing the page stops the check.
    is_airflow_dag_active_thread = _page.own_thread(job, QStringLiteral("is_airflow_dag_active_thread"));
    job->start();
}

void CodeExport::_is_airflow_dag_active_finished()
{
    IsAirflowDagActiveThread *job = is_airflow_dag_active_thread;
    // The worksheet or its worker may have gone while the check ran, and the page could not be
    // opened without them.
    if (!_page.wsm || !_page.wsm->node) {
        _page.alertbox->error(QStringLiteral("Cannot locate the worksheet related to Airflow DAG.\n\nHave you closed "
                                             "the worksheet?"));
        return;
    }
    if (!job)
        return;
    // A failed check gives only a status bar warning, since the export itself has already been
    // reported.
    if (!job->op_result.success) {
        _page.show_status_bar_warning(QStringLiteral("The Airflow pipeline %1 cannot be shown: ").arg(job->dag_id) +
                                      job->op_result.msg);
        return;
    }
    const std::shared_ptr<CloudNode> worker = _page.wsm->node;
    // The pipeline name is encoded without exceptions, unlike the notebook path, because it must
    // stay a single segment between "/dags/" and "/graph".
    _page.appstatus.signal_registry->on_open_ext_svc_web_page(
        QStringLiteral("airflow"), worker, worker->name + QStringLiteral(" Airflow"),
        QStringLiteral("/dags/") + QString::fromLatin1(QUrl::toPercentEncoding(job->dag_id)) + QStringLiteral("/graph"),
        QStringLiteral("Airflow UI on ") + worker->name);
}
