#pragma once

#include "common/commonwidgets_containerimage.h"

#include <QAction>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QMainWindow>
#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QStringList>
#include <QThread>

#include <QFont>

#include <atomic>
#include <memory>
#include <optional>

class AppConf;
class AppStarter;
class AppState;
class CloudAppManager;
class CoreConf;
class GetAvailableContainerImageVersionsThread;
class IconBank;
class Logger;
class MainWin;
class QHBoxLayout;
class QMenu;
class QMenuBar;
class QQuickWidget;
class QStackedWidget;
class QTabWidget;
class QToolBar;
class TabManager;
class ThreadManager;
class ZLVStatusBar;
class ZLVThread;

// Re-reads the system's dark mode after a palette change and, when it switched, has the window
// re-theme the client. The detection runs on this thread (it may start a system command); the
// re-theming is GUI work and is handed to the window queued. Not a ZLVThread and not in the
// thread registry. Owned by the window, which keeps one and reuses it.
class DarkModeChangeThread : public QThread
{
    Q_OBJECT

public:
    explicit DarkModeChangeThread(MainWin *parent);

    // The window, which outlives the thread (it waits for it before it goes).
    MainWin *mainframe = nullptr;

signals:
    // Emitted on this thread when the mode changed; the window applies it on the GUI thread.
    void _dark_mode_changed(bool is_dark_mode);

protected:
    void run() override;
};

// The one top-level window: menus, toolbar, tab holder with the pages, status bar and the
// welcome page. It owns its widgets and its page manager `pagedeck`; the shared services are
// process-wide singletons it only refers to. GUI thread only.
class MainWin : public QMainWindow
{
    Q_OBJECT

public:
    // app: the start object (kept, not owned; may be null in tests, which then have no theme
    // switching). qt_open_file_requests: documents the system asked to open before the window
    // existed.
    MainWin(AppStarter *app, bool is_dark_mode, const QStringList &qt_open_file_requests);
    ~MainWin() override;

    // Run by the launcher once the event loop has ended: ends this client's processes on the
    // Cloud Workers, closes the local tunnels, then asks every registered job to stop, waits for
    // them (at most SHUTDOWN_JOB_WAIT_MSEC) and stops those still running.
    void run_shutdown_cleanup_tasks();
    static constexpr int SHUTDOWN_JOB_WAIT_MSEC = 30000;
    // Prints the largest allocation sites; throws ZLVError while memory tracing is off.
    static void print_top_memory_trace();

    // The window's default size on a screen of that size, capped at 90 % of its width and 80 %
    // of its height, and its place: centred across, a third of the free height down.
    struct DefaultGeometry
    {
        QSize size;
        QPoint position;
    };
    static DefaultGeometry default_geometry(const QSize &screen_size);

    // The welcome page's address without its ending: "Dark" (in dark mode) and ".qml" follow.
    static inline QString welcome_page_address = QStringLiteral("qrc:/rc/Qml/content/Welcome");

    // Welcome page (shown while true) and the start-up tasks.
    void prepare_welcome_screen();
    void toggle_welcome(bool show_welcome);
    // Shows the pages again when the welcome page hides them.
    void _leave_welcome();
    static void _welcome_title();
    void _welcome_explore();
    void _delayed_start_tasks_async_non_blocking();
    void _delayed_start_tasks_sync_blocking();
    void _ask_to_show_tutorial_startup_blocking();
    void _check_for_newer_node_versions_async();
    // Asks whether to open the download page for a newer, unsuitable Cloud Worker version.
    void _check_zlv_available_container_image_thread_finished(const std::optional<QString> &newer_version);

    // Documents.
    void _on_open();
    bool _handle_auto_config(const QString &file_path);
    void _open_initial_file(const QString &file_path);
    void _open_initial_files_startup_blocking();
    // Names the documents of the command line that are not there, once per run.
    void _report_missing_startup_documents();
    // Offers the autosaves of runs that crashed (see AppSession), once per run.
    void _offer_recovery();

    // Commands.
    void _on_copy();
    void _on_paste();
    void _on_save();
    void _on_save_as();
    void _on_export_data();
    void _on_apply_steps();
    void _on_close();
    void _on_explore2();
    void _on_cloud();
    void _on_settings();
    void _on_help();
    void _on_tutorial();
    void _on_about();
    // Reads the log in a job; the viewer opens when it is read.
    void _on_app_log();
    void _show_app_log(const QString &shown_text);
    void _on_rename();

    // A worksheet archive's configuration text longer than this is ignored.
    static constexpr int MAX_AUTO_CONFIG_CHARS = 64 * 1024;
    // What an auto-configuration text would set, for the user to see before the settings
    // dialog opens: one line per setting, secrets masked, and the cloud account it names.
    static QString auto_config_summary(const QString &auto_config);
    // The log viewer's text: the whole log, or a notice and the last APP_LOG_TO_VIEW_MAX_BYTES
    // characters of it.
    static QString app_log_view_text(const QString &log_text, const QString &log_path);
    void _on_tab_middle_click(int tab_holder_index);
    void _on_tab_right_click(int tab_holder_index);
    void _on_mainframe_toggle_toolbar_action_visibility(bool is_visible = true);
    void _on_mainframe_toggle_actions(const QStringList &actions_to_hide);

    // Makes the menu action (index 0, with the shortcut) and the toolbar action (index 1) of a
    // command; both run on_action.
    template <typename Handler>
    QList<QAction *> _create_action_duo(const QString &name, const QString &title, const QIcon &icon,
                                        Handler on_action, const QString &tooltip = {},
                                        const QString &shortcut = {});
    void _add_toolbar_action(QAction *action);

    // What the start object handed over.
    AppStarter *app = nullptr;
    CoreConf &core_conf;
    AppConf &appsettings;
    const QStringList qt_open_file_requests;
    // Written by the dark-mode watcher's thread, read on the GUI thread.
    std::atomic<bool> is_dark_mode{false};
    IconBank &icons;
    Logger &logger;
    ThreadManager &thread_manager;
    // The process's command-line arguments, the program first (start-up documents).
    QStringList command_line_arguments;

    // The widget tree.
    QSizePolicy main_size_policy;
    QStackedWidget *central_stacked_widget = nullptr;
    QWidget *central_widget = nullptr;
    QHBoxLayout *central_widget_h_layout = nullptr;
    QTabWidget *tab_holder = nullptr;
    QWidget *central_widget_welcome = nullptr;
    QHBoxLayout *central_widget_welcome_h_layout = nullptr;
    ZLVStatusBar *statusbar = nullptr;
    QFont statusbar_font;
    QToolBar *toolbar = nullptr;
    QMenuBar *menubar = nullptr;
    QQuickWidget *qml_view = nullptr;
    QPointer<DarkModeChangeThread> dark_mode_change_thread;

    CloudAppManager &workerfleet;
    AppState &appstatus;
    std::unique_ptr<TabManager> pagedeck;

    // Menus and actions.
    QMenu *menu_file = nullptr;
    QMenu *menu_placeholder_for_tabs = nullptr;
    QMenu *menu_help = nullptr;
    QAction *action_open_menu = nullptr;
    QAction *action_open = nullptr;
    QAction *action_copy_menu = nullptr;
    QAction *action_paste_menu = nullptr;
    QAction *action_save_menu = nullptr;
    QAction *action_save = nullptr;
    QAction *action_save_as_menu = nullptr;
    QAction *action_save_as = nullptr;
    QAction *action_export_data_menu = nullptr;
    QAction *action_export_data = nullptr;
    QAction *action_apply_steps_menu = nullptr;
    QAction *action_apply_steps = nullptr;
    QAction *action_rename_menu = nullptr;
    QAction *action_close_menu = nullptr;
    QAction *action_close = nullptr;
    QAction *action_explore2_menu = nullptr;
    QAction *action_explore2 = nullptr;
    QAction *action_cloud_menu = nullptr;
    QAction *action_cloud = nullptr;
    QAction *action_app_log_menu = nullptr;
    QAction *action_settings_menu = nullptr;
    QAction *action_settings = nullptr;
    QAction *action_help_menu = nullptr;
    QAction *action_help = nullptr;
    QAction *action_tutorial_menu = nullptr;
    QAction *action_about_menu = nullptr;
    QAction *action_about = nullptr;
    QAction *action_welcome_menu = nullptr;
    QMenu *popup_menu_save = nullptr;
    QAction *action_save_toolbar_popup = nullptr;
    QAction *toolbar_separator_file = nullptr;
    QAction *toolbar_separator_cloud = nullptr;
    QAction *toolbar_separator_tabs = nullptr;
    QAction *action_placeholder_for_tabs = nullptr;
    QMenu *popup_menu_tab_widget = nullptr;
    // The toolbar entries the window put there itself, in toolbar order.
    QList<QAction *> _toolbar_action_list;

    QPointer<GetAvailableContainerImageVersionsThread> _check_zlv_available_container_image_thread;
    // The running read of the application log, none when no read runs.
    QPointer<ZLVThread> _app_log_read_thread;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *q_resize_event) override;
    void changeEvent(QEvent *e) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *event_object, QEvent *event) override;

private:
    friend class DarkModeChangeThread;

    void _create_widgets();
    void _cosmetics();
    void _main_win_default_size();
    void _create_actions_menus();
    void _register_signals_shortcuts();
    void _connect_keyboard_shortcuts();
    void _stop_jobs_and_wait();
    // The GUI half of a mode switch: the flags, the icons and the application's theme.
    void _apply_dark_mode(bool is_dark_mode);
    void _on_dark_mode_change_thread_finished();
    // The configuration text a worksheet archive carries; none for a file that is no worksheet
    // archive or carries none.
    static std::optional<QString> _read_archive_config(const QString &file_path);
    // Whether the path names one of the process's command-line arguments.
    bool _is_command_line_argument(const QString &path) const;
    // The documents named at start-up, command-line arguments first, before any filtering.
    QStringList _startup_documents() const;
    // Whether a start-up document is one to open: it exists and is no program or launcher.
    static bool _is_openable_startup_document(const QString &file_path);
    // A document argument (no program, option or start-up marker) with nothing at its path.
    static bool _is_missing_startup_document(const QString &file_path);
    bool _has_startup_documents() const;

private Q_SLOTS:
    // The welcome page's signals.
    void _qml_on_title();
    void _qml_on_explore();

private:

    // The start-up documents and the tutorial prompt run once per run of the client.
    bool _startup_documents_done = false;
    bool _missing_documents_reported = false;
    // A palette change came while the watcher was running; it runs once more afterwards.
    bool _dark_mode_change_pending = false;
};
