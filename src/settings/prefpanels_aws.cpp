#include "prefpanels.h"

#include "forms/ui_form_pref_awsuser.h"

#include "cloud/fleetuseradd.h"
#include "cloud/workerfleet.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/base/core_conf.h"

#include <QLabel>
#include <QSignalBlocker>

SettingsAWSUserWidget::SettingsAWSUserWidget(QWidget *parent, std::function<void()> cloud_user_list_changed_callback)
    : SettingsWidget(parent),
      _cloud_user_list_changed_callback(std::move(cloud_user_list_changed_callback)),
      ui(std::make_unique<Ui::FormPrefAwsuser>())
{
    ui->setupUi(this);
    resolve_docs_links(this);
    add_cloud_user_dialog = [](SettingsAWSUserWidget *panel, const CloudRegionPtr &region, const QString &access_key,
                               const QString &secret_key, const QString &keys_source) {
        AddCloudUserDialog dialog(panel, region, access_key, secret_key, keys_source);
        if (!keys_source.isEmpty() && dialog.keys_source_label) {
            // Say plainly where the keys come from.
            dialog.keys_source_label->setText(keys_source);
            dialog.keys_source_label->show();
        }
        const bool accepted = ModalSeam::exec(&dialog) == QDialog::Accepted;
        return std::make_pair(accepted, dialog.region);
    };
    connect(ui->config_combobox, &QComboBox::currentIndexChanged, this,
            [this] { run_guarded("cloud user choice", [this] { _selected_cloud_config_changed(); }); });
    connect(ui->create_user_button, &QAbstractButton::clicked, this,
            [this] { run_guarded("add cloud user", [this] { show_add_cloud_user_dialog(); }); });
    connect(ui->delete_push_button, &QAbstractButton::clicked, this,
            [this] { run_guarded("delete cloud user", [this] { on_delete_user(); }); });
    refresh_ui();
}

SettingsAWSUserWidget::~SettingsAWSUserWidget() = default;

QList<CloudConfPtr> SettingsAWSUserWidget::cloud_config_list() const
{
    return CloudConfManager().get_cloud_config_list();
}

int SettingsAWSUserWidget::default_config_index() const
{
    const QList<CloudConfPtr> list = cloud_config_list();
    for (int i = 0; i < list.size(); ++i)
        if (list[i]->is_default)
            return i;
    return -1;
}

CloudConfPtr SettingsAWSUserWidget::_get_default_cloud_conf() const
{
    return workerfleet.get_default_cloud_conf();
}

void SettingsAWSUserWidget::refresh_ui()
{
    if (cloud_config_list().isEmpty())
        _prepare_ui_for_new_user();
    else
        _prepare_ui_for_existing_user();
}

void SettingsAWSUserWidget::_prepare_ui_for_new_user()
{
    _set_new_user_controls_visible(true);
    _set_existing_user_controls_visible(false);
}

void SettingsAWSUserWidget::_prepare_ui_for_existing_user()
{
    _populate_cloud_config_combobox();
    _set_new_user_controls_visible(false);
    _set_existing_user_controls_visible(true);
}

void SettingsAWSUserWidget::_set_new_user_controls_visible(bool visible)
{
    ui->create_aws_acct_group_box->setVisible(visible);
    ui->new_user_group_box->setVisible(visible);
}

void SettingsAWSUserWidget::_set_existing_user_controls_visible(bool visible)
{
    ui->existing_user_group_box->setVisible(visible);
}

void SettingsAWSUserWidget::_populate_cloud_config_combobox()
{
    // Filling the combo is no choice of the user: it shows the stored default and marks nothing.
    const QSignalBlocker blocker(ui->config_combobox);
    ui->config_combobox->clear();
    const QList<CloudConfPtr> list = cloud_config_list();
    int default_position = -1;
    for (int i = 0; i < list.size(); ++i) {
        const CloudConf &conf = *list[i];
        QString text = conf.user_name + QStringLiteral(" - ") + conf.name + QStringLiteral(" - [")
                       + (conf.cloud_region ? conf.cloud_region->name : QString()) + QStringLiteral("]");
        if (conf.is_default) {
            text += QStringLiteral(" - (Default)");
            default_position = i;
        }
        ui->config_combobox->addItem(text, i);
    }
    ui->config_combobox->addItem(CREATE_NEW_TEXT, -1);
    const int shown = default_position >= 0 ? default_position : 0;
    ui->config_combobox->setCurrentIndex(shown);
    _show_selected(shown);
}

std::optional<int> SettingsAWSUserWidget::_get_selected_cloud_user_list_index() const
{
    if (ui->config_combobox->currentIndex() < 0)
        return std::nullopt;
    return ui->config_combobox->currentData().toInt();
}

void SettingsAWSUserWidget::_show_selected(int position)
{
    const QList<CloudConfPtr> list = cloud_config_list();
    if (position < 0 || position >= list.size())
        return;
    _current_selected_cloud_config = list[position];
    _bind_selected_cloud_conf_data(*_current_selected_cloud_config);
}

void SettingsAWSUserWidget::_selected_cloud_config_changed()
{
    const std::optional<int> position = _get_selected_cloud_user_list_index();
    if (!position)
        return;
    if (*position == -1) {
        _set_cloud_combo_default_index();
        show_add_cloud_user_dialog();
        return;
    }
    cloud_user_list_changed = true;
    _show_selected(*position);
}

void SettingsAWSUserWidget::_set_cloud_combo_default_index()
{
    // Back to the entry whose details are shown, so the combo, the details and Delete agree.
    const QSignalBlocker blocker(ui->config_combobox);
    const QList<CloudConfPtr> list = cloud_config_list();
    int position = -1;
    for (int i = 0; i < list.size() && _current_selected_cloud_config; ++i)
        if (list[i]->uuid == _current_selected_cloud_config->uuid)
            position = i;
    if (position >= 0)
        ui->config_combobox->setCurrentIndex(ui->config_combobox->findData(position));
}

QString SettingsAWSUserWidget::masked_key(const QString &key)
{
    if (key.size() > 6)
        return key.left(3) + QStringLiteral("...") + key.right(3);
    return {};
}

void SettingsAWSUserWidget::_bind_selected_cloud_conf_data(const CloudConf &cloud_conf)
{
    ui->region_value_label->setText(cloud_conf.cloud_region ? cloud_conf.cloud_region->long_name + QStringLiteral(" [")
                                                                  + cloud_conf.cloud_region->name + QStringLiteral("]")
                                                            : QString());
    const auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(cloud_conf.cloud_auth);
    const QString profile = aws ? aws->profile_name : QString();
    ui->profile_value_label->setText(profile);
    ui->profile_value_label->setVisible(!profile.isEmpty());
    ui->profile_label->setVisible(!profile.isEmpty());
    ui->account_id_value_label->setText(cloud_conf.name);
    ui->username_value_label->setText(cloud_conf.user_name);
    ui->access_key_value_label->setText(masked_key(aws ? aws->access_key : QString()));
    ui->secret_key_value_label->setText(masked_key(aws ? aws->secret_key : QString()));
}

void SettingsAWSUserWidget::show_add_cloud_user_dialog(CloudRegionPtr region_, const std::optional<QString> &access_key,
                                                       const std::optional<QString> &secret_key,
                                                       const QString &keys_source)
{
    const auto [accepted, dialog_region] = add_cloud_user_dialog(
        this, region_, access_key.value_or(QString()), secret_key.value_or(QString()), keys_source);
    if (!accepted)
        return;
    const CloudConfPtr added = _get_default_cloud_conf();
    logger.debug(QStringLiteral("User Saved : ") + (added ? added->user_name : QString()));
    region = dialog_region;
    refresh_ui();
    cloud_user_list_changed = true;
    if (_cloud_user_list_changed_callback)
        _cloud_user_list_changed_callback();
}

void SettingsAWSUserWidget::on_delete_user()
{
    if (!_current_selected_cloud_config)
        return;
    const OPResult deleted = CloudConfManager().delete_cloud_config(*_current_selected_cloud_config);
    if (!deleted.success)
        return;
    _current_selected_cloud_config.reset();
    refresh_ui();
    workerfleet.refresh_regions();
}

void SettingsAWSUserWidget::save()
{
    if (!cloud_user_list_changed)
        return;
    const std::optional<int> position = _get_selected_cloud_user_list_index();
    const QList<CloudConfPtr> list = cloud_config_list();
    if (position && *position >= 0 && *position < list.size() && !list[*position]->is_default) {
        const OPResult saved = CloudConfManager().save_cloud_config(*list[*position], true);
        if (!saved.success)
            throw ZLVError(saved.msg);
    }
    if (region)
        workerfleet.refresh_regions();
}
