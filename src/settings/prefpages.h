#pragma once

#include "prefpanels.h"

#include <QFont>
#include <QPointer>
#include <QString>

#include <functional>

class QSpacerItem;
class QVBoxLayout;

// A page of the settings dialog. The dialog verifies every page first and saves them, in tab
// order, only when all verified; a page wraps one panel and hands it the save.
class SettingsTab : public SettingsWidget
{
    Q_OBJECT

public:
    // on_ui_changed: the dialog's re-fit, for a page whose contents changed size.
    SettingsTab(QWidget *parent, std::function<void()> on_ui_changed);
    ~SettingsTab() override;

    // Whether the page may be saved now; a page that says no tells the user why.
    virtual bool verify() = 0;
    // Writes the page's values; throws on a failed write.
    virtual void on_save() = 0;

    // The widget given to the constructor (Qt's parent() may change; this stays).
    QPointer<QWidget> parent_widget;
    std::function<void()> on_ui_changed;
    QVBoxLayout *main_vertical_layout = nullptr;

protected:
    // The common frame: expanding size policy, object name, layout holding the panel over a
    // spacer.
    void _lay_out(const QString &object_name, QWidget *panel, QSpacerItem *spacer,
                  Qt::Alignment panel_alignment = {});
};

// "Cloud": where Cloud Workers run, and the service logins.
class SettingsK8sTab : public SettingsTab
{
    Q_OBJECT

public:
    static inline const QString ZLV_CLOUD = QStringLiteral("ZLV_CLOUD");
    static inline const QString ENT_CLOUD = QStringLiteral("ENT_CLOUD");
    static inline const QString AWS_CLOUD = QStringLiteral("AWS_CLOUD");
    static inline const QString LOCAL_CLOUD = QStringLiteral("LOCAL_CLOUD");

    SettingsK8sTab(QWidget *parent, std::function<void()> on_ui_changed);
    bool verify() override { return true; }
    void on_save() override;
    void _cloud_type_changed(const QString &new_selection);
    void on_ent_cloud();

    SettingsK8sWidget *k8s_conf_widget = nullptr;
    QFont _regular_option_font;
    QFont _large_option_font;
    QString _current_cloud_option;

private:
    void _set_option_fonts();
    void _create_event_handlers();
};

// "AWS": the AWS cloud users.
class SettingsAWSTab : public SettingsTab
{
    Q_OBJECT

public:
    SettingsAWSTab(QWidget *parent, std::function<void()> on_ui_changed);
    bool verify() override { return true; }
    void on_save() override;

    SettingsAWSUserWidget *cloud_user_widget = nullptr;
    QSpacerItem *spacer = nullptr;

private:
    void _cloud_user_list_changed();
};

// "Container": local container support.
class SettingsContainerTab : public SettingsTab
{
    Q_OBJECT

public:
    SettingsContainerTab(QWidget *parent, std::function<void()> on_ui_changed);
    bool verify() override { return true; }
    void on_save() override;

    SettingsContainerWidget *container_conf_widget = nullptr;
};

// "Mlflow": the shared MLflow store.
class SettingsMlflowTab : public SettingsTab
{
    Q_OBJECT

public:
    SettingsMlflowTab(QWidget *parent, std::function<void()> on_ui_changed);
    bool verify() override { return true; }
    void on_save() override;

    SettingsMlflowWidget *mlflow_conf_widget = nullptr;
};

// "Network": the proxy and the custom AWS network. Two different proxy passwords fail the
// verification, so a mismatch saves no page at all.
class SettingsNetworkTab : public SettingsTab
{
    Q_OBJECT

public:
    SettingsNetworkTab(QWidget *parent, std::function<void()> on_ui_changed);
    bool verify() override;
    void on_save() override;

    SettingsNetworkWidget *network_widget = nullptr;
};

// "Other": debug mode and the unsaved-work warning.
class SettingsGeneralTab : public SettingsTab
{
    Q_OBJECT

public:
    SettingsGeneralTab(QWidget *parent, std::function<void()> on_ui_changed);
    bool verify() override { return true; }
    void on_save() override;

    SettingsGeneralWidget *settings_general_widget = nullptr;
};
