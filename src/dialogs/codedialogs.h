#pragma once

// The code export dialog: data engines, code templates, the export name and the export options.

#include "zelvorantcore/base/core_def.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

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

// One engine and one template are chosen at a time: ticking a box unticks the others of its row.
class CodeExportDialog : public QDialog
{
    Q_OBJECT

public:
    static inline const QString JUPYTER = QStringLiteral("JUPYTER");
    static inline const QString PYTHON_LIB = QStringLiteral("PYTHON_LIB");
    static inline const QString AIRFLOW = QStringLiteral("AIRFLOW");

    // AUTO counts as PANDAS.
    CodeExportDialog(QWidget *parent, const QString &export_name, ZLVEng default_engine = ZLVEng::PANDAS);

    CodeExportDialogOutcome outcome() const;

    QCheckBox *pandasCheckBox = nullptr;
    QCheckBox *daskCheckBox = nullptr;
    QCheckBox *rapidsCheckBox = nullptr;
    QCheckBox *rapidsDaskCheckBox = nullptr;
    QCheckBox *sparkCheckBox = nullptr;
    QCheckBox *jupyterCheckBox = nullptr;
    QCheckBox *pythonLibCheckBox = nullptr;
    QCheckBox *airflowCheckBox = nullptr;
    QLineEdit *export_name_edit = nullptr;
    QCheckBox *view_exported_code_check = nullptr;
    QCheckBox *save_conn_to_file_check = nullptr;
    QCheckBox *save_cloud_credentials_check = nullptr;
};
