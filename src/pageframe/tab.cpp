/*
 * Gives a page its widget, its toolbar and menu entries, its state and its background jobs inside
 * the one main window. The constructor makes the bare widget and the Back action; init() then lets
 * the page create its actions, hangs children under their parents and inserts the entries before
 * the placeholders. The atomic state ties the parts together: once delete_page() has stored
 * DELETED, set_state() no longer changes it and guarded job callbacks do nothing. Entries in the
 * window are deleted later, from the event loop, and running jobs are detached so that they
 * outlive the page.
 */
#include "tab.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/jobcontrol.h"
#include "foundation/shared.h"

#include "common/commonwidgets_statusbar.h"
#include "common/commonwidgets_thread.h"
#include "platformbase/iconbank.h"
#include "shellwidgets/notifier.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/readers/local_file.h"

#include <QAction>
#include <QFileInfo>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QSet>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

// Object names by which insert_actions() finds the place for a page's entries in the toolbar and
// the menu bar. The names must match those of the placeholder action and the placeholder menu, or
// the entries go to the end of the bar.
static const QString ACTION_PLACEHOLDER_NAME = QStringLiteral("action_placeholder_for_tabs");
static const QString MENU_PLACEHOLDER_NAME = QStringLiteral("menu_placeholder_for_tabs");
static constexpr int JOB_REAP_CHECK_MSEC = 250;

static QString none_or(const std::optional<QString> &text)
{
    return text ? *text : QStringLiteral("None");
}

// Disconnects, hides and schedules the deletion of a Qt object a page made in the main window.
// Deferred: the object may be the one whose signal is being handled right now.
template <typename T>
static void discard(QPointer<T> &object)
{
    // Already gone, for instance because its parent in the main window was destroyed first; the
    // QPointer turned null by itself.
    if (!object)
        return;
    object->disconnect();
    object->setVisible(false);
    object->deleteLater();
    // Cleared by hand, because the QPointer would go on pointing at the object until the deferred
    // deletion runs.
    object.clear();
}

// ---------------------------------------------------------------------------------------------
// TabAction

TabAction::TabAction(int tab_id_, const QString &name_, const TabActionArgs &args, QObject *context) :
    appstatus(appstatus_glbl()),
    tab_id(tab_id_),
    name(name_),
    text(args.text),
    icon(args.icon),
    on_action(args.on_action),
    location(args.location),
    tooltip(args.tooltip),
    shortcut(args.shortcut),
    menu_parent_name(args.menu_parent_name),
    toolbar_parent_name(args.toolbar_parent_name),
    popup_parent_name(args.popup_parent_name),
    add_seperator_after(args.add_seperator_after)
{
    using namespace TabActionLocation;
    // Checked before any Qt object is made. The destructor does not run after a throwing
    // constructor, so objects made earlier would stay behind in the main window.
    if (location != BOTH && location != TOOLBAR && location != MAIN_MENU && location != POPUP)
        throw ZLVError(QStringLiteral("Unknown location \"%1\" of page action %2").arg(location, name));

    QObject *parent = appstatus.mainframe;
    if (location == TOOLBAR)
        parent = appstatus.toolbar;
    else if (location == MAIN_MENU)
        parent = appstatus.menubar;

    // The name grows from step to step, so the order of these lines decides the object names. For
    // page 3 and an action named sort it starts as action_tab_3_, the location and __sort; popup_
    // goes in front only when the action has a menu or pop-up parent, and the menu's name is then
    // built on that result.
    QString object_name = QStringLiteral("action_tab_%1_%2__%3").arg(tab_id).arg(location, name);
    // The entry shown inside another action's menu. A toolbar_parent_name alone does not create
    // it, yet _setup_actions() requires it for toolbar children, so such an action has to name a
    // menu or pop-up parent as well.
    if (menu_parent_name || popup_parent_name) {
        popup_action = new QAction(text, parent);
        object_name = QStringLiteral("popup_") + object_name;
        popup_action->setObjectName(object_name);
    }

    object_name = location + QLatin1Char('_') + object_name + QStringLiteral("_popup");
    popup_menu = new QMenu(object_name, appstatus.mainframe);
    popup_menu->setObjectName(object_name);
    popup_menu->setToolTipsVisible(true);

    if (at_toolbar()) {
        if (args.add_drop_down_menu_to_toolbar) {
            // The menu's own action serves as the toolbar entry, which makes the button open the
            // menu. It belongs to popup_menu and must not be deleted separately; the destructor
            // looks out for this case.
            toolbar_action = popup_menu->menuAction();
        } else {
            toolbar_action = new QAction(parent);
            object_name = location + QLatin1Char('_') + object_name;
            toolbar_action->setObjectName(object_name);
        }
        toolbar_action->setText(text);
    }

    for (QAction *action : own_actions()) {
        if (!icon.isNull())
            action->setIcon(icon);
        if (!tooltip.isEmpty())
            action->setToolTip(tooltip);
    }
    // Only the entry inside menus carries the shortcut, so it is never ambiguous with the
    // toolbar entry of the same command.
    if (!shortcut.isEmpty() && popup_action)
        popup_action->setShortcut(QKeySequence(shortcut));

    if (on_action) {
        for (QAction *action : own_actions()) {
            // With a page as context Qt drops the connection when the page is destroyed; without
            // one the action itself is the context. Handler and name are captured by value, so the
            // call does not read this object, and a failure goes to the exception hook with the
            // action's name instead of unwinding through Qt.
            _connections << QObject::connect(action, &QAction::triggered, context ? context : action,
                                             [handler = on_action, action_name = name] {
                                                 try {
                                                     handler();
                                                 } catch (...) {
                                                     handle_uncaught_exception(
                                                         QStringLiteral("page action %1").arg(action_name));
                                                 }
                                             });
        }
    }

    // Only a top-level entry of the menu bar gets a menu of its own. An action with a menu parent
    // appears there through popup_action, which _setup_actions() adds to the parent's main_menu.
    if (at_main_menu() && !menu_parent_name) {
        main_menu = new QMenu(appstatus.menubar);
        main_menu->setObjectName(QStringLiteral("main_menu_tab_%1__%2").arg(tab_id).arg(name));
        main_menu->setToolTipsVisible(true);
        main_menu->setTitle(text);
        main_menu->setVisible(false);
    }
}

TabAction::~TabAction()
{
    disconnect_handlers();
    // A drop-down's toolbar entry belongs to its pop-up menu.
    if (popup_menu && toolbar_action == popup_menu->menuAction())
        toolbar_action.clear();
    discard(toolbar_action);
    discard(popup_action);
    discard(popup_menu);
    discard(main_menu);
}

void TabAction::disconnect_handlers()
{
    // Disconnecting by the stored handles removes just the handlers connected here and leaves Qt's
    // own connections of the actions alone. delete_page() calls this before the destructor does;
    // the second call finds an empty list.
    for (const QMetaObject::Connection &connection : std::as_const(_connections))
        QObject::disconnect(connection);
    _connections.clear();
}

bool TabAction::at_toolbar() const
{
    return location == TabActionLocation::TOOLBAR || location == TabActionLocation::BOTH;
}

bool TabAction::at_main_menu() const
{
    return location == TabActionLocation::MAIN_MENU || location == TabActionLocation::BOTH;
}

QList<QAction *> TabAction::own_actions() const
{
    QList<QAction *> actions;
    // The toolbar and the menu entry of one command, without those that do not exist or are
    // already deleted. Icon, visibility and enabled state are set through this list, which keeps
    // both entries alike. For a drop-down the first one is the menu's own action.
    for (QAction *action : {toolbar_action.data(), popup_action.data()}) {
        if (action)
            actions << action;
    }
    return actions;
}

// ---------------------------------------------------------------------------------------------
// Tab: construction and state

Tab::Tab(int tab_id_, const QString &tab_name, const QString &tool_tip_, TabState state) :
    logger(log_manager_glbl().get_logger()),
    notifier(notifier_glbl()),
    icons(icons_glbl()),
    appstatus(appstatus_glbl()),
    tab_id(tab_id_),
    tool_tip(tool_tip_),
    core_conf(core_conf_glbl()),
    appsettings(appsettings_glbl()),
    thread_manager(thread_manager_glbl()),
    _tab_name(tab_name),
    _state(state)
{
    _create_base_widgets();
}

Tab::~Tab()
{
    // A page destroyed without delete_page must not take running jobs down with it: destroying
    // a running job blocks until it stops.
    for (ZLVThread *job : owned_threads()) {
        // After delete_page() the jobs were already asked to stop, but a page can be destroyed
        // without it, so a job still running is interrupted here as well.
        if (job->isRunning())
            thread_manager.interrupt_thread(job);
        _detach_job(job);
    }
    // The entries and menus have the main window or its bars as parent, so they would stay there
    // after the page. Destroying the TabAction objects is what schedules their deletion.
    tab_action_list.clear();
    QObject::disconnect(_back_connection);
    discard(back_toolbar_action);
    discard(tab_widget);
}

void Tab::_create_base_widgets()
{
    QTabWidget *holder = appstatus.tab_holder;
    QToolBar *bar = toolbar();
    if (!holder || !bar || !mainframe())
        throw ZLVError(QStringLiteral("Pages are made only once the main window is set up"));

    auto *widget = new QWidget(holder);
    // Not a tab yet: the page manager adds it after open().
    widget->hide();
    widget->setContentsMargins(0, 0, 0, 0);
    widget->setObjectName(AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(tab_id));
    tab_widget = widget;

    auto *back = new QAction(icons.back_icon, QStringLiteral("Back"), bar);
    back->setObjectName(QStringLiteral("action_tab_%1__back").arg(tab_id));
#if defined(Q_OS_MACOS)
    back->setToolTip(QStringLiteral("Return to main menu (Cmd + B)"));
#else
    back->setToolTip(QStringLiteral("Return to main menu (Ctrl + B)"));
#endif
    // Qt maps Ctrl to the Command key on macOS, so one sequence fits both tool tips.
    back->setShortcut(QKeySequence(QStringLiteral("Ctrl+B")));
    _back_connection = connect(back, &QAction::triggered, this, [this] {
        run_guarded("Back of a page", [this] { reset_toolbar_actions(); });
    });
    // Hidden until show_toolbar_sub_menu() opens a sub-menu; reset_toolbar_actions() hides it
    // again.
    back->setVisible(false);
    back_toolbar_action = back;

    alertbox = std::make_unique<MsgBox>(mainframe());
}

void Tab::init()
{
    if (_initialised)
        return;
    // The second construction phase, kept out of the constructor because a virtual call made there
    // would not reach a derived page's override. The flag is set first, so a nested call returns
    // at once; after an exception from one of the steps a further call does nothing either. The
    // steps depend on each other: the actions must all exist before _setup_actions() looks up
    // parents by name, and insert_actions() comes last.
    _initialised = true;
    _create_widgets();
    _create_actions();
    _setup_actions();
    insert_actions();
}

QMainWindow *Tab::mainframe() const
{
    return appstatus.mainframe;
}

QToolBar *Tab::toolbar() const
{
    return appstatus.toolbar;
}

QMenuBar *Tab::menubar() const
{
    return appstatus.menubar;
}

ZLVStatusBar *Tab::statusbar() const
{
    return app_statusbar(appstatus);
}

SignalRegistry &Tab::signal_registry() const
{
    return *appstatus.signal_registry;
}

TabState Tab::state() const
{
    return _state.load();
}

void Tab::set_state(TabState state)
{
    // Waits for the lock only as long as state_lock_timeout_msec allows, then throws with the
    // state unchanged. Callers must be ready for a TimeoutError.
    if (!_state_lock.tryLock(state_lock_timeout_msec.load()))
        throw TimeoutError(QString());
    // tryLock() has already taken the mutex; adopt_lock takes over that hold without locking
    // again, and the guard releases it on the way out.
    std::unique_lock<QMutex> unlock_at_end(_state_lock, std::adopt_lock);
    // A job that ends after its page was closed must not revive it; delete_page stores
    // DELETED without the lock, so the check and the store are one step.
    TabState current = _state.load();
    // A failed exchange loads the present state into current. If a job wants READY while the page
    // is PROCESSING and delete_page() stores DELETED in between, the exchange fails, current
    // becomes DELETED and the loop ends without a store. The weak form may also fail for no
    // reason, which just costs another round.
    while (current != TabState::DELETED && !_state.compare_exchange_weak(current, state)) {
    }
}

bool Tab::ready() const
{
    return state() == TabState::READY;
}

void Tab::set_ready(bool is_ready)
{
    // False maps to PROCESSING; any other state has to go through set_state(). The timeout and the
    // rule for deleted pages apply here too.
    set_state(is_ready ? TabState::READY : TabState::PROCESSING);
}

std::optional<bool> Tab::has_focus() const
{
    return _has_focus;
}

void Tab::set_has_focus(bool has_focus)
{
    _has_focus = has_focus;
}

QString Tab::tab_name() const
{
    return _tab_name;
}

void Tab::set_tab_name(const QString &tab_name)
{
    _tab_name = TextUtil::clean_tab_name(tab_name);
}

QString Tab::full_tab_name() const
{
    const QString name = tab_name();
    // The full name counts only while its cleaned form equals the current tab name, so a rename
    // need not clear it. If the full name was stored for "sales" and the page is then renamed to
    // "costs", the two no longer match and "costs" is returned.
    return !_full_tab_name.isEmpty() && TextUtil::clean_tab_name(_full_tab_name) == name ? _full_tab_name : name;
}

void Tab::set_full_tab_name(const QString &full_name)
{
    _full_tab_name = TextUtil::clean_tab_name(full_name, false);
}

QIcon Tab::icon() const
{
    return {};
}

void Tab::update_tab_name(const QString &tab_name)
{
    _update_tab_text(tab_name);
    set_tab_name(tab_name);
}

void Tab::_update_tab_text(const QString &new_text)
{
    QTabWidget *holder = appstatus.tab_holder;
    if (!holder || !tab_widget)
        return;
    // The index is -1 as long as the page manager has not added the widget to the holder.
    // update_tab_name() then changes just the stored name.
    const int index = holder->indexOf(tab_widget);
    if (index >= 0)
        holder->setTabText(index, new_text);
}

void Tab::change_font_size(QWidget *widget, const FontChange &change)
{
    FontHelper::change_font_size(widget, change);
}

// ---------------------------------------------------------------------------------------------
// Hooks

void Tab::save(SaveMode)
{
}

void Tab::copy()
{
}

void Tab::paste()
{
}

TabNameRightClickActions Tab::get_tab_name_right_click_actions()
{
    return {};
}

void Tab::delete_page()
{
    // Stored before anything else and without the state lock, so closing a page neither waits for
    // a job that holds the lock nor times out on it. From here on the callbacks wrapped by
    // _guarded() and start_dynamic_thread() return without running page code, even if their job
    // finishes during the lines below.
    _state.store(TabState::DELETED);

    for (ZLVThread *job : owned_threads()) {
        thread_manager.interrupt_thread(job);
        // Also a job that has ended but whose finish hand-off is still queued: it then purges
        // instead of calling back.
        job->requestInterruption();
        _detach_job(job);
    }

    // The entries are silenced and hidden but not deleted yet; that is left to the TabAction
    // destructor. Until the page object goes, pointers returned by create_action() therefore stay
    // valid.
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        tab_action->disconnect_handlers();
        for (QAction *action : tab_action->own_actions())
            action->setVisible(false);
        if (tab_action->main_menu) {
            tab_action->main_menu->setVisible(false);
            // Hiding a QMenu only closes its pop-up. The title in the menu bar is the menu's
            // action and has to be hidden separately.
            tab_action->main_menu->menuAction()->setVisible(false);
        }
        if (tab_action->popup_menu)
            tab_action->popup_menu->setVisible(false);
    }
    QObject::disconnect(_back_connection);
    if (back_toolbar_action)
        back_toolbar_action->setVisible(false);
}

void Tab::lost_focus()
{
}

void Tab::gained_focus()
{
    // isHidden() is true only after an explicit hide, whereas isVisible() is also false while the
    // main window itself is not shown.
    if (QToolBar *bar = toolbar(); bar && bar->isHidden())
        bar->setVisible(true);
}

bool Tab::has_changes()
{
    return false;
}

// ---------------------------------------------------------------------------------------------
// Page actions

TabAction *Tab::create_action(const QString &name, const TabActionArgs &args)
{
    // An action may lack a handler only as a pure container, that is a main menu or pop-up entry
    // without a menu or pop-up parent. Everything at the toolbar needs one, a drop-down too. The
    // check comes before the list is touched, so a refused action leaves no trace.
    if (!args.on_action) {
        const bool may_go_without = (args.location == TabActionLocation::MAIN_MENU
                                     || args.location == TabActionLocation::POPUP)
                                    && !args.menu_parent_name && !args.popup_parent_name;
        if (!may_go_without)
            throw ZLVError(QStringLiteral("No event handler provided for action. Only main menu and parent "
                                          "popup actions with no parents can have no event handler"));
    }
    // The list owns the action through a unique_ptr, so the returned pointer survives later
    // additions to the list. The page passes itself as context, which ends the connections with
    // the page.
    tab_action_list.push_back(std::make_unique<TabAction>(tab_id, name, args, this));
    return tab_action_list.back().get();
}

TabAction *Tab::_find_action(const QString &name) const
{
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (tab_action->name == name)
            return tab_action.get();
    }
    return nullptr;
}

void Tab::change_action_icon(const QString &name, const QIcon &icon)
{
    TabAction *tab_action = _find_action(name);
    if (!tab_action)
        return;
    for (QAction *action : tab_action->own_actions())
        action->setIcon(icon);
    if (!tab_action->icon.isNull())
        tab_action->icon = icon;
}

void Tab::change_actions_visibility(bool is_visible)
{
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list)
        _change_action_visibility(tab_action.get(), is_visible);
}

void Tab::_change_action_visibility(TabAction *tab_action, bool is_visible)
{
    if (!tab_action)
        return;
    for (QAction *action : tab_action->own_actions())
        action->setVisible(is_visible);
}

static void set_enabled(TabAction *tab_action, bool is_enabled)
{
    for (QAction *action : tab_action->own_actions())
        action->setEnabled(is_enabled);
}

void Tab::set_actions_enabled(bool is_enabled, const std::optional<QStringList> &ignore_action_names)
{
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        // A name on the list keeps its present state; it is not switched the other way.
        if (ignore_action_names && ignore_action_names->contains(tab_action->name))
            continue;
        set_enabled(tab_action.get(), is_enabled);
    }
}

void Tab::set_action_enabled(const QString &action_name, bool is_enabled)
{
    // Goes on after a match, so several actions of the same name are switched together.
    // _find_action(), and with it change_action_icon(), stops at the first.
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (tab_action->name == action_name)
            set_enabled(tab_action.get(), is_enabled);
    }
}

// ---------------------------------------------------------------------------------------------
// Placement in the main window

void Tab::_setup_actions()
{
    using namespace TabActionLocation;
    // Runs over the finished list, so a child may be created before its parent. One action can be
    // hung in two places: with location BOTH, a toolbar parent and a menu parent, the same
    // popup_action goes into the parent's pop-up and into the parent's main menu.
    for (const std::unique_ptr<TabAction> &owned : tab_action_list) {
        TabAction *tab_action = owned.get();
        if (tab_action->at_toolbar() && tab_action->toolbar_parent_name) {
            _add_action_to_parent_popup(TOOLBAR, tab_action->toolbar_parent_name, tab_action);
            // Children show in the toolbar only inside their parent's sub-menu.
            if (tab_action->toolbar_action)
                tab_action->toolbar_action->setVisible(false);
        }
        if (tab_action->at_main_menu() && tab_action->menu_parent_name)
            _add_action_to_parent_main_menu(tab_action->menu_parent_name, tab_action);
        if (tab_action->location == POPUP && tab_action->popup_parent_name)
            _add_action_to_parent_popup(POPUP, tab_action->popup_parent_name, tab_action);

        // A check for debug builds that only logs. A clash is reported twice, once from either
        // side, and two actions of the same name are not compared.
        if (!CoreDef::DEBUG || tab_action->shortcut.isEmpty())
            continue;
        for (const std::unique_ptr<TabAction> &other : tab_action_list) {
            if (tab_action->name != other->name && tab_action->shortcut == other->shortcut)
                logger.error(tab_action->name + QStringLiteral(" and ") + other->name
                             + QStringLiteral(" actions share the same shortcut ") + tab_action->shortcut);
        }
    }
}

static void require_popup_action(const TabAction *tab_action)
{
    // A child without an entry for its parent's menu is a fault in the page kind's action table.
    if (!tab_action->popup_action)
        throw ZLVError(tab_action->name + QStringLiteral(" doesn't have popup_action"));
}

void Tab::_add_action_to_parent_main_menu(const std::optional<QString> &parent_name, TabAction *tab_action)
{
    require_popup_action(tab_action);
    // A parent needs a main_menu, which the TabAction constructor gives to top-level menu entries
    // alone, so an action that itself has a menu parent cannot take children here. An unknown
    // parent is logged and the page still opens, without this command in that menu.
    for (const std::unique_ptr<TabAction> &parent : tab_action_list) {
        if (parent_name && parent->name == *parent_name && parent->main_menu) {
            parent->main_menu->addAction(tab_action->popup_action);
            return;
        }
    }
    logger.error(QStringLiteral("Could not find parent main menu. parent_name: ") + none_or(parent_name)
                 + QStringLiteral(". tab_action.name: ") + tab_action->name);
}

void Tab::_add_action_to_parent_popup(const QString &location, const std::optional<QString> &parent_name,
                                      TabAction *tab_action)
{
    require_popup_action(tab_action);
    for (const std::unique_ptr<TabAction> &parent : tab_action_list) {
        // A toolbar parent may sit at the toolbar alone or at both places, while a pop-up parent
        // must have exactly the pop-up location. This keeps an action of the same name elsewhere
        // from taking the child.
        const bool location_fits = location == TabActionLocation::TOOLBAR
                                       ? parent->at_toolbar()
                                       : parent->location == TabActionLocation::POPUP;
        if (!location_fits || !parent_name || parent->name != *parent_name || !parent->popup_menu)
            continue;
        parent->popup_menu->addAction(tab_action->popup_action);
        if (tab_action->add_seperator_after)
            parent->popup_menu->addSeparator();
        return;
    }
    logger.error(QStringLiteral("Could not find popup for parent ") + location + QStringLiteral(" menu. Parent: ")
                 + none_or(parent_name));
}

static QAction *toolbar_placeholder(QToolBar *bar)
{
    const QList<QAction *> actions = bar->actions();
    const auto found = std::find_if(actions.begin(), actions.end(), [](QAction *action) {
        return action->objectName() == ACTION_PLACEHOLDER_NAME;
    });
    // Null when the toolbar has no placeholder. QWidget::insertAction() and insertActions() append
    // when given null, so the entries then land at the end.
    return found == actions.end() ? nullptr : *found;
}

static QAction *menubar_placeholder(QMenuBar *bar)
{
    const QList<QAction *> actions = bar->actions();
    const auto found = std::find_if(actions.begin(), actions.end(), [](QAction *action) {
        // The menu bar holds the menus' own actions, so the name is looked for on the menu and not
        // on the action.
        return action->menu() && action->menu()->objectName() == MENU_PLACEHOLDER_NAME;
    });
    return found == actions.end() ? nullptr : *found;
}

// Gives the titles in the bar distinct mnemonic letters. The window's own two menus choose first,
// so their letters do not depend on the page shown; the others follow in bar order. With File,
// Help, Format and Hide, File takes f and Help takes h, so the other two become F&ormat and H&ide.
void assign_menubar_mnemonics(QMenuBar *bar)
{
    // The title a page gave, and the marked title set from it: a text that differs from the
    // marked one is a new title.
    static const char *const PLAIN_TITLE = "zlv_plain_title";
    static const char *const MARKED_TITLE = "zlv_marked_title";
    static const QStringList WINDOW_MENUS = {QStringLiteral("menu_file"), QStringLiteral("menu_help")};
    QList<QAction *> menus;
    for (QAction *action : bar->actions()) {
        if (action->menu() && WINDOW_MENUS.contains(action->menu()->objectName()))
            menus << action;
    }
    for (QAction *action : bar->actions()) {
        if (action->menu() && !menus.contains(action))
            menus << action;
    }
    QSet<QChar> taken;
    for (QAction *action : std::as_const(menus)) {
        // Without this test a second run would treat its own mark as part of the title: Chart
        // becomes &Chart, and reading that back as plain would give &&&Chart. On the first run the
        // property is unset and reads as an empty string, so the text is stored as the plain
        // title.
        if (action->text() != action->property(MARKED_TITLE).toString())
            action->setProperty(PLAIN_TITLE, action->text());
        const QString plain = action->property(PLAIN_TITLE).toString();
        QString marked;
        bool has_key = false;
        for (const QChar c : plain) {
            // An ampersand in a page's title is meant literally and is doubled so that Qt shows
            // it: R&D becomes &R&&D. Pages must therefore set titles without mnemonic marks of
            // their own.
            if (c == QLatin1Char('&')) {
                marked += QStringLiteral("&&");
                continue;
            }
            // Letters are compared in lower case because mnemonics ignore case. When every letter
            // and digit of a title is taken, the title stays without a mnemonic.
            if (!has_key && c.isLetterOrNumber() && !taken.contains(c.toLower())) {
                taken.insert(c.toLower());
                marked += QLatin1Char('&');
                has_key = true;
            }
            marked += c;
        }
        action->setProperty(MARKED_TITLE, marked);
        if (action->text() != marked)
            action->setText(marked);
    }
}

void Tab::insert_actions()
{
    // Entries go in front of the placeholder in the order Back first, then the order of creation.
    // Sub-menu children are inserted too and stay hidden until show_toolbar_sub_menu() shows them,
    // so switching levels only changes visibility.
    if (QToolBar *bar = toolbar()) {
        QAction *placeholder = toolbar_placeholder(bar);
        if (back_toolbar_action)
            bar->insertAction(placeholder, back_toolbar_action);
        QList<QAction *> entries;
        for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
            if (tab_action->at_toolbar() && tab_action->toolbar_action)
                entries << tab_action->toolbar_action;
        }
        bar->insertActions(placeholder, entries);
    }
    if (QMenuBar *bar = menubar()) {
        QList<QAction *> menus;
        for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
            if (tab_action->at_main_menu() && !tab_action->menu_parent_name && tab_action->main_menu)
                menus << tab_action->main_menu->menuAction();
        }
        bar->insertActions(menubar_placeholder(bar), menus);
        // Needed after each insertion, since the new menus may share letters with those already in
        // the bar.
        assign_menubar_mnemonics(bar);
    }
}

void Tab::remove_actions()
{
    // The counterpart of insert_actions(): it takes the entries out of the bars without deleting
    // them, so they can be inserted again. The mnemonics of the remaining menus are left as they
    // are.
    QToolBar *tool_bar = toolbar();
    QMenuBar *menu_bar = menubar();
    if (tool_bar && back_toolbar_action)
        tool_bar->removeAction(back_toolbar_action);
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (tool_bar && tab_action->at_toolbar() && tab_action->toolbar_action)
            tool_bar->removeAction(tab_action->toolbar_action);
        if (menu_bar && tab_action->at_main_menu() && tab_action->main_menu)
            menu_bar->removeAction(tab_action->main_menu->menuAction());
    }
}

void Tab::reset_toolbar_actions()
{
    set_mainframe_toolbar_action_visibility(true);
    if (back_toolbar_action)
        back_toolbar_action->setVisible(false);
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (!tab_action->toolbar_action)
            continue;
        // An empty parent name counts as no parent, so such an action shows at the top level.
        const bool is_child = tab_action->toolbar_parent_name && !tab_action->toolbar_parent_name->isEmpty();
        tab_action->toolbar_action->setVisible(!is_child);
    }
}

void Tab::show_toolbar_sub_menu(const QString &parent_name)
{
    // An action without a parent name compares unequal to any string, so the top-level entries
    // disappear and just the children of parent_name remain. The window's own toolbar actions are
    // not touched here; the caller hides them with set_mainframe_toolbar_action_visibility(), and
    // reset_toolbar_actions() shows them again.
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (tab_action->toolbar_action)
            tab_action->toolbar_action->setVisible(tab_action->toolbar_parent_name == parent_name);
    }
    if (back_toolbar_action)
        back_toolbar_action->setVisible(true);
}

void Tab::set_mainframe_toolbar_action_visibility(bool is_visible)
{
    signal_registry().on_mainframe_toggle_toolbar_action_visibility(is_visible);
}

QStringList Tab::get_mainframe_actions_to_hide() const
{
    return {QStringLiteral("copy"),   QStringLiteral("save"),        QStringLiteral("save_as"),
            QStringLiteral("rename"), QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

// ---------------------------------------------------------------------------------------------
// Jobs

std::function<void()> Tab::_guarded(std::function<void()> fn)
{
    // Two checks are needed: the QPointer covers a page already destroyed, and the state covers
    // one that delete_page() has closed but whose object still exists.
    return [page = QPointer<Tab>(this), fn = std::move(fn)] {
        if (page && page->state() != TabState::DELETED)
            fn();
    };
}

void Tab::_own_thread(ZLVThread *job, const QString &name)
{
    if (!job)
        return;
    // Jobs that were deleted leave null pointers behind; they are dropped here so that the list
    // does not grow with the number of jobs a page has started.
    std::erase_if(_owned_jobs, [](const OwnedJob &owned) { return !owned.job; });
    const bool known = std::any_of(_owned_jobs.begin(), _owned_jobs.end(),
                                   [job](const OwnedJob &owned) { return owned.job == job; });
    if (!name.isEmpty())
        job->setObjectName(name);
    // A job already in the list is at most renamed, and an empty name keeps the old one. Returning
    // here also keeps its finish handler from being wrapped a second time.
    if (known) {
        for (OwnedJob &owned : _owned_jobs) {
            if (owned.job == job && !name.isEmpty())
                owned.name = name;
        }
        return;
    }
    // A job without a parent becomes a child of the page and is destroyed with it, unless
    // _detach_job() releases it first.
    if (!job->parent())
        job->setParent(this);
    // The handler is wrapped once, at this point, so it has to be set before the job is handed
    // over; one assigned later would run without the check for a closed page.
    if (job->on_finished)
        job->on_finished = _guarded(std::move(job->on_finished));
    _owned_jobs.push_back({name, job});
}

void Tab::start_dynamic_thread(ZLVThread *job, std::function<void(ZLVThread *)> on_finish, const QString &name)
{
    // Recorded before the start, so that delete_page() can find the job from its first moment and
    // its own finish handler is already guarded when it ends.
    _own_thread(job, name);
    ThreadManager::FinishCallback callback;
    if (on_finish) {
        // The registry hands back the job it was given.
        callback = [page = QPointer<Tab>(this), on_finish = std::move(on_finish)](JobThread *finished) {
            if (page && page->state() != TabState::DELETED)
                on_finish(static_cast<ZLVThread *>(finished));
        };
    }
    thread_manager.start_dynamic_thread(job, std::move(callback), this);
}

QList<ZLVThread *> Tab::owned_threads() const
{
    // Named jobs come first, sorted by name, then the unnamed ones in the order they were added:
    // load, an unnamed job and chart give chart, load and the unnamed one. The sort is stable, so
    // equal names keep their order of adding. The pointers into _owned_jobs hold because the list
    // is not changed meanwhile, and the result is a separate list, so callers may detach jobs
    // while going through it.
    std::vector<const OwnedJob *> named;
    QList<ZLVThread *> unnamed;
    for (const OwnedJob &owned : _owned_jobs) {
        if (!owned.job)
            continue;
        if (owned.name.isEmpty())
            unnamed << owned.job.data();
        else
            named.push_back(&owned);
    }
    std::stable_sort(named.begin(), named.end(),
                     [](const OwnedJob *a, const OwnedJob *b) { return a->name < b->name; });
    QList<ZLVThread *> ordered;
    for (const OwnedJob *owned : named)
        ordered << owned->job.data();
    return ordered + unnamed;
}

void Tab::_detach_job(ZLVThread *job)
{
    // The registry deletes dynamic jobs after their finish handling.
    if (job->dynamic_thread) {
        // Without this the page's destructor would delete the job as its child, and the registry
        // would then delete it again.
        job->setParent(nullptr);
        return;
    }
    // A job that is not running stays a child of the page and is destroyed with it, which does not
    // block.
    if (!job->isRunning())
        return;
    // A running job ends on its own and then goes. Its finished signal may already be on its
    // way (a thread still counts as running while it emits it), so a check on a timer backs the
    // connection up.
    job->setParent(nullptr);
    connect(job, &QThread::finished, job, &QObject::deleteLater);
    // The timer is a child of the job and disappears with it. Signal and timer may both ask for
    // the deletion; Qt carries out repeated deleteLater() calls once.
    auto *check = new QTimer(job);
    check->setInterval(JOB_REAP_CHECK_MSEC);
    connect(check, &QTimer::timeout, job, [job] {
        if (job->isFinished())
            job->deleteLater();
    });
    check->start();
}

// ---------------------------------------------------------------------------------------------
// Notifications

void Tab::popup_result(bool success, const QString &msg, const QString &details, const QString &title,
                       const QString &intro_msg, bool user_error)
{
    notifier.popup_result(success, msg, details, title, intro_msg, user_error);
}

void Tab::popup_success(const QString &msg, const QString &details, const QString &title,
                        const QString &intro_msg)
{
    notifier.popup_success(msg, details, title, intro_msg);
}

void Tab::popup_error(const QString &msg, const QString &details, const QString &title,
                      const QString &intro_msg, bool user_error)
{
    notifier.popup_error(msg, details, title, intro_msg, user_error);
}

void Tab::popup_op_result(const std::optional<OPResult> &op_result, const QString &intro_msg, bool user_error)
{
    notifier.popup_op_result(op_result, intro_msg, user_error);
}

void Tab::show_status_bar(const QString &msg, std::optional<int> timeout_msec)
{
    notifier.show_status_bar(msg, timeout_msec);
}

void Tab::show_status_bar2(const QString &msg, std::optional<int> timeout_msec)
{
    notifier.show_status_bar2(msg, timeout_msec);
}

void Tab::show_status_bar_op_result(const std::optional<OPResult> &op_result, std::optional<int> timeout_msec,
                                    const QString &intro_msg)
{
    notifier.show_status_bar_op_result(op_result, timeout_msec, intro_msg);
}

void Tab::show_status_bar_warning(const QString &msg, const QString &details, bool log)
{
    notifier.show_status_bar_warning(msg, details, log);
}

void Tab::notify_op_result(const std::optional<OPResult> &op_result, bool force_popup, bool force_status_bar,
                           const QString &intro_msg, bool user_error)
{
    notifier.notify_op_result(op_result, force_popup, force_status_bar, intro_msg, user_error);
}

void Tab::notify_op_result_list(const std::optional<QList<OPResult>> &op_result_list, bool force_popup,
                                bool force_status_bar, const QString &intro_msg)
{
    notifier.notify_op_result_list(op_result_list, force_popup, force_status_bar, intro_msg);
}

void Tab::notify_thread_result(ZLVThread *thread, bool force_popup, bool force_status_bar,
                               const QString &intro_msg)
{
    notifier.notify_thread_result(thread, force_popup, force_status_bar, intro_msg);
}

void Tab::highlight_widget(QWidget *widget, int highlight_for_msec)
{
    widget_animator.highlight_widget(widget, highlight_for_msec);
}

// ---------------------------------------------------------------------------------------------
// Local files

// How the question names a file's type: "PDF document (.pdf)".
static QString file_type_text(const QFileInfo &info)
{
    const QString suffix = info.suffix();
    QString kind;
    if (local_file_type(info.filePath()) == LocalFileType::Worksheet) {
        kind = QStringLiteral("Worksheet");
    } else {
        const QMimeType mime_type = QMimeDatabase().mimeTypeForFile(info);
        // The default type means that the database did not recognise the file. A file data.abcq it
        // does not know is then described as "ABCQ file (.abcq)", and one without a suffix as
        // "File of unknown type".
        if (!mime_type.isDefault() && !mime_type.comment().isEmpty())
            kind = mime_type.comment();
        else if (!suffix.isEmpty())
            kind = suffix.toUpper() + QStringLiteral(" file");
        else
            kind = QStringLiteral("File of unknown type");
    }
    // The branches above leave a non-empty text, so the first character exists.
    kind[0] = kind[0].toUpper();
    return suffix.isEmpty() ? kind : kind + QStringLiteral(" (.") + suffix + QLatin1Char(')');
}

void Tab::open_local_file(const QString &file_path, bool ask_to_open)
{
    const QFileInfo info(file_path);
    // A file that was to be there and is not must not pass for one that opened.
    if (!info.exists()) {
        popup_error(QStringLiteral("Could not open %1: the file does not exist.").arg(file_path));
        return;
    }
    // A folder or another thing that is not a regular file is passed over without a message.
    if (!info.isFile())
        return;

    // Files the application reads itself come first and are not tested for being executable, so
    // they open as a page. For the rest the test holds whether or not the user is asked.
    const bool app_opens = can_app_open(file_path);
    // Opening a program or script with its associated application would run it.
    const bool only_show = !app_opens && OSHelper::is_executable_file(file_path);

    if (ask_to_open) {
        MsgBox::Opts opts;
        opts.buttons = MsgBox::Yes | MsgBox::No;
        opts.default_button = MsgBox::Yes;
        QString msg;
        if (only_show) {
            opts.title = QStringLiteral("Show File?");
            msg = QStringLiteral("The below file is a program or script (%1), so it will not be run. "
                                 "Would you like to see it in the file manager?\n\n%2")
                      .arg(file_type_text(info), file_path);
        } else {
            opts.title = QStringLiteral("Open File?");
            msg = QStringLiteral("Would you like to open the below file?\n\n%1\n\nType: %2")
                      .arg(file_path, file_type_text(info));
        }
        // Closing the question without an answer counts as No, since anything but Yes returns.
        if (alertbox->question(msg, opts) != MsgBox::Yes)
            return;
    }

    if (app_opens) {
        signal_registry().on_open_sheetpage(file_path);
        return;
    }
    // A failure of the system's file manager or associated application is logged and does not
    // leave this method.
    try {
        if (only_show)
            OSHelper::show_in_file_manager(file_path);
        else
            OSHelper::open_file(file_path);
    } catch (...) {
        logger.warning(QStringLiteral("Issue opening ") + file_path + QStringLiteral(" with OS"), true);
    }
}

// ---------------------------------------------------------------------------------------------
// DeletedTab

DeletedTab::DeletedTab(int tab_id, const QString &tab_name) : Tab(tab_id, tab_name, QString(), TabState::DELETED)
{
}

bool DeletedTab::open(const QVariantMap &)
{
    // There is nothing to load. The page is created as DELETED, a state that set_state() does not
    // leave, so it never becomes ready.
    return true;
}
