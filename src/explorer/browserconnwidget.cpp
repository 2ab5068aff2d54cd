#include "browserconnwidget.h"

#include "browsercommon.h"
#include "browsernavbase.h"
#include "browserpreview.h"
#include "browserworker.h"

#include "foundation/appstatus.h"
#include "common/commonwidgets_sampling.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/protocol/api_def_explorer.h"

#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

Exp2ConnBaseWidget::Exp2ConnBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                       std::shared_ptr<WebsClientManager> webs_client_mgr, DefinedConnectionPtr conn)
    : QWidget(parent),
      explore2_task(std::move(explore2_task)),
      logger(log_manager_glbl().get_logger()),
      appstatus(appstatus_glbl()),
      webs_client_mgr(std::move(webs_client_mgr)),
      conn(std::move(conn))
{
    conn_vl = new QVBoxLayout(this);
    conn_vl->setContentsMargins(0, 0, 0, 0);
    conn_vl->setObjectName(QStringLiteral("conn_vl"));
    conn_splitter = new QSplitter(this);
    conn_splitter->setOrientation(Qt::Vertical);
    conn_splitter->setObjectName(QStringLiteral("conn_splitter"));
}

void Exp2ConnBaseWidget::_build()
{
    create_widgets();
    register_events();
}

QWidget *Exp2ConnBaseWidget::create_preview_widget(QWidget *parent)
{
    // A new pane starts hidden; its preview manager shows it.
    return new Exp2PreviewWidget(parent);
}

void Exp2ConnBaseWidget::create_widgets()
{
    wn_widget = new Exp2WorkerNodeWidget(this);
    conn_vl->addWidget(wn_widget);
    create_navigation_widgets(conn_splitter);
    preview_widget = create_preview_widget(conn_splitter);
    conn_vl->addWidget(conn_splitter);
    conn_splitter->setSizes({2000, 2000});
    selected_key_widget = new Exp2SelectedKeyWidget(this);
    conn_vl->addWidget(selected_key_widget);
    auto *bottom = new QHBoxLayout;
    action_buttons_widget = new Exp2ActionButtonsWidget(this);
    sampling_settings_widget = new SamplingSettingsWidget(this, nullptr);
    bottom->addWidget(sampling_settings_widget);
    bottom->addWidget(action_buttons_widget);
    conn_vl->addLayout(bottom);
}
