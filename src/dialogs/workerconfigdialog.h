#pragma once

// The dialog that moves a worksheet to a Cloud Worker, reloads or replicates it, or changes its
// Cloud Worker, data source, engine or sampling. It only collects choices: OK, Reload and
// Replicate close it and call the page back, which reads them. GUI thread only.

#include "foundation/savemode.h"

#include "common/commonwidgets_dialog.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SamplingSettingsWidget;
namespace Ui {
class FormWorkerconfig;
}

// What the dialog needs of the Cloud Worker manager. The dialogs sit below the manager's layer,
// so the shell installs one built on the real manager; tests install their own.
class WorkerConfigFleet
{
public:
    // The figures the manager holds for a worker from its last fetch.
    struct NodeFigures
    {
        std::optional<qint64> free_mem_bytes;
        std::optional<double> free_mem_gb;
        std::optional<double> free_mem_percentage;
        std::optional<int> workers_count;
        // The worker's size where its records have no instance type (a worker of this computer).
        CloudInstanceTypeDefPtr capacity;
    };
    // One worker process: its operating-system process id and the memory it uses, in bytes.
    struct WorkerStat
    {
        std::optional<qint64> os_pid;
        std::optional<qint64> memory_bytes;
    };

    virtual ~WorkerConfigFleet() = default;

    virtual QList<CloudRegionPtr> get_region_list() = 0;
    virtual QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) = 0;
    virtual CloudRegionPtr get_preferred_region() = 0;
    // Starts the manager's launch flow for a new worker in the region; reports on its own.
    virtual void launch_with_dialog(const CloudRegionPtr &region) = 0;
    // True when online; otherwise the manager asks the user to go online and answers false.
    virtual bool verify_wn_is_active() = 0;
    // Fetches the worker's figures in the background.
    virtual void refresh_node_system_stat(const CloudNodePtr &node) = 0;
    // From the manager's cache, never from the network: none until the figures were fetched.
    virtual std::optional<NodeFigures> node_figures(const CloudNodePtr &node) = 0;
    // From the cache too; may throw when the worker gives no answer.
    virtual WorkerStat get_worker_stat(const CloudNodePtr &node, const QString &worker_id) = 0;

    // The installed manager, or null when none is (the dialog then lists no workers).
    static WorkerConfigFleet *instance();
    // Installs a manager (null: none) and returns the one it replaces. Not owned.
    static WorkerConfigFleet *install(WorkerConfigFleet *fleet);
};

class CloudWorkerConfigDialog : public ZLVDialog
{
    Q_OBJECT

public:
    static inline const QString PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
    static inline const QString LAUNCH_NEW = QStringLiteral("LAUNCH_NEW");

    CloudWorkerConfigDialog(QWidget *parent, std::function<void(CloudWorkerConfigDialog &)> on_cloud_worker_config_ok,
                            int parent_tab_id, ConnConfPtr conn_conf, SamplingSettingsPtr sampling_settings,
                            CloudWorkerConfigTask task = CloudWorkerConfigTask::DEFAULT, CloudNodePtr node = {},
                            std::optional<QString> worker_id = {});
    ~CloudWorkerConfigDialog() override;

    void refresh_ui();
    void bind_node_info();
    // The worker of the current entry; none for the prompt, "Start New" or an empty list.
    CloudNodePtr get_selected_node() const;
    SamplingSettingsPtr get_selected_sampling_settings() const;
    bool is_node_details_visible() const;

    // The combo helpers the page once used, kept for callers outside this dialog.
    static void _update_data_combo(QComboBox *combo, const QStringList &items);
    static void _set_combo_selected_data(QComboBox *combo, const QVariant &data);

    std::unique_ptr<Ui::FormWorkerconfig> ui;
    std::function<void(CloudWorkerConfigDialog &)> on_cloud_worker_config_ok;
    const int parent_tab_id;
    ConnConfPtr conn_conf;
    const CloudWorkerConfigTask task;
    const CloudNodePtr node;
    const std::optional<QString> worker_id;
    bool reload_requested = false;
    bool replicate_requested = false;
    WorkerConfigFleet *workerfleet = nullptr;
    SamplingSettingsWidget *sampling_settings_widget = nullptr;
    // The widgets each highlight went to, in order (the task view's record of what it pointed at).
    QList<QWidget *> highlighted_widgets;

    void _initialize_ui_with_reason();
    void _bind_data_source_info();
    void _bind_sampling_settings();
    void _data_source_tool_button_clicked();
    void _on_ok();
    void _on_reload();
    void _on_replicate();
    void _on_cancel();

    void _populate_cloud_nodes_combo();
    void _selected_cloud_node_changed();
    void _update_selected_node_info(const CloudNodePtr &selected);
    void _set_selected_node_as_none();
    CloudRegionPtr _current_worker_region() const;
    void _bind_worker_status();
    void _on_node_details_button();
    void _show_cloud_node_details();
    void _hide_cloud_node_details();

private:
    void _highlight(QWidget *widget);

    SamplingSettingsPtr _sampling_settings;
    QList<CloudNodePtr> _listed_nodes; // item data of worker entries: an index into this list
};
