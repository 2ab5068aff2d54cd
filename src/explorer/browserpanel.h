#pragma once

#include "browserconntree.h"
#include "browserdefs.h"
#include "browserdialogs.h"

#include "common/commonwidgets_thread.h"
#include "common/nodetree.h"
#include "zelvorantcore/base/core_def.h"

#include <QList>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppState;
class CloudNode;
class CloudRegion;
class Exp2ConnMgr;
class IconBank;
class Logger;
class MsgBox;
class QLabel;
class ThreadManager;
namespace Ui {
class Form_browser;
}

// What the explorer panel needs of the Cloud Worker manager beyond the picker's part: the
// regions whose connections it shows, the search for a worker connection's worker and the
// event that the regions changed. register_explorer_panel() installs the manager's; the
// default knows only this computer's region.
class GetNextReadyNodeThread;

class Exp2PanelCloud : public QObject
{
    Q_OBJECT

public:
    virtual QList<std::shared_ptr<CloudRegion>> get_region_list();
    // The job that finds the Cloud Worker of a worker connection: it reads the region's workers
    // again and leaves in its `node` the worker with the connection's instance id or, without
    // one, the region's next ready worker in turn; none when there is none.
    virtual GetNextReadyNodeThread *make_ready_node_job(const std::shared_ptr<DefinedConnection> &conn);

    void on_regions_changed_connect(QObject *receiver, std::function<void()> handler);
    void on_regions_changed();

signals:
    void _on_regions_changed();
};

Exp2PanelCloud &explorer_panel_cloud();
// Installs the manager's; nullptr restores the default.
void set_explorer_panel_cloud(Exp2PanelCloud *cloud);

// Makes the connection manager of a defined connection, its page hidden under `parent`.
using Exp2ConnMgrMaker = std::function<std::unique_ptr<Exp2ConnMgr>(
    DefinedConnectionPtr conn, QWidget *parent, Explore2TaskPtr explore2_task, std::shared_ptr<CloudNode> node)>;

class Exp2ConnMgrFactory
{
public:
    // Every relational kind has its maker already; other kinds register theirs.
    static void register_maker(ZLVConn kind, Exp2ConnMgrMaker maker);
    // Throws ZLVError for a kind without a maker; passes on what the maker throws.
    static std::unique_ptr<Exp2ConnMgr> create(DefinedConnectionPtr conn, QWidget *parent, Explore2TaskPtr explore2_task,
                                               std::shared_ptr<CloudNode> node = {});
};

// A job of the explorer panel: the work runs on the job's thread, its outcome in op_result.
class Exp2PanelThread : public ZLVThread
{
    Q_OBJECT

public:
    Exp2PanelThread(QObject *parent, std::function<void(Exp2PanelThread &)> work, QString error_msg);

    std::function<void(Exp2PanelThread &)> work;

protected:
    void _run() override;
};

// The explorer panel's view: the connection tree on the left, a button that hides and shows
// it, and the pages of the opened connections on the right.
class Exp2Widget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int LEFT_PANE_DEFAULT_WIDTH = 200;
    static constexpr int LEFT_PANE_MIN_WIDTH = 200;
    static constexpr int LEFT_PANE_ZERO_WIDTH = 0;
    static constexpr int RIGHT_PANE_DEFAULT_WIDTH = 2000;

    Exp2Widget(QWidget *parent, Explore2TaskPtr explore2_task);
    ~Exp2Widget() override;

    // Places a connection page into the connection container.
    void add_widget(QWidget *widget);
    void set_conn_tree_visible(bool visible);
    bool conn_tree_visible() const;
    // Regions whose connections could not be read, one line each; hidden when empty.
    void show_failures(const QStringList &failures);

    AppState &appstatus;
    IconBank &icons;
    Explore2TaskPtr explore2_task;
    std::unique_ptr<Ui::Form_browser> ui;
    Exp2ConnTreeWidget *conn_tree_widget = nullptr;
    QLabel *failures_label = nullptr;

private:
    void _update_toggle();
};

// The panel manager's events.
class Exp2WidgetMgrEvents : public QObject
{
    Q_OBJECT

signals:
    void ok(std::shared_ptr<Explore2Result> result);
    void cancel();
    void current_conn_mgr_changed();
};

// Loads the connection groups of the regions, opens picked connections once each, follows the
// Cloud Workers and regions, and defines, edits and deletes connections in the regions' stores.
class Exp2WidgetMgr : public Exp2PanelMgr
{
public:
    // The id of the built-in Local Files connection.
    static inline const QString LOCAL_FILES_UUID = QStringLiteral("LOCAL_FILES");

    Exp2WidgetMgr(Exp2Widget *browserpanel, Explore2TaskPtr explore2_task);
    ~Exp2WidgetMgr() override;

    QWidget *widget() const override { return browserpanel; }
    void initialize() override;
    void on_ok_connect(QObject *receiver, std::function<void(std::shared_ptr<Explore2Result>)> handler) override;
    void on_cancel_connect(QObject *receiver, std::function<void()> handler) override;
    void delete_() override;

    // Opens the connection of this uuid (looked up in the loaded groups).
    void open_conn(const QString &conn_uuid);
    void reload();
    // Defining, editing and deleting connections in the regions' stores.
    void on_new_connection(ZLVConn kind = ZLVConn::S3);
    void on_edit_current_connection();
    void on_delete_current_connection();
    void on_edit_connection(const std::shared_ptr<CloudRegion> &region, const QString &conn_uuid);
    void on_delete_connection(const std::shared_ptr<CloudRegion> &region, const QString &conn_uuid);
    // Refreshes the connection on display and asks for the Cloud Workers of every group's region.
    void on_reload();
    void mark_current_conn_as_selected();
    // Handed to the connection on display; nothing without one.
    void on_new_folder();
    void on_nav_tree_item_delete_request();

    Exp2ConnMgr *current_conn_mgr() const { return _current; }
    Exp2ConnMgr *conn_mgr(const QString &conn_uuid) const;
    QList<Exp2DefinedConnectionGroup> conn_group_list() const { return _groups; }
    QStringList failures() const { return _failures.values(); }
    QList<std::shared_ptr<CloudRegion>> regions() const;

    Exp2Widget *browserpanel;
    Explore2TaskPtr explore2_task;
    std::unique_ptr<Exp2ConnTreeWidgetMgr> conn_tree_widget_mgr;
    std::unique_ptr<Exp2WidgetMgrEvents> events;
    std::unique_ptr<MsgBox> alertbox;
    Logger &logger;
    ThreadManager &thread_manager;

private:
    void _start_load_group_thread(const std::shared_ptr<CloudRegion> &region);
    void _open_default_connection();
    void _set_group(const Exp2DefinedConnectionGroup &group);
    void _show_tree();
    void _on_tree_item_clicked(const ExploreConnTreeElement::Ptr &element);
    DefinedConnectionPtr _find_conn(const QString &conn_uuid) const;
    void _create_conn_mgr(const DefinedConnectionPtr &conn, const std::shared_ptr<CloudNode> &node);
    void _change_current_conn_mgr(Exp2ConnMgr *conn_mgr);
    void _dispose(const QString &conn_uuid);
    void _on_cloud_nodes_changed(const std::shared_ptr<CloudRegion> &region);
    void _on_regions_changed();
    void _start(std::function<void(Exp2PanelThread &)> work, const QString &error_msg,
                std::function<void(Exp2PanelThread &)> on_finished);
    void _start_get_next_ready_node_thread(const DefinedConnectionPtr &defined_conn);
    void _start_get_next_ready_node_thread_finished(GetNextReadyNodeThread *job);

    QList<Exp2DefinedConnectionGroup> _groups;
    QMap<QString, QString> _failures;
    // The latest list asked for, by region: an older one that comes back later is dropped.
    QHash<QString, quint64> _load_generation;
    std::vector<std::pair<QString, std::unique_ptr<Exp2ConnMgr>>> _conn_mgrs;
    Exp2ConnMgr *_current = nullptr;
    QSet<QString> _opening;
    // The connection on display whose Cloud Worker stopped: it opens again once a worker of its
    // region is active, unless the user opened another one meanwhile.
    std::optional<QString> _reopen_when_worker_back;
    std::optional<QString> _open_when_loaded;
    // The query typed on a relational page that closes for an edit of its connection: the page
    // that opens anew starts from it.
    std::optional<QString> _query_when_loaded;
    // Receiver of every subscription and job answer; goes first when the panel is released.
    std::unique_ptr<QObject> _context;
};

// Makes the explorer dialog host this panel.
void register_explorer_panel();
