#include "browserconnbase.h"

#include "browserconnwidget.h"

#include "foundation/alertbox.h"
#include "foundation/jobcontrol.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/api_def_explorer.h"
#include "zelvorantcore/protocol/api_manager.h"

void Exp2ConnMgrEvents::on_connection_ok_connect(QObject *receiver, std::function<void(Exp2ConnMgr *)> handler)
{
    connect(this, &Exp2ConnMgrEvents::_on_connection_ok, receiver, std::move(handler));
}

void Exp2ConnMgrEvents::on_connection_ok(Exp2ConnMgr *conn_mgr)
{
    emit _on_connection_ok(conn_mgr);
}

void Exp2ConnMgrEvents::on_connection_cancel_connect(QObject *receiver, std::function<void(Exp2ConnMgr *)> handler)
{
    connect(this, &Exp2ConnMgrEvents::_on_connection_cancel, receiver, std::move(handler));
}

void Exp2ConnMgrEvents::on_connection_cancel(Exp2ConnMgr *conn_mgr)
{
    emit _on_connection_cancel(conn_mgr);
}

RunScriptThread::RunScriptThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr,
                                 const QString &script_path, bool run_as_sudo, std::function<void()> on_finished,
                                 QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()),
      webs_client_mgr(std::move(webs_client_mgr)),
      script_path(script_path),
      run_as_sudo(run_as_sudo)
{
}

void RunScriptThread::_run()
{
    logger.debug(QStringLiteral("Started running script"));
    if (!webs_client_mgr)
        throw ZLVError(QStringLiteral("The connection has no Cloud Worker."));
    const auto [webs_client, client_result] = webs_client_mgr->get_webs_client();
    op_result = client_result;
    if (!op_result.success)
        return;
    const auto end_worker = [&, client = webs_client] {
        api_manager.kill_worker(client->node, client->worker_id, QString());
    };
    try {
        std::shared_ptr<RunScriptResponse> response;
        if (driver_kind) {
            InstallDriverRequest request;
            request.kind = *driver_kind;
            response = api_manager.get_response(request, webs_client);
        } else {
            RunScriptRequest request;
            request.script_path = script_path;
            request.run_as_sudo = run_as_sudo;
            request.wait_for_end = true;
            response = api_manager.get_response(request, webs_client);
        }
        op_result = response->op_result;
        op_result.msg = op_result.success ? success_msg : error_msg;
        script_std_out = response->std_out;
        script_std_err = response->std_err;
        // Scripts may print credentials: the log gets them masked.
        logger.debug(QStringLiteral("Run Script Response : ") +
                     mask_credentials(op_result.full_text() + QStringLiteral("\nstd out: ") +
                                      script_std_out.value_or(QStringLiteral("None")) + QStringLiteral("\nstd err: ") +
                                      script_std_err.value_or(QStringLiteral("None"))));
    } catch (...) {
        end_worker();
        throw;
    }
    end_worker();
}

Exp2ConnMgr::Exp2ConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                         std::shared_ptr<CloudNode> node)
    : logger(log_manager_glbl().get_logger()),
      conn(std::move(conn)),
      uuid(this->conn->uuid),
      conn_conf(this->conn->conn_conf),
      region(this->conn->region),
      api_manager(api_manager_glbl()),
      notifier(notifier_glbl()),
      thread_manager(thread_manager_glbl()),
      conn_holder_widget(conn_holder_widget),
      alertbox(std::make_unique<MsgBox>(conn_holder_widget)),
      explore2_task(std::move(explore2_task)),
      node(std::move(node))
{
    if (this->node)
        webs_client_mgr = std::make_shared<WebsClientManager>(this->node);
}

Exp2ConnMgr::~Exp2ConnMgr() = default;

void Exp2ConnMgr::_build()
{
    create_widgets();
    events = std::make_unique<Exp2ConnMgrEvents>();
    _on_built();
}

void Exp2ConnMgr::create_widgets()
{
    create_conn_widget();
    if (conn_widget)
        conn_widget->setVisible(false);
}

void Exp2ConnMgr::display()
{
    if (conn_widget)
        conn_widget->setVisible(true);
    _on_display();
}

void Exp2ConnMgr::hide()
{
    if (conn_widget)
        conn_widget->setVisible(false);
}

void Exp2ConnMgr::prepare_delete()
{
    if (_unregistered)
        return;
    logger.debug(QStringLiteral("Deleting conn mgr uuid: ") + uuid);
    _un_register_events();
    _unregistered = true;
    logger.debug(QStringLiteral("Unregistered from events. conn mgr uuid: ") + uuid);
}

void Exp2ConnMgr::release_client()
{
    if (webs_client_mgr)
        webs_client_mgr->delete_();
}

void Exp2ConnMgr::delete_()
{
    prepare_delete();
    release_client();
}

void Exp2ConnMgr::delete_async()
{
    prepare_delete();
    if (webs_client_mgr)
        webs_client_mgr->delete_async();
}

bool Exp2ConnMgr::is_editable() const
{
    return conn->editable;
}

void Exp2ConnMgr::_start_run_script_thread(const QString &file_path, bool run_as_sudo,
                                           std::optional<ZLVConn> driver_kind)
{
    logger.debug(QStringLiteral("Will run : ") + (file_path.isNull() ? QStringLiteral("None") : file_path));
    QObject *owner = conn_widget ? static_cast<QObject *>(conn_widget.data()) : conn_holder_widget.data();
    auto *job = new RunScriptThread(owner, webs_client_mgr, file_path, run_as_sudo, {},
                                    QStringLiteral("Run script finished"),
                                    QStringLiteral("Error occurred while running script"));
    job->driver_kind = driver_kind;
    thread_manager.start_dynamic_thread(
        job, [this](JobThread *finished) { _run_script_finished(static_cast<RunScriptThread *>(finished)); },
        events.get());
    alertbox->information(QStringLiteral("Starting running script"));
}

void Exp2ConnMgr::_run_script_finished(RunScriptThread *run_script_thread)
{
    const QString details = QStringLiteral("std err: ") + run_script_thread->script_std_err.value_or(QStringLiteral("None")) +
                            QStringLiteral("\n\nstd out: ") +
                            run_script_thread->script_std_out.value_or(QStringLiteral("None"));
    const bool clean = run_script_thread->op_result.success &&
                       run_script_thread->script_std_err.value_or(QString()).isEmpty();
    if (clean)
        alertbox->information(QStringLiteral("Your script completed running successfully"),
                              {.details = details, .title = QStringLiteral("Script completed")});
    else
        alertbox->warning(QStringLiteral("Your script completed running with some potential errors or warnings.\n\n"
                                         "Please check details for more information."),
                          {.details = details, .title = QStringLiteral("Script completed with errors")});
}
