#include "fleetuseradd.h"

#include "foundation/modalseam.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/user_manager.h"

#include "cloud/fleetforms.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

// ---- Jobs ----------------------------------------------------------------------------------

static const AWSCloudAuth &require_aws_auth(const CloudAuthPtr &auth)
{
    const auto *aws = dynamic_cast<const AWSCloudAuth *>(auth.get());
    if (!aws)
        throw ZLVError(QStringLiteral("AWS credentials are needed for an AWS user"));
    return *aws;
}

// A new account configuration for the login of `username`, named after it.
static CloudConf user_conf(const QString &username, const CloudRegionPtr &region, CloudAuthPtr auth,
                           const QString &instance_profile)
{
    CloudConf conf;
    conf.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    conf.name = username;
    conf.cloud_region = region;
    conf.cloud_auth = std::move(auth);
    conf.user_name = username;
    conf.instance_profile_name = instance_profile;
    return conf;
}

CreateUserThread::CreateUserThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                                   QString username_, QString email_, bool is_zlv_admin_,
                                   std::function<void()> on_finished_, QString success_msg_,
                                   QString error_msg_)
    : ZLVThread(parent, std::move(on_finished_), std::move(success_msg_), std::move(error_msg_)),
      cloud_auth(std::move(cloud_auth_)), region(std::move(region_)), username(std::move(username_)),
      email(std::move(email_)), is_zlv_admin(is_zlv_admin_)
{
}

void CreateUserThread::_run()
{
    logger.debug(QStringLiteral("Running CreateUserThread"));
    UserManager user_manager;
    auto [user, created] = user_manager.create_zlv_user(region, cloud_auth, username, email, is_zlv_admin);
    op_result = created;
    if (!op_result.success)
        return;
    auto [created_cloud_auth, key_result] = user_manager.create_user_auth(region, cloud_auth, username);
    op_result = key_result;
    if (!op_result.success)
        return;
    logger.debug(QStringLiteral("User Created- ") + user.to_string());
    const QString instance_profile = user_manager.get_my_instance_profile(region, cloud_auth);
    const AWSCloudAuth &new_keys = require_aws_auth(created_cloud_auth);

    auto auth = std::make_shared<AWSCloudAuth>();
    auth->access_key = new_keys.access_key;
    auth->secret_key = new_keys.secret_key;
    cloud_conf = user_conf(user.username, region, auth, instance_profile);
}

SaveUserInfoThread::SaveUserInfoThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                                       std::optional<QString> mfa_device_, std::function<void()> on_finished_,
                                       QString success_msg_, QString error_msg_)
    : ZLVThread(parent, std::move(on_finished_), std::move(success_msg_), std::move(error_msg_)),
      cloud_auth(std::move(cloud_auth_)), region(std::move(region_)), mfa_device(std::move(mfa_device_))
{
}

void SaveUserInfoThread::_run()
{
    logger.debug(QStringLiteral("Starting to set user info to config "));
    UserManager user_manager;
    auto [user, answer] = user_manager.who_am_i(region, cloud_auth);
    op_result = answer;
    if (!op_result.success)
        return;
    const QString instance_profile = user_manager.get_my_instance_profile(region, cloud_auth);
    const AWSCloudAuth &given = require_aws_auth(cloud_auth);

    // A local profile is kept by its name alone; its keys stay in the profile's own file.
    auto auth = std::make_shared<AWSCloudAuth>();
    if (given.profile_name.isEmpty()) {
        auth->access_key = given.access_key;
        auth->secret_key = given.secret_key;
    } else {
        auth->profile_name = given.profile_name;
    }
    cloud_conf = user_conf(user.username, region, auth, instance_profile);
}

// ---- Dialog --------------------------------------------------------------------------------

AddCloudUserDialog::AddCloudUserDialog(QWidget *parent, CloudRegionPtr region_, const QString &access_key,
                                       const QString &secret_key, const QString &keys_source)
    : ZLVDialog(parent), region(std::move(region_)), ui(std::make_unique<Ui::FormFleetuseradd>())
{
    ui->setupUi(this);
    setWindowIcon(icons.cloud_icon);
    keys_source_label = new QLabel(this);
    keys_source_label->setObjectName(QStringLiteral("keys_source_label"));
    keys_source_label->setWordWrap(true);
    keys_source_label->hide();
    if (auto *box = qobject_cast<QBoxLayout *>(layout()))
        box->insertWidget(1, keys_source_label);
    _setup_ui();
    _create_event_handlers();
    if (!access_key.isEmpty())
        ui->aws_access_key_edit->setText(access_key);
    if (!secret_key.isEmpty())
        ui->aws_secret_key_edit->setText(secret_key);
    // Keys that arrive from elsewhere are shown, with their origin, before they can be used.
    if (!access_key.isEmpty() || !secret_key.isEmpty()) {
        const QString source = keys_source.isEmpty() ? QStringLiteral("another program") : keys_source;
        keys_source_label->setText(QStringLiteral("The access keys below were filled in from %1. "
                                                  "Check that they are yours before pressing OK.")
                                       .arg(source));
        keys_source_label->show();
        if (ui->aws_local_profile_combobox->count() > 0)
            ui->i_will_enter_my_credentials_checkbox->setChecked(true);
    }
}

AddCloudUserDialog::~AddCloudUserDialog()
{
    _let_go(save_user_info_thread);
    _let_go(create_user_thread);
}

void AddCloudUserDialog::_setup_ui()
{
    _initialize_ui_visibility();
    _load_regions();
    _initialize_local_profile();
    adjustSize();
}

void AddCloudUserDialog::_initialize_ui_visibility()
{
    _change_visibility_access_key_controls(false);
    _change_visibility_create_new_user_controls(false);
    _disable_mfa();
    _hide_process_message();
}

void AddCloudUserDialog::_load_regions()
{
    ui->cloud_region_combo->clear();
    ui->cloud_region_combo->addItem(QStringLiteral("Please select"));
    _regions.clear();
    for (const auto &[name, long_name] : AWSRegion::all()) {
        auto aws_region = std::make_shared<AWSRegion>(name, long_name);
        _regions << aws_region;
        ui->cloud_region_combo->addItem(aws_region->long_name + QStringLiteral("  [") + aws_region->name
                                            + QStringLiteral("] "),
                                        aws_region->hash_key());
    }
    if (region) {
        const int index = ui->cloud_region_combo->findData(region->hash_key());
        if (index != -1)
            ui->cloud_region_combo->setCurrentIndex(index);
    }
}

QStringList AddCloudUserDialog::_get_aws_local_profiles()
{
    return CloudConfManager().list_profiles();
}

void AddCloudUserDialog::_initialize_local_profile()
{
    const QStringList profiles = _get_aws_local_profiles();
    if (!profiles.isEmpty()) {
        _set_aws_local_profile_combobox_items(profiles);
        return;
    }
    ui->aws_local_profile_label->hide();
    ui->aws_local_profile_combobox->hide();
    ui->i_will_enter_my_credentials_checkbox->hide();
    _change_visibility_access_key_controls(true);
}

void AddCloudUserDialog::_set_aws_local_profile_combobox_items(const QStringList &profiles)
{
    ui->aws_local_profile_combobox->clear();
    for (const QString &name : profiles)
        ui->aws_local_profile_combobox->addItem(name, name);
}

void AddCloudUserDialog::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->button_box, &QDialogButtonBox::rejected, this, [this] { _on_cancel(); });
    connect(ui->create_new_user_checkbox, &QCheckBox::stateChanged, this,
            [this] { _create_new_user_checkbox_changed(); });
    connect(ui->i_will_enter_my_credentials_checkbox, &QCheckBox::stateChanged, this,
            [this] { _i_will_enter_my_credentials_checkbox_changed(); });
    connect(ui->no_cloud_account_button, &QPushButton::clicked, this, [this] { _on_no_cloud_account_button(); });
}

void AddCloudUserDialog::_change_visibility_access_key_controls(bool visible)
{
    for (QWidget *w : {static_cast<QWidget *>(ui->aws_access_key_edit), static_cast<QWidget *>(ui->aws_access_key_label),
                       static_cast<QWidget *>(ui->aws_secret_key_edit), static_cast<QWidget *>(ui->aws_secret_key_label)})
        w->setVisible(visible);
}

void AddCloudUserDialog::_change_visibility_create_new_user_controls(bool visible)
{
    for (QWidget *w : {static_cast<QWidget *>(ui->username_edit), static_cast<QWidget *>(ui->username_label),
                       static_cast<QWidget *>(ui->email_edit), static_cast<QWidget *>(ui->email_label),
                       static_cast<QWidget *>(ui->is_zlv_admin_check)})
        w->setVisible(visible);
}

void AddCloudUserDialog::_change_enabled_state_local_profile(bool enabled)
{
    ui->aws_local_profile_combobox->setEnabled(enabled);
    ui->aws_local_profile_label->setEnabled(enabled);
}

void AddCloudUserDialog::_change_enabled_state_button_box(bool enabled)
{
    if (auto *ok = ui->button_box->button(QDialogButtonBox::Ok))
        ok->setEnabled(enabled);
}

void AddCloudUserDialog::_show_process_message(const QString &message)
{
    ui->process_status_label->setText(message);
    ui->process_status_label->show();
}

void AddCloudUserDialog::_hide_process_message()
{
    ui->process_status_label->hide();
}

void AddCloudUserDialog::_disable_mfa()
{
    ui->enable_mfa_check->hide();
    ui->mfa_label->hide();
    ui->mfe_edit->hide();
    ui->mfe_edit->clear();
}

void AddCloudUserDialog::_create_new_user_checkbox_changed()
{
    _change_visibility_create_new_user_controls(ui->create_new_user_checkbox->isChecked());
}

void AddCloudUserDialog::_i_will_enter_my_credentials_checkbox_changed()
{
    const bool manual = ui->i_will_enter_my_credentials_checkbox->isChecked();
    _change_visibility_access_key_controls(manual);
    _change_enabled_state_local_profile(!manual);
}

CloudRegionPtr AddCloudUserDialog::_selected_cloud_region_def() const
{
    const QString key = ui->cloud_region_combo->currentData().toString();
    if (key.isEmpty())
        return nullptr;
    for (const auto &r : _regions)
        if (r->hash_key() == key)
            return r;
    return nullptr;
}

CloudAuthPtr AddCloudUserDialog::_get_selected_cloud_auth()
{
    if (ui->aws_local_profile_combobox->count() > 0 && !ui->i_will_enter_my_credentials_checkbox->isChecked()) {
        const QString profile = ui->aws_local_profile_combobox->currentText();
        CloudConfPtr conf;
        try {
            conf = CloudConfManager().from_profile(profile);
        } catch (const ZLVError &e) {
            logger.warning(QStringLiteral("Could not read the AWS profile %1: %2").arg(profile, e.message()));
            return nullptr;
        }
        if (!conf || !conf->cloud_auth)
            return nullptr;
        return conf->cloud_auth;
    }
    auto auth = std::make_shared<AWSCloudAuth>();
    auth->access_key = ui->aws_access_key_edit->text();
    auth->secret_key = ui->aws_secret_key_edit->text();
    return auth;
}

void AddCloudUserDialog::_set_control_in_valid(QWidget *widget)
{
    widget_animator.set_animation_to_widget(widget, QStringLiteral("border: 1px solid red"));
}

bool AddCloudUserDialog::_validate()
{
    bool valid = true;
    auto require = [&](QLineEdit *edit) {
        if (edit->text().isEmpty()) {
            _set_control_in_valid(edit);
            valid = false;
        }
    };
    if (ui->aws_local_profile_combobox->count() == 0 || ui->i_will_enter_my_credentials_checkbox->isChecked()) {
        require(ui->aws_access_key_edit);
        require(ui->aws_secret_key_edit);
    }
    if (ui->create_new_user_checkbox->isChecked()) {
        require(ui->username_edit);
        require(ui->email_edit);
    }
    if (!_selected_cloud_region_def()) {
        _set_control_in_valid(ui->cloud_region_combo);
        valid = false;
    }
    return valid;
}

void AddCloudUserDialog::_on_ok()
{
    if (!_validate())
        return;
    if (ui->create_new_user_checkbox->isChecked()) {
        if (_start_create_user_thread()) {
            _show_process_message(QStringLiteral("Creating new user and saving your settings.."));
            _change_enabled_state_button_box(false);
        }
    } else if (_start_save_user_info_thread()) {
        _show_process_message(QStringLiteral("Saving your settings.."));
        _change_enabled_state_button_box(false);
    }
}

bool AddCloudUserDialog::_start_create_user_thread()
{
    // Reported like the save path: a failure while preparing never escapes the slot.
    try {
        const CloudAuthPtr auth = _get_selected_cloud_auth();
        if (!auth) {
            alertbox.error(QStringLiteral("Could not read cloud auth info"));
            return false;
        }
        auto *job = new CreateUserThread(this, _selected_cloud_region_def(), auth, ui->username_edit->text(),
                                         ui->email_edit->text(), ui->is_zlv_admin_check->isChecked());
        job->on_finished = [this, job = QPointer<CreateUserThread>(job)] { _create_user_thread_finished(job); };
        create_user_thread = job;
        job->start();
        return true;
    } catch (...) {
        logger.error(QStringLiteral("Could not create AWS user"), true);
        alertbox.error(QStringLiteral("Could not create AWS user"), {.exc_info = true});
        return false;
    }
}

bool AddCloudUserDialog::_start_save_user_info_thread()
{
    try {
        const CloudAuthPtr auth = _get_selected_cloud_auth();
        if (auth && !save_user_info_thread) {
            auto *job = new SaveUserInfoThread(this, _selected_cloud_region_def(), auth, std::nullopt);
            job->on_finished = [this, job = QPointer<SaveUserInfoThread>(job)] { _user_info_save_finished(job); };
            save_user_info_thread = job;
            job->start();
            return true;
        }
        alertbox.error(QStringLiteral("Could not read cloud auth info"));
        return false;
    } catch (...) {
        logger.error(QStringLiteral("Could not save AWS user info"), true);
        alertbox.error(QStringLiteral("Could not save AWS user info"), {.exc_info = true});
        return false;
    }
}

bool AddCloudUserDialog::_store_cloud_conf(const std::optional<CloudConf> &conf)
{
    if (!conf) {
        alertbox.error(QStringLiteral("The new cloud user could not be read back."));
        return false;
    }
    const OPResult saved = CloudConfManager().save_cloud_config(*conf, true);
    if (!saved.success) {
        alertbox.error(QStringLiteral("Your cloud settings could not be saved."), {.details = saved.msg});
        return false;
    }
    logger.debug(QStringLiteral("User saved to config : ") + conf->user_name);
    return true;
}

void AddCloudUserDialog::_user_info_save_finished(SaveUserInfoThread *job)
{
    // A job let go by a cancel is no longer the dialog's: its outcome is dropped.
    if (!job || job != save_user_info_thread)
        return;
    // The job is cleared once this handler has ended, whatever happens in it.
    auto clear = qScopeGuard([this, job] {
        save_user_info_thread = nullptr;
        job->deleteLater();
    });
    logger.debug(QStringLiteral("User info thread finished."));
    const OPResult result = job->op_result;
    _hide_process_message();
    _change_enabled_state_button_box(true);
    if (result.success) {
        if (!_store_cloud_conf(job->cloud_conf))
            return;
        logger.debug(QStringLiteral("User info saved successfully."));
        accept();
        close();
        return;
    }
    MsgBox::Opts opts{.details = result.msg, .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes};
    std::optional<QMessageBox::StandardButton> answer;
    if (result.error_code == CloudUserErrorCode::ACCESS_DENIED) {
        opts.title = QStringLiteral("AWS Unauthorised Operation");
        answer = alertbox.question(
            QStringLiteral("Your AWS user does not have permission to access IAM user information. \nPlease click "
                           "details for more information\n\nWould you like to open a browser tab to view our "
                           "setup guide page?"),
            opts);
    } else {
        opts.title = QStringLiteral("AWS Error");
        answer = alertbox.question(QStringLiteral("AWS user info could not be saved.\nPlease click details for more "
                                                  "information.\n\nWould you like to open a browser tab to view "
                                                  "our setup guide page?"),
                                   opts);
    }
    if (answer == MsgBox::Yes)
        _open_guide_page();
}

void AddCloudUserDialog::_create_user_thread_finished(CreateUserThread *job)
{
    if (!job || job != create_user_thread)
        return;
    logger.debug(QStringLiteral("User create finished"));
    _change_enabled_state_button_box(true);
    _hide_process_message();
    const OPResult result = job->op_result;
    if (result.success) {
        if (!_store_cloud_conf(job->cloud_conf))
            return;
        accept();
        close();
        return;
    }
    alertbox.error(QStringLiteral("We couldn't create a user for you. \n Please check details"),
                   {.details = result.msgs.isEmpty() ? result.msg : result.msgs.join(QLatin1Char('\n'))});
}

void AddCloudUserDialog::_on_no_cloud_account_button()
{
    const auto answer = alertbox.question(
        QStringLiteral("If you do not have an Amazon Web Services (AWS) account you can create one for "
                       "free.\n\nWould you like to view the setup guide?"),
        {.title = QStringLiteral("Cloud account needed"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    if (answer == MsgBox::Yes)
        _open_guide_page();
}

void AddCloudUserDialog::_open_guide_page()
{
    QDesktopServices::openUrl(QUrl(CLOUD_ACTIVATION_URL));
}

void AddCloudUserDialog::_on_cancel()
{
    // Whatever a running job brings back is dropped: nothing is stored after a cancel.
    _let_go(save_user_info_thread);
    save_user_info_thread = nullptr;
    _let_go(create_user_thread);
    create_user_thread = nullptr;
    _hide_process_message();
    _change_enabled_state_button_box(true);
    reject();
}

void AddCloudUserDialog::_let_go(ZLVThread *job)
{
    if (!job || !job->isRunning())
        return;
    job->setParent(nullptr);
    connect(job, &QThread::finished, job, &QObject::deleteLater);
    // The finished signal may already be on its way; a check on a timer backs it up.
    auto *check = new QTimer(job);
    check->setInterval(200);
    connect(check, &QTimer::timeout, job, [job] {
        if (job->isFinished())
            job->deleteLater();
    });
    check->start();
}
