#pragma once

#include "browserdefs.h"

#include "common/commonwidgets_dialog.h"

#include <QObject>

#include <functional>
#include <memory>

class QHBoxLayout;

// What the explorer dialog needs of the explorer panel it hosts: the panel widget, the start of
// its loading, its OK and cancel events, and the disposal of its connection managers.
class Exp2PanelMgr
{
public:
    virtual ~Exp2PanelMgr() = default;
    virtual QWidget *widget() const = 0;
    virtual void initialize() = 0;
    // The handler receives the result of the page whose OK the user confirmed.
    virtual void on_ok_connect(QObject *receiver, std::function<void(std::shared_ptr<Explore2Result>)> handler) = 0;
    virtual void on_cancel_connect(QObject *receiver, std::function<void()> handler) = 0;
    // Hides the connection pages and releases every connection manager; returns before their
    // clients are released. What it leaves running must not reach the panel once it is gone.
    virtual void delete_() = 0;
};

// Makes the panel (a child of `parent`) for a task. The explorer panel registers its own; the
// default shows the connection tree of the local region.
using Exp2PanelFactory = std::function<std::unique_ptr<Exp2PanelMgr>(QWidget *parent, Explore2TaskPtr task)>;
void set_exp2_panel_factory(Exp2PanelFactory factory);

// The modal explorer: other dialogs open it to choose a data source or a destination. Read
// explore2_result after exec() reported acceptance. However the dialog closes, it releases the
// panel's connection managers once.
class Exp2Dialog : public ZLVDialog
{
    Q_OBJECT

public:
    Exp2Dialog(QWidget *parent, Explore2TaskPtr explore2_task);
    ~Exp2Dialog() override;

    void done(int result) override;

    // Width and height from the main window's size: 200 less each way, with a width outside
    // 600..1600 becoming 1100 and a height outside 400..1200 becoming 600.
    static QSize size_for_main_window(const QSize &main_window_size);

    Explore2TaskPtr explore2_task;
    std::shared_ptr<Explore2Result> explore2_result;
    QWidget *browserpanel = nullptr;
    QHBoxLayout *primary_h_layout = nullptr;
    std::unique_ptr<Exp2PanelMgr> browserpanel_mgr;

private:
    void _register_events();
    void _on_ok(std::shared_ptr<Explore2Result> explore2_result);
    bool _released = false;
};
