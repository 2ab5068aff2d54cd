/*
 * Lists a column's distinct values as tickable rows and hands back the ticked ones. The
 * constructor shows a placeholder and asks the provider, whose answer arrives in
 * _on_unique_value_received or _on_unique_values_failed. The first sorts the values with
 * unique_value_less and stores each one in its row, so the selection is read from the list itself.
 * unique_values is set only after a delivery, and clicks and both selection getters do nothing
 * useful until then.
 */
#include "uniquevaluepicker.h"

#include "foundation/shared.h"

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/datetime_value.h"
#include "zelvorantcore/engine/expr/exprlang.h"

#include <QDate>
#include <QDateTime>
#include <QListWidget>
#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace {

// The order of the enumerators is the sort order between kinds: unique_value_less compares them
// with <, so booleans come before numbers and numbers before dates and texts.
enum class Kind { BOOLEAN, NUMBER, DATETIME, TEXT, OTHER };

bool is_datetime_value(const QVariant &value)
{
    return value.typeId() == qMetaTypeId<DateTimeValue>();
}

Kind kind_of(const QVariant &value)
{
    if (is_datetime_value(value))
        return Kind::DATETIME;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Kind::BOOLEAN;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return Kind::NUMBER;
    case QMetaType::QDateTime:
    case QMetaType::QDate:
        return Kind::DATETIME;
    case QMetaType::QString:
        return Kind::TEXT;
    default:
        return Kind::OTHER;
    }
}

bool is_float(const QVariant &value)
{
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

bool is_unsigned(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::UInt || type == QMetaType::ULong || type == QMetaType::ULongLong
           || type == QMetaType::UShort;
}

bool number_less(const QVariant &a, const QVariant &b)
{
    // A NaN would break the ordering that the sort needs, but unique_value_is_missing takes those
    // values out before sorting.
    if (is_float(a) || is_float(b))
        return a.toDouble() < b.toDouble();
    // Whole numbers compare exactly, also beyond a double's 53 bits.
    if (is_unsigned(a) || is_unsigned(b)) {
        // The sign is settled first, because converting a negative number to unsigned makes it
        // huge. For -1 and an unsigned 5, a_negative is true and b_negative false, so -1 sorts
        // first; as unsigned it would be 18446744073709551615 and sort last.
        const bool a_negative = !is_unsigned(a) && a.toLongLong() < 0;
        const bool b_negative = !is_unsigned(b) && b.toLongLong() < 0;
        if (a_negative != b_negative)
            return a_negative;
        if (a_negative)
            return a.toLongLong() < b.toLongLong();
        return a.toULongLong() < b.toULongLong();
    }
    return a.toLongLong() < b.toLongLong();
}

qint64 micros_of(const QVariant &value)
{
    if (is_datetime_value(value))
        return value.value<DateTimeValue>().micros_since_epoch;
    // A plain date counts as its midnight in UTC, so dates and date-times share one scale:
    // 1970-01-02 equals 1970-01-02 00:00 UTC.
    if (value.typeId() == QMetaType::QDate)
        return datetime_to_micros(QDateTime(value.toDate(), QTime(0, 0), QTimeZone::utc()));
    return datetime_to_micros(value.toDateTime());
}

// The text of a value row. A text that reads like the missing values' row, or like such a
// quoted text, is shown quoted as the filter writes it.
QString row_text(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        // The size check keeps a lone quote mark from counting as quoted, since that one character
        // is both start and end.
        const bool quoted = text.size() >= 2 && text.startsWith(QLatin1Char('\'')) && text.endsWith(QLatin1Char('\''));
        if (text == QLatin1String("Blank") || quoted)
            return expr_text_literal(text);
    }
    return unique_value_text(value);
}

} // namespace

bool unique_value_is_missing(const QVariant &value)
{
    if (!value.isValid())
        return true;
    // Texts are decided before the null check, so an empty text is a value with its own row and
    // not a missing one.
    if (value.typeId() == QMetaType::QString)
        return false;
    if (value.isNull())
        return true;
    return is_float(value) && std::isnan(value.toDouble());
}

QString unique_value_text(const QVariant &value)
{
    if (unique_value_is_missing(value))
        return QStringLiteral("Blank");
    if (is_datetime_value(value))
        return datetime_text(value.value<DateTimeValue>().micros_since_epoch);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
        return float_repr(value.toDouble());
    case QMetaType::Float:
        return float_repr(value.toFloat());
    case QMetaType::QDateTime:
        return datetime_text(datetime_to_micros(value.toDateTime()));
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    default:
        return value.toString();
    }
}

// Orders values of mixed types for the picker: first by kind, then within the kind, with False
// before True. Equal values answer false both ways, as std::stable_sort requires.
bool unique_value_less(const QVariant &a, const QVariant &b)
{
    const Kind ka = kind_of(a);
    const Kind kb = kind_of(b);
    if (ka != kb)
        return ka < kb;
    switch (ka) {
    case Kind::BOOLEAN:
        return !a.toBool() && b.toBool();
    case Kind::NUMBER:
        return number_less(a, b);
    case Kind::DATETIME:
        return micros_of(a) < micros_of(b);
    case Kind::TEXT:
        // By character codes, as the values are, not by the locale.
        return a.toString() < b.toString();
    case Kind::OTHER:
        // Values with no text form compare as equal here, and the stable sort then keeps them in
        // the order they were delivered.
        return a.toString() < b.toString();
    }
    return false;
}

PickUniqueValueDialog::PickUniqueValueDialog(QWidget *parent, Provider provider, const QString &column)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::Form_valuepicker>())
    , unique_value_provider(std::move(provider))
    , selected_column(column)
{
    ui->setupUi(this);
    ui->listWidget->clear();
    ui->listWidget->addItem(QStringLiteral("Calculating unique values"));
    setWindowTitle(QStringLiteral("Loading unique values for ") + _column_text() + QStringLiteral(".."));
    if (!unique_value_provider)
        return;
    // The page's provider gathers the values off the GUI thread and answers later; an answer
    // that comes after the picker closed is dropped.
    const QPointer<PickUniqueValueDialog> dialog(this);
    UniqueValueReceiver receiver;
    receiver.deliver = [dialog](QVariantList &values) {
        if (dialog)
            dialog->_on_unique_value_received(values);
    };
    receiver.failed = [dialog](const QString &reason) {
        if (dialog)
            dialog->_on_unique_values_failed(reason);
    };
    // Called last, so that the placeholder and the title are in place even if an answer comes back
    // at once.
    unique_value_provider(selected_column, AppDef::MAX_UNIQUE_VALUES_TO_GET, receiver);
}

PickUniqueValueDialog::~PickUniqueValueDialog() = default;

QString PickUniqueValueDialog::_column_text() const
{
    return selected_column.isNull() ? QStringLiteral("None") : selected_column;
}

void PickUniqueValueDialog::_on_unique_value_received(const QVariantList &values)
{
    // Setting this marks the list as loaded; _on_list_widget_clicked and the selection getters
    // check it before they touch the rows.
    unique_values = values;
    setWindowTitle(_column_text() + QStringLiteral(" (") + QString::number(values.size())
                   + QStringLiteral(" unique values)"));
    // Missing values stand apart: one "Blank" row each, right under "Select All".
    std::vector<qsizetype> order;
    int blank_rows = 0;
    for (qsizetype at = 0; at < values.size(); ++at) {
        if (unique_value_is_missing(values[at]))
            ++blank_rows;
        else
            order.push_back(at);
    }
    // Sorts positions instead of the values, so unique_values keeps the delivered order while the
    // rows appear sorted.
    std::stable_sort(order.begin(), order.end(),
                     [&values](qsizetype a, qsizetype b) { return unique_value_less(values[a], values[b]); });
    QListWidget *list = ui->listWidget;
    list->clear();
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    auto *select_all = new QListWidgetItem(QStringLiteral("Select All"));
    select_all->setCheckState(Qt::Unchecked);
    select_all->setFlags(flags);
    list->addItem(select_all);
    // A second delivery would connect the same slot again; the unique connection prevents one
    // click from running it twice.
    connect(list, &QListWidget::itemClicked, this, &PickUniqueValueDialog::_on_list_widget_clicked,
            Qt::UniqueConnection);
    const auto add_row = [&](const QString &text, const QVariant &value, bool missing) {
        auto *item = new QListWidgetItem(text);
        item->setCheckState(Qt::Unchecked);
        item->setFlags(flags);
        item->setData(ValueRole, value);
        // Marks a missing value's row explicitly, so selected_values() need not judge the stored
        // value again.
        item->setData(MissingRole, missing);
        list->addItem(item);
    };
    for (int i = 0; i < blank_rows; ++i)
        add_row(unique_value_text(QVariant()), QVariant(), true);
    for (const qsizetype at : order)
        add_row(row_text(values[at]), values[at], false);
    // Reaching the limit already counts as cut off, because the provider was asked for no more
    // than that many values.
    if (values.size() >= AppDef::MAX_UNIQUE_VALUES_TO_GET)
        alertbox.error(_column_text() + QStringLiteral(" column has many unique values.\nOnly displaying first ")
                       + QString::number(AppDef::MAX_UNIQUE_VALUES_TO_GET) + QLatin1Char('.'));
}

void PickUniqueValueDialog::_on_unique_values_failed(const QString &reason)
{
    // Also undoes an earlier delivery, so that the selection getters answer empty lists and the
    // message row is never read as a value.
    unique_values.reset();
    setWindowTitle(_column_text() + QStringLiteral(" (values not available)"));
    QListWidget *list = ui->listWidget;
    list->clear();
    // A reason to read, not a value to pick: it wraps to the list's width and cannot be ticked.
    list->setWordWrap(true);
    auto *item = new QListWidgetItem(QStringLiteral("The values could not be listed: ") + reason);
    item->setFlags(Qt::ItemIsEnabled);
    list->addItem(item);
}

void PickUniqueValueDialog::_on_list_widget_clicked(QListWidgetItem *item)
{
    // "Select All" is the first row by position: a value whose text reads the same is an
    // ordinary row.
    QListWidget *list = ui->listWidget;
    if (!item || !unique_values || list->row(item) != 0)
        return;
    // The view has already toggled the clicked check box at this point, so this is the new state
    // to copy to the other rows.
    const Qt::CheckState state = item->checkState();
    for (int row = 1; row < list->count(); ++row)
        list->item(row)->setCheckState(state);
}

// Starts at row 1, so the state of "Select All" itself never counts. The values come in the order
// shown, and a missing one comes back as an invalid QVariant, also if it was delivered as NaN.
QVariantList PickUniqueValueDialog::selected_values() const
{
    QVariantList out;
    if (!unique_values)
        return out;
    for (int row = 1; row < ui->listWidget->count(); ++row) {
        const QListWidgetItem *item = ui->listWidget->item(row);
        if (item->checkState() == Qt::Checked)
            out.append(item->data(MissingRole).toBool() ? QVariant() : item->data(ValueRole));
    }
    return out;
}

// Walks the same rows in the same order as selected_values(), so entry i of one list describes
// entry i of the other.
QStringList PickUniqueValueDialog::selected_texts() const
{
    QStringList out;
    if (!unique_values)
        return out;
    for (int row = 1; row < ui->listWidget->count(); ++row) {
        const QListWidgetItem *item = ui->listWidget->item(row);
        if (item->checkState() == Qt::Checked)
            out.append(item->text());
    }
    return out;
}
