#pragma once

#include "foundation/alertbox.h"
#include "zelvorantcore/base/core_def.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <optional>

class Logger;
class QMainWindow;
class QStatusBar;
class ZLVThread;

// Tells the user how work went: pop-up boxes over the main window and texts in its status
// bar. One instance, notifier_glbl(); the main window hands itself over at start-up.
// GUI thread only. Texts left empty count as absent.
//
// Where an outcome goes when the caller forces neither: failures in a pop-up, everything
// else in the status bar.
class Notifier
{
public:
    Notifier();

    void set_main_win(QMainWindow *main_win);

    void popup_result(bool success, const QString &msg = QString(), const QString &details = QString(),
                      const QString &title = QString(), const QString &intro_msg = QString(),
                      bool user_error = false);
    void popup_success(const QString &msg, const QString &details = QString(),
                       const QString &title = QString(), const QString &intro_msg = QString());
    void popup_error(const QString &msg, const QString &details = QString(),
                     const QString &title = QString(), const QString &intro_msg = QString(),
                     bool user_error = false);
    // A success box only for a success; an undecided outcome gets an information box.
    void popup_op_result(const std::optional<OPResult> &op_result, const QString &intro_msg = QString(),
                         bool user_error = false);

    // Without a time, a text stays 90 ms per character (at least MIN_STATUS_MSEC).
    void show_status_bar(const QString &msg, std::optional<int> timeout_msec = std::nullopt);
    // The second text, at the window's bottom-right corner; an empty text removes it.
    void show_status_bar2(const QString &msg, std::optional<int> timeout_msec = std::nullopt);
    void show_status_bar_op_result(const std::optional<OPResult> &op_result,
                                   std::optional<int> timeout_msec = std::nullopt,
                                   const QString &intro_msg = QString());
    // With log, the warning and its details also go to the application log.
    void show_status_bar_warning(const QString &msg, const QString &details = QString(), bool log = true);

    void notify_op_result(const std::optional<OPResult> &op_result = std::nullopt,
                          bool force_popup = false, bool force_status_bar = false,
                          const QString &intro_msg = QString(), bool user_error = false);
    // Several outcomes told as one: a failure when any failed.
    void notify_op_result_list(const std::optional<QList<OPResult>> &op_result_list = std::nullopt,
                               bool force_popup = false, bool force_status_bar = false,
                               const QString &intro_msg = QString());
    // The outcome a finished job left in its op_result.
    void notify_thread_result(ZLVThread *thread, bool force_popup = false, bool force_status_bar = false,
                              const QString &intro_msg = QString());

    static constexpr int MIN_STATUS_MSEC = 1500;

    QPointer<QMainWindow> main_win;
    // Boxes over the main window (over no window before set_main_win).
    MsgBox alertbox;
    Logger &logger;

private:
    QStatusBar *_status_bar() const;
    static int _display_msec(const QString &msg, std::optional<int> timeout_msec);
};

Notifier &notifier_glbl();
