#include "zelvorantcore/base/number_util.h"

#include <QLocale>

#include <limits>

qint64 NumberUtil::round_number_to_readable_number(qint64 number)
{
    const bool negative = number < 0;
    // The magnitude of the smallest qint64 does not fit; it is far beyond any row count.
    quint64 value = negative ? quint64(0) - quint64(number) : quint64(number);
    if (value < 1000)
        return number;
    quint64 unit = 1;
    while (value / unit >= 100)
        unit *= 10;
    const quint64 rounded = (value / unit + ((value % unit) * 2 >= unit ? 1 : 0)) * unit;
    const qint64 result = rounded > quint64(std::numeric_limits<qint64>::max())
                              ? std::numeric_limits<qint64>::max()
                              : qint64(rounded);
    return negative ? -result : result;
}

QString NumberUtil::count_text(qint64 number)
{
    static const QLocale grouping(QLocale::English, QLocale::UnitedStates);
    return grouping.toString(number);
}
