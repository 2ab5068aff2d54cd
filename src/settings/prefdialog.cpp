#include "prefdialog.h"

#include "forms/ui_form_prefdialog.h"

#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/settings_batch.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include "forms/ui_form_pref_k8s.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

namespace {

template <typename Page>
SettingsPageSpec page_spec(const QString &name, const QString &title, const QString &icon_path,
                           const QString &what)
{
    return {name, title, icon_path,
            QStringLiteral("Could not initialize %1 settings. If you manually changed .conf files, "
                           "please revert your changes.")
                .arg(what),
            [](QWidget *parent, std::function<void()> on_ui_changed) -> SettingsTab * {
                return new Page(parent, std::move(on_ui_changed));
            }};
}

// The AWS region of a name; throws when the name is none of them.
CloudRegionPtr find_aws_region(const QString &name)
{
    for (const auto &[short_name, long_name] : AWSRegion::all())
        if (short_name == name)
            return std::make_shared<AWSRegion>(short_name, long_name);
    throw ZLVError(QStringLiteral("Unknown AWS region \"%1\"").arg(name));
}

} // namespace

QList<SettingsPageSpec> SettingsDialog::default_page_specs()
{
    return {
        page_spec<SettingsK8sTab>(QStringLiteral("k8s_tab"), QStringLiteral("Cloud"),
                                  QStringLiteral(":/rc/img/toolbar/cloud.png"), QStringLiteral("cloud")),
        page_spec<SettingsAWSTab>(QStringLiteral("fleetpage"), QStringLiteral("AWS"),
                                  QStringLiteral(":/rc/img/other/aws.png"), QStringLiteral("cloud user")),
        page_spec<SettingsContainerTab>(QStringLiteral("container_tab"), QStringLiteral("Container"),
                                        QStringLiteral(":/rc/img/other/docker.png"), QStringLiteral("container")),
        page_spec<SettingsMlflowTab>(QStringLiteral("mlflow_tab"), QStringLiteral("Mlflow"),
                                     QStringLiteral(":/rc/img/toolbar/mlflow.png"), QStringLiteral("mlflow")),
        page_spec<SettingsNetworkTab>(QStringLiteral("network_tab"), QStringLiteral("Network"),
                                      QStringLiteral(":/rc/img/other/network.png"), QStringLiteral("network")),
        page_spec<SettingsGeneralTab>(QStringLiteral("general_tab"), QStringLiteral("Other"),
                                      QStringLiteral(":/rc/img/toolbar/install_driver.png"),
                                      QStringLiteral("general")),
    };
}

SettingsDialog::SettingsDialog(QWidget *parent, const std::optional<QString> &auto_config_,
                               const QString &view_tab_name, bool k8s_required_,
                               QList<SettingsPageSpec> page_specs)
    : ZLVDialog(parent),
      auto_config(auto_config_),
      k8s_required(k8s_required_),
      ui(std::make_unique<Ui::FormPrefdialog>())
{
    ui->setupUi(this);
    setWindowIcon(icons.settings_icon);
    // OK runs the verify-then-save pass; the dialog closes only from there.
    if (auto *box = findChild<QDialogButtonBox *>()) {
        disconnect(box, &QDialogButtonBox::accepted, nullptr, nullptr);
        disconnect(box, &QDialogButtonBox::rejected, nullptr, nullptr);
        connect(box, &QDialogButtonBox::accepted, this, [this] { accept(); });
        connect(box, &QDialogButtonBox::rejected, this, [this] { reject(); });
    }
    _initialize_tabs(page_specs);
    if (!view_tab_name.isEmpty())
        view_tab(view_tab_name);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::_initialize_tabs(const QList<SettingsPageSpec> &page_specs)
{
    while (ui->tab_holder->count() > 0)
        ui->tab_holder->removeTab(0);
    for (const SettingsPageSpec &spec : page_specs) {
        try {
            SettingsTab *tab = spec.make(this, [this] { _on_ui_changed(); });
            _pages.insert(spec.name, tab);
            _titles.insert(spec.name, spec.title);
            if (auto *cloud = qobject_cast<SettingsK8sTab *>(tab)) {
                Ui::FormPrefK8s *k8s_ui = cloud->k8s_conf_widget->ui.get();
                connect(k8s_ui->aws_button, &QAbstractButton::clicked, this,
                        [this] { _node_home_aws_button_clicked(); });
                connect(k8s_ui->container_button, &QAbstractButton::clicked, this,
                        [this] { _node_home_container_button_clicked(); });
            }
            _add_tab(tab, spec.title, spec.icon_path);
        } catch (...) {
            logger.error(spec.error_text, true);
            alertbox.error(spec.error_text, {.exc_info = true});
        }
    }
    if (ui->tab_holder->count() > 0)
        ui->tab_holder->setCurrentIndex(0);
}

void SettingsDialog::_add_tab(SettingsTab *tab, const QString &tab_name, const QString &icon_path)
{
    tab_list.append(tab);
    if (!icon_path.isEmpty()) {
        QIcon icon;
        icon.addPixmap(QPixmap(icon_path), QIcon::Normal, QIcon::Off);
        ui->tab_holder->addTab(tab, icon, tab_name);
    } else {
        ui->tab_holder->addTab(tab, tab_name);
    }
}

SettingsTab *SettingsDialog::page(const QString &name) const
{
    return _pages.value(name).data();
}

SettingsK8sTab *SettingsDialog::k8s_tab() const { return qobject_cast<SettingsK8sTab *>(page(QStringLiteral("k8s_tab"))); }
SettingsAWSTab *SettingsDialog::fleetpage() const { return qobject_cast<SettingsAWSTab *>(page(QStringLiteral("fleetpage"))); }
SettingsContainerTab *SettingsDialog::container_tab() const
{
    return qobject_cast<SettingsContainerTab *>(page(QStringLiteral("container_tab")));
}
SettingsMlflowTab *SettingsDialog::mlflow_tab() const { return qobject_cast<SettingsMlflowTab *>(page(QStringLiteral("mlflow_tab"))); }
SettingsNetworkTab *SettingsDialog::network_tab() const
{
    return qobject_cast<SettingsNetworkTab *>(page(QStringLiteral("network_tab")));
}
SettingsGeneralTab *SettingsDialog::general_tab() const
{
    return qobject_cast<SettingsGeneralTab *>(page(QStringLiteral("general_tab")));
}

void SettingsDialog::view_tab(SettingsTab *tab_widget)
{
    if (!tab_widget) {
        logger.error(QStringLiteral("A settings page that was not built cannot be shown"));
        return;
    }
    ui->tab_holder->setCurrentWidget(tab_widget);
}

void SettingsDialog::view_tab(const QString &tab_name)
{
    static const QStringList known = {QStringLiteral("fleetpage"), QStringLiteral("container_tab"),
                                      QStringLiteral("k8s_tab")};
    if (!known.contains(tab_name)) {
        logger.error(QStringLiteral("Auto open tab code for ") + tab_name + QStringLiteral(" not implemented yet"));
        return;
    }
    _view_named_page(tab_name);
}

void SettingsDialog::_view_named_page(const QString &name)
{
    SettingsTab *tab = page(name);
    if (!tab) {
        logger.error(QStringLiteral("The settings page ") + name + QStringLiteral(" was not built"));
        return;
    }
    ui->tab_holder->setCurrentWidget(tab);
}

void SettingsDialog::_node_home_aws_button_clicked()
{
    _view_named_page(QStringLiteral("fleetpage"));
}

void SettingsDialog::_node_home_container_button_clicked()
{
    _view_named_page(QStringLiteral("container_tab"));
}

void SettingsDialog::accept()
{
    // Every page verifies before any page saves, so a refused page leaves the settings as they
    // were.
    bool all_verified = true;
    for (const QPointer<SettingsTab> &tab : std::as_const(tab_list)) {
        if (!tab)
            continue;
        try {
            if (!tab->verify())
                all_verified = false;
        } catch (...) {
            all_verified = false;
            alertbox.error(QStringLiteral("Could not check the settings."), {.exc_info = true});
        }
    }
    if (!all_verified)
        return;
    // Every page writes into one batch: its files are replaced together once all pages saved,
    // or none is when a page fails.
    SettingsBatch batch;
    for (const QPointer<SettingsTab> &tab : std::as_const(tab_list)) {
        if (!tab)
            continue;
        try {
            tab->on_save();
        } catch (const UserError &e) {
            alertbox.error(QString::fromUtf8(e.what()), {.user_error = true});
            return;
        } catch (...) {
            const QString title = _titles.value(_pages.key(tab));
            logger.error(QStringLiteral("Could not save the %1 settings").arg(title), true);
            alertbox.error(QStringLiteral("Could not save the %1 settings. No setting was saved.").arg(title),
                           {.exc_info = true});
            return;
        }
    }
    try {
        batch.commit();
    } catch (...) {
        logger.error(QStringLiteral("Could not save the settings"), true);
        alertbox.error(QStringLiteral("Could not save the settings."), {.exc_info = true});
        return;
    }
    QDialog::accept();
}

void SettingsDialog::_on_ui_changed()
{
    logger.debug(QStringLiteral("Adjusting size"));
    adjustSize();
}

void SettingsDialog::show()
{
    QDialog::show();
    if (auto_config && !_auto_config_handled) {
        _auto_config_handled = true;
        handle_auto_config();
    }
}

void SettingsDialog::setVisible(bool visible)
{
    ZLVDialog::setVisible(visible);
    // Shown through QDialog's own show() (the page manager holds a QDialog): apply the text once
    // the window is up. A modal run takes no auto-configuration.
    if (visible && auto_config && !_auto_config_handled && !testAttribute(Qt::WA_ShowModal)) {
        _auto_config_handled = true;
        QTimer::singleShot(0, this, [this] { handle_auto_config(); });
    }
}

void SettingsDialog::handle_auto_config()
{
    try {
        IniDoc doc;
        QString error;
        if (!doc.parse_configparser(auto_config.value_or(QString()), &error))
            throw ZLVError(error);
        auto get = [&doc](const QString &key) {
            QString why;
            const std::optional<QString> value = doc.interpolated_value(ADD_CLOUD_CONFIG_SECTION, key, &why);
            if (!value)
                throw ZLVError(why);
            return *value;
        };
        auto has = [&doc](const QString &key) { return doc.value(ADD_CLOUD_CONFIG_SECTION, key).has_value(); };
        if (!doc.has_section(ADD_CLOUD_CONFIG_SECTION))
            return;
        CloudRegionPtr region;
        if (has(QStringLiteral("cloud_region"))) {
            try {
                region = find_aws_region(get(QStringLiteral("cloud_region")));
            } catch (...) {
                logger.error(QStringLiteral("Could not read cloud region from auto config file. Will skip."), true);
            }
        }
        std::optional<QString> access_key;
        std::optional<QString> secret_key;
        if (has(QStringLiteral("access_key")))
            access_key = get(QStringLiteral("access_key"));
        if (has(QStringLiteral("secret_key")))
            secret_key = get(QStringLiteral("secret_key"));
        SettingsAWSTab *aws = fleetpage();
        if (!aws)
            throw ZLVError(QStringLiteral("The AWS settings page was not built"));
        // The notice about where keys come from, only when the file carried keys.
        const bool carries_keys = (access_key && !access_key->isEmpty()) || (secret_key && !secret_key->isEmpty());
        aws->cloud_user_widget->show_add_cloud_user_dialog(
            region, access_key, secret_key, carries_keys ? SettingsAWSUserWidget::AUTO_CONFIG_KEYS_NOTICE : QString());
    } catch (...) {
        logger.error(QStringLiteral("Could not handle auto config file"), true);
    }
}
