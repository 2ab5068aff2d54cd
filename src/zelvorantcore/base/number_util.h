#pragma once

#include <QtGlobal>

// Numbers made easy to read for estimates shown to users.
class NumberUtil
{
public:
    NumberUtil() = delete;

    // Keeps the two leading digits and rounds the rest away (1,234,567 -> 1,200,000); numbers
    // below 1,000 stay as they are. Negative numbers are rounded the same way.
    static qint64 round_number_to_readable_number(qint64 number);
};
