/*
 * Builds a modal form from plain Qt widgets and reads it back as one value. The constructor
 * creates a row of engine boxes, a row of template boxes, the name field and the option boxes, and
 * each row is tied together so that a click leaves one box ticked. OK and Cancel just close the
 * dialog; nothing is stored on the way, so outcome() reads the widgets directly and needs the
 * dialog to be still alive.
 */
#include "codedialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

// Ticking one box of a row unticks the others; a box cannot be unticked by itself.
void make_exclusive(const QList<QCheckBox *> &boxes)
{
    // The handlers hang on clicked, which setChecked() does not emit, so changing the other boxes
    // inside a handler starts no further round.
    for (QCheckBox *box : boxes) {
        // The list is captured by value because the caller's list is gone once the constructor
        // returns. Clicking a ticked box first unticks it, and the loop then ticks it again.
        QObject::connect(box, &QCheckBox::clicked, box, [box, boxes] {
            for (QCheckBox *other : boxes)
                other->setChecked(other == box);
        });
    }
}

} // namespace

CodeExportDialog::CodeExportDialog(QWidget *parent, const QString &export_name, ZLVEng default_engine)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Export Code and Deploy to Production"));
    auto *layout = new QVBoxLayout(this);

    auto *engines = new QGroupBox(QStringLiteral("Data platform"), this);
    auto *engine_row = new QHBoxLayout(engines);
    pandasCheckBox = new QCheckBox(QStringLiteral("Pandas"), engines);
    daskCheckBox = new QCheckBox(QStringLiteral("Dask"), engines);
    rapidsCheckBox = new QCheckBox(QStringLiteral("RAPIDS"), engines);
    rapidsDaskCheckBox = new QCheckBox(QStringLiteral("RAPIDS+Dask"), engines);
    sparkCheckBox = new QCheckBox(QStringLiteral("Spark"), engines);
    const QList<QCheckBox *> engine_boxes{pandasCheckBox, daskCheckBox, rapidsCheckBox, rapidsDaskCheckBox,
                                          sparkCheckBox};
    for (QCheckBox *box : engine_boxes)
        engine_row->addWidget(box);
    make_exclusive(engine_boxes);
    // All engine boxes start unticked, so ticking one here is enough. This runs no click handler,
    // which means nothing would clear a second box ticked from code.
    switch (default_engine) {
    case ZLVEng::DASK: daskCheckBox->setChecked(true); break;
    case ZLVEng::RAPIDS: rapidsCheckBox->setChecked(true); break;
    case ZLVEng::RAPIDS_DASK: rapidsDaskCheckBox->setChecked(true); break;
    case ZLVEng::SPARK: sparkCheckBox->setChecked(true); break;
    case ZLVEng::AUTO:
    case ZLVEng::PANDAS: pandasCheckBox->setChecked(true); break;
    }
    layout->addWidget(engines);

    auto *templates = new QGroupBox(QStringLiteral("Code template"), this);
    auto *template_row = new QHBoxLayout(templates);
    jupyterCheckBox = new QCheckBox(QStringLiteral("Jupyter notebook"), templates);
    pythonLibCheckBox = new QCheckBox(QStringLiteral("Python library"), templates);
    airflowCheckBox = new QCheckBox(QStringLiteral("Airflow pipeline"), templates);
    const QList<QCheckBox *> template_boxes{jupyterCheckBox, pythonLibCheckBox, airflowCheckBox};
    for (QCheckBox *box : template_boxes)
        template_row->addWidget(box);
    make_exclusive(template_boxes);
    airflowCheckBox->setChecked(true);
    layout->addWidget(templates);

    // The form layout gets no parent here; addLayout() below hands it to the dialog's main layout.
    auto *form = new QFormLayout;
    export_name_edit = new QLineEdit(export_name, this);
    form->addRow(QStringLiteral("Export name"), export_name_edit);
    layout->addLayout(form);
    view_exported_code_check = new QCheckBox(QStringLiteral("View code after export is completed"), this);
    view_exported_code_check->setChecked(true);
    save_conn_to_file_check = new QCheckBox(QStringLiteral("Save data connections in separate file(s)"), this);
    save_conn_to_file_check->setChecked(true);
    // Left unticked, so credentials go into the outcome as wanted when the user asks for them.
    save_cloud_credentials_check = new QCheckBox(QStringLiteral("Include cloud credentials in exported code"), this);
    layout->addWidget(view_exported_code_check);
    layout->addWidget(save_conn_to_file_check);
    layout->addWidget(save_cloud_credentials_check);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

CodeExportDialogOutcome CodeExportDialog::outcome() const
{
    // The braces fill CodeExportDialogOutcome by position. Most of its fields are bools, so
    // swapping two lines here or two fields in the struct would still compile and mix up the
    // answers.
    return {pandasCheckBox->isChecked(),
            daskCheckBox->isChecked(),
            rapidsCheckBox->isChecked(),
            rapidsDaskCheckBox->isChecked(),
            sparkCheckBox->isChecked(),
            jupyterCheckBox->isChecked(),
            pythonLibCheckBox->isChecked(),
            airflowCheckBox->isChecked(),
            export_name_edit->text(),
            view_exported_code_check->isChecked(),
            save_conn_to_file_check->isChecked(),
            save_cloud_credentials_check->isChecked()};
}
