/*
 * Connects a generated form's check boxes and logo buttons to two selection handlers, each of
 * which clears its group and ticks one box. The constructor sets the starting engine and then asks
 * for the model services. Their answer comes back through a callback, which may move the choice
 * from Airflow to the Python library and show the reason. The check boxes hold the choice itself,
 * and outcome() reads them on demand.
 */
#include "codeexportdialog.h"

#include "platformbase/iconbank.h"

#include "foundation/exceptionhook.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>

// Wires the form, picks the engine and sends the request. No template is picked here, so the first
// template tick is whatever the form sets up.
CodeExportDialog::CodeExportDialog(QWidget *parent, const QString &export_name, ZLVEng default_engine,
                                   std::shared_ptr<WorksheetManager> wsm) :
    ZLVDialog(parent), ui(std::make_unique<Ui::Form_scriptexport>())
{
    ui->setupUi(this);
    setWindowIcon(icons.code_icon);
    if (default_engine == ZLVEng::AUTO)
        default_engine = ZLVEng::PANDAS;
    setWindowTitle(QStringLiteral("Export Code and Deploy to Production"));
    change_font_size(ui->title_label, {.increment_size = 1});
    ui->header_img_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/toolbar/deploy.png"))
                                        .scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    change_font_size(ui->data_platform_label, {.increment_size = 1, .weight = QFont::Medium});
    change_font_size(ui->code_template_label, {.increment_size = 1, .weight = QFont::Medium});
    ui->export_name_edit->setText(export_name);

    // A click (which toggles a check box first) always ends with only its choice checked.
    const auto engine = [this](QAbstractButton *widget, ZLVEng value) {
        // The value is copied into the handler, which outlives this constructor. With the dialog
        // as context, the connection ends when the dialog is destroyed.
        connect(widget, &QAbstractButton::clicked, this, [this, value] { _handle_data_engine_selection(value); });
    };
    const auto code_template = [this](QAbstractButton *widget, const QString &value) {
        connect(widget, &QAbstractButton::clicked, this, [this, value] {
            // The template handler throws on an unknown name, and an exception must not escape
            // into Qt's event loop, so the call is guarded. The engine handler throws nothing
            // itself and is connected directly.
            run_guarded("code template choice", [&] { _handle_data_template_selection(value); });
        });
    };
    engine(ui->pandasPushButton, ZLVEng::PANDAS);
    engine(ui->daskPushButton, ZLVEng::DASK);
    engine(ui->rapidsPushButton, ZLVEng::RAPIDS);
    engine(ui->sparkPushButton, ZLVEng::SPARK);
    engine(ui->pandasCheckBox, ZLVEng::PANDAS);
    engine(ui->daskCheckBox, ZLVEng::DASK);
    engine(ui->rapidsCheckBox, ZLVEng::RAPIDS);
    // RAPIDS with Dask has no logo button in this wiring, so its check box is the one control that
    // selects it.
    engine(ui->rapidsDaskCheckBox, ZLVEng::RAPIDS_DASK);
    engine(ui->sparkCheckBox, ZLVEng::SPARK);
    code_template(ui->jupyterPushButton, JUPYTER);
    code_template(ui->pythonLibPushButton, PYTHON_LIB);
    code_template(ui->airflowPushButton, AIRFLOW);
    code_template(ui->jupyterCheckBox, JUPYTER);
    code_template(ui->pythonLibCheckBox, PYTHON_LIB);
    code_template(ui->airflowCheckBox, AIRFLOW);

    _handle_data_engine_selection(default_engine);
    // Created before the request below, because the handler of the answer writes to this label.
    airflow_unavailable_label = new QLabel(ui->airflowPushButton->parentWidget());
    airflow_unavailable_label->setObjectName(QStringLiteral("airflow_unavailable_label"));
    airflow_unavailable_label->setWordWrap(true);
    airflow_unavailable_label->hide();
    // rowCount() is one past the last row, so the label gets a new row of its own: with rows 0 to
    // 2 it lands in row 3, across two columns.
    ui->gridLayout_3->addWidget(airflow_unavailable_label, ui->gridLayout_3->rowCount(), 0, 1, 2);
    adjustSize();
    GetModelServicesThread::ask(this, wsm, [this](const ModelServices &answer) { _apply_model_services(answer); });
}

void CodeExportDialog::_apply_model_services(const ModelServices &services)
{
    // Kept whatever the answer says. An empty reason means pipelines are available, and the form
    // then stays as it is.
    model_services = services;
    if (services.pipelines_unavailable.isEmpty())
        return;
    // A pipeline nothing runs is no deployment: the library alone is what such a worker can use.
    const QString why = QStringLiteral("No Airflow pipeline is written: ") + services.pipelines_unavailable;
    const QString tip = why + QStringLiteral("\nThe Python library can be copied to an Airflow installation.");
    // The choice moves only if Airflow is ticked at this moment, so a Jupyter choice made while
    // the answer was on its way is kept.
    if (ui->airflowCheckBox->isChecked())
        _handle_data_template_selection(PYTHON_LIB);
    show_unavailable(ui->airflowCheckBox, tip);
    show_unavailable(ui->airflowPushButton, tip);
    airflow_unavailable_label->setText(why);
    airflow_unavailable_label->show();
    // The label takes up room now that it is shown, so the dialog is sized again.
    adjustSize();
}

CodeExportDialog::~CodeExportDialog() = default;

void CodeExportDialog::_handle_data_engine_selection(ZLVEng selected_engine)
{
    // Clearing all boxes first also covers a click on the ticked box, which has just unticked
    // itself. setChecked() emits no clicked signal, so this does not call itself again.
    ui->pandasCheckBox->setChecked(false);
    ui->daskCheckBox->setChecked(false);
    ui->rapidsCheckBox->setChecked(false);
    ui->rapidsDaskCheckBox->setChecked(false);
    ui->sparkCheckBox->setChecked(false);
    switch (selected_engine) {
    case ZLVEng::PANDAS:
    case ZLVEng::AUTO: ui->pandasCheckBox->setChecked(true); break;
    case ZLVEng::DASK: ui->daskCheckBox->setChecked(true); break;
    case ZLVEng::RAPIDS: ui->rapidsCheckBox->setChecked(true); break;
    case ZLVEng::RAPIDS_DASK: ui->rapidsDaskCheckBox->setChecked(true); break;
    case ZLVEng::SPARK: ui->sparkCheckBox->setChecked(true); break;
    }
}

void CodeExportDialog::_handle_data_template_selection(const QString &selected_template)
{
    ui->jupyterCheckBox->setChecked(false);
    ui->pythonLibCheckBox->setChecked(false);
    ui->airflowCheckBox->setChecked(false);
    // The names are compared exactly and with case, so "jupyter" would reach the throw below.
    if (selected_template == JUPYTER)
        ui->jupyterCheckBox->setChecked(true);
    else if (selected_template == PYTHON_LIB)
        ui->pythonLibCheckBox->setChecked(true);
    else if (selected_template == AIRFLOW)
        ui->airflowCheckBox->setChecked(true);
    else
        throw ZLVError(QStringLiteral("Unknown template ") + selected_template);
}

CodeExportDialogOutcome CodeExportDialog::outcome() const
{
    // Values are matched to the struct's fields by position, so both orders must change together.
    return {ui->pandasCheckBox->isChecked(),
            ui->daskCheckBox->isChecked(),
            ui->rapidsCheckBox->isChecked(),
            ui->rapidsDaskCheckBox->isChecked(),
            ui->sparkCheckBox->isChecked(),
            ui->jupyterCheckBox->isChecked(),
            ui->pythonLibCheckBox->isChecked(),
            ui->airflowCheckBox->isChecked(),
            ui->export_name_edit->text(),
            ui->view_exported_code_check->isChecked(),
            ui->save_conn_to_file_check->isChecked(),
            ui->save_cloud_credentials_check->isChecked()};
}
