#include "fleetcommon.h"

#include "fleetforms.h"

#include "foundation/shared.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/base/conn_names.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/user_node_conf.h"

#include <QIntValidator>
#include <QPushButton>
#include <QRegularExpression>
#include <QVersionNumber>

#include <algorithm>
#include <cmath>

// ---- numbers as the dialogs show them ---------------------------------------------------------

// A fraction in its shortest form that reads back the same; a whole number without fraction.
static QString whole_or_shortest(double value)
{
    if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// A count as it was given: whole numbers stored as fractions keep their ".0".
static QString as_given(const QVariant &value)
{
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double number = value.toDouble();
        const QString text = QString::number(number, 'g', QLocale::FloatingPointShortest);
        return number == std::trunc(number) && !text.contains(QLatin1Char('e')) ? text + QStringLiteral(".0") : text;
    }
    return value.toString();
}

// ---- naming -----------------------------------------------------------------------------------

QString WorkerNodeNamer::get_auto_node_name()
{
    return AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX
           + QString::number(core_conf_glbl().cloud__latest_node_number() + 1);
}

// ---- shared behaviour -------------------------------------------------------------------------

LaunchDialogBase::LaunchDialogBase(QWidget *parent) : ZLVDialog(parent), user_node_conf(user_node_conf_glbl()) {}

InstanceTemplatePtr LaunchDialogBase::selected_instance_template() const
{
    return _common.instance_template_combobox->currentData().value<InstanceTemplatePtr>();
}

bool LaunchDialogBase::advanced_options_on() const
{
    return _common.advanced_button->arrowType() == Qt::DownArrow;
}

void LaunchDialogBase::_on_advanced_button()
{
    _common.advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    _update_widget_visibility();
}

void LaunchDialogBase::_update_widget_visibility()
{
    _common.advanced_options_widget->setVisible(advanced_options_on());
    adjustSize();
}

void LaunchDialogBase::_set_ok_enabled(bool enabled)
{
    if (QPushButton *ok = _common.button_box->button(QDialogButtonBox::Ok))
        ok->setEnabled(enabled);
}

// A version as the templates give it: numbers separated by points, nothing else.
static QVersionNumber read_version(const QString &text)
{
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(text.trimmed(), &suffix);
    if (version.isNull() || suffix != text.trimmed().size())
        throw ZLVError(QStringLiteral("\"%1\" is not a version").arg(text));
    return version;
}

std::optional<QString> LaunchDialogBase::_incompatibility_message() const
{
    const InstanceTemplatePtr chosen = selected_instance_template();
    if (!chosen)
        return std::nullopt;
    try {
        if (read_version(chosen->min_app_version) > read_version(AppDef::APP_VERSION))
            return QStringLiteral("A new Cloud Worker version is available but not compatible with your app\n"
                                  "Current App version : ")
                   + AppDef::APP_VERSION + QStringLiteral("\nMin required App version : ") + chosen->min_app_version
                   + QStringLiteral(" \nPlease upgrade your app, or choose an older Cloud Worker version");
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return std::nullopt;
}

void LaunchDialogBase::_compare_selected_version_with_app_version_and_warn_user()
{
    _set_ok_enabled(true);
    _hide_version_warning_message();
    const InstanceTemplatePtr chosen = selected_instance_template();
    if (!chosen)
        return;
    try {
        const QVersionNumber app = read_version(AppDef::APP_VERSION);
        if (read_version(chosen->min_app_version) > app) {
            _set_ok_enabled(false);
            _show_version_warning_message(*_incompatibility_message());
            return;
        }
        if (read_version(chosen->rec_app_version) > app)
            _show_version_warning_message(
                QStringLiteral("A new Zelvorant AI Cloud Worker version is available\nYour App version : ")
                + AppDef::APP_VERSION + QStringLiteral(" \nRecommended App version : ") + chosen->rec_app_version
                + QStringLiteral(" \nPlease consider upgrading your app to the latest version"));
    } catch (const std::exception &) {
        logger.error(QStringLiteral("Unable to parse and compare versions."), true);
    }
}

void LaunchDialogBase::_show_version_warning_message(const QString &message)
{
    // The warning sits in the advanced area.
    if (!advanced_options_on())
        _on_advanced_button();
    _common.instance_template_warning_label->setText(message);
    _common.instance_template_warning_label->show();
}

void LaunchDialogBase::_hide_version_warning_message()
{
    _common.instance_template_warning_label->hide();
}

void LaunchDialogBase::_set_auto_node_name()
{
    _common.name_edit->setText(WorkerNodeNamer::get_auto_node_name());
}

void LaunchDialogBase::_adjust_auto_shutdown()
{
    const int minutes = user_node_conf.user_settings__auto_shut_down_minutes();
    if (minutes > 0) {
        _common.auto_shutdown_check->setChecked(true);
        _common.auto_shutdown_line_edit->setText(QString::number(minutes));
    } else {
        _common.auto_shutdown_check->setChecked(false);
    }
}

void LaunchDialogBase::_persist_auto_shutdown_minutes()
{
    const QString text = _common.auto_shutdown_line_edit->text();
    int minutes = -1;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (_common.auto_shutdown_check->isChecked() && digits.match(text).hasMatch()) {
        bool ok = false;
        const int typed = text.toInt(&ok);
        // Zero would shut a new worker down at once: it means "never" like an unchecked box.
        if (ok && typed > 0)
            minutes = typed;
    }
    const OPResult saved = user_node_conf.set_user_settings__auto_shut_down_minutes(minutes);
    if (!saved.success)
        logger.error(QStringLiteral("The automatic shutdown setting could not be saved: ") + saved.msg);
}

bool LaunchDialogBase::_check_version_on_ok()
{
    if (const std::optional<QString> message = _incompatibility_message()) {
        alertbox.error(*message, {.user_error = true});
        return false;
    }
    return true;
}

// ---- Kubernetes launch dialog -----------------------------------------------------------------

K8sLaunchDialog::K8sLaunchDialog(QWidget *parent, CloudRegionPtr region_,
                                 std::optional<QList<InstanceTemplatePtr>> instance_templates,
                                 std::optional<QList<CloudInstanceTypeDefPtr>> instance_types,
                                 std::optional<QString> subtitle_, bool highlight_subtitle_,
                                 std::optional<QString> extension_requested_)
    : LaunchDialogBase(parent), ui(std::make_unique<Ui::FormK8slaunch>()), region(std::move(region_)),
      _instance_templates(std::move(instance_templates)), _instance_types(std::move(instance_types)),
      subtitle(std::move(subtitle_)), highlight_subtitle(highlight_subtitle_),
      extension_requested(std::move(extension_requested_))
{
    _setup_form(*ui);
    _update_widget_visibility();
    _create_event_handlers();
    _set_defaults();
    _load_instance_templates();
    _load_instance_types();
    _instance_type_changed();
    _adjust_auto_shutdown();
    _instance_template_changed();
    _handle_extras();
    _set_auto_node_name();
}

K8sLaunchDialog::~K8sLaunchDialog() = default;

CloudInstanceTypeDefPtr K8sLaunchDialog::selected_instance_type() const
{
    return ui->instance_type_combo->currentData().value<CloudInstanceTypeDefPtr>();
}

QString K8sLaunchDialog::entered_name() const
{
    return ui->name_edit->text();
}

void K8sLaunchDialog::_set_auto_node_name()
{
    QString name = WorkerNodeNamer::get_auto_node_name();
    if (has_extension())
        name.replace(QLatin1Char('-'), QLatin1Char('-') + *extension + QLatin1Char('-'));
    ui->name_edit->setText(name);
}

void K8sLaunchDialog::_handle_extras()
{
    if (subtitle && !subtitle->isEmpty()) {
        ui->subtitle_label->setText(*subtitle);
        ui->subtitle_label->show();
        if (highlight_subtitle)
            highlight_widget(ui->subtitle_label, 5000);
    } else {
        ui->subtitle_label->hide();
    }
    if (!extension_requested || extension_requested->isEmpty())
        return;
    for (int i = 0; i < ui->instance_template_combobox->count(); ++i) {
        const auto candidate = ui->instance_template_combobox->itemData(i).value<InstanceTemplatePtr>();
        if (candidate && _get_extension_name(*candidate) == *extension_requested) {
            ui->instance_template_combobox->setCurrentIndex(i);
            return;
        }
    }
}

void K8sLaunchDialog::_set_defaults()
{
    ui->instance_type_warning_label->setText(QString());
    ui->instance_template_warning_label->setText(QString());
    ui->instance_details_label->setText(QString());
}

void K8sLaunchDialog::_create_event_handlers()
{
    connect(ui->advanced_button, &QToolButton::pressed, this, &K8sLaunchDialog::_on_advanced_button);
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &K8sLaunchDialog::_on_ok);
    // Cancel reaches reject through the form's own connection.
    connect(ui->instance_type_combo, &QComboBox::currentIndexChanged, this, [this] { _instance_type_changed(); });
    connect(ui->instance_template_combobox, &QComboBox::currentIndexChanged, this,
            [this] { _instance_template_changed(); });
}

void K8sLaunchDialog::_on_ok()
{
    if (!selected_instance_type()) {
        alertbox.error(QStringLiteral("Please select cloud worker type"), {.user_error = true});
        return;
    }
    if (!_check_version_on_ok())
        return;
    _persist_auto_shutdown_minutes();
    accept();
}

void K8sLaunchDialog::_load_instance_templates()
{
    if (!_instance_templates)
        return;
    ui->instance_template_combobox->clear();
    for (const InstanceTemplatePtr &instance_template : *_instance_templates)
        ui->instance_template_combobox->addItem(
            _get_instance_template_user_friendly_text(instance_template->instance_template_id),
            QVariant::fromValue(instance_template));
}

QString K8sLaunchDialog::_get_instance_template_user_friendly_text(const QString &template_id) const
{
    const QString &prefix = InstanceTemplate::IMAGE_PREFIX;
    if (!template_id.startsWith(prefix))
        return template_id;
    QString text = template_id;
    text.remove(prefix);
    if (text.startsWith(QLatin1Char(':')))
        return QStringLiteral("Core ") + text.replace(QLatin1Char(':'), QLatin1Char('v'));
    text.remove(QLatin1Char('-'));
    const QString extension_name = text.left(text.indexOf(QLatin1Char(':')));
    try {
        text.replace(extension_name, ZLVConnNames::get_name_with_str(extension_name));
    } catch (const std::exception &) {
        logger.error(QStringLiteral("Could not get friendly name for ") + extension_name, true);
        text = text.left(1).toUpper() + text.mid(1).toLower();
    }
    return QStringLiteral("Core + ") + text.replace(QLatin1Char(':'), QStringLiteral(" v"));
}

void K8sLaunchDialog::_load_instance_types()
{
    if (!_instance_types)
        return;
    const QSignalBlocker blocker(ui->instance_type_combo);
    ui->instance_type_combo->clear();
    CloudInstanceTypeDefPtr default_type;
    for (const CloudInstanceTypeDefPtr &type : *_instance_types) {
        if (type->is_default)
            default_type = type;
        ui->instance_type_combo->addItem(type->instance_type, QVariant::fromValue(type));
    }
    ui->instance_type_combo->addItem(USE_LARGER_CAPACITY);
    if (default_type)
        ui->instance_type_combo->setCurrentIndex(ui->instance_type_combo->findText(default_type->instance_type));
}

QString K8sLaunchDialog::larger_capacity_message()
{
    return QStringLiteral("Your current cloud setup does not offer larger capacity.<br/> Please <a href=\"%1\">"
                          "check alternatives</a> for options up to 4096GB memory and 128+ CPUs.")
        .arg(LARGER_CAPACITY_URL);
}

void K8sLaunchDialog::_instance_type_changed()
{
    _hide_instance_type_warning_message();
    QString details;
    if (const CloudInstanceTypeDefPtr type = selected_instance_type()) {
        details = _get_instance_type_text(*type);
        // A size never lifts the lock of a version the client is too old for.
        _set_ok_enabled(!_incompatibility_message());
    } else if (ui->instance_type_combo->currentText() == USE_LARGER_CAPACITY) {
        details = larger_capacity_message();
        _set_ok_enabled(false);
    } else {
        details = QStringLiteral("Cloud Worker not available");
        _set_ok_enabled(false);
    }
    ui->instance_details_label->setText(details);
    adjustSize();
}

void K8sLaunchDialog::_hide_instance_type_warning_message()
{
    ui->instance_type_warning_label->hide();
}

QString K8sLaunchDialog::_get_instance_type_text(const CloudInstanceTypeDef &instance_type)
{
    return QStringLiteral("&bull; ") + as_given(instance_type.cpu_cores) + QStringLiteral(" CPUs<br/>&bull; ")
           + whole_or_shortest(instance_type.memory_gb) + QStringLiteral("GB Memory");
}

std::optional<QString> K8sLaunchDialog::_get_extension_name(const InstanceTemplate &instance_template)
{
    const QString &id = instance_template.instance_template_id;
    const qsizetype colon = id.indexOf(QLatin1Char(':'));
    // An id without a version tag is no image of ours; it carries no extension.
    if (colon < 0)
        return std::nullopt;
    const QString image = id.left(colon);
    const qsizetype dash = image.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::nullopt;
    return image.mid(dash + 1);
}

QString K8sLaunchDialog::_get_extension_friendly_name(const QString &extension_name) const
{
    QString name;
    try {
        name = ZLVConnNames::get_name_with_str(extension_name) + QStringLiteral(" connectivity");
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Could not find user friendly name for extension ") + extension_name, true);
        name = extension_name;
    }
    return QStringLiteral("&bull; ") + name;
}

void K8sLaunchDialog::_update_extensions(const InstanceTemplate &selected)
{
    extension = _get_extension_name(selected);
    if (has_extension())
        ui->feature_summary_label->setText(_get_extension_friendly_name(*extension));
    ui->feature_title_label->setVisible(has_extension());
    ui->feature_summary_label->setVisible(has_extension());
    _set_auto_node_name();
}

void K8sLaunchDialog::_instance_template_changed()
{
    if (const InstanceTemplatePtr chosen = selected_instance_template()) {
        _compare_selected_version_with_app_version_and_warn_user();
        _update_extensions(*chosen);
    }
    adjustSize();
}

// ---- AWS launch dialog ------------------------------------------------------------------------

CloudLaunchDialog::CloudLaunchDialog(QWidget *parent, CloudRegionPtr region_,
                                     QList<InstanceTemplatePtr> instance_templates)
    : LaunchDialogBase(parent), ui(std::make_unique<Ui::FormCloudlaunch>()), region(std::move(region_)),
      _instance_templates(std::move(instance_templates))
{
    _setup_form(*ui);
    _update_widget_visibility();
    _create_constraints();
    _set_defaults();
    _load_instance_families();
    _set_auto_node_name();
    _adjust_auto_shutdown();
    _create_event_handlers();
    _instance_family_changed();
    _instance_template_changed();
}

CloudLaunchDialog::~CloudLaunchDialog() = default;

CloudInstanceTypeDefPtr CloudLaunchDialog::selected_cloud_instance_type_def() const
{
    return ui->instance_type_combo->currentData().value<CloudInstanceTypeDefPtr>();
}

std::optional<int> CloudLaunchDialog::entered_disk_size() const
{
    bool ok = false;
    const int size = ui->disk_size_edit->text().toInt(&ok);
    return ok ? std::optional<int>(size) : std::nullopt;
}

QString CloudLaunchDialog::entered_name() const
{
    return ui->name_edit->text();
}

void CloudLaunchDialog::_create_constraints()
{
    ui->disk_size_edit->setValidator(new QIntValidator(0, 999, this));
}

void CloudLaunchDialog::_set_defaults()
{
    ui->instance_type_warning_label->setText(QString());
    ui->instance_template_warning_label->setText(QString());
    ui->instance_details_label->setText(QString());
    ui->disk_size_edit->setText(QString::number(core_conf.cloud__default_cpu_node_disk_size()));
}

void CloudLaunchDialog::_create_event_handlers()
{
    connect(ui->advanced_button, &QToolButton::pressed, this, &CloudLaunchDialog::_on_advanced_button);
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &CloudLaunchDialog::_on_ok);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &CloudLaunchDialog::reject);
    connect(ui->instance_type_combo, &QComboBox::currentIndexChanged, this, [this] { _instance_type_changed(); });
    connect(ui->instance_family_combo, &QComboBox::currentIndexChanged, this, [this] { _instance_family_changed(); });
    connect(ui->instance_template_combobox, &QComboBox::currentIndexChanged, this,
            [this] { _instance_template_changed(); });
}

void CloudLaunchDialog::_load_instance_families()
{
    for (const CloudInstanceFamily family : cloud_instance_family_list())
        ui->instance_family_combo->addItem(cloud_instance_family_value(family), QVariant::fromValue(int(family)));
}

void CloudLaunchDialog::_instance_family_changed()
{
    const QVariant data = ui->instance_family_combo->currentData();
    QList<CloudInstanceTypeDefPtr> types;
    if (data.isValid())
        types = CloudInstances::filter(CloudInstanceFamily(data.toInt()), region ? region->name : QString(),
                                       core_conf.development_settings__use_development_ami());
    _load_instance_types(types);
    _instance_type_changed();
}

void CloudLaunchDialog::_load_instance_types(const QList<CloudInstanceTypeDefPtr> &instance_types)
{
    const QSignalBlocker blocker(ui->instance_type_combo);
    ui->instance_type_combo->clear();
    CloudInstanceTypeDefPtr default_type;
    for (const CloudInstanceTypeDefPtr &type : instance_types) {
        if (type->cloud.toLower().startsWith(QLatin1String("local")))
            continue;
        ui->instance_type_combo->addItem(_get_instance_type_text(*type), QVariant::fromValue(type));
        if (type->instance_type == QLatin1String("m5.large")
            || (CoreDef::DEBUG && type->instance_type == QLatin1String("t3.small")))
            default_type = type;
    }
    if (!default_type)
        return;
    for (int i = 0; i < ui->instance_type_combo->count(); ++i)
        if (ui->instance_type_combo->itemData(i).value<CloudInstanceTypeDefPtr>() == default_type)
            ui->instance_type_combo->setCurrentIndex(i);
}

QString CloudLaunchDialog::_get_instance_type_text(const CloudInstanceTypeDef &type, bool long_text)
{
    const QString power = whole_or_shortest(type.power);
    if (!long_text)
        return power + QStringLiteral("x | ") + type.instance_type + QLatin1Char(' ');
    QString text = QStringLiteral("<ul><li><b>") + power + QStringLiteral("x power ") + type.instance_type
                   + QStringLiteral("</b></li><li>") + as_given(type.cpu_cores) + QStringLiteral(" Intel vCPUs</li>");
    if (type.gpu_cores > 0) {
        QString gpu_kind = QStringLiteral(" ");
        if (type.instance_type.startsWith(QLatin1String("g4")))
            gpu_kind = QStringLiteral("Nvidia T4");
        else if (type.instance_type.startsWith(QLatin1String("g5")))
            gpu_kind = QStringLiteral("Nvidia A10");
        else if (type.instance_type.startsWith(QLatin1String("p3")))
            gpu_kind = QStringLiteral("Nvidia V100");
        else if (type.instance_type.startsWith(QLatin1String("p4")))
            gpu_kind = QStringLiteral("Nvidia A100");
        text += QStringLiteral("<li>") + QString::number(type.gpu_cores) + QLatin1Char(' ') + gpu_kind
                + QStringLiteral(" GPU") + (type.gpu_cores > 1 ? QStringLiteral("s") : QString())
                + QStringLiteral("</li>");
    }
    text += QStringLiteral("<li>") + whole_or_shortest(type.memory_gb) + QStringLiteral("GB Memory</li>");
    if (type.local_ssd && *type.local_ssd != 0)
        text += QStringLiteral("<li>") + QString::number(*type.local_ssd) + QStringLiteral("GB ")
                + (type.power > 4 ? QStringLiteral("fast & ") : QString()) + QStringLiteral("temporary SSD storage</li>");
    QString network = type.network;
    if (network.startsWith(QLatin1Char('~')))
        network.replace(QLatin1Char('~'), QStringLiteral("Up to "));
    text += QStringLiteral("<li>") + network + QStringLiteral("Gb network bandwidth</li></ul>");
    return text;
}

void CloudLaunchDialog::_instance_type_changed()
{
    _hide_instance_type_warning_message();
    QString details = QStringLiteral("<ul><li>Cloud Worker not available</li></ul>");
    if (const CloudInstanceTypeDefPtr type = selected_cloud_instance_type_def()) {
        ui->disk_size_edit->setText(QString::number(type->gpu_cores > 0 ? core_conf.cloud__default_gpu_node_disk_size()
                                                                        : core_conf.cloud__default_cpu_node_disk_size()));
        _populate_instance_template_combobox();
        details = _get_instance_type_text(*type, true);
    }
    ui->instance_details_label->setText(details);
    adjustSize();
}

std::optional<QList<InstanceTemplatePtr>> CloudLaunchDialog::_get_prepared_instance_templates() const
{
    if (_instance_templates.isEmpty())
        return std::nullopt;
    const CloudInstanceTypeDefPtr type = selected_cloud_instance_type_def();
    const bool gpu = type && type->gpu_cores > 0;
    QList<InstanceTemplatePtr> suitable;
    for (const InstanceTemplatePtr &instance_template : _instance_templates)
        if (instance_template && instance_template->is_gpu == gpu)
            suitable << instance_template;
    std::stable_sort(suitable.begin(), suitable.end(), [](const InstanceTemplatePtr &a, const InstanceTemplatePtr &b) {
        return a->created_date > b->created_date;
    });
    return suitable;
}

void CloudLaunchDialog::_populate_instance_template_combobox()
{
    ui->instance_template_combobox->clear();
    if (const auto templates = _get_prepared_instance_templates())
        for (const InstanceTemplatePtr &instance_template : *templates)
            ui->instance_template_combobox->addItem(instance_template->friendly_name,
                                                    QVariant::fromValue(instance_template));
}

void CloudLaunchDialog::_instance_template_changed()
{
    if (selected_instance_template())
        _compare_selected_version_with_app_version_and_warn_user();
    adjustSize();
}

void CloudLaunchDialog::_hide_instance_type_warning_message()
{
    ui->instance_type_warning_label->hide();
}

void CloudLaunchDialog::_on_ok()
{
    _hide_instance_type_warning_message();
    if (!selected_cloud_instance_type_def()) {
        alertbox.error(QStringLiteral("Please select a Cloud Worker type"), {.user_error = true});
        return;
    }
    if (!selected_instance_template()) {
        alertbox.error(QStringLiteral("No Cloud Worker version suits this instance type. Please choose another type."),
                       {.user_error = true});
        return;
    }
    if (!entered_disk_size() || *entered_disk_size() <= 0) {
        alertbox.error(QStringLiteral("Please enter the disk size in GB (1 to 999)."), {.user_error = true});
        return;
    }
    if (!_check_version_on_ok())
        return;
    _persist_auto_shutdown_minutes();
    accept();
}
