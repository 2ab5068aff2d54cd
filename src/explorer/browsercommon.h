#pragma once

#include "browserdefs.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class Logger;
namespace Ui {
class Form_browser_actions;
class Form_browser_selkey;
}

// The OK and Cancel events of an action bar. A subscriber names itself as the receiver: it is
// disconnected when it goes, and it detaches with the disconnect operations (a receiver that is
// not connected is ignored).
class Exp2ActionButtonsWidgetEvents : public QObject
{
    Q_OBJECT

public:
    void on_ok_connect(QObject *receiver, std::function<void()> handler);
    void on_ok_disconnect(QObject *receiver);
    void on_ok();
    void on_cancel_connect(QObject *receiver, std::function<void()> handler);
    void on_cancel_disconnect(QObject *receiver);
    void on_cancel();

signals:
    void _on_ok();
    void _on_cancel();
};

// The OK/Cancel bar of a connection page. Starts hidden.
class Exp2ActionButtonsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit Exp2ActionButtonsWidget(QWidget *parent);
    ~Exp2ActionButtonsWidget() override;

    // Changes the OK button's caption only.
    void set_ok_button_text(const QString &ok_button_text);

    Logger &logger;
    AppState &appstatus;
    std::unique_ptr<Ui::Form_browser_actions> ui;
    Exp2ActionButtonsWidgetEvents *events;

private:
    void _create_event_handlers();
    void _on_ok();
    void _on_cancel();
};

// Applies the task's rules to an action bar: its OK caption, and visible from the start only
// for a writing task.
class Exp2ActionButtonsWidgetMgr
{
public:
    Exp2ActionButtonsWidgetMgr(Exp2ActionButtonsWidget *action_buttons_widget, Explore2TaskPtr explore2_task);

    void show();
    void hide();

    AppState &appstatus;
    Logger &logger;
    Exp2ActionButtonsWidget *action_buttons_widget;
    Explore2TaskPtr explore2_task;

private:
    void _initialize();
};

// The editable line holding the key of the element picked in a connection's navigation.
// Starts hidden.
class Exp2SelectedKeyWidget : public QWidget
{
    Q_OBJECT

public:
    explicit Exp2SelectedKeyWidget(QWidget *parent);
    ~Exp2SelectedKeyWidget() override;

    Logger &logger;
    AppState &appstatus;
    std::unique_ptr<Ui::Form_browser_selkey> ui;

private:
    void _create_event_handlers() {}
};

// Shows the selected-key bar (from the start only for a writing task) and reads the key back.
// The key lives only in the line edit.
class Exp2SelectedKeyWidgetMgr
{
public:
    Exp2SelectedKeyWidgetMgr(Exp2SelectedKeyWidget *selected_key_widget, Explore2TaskPtr explore2_task);

    // Writes `key` into the line when given, then shows the bar.
    void show(const std::optional<QString> &key = std::nullopt);
    // Hides the bar; the text stays.
    void hide();
    QString selected_key() const;

    AppState &appstatus;
    Logger &logger;
    Exp2SelectedKeyWidget *selected_key_widget;
    Explore2TaskPtr explore2_task;
};
