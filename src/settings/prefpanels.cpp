/*
 * Moves settings between the stored configuration and the form fields of the MLflow, general and
 * network panels, and opens the contact page from the worker overview. Each constructor builds its
 * form first and then calls refresh_ui to fill it; save reads the fields back and passes every
 * write result to check_saved, whose exception skips the remaining writes. Debug mode and the
 * proxy also take effect during save, which registers a way back with the current SettingsBatch if
 * one is open. The base class collects the process-wide objects the panels share, as references it
 * does not own.
 */
#include "prefpanels.h"

#include "forms/ui_form_pref_general.h"
#include "forms/ui_form_pref_mlflow.h"
#include "forms/ui_form_pref_network.h"
#include "forms/ui_form_pref_workerhome.h"

#include "cloud/workerfleet.h"
#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/settings_batch.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QUrl>

QObject *settings_job_owner()
{
    // Lives to the end of the process; the jobs' destructors stop what still runs then.
    static QPointer<QObject> owner;
    // The QPointer turns null when the application object deletes its child, so a call under a
    // later application object creates a new owner instead of returning a dangling pointer. The
    // first call must come from the application's thread, as a QObject and its parent have to
    // share one.
    if (!owner) {
        owner = new QObject(QCoreApplication::instance());
        owner->setObjectName(QStringLiteral("settings_job_owner"));
    }
    return owner;
}

// Searches nested children too, so it has to run after setupUi has created the labels. Labels
// without the scheme are left untouched.
void resolve_docs_links(QWidget *form)
{
    for (QLabel *label : form->findChildren<QLabel *>())
        if (label->text().contains(ZLVDocsPageUrl::DOCS_LINK_SCHEME))
            label->setText(ZLVDocsPageUrl::resolve_docs_links(label->text()));
}

// ---------------------------------------------------------------------------------------------
// SettingsWidget

SettingsWidget::SettingsWidget(QWidget *parent)
    : QWidget(parent),
      appstatus(appstatus_glbl()),
      core_conf(core_conf_glbl()),
      appsettings(appsettings_glbl()),
      workerfleet(workerfleet_glbl()),
      logger(log_manager_glbl().get_logger()),
      icons(icons_glbl()),
      alertbox(std::make_unique<MsgBox>(this))
{
}

SettingsWidget::~SettingsWidget() = default;

// ---------------------------------------------------------------------------------------------
// SettingsMlflowWidget

SettingsMlflowWidget::SettingsMlflowWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui::FormPrefMlflow>())
{
    ui->setupUi(this);
    refresh_ui();
}

// Defined here, where the generated form class is complete: unique_ptr needs the full type to
// delete it, and the header only declares it. The same holds for the other panels' destructors.
SettingsMlflowWidget::~SettingsMlflowWidget() = default;

void SettingsMlflowWidget::refresh_ui()
{
    ui->db_connection_str_line_edit->setText(core_conf.mlflow__db_conn_str());
    ui->s3_uri_line_edit->setText(core_conf.mlflow__artifact_location());
}

// Turns a failed result into an exception carrying its message. Wrap every write in it, or a
// failure goes unnoticed and the save appears to succeed.
static void check_saved(const OPResult &result)
{
    if (!result.success)
        throw ZLVError(result.msg);
}

void SettingsMlflowWidget::save()
{
    // Stored as typed: a connection string may need its blanks.
    check_saved(core_conf.set_mlflow__db_conn_str(ui->db_connection_str_line_edit->text()));
    check_saved(core_conf.set_mlflow__artifact_location(ui->s3_uri_line_edit->text()));
}

// ---------------------------------------------------------------------------------------------
// SettingsGeneralWidget

SettingsGeneralWidget::SettingsGeneralWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui::FormPrefGeneral>())
{
    ui->setupUi(this);
    refresh_ui();
}

SettingsGeneralWidget::~SettingsGeneralWidget() = default;

void SettingsGeneralWidget::refresh_ui()
{
    ui->debug_mode_check_box->setChecked(core_conf.general__debug());
    ui->warn_for_unsaved_checkbox->setChecked(appsettings.confirmation_settings__warn_for_unsaved_while_closing());
}

void SettingsGeneralWidget::save()
{
    check_saved(core_conf.set_general__debug(ui->debug_mode_check_box->isChecked()));
    // In effect at once, without a restart; back to the stored switch when the save is given up.
    core_conf.apply_debug_mode();
    // Registered before the next write, which can still throw. The callback captures the
    // configuration object and not the panel, so it does not depend on the panel being alive.
    // Outside a batch current() gives null and no way back is registered.
    if (SettingsBatch *batch = SettingsBatch::current())
        batch->on_abort([&conf = core_conf] { conf.apply_debug_mode(); });
    // The same name reads the switch when called without an argument, as refresh_ui does, and
    // stores it when given one.
    check_saved(appsettings.confirmation_settings__warn_for_unsaved_while_closing(
        ui->warn_for_unsaved_checkbox->isChecked()));
}

// ---------------------------------------------------------------------------------------------
// SettingsNetworkWidget

static const QString NETWORK = QStringLiteral("network");

SettingsNetworkWidget::SettingsNetworkWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui::FormPrefNetwork>())
{
    ui->setupUi(this);
    // Digits only while typing; the range is checked before anything is stored.
    ui->proxy_port_edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), ui->proxy_port_edit));
    refresh_ui();
    connect(ui->proxy_host_edit, &QLineEdit::textChanged, this, [this] { _on_proxy_host_edit(); });
}

SettingsNetworkWidget::~SettingsNetworkWidget() = default;

void SettingsNetworkWidget::refresh_ui()
{
    ui->aws_vpc_edit->setText(core_conf.network__aws_vpc_id());
    ui->aws_subnet_edit->setText(core_conf.network__aws_subnet_id());
    ui->proxy_host_edit->setText(core_conf.network__proxy_host());
    {
        // The port as it was typed, also when it is not a number.
        QMutexLocker lock(&core_conf.config_mutex());
        // Reads the raw entry and so takes the mutex itself; the block releases it before the
        // getters below run. A missing entry gives an empty field.
        ui->proxy_port_edit->setText(
            core_conf.config.value(NETWORK, QStringLiteral("proxy_port")).value_or(QString()));
    }
    ui->proxy_user_edit->setText(core_conf.network__proxy_user());
    // One read fills both fields, so an untouched page passes passwords_match.
    const QString password = core_conf.network__proxy_password();
    ui->proxy_password_edit->setText(password);
    ui->proxy_password_repeat_edit->setText(password);
    ui->proxy_custom_ssh_edit->setText(
        core_conf._get_or(NETWORK, QStringLiteral("proxy_custom_ssh"), ConfBase::ValueType::Text, QString()).toString());
    // Set after the host: on a later refresh, a host that becomes empty fires _on_proxy_host_edit,
    // which clears this box, and the stored value must win.
    ui->proxy_disable_ssl_check->setChecked(core_conf.network__ssl_verify_bypass());
}

// An exact comparison, blanks and case included: "abc" and "abc " differ. Two empty fields match.
bool SettingsNetworkWidget::passwords_match() const
{
    return ui->proxy_password_edit->text() == ui->proxy_password_repeat_edit->text();
}

// Accepts blanks around the number and treats empty text as "no port". "00080" passes as 80; "0"
// and "70000" have the right form but fail the range; "123456" already fails the pattern.
bool SettingsNetworkWidget::is_valid_port(const QString &port)
{
    const QString text = port.trimmed();
    if (text.isEmpty())
        return true;
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch())
        return false;
    // The pattern allows at most five digits, so the conversion cannot overflow.
    const int value = text.toInt();
    return value >= 1 && value <= 65535;
}

// Still needed beside the validator, which limits typing but not setText: a stored port such as
// "abc" is shown by refresh_ui and is caught here.
bool SettingsNetworkWidget::port_valid() const
{
    return is_valid_port(ui->proxy_port_edit->text());
}

// Both checks come before the first write, so invalid input leaves the stored settings unchanged.
void SettingsNetworkWidget::save()
{
    if (!passwords_match())
        throw UserError(PASSWORDS_DIFFER);
    if (!port_valid())
        throw UserError(PORT_INVALID);
    check_saved(core_conf.set_network__aws_vpc_id(ui->aws_vpc_edit->text()));
    check_saved(core_conf.set_network__aws_subnet_id(ui->aws_subnet_edit->text()));
    check_saved(core_conf.set_network__proxy_host(ui->proxy_host_edit->text()));
    check_saved(core_conf._save_value(NETWORK, QStringLiteral("proxy_port"), ui->proxy_port_edit->text().trimmed()));
    check_saved(core_conf.set_network__proxy_user(ui->proxy_user_edit->text()));
    // Kept in the keyring, never in core.conf.
    const OPResult password_saved = core_conf.set_network__proxy_password(ui->proxy_password_edit->text());
    check_saved(password_saved);
    // A successful result may still carry a message; it is logged and the save goes on.
    if (!password_saved.msg.isEmpty())
        logger.warning(password_saved.msg);
    // The store keeps text as it is (no "%" interpolation), so the option needs no escaping.
    check_saved(core_conf._save_value(NETWORK, QStringLiteral("proxy_custom_ssh"), ui->proxy_custom_ssh_edit->text()));
    check_saved(core_conf.set_network__ssl_verify_bypass(ui->proxy_disable_ssl_check->isChecked()));
    // Applied once, after host, port, user, password and the SSL switch are all stored, so no
    // half-updated mix takes effect.
    core_conf.apply_proxy_settings();
    // Saved with the other pages, which may still fail: the proxy then goes back too.
    if (SettingsBatch *batch = SettingsBatch::current())
        batch->on_abort([&conf = core_conf] { conf.apply_proxy_settings(); });
}

// Runs on every text change, including setText. Only empty text has an effect, and the user may
// tick the box again afterwards.
void SettingsNetworkWidget::_on_proxy_host_edit()
{
    // A proxy host never switches certificate checks off by itself; clearing it switches them
    // back on.
    if (ui->proxy_host_edit->text().isEmpty())
        ui->proxy_disable_ssl_check->setChecked(false);
}

// ---------------------------------------------------------------------------------------------
// SettingsNodeHomeWidget

SettingsNodeHomeWidget::SettingsNodeHomeWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui::FormPrefWorkerhome>())
{
    ui->setupUi(this);
    // Must follow setupUi, as there are no labels to rewrite before it.
    resolve_docs_links(this);
    refresh_ui();
    connect(ui->saas_button, &QAbstractButton::clicked, this, [this] { _contact_us(); });
    connect(ui->k8s_button, &QAbstractButton::clicked, this, [this] { _contact_us(); });
}

SettingsNodeHomeWidget::~SettingsNodeHomeWidget() = default;

void SettingsNodeHomeWidget::_contact_us()
{
    QDesktopServices::openUrl(QUrl(CONTACT_US_PAGE_URL));
}
