#include "browsercommon.h"

#include "browserforms.h"

#include "foundation/appstatus.h"
#include "zelvorantcore/base/core_conf.h"

#include <QPushButton>

void Exp2ActionButtonsWidgetEvents::on_ok_connect(QObject *receiver, std::function<void()> handler)
{
    connect(this, &Exp2ActionButtonsWidgetEvents::_on_ok, receiver, std::move(handler));
}

void Exp2ActionButtonsWidgetEvents::on_ok_disconnect(QObject *receiver)
{
    disconnect(this, &Exp2ActionButtonsWidgetEvents::_on_ok, receiver, nullptr);
}

void Exp2ActionButtonsWidgetEvents::on_ok()
{
    emit _on_ok();
}

void Exp2ActionButtonsWidgetEvents::on_cancel_connect(QObject *receiver, std::function<void()> handler)
{
    connect(this, &Exp2ActionButtonsWidgetEvents::_on_cancel, receiver, std::move(handler));
}

void Exp2ActionButtonsWidgetEvents::on_cancel_disconnect(QObject *receiver)
{
    disconnect(this, &Exp2ActionButtonsWidgetEvents::_on_cancel, receiver, nullptr);
}

void Exp2ActionButtonsWidgetEvents::on_cancel()
{
    emit _on_cancel();
}

Exp2ActionButtonsWidget::Exp2ActionButtonsWidget(QWidget *parent)
    : QWidget(parent),
      logger(log_manager_glbl().get_logger()),
      appstatus(appstatus_glbl()),
      ui(std::make_unique<Ui::Form_browser_actions>()),
      events(new Exp2ActionButtonsWidgetEvents)
{
    ui->setupUi(this);
    // The events live as long as the bar.
    events->setParent(this);
    _create_event_handlers();
    hide();
}

Exp2ActionButtonsWidget::~Exp2ActionButtonsWidget() = default;

void Exp2ActionButtonsWidget::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &Exp2ActionButtonsWidget::_on_ok);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &Exp2ActionButtonsWidget::_on_cancel);
}

void Exp2ActionButtonsWidget::_on_ok()
{
    events->on_ok();
}

void Exp2ActionButtonsWidget::_on_cancel()
{
    events->on_cancel();
}

void Exp2ActionButtonsWidget::set_ok_button_text(const QString &ok_button_text)
{
    ui->button_box->button(QDialogButtonBox::Ok)->setText(ok_button_text);
}

Exp2ActionButtonsWidgetMgr::Exp2ActionButtonsWidgetMgr(Exp2ActionButtonsWidget *action_buttons_widget,
                                                       Explore2TaskPtr explore2_task)
    : appstatus(appstatus_glbl()),
      logger(log_manager_glbl().get_logger()),
      action_buttons_widget(action_buttons_widget),
      explore2_task(std::move(explore2_task))
{
    _initialize();
}

void Exp2ActionButtonsWidgetMgr::_initialize()
{
    action_buttons_widget->set_ok_button_text(explore2_task->ok_button_text);
    if (explore2_task->can_write())
        show();
    else
        hide();
}

void Exp2ActionButtonsWidgetMgr::show()
{
    action_buttons_widget->setVisible(true);
}

void Exp2ActionButtonsWidgetMgr::hide()
{
    action_buttons_widget->setVisible(false);
}

Exp2SelectedKeyWidget::Exp2SelectedKeyWidget(QWidget *parent)
    : QWidget(parent),
      logger(log_manager_glbl().get_logger()),
      appstatus(appstatus_glbl()),
      ui(std::make_unique<Ui::Form_browser_selkey>())
{
    ui->setupUi(this);
    _create_event_handlers();
    hide();
}

Exp2SelectedKeyWidget::~Exp2SelectedKeyWidget() = default;

Exp2SelectedKeyWidgetMgr::Exp2SelectedKeyWidgetMgr(Exp2SelectedKeyWidget *selected_key_widget,
                                                   Explore2TaskPtr explore2_task)
    : appstatus(appstatus_glbl()),
      logger(log_manager_glbl().get_logger()),
      selected_key_widget(selected_key_widget),
      explore2_task(std::move(explore2_task))
{
    if (this->explore2_task->can_write())
        show();
    else
        hide();
}

void Exp2SelectedKeyWidgetMgr::show(const std::optional<QString> &key)
{
    if (key)
        selected_key_widget->ui->selected_key_line_edit->setText(*key);
    selected_key_widget->setVisible(true);
}

void Exp2SelectedKeyWidgetMgr::hide()
{
    selected_key_widget->setVisible(false);
}

QString Exp2SelectedKeyWidgetMgr::selected_key() const
{
    return selected_key_widget->ui->selected_key_line_edit->text();
}
