/*
 * Runs the model and code export dialogs modally and turns their widgets into plain outcome
 * values, so that the page does not touch a dialog after it closes. Calls go through one
 * replaceable set of dialogs held in a function-local static, created on first use. An empty
 * optional means that there is nothing to act on.
 */
#include "modeldialogs.h"
#include "forms/ui_form_modelbuild.h"
#include "forms/ui_form_modelresult.h"
#include "forms/ui_form_predict.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSaveFile>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

// The values are matched to the struct by position, so their order must follow the field order;
// two strings swapped here would still compile.
PredictDialogOutcome PredictDialogOutcome::of(const PredictDialog &dialog)
{
    return {dialog.open_mlflow_ui, dialog.is_mlflow_location(), dialog.model_conf_data, dialog.get_selected_features(),
            dialog.ui->model_path_line_edit->text(), dialog.ui->predicted_label_name_line_edit->text()};
}

// --- the seam -----------------------------------------------------------------------------------

namespace {

// Returns a reference to the shared pointer itself, so that install() can swap the stored set in
// place.
std::shared_ptr<WSTabModelDialogs> &installed()
{
    static std::shared_ptr<WSTabModelDialogs> dialogs = std::make_shared<DefaultWSTabModelDialogs>();
    return dialogs;
}

} // namespace

WSTabModelDialogs &WSTabModelDialogs::instance()
{
    return *installed();
}

std::shared_ptr<WSTabModelDialogs> WSTabModelDialogs::install(std::shared_ptr<WSTabModelDialogs> dialogs)
{
    // After the swap below, the parameter holds the previous set. The caller can pass it back
    // later to restore it; dropping the last pointer to it destroys it, along with the target of
    // any reference obtained from instance().
    if (!dialogs)
        dialogs = std::make_shared<DefaultWSTabModelDialogs>();
    std::swap(installed(), dialogs);
    return dialogs;
}

std::optional<BuildModelDialogOutcome> DefaultWSTabModelDialogs::build_model(QWidget *parent,
                                                                             const BuildModelDialogInput &input)
{
    BuildModelDialog dialog(parent, input.wsm, input.tab_name);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    // The dialog lives on the stack, so the widgets are copied out before it goes out of scope.
    // The texts are passed on unconverted.
    const auto &ui = *dialog.ui;
    BuildModelDialogOutcome out;
    out.target = ui.target_combo->currentData(Qt::UserRole);
    out.model_name = ui.model_name_edit->text();
    out.modeling_type = ui.modeling_type_combo->currentText();
    out.training_samples = ui.training_samples_edit->text();
    out.model_desc = ui.model_desc_text_edit->toPlainText();
    out.build_full = ui.build_full_check->isChecked();
    out.build_excel = ui.build_excel_check->isChecked();
    out.excel_rows = ui.excel_rows_edit->text();
    out.limit_models = ui.limit_models_edit->text();
    out.log_exp = ui.log_exp_check->isChecked();
    out.log_exp_name = ui.log_exp_name_edit->text();
    out.fairness_features = ui.fairness_features_edit->text();
    out.explain = ui.explain_check->isChecked();
    out.use_gpu = ui.use_gpu_check->isChecked();
    return out;
}

std::optional<ModelStatusOutcome> DefaultWSTabModelDialogs::model_status(
    QWidget *parent, ModelStatusProvider provider, const std::function<void(ModelStatusHandle)> &opened)
{
    // Allocated on the heap and watched by a QPointer, because the parent may be destroyed while
    // the nested event loop runs and would delete the dialog with it.
    QPointer<ModelStatusDialog> dialog = new ModelStatusDialog(parent, std::move(provider));
    // Handed over before exec, which blocks until the dialog closes. The functions hold their own
    // QPointer, so a handle kept for longer does nothing on reject and answers false for
    // saving_logs once the dialog is gone.
    if (opened)
        opened({[dialog] {
                    if (dialog)
                        dialog->reject();
                },
                [dialog] { return dialog && dialog->saving_logs; }});
    const int result = ModalSeam::exec(dialog);
    if (!dialog)
        return std::nullopt;
    // Copied before the dialog is scheduled for deletion. The flags reach the caller only if the
    // dialog was accepted, an abort request included.
    const ModelStatusOutcome outcome{dialog->abort_requested, dialog->open_log_folder_requested};
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        return std::nullopt;
    return outcome;
}

std::optional<ModelResultDialogOutcome> DefaultWSTabModelDialogs::model_result(QWidget *parent,
                                                                               const ModelConfig &model_config,
                                                                               qint64 total_seconds)
{
    ModelResultDialog dialog(parent, model_config, total_seconds);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    // Read in the order the follow-ups run; hidden choices count as unchecked.
    const auto &ui = *dialog.ui;
    return ModelResultDialogOutcome{ui.mlflow_register_model_check->isChecked(), ui.mlflow_check->isChecked(),
                                    ui.download_xl_check->isChecked(), ui.xl_path_edit->text(),
                                    ui.jupyter_check->isChecked()};
}

std::optional<PredictDialogOutcome> DefaultWSTabModelDialogs::predict(QWidget *parent, const PredictDialogInput &input)
{
    // The dialog's callback fills this in, so the result of exec is not needed: if the callback
    // never ran, the outcome is still empty. It is declared before the dialog because the callback
    // refers to it.
    std::optional<PredictDialogOutcome> outcome;
    PredictDialog dialog(parent, input.wsm, input.parent_tab_id, input.arr_all_columns,
                         [&outcome](PredictDialog &accepted) { outcome = PredictDialogOutcome::of(accepted); },
                         input.mlflow_tracking_uri);
    ModalSeam::exec(&dialog);
    return outcome;
}

std::optional<CodeExportDialogOutcome> DefaultWSTabModelDialogs::code_export(QWidget *parent,
                                                                             const QString &export_name,
                                                                             ZLVEng default_engine,
                                                                             const std::shared_ptr<WorksheetManager> &wsm)
{
    CodeExportDialog dialog(parent, export_name, default_engine, wsm);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.outcome();
}
