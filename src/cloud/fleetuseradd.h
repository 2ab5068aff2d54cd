#pragma once

#include "common/commonwidgets_dialog.h"
#include "common/commonwidgets_thread.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace Ui {
class FormFleetuseradd;
}
class QLabel;

// Creates a new minimum-privileged AWS user with the given login, then an access key for it.
// The run only builds the configuration to keep (`cloud_conf`); the owner stores it on the GUI
// thread, so the stored configurations are never written from two threads.
class CreateUserThread : public ZLVThread
{
    Q_OBJECT

public:
    CreateUserThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth, QString username,
                     QString email, bool is_zlv_admin = false, std::function<void()> on_finished = {},
                     QString success_msg = {}, QString error_msg = {});

    CloudAuthPtr cloud_auth;
    CloudRegionPtr region;
    QString username;
    QString email;
    bool is_zlv_admin = false;
    // The new user with its own keys, after a successful run.
    std::optional<CloudConf> cloud_conf;

protected:
    void _run() override;
};

// Finds out which AWS user a login belongs to and builds the configuration that keeps it: the
// typed keys, or only the name of a local profile.
class SaveUserInfoThread : public ZLVThread
{
    Q_OBJECT

public:
    SaveUserInfoThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth,
                       std::optional<QString> mfa_device = std::nullopt, std::function<void()> on_finished = {},
                       QString success_msg = {}, QString error_msg = {});

    CloudAuthPtr cloud_auth;
    CloudRegionPtr region;
    std::optional<QString> mfa_device;
    std::optional<CloudConf> cloud_conf;

protected:
    void _run() override;
};

// Activates AWS credentials, from a local profile or typed keys, optionally through a new
// minimum-privileged user, and stores the outcome as the default cloud configuration.
class AddCloudUserDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // The setup guide page.
    static inline const QString CLOUD_ACTIVATION_URL = ZLVDocsPageUrl::DOCS + QStringLiteral("cloud/activation/");

    // Keys given here are shown, with `keys_source` naming where they came from, and used
    // only once the user presses OK.
    AddCloudUserDialog(QWidget *parent, CloudRegionPtr region = {}, const QString &access_key = {},
                       const QString &secret_key = {}, const QString &keys_source = {});
    ~AddCloudUserDialog() override;

    // The names of the local AWS credential profiles.
    static QStringList _get_aws_local_profiles();

    CloudRegionPtr region;
    std::unique_ptr<Ui::FormFleetuseradd> ui;
    QPointer<SaveUserInfoThread> save_user_info_thread;
    QPointer<CreateUserThread> create_user_thread;
    // Where pre-filled keys came from; hidden when none were given.
    QLabel *keys_source_label = nullptr;

    CloudRegionPtr _selected_cloud_region_def() const;
    CloudAuthPtr _get_selected_cloud_auth();
    bool _validate();

public slots:
    void _on_ok();
    void _on_cancel();
    void _on_no_cloud_account_button();

private:
    void _setup_ui();
    void _initialize_ui_visibility();
    void _load_regions();
    void _initialize_local_profile();
    void _set_aws_local_profile_combobox_items(const QStringList &profiles);
    void _create_event_handlers();
    void _change_visibility_access_key_controls(bool visible);
    void _change_visibility_create_new_user_controls(bool visible);
    void _change_enabled_state_local_profile(bool enabled);
    void _change_enabled_state_button_box(bool enabled);
    void _show_process_message(const QString &message);
    void _hide_process_message();
    void _disable_mfa();
    void _set_control_in_valid(QWidget *widget);
    bool _start_save_user_info_thread();
    bool _start_create_user_thread();
    void _create_new_user_checkbox_changed();
    void _i_will_enter_my_credentials_checkbox_changed();
    void _user_info_save_finished(SaveUserInfoThread *job);
    void _create_user_thread_finished(CreateUserThread *job);
    // Keeps the job's configuration as the default; false (and says why) when it cannot.
    bool _store_cloud_conf(const std::optional<CloudConf> &conf);
    void _open_guide_page();
    // A job still running when the dialog is cancelled or goes runs to its end on its own and
    // then goes; its outcome is dropped.
    void _let_go(ZLVThread *job);

    QList<CloudRegionPtr> _regions;
};
