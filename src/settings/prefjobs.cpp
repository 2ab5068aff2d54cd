#include "prefjobs.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/container_helper.h"


K8sLoginThread::K8sLoginThread(QObject *parent, const QString &task_, const QString &host_url_,
                               const QString &email_, std::optional<QString> password_,
                               std::optional<QString> old_password_, std::optional<QString> reset_code_,
                               std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      host_url(host_url_), email(email_)
{
    if (task_ != LOGIN && task_ != CHANGE_PWD && task_ != RESET_PWD_SEND_CODE && task_ != RESET_PWD_CHANGE_WITH_CODE)
        throw ZLVError(QStringLiteral("Unknown task"));
    task = task_;
    password = std::move(password_);
    old_password = std::move(old_password_);
    reset_code = std::move(reset_code_);
    host_url = k8s_service_address(host_url);
}

K8sLoginThread::~K8sLoginThread()
{
    stop_run();
}

void K8sLoginThread::_run()
{
    if (task == LOGIN)
        _login();
    else if (task == CHANGE_PWD)
        _change_password();
    else if (task == RESET_PWD_SEND_CODE || task == RESET_PWD_CHANGE_WITH_CODE)
        _reset_password();
}

void K8sLoginThread::_prepare_token_manager(const std::optional<QString> &password_)
{
    k8s_token_mgr = std::make_unique<K8sTokenManager>(host_url, email, password_.value_or(QString()));
}

// A failure whose details carry the exception being handled; msg stays the fixed text.
static OPResult failure(const QString &msg)
{
    return OPResult(OPResult::Args{.error = true, .msg = msg, .exc_info = true, .exc_msg_in_details_only = true});
}

// A failure the service did not answer is the task's own failure; one it answered is passed on.
static void throw_if_not_answered(const OPResult &result)
{
    if (!result.success && result.error_code == 0)
        throw ZLVError(result.msg);
}

static K8sConfigPtr new_config(const QString &host_url, const QString &email, const QString &refresh_token = {})
{
    auto config = std::make_shared<K8sConfig>();
    config->host_url = host_url;
    config->email = email;
    config->refresh_token = refresh_token;
    return config;
}

void K8sLoginThread::_login()
{
    try {
        _prepare_token_manager(password);
        const K8sAuthToken token = k8s_token_mgr->login_with_credentials();
        k8s_config = new_config(host_url, email, token.refresh_token);
        K8sConsoleClient client(std::make_shared<K8sRegion>(k8s_config));
        auto [definition, result] = client.get_cluster_definition();
        throw_if_not_answered(result);
        op_result = result;
        if (op_result.success && definition) {
            // The service hands out a new refresh token with every renewal: keep the last one.
            k8s_config->refresh_token = client.k8s_token_manager.refresh_token;
            k8s_config->cluster_name = definition->name;
            k8s_config->region_name = definition->region_name;
        }
    } catch (...) {
        op_result = failure(LOGIN_FAILED);
    }
}

void K8sLoginThread::_login_after_change()
{
    password_changed = true;
    _login();
    if (!op_result.success)
        op_result = OPResult::fail(PASSWORD_CHANGED_LOGIN_FAILED, op_result.details);
}

void K8sLoginThread::_change_password()
{
    try {
        _prepare_token_manager(old_password);
        const K8sAuthToken token = k8s_token_mgr->login_with_credentials();
        k8s_config = new_config(host_url, email, token.refresh_token);
        K8sConsoleClient client(std::make_shared<K8sRegion>(k8s_config));
        client.k8s_token_manager = *k8s_token_mgr;
        const OPResult result =
            client.change_password(email, old_password.value_or(QString()), password.value_or(QString()));
        throw_if_not_answered(result);
        op_result = result;
    } catch (...) {
        op_result = failure(CHANGE_FAILED);
        return;
    }
    if (op_result.success)
        _login_after_change();
}

void K8sLoginThread::_reset_password()
{
    try {
        k8s_config = new_config(host_url, email);
        K8sConsoleClient client(std::make_shared<K8sRegion>(k8s_config));
        const OPResult result = client.reset_password(email, reset_code, password);
        throw_if_not_answered(result);
        op_result = result;
    } catch (...) {
        op_result = failure(reset_code && !reset_code->isEmpty() ? RESET_FAILED : SEND_CODE_FAILED);
        return;
    }
    if (op_result.success && task == RESET_PWD_CHANGE_WITH_CODE)
        _login_after_change();
}

// ---- container jobs -----------------------------------------------------------------------------

void set_container_helper_factory(std::function<std::unique_ptr<ContainerHelper>()> made)
{
    ContainerHelper::set_factory(std::move(made));
}

static std::unique_ptr<ContainerHelper> make_container_helper()
{
    return ContainerHelper::create();
}

CheckContainerStatusThread::CheckContainerStatusThread(QObject *parent, std::function<void()> on_finished,
                                                       QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      container_helper(make_container_helper())
{
}

// A run still in progress uses the helper: it must end before the helper goes.
CheckContainerStatusThread::~CheckContainerStatusThread()
{
    stop_run();
}

void CheckContainerStatusThread::_run()
{
    container_status = container_helper->engine_status();
    container_is_running = container_status.running();
}

CheckZlvContainerImagesThread::CheckZlvContainerImagesThread(QObject *parent, std::function<void()> on_finished,
                                                             QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      container_helper(make_container_helper())
{
}

CheckZlvContainerImagesThread::~CheckZlvContainerImagesThread()
{
    stop_run();
}

void CheckZlvContainerImagesThread::_run()
{
    image_versions = container_helper->list_zlv_container_image_versions();
}
