#pragma once

#include "common/commonwidgets_thread.h"

#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/container_helper.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// One task against the Kubernetes-based service, on its own thread: a login, a password change,
// a reset code sent by e-mail, or a new password set with that code. It shows and logs nothing;
// the finish callback reads op_result and, after a login, k8s_config. Passwords go only to the
// service.
class K8sLoginThread : public ZLVThread
{
    Q_OBJECT

public:
    static inline const QString LOGIN = QStringLiteral("LOGIN");
    static inline const QString CHANGE_PWD = QStringLiteral("CHANGE_PWD");
    static inline const QString RESET_PWD_SEND_CODE = QStringLiteral("RESET_PWD_SEND_CODE");
    static inline const QString RESET_PWD_CHANGE_WITH_CODE = QStringLiteral("RESET_PWD_CHANGE_WITH_CODE");

    static inline const QString LOGIN_FAILED =
        QStringLiteral("Login was not successful. Please check your information and try again.");
    static inline const QString CHANGE_FAILED =
        QStringLiteral("Changing password was not successful. Please check your information and try again.");
    static inline const QString SEND_CODE_FAILED = QStringLiteral("Password reset code was not sent successfully");
    static inline const QString RESET_FAILED = QStringLiteral("Password reset was not successful");
    static inline const QString PASSWORD_CHANGED_LOGIN_FAILED =
        QStringLiteral("Your password was changed. Please log in with the new password.");

    // Throws ZLVError("Unknown task") for a task that is none of the four. Does no network work.
    K8sLoginThread(QObject *parent, const QString &task, const QString &host_url, const QString &email,
                   std::optional<QString> password = std::nullopt,
                   std::optional<QString> old_password = std::nullopt,
                   std::optional<QString> reset_code = std::nullopt, std::function<void()> on_finished = {},
                   QString success_msg = {}, QString error_msg = {});
    // Stops a run still in progress (_run writes the members below), without waiting for the
    // request's time-out.
    ~K8sLoginThread() override;

    // The address with the scheme of k8s_service_address.
    QString host_url;
    QString email;
    QString task;
    // LOGIN: the password; CHANGE_PWD and RESET_PWD_CHANGE_WITH_CODE: the new password.
    std::optional<QString> password;
    std::optional<QString> old_password;
    std::optional<QString> reset_code;
    std::unique_ptr<K8sTokenManager> k8s_token_mgr;
    K8sConfigPtr k8s_config;
    // The service accepted a new password (the change or reset stands even when the fresh login
    // after it failed; op_result then says PASSWORD_CHANGED_LOGIN_FAILED).
    bool password_changed = false;

protected:
    void _run() override;

private:
    void _prepare_token_manager(const std::optional<QString> &password);
    void _login();
    void _change_password();
    void _reset_password();
    // After an accepted change or reset: a login with the new password.
    void _login_after_change();
};

// Whether the local container engine is installed and running.
class CheckContainerStatusThread : public ZLVThread
{
    Q_OBJECT

public:
    explicit CheckContainerStatusThread(QObject *parent, std::function<void()> on_finished = {},
                                        QString success_msg = {}, QString error_msg = {});
    ~CheckContainerStatusThread() override;

    bool container_is_running = false;
    // The engine's whole answer: not installed, not answering (and why), or running.
    ContainerEngineStatus container_status;
    std::unique_ptr<ContainerHelper> container_helper;

protected:
    void _run() override;
};

// The worker image versions the local container engine holds.
class CheckZlvContainerImagesThread : public ZLVThread
{
    Q_OBJECT

public:
    explicit CheckZlvContainerImagesThread(QObject *parent, std::function<void()> on_finished = {},
                                           QString success_msg = {}, QString error_msg = {});
    ~CheckZlvContainerImagesThread() override;

    std::unique_ptr<ContainerHelper> container_helper;
    // None until a run succeeded; then the versions, empty when there is none.
    std::optional<QStringList> image_versions;

protected:
    void _run() override;
};

// Makes the container helper of each new container job; tests install a scripted one. An empty
// function restores the real helper.
void set_container_helper_factory(std::function<std::unique_ptr<ContainerHelper>()> factory);
