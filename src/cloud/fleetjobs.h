#pragma once

// The Cloud Worker manager's background jobs. Each takes its inputs in its constructor on the
// GUI thread, makes one or two calls of the core's cloud services in _run() on its own thread,
// and leaves its outcome in op_result and its result members for the finish callback, which
// reads them on the GUI thread after the job has ended. No job touches a widget or takes a lock.
//
// Outcomes: a job whose core call raises ends with an error result carrying error_msg (the
// ZLVThread rule). A job whose outcome would be missing (no worker for the statistics, no answer
// to a replication, no template list) ends as a failure; so do a worker that did not get ready, a
// failed template listing and a failed worker-list refresh before choosing a worker.

#include "common/commonwidgets_thread.h"

#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class APIManager;
class CloudManager;

// ---- worker actions ---------------------------------------------------------------------------

// Starts or reboots a worker, then re-reads its region's worker list.
class StartNodeThread : public ZLVThread
{
    Q_OBJECT
public:
    StartNodeThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth, QString instance_id,
                    QString user_name, QString node_name = {}, bool wait_until_cloud_provider_ready = false,
                    bool reboot = false, std::function<void()> on_finished = {}, QString success_msg = {},
                    QString error_msg = {});

    APIManager &api_manager;
    const CloudRegionPtr region;
    const CloudAuthPtr cloud_auth;
    const QString instance_id;
    const QString username;
    const QString node_name;
    const bool wait_until_cloud_provider_ready;
    const bool reboot;

protected:
    void _run() override;
};

// Closes the local tunnels to the worker's services and stops it. Any failure becomes its own
// error result ("Error occurred while stopping Cloud Worker"), logged with the exception.
class StopNodeThread : public ZLVThread
{
    Q_OBJECT
public:
    StopNodeThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth, QString instance_id,
                   QString username, std::function<void()> on_finished = {}, QString success_msg = {},
                   QString error_msg = {});

    APIManager &api_manager;
    const CloudRegionPtr region;
    const CloudAuthPtr cloud_auth;
    const QString instance_id;
    const QString username;

protected:
    void _run() override;
};

// Closes the local tunnels to the worker's services, terminates it, then pauses so that the
// provider's list no longer shows it when the owner refreshes.
class TerminateNodeThread : public ZLVThread
{
    Q_OBJECT
public:
    static constexpr int SLEEP_AFTER_TERMINATE_SEC = 2;

    TerminateNodeThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth, QString instance_id,
                        QString username, std::optional<QString> stop_reason = {},
                        std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    APIManager &api_manager;
    const CloudRegionPtr region;
    const CloudAuthPtr cloud_auth;
    const QString instance_id;
    const QString username;
    const std::optional<QString> stop_reason;

protected:
    void _run() override;
};

// Fetches a worker's audit and core logs and joins them into node_logs; an unsuccessful fetch
// leaves its reason there instead.
class NodeLogsThread : public ZLVThread
{
    Q_OBJECT
public:
    NodeLogsThread(QObject *parent, CloudNodePtr node, std::function<void()> on_finished = {},
                   QString success_msg = {}, QString error_msg = {});

    APIManager &api_manager;
    const CloudNodePtr node;
    // None until a fetch has answered.
    std::optional<QString> node_logs;

protected:
    void _run() override;
};

// Copies one worker's files onto another.
class ReplicateNodeThread : public ZLVThread
{
    Q_OBJECT
public:
    ReplicateNodeThread(QObject *parent, CloudNodePtr source_node, CloudNodePtr target_node,
                        std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    APIManager &api_manager;
    const CloudNodePtr source_node;
    const CloudNodePtr target_node;

protected:
    void _run() override;
};

// Renews one worker's system figures (memory, disk, free worker processes).
class RefreshMemoryStatThread : public ZLVThread
{
    Q_OBJECT
public:
    RefreshMemoryStatThread(QObject *parent, CloudNodePtr node, std::function<void()> on_finished = {},
                            QString success_msg = {}, QString error_msg = {});

    const CloudNodePtr node;
    CloudManager &cloud_manager;

protected:
    void _run() override;
};

// ---- launches ---------------------------------------------------------------------------------

// Launches an AWS worker.
class LaunchNodeThread : public ZLVThread
{
    Q_OBJECT
public:
    LaunchNodeThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth,
                     CloudInstanceTypeDefPtr instance_type_def, CloudInstanceConfigPtr instance_config,
                     QString username, bool wait_until_cloud_provider_ready = false,
                     std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    APIManager &api_manager;
    const CloudRegionPtr region;
    const CloudAuthPtr cloud_auth;
    const CloudInstanceTypeDefPtr instance_type_def;
    const CloudInstanceConfigPtr instance_config;
    const QString username;
    const bool wait_until_cloud_provider_ready;
    // Runs on the job's thread before the launch (key pairs, certificates); what it throws
    // fails the launch.
    std::function<void()> prepare;
    // The new worker; null until a launch succeeded.
    CloudNodePtr node;

protected:
    void _run() override;
};

// Launches a container worker on a Kubernetes service or on this computer.
class LaunchZlvContainerThread : public ZLVThread
{
    Q_OBJECT
public:
    LaunchZlvContainerThread(QObject *parent, CloudRegionPtr region, CloudInstanceConfigPtr instance_config,
                             CloudInstanceTypeDefPtr instance_type_def, std::function<void()> on_finished = {},
                             QString success_msg = {}, QString error_msg = {});

    APIManager &api_manager;
    const CloudRegionPtr region;
    const CloudInstanceConfigPtr instance_config;
    const CloudInstanceTypeDefPtr instance_type_def;
    CloudNodePtr node;

protected:
    void _run() override;
};

// Waits until a launched, started or restarted worker is ready. A worker that does not get ready
// ends the job as a failure whose message (also error_msg and success_msg) names it.
class WaitNodeUntilReadyThread : public ZLVThread
{
    Q_OBJECT
public:
    WaitNodeUntilReadyThread(QObject *parent, CloudRegionPtr region, QString instance_id, CloudAuthPtr cloud_auth = {},
                             QString username = {}, QString node_name = {},
                             std::optional<int> initial_wait_secs = {}, bool wait_until_cloud_provider_ready = false,
                             std::function<void()> on_finished = {}, QString success_msg = {},
                             QString error_msg = {});

    // "Cloud Worker did not get ready, please try again later: " and the worker's name (its
    // instance id when it has no name).
    static QString not_ready_text(const QString &node_name, const QString &instance_id);

    APIManager &api_manager;
    const CloudRegionPtr region;
    const QString instance_id;
    const CloudAuthPtr cloud_auth;
    const QString username;
    const QString node_name;
    const std::optional<int> initial_wait_secs;
    const bool wait_until_cloud_provider_ready;

protected:
    void _run() override;
};

// Lists a region's current instance templates, then its instance types. op_result is the type
// listing's outcome unless the template listing failed, which then is the outcome.
class GetInstanceTemplatesThread : public ZLVThread
{
    Q_OBJECT
public:
    GetInstanceTemplatesThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth = {},
                               bool is_public = true, std::function<void()> on_finished = {},
                               QString success_msg = {}, QString error_msg = {});

    CloudManager &cloud_manager;
    const CloudRegionPtr region;
    const CloudAuthPtr cloud_auth;
    const bool is_public;
    // None until the run stored them.
    std::optional<QList<InstanceTemplatePtr>> instance_templates;
    std::optional<QList<CloudInstanceTypeDefPtr>> instance_types;

protected:
    void _run() override;
};

// ---- worker lists and service logins ----------------------------------------------------------

// Re-reads one region's worker list, after initial_sleep seconds when given. For an AWS region
// the constructor throws ZLVError unless cloud_auth is an AWS login.
class RefreshNodesThread : public ZLVThread
{
    Q_OBJECT
public:
    RefreshNodesThread(QObject *parent, CloudRegionPtr region, CloudAuthPtr cloud_auth = {}, QString username = {},
                       std::optional<QDateTime> auto_refresh_until = {}, std::optional<int> initial_sleep = {},
                       std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    APIManager &api_manager;
    const CloudRegionPtr region;
    const CloudAuthPtr cloud_auth;
    const QString username;
    const std::optional<int> initial_sleep;
    // For the finish callback only.
    const std::optional<QDateTime> auto_refresh_until;
    // False for the timers' and start-up's refreshes: their failures are a status-bar note.
    bool user_asked = true;

protected:
    void _run() override;
};

// Asks each Kubernetes service region for its cluster definition and collects renewed login
// records: k8s_config_list holds, per region visited and in order, a new record (a copy of the
// region's login with the renewed refresh token, cluster name and region name, or an unchanged
// copy when the region failed). The job never writes the regions' own records; its owner takes
// the list over on the GUI thread. An interruption is honoured between regions.
class RefreshK8sConfigThread : public ZLVThread
{
    Q_OBJECT
public:
    explicit RefreshK8sConfigThread(QObject *parent, bool refresh_nodes_after_completed = false,
                                    std::function<void()> on_finished = {});

    const bool refresh_nodes_after_completed;
    // The last failing region's outcome; none while every region succeeded.
    std::optional<OPResult> err_op_result;
    QList<K8sConfigPtr> k8s_config_list;
    // The regions whose service refused the stored login: the user has to log in again.
    QList<std::shared_ptr<K8sRegion>> refused_regions;
    // Every region whose renewal failed, refused or not.
    QList<std::shared_ptr<K8sRegion>> failed_regions;

protected:
    void _run() override;
};

// Finds the worker for a saved worker connection: the worker it is bound to, or the next ready
// worker of its region. node stays null when there is none; a failed list refresh is the
// outcome.
class GetNextReadyNodeThread : public ZLVThread
{
    Q_OBJECT
public:
    GetNextReadyNodeThread(QObject *parent, std::shared_ptr<DefinedConnection> defined_conn,
                           std::function<void()> on_finished = {}, QString success_msg = {},
                           QString error_msg = {});

    CloudManager &cloud_manager;
    const std::shared_ptr<DefinedConnection> defined_conn;
    const CloudRegionPtr region;
    CloudNodePtr node;

protected:
    void _run() override;
};
