#pragma once

// A date-time cell as the frame holds it, to the microsecond; QDateTime keeps milliseconds only,
// so a value that must be written back to match its cell travels as this.

#include <QMetaType>
#include <QtGlobal>

struct DateTimeValue
{
    // Microseconds since 1970-01-01, without time zone.
    qint64 micros_since_epoch = 0;

    friend bool operator==(const DateTimeValue &a, const DateTimeValue &b)
    {
        return a.micros_since_epoch == b.micros_since_epoch;
    }
    friend bool operator<(const DateTimeValue &a, const DateTimeValue &b)
    {
        return a.micros_since_epoch < b.micros_since_epoch;
    }
};

Q_DECLARE_METATYPE(DateTimeValue)
