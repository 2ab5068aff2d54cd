#pragma once

// The dialogs of the worksheet page's Cloud Worker, Excel and analysis commands: the Cloud Worker
// configuration (in the dialogs' layer) and the review of detected steps. Each
// runs through ModalSeam::exec, so a test fills its fields and accepts it. GUI thread only.

#include "dialogs/workerconfigdialog.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/ws.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class WorksheetManager;

// Reviews change content of the Excel round trip: the commands (editable, detected again on
// request), the steps they make after the current recipe, and the errors and warnings. Accepted,
// updated_step_list is the whole recipe to apply in place of the current one.
class DPStepsDialog : public QDialog
{
    Q_OBJECT

public:
    DPStepsDialog(QWidget *parent, const StepList &original_step_list, std::shared_ptr<WorksheetManager> wsm,
                  const QString &tab_name, const QString &dp_content, const QString &dp_error_and_warning);

    // Reads the commands again into the list of detected steps.
    void detect();

    StepList detected_steps;
    StepList updated_step_list;
    bool change_made = false;
    QString errors;

    QPlainTextEdit *dp_edit = nullptr;
    QListWidget *step_list_widget = nullptr;
    QPlainTextEdit *error_view = nullptr;

private:
    void _accept();

    const StepList _original_step_list;
    const std::shared_ptr<WorksheetManager> _wsm;
    const QString _warnings;
};
