#pragma once

// Declared interface of the settings jobs (the service login job and the container checks); the
// jobs themselves come with their own change.

#include "common/commonwidgets_thread.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/container_helper.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Tests that need the real service login job skip while only this declaration is here.
#define ZLV_SETTINGS_JOBS_DECLARED_ONLY 1

class K8sLoginThread : public ZLVThread
{
    Q_OBJECT

public:
    static inline const QString LOGIN = QStringLiteral("LOGIN");
    static inline const QString CHANGE_PWD = QStringLiteral("CHANGE_PWD");
    static inline const QString RESET_PWD_SEND_CODE = QStringLiteral("RESET_PWD_SEND_CODE");
    static inline const QString RESET_PWD_CHANGE_WITH_CODE = QStringLiteral("RESET_PWD_CHANGE_WITH_CODE");

    K8sLoginThread(QObject *parent, QString task_, QString host_url_, QString email_,
                   std::optional<QString> password_ = std::nullopt, std::optional<QString> old_password_ = std::nullopt,
                   std::optional<QString> reset_code_ = std::nullopt, std::function<void()> on_finished = {},
                   QString success_msg = {}, QString error_msg = {})
        : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
          host_url(std::move(host_url_)), email(std::move(email_)), task(std::move(task_)),
          password(std::move(password_)), old_password(std::move(old_password_)), reset_code(std::move(reset_code_))
    {
    }

    QString host_url;
    QString email;
    QString task;
    std::optional<QString> password;
    std::optional<QString> old_password;
    std::optional<QString> reset_code;
    K8sConfigPtr k8s_config;
    bool password_changed = false;

protected:
    void _run() override { op_result = OPResult::fail(QStringLiteral("not available")); }
};

class CheckContainerStatusThread : public ZLVThread
{
    Q_OBJECT

public:
    explicit CheckContainerStatusThread(QObject *parent, std::function<void()> on_finished = {})
        : ZLVThread(parent, std::move(on_finished))
    {
    }
    bool container_is_running = false;

protected:
    void _run() override { container_is_running = true; }
};

class CheckZlvContainerImagesThread : public ZLVThread
{
    Q_OBJECT

public:
    explicit CheckZlvContainerImagesThread(QObject *parent, std::function<void()> on_finished = {})
        : ZLVThread(parent, std::move(on_finished))
    {
    }
    std::optional<QStringList> image_versions;

protected:
    void _run() override { image_versions = QStringList(); }
};
