#pragma once

#include "browserdefs.h"

#include <QWidget>

#include <memory>

class AppState;
class Logger;
class WebsClientManager;

// The common base of the navigation panes of connection pages: the context every pane may need
// and the two visibility operations, which panes may replace (call them through this type).
class Exp2ConnNavBaseWidget : public QWidget
{
    Q_OBJECT

public:
    Exp2ConnNavBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                          std::shared_ptr<WebsClientManager> webs_client_mgr = {}, DefinedConnectionPtr conn = {});

    virtual void hide();
    virtual void display();

    Logger &logger;
    Explore2TaskPtr explore2_task;
    AppState &appstatus;
    std::shared_ptr<WebsClientManager> webs_client_mgr;
    DefinedConnectionPtr conn;
};
