#pragma once

#include "common/commonwidgets_dialog.h"
#include "modelsearchdialog.h"

#include "forms/ui_form_scriptexport.h"

#include "zelvorantcore/base/core_def.h"

#include <QString>

#include <memory>

class QLabel;
class WorksheetManager;

// What the code export dialog's form holds once it is accepted.
struct CodeExportDialogOutcome
{
    bool pandas = false;
    bool dask = false;
    bool rapids = false;
    bool rapids_dask = false;
    bool spark = false;
    bool jupyter = false;
    bool python_lib = false;
    bool airflow = false;
    QString export_name;
    bool view_exported_code = true;
    bool save_conn_to_file = true;
    bool save_cloud_credentials = false;
};

// Sets up the export of a worksheet's recipe as code: one data platform, one code template, the
// export name and three options. Each group is a single choice made of check boxes and logo
// buttons. The dialog checks nothing; its caller reads the form after exec(). A child window of
// `parent`, which owns it. GUI thread only.
class CodeExportDialog : public ZLVDialog
{
    Q_OBJECT

public:
    static inline const QString JUPYTER = QStringLiteral("JUPYTER");
    static inline const QString PYTHON_LIB = QStringLiteral("PYTHON_LIB");
    static inline const QString AIRFLOW = QStringLiteral("AIRFLOW");

    // AUTO counts as PANDAS. With the worksheet's `wsm`, the dialog asks its Cloud Worker whether
    // it runs Airflow pipelines, and where it does not, Airflow is unticked and says why.
    CodeExportDialog(QWidget *parent, const QString &export_name, ZLVEng default_engine = ZLVEng::PANDAS,
                     std::shared_ptr<WorksheetManager> wsm = {});
    ~CodeExportDialog() override;

    // The form's state as one value.
    CodeExportDialogOutcome outcome() const;

    // Checks exactly the box of the engine (or template). An unknown template throws ZLVError
    // with every template box unchecked.
    void _handle_data_engine_selection(ZLVEng selected_engine);
    void _handle_data_template_selection(const QString &selected_template);
    // Takes the worker's answer: without Airflow, the Python library is chosen in its place.
    void _apply_model_services(const ModelServices &services);

    std::unique_ptr<Ui::Form_scriptexport> ui;
    // What the worker offers, once it has said.
    std::optional<ModelServices> model_services;
    // Why no Airflow pipeline can be chosen, shown under the templates; hidden while they can.
    QLabel *airflow_unavailable_label = nullptr;
};
