// The main window's tab-bar mouse handling, modifier keys, renaming, dark-mode watcher and
// application log viewer.
#include "shell/mainframe.h"

#include "foundation/alertbox.h"
#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "pageframe/tab.h"
#include "shell/bootstrap.h"
#include "shell/pagedeck.h"
#include "common/commonwidgets_statusbar.h"
#include "common/commonwidgets_thread.h"

#include "dialogs/opdialogs.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"

#include <QCursor>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QSaveFile>
#include <QTabBar>
#include <QTabWidget>

#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Tab bar and keys

bool MainWin::eventFilter(QObject *event_object, QEvent *event)
{
    // The bar is looked up on each event and may be null, because events can arrive before
    // _create_widgets has made the tab holder. Events of other objects get false and go on their
    // normal way.
    QTabBar *tab_bar = tab_holder ? tab_holder->tabBar() : nullptr;
    if (!tab_bar || event_object != tab_bar)
        return false;
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto *mouse_event = static_cast<QMouseEvent *>(event);
    // Left presses and releases go on to QTabBar, which needs them to select tabs. The other
    // buttons are handled here and swallowed by returning true.
    if (mouse_event->button() == Qt::LeftButton)
        return false;
    const int tab_holder_index = tab_bar->tabAt(mouse_event->position().toPoint());
    if (event->type() == QEvent::MouseButtonPress) {
        // The press only records the tab under the pointer, or -1 for the empty part of the bar.
        // The release below decides whether it was a click.
        tab_bar->setProperty("previous_index", tab_holder_index);
        return true;
    }
    bool ok = false;
    int previous_index = tab_bar->property("previous_index").toInt(&ok);
    // A property that was never set does not convert to int. A release with no recorded press then
    // counts as a click on the tab under the pointer.
    if (!ok) {
        logger.debug(QStringLiteral("Cannot read previous_index"));
        previous_index = tab_holder_index;
    }
    // Press and release must hit the same tab: a press on tab 2 released on tab 3 does nothing,
    // and neither does -1 on both ends.
    if (tab_holder_index != -1 && tab_holder_index == previous_index) {
        if (mouse_event->button() == Qt::MiddleButton)
            run_guarded("closing a tab", [&] { _on_tab_middle_click(tab_holder_index); });
        else if (mouse_event->button() == Qt::RightButton)
            run_guarded("the tab menu", [&] { _on_tab_right_click(tab_holder_index); });
    }
    // Resetting makes each press good for one click. In a double click Qt sends a double-click
    // event in place of the second press, so the second release finds -1 and does not close
    // another tab.
    tab_bar->setProperty("previous_index", -1);
    return true;
}

void MainWin::_on_tab_middle_click(int tab_holder_index)
{
    pagedeck->close_tab(nullptr, -1, tab_holder_index);
}

// Fills the one shared popup menu anew for the clicked tab: the tab's own actions first, then
// those window actions it asks for by name, then the close action.
void MainWin::_on_tab_right_click(int tab_holder_index)
{
    const TabNameRightClickActions actions = pagedeck->get_get_tab_name_right_click_actions(tab_holder_index);
    // Clearing deletes only actions the menu itself owns. The window's actions added below keep
    // their owner and survive being reused for the next tab.
    popup_menu_tab_widget->clear();
    if (actions.tab_actions && !actions.tab_actions->isEmpty()) {
        for (QAction *action : *actions.tab_actions)
            popup_menu_tab_widget->addAction(action);
    }
    if (actions.mainframe_action_names) {
        const QStringList &names = *actions.mainframe_action_names;
        // The order here is fixed as save, save as, rename, whatever the order of the names. Names
        // other than these three add nothing.
        if (names.contains(QStringLiteral("save")))
            popup_menu_tab_widget->addAction(action_save_menu);
        if (names.contains(QStringLiteral("save_as")))
            popup_menu_tab_widget->addAction(action_save_as_menu);
        if (names.contains(QStringLiteral("rename")))
            popup_menu_tab_widget->addAction(action_rename_menu);
    }
    popup_menu_tab_widget->addAction(action_close);
    // The clicked tab becomes current before the menu shows, since a command such as _on_rename
    // works on the current tab. popup() returns at once, so the chosen action runs after this
    // method has ended.
    tab_holder->setCurrentIndex(tab_holder_index);
    popup_menu_tab_widget->popup(QCursor::pos() + QPoint(7, 7));
}

void MainWin::keyPressEvent(QKeyEvent *event)
{
    appstatus.shift_pressed = event->key() == Qt::Key_Shift;
    // Control and Meta share one flag, so either key sets it and releasing either clears it.
    if (event->key() == Qt::Key_Control || event->key() == Qt::Key_Meta)
        appstatus.ctl_pressed = true;
}

void MainWin::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Shift)
        appstatus.shift_pressed = false;
    else if (event->key() == Qt::Key_Control || event->key() == Qt::Key_Meta)
        appstatus.ctl_pressed = false;
}

void MainWin::_on_rename()
{
    Tab *tab = pagedeck->get_current_tab();
    if (!tab)
        return;
    // The id is taken before the dialog opens, because the modal dialog runs an event loop in
    // which the tab could go away. The pointer is not used after it.
    const int tab_id = tab->tab_id;
    const std::optional<QString> new_name =
        ModalSeam::get_text(this, QStringLiteral("Rename Tab"), QString(), tab->full_tab_name(), QLineEdit::Normal);
    // This tests whether a value came back, not whether it has text, so an empty name is passed on
    // too.
    if (new_name)
        appstatus.signal_registry->on_rename_tab(tab_id, *new_name);
}

// ---------------------------------------------------------------------------------------------
// Dark mode

DarkModeChangeThread::DarkModeChangeThread(MainWin *parent) : QThread(nullptr), mainframe(parent)
{
    setObjectName(QStringLiteral("dark_mode_change_thread"));
}

void DarkModeChangeThread::run()
{
    // An exception that left run() would end the process, so everything is caught on this thread.
    try {
        const bool prev = mainframe->is_dark_mode;
        // Without a start object the old mode stands, and the run ends with no signal.
        const bool current = mainframe->app ? mainframe->app->detect_dark_mode() : prev;
        // Stored before the comparison, so the next run measures against this result. An unchanged
        // mode emits nothing, which also ends the round if applying a theme raises another palette
        // change.
        mainframe->is_dark_mode = current;
        if (current == prev)
            return;
        if (CoreDef::DEBUG) {
            std::printf("Dark mode change detected. prev is dark: %s current is dark: %s\n",
                        prev ? "True" : "False", current ? "True" : "False");
            std::fflush(stdout);
        }
        // Flags, icons and palette belong to the GUI thread.
        emit _dark_mode_changed(current);
    } catch (...) {
        if (CoreDef::DEBUG)
            std::fprintf(stderr, "Could not process dark mode change. %s\n", qPrintable(exception_text()));
    }
}

void MainWin::changeEvent(QEvent *e)
{
    QMainWindow::changeEvent(e);
    if (e->type() != QEvent::PaletteChange)
        return;
    try {
        if (CoreDef::DEBUG)
            logger.debug(QStringLiteral("Palette change (dark/light mode?) detected"));
        // The watcher is made and connected once, then restarted for later changes. Connecting
        // outside this branch would add a connection per palette change and apply each switch
        // several times.
        if (!dark_mode_change_thread) {
            dark_mode_change_thread = new DarkModeChangeThread(this);
            // Emitted on the watcher's thread.
            connect(dark_mode_change_thread, &DarkModeChangeThread::_dark_mode_changed, this,
                    &MainWin::_apply_dark_mode, Qt::QueuedConnection);
            connect(dark_mode_change_thread, &QThread::finished, this,
                    &MainWin::_on_dark_mode_change_thread_finished, Qt::QueuedConnection);
        }
        // start() on a running thread does nothing, so the request is kept in the flag and served
        // by _on_dark_mode_change_thread_finished.
        if (!dark_mode_change_thread->isRunning())
            dark_mode_change_thread->start();
        else
            _dark_mode_change_pending = true;
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QStringLiteral("Could not process main window change event"), true);
    }
}

void MainWin::_on_dark_mode_change_thread_finished()
{
    // A switch back while the watcher ran would otherwise go unnoticed until the next change.
    if (!_dark_mode_change_pending || !dark_mode_change_thread || dark_mode_change_thread->isRunning())
        return;
    // Cleared before the start, so a change during the new run can set it again. Several changes
    // during one run lead to a single rerun. Both methods that use the flag run on the GUI thread,
    // so it needs no lock.
    _dark_mode_change_pending = false;
    dark_mode_change_thread->start();
}

void MainWin::_apply_dark_mode(bool dark_mode)
{
    try {
        appstatus.is_dark_mode = dark_mode;
        // The new mode is set before the icons are reset, so icons fetched afterwards see it.
        icons.is_dark_mode = dark_mode;
        icons.reset_icons();
        if (app) {
            if (dark_mode)
                app->set_dark_theme();
            else
                app->set_light_theme();
        }
    } catch (...) {
        if (CoreDef::DEBUG)
            std::fprintf(stderr, "Could not process dark mode change. %s\n", qPrintable(exception_text()));
    }
}

// ---------------------------------------------------------------------------------------------
// Application log

QString MainWin::app_log_view_text(const QString &log_text, const QString &log_path)
{
    // Sizes count characters (code points), as the log is read as text.
    const QList<uint> code_points = log_text.toUcs4();
    const qsizetype char_count = code_points.size();
    const qsizetype max_chars = AppDef::APP_LOG_TO_VIEW_MAX_BYTES;
    if (char_count <= max_chars)
        return log_text;
    const QList<uint> tail = code_points.mid(char_count - max_chars);
    return QStringLiteral("Truncated top of log, displaying bottom ") + QString::number(max_chars / 1024) +
           QStringLiteral(" KBytes only.\nYou can view entire log file (") + QString::number(char_count / 1024) +
           QStringLiteral(" KBytes) located in ") + log_path + QStringLiteral("\n\n... ") +
           QString::fromUcs4(reinterpret_cast<const char32_t *>(tail.constData()), tail.size());
}

namespace {

// Reads the application log and makes the viewer's text on its own thread: the log grows for
// as long as the client is used.
class AppLogReadJob : public ZLVThread
{
public:
    AppLogReadJob(QObject *parent, QString log_path, std::function<void()> on_finished) :
        ZLVThread(parent, std::move(on_finished), {}, QStringLiteral("Could not read the application log")),
        log_path(std::move(log_path))
    {
    }

    const QString log_path;
    QString shown_text;

protected:
    void _run() override
    {
        QFile log_file(log_path);
        if (!log_file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            // The failure travels in op_result, which the finish handler checks before it uses
            // shown_text.
            op_result = OPResult::fail(
                QStringLiteral("Could not read the application log %1: %2").arg(log_path, log_file.errorString()));
            return;
        }
        QString log_text = QString::fromLocal8Bit(log_file.readAll());
        log_file.close();
        // The pairs must go first: replacing single carriage returns before them would turn each
        // pair into two line breaks.
        log_text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        log_text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        shown_text = MainWin::app_log_view_text(log_text, log_path);
    }
};

} // namespace

void MainWin::_on_app_log()
{
    // One read at a time. The guarded pointer turns null when the finished job is deleted.
    if (_app_log_read_thread && _app_log_read_thread->in_progress())
        return;
    // Lines below the warning level wait in the file's buffer until then.
    logger.flush();
    auto *job = new AppLogReadJob(this, core_conf.log_path(), {});
    // Set after construction because the handler needs the job's own pointer, and before start()
    // so that the end of the read cannot miss it.
    job->on_finished = [this, job] {
        // Deletion is deferred, so the result stays readable below. Qt does not carry it out
        // inside the event loop of a dialog opened later in this handler, which keeps the
        // reference given to _show_app_log valid while the viewer is open.
        job->deleteLater();
        // The menu entry and status bar are restored before the result is examined, so success and
        // failure both leave them usable.
        action_app_log_menu->setEnabled(true);
        statusbar->clear_messages_and_hide();
        if (!job->op_result.success) {
            MsgBox alertbox(this);
            alertbox.error(job->op_result.msg, {.details = job->op_result.details});
            return;
        }
        _show_app_log(job->shown_text);
    };
    _app_log_read_thread = job;
    action_app_log_menu->setEnabled(false);
    statusbar->showMessage(QStringLiteral("Reading the application log..."), 0);
    job->start();
}

void MainWin::_show_app_log(const QString &shown_text)
{
    ActivityLogDialog viewer(this, shown_text, QStringLiteral("Zelvorant AI Application Log"));
    ModalSeam::exec(&viewer);
    if (!viewer.save_clicked)
        return;
    logger.debug(QStringLiteral("Save Clicked"));
    const QString target = ModalSeam::get_save_file_name(this, QStringLiteral("Save Application Log"), QString(),
                                                         QStringLiteral("Log File (*.log)"));
    // An empty name means the file dialog was cancelled.
    if (target.isEmpty())
        return;
    CheckedSaveFile save_file(target);
    // Evaluation stops at the first step that fails, and errorString() then describes it. What is
    // written is the text as shown, so for a long log the copy holds the notice and the tail, not
    // the whole log.
    if (!save_file.open(QIODevice::WriteOnly | QIODevice::Text) || save_file.write(shown_text.toUtf8()) < 0 ||
        !save_file.commit())
        throw ZLVError(
            QStringLiteral("Could not save the application log to %1: %2").arg(target, save_file.errorString()));
    try {
        OSHelper::open_file(target);
        MsgBox alertbox(this);
        alertbox.information(QStringLiteral("App logs saved to : ") + target + QStringLiteral("\n\nOpening file."));
    } catch (...) {
        // Opening the copy is a courtesy; the copy is saved.
    }
}
