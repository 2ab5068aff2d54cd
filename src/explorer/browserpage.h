#pragma once

#include "browserdefs.h"

#include "pageframe/pagedeck_factory.h"
#include "pageframe/tab.h"
#include "common/nodetree.h"
#include "zelvorantcore/base/core_def.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class CloudNode;
class CloudRegion;
class ConnConf;
class Exp2ConnMgr;
class Exp2Widget;
class Exp2WidgetMgr;
class FileTransferDef;
class FleetPageManager;
class QHBoxLayout;

// Carries the explorer's accepted result out of the Explore page.
class Exp2TabEvents : public QObject
{
    Q_OBJECT

public:
    void on_explore2_ok_connect(QObject *receiver, std::function<void(const std::shared_ptr<Explore2Result> &)> handler);
    void on_explore2_ok(const std::shared_ptr<Explore2Result> &explore2_result);

signals:
    void _on_explore2_ok(std::shared_ptr<Explore2Result> explore2_result);
};

// The explorer clipboard: what was copied, from which connection, region and Cloud Worker. The
// connection settings are a copy taken at copy time, so editing or closing the connection later
// never changes a pending paste.
class CopySource
{
public:
    CopySource(std::shared_ptr<ConnConf> conn_conf, QStringList path_list, std::optional<QString> source_path_to_cut,
               std::shared_ptr<CloudRegion> region, std::shared_ptr<CloudNode> node = {}, QString conn_uuid = {})
        : conn_conf(std::move(conn_conf)),
          path_list(std::move(path_list)),
          source_path_to_cut(std::move(source_path_to_cut)),
          region(std::move(region)),
          node(std::move(node)),
          conn_uuid(std::move(conn_uuid))
    {
    }

    std::shared_ptr<ConnConf> conn_conf;
    QStringList path_list;
    std::optional<QString> source_path_to_cut;
    std::shared_ptr<CloudRegion> region;
    std::shared_ptr<CloudNode> node;
    // The defined connection it came from, to tell a paste into the same place.
    QString conn_uuid;
};

// A selected path as the clipboard takes it: every trailing "/" removed, and the folder above it
// ("/" for an item at the root of an absolute path, empty for a top-level key). None for an
// empty path or one of slashes only.
struct ClipboardPath
{
    QString path;
    QString cut;
};
std::optional<ClipboardPath> clipboard_path(const QString &selected_path);

// The one Explore page of the main window: hosts the explorer panel in load mode and hands the
// data source the user accepts to the page manager. Around the panel it offers the connection,
// file and Cloud Worker commands, keeps the explorer clipboard and turns paste, upload and
// download into file-transfer requests on the event bus. GUI thread only.
class Exp2Tab : public Tab, public ExplorePageOps
{
    Q_OBJECT

public:
    static inline const QString ACTION_NAME_NEW_CONNECTION = QStringLiteral("new_connection");
    static inline const QString ACTION_NAME_EDIT_CONNECTION = QStringLiteral("edit_connection");
    static inline const QString ACTION_NAME_DELETE_CONNECTION = QStringLiteral("delete_connection");
    static inline const QString ACTION_NAME_COPY = QStringLiteral("copy");
    static inline const QString ACTION_NAME_PASTE = QStringLiteral("paste");
    static inline const QString ACTION_NAME_DELETE = QStringLiteral("delete");
    static inline const QString ACTION_NAME_UPLOAD = QStringLiteral("upload");
    static inline const QString ACTION_NAME_UPLOAD_FILES = QStringLiteral("upload_files");
    static inline const QString ACTION_NAME_UPLOAD_DIRECTORY = QStringLiteral("upload_directory");
    static inline const QString ACTION_NAME_DOWNLOAD = QStringLiteral("download");
    static inline const QString ACTION_NAME_NEW_FOLDER = QStringLiteral("new_folder");
    static inline const QString ACTION_NAME_RUN_SCRIPT = QStringLiteral("run_script");
    static inline const QString ACTION_NAME_INSTALL_DRIVER = QStringLiteral("install_driver");
    static inline const QString ACTION_NAME_SSH = QStringLiteral("ssh");
    static inline const QString ACTION_NAME_NOTEBOOK = QStringLiteral("notebook");
    static inline const QString ACTION_NAME_MLFLOW = QStringLiteral("mlflow");
    static inline const QString ACTION_NAME_AIRFLOW = QStringLiteral("airflow");
    static inline const QString ACTION_NAME_WORKER_LOG = QStringLiteral("worker_log");
    static inline const QString ACTION_NAME_STOP = QStringLiteral("stop");
    static inline const QString ACTION_NAME_START = QStringLiteral("start");
    static inline const QString ACTION_NAME_REBOOT = QStringLiteral("reboot");
    static inline const QString ACTION_NAME_RESET = QStringLiteral("reset");
    static inline const QString ACTION_NAME_TERMINATE = QStringLiteral("terminate");

    // The kinds a new connection can be made of, in menu order, with their action-name suffix.
    static const QList<std::pair<ZLVConn, QString>> &new_connection_kinds();

    Exp2Tab(int tab_id, const QString &tab_name);
    ~Exp2Tab() override;

    // Registers the page with the page factory as the Explore page.
    static void register_page_maker();

    bool open(const QVariantMap &open_dict = {}) override;
    void copy() override;
    void paste() override;
    void delete_page() override;
    void gained_focus() override;
    QStringList get_mainframe_actions_to_hide() const override;
    void on_explore2_ok_connect(std::function<void(const std::shared_ptr<Explore2Result> &)> handler) override;

    // The connection manager on display in the panel, or none.
    Exp2ConnMgr *current_conn_mgr() const;

    std::shared_ptr<Explore2Task> explore2_task;
    QHBoxLayout *primary_h_layout = nullptr;
    Exp2Widget *browserpanel = nullptr;
    TabAction *new_conn_toolbar_tab_action = nullptr;
    std::unique_ptr<Exp2WidgetMgr> browserpanel_mgr;
    FleetPageManager &workerfleet;
    std::optional<CopySource> copy_source;
    ExploreConnTreeElement::Ptr _right_clicked_element;
    std::unique_ptr<Exp2TabEvents> events;

    // Commands; the actions run them.
    void _on_reload();
    void _on_copy();
    void _on_paste();
    void _on_upload(bool upload_directory = false);
    void _on_download();
    void _on_new_connection(ZLVConn conn_type = ZLVConn::S3);
    void _on_new_connection_toolbar_click();
    void _on_edit_current_connection();
    void _on_delete_current_connection();
    void _on_edit_connection();
    void _on_delete_connection();
    void _on_new_folder();
    void _on_nav_tree_item_delete_request();
    void _on_run_script();
    void _on_install_driver();
    void _on_stop();
    void _on_start();
    void _on_reboot();
    void _on_reset();
    void _on_terminate();
    void _on_ssh();
    void _on_notebook();
    void _on_mlflow();
    void _on_airflow();
    void _on_node_log();

    // Connection tree events.
    void _on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element);
    void _on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element);
    void _on_connection_popup_menu_hide();
    // Sets the entries of a pop-up from the worker's state and shows it at the pointer.
    void _popup_menu(const QString &action_name, const std::shared_ptr<CloudNode> &node);
    // The right-clicked connection's Cloud Worker as the Cloud Worker manager knows it now.
    std::shared_ptr<CloudNode> _get_right_clicked_node() const;
    // Shows the actions that fit the connection on display.
    void _change_actions_visibility();

    // Takes the selection of the connection on display onto a clipboard record; none (after
    // telling the user) when nothing is selected.
    std::optional<CopySource> _copy_source_from_selection();
    bool _set_copy_source_with_selection();

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    void _register_events();
    void _on_ok(const std::shared_ptr<Explore2Result> &explore2_result);
    // The folder a paste or upload goes to: the selection, or the folder of a selected file.
    std::optional<QString> _target_dir() const;
    void _emit_transfer(std::shared_ptr<FileTransferDef> request);
    // Runs a Cloud Worker command on the right-clicked worker, or tells why not.
    void _node_command(const QString &missing_msg, bool needs_ready,
                       const std::function<void(const std::shared_ptr<CloudNode> &)> &command);
};
