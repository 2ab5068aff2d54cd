#pragma once

#include "browserdefs.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class CloudNode;
class CloudRegion;
class IconBank;
class Logger;
class MsgBox;
class Notifier;
namespace Ui {
class Form_browser_worker;
}

// What the Cloud Worker picker needs of the Cloud Worker manager: a region's worker list as
// last refreshed, the launch flow, refreshes, and the event that a region's list changed.
// By default it forwards to the client's Cloud Worker manager; tests install scripted ones.
class Exp2WorkerFleet : public QObject
{
    Q_OBJECT

public:
    virtual QList<std::shared_ptr<CloudNode>> get_node_list(const std::shared_ptr<CloudRegion> &region);
    // The region's workers read again; blocks, for a job.
    virtual QList<std::shared_ptr<CloudNode>> read_node_list(const std::shared_ptr<CloudRegion> &region);
    virtual void launch_with_dialog(const std::shared_ptr<CloudRegion> &region,
                                    const std::optional<QString> &subtitle = std::nullopt,
                                    const std::optional<QString> &extension_requested = std::nullopt);
    virtual void refresh_nodes_async(const std::shared_ptr<CloudRegion> &region);
    virtual void refresh_node_system_stat(const std::shared_ptr<CloudNode> &node);
    // The region's workers were read again elsewhere: a changed list is announced.
    virtual void node_list_read(const std::shared_ptr<CloudRegion> &region);

    // The handler runs on the GUI thread until `receiver` goes.
    void on_cloud_nodes_changed_connect(QObject *receiver, std::function<void()> handler);
    void on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region);

signals:
    void _on_cloud_nodes_changed(std::shared_ptr<CloudRegion> region);
};

// The installed Cloud Worker manager; set_explorer_workerfleet(nullptr) restores the default.
Exp2WorkerFleet &explorer_workerfleet();
void set_explorer_workerfleet(Exp2WorkerFleet *fleet);

// Facts about a region and a worker the picker decides by.
bool region_is_k8s(const CloudRegion &region);
bool region_is_local_container(const CloudRegion &region);
bool node_is_active(const CloudNode &node);
// The text that the names of Kubernetes workers able to serve the connection kind contain; none
// for a kind that needs no extension.
std::optional<QString> conn_extension_name(const DefinedConnection &conn);
// Whether the worker's name contains the extension; both compared in small letters.
bool node_has_extension(const CloudNode &node, const QString &extension);

// The events of a Cloud Worker picker.
class Exp2WorkerNodeWidgetEvents : public QObject
{
    Q_OBJECT

public:
    void on_worker_node_changed_connect(QObject *receiver, std::function<void()> handler);
    void on_worker_node_changed_disconnect(QObject *receiver);
    void on_worker_node_changed();
    void on_launch_new_requested_connect(QObject *receiver, std::function<void()> handler);
    void on_launch_new_requested();
    void on_reload_worker_node_requested_connect(QObject *receiver, std::function<void()> handler);
    void on_reload_worker_node_requested();

signals:
    void _on_worker_node_changed();
    void _on_launch_new_requested();
    void _on_reload_worker_node_requested();
};

// The Cloud Worker picker row at the top of a connection page: the ready workers of the
// connection's region between "Please select" and the "Start New Worker" and "Reload Workers"
// entries.
class Exp2WorkerNodeWidget : public QWidget
{
    Q_OBJECT

public:
    static inline const QString PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
    static inline const QString LAUNCH_NEW = QStringLiteral("LAUNCH_NEW");
    static inline const QString RELOAD = QStringLiteral("RELOAD");

    explicit Exp2WorkerNodeWidget(QWidget *parent);
    ~Exp2WorkerNodeWidget() override;

    // Fixes the picker to one worker: the combo is disabled for good.
    void set_constant_node(const std::optional<QString> &node_uuid);
    // The chosen worker, or none while a fixed entry is current.
    std::shared_ptr<CloudNode> get_current_node() const;
    // Lists the ready workers, preselects one (the current worker while it is listed, else the
    // fixed one, else the first whose name has the extension) and announces one worker change.
    void bind_nodes(const QList<std::shared_ptr<CloudNode>> &node_list,
                    const std::optional<QString> &extension_required = std::nullopt);

    Logger &logger;
    AppState &appstatus;
    Exp2WorkerFleet &workerfleet;
    std::unique_ptr<Ui::Form_browser_worker> ui;
    std::unique_ptr<MsgBox> alertbox;
    IconBank &icons;
    Exp2WorkerNodeWidgetEvents *events;

private:
    void _create_event_handlers();
    void _set_current_node(const QString &node_uuid);
    void _selected_cloud_node_changed();
    void _on_cloud_worker_help_button();

    std::optional<QString> _constant_node_uuid;
};

// Keeps a picker in step with the Cloud Workers of the connection's region, fixes it to the
// worker of a worker-bound connection, writes the connection's icon and description, answers
// the start and reload entries, and opens the launch flow by itself on Kubernetes and
// local-container regions without a suitable active worker.
class Exp2WorkerNodeMgr
{
public:
    Exp2WorkerNodeMgr(Exp2WorkerNodeWidget *wn_widget, std::shared_ptr<CloudRegion> region, DefinedConnectionPtr conn,
                      Explore2TaskPtr explore2_task, const std::optional<QString> &node_uuid = std::nullopt);
    ~Exp2WorkerNodeMgr();

    void initialize();
    void on_display();
    std::shared_ptr<CloudNode> get_current_node() const;

    void set_header_icon_desc();

    AppState &appstatus;
    Exp2WorkerNodeWidget *wn_widget;
    std::shared_ptr<CloudRegion> region;
    DefinedConnectionPtr conn;
    Explore2TaskPtr explore2_task;
    std::optional<QString> node_uuid;
    Exp2WorkerFleet &workerfleet;
    Logger &logger;
    const bool _auto_launch_node_allowed;
    std::optional<QList<std::shared_ptr<CloudNode>>> node_list;
    std::unique_ptr<MsgBox> alertbox;
    Notifier &notifier;

    bool _has_active_and_correct_node() const;
    bool _requires_auto_launch() const { return _auto_launch_node_allowed && !_has_active_and_correct_node(); }

private:
    void _register_events();
    void _load_cloud_nodes();
    void _launch_new_if_needed();
    void _on_cloud_nodes_changed();
    void _on_launch_new_requested();
    void _on_reload_worker_node_requested();

    // The receiver of the manager's subscriptions, a child of the picker: they end with the
    // manager or the picker, whichever goes first.
    QPointer<QObject> _context;
};
