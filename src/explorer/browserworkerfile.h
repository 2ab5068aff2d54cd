#pragma once

// A Cloud Worker's own files: the navigation host, the page and the connection manager, with
// script runs and opening documents in Jupyter Lab on that worker.

#include "browserlocal.h"

class Exp2WorkerNodeMgr;
namespace Ui {
class FormBrowserWorkernav;
}

class Exp2WnFileConnNavWidget : public Exp2ConnNavBaseWidget
{
    Q_OBJECT

public:
    Exp2WnFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                            std::shared_ptr<WebsClientManager> webs_client_mgr = {});
    ~Exp2WnFileConnNavWidget() override;

    std::unique_ptr<Ui::FormBrowserWorkernav> ui;
    Exp2TreeNavWidget *tree_nav_widget = nullptr;

private:
    void _register_events() {}
};

class Exp2WnFileConnWidget : public Exp2ConnBaseWidget
{
    Q_OBJECT

public:
    void create_navigation_widgets(QWidget *parent) override;

protected:
    using Exp2ConnBaseWidget::Exp2ConnBaseWidget;
    friend class Exp2ConnBaseWidget;
};

// The files of one Cloud Worker, fixed at creation.
class Exp2WnFileConnMgr : public Exp2FileConnMgr
{
public:
    ~Exp2WnFileConnMgr() override;

    void create_conn_widget() override;
    // Runs the selected script (".sh", ".py" or ".command") on the worker after asking whether
    // to run it with sudo.
    void on_run_script();

    static bool _preview_allowed_for_key(const QString &key, bool is_folder);
    // Whether a worker path is a document for Jupyter Lab rather than data to load.
    static bool _can_be_opened_with_notebook(const std::optional<QString> &path);
    // The extension of a path's file name, dot included; leading dots start none.
    static QString path_extension(const QString &path, bool windows_separators = false);
    // The Jupyter Lab address suffix of a worker path: relative to the worker's home (or, for a
    // worker on this computer, to `client_home`), percent-encoded, without doubled slashes.
    static QString jupyter_url_suffix(const QString &path, bool local_test_worker, const QString &client_home);
    void _on_open_node_file_with_notebook(const QString &path);

    AppState &appstatus;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;

protected:
    Exp2WnFileConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                      std::shared_ptr<CloudNode> node = {});
    friend class Exp2ConnMgr;

    void _on_built() override;
    void _on_display() override {}
    QString _kind_log_name() const override { return QStringLiteral("Node"); }
    void _set_key(ConnConf &conf, const QString &key) const override;
    std::optional<QString> _key_of(const ConnConf &conf) const override;
    bool _preview_allowed_for(const QString &key, bool is_folder) const override
    {
        return _preview_allowed_for_key(key, is_folder);
    }
    bool _start_preview(const QString &key) override;
    void _accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                     bool apply_sampling) override;
};
