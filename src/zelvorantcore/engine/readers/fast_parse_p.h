#pragma once

// What the fast CSV and JSON lines readers share: the column layout they fill and the strict
// value forms they accept. Only those two readers include this header.

#include "zelvorantcore/engine/frame/dataframe_p.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace zlv_fast_parse {

using zlv_detail::ColumnData;

// Every value is checked against the strict forms below; anything else (spaces around a number,
// a "+" sign, "1,5", a date of another form, a blank line, a ragged row) makes the reader give
// the file back to DuckDB, so results never differ from DuckDB's.
struct Decline
{
};

enum class Kind : quint8 { Bool, Int64, Double, Text, Date, Timestamp };

struct Layout
{
    char delim = ',';
    bool crlf = false;
    std::vector<QString> names;
    std::vector<Kind> kinds;
};

inline DType dtype_of(Kind kind)
{
    switch (kind) {
    case Kind::Bool:
        return DType::Bool;
    case Kind::Int64:
        return DType::Int64;
    case Kind::Double:
        return DType::Float64;
    case Kind::Text:
        return DType::Object;
    case Kind::Date:
    case Kind::Timestamp:
        return DType::DateTime;
    }
    return DType::Object;
}

// The layout's columns, each grown to `rows` rows for the readers to fill in place.
inline std::vector<ColumnData *> add_columns(DataFrameBuilder &builder, const Layout &layout, qint64 rows)
{
    std::vector<ColumnData *> columns;
    for (size_t c = 0; c < layout.kinds.size(); ++c) {
        const int index = builder.add_column(layout.names[c], dtype_of(layout.kinds[c]));
        ColumnData &col = *builder.impl().columns[size_t(index)];
        col.grow(rows);
        columns.push_back(&col);
    }
    return columns;
}

// ---------------------------------------------------------------------------------------------
// Values

inline bool parse_int64(const char *p, const char *e, qint64 *out)
{
    const bool negative = p < e && *p == '-';
    if (negative)
        ++p;
    if (p == e || e - p > 19)
        return false;
    quint64 v = 0;
    for (; p < e; ++p) {
        const unsigned d = unsigned(uchar(*p)) - '0';
        if (d > 9)
            return false;
        v = v * 10 + d;
    }
    // Nineteen digits can pass 2^64 only from 18446744073709551616 on, which they cannot reach.
    if (negative) {
        if (v > quint64(std::numeric_limits<qint64>::max()) + 1)
            return false;
        *out = qint64(0 - v);
    } else {
        if (v > quint64(std::numeric_limits<qint64>::max()))
            return false;
        *out = qint64(v);
    }
    return true;
}

// The full parse, for the numbers the short way below does not take.
[[gnu::noinline]] inline bool parse_double_slow(const char *p, const char *e, double *out)
{
    const auto r = std::from_chars(p, e, *out);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(*out);
}

[[gnu::always_inline]] inline bool parse_double(const char *p, const char *e, double *out)
{
    // Plain decimal notation only: [-]digits[.digits][e[+-]digits], at least one digit.
    const char *q = p;
    const bool negative = q < e && *q == '-';
    if (negative)
        ++q;
    quint64 mantissa = 0;
    int mantissa_digits = 0; // digits in `mantissa` from the first non-zero one
    int digits = 0;
    int fraction_digits = 0;
    auto take_digits = [&](bool fraction) {
        while (q < e && unsigned(uchar(*q)) - '0' <= 9) {
            const unsigned d = unsigned(uchar(*q)) - '0';
            if (mantissa_digits < 19) {
                mantissa = mantissa * 10 + d;
                if (mantissa)
                    ++mantissa_digits;
                fraction_digits += fraction;
            } else {
                mantissa_digits = 99; // too many for the short way
            }
            ++q;
            ++digits;
        }
    };
    take_digits(false);
    if (q < e && *q == '.') {
        ++q;
        take_digits(true);
    }
    if (digits == 0)
        return false;
    int exponent = 0;
    if (q < e && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool exp_negative = q < e && *q == '-';
        if (q < e && (*q == '+' || *q == '-'))
            ++q;
        const char *exp = q;
        while (q < e && unsigned(uchar(*q)) - '0' <= 9) {
            if (exponent < 100000)
                exponent = exponent * 10 + (*q - '0');
            ++q;
        }
        if (q == exp)
            return false;
        if (exp_negative)
            exponent = -exponent;
    }
    if (q != e)
        return false;
    // A whole number below 2^53 times or over a power of ten up to 10^22: both are exact
    // doubles, so one multiplication or division rounds once, exactly as a full parse would.
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const int scale = exponent - fraction_digits;
    if (mantissa_digits <= 19 && mantissa <= (quint64(1) << 53) && scale >= -22 && scale <= 22) {
        double v = double(mantissa);
        v = scale < 0 ? v / POW10[-scale] : v * POW10[scale];
        *out = negative ? -v : v;
        return true;
    }
    return parse_double_slow(p, e, out);
}

inline bool parse_bool(const char *p, const char *e, bool *out)
{
    const auto len = e - p;
    auto lower = [&](qsizetype i) { return char(uchar(p[i]) | 0x20); };
    if (len == 4 && lower(0) == 't' && lower(1) == 'r' && lower(2) == 'u' && lower(3) == 'e') {
        *out = true;
        return true;
    }
    if (len == 5 && lower(0) == 'f' && lower(1) == 'a' && lower(2) == 'l' && lower(3) == 's' && lower(4) == 'e') {
        *out = false;
        return true;
    }
    return false;
}

inline bool digits_at(const char *p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned d = unsigned(uchar(p[i])) - '0';
        if (d > 9)
            return false;
        v = v * 10 + int(d);
    }
    *out = v;
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
inline qint64 days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return qint64(era) * 146097 + doe - 719468;
}

[[gnu::always_inline]] inline bool parse_date_part(const char *p, qint64 *days)
{
    int y, m, d;
    if (!digits_at(p, 4, &y) || p[4] != '-' || !digits_at(p + 5, 2, &m) || p[7] != '-' || !digits_at(p + 8, 2, &d))
        return false;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1)
        return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] + (m == 2 && leap))
        return false;
    *days = days_from_civil(y, m, d);
    return true;
}

inline constexpr qint64 MICROS_PER_DAY = 86400LL * 1000000LL;

inline bool parse_date(const char *p, const char *e, qint64 *micros)
{
    qint64 days;
    if (e - p != 10 || !parse_date_part(p, &days))
        return false;
    *micros = days * MICROS_PER_DAY;
    return true;
}

// "YYYY-MM-DD HH:MM:SS" or with "T", and up to six digits of a second's fraction.
inline bool parse_timestamp(const char *p, const char *e, qint64 *micros)
{
    const auto len = e - p;
    qint64 days;
    if (len < 19 || !parse_date_part(p, &days) || (p[10] != ' ' && p[10] != 'T'))
        return false;
    int h, mi, s;
    if (!digits_at(p + 11, 2, &h) || p[13] != ':' || !digits_at(p + 14, 2, &mi) || p[16] != ':'
        || !digits_at(p + 17, 2, &s) || h > 23 || mi > 59 || s > 59)
        return false;
    qint64 fraction = 0;
    if (len > 19) {
        const auto frac_digits = len - 20;
        int v;
        if (p[19] != '.' || frac_digits < 1 || frac_digits > 6 || !digits_at(p + 20, int(frac_digits), &v))
            return false;
        fraction = v;
        for (auto i = frac_digits; i < 6; ++i)
            fraction *= 10;
    }
    *micros = days * MICROS_PER_DAY + (qint64(h) * 3600 + mi * 60 + s) * 1000000LL + fraction;
    return true;
}

inline bool valid_utf8(const uchar *p, const uchar *e)
{
    while (p < e) {
        const uchar c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        quint32 cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (e - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const quint32 min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

inline bool has_high_bit(const char *p, const char *e)
{
    for (; e - p >= 8; p += 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ULL)
            return true;
    }
    for (; p < e; ++p) {
        if (uchar(*p) & 0x80)
            return true;
    }
    return false;
}

} // namespace zlv_fast_parse
