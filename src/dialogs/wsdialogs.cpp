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

void user_error(QWidget *parent, const QString &msg)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Error"), msg, QMessageBox::Ok, parent);
    ModalSeam::exec_message_box(&box);
}

bool confirmed(QWidget *parent, const QString &title, const QString &msg)
{
    QMessageBox box(QMessageBox::Question, title, msg, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return ModalSeam::exec_message_box(&box) == QMessageBox::Yes;
}

} // namespace

// --- GroupByDialog -------------------------------------------------------------------------------

GroupByDialog::GroupByDialog(QWidget *parent, const QStringList &arr_all_columns,
                             const QStringList &arr_numeric_columns) :
    QDialog(parent), ui(std::make_unique<Ui::Form_groupby>()), arr_all_columns(arr_all_columns),
    arr_numeric_columns(arr_numeric_columns)
{
    ui->setupUi(this);
    for (QLabel *label : {ui->groupByHeaderLabel, ui->summaryHeaderLabel}) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() + 1);
        label->setFont(font);
    }
    // Filled before connecting, so filling does not grow the lists.
    ui->groupBy1ComboBox->addItems(arr_all_columns);
    connect(ui->groupBy1ComboBox, &QComboBox::currentTextChanged, this, &GroupByDialog::_handle_group_by_combo);
    ui->summary1ComboBox->addItems(arr_numeric_columns);
    connect(ui->summary1ComboBox, &QComboBox::currentTextChanged, this, &GroupByDialog::_handle_summary_combo);
    ui->summaryMethod1ComboBox->clear();
    ui->summaryMethod1ComboBox->addItems(ZLVGenericUtil::get_aggregation_gui_options());
}

GroupByDialog::~GroupByDialog() = default;

namespace {

// "Select" and "Select (optional)" are the placeholders; a column whose name starts the same
// way counts as no choice too.
bool shows_choice(const QComboBox *combo)
{
    return !combo->currentText().toLower().startsWith(QLatin1String("select"));
}

QComboBox *added_combo(QWidget *frame, const QString &name, const QString &tool_tip)
{
    auto *combo = new QComboBox(frame);
    combo->setObjectName(name);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(policy);
    combo->setToolTip(tool_tip);
    combo->setToolTipDuration(5000);
    return combo;
}

} // namespace

void GroupByDialog::_handle_group_by_combo()
{
    if (arr_group_by_combo.isEmpty() || shows_choice(arr_group_by_combo.last()))
        _add_group_by_combo();
}

void GroupByDialog::_handle_summary_combo()
{
    if (arr_summary_combo.isEmpty() || shows_choice(arr_summary_combo.last()))
        _add_summary_combos();
}

void GroupByDialog::_add_group_by_combo()
{
    const int n = ++last_group_by_id;
    QComboBox *combo = added_combo(ui->groupByFrame, QStringLiteral("group_by_combo_%1").arg(n),
                                   QStringLiteral("Group by this column, after grouping by with the previous %1 columns")
                                       .arg(n - 1));
    combo->addItem(SELECT_OPTIONAL);
    combo->addItems(arr_all_columns);
    connect(combo, &QComboBox::currentTextChanged, this, &GroupByDialog::_handle_group_by_combo);
    arr_group_by_combo << combo;
    ui->groupByLayout->addWidget(combo);
}

void GroupByDialog::_add_summary_combos()
{
    const int n = ++last_summary_id;
    QComboBox *column = added_combo(ui->summaryFrame, QStringLiteral("summary_combo_%1").arg(n),
                                    QStringLiteral("Column to summarize (aggregate) \nOnly showing numeric columns"));
    column->addItem(SELECT_OPTIONAL);
    column->addItems(arr_numeric_columns);
    connect(column, &QComboBox::currentTextChanged, this, &GroupByDialog::_handle_summary_combo);
    arr_summary_combo << column;
    QComboBox *method = added_combo(ui->summaryFrame, QStringLiteral("summary_method_combo_%1").arg(n),
                                    QStringLiteral("Summary (aggregation) method"));
    method->addItems(ZLVGenericUtil::get_aggregation_gui_options());
    arr_summary_method_combo << method;
    ui->summaryGridLayout->addWidget(column, n - 1, 0);
    ui->summaryGridLayout->addWidget(method, n - 1, 1);
}

std::pair<QStringList, QVariantMap> GroupByDialog::get_dialog_output() const
{
    QStringList group_by;
    for (const QComboBox *combo : QList<QComboBox *>{ui->groupBy1ComboBox} + arr_group_by_combo) {
        if (shows_choice(combo))
            group_by << combo->currentText();
    }
    QVariantMap agg;
    const QList<QComboBox *> columns = QList<QComboBox *>{ui->summary1ComboBox} + arr_summary_combo;
    const QList<QComboBox *> methods = QList<QComboBox *>{ui->summaryMethod1ComboBox} + arr_summary_method_combo;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (!shows_choice(columns[i]))
            continue;
        QStringList names = agg.value(columns[i]->currentText()).toStringList();
        names << ZLVGenericUtil::aggregation_gui_to_code_text(methods[i]->currentText());
        agg.insert(columns[i]->currentText(), names);
    }
    return {group_by, agg};
}

// --- SaveDialog ----------------------------------------------------------------------------------

SaveDialog::SaveDialog(QWidget *parent, bool is_local_file, const QString &tab_name, SaveMode mode, qint64 row_count,
                       std::shared_ptr<WorksheetManager>) :
    QDialog(parent), _is_local_file(is_local_file), _tab_name(tab_name), _row_count(row_count)
{
    setObjectName(QStringLiteral("SaveDialog"));
    setWindowTitle(QStringLiteral("Save"));
    mode_combo = new QComboBox(this);
    mode_combo->addItem(QStringLiteral("Save worksheet"), int(SaveMode::SAVE));
    mode_combo->addItem(QStringLiteral("Save worksheet as"), int(SaveMode::SAVE_AS));
    mode_combo->addItem(QStringLiteral("Export data"), int(SaveMode::EXPORT_DATA));
    if (!is_local_file)
        mode_combo->addItem(QStringLiteral("Apply steps to a new data source"), int(SaveMode::APPLY_STEPS));
    const int at = mode_combo->findData(int(mode));
    mode_combo->setCurrentIndex(at < 0 ? 0 : at);
    path_edit = new QLineEdit(this);
    // Wide enough that a full path stays readable.
    path_edit->setMinimumWidth(path_edit->fontMetrics().averageCharWidth() * 50);
    auto *browse_button = new QPushButton(QStringLiteral("Browse..."), this);
    include_data_check = new QCheckBox(QStringLiteral("Include data"), this);
    include_data_check->setChecked(true);
    on_worker_check = new QCheckBox(QStringLiteral("Destination is on the Cloud Worker"), this);
    input_path_edit = new QLineEdit(this);
    rows_spin = new QSpinBox(this);
    rows_spin->setRange(0, int(std::min<qint64>(row_count, std::numeric_limits<int>::max())));
    rows_spin->setValue(rows_spin->maximum());

    auto *path_row = new QHBoxLayout;
    path_row->addWidget(path_edit, 1);
    path_row->addWidget(browse_button);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Operation"), mode_combo);
    form->addRow(QStringLiteral("Destination"), path_row);
    form->addRow(include_data_check);
    form->addRow(QStringLiteral("Rows to include"), rows_spin);
    form->addRow(on_worker_check);
    form->addRow(QStringLiteral("Cloud Worker file to apply the steps to"), input_path_edit);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    add_ok_cancel(this, layout);
    connect(browse_button, &QPushButton::clicked, this, &SaveDialog::browse);
    connect(mode_combo, &QComboBox::currentIndexChanged, this, &SaveDialog::_update_widgets);
    on_worker_check->setVisible(!is_local_file);
    // Applying steps needs a Cloud Worker; a page without one is not offered the mode.
    form->setRowVisible(input_path_edit, !is_local_file);
    _update_widgets();
}

SaveMode SaveDialog::current_mode() const
{
    return SaveMode(mode_combo->currentData().toInt());
}

void SaveDialog::_update_widgets()
{
    const SaveMode mode = current_mode();
    const bool saving = mode == SaveMode::SAVE || mode == SaveMode::SAVE_AS;
    include_data_check->setEnabled(saving);
    rows_spin->setEnabled(saving);
    input_path_edit->setEnabled(mode == SaveMode::APPLY_STEPS);
}

void SaveDialog::browse()
{
    const SaveMode mode = current_mode();
    const bool saving = mode == SaveMode::SAVE || mode == SaveMode::SAVE_AS;
    const QString filter = saving ? QStringLiteral("Worksheet (*%1)").arg(QLatin1String(CoreDef::APP_FILE_TYPE))
                                  : QStringLiteral("Data (*.csv *.xlsx *.json *.parquet)");
    const QString suggested = QDir(appstatus_glbl().last_used_folder)
                                  .filePath(_tab_name + (saving ? QLatin1String(CoreDef::APP_FILE_TYPE)
                                                                : QLatin1String(".csv")));
    const QString path = ModalSeam::get_save_file_name(this, QStringLiteral("Save"), suggested, filter);
    if (path.isEmpty())
        return;
    path_edit->setText(path);
    appstatus_glbl().last_used_folder = QFileInfo(path).absolutePath();
}

void SaveDialog::accept()
{
    const SaveMode mode = current_mode();
    save_mode = mode == SaveMode::SAVE || mode == SaveMode::SAVE_AS;
    include_data = !save_mode || include_data_check->isChecked();
    output_conn_conf.reset();
    input_conn_conf.reset();
    QString path = path_edit->text().trimmed();
    if (!path.isEmpty()) {
        if (save_mode && !path.endsWith(QLatin1String(CoreDef::APP_FILE_TYPE), Qt::CaseInsensitive))
            path += QLatin1String(CoreDef::APP_FILE_TYPE);
        if (!save_mode && on_worker_check->isChecked()) {
            output_conn_conf = std::make_shared<NodeFileConnConf>(path);
        } else {
            auto local = std::make_shared<LocalFileConnConf>(path);
            if (save_mode && rows_spin->value() < _row_count) {
                local->sampling_method = QString::fromLatin1(SamplingSettings::TOP);
                local->sample_size_app = rows_spin->value();
            }
            output_conn_conf = local;
        }
    }
    if (mode == SaveMode::APPLY_STEPS && !input_path_edit->text().trimmed().isEmpty())
        input_conn_conf = std::make_shared<NodeFileConnConf>(input_path_edit->text().trimmed());
    QDialog::accept();
}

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
