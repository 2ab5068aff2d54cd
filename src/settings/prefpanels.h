#pragma once

#include "common/commonwidgets_dialog.h"
#include "foundation/alertbox.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_conf.h"

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class FormPrefK8slogin;
class FormPrefK8s;
class FormPrefMlflow;
class FormPrefGeneral;
class FormPrefNetwork;
class FormPrefContainer;
class FormPrefAwsuser;
class FormPrefWorkerhome;
} // namespace Ui

class QLabel;
class QPlainTextEdit;
class QProcess;
class QPushButton;

class AppConf;
class AppState;
class CheckContainerStatusThread;
struct ContainerEngineStatus;
class CheckZlvContainerImagesThread;
class CloudAppManager;
class CoreConf;
class GetAvailableContainerImageVersionsThread;
class IconBank;
class K8sLoginThread;
class Logger;
class ZLVThread;

// Settings jobs outlive the dialogs and panels that start them (a running thread must not be
// destroyed with its window): they belong to this process-wide object, and their answers are
// dropped once the window that asked is gone.
QObject *settings_job_owner();

// Makes the documentation links of a form's labels (ZLVDocsPageUrl::DOCS_LINK_SCHEME) addresses
// of the documentation.
void resolve_docs_links(QWidget *form);

// The base of every settings panel and settings page: the process-wide handles a panel works
// with, gathered once. GUI thread only.
class SettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsWidget(QWidget *parent);
    ~SettingsWidget() override;

    AppState &appstatus;
    CoreConf &core_conf;
    AppConf &appsettings;
    CloudAppManager &workerfleet;
    Logger &logger;
    IconBank &icons;
    // Boxes open window-modal over this widget.
    std::unique_ptr<MsgBox> alertbox;
};

// What a settings page asks of the panel it wraps: configuration to widgets, and back.
class SettingsPanel
{
public:
    virtual ~SettingsPanel() = default;
    virtual void refresh_ui() = 0;
    // Throws on a failed write; the page hands the failure to the dialog.
    virtual void save() = 0;
};

// Logs in to a Kubernetes-based service, changes the password of a login or resets it with a
// code the service e-mails. The work runs in one K8sLoginThread at a time; the dialog accepts
// itself only after a success, holding the new login in k8s_config.
class SettingsK8sLoginDialog : public ZLVDialog
{
    Q_OBJECT

public:
    SettingsK8sLoginDialog(QWidget *parent, K8sConfigPtr initial_k8s_config = {},
                           const QString &default_host_url = {}, bool change_password = false,
                           bool is_saas = false);
    ~SettingsK8sLoginDialog() override;

    std::unique_ptr<Ui::FormPrefK8slogin> ui;
    K8sConfigPtr k8s_config;
    const K8sConfigPtr initial_k8s_config;
    QString default_host_url;
    bool is_saas = false;
    bool change_password = false;
    bool password_reset_code_sent = false;
    // The one job in progress; null when idle. The job itself belongs to settings_job_owner().
    QPointer<K8sLoginThread> k8s_login_thread;

    // None when the password passes, else the message of the first rule it breaks.
    static std::optional<QString> _complex_password(const QString &password);
    static QString _get_icon_url(const QString &task);

    void _on_ok();
    void _on_cancel();
    void _on_forgot_password();
    void _login();
    void _change_or_reset_password(const QString &task);
    bool _validate_new_password(const QString &task);
    std::optional<QString> _get_email();
    void _set_visibility_and_labels();

private:
    void _initialize();
    void _create_event_handlers();
    void _start_job(K8sLoginThread *job);
    void _k8s_login_finished(K8sLoginThread *job);

    // What login mode shows, for a dialog that returns to it after a password change.
    QString _login_window_title;
    QPixmap _login_header_pixmap;
    QString _login_header_text;
    QString _login_password_placeholder;
};

// The service logins of the Cloud page. It edits a copy of the stored list; save hands the copy
// to the Cloud Worker manager, which stores and announces it.
class SettingsK8sWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    static inline const QString SAAS_SERVICE_URL = QStringLiteral("https://cloud.zelvorant.ai");
    static inline const QString SAAS_SERVICE_PREVIEW_URL = QStringLiteral("https://preview.cloud.zelvorant.ai");

    explicit SettingsK8sWidget(QWidget *parent);
    ~SettingsK8sWidget() override;

    void refresh_ui() override;
    void save() override;
    void refresh_cluster_list_widget();

    void on_add_new_k8s_cluster();
    void _on_change_password();
    void _on_edit_k8s_cluster_config();
    void _on_delete_k8s_cluster_config();
    void _selected_cluster_changed();
    int _selected_cluster_index() const;

    // Opens the login dialog modally and answers its login, or none. Tests replace it.
    std::function<K8sConfigPtr(SettingsK8sWidget *panel, const K8sConfigPtr &initial,
                               const QString &default_host_url, bool change_password, bool is_saas)>
        login_dialog;

    std::unique_ptr<Ui::FormPrefK8s> ui;
    bool default_to_zlv_cloud = true;
    // The working list: copies of the stored records, so nothing reaches the store before save.
    QList<K8sConfigPtr> ks8_config_list;
    bool option_is_zlv_cloud = true;

private:
    void _create_event_handlers();
    void _adjust_fonts();
    // Appends the login, or replaces the one with the same service address and e-mail.
    void _add_or_replace(const K8sConfigPtr &k8s_config);
};

// The shared MLflow store.
class SettingsMlflowWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    explicit SettingsMlflowWidget(QWidget *parent);
    ~SettingsMlflowWidget() override;
    void refresh_ui() override;
    void save() override;

    std::unique_ptr<Ui::FormPrefMlflow> ui;
};

// Debug mode and the warning about unsaved work on closing.
class SettingsGeneralWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    explicit SettingsGeneralWidget(QWidget *parent);
    ~SettingsGeneralWidget() override;
    void refresh_ui() override;
    void save() override;

    std::unique_ptr<Ui::FormPrefGeneral> ui;
};

// The proxy and the custom AWS network.
class SettingsNetworkWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    static inline const QString PASSWORDS_DIFFER =
        QStringLiteral("Your network proxy passwords do not match. Please enter again");
    static inline const QString PORT_INVALID =
        QStringLiteral("The proxy port must be a whole number from 1 to 65535, or empty for none.");

    explicit SettingsNetworkWidget(QWidget *parent);
    ~SettingsNetworkWidget() override;
    void refresh_ui() override;
    // Throws UserError when the two password fields differ or the port is no port; nothing is
    // stored then.
    void save() override;
    // Whether the two password fields match.
    bool passwords_match() const;
    // Whether the proxy port is empty or a whole number from 1 to 65535.
    bool port_valid() const;
    static bool is_valid_port(const QString &port);

    std::unique_ptr<Ui::FormPrefNetwork> ui;

private:
    void _on_proxy_host_edit();
};

// Runs a container image pull as a job of its own and shows what the engine prints, where no
// terminal window can take it. Closing the window stops a pull still running.
class ContainerPullWindow : public QWidget
{
    Q_OBJECT

public:
    // program: the engine's path; arguments: "pull" and the image.
    ContainerPullWindow(QWidget *parent, const QString &program, const QStringList &arguments);
    ~ContainerPullWindow() override;

    bool is_running() const;

    QLabel *status_label = nullptr;
    QPlainTextEdit *output_edit = nullptr;
    QPushButton *close_button = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void _append_output();
    void _on_finished(int exit_code, bool crashed);
    void _stop();

    QProcess *_process = nullptr;
};

// Local container support: the switch, the engine and its status, the worker images and the
// pull command. Its three checks run as jobs; only the answer of the newest job of each kind is
// applied, and none once the panel is gone.
class SettingsContainerWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    // "ENGINE pull <worker image repository>:VERSION"; the repository is a setting of core.conf.
    static QString PULL_CONTAINER_IMG_TEMPLATE();
    static inline const QString CONTAINER_HELP_URL = ZLVDocsPageUrl::CONTAINER_SETUP_GUIDE;
    // Beside the engine until its first status answer arrives.
    static inline const QString CHECKING_TEXT = QStringLiteral("checking…");

    explicit SettingsContainerWidget(QWidget *parent);
    ~SettingsContainerWidget() override;
    void refresh_ui() override;
    void save() override;

    void _refresh_container_status();
    void _refresh_zlv_container_image_status();
    void _update_ui_for_existing_images(const std::optional<QStringList> &image_versions = std::nullopt);
    void _update_ui_for_available_versions(const std::optional<QString> &latest_suitable_image_v = QStringLiteral("latest"));
    void _run_pull_command();
    void _on_enable_containers_check();
    void _container_eng_combo_changed();

    std::unique_ptr<Ui::FormPrefContainer> ui;
    bool container_is_running = false;
    bool container_status_answered = false;
    QString container_ready_label_original_text;
    QString container_not_ready_label_original_text;
    QString zlv_container_image_label_original_text;
    QString pull_button_original_text;
    QPointer<CheckContainerStatusThread> _check_container_status_thread;
    QPointer<CheckZlvContainerImagesThread> _check_zlv_container_image_thread;
    QPointer<GetAvailableContainerImageVersionsThread> _check_zlv_available_container_image_thread;
    // The window of a pull that runs without a terminal, while it is open.
    QPointer<ContainerPullWindow> pull_window;

    // A terminal program that runs a command given after "-e" in a new window, as Debian's
    // x-terminal-emulator does; empty where there is none (or no display to open it on).
    static QString terminal_program();

private:
    void _create_event_handlers();
    void _start_check_container_status_thread();
    void _start_check_zlv_container_image_thread();
    void _start_check_zlv_available_container_image_thread();
    void _check_container_status_thread_finished(CheckContainerStatusThread *job);
    // The not-running notice for what the engine answered: missing, or installed and silent.
    void _show_engine_status(const ContainerEngineStatus &status);
    void _check_zlv_container_image_thread_finished(CheckZlvContainerImagesThread *job);
    void _check_zlv_available_container_image_thread_finished(GetAvailableContainerImageVersionsThread *job);
    void _ask_to_download_newer_version(const QString &latest_possible_image_v);
};

// The AWS cloud user configurations: the default one, adding one through the add-cloud-user
// dialog, deleting one.
class SettingsAWSUserWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    static inline const QString CREATE_NEW_TEXT = QStringLiteral(" (+) Create New  ");
    // Said in the add-user dialog when its keys came with an opened worksheet file.
    static inline const QString AUTO_CONFIG_KEYS_NOTICE = QStringLiteral(
        "These keys come from the opened worksheet file. Add them only if you trust its sender.");

    SettingsAWSUserWidget(QWidget *parent, std::function<void()> cloud_user_list_changed_callback);
    ~SettingsAWSUserWidget() override;
    void refresh_ui() override;
    void save() override;

    // keys_source: where pre-filled keys came from, said in the dialog.
    void show_add_cloud_user_dialog(CloudRegionPtr region = {}, const std::optional<QString> &access_key = {},
                                    const std::optional<QString> &secret_key = {},
                                    const QString &keys_source = {});
    void on_delete_user();
    CloudConfPtr _get_default_cloud_conf() const;
    // The stored configurations, in stored order, and the position of the default (-1: none).
    QList<CloudConfPtr> cloud_config_list() const;
    int default_config_index() const;

    // Runs the add-cloud-user dialog modally; answers whether it was accepted and the region it
    // was opened with. Tests replace it.
    std::function<std::pair<bool, CloudRegionPtr>(SettingsAWSUserWidget *panel, const CloudRegionPtr &region,
                                                  const QString &access_key, const QString &secret_key,
                                                  const QString &keys_source)>
        add_cloud_user_dialog;

    CloudRegionPtr region;
    std::function<void()> _cloud_user_list_changed_callback;
    // Set only by a choice of the user or an added user; filling the combo does not count.
    bool cloud_user_list_changed = false;
    std::unique_ptr<Ui::FormPrefAwsuser> ui;
    CloudConfPtr _current_selected_cloud_config;

    // Shortens a key to its first 3 and last 3 characters; empty for 6 characters or fewer.
    static QString masked_key(const QString &key);

private:
    void _prepare_ui_for_new_user();
    void _prepare_ui_for_existing_user();
    void _set_new_user_controls_visible(bool visible);
    void _set_existing_user_controls_visible(bool visible);
    void _populate_cloud_config_combobox();
    void _selected_cloud_config_changed();
    void _show_selected(int position);
    void _bind_selected_cloud_conf_data(const CloudConf &cloud_conf);
    void _set_cloud_combo_default_index();
    std::optional<int> _get_selected_cloud_user_list_index() const;

    bool _populating = false;
};

// The overview of the ways to get Cloud Workers; its two contact buttons open the contact page.
class SettingsNodeHomeWidget : public SettingsWidget, public SettingsPanel
{
    Q_OBJECT

public:
    static inline const QString CONTACT_US_PAGE_URL = QStringLiteral("https://zelvorant.ai/contact/");

    explicit SettingsNodeHomeWidget(QWidget *parent);
    ~SettingsNodeHomeWidget() override;
    void refresh_ui() override {}
    void save() override {}

    std::unique_ptr<Ui::FormPrefWorkerhome> ui;

private:
    void _contact_us();
};
