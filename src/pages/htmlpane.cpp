/*
 * Shows web pages inside the client: plain addresses, the web services of a Cloud Worker reached
 * through a tunnel, the documentation and the tutorial. A page builds a view, a page object and a
 * profile of its own, and display_web_page loads an address there or hands it to the desktop's
 * browser when there is no view. For a service that wants a token, an interceptor on the profile
 * adds it to requests of that one origin, while the page object breaks off redirects that would
 * leave it. Tokens and tunnels are fetched by thread jobs whose on_finished callbacks carry on
 * with the load, so a service page shows its label until its tunnel is there. A page handles one
 * download at a time, from the save dialog to its last state.
 */
#include "htmlpane.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/origin_redirects.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <QLabel>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QScopeGuard>
#include <QToolBar>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

// --- token interceptors --------------------------------------------------------------------------

WebEngineUrlRequestInterceptor::WebEngineUrlRequestInterceptor(std::shared_ptr<CloudNode> node_, const QUrl &url,
                                                               QObject *parent, const QByteArray &auth_scheme)
    : QWebEngineUrlRequestInterceptor(parent), node(std::move(node_)), _origin(origin_of(url)),
      _socket_origin(socket_origin_of(_origin)), _auth_scheme(auth_scheme)
{
}

QString WebEngineUrlRequestInterceptor::socket_origin_of(const QString &origin)
{
    // The websocket form of a web origin: the same host and port, ws for http, wss for https.
    if (origin.startsWith(QLatin1String("http://")))
        return QStringLiteral("ws://") + origin.mid(7);
    if (origin.startsWith(QLatin1String("https://")))
        return QStringLiteral("wss://") + origin.mid(8);
    return {};
}

QString WebEngineUrlRequestInterceptor::origin_of(const QUrl &url)
{
    return origin_redirects::origin_of(url);
}

// The test behind each decision about the token: an address belongs to the service when its origin
// equals the one the interceptor was built with, or that origin's websocket form. An address
// without a host never belongs, so a blank page or an empty QUrl counts as foreign.
bool WebEngineUrlRequestInterceptor::serves(const QUrl &url) const
{
    if (url.host().isEmpty())
        return false;
    // The service's own websockets (a notebook's kernel channels) are part of it.
    const QString origin = origin_of(url);
    // The emptiness test matters: without it, an address whose own origin came out empty would
    // equal a missing socket origin.
    return origin == _origin || (!_socket_origin.isEmpty() && origin == _socket_origin);
}

// Returns a copy made under the mutex, so a caller goes on with one complete token even when
// set_access_token replaces it at the same moment.
QString WebEngineUrlRequestInterceptor::access_token() const
{
    QMutexLocker lock(&_mutex);
    return _token;
}

void WebEngineUrlRequestInterceptor::set_access_token(const QString &token)
{
    QMutexLocker lock(&_mutex);
    _token = token;
}

// Until a token has been set, requests pass unchanged and nothing is blocked. With one, a request
// either gets the header, is blocked, or passes without it. The token is read once at the top, so
// one request is judged with one value throughout.
void WebEngineUrlRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const QString token = access_token();
    if (token.isEmpty())
        return;
    if (carries_token(info.requestUrl(), info.firstPartyUrl(), info.initiator())) {
        // Replaces an Authorization header the request may already have. The scheme word comes
        // from the constructor: "Bearer" and the token abc give "Bearer abc", while a notebook's
        // scheme gives "token abc".
        info.setHttpHeader(QByteArrayLiteral("Authorization"), _auth_scheme + ' ' + token.toUtf8());
        return;
    }
    // The engine keeps a header it was given when it follows a redirect, and a changed one is
    // ignored then: what this origin's documents load from another origin may be such a hop, so
    // it does not go. Navigations are free: the page itself stops their hops before they go.
    const auto type = info.resourceType();
    if (type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame || type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame)
        return;
    // For example, an image that a service page loads from another origin is not served here while
    // its first party is, so it is blocked. The same image on a foreign document in this view has
    // neither a first party nor an initiator of this origin, so it loads, without the token.
    if (!serves(info.requestUrl()) && (serves(info.firstPartyUrl()) || serves(info.initiator())))
        info.block(true);
}

bool WebEngineUrlRequestInterceptor::carries_token(const QUrl &request, const QUrl &first_party,
                                                   const QUrl &initiator) const
{
    // A document of another origin shown in the same view, or one that links here, gets no
    // token: only the service's own pages act with it.
    if (!serves(request) || !serves(first_party))
        return false;
    // A load the client starts itself, as with setUrl, has no document that initiated it, so an
    // empty initiator must pass or the first request would go out without its token.
    return initiator.isEmpty() || serves(initiator);
}

FetchAccessTokenThread::FetchAccessTokenThread(QObject *parent, std::shared_ptr<CloudNode> node_,
                                               std::function<void()> on_finished)
    : ZLVThread(parent, std::move(on_finished)), node(std::move(node_))
{
}

// Without a node nothing is fetched and the job still ends normally. The result stays in the job,
// where the callback set by _fetch_token reads it after looking at op_result.
void FetchAccessTokenThread::_run()
{
    if (node)
        token = node->get_jwt_access_token();
}

// --- the web page --------------------------------------------------------------------------------

bool WebPageTab::web_engine_available()
{
    // The embedded browser runs its pages in a helper program; without it no view can show.
    QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    // The variable takes precedence over the library's own folder, as it does for the engine when
    // it looks for this program.
    if (helper.isEmpty())
        helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
    return QFileInfo(helper).isExecutable();
}

// An empty result means that nothing stands in the way. A text is returned only on Unix, when the
// effective user is root and none of the three switches that turn the sandbox off is found; it is
// then shown in the page's label.
QString WebPageTab::web_engine_blocked_reason()
{
#ifdef Q_OS_UNIX
    if (::geteuid() != 0)
        return {};
    // The ways the engine itself reads to run without its sandbox.
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return {};
    if (qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' '), Qt::SkipEmptyParts)
            .contains(QLatin1String("--no-sandbox")))
        return {};
    if (QCoreApplication::arguments().contains(QLatin1String("--no-sandbox")))
        return {};
    return QStringLiteral(
        "This page cannot be shown: Zelvorant AI runs as the root user, and the embedded web browser does not run "
        "as root with its sandbox on.\n\nTo see it here, run Zelvorant AI as a normal user, or start it with the "
        "environment variable QTWEBENGINE_DISABLE_SANDBOX=1, which turns the browser's sandbox off (less safe).");
#else
    return {};
#endif
}

// web_browser_enabled is computed from web_engine_blocked, and members are initialised in the
// order of their declaration, so the class must declare web_engine_blocked first whatever the
// order written here. Both values are settled once per page; a later change of the environment has
// no effect on it.
WebPageTab::WebPageTab(int tab_id, const QString &tab_name, const QString &web_url_, const QString &tool_tip,
                       TabState state)
    : Tab(tab_id, tab_name, tool_tip, state), web_engine_blocked(web_engine_blocked_reason()),
      web_browser_enabled(web_engine_blocked.isEmpty() && web_engine_available()), web_url(web_url_)
{
}

// Turns the loading label into the page's whole content. It is called from _create_widgets, open
// and display_web_page, and each call writes the text anew, so the last address given is the one
// shown. Before the label exists it does nothing.
void WebPageTab::_show_blocked_reason(const QString &url)
{
    if (!label_working)
        return;
    QString text = web_engine_blocked;
    if (!url.isEmpty())
        text += QStringLiteral("\n\nThe page's address: ") + url;
    label_working->setText(text);
    // The page behind stays white in both themes: dark text, whatever the theme's.
    label_working->setStyleSheet(QStringLiteral("padding: 12px; color: black;"));
    label_working->setWordWrap(true);
    // Lets the user mark and copy the address out of the text.
    label_working->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_working->show();
}

WebPageTab::~WebPageTab()
{
    // The interceptor is a child of this tab, while the profile belongs to the view and keeps a
    // bare pointer to it. It is detached here because the base destructors delete the tab's
    // children in an order that could leave the profile with a deleted interceptor. After
    // delete_page the profile is null and there is nothing to detach.
    if (profile)
        profile->setUrlRequestInterceptor(nullptr);
}

// Puts another interceptor, or none with null, in the place of the current one. The profile gets
// the new pointer before the old object is marked for deletion, so it does not keep one that is
// about to go. Handing in the current interceptor again leaves it alive.
void WebPageTab::_use_interceptor(WebEngineUrlRequestInterceptor *next)
{
    if (profile)
        profile->setUrlRequestInterceptor(next);
    if (interceptor && interceptor != next)
        interceptor->deleteLater();
    interceptor = next;
}

// The page a new window of the view gets, shown nowhere: scripts open a blank window and send it
// on, so it waits for its first real address and hands that to the client.
class NewWindowPage : public QWebEnginePage
{
public:
    NewWindowPage(QWebEngineProfile *profile, WebPageTab *tab) : QWebEnginePage(profile, tab), _tab(tab) {}

protected:
    // A script that opens a blank window and then sets its location comes here twice: the blank
    // address is accepted and the page waits, the real one goes to the tab. Navigations of
    // subframes pass as well, since they say nothing about where the window is going.
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool main_frame) override
    {
        if (!main_frame || url.isEmpty() || url.scheme() == QLatin1String("about"))
            return true;
        QPointer<WebPageTab> tab = _tab;
        // Queued, so that the engine has left this callback before a new page of the client is
        // built. The address and a guarded pointer to the tab are copied into the call, because
        // this object deletes itself and the tab may close before the call runs.
        QMetaObject::invokeMethod(
            tab, [tab, url] { if (tab) run_guarded("opening a new window", [&] { tab->open_new_window(url); }); },
            Qt::QueuedConnection);
        deleteLater();
        return false;
    }

private:
    QPointer<WebPageTab> _tab;
};

// The view's page: a navigation that the token's origin redirects to another origin would take
// the header along, so that hop is refused and the address loads anew as a document of its own.
class WebPageTab::TokenPage : public QWebEnginePage
{
public:
    TokenPage(QWebEngineProfile *profile, QObject *parent, WebPageTab *tab)
        : QWebEnginePage(profile, parent), _tab(tab)
    {
    }

protected:
    // The new window's first address opens as a page of the client, not as a window of its own.
    QWebEnginePage *createWindow(WebWindowType) override
    {
        // Without its tab there is nobody to hand the address to, and a null page tells the engine
        // that no window opens. The new page shares the view's profile and is a child of the tab
        // until it deletes itself.
        if (!_tab)
            return nullptr;
        return new NewWindowPage(profile(), _tab);
    }

    // Say origin A holds the token and A redirects to B. The navigation to A was accepted and
    // remembered in from; the redirect then finds that A is served and B is not, so it is refused.
    // For the main frame B is loaded again by a queued load, which arrives as a new navigation and
    // not as a redirect, and so passes. In a subframe the hop is refused and nothing is loaded in
    // its stead.
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool main_frame) override
    {
        QUrl &from = main_frame ? _main_from : _frame_from;
        const bool leaves = type == NavigationTypeRedirect && _tab && _tab->interceptor
                            && _tab->interceptor->serves(from) && !_tab->interceptor->serves(url);
        if (!leaves) {
            // Remembered for redirects within the origin too, so the next hop is judged by the
            // address it really comes from and not by where the chain began.
            from = url;
            return true;
        }
        // The refused navigation is over. An empty address has no host, so serves() is false for
        // it and the queued load starts without a trace of the old chain.
        from = QUrl();
        if (main_frame) {
            QPointer<QWebEnginePage> self(this);
            QMetaObject::invokeMethod(
                this, [self, url] { if (self) self->load(url); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    QPointer<WebPageTab> _tab;
    // The address of the navigation under way, followed along its redirects.
    QUrl _main_from;
    QUrl _frame_from;
};

QString WebPageTab::page_name() const
{
    return QStringLiteral("Page");
}

QString WebPageTab::loading_msg() const
{
    return QStringLiteral("Loading..");
}

QIcon WebPageTab::icon() const
{
    return icons.browser_icon;
}

QStringList WebPageTab::mainframe_actions_to_hide()
{
    return {QStringLiteral("copy"),    QStringLiteral("paste"),       QStringLiteral("save"),
            QStringLiteral("save_as"), QStringLiteral("save_toolbar"), QStringLiteral("rename"),
            QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

QStringList WebPageTab::get_mainframe_actions_to_hide() const
{
    return mainframe_actions_to_hide();
}

// Ends in one of three states: blocked, with the reason in the label; no helper program, with the
// loading label alone; or a view below the label. In the first two no view, page or profile is
// made, which is why the other methods test these pointers before use.
void WebPageTab::_create_widgets()
{
    QWidget *widget = tab_widget;
    widget->setContentsMargins(0, 0, 0, 0);
    // Web pages bring their own colours; the page behind them stays white in both modes.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);

    label_working = new QLabel(loading_msg(), widget);
    label_working->setObjectName(QStringLiteral("labelLoading_%1").arg(tab_id));
    label_working->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label_working->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label_working->setStyleSheet(appstatus.is_dark_mode ? QStringLiteral("padding: 5px; color: gray")
                                                        : QStringLiteral("padding: 5px;"));

    vbox_layout = new QVBoxLayout;
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    vbox_layout->addWidget(label_working);
    widget->setLayout(vbox_layout);

    if (!web_engine_blocked.isEmpty()) {
        _show_blocked_reason(web_url);
        return;
    }
    if (!web_browser_enabled)
        return;
    web_view = new QWebEngineView(widget);
    // A profile of the page's own: its downloads and its token interceptor concern this view
    // alone, so no page is ever asked whose a download is. Off the record, as the default one.
    // It is the view's child after the page, so the page goes first.
    profile = new QWebEngineProfile;
    page = new TokenPage(profile, web_view, this);
    // The engine requires a page to be deleted before its profile, and Qt deletes children in the
    // order they were added. Giving the profile this parent before the page is built would turn
    // that order round.
    profile->setParent(web_view);
    web_view->setPage(page);
    connect(web_view, &QWebEngineView::loadFinished, this,
            [this](bool ok) { run_guarded("finishing a web page load", [&] { _load_completed(ok); }); });
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        run_guarded("following a web page load", [&] { _on_loading_changed(info); });
    });
    connect(profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest *download) {
        run_guarded("answering a download", [&] { _on_download_requested(download); });
    });
    vbox_layout->addWidget(web_view);
}

void WebPageTab::_create_actions()
{
    if (!web_browser_enabled)
        return;
    // The names given here are also keys: the back, forward, reload and open_in_browser entries
    // are looked up by name for the right-click menu, here and in ExtSvcTab. A renamed action
    // silently drops out of those menus unless the lists there change with it.
    create_action(QStringLiteral("web_menu"),
                  {.text = page_name(), .icon = icons.cloud_icon, .location = TabActionLocation::MAIN_MENU});
    create_action(QStringLiteral("back"), {.text = QStringLiteral("Back"),
                                           .icon = icons.undo_icon,
                                           .on_action = [this] { _on_back(); },
                                           .tooltip = QStringLiteral("Go to previous page"),
                                           .shortcut = QStringLiteral("Ctrl+B"),
                                           .menu_parent_name = QStringLiteral("web_menu")});
    create_action(QStringLiteral("forward"), {.text = QStringLiteral("Forward"),
                                              .icon = icons.redo_icon,
                                              .on_action = [this] { _on_forward(); },
                                              .tooltip = QStringLiteral("Go to next page"),
                                              .menu_parent_name = QStringLiteral("web_menu")});
    create_action(QStringLiteral("reload"), {.text = QStringLiteral("Reload"),
                                             .icon = icons.reload_icon,
                                             .on_action = [this] { _on_reload(); },
                                             .tooltip = QStringLiteral("Reload current page"),
                                             .shortcut = QStringLiteral("Ctrl+R"),
                                             .menu_parent_name = QStringLiteral("web_menu")});
    create_action(QStringLiteral("open_in_browser"), {.text = QStringLiteral("Open in browser"),
                                                      .icon = icons.browser_icon,
                                                      .on_action = [this] { _on_open_in_browser(); },
                                                      .tooltip = QStringLiteral("Open current web page in browser"),
                                                      .menu_parent_name = QStringLiteral("web_menu")});
}

// Picks the navigation actions out of the page's list, in the order of that list and not of the
// names. Actions without a popup_action are left out, and without a browser none of them was
// created, so the list is then empty.
TabNameRightClickActions WebPageTab::get_tab_name_right_click_actions()
{
    static const QStringList names{QStringLiteral("back"), QStringLiteral("forward"), QStringLiteral("reload"),
                                   QStringLiteral("open_in_browser")};
    QList<QAction *> actions;
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list)
        if (names.contains(tab_action->name) && tab_action->popup_action)
            actions << tab_action->popup_action;
    return {std::nullopt, actions};
}

void WebPageTab::_on_back()
{
    // A visible label means that the first load has not ended, that the service could not be
    // reached, or that the page is blocked. There is no history worth moving in then; _on_forward
    // and _on_reload make the same test.
    if (label_working && label_working->isVisible())
        return;
    if (web_view)
        web_view->back();
}

void WebPageTab::_on_forward()
{
    if (label_working && label_working->isVisible())
        return;
    if (web_view)
        web_view->forward();
}

void WebPageTab::_on_reload()
{
    if (label_working && label_working->isVisible())
        return;
    if (web_view)
        web_view->reload();
}

void WebPageTab::_on_open_in_browser()
{
    // Once a page is shown, its current address is used, which may be far from web_url after a few
    // links. Before that it is web_url, which is empty for a service page whose tunnel is not up
    // yet; this is the case that ends in the "not ready" message.
    QString address;
    if ((label_working && label_working->isVisible()) || !page)
        address = web_url;
    else
        address = page->url().toString(QUrl::EncodeSpaces);
    if (address.isEmpty()) {
        alertbox->error(QStringLiteral("Service is not ready.."));
        return;
    }
    open_in_external_browser(address);
}

void WebPageTab::open_in_external_browser(const QString &url)
{
    // The message leaves out the query, since a notebook's address can carry its token there.
    if (!QDesktopServices::openUrl(QUrl(url)))
        alertbox->error(QStringLiteral("No web browser could be opened on this computer for:\n%1").arg(QUrl(url).toString(QUrl::RemoveQuery)));
}

void WebPageTab::open_new_window(const QUrl &url)
{
    // The last part of the path names the new page: /docs/report.pdf gives "report.pdf". A path
    // that ends in a slash has no last part, so the host is used.
    const QString name = QFileInfo(url.path()).fileName();
    signal_registry().on_open_web_page(name.isEmpty() ? url.host() : name, url.toString());
}

// Returns false only when the address went to the external browser and this page has nothing to
// show. An empty address counts as success: a service page is opened like this and gets its
// address later, from _tunnel_conn_finished.
bool WebPageTab::open(const QVariantMap &)
{
    if (web_url.isEmpty())
        return true;
    // The page stays and says why it is empty; the client goes on.
    if (!web_engine_blocked.isEmpty()) {
        _show_blocked_reason(web_url);
        return true;
    }
    if (web_browser_enabled) {
        display_web_page(web_url, true);
        return true;
    }
    open_in_external_browser(web_url);
    return false;
}

// The one place that decides where an address goes: into the label when the engine is blocked, to
// the external browser when there is no view, or into the view, at once or after a token has been
// fetched. For the injected token the node must have been set beforehand.
void WebPageTab::display_web_page(const QString &url, bool called_from_open, bool inject_jwt_auth_token)
{
    if (!web_engine_blocked.isEmpty()) {
        web_url = url;
        _show_blocked_reason(url);
        return;
    }
    if (!web_browser_enabled || !web_view) {
        open_in_external_browser(url);
        popup_success(QStringLiteral("Opening in your browser"));
        // While open() is still running, the tab must not be removed under it. For a later caller,
        // such as a finished tunnel, the tab has served its purpose once the external browser has
        // the address.
        if (!called_from_open)
            signal_registry().on_remove_tab(tab_id);
        return;
    }
    web_url = url;
    const QUrl address(url);
    if (inject_jwt_auth_token) {
        // The address is loaded without a token before the exception is thrown, so a caller that
        // catches it has a page that shows whatever the service answers to that.
        if (!node) {
            web_view->setUrl(address);
            web_view->show();
            throw ZLVError(QStringLiteral("To inject auth token a Cloud Worker must be assigned to web page tab"));
        }
        // Built from the address about to be loaded, because the interceptor's origin is fixed in
        // its constructor. It stays without a token until the fetch ends, and the one before it is
        // given up here.
        _use_interceptor(new WebEngineUrlRequestInterceptor(node, address, this));
        web_view->show();
        // The first request must already carry the token: the address loads once it is here.
        _fetch_token(address);
        return;
    }
    web_view->setUrl(address);
    web_view->show();
}

// Fetches the worker's token in a thread job and puts it into the interceptor that was current at
// the start. With an address the view loads it afterwards; with nullopt only the token is renewed.
// The callback must be in place before start(), since the job can end at any time after that.
void WebPageTab::_fetch_token(const std::optional<QUrl> &load_when_done)
{
    auto *job = new FetchAccessTokenThread(this, node);
    QPointer<FetchAccessTokenThread> guarded(job);
    // Held apart from the member: if another interceptor has been installed by the time the job
    // ends, this pointer is null or names the old one, and the token does not land on an origin it
    // was not fetched for.
    QPointer<WebEngineUrlRequestInterceptor> for_interceptor(interceptor);
    job->on_finished = [this, guarded, for_interceptor, load_when_done] {
        if (!guarded)
            return;
        if (!guarded->op_result.success)
            logger.warning(QStringLiteral("Could not get the Cloud Worker's access token: ") + guarded->op_result.msg);
        else if (for_interceptor)
            for_interceptor->set_access_token(guarded->token);
        // Loads after a failed fetch too, so the page shows the service's own answer instead of
        // waiting at the label. A 401 or 403 then leads through _on_loading_changed to one more
        // attempt.
        if (load_when_done && web_view)
            web_view->setUrl(*load_when_done);
        guarded->deleteLater();
    };
    fetch_access_token_thread = own_thread(job, QStringLiteral("fetch_access_token_thread"));
    job->start();
}

// Renews an expired token once per refusal. A first 401 sets _token_refetched, fetches a token and
// loads the address again; a second 401 finds the flag set and stops, which keeps a service that
// refuses for good from causing an endless loop. Loads of other origins and interceptors with a
// fixed token are ignored.
void WebPageTab::_on_loading_changed(const QWebEngineLoadingInfo &info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus || !interceptor || !interceptor->renewable()
        || !interceptor->serves(info.url()))
        return;
    const bool refused = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain
                         && (info.errorCode() == 401 || info.errorCode() == 403);
    if (!refused) {
        // Any load of the service that ends without a refusal arms the retry again, so a token
        // that expires hours later gets its own renewal.
        _token_refetched = false;
        return;
    }
    // The token may have expired: fetch a new one and load again, once.
    if (_token_refetched)
        return;
    _token_refetched = true;
    _fetch_token(info.url());
}

void WebPageTab::_load_completed(bool)
{
    // isHidden and not isVisible: a label in a tab that is in the background is not visible
    // although nobody has hidden it, and a load that ends there must still take it away. The
    // outcome of the load does not matter, since after a failure the view has something of its own
    // to show.
    if (!label_working || label_working->isHidden())
        return;
    label_working->hide();
    if (vbox_layout)
        vbox_layout->removeWidget(label_working);
}

// Asks for a place and starts the download, one at a time. The engine drops a request that is not
// accepted, so each early return turns it down. The busy state is kept in three members:
// starting_download while the dialog is open, then download_file_path and downloading_file until
// _end_download.
void WebPageTab::_on_download_requested(QWebEngineDownloadRequest *download)
{
    if (!web_browser_enabled) {
        logger.warning(QStringLiteral("Web browser not enabled"));
        return;
    }
    if (!download || !page)
        return;
    // The profile is this page's alone, so every download it hears is this view's. One the
    // engine resumes comes again under an id this page has seen: it is followed, not asked for.
    if (_download_ids.contains(download->id())) {
        // A resumed download can come as a new object with the old id. It is taken up again with
        // the path already chosen, but only if it is the one this page is working on and not the
        // object already followed.
        if (downloading_file && download->id() == _download_id && download_file_path && download != _download)
            _follow_download(download, *download_file_path);
        return;
    }
    // Noted before the busy tests, so a request turned down there also counts as seen and does not
    // bring up a dialog if it comes again.
    _download_ids.insert(download->id());
    if (starting_download) {
        logger.warning(QStringLiteral("User has already started a download file process"));
        return;
    }
    // The save dialog runs an event loop of its own, so another request can arrive while it is
    // open; this flag turns it away. The scope guard clears it on every way out, exceptions
    // included.
    starting_download = true;
    const auto done = qScopeGuard([this] { starting_download = false; });
    if ((download_file_path && !download_file_path->isEmpty()) || downloading_file) {
        logger.warning(QStringLiteral("Download requested, but still active. Skipping"));
        return;
    }
    logger.debug(QStringLiteral("Download requested"));
    QString suggested = download->downloadFileName();
    // A saved link to a notebook's page brings the page's HTML, not the notebook: named after
    // the notebook, it would pass for a notebook document that no notebook server opens.
    const QString mime = download->mimeType();
    const QString suggested_suffix = QFileInfo(suggested).suffix().toLower();
    // A page of HTML offered as analysis.ipynb is suggested as analysis.html. completeBaseName
    // cuts only the last suffix, so a.b.ipynb becomes a.b.html, and a name such as .ipynb leaves
    // nothing and becomes page.html.
    if ((download->isSavePageDownload() || mime == QLatin1String("text/html")
         || mime == QLatin1String("application/xhtml+xml"))
        && suggested_suffix != QLatin1String("html") && suggested_suffix != QLatin1String("htm")) {
        const QString base = QFileInfo(suggested).completeBaseName();
        suggested = (base.isEmpty() ? QStringLiteral("page") : base) + QStringLiteral(".html");
    }
    const QString suffix = QFileInfo(suggested).suffix();
    QPointer<QWebEngineDownloadRequest> request(download);
    const QString path =
        ModalSeam::get_save_file_name(mainframe(), QStringLiteral("Save File"), suggested, QStringLiteral("*.") + suffix);
    // A cancelled dialog leaves an empty path here, not nullopt. The busy test above therefore
    // asks for a path that is not empty; with a plain has_value a single cancel would block later
    // downloads.
    download_file_path = path;
    if (path.isEmpty())
        return;
    // The guarded pointer is needed because the request belongs to the engine and can be deleted
    // during the dialog. The path has to be cleared in this case, or the page would count as busy
    // with a download that no longer exists.
    if (!request) {
        // The engine gave the download up while the dialog was open.
        download_file_path.reset();
        return;
    }
    downloading_file = true;
    _follow_download(request, path);
}

// Makes the request the one this page listens to, dropping the signals of an earlier object. The
// folder and file name must be set before accept(), as the engine takes no change to them
// afterwards, and the signal is connected first so that the first state change is heard.
void WebPageTab::_follow_download(QWebEngineDownloadRequest *request, const QString &path)
{
    if (_download && _download != request)
        _download->disconnect(this);
    _download = request;
    _download_id = request->id();
    connect(request, &QWebEngineDownloadRequest::stateChanged, this,
            [this](QWebEngineDownloadRequest::DownloadState state) { _download_state_changed(state); });
    const QFileInfo target(path);
    request->setDownloadDirectory(target.absolutePath());
    request->setDownloadFileName(target.fileName());
    request->accept();
}

// Frees the page for the next download. The signals are disconnected as well, so a late state
// change of the finished request cannot touch the path or flags of the next one.
void WebPageTab::_end_download()
{
    download_file_path.reset();
    downloading_file = false;
    if (_download)
        _download->disconnect(this);
    _download = nullptr;
}

void WebPageTab::_download_state_changed(QWebEngineDownloadRequest::DownloadState state)
{
    // Nothing may be thrown out of a slot into Qt, and whatever step fails, the handler below
    // frees the page; otherwise it would refuse downloads until it is closed.
    try {
        // A copy, because _end_download clears the member while the text still has to be built
        // from it.
        const QString path = download_file_path.value_or(QString());
        switch (state) {
        case QWebEngineDownloadRequest::DownloadInProgress:
            show_status_bar(QStringLiteral("Downloading ") + QFileInfo(path).fileName());
            break;
        case QWebEngineDownloadRequest::DownloadCompleted:
            show_status_bar(QStringLiteral("Finished downloading ") + path);
            open_local_file(path, true);
            _end_download();
            break;
        case QWebEngineDownloadRequest::DownloadCancelled:
            show_status_bar(QStringLiteral("Cancelled downloading ") + path);
            _end_download();
            break;
        case QWebEngineDownloadRequest::DownloadInterrupted: {
            // The engine keeps an interrupted download; the page is free for the next one.
            QPointer<QWebEngineDownloadRequest> interrupted = _download;
            const QString reason = interrupted ? interrupted->interruptReasonString() : QString();
            show_status_bar(QStringLiteral("Could not download ") + path
                            + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
            // Ended before the cancel: cancel() reports a state change of its own, and a page
            // still connected would replace the reason in the status bar with "Cancelled
            // downloading". The local pointer is needed since _end_download clears _download.
            _end_download();
            if (interrupted)
                interrupted->cancel();
            break;
        }
        default:
            break;
        }
    } catch (...) {
        logger.warning(QStringLiteral("Could not handle download"), true);
        _end_download();
    }
}

// Takes the web parts down in order: the interceptor off the profile, then the signals, then the
// view, so no late load or download reaches a page that is closing. A failure is logged and the
// base class's part still runs.
void WebPageTab::delete_page()
{
    try {
        _use_interceptor(nullptr);
        if (page)
            page->disconnect(this);
        if (profile)
            profile->disconnect(this);
        if (web_view) {
            web_view->disconnect(this);
            web_view->hide();
            // The page goes with its view.
            web_view->deleteLater();
            web_view = nullptr;
        }
        // Both go with the view, which is deleted later from the event loop. Clearing the pointers
        // now keeps the destructor and late callbacks from using them after that.
        page = nullptr;
        profile = nullptr;
    } catch (...) {
        logger.warning(QStringLiteral("Could not delete web components"), true);
    }
    Tab::delete_page();
}

void WebPageTab::gained_focus()
{
    if (QToolBar *bar = toolbar())
        bar->setVisible(false);
}

// --- worker web service pages --------------------------------------------------------------------

CreateTunnelForExtSvcThread::CreateTunnelForExtSvcThread(QObject *parent, QString svc_name_,
                                                         std::shared_ptr<CloudNode> node_,
                                                         std::optional<QStringList> additional_start_args_,
                                                         std::function<void()> on_finished, QString success_msg,
                                                         QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      svc_name(std::move(svc_name_)), node(std::move(node_)), additional_start_args(std::move(additional_start_args_))
{
}

void CreateTunnelForExtSvcThread::_run()
{
    TCPTunnelManager *manager = appstatus.tcp_tunnel_manager.get();
    if (!manager)
        throw ZLVError(QStringLiteral("The tunnels to Cloud Workers are not ready yet."));
    // A port of 0 or less is stored as no port. _tunnel_conn_finished treats that as a failure
    // even when the job itself ended well. The port and options are read there, after the job has
    // ended.
    const auto [port, found_options] = manager->get_or_start_known_service(svc_name, node, false, true,
                                                                           additional_start_args.value_or(QStringList()));
    local_port = port > 0 ? std::optional<int>(port) : std::nullopt;
    options = found_options;
}

static const QString CONNECT_FAILED = QStringLiteral("Could not connect to Cloud Worker and display the page.");

// Starts the tunnel job right away and gives the base class an empty address, so open() has
// nothing to load until the job ends. The node is checked first, because the lines below use it
// without asking.
ExtSvcTab::ExtSvcTab(const QString &svc_name_, std::shared_ptr<CloudNode> node_, int tab_id, const QString &tab_name,
                     const QString &url_suffix_, const QString &tool_tip, TabState state)
    : WebPageTab(tab_id, tab_name, {}, tool_tip, state), svc_name(svc_name_), url_suffix(url_suffix_)
{
    if (!node_)
        throw ZLVError(QStringLiteral("A Cloud Worker service page needs a Cloud Worker."));
    node = std::move(node_);
    additional_start_args = _get_additional_start_args();
    // Still a template at this point: the {port} in it, and for a notebook the {token}, are filled
    // in by _tunnel_conn_finished. Until then it is no address to load.
    local_url = TCPTunnel::generate_ext_svc_url(svc_name, node, url_suffix, node->is_k8s());
    auto *job = new CreateTunnelForExtSvcThread(mainframe(), svc_name, node, additional_start_args);
    // Set before the job starts, so that a job that ends quickly still finds its callback.
    job->on_finished = [this] { _tunnel_conn_finished(); };
    create_tunnel_for_ext_svc_thread = own_thread(job, QStringLiteral("create_tunnel_for_ext_svc_thread"));
    job->start();
}

// Builds the extra command-line arguments for MLflow from the settings. A database alone gives two
// entries, an artifact location four, since it is passed under two options, and both give six.
// With neither, or for another service, the result is nullopt, which the job turns into an empty
// list.
std::optional<QStringList> ExtSvcTab::_get_additional_start_args() const
{
    if (svc_name != QLatin1String("mlflow"))
        return std::nullopt;
    QStringList args;
    const QString db = core_conf.mlflow__db_conn_str();
    if (!db.isEmpty())
        args << QStringLiteral("--backend-store-uri") << db;
    const QString artifacts = core_conf.mlflow__artifact_location();
    if (!artifacts.isEmpty())
        args << QStringLiteral("--default-artifact-root") << artifacts << QStringLiteral("--artifacts-destination")
             << artifacts;
    if (args.isEmpty())
        return std::nullopt;
    return args;
}

// Turns an address of the JupyterLab interface into the one the classic notebook program uses.
// /lab/tree/work/a.ipynb becomes /notebooks/work/a.ipynb, /lab/tree/work/run.py becomes
// /edit/work/run.py, and /lab alone becomes /tree. A path that fits none of these comes back
// unchanged.
QString ExtSvcTab::notebook_address(const QString &lab_address)
{
    // The query is cut off as text and put back untouched. It can still hold the literal {token},
    // which the caller replaces afterwards and would not find if QUrl had encoded the braces.
    const qsizetype query_at = lab_address.indexOf(QLatin1Char('?'));
    const QString query = query_at < 0 ? QString() : lab_address.mid(query_at);
    QUrl url(query_at < 0 ? lab_address : lab_address.left(query_at));
    const QString path = url.path();
    for (const QString &lab : {QStringLiteral("/lab/tree/"), QStringLiteral("/doc/tree/")}) {
        if (!path.startsWith(lab))
            continue;
        const QString rest = path.mid(lab.size());
        QString mapped;
        // A name without a suffix is taken for a folder, so work/data goes to /tree/work/data just
        // as work/data/ goes to /tree/work/data/.
        if (rest.isEmpty() || rest.endsWith(QLatin1Char('/')) || QFileInfo(rest).suffix().isEmpty())
            mapped = QStringLiteral("/tree/") + rest;
        else if (rest.endsWith(QLatin1String(".ipynb")))
            mapped = QStringLiteral("/notebooks/") + rest;
        else
            mapped = QStringLiteral("/edit/") + rest;
        url.setPath(mapped);
        return url.toString() + query;
    }
    if (path == QLatin1String("/lab") || path == QLatin1String("/doc")) {
        url.setPath(QStringLiteral("/tree"));
        return url.toString() + query;
    }
    return lab_address;
}

// Second half of opening a service page. It fills the port into the address, arranges for the
// token in the way the service expects, and then displays the address. On failure the label keeps
// the reason and no address is loaded. The label and the view are tested for null, since a page
// can be without either.
void ExtSvcTab::_tunnel_conn_finished()
{
    CreateTunnelForExtSvcThread *job = create_tunnel_for_ext_svc_thread;
    if (!job)
        return;
    // Placed after the null test and before the first return, so the job is released on each path.
    // Its results are used until the end of this method, which deleteLater allows.
    const auto release = qScopeGuard([job] { job->deleteLater(); });
    if (!job->op_result.success || !job->local_port) {
        // The page stops saying it prepares the service and keeps saying why, after the box.
        if (label_working) {
            const QString why = job->op_result.success ? QString() : job->op_result.msg.trimmed();
            label_working->setWordWrap(true);
            // The general message stands alone when there is no reason or the reason is that same
            // sentence; otherwise the reason follows below it.
            label_working->setText(why.isEmpty() || why == CONNECT_FAILED ? CONNECT_FAILED
                                                                         : CONNECT_FAILED + QStringLiteral("\n\n") + why);
        }
        if (!job->op_result.success)
            notify_op_result(job->op_result, true, false, CONNECT_FAILED);
        else
            popup_error(CONNECT_FAILED);
        return;
    }
    // Comes before the interceptors are built: they take their origin from local_url, and the port
    // is part of an origin.
    local_url.replace(QStringLiteral("{port}"), QString::number(*job->local_port));
    const QVariantMap options = job->options.value_or(QVariantMap());
    bool inject_header = false;
    if (svc_name.startsWith(QLatin1String("mlflow")) || svc_name.startsWith(QLatin1String("airflow"))) {
        // On k8s the worker's own login token is used, which display_web_page fetches before it
        // loads. Otherwise the token, if there is one, came with the tunnel and is set here, so
        // the load need not wait.
        inject_header = node->is_k8s();
        // A worker of this computer serves them behind its proxy, which asks every request for
        // the service's token.
        const QString token = options.value(QStringLiteral("token")).toString();
        if (!inject_header && !token.isEmpty() && web_view) {
            auto *with_token = new WebEngineUrlRequestInterceptor(node, QUrl(local_url), this, QByteArrayLiteral("Bearer"));
            with_token->set_access_token(token);
            // The proxy's token comes with the tunnel, not from the worker's login.
            with_token->set_renewable(false);
            _use_interceptor(with_token);
        }
    } else if (svc_name.startsWith(QLatin1String("jupyter"))) {
        // Must come before the token is filled in, since notebook_address expects the query as the
        // template has it.
        if (options.value(QStringLiteral("program")).toString() == QLatin1String("jupyter-notebook"))
            local_url = notebook_address(local_url);
        const QString token = options.value(QStringLiteral("token")).toString();
        if (!token.isEmpty()) {
            // Kept for open_in_external_browser, where a token that is not empty marks a notebook
            // that can also be opened outside the client.
            url_auth_token = token;
            local_url.replace(QStringLiteral("{token}"), token);
            // The notebook server refuses downloads whose address lacks its token although the
            // view is logged in, so every request to it carries the token in its header.
            if (web_view) {
                auto *with_token = new WebEngineUrlRequestInterceptor(node, QUrl(local_url), this, QByteArrayLiteral("token"));
                with_token->set_access_token(token);
                _use_interceptor(with_token);
            }
        } else {
            // Without a token the address asks for none rather than for "{token}".
            local_url.remove(QStringLiteral("?token={token}")).remove(QStringLiteral("&token={token}"));
        }
    }
    // Passing false says that open() is long over, so without a view the tab is removed once the
    // external browser has been called.
    display_web_page(local_url, false, inject_header);
}

// Matches whole service names here and in the two methods below, and falls back to the base class.
// _tunnel_conn_finished compares only the beginning, so a service named with a longer form of one
// of these gets the token handling but the general icon and texts.
QIcon ExtSvcTab::icon() const
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return icons.jupyter_icon;
    if (svc_name == QLatin1String("mlflow"))
        return icons.mlflow_icon;
    if (svc_name == QLatin1String("airflow"))
        return icons.airflow_icon;
    return WebPageTab::icon();
}

QString ExtSvcTab::page_name() const
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return QStringLiteral("Cloud Worker Jupyter Notebook");
    if (svc_name == QLatin1String("mlflow"))
        return QStringLiteral("Cloud Worker MLflow UI");
    if (svc_name == QLatin1String("airflow"))
        return QStringLiteral("Cloud Worker Airflow UI");
    return WebPageTab::page_name();
}

QString ExtSvcTab::loading_msg() const
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return QStringLiteral(".. Preparing Jupyter Lab Service on Cloud Worker ..");
    if (svc_name == QLatin1String("mlflow"))
        return QStringLiteral(".. Preparing MLflow Service on Cloud Worker ..");
    if (svc_name == QLatin1String("airflow"))
        return QStringLiteral(".. Preparing Airflow Service on Cloud Worker ..");
    return WebPageTab::loading_msg();
}

namespace {

// A launch page and its private folder, gone when the browser has had time to read it.
class LaunchPage : public QObject
{
public:
    // The parent is the application and not the tab, so closing the tab does not take the file
    // from a browser that is still starting. When the object goes, by the timer or with the
    // application, QTemporaryDir removes the folder and the page in it.
    explicit LaunchPage(std::unique_ptr<QTemporaryDir> dir) : QObject(QCoreApplication::instance()), dir(std::move(dir))
    {
        QTimer::singleShot(ExtSvcTab::launch_page_lifetime_msec, this, &QObject::deleteLater);
    }

    const std::unique_ptr<QTemporaryDir> dir;
};

} // namespace

// Writes a small local page that sends the browser on to the address with the token, and returns
// its path, or an empty string on any failure. An address with ?token=old&x=1 goes in as
// ?x=1&token=new, so it does not end up with two tokens.
QString ExtSvcTab::write_launch_page(const QString &address, const QString &token)
{
    QUrl target(address);
    const QString scheme = target.scheme().toLower();
    if (target.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    QUrlQuery query(target);
    query.removeAllQueryItems(QStringLiteral("token"));
    // Encoded beforehand because a server reads a plain plus sign in a query as a space: the token
    // a+b has to travel as a%2Bb.
    query.addQueryItem(QStringLiteral("token"), QString::fromLatin1(QUrl::toPercentEncoding(token)));
    target.setQuery(query);
    // The address is needed in two forms. This one is for the HTML attributes, where & must be
    // written as an entity; inside a script entities are not decoded, so in_script is made
    // separately.
    const QString escaped = target.toString(QUrl::FullyEncoded).toHtmlEscaped();
    // JSON quoting keeps the address a plain string inside the script.
    const QString in_script =
        QString::fromUtf8(QJsonDocument(QJsonArray{target.toString(QUrl::FullyEncoded)}).toJson(QJsonDocument::Compact))
            .mid(1)
            .chopped(1)
            .replace(QStringLiteral("</"), QStringLiteral("<\\/"));
    // The JSON array ["x"] without its brackets leaves "x" with its quotes, which is what
    // location.replace takes. Both values go in through one arg() call, because the address can
    // hold escapes such as %2B; a second call would take the %2 in it for a placeholder. The
    // refresh after one second serves a browser that runs no scripts.
    const QByteArray html = QStringLiteral(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"1;url=%1\">\n"
        "<title>Opening the notebook</title>\n"
        "<script>location.replace(%2);</script>\n"
        "</head><body><p>Opening the notebook. If nothing happens, <a href=\"%1\">open it here</a>.</p></body></html>\n")
                                .arg(escaped, in_script)
                                .toUtf8();
    // mkdtemp: a folder only this user can enter.
    auto dir = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("zlv-notebook-XXXXXX")));
    if (!dir->isValid())
        return {};
    const QString path = dir->filePath(QStringLiteral("open.html"));
    QFile file(path);
    // The order counts: the file must be new, and its rights are narrowed to the owner before the
    // token is written into it. The flush brings out a write error, such as a full disk, while it
    // can still be reported. On failure dir goes out of scope and takes the folder with it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(html) != html.size()
        || !file.flush())
        return {};
    file.close();
    // Takes over the folder and looks after its own end, so no pointer is kept. The path was read
    // earlier because dir is empty from here on.
    new LaunchPage(std::move(dir));
    return path;
}

// Compares origins directly and not through the interceptor, so it also works for a page that has
// no view. Both sides must be http or https addresses with a host; two unusable addresses do not
// count as equal.
bool ExtSvcTab::_is_own_address(const QUrl &address) const
{
    const QUrl own(local_url);
    const auto web = [](const QUrl &url) {
        const QString scheme = url.scheme().toLower();
        return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    };
    return web(address) && web(own) && origin_redirects::origin_of(address) == origin_redirects::origin_of(own);
}

void ExtSvcTab::open_in_external_browser(const QString &url)
{
    QString address = url;
    const bool token_in_address = svc_name.startsWith(QLatin1String("jupyter")) && !url_auth_token.isEmpty();
    // Without a token in the address, a k8s service depends on the header that the view's
    // interceptor adds, and an external browser cannot be given one. A notebook with a token gets
    // past this test.
    if (node && node->is_k8s() && !token_in_address) {
        alertbox->warning(QStringLiteral(
            "This service type on a k8s Cloud Worker cannot be displayed on an external browser.\n\n"
            "Please use a central service (not hosted inside a Cloud Worker), or another Cloud Worker type, such as "
            "local docker or AWS AMI, if you must use an external browser."));
        return;
    }
    // The token is the notebook's alone: after a link out, the view may show another site.
    if (!token_in_address || !_is_own_address(QUrl(address))) {
        WebPageTab::open_in_external_browser(address);
        return;
    }
    // The browser has none of the view's cookies and needs the token, but a browser's command
    // line is readable by every local user and its address lands in the history: it gets a
    // local page that opens the notebook with the token.
    const QString launch_page = write_launch_page(address, url_auth_token);
    if (launch_page.isEmpty()) {
        alertbox->error(QStringLiteral("Could not prepare the page that opens the notebook in your browser."));
        return;
    }
    WebPageTab::open_in_external_browser(QUrl::fromLocalFile(launch_page).toString());
}

// An address outside the service, or a page without an interceptor, is opened as an ordinary web
// page. For the service's own address only the part after the host is passed on:
// /notebooks/a%20b.ipynb?token=t&x=1#top gives the suffix /notebooks/a%20b.ipynb?x=1#top and the
// name "a b.ipynb". The old token is taken out because the new page receives its own.
void ExtSvcTab::open_new_window(const QUrl &url)
{
    if (!interceptor || !interceptor->serves(url)) {
        WebPageTab::open_new_window(url);
        return;
    }
    // The new page asks the worker for the service (its tunnel and token) as this one did.
    QUrl below(url);
    QUrlQuery query(below);
    query.removeAllQueryItems(QStringLiteral("token"));
    // Setting an empty query removes it altogether, so when the token was the only item no bare
    // question mark is left in the suffix.
    below.setQuery(query);
    QString suffix = below.path(QUrl::FullyEncoded);
    if (below.hasQuery())
        suffix += QLatin1Char('?') + below.query(QUrl::FullyEncoded);
    if (below.hasFragment())
        suffix += QLatin1Char('#') + below.fragment(QUrl::FullyEncoded);
    const QString name = QFileInfo(below.path()).fileName();
    signal_registry().on_open_ext_svc_web_page(svc_name, node, name.isEmpty() ? tab_name() : name, suffix, tool_tip);
}

// JupyterLab gets reload and open_in_browser alone, without back and forward; the other services
// keep the base class's four.
TabNameRightClickActions ExtSvcTab::get_tab_name_right_click_actions()
{
    if (svc_name != QLatin1String("jupyter_lab"))
        return WebPageTab::get_tab_name_right_click_actions();
    QList<QAction *> actions;
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list)
        if ((tab_action->name == QLatin1String("reload") || tab_action->name == QLatin1String("open_in_browser"))
            && tab_action->popup_action)
            actions << tab_action->popup_action;
    return {std::nullopt, actions};
}

// --- documentation and tutorial ------------------------------------------------------------------

QString HelpTab::address(bool use_development_server)
{
    // The constructor passes this address to the base class before any member of HelpTab is
    // initialised, so it must depend on the argument alone.
    return use_development_server ? QStringLiteral("http://127.0.0.1:8000/") : ZLVDocsPageUrl::DOCS;
}

// Handing over a fixed address is enough: WebPageTab::open loads it in the view, or in the
// external browser when the embedded one is not available. The tutorial page works the same way.
HelpTab::HelpTab(int tab_id, const QString &tab_name, const QString &tool_tip, TabState state,
                 bool use_development_server)
    : WebPageTab(tab_id, tab_name, address(use_development_server), tool_tip, state)
{
}

QString HelpTab::page_name() const
{
    return AppDef::HELP_TAB_NAME;
}

QString HelpTab::loading_msg() const
{
    return QStringLiteral(".. Loading Zelvorant AI Documentation ..");
}

QIcon HelpTab::icon() const
{
    return icons.help_icon;
}

TutorialTab::TutorialTab(int tab_id, const QString &tab_name, const QString &tool_tip, TabState state,
                         bool use_development_server)
    : WebPageTab(tab_id, tab_name, use_development_server ? ZLVDocsPageUrl::TUTORIAL_DEV : ZLVDocsPageUrl::TUTORIAL,
                 tool_tip, state)
{
}

QString TutorialTab::page_name() const
{
    return AppDef::TUTORIAL_TAB_NAME;
}

QString TutorialTab::loading_msg() const
{
    return QStringLiteral(".. Loading Zelvorant AI Tutorial ..");
}

QIcon TutorialTab::icon() const
{
    return icons.tutorial_icon;
}
