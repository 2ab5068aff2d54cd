/*
 * Builds the main window and turns menu, toolbar and key input into calls on the page deck, the
 * signal registry or a dialog. The constructor's order matters: widgets, registration with the
 * shared services, page deck, actions, signal connections, then the first explore command. The
 * central area is a stack of two pages, tabs and welcome, and most commands leave the welcome page
 * before they act. Slot bodies run under run_guarded, so a failure reaches the exception hook
 * instead of Qt. Shutdown is a separate call that releases workers and tunnels before it stops the
 * job threads.
 */
#include "mainframe.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/jobcontrol.h"
#include "foundation/jobthread.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "shell/bootstrap.h"
#include "shell/explorerrunner.h"
#include "shell/workerconfigfleet.h"
#include "shell/pagedeck.h"

#include "foundation/savemode.h"
#include "cloud/workerfleet.h"
#include "common/commonwidgets_statusbar.h"
#include "dialogs/opdialogs.h"
#include "pageframe/tab.h"
#include "platformbase/iconbank.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <cstdio>

namespace {

// A slot body whose failure goes to the uncaught-exception hook instead of through Qt.
template <typename Fn>
auto guarded(const char *context, Fn fn)
{
    // The closure owns fn but keeps context as a bare pointer, so callers must pass a string that
    // outlives the connection; the ones here are literals. The lambda is not mutable, so fn has to
    // be callable as a const object.
    return [context, fn = std::move(fn)]() { run_guarded(context, fn); };
}

} // namespace

MainWin::MainWin(AppStarter *app, bool is_dark_mode, const QStringList &qt_open_file_requests) :
    QMainWindow(nullptr),
    app(app),
    core_conf(core_conf_glbl()),
    appsettings(appsettings_glbl()),
    qt_open_file_requests(qt_open_file_requests),
    is_dark_mode(is_dark_mode),
    icons(icons_glbl()),
    logger(log_manager_glbl().get_logger()),
    thread_manager(thread_manager_glbl()),
    command_line_arguments(QCoreApplication::arguments()),
    workerfleet(workerfleet_glbl()),
    appstatus(appstatus_glbl())
{
    // The icon set is shared, and each QAction keeps its own QIcon. The theme flag and the reset
    // therefore come before _create_actions_menus hands out the first icon.
    icons.is_dark_mode = is_dark_mode;
    icons.reset_icons();

    _create_widgets();

    // From here on the services know the window, although pagedeck and the actions do not exist
    // yet; only the widgets made above can be used through it.
    appstatus.set_main_win(this);
    workerfleet.set_main_win(this);
    install_explorer_runner();
    install_worker_config_fleet();
    // Answers true only when the viewer was accepted with save_clicked set; closing it in another
    // way gives false. The viewer lives on the stack, so the flag is read before it is destroyed.
    workerfleet.log_viewer = [](QWidget *parent, const QString &text, const QString &title) {
        ActivityLogDialog viewer(parent, text, title);
        return ModalSeam::exec(&viewer) == QDialog::Accepted && viewer.save_clicked;
    };
    notifier_glbl().set_main_win(this);

    // The command handlers dereference pagedeck without a test, and _on_explore2 below already
    // does so, hence the deck is made before the actions.
    pagedeck = std::make_unique<TabManager>();
    _toolbar_action_list.clear();
    _create_actions_menus();
    _register_signals_shortcuts();
    _cosmetics();
    _connect_keyboard_shortcuts();
    // A direct call, not a trigger of the action: the welcome page is not left, and a failure
    // propagates out of the constructor instead of going to the hook.
    _on_explore2();
    _check_zlv_available_container_image_thread = nullptr;
    prepare_welcome_screen();
    // The tasks run from the event loop once the 200 ms are over. With the window as context
    // object, they are dropped if it is destroyed earlier.
    QTimer::singleShot(200, this, guarded("start-up tasks", [this] { _delayed_start_tasks_async_non_blocking(); }));
}

MainWin::~MainWin()
{
    // A QThread must not be deleted while it runs, so the destructor blocks here, without a time
    // limit, until the thread has ended.
    if (dark_mode_change_thread) {
        dark_mode_change_thread->wait();
        delete dark_mode_change_thread;
    }
    // Pages refer to the window's widgets; they go first.
    pagedeck.reset();
}

// Builds the empty frame that the later steps fill: central stack, status bar, toolbar and menu
// bar. Each widget ends up owned by a parent, so the destructor deletes none of them by hand.
void MainWin::_create_widgets()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MainWindow"));

    main_size_policy = QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    main_size_policy.setHorizontalStretch(0);
    main_size_policy.setVerticalStretch(0);
    main_size_policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(main_size_policy);

    setWindowTitle(QStringLiteral("Zelvorant AI"));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

    // Made without a parent; setCentralWidget below gives it to the window.
    central_stacked_widget = new QStackedWidget;

    central_widget = new QWidget(this);
    central_widget->setObjectName(QStringLiteral("central_widget"));
    central_widget_h_layout = new QHBoxLayout(central_widget);
    central_widget_h_layout->setObjectName(QStringLiteral("central_widget_h_layout"));
    central_widget_h_layout->setSpacing(0);
    central_widget_h_layout->setContentsMargins(0, 0, 0, 0);

    tab_holder = new QTabWidget(central_widget);
    tab_holder->setObjectName(QStringLiteral("tab_holder"));
    tab_holder->setTabPosition(QTabWidget::South);
    tab_holder->setDocumentMode(true);
    tab_holder->tabBar()->installEventFilter(this);
    // Tab indexes start at 0, so -1 names no tab until a real index is stored.
    tab_holder->tabBar()->setProperty("previous_index", -1);

    central_widget_h_layout->addWidget(tab_holder);
    central_stacked_widget->addWidget(central_widget);

    central_widget_welcome = new QWidget(this);
    central_widget_welcome->setObjectName(QStringLiteral("central_widget2"));
    central_widget_welcome_h_layout = new QHBoxLayout(central_widget_welcome);
    central_widget_welcome_h_layout->setObjectName(QStringLiteral("central_widget_welcome_h_layout"));
    central_widget_welcome_h_layout->setSpacing(0);
    central_widget_welcome_h_layout->setContentsMargins(0, 0, 0, 0);
    central_stacked_widget->addWidget(central_widget_welcome);
    // A stacked widget shows the page added first, here the tabs, so the welcome page has to be
    // chosen explicitly.
    central_stacked_widget->setCurrentWidget(central_widget_welcome);

    setCentralWidget(central_stacked_widget);

    statusbar = new ZLVStatusBar(this);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    statusbar_font = QFont();
    statusbar_font.setBold(true);
    statusbar_font.setWeight(QFont::Bold);
    statusbar->setFont(statusbar_font);
    statusbar->setAutoFillBackground(false);
    statusbar->hide();
    setStatusBar(statusbar);

    toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("main_toolbar"));
    toolbar->setMouseTracking(false);
    toolbar->setAutoFillBackground(false);
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, toolbar);
    // The window's context menu lists the toggle action of each toolbar. Hiding this one leaves
    // the user no entry there to switch the toolbar off.
    toolbar->toggleViewAction()->setVisible(false);

    menubar = new QMenuBar(this);
    menubar->setObjectName(QStringLiteral("menubar"));
    menubar->setGeometry(QRect(0, 0, 720, 22));
    setMenuBar(menubar);

    // The destructor waits on this pointer whenever it is set, so it has to be null while there is
    // no thread.
    dark_mode_change_thread = nullptr;
}

void MainWin::_cosmetics()
{
    _main_win_default_size();
    central_widget->setContentsMargins(0, 0, 0, 0);
    tab_holder->setContentsMargins(0, 0, 0, 0);
    statusbar->setStyleSheet(QStringLiteral("padding: 2px;"));
    toolbar->toggleViewAction()->setVisible(false);
}

// Keeps the default size where it fits into 90% of the screen's width and 80% of its height, and
// cuts each dimension on its own where it does not. On a 1000 by 700 screen, with both defaults
// larger than the limits, the size is 900 by 560, x is (1000 - 900) / 2 = 50 and y is (700 - 560)
// / 3, cut to 46. It depends on the given size alone, so it can be checked without a window.
MainWin::DefaultGeometry MainWin::default_geometry(const QSize &screen_size)
{
    const int screen_width = screen_size.width();
    const int screen_height = screen_size.height();
    int width = AppDef::MAIN_WIN_DEF_WIDTH;
    int height = AppDef::MAIN_WIN_DEF_HEIGHT;
    if (screen_width * 0.9 < width)
        width = int(screen_width * 0.9);
    if (screen_height * 0.8 < height)
        height = int(screen_height * 0.8);
    // Centred across, a third of the free height from the top; the screen's own offset on the
    // desktop is not added.
    const int x = int((screen_width - width) / 2.0);
    const int y = int((screen_height - height) / 3.0);
    return {QSize(width, height), QPoint(x, y)};
}

void MainWin::_main_win_default_size()
{
    // The default geometry is a convenience: having no screen, or failing in another way, is
    // logged and start-up goes on with the size the window has.
    try {
        QScreen *window_screen = screen();
        if (!window_screen)
            throw ZLVError(QStringLiteral("The window is on no screen"));
        const DefaultGeometry geometry = default_geometry(window_screen->geometry().size());
        resize(geometry.size);
        move(geometry.position);
    } catch (...) {
        logger.error(QStringLiteral("Can't resize main window"), true);
    }
}

void MainWin::closeEvent(QCloseEvent *event)
{
    // Starts as false, so that when the check throws and run_guarded hands the failure to the
    // hook, the event is ignored and the window stays open with its pages.
    bool can_close = false;
    run_guarded("closing the main window", [&] { can_close = pagedeck->can_safely_close_tabs(); });
    if (can_close)
        event->accept();
    else
        event->ignore();
}

void MainWin::resizeEvent(QResizeEvent *)
{
    // The test covers a resize that arrives while there is no status bar yet.
    if (statusbar)
        statusbar->clear_messages_and_hide();
}

// Neither closeEvent nor the destructor calls this; whoever ends the program has to. It blocks its
// caller for at least a second, and longer while jobs are winding down.
void MainWin::run_shutdown_cleanup_tasks()
{
    workerfleet.clean_up_workers_for_all_regions();
    // The manager may be null, in which case there are no tunnels to disconnect.
    if (appstatus.tcp_tunnel_manager)
        appstatus.tcp_tunnel_manager->disconnect_all_tcp_tunnels();
    // A plain sleep: the calling thread handles no events during this second, and the jobs are
    // asked to stop only after it.
    QThread::msleep(1000);
    _stop_jobs_and_wait();
    thread_manager.kill_running_threads();
}

void MainWin::_stop_jobs_and_wait()
{
    // Jobs are asked to stop and given the time to end on their own, so that one writing a
    // user's file finishes or drops its temporary file; only those still running after the
    // wait are left to the registry's forced stop.
    QList<QPointer<JobThread>> jobs;
    // The registry's lists are copied into QPointers. A job object deleted in the meantime reads
    // as null and is skipped by both loops.
    for (JobThread *job : thread_manager.singleton_threads() + thread_manager.dynamic_threads())
        jobs.append(job);
    for (const QPointer<JobThread> &job : std::as_const(jobs)) {
        if (job && job->isRunning()) {
            // The two requests reach different kinds of job: the interruption is a flag that a
            // working loop has to poll, while quit() ends a thread's event loop. All jobs are
            // asked before the first wait, so they wind down side by side.
            job->requestInterruption();
            job->quit();
        }
    }
    // One deadline is shared by all jobs, so the total wait stays within the limit however many
    // there are. If the limit were 5000 ms and the first job took 3000, the second would have 2000
    // left. Once it has passed, wait() returns at once for a job that still runs.
    const QDeadlineTimer deadline(SHUTDOWN_JOB_WAIT_MSEC);
    for (const QPointer<JobThread> &job : std::as_const(jobs)) {
        if (job)
            job->wait(deadline);
    }
}

void MainWin::print_top_memory_trace()
{
    // The constant is fixed when the program is built, so a given build either throws at each call
    // or prints at each call.
    if constexpr (!AppDef::TRACE_MEMORY) {
        throw ZLVError(QStringLiteral("Memory trace not enabled"));
    } else {
        // The build has no allocation tracer to read; the report keeps its frame.
        std::printf("[ Top 10 memory consumers ]\n[ Top Traceback ]\n");
        // Standard output may be fully buffered when it goes to a file or a pipe; flushing makes
        // the report appear at once.
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------------------------------------
// Actions, menus, toolbar and shortcuts

template <typename Handler>
QList<QAction *> MainWin::_create_action_duo(const QString &name, const QString &title, const QIcon &icon,
                                             Handler on_action, const QString &tooltip,
                                             const QString &shortcut)
{
    // Makes two actions from one description, index 0 for a menu and index 1 for the toolbar or a
    // popup, so that each can be hidden without the other. The window owns both, including one the
    // caller does not keep.
    QList<QAction *> actions;
    for (int index : {0, 1}) {
        auto *action = new QAction(this);
        // The name "save" gives action_main_save_0 and action_main_save_1. The toolbar toggle
        // looks for "placeholder" in object names, so a command's name must not contain that word.
        action->setObjectName(QStringLiteral("action_main_%1_%2").arg(name).arg(index));
        action->setIcon(icon);
        action->setText(title);
        if (!tooltip.isEmpty())
            action->setToolTip(tooltip);
        // Only the first action gets the key. Qt treats a shortcut held by two active actions as
        // ambiguous and triggers neither.
        if (!shortcut.isEmpty() && index == 0) {
            action->setShortcut(QKeySequence(shortcut));
            // The welcome page hides the menu bar, and a hidden menu's shortcut is dead: the
            // window itself carries the key as well.
            addAction(action);
        }
        // A command shows the pages it acts on. Open leaves the welcome page only once a
        // document opens.
        const bool leaves_welcome = name != QLatin1String("welcome") && name != QLatin1String("open");
        // The handler is copied into the connection, so it may be a temporary lambda. One guard
        // spans both steps: if leaving the welcome page fails, the command does not run.
        connect(action, &QAction::triggered, this, guarded("a main-window command", [this, leaves_welcome, on_action] {
                    if (leaves_welcome)
                        _leave_welcome();
                    on_action();
                }));
        actions.append(action);
    }
    return actions;
}

void MainWin::_add_toolbar_action(QAction *action)
{
    // This list is what the toolbar toggle walks. An entry added to the toolbar but not listed
    // would stay visible when the rest is hidden, which is why the separators are appended by
    // hand.
    _toolbar_action_list.append(action);
    toolbar->addAction(action);
}

// Fills the menus and the toolbar; the order of the addAction calls is the order the user sees, so
// moving a block moves its entry. Needs the bars from _create_widgets and the icons already set
// for the theme.
void MainWin::_create_actions_menus()
{
    menu_file = new QMenu(menubar);
    menu_file->setObjectName(QStringLiteral("menu_file"));
    menu_file->setTitle(QStringLiteral("File"));
    menubar->addAction(menu_file->menuAction());

    menu_placeholder_for_tabs = new QMenu(menubar);
    menu_placeholder_for_tabs->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
    menu_placeholder_for_tabs->setTitle(QString());
    menu_placeholder_for_tabs->setVisible(false);
    menubar->addAction(menu_placeholder_for_tabs->menuAction());

    menu_help = new QMenu(menubar);
    menu_help->setObjectName(QStringLiteral("menu_help"));
    menu_help->setTitle(QStringLiteral("Help"));
    menubar->addAction(menu_help->menuAction());

    QList<QAction *> duo = _create_action_duo(QStringLiteral("open"), QStringLiteral("Open"), icons.open_icon,
                                              [this] { _on_open(); }, {}, QStringLiteral("Ctrl+O"));
    action_open_menu = duo[0];
    action_open = duo[1];
    menu_file->addAction(action_open_menu);
    _add_toolbar_action(action_open);

    // Copy and Paste have no toolbar button, so a single action each is enough. The handler is a
    // generic parameter because each lambda has a type of its own.
    auto make_single = [this](const QString &name, const QString &text, const QString &shortcut, auto handler) {
        auto *action = new QAction(this);
        action->setObjectName(name);
        action->setIcon(icons.copy_icon);
        action->setText(text);
        action->setShortcut(QKeySequence(shortcut));
        // Window and menu share this one object, so the key works with the menu bar hidden and is
        // still not ambiguous.
        addAction(action);
        connect(action, &QAction::triggered, this, guarded("a main-window command", [this, handler] {
                    _leave_welcome();
                    handler();
                }));
        menu_file->addAction(action);
        return action;
    };
    action_copy_menu = make_single(QStringLiteral("action_main_copy"), QStringLiteral("Copy"),
                                   QStringLiteral("Ctrl+C"), [this] { _on_copy(); });
    action_paste_menu = make_single(QStringLiteral("action_main_paste"), QStringLiteral("Paste"),
                                    QStringLiteral("Ctrl+V"), [this] { _on_paste(); });

    duo = _create_action_duo(QStringLiteral("save"), QStringLiteral("Save"), icons.save_icon,
                             [this] { _on_save(); }, {}, QStringLiteral("Ctrl+S"));
    action_save_menu = duo[0];
    action_save = duo[1];
    menu_file->addAction(action_save_menu);

    duo = _create_action_duo(QStringLiteral("save_as"), QStringLiteral("Save As"), icons.save_icon,
                             [this] { _on_save_as(); });
    action_save_as_menu = duo[0];
    action_save_as = duo[1];
    menu_file->addAction(action_save_as_menu);

    duo = _create_action_duo(QStringLiteral("export_data"), QStringLiteral("Export Data"), icons.export_data_icon,
                             [this] { _on_export_data(); });
    action_export_data_menu = duo[0];
    action_export_data = duo[1];
    menu_file->addAction(action_export_data_menu);

    duo = _create_action_duo(QStringLiteral("apply_steps"), QStringLiteral("Apply Steps to Other Data"),
                             icons.export_data_icon, [this] { _on_apply_steps(); });
    action_apply_steps_menu = duo[0];
    action_apply_steps = duo[1];
    menu_file->addAction(action_apply_steps_menu);

    // The popup takes the index 1 actions of Save As, Export Data and Apply Steps, so this block
    // has to follow the three that create them.
    popup_menu_save = new QMenu(QStringLiteral("PopupMenuSave"), toolbar);
    popup_menu_save->setToolTipsVisible(true);
    popup_menu_save->addAction(action_save_as);
    popup_menu_save->addAction(action_export_data);
    popup_menu_save->addAction(action_apply_steps);
    // Putting a menu's own action in a toolbar yields a button with that menu attached. This
    // action does not come from _create_action_duo, so its name, text, icon and connection are set
    // by hand.
    action_save_toolbar_popup = popup_menu_save->menuAction();
    action_save_toolbar_popup->setObjectName(QStringLiteral("save_toolbar"));
    action_save_toolbar_popup->setText(QStringLiteral("Save"));
    action_save_toolbar_popup->setIcon(icons.save_icon);
    connect(action_save_toolbar_popup, &QAction::triggered, this, guarded("Save", [this] { _on_save(); }));
    // The tool button exists only once the action is in the toolbar, so this has to come before
    // widgetForAction.
    _add_toolbar_action(action_save_toolbar_popup);
    // Pressing the button saves; its arrow opens the other save commands.
    if (auto *button = qobject_cast<QToolButton *>(toolbar->widgetForAction(action_save_toolbar_popup)))
        button->setPopupMode(QToolButton::MenuButtonPopup);

    duo = _create_action_duo(QStringLiteral("rename"), QStringLiteral("Rename"), icons.rename_icon,
                             [this] { _on_rename(); });
    action_rename_menu = duo[0];
    menu_file->addAction(action_rename_menu);

    duo = _create_action_duo(QStringLiteral("close"), QStringLiteral("Close"), icons.close_icon,
                             [this] { _on_close(); }, QStringLiteral("Close Tab"), QStringLiteral("Ctrl+W"));
    action_close_menu = duo[0];
    action_close = duo[1];
    menu_file->addAction(action_close_menu);
    _add_toolbar_action(action_close);

    toolbar_separator_file = toolbar->addSeparator();
    // addSeparator has already put the separator in the toolbar; going through _add_toolbar_action
    // would add it a second time.
    _toolbar_action_list.append(toolbar_separator_file);

    duo = _create_action_duo(QStringLiteral("explore"), QStringLiteral("Explore"), icons.explore_icon,
                             [this] { _on_explore2(); },
                             QStringLiteral("Explore files, databases, data warehouses and data lakes"),
                             QStringLiteral("Ctrl+E"));
    action_explore2_menu = duo[0];
    action_explore2 = duo[1];
    menu_file->addAction(action_explore2_menu);
    _add_toolbar_action(action_explore2);

    duo = _create_action_duo(QStringLiteral("cloud"), QStringLiteral("Cloud"), icons.cloud_details_icon,
                             [this] { _on_cloud(); }, QStringLiteral("Manage Cloud Workers"),
                             QStringLiteral("Ctrl+N"));
    action_cloud_menu = duo[0];
    action_cloud = duo[1];
    // Only the menu entry gets the longer text; the toolbar button keeps "Cloud".
    action_cloud_menu->setText(QStringLiteral("Cloud Workers"));
    menu_file->addAction(action_cloud_menu);
    _add_toolbar_action(action_cloud);

    duo = _create_action_duo(QStringLiteral("app_log"), QStringLiteral("Application Log"), icons.activity_log_icon,
                             [this] { _on_app_log(); }, QStringLiteral("Display Application log"),
                             QStringLiteral("Ctrl+L"));
    action_app_log_menu = duo[0];
    menu_file->addAction(action_app_log_menu);

    toolbar_separator_cloud = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_cloud);

    // An invisible action that keeps a position between two separators. The word "placeholder" in
    // its name exempts it from the toolbar toggle, which would otherwise make it visible.
    action_placeholder_for_tabs = new QAction(this);
    action_placeholder_for_tabs->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
    action_placeholder_for_tabs->setVisible(false);
    _add_toolbar_action(action_placeholder_for_tabs);

    toolbar_separator_tabs = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_tabs);

    duo = _create_action_duo(QStringLiteral("settings"), QStringLiteral("Settings"), icons.settings_icon,
                             [this] { _on_settings(); });
    action_settings_menu = duo[0];
    action_settings = duo[1];
    menu_help->addAction(action_settings_menu);
    _add_toolbar_action(action_settings);

    duo = _create_action_duo(QStringLiteral("help"), QStringLiteral("Help"), icons.help_icon,
                             [this] { _on_help(); });
    action_help_menu = duo[0];
    action_help = duo[1];
    menu_help->addAction(action_help_menu);
    _add_toolbar_action(action_help);

    duo = _create_action_duo(QStringLiteral("tutorial"), QStringLiteral("Tutorial"), icons.tutorial_icon,
                             [this] { _on_tutorial(); });
    action_tutorial_menu = duo[0];
    menu_help->addAction(action_tutorial_menu);

    duo = _create_action_duo(QStringLiteral("about"), QStringLiteral("About"), icons.zelvorant_icon,
                             [this] { _on_about(); });
    action_about_menu = duo[0];
    action_about = duo[1];
    menu_help->addAction(action_about_menu);
    _add_toolbar_action(action_about);

    duo = _create_action_duo(QStringLiteral("welcome"), QStringLiteral("Welcome Page"), icons.zelvorant_mini_icon,
                             [this] { toggle_welcome(true); });
    action_welcome_menu = duo[0];
    menu_help->addAction(action_welcome_menu);

    popup_menu_tab_widget = new QMenu(QStringLiteral("MenuTabHolderWidget"), tab_holder);
    popup_menu_tab_widget->setToolTipsVisible(true);
    // Works on the bar as a whole, so it runs after the top-level menus have been added.
    assign_menubar_mnemonics(menubar);
}

void MainWin::_register_signals_shortcuts()
{
    // The registry is dereferenced without a test, so it must exist before the window is built.
    // The handlers below call run_guarded themselves because guarded() makes closures that take no
    // argument.
    SignalRegistry &signal_registry = *appstatus.signal_registry;
    signal_registry.connect_to_on_mainframe_toggle_toolbar_action_visibility(
        [this](bool is_visible) {
            run_guarded("showing the main toolbar",
                        [&] { _on_mainframe_toggle_toolbar_action_visibility(is_visible); });
        },
        this);
    signal_registry.connect_to_on_mainframe_toggle_actions(
        [this](const QStringList &actions_to_hide) {
            run_guarded("hiding main-window commands", [&] { _on_mainframe_toggle_actions(actions_to_hide); });
        },
        this);
}

void MainWin::_connect_keyboard_shortcuts()
{
    // Escape leaves the welcome page for the pages it hides.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), central_widget_welcome);
    // Limits Escape to the time when the focus is inside the welcome page, so the pages in the tab
    // holder keep their own use of the key.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, guarded("leaving the welcome page", [this] { _leave_welcome(); }));
    // Both keys do the same. As children of the tab holder they are live only while it is visible,
    // so they do nothing on the welcome page, and an editable text field with the focus claims
    // them for editing first.
    auto *backspace = new QShortcut(QKeySequence(Qt::Key_Backspace), tab_holder);
    auto *del = new QShortcut(QKeySequence(Qt::Key_Delete), tab_holder);
    for (QShortcut *shortcut : {backspace, del})
        connect(shortcut, &QShortcut::activated, this,
                guarded("the Delete key", [this] { pagedeck->on_delete_key_pressed(); }));
}

// Showing the toolbar also brings back entries that _on_mainframe_toggle_actions had hidden, since
// both set the same flag and the later call wins.
void MainWin::_on_mainframe_toggle_toolbar_action_visibility(bool is_visible)
{
    for (QAction *action : std::as_const(_toolbar_action_list)) {
        // Separators have no object name, so they pass this test and are shown and hidden with the
        // buttons.
        if (!action->objectName().contains(QStringLiteral("placeholder")))
            action->setVisible(is_visible);
    }
}

// Sets each action in the table both ways, so hidden commands do not add up from call to call: the
// list must name everything to hide. A call with "save" followed by one with "copy" hides Copy and
// shows the Save actions again. An empty list shows them all, and a key missing from the table has
// no effect.
void MainWin::_on_mainframe_toggle_actions(const QStringList &actions_to_hide)
{
    // Save has two keys: "save" covers the pair of actions, "save_toolbar" the button with the
    // popup. Hiding it in both menu and toolbar takes both.
    const QList<std::pair<QString, QList<QAction *>>> hide_table = {
        {QStringLiteral("copy"), {action_copy_menu}},
        {QStringLiteral("paste"), {action_paste_menu}},
        {QStringLiteral("save"), {action_save, action_save_menu}},
        {QStringLiteral("save_as"), {action_save_as, action_save_as_menu}},
        {QStringLiteral("save_toolbar"), {action_save_toolbar_popup}},
        {QStringLiteral("rename"), {action_rename_menu}},
        {QStringLiteral("export_data"), {action_export_data, action_export_data_menu}},
        {QStringLiteral("apply_steps"), {action_apply_steps, action_apply_steps_menu}},
        {QStringLiteral("settings_separator"), {toolbar_separator_tabs}},
        {QStringLiteral("settings"), {action_settings}},
        {QStringLiteral("help"), {action_help}},
        {QStringLiteral("about"), {action_about}},
    };
    for (const auto &[key, actions] : hide_table) {
        const bool is_visible = !actions_to_hide.contains(key);
        for (QAction *action : actions)
            action->setVisible(is_visible);
    }
}

void MainWin::_on_copy()
{
    pagedeck->on_copy();
}

void MainWin::_on_paste()
{
    pagedeck->on_paste();
}

// The four save commands differ only in the mode they pass; the page deck does the work.
void MainWin::_on_save()
{
    pagedeck->on_save(SaveMode::SAVE);
}

void MainWin::_on_save_as()
{
    pagedeck->on_save(SaveMode::SAVE_AS);
}

void MainWin::_on_export_data()
{
    pagedeck->on_save(SaveMode::EXPORT_DATA);
}

void MainWin::_on_apply_steps()
{
    pagedeck->on_save(SaveMode::APPLY_STEPS);
}

void MainWin::_on_close()
{
    pagedeck->close_tab();
}

void MainWin::_on_explore2()
{
    pagedeck->on_explore2();
}

void MainWin::_on_cloud()
{
    pagedeck->on_cloud();
}

// Settings, Help and Tutorial go through the signal registry, not the page deck, so this class
// needs no knowledge of what opens them.
void MainWin::_on_settings()
{
    appstatus.signal_registry->on_settings();
}

void MainWin::_on_help()
{
    // The development-mode setting is read at each command, not stored when the window is built.
    appstatus.signal_registry->on_open_help(appsettings.help__development_mode());
}

void MainWin::_on_tutorial()
{
    appstatus.signal_registry->on_open_tutorial(appsettings.help__development_mode());
}

void MainWin::_on_about()
{
    // The dialog can live on the stack because the modal call returns only after it has closed.
    AboutDialog about_dialog(this);
    ModalSeam::exec(&about_dialog);
}
