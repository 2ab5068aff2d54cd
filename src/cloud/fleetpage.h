#pragma once

#include "pageframe/pagedeck_factory.h"
#include "pageframe/tab.h"
#include "common/nodetree.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QComboBox;
class ZLVThread;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QTreeView;
class QVBoxLayout;

// What the Cloud page asks of the Cloud Worker manager. The page reaches the manager only
// through this; the application's answers with workerfleet_glbl(), tests install a scripted one.
// GUI thread only.
class FleetPageManager
{
public:
    virtual ~FleetPageManager() = default;

    virtual QList<CloudRegionPtr> get_region_list() = 0;
    virtual QList<CloudNodePtr> get_node_list(const CloudRegionPtr &region) = 0;
    virtual CloudNodePtr find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) = 0;
    virtual void refresh_nodes_async(const CloudRegionPtr &region) = 0;
    // Handlers run on the GUI thread while `receiver` exists.
    virtual void on_regions_changed_connect(QObject *receiver, std::function<void()> handler) = 0;
    virtual void on_cloud_nodes_changed_connect(QObject *receiver, std::function<void()> handler) = 0;

    virtual bool verify_wn_is_active() = 0;
    virtual void launch_with_dialog(const CloudRegionPtr &region) = 0;
    virtual void start_or_reboot(const CloudNodePtr &node, bool reboot) = 0;
    virtual void reset_node(const CloudNodePtr &node) = 0;
    virtual void stop_node(const CloudNodePtr &node) = 0;
    virtual void terminate_node(const CloudNodePtr &node) = 0;
    // A log job is loading or its log is still shown.
    virtual bool node_logs_busy() = 0;
    virtual void get_node_logs(const CloudNodePtr &node) = 0;
    virtual void replicate_node(const CloudNodePtr &source_node, const CloudNodePtr &target_node) = 0;
    virtual void ssh_node(const CloudNodePtr &node) = 0;
    virtual void notebook_node(const CloudNodePtr &node) = 0;
    virtual void mlflow_node(const CloudNodePtr &node) = 0;
    virtual void airflow_node(const CloudNodePtr &node) = 0;
    // A job, not started, that reads the worker's memory, disk and process figures into its
    // record; none where there is nothing to read.
    virtual ZLVThread *make_node_figures_job(const CloudNodePtr &node) = 0;

    // The manager the pages use; the application's unless a test installed another.
    static FleetPageManager &instance();
    // Installs the manager of later pages (tests); null restores the application's.
    static void set_instance(std::shared_ptr<FleetPageManager> manager);
};

// The page that lists the Cloud Workers of the selected region with their state and capacity
// and hands every worker command to the Cloud Worker manager. The page keeps no region or
// worker data of its own: it asks the manager each time and redraws on the manager's events.
class CloudTab : public Tab, public CloudPageOps
{
    Q_OBJECT

public:
    // The cloud vendor's guide to moving a worker's disk by hand.
    static inline const QString EBS_GUIDE_URL =
        QStringLiteral("https://docs.aws.amazon.com/AWSEC2/latest/UserGuide/ebs-attaching-volume.html");

    CloudTab(int tab_id, const QString &tab_name, TabState state = TabState::UNKNOWN);
    ~CloudTab() override;

    // Registers the page with the page factory, so the Cloud command opens it.
    static void register_page_maker();

    bool open(const QVariantMap &open_dict = {}) override;

    CloudRegionPtr selected_region() const;
    CloudRegionPtr last_selected_region() const;
    void set_last_selected_region(const CloudRegionPtr &region);
    // The worker of the current row, as the manager knows it now.
    CloudNodePtr _get_selected_node() const;
    void refresh_node_views();

    void reset_toolbar_actions() override;
    QStringList get_mainframe_actions_to_hide() const override;
    TabNameRightClickActions get_tab_name_right_click_actions() override;

    void on_launch() override;
    void _on_reload();
    void _on_start();
    void _on_reboot();
    void _on_reset();
    void _on_stop();
    void _on_terminate();
    void _on_node_log();
    void _on_replicate();
    void _on_ssh();
    void _on_notebook();
    void _on_mlflow();
    void _on_airflow();
    CloudNodePtr _select_target_node_for_replication(const CloudNodePtr &source_node);

    FleetPageManager &workerfleet;
    // How long a worker-list refresh waits for another to end; tests shorten it.
    int refresh_lock_timeout_msec = 3000;

    QVBoxLayout *primary_v_layout = nullptr;
    QHBoxLayout *horizontal_layout = nullptr;
    QLabel *header_label = nullptr;
    QSpacerItem *horizontalSpacer = nullptr;
    QLabel *region_label = nullptr;
    QComboBox *cloud_region_combo = nullptr;
    QTreeView *nodes_tree_view = nullptr;

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    void _create_ui_elements();
    void _create_event_handlers();
    bool _region_combo_items_are_up_to_date(const QList<CloudRegionPtr> &regions) const;
    void _refresh_region_list();
    void _on_region_combo_changed();
    void _on_regions_changed();
    void _on_cloud_nodes_changed();
    void _show_or_hide_disk_stats_for_selected_region();
    void _refresh_nodes_tree_view();
    void _set_column_widths();
    CloudRegionPtr _find_region(const QString &hash_key) const;
    void _on_start_or_reboot(bool reboot);
    // The selected worker, or none after showing `message` (an error box when `as_error`).
    CloudNodePtr _selected_node_or_say(const QString &message, bool as_error = false);
    // Reads the figures of the selected region's ready workers in the background and redraws
    // the list when each arrives: the worker lists themselves carry none.
    void _refresh_node_figures();

    QMutex _refresh_nodes_tree_view_lock;
    // The model the view shows; replaced models go once the view has let them go.
    std::unique_ptr<ZLVCloudNodeTreeModel> _model;
    // Figure jobs in flight, by instance id.
    QHash<QString, QPointer<ZLVThread>> _figure_jobs;
};
