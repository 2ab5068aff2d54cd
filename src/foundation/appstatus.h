#pragma once

#include "foundation/eventhub.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"

#include <QList>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QString>
#include <QTabWidget>
#include <QToolBar>

#include <atomic>
#include <functional>
#include <memory>

class WorksheetManager;

// The process-wide state: the main window and its parts, the event bus, the tunnel manager and
// the interaction state that belongs to the whole window. One instance, appstatus_glbl(), made
// on the GUI thread before the main window; holders keep a reference, never a copy.
// Written on the GUI thread, except is_dark_mode, which the dark-mode watcher may write from its
// own thread.
class AppState
{
public:
    AppState();
    AppState(const AppState &) = delete;
    AppState &operator=(const AppState &) = delete;

    // The main window and its parts, none until set_main_win. Not owned: the window owns them.
    QPointer<QMainWindow> mainframe;
    QPointer<QToolBar> toolbar;
    QPointer<QMenuBar> menubar;
    // A ZLVStatusBar; its owners below the common widgets reach it as a plain status bar.
    QPointer<QStatusBar> statusbar;
    QPointer<QTabWidget> tab_holder;
    std::atomic<bool> is_dark_mode{false};
    // None until set_main_win; then fixed. Owned.
    std::unique_ptr<TCPTunnelManager> tcp_tunnel_manager;
    // Held modifier keys, for multi-column selection in the worksheet grid.
    bool shift_pressed = false;
    bool ctl_pressed = false;
    // The folder file dialogs start in: the folder of the file last chosen.
    QString last_used_folder;
    // The event bus (the "signals" of the state; Qt reserves that word). Made once, owned,
    // never replaced.
    const std::unique_ptr<SignalRegistry> signal_registry;

    // Called once by the main window with itself, after it has built its toolbar, menubar,
    // statusbar (a ZLVStatusBar) and tab_holder and set is_dark_mode, and before it creates its
    // page manager `pagedeck`. Reads those members in this order.
    template <typename Win>
    void set_main_win(Win *main_win);

    // The worksheet managers of the open worksheet pages, in page id order, from the page
    // manager. Throws ZLVError before the main window and its page manager exist.
    QList<std::shared_ptr<WorksheetManager>> get_active_wsm_list() const;

    // How get_active_wsm_list reaches the page manager; set_main_win installs it for a window
    // whose pagedeck offers get_active_wsm_list().
    using WsmListProvider = std::function<QList<std::shared_ptr<WorksheetManager>>()>;
    void set_active_wsm_list_provider(WsmListProvider provider);

private:
    WsmListProvider _wsm_list_provider;
};

AppState &appstatus_glbl();

template <typename Win>
void AppState::set_main_win(Win *main_win)
{
    mainframe = main_win;
    toolbar = main_win->toolbar;
    menubar = main_win->menubar;
    statusbar = main_win->statusbar;
    main_win->statusbar->appstatus = this;
    tab_holder = main_win->tab_holder;
    is_dark_mode = bool(main_win->is_dark_mode);
    tcp_tunnel_manager = std::make_unique<TCPTunnelManager>(is_dark_mode.load());
    if constexpr (requires { main_win->pagedeck->get_active_wsm_list(); }) {
        // The page manager is created after this call, so it is looked up when asked for.
        _wsm_list_provider = [window =
                                  QPointer<Win>(main_win)]() -> QList<std::shared_ptr<WorksheetManager>> {
            if (!window || !window->pagedeck)
                throw ZLVError(QStringLiteral("The page manager does not exist yet"));
            return window->pagedeck->get_active_wsm_list();
        };
    }
}
