/*
 * Checks how AppState is filled in two stages: it exists with its signal bus before there is a
 * window, and set_main_win later takes over the window's parts and makes the tunnel manager. A
 * small fake window with real Qt widgets stands in for the main window, and its page manager is
 * added later still. The list of worksheet managers is asked from the window at each call, so it
 * fails until that page manager exists.
 */
#include "foundation/appstatus.h"

#include "common/commonwidgets_statusbar.h"

#include <QDir>
#include <QTest>

namespace {

// The least a main window offers the state, with a page manager made after set_main_win.
struct FakePageManager
{
    QList<std::shared_ptr<WorksheetManager>> wsms;
    QList<std::shared_ptr<WorksheetManager>> get_active_wsm_list() const { return wsms; }
};

class FakeMainWin : public QMainWindow
{
public:
    // The window is the parent of its four widgets and destroys them, so the state's pointers to
    // them are good only as long as the window lives.
    explicit FakeMainWin(bool dark) :
        toolbar(new QToolBar(this)),
        menubar(new QMenuBar(this)),
        statusbar(new ZLVStatusBar(this)),
        tab_holder(new QTabWidget(this)),
        is_dark_mode(dark)
    {}
    // set_main_win accepts this unrelated class, so it finds the parts by these member names;
    // renaming one breaks the test.
    QToolBar *toolbar;
    QMenuBar *menubar;
    ZLVStatusBar *statusbar;
    QTabWidget *tab_holder;
    bool is_dark_mode;
    // Stays null until a test sets it, which gives the stage where a window exists without a page
    // manager.
    std::unique_ptr<FakePageManager> pagedeck;
};

// Makes a shared pointer that can be compared but must never be dereferenced: there is no T behind
// it.
template <typename T>
std::shared_ptr<T> token()
{
    auto holder = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int while storing its address as a T.
    // Release destroys the int and never runs a T destructor, and two live tokens have different
    // addresses.
    return std::shared_ptr<T>(holder, reinterpret_cast<T *>(holder.get()));
}

} // namespace

class TstAppStatus : public QObject
{
    Q_OBJECT

private slots:
    void state_before_main_window();
    void set_main_win_takes_the_window_parts();
    void wsm_list_comes_from_the_page_manager();
    void one_process_wide_state();
};

void TstAppStatus::state_before_main_window()
{
    AppState state;
    QVERIFY(!state.mainframe && !state.toolbar && !state.menubar && !state.statusbar && !state.tab_holder);
    QVERIFY(!state.tcp_tunnel_manager);
    QVERIFY(!state.is_dark_mode && !state.shift_pressed && !state.ctl_pressed);
    QCOMPARE(state.last_used_folder, CoreDef::WORKING_DIR());
    // The bus exists already, so managers made before the window can subscribe.
    QVERIFY(state.signal_registry);
    QCOMPARE(state.signal_registry->thread(), QThread::currentThread());
    // Asking too early throws; an empty list would look like a window without worksheets.
    QVERIFY_THROWS_EXCEPTION(ZLVError, state.get_active_wsm_list());
}

void TstAppStatus::set_main_win_takes_the_window_parts()
{
    AppState state;
    FakeMainWin win(true);
    // A new status bar starts out on the process-wide state. set_main_win must point it to the
    // state it was called on, as checked below.
    QCOMPARE(win.statusbar->appstatus, &appstatus_glbl());
    // Remembered so the test can show that set_main_win keeps the same bus; a new one would cut
    // off those who subscribed earlier.
    SignalRegistry *bus = state.signal_registry.get();
    state.set_main_win(&win);
    QCOMPARE(state.mainframe.data(), &win);
    QCOMPARE(state.toolbar.data(), win.toolbar);
    QCOMPARE(state.menubar.data(), win.menubar);
    QCOMPARE(state.statusbar.data(), win.statusbar);
    QCOMPARE(state.tab_holder.data(), win.tab_holder);
    QCOMPARE(win.statusbar->appstatus, &state);
    QVERIFY(state.is_dark_mode);
    QVERIFY(state.tcp_tunnel_manager);
    // The theme is copied from the window when the manager is made.
    QVERIFY(state.tcp_tunnel_manager->is_dark_mode());
    QCOMPARE(state.signal_registry.get(), bus);
    // A later switch of the theme changes the state, not the tunnel manager.
    state.is_dark_mode = false;
    QVERIFY(state.tcp_tunnel_manager->is_dark_mode());
}

void TstAppStatus::wsm_list_comes_from_the_page_manager()
{
    AppState state;
    FakeMainWin win(false);
    state.set_main_win(&win);
    QVERIFY_THROWS_EXCEPTION(ZLVError, state.get_active_wsm_list()); // no page manager yet
    win.pagedeck = std::make_unique<FakePageManager>();
    // With a page manager but no worksheets the result is an empty list, no longer an exception.
    QVERIFY(state.get_active_wsm_list().isEmpty());
    const auto first = token<WorksheetManager>();
    const auto second = token<WorksheetManager>();
    // Changed after set_main_win, so the next check passes only if the list is read afresh, in the
    // same order.
    win.pagedeck->wsms = {first, second};
    QCOMPARE(state.get_active_wsm_list(), (QList<std::shared_ptr<WorksheetManager>>{first, second}));
}

void TstAppStatus::one_process_wide_state()
{
    // Two calls must give the same object, not equal copies, so addresses are compared.
    QCOMPARE(&appstatus_glbl(), &appstatus_glbl());
    QVERIFY(appstatus_glbl().signal_registry);
}

int run_tst_appstatus(int argc, char **argv)
{
    TstAppStatus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_appstatus.moc"
