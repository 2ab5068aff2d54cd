#include "modeldialogs.h"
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

namespace {

QDialogButtonBox *ok_cancel(QDialog *dialog)
{
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QLineEdit *digits_edit(QWidget *parent, const QString &text = {})
{
    auto *edit = new QLineEdit(text, parent);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,12}")), edit));
    return edit;
}

} // namespace

// --- build options ------------------------------------------------------------------------------

BuildModelDialog::BuildModelDialog(QWidget *parent, const BuildModelDialogInput &input) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Build AI model: ") + input.tab_name);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    target_combo = new QComboBox(this);
    target_combo->addItem(QStringLiteral("Please select"));
    for (qsizetype i = 0; i < input.column_list.size(); ++i) {
        // Date-times are not offered as targets.
        if (input.col_type_list.value(i).contains(QLatin1String("time")))
            continue;
        target_combo->addItem(input.column_list[i], input.column_list[i]);
    }
    form->addRow(QStringLiteral("Column to predict"), target_combo);
    modeling_type_combo = new QComboBox(this);
    modeling_type_combo->addItems({QStringLiteral("Classification"), QStringLiteral("Regression")});
    form->addRow(QStringLiteral("Modelling type"), modeling_type_combo);
    model_name_edit = new QLineEdit(this);
    model_name_edit->setPlaceholderText(QStringLiteral("<target> prediction"));
    form->addRow(QStringLiteral("Model name"), model_name_edit);
    model_desc_text_edit = new QPlainTextEdit(this);
    model_desc_text_edit->setMaximumHeight(60);
    form->addRow(QStringLiteral("Description"), model_desc_text_edit);
    training_samples_edit = digits_edit(this, QStringLiteral("100000"));
    form->addRow(QStringLiteral("Training samples"), training_samples_edit);
    limit_models_edit = new QLineEdit(this);
    limit_models_edit->setPlaceholderText(QStringLiteral("e.g. linear, random_forest, gradient_boosting"));
    form->addRow(QStringLiteral("Limit to algorithms"), limit_models_edit);
    fairness_features_edit = new QLineEdit(this);
    form->addRow(QStringLiteral("Fairness columns"), fairness_features_edit);
    build_full_check = new QCheckBox(QStringLiteral("Build full model"), this);
    build_full_check->setChecked(true);
    form->addRow(build_full_check);
    build_excel_check = new QCheckBox(QStringLiteral("Build Excel model"), this);
    excel_rows_edit = digits_edit(this, QString::number(AppDef::RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL));
    auto *excel_row = new QHBoxLayout;
    excel_row->addWidget(build_excel_check);
    excel_row->addWidget(new QLabel(QStringLiteral("rows"), this));
    excel_row->addWidget(excel_rows_edit);
    form->addRow(excel_row);
    log_exp_check = new QCheckBox(QStringLiteral("Log experiments"), this);
    log_exp_name_edit = new QLineEdit(this);
    log_exp_name_edit->setPlaceholderText(QStringLiteral("experiment name"));
    auto *log_row = new QHBoxLayout;
    log_row->addWidget(log_exp_check);
    log_row->addWidget(log_exp_name_edit);
    form->addRow(log_row);
    explain_check = new QCheckBox(QStringLiteral("Explain the model"), this);
    use_gpu_check = new QCheckBox(QStringLiteral("Use GPU"), this);
    form->addRow(explain_check);
    form->addRow(use_gpu_check);
    layout->addLayout(form);
    layout->addWidget(ok_cancel(this));
}

BuildModelDialogOutcome BuildModelDialog::outcome() const
{
    BuildModelDialogOutcome out;
    out.target = target_combo->currentData();
    out.model_name = model_name_edit->text();
    out.modeling_type = modeling_type_combo->currentText();
    out.training_samples = training_samples_edit->text();
    out.model_desc = model_desc_text_edit->toPlainText();
    out.build_full = build_full_check->isChecked();
    out.build_excel = build_excel_check->isChecked();
    out.excel_rows = excel_rows_edit->text();
    out.limit_models = limit_models_edit->text();
    out.log_exp = log_exp_check->isChecked();
    out.log_exp_name = log_exp_name_edit->text();
    out.fairness_features = fairness_features_edit->text();
    out.explain = explain_check->isChecked();
    out.use_gpu = use_gpu_check->isChecked();
    return out;
}

PredictDialogOutcome PredictDialogOutcome::of(const PredictDialog &dialog)
{
    return {dialog.open_mlflow_ui, dialog.is_mlflow_location(), dialog.model_conf_data, dialog.get_selected_features(),
            dialog.ui->model_path_line_edit->text(), dialog.ui->predicted_label_name_line_edit->text()};
}

// --- the seam -----------------------------------------------------------------------------------

namespace {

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
    if (!dialogs)
        dialogs = std::make_shared<DefaultWSTabModelDialogs>();
    std::swap(installed(), dialogs);
    return dialogs;
}

std::optional<BuildModelDialogOutcome> DefaultWSTabModelDialogs::build_model(QWidget *parent,
                                                                             const BuildModelDialogInput &input)
{
    BuildModelDialog dialog(parent, input);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.outcome();
}

std::optional<ModelStatusOutcome> DefaultWSTabModelDialogs::model_status(
    QWidget *parent, ModelStatusProvider provider, const std::function<void(ModelStatusHandle)> &opened)
{
    QPointer<ModelStatusDialog> dialog = new ModelStatusDialog(parent, std::move(provider));
    if (opened)
        opened({[dialog] {
                    if (dialog)
                        dialog->reject();
                },
                [dialog] { return dialog && dialog->saving_logs; }});
    const int result = ModalSeam::exec(dialog);
    if (!dialog)
        return std::nullopt;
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
    std::optional<PredictDialogOutcome> outcome;
    PredictDialog dialog(parent, input.wsm, input.parent_tab_id, input.arr_all_columns,
                         [&outcome](PredictDialog &accepted) { outcome = PredictDialogOutcome::of(accepted); },
                         input.mlflow_tracking_uri);
    ModalSeam::exec(&dialog);
    return outcome;
}

std::optional<CodeExportDialogOutcome> DefaultWSTabModelDialogs::code_export(QWidget *parent,
                                                                             const QString &export_name,
                                                                             ZLVEng default_engine)
{
    CodeExportDialog dialog(parent, export_name, default_engine);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.outcome();
}
