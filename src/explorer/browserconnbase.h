#pragma once

#include "browserdefs.h"

#include "common/commonwidgets_thread.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class APIManager;
class CloudNode;
class CloudRegion;
class ConnConf;
class Exp2ConnBaseWidget;
class Exp2ConnMgr;
class Logger;
class MsgBox;
class Notifier;
class ThreadManager;
class WebsClientManager;

// The OK and cancel events of a connection manager; each carries the manager. Subscribers name
// themselves as receivers and are disconnected when they go.
class Exp2ConnMgrEvents : public QObject
{
    Q_OBJECT

public:
    void on_connection_ok_connect(QObject *receiver, std::function<void(Exp2ConnMgr *)> handler);
    void on_connection_ok(Exp2ConnMgr *conn_mgr);
    void on_connection_cancel_connect(QObject *receiver, std::function<void(Exp2ConnMgr *)> handler);
    void on_connection_cancel(Exp2ConnMgr *conn_mgr);

signals:
    void _on_connection_ok(Exp2ConnMgr *conn_mgr);
    void _on_connection_cancel(Exp2ConnMgr *conn_mgr);
};

// Runs a script that lies on a Cloud Worker and waits for it to end; ends the worker process
// slot behind its client afterwards, whatever happened.
class RunScriptThread : public ZLVThread
{
    Q_OBJECT

public:
    RunScriptThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr, const QString &script_path,
                    bool run_as_sudo, std::function<void()> on_finished = {}, QString success_msg = {},
                    QString error_msg = {});

    APIManager &api_manager;
    std::shared_ptr<WebsClientManager> webs_client_mgr;
    QString script_path;
    bool run_as_sudo;
    // When set, the worker runs its own installer of this kind's driver in place of a script.
    std::optional<ZLVConn> driver_kind;
    // None when no answer of the script arrived.
    std::optional<QString> script_std_out;
    std::optional<QString> script_std_err;

protected:
    void _run() override;
};

// The base of every explorer connection manager: one per connection opened in the explorer
// panel. It keeps the connection, its page, the client to its Cloud Worker and the OK and
// cancel events; the kinds fill in the rest.
//
// Made in two steps so that the kind's page is built after the base's fields exist: create()
// constructs the kind, then builds and hides its page, then makes the events.
class Exp2ConnMgr
{
public:
    virtual ~Exp2ConnMgr();
    Exp2ConnMgr(const Exp2ConnMgr &) = delete;
    Exp2ConnMgr &operator=(const Exp2ConnMgr &) = delete;

    template <typename Kind, typename... Args>
    static std::unique_ptr<Kind> create(Args &&...args)
    {
        std::unique_ptr<Kind> conn_mgr(new Kind(std::forward<Args>(args)...));
        conn_mgr->_build();
        return conn_mgr;
    }

    // Builds the kind's page, then hides it.
    void create_widgets();
    virtual void create_conn_widget() = 0;
    // Shows the page, then runs the kind's hook.
    void display();
    void hide();
    virtual void refresh() = 0;

    // Releases the manager: detaches the kind's handlers, then releases the Cloud Worker's
    // client and waits for that. The page stays; its owner removes it.
    void delete_();
    // The same without waiting for the client's release.
    void delete_async();
    // The two halves of delete_() for an owner that releases the client in a background job:
    // prepare_delete() on the GUI thread, release_client() on any thread.
    void prepare_delete();
    void release_client();

    virtual void on_new_folder() = 0;
    virtual void on_nav_tree_item_delete_request() = 0;
    bool is_editable() const;
    virtual bool can_install_driver() const { return false; }
    virtual void on_install_driver() {}

    // Runs a script of the Cloud Worker in a background job and reports its outputs.
    void _start_run_script_thread(const QString &file_path, bool run_as_sudo,
                                  std::optional<ZLVConn> driver_kind = std::nullopt);
    void _run_script_finished(RunScriptThread *run_script_thread);

    Logger &logger;
    DefinedConnectionPtr conn;
    const QString uuid;
    std::shared_ptr<ConnConf> conn_conf;
    std::shared_ptr<CloudRegion> region;
    APIManager &api_manager;
    Notifier &notifier;
    ThreadManager &thread_manager;
    QPointer<QWidget> conn_holder_widget;
    std::unique_ptr<MsgBox> alertbox;
    Explore2TaskPtr explore2_task;
    std::shared_ptr<Explore2Result> explore2_result;
    std::optional<QString> selected_path;
    // Whether selected_path is a folder; none when the kind cannot tell.
    std::optional<bool> selected_path_is_folder;
    std::shared_ptr<CloudNode> node;
    std::shared_ptr<WebsClientManager> webs_client_mgr;
    QPointer<Exp2ConnBaseWidget> conn_widget;
    std::unique_ptr<Exp2ConnMgrEvents> events;

protected:
    Exp2ConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                std::shared_ptr<CloudNode> node = {});

    virtual void _on_display() = 0;
    // Runs once the page and the events exist: the kind builds its panel managers here.
    virtual void _on_built() {}
    // Detaches every handler the kind attached to its panels' events.
    virtual void _un_register_events() = 0;

private:
    void _build();
    bool _unregistered = false;
};
