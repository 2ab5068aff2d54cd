#pragma once

#include "browserdefs.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class AppState;
class Exp2ActionButtonsWidget;
class Exp2ConnNavBaseWidget;
class Exp2SelectedKeyWidget;
class Exp2WorkerNodeWidget;
class Logger;
class QSplitter;
class QVBoxLayout;
class SamplingSettingsWidget;
class WebsClientManager;

// The page of an open connection, top to bottom: the Cloud Worker picker, the navigation pane
// above the preview, the selected-key bar, and the sampling panel beside the OK/Cancel bar.
// Each connection kind derives its page and supplies the navigation pane.
//
// Made in two steps so that the kind's hooks run on a complete object: create() constructs the
// page, then builds its widgets and registers its events.
class Exp2ConnBaseWidget : public QWidget
{
    Q_OBJECT

public:
    template <typename Kind, typename... Args>
    static Kind *create(Args &&...args)
    {
        auto *page = new Kind(std::forward<Args>(args)...);
        page->_build();
        return page;
    }

    virtual void create_widgets();
    // Creates the kind's navigation pane as a child of `parent` into navigation_widget.
    virtual void create_navigation_widgets(QWidget *parent) = 0;
    virtual void register_events() {}
    // The preview pane (an Exp2PreviewWidget), hidden.
    virtual QWidget *create_preview_widget(QWidget *parent);

    Explore2TaskPtr explore2_task;
    Logger &logger;
    AppState &appstatus;
    std::shared_ptr<WebsClientManager> webs_client_mgr;
    DefinedConnectionPtr conn;
    QVBoxLayout *conn_vl;
    QSplitter *conn_splitter;
    Exp2WorkerNodeWidget *wn_widget = nullptr;
    QWidget *preview_widget = nullptr;
    SamplingSettingsWidget *sampling_settings_widget = nullptr;
    Exp2SelectedKeyWidget *selected_key_widget = nullptr;
    Exp2ActionButtonsWidget *action_buttons_widget = nullptr;
    Exp2ConnNavBaseWidget *navigation_widget = nullptr;

protected:
    Exp2ConnBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                       std::shared_ptr<WebsClientManager> webs_client_mgr = {}, DefinedConnectionPtr conn = {});

private:
    void _build();
};
