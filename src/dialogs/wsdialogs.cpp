#include "wsdialogs.h"

#include "dialogs_forms.h"

#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include "common/filtertext.h"

#include "zelvorantcore/engine/dataprep.h"
#include "zelvorantcore/engine/exprlang.h"
#include "zelvorantcore/sheets/wsm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

const QString SELECT_OPTIONAL = QStringLiteral("Select (optional)");

QDialogButtonBox *add_ok_cancel(QDialog *dialog, QLayout *layout)
{
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return buttons;
}

} // namespace

// --- StepsDialog ---------------------------------------------------------------------------------

namespace {

// The parameter of a step that the recipe dialog lets the user edit as text, if any.
std::optional<StepParam> editable_param(const Step &step)
{
    switch (step.step_type) {
    case StepType::RUN_FILTER:
        return StepParam::FILTER_EXPRESSION;
    case StepType::RUN_FORMULA:
        return StepParam::FORMULA_EXPRESSION;
    case StepType::RUN_CODE:
    case StepType::NODE_RUN_SQL:
        return StepParam::CODE_BLOCK;
    default:
        return std::nullopt;
    }
}

} // namespace

StepsDialog::StepsDialog(QWidget *parent, const StepList &original_step_list, const QString &tab_name, int) :
    QDialog(parent), updated_step_list(deep_copy_steps(original_step_list))
{
    setObjectName(QStringLiteral("StepsDialog"));
    setWindowTitle(tab_name.isEmpty() ? QStringLiteral("Steps") : QStringLiteral("Steps of ") + tab_name);
    step_list_widget = new QListWidget(this);
    for (int row = 0; row < updated_step_list.size(); ++row) {
        auto *item = new QListWidgetItem(step_list_widget);
        const bool is_load = updated_step_list[row] && StepType::is_load_step(updated_step_list[row]->step_type);
        item->setFlags(is_load ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(Qt::Checked);
        _refresh_row(row);
    }
    connect(step_list_widget, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem *item) { edit_step(step_list_widget->row(item)); });
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Untick a step to remove it; double-click a filter, formula, code or "
                                                "SQL step to edit it."),
                                 this));
    layout->addWidget(step_list_widget);
    add_ok_cancel(this, layout);
}

void StepsDialog::_refresh_row(int row)
{
    const StepPtr &step = updated_step_list[row];
    step_list_widget->item(row)->setText(step ? step->get_friendly_name() : QString());
}

StepTextDialog::StepTextDialog(QWidget *parent, const QString &label, const QString &text, bool is_code) :
    QDialog(parent)
{
    setObjectName(QStringLiteral("StepTextDialog"));
    setWindowTitle(QStringLiteral("Edit step"));
    auto *caption = new QLabel(label, this);
    caption->setWordWrap(true);
    text_edit = new QPlainTextEdit(this);
    text_edit->setPlainText(text);
    if (is_code)
        text_edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const QFontMetrics metrics(text_edit->font());
    text_edit->setMinimumWidth(metrics.averageCharWidth() * 80);
    text_edit->setMinimumHeight(metrics.lineSpacing() * (is_code ? 16 : 4));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(caption);
    layout->addWidget(text_edit);
    add_ok_cancel(this, layout);
}

void StepsDialog::edit_step(int row)
{
    if (row < 0 || row >= updated_step_list.size() || !updated_step_list[row])
        return;
    Step &step = *updated_step_list[row];
    const std::optional<StepParam> param = editable_param(step);
    if (!param)
        return;
    const bool is_code = *param == StepParam::CODE_BLOCK;
    const QString current = is_code ? Step::decode_code_block(step.param_text(*param)) : step.param_text(*param);
    StepTextDialog editor(this, step.get_friendly_name(), current, is_code);
    if (ModalSeam::exec(&editor) != QDialog::Accepted)
        return;
    const QString edited = editor.text_edit->toPlainText();
    if (edited == current)
        return;
    step.step_params.insert(*param, is_code ? Step::encode_code_block(edited) : edited);
    change_made = true;
    _refresh_row(row);
}

void StepsDialog::accept()
{
    StepList kept;
    for (int row = 0; row < updated_step_list.size(); ++row) {
        if (step_list_widget->item(row)->checkState() == Qt::Checked)
            kept << updated_step_list[row];
        else
            change_made = true;
    }
    updated_step_list = kept;
    QDialog::accept();
}
