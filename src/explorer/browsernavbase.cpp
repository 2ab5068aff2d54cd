/*
 * Stores the context handed to a navigation pane and switches the pane's visibility; the logger
 * and application state are references to global objects.
 */
#include "browsernavbase.h"

#include "foundation/appstatus.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/protocol/api_def_explorer.h"

Exp2ConnNavBaseWidget::Exp2ConnNavBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                             std::shared_ptr<WebsClientManager> webs_client_mgr,
                                             DefinedConnectionPtr conn)
    : QWidget(parent),
      logger(log_manager_glbl().get_logger()),
      explore2_task(std::move(explore2_task)),
      appstatus(appstatus_glbl()),
      webs_client_mgr(std::move(webs_client_mgr)),
      conn(std::move(conn))
{
}

// QWidget::hide() is not virtual, so a call through a QWidget pointer does not reach this one.
void Exp2ConnNavBaseWidget::hide()
{
    setVisible(false);
}

void Exp2ConnNavBaseWidget::display()
{
    setVisible(true);
}
