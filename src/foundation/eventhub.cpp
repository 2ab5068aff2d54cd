/*
 * Turns method calls into Qt signals and Qt signals back into calls of plain std::function
 * handlers. A subscription passes its signal, handler, context and name to _subscribe, which makes
 * the connection and wraps the handler in run_guarded; an emitting method only forwards its
 * arguments and adds the private tag. Qt compares the emitting thread with the context's thread at
 * each emission and delivers at once or through the event queue. The bus keeps no record of its
 * own: an emission without a subscriber is lost, and a later subscriber does not get it.
 */
#include "eventhub.h"

#include "foundation/exceptionhook.h"

#include <QMetaType>

// Runs before anyone can subscribe to this object, so the argument types are known by the time the
// first delivery is queued. Registering a type again is harmless, so a second bus would do no
// damage.
SignalRegistry::SignalRegistry()
{
    // Object arguments cross threads in queued deliveries; registering them by name lets them
    // also travel in QVariants.
    qRegisterMetaType<std::shared_ptr<CloudNode>>("std::shared_ptr<CloudNode>");
    qRegisterMetaType<std::shared_ptr<ConnConf>>("std::shared_ptr<ConnConf>");
    qRegisterMetaType<std::shared_ptr<EngConf>>("std::shared_ptr<EngConf>");
    qRegisterMetaType<std::shared_ptr<SamplingSettings>>("std::shared_ptr<SamplingSettings>");
    qRegisterMetaType<std::shared_ptr<FileTransferDef>>("std::shared_ptr<FileTransferDef>");
    // The const belongs to the type: a shared pointer to a const DataFrame is not the same
    // metatype as one to a mutable DataFrame, so the name and the signal's parameter must both
    // carry it.
    qRegisterMetaType<std::shared_ptr<const DataFrame>>("std::shared_ptr<const DataFrame>");
    // A list is a metatype of its own, apart from that of its elements, so it needs its own entry.
    qRegisterMetaType<QList<std::shared_ptr<Step>>>("QList<std::shared_ptr<Step>>");
}

// Args are deduced from the handler alone, so callers must pass a real std::function, not a bare
// lambda. The signal has one parameter more, the private tag, which Qt drops because the lambda
// takes fewer: for _on_display_tab(int, QPrivateSignal) and a handler taking int, Args is int. The
// handler is copied into the connection, but name is kept as a pointer and must outlive it, as
// string literals do. Without a context the subscription lasts as long as the bus.
template <typename Signal, typename... Args>
void SignalRegistry::_subscribe(Signal signal, const std::function<void(Args...)> &handler, QObject *context,
                                const char *name)
{
    // The context (or the bus itself) lives on the GUI thread, so the handler runs there.
    connect(this, signal, context ? context : this,
            [handler, name](Args... args) { run_guarded(name, [&] { handler(args...); }); });
}

// Here Args is empty, so the wrapped handler is called without arguments. The name given beside
// the signal is plain text that the compiler cannot check against it; keep the two alike when
// copying a subscription.
void SignalRegistry::connect_to_on_close_current_tab(const std::function<void()> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_close_current_tab, handler, context, "_on_close_current_tab");
}

void SignalRegistry::connect_to_on_display_tab(const std::function<void(int)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_display_tab, handler, context, "_on_display_tab");
}

void SignalRegistry::connect_to_on_remove_tab(const std::function<void(int)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_remove_tab, handler, context, "_on_remove_tab");
}

void SignalRegistry::connect_to_on_mainframe_toggle_toolbar_action_visibility(
    const std::function<void(bool)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_mainframe_toggle_toolbar_action_visibility, handler, context,
               "_on_mainframe_toggle_toolbar_action_visibility");
}

void SignalRegistry::connect_to_on_mainframe_toggle_actions(
    const std::function<void(const QStringList &)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_mainframe_toggle_actions, handler, context,
               "_on_mainframe_toggle_actions");
}

void SignalRegistry::connect_to_on_file_transfer_request(
    const std::function<void(const std::shared_ptr<FileTransferDef> &)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_file_transfer_request, handler, context, "_on_file_transfer_request");
}

// Fits a signal without a mode to a handler that expects one, by passing a null text in its place.
// The std::function is spelled out because _subscribe could not deduce its arguments from the
// lambda itself.
void SignalRegistry::_subscribe_page(void (SignalRegistry::*signal)(QObject *, QPrivateSignal),
                                     const std::function<void(QObject *, const QString &)> &handler,
                                     QObject *context, const char *name)
{
    _subscribe(signal, std::function<void(QObject *)>([handler](QObject *page) { handler(page, QString()); }),
               context, name);
}

// The type of the signal pointer picks between the two overloads. Here the signal already carries
// a mode, so the handler fits as it is.
void SignalRegistry::_subscribe_page(void (SignalRegistry::*signal)(QObject *, const QString &,
                                                                    QPrivateSignal),
                                     const std::function<void(QObject *, const QString &)> &handler,
                                     QObject *context, const char *name)
{
    _subscribe(signal, handler, context, name);
}

// Neighbouring arguments share types, so a swapped pair still compiles. The order is worksheet
// page id, script page id, code, is_sql, SQL table name, run_on_node.
void SignalRegistry::connect_to_on_apply_code(
    const std::function<void(int, int, const QString &, bool, const QString &, bool)> &handler,
    QObject *context)
{
    _subscribe(&SignalRegistry::_on_apply_code, handler, context, "_on_apply_code");
}

void SignalRegistry::connect_to_on_create_profilepage(
    const std::function<void(const std::shared_ptr<CloudNode> &, const QString &, const QString &)> &handler,
    QObject *context)
{
    _subscribe(&SignalRegistry::_on_create_profilepage, handler, context, "_on_create_profilepage");
}

// The handler receives a pointer to const data, so it can read the frame it shares with the
// emitter but not change it through this pointer.
void SignalRegistry::connect_to_on_display_in_memory_conn(
    const std::function<void(const std::shared_ptr<const DataFrame> &, const QString &, const QString &)>
        &handler,
    QObject *context)
{
    _subscribe(&SignalRegistry::_on_display_in_memory_conn, handler, context, "_on_display_in_memory_conn");
}

void SignalRegistry::connect_to_on_open_web_page(
    const std::function<void(const QString &, const QString &)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_open_web_page, handler, context, "_on_open_web_page");
}

void SignalRegistry::connect_to_on_open_help(const std::function<void(bool)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_open_help, handler, context, "_on_open_help");
}

void SignalRegistry::connect_to_on_open_tutorial(const std::function<void(bool)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_open_tutorial, handler, context, "_on_open_tutorial");
}

void SignalRegistry::connect_to_on_open_ext_svc_web_page(
    const std::function<void(const QString &, const std::shared_ptr<CloudNode> &, const QString &,
                             const QString &, const QString &)> &handler,
    QObject *context)
{
    _subscribe(&SignalRegistry::_on_open_ext_svc_web_page, handler, context, "_on_open_ext_svc_web_page");
}

void SignalRegistry::connect_to_on_quick_load(const std::function<void()> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_quick_load, handler, context, "_on_quick_load");
}

void SignalRegistry::connect_to_on_open_sheetpage(
    const std::function<void(const QString &, const QString &, bool)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_open_sheetpage, handler, context, "_on_open_sheetpage");
}

void SignalRegistry::connect_to_on_open_fleetpage_requested(const std::function<void(bool)> &handler,
                                                            QObject *context)
{
    _subscribe(&SignalRegistry::_on_open_fleetpage_requested, handler, context,
               "_on_open_fleetpage_requested");
}

// This name lacks the "to" that the other subscriptions have. As the signal may come from a job's
// thread, the handler can run after the emitter has moved on; it gets copies of the pointers and
// of the list, which stay valid for the whole call.
void SignalRegistry::connect_on_replace_sheetpage(
    const std::function<void(int, const std::shared_ptr<CloudNode> &, const std::shared_ptr<ConnConf> &,
                             const std::shared_ptr<EngConf> &, const std::shared_ptr<SamplingSettings> &,
                             const QList<std::shared_ptr<Step>> &, bool)> &handler,
    QObject *context)
{
    _subscribe(&SignalRegistry::_on_replace_sheetpage, handler, context, "_on_replace_sheetpage");
}

// The first id is the page being replaced, the second the new page; then come success and
// replicate. Both pairs would compile if swapped.
void SignalRegistry::connect_to_on_replace_sheetpage_finished(
    const std::function<void(int, int, bool, bool)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_replace_sheetpage_finished, handler, context,
               "_on_replace_sheetpage_finished");
}

void SignalRegistry::connect_to_on_show_status_bar(const std::function<void(const QString &, int)> &handler,
                                                   QObject *context)
{
    _subscribe(&SignalRegistry::_on_show_status_bar, handler, context, "_on_show_status_bar");
}

void SignalRegistry::connect_to_on_settings(
    const std::function<void(const QString &, const QString &, bool)> &handler, QObject *context)
{
    _subscribe(&SignalRegistry::_on_settings, handler, context, "_on_settings");
}

void SignalRegistry::connect_to_on_rename_tab(const std::function<void(int, const QString &)> &handler,
                                              QObject *context)
{
    _subscribe(&SignalRegistry::_on_rename_tab, handler, context, "_on_rename_tab");
}

// The count is 64 bits wide from emitter to handler, so more than 2147483647 rows arrive intact; a
// handler that stores it in an int would lose that.
void SignalRegistry::connect_to_on_source_rows_counted(
    const std::function<void(const std::shared_ptr<CloudNode> &, const std::shared_ptr<ConnConf> &, qint64)> &handler,
    QObject *context)
{
    _subscribe(&SignalRegistry::_on_source_rows_counted, handler, context, "_on_source_rows_counted");
}

// QPrivateSignal can be built only inside this class, which makes this method the one way for
// other code to send the signal. On the GUI thread the handlers living there have finished when
// the call returns, so the caller must expect their effects at once.
void SignalRegistry::on_close_current_tab()
{
    emit _on_close_current_tab(QPrivateSignal());
}

void SignalRegistry::on_display_tab(int tab_id)
{
    emit _on_display_tab(tab_id, QPrivateSignal());
}

// A handler may emit again while it runs. That nested delivery ends before the remaining handlers
// of this signal are called, so they may meet a state that has already changed.
void SignalRegistry::on_remove_tab(int tab_id)
{
    emit _on_remove_tab(tab_id, QPrivateSignal());
}

void SignalRegistry::on_mainframe_toggle_toolbar_action_visibility(bool is_visible)
{
    emit _on_mainframe_toggle_toolbar_action_visibility(is_visible, QPrivateSignal());
}

void SignalRegistry::on_mainframe_toggle_actions(const QStringList &actions_to_hide)
{
    emit _on_mainframe_toggle_actions(actions_to_hide, QPrivateSignal());
}

// Only the pointer is copied when a delivery is queued, not the object. Changes the emitter makes
// afterwards are visible to the handler.
void SignalRegistry::on_file_transfer_request(const std::shared_ptr<FileTransferDef> &file_transfer_def)
{
    emit _on_file_transfer_request(file_transfer_def, QPrivateSignal());
}

void SignalRegistry::on_apply_code(int sheetpage_id, int scriptpage_id, const QString &custom_code,
                                   bool is_sql, const QString &sql_table_name, bool run_on_node)
{
    emit _on_apply_code(sheetpage_id, scriptpage_id, custom_code, is_sql, sql_table_name, run_on_node,
                        QPrivateSignal());
}

void SignalRegistry::on_create_profilepage(const std::shared_ptr<CloudNode> &cloud_node,
                                           const QString &profile_name, const QString &profile_uuid)
{
    emit _on_create_profilepage(cloud_node, profile_name, profile_uuid, QPrivateSignal());
}

void SignalRegistry::on_display_in_memory_conn(const std::shared_ptr<const DataFrame> &df,
                                               const QString &tab_name, const QString &activity_log)
{
    emit _on_display_in_memory_conn(df, tab_name, activity_log, QPrivateSignal());
}

void SignalRegistry::on_open_web_page(const QString &tab_name, const QString &web_url)
{
    emit _on_open_web_page(tab_name, web_url, QPrivateSignal());
}

void SignalRegistry::on_open_help(bool use_development_server)
{
    emit _on_open_help(use_development_server, QPrivateSignal());
}

void SignalRegistry::on_open_tutorial(bool use_development_server)
{
    emit _on_open_tutorial(use_development_server, QPrivateSignal());
}

void SignalRegistry::on_open_ext_svc_web_page(const QString &ext_svc_name,
                                              const std::shared_ptr<CloudNode> &node, const QString &tab_name,
                                              const QString &url_suffix, const QString &tool_tip)
{
    emit _on_open_ext_svc_web_page(ext_svc_name, node, tab_name, url_suffix, tool_tip, QPrivateSignal());
}

void SignalRegistry::on_quick_load()
{
    emit _on_quick_load(QPrivateSignal());
}

// The bus only carries delete_after_open and does not touch the file; acting on the flag is up to
// the subscriber.
void SignalRegistry::on_open_sheetpage(const QString &file_path, const QString &tab_name,
                                       bool delete_after_open)
{
    emit _on_open_sheetpage(file_path, tab_name, delete_after_open, QPrivateSignal());
}

void SignalRegistry::on_open_fleetpage_requested(bool also_start_launch)
{
    emit _on_open_fleetpage_requested(also_start_launch, QPrivateSignal());
}

// A queued delivery copies the list, so steps added to the caller's list later do not reach the
// handler. The Step objects are still shared, so a change inside one of them does.
void SignalRegistry::on_replace_sheetpage(int current_tab_id, const std::shared_ptr<CloudNode> &node,
                                          const std::shared_ptr<ConnConf> &conn_conf,
                                          const std::shared_ptr<EngConf> &eng_conf,
                                          const std::shared_ptr<SamplingSettings> &sampling_settings,
                                          const QList<std::shared_ptr<Step>> &initial_steps, bool replicate)
{
    emit _on_replace_sheetpage(current_tab_id, node, conn_conf, eng_conf, sampling_settings, initial_steps,
                               replicate, QPrivateSignal());
}

void SignalRegistry::on_replace_sheetpage_finished(int replacing_current_tab_id, int replacing_new_tab_id,
                                                   bool success, bool replicate)
{
    emit _on_replace_sheetpage_finished(replacing_current_tab_id, replacing_new_tab_id, success, replicate,
                                        QPrivateSignal());
}

void SignalRegistry::on_settings(const QString &auto_config, const QString &view_tab_name, bool k8s_required)
{
    // An absent text is delivered as empty text.
    const QString empty = QStringLiteral("");
    // The replacement is empty but not null, so a handler's isNull() test is false: a call without
    // arguments delivers "", "" and false. The other emitting methods pass their texts on as they
    // come; a null one there still answers true to isEmpty().
    emit _on_settings(auto_config.isNull() ? empty : auto_config,
                      view_tab_name.isNull() ? empty : view_tab_name, k8s_required, QPrivateSignal());
}

void SignalRegistry::on_rename_tab(int tab_id, const QString &new_name)
{
    emit _on_rename_tab(tab_id, new_name, QPrivateSignal());
}

// The node may be null, so a handler has to test it before use.
void SignalRegistry::on_source_rows_counted(const std::shared_ptr<CloudNode> &node,
                                            const std::shared_ptr<ConnConf> &conn_conf, qint64 total_rows)
{
    emit _on_source_rows_counted(node, conn_conf, total_rows, QPrivateSignal());
}
