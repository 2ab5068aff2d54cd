// The worksheet page's saving: save in place, the save dialog's outcomes (save as, data export,
// steps applied to a new source) and clipboard copy.
#include "saveandexport.h"

#include "sheetpage.h"

#include "sheetrules.h"
#include "sheetpage_dialogs.h"
#include "workerlink.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/shared.h"
#include "foundation/modalseam.h"
#include "foundation/waitanswer.h"
#include "worksheet/sheetjobs.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/protocol/worker_protocol.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "zelvorantcore/protocol/api_def.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {
// How long an export waits for the worker to say whether its file is there.
constexpr int FILE_STATUS_TIMEOUT_MSEC = 10000;
}

SaveAndExport::SaveAndExport(WSTab &page)
    : _page(page)
{
}

void SaveAndExport::save(SaveMode save_mode)
{
    // The worksheet is never written while a job of the page changes it. The rebuild a restart
    // of the worker asked for is no job of the user's: the command follows it.
    if (!_page.ready() && _page.worker_link()._run_after_rebuild([this, save_mode] { save(save_mode); }))
        return;
    if (!_page.ready()) {
        _page.popup_error(QStringLiteral("Worksheet is still busy with other operations.\n\nPlease wait for the worksheet "
                                   "to be free before saving."),
                    {}, QStringLiteral("Busy"), {}, true);
        return;
    }
    // A save in place writes every row the page holds: the sampling fields of the location
    // (how a worksheet file was read, or an earlier dialog's choice) choose nothing here.
    if (save_mode == SaveMode::SAVE && _page.save_conn_conf) {
        _save_ws(LocalFileConnConf(_page.save_conn_conf->file_path));
        return;
    }
    SaveDialogInput input;
    input.is_local_file = !_page.node;
    input.tab_name = _page.full_tab_name();
    input.save_mode = save_mode;
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    const DataFrame::Ptr original_df = _page.wsm->ws->original_df.get();
    input.row_count = std::max(df ? df->row_count() : 0, original_df ? original_df->row_count() : 0);
    input.wsm = _page.wsm;
    if (const std::optional<SaveDialogOutcome> outcome = WSTabDialogs::instance().save(_page.mainframe(), input))
        _on_save_dialog_ok(*outcome);
}

void SaveAndExport::_save_ws(const LocalFileConnConf &target, bool include_data, std::function<void()> on_saved)
{
    auto *job = new SaveWSThread(&_page, _page.wsm, target, include_data);
    job->on_finished = [this, old_autosave_path = _page._get_autosave_path(), on_saved = std::move(on_saved)] {
        SaveWSThread *finished = save_ws_thread;
        _page.set_ready(true);
        if (!finished)
            return;
        _page.notify_op_result(finished->op_result);
        if (!finished->op_result.success) {
            // The page keeps its location and its unsaved marker; the next Save tries again.
            _page._reset_tab_name_with_edited_info();
            return;
        }
        if (QFileInfo::exists(old_autosave_path))
            QFile::remove(old_autosave_path);
        _page.save_conn_conf = std::make_shared<LocalFileConnConf>(finished->target);
        _page._reset_tab_name_with_edited_info();
        if (on_saved)
            on_saved();
    };
    save_ws_thread = _page.own_thread(job, QStringLiteral("save_ws_thread"));
    _page.set_ready(false);
    _page.show_status_bar(QStringLiteral("Saving %1..").arg(QDir::toNativeSeparators(target.file_path)));
    job->start();
}

void SaveAndExport::_on_save_dialog_ok(const SaveDialogOutcome &dialog)
{
    if (!dialog.output_conn_conf) {
        _page.popup_error(QStringLiteral("Please select destination to save"), {}, {}, {}, true);
        return;
    }
    if (dialog.apply_steps_mode && !dialog.input_conn_conf) {
        _page.popup_error(QStringLiteral("Please select input data source first"), {}, {}, {}, true);
        return;
    }
    if (dialog.save_mode) {
        const auto target = std::dynamic_pointer_cast<LocalFileConnConf>(dialog.output_conn_conf);
        if (!target)
            throw ZLVError(QStringLiteral("A worksheet file is saved to a local file only."));
        _save_ws(*target, dialog.include_data, [this, path = target->file_path] {
            const QString new_name = sheetrules::tab_name_from_file_path(path);
            if (_page.full_tab_name() != TextUtil::clean_tab_name(new_name, false))
                _page.appstatus.signal_registry->on_rename_tab(_page.tab_id, new_name);
        });
        return;
    }
    if (!_page.ready() && _page.worker_link()._run_after_rebuild([this, dialog] { _on_save_dialog_ok(dialog); }))
        return;
    if (!_page.ready()) {
        _page.popup_error(QStringLiteral("Worksheet is still busy with other operations.\n\nPlease wait for the worksheet "
                                   "to be free before exporting data."));
        return;
    }
    std::optional<StepList> step_list;
    QString success_msg;
    QString error_msg;
    const auto local_target = std::dynamic_pointer_cast<LocalFileConnConf>(dialog.output_conn_conf);
    // An export the worker makes needs the worksheet there: one its restart lost is rebuilt first,
    // and the export follows.
    const bool on_worker = _page.wsm->node && (!local_target || dialog.input_conn_conf);
    if (on_worker && !_page._verify_online([this, dialog] { _on_save_dialog_ok(dialog); }))
        return;
    // Asked once the worksheet is there, so a rebuild first does not ask twice.
    if (const auto worker_target = std::dynamic_pointer_cast<NodeFileConnConf>(dialog.output_conn_conf);
        worker_target && _page.wsm->node && !_may_replace_worker_file(worker_target->file_path))
        return;
    if (!dialog.input_conn_conf) {
        const bool local = bool(local_target);
        // The worker exports its copy of the worksheet, replaying the recipe where its engine must.
        if (!local && _page.wsm->node && !_page._code_may_leave(_page.wsm->ws->step_list, QStringLiteral("Export Data")))
            return;
        // An export of fewer rows than the source holds says so before it writes.
        if (!local && _page.wsm->node) {
            const SamplingSettingsPtr settings = _page.wsm->ws->sampling_settings;
            const std::optional<QString> question =
                settings ? sheetrules::worker_rows_export_question(settings->sampling_technique, settings->sample_size_node,
                                                                   settings->total_rows, settings->total_rows_exact)
                         : std::nullopt;
            if (question
                && _page.alertbox->question(*question, {.title = QStringLiteral("Export Data"),
                                                        .buttons = QMessageBox::Yes | QMessageBox::No,
                                                        .default_button = QMessageBox::No})
                       != QMessageBox::Yes)
                return;
        }
        success_msg = sheetrules::export_success_msg(local);
        // A file on this computer gets the rows held here; on a Cloud Worker page that is the
        // sample, not the worker's data, and the notice says so.
        if (local && _page.wsm->node) {
            const DataFrame::Ptr df = _page.wsm->ws->df.get();
            success_msg += sheetrules::local_sample_export_note(df ? df->row_count() : 0);
        }
        error_msg = QStringLiteral("Error occurred during Data Export");
        _page.wsm->ws->export_data_step = make_step(StepType::SAVE, {{StepParam::CONN_CONF, QVariant::fromValue(dialog.output_conn_conf)}});
    } else {
        step_list = StepList(_page.wsm->ws->step_list);
        success_msg = QStringLiteral("Completed applying steps to a new data source and saving the result.");
        error_msg = QStringLiteral("Could not apply steps to a new data source.");
        if (!_page.wsm->node) {
            _page.alertbox->error(QStringLiteral("Please load data using a Cloud Worker to apply steps"));
            return;
        }
        if (!_page._code_may_leave(*step_list, QStringLiteral("Apply Steps")))
            return;
    }
    // The notice names where the work runs: a local export never waits for a Cloud Worker.
    if (local_target && !dialog.input_conn_conf)
        _page.show_status_bar(QStringLiteral("Exporting data to %1..").arg(QDir::toNativeSeparators(local_target->file_path)));
    else
        _page.show_status_bar(QStringLiteral("Communicating with the Cloud Worker to export data.."));
    auto *job = new ExportDataThread(&_page, _page.wsm, dialog.output_conn_conf, dialog.input_conn_conf, _page.node_eng_conf,
                                     step_list, [this] { _on_export_data_finished(); }, success_msg, error_msg);
    export_data_thread = _page.own_thread(job, QStringLiteral("export_data_thread"));
    _export_outcome = dialog;
    _page.set_ready(false);
    job->start();
    if (!local_target)
        _page._follow_worker_run();
}

bool SaveAndExport::_may_replace_worker_file(const QString &path)
{
    // The worker says whether the file is there; the wait lets no other command start.
    const WorksheetManagerPtr wsm = _page.wsm;
    const WebsClientPtr client = wsm->webs_client ? wsm->webs_client : std::make_shared<WebsClient>(wsm->node);
    std::shared_ptr<GetFileStatusResponse> status;
    try {
        status = wait_for_answer(
                     [wsm, client, path] {
                         GetFileStatusRequest request;
                         request.path = path;
                         request.with_checksum = false;
                         return wsm->api_manager.get_response(request, client);
                     },
                     FILE_STATUS_TIMEOUT_MSEC)
                     .value_or(nullptr);
    } catch (...) {
    }
    // Unknown: the export goes on and says itself whether it reached the worker.
    if (!status || !status->op_result.success || !status->exists)
        return true;
    if (status->is_dir) {
        _page.popup_error(QStringLiteral("%1 is a folder on the Cloud Worker. Please choose a file name.").arg(path), {},
                          QStringLiteral("Choose a file name"), {}, true);
        return false;
    }
    const std::optional<QMessageBox::StandardButton> answer =
        _page.alertbox->question(QStringLiteral("%1 already exists.\n\nDo you want to replace it?").arg(path),
                                 {.title = QStringLiteral("Replace File"),
                                  .buttons = QMessageBox::Yes | QMessageBox::No,
                                  .default_button = QMessageBox::No});
    return answer == QMessageBox::Yes;
}

void SaveAndExport::_on_export_data_finished()
{
    ExportDataThread *job = export_data_thread;
    // The job still counts as running inside its own finish.
    QTimer::singleShot(0, &_page, [page = &_page] { page->_update_worker_run_label(); });
    if (!job) {
        _page.set_ready(true);
        return;
    }
    // The worker restarted between the check and the export: rebuilt there, it exports then.
    if (job->op_result.error_code == worker_protocol::NO_WORKSHEET_ERROR_CODE && _export_outcome
        && !std::exchange(_export_retried, true)) {
        _page.set_ready(true);
        _page.worker_link()._on_command_found_worksheet_lost(
            [this, outcome = *_export_outcome] { _on_save_dialog_ok(outcome); });
        return;
    }
    _export_retried = false;
    if (!_page._report_if_worker_run_cancelled(*job))
        _page.notify_thread_result(job, true);
    const bool local = bool(std::dynamic_pointer_cast<LocalFileConnConf>(job->output_conn_conf));
    if (job->op_result.success && !local) {
        // The worker's issues during the export come with its worksheet state.
        _page._start_export_ws_state_fetch();
        return;
    }
    _page.set_ready(true);
}

// --- clipboard -----------------------------------------------------------------------------------

void SaveAndExport::copy()
{
    if (_page.ui && _page.ui->colab_widget && _page.ui->colab_widget->isVisible()) {
        const QString selected = _page.ui->colab_widget->selected_text();
        if (!selected.isEmpty()) {
            QApplication::clipboard()->setText(selected);
            _page.show_status_bar(QStringLiteral("Copied selected text in the Activity section.."));
            return;
        }
    }
    _copy_df();
}

void SaveAndExport::_copy_df()
{
    // A step job may be replacing the sample: the copy takes the frame the grid shows now, which
    // the job never changes (it swaps in a new one).
    DataFrame::Ptr df = _page.wsm->ws->df.get();
    if (!df)
        df = DataFrame::empty();
    const qsizetype total = df->row_count();
    qsizetype rows = total;
    if (total > AppDef::COPY_ROWS_ASK_IF_BIGGER) {
        const std::optional<int> chosen = ModalSeam::get_int(
            _page.mainframe(), QStringLiteral("Copy Worksheet content"),
            QStringLiteral("Worksheet has ") + QString::number(total) + QStringLiteral(" rows.\nHow many would you like to copy?"),
            AppDef::COPY_ROWS_ASK_IF_BIGGER, 1, int(std::min<qsizetype>(total, std::numeric_limits<int>::max())), 1000);
        if (!chosen)
            return;
        rows = std::min<qsizetype>(*chosen, total);
    }
    const QStringList cols = _page.get_selected_columns(false, true);
    DataFrame::Ptr part = cols.isEmpty() ? df : df->select_columns(cols);
    if (rows < total)
        part = part->head(rows);
    QApplication::clipboard()->setText(part->to_tsv());
    _page.show_status_bar(sheetrules::copy_status_text(rows, cols.size()));
}
