#pragma once

// Lazily loaded directory trees of the explorer: the view with its events, the managers that
// fill it from the local disk or through a Cloud Worker, and the jobs that reach the worker.

#include "common/commonwidgets_thread.h"
#include "common/nodetree.h"

#include "zelvorantcore/protocol/api_def_explorer.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class Logger;
class MsgBox;
class Notifier;
class Exp2WorkerFleet;
class ThreadManager;
class ZLVTreeView;
namespace Ui {
class FormBrowserTreenav;
}

using ZLVDirectoryTreeElementPtr = std::shared_ptr<ZLVDirectoryTreeElement>;
using ZLVDirectoryTreeElementList = std::vector<ZLVDirectoryTreeElementPtr>;

// The events of one directory tree view. Subscribers name themselves as receivers and are
// disconnected when they go; selection and double-click subscribers may also detach.
class Exp2TreeNavWidgetEvents : public QObject
{
    Q_OBJECT

public:
    void on_load_elements_connect(QObject *receiver, std::function<void(const QString &, const QString &)> handler);
    void on_load_elements(const QString &prefix, const QString &element_uuid);
    void on_nav_element_selected_connect(QObject *receiver, std::function<void(ZLVDirectoryTreeElementPtr)> handler);
    void on_nav_element_selected_disconnect(QObject *receiver);
    void on_nav_element_selected(const ZLVDirectoryTreeElementPtr &selected_element);
    void on_nav_element_double_clicked_connect(QObject *receiver,
                                               std::function<void(ZLVDirectoryTreeElementPtr)> handler);
    void on_nav_element_double_clicked_disconnect(QObject *receiver);
    void on_nav_element_double_clicked(const ZLVDirectoryTreeElementPtr &selected_element);
    void on_load_completed_connect(QObject *receiver, std::function<void()> handler);
    void on_load_completed();
    // The top listing failed: the reason, as the user should read it.
    void on_load_failed_connect(QObject *receiver, std::function<void(const QString &)> handler);
    void on_load_failed(const QString &reason);

signals:
    void _on_load_elements(const QString &prefix, const QString &element_uuid);
    void _on_nav_element_selected(ZLVDirectoryTreeElementPtr element);
    void _on_nav_element_double_clicked(ZLVDirectoryTreeElementPtr element);
    void _on_load_completed();
    void _on_load_failed(const QString &reason);
};

// One lazily loaded directory tree: it shows what its manager binds, asks for a folder's
// children when the folder is opened, and reports clicks and double-clicks on entries.
class Exp2TreeNavWidget : public QWidget
{
    Q_OBJECT

public:
    explicit Exp2TreeNavWidget(QWidget *parent);
    ~Exp2TreeNavWidget() override;

    void hide();
    void display();
    // The element of the selected row, or none: a click on the empty area or a Ctrl+click on the
    // selected row leaves none selected.
    ZLVDirectoryTreeElementPtr selected_element() const;
    // The element above an element in the tree, or none at the top level.
    ZLVDirectoryTreeElementPtr parent_element(const QString &element_uuid) const;
    // The path the top of the tree stands for: the first root element's prefix, else "/".
    QString root_path() const;
    // Without a parent uuid the elements become the whole tree; otherwise the children of that
    // folder. Children for a folder that is no longer in the tree are dropped.
    void bind_elements(const ZLVDirectoryTreeElementList &elements, const QString &parent_element_uuid = {});
    // Expands the row whose key is exactly `path`; false when there is none.
    bool go_to_path(const QString &path);
    // Opens the folders on the way to `path` (their listings load as they open) and selects
    // its row as a click would; false when the tree does not hold it (yet).
    bool select_path(const QString &path);
    void scroll_to_path(const QString &path);
    void delete_element(const QString &key);
    // An estimate never replaces a count the element already holds.
    void set_total_rows(const QString &key, std::optional<qint64> total_rows, bool exact = false);
    // The count of the element's rows once a page read them all; none while only estimated.
    std::optional<qint64> counted_total_rows(const QString &key) const;

    ZLVDirectoryTreeModel *model() const;
    // The row whose key, or whose element uuid, is exactly the text; invalid when none.
    QModelIndex index_of_key(const QString &key) const;
    QModelIndex index_of_uuid(const QString &uuid) const;

    Logger &logger;
    std::unique_ptr<Ui::FormBrowserTreenav> ui;
    ZLVTreeView *navigate_tree_view = nullptr;
    Exp2TreeNavWidgetEvents *events = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _create_tree_view();
    void _create_event_handlers();
    void _on_tree_view_item_click(const QModelIndex &index);
    void _on_tree_view_expand(const QModelIndex &index);
    void _on_tree_view_item_double_click(const QModelIndex &index);
    void _load_elements(const QString &prefix, const QString &element_uuid);
    void _item_selected(const ZLVDirectoryTreeElementPtr &element);
    void _resize_columns_to_navigate_tree_view_contents();
    ZLVDirectoryTreeElementPtr _element_at(const QModelIndex &index) const;

    std::unique_ptr<ZLVDirectoryTreeModel> _model;
};

// The manager behind one directory tree: turns listings into elements, asks for new folder
// names and delete confirmations; reading and changing the storage is the subclasses'.
// Make managers with create(): it subscribes the manager to the view once it is complete.
class TreeNavWidgetMgr
{
public:
    virtual ~TreeNavWidgetMgr();
    TreeNavWidgetMgr(const TreeNavWidgetMgr &) = delete;
    TreeNavWidgetMgr &operator=(const TreeNavWidgetMgr &) = delete;

    template <typename Kind, typename... Args>
    static std::unique_ptr<Kind> create(Args &&...args)
    {
        std::unique_ptr<Kind> mgr(new Kind(std::forward<Args>(args)...));
        mgr->_register_widget_events();
        mgr->_on_created();
        return mgr;
    }

    // Folders first, otherwise in the listing's order (the list itself is reordered too);
    // folders not listed yet get a "Loading..." child.
    ZLVDirectoryTreeElementList _convert_to_tree_element_list(QList<ObjectStorageMeta> &cloud_node_file_meta_list) const;
    // Asks for a name and creates the folder under the selected folder (or beside the selected
    // file).
    void on_new_folder();
    // Asks, No being the default, and deletes the selected entry.
    void on_nav_tree_item_delete_request();
    void set_total_rows(const std::optional<QString> &key, std::optional<qint64> total_rows, bool exact = false);
    std::optional<qint64> counted_total_rows(const QString &key) const;
    virtual void refresh() = 0;

    ConnConfPtr conn_conf;
    QPointer<Exp2TreeNavWidget> tree_nav_widget;
    Logger &logger;
    ThreadManager &thread_manager;
    APIManager &api_manager;
    std::unique_ptr<MsgBox> alertbox;

protected:
    TreeNavWidgetMgr(ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget);

    virtual void _register_widget_events() = 0;
    virtual void _on_created() {}
    // Whether the top of the tree is a place for new folders (a bucket's is; a drive's is not).
    virtual bool _top_takes_folders() const { return false; }
    // The folder a new folder goes into when nothing is selected.
    virtual QString _top_path() const;
    virtual void _create_new_folder(const QString &path, const QString &root_path,
                                    const QString &root_element_uuid = {}) = 0;
    virtual void _on_delete_accepted(const QString &key, bool is_folder) = 0;

    // The receiver of the manager's subscriptions and job hand-offs: they end with the manager.
    std::unique_ptr<QObject> _context;
};

// The local disk, listed one folder at a time on the GUI thread.
class LocalFileTreeNavWidgetMgr : public TreeNavWidgetMgr
{
public:
    // Lists the top, then opens the home folder down to the sample data folder.
    void initialize();
    void refresh() override;

    LocalFile local_file;
    LocalFileMetaTree local_file_meta_tree{0, false};

protected:
    LocalFileTreeNavWidgetMgr(ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget);
    friend class TreeNavWidgetMgr;

    void _register_widget_events() override;
    void _create_new_folder(const QString &path, const QString &root_path, const QString &root_element_uuid = {}) override;
    void _on_delete_accepted(const QString &key, bool is_folder) override;

    void _load_tree_view_elements(const QString &prefix = {}, const QString &element_uuid = {});
    void _go_to_initial_path();
    bool _go_to_path(const QString &path);
    void _on_load_elements(const QString &prefix, const QString &element_uuid);
};

class GetNavigateTreeViewElementsThread;
class CloudCreateFolderThread;
class DeleteKeyThread;

// Storage reached through a Cloud Worker: every listing, folder and deletion is a job.
class ApiBasedTreeNavWidgetMgr : public TreeNavWidgetMgr
{
public:
    void refresh() override;

    std::shared_ptr<WebsClientManager> webs_client_mgr;
    Notifier &notifier;
    Exp2WorkerFleet &workerfleet;

protected:
    ApiBasedTreeNavWidgetMgr(ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget,
                             std::shared_ptr<WebsClientManager> webs_client_mgr);
    friend class TreeNavWidgetMgr;

    virtual bool _delete_key_allowed() const { return true; }
    void _on_created() override { _initialize(); }
    void _initialize();
    void _register_widget_events() override;
    void _on_load_elements(const QString &prefix, const QString &element_uuid);
    void _start_get_tree_view_elements_thread(const QString &prefix = {}, const QString &element_uuid = {});
    void _on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread *get_nav_tree_elements_thread);
    void _create_new_folder(const QString &path, const QString &root_path, const QString &root_element_uuid = {}) override;
    void _start_create_new_folder_thread(const QString &path, const QString &root_path,
                                         const QString &root_element_uuid = {});
    void _create_new_folder_thread_finished(CloudCreateFolderThread *create_folder_thread);
    void _on_delete_accepted(const QString &key, bool is_folder) override;
    void _start_delete_key_thread(const QString &key, bool is_folder);
    void _delete_key_thread_finished(DeleteKeyThread *delete_key_thread);

private:
    // Whether jobs can reach a worker.
    bool _has_worker() const;
    // Starts the job `make` builds, handing it to `finished` when done; a failure to start is
    // logged and shown with `error_msg`.
    template <typename Job>
    void _start_job(const std::function<Job *()> &make, void (ApiBasedTreeNavWidgetMgr::*finished)(Job *),
                    const QString &error_msg);
};

// A Cloud Worker's own files.
class WorkerNodeTreeNavWidgetMgr : public ApiBasedTreeNavWidgetMgr
{
protected:
    using ApiBasedTreeNavWidgetMgr::ApiBasedTreeNavWidgetMgr;
    friend class TreeNavWidgetMgr;
    // The worker's home, also while it is empty and its listing names no folder.
    QString _top_path() const override;
};

// An object-storage bucket listed through a Cloud Worker; keys are not deleted from here.
class CloudTreeNavWidgetMgr : public ApiBasedTreeNavWidgetMgr
{
protected:
    using ApiBasedTreeNavWidgetMgr::ApiBasedTreeNavWidgetMgr;
    friend class TreeNavWidgetMgr;
    bool _delete_key_allowed() const override { return false; }
    bool _top_takes_folders() const override { return true; }
    void _create_new_folder(const QString &path, const QString &root_path, const QString &root_element_uuid = {}) override;
};

// A job that sends one request whose answer is its outcome, with an API manager of its own.
class WorkerRequestThread : public ZLVThread
{
    Q_OBJECT

public:
    WorkerRequestThread(QObject *parent, ConnConfPtr conn_conf, std::shared_ptr<WebsClientManager> webs_client_mgr);

    ConnConfPtr conn_conf;
    std::shared_ptr<WebsClientManager> webs_client_mgr;
    std::unique_ptr<APIManager> api_manager;

protected:
    void _run() override;
    virtual std::unique_ptr<APIRequest> _request() const = 0;
};

// Deletes one key, with everything under it when asked.
class DeleteKeyThread : public WorkerRequestThread
{
    Q_OBJECT

public:
    DeleteKeyThread(QObject *parent, ConnConfPtr conn_conf, const QString &key, bool delete_sub_keys,
                    std::shared_ptr<WebsClientManager> webs_client_mgr);

    QString key;
    bool delete_sub_keys;

protected:
    std::unique_ptr<APIRequest> _request() const override;
};

// Creates one folder; the folder to list again afterwards rides along.
class CloudCreateFolderThread : public WorkerRequestThread
{
    Q_OBJECT

public:
    CloudCreateFolderThread(QObject *parent, ConnConfPtr conn_conf, const QString &path, const QString &root_path,
                            std::shared_ptr<WebsClientManager> webs_client_mgr, const QString &root_element_uuid = {});

    QString path;
    QString root_path;
    QString root_element_uuid;

protected:
    std::unique_ptr<APIRequest> _request() const override;
};

// Lists one folder (or the top of the tree), page after page until the listing is complete.
class GetNavigateTreeViewElementsThread : public ZLVThread
{
    Q_OBJECT

public:
    static constexpr int PAGE_SIZE = 1000;

    GetNavigateTreeViewElementsThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr,
                                      ConnConfPtr conn_conf, const QString &prefix, const QString &element_uuid);

    std::shared_ptr<WebsClientManager> webs_client_mgr;
    APIManager &api_manager;
    ConnConfPtr conn_conf;
    QString prefix;
    QString element_uuid;
    // Every page's entries in one answer; none when no request was answered. Its outcome is the
    // listing's (the first failed page's).
    std::shared_ptr<GetObjectStorageMetaResponse> response;

protected:
    void _run() override;
};
