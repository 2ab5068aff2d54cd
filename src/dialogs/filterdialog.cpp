/*
 * Builds a filter expression as text, one clause at a time. The chosen column's type decides which
 * conditions are offered and which value editor is shown; the condition's item text then finds the
 * fragment that joins column and value into a clause. Values picked from the column or taken from
 * the clicked cell are remembered beside their shown text, so that adding a clause can write the
 * value itself instead of reading the text back. The filter box holds the result, and accepting
 * compiles that text against the columns before the dialog closes.
 */
#include "filterdialog.h"

#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"

#include "common/commonwidgets_highlighters.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/engine/expr/exprlang.h"

#include <QDateTime>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <QToolButton>

namespace {

// Without an AM/PM part, hh runs from 00 to 23, so two in the afternoon is written as 14:00:00.
const QString DATETIME_FORMAT = QStringLiteral("yyyy-MM-dd hh:mm:ss");

// The clause piece of each condition, found by the beginning of its item text; the
// two-character operators come first so ">=" is never taken for ">".
struct Fragment
{
    const char *prefix;
    // Text between the column reference and the value; for a condition without a value it is the
    // whole rest of the clause.
    const char *lead;
    // Text after the value, which closes the bracket that a method call opens in its lead.
    const char *close;
    // No value is read for such a condition, and the value editors are disabled while it is
    // chosen.
    bool value_free;
    // Choosing such a condition opens the value picker at once.
    bool list;
};

// A clause is column, lead, value, close: "Contains" turns col[A] and a value v into
// col[A].contains(v). The list conditions share their lead with plain equality, and the bracketed
// value makes the difference.
const Fragment FRAGMENTS[] = {
    {"==", " == ", "", false, false},
    {"!=", " != ", "", false, false},
    {">=", " >= ", "", false, false},
    {"<=", " <= ", "", false, false},
    {">", " > ", "", false, false},
    {"<", " < ", "", false, false},
    {"Is True", " == True", "", true, false},
    {"Is False", " == False", "", true, false},
    {"Is Blank", " == BLANK", "", true, false},
    {"Is Not Blank", " != BLANK", "", true, false},
    {"Is in List", " == ", "", false, true},
    {"Is not in List", " != ", "", false, true},
    {"Starts With", ".startswith(", ")", false, false},
    {"Ends With", ".endswith(", ")", false, false},
    {"Contains", ".contains(", ")", false, false},
};

const Fragment *fragment_of(const QString &condition)
{
    // The condition box has no text while it is being emptied, which happens on each change of
    // column.
    if (condition.isEmpty())
        return nullptr;
    for (const Fragment &fragment : FRAGMENTS) {
        if (condition.startsWith(QLatin1String(fragment.prefix)))
            return &fragment;
    }
    return nullptr;
}

} // namespace

const QString FilterDialog::FILTER_TIPS = QStringLiteral(
    "Filter Tips:\nYou can use the top section to add filters\n\nOr, you can manually type in the filter box  \n\n"
    "Complex filters can be created with\n( ) and or not * / - +   such as:\n\n"
    "(col[A] > col[B] or col[C] == 1) and col[D] < 2 \n\n2 * col[A] < col[B] / 3\n\nnot col[A] < 1\n\n");

// Matches the start of the dtype, so "datetime64[ns]" counts as a date-time. Anything unmatched,
// an empty dtype included, is treated as a number.
FilterDialog::Category FilterDialog::category_of(const QString &dtype)
{
    if (dtype.startsWith(QLatin1String("bool")))
        return Category::BOOLEAN;
    if (dtype.startsWith(QLatin1String("date")))
        return Category::DATETIME;
    if (dtype.startsWith(QLatin1String("object")))
        return Category::TEXT;
    return Category::NUMBER;
}

// Each text must begin with a prefix from FRAGMENTS, or choosing it would find no fragment and add
// no clause. The first entry of each list becomes the initial condition, so it should not be a
// list condition, which would open the picker unasked.
QStringList FilterDialog::conditions(Category category)
{
    switch (category) {
    case Category::BOOLEAN:
        return {QStringLiteral("Is True"), QStringLiteral("Is False"), QStringLiteral("Is Blank"),
                QStringLiteral("Is Not Blank")};
    case Category::TEXT:
        return {QStringLiteral("== Equals"),     QStringLiteral("!= Does Not Equal"), QStringLiteral("Starts With"),
                QStringLiteral("Ends With"),     QStringLiteral("Contains"),          QStringLiteral("Is Blank"),
                QStringLiteral("Is Not Blank"),  QStringLiteral("Is in List"),        QStringLiteral("Is not in List")};
    case Category::DATETIME:
    case Category::NUMBER:
        break;
    }
    return {QStringLiteral("== Equals"),
            QStringLiteral("!= Does Not Equal"),
            QStringLiteral(">  Greater Than"),
            QStringLiteral("<  Less Than"),
            QStringLiteral(">= Greater Than and Equal"),
            QStringLiteral("<= Less Than and Equal"),
            QStringLiteral("Is Blank"),
            QStringLiteral("Is Not Blank"),
            QStringLiteral("Is in List"),
            QStringLiteral("Is not in List")};
}

FilterDialog::FilterDialog(QWidget *parent, Provider provider, const QString &column,
                           const std::optional<QVariant> &cell_value, const QStringList &column_list,
                           const QStringList &col_type_list)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::Form_filter>())
    , unique_value_provider(std::move(provider))
    , arr_column(column_list)
    , arr_type(col_type_list)
{
    ui->setupUi(this);
    setWindowIcon(icons.filter_column_icon);
    // The edit starts at the time on the user's clock and shows values as they are written.
    ui->filterValueDateTimeEdit->setTimeSpec(Qt::LocalTime);
    connect(ui->tipPushButton, &QPushButton::clicked, this, &FilterDialog::_on_tip_button);
    ui->filterValueDateTimeEdit->hide();
    // The columns are filled in before the signals are connected, so filling the box does not run
    // the change handler.
    ui->columnNameComboBox->addItem(SELECT_COLUMN);
    ui->columnNameComboBox->addItems(arr_column);
    connect(ui->columnNameComboBox, &QComboBox::currentIndexChanged, this, &FilterDialog::_on_column_name_changed);
    connect(ui->filterConditionComboBox, &QComboBox::currentIndexChanged, this,
            &FilterDialog::_on_filter_condition_changed);
    // Listing a column's values reaches into the worksheet, which may throw.
    connect(ui->pickValueToolButton, &QToolButton::clicked, this,
            [this] { run_guarded("listing a column's values", [this] { _on_pick_value(); }); });
    connect(ui->addPushButton, &QPushButton::clicked, this, [this] { _on_add(); });

    // Stored before the column is selected below, because that runs _on_column_name_changed(),
    // which reads the cell value to set the date-time edit.
    selected_column = column;
    selected_cell_value = cell_value;
    if (!selected_column.isEmpty()) {
        // Row 0 is the placeholder, also for a column that carries its text.
        for (int row = 1; row < ui->columnNameComboBox->count(); ++row) {
            if (ui->columnNameComboBox->itemText(row) == selected_column) {
                ui->columnNameComboBox->setCurrentIndex(row);
                break;
            }
        }
    }
    // The value goes in after the column is selected, since the column handler clears the value
    // box and forgets any remembered value.
    if (cell_value) {
        const bool missing = unique_value_is_missing(*cell_value);
        const QString text = missing ? QStringLiteral("BLANK") : unique_value_text(*cell_value);
        if (!text.isEmpty()) {
            ui->filterValueLineEdit->setText(text);
            _remember(text, {missing ? QVariant() : *cell_value}, false);
            // A date-time column shows the clicked value in its edit; a value that is no
            // date-time (a missing cell) stays in the value box, which is shown instead.
            if (_category() == Category::DATETIME && ui->columnNameComboBox->currentIndex() > 0
                && (missing || !cell_value->toDateTime().isValid())) {
                ui->filterValueDateTimeEdit->hide();
                ui->filterValueLineEdit->show();
            }
        }
    }
    // The form's document may carry designer formatting; the box starts plain and empty.
    ui->filterTextEdit->setPlainText(QString());
    new ZLVHighlighter(ui->filterTextEdit->document(), false);
    // A filter is one expression: Tab leaves the box as in any field, and Ctrl+Enter accepts
    // from inside it, where Enter starts a new line.
    ui->filterTextEdit->setTabChangesFocus(true);
    // Qt has separate codes for the main Return key and the Enter key of the number pad, so both
    // get a shortcut.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this] { run_guarded("accepting the filter", [this] { accept(); }); });
    }
}

FilterDialog::~FilterDialog() = default;

// Before a column is chosen the type is empty, which gives NUMBER.
FilterDialog::Category FilterDialog::_category() const
{
    return category_of(selected_column_type);
}

// The three fields belong together: the values count only as long as the value box still shows
// exactly this text.
void FilterDialog::_remember(const QString &text, const QVariantList &values, bool is_list)
{
    _remembered_text = text;
    _remembered_values = values;
    _remembered_is_list = is_list;
}

void FilterDialog::_forget()
{
    _remember(QString(), {}, false);
}

void FilterDialog::_on_tip_button()
{
    alertbox.information(FILTER_TIPS);
}

void FilterDialog::_on_column_name_changed()
{
    // Emptying the condition box runs its handler with no text, which enables the editors and
    // stops there.
    ui->filterConditionComboBox->clear();
    ui->filterValueLineEdit->clear();
    ui->filterValueDateTimeEdit->clear();
    ui->filterValueLineEdit->setEnabled(true);
    ui->filterValueDateTimeEdit->setEnabled(true);
    ui->filterValueLineEdit->show();
    ui->filterValueDateTimeEdit->hide();
    ui->pickValueToolButton->show();
    ui->pickValueToolButton->setEnabled(true);
    // Values of the previous column must not be written into a clause for the new one.
    _forget();
    const int index = ui->columnNameComboBox->currentIndex();
    // The placeholder is row 0: a column named like it is a real column.
    if (index <= 0)
        return;
    selected_column = ui->columnNameComboBox->currentText();
    // Row 0 is the placeholder, so row 3 takes the type at index 2. A type list that is too short
    // yields an empty type instead of failing.
    selected_column_type = arr_type.value(index - 1);
    // The first item added becomes current and runs the condition handler. For a boolean column
    // that is "Is True", which disables the value editors.
    ui->filterConditionComboBox->addItems(conditions(_category()));
    switch (_category()) {
    case Category::BOOLEAN:
        ui->filterValueLineEdit->hide();
        ui->pickValueToolButton->hide();
        break;
    case Category::DATETIME: {
        ui->filterValueLineEdit->hide();
        ui->filterValueDateTimeEdit->show();
        // The current time is the fallback when there is no clicked cell, or its value is missing
        // or no date-time.
        QDateTime start = QDateTime::currentDateTime();
        if (selected_cell_value) {
            const QDateTime cell = selected_cell_value->toDateTime();
            // The frame's date-times are written without a zone: shown as they are written.
            if (!unique_value_is_missing(*selected_cell_value) && cell.isValid())
                start = QDateTime(cell.date(), cell.time());
        }
        // The start was rebuilt from date and time alone, so a cell of 09:30 in UTC still shows as
        // 09:30 and is not shifted to local time.
        ui->filterValueDateTimeEdit->setDateTime(start);
        break;
    }
    case Category::TEXT:
    case Category::NUMBER:
        break;
    }
}

void FilterDialog::_on_filter_condition_changed()
{
    // Everything is enabled first, so going from "Is Blank" back to "== Equals" makes the editors
    // usable again.
    ui->filterValueLineEdit->setEnabled(true);
    ui->filterValueDateTimeEdit->setEnabled(true);
    ui->pickValueToolButton->setEnabled(true);
    const Fragment *fragment = fragment_of(ui->filterConditionComboBox->currentText());
    if (!fragment)
        return;
    if (fragment->value_free) {
        ui->filterValueLineEdit->setEnabled(false);
        ui->filterValueLineEdit->clear();
        ui->filterValueDateTimeEdit->setEnabled(false);
        ui->pickValueToolButton->setEnabled(false);
    }
    if (fragment->list)
        run_guarded("listing a column's values", [this] { _on_pick_value(); });
}

QString FilterDialog::_value_literal(const QVariant &value) const
{
    // Tested before the column type, so a missing value becomes the bare word BLANK in a text
    // column too, and not a quoted text.
    if (unique_value_is_missing(value))
        return QStringLiteral("BLANK");
    switch (_category()) {
    case Category::TEXT:
    case Category::DATETIME:
        // A value that is not a string, such as a number in an object column, is turned into text
        // first, so it is still written as a text literal.
        return expr_text_literal(value.typeId() == QMetaType::QString ? value.toString() : unique_value_text(value));
    case Category::BOOLEAN:
    case Category::NUMBER:
        break;
    }
    return expr_value_literal(value);
}

QString FilterDialog::_remembered_literal() const
{
    QStringList items;
    for (const QVariant &value : _remembered_values)
        items << _value_literal(value);
    // Two values with the literals 1 and 2 give [1, 2]. Without the list flag the first literal is
    // used, or an empty string when nothing is remembered.
    if (_remembered_is_list)
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    return items.value(0);
}

// In a text column the typed word BLANK becomes ordinary text, while a picked BLANK reaches the
// clause through the remembered values and means a missing value.
QString FilterDialog::_typed_literal(const QString &text) const
{
    switch (_category()) {
    case Category::TEXT:
    case Category::DATETIME:
        // A typed list is the user's own expression text; anything else is one text value.
        return text.startsWith(QLatin1Char('[')) ? text : expr_text_literal(text);
    case Category::BOOLEAN:
    case Category::NUMBER:
        break;
    }
    // Numbers are written as typed; the check on OK reports what cannot be read.
    return text;
}

// Returns true once a clause has been appended; accept() relies on this to keep the dialog open
// after a message.
bool FilterDialog::_on_add()
{
    if (ui->columnNameComboBox->currentIndex() <= 0) {
        alertbox.error(QStringLiteral("Please select a column to filter."), {.user_error = true});
        return false;
    }
    const Fragment *fragment = fragment_of(ui->filterConditionComboBox->currentText());
    if (!fragment)
        return false;
    QString literal;
    if (!fragment->value_free) {
        // Which editor is hidden decides where the value comes from. isHidden() tells whether the
        // widget itself was hidden, so the answer does not depend on the dialog being on screen.
        const bool from_date_edit = _category() == Category::DATETIME && ui->filterValueLineEdit->isHidden();
        QString value;
        if (from_date_edit) {
            value = ui->filterValueDateTimeEdit->dateTime().toString(DATETIME_FORMAT);
        } else {
            value = ui->filterValueLineEdit->text();
            ui->filterValueLineEdit->clear();
        }
        if (value.isEmpty()) {
            alertbox.error(QStringLiteral("Please enter values to filter on,\nor select them using the ... button."),
                           {.user_error = true});
            return false;
        }
        // A picked or clicked value is used while its text is untouched. Changing one character
        // makes the comparison fail, and the text is then handled as typed.
        if (from_date_edit)
            literal = expr_text_literal(value);
        else if (!_remembered_values.isEmpty() && value == _remembered_text)
            literal = _remembered_literal();
        else
            literal = _typed_literal(value);
        // The value box has been emptied, so typing the same text later must count as typed and
        // not as picked.
        if (!from_date_edit)
            _forget();
    }
    const QString column_ref = expr_column_ref(ui->columnNameComboBox->currentText());
    QString text = ui->filterTextEdit->toPlainText();
    if (text.isEmpty()) {
        text = column_ref;
    } else {
        // The trimmed copy serves the test alone, and the user's text keeps its spacing. "col[A] >
        // 1 and" is continued with a space and the column, while "col[A] > 1" first gets " and"
        // and a new line.
        const QString trimmed = text.trimmed();
        if (trimmed.endsWith(QLatin1String(" and")) || trimmed.endsWith(QLatin1String(" or")))
            text += QLatin1Char(' ') + column_ref;
        else
            text += QStringLiteral(" and\n") + column_ref;
    }
    // For a condition without a value the literal is still empty here, so the lead alone completes
    // the clause.
    text += QLatin1String(fragment->lead) + literal + QLatin1String(fragment->close);
    // Setting the whole text also clears the box's undo history.
    ui->filterTextEdit->setPlainText(text);
    return true;
}

void FilterDialog::_on_pick_value()
{
    if (selected_column.isEmpty()) {
        alertbox.error(QStringLiteral("Please select a column to pick values."), {.user_error = true});
        return;
    }
    PickUniqueValueDialog picker(this, unique_value_provider, selected_column);
    // Cancelling, like accepting with nothing selected, leaves the value box and the remembered
    // values as they were.
    if (ModalSeam::exec(&picker) != QDialog::Accepted)
        return;
    const QVariantList values = picker.selected_values();
    const QStringList texts = picker.selected_texts();
    if (values.isEmpty())
        return;
    const auto shown = [](const QVariant &value, const QString &text) {
        return unique_value_is_missing(value) ? QStringLiteral("BLANK") : text;
    };
    // A single value is kept as a plain value even under a list condition, so "Is in List" then
    // writes an ordinary comparison without brackets.
    if (values.size() == 1) {
        const QString text = shown(values.first(), texts.first());
        ui->filterValueLineEdit->setText(text);
        _remember(text, values, false);
    } else {
        // The literal is built from the remembered values, so they are stored first with no text,
        // and again below with the text the box shows.
        _remember(QString(), values, true);
        const QString text = _remembered_literal();
        ui->filterValueLineEdit->setText(text);
        _remember(text, values, true);
    }
    // A date-time column reads a picked value from the value box, shown in place of the edit.
    if (values.size() > 1 || _category() == Category::DATETIME) {
        // Hiding the edit also makes _on_add() read the value box.
        ui->filterValueDateTimeEdit->hide();
        ui->filterValueLineEdit->show();
    }
}

void FilterDialog::accept()
{
    // With an empty filter box, accepting works like pressing the add button first, and a failed
    // add keeps the dialog open. Once the box has text, values still waiting in the top section
    // are not added.
    if (ui->filterTextEdit->toPlainText().isEmpty() && !_on_add())
        return;
    // A filter that cannot be read stays in the dialog to be corrected, instead of failing as a
    // step and losing the typed text.
    const QString text = ui->filterTextEdit->toPlainText();
    // Text made of spaces alone is accepted unchecked, and so is any text when no columns were
    // given to check it against.
    if (!text.trimmed().isEmpty() && !arr_column.isEmpty()) {
        ExprSchema schema;
        // Columns and types are paired by index; a column without a type gets an empty dtype.
        for (qsizetype i = 0; i < arr_column.size(); ++i)
            schema.columns.append({arr_column[i], expr_type_from_dtype(arr_type.value(i))});
        // The compiled result is dropped, as the call serves to find errors while the text can
        // still be edited.
        try {
            compile_filter_expression(text, schema);
        } catch (const ExprError &e) {
            alertbox.error(e.err_class + QStringLiteral(": ") + e.message(), {.user_error = true});
            return;
        }
    }
    QDialog::accept();
}
