#pragma once

#include "foundation/alertbox.h"
#include "common/commonwidgets_thread.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class AppConf;
class AppState;
class CloudAuth;
class CloudConf;
class CloudInstanceTypeDef;
class CloudNode;
class CloudRegion;
class CoreConf;
class GetInstanceTemplatesThread;
class InstanceTemplate;
class JobThread;
class K8sConfig;
class LaunchNodeThread;
class LaunchZlvContainerThread;
class Logger;
class Notifier;
class RefreshNodesThread;
class ReplicateNodeThread;
class SignalRegistry;
class StartNodeThread;
class StopNodeThread;
class TerminateNodeThread;
class ThreadManager;
class WaitNodeUntilReadyThread;

// The manager's announcements. Subscribers connect with a context object: a handler is dropped
// when its context is destroyed. Emitted on the GUI thread only.
class CloudAppManagerEvents : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    void on_k8s_config_changed_connect(QObject *context, const std::function<void()> &handler);
    void on_regions_changed_connect(QObject *context, const std::function<void()> &handler);
    // A handler that takes the region whose worker list changed, or one that takes nothing.
    void on_cloud_nodes_changed_connect(QObject *context,
                                        const std::function<void(const std::shared_ptr<CloudRegion> &)> &handler);
    void on_cloud_nodes_changed_connect(QObject *context, const std::function<void()> &handler);

    void on_k8s_config_changed();
    void on_regions_changed();
    void on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region);

Q_SIGNALS:
    void _on_k8s_config_changed(QPrivateSignal);
    void _on_regions_changed(QPrivateSignal);
    void _on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region, QPrivateSignal);
};

// When the user was last warned that a Cloud Worker runs low on capacity.
struct CloudNodeState
{
    explicit CloudNodeState(const QString &instance_id = {}) : instance_id(instance_id) {}

    QString instance_id;
    std::optional<QDateTime> last_warned_on_low_capacity;
};

// The process-wide Cloud Worker manager: the cloud regions with their instance templates and
// types, the Cloud Workers of each region, and every worker action (launch, start, reboot,
// stop, terminate, reset, service restart, replication, web services, terminal, logs), with
// low-capacity warnings and the Kubernetes service logins. One instance, workerfleet_glbl().
//
// GUI thread only. Slow work runs in background jobs whose finish handling comes back to the
// GUI thread; follow-up work runs on single-shot timers. A changed worker list is announced
// through `events`. The four caches' writes take their lock with a 3-second time-out
// (TimeoutError).
class CloudAppManager
{
public:
    using RegionPtr = std::shared_ptr<CloudRegion>;
    using NodePtr = std::shared_ptr<CloudNode>;
    using K8sConfigPtr = std::shared_ptr<K8sConfig>;
    using TemplatePtr = std::shared_ptr<InstanceTemplate>;
    using TypePtr = std::shared_ptr<CloudInstanceTypeDef>;
    using CloudConfPtr = std::shared_ptr<CloudConf>;
    using AuthPtr = std::shared_ptr<CloudAuth>;

    static constexpr int CHECK_AGAIN_AFTER_TERMINATE_SEC = 60;
    static constexpr int WARN_LOW_CAPACITY_EVERY_X_MIN = 5;
    static constexpr int ALL_REGIONS_AUTO_REFRESH_NODES_MSEC = 600000;
    static constexpr int ACTIVE_REGIONS_AUTO_REFRESH_NODES_FOR_MSEC = 53000;
    static constexpr int LOCK_TIMEOUT_MSEC = 3000;

    CloudAppManager();
    virtual ~CloudAppManager();
    CloudAppManager(const CloudAppManager &) = delete;
    CloudAppManager &operator=(const CloudAppManager &) = delete;

    // Keeps the window; jobs, dialogs and the manager's boxes belong to it from then on.
    void set_main_win(QMainWindow *main_win);

    // --- regions -------------------------------------------------------------------------
    // Rebuilds the region list: Kubernetes services, one AWS region per stored cloud account
    // configuration, and this computer's container region when enabled.
    void refresh_regions();
    void set_region_list(const QList<RegionPtr> &region_list);
    // Never null; built on first use. With the filter, only Kubernetes and local regions.
    QList<RegionPtr> get_region_list(bool include_priority_regions_only = false);
    QList<RegionPtr> get_k8s_region_list();
    RegionPtr get_preferred_k8s_region();
    RegionPtr get_preferred_region();
    void on_regions_changed();
    // At least one region is known (the list is not built here).
    bool wn_active() const;
    // True at once when online; otherwise asks the user to go online and answers false.
    bool verify_wn_is_active();
    CloudConfPtr get_default_cloud_conf() const;

    // --- worker lists ----------------------------------------------------------------------
    // Re-reads a region's workers in a background job, then announces the region. With
    // auto_refresh_seconds, a success within that window is followed by one more refresh.
    // A refresh nobody asked for (user_asked false: the timers', start-up's) reports a failure in
    // the status bar only.
    void refresh_nodes_async(const RegionPtr &region, std::optional<int> auto_refresh_seconds = std::nullopt,
                             std::optional<int> initial_sleep = std::nullopt, bool user_asked = true);
    // Emits the worker-list signal when the region's workers differ from those last announced.
    void on_cloud_nodes_changed(const RegionPtr &region);
    QList<NodePtr> get_node_list(const RegionPtr &region) const;
    // Reads the region's workers again and answers them; empty when they cannot be read. Blocks:
    // call it in a job. A change is announced on the GUI thread.
    QList<NodePtr> read_node_list(const RegionPtr &region);
    NodePtr find_node_by_instance_id(const QString &instance_id, const RegionPtr &region) const;
    void refresh_node_system_stat(const NodePtr &node);
    // The sweeps of the two repeating timers.
    void _start_all_regions_refreshing_nodes();
    void _start_active_regions_refreshing_nodes();

    // --- instance templates and types --------------------------------------------------------
    // A background refresh (after a region change) only logs a failure and shows it in the status
    // bar; a refresh a command started reports it in a box.
    void refresh_instance_templates(const RegionPtr &region, bool background = false);
    // The cached lists, or none when the region was never loaded.
    std::optional<QList<TemplatePtr>> get_instance_templates(const RegionPtr &region) const;
    std::optional<QList<TypePtr>> get_instance_types(const RegionPtr &region) const;
    TemplatePtr _get_default_instance_template(const RegionPtr &region) const;
    TypePtr _get_default_instance_type(const RegionPtr &region) const;

    // --- launches ----------------------------------------------------------------------------
    // Runs the launch flow of the region's kind after the online check.
    virtual void launch_with_dialog(const RegionPtr &region, const QString &subtitle = {},
                                    const QString &extension_requested = {});
    void launch_auto(const RegionPtr &region);
    void launch_aws(const RegionPtr &aws_region, const QString &username, const AuthPtr &auth,
                    const TypePtr &instance_type, const TemplatePtr &instance_template,
                    std::optional<int> disk_size, const QString &name);
    void launch_k8s(const RegionPtr &region, const TemplatePtr &instance_template, const TypePtr &instance_type,
                    const QString &name);
    void launch_local_container(const RegionPtr &region);
    void start_wait_node_until_ready_thread(const RegionPtr &region, const QString &instance_id,
                                            const AuthPtr &auth = {}, const QString &username = {},
                                            const QString &node_name = {},
                                            std::optional<int> initial_wait_secs = std::nullopt,
                                            bool wait_until_cloud_provider_ready = false);

    // --- worker actions ------------------------------------------------------------------------
    virtual void start_or_reboot(const NodePtr &node, bool reboot);
    virtual void stop_node(const NodePtr &node);
    virtual void terminate_node(const NodePtr &node);
    virtual void reset_node(const NodePtr &node);
    void restart_ami_service(const NodePtr &node);
    virtual void replicate_node(const NodePtr &source_node, const NodePtr &target_node);
    // Ends the processes this client started on every ready Cloud Worker of every region; the
    // workers keep running. Never fails for a single worker.
    void clean_up_workers_for_all_regions();

    // --- web services, terminal, logs ----------------------------------------------------------
    virtual void notebook_node(const NodePtr &node);
    virtual void mlflow_node(const NodePtr &node);
    virtual void airflow_node(const NodePtr &node);
    virtual void ssh_node(const NodePtr &node);
    virtual void get_node_logs(const NodePtr &node);

    // --- low capacity ------------------------------------------------------------------------
    void warn_user_if_there_is_low_capacity(const RegionPtr &region);
    CloudNodeState get_cloud_node_state(const QString &instance_id);
    void update_cloud_node_state(const CloudNodeState &cloud_node_state);

    // --- Kubernetes service logins --------------------------------------------------------------
    void on_k8s_config_changed();
    // Loaded from the core configuration on first use.
    QList<K8sConfigPtr> k8s_config_list();
    // Stores, saves and announces a list that differs from the loaded one.
    void reset_k8s_config_list(const QList<K8sConfigPtr> &k8s_config_list);
    void request_k8s_login(const RegionPtr &region);
    void refresh_k8s_config_async(bool refresh_nodes_after_completed = false);
    // At start-up: renews the service logins, then refreshes every region's workers.
    void refresh_primary_regions_and_their_nodes();
    bool k8s_active();
    bool verify_k8s_is_active();
    static bool _are_k8s_config_lists_same(const std::optional<QList<K8sConfigPtr>> &list1,
                                           const std::optional<QList<K8sConfigPtr>> &list2);

    // --- seams a higher layer (or a test) fills in ---------------------------------------------
    // The service login dialog: answers the new login, or none when cancelled.
    std::function<K8sConfigPtr(QWidget *parent, const K8sConfigPtr &initial)> k8s_login_dialog;
    // The log viewer: shows the text modally and answers whether the user asked to save it.
    std::function<bool(QWidget *parent, const QString &text, const QString &title)> log_viewer;
    // Runs a terminal program detached with its arguments; answers whether it started.
    std::function<bool(const QString &program, const QStringList &arguments)> run_program;
    enum class HostOS { Windows, Mac, Linux, Other };
    HostOS host_os;

    Logger &logger;
    CoreConf &core_conf;
    AppConf &appsettings;
    AppState &appstatus;
    SignalRegistry &signal_registry;
    ThreadManager &thread_manager;
    Notifier &notifier;
    QPointer<QMainWindow> mainframe;
    std::unique_ptr<MsgBox> alertbox;
    QPointer<ZLVThread> node_logs_thread;
    QPointer<ZLVThread> refresh_k8s_config_thread;
    // Owned; subscribers connect through it.
    std::unique_ptr<CloudAppManagerEvents> events;

    // What was last announced of a worker: its fields and whether it was ready.
    struct NodeSnapshot
    {
        QString instance_id;
        QVariantMap fields;
        bool ready = false;
        bool operator==(const NodeSnapshot &) const = default;
    };

    // Read-only views for diagnostics and tests.
    std::optional<QList<NodeSnapshot>> _get_cached_nodes(const RegionPtr &region) const;
    QList<CloudNodeState> cloud_node_states() const;
    std::optional<QList<K8sConfigPtr>> loaded_k8s_config_list() const { return _k8s_config_list; }
    std::optional<QList<RegionPtr>> stored_region_list() const { return _region_list; }
    // How long a guarded write waits for its lock; tests shorten it.
    int lock_timeout_msec = LOCK_TIMEOUT_MSEC;
    // The locks, so a test can hold one.
    QMutex &_lock_for_tests(int which);

private:
    struct Impl;
    friend struct Impl;

    void _set_auto_refresh_nodes_timers();
    void _set_region_nodes_hashset(const RegionPtr &region, const QList<NodeSnapshot> &nodes);
    void _refresh_instance_templates_if_needed(const RegionPtr &region);
    void _on_local_launch(const RegionPtr &region);
    void _on_k8s_launch(const RegionPtr &region, const QString &subtitle, const QString &extension_requested);
    void _on_aws_launch(const RegionPtr &region);
    void _add_to_k8s_config(const K8sConfigPtr &k8s_config_to_update, const K8sConfigPtr &new_k8s_config);
    void _clean_up_workers_for_a_node(const NodePtr &node);
    void _after(int msec, std::function<void()> callback);
    void _start_job(JobThread *job, std::function<void(JobThread *)> on_finish);
    void _on_refresh_nodes_finished(RefreshNodesThread *job);
    void _get_instance_templates_thread_finished(GetInstanceTemplatesThread *job, bool background = false);
    void _refresh_k8s_config_async_finished();
    void _on_wait_for_node_after_launch_finished(WaitNodeUntilReadyThread *job);
    void _finish_wait(const RegionPtr &region, const QString &instance_id, const QString &node_name);
    void _on_launch_finished(LaunchNodeThread *job);
    void _on_launch_zlv_container_thread_finished(LaunchZlvContainerThread *job);
    void _on_start_node_finished(StartNodeThread *job);
    void _on_terminate_node_finished(TerminateNodeThread *job);
    void _on_stop_node_finished(StopNodeThread *job);
    void _on_replicate_node_finished(ReplicateNodeThread *job);
    void _on_node_log_finished();
    bool _vendor_wait_flag(int gpu_cores);

    QHash<QString, QList<TemplatePtr>> _instance_template_holder; // writes under its lock
    QMutex _instance_template_holder_lock;
    QHash<QString, QList<TypePtr>> _instance_type_holder; // writes under its lock
    QMutex _instance_type_holder_lock;
    std::optional<QList<RegionPtr>> _region_list;
    std::optional<QList<K8sConfigPtr>> _k8s_config_list;
    QHash<QString, QList<NodeSnapshot>> _region_nodes_hashset; // writes under its lock
    QMutex _region_nodes_hashset_lock;
    QList<CloudNodeState> _cloud_node_state_list; // guarded by its lock
    mutable QMutex _cloud_node_state_list_lock;
    std::unique_ptr<QTimer> _all_regions_auto_refresh_nodes_timer;
    std::unique_ptr<QTimer> _active_regions_auto_refresh_nodes_timer;
};

CloudAppManager &workerfleet_glbl();
