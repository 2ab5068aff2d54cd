/*
 * Turns a column name, an operator and a value into a filter condition, and typed text into a
 * value by column type. An invalid value from parse_new_value comes out of filter_condition as
 * BLANK.
 */
#include "filtertext.h"

#include "zelvorantcore/engine/expr/exprlang.h"

#include <cmath>

namespace filtertext {

QString filter_condition(const QString &col_name, const QString &op, const QVariant &value, const QString &dtype)
{
    QString literal;
    // A null QString does not count as missing; a null of another type and NaN do.
    const bool missing = !value.isValid() || (value.isNull() && value.typeId() != QMetaType::QString)
                         || ((value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
                             && std::isnan(value.toDouble()));
    if (missing)
        literal = QStringLiteral("BLANK");
    else if (dtype.startsWith(QLatin1String("object")))
        literal = expr_text_literal(value.toString());
    else
        literal = expr_value_literal(value);
    return expr_column_ref(col_name) + QLatin1Char(' ') + op + QLatin1Char(' ') + literal;
}

static QVariant parse_number(const QString &text)
{
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return text;
    const double whole = std::trunc(number);
    // The bound lies just under 2^63, so the cast cannot overflow: "5.0" gives the integer 5,
    // "1e19" stays a double.
    if (whole == number && std::fabs(whole) < 9.2e18)
        return QVariant(qint64(whole));
    return number;
}

QVariant parse_new_value(const QString &text, const QString &dtype)
{
    if (text.isEmpty())
        return {};
    if (dtype.startsWith(QLatin1String("object")) || dtype.startsWith(QLatin1String("datetime")))
        return text;
    // Other words fall through to the number parse: "1" gives the integer 1, "yes" stays text.
    if (dtype == QLatin1String("bool")) {
        const QString word = text.trimmed().toLower();
        if (word == QLatin1String("true"))
            return true;
        if (word == QLatin1String("false"))
            return false;
    }
    return parse_number(text);
}

} // namespace filtertext
