#pragma once

// Filter and value texts as the worksheet page and its dialogs write them: the page's quick
// filters and the filter dialog give the same condition for the same value.

#include <QString>
#include <QVariant>

namespace filtertext {

// One filter condition: col[name] op value. A missing value is BLANK; a value in a text column is
// quoted text (a text "BLANK" included); numbers and booleans stand bare; date-times are quoted.
QString filter_condition(const QString &col_name, const QString &op, const QVariant &value, const QString &dtype);

// The value typed for a value change or a filter, by the column's type: empty text is missing; a
// text column keeps the text ("007" stays "007"); a number column takes a whole number as an
// integer and any other number as a decimal; a boolean column takes true/false; anything that
// does not read as the column's kind stays text.
QVariant parse_new_value(const QString &text, const QString &dtype);

} // namespace filtertext
