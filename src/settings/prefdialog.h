#pragma once

#include "prefpages.h"

#include "common/commonwidgets_dialog.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class FormPrefdialog;
}

// One page of the settings dialog: its name (what view_tab knows it by), its tab title and
// picture, the text shown when it cannot be built, and how it is made.
struct SettingsPageSpec
{
    QString name;
    QString title;
    QString icon_path;
    QString error_text;
    std::function<SettingsTab *(QWidget *parent, std::function<void()> on_ui_changed)> make;
};

// The settings dialog: six pages (Cloud, AWS, Container, Mlflow, Network, Other), each built under
// its own guard so one broken page does not keep the others away. OK verifies every page first
// and saves them, in tab order, only when all verified, into one batch of files that replace
// the old ones together; a failed save writes nothing, is shown, and the dialog stays open. Showing it non-modally with auto-configuration text opens the AWS page's
// add-cloud-user dialog pre-filled. GUI thread only.
class SettingsDialog : public ZLVDialog
{
    Q_OBJECT

public:
    static inline const QString ADD_CLOUD_CONFIG_SECTION = QStringLiteral("add_cloud_config");

    SettingsDialog(QWidget *parent, const std::optional<QString> &auto_config = std::nullopt,
                   const QString &view_tab_name = {}, bool k8s_required = false,
                   QList<SettingsPageSpec> page_specs = default_page_specs());
    ~SettingsDialog() override;

    static QList<SettingsPageSpec> default_page_specs();

    // Shows the dialog, then applies the auto-configuration text.
    void show();
    void handle_auto_config();
    // Makes the page current; a page that was not built is logged and nothing else happens.
    void view_tab(SettingsTab *tab_widget);
    void view_tab(const QString &tab_name);
    void accept() override;
    void _on_ui_changed();

    // The page of a name, null when it was not built.
    SettingsTab *page(const QString &name) const;
    SettingsK8sTab *k8s_tab() const;
    SettingsAWSTab *fleetpage() const;
    SettingsContainerTab *container_tab() const;
    SettingsMlflowTab *mlflow_tab() const;
    SettingsNetworkTab *network_tab() const;
    SettingsGeneralTab *general_tab() const;

    std::optional<QString> auto_config;
    bool k8s_required = false;
    std::unique_ptr<Ui::FormPrefdialog> ui;
    QList<QPointer<SettingsTab>> tab_list;

protected:
    void setVisible(bool visible) override;

private:
    void _initialize_tabs(const QList<SettingsPageSpec> &page_specs);
    void _add_tab(SettingsTab *tab, const QString &tab_name, const QString &icon_path);
    void _view_named_page(const QString &name);
    void _node_home_aws_button_clicked();
    void _node_home_container_button_clicked();

    QHash<QString, QPointer<SettingsTab>> _pages;
    QHash<QString, QString> _titles;
    bool _auto_config_handled = false;
};
