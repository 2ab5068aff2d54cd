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

const QString SELECT_COLUMN = QStringLiteral("Select column");
const QString PLEASE_SELECT = QStringLiteral("Please Select");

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

// --- FilterDialog --------------------------------------------------------------------------------

const QString FilterDialog::FILTER_TIPS = QStringLiteral(
    "Filter Tips:\nYou can use the top section to add filters\n\nOr, you can manually type in the filter box  \n\n"
    "Complex filters can be created with\n( ) and or not * / - +   such as:\n\n"
    "(col[A] > col[B] or col[C] == 1) and col[D] < 2 \n\n2 * col[A] < col[B] / 3\n\nnot col[A] < 1\n\n");

FilterDialog::FilterDialog(QWidget *parent, Provider unique_value_provider, const QString &selected_column,
                           const std::optional<QVariant> &cell_value, const QStringList &column_list,
                           const QStringList &col_type_list) :
    QDialog(parent), ui(std::make_unique<Ui::Form_filter>()), _provider(std::move(unique_value_provider)),
    _column_list(column_list), _col_type_list(col_type_list)
{
    ui->setupUi(this);
    column_combo = ui->columnNameComboBox;
    condition_combo = ui->filterConditionComboBox;
    value_edit = ui->filterValueLineEdit;
    filterTextEdit = ui->filterTextEdit;
    // Values are typed as text for every column type here; the date editor stays out of the way.
    ui->filterValueDateTimeEdit->hide();
    // The form's document carries designer formatting; start from plain, empty text.
    filterTextEdit->setPlainText(QString());
    filterTextEdit->setPlaceholderText(QStringLiteral("Add conditions above, or type one, e.g. col[age] > 30 and "
                                                      "col[city] == 'Oslo'"));
    column_combo->addItem(SELECT_COLUMN);
    column_combo->addItems(column_list);
    if (!selected_column.isEmpty())
        column_combo->setCurrentText(selected_column);
    condition_combo->addItems({QStringLiteral("=="), QStringLiteral("!="), QStringLiteral("<"), QStringLiteral("<="),
                               QStringLiteral(">"), QStringLiteral(">=")});
    if (cell_value) {
        _prefilled_value = *cell_value;
        _prefilled_text = cell_value->isValid() && !cell_value->isNull() ? cell_value->toString()
                                                                         : QStringLiteral("BLANK");
        value_edit->setText(_prefilled_text);
    }
    connect(ui->tipPushButton, &QPushButton::clicked, this, &FilterDialog::show_tips);
    connect(ui->addPushButton, &QPushButton::clicked, this, &FilterDialog::add_condition);
    // Listing a column's values reaches into the worksheet, which may throw.
    connect(ui->pickValueToolButton, &QToolButton::clicked, this,
            [this] { run_guarded("listing a column's values", [this] { pick_value(); }); });
}

FilterDialog::~FilterDialog() = default;

void FilterDialog::show_tips()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), FILTER_TIPS, QMessageBox::Ok, this);
    ModalSeam::exec_message_box(&box);
}

QString FilterDialog::condition_text() const
{
    const int index = column_combo->currentIndex() - 1;
    if (index < 0)
        return {};
    const QString dtype = _col_type_list.value(index);
    QVariant value;
    const QString text = value_edit->text();
    if (!_prefilled_text.isNull() && text == _prefilled_text)
        value = _prefilled_value;
    else if (text == QLatin1String("BLANK") || text.isEmpty())
        value = QVariant();
    else
        value = filtertext::parse_new_value(text, dtype);
    return filtertext::filter_condition(_column_list.value(index), condition_combo->currentText(), value, dtype);
}

void FilterDialog::add_condition()
{
    const QString condition = condition_text();
    if (condition.isEmpty()) {
        user_error(this, QStringLiteral("Please select a column for the condition."));
        return;
    }
    QString text = filterTextEdit->toPlainText();
    text = text.trimmed().isEmpty() ? condition : text + QStringLiteral(" and ") + condition;
    filterTextEdit->setPlainText(text);
}

void FilterDialog::pick_value()
{
    const int index = column_combo->currentIndex() - 1;
    if (index < 0) {
        user_error(this, QStringLiteral("Please select a column to pick one of its values."));
        return;
    }
    if (!_provider)
        return;
    // The provider may answer later (the values are gathered off the GUI thread): the button
    // waits, and an answer that comes after the dialog closed is dropped.
    ui->pickValueToolButton->setEnabled(false);
    _provider(_column_list.value(index), AppDef::MAX_UNIQUE_VALUES_TO_GET,
              [dialog = QPointer<FilterDialog>(this)](QVariantList &received) {
                  if (!dialog)
                      return;
                  dialog->ui->pickValueToolButton->setEnabled(true);
                  std::stable_sort(received.begin(), received.end(), [](const QVariant &a, const QVariant &b) {
                      if (!a.isValid() || !b.isValid())
                          return a.isValid() && !b.isValid();
                      return QVariant::compare(a, b) == QPartialOrdering::Less;
                  });
                  dialog->_offer_values(received);
              });
}

void FilterDialog::_offer_values(const QVariantList &values)
{
    QStringList items;
    for (const QVariant &value : values)
        items << (value.isValid() && !value.isNull() ? value.toString() : QStringLiteral("Blank"));
    const std::optional<QString> chosen =
        ModalSeam::get_item(this, QStringLiteral("Pick a value"), QStringLiteral("Value:"), items);
    if (!chosen)
        return;
    const qsizetype at = items.indexOf(*chosen);
    _prefilled_value = values.value(at);
    _prefilled_text = _prefilled_value.isValid() ? _prefilled_value.toString() : QStringLiteral("BLANK");
    value_edit->setText(_prefilled_text);
}

void FilterDialog::accept()
{
    if (filterTextEdit->toPlainText().isEmpty() && column_combo->currentIndex() > 0)
        add_condition();
    // A filter that cannot be read stays in the dialog to be corrected, instead of failing as a
    // step and losing the typed text.
    const QString text = filterTextEdit->toPlainText();
    if (!text.trimmed().isEmpty() && !_column_list.isEmpty()) {
        ExprSchema schema;
        for (qsizetype i = 0; i < _column_list.size(); ++i)
            schema.columns.append({_column_list[i], expr_type_from_dtype(_col_type_list.value(i))});
        try {
            compile_filter_expression(text, schema);
        } catch (const ExprError &e) {
            user_error(this, e.err_class + QStringLiteral(": ") + e.message());
            return;
        }
    }
    QDialog::accept();
}

// --- SortDialog ----------------------------------------------------------------------------------

SortDialog::SortDialog(QWidget *parent, const QStringList &arr_all_column_names, const QStringList &selected) :
    QDialog(parent), arr_selected_col_name(selected)
{
    setObjectName(QStringLiteral("SortDialog"));
    setWindowTitle(QStringLiteral("Sort"));
    for (int i = 0; i < ROWS; ++i)
        arr_asc << true;
    auto *layout = new QVBoxLayout(this);
    for (int i = 0; i < ROWS; ++i) {
        auto *column = new QComboBox(this);
        column->addItem(SELECT_COLUMN);
        column->addItems(arr_all_column_names);
        if (i < selected.size())
            column->setCurrentText(selected[i]);
        auto *order = new QComboBox(this);
        order->addItems({QStringLiteral("Sort A to Z"), QStringLiteral("Sort Z to A")});
        auto *row = new QHBoxLayout;
        row->addWidget(new QLabel(i == 0 ? QStringLiteral("Sort by") : QStringLiteral("Then by"), this));
        row->addWidget(column, 1);
        row->addWidget(order);
        layout->addLayout(row);
        column_combos << column;
        order_combos << order;
    }
    add_ok_cancel(this, layout);
}

void SortDialog::accept()
{
    arr_selected_col_name.clear();
    arr_asc.clear();
    for (int i = 0; i < ROWS; ++i) {
        if (column_combos[i]->currentText() == SELECT_COLUMN)
            continue;
        arr_selected_col_name << column_combos[i]->currentText();
        arr_asc << (order_combos[i]->currentText() != QLatin1String("Sort Z to A"));
    }
    QDialog::accept();
}

// --- JoinDialog ----------------------------------------------------------------------------------

QStringList JoinDialog::join_techniques()
{
    return {QStringLiteral("Inner (rows with keys on both sides)"), QStringLiteral("Left (all rows of the left side)"),
            QStringLiteral("Right (all rows of the right side)"), QStringLiteral("Outer (all rows of both sides)"),
            QStringLiteral("Cross (every left row with every right row)")};
}

JoinDialog::JoinDialog(QWidget *parent, const QString &tab_name,
                       const QList<std::shared_ptr<WorksheetManager>> &wsm_list,
                       const std::optional<QString> &selected_col_name) :
    QDialog(parent), _wsm_list(wsm_list)
{
    setObjectName(QStringLiteral("JoinDialog"));
    setWindowTitle(QStringLiteral("Join"));
    join_technique_combo = new QComboBox(this);
    join_technique_combo->addItems(join_techniques());
    left_col_combo = new QComboBox(this);
    right_ws_combo = new QComboBox(this);
    right_col_combo = new QComboBox(this);
    suffix_edit = new QLineEdit(QStringLiteral("_right"), this);
    add_summary_check = new QCheckBox(QStringLiteral("Add a summary column"), this);
    left_col_combo->addItem(PLEASE_SELECT, QVariant());
    right_ws_combo->addItem(PLEASE_SELECT, QVariant());
    right_col_combo->addItem(PLEASE_SELECT, QVariant());
    for (const std::shared_ptr<WorksheetManager> &wsm : wsm_list) {
        if (!wsm)
            continue;
        if (wsm->tab_name == tab_name) {
            const DataFrame::Ptr df = wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
            for (const QString &column : df ? df->column_names() : QStringList())
                left_col_combo->addItem(column, column);
        } else {
            right_ws_combo->addItem(wsm->tab_name, wsm->tab_name);
        }
    }
    if (selected_col_name) {
        const int at = left_col_combo->findData(*selected_col_name);
        if (at >= 0)
            left_col_combo->setCurrentIndex(at);
    }
    connect(right_ws_combo, &QComboBox::currentIndexChanged, this, &JoinDialog::_on_right_ws_changed);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Technique"), join_technique_combo);
    form->addRow(QStringLiteral("Left column"), left_col_combo);
    form->addRow(QStringLiteral("Right worksheet"), right_ws_combo);
    form->addRow(QStringLiteral("Right column"), right_col_combo);
    form->addRow(QStringLiteral("Suffix for overlapping names"), suffix_edit);
    form->addRow(add_summary_check);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    add_ok_cancel(this, layout);
}

void JoinDialog::_on_right_ws_changed()
{
    right_col_combo->clear();
    right_col_combo->addItem(PLEASE_SELECT, QVariant());
    const QString name = right_ws_combo->currentData().toString();
    for (const std::shared_ptr<WorksheetManager> &wsm : _wsm_list) {
        if (!wsm || !wsm->ws || wsm->tab_name != name || name.isEmpty())
            continue;
        DataFrame::Ptr df = wsm->ws->original_df.get();
        if (!df)
            df = wsm->ws->df.get();
        for (const QString &column : df ? df->column_names() : QStringList())
            right_col_combo->addItem(column, column);
        break;
    }
    const int at = right_col_combo->findData(left_col_combo->currentData());
    if (at > 0)
        right_col_combo->setCurrentIndex(at);
}

// --- FormulaDialog -------------------------------------------------------------------------------

FormulaDialog::FormulaDialog(QWidget *parent, DataFrame::Ptr df) : QDialog(parent), _df(std::move(df))
{
    setObjectName(QStringLiteral("FormulaDialog"));
    setWindowTitle(QStringLiteral("Formula"));
    formulaTextEdit = new QPlainTextEdit(this);
    formulaTextEdit->setPlaceholderText(QStringLiteral("e.g. col[price] * col[quantity]"));
    newColumnNameLineEdit = new QLineEdit(this);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Formula"), formulaTextEdit);
    form->addRow(QStringLiteral("New column name"), newColumnNameLineEdit);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    add_ok_cancel(this, layout);
}

QString FormulaDialog::get_formula_text() const
{
    QString text = formulaTextEdit->toPlainText().trimmed();
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    return text;
}

void FormulaDialog::accept()
{
    const QString formula = formulaTextEdit->toPlainText();
    const QString name = newColumnNameLineEdit->text();
    if (formula.isEmpty()) {
        user_error(this, QStringLiteral("There is no formula to add.\nPlease add functions to build the formula or "
                                        "type one inside the final formula text box."));
        return;
    }
    if (name.isEmpty()) {
        user_error(this, QStringLiteral("Please enter a new column name for the formula."));
        return;
    }
    if (formula.indexOf(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER, 1) > 0
        && !confirmed(this, QStringLiteral("Required parameter is missing"),
                      QStringLiteral("The formula still has a missing parameter. Continue anyway?")))
        return;
    if (_df && _df->column_index(name) >= 0
        && !confirmed(this, QStringLiteral("Overwrite column"),
                      QStringLiteral("%1 column already exists. Overwrite with formula result?").arg(name)))
        return;
    arr_used_udf.clear();
    if (formula.contains(QLatin1String("UDF_"))) {
        for (const QString &udf : DataPrepC::get_udf_names_in_formula(formula)) {
            const QString code = DataPrepC::get_udf_code(udf);
            if (!code.isEmpty())
                arr_used_udf << code;
        }
    }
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
