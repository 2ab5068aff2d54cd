#pragma once

#include <QString>
#include <QtGlobal>

// Numbers made easy to read for estimates shown to users.
class NumberUtil
{
public:
    NumberUtil() = delete;

    // Keeps the two leading digits and rounds the rest away (1,234,567 -> 1,200,000); numbers
    // below 1,000 stay as they are. Negative numbers are rounded the same way.
    static qint64 round_number_to_readable_number(qint64 number);
    // A count in words meant to be read, its digits in groups of three: 30000000 -> "30,000,000".
    // The same separator everywhere, as numbers on screen always write "." for the decimals.
    static QString count_text(qint64 number);
};
