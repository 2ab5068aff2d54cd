/*
 * Turns operation outcomes into message boxes and gives dialogs their shared behaviour. The free
 * popup functions compose the text and choose the kind of box; the dialog's methods pass its own
 * alertbox to them, so the same logic serves components that are not dialogs. On each show, a
 * dialog that is a window is first fitted to its screen, then handed to QDialog. The remaining
 * helpers restyle single controls through style sheets, palettes or the widget animator.
 */
#include "common/commonwidgets_dialog.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QComboBox>
#include <QScreen>
#include <QPalette>

QString compose_popup_text(const QString &intro_msg, const QString &msg)
{
    QString text;
    if (!intro_msg.isEmpty())
        text = intro_msg;
    if (!msg.isEmpty()) {
        // The blank line is added only between two texts: "A" and "B" give "A", an empty line,
        // "B", while "B" alone stays as it is.
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += msg;
    }
    return text;
}

// user_error has a meaning for the error box only and is dropped on success. Empty texts are not
// filtered here, so a box opens even with nothing to say.
void popup_result_box(MsgBox &box, bool success, const QString &msg, const QString &details,
                      const QString &title, const QString &intro_msg, bool user_error)
{
    const QString text = compose_popup_text(intro_msg, msg);
    if (success)
        box.success(text, {.details = details, .title = title});
    else
        box.error(text, {.details = details, .title = title, .user_error = user_error});
}

void popup_op_result_box(MsgBox &box, const std::optional<OPResult> &op_result,
                         const QString &intro_msg, bool user_error)
{
    if (!op_result)
        return;
    // Checked before the flags, so even a failed result opens no box when it carries no text and
    // there is no introduction.
    if (intro_msg.isEmpty() && op_result->msg.isEmpty() && op_result->details.isEmpty())
        return;
    if (op_result->error || op_result->success) {
        // An error outranks a success: with both flags set, !error is false and the error box is
        // shown.
        popup_result_box(box, !op_result->error, op_result->msg, op_result->details, QString(),
                         intro_msg, user_error);
        return;
    }
    // Neither a success nor a failure: say what is known without claiming success.
    box.information(compose_popup_text(intro_msg, op_result->msg), {.details = op_result->details});
}

ZLVDialog::ZLVDialog(QWidget *parent)
    : QDialog(parent)
    , parent_widget(parent)
    , logger(log_manager_glbl().get_logger())
    , appstatus(appstatus_glbl())
    , core_conf(core_conf_glbl())
    , appsettings(appsettings_glbl())
    , icons(icons_glbl())
    , alertbox(this)
{
}

ZLVDialog::~ZLVDialog() = default;

// The window must not be null. Sizes and positions are worked out in two rectangles: the client
// area, which resize uses, and the same area with the frame added, which must lie on the screen.
void fit_window_to_screen(QWidget *window)
{
    // The parent may be a nested widget, so its top-level window decides; a hidden parent is
    // passed over in favour of the window's own screen.
    QWidget *parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    QScreen *screen = parent && parent->isVisible() ? parent->screen() : window->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame is known once the window was on screen; until then a title bar's height and a
    // thin border are kept free.
    QMargins frame(window->geometry().left() - window->frameGeometry().left(),
                   window->geometry().top() - window->frameGeometry().top(),
                   window->frameGeometry().right() - window->geometry().right(),
                   window->frameGeometry().bottom() - window->geometry().bottom());
    if (frame.isNull())
        frame = QMargins(4, 32, 4, 4);
    // Room for the client area: a free area of 1920 x 1040 with the fallback frame leaves 1912 x
    // 1004.
    const QSize room = area.size().shrunkBy(frame);
    const QRect before = window->geometry();
    // The minimum size is applied last and therefore wins over the room on the screen.
    QSize size = before.size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != before.size())
        window->resize(size);
    // Read back because Qt may settle on a size other than the one asked for, for example to
    // respect the layout's limits.
    size = window->size();
    QRect placed(QPoint(0, 0), size);
    // With x from 0 to 1919 free, a 2000 wide window at x 0 shrinks to 1912 and is centred at 44
    // to 1955. Its frame then spans 40 to 1959, and the right edge check moves it back to 0 to
    // 1919.
    placed.moveCenter(before.center());
    QRect outer = placed.marginsAdded(frame);
    if (outer.right() > area.right())
        outer.moveRight(area.right());
    if (outer.bottom() > area.bottom())
        outer.moveBottom(area.bottom());
    // Left and top come after right and bottom so that they have the last word: a window too large
    // for the area overflows at the right and bottom, and its title bar stays within reach.
    if (outer.left() < area.left())
        outer.moveLeft(area.left());
    if (outer.top() < area.top())
        outer.moveTop(area.top());
    // A window's position is that of its frame.
    if (outer.topLeft() != window->pos())
        window->move(outer.topLeft());
}

void ZLVDialog::showEvent(QShowEvent *event)
{
    // A dialog embedded in another widget is placed by its surroundings and is left alone. Fitting
    // comes before the base handler so that QDialog works with the final size.
    if (isWindow())
        fit_window_to_screen(this);
    QDialog::showEvent(event);
}

void ZLVDialog::fix_dark_mode(QComboBox *combo_widget)
{
    try {
        if (!combo_widget)
            throw ZLVError(QStringLiteral("No combo box to restyle"));
        // Replaces the combo box's whole sheet, unlike a highlight, which merges into it.
        if (appstatus.is_dark_mode)
            combo_widget->setStyleSheet(QStringLiteral("color: white;"));
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QStringLiteral("Could not change stylesheet for dark mode"), true);
    }
}

void ZLVDialog::popup_result(bool success, const QString &msg, const QString &details,
                             const QString &title, const QString &intro_msg, bool user_error)
{
    popup_result_box(alertbox, success, msg, details, title, intro_msg, user_error);
}

void ZLVDialog::popup_error(const QString &msg, const QString &details, const QString &title,
                            const QString &intro_msg, bool user_error)
{
    popup_result(false, msg, details, title, intro_msg, user_error);
}

void ZLVDialog::popup_op_result(const std::optional<OPResult> &op_result, const QString &intro_msg)
{
    popup_op_result_box(alertbox, op_result, intro_msg, false);
}

void ZLVDialog::change_font_size(QWidget *widget, const FontChange &change)
{
    FontHelper::change_font_size(widget, change);
}

void ZLVDialog::show_unavailable(QWidget *widget, const QString &reason)
{
    if (!widget)
        return;
    widget->setEnabled(false);
    widget->setToolTip(reason);
    QPalette palette = widget->palette();
    // Halfway between the text and what it is drawn on: plainly dimmer, still readable.
    const auto dim = [&palette](QPalette::ColorRole text, QPalette::ColorRole back) {
        // Reading the Active text colour makes repeated calls harmless, since only the Disabled
        // colour is written. White text (255) on a background of 45 gives (255 + 45) / 2 = 150
        // each time. A control that is enabled again shows its normal colours, but keeps the
        // tooltip.
        const QColor a = palette.color(QPalette::Active, text);
        const QColor b = palette.color(QPalette::Disabled, back);
        palette.setColor(QPalette::Disabled, text,
                         QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2));
    };
    dim(QPalette::WindowText, QPalette::Window);
    dim(QPalette::ButtonText, QPalette::Button);
    dim(QPalette::Text, QPalette::Base);
    widget->setPalette(palette);
}

void ZLVDialog::highlight_widget(QWidget *widget, int highlight_for_msec)
{
    widget_animator.highlight_widget(widget, highlight_for_msec);
}
