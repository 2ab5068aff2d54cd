#include "modelresultdialog.h"
#include "forms/ui_form_modelresult.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include <QDir>
#include <QFileInfo>
#include <QPixmap>

#include <cstdio>

namespace {

const QString CLASSIFICATION_HELP = QStringLiteral(
    "Classification Accuracy % in plain English: \n\nLet's say you make predictions today and save the results. \n"
    "After the real event happens, you compare the actual classes and the predicted ones. Your model estimates that "
    "'accuracy %' times out of 100, you prediction will be correct.\n\nHigh Accuracy % = better classification model.");
const QString REGRESSION_HELP = QStringLiteral(
    "Regression MAE in plain English: \n\nLet's say you make several predictions today and save the results. \n"
    "After the real event happens, you compare the actual and the predicted values to get the errors (always as a "
    "positive value) in your prediction. Then you calculate the 'average' of these errors, which will give you the "
    "MAE.\n\nLow MAE = better regression model.");
// For a measure the dialog does not know, so that Help always has something to say.
const QString GENERAL_HELP = QStringLiteral(
    "The score tells how well the model predicted rows it was not trained on, measured by cross-validation on the "
    "Cloud Worker.\n\nCompare it with the scores of other models built for the same target.");

} // namespace

ModelResultDialog::ModelResultDialog(QWidget *parent, const ModelConfig &config, qint64 total_seconds)
    : ZLVDialog(parent), ui(std::make_unique<Ui::FormModelresult>()), model_config(config), help_text(GENERAL_HELP)
{
    ui->setupUi(this);
    const QPixmap header(QStringLiteral(":/rc/img/toolbar/crystal-ball.png"));
    if (!header.isNull())
        ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    connect(ui->download_xl_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_xl_check);
    connect(ui->mlflow_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_mlflow_check);
    connect(ui->mlflow_register_model_check, &QCheckBox::clicked, this,
            &ModelResultDialog::_on_mlflow_register_model_check);
    connect(ui->jupyter_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_jupyter_check);
    connect(ui->delete_all_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_delete_all_check);
    connect(ui->help_button, &QPushButton::clicked, this, &ModelResultDialog::_on_help_button);
    connect(ui->xl_path_button, &QToolButton::clicked, this, &ModelResultDialog::_on_xl_path_button);
    ui->xl_path_frame->hide();
    ui->xl_path_edit->setText(QDir::toNativeSeparators(
        QDir(CoreDef::WORKING_DIR())
            .filePath(QStringLiteral("models/excel/") + model_config.short_model_name + QLatin1Char('_') +
                      model_config.version_name + QLatin1Char('_') + ModelDef::XL_MODEL_FILE_NAME)));
    ui->model_summary_label->setText(duration_sentence(model_config.model_name, total_seconds));

    const QString problem = model_config.problem_type.toUpper();
    const bool classification = problem == QLatin1String("CLASSIFICATION");
    const QString s = model_config.score ? score_text(*model_config.score, classification) : QString();
    const QString e = model_config.excel_score ? score_text(*model_config.excel_score, classification) : QString();
    if (e.isEmpty())
        ui->download_xl_check->hide();
    ui->mlflow_check->setVisible(model_config.log_experiments);
    ui->mlflow_register_model_check->setVisible(model_config.log_experiments);
    // The experiment's page is offered only when the build logged one; otherwise the choice
    // says why it is off.
    const QString not_logged = experiment_not_logged_reason(model_config);
    if (!not_logged.isEmpty()) {
        ui->mlflow_check->setChecked(false);
        show_unavailable(ui->mlflow_check, not_logged);
    }
    QString sentence;
    if (classification) {
        ui->help_button->setText(QStringLiteral("What is Accuracy%?"));
        help_text = CLASSIFICATION_HELP;
        if (!s.isEmpty() && !e.isEmpty())
            sentence = QStringLiteral("<b>Accuracy</b> of the full fledged model is <b>") + s +
                       QStringLiteral("%</b>, and the accuracy of the Excel model is <b>") + e + QStringLiteral("%</b>.");
        else if (!s.isEmpty())
            sentence = QStringLiteral("<b>Accuracy</b> of the model is <b>") + s + QStringLiteral("%</b>.");
        else if (!e.isEmpty())
            sentence = QStringLiteral("<b>Accuracy</b> of the Excel model is <b>") + e + QStringLiteral("%</b>.");
    } else if (problem == QLatin1String("REGRESSION")) {
        ui->help_button->setText(QStringLiteral("What is MAE?"));
        help_text = REGRESSION_HELP;
        if (!s.isEmpty() && !e.isEmpty())
            sentence = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>") + s +
                       QStringLiteral("</b>, and the MAE for the Excel model is <b>") + e + QStringLiteral("</b>.");
        else if (!s.isEmpty())
            sentence = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the model is <b>") + s + QStringLiteral("</b>.");
        else if (!e.isEmpty())
            sentence =
                QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>") + e + QStringLiteral("</b>.");
    }
    ui->model_summary_label_2->setTextFormat(Qt::RichText);
    ui->model_summary_label_2->setText(sentence);
    change_font_size(ui->header_label, {.increment_size = 1});
    adjustSize();
}

ModelResultDialog::~ModelResultDialog() = default;

QString ModelResultDialog::experiment_not_logged_reason(const ModelConfig &config)
{
    if (!config.log_experiments)
        return {};
    const QString reason = config.options_not_applied.value(QStringLiteral("log_experiments"));
    if (!reason.isEmpty())
        return QStringLiteral("The experiment was not logged: ") + reason + QLatin1Char('.');
    const bool has_run = !config.log_exp_full_final_run_id.value_or(QString()).isEmpty()
                         || !config.log_exp_excel_final_run_id.value_or(QString()).isEmpty();
    if (config.log_exp_id.isEmpty() || !has_run)
        return QStringLiteral("The Cloud Worker reported no logged experiment to open.");
    return {};
}

QString ModelResultDialog::duration_sentence(const QString &model_name, qint64 total_seconds)
{
    qint64 minutes = total_seconds / 60;
    const qint64 seconds = total_seconds % 60;
    const qint64 hours = minutes / 60;
    minutes %= 60;
    const auto piece = [](qint64 n, const char *word) {
        return n > 0 ? QLatin1Char(' ') + QString::number(n) + QLatin1String(word) : QString();
    };
    return model_name + QStringLiteral(" model build is completed in") + piece(hours, " hours") +
           piece(minutes, " minutes") + piece(seconds, " seconds") + QLatin1Char('.');
}

QString ModelResultDialog::score_text(double score, bool classification)
{
    double value = score;
    if (classification) {
        // The C library rounds the exact binary value to two decimals, an exact tie to even.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.2f", score * 100);
        value = QByteArray(buffer).toDouble();
    }
    return NumberFormatUtil().format_float(value);
}

void ModelResultDialog::_on_xl_check()
{
    ui->xl_path_frame->setVisible(ui->download_xl_check->isChecked());
    adjustSize();
    if (ui->download_xl_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_mlflow_check()
{
    if (ui->mlflow_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_mlflow_register_model_check()
{
    if (ui->mlflow_register_model_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_jupyter_check()
{
    if (ui->jupyter_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_delete_all_check()
{
    if (!ui->delete_all_check->isChecked())
        return;
    ui->download_xl_check->setChecked(false);
    _on_xl_check();
    ui->mlflow_check->setChecked(false);
    ui->mlflow_register_model_check->setChecked(false);
    ui->jupyter_check->setChecked(false);
}

void ModelResultDialog::_on_help_button()
{
    alertbox.information(help_text, {.title = QStringLiteral("Help")});
}

void ModelResultDialog::_on_xl_path_button()
{
    const QString path = ModalSeam::get_save_file_name(
        this, QStringLiteral("Save Excel File"), QDir(appstatus.last_used_folder).filePath(QStringLiteral("model.xlsx")),
        QStringLiteral("Excel (*.xlsx)"));
    if (path.isEmpty())
        return;
    appstatus.last_used_folder = QFileInfo(path).absolutePath();
    ui->xl_path_edit->setText(path);
}
