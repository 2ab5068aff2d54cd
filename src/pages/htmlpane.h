#pragma once

// Pages that show a web address in an embedded browser: any address, the documentation and the
// tutorial, and the web services of a Cloud Worker (Jupyter, MLflow, Airflow) through a local
// tunnel.

#include "common/commonwidgets_thread.h"
#include "pageframe/tab.h"

#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWebEngineDownloadRequest>
#include <QWebEngineUrlRequestInterceptor>

#include <memory>
#include <optional>

class CloudNode;
class QLabel;
class QVBoxLayout;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

// Adds a Cloud Worker's bearer access token to the requests of one page's own profile that go to
// one origin (scheme, host and port; a missing port is the scheme's default) from a document of
// that origin. The token is cached here: it is fetched in a job before the page loads and again
// when the worker refuses it, because every request of the page waits for the interceptor, which
// therefore never makes a network call.
class WebEngineUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT

public:
    // `auth_scheme` is the word before the token in the header: "Bearer" for a Cloud Worker's access
    // token, "token" for a notebook server's own token, which it asks of every request.
    WebEngineUrlRequestInterceptor(std::shared_ptr<CloudNode> node, const QUrl &url, QObject *parent = nullptr,
                                   const QByteArray &auth_scheme = QByteArrayLiteral("Bearer"));

    const std::shared_ptr<CloudNode> node;

    // "scheme://host:port", lower case, with the scheme's default port when the address has none.
    static QString origin_of(const QUrl &url);
    QString origin() const { return _origin; }
    // True for an address of the origin, or of its websocket form (ws or wss, same host and port).
    bool serves(const QUrl &url) const;

    // The cached token; empty means no header is sent. Any thread.
    QString access_token() const;
    void set_access_token(const QString &token);

    // Sets "Authorization: <scheme> <token>" on a request that carries_token, when one is cached.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
    // A request to this origin made for a document of this origin (`first_party`, the top
    // document; `initiator`, the document that asked, empty for the page's own loads).
    bool carries_token(const QUrl &request, const QUrl &first_party, const QUrl &initiator) const;

    // True for a Cloud Worker's access token, which can be fetched again when it is refused.
    bool renewable() const { return _renewable; }
    void set_renewable(bool renewable) { _renewable = renewable; }

private:
    static QString socket_origin_of(const QString &origin);

    const QString _origin;
    const QString _socket_origin;
    const QByteArray _auth_scheme;
    bool _renewable = _auth_scheme == "Bearer";
    mutable QMutex _mutex;
    QString _token; // guarded by _mutex
};

// Fetches a Cloud Worker's current bearer access token (may reach the service, so in a job).
class FetchAccessTokenThread : public ZLVThread
{
    Q_OBJECT

public:
    FetchAccessTokenThread(QObject *parent, std::shared_ptr<CloudNode> node, std::function<void()> on_finished = {});

    const std::shared_ptr<CloudNode> node;
    // Written by the run, read in on_finished.
    QString token;

protected:
    void _run() override;
};

// A page with one web address in an embedded view: Back, Forward, Reload and Open in browser, a
// loading label until the first load has finished, downloads through a save dialog, and a Cloud
// Worker's bearer token on the requests to the displayed origin when asked. Without a web engine
// it builds no view and hands addresses to the system browser.
//
// Page kinds derived from it override page_name, loading_msg and icon (read while init() builds
// the widgets and actions, so set what they need before init()).
class WebPageTab : public Tab
{
    Q_OBJECT

public:
    WebPageTab(int tab_id, const QString &tab_name, const QString &web_url = {}, const QString &tool_tip = {},
               TabState state = TabState::UNKNOWN);
    ~WebPageTab() override;

    // Whether this computer can run the embedded browser (its helper program is present).
    static bool web_engine_available();
    // Why the embedded browser would end the process if it started now (running as root with
    // its sandbox on); empty when it may start. Asked before any web engine object exists.
    static QString web_engine_blocked_reason();

    // Set before the base builds anything.
    const QString web_engine_blocked;
    const bool web_browser_enabled;
    // The address of the latest display made with the engine.
    QString web_url;
    // A download of this page's own view is accepted and not yet ended.
    bool downloading_file = false;
    // The path chosen in the save dialog (empty when it was cancelled); none when idle.
    std::optional<QString> download_file_path;
    // True only while a download request is being answered, save dialog included.
    bool starting_download = false;
    // The Cloud Worker whose access token goes into the request header.
    std::shared_ptr<CloudNode> node;
    // This page's token interceptor after a display with the token flag; owned by the page.
    QPointer<WebEngineUrlRequestInterceptor> interceptor;
    QPointer<FetchAccessTokenThread> fetch_access_token_thread;

    QPointer<QLabel> label_working;
    QPointer<QVBoxLayout> vbox_layout;
    QPointer<QWebEngineView> web_view;
    QPointer<QWebEnginePage> page;
    // The page's own profile (a child of the view).
    QPointer<QWebEngineProfile> profile;

    // Shows the address, or with an empty address nothing (a subclass displays later). Without
    // the engine, hands the address to the system browser and returns false.
    bool open(const QVariantMap &open_dict = {}) override;
    // Shows `url`. With inject_jwt_auth_token the page's worker's token goes with every request to
    // the address's origin; the address loads once the token is fetched. Throws ZLVError when the
    // flag is set and the page has no worker (the address is still shown, without the header).
    virtual void display_web_page(const QString &url, bool called_from_open = false,
                                  bool inject_jwt_auth_token = false);
    // Hands the address to the system web browser.
    virtual void open_in_external_browser(const QString &url);
    // What a link or script of the view opens in a new window: a web page of the client.
    virtual void open_new_window(const QUrl &url);

    TabNameRightClickActions get_tab_name_right_click_actions() override;
    static QStringList mainframe_actions_to_hide();
    QStringList get_mainframe_actions_to_hide() const override;
    QIcon icon() const override;
    virtual QString page_name() const;
    virtual QString loading_msg() const;

    // Frees the web components and ends the token registration, then the base's deletion.
    void delete_page() override;
    // Hides the main toolbar (the base would show it).
    void gained_focus() override;

    // Slots.
    void _load_completed(bool ok);
    void _on_download_requested(QWebEngineDownloadRequest *download);
    void _download_state_changed(QWebEngineDownloadRequest::DownloadState state);
    void _on_back();
    void _on_forward();
    void _on_reload();
    void _on_open_in_browser();

protected:
    void _create_widgets() override;
    void _create_actions() override;
    class TokenPage;
    // Installs `next` on the page's profile (none: no token from now on) and frees the one before.
    void _use_interceptor(WebEngineUrlRequestInterceptor *next);

private:
    // Puts the reason the browser cannot start, and the address, in place of the view.
    void _show_blocked_reason(const QString &url);
    // Fetches the worker's token in a job, then loads `url` (when given).
    void _fetch_token(const std::optional<QUrl> &load_when_done);
    void _on_loading_changed(const QWebEngineLoadingInfo &info);
    void _end_download();
    // Accepts `request` into `path` and follows its states.
    void _follow_download(QWebEngineDownloadRequest *request, const QString &path);

    // The download this page accepted.
    QPointer<QWebEngineDownloadRequest> _download;
    quint32 _download_id = 0;
    // Every download id the profile has handed this page: a second request under one is a resume.
    QSet<quint32> _download_ids;
    // A refused token is fetched again once per load of the view.
    bool _token_refetched = false;
};

// Starts a web service on a Cloud Worker when needed and opens the local tunnel to it, through
// the application's tunnel manager (slow: in a job).
class CreateTunnelForExtSvcThread : public ZLVThread
{
    Q_OBJECT

public:
    CreateTunnelForExtSvcThread(QObject *parent, QString svc_name, std::shared_ptr<CloudNode> node,
                                std::optional<QStringList> additional_start_args = std::nullopt,
                                std::function<void()> on_finished = {}, QString success_msg = {},
                                QString error_msg = {});

    const QString svc_name;
    const std::shared_ptr<CloudNode> node;
    const std::optional<QStringList> additional_start_args;
    // Set by the run: the local port (none: no connection) and the service's options ("token",
    // "program", ...).
    std::optional<int> local_port;
    std::optional<QVariantMap> options;

protected:
    void _run() override;
};

// A web page bound to one web service ("jupyter_lab", "mlflow" or "airflow") of one Cloud
// Worker: it opens the tunnel in a job and then shows the service's address. On workers of the
// Kubernetes-based service Jupyter takes its token in the address, MLflow and Airflow the
// worker's bearer token in a header; the same rules decide what may go to the system browser.
class ExtSvcTab : public WebPageTab
{
    Q_OBJECT

public:
    // Starts the tunnel job; a worker is required.
    ExtSvcTab(const QString &svc_name, std::shared_ptr<CloudNode> node, int tab_id, const QString &tab_name,
              const QString &url_suffix = {}, const QString &tool_tip = {}, TabState state = TabState::UNKNOWN);

    const QString svc_name;
    const QString url_suffix;
    // Jupyter's access token once read from the tunnel's options.
    QString url_auth_token;
    // Options for the service's program, one argument each.
    std::optional<QStringList> additional_start_args;
    // The address template; after the job, the address shown.
    QString local_url;
    QPointer<CreateTunnelForExtSvcThread> create_tunnel_for_ext_svc_thread;

    QIcon icon() const override;
    QString page_name() const override;
    QString loading_msg() const override;
    void open_in_external_browser(const QString &url) override;
    // The service's own addresses open as pages of the service (a notebook, a terminal).
    void open_new_window(const QUrl &url) override;
    TabNameRightClickActions get_tab_name_right_click_actions() override;

    // The job's finish handler (GUI thread).
    void _tunnel_conn_finished();
    std::optional<QStringList> _get_additional_start_args() const;
    // Jupyter Notebook has no "/lab/tree/<p>" or "/doc/tree/<p>": its folders are "/tree/<p>", its
    // notebooks "/notebooks/<p>" and other files "/edit/<p>".
    static QString notebook_address(const QString &lab_address);

    // The system browser gets the notebook's token only inside a local page that opens the
    // notebook with it: a file readable by this user alone, in a private temporary folder,
    // removed after this long (or when the client quits). Never on a command line.
    static inline int launch_page_lifetime_msec = 60000;
    // Writes the launch page for `address` (an http or https address) with `token`; answers its
    // path, or empty when it could not be written.
    static QString write_launch_page(const QString &address, const QString &token);

private:
    // True for an http(s) address of the service's own origin (scheme, host and port): the
    // only kind that may carry its token.
    bool _is_own_address(const QUrl &address) const;
};

// The product documentation (public site, or the documentation server on this computer).
class HelpTab : public WebPageTab
{
    Q_OBJECT

public:
    HelpTab(int tab_id, const QString &tab_name, const QString &tool_tip = {}, TabState state = TabState::UNKNOWN,
            bool use_development_server = false);

    static QString address(bool use_development_server);
    QString page_name() const override;
    QString loading_msg() const override;
    QIcon icon() const override;
};

// The tutorial.
class TutorialTab : public WebPageTab
{
    Q_OBJECT

public:
    TutorialTab(int tab_id, const QString &tab_name, const QString &tool_tip = {},
                TabState state = TabState::UNKNOWN, bool use_development_server = false);

    QString page_name() const override;
    QString loading_msg() const override;
    QIcon icon() const override;
};
