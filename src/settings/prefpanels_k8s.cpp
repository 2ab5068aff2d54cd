/*
 * Two parts work together here: a modal dialog that logs in to a cloud service, changes a password
 * or resets a forgotten one, and a settings panel that lists the logins and opens that dialog. The
 * dialog's flags change_password and password_reset_code_sent decide which fields show and what OK
 * does; the request runs in a K8sLoginThread whose answer comes back through on_finished. A
 * successful login leaves its result in k8s_config before the dialog closes. The panel edits its
 * own list of copies, rebuilds the list widget after a change, and passes the list on in save.
 */
#include "prefpanels.h"

#include "prefjobs.h"
#include "forms/ui_form_pref_k8s.h"
#include "forms/ui_form_pref_k8slogin.h"

#include "cloud/workerfleet.h"
#include "common/commonwidgets_animator.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/base/core_conf.h"

#include <QPixmap>
#include <QPushButton>

// ---------------------------------------------------------------------------------------------
// SettingsK8sLoginDialog


SettingsK8sLoginDialog::SettingsK8sLoginDialog(QWidget *parent, K8sConfigPtr initial_k8s_config_,
                                               const QString &default_host_url_, bool change_password_,
                                               bool is_saas_)
    : ZLVDialog(parent),
      ui(std::make_unique<Ui::FormPrefK8slogin>()),
      initial_k8s_config(std::move(initial_k8s_config_)),
      default_host_url(default_host_url_),
      is_saas(is_saas_),
      change_password(change_password_)
{
    ui->setupUi(this);
    // Wide enough for a service address and the placeholder texts when it fits its contents.
    setMinimumWidth(440);
    // What login mode shows, for a dialog that returns to it after a password change.
    _login_window_title = windowTitle();
    // These reads must come before _set_visibility_and_labels, which may replace the icon, title
    // and placeholder; read later, they would hold the texts of the password change.
    _login_header_pixmap = ui->header_icon_label->pixmap();
    _login_password_placeholder = ui->password_line_edit->placeholderText();
    _initialize();
    _create_event_handlers();
    // Runs after _initialize, so a default address wins over the address of the initial login.
    // With the address given, typing starts at the email.
    if (!default_host_url.isEmpty()) {
        ui->host_url_line_edit->setText(default_host_url);
        ui->email_line_edit->setFocus();
    } else {
        ui->header_label->setText(QStringLiteral("Login to Enterprise Cloud Service"));
    }
    // Read only here, because the branch above may have just replaced the form's header text.
    _login_header_text = ui->header_label->text();
    if (change_password)
        ui->password_current_line_edit->setFocus();
    _set_visibility_and_labels();
}

SettingsK8sLoginDialog::~SettingsK8sLoginDialog() = default;

void SettingsK8sLoginDialog::_initialize()
{
    if (initial_k8s_config) {
        ui->host_url_line_edit->setText(initial_k8s_config->host_url);
        ui->email_line_edit->setText(initial_k8s_config->email);
    }
}

void SettingsK8sLoginDialog::_create_event_handlers()
{
    // The box only reports the buttons; whether the dialog closes is decided here.
    disconnect(ui->button_box, &QDialogButtonBox::accepted, nullptr, nullptr);
    // Disconnecting with a null receiver and slot drops every connection of the signal, including
    // any made by setupUi, so it has to come before the connects below or it would remove them as
    // well.
    disconnect(ui->button_box, &QDialogButtonBox::rejected, nullptr, nullptr);
    connect(ui->button_box, &QDialogButtonBox::accepted, this, [this] { run_guarded("login dialog OK", [this] { _on_ok(); }); });
    connect(ui->button_box, &QDialogButtonBox::rejected, this, [this] { _on_cancel(); });
    connect(ui->forgot_password_button, &QAbstractButton::clicked, this,
            [this] { run_guarded("login dialog reset", [this] { _on_forgot_password(); }); });
}

QString SettingsK8sLoginDialog::_get_icon_url(const QString &task)
{
    if (task == K8sLoginThread::CHANGE_PWD)
        return QStringLiteral(":/rc/img/other/change_password.png");
    if (task == K8sLoginThread::RESET_PWD_SEND_CODE || task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE)
        return QStringLiteral(":/rc/img/other/forgot_password.png");
    return QStringLiteral(":/rc/img/other/login.png");
}

std::optional<QString> SettingsK8sLoginDialog::_get_email()
{
    const QString email = ui->email_line_edit->text();
    if (email.size() >= 5 && email.contains(QLatin1Char('@')) && email.contains(QLatin1Char('.')))
        return email;
    alertbox.error(QStringLiteral("Please enter a valid email address"),
                   {.user_error = true, .custom_pixmap_resource = _get_icon_url(K8sLoginThread::LOGIN)});
    return std::nullopt;
}

// Returns the first rule the password breaks, as text for the user, and nullopt when it keeps them
// all, so a value here means failure. "abcdefg1" has eight characters but yields the uppercase
// message; "Abcdefg1" yields nullopt.
std::optional<QString> SettingsK8sLoginDialog::_complex_password(const QString &password)
{
    constexpr int min_length = 8;
    if (password.size() < min_length)
        return QStringLiteral("Password must be at least %1 characters long").arg(min_length);
    // Compares code units with plain ASCII ranges, so an accented letter such as é counts neither
    // as lowercase nor as uppercase.
    auto has = [&password](char from, char to) {
        for (QChar c : password)
            if (c.unicode() >= uchar(from) && c.unicode() <= uchar(to))
                return true;
        return false;
    };
    if (!has('a', 'z'))
        return QStringLiteral("Password must have at least one lowercase character");
    if (!has('A', 'Z'))
        return QStringLiteral("Password must have at least one uppercase character");
    if (!has('0', '9'))
        return QStringLiteral("Password must have at least one number character");
    return std::nullopt;
}

// Strength is tested before equality, so two equal but weak entries get the message about the
// broken rule. The message box is shown here; callers only need to stop on false.
bool SettingsK8sLoginDialog::_validate_new_password(const QString &task)
{
    const QString password = ui->password_line_edit->text();
    const QString again = ui->password_again_line_edit->text();
    const MsgBox::Opts opts{.title = QStringLiteral("Password Error"), .user_error = true,
                            .custom_pixmap_resource = _get_icon_url(task)};
    if (const auto problem = _complex_password(password)) {
        alertbox.error(*problem, opts);
        return false;
    }
    if (password != again) {
        alertbox.error(QStringLiteral("Your new passwords are not the same"), opts);
        return false;
    }
    return true;
}

void SettingsK8sLoginDialog::_on_ok()
{
    if (change_password)
        _change_or_reset_password(K8sLoginThread::CHANGE_PWD);
    else if (password_reset_code_sent)
        _change_or_reset_password(K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE);
    else
        _login();
}

// Dropping the pointer deletes nothing: the job frees itself in its on_finished, and
// _k8s_login_finished returns early when the pointer is null.
void SettingsK8sLoginDialog::_on_cancel()
{
    // A job still running goes on to its end on its own; its answer is dropped.
    k8s_login_thread = nullptr;
    reject();
}

void SettingsK8sLoginDialog::_login()
{
    if (k8s_login_thread)
        return;
    const QString host = ui->host_url_line_edit->text();
    const std::optional<QString> email = _get_email();
    const QString password = ui->password_line_edit->text();
    if (!host.isEmpty() && email && !email->isEmpty() && !password.isEmpty()) {
        _start_job(new K8sLoginThread(settings_job_owner(), K8sLoginThread::LOGIN, host, *email, password));
        return;
    }
    alertbox.error(QStringLiteral("Please enter all of the information to login"),
                   {.title = QStringLiteral("Login error"), .user_error = true,
                    .custom_pixmap_resource = _get_icon_url(K8sLoginThread::LOGIN)});
}

// Shared by the password change and both reset steps. The input checks come before a job is
// created, so an early return leaves nothing to free, and each job gets only the values its task
// needs.
void SettingsK8sLoginDialog::_change_or_reset_password(const QString &task)
{
    if (k8s_login_thread)
        return;
    auto fail = [this, &task](const QString &title, const QString &msg) {
        alertbox.error(msg, {.title = title, .user_error = true, .custom_pixmap_resource = _get_icon_url(task)});
    };
    const QString host = ui->host_url_line_edit->text();
    if (host.isEmpty()) {
        fail(QStringLiteral("Login Error"), QStringLiteral("Please enter service address"));
        return;
    }
    const std::optional<QString> email = _get_email();
    if (!email) {
        fail(QStringLiteral("Login Error"), QStringLiteral("Please enter email"));
        return;
    }
    // Sending a reset code needs no new password yet, so that task skips this check.
    if ((task == K8sLoginThread::CHANGE_PWD || task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE)
        && !_validate_new_password(task))
        return;
    K8sLoginThread *job = nullptr;
    if (task == K8sLoginThread::CHANGE_PWD) {
        if (ui->password_current_line_edit->text().isEmpty()) {
            fail(QStringLiteral("Login Error"), QStringLiteral("Please enter your current password"));
            return;
        }
        job = new K8sLoginThread(settings_job_owner(), task, host, *email, ui->password_line_edit->text(),
                                 ui->password_current_line_edit->text());
    } else if (task == K8sLoginThread::RESET_PWD_SEND_CODE) {
        job = new K8sLoginThread(settings_job_owner(), task, host, *email);
    } else if (task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE) {
        if (ui->password_reset_line_edit->text().isEmpty()) {
            fail(QStringLiteral("Login  Error"), QStringLiteral("Please enter reset email code"));
            return;
        }
        job = new K8sLoginThread(settings_job_owner(), task, host, *email, ui->password_line_edit->text(),
                                 std::nullopt, ui->password_reset_line_edit->text());
    } else {
        throw ZLVError(QStringLiteral("Not implemented: task ") + task);
    }
    _start_job(job);
}

void SettingsK8sLoginDialog::_start_job(K8sLoginThread *job)
{
    // The job belongs to a long-lived owner; its answer reaches this dialog only while the
    // dialog exists and still waits for this very job.
    QPointer<SettingsK8sLoginDialog> self(this);
    job->on_finished = [self, job] {
        if (self)
            run_guarded("login finished", [&] { self->_k8s_login_finished(job); });
        // Runs whether or not the dialog still exists, so the job is freed in both cases, and only
        // after the handler has finished reading its result.
        job->deleteLater();
    };
    // Set before start, so that the answer finds its own job in the slot however soon it arrives;
    // otherwise _k8s_login_finished would drop it as stale.
    k8s_login_thread = job;
    job->start();
}

// Handles three outcomes: a sent code keeps the dialog open for the code and the new password, any
// other success closes it, and a failure keeps it open with a message.
void SettingsK8sLoginDialog::_k8s_login_finished(K8sLoginThread *job)
{
    if (!k8s_login_thread || k8s_login_thread != job)
        return;
    // Empties the slot on every way out of this method, exceptions included, so a new request can
    // start. Since it acts at the end of the scope, the slot is still taken while the alertbox
    // calls below run, and OK starts no second request meanwhile.
    struct Clear
    {
        QPointer<K8sLoginThread> &slot;
        ~Clear() { slot = nullptr; }
    } clear{k8s_login_thread};
    const OPResult &result = job->op_result;
    const QString icon = _get_icon_url(job->task);
    if (result.success && job->task == K8sLoginThread::RESET_PWD_SEND_CODE) {
        alertbox.information(QStringLiteral("Your password reset code has been sent"),
                             {.details = result.msg, .title = QStringLiteral("Password reset"),
                              .custom_pixmap_resource = icon});
        return;
    }
    if (result.success) {
        // Must be set before accept, because the callers read k8s_config once exec has returned
        // Accepted.
        k8s_config = job->k8s_config;
        // Its settings entry keeps the password in the keyring alone.
        if (k8s_config && ui->save_password_checkbox->isChecked() && job->password)
            k8s_config->set_password(*job->password);
        QDialog::accept();
        return;
    }
    if (job->password_changed) {
        // The service took the new password but the fresh login failed: the user logs in anew.
        change_password = false;
        password_reset_code_sent = false;
        ui->password_line_edit->clear();
        ui->password_again_line_edit->clear();
        ui->password_current_line_edit->clear();
        ui->password_reset_line_edit->clear();
        _set_visibility_and_labels();
    }
    alertbox.error(result.msg, {.details = result.details, .user_error = true, .custom_pixmap_resource = icon});
}

void SettingsK8sLoginDialog::_on_forgot_password()
{
    const std::optional<QString> email = _get_email();
    if (!email)
        return;
    const auto answer = alertbox.question(
        QStringLiteral("We will send a password reset code to your email ") + *email
            + QStringLiteral("\n\nWould you like to continue?"),
        {.title = QStringLiteral("Forgot password"), .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes});
    if (answer != MsgBox::Yes)
        return;
    // Set before the request goes out, so from now on OK sends the code and the new password
    // instead of a login, and the fields for them are already visible.
    password_reset_code_sent = true;
    _set_visibility_and_labels();
    _change_or_reset_password(K8sLoginThread::RESET_PWD_SEND_CODE);
}

// Sets the mode-dependent widgets from the two flags, showing as well as hiding, so it can be
// called again after a flag changes. The reset block comes last and overrides label and
// placeholder texts set above it.
void SettingsK8sLoginDialog::_set_visibility_and_labels()
{
    const bool reset = password_reset_code_sent;
    if (is_saas && !change_password)
        ui->password_line_edit->setPlaceholderText(QStringLiteral("You will receive your password in email"));
    ui->password_current_label->setVisible(change_password);
    ui->password_current_line_edit->setVisible(change_password);
    ui->password_again_label->setVisible(change_password || reset);
    ui->password_again_line_edit->setVisible(change_password || reset);
    // Hidden during a password change, so a reset is not started from that mode and the two flags
    // are not set together.
    ui->forgot_password_button->setVisible(!change_password && !reset);
    if (change_password) {
        ui->header_icon_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/other/change_password.png")));
        ui->header_label->setText(QStringLiteral("Change Zelvorant AI Service password"));
        setWindowTitle(QStringLiteral("Change Password"));
    } else if (!reset) {
        ui->password_label->setText(QStringLiteral("Password:"));
        // Also after a password change whose fresh login failed: the dialog asks for a login.
        ui->header_icon_label->setPixmap(_login_header_pixmap);
        ui->header_label->setText(_login_header_text);
        setWindowTitle(_login_window_title);
        // Without this test the form's own placeholder would overwrite the hint set at the top for
        // is_saas.
        if (!is_saas)
            ui->password_line_edit->setPlaceholderText(_login_password_placeholder);
    }
    ui->password_reset_label->setVisible(reset);
    ui->password_reset_line_edit->setVisible(reset);
    if (reset) {
        ui->header_icon_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/other/forgot_password.png")));
        ui->header_label->setText(QStringLiteral("Reset Zelvorant AI Service password"));
        setWindowTitle(QStringLiteral("Reset Password"));
        ui->password_label->setText(QStringLiteral("New password:"));
        ui->password_line_edit->setPlaceholderText(QString());
    }
    adjustSize();
}

// ---------------------------------------------------------------------------------------------
// SettingsK8sWidget

SettingsK8sWidget::SettingsK8sWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui::FormPrefK8s>())
{
    ui->setupUi(this);
    // The add, edit and change-password actions all open the dialog through this callable. Its
    // contract is a config after Accepted and null after anything else, and the callers change the
    // list only for a non-null result.
    login_dialog = [](SettingsK8sWidget *panel, const K8sConfigPtr &initial, const QString &default_host_url,
                      bool change_password, bool is_saas) -> K8sConfigPtr {
        SettingsK8sLoginDialog dialog(panel, initial, default_host_url, change_password, is_saas);
        if (ModalSeam::exec(&dialog) == QDialog::Accepted)
            return dialog.k8s_config;
        return {};
    };
    default_to_zlv_cloud = true;
    // Copies: what the panel changes reaches the stored logins only through save.
    for (const K8sConfigPtr &stored : workerfleet.k8s_config_list())
        if (stored)
            ks8_config_list.append(std::make_shared<K8sConfig>(*stored));
    option_is_zlv_cloud = true;
    // Runs before the handlers are connected, so it sets the button states itself instead of
    // relying on currentItemChanged.
    refresh_ui();
    _create_event_handlers();
    _adjust_fonts();
}

SettingsK8sWidget::~SettingsK8sWidget() = default;

// Row numbers double as indexes into ks8_config_list, since the widget is filled in list order; -1
// means no selection.
int SettingsK8sWidget::_selected_cluster_index() const
{
    return ui->k8s_cluster_list_widget->currentRow();
}

void SettingsK8sWidget::refresh_ui()
{
    refresh_cluster_list_widget();
    _selected_cluster_changed();
}

// Rebuilds the rows from ks8_config_list, in the same order, and moves the selection to the first
// row, whatever was selected before.
void SettingsK8sWidget::refresh_cluster_list_widget()
{
    ui->k8s_cluster_list_widget->clear();
    const bool has_logins = !ks8_config_list.isEmpty();
    for (const K8sConfigPtr &config : std::as_const(ks8_config_list))
        ui->k8s_cluster_list_widget->addItem(config->cluster_name + QStringLiteral(" (") + config->region_name
                                             + QStringLiteral(") - ") + config->email);
    if (ui->k8s_cluster_list_widget->count() > 0)
        ui->k8s_cluster_list_widget->setCurrentRow(0);
    ui->k8s_group_header->setText(has_logins ? QStringLiteral("Zelvorant AI Cloud Services")
                                             : QStringLiteral("Already have an account?"));
    ui->k8s_cluster_list_widget->setVisible(has_logins);
    ui->change_password_button->setVisible(has_logins);
    ui->k8s_edit_button->setVisible(has_logins);
    ui->k8s_delete_button->setVisible(has_logins);
    ui->k8s_group_footer->setVisible(has_logins);
}

// Also reached through currentItemChanged, so it has to cope with an empty list, where the row is
// -1 and all three buttons go off.
void SettingsK8sWidget::_selected_cluster_changed()
{
    const bool selected = _selected_cluster_index() > -1;
    ui->change_password_button->setEnabled(selected);
    ui->k8s_edit_button->setEnabled(selected);
    ui->k8s_delete_button->setEnabled(selected);
}

void SettingsK8sWidget::_create_event_handlers()
{
    connect(ui->k8s_cluster_list_widget, &QListWidget::currentItemChanged, this,
            [this] { _selected_cluster_changed(); });
    connect(ui->k8s_add_new_button, &QAbstractButton::clicked, this,
            [this] { run_guarded("add service login", [this] { on_add_new_k8s_cluster(); }); });
    connect(ui->change_password_button, &QAbstractButton::clicked, this,
            [this] { run_guarded("change service password", [this] { _on_change_password(); }); });
    connect(ui->k8s_delete_button, &QAbstractButton::clicked, this, [this] { _on_delete_k8s_cluster_config(); });
    connect(ui->k8s_edit_button, &QAbstractButton::clicked, this,
            [this] { run_guarded("edit service login", [this] { _on_edit_k8s_cluster_config(); }); });
}

void SettingsK8sWidget::_adjust_fonts()
{
    FontHelper::change_font_size(ui->cloud_header_label, {.increment_size = 1});
    FontHelper::change_font_size(ui->ent_cloud_button, {.increment_size = 2});
    FontHelper::change_font_size(ui->aws_button, {.increment_size = 2});
    FontHelper::change_font_size(ui->container_button, {.increment_size = 2});
    FontHelper::change_font_size(ui->k8s_group_header, {.increment_size = 1});
    FontHelper::change_font_size(ui->k8s_cluster_list_widget, {.increment_size = 1});
    FontHelper::change_font_size(ui->k8s_add_new_button, {.increment_size = 1});
    ui->ent_cloud_button->setStyleSheet(QStringLiteral("padding: 8px;"));
    ui->aws_button->setStyleSheet(QStringLiteral("padding: 8px;"));
    ui->container_button->setStyleSheet(QStringLiteral("padding: 8px;"));
}

// hash_key decides whether two logins are the same. A known login is replaced in place, so its row
// stays where it was; a new one goes to the end.
void SettingsK8sWidget::_add_or_replace(const K8sConfigPtr &k8s_config)
{
    for (K8sConfigPtr &existing : ks8_config_list) {
        if (existing->hash_key() == k8s_config->hash_key()) {
            existing = k8s_config;
            return;
        }
    }
    ks8_config_list.append(k8s_config);
}

void SettingsK8sWidget::on_add_new_k8s_cluster()
{
    QString host_url;
    bool is_saas = false;
    if (default_to_zlv_cloud) {
        // Without the flag in the cloud section, the fallback false selects the regular service
        // address.
        const bool preview = core_conf
                                 ._get_or(QStringLiteral("cloud"), QStringLiteral("preview_saas"),
                                          ConfBase::ValueType::Flag, false)
                                 .toBool();
        host_url = preview ? SAAS_SERVICE_PREVIEW_URL : SAAS_SERVICE_URL;
        is_saas = true;
    }
    // Cancelling returns null and leaves the list alone; logging in again to a known service
    // replaces its entry instead of adding a second.
    if (const K8sConfigPtr added = login_dialog(this, {}, host_url, false, is_saas))
        _add_or_replace(added);
    refresh_ui();
}

void SettingsK8sWidget::_on_change_password()
{
    const int index = _selected_cluster_index();
    if (index < 0 || index >= ks8_config_list.size())
        return;
    if (const K8sConfigPtr changed = login_dialog(this, ks8_config_list[index], {}, true, false))
        ks8_config_list[index] = changed;
    refresh_ui();
}

void SettingsK8sWidget::_on_edit_k8s_cluster_config()
{
    const int index = _selected_cluster_index();
    if (index < 0 || index >= ks8_config_list.size())
        return;
    if (const K8sConfigPtr edited = login_dialog(this, ks8_config_list[index], {}, false, false)) {
        // With logins A and B, editing A into B first gives B, B; the loop then finds the old one
        // at i = 1 and removes it, leaving the edited entry.
        ks8_config_list[index] = edited;
        // An edit that now names another stored login takes that login's place.
        for (int i = 0; i < ks8_config_list.size(); ++i)
            if (i != index && ks8_config_list[i]->hash_key() == edited->hash_key()) {
                // Removing shifts the later indexes, so the loop must stop here. One removal is
                // enough as long as the list held no duplicates before.
                ks8_config_list.removeAt(i);
                break;
            }
    }
    refresh_ui();
}

// Takes the login out of the panel's list only; the stored logins keep it until save. Selecting
// the first row after the rebuild updates the buttons through currentItemChanged, and an empty
// list hides them.
void SettingsK8sWidget::_on_delete_k8s_cluster_config()
{
    const int index = _selected_cluster_index();
    if (index < 0 || index >= ks8_config_list.size())
        return;
    ks8_config_list.removeAt(index);
    refresh_cluster_list_widget();
}

// Passes the whole list at once, with additions, edits and removals as they now stand; leaving the
// panel without this call discards them.
void SettingsK8sWidget::save()
{
    workerfleet.reset_k8s_config_list(ks8_config_list);
}
