#pragma once

// The Cloud Worker launch dialogs and the automatic naming of new workers. The dialogs only
// collect and check input; the Cloud Worker manager reads their results after they closed
// accepted and launches. GUI thread only.

#include "common/commonwidgets_dialog.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/cloud/cloud_def.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QToolButton;
class UserNodeConf;

namespace Ui {
class FormK8slaunch;
class FormCloudlaunch;
}

// Proposes the name of a new Cloud Worker: "Worker-" and the core configuration's launch count
// plus one. Reading the name does not count a launch; the manager counts it.
class WorkerNodeNamer
{
public:
    static QString get_auto_node_name();
};

// What both launch dialogs share: the advanced area, the check of the chosen worker version
// against the client's, the suggested name and the automatic shutdown.
class LaunchDialogBase : public ZLVDialog
{
    Q_OBJECT

public:
    explicit LaunchDialogBase(QWidget *parent);

    // The chosen worker template, or null.
    InstanceTemplatePtr selected_instance_template() const;

    // The advanced area is open: its button's arrow points down.
    bool advanced_options_on() const;
    void _on_advanced_button();
    void _update_widget_visibility();

    // Enables OK, hides the warning, then compares the chosen template's versions with the
    // client's: a required version above it disables OK and warns; a recommended one above it
    // warns. Versions that cannot be read are logged and change nothing more.
    void _compare_selected_version_with_app_version_and_warn_user();
    void _show_version_warning_message(const QString &message);
    void _hide_version_warning_message();
    // The incompatibility text for a template the client is too old for; none when the template
    // suits it or its versions cannot be read.
    std::optional<QString> _incompatibility_message() const;

    virtual void _set_auto_node_name();
    void _adjust_auto_shutdown();
    // Stores the typed minutes when the box is checked and they are a positive whole number;
    // otherwise -1 (never).
    void _persist_auto_shutdown_minutes();

    UserNodeConf &user_node_conf;

protected:
    struct CommonWidgets
    {
        QToolButton *advanced_button = nullptr;
        QWidget *advanced_options_widget = nullptr;
        QLabel *instance_template_warning_label = nullptr;
        QComboBox *instance_template_combobox = nullptr;
        QDialogButtonBox *button_box = nullptr;
        QLineEdit *name_edit = nullptr;
        QCheckBox *auto_shutdown_check = nullptr;
        QLineEdit *auto_shutdown_line_edit = nullptr;
    };
    // Sets the dialog's form up and takes the widgets both forms have: first in each dialog's
    // constructor.
    template <typename Form>
    void _setup_form(Form &form)
    {
        form.setupUi(this);
        setWindowIcon(icons.cloud_icon);
        _common = {form.advanced_button,    form.advanced_options_widget, form.instance_template_warning_label,
                   form.instance_template_combobox, form.button_box, form.name_edit,
                   form.auto_shutdown_check, form.auto_shutdown_line_edit};
        change_font_size(form.advanced_button, {.increment_size = 1});
    }
    void _set_ok_enabled(bool enabled);
    // OK's checks shared by both dialogs once a size is chosen: the chosen version must suit
    // the client. Shows the reason and answers false when it does not.
    bool _check_version_on_ok();

    CommonWidgets _common;
};

// The launch dialog of a Kubernetes service region: size, features (a worker version with at
// most one extension), name and automatic shutdown.
class K8sLaunchDialog : public LaunchDialogBase
{
    Q_OBJECT

public:
    static inline const QString USE_LARGER_CAPACITY = QStringLiteral("Larger capacity");
    // Where the larger-capacity message sends the user.
    static inline const QString LARGER_CAPACITY_URL = QStringLiteral("https://zelvorant.ai/larger-capacity/");

    K8sLaunchDialog(QWidget *parent, CloudRegionPtr region,
                    std::optional<QList<InstanceTemplatePtr>> instance_templates,
                    std::optional<QList<CloudInstanceTypeDefPtr>> instance_types,
                    std::optional<QString> subtitle = {}, bool highlight_subtitle = true,
                    std::optional<QString> extension_requested = {});
    ~K8sLaunchDialog() override;

    // Results, read after the dialog closed accepted (and selected_instance_template()).
    // Null for "Larger capacity" and an empty list.
    CloudInstanceTypeDefPtr selected_instance_type() const;
    QString entered_name() const;

    bool has_extension() const { return extension && !extension->isEmpty(); }

    std::unique_ptr<Ui::FormK8slaunch> ui;
    const CloudRegionPtr region;
    const std::optional<QList<InstanceTemplatePtr>> _instance_templates;
    const std::optional<QList<CloudInstanceTypeDefPtr>> _instance_types;
    const std::optional<QString> subtitle;
    const bool highlight_subtitle;
    const std::optional<QString> extension_requested;
    // The chosen template's extension; none when it has none.
    std::optional<QString> extension;

    void _set_auto_node_name() override;
    void _handle_extras();
    void _set_defaults();
    void _create_event_handlers();
    void _on_ok();
    void _load_instance_templates();
    void _load_instance_types();
    QString _get_instance_template_user_friendly_text(const QString &template_id) const;
    void _instance_type_changed();
    void _hide_instance_type_warning_message();
    static QString _get_instance_type_text(const CloudInstanceTypeDef &instance_type);
    // The extension's short name in a template id: after the first "-" before the first ":".
    // None without one, and for an id without a version tag.
    static std::optional<QString> _get_extension_name(const InstanceTemplate &instance_template);
    QString _get_extension_friendly_name(const QString &extension_name) const;
    void _update_extensions(const InstanceTemplate &selected_instance_template);
    void _instance_template_changed();
    // The larger-capacity message, with its link.
    static QString larger_capacity_message();
};

// The launch dialog of an AWS region: instance family and type, worker version, disk size, name
// and automatic shutdown.
class CloudLaunchDialog : public LaunchDialogBase
{
    Q_OBJECT

public:
    CloudLaunchDialog(QWidget *parent, CloudRegionPtr region, QList<InstanceTemplatePtr> instance_templates);
    ~CloudLaunchDialog() override;

    // Results, read after the dialog closed accepted (and selected_instance_template()).
    CloudInstanceTypeDefPtr selected_cloud_instance_type_def() const;
    // The disk size in GB; none when the field does not hold a whole number.
    std::optional<int> entered_disk_size() const;
    QString entered_name() const;

    std::unique_ptr<Ui::FormCloudlaunch> ui;
    const CloudRegionPtr region;
    const QList<InstanceTemplatePtr> _instance_templates;

    void _create_constraints();
    void _set_defaults();
    void _create_event_handlers();
    void _load_instance_families();
    void _instance_family_changed();
    void _load_instance_types(const QList<CloudInstanceTypeDefPtr> &instance_types);
    static QString _get_instance_type_text(const CloudInstanceTypeDef &instance_type, bool long_text = false);
    void _instance_type_changed();
    // The templates that suit the chosen type (GPU or not), newest first; none without templates.
    std::optional<QList<InstanceTemplatePtr>> _get_prepared_instance_templates() const;
    void _populate_instance_template_combobox();
    void _instance_template_changed();
    void _hide_instance_type_warning_message();
    void _on_ok();
};
