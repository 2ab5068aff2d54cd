#pragma once

// Object storage (S3) reached through the Cloud Worker picked on the page: the navigation host,
// the page and the connection manager. Keys and secrets go only to the worker.

#include "browserlocal.h"

class Exp2WorkerNodeMgr;
namespace Ui {
class FormBrowserS3nav;
}

// Shows "Loading..." in place of the tree until a listing has been bound into it.
class Exp2S3ConnNavWidget : public Exp2ConnNavBaseWidget
{
    Q_OBJECT

public:
    Exp2S3ConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                        std::shared_ptr<WebsClientManager> webs_client_mgr = {});
    ~Exp2S3ConnNavWidget() override;

    void hide() override;
    void display() override;

    std::unique_ptr<Ui::FormBrowserS3nav> ui;
    Exp2TreeNavWidget *tree_nav_widget = nullptr;

private:
    void _register_events();
    void _on_load_completed() { display(); }
};

class Exp2S3ConnWidget : public Exp2ConnBaseWidget
{
    Q_OBJECT

public:
    void create_navigation_widgets(QWidget *parent) override;

protected:
    using Exp2ConnBaseWidget::Exp2ConnBaseWidget;
    friend class Exp2ConnBaseWidget;
};

// A bucket browsed through the picked Cloud Worker; the panels are built again over a new
// client on every change of worker.
class Exp2S3ConnMgr : public Exp2FileConnMgr
{
public:
    ~Exp2S3ConnMgr() override;

    void create_conn_widget() override;
    void on_nav_tree_item_delete_request() override;
    void _on_worker_node_changed();

    static bool _preview_allowed_for_key(const QString &key, bool is_folder);

    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;

protected:
    Exp2S3ConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                  std::shared_ptr<CloudNode> node = {});
    friend class Exp2ConnMgr;

    void _on_built() override;
    void _on_display() override {}
    void _un_register_events() override;
    void _create_managers();
    QString _kind_log_name() const override { return QStringLiteral("S3"); }
    void _set_key(ConnConf &conf, const QString &key) const override;
    std::optional<QString> _key_of(const ConnConf &conf) const override;
    bool _preview_allowed_for(const QString &key, bool is_folder) const override
    {
        return _preview_allowed_for_key(key, is_folder);
    }
    bool _start_preview(const QString &key) override;
    void _accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                     bool apply_sampling) override;

private:
    // Receiver of the picker's worker-changed event: attached once, until the connection closes.
    std::unique_ptr<QObject> _picker_context = std::make_unique<QObject>();
};
