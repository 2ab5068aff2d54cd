#include "notifier.h"

#include "foundation/shared.h"
#include "common/commonwidgets_dialog.h"
#include "common/commonwidgets_statusbar.h"
#include "common/commonwidgets_thread.h"
#include "zelvorantcore/base/core_conf.h"

#include <QMainWindow>
#include <QStatusBar>

Notifier::Notifier()
    : alertbox(nullptr)
    , logger(log_manager_glbl().get_logger())
{
}

void Notifier::set_main_win(QMainWindow *main_win_)
{
    main_win = main_win_;
    alertbox.parent = main_win_;
}

void Notifier::popup_result(bool success, const QString &msg, const QString &details,
                            const QString &title, const QString &intro_msg, bool user_error)
{
    popup_result_box(alertbox, success, msg, details, title, intro_msg, user_error);
}

void Notifier::popup_success(const QString &msg, const QString &details, const QString &title,
                             const QString &intro_msg)
{
    popup_result(true, msg, details, title, intro_msg);
}

void Notifier::popup_error(const QString &msg, const QString &details, const QString &title,
                           const QString &intro_msg, bool user_error)
{
    popup_result(false, msg, details, title, intro_msg, user_error);
}

void Notifier::popup_op_result(const std::optional<OPResult> &op_result, const QString &intro_msg,
                               bool user_error)
{
    popup_op_result_box(alertbox, op_result, intro_msg, user_error);
}

QStatusBar *Notifier::_status_bar() const
{
    // Not QMainWindow::statusBar(): that would make a bar on a window without one.
    if (!main_win)
        return nullptr;
    return main_win->findChild<QStatusBar *>(QString(), Qt::FindDirectChildrenOnly);
}

int Notifier::_display_msec(const QString &msg, std::optional<int> timeout_msec)
{
    if (timeout_msec && *timeout_msec > 0)
        return *timeout_msec;
    return qMax(MIN_STATUS_MSEC, int(msg.size()) * AppDef::STATUS_DISPLAY_LETTER_PER_MSEC);
}

void Notifier::show_status_bar(const QString &msg, std::optional<int> timeout_msec)
{
    QStatusBar *bar = _status_bar();
    if (!bar) {
        logger.info(msg);
        return;
    }
    const int msecs = _display_msec(msg, timeout_msec);
    if (auto *zlv_bar = qobject_cast<ZLVStatusBar *>(bar))
        zlv_bar->showMessage(msg, msecs);
    else
        bar->showMessage(msg, msecs);
}

void Notifier::show_status_bar2(const QString &msg, std::optional<int> timeout_msec)
{
    auto *zlv_bar = qobject_cast<ZLVStatusBar *>(_status_bar());
    if (!zlv_bar) {
        show_status_bar(msg, timeout_msec);
        return;
    }
    if (msg.isEmpty()) {
        // An empty floating text would stay as a blank patch until the next clear.
        if (zlv_bar->floating_status_label) {
            zlv_bar->floating_status_label->clear();
            zlv_bar->floating_status_label->hide();
        }
        return;
    }
    zlv_bar->showMessage2(msg, _display_msec(msg, timeout_msec));
}

void Notifier::show_status_bar_op_result(const std::optional<OPResult> &op_result,
                                         std::optional<int> timeout_msec, const QString &intro_msg)
{
    if (!op_result)
        return;
    // One line: the bar shows no line breaks.
    QString text = compose_popup_text(intro_msg, op_result->msg).simplified();
    if (op_result->error)
        text = text.isEmpty() ? QStringLiteral("Failed") : QStringLiteral("Failed: ") + text;
    if (text.isEmpty())
        return;
    show_status_bar(text, timeout_msec);
}

void Notifier::show_status_bar_warning(const QString &msg, const QString &details, bool log)
{
    if (log)
        logger.warning(details.isEmpty() ? msg : msg + QStringLiteral("\n") + details);
    show_status_bar(msg);
}

void Notifier::notify_op_result(const std::optional<OPResult> &op_result, bool force_popup,
                                bool force_status_bar, const QString &intro_msg, bool user_error)
{
    if (!op_result)
        return;
    const bool popup = force_popup || (!force_status_bar && op_result->error);
    if (popup)
        popup_op_result(op_result, intro_msg, user_error);
    else
        show_status_bar_op_result(op_result, std::nullopt, intro_msg);
}

void Notifier::notify_op_result_list(const std::optional<QList<OPResult>> &op_result_list,
                                     bool force_popup, bool force_status_bar,
                                     const QString &intro_msg)
{
    if (!op_result_list || op_result_list->isEmpty())
        return;
    OPResult combined;
    combined.success = true;
    QStringList msgs;
    QStringList details;
    for (const OPResult &result : *op_result_list) {
        combined.error = combined.error || result.error;
        combined.success = combined.success && result.success && !result.error;
        if (!result.msg.isEmpty())
            msgs.append(result.msg);
        if (!result.details.isEmpty())
            details.append(result.details);
    }
    combined.msg = msgs.join(QLatin1Char('\n'));
    combined.details = details.join(QStringLiteral("\n\n"));
    notify_op_result(combined, force_popup, force_status_bar, intro_msg);
}

void Notifier::notify_thread_result(ZLVThread *thread, bool force_popup, bool force_status_bar,
                                    const QString &intro_msg)
{
    if (!thread)
        return;
    notify_op_result(thread->op_result, force_popup, force_status_bar, intro_msg);
}

Notifier &notifier_glbl()
{
    static Notifier instance;
    return instance;
}
