#pragma once

#include "foundation/alertbox.h"

#include "common/commonwidgets_animator.h"

#include "zelvorantcore/base/core_def.h"

#include <QIcon>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AppConf;
class AppState;
class CoreConf;
class IconBank;
class Logger;
class Notifier;
class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QToolBar;
class SignalRegistry;
class ThreadManager;
class ZLVStatusBar;
class ZLVThread;

// What a save request asks for; defined with the save dialog (SAVE 0, SAVE_AS 1, EXPORT_DATA 2,
// APPLY_STEPS 3). Pages only pass it along.
enum class SaveMode : int;

// A page's state. DELETED is final: once a page is closed nothing moves it out again.
enum class TabState {
    UNKNOWN = 0,
    LOADING = 1,
    READY = 2,
    PROCESSING = 3,
    ERROR = 4,
    DELETED = 5,
};

// Gives each menu of the bar an Alt key: the first letter of its title that no menu before it
// took, the window's own menus first so that their keys never change with the page. The title's
// text stays as it is; only the marker of its key is added.
void assign_menubar_mnemonics(QMenuBar *bar);

// Where a page action is shown.
namespace TabActionLocation {
inline const QString TOOLBAR = QStringLiteral("toolbar");
inline const QString MAIN_MENU = QStringLiteral("main_menu");
inline const QString POPUP = QStringLiteral("popup");
// Toolbar and menu bar.
inline const QString BOTH = QStringLiteral("both");
} // namespace TabActionLocation

// The description of one page action. Pages name the fields they set:
//   create_action("undo", {.text = "Undo", .icon = icons.undo_icon, .on_action = [this] { undo(); },
//                          .menu_parent_name = "steps_main", .toolbar_parent_name = "steps"});
struct TabActionArgs
{
    // Display text; a null text is none.
    QString text;
    // A null icon is none.
    QIcon icon;
    // Runs each time one of the action's Qt actions is triggered. Only a parent at "main_menu"
    // or "popup" that names no parent of its own may go without.
    std::function<void()> on_action;
    QString location = TabActionLocation::BOTH;
    // Empty texts set nothing on the Qt actions.
    QString tooltip;
    // Qt's portable form ("Ctrl+B"); carried only by the pop-up action.
    QString shortcut;
    // Names of the parents in the menu bar, the toolbar drop-down and a pop-up menu. An empty
    // name is a name (it finds no parent).
    std::optional<QString> menu_parent_name;
    std::optional<QString> toolbar_parent_name;
    std::optional<QString> popup_parent_name;
    // The toolbar button carries this action's pop-up menu as its drop-down.
    bool add_drop_down_menu_to_toolbar = false;
    // A separator follows this action in its parent's drop-down or pop-up menu.
    bool add_seperator_after = false;
};

// One command of a page and the Qt objects that show it in the main window. Pages make them
// with Tab::create_action. Its Qt objects have Qt parents in the main window (toolbar, menu bar
// or the window itself) and are destroyed with the record, which lives as long as its page.
// Handlers run with the page as context: they never run once the page is gone, and
// disconnect_handlers() stops them earlier. A failing handler goes to the uncaught-exception
// hook. GUI thread only.
class TabAction
{
public:
    // Throws ZLVError for a location other than the four; no Qt object is built then.
    // `context`: the page; handlers are dropped when it is destroyed.
    TabAction(int tab_id, const QString &name, const TabActionArgs &args, QObject *context = nullptr);
    ~TabAction();
    TabAction(const TabAction &) = delete;
    TabAction &operator=(const TabAction &) = delete;

    // Its handler never runs again.
    void disconnect_handlers();

    AppState &appstatus;
    const int tab_id;
    const QString name;
    QString text;
    QIcon icon;
    std::function<void()> on_action;
    const QString location;
    QString tooltip;
    QString shortcut;
    const std::optional<QString> menu_parent_name;
    const std::optional<QString> toolbar_parent_name;
    const std::optional<QString> popup_parent_name;
    const bool add_seperator_after;

    // The entry inside its parents' menus; only when a menu or pop-up parent is named.
    QPointer<QAction> popup_action;
    // Its own menu: the drop-down of a toolbar parent or the context menu of a pop-up parent.
    QPointer<QMenu> popup_menu;
    // The toolbar entry, at "toolbar" and "both"; the menu action of popup_menu for a drop-down.
    QPointer<QAction> toolbar_action;
    // Its own menu in the menu bar, at "main_menu" and "both" when no menu parent is named.
    QPointer<QMenu> main_menu;

    bool at_toolbar() const;
    bool at_main_menu() const;
    // The toolbar and pop-up actions that exist: what runs the handler.
    QList<QAction *> own_actions() const;

private:
    QList<QMetaObject::Connection> _connections;
};

// What a page's tab context menu offers besides Close: names of main-window commands ("save",
// "save_as", "rename") and the page's own actions. Either may be absent.
struct TabNameRightClickActions
{
    std::optional<QStringList> mainframe_action_names;
    std::optional<QList<QAction *>> tab_actions;
};

// The base of every page of the main window's tab holder. A page holds its widget (a child of
// the tab holder), a hidden Back action in the main toolbar and its actions, and reaches the
// main window only through the application state.
//
// Construction takes two phases: the constructor builds the base, then whoever creates the
// page calls init() once (Tab::create does both), which runs the page kind's _create_widgets
// and _create_actions and places the actions. A page kind sets its own fields before init().
//
// Jobs: a page registers every job it owns with own_thread (or starts dynamic jobs through its
// start_dynamic_thread). Deleting the page interrupts them all, and their finish callbacks
// never run against a deleted page. Construct jobs with the page as their Qt parent.
//
// Ownership: the page manager owns pages. Destroying a page destroys its widget, its Back
// action and the Qt objects of its actions; jobs still running at delete_page are detached and
// delete themselves when they end, so destruction never waits for them.
// GUI thread only, except the state, which any thread may read and write.
class Tab : public QObject
{
    Q_OBJECT

public:
    Tab(int tab_id, const QString &tab_name, const QString &tool_tip = {},
        TabState state = TabState::READY);
    ~Tab() override;

    // Second phase of construction: _create_widgets, _create_actions, _setup_actions and
    // insert_actions. Runs once; later calls do nothing.
    void init();

    // Constructs and initialises a page kind.
    template <typename Page, typename... Args>
    static std::unique_ptr<Page> create(Args &&...args)
    {
        auto page = std::make_unique<Page>(std::forward<Args>(args)...);
        page->init();
        return page;
    }

    // Process-wide services, kept for the page kind.
    Logger &logger;
    Notifier &notifier;
    IconBank &icons;
    AppState &appstatus;
    const int tab_id;
    // The page's actions in creation order.
    std::vector<std::unique_ptr<TabAction>> tab_action_list;
    QString tool_tip;
    // True while the page's widget is not in the tab holder.
    bool is_hidden_tab = true;
    WidgetAnimator widget_animator;
    CoreConf &core_conf;
    AppConf &appsettings;
    ThreadManager &thread_manager;
    // The page's widget, "tabwidget_<id>"; the page kind builds its content inside it.
    QPointer<QWidget> tab_widget;
    // "Back" in the main toolbar, shown while the toolbar shows a sub-menu.
    QPointer<QAction> back_toolbar_action;
    // Boxes modal to the main window.
    std::unique_ptr<MsgBox> alertbox;

    // The main window and its parts, read from the application state at every call.
    QMainWindow *mainframe() const;
    QToolBar *toolbar() const;
    QMenuBar *menubar() const;
    ZLVStatusBar *statusbar() const;
    SignalRegistry &signal_registry() const;

    // State. Writes take the state lock for at most 3 s (TimeoutError, state unchanged); a
    // write to a DELETED page changes nothing. Reads take no lock.
    TabState state() const;
    void set_state(TabState state);
    // True exactly in READY; writing true gives READY, false PROCESSING.
    virtual bool ready() const;
    virtual void set_ready(bool is_ready);
    // No value until the page manager first sets it.
    std::optional<bool> has_focus() const;
    void set_has_focus(bool has_focus);
    // The constructor stores the name as given; the setter stores it cleaned.
    virtual QString tab_name() const;
    virtual void set_tab_name(const QString &tab_name);
    // The icon of the page's tab; none (a null icon) by default.
    virtual QIcon icon() const;

    // The name the page was proposed in full where its tab shows it shortened ("multi - Penguins
    // 2007" for "multi - Pe..ins 2007"): what Save As proposes as a file name. Once the page is
    // renamed to a name that is not the short form of it, that name.
    QString full_tab_name() const;
    virtual void set_full_tab_name(const QString &full_name);

    // Shows the text on the page's tab and stores it, cleaned, as the name.
    void update_tab_name(const QString &tab_name);
    // Shows the text on the page's tab, if the page is in the tab holder; stores nothing.
    void _update_tab_text(const QString &new_text);

    static void change_font_size(QWidget *widget, const FontChange &change = {});

    // Hooks of the page manager and the main window.
    // Loads the page's content; false when the page could not open (it is then deleted).
    virtual bool open(const QVariantMap &open_dict = {}) = 0;
    virtual void save(SaveMode mode);
    virtual void copy();
    virtual void paste();
    virtual TabNameRightClickActions get_tab_name_right_click_actions();
    // Closes the page for good: state DELETED, every owned job interrupted (callbacks
    // skipped), every action hidden with its handlers disconnected. Page kinds that override
    // it call the base. Safe to call twice.
    virtual void delete_page();
    virtual void lost_focus();
    // Shows the main toolbar when it is hidden.
    virtual void gained_focus();
    virtual bool has_changes();

    // Page actions. create_action throws ZLVError when an action that needs a handler has none
    // (or the location is unknown); the list is then unchanged.
    TabAction *create_action(const QString &name, const TabActionArgs &args = {});
    // The first action of that name, or none.
    TabAction *_find_action(const QString &name) const;
    // The first action of that name; its stored icon changes only if it had one.
    void change_action_icon(const QString &name, const QIcon &icon);
    // Toolbar and pop-up actions of every action.
    void change_actions_visibility(bool is_visible);
    static void _change_action_visibility(TabAction *tab_action, bool is_visible);
    // Every action whose name is not in ignore_action_names.
    void set_actions_enabled(bool is_enabled, const std::optional<QStringList> &ignore_action_names = {});
    // Every action of that name.
    void set_action_enabled(const QString &action_name, bool is_enabled = true);

    // Placement in the main window, before its placeholders.
    // Hangs child actions under their parents' menus; once, from init().
    void _setup_actions();
    virtual void insert_actions();
    virtual void remove_actions();
    // The toolbar's top level: main-window buttons shown, Back hidden, children hidden.
    virtual void reset_toolbar_actions();
    // The children of parent_name in place of the page's top-level entries, and Back.
    void show_toolbar_sub_menu(const QString &parent_name);
    void set_mainframe_toolbar_action_visibility(bool is_visible);
    // The main-window commands hidden while this page is current.
    virtual QStringList get_mainframe_actions_to_hide() const;

    // Jobs. Registers a job the page owns under the member name it keeps it in ("load_thread";
    // it becomes the job's object name when given); a job without a Qt parent gets the page.
    // Set the job's on_finished before: it is wrapped so it never runs once the page is
    // deleted or gone. Keep jobs in QPointer members: a job may go before the page does.
    template <typename Job>
    Job *own_thread(Job *job, const QString &name = {})
    {
        _own_thread(job, name);
        return job;
    }
    // Registers the job and starts it through the thread registry; on_finish runs on the GUI
    // thread unless the page was deleted or the job was interrupted meanwhile.
    void start_dynamic_thread(ZLVThread *job, std::function<void(ZLVThread *)> on_finish,
                              const QString &name = {});
    // The registered jobs that still exist, in the order delete_page interrupts them: named
    // ones sorted by name, then unnamed ones in registration order.
    QList<ZLVThread *> owned_threads() const;

    // Notifications, passed on unchanged to the notifier. Texts left empty count as absent.
    void popup_result(bool success, const QString &msg = {}, const QString &details = {},
                      const QString &title = {}, const QString &intro_msg = {}, bool user_error = false);
    void popup_success(const QString &msg, const QString &details = {}, const QString &title = {},
                       const QString &intro_msg = {});
    void popup_error(const QString &msg, const QString &details = {}, const QString &title = {},
                     const QString &intro_msg = {}, bool user_error = false);
    void popup_op_result(const std::optional<OPResult> &op_result, const QString &intro_msg = {},
                         bool user_error = false);
    void show_status_bar(const QString &msg, std::optional<int> timeout_msec = std::nullopt);
    void show_status_bar2(const QString &msg, std::optional<int> timeout_msec = std::nullopt);
    void show_status_bar_op_result(const std::optional<OPResult> &op_result,
                                   std::optional<int> timeout_msec = std::nullopt, const QString &intro_msg = {});
    void show_status_bar_warning(const QString &msg, const QString &details = {}, bool log = true);
    void notify_op_result(const std::optional<OPResult> &op_result = std::nullopt, bool force_popup = false,
                          bool force_status_bar = false, const QString &intro_msg = {}, bool user_error = false);
    void notify_op_result_list(const std::optional<QList<OPResult>> &op_result_list = std::nullopt,
                               bool force_popup = false, bool force_status_bar = false,
                               const QString &intro_msg = {});
    void notify_thread_result(ZLVThread *thread, bool force_popup = false, bool force_status_bar = false,
                              const QString &intro_msg = {});

    // Offers to open a local file: data the client reads opens as a worksheet page; programs
    // and scripts are only shown in the file manager, never run; anything else opens with the
    // operating system. A missing file is reported; a folder is ignored.
    void open_local_file(const QString &file_path, bool ask_to_open = true);
    // The widget's text bold and coloured for a while.
    void highlight_widget(QWidget *widget, int highlight_for_msec = 3000);

    static constexpr int STATE_LOCK_TIMEOUT_MSEC = 3000;
    // How long set_state waits for the state lock; tests shorten it.
    std::atomic_int state_lock_timeout_msec{STATE_LOCK_TIMEOUT_MSEC};

protected:
    virtual void _create_widgets() = 0;
    virtual void _create_actions() = 0;

private:
    friend class TstTabBase;

    // The base's own widget and Back action; page kinds cannot replace it.
    void _create_base_widgets();
    void _add_action_to_parent_main_menu(const std::optional<QString> &parent_name, TabAction *tab_action);
    void _add_action_to_parent_popup(const QString &location, const std::optional<QString> &parent_name,
                                      TabAction *tab_action);
    void _own_thread(ZLVThread *job, const QString &name);
    // Takes a job out of the page's Qt children when the page must not destroy it.
    void _detach_job(ZLVThread *job);
    // Runs fn unless the page is gone or deleted.
    std::function<void()> _guarded(std::function<void()> fn);

    QString _tab_name;
    QString _full_tab_name;
    std::atomic<TabState> _state;
    QMutex _state_lock;
    std::optional<bool> _has_focus;
    bool _initialised = false;
    QMetaObject::Connection _back_connection;

    struct OwnedJob
    {
        QString name;
        QPointer<ZLVThread> job;
    };
    std::vector<OwnedJob> _owned_jobs;
};

// Stands in the page manager's list for a closed page: DELETED from construction, an empty
// widget that is never shown, no actions and the hidden Back action.
class DeletedTab : public Tab
{
    Q_OBJECT

public:
    DeletedTab(int tab_id, const QString &tab_name);

    bool open(const QVariantMap &open_dict = {}) override;

protected:
    void _create_widgets() override {}
    void _create_actions() override {}
};
