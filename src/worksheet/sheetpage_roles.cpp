// The worksheet page's role objects and the page's commands that forward to them.
#include "sheetpage.h"

#include "codeconsent.h"
#include "columnview.h"
#include "excelroundtrip.h"
#include "modelcommands.h"
#include "saveandexport.h"
#include "stepcommands.h"
#include "workerlink.h"
#include "steprunner.h"
#include "codeexport.h"
#include "excelroundtrip.h"
#include "modelcommands.h"
#include "saveandexport.h"
#include "sheetanalysis.h"

struct WSTabRoles
{
    explicit WSTabRoles(WSTab &page)
        : model_commands(page)
        , excel_round_trip(page)
        , save_and_export(page)
        , code_consent(page)
        , step_commands(page)
        , worker_link(page)
        , column_view(page)
        , step_runner(page)
        , sheet_analysis(page)
        , code_export(page)
    {
    }

    ModelCommands model_commands;
    ExcelRoundTrip excel_round_trip;
    SaveAndExport save_and_export;
    CodeConsent code_consent;
    StepCommands step_commands;
    WorkerLink worker_link;
    ColumnView column_view;
    StepRunner step_runner;
    SheetAnalysis sheet_analysis;
    CodeExport code_export;
};

void WSTabRolesDeleter::operator()(WSTabRoles *roles) const
{
    delete roles;
}

WSTabRoles *WSTab::_make_roles(WSTab &page)
{
    return new WSTabRoles(page);
}

ModelCommands &WSTab::model_commands() const { return _roles->model_commands; }
ExcelRoundTrip &WSTab::excel_round_trip() const { return _roles->excel_round_trip; }
SaveAndExport &WSTab::save_and_export() const { return _roles->save_and_export; }
CodeConsent &WSTab::code_consent() const { return _roles->code_consent; }
StepCommands &WSTab::step_commands() const { return _roles->step_commands; }
WorkerLink &WSTab::worker_link() const { return _roles->worker_link; }
ColumnView &WSTab::column_view() const { return _roles->column_view; }
StepRunner &WSTab::step_runner() const { return _roles->step_runner; }
SheetAnalysis &WSTab::sheet_analysis() const { return _roles->sheet_analysis; }
CodeExport &WSTab::code_export() const { return _roles->code_export; }

// --- models and prediction ------------------------------------------------------------------------

void WSTab::_on_model() { model_commands()._on_model(); }
void WSTab::on_predict() { model_commands().on_predict(); }
qint64 WSTab::_node_free_mem_bytes() const { return model_commands()._node_free_mem_bytes(); }
bool WSTab::_model_start_questions() { return model_commands()._model_start_questions(); }
std::pair<QString, QString> WSTab::_get_current_model_build_status() const
{
    return model_commands()._get_current_model_build_status();
}
void WSTab::_on_create_and_check_model_thread_finished() { model_commands()._on_create_and_check_model_thread_finished(); }
void WSTab::update_progress_bar(int percent, const QString &text) { model_commands().update_progress_bar(percent, text); }
void WSTab::_open_model_dir_in_jupyter(bool show_notebook) { model_commands()._open_model_dir_in_jupyter(show_notebook); }
void WSTab::_on_predict_dialog_ok(const PredictDialogOutcome &dialog) { model_commands()._on_predict_dialog_ok(dialog); }
void WSTab::_open_mlflow_ui() { model_commands()._open_mlflow_ui(); }

// --- Excel round trip -----------------------------------------------------------------------------

void WSTab::on_xl_prep() { excel_round_trip().on_xl_prep(); }
void WSTab::_handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning)
{
    excel_round_trip()._handle_dp_file(dp_content, dp_error_and_warning);
}
void WSTab::_xl_export_finished() { excel_round_trip()._xl_export_finished(); }
void WSTab::_xl_import_finished() { excel_round_trip()._xl_import_finished(); }
void WSTab::_place_downloaded_file(const QString &downloaded_path, const QString &destination)
{
    ExcelRoundTrip::place_downloaded_file(downloaded_path, destination);
}

// --- saving, export and copy ----------------------------------------------------------------------

void WSTab::save(SaveMode save_mode) { save_and_export().save(save_mode); }
void WSTab::copy() { save_and_export().copy(); }
void WSTab::_save_ws(const LocalFileConnConf &target, bool include_data, std::function<void()> on_saved)
{
    save_and_export()._save_ws(target, include_data, std::move(on_saved));
}
void WSTab::_on_save_dialog_ok(const SaveDialogOutcome &dialog) { save_and_export()._on_save_dialog_ok(dialog); }
void WSTab::_on_export_data_finished() { save_and_export()._on_export_data_finished(); }
void WSTab::_copy_df() { save_and_export()._copy_df(); }

// --- code that came with a worksheet file ---------------------------------------------------------

bool WSTab::_check_untrusted_code(bool replay) { return code_consent()._check_untrusted_code(replay); }
bool WSTab::_code_may_leave(const StepList &recipe, const QString &command)
{
    return code_consent()._code_may_leave(recipe, command);
}
