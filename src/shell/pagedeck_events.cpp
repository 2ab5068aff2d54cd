// The page manager's event-bus subscriptions and the commands routed to the current page.
#include "shell/pagedeck.h"

#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "pageframe/tab.h"

#include "foundation/savemode.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QDialog>
#include <QMainWindow>

// Wires the event bus to the page manager and carries commands to the page they concern. A bus
// event runs a lambda wrapped by `guarded`, which calls the matching handler here or elsewhere in
// the class. Events name pages by id, so the apply and rename handlers look the page up first and
// do nothing but log when it is gone. Save, copy and delete work on the current page instead, and
// settings open a dialog over the main window.
void TabManager::_connect_to_events()
{
    SignalRegistry &bus = *appstatus.signal_registry;
    // Passed with every subscription below, whose lambdas capture `this`. `_context` has to exist
    // before this method runs, and it ends the subscriptions when it goes, so no handler is called
    // on a destroyed manager.
    QObject *context = _context.get();
    // Every handler's failure goes to the uncaught-exception hook, never back into the bus.
    auto guarded = [](const char *what, auto fn) {
        // The wrapper outlives this call, so it copies the handler and the `what` pointer. Only
        // the pointer is copied, not the text, which is why callers pass string literals. The
        // arguments arrive at `fn` as named values, so handlers take them by value or by const
        // reference.
        return [what, fn](auto &&...args) { run_guarded(what, [&] { fn(args...); }); };
    };

    // With no arguments `close_tab` takes the current page and asks for confirmation.
    bus.connect_to_on_close_current_tab(guarded("closing a page", [this] { close_tab(); }), context);
    bus.connect_to_on_display_tab(guarded("showing a page", [this](int tab_id) { _on_display_tab(tab_id); }),
                                  context);
    bus.connect_to_on_remove_tab(guarded("removing a page", [this](int tab_id) { _on_remove_tab(tab_id); }),
                                 context);
    bus.connect_to_on_file_transfer_request(
        guarded("a file transfer",
                [this](const std::shared_ptr<FileTransferDef> &request) { _on_file_transfer_request(request); }),
        context);
    // The bus carries the page as a plain QObject. `qobject_cast` gives null for an object that is
    // not a Tab, and that null is what the create method then receives.
    bus.connect_to_on_create_chartpage(
        guarded("making a chart page", [this](QObject *page) { create_chartpage(qobject_cast<Tab *>(page)); }),
        context);
    bus.connect_to_on_create_scriptpage(
        guarded("making a code page",
                [this](QObject *page, const QString &mode) { create_scriptpage(qobject_cast<Tab *>(page), mode); }),
        context);
    bus.connect_to_on_apply_code(
        guarded("applying code",
                [this](int sheetpage_id, int scriptpage_id, const QString &custom_code, bool is_sql,
                       const QString &sql_table_name, bool run_on_node) {
                    _on_apply_code(sheetpage_id, scriptpage_id, custom_code, is_sql, sql_table_name, run_on_node);
                }),
        context);
    bus.connect_to_on_create_profilepage(
        guarded("making a profile page",
                [this](const std::shared_ptr<CloudNode> &node, const QString &name, const QString &uuid) {
                    create_profilepage(node, name, uuid);
                }),
        context);
    bus.connect_to_on_display_in_memory_conn(
        guarded("showing a table",
                [this](const std::shared_ptr<const DataFrame> &df, const QString &name, const QString &activity) {
                    _display_in_memory_conn(df, name, activity);
                }),
        context);
    bus.connect_to_on_open_web_page(
        guarded("opening a web page",
                [this](const QString &name, const QString &url) { _on_open_web_page(name, url); }),
        context);
    bus.connect_to_on_open_ext_svc_web_page(
        guarded("opening a Cloud Worker service",
                [this](const QString &svc_name, const std::shared_ptr<CloudNode> &node, const QString &name,
                       const QString &url_suffix, const QString &tool_tip) {
                    _on_open_ext_svc_web_page(svc_name, node, name, url_suffix, tool_tip);
                }),
        context);
    bus.connect_to_on_open_help(
        guarded("opening the documentation", [this](bool development) { _on_open_help(development); }), context);
    bus.connect_to_on_open_tutorial(
        guarded("opening the tutorial", [this](bool development) { _on_open_tutorial(development); }), context);
    bus.connect_to_on_open_sheetpage(
        guarded("opening a file",
                [this](const QString &file_path, const QString &name, bool delete_after_open) {
                    _on_open_sheetpage(file_path, name, delete_after_open);
                }),
        context);
    bus.connect_to_on_open_fleetpage_requested(
        guarded("opening the Cloud page", [this](bool launch) { _on_open_fleetpage_requested(launch); }), context);
    bus.connect_on_replace_sheetpage(
        guarded("rebuilding a worksheet page",
                [this](int tab_id, const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &conn_conf,
                       const std::shared_ptr<EngConf> &eng_conf,
                       const std::shared_ptr<SamplingSettings> &sampling_settings,
                       const QList<std::shared_ptr<Step>> &initial_steps, bool replicate) {
                    _on_replace_sheetpage(tab_id, node, conn_conf, eng_conf, sampling_settings, initial_steps,
                                          replicate);
                }),
        context);
    bus.connect_to_on_replace_sheetpage_finished(
        guarded("finishing a worksheet rebuild",
                [this](int old_id, int new_id, bool success, bool replicate) {
                    _on_replace_sheetpage_finished(old_id, new_id, success, replicate);
                }),
        context);
    bus.connect_to_on_settings(
        guarded("opening the settings",
                [this](const QString &auto_config, const QString &view_tab_name, bool k8s_required) {
                    on_settings(auto_config, view_tab_name, k8s_required);
                }),
        context);
    bus.connect_to_on_rename_tab(
        guarded("renaming a page", [this](int tab_id, const QString &name) { _on_rename_tab(tab_id, name); }),
        context);
}

// Checks the target worksheet, hands it the code together with a callback for the answer, then
// brings the worksheet to the front if it took the request. The code page is closed or kept by the
// callback alone, so every early exit before the hand-over leaves it open with its text.
void TabManager::_on_apply_code(int sheetpage_id, int scriptpage_id, const QString &custom_code, bool is_sql,
                                const QString &sql_table_name, bool run_on_node)
{
    Tab *sheetpage = get_tab(sheetpage_id);
    if (!sheetpage) {
        logger.debug(QStringLiteral("Could not find sheetpage_id: ") + QString::number(sheetpage_id));
        return;
    }
    // A removed page can still be found by id, so a successful lookup does not mean the user can
    // see it. The throw comes before the worksheet is touched and, for a call from the bus, ends
    // in the exception hook.
    if (sheetpage->is_hidden_tab)
        throw ZLVError(QStringLiteral("Cannot apply code to removed worksheet tab. Please load data into a new "
                                      "worksheet and try again."));
    auto *sheetpage_ops = dynamic_cast<WorksheetPageOps *>(sheetpage);
    if (!sheetpage_ops)
        throw ZLVError(QStringLiteral("Page %1 is not a worksheet page").arg(sheetpage_id));
    // The code page goes once the worksheet has taken the step. One that the worksheet or its
    // Cloud Worker refuses leaves the code page and its text as they are, and says why there.
    auto outcome = [this, scriptpage_id](bool applied, const QString &reason) {
        // The callback keeps the id, not a pointer, and looks the page up when the answer comes,
        // as the user may have closed the code page by then.
        Tab *scriptpage = get_tab(scriptpage_id);
        auto *code_page = dynamic_cast<CodePageOps *>(scriptpage);
        // The null test must stay first: `dynamic_cast` turns a missing page into null, so
        // `scriptpage` is only dereferenced once it is known to exist. A page already marked
        // deleted is treated like a missing one, so it is neither shown nor deleted again.
        if (!code_page || scriptpage->state() == TabState::DELETED) {
            logger.debug(QStringLiteral("Could not find scriptpage_id: ") + QString::number(scriptpage_id));
            return;
        }
        if (!applied) {
            code_page->code_not_applied(reason);
            _display_tab(scriptpage);
            return;
        }
        // Maybe still inside the code page's own apply call: delete_tab only closes it, its
        // object goes once that call has returned.
        delete_tab(scriptpage);
    };
    if (!sheetpage_ops->apply_custom_code(custom_code, is_sql, sql_table_name, run_on_node, outcome))
        return;
    // The page may have been replaced during the call above. Comparing the fresh lookup with the
    // old pointer does not dereference that pointer, and a placeholder now holding the id fails
    // the comparison.
    if (Tab *still_there = get_tab(sheetpage_id); still_there == sheetpage)
        _display_tab(sheetpage);
}

// A non-empty `auto_config` opens the dialog without blocking and returns at once. Otherwise the
// call waits for the user, and the dialog is destroyed on return.
void TabManager::on_settings(const QString &auto_config, const QString &view_tab_name, bool k8s_required)
{
    if (!page_factory_glbl().has_settings_dialog()) {
        alertbox.information(PageFactory::not_available_text(QStringLiteral("The settings dialog")));
        return;
    }
    std::unique_ptr<QDialog> settings_dialog(
        page_factory_glbl().make_settings_dialog(mainframe(), auto_config, view_tab_name, k8s_required));
    if (!auto_config.isEmpty()) {
        // Non-modal: the window owns it until the user closes it.
        settings_dialog->setAttribute(Qt::WA_DeleteOnClose);
        // `show()` does not wait, so ownership is released first; a pointer still held here would
        // delete the dialog as the method returns.
        settings_dialog.release()->show();
        return;
    }
    // Cancelling shows no message. The text has 27 characters and no time-out is given, so it
    // stays 27 × 90 = 2430 ms.
    if (ModalSeam::exec(settings_dialog.get()) == QDialog::Accepted)
        show_status_bar(QStringLiteral("Successfully saved settings"));
}

void TabManager::_on_rename_tab(int tab_id, const QString &new_name)
{
    Tab *tab = get_tab(tab_id);
    if (!tab) {
        logger.debug(QStringLiteral("No page to rename with id ") + QString::number(tab_id));
        return;
    }
    // The name the page already has counts as taken, so renaming to it counts up. Another name
    // whose shortened form is the page's tab text does not take it from the page itself. The tab
    // may show the name shortened; the page keeps it in full.
    const bool same_name = TextUtil::clean_tab_name(new_name, false) == tab->full_tab_name();
    // The unique name is worked out before the page is changed, so if no free name is found the
    // exception leaves both of its names as they were.
    tab->update_tab_name(_get_session_unique_tab_name(new_name, same_name ? nullptr : tab));
    tab->set_full_tab_name(new_name);
}

void TabManager::on_save(SaveMode save_mode)
{
    if (Tab *tab = get_current_tab())
        tab->save(save_mode);
}

// Goes through the other overload, so having no current page is likewise a silent no-op.
void TabManager::on_save()
{
    on_save(SaveMode::SAVE);
}

void TabManager::on_copy()
{
    if (Tab *tab = get_current_tab())
        tab->copy();
}

// Deletes a column only when the current page is a worksheet. The cast gives null both for no
// worksheet and for a page without the worksheet operations, so the key then does nothing.
void TabManager::on_delete_key_pressed()
{
    if (auto *sheetpage = dynamic_cast<WorksheetPageOps *>(get_current_sheetpage()))
        sheetpage->on_delete_column();
}
