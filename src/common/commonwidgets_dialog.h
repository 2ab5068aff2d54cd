#pragma once

#include "foundation/alertbox.h"
#include "common/commonwidgets_animator.h"
#include "zelvorantcore/base/core_def.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

class AppConf;
class AppState;
class CoreConf;
class IconBank;
class Logger;
class QComboBox;

// The text of a result box: the introduction, a blank line, then the message; either may be
// missing. Shared by every component that reports outcomes in boxes.
QString compose_popup_text(const QString &intro_msg, const QString &msg);

// A success box (success) or an error box built from an introduction and a message.
void popup_result_box(MsgBox &box, bool success, const QString &msg, const QString &details,
                      const QString &title, const QString &intro_msg, bool user_error);
// The outcome of an operation: an error box for a failure, a success box only for a success,
// an information box for an undecided outcome; nothing for no result or nothing to say.
void popup_op_result_box(MsgBox &box, const std::optional<OPResult> &op_result,
                         const QString &intro_msg, bool user_error);

// Makes a window no larger than the free area of the screen it opens on (its parent's screen for
// a dialog) and moves it fully into that area, keeping its centre where it can. A window whose
// layout needs more than the screen keeps its minimum size, its top left corner on screen.
void fit_window_to_screen(QWidget *window);

// The base of every dialog of the client. It hands each dialog the process-wide services
// (logger, application state, core and application configuration, icons) and gives it its own
// message box and widget animator. The dialog is a child window of `parent`, which owns it.
// GUI thread only.
class ZLVDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ZLVDialog(QWidget *parent);
    ~ZLVDialog() override;

    // White text on combo boxes while the dark theme is on; the light theme keeps the sheet.
    void fix_dark_mode(QComboBox *combo_widget);

    // A success box (success) or an error box over this dialog; returns once it is closed.
    void popup_result(bool success, const QString &msg = QString(), const QString &details = QString(),
                      const QString &title = QString(), const QString &intro_msg = QString(),
                      bool user_error = false);
    void popup_error(const QString &msg, const QString &details = QString(),
                     const QString &title = QString(), const QString &intro_msg = QString(),
                     bool user_error = false);
    // See popup_op_result_box.
    void popup_op_result(const std::optional<OPResult> &op_result,
                         const QString &intro_msg = QString());

    static void change_font_size(QWidget *widget, const FontChange &change = {});
    // Turns off a control whose service is missing, the reason as its tooltip. Neither theme dims
    // disabled text, so the control's is dimmed here: it must not read as a choice that is on offer.
    static void show_unavailable(QWidget *widget, const QString &reason);
    void highlight_widget(QWidget *widget, int highlight_for_msec = 3000);

    // The widget given to the constructor (Qt's parent() may change; this stays).
    QPointer<QWidget> parent_widget;
    Logger &logger;
    AppState &appstatus;
    CoreConf &core_conf;
    AppConf &appsettings;
    IconBank &icons;
    MsgBox alertbox;
    WidgetAnimator widget_animator;

protected:
    // Every dialog fits the screen it opens on, whatever its form's size and the screen's scale.
    void showEvent(QShowEvent *event) override;
};
