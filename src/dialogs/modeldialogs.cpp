#include "modeldialogs.h"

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

// --- build status -------------------------------------------------------------------------------

ModelStatusDialog::ModelStatusDialog(QWidget *parent, ModelStatusProvider provider)
    : QDialog(parent), _provider(std::move(provider))
{
    setWindowTitle(QStringLiteral("AI model build"));
    resize(720, 480);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Summary"), this));
    _summary = new QPlainTextEdit(this);
    _summary->setReadOnly(true);
    layout->addWidget(_summary, 1);
    layout->addWidget(new QLabel(QStringLiteral("Build log"), this));
    _log = new QPlainTextEdit(this);
    _log->setReadOnly(true);
    _log->setFont(QFont(QStringLiteral("monospace")));
    layout->addWidget(_log, 2);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *abort = buttons->addButton(QStringLiteral("Abort build"), QDialogButtonBox::DestructiveRole);
    QPushButton *folder = buttons->addButton(QStringLiteral("Open log in Jupyter"), QDialogButtonBox::ActionRole);
    QPushButton *save = buttons->addButton(QStringLiteral("Save log..."), QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Close);
    connect(abort, &QPushButton::clicked, this, [this] {
        abort_requested = true;
        accept();
    });
    connect(folder, &QPushButton::clicked, this, [this] {
        open_log_folder_requested = true;
        accept();
    });
    connect(save, &QPushButton::clicked, this, &ModelStatusDialog::_save_log);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &ModelStatusDialog::refresh);
    _timer->start(AppDef::MODEL_DETAILS_DIALOG_REFRESH_INTERVAL_MSEC);
    refresh();
}

void ModelStatusDialog::refresh()
{
    if (!_provider)
        return;
    const auto [summary, log] = _provider();
    if (_summary->toPlainText() != summary)
        _summary->setPlainText(summary);
    if (_log->toPlainText() != log) {
        _log->setPlainText(log);
        _log->verticalScrollBar()->setValue(_log->verticalScrollBar()->maximum());
    }
}

void ModelStatusDialog::_save_log()
{
    saving_logs = true;
    const QString path = ModalSeam::get_save_file_name(this, QStringLiteral("Save build log"), {},
                                                       QStringLiteral("Text files (*.txt *.log)"));
    if (!path.isEmpty()) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(_log->toPlainText().toUtf8()) < 0 || !file.commit())
            ModalSeam::exec_message_box(new QMessageBox(QMessageBox::Warning, QStringLiteral("Save build log"),
                                                        QStringLiteral("The log could not be saved: ") +
                                                            file.errorString(),
                                                        QMessageBox::Ok, this));
    }
    saving_logs = false;
}

// --- result -------------------------------------------------------------------------------------

ModelResultDialog::ModelResultDialog(QWidget *parent, const ModelConfig &c, qint64 total_seconds) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("AI model built"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Model"), new QLabel(c.model_name, this));
    form->addRow(QStringLiteral("Target"), new QLabel(c.target, this));
    form->addRow(QStringLiteral("Build time"),
                 new QLabel(QStringLiteral("%1 min %2 s").arg(total_seconds / 60).arg(total_seconds % 60), this));
    const QString score_name = c.score_name.isEmpty() ? QStringLiteral("Score") : c.score_name;
    if (c.score)
        form->addRow(score_name, new QLabel(QString::number(*c.score, 'g', 6), this));
    if (c.excel_score)
        form->addRow(QStringLiteral("Excel model ") + score_name, new QLabel(QString::number(*c.excel_score, 'g', 6), this));
    if (!c.summary.isEmpty()) {
        auto *summary = new QPlainTextEdit(c.summary, this);
        summary->setReadOnly(true);
        summary->setMaximumHeight(140);
        form->addRow(QStringLiteral("Summary"), summary);
    }
    layout->addLayout(form);
    mlflow_register_model_check = new QCheckBox(QStringLiteral("Register the model in MLflow"), this);
    mlflow_check = new QCheckBox(QStringLiteral("Open the experiment in MLflow"), this);
    mlflow_register_model_check->setVisible(c.log_experiments);
    mlflow_check->setVisible(c.log_experiments);
    download_xl_check = new QCheckBox(QStringLiteral("Download the Excel model to"), this);
    xl_path_edit = new QLineEdit(this);
    auto *xl_row = new QHBoxLayout;
    xl_row->addWidget(download_xl_check);
    xl_row->addWidget(xl_path_edit);
    download_xl_check->setVisible(c.excel_score.has_value());
    xl_path_edit->setVisible(c.excel_score.has_value());
    jupyter_check = new QCheckBox(QStringLiteral("Open the model's notebook in Jupyter"), this);
    layout->addWidget(mlflow_register_model_check);
    layout->addWidget(mlflow_check);
    layout->addLayout(xl_row);
    layout->addWidget(jupyter_check);
    layout->addWidget(ok_cancel(this));
}

ModelResultDialogOutcome ModelResultDialog::outcome() const
{
    return {mlflow_register_model_check->isVisible() && mlflow_register_model_check->isChecked(),
            mlflow_check->isVisible() && mlflow_check->isChecked(),
            download_xl_check->isChecked() && !download_xl_check->isHidden(), xl_path_edit->text(),
            jupyter_check->isChecked()};
}

// --- prediction ---------------------------------------------------------------------------------

PredictDialog::PredictDialog(QWidget *parent, const PredictDialogInput &input)
    : QDialog(parent), _columns(input.arr_all_columns)
{
    setWindowTitle(QStringLiteral("Predict"));
    resize(560, 420);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    location_combo = new QComboBox(this);
    // The model built on the worker is offered there, where it lies.
    if (!input.node_model_conf_path.isEmpty())
        location_combo->addItem(LOCATION_NODE);
    location_combo->addItems({LOCATION_LOCAL, LOCATION_MLFLOW});
    form->addRow(QStringLiteral("Model location"), location_combo);
    model_path_line_edit = new QLineEdit(this);
    auto *browse = new QPushButton(QStringLiteral("Browse..."), this);
    auto *path_row = new QHBoxLayout;
    path_row->addWidget(model_path_line_edit, 1);
    path_row->addWidget(browse);
    form->addRow(QStringLiteral("Model"), path_row);
    predicted_label_name_line_edit = new QLineEdit(this);
    form->addRow(QStringLiteral("Predicted column"), predicted_label_name_line_edit);
    layout->addLayout(form);
    layout->addWidget(new QLabel(QStringLiteral("Model features and the columns that feed them"), this));
    _feature_layout = new QVBoxLayout;
    layout->addLayout(_feature_layout);
    layout->addStretch(1);
    _message = new QLabel(this);
    _message->setWordWrap(true);
    layout->addWidget(_message);
    layout->addWidget(ok_cancel(this));
    connect(browse, &QPushButton::clicked, this, &PredictDialog::_browse);
    connect(location_combo, &QComboBox::currentTextChanged, this, [this, browse] {
        browse->setEnabled(!is_mlflow_location());
    });
    if (!input.node_model_conf_path.isEmpty())
        load_model_conf(input.node_model_conf_path, input.node_model_conf_data);
    else
        location_combo->setCurrentText(LOCATION_LOCAL);
}

bool PredictDialog::load_model_conf(const QString &path, const QString &conf_text)
{
    const QJsonObject conf = QJsonDocument::fromJson(conf_text.toUtf8()).object();
    const QJsonArray features = conf.value(QStringLiteral("feature_list")).toArray();
    if (conf.isEmpty() || features.isEmpty()) {
        _message->setText(QStringLiteral("%1 is not a model configuration.").arg(path));
        return false;
    }
    model_path_line_edit->setText(path);
    model_conf_data = conf_text;
    const QString label = conf.value(QStringLiteral("predicted_label_name")).toString();
    predicted_label_name_line_edit->setText(label.isEmpty() ? conf.value(QStringLiteral("target")).toString() +
                                                                  QStringLiteral("_prediction")
                                                            : label);
    qDeleteAll(_feature_combos);
    _feature_combos.clear();
    while (QLayoutItem *item = _feature_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QJsonValue &value : features) {
        const QString feature = value.toString();
        auto *row = new QWidget(this);
        auto *row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->addWidget(new QLabel(feature, row), 1);
        auto *combo = new QComboBox(row);
        combo->addItem(QString());
        combo->addItems(_columns);
        // A column of the same name, in any letter case, is the feature's column.
        for (const QString &column : std::as_const(_columns)) {
            if (column.compare(feature, Qt::CaseInsensitive) == 0) {
                combo->setCurrentText(column);
                break;
            }
        }
        row_layout->addWidget(combo, 1);
        _feature_layout->addWidget(row);
        _feature_combos << combo;
    }
    _message->clear();
    return true;
}

void PredictDialog::_browse()
{
    const QString path = ModalSeam::get_open_file_name(this, QStringLiteral("Choose a model"), {},
                                                       QStringLiteral("Model configuration (*.conf)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        _message->setText(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
        return;
    }
    // A model chosen here is uploaded from this computer.
    if (load_model_conf(path, QString::fromUtf8(file.readAll())))
        location_combo->setCurrentText(LOCATION_LOCAL);
}

QStringList PredictDialog::get_selected_features() const
{
    QStringList features;
    for (const QComboBox *combo : _feature_combos)
        features << combo->currentText();
    return features;
}

bool PredictDialog::is_mlflow_location() const
{
    return location_combo->currentText().contains(QLatin1String("mlflow"), Qt::CaseInsensitive);
}

PredictDialogOutcome PredictDialog::outcome() const
{
    return {open_mlflow_ui, is_mlflow_location(), model_conf_data, get_selected_features(),
            model_path_line_edit->text(), predicted_label_name_line_edit->text()};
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
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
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
    return dialog.outcome();
}

std::optional<PredictDialogOutcome> DefaultWSTabModelDialogs::predict(QWidget *parent, const PredictDialogInput &input)
{
    PredictDialog dialog(parent, input);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.outcome();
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
