/*
 * Turns change commands into recipe steps the user can pick from. The constructor builds the
 * widgets and ends with detect(), which has the worksheet manager read the text and lists one
 * checked row per step; the button runs the same path again on the edited text. On OK, _accept()
 * joins the checked steps to a private copy of the recipe. Rows and detected_steps are matched by
 * index, so they must be filled together and in the same order.
 */
#include "sheetdialogs_node.h"

#include "foundation/modalseam.h"

#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/sheets/wsm.h"

#include "sheetpage.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QHash>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

// --- DPStepsDialog -------------------------------------------------------------------------------

DPStepsDialog::DPStepsDialog(QWidget *parent, const StepList &original_step_list,
                             std::shared_ptr<WorksheetManager> wsm, const QString &tab_name,
                             const QString &dp_content, const QString &dp_error_and_warning) :
    QDialog(parent),
    _original_step_list(deep_copy_steps(original_step_list)),
    _wsm(std::move(wsm)),
    _warnings(dp_error_and_warning)
{
    setObjectName(QStringLiteral("DPStepsDialog"));
    setWindowTitle(QStringLiteral("Detected Data Prep steps for ") + tab_name);
    resize(760, 560);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Changes found (edit them and detect again if needed):"), this));
    dp_edit = new QPlainTextEdit(dp_content, this);
    dp_edit->setObjectName(QStringLiteral("dp_edit"));
    layout->addWidget(dp_edit, 2);
    auto *detect_button = new QPushButton(QStringLiteral("Detect again"), this);
    layout->addWidget(detect_button, 0, Qt::AlignLeft);
    layout->addWidget(new QLabel(QStringLiteral("Steps to add to the recipe (unchecked ones are left out):"), this));
    step_list_widget = new QListWidget(this);
    step_list_widget->setObjectName(QStringLiteral("step_list_widget"));
    layout->addWidget(step_list_widget, 2);
    error_view = new QPlainTextEdit(this);
    error_view->setObjectName(QStringLiteral("error_view"));
    error_view->setReadOnly(true);
    error_view->setMaximumHeight(110);
    layout->addWidget(error_view, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(detect_button, &QPushButton::clicked, this, &DPStepsDialog::detect);
    connect(buttons, &QDialogButtonBox::accepted, this, &DPStepsDialog::_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Has to come last: detect() reads dp_edit and fills step_list_widget and error_view, which
    // are null until created above.
    detect();
}

void DPStepsDialog::detect()
{
    const auto [steps, read_errors] = _wsm->process_dp_commands(dp_edit->toPlainText());
    detected_steps = steps;
    errors = read_errors;
    // Clearing also drops the user's check marks, so after every detection all rows start checked
    // again.
    step_list_widget->clear();
    for (const StepPtr &step : std::as_const(detected_steps)) {
        auto *item = new QListWidgetItem(step->get_friendly_name(), step_list_widget);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    // Errors belong to this reading, while _warnings came with the dialog and are shown again
    // after each detection. With neither, the box is hidden.
    QStringList shown;
    if (!errors.isEmpty())
        shown << errors;
    if (!_warnings.isEmpty())
        shown << _warnings;
    error_view->setPlainText(shown.join(QLatin1Char('\n')));
    error_view->setVisible(!shown.isEmpty());
}

void DPStepsDialog::_accept()
{
    // Starts from the recipe copy, not from an earlier result. With 4 recipe steps and 3 detected,
    // the middle one unchecked, the result has 6 steps. With all unchecked the dialog is still
    // accepted, but change_made stays false and the list equals the recipe.
    updated_step_list = _original_step_list;
    change_made = false;
    for (int i = 0; i < step_list_widget->count() && i < detected_steps.size(); ++i) {
        if (step_list_widget->item(i)->checkState() == Qt::Checked) {
            updated_step_list << detected_steps.at(i);
            change_made = true;
        }
    }
    accept();
}
