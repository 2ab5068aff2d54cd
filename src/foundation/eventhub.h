/*
 * Declares a message bus in which each kind of request has a signal and a method that subscribes
 * to it, and other code emits through a matching method. The argument list is therefore repeated
 * in the signal, the emitting method and the handler type, and a change to one must be made in the
 * others in the same order. Signals end in a private tag that keeps outside code from emitting
 * them. Subscriptions meet in _subscribe, whose body is in the source file; the page requests
 * written inline here reach it through _subscribe_page.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Forward declarations are enough because these objects pass through only as shared pointers. Code
// that creates or looks into one must include its full header.
class CloudNode;
class ConnConf;
class DataFrame;
class EngConf;
class FileTransferDef;
class SamplingSettings;
class Step;

// The event bus: the one channel through which pages, dialogs, jobs and the Cloud Worker
// manager ask the page manager and the main window to act. Emitters call the operation named
// after the signal; subscribers call connect_to_ plus that name. Handlers run on the GUI thread:
// at once when emitted there, queued (in order) when emitted on another thread. A failure in a
// handler never reaches the emitter; it goes to the uncaught-exception hook.
// Objects travel as shared pointers, so the subscriber gets the emitter's very object and a
// queued delivery keeps it alive. One instance, held by the application state; lives on the
// GUI thread.
class SignalRegistry : public QObject
{
    Q_OBJECT

public:
    // The bus belongs to the thread that constructs it. The application state moves it to the GUI
    // thread when it is made elsewhere, and subscriptions without a context depend on that, since
    // the bus is then their context.
    SignalRegistry();

    // Subscribing. `context` (optional) ends the subscription when it is destroyed; the handler
    // always runs on the GUI thread.
    void connect_to_on_close_current_tab(const std::function<void()> &handler, QObject *context = nullptr);
    // The handler gets the tab id. As with the other subscriptions, no connection handle comes
    // back, so destroying the context is the simple way to end one early; deliveries still queued
    // for that context are dropped with it. Subscribing twice makes the handler run twice per
    // emission.
    void connect_to_on_display_tab(const std::function<void(int)> &handler, QObject *context = nullptr);
    // Handlers of one signal run in the order in which they subscribed, as long as they are called
    // directly.
    void connect_to_on_remove_tab(const std::function<void(int)> &handler, QObject *context = nullptr);
    void connect_to_on_mainframe_toggle_toolbar_action_visibility(const std::function<void(bool)> &handler,
                                                                  QObject *context = nullptr);
    void connect_to_on_mainframe_toggle_actions(const std::function<void(const QStringList &)> &handler,
                                                QObject *context = nullptr);
    // The reference is good only during the call. A handler that needs the object later, say in a
    // job or a lambda, must copy the shared pointer.
    void connect_to_on_file_transfer_request(
        const std::function<void(const std::shared_ptr<FileTransferDef> &)> &handler,
        QObject *context = nullptr);
    // The page is the worksheet page that asks; the bus only carries it.
    void connect_to_on_create_chartpage(const std::function<void(QObject *)> &handler, QObject *context = nullptr)
    {
        // The bare lambda fits the two-argument handler type of _subscribe_page and drops the
        // mode. So a page emitted alone gains a null mode in _subscribe_page and loses it again
        // here, and the caller's handler sees just the page.
        _subscribe_page(
            &SignalRegistry::_on_create_chartpage, [handler](QObject *page, const QString &) { handler(page); },
            context, "_on_create_chartpage");
    }
    // The second argument is the mode, handed over as the emitter gave it.
    void connect_to_on_create_scriptpage(const std::function<void(QObject *, const QString &)> &handler,
                                         QObject *context = nullptr)
    {
        _subscribe_page(&SignalRegistry::_on_create_scriptpage, handler, context, "_on_create_scriptpage");
    }
    void connect_to_on_apply_code(
        const std::function<void(int, int, const QString &, bool, const QString &, bool)> &handler,
        QObject *context = nullptr);
    // After the node come the profile's name and then its uuid, both plain texts, so take care
    // with their order.
    void connect_to_on_create_profilepage(
        const std::function<void(const std::shared_ptr<CloudNode> &, const QString &, const QString &)>
            &handler,
        QObject *context = nullptr);
    void connect_to_on_display_in_memory_conn(
        const std::function<void(const std::shared_ptr<const DataFrame> &, const QString &, const QString &)>
            &handler,
        QObject *context = nullptr);
    // The tab name comes first, the address second.
    void connect_to_on_open_web_page(const std::function<void(const QString &, const QString &)> &handler,
                                     QObject *context = nullptr);
    void connect_to_on_open_help(const std::function<void(bool)> &handler, QObject *context = nullptr);
    void connect_to_on_open_tutorial(const std::function<void(bool)> &handler, QObject *context = nullptr);
    // The texts around the node are, in order, the service name, then after it the tab name, the
    // url suffix and the tool tip. The suffix and the tool tip may be empty, since emitters can
    // leave them out.
    void connect_to_on_open_ext_svc_web_page(
        const std::function<void(const QString &, const std::shared_ptr<CloudNode> &, const QString &,
                                 const QString &, const QString &)> &handler,
        QObject *context = nullptr);
    void connect_to_on_quick_load(const std::function<void()> &handler, QObject *context = nullptr);
    void
    connect_to_on_open_sheetpage(const std::function<void(const QString &, const QString &, bool)> &handler,
                                 QObject *context = nullptr);
    void connect_to_on_open_fleetpage_requested(const std::function<void(bool)> &handler,
                                                QObject *context = nullptr);
    // The handler may receive an empty list of steps, which is the default on the emitting side.
    // Its leading int is the id of the tab to replace, and its closing bool is replicate.
    void connect_on_replace_sheetpage(
        const std::function<void(int, const std::shared_ptr<CloudNode> &, const std::shared_ptr<ConnConf> &,
                                 const std::shared_ptr<EngConf> &, const std::shared_ptr<SamplingSettings> &,
                                 const QList<std::shared_ptr<Step>> &, bool)> &handler,
        QObject *context = nullptr);
    void connect_to_on_replace_sheetpage_finished(const std::function<void(int, int, bool, bool)> &handler,
                                                  QObject *context = nullptr);
    void connect_to_on_show_status_bar(const std::function<void(const QString &, int)> &handler,
                                       QObject *context = nullptr);
    // The handler gets the auto_config text, the view tab name and k8s_required. The texts are
    // never null here, so test them with isEmpty().
    void connect_to_on_settings(const std::function<void(const QString &, const QString &, bool)> &handler,
                                QObject *context = nullptr);
    void connect_to_on_rename_tab(const std::function<void(int, const QString &)> &handler,
                                  QObject *context = nullptr);
    void connect_to_on_source_rows_counted(
        const std::function<void(const std::shared_ptr<CloudNode> &, const std::shared_ptr<ConnConf> &, qint64)>
            &handler,
        QObject *context = nullptr);

    // Emitting. A null text arrives as empty text.
    void on_close_current_tab();
    void on_display_tab(int tab_id);
    void on_remove_tab(int tab_id);
    void on_mainframe_toggle_toolbar_action_visibility(bool is_visible);
    void on_mainframe_toggle_actions(const QStringList &actions_to_hide);
    void on_file_transfer_request(const std::shared_ptr<FileTransferDef> &file_transfer_def);
    // Unlike the objects passed as shared pointers, the page travels as a bare pointer and the bus
    // does not keep it alive. Emit from the GUI thread, where delivery is direct and the page is
    // still there.
    void on_create_chartpage(QObject *parent_sheetpage)
    {
        emit _on_create_chartpage(parent_sheetpage, QPrivateSignal());
    }
    // mode: "python", "sql" or "gpt".
    void on_create_scriptpage(QObject *parent_sheetpage, const QString &mode = QStringLiteral("python"))
    {
        // The mode is not checked here: a text other than the three named above reaches the
        // subscriber unchanged.
        emit _on_create_scriptpage(parent_sheetpage, mode, QPrivateSignal());
    }
    void on_apply_code(int sheetpage_id, int scriptpage_id, const QString &custom_code, bool is_sql,
                       const QString &sql_table_name, bool run_on_node);
    void on_create_profilepage(const std::shared_ptr<CloudNode> &cloud_node, const QString &profile_name,
                               const QString &profile_uuid);
    // Passing a pointer to a mutable DataFrame works too, as it converts to one to const; the
    // emitter can then still change the data that subscribers see.
    void on_display_in_memory_conn(const std::shared_ptr<const DataFrame> &df, const QString &tab_name,
                                   const QString &activity_log = {});
    void on_open_web_page(const QString &tab_name, const QString &web_url);
    void on_open_help(bool use_development_server = false);
    void on_open_tutorial(bool use_development_server = false);
    // ext_svc_name: "jupyter_lab", "mlflow" or "airflow"; url_suffix is the path below the
    // service's root.
    void on_open_ext_svc_web_page(const QString &ext_svc_name, const std::shared_ptr<CloudNode> &node,
                                  const QString &tab_name, const QString &url_suffix = {},
                                  const QString &tool_tip = {});
    void on_quick_load();
    // With only a path, as in on_open_sheetpage("a.csv"), the subscriber gets "a.csv", an empty
    // tab name and false, so nothing asks for the file to be deleted.
    void on_open_sheetpage(const QString &file_path, const QString &tab_name = {},
                           bool delete_after_open = false);
    void on_open_fleetpage_requested(bool also_start_launch = false);
    // The only signal emitted away from the GUI thread (by the page-replacement job).
    void on_replace_sheetpage(int current_tab_id, const std::shared_ptr<CloudNode> &node,
                              const std::shared_ptr<ConnConf> &conn_conf,
                              const std::shared_ptr<EngConf> &eng_conf,
                              const std::shared_ptr<SamplingSettings> &sampling_settings,
                              const QList<std::shared_ptr<Step>> &initial_steps = {}, bool replicate = false);
    // No defaults here: the caller has to state the outcome, and a failed replacement is reported
    // through the same signal with success false.
    void on_replace_sheetpage_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                       bool replicate);
    // All arguments are optional. To set only k8s_required, pass {} for the two texts; they arrive
    // as empty text.
    void on_settings(const QString &auto_config = {}, const QString &view_tab_name = {},
                     bool k8s_required = false);
    void on_rename_tab(int tab_id, const QString &new_name);
    // A page read every row of its source: the count is exact. node is none for this computer.
    void on_source_rows_counted(const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &conn_conf,
                                qint64 total_rows);

Q_SIGNALS:
    // The tag stops outside code from emitting, not from connecting. A direct connect to one of
    // these signals would bypass run_guarded, so an exception from its slot would not be caught by
    // the bus; use the subscribing methods.
    void _on_close_current_tab(QPrivateSignal);
    void _on_display_tab(int tab_id, QPrivateSignal);
    void _on_remove_tab(int tab_id, QPrivateSignal);
    void _on_mainframe_toggle_toolbar_action_visibility(bool is_visible, QPrivateSignal);
    void _on_mainframe_toggle_actions(const QStringList &actions_to_hide, QPrivateSignal);
    void _on_file_transfer_request(const std::shared_ptr<FileTransferDef> &file_transfer_def, QPrivateSignal);
    // The worksheet page that asks.
    void _on_create_chartpage(QObject *parent_sheetpage, QPrivateSignal);
    // Has one parameter more than the chart signal above, which is why _subscribe_page needs two
    // overloads.
    void _on_create_scriptpage(QObject *parent_sheetpage, const QString &mode, QPrivateSignal);
    void _on_apply_code(int sheetpage_id, int scriptpage_id, const QString &custom_code, bool is_sql,
                        const QString &sql_table_name, bool run_on_node, QPrivateSignal);
    void _on_create_profilepage(const std::shared_ptr<CloudNode> &cloud_node, const QString &profile_name,
                                const QString &profile_uuid, QPrivateSignal);
    void _on_display_in_memory_conn(const std::shared_ptr<const DataFrame> &df, const QString &tab_name,
                                    const QString &activity_log, QPrivateSignal);
    void _on_open_web_page(const QString &tab_name, const QString &web_url, QPrivateSignal);
    void _on_open_help(bool use_development_server, QPrivateSignal);
    void _on_open_tutorial(bool use_development_server, QPrivateSignal);
    void _on_open_ext_svc_web_page(const QString &ext_svc_name, const std::shared_ptr<CloudNode> &node,
                                   const QString &tab_name, const QString &url_suffix,
                                   const QString &tool_tip, QPrivateSignal);
    void _on_quick_load(QPrivateSignal);
    void _on_open_sheetpage(const QString &file_path, const QString &tab_name, bool delete_after_open,
                            QPrivateSignal);
    void _on_open_fleetpage_requested(bool also_start_launch, QPrivateSignal);
    // The one signal meant to cross threads, so its arguments must stay types that can be copied
    // into an event. A new argument of a class type needs a registration in the constructor like
    // the others.
    void _on_replace_sheetpage(int current_tab_id, const std::shared_ptr<CloudNode> &node,
                               const std::shared_ptr<ConnConf> &conn_conf,
                               const std::shared_ptr<EngConf> &eng_conf,
                               const std::shared_ptr<SamplingSettings> &sampling_settings,
                               const QList<std::shared_ptr<Step>> &initial_steps, bool replicate,
                               QPrivateSignal);
    void _on_replace_sheetpage_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                        bool replicate, QPrivateSignal);
    // A text and a time in milliseconds; nothing emits it.
    void _on_show_status_bar(const QString &text, int msecs, QPrivateSignal);
    void _on_settings(const QString &auto_config, const QString &view_tab_name, bool k8s_required,
                      QPrivateSignal);
    void _on_rename_tab(int tab_id, const QString &new_name, QPrivateSignal);
    // Emitters must hand over a final number, not a running one: the signal has no flag to mark a
    // count as partial.
    void _on_source_rows_counted(const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &conn_conf,
                                 qint64 total_rows, QPrivateSignal);

private:
    // Only declared here, while the body is in the source file, so it can be used only there. An
    // inline method of this header that called it directly would leave other source files with an
    // unresolved symbol at link time.
    template <typename Signal, typename... Args>
    void _subscribe(Signal signal, const std::function<void(Args...)> &handler, QObject *context,
                    const char *name);
    // Both page signals go through here; the chart page's has no mode.
    void _subscribe_page(void (SignalRegistry::*signal)(QObject *, QPrivateSignal),
                         const std::function<void(QObject *, const QString &)> &handler, QObject *context,
                         const char *name);
    // Not a template, so inline methods of this header may call it from wherever they are
    // compiled. A further page signal with the same arguments can use it as it is; one with other
    // arguments needs its own overload or a method in the source file.
    void _subscribe_page(void (SignalRegistry::*signal)(QObject *, const QString &, QPrivateSignal),
                         const std::function<void(QObject *, const QString &)> &handler, QObject *context,
                         const char *name);
};
