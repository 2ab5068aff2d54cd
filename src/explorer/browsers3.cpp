#include "browsers3.h"

#include "browserpreview.h"
#include "browsersampling.h"
#include "browsertree.h"
#include "browserworker.h"
#include "forms/ui_form_browser_s3nav.h"

#include "foundation/alertbox.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/api_def_explorer.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QLabel>

Exp2S3ConnNavWidget::Exp2S3ConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                         std::shared_ptr<WebsClientManager> webs_client_mgr)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr)),
      ui(std::make_unique<Ui::FormBrowserS3nav>())
{
    ui->setupUi(this);
    tree_nav_widget = new Exp2TreeNavWidget(this);
    ui->browsers3_nav_vl->addWidget(tree_nav_widget);
    _register_events();
    // Nothing is listed before a Cloud Worker is taken.
    hide();
}

Exp2S3ConnNavWidget::~Exp2S3ConnNavWidget() = default;

void Exp2S3ConnNavWidget::_register_events()
{
    tree_nav_widget->events->on_load_completed_connect(this, [this] { _on_load_completed(); });
    tree_nav_widget->events->on_load_failed_connect(this, [this](const QString &reason) {
        tree_nav_widget->hide();
        ui->loading_label->setWordWrap(true);
        ui->loading_label->setText(QStringLiteral("Could not list the bucket: ")
                                   + (reason.isEmpty() ? QStringLiteral("the Cloud Worker gave no reason.") : reason));
        ui->loading_label->show();
        ui->loading_label->updateGeometry();
    });
}

void Exp2S3ConnNavWidget::hide()
{
    tree_nav_widget->hide();
    ui->loading_label->setText(QStringLiteral("Loading..."));
    ui->loading_label->show();
}

void Exp2S3ConnNavWidget::display()
{
    ui->loading_label->hide();
    tree_nav_widget->display();
}

void Exp2S3ConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2S3ConnNavWidget(parent, explore2_task, webs_client_mgr);
}

Exp2S3ConnMgr::Exp2S3ConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                             std::shared_ptr<CloudNode> node)
    : Exp2FileConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget, std::move(node))
{
    if (!std::dynamic_pointer_cast<S3ConnConf>(conn_conf))
        throw ZLVError(QStringLiteral("Expected conn_conf type S3ConnConf but found : ") +
                       (conn_conf ? zlv_conn_name(conn_conf->conn_type) : QStringLiteral("None")));
}

Exp2S3ConnMgr::~Exp2S3ConnMgr() = default;

void Exp2S3ConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::create<Exp2S3ConnWidget>(conn_holder_widget.data(), explore2_task,
                                                               webs_client_mgr, conn);
}

void Exp2S3ConnMgr::_on_built()
{
    preview_conn_conf = conn_conf->clone();
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(conn_widget->wn_widget, region, conn, explore2_task);
    conn_widget->wn_widget->events->on_worker_node_changed_connect(_picker_context.get(),
                                                                  [this] { _on_worker_node_changed(); });
    wn_mgr->initialize();
}

void Exp2S3ConnMgr::_create_managers()
{
    tree_nav_widget_mgr = TreeNavWidgetMgr::create<CloudTreeNavWidgetMgr>(conn_conf, _tree(), webs_client_mgr);
    preview_widget_mgr = std::make_unique<Exp2CloudPreviewWidgetMgr>(_preview_widget(), webs_client_mgr);
    _build_panel_managers();
}

void Exp2S3ConnMgr::_on_worker_node_changed()
{
    const auto current = wn_mgr->get_current_node();
    if (!current)
        return;
    if (node && node->uuid == current->uuid)
        return;
    _un_register_panel_events();
    if (webs_client_mgr)
        webs_client_mgr->delete_async();
    if (conn_widget && conn_widget->navigation_widget)
        conn_widget->navigation_widget->hide();
    node = current;
    webs_client_mgr = std::make_shared<WebsClientManager>(node);
    _create_managers();
    _register_events();
    preview_widget_mgr->disable();
}

void Exp2S3ConnMgr::_un_register_events()
{
    if (conn_widget && conn_widget->wn_widget)
        conn_widget->wn_widget->events->on_worker_node_changed_disconnect(_picker_context.get());
    _un_register_panel_events();
}

void Exp2S3ConnMgr::on_nav_tree_item_delete_request()
{
    logger.warning(QStringLiteral("Can not delete for s3 connections."));
}

bool Exp2S3ConnMgr::_preview_allowed_for_key(const QString &key, bool is_folder)
{
    return worker_key_preview_allowed(key, is_folder);
}

void Exp2S3ConnMgr::_set_key(ConnConf &conf, const QString &key) const
{
    static_cast<S3ConnConf &>(conf).s3_keys = QStringList{key};
}

std::optional<QString> Exp2S3ConnMgr::_key_of(const ConnConf &conf) const
{
    if (conf.conn_type != ZLVConn::S3)
        return std::nullopt;
    const QStringList &keys = static_cast<const S3ConnConf &>(conf).s3_keys;
    if (keys.size() != 1)
        return std::nullopt;
    return keys.first();
}

bool Exp2S3ConnMgr::_start_preview(const QString &key)
{
    preview_widget_mgr->display_as_loading();
    return Exp2FileConnMgr::_start_preview(key);
}

void Exp2S3ConnMgr::_accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                                bool apply_sampling)
{
    // The result names the worker that reads the key: it must still be the picked one.
    const auto current = wn_mgr->get_current_node();
    if (!node || !current || current->uuid != node->uuid) {
        alertbox->warning(QStringLiteral("The Cloud Worker of this connection is no longer available. Please pick "
                                         "a Cloud Worker first."),
                          {.title = QStringLiteral("No Cloud Worker")});
        return;
    }
    Exp2FileConnMgr::_accept_key(key, sampling_settings, apply_sampling);
}
