// The Parquet reader's columns and values: how each file column becomes a frame column (its
// plan), how stored values of each encoding become the frame's, and a column chunk's pages read
// into its rows on the engine's threads.

#include "parquet_p.h"

#include <QSet>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <tuple>
#include <type_traits>
#include <unordered_set>

namespace zlv_parquet {

namespace {

// Indexed by the format's physical type number, so the order must stay that of BOOLEAN, INT32,
// INT64, INT96, FLOAT, DOUBLE, BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY.
const char *const PHYSICAL_NAMES[] = {"booleans", "32-bit integers", "64-bit integers", "96-bit times",
                                      "floats", "doubles", "bytes", "fixed-length bytes"};

QString physical_name(int type)
{
    // The type number comes from the file, so one outside the table is named by its number: type 9
    // gives "values of physical type 9".
    return type >= 0 && type < int(std::size(PHYSICAL_NAMES)) ? QLatin1String(PHYSICAL_NAMES[type])
                                                            : QStringLiteral("values of physical type %1").arg(type);
}

} // namespace

// The names of the logical and converted types this reader does not read.
QString logical_name(int kind)
{
    // The numbers are the field ids of the format's LogicalType union, which is not the numbering
    // converted_name uses: 2 is a map here and a map's entries there.
    switch (kind) {
    case 2: return QStringLiteral("a map");
    case 3: return QStringLiteral("a list");
    case 4: return QStringLiteral("enumeration values");
    case 7: return QStringLiteral("times of day");
    case 11: return QStringLiteral("values of the null type");
    case 12: return QStringLiteral("JSON values");
    case 13: return QStringLiteral("BSON values");
    case 14: return QStringLiteral("UUIDs");
    case 15: return QStringLiteral("half-precision floats");
    case 16: return QStringLiteral("variant values");
    case 17: return QStringLiteral("geometry values");
    case 18: return QStringLiteral("geography values");
    default: return QStringLiteral("values of logical type %1").arg(kind);
    }
}

namespace {

QString converted_name(int converted)
{
    switch (converted) {
    case 1: return QStringLiteral("a map");
    case 2: return QStringLiteral("a map's entries");
    case 3: return QStringLiteral("a list");
    case 4: return QStringLiteral("enumeration values");
    case 7:
    case 8: return QStringLiteral("times of day");
    case 19: return QStringLiteral("JSON values");
    case 20: return QStringLiteral("BSON values");
    case 21: return QStringLiteral("intervals");
    default: return QStringLiteral("values of converted type %1").arg(converted);
    }
}

// The logical type an element's older converted type stands for.
void apply_converted_type(SchemaElement &e, const QString &name)
{
    // Runs on plan_column's own copy of the element, and just where no logical type was declared.
    // With -1, no converted type either, the element stays NO_LOGICAL and is planned from its
    // physical type alone.
    switch (e.converted) {
    case -1:
        return;
    case 0: // UTF8
        e.logical = STRING;
        return;
    case 5: // DECIMAL
        e.logical = DECIMAL;
        return;
    case 6: // DATE
        e.logical = DATE;
        return;
    case 9: // TIMESTAMP_MILLIS
    case 10: // TIMESTAMP_MICROS
        e.logical = TIMESTAMP;
        e.unit = e.converted == 9 ? MILLIS : MICROS;
        return;
    case 11: // UINT_8 .. UINT_64
    case 12:
    case 13:
    case 14:
        e.logical = INTEGER;
        // The four types follow one another by doubling width, so the distance from the first
        // gives the bits: 13 is 8 << 2 = 32.
        e.int_bits = 8 << (e.converted - 11);
        e.int_signed = false;
        return;
    case 15: // INT_8 .. INT_64
    case 16:
    case 17:
    case 18:
        e.logical = INTEGER;
        // The signed types count from 15 in the same way: 18 is 8 << 3 = 64 bits.
        e.int_bits = 8 << (e.converted - 15);
        e.int_signed = true;
        return;
    default:
        unsupported(name, converted_name(e.converted));
    }
}

double power_of_ten(int exponent)
{
    // Repeated multiplication is exact up to 10^22, the last power of ten a double holds exactly.
    // Greater results may carry rounding, which is why decimal_value divides by one only for
    // scales up to 22.
    double p = 1;
    for (int i = 0; i < exponent; ++i)
        p *= 10;
    return p;
}

// The double nearest to v / 10^scale. Below 2^53 both operands are exact and the one division
// rounds once; wider values go through their decimal text, which strtod rounds correctly.
double decimal_value(__int128 v, int scale, double divisor)
{
    // Doubles hold every whole number up to this size. 12345 with scale 2 takes the short way,
    // 12345 / 100 = 123.45, while 2^53 itself already goes through text.
    constexpr __int128 EXACT = __int128(1) << 53;
    if (v < EXACT && v > -EXACT && scale <= 22)
        return double(qint64(v)) / divisor;
    // Large enough for the longest text: a sign, the 39 digits of a 128-bit number, "e-38" and the
    // terminator make 45 characters.
    char text[64];
    char *end = text + sizeof text;
    char *p = end;
    *--p = '\0';
    const int exponent = -scale;
    const bool negative = v < 0;
    // Negated as unsigned, because the lowest 128-bit value has no positive counterpart and
    // negating it as signed would overflow.
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    // "<digits>e<exponent>": written backwards.
    char exp_text[8];
    // Scale 2 gives "e-2". The exponent is copied in without its terminator, since the one at the
    // end of the buffer already closes the text.
    const int exp_len = std::snprintf(exp_text, sizeof exp_text, "e%d", exponent);
    p -= exp_len;
    std::memcpy(p, exp_text, size_t(exp_len));
    // The body runs once even for zero, so the text has at least one digit.
    do {
        *--p = char('0' + int(u % 10));
        u /= 10;
    } while (u);
    if (negative)
        *--p = '-';
    // The text holds digits and an exponent but no decimal point, as in "90071992547409930e-1", so
    // the locale's decimal sign has no part in how strtod reads it.
    return std::strtod(p, nullptr);
}

} // namespace

// Settles name, frame type and conversion of one leaf before a page is read. The element is taken
// by value because apply_converted_type rewrites it. The checks run from the general to the
// particular, so that a refusal can name the column as soon as its name is known to be valid.
ColumnPlan plan_column(SchemaElement e)
{
    if (e.name.empty())
        not_read();
    ColumnPlan plan;
    const QByteArray name(e.name.data(), qsizetype(e.name.size()));
    plan.name = QString::fromUtf8(name);
    // Bytes that are not UTF-8 are replaced on decoding, so such a name does not come back the
    // same and the file is left alone rather than shown with an altered column name.
    if (plan.name.toUtf8() != name)
        not_read();
    if (e.num_children != 0 || e.repetition < 0 || e.repetition > 2)
        not_read();
    if (e.repetition == 2)
        unsupported(plan.name, QStringLiteral("a repeated field"));
    // A negative logical type means that the file declares one outside those planned here; its
    // number is then in other_logical.
    if (e.logical < 0)
        unsupported(plan.name, logical_name(e.other_logical));
    // The older converted type counts only where no logical type is given, so a file that declares
    // both is read by its logical type.
    if (e.logical == NO_LOGICAL)
        apply_converted_type(e, plan.name);
    // What this reader does not take of the physical and logical type.
    const auto other = [&]() {
        if (e.logical == NO_LOGICAL)
            unsupported(plan.name, e.type == FIXED_LEN_BYTE_ARRAY ? QStringLiteral("fixed-length binary values")
                                                                  : QStringLiteral("binary values"));
        // Indexed by logical type number; an empty entry or a number past the end falls back on
        // logical_name. A DATE on INT64 is reported as "dates stored as 64-bit integers".
        static const char *const known[] = {"", "text", "", "", "", "decimals", "dates", "", "timestamps", "", "integers"};
        const QString logical = e.logical < int(std::size(known)) ? QLatin1String(known[e.logical]) : QString();
        unsupported(plan.name, QStringLiteral("%1 stored as %2").arg(logical.isEmpty() ? logical_name(e.logical) : logical,
                                                                     physical_name(e.type)));
    };
    plan.physical = e.type;
    plan.type_length = e.type_length;
    plan.optional = e.repetition == 1;
    const auto set = [&](DType dtype, Convert convert) {
        plan.dtype = dtype;
        plan.convert = convert;
    };
    const auto decimal = [&](int max_precision) {
        // The largest precision depends on the storage, so the caller passes it. A scale from 0 to
        // the precision also keeps power_of_ten and the exponent text within their bounds.
        if (e.precision < 1 || e.precision > max_precision || e.scale < 0 || e.scale > e.precision)
            unsupported(plan.name, QStringLiteral("decimals of %1 digits, %2 after the point in %3")
                                       .arg(e.precision)
                                       .arg(e.scale)
                                       .arg(physical_name(e.type)));
        // Both forms of the scale are kept: decimal_value divides by the power of ten for small
        // values and writes the plain scale as an exponent for the others.
        plan.scale = power_of_ten(e.scale);
        plan.decimal_scale = e.scale;
    };
    switch (e.type) {
    case BOOLEAN:
        if (e.logical != NO_LOGICAL)
            other();
        set(DType::Bool, Convert::Bool);
        break;
    case INT32:
        // Signed and unsigned integers share the Copy conversion, since their 32 bits are the same
        // and only the frame type tells them apart.
        if (e.logical == NO_LOGICAL || (e.logical == INTEGER && e.int_bits == 32)) {
            set(e.logical == INTEGER && !e.int_signed ? DType::UInt32 : DType::Int32, Convert::Copy);
        } else if (e.logical == INTEGER && (e.int_bits == 8 || e.int_bits == 16)) {
            const bool wide = e.int_bits == 16;
            // The format has no 8-bit or 16-bit storage: these values lie in 32-bit words, which
            // read_plain cuts down to the frame's width.
            const DType narrow = e.int_signed ? (wide ? DType::Int16 : DType::Int8) : (wide ? DType::UInt16 : DType::UInt8);
            set(narrow, Convert::Narrow);
        } else if (e.logical == DATE) {
            set(DType::DateTime, Convert::Days);
        } else if (e.logical == DECIMAL) {
            // Nine digits is the most that fits whatever the digits are: 999,999,999 is below
            // 2^31, while ten digits may not be.
            decimal(9);
            set(DType::Float64, Convert::Decimal);
        } else {
            other();
        }
        break;
    case INT64:
        // The frame's times are microseconds, so a microsecond timestamp is copied as it stands
        // while milliseconds and nanoseconds need a conversion.
        if (e.logical == NO_LOGICAL || (e.logical == INTEGER && e.int_bits == 64)) {
            set(e.logical == INTEGER && !e.int_signed ? DType::UInt64 : DType::Int64, Convert::Copy);
        } else if (e.logical == TIMESTAMP && e.unit == MILLIS) {
            set(DType::DateTime, Convert::Millis);
        } else if (e.logical == TIMESTAMP && e.unit == MICROS) {
            set(DType::DateTime, Convert::Copy);
        } else if (e.logical == TIMESTAMP && e.unit == NANOS) {
            set(DType::DateTime, Convert::Nanos);
        } else if (e.logical == DECIMAL) {
            // Eighteen digits fit in 64 bits with a sign whatever they are; nineteen may not.
            decimal(18);
            set(DType::Float64, Convert::Decimal);
        } else {
            other();
        }
        break;
    case INT96:
        if (e.logical != NO_LOGICAL)
            other();
        set(DType::DateTime, Convert::Int96);
        break;
    case FLOAT:
    case DOUBLE:
        if (e.logical != NO_LOGICAL)
            other();
        set(e.type == FLOAT ? DType::Float32 : DType::Float64, Convert::Copy);
        break;
    case BYTE_ARRAY:
        // Bytes that are not declared as text are not guessed to be text: a plain binary column is
        // refused here.
        if (e.logical != STRING)
            other();
        set(DType::Object, Convert::Text);
        break;
    case FIXED_LEN_BYTE_ARRAY:
        // Sixteen bytes is what the 128-bit integer in read_plain holds, and a length of at least
        // 1 keeps its division by the width defined. UUIDs and other fixed-length values without a
        // decimal type stop here.
        if (e.logical != DECIMAL || e.type_length < 1 || e.type_length > 16)
            other();
        decimal(38);
        set(DType::Float64, Convert::FixedDecimal);
        break;
    default:
        unsupported(plan.name, physical_name(e.type));
    }
    return plan;
}

namespace {

// Marks an INT96 time that microseconds do not hold; a file holding one is refused.
constexpr qint64 OUT_OF_RANGE = std::numeric_limits<qint64>::min();

// An INT96 time (nanoseconds into a Julian day) in microseconds since 1970, or OUT_OF_RANGE.
// The largest and smallest microseconds stand for the infinities, so they are out of range too.
qint64 int96_micros(qint64 nanos, qint32 julian_day)
{
    constexpr qint64 NANOS_PER_DAY = 86400LL * 1000000000LL;
    constexpr qint64 UNIX_EPOCH_JULIAN_DAY = 2440588;
    // The nanoseconds must lie within one day; a value outside is marked, not carried over into
    // the neighbouring day.
    if (nanos < 0 || nanos >= NANOS_PER_DAY)
        return OUT_OF_RANGE;
    // Julian day 2440589 with 1500 nanoseconds is day 1 after the epoch: 86,400,000,000 + 1 =
    // 86,400,000,001 microseconds.
    const qint64 days = qint64(julian_day) - UNIX_EPOCH_JULIAN_DAY;
    qint64 micros = 0;
    // A 32-bit day count times the microseconds of a day can exceed 64 bits, hence the checked
    // arithmetic. The last two comparisons keep results clear of both ends of the range, where the
    // infinities and the OUT_OF_RANGE mark lie.
    if (__builtin_mul_overflow(days, MICROS_PER_DAY, &micros) || __builtin_add_overflow(micros, nanos / 1000, &micros)
        || micros >= std::numeric_limits<qint64>::max() - 1 || micros <= -std::numeric_limits<qint64>::max() + 1)
        return OUT_OF_RANGE;
    return micros;
}

// The fewest bits a plain value takes.
quint64 plain_bits(const ColumnPlan &plan)
{
    // read_dictionary weighs a declared count against the page's size with this, so it has to be a
    // lower bound: even an empty text takes the 32 bits of its length.
    switch (plan.physical) {
    case BOOLEAN:
        return 1;
    case INT64:
    case DOUBLE:
        return 64;
    case INT96:
        return 96;
    case FIXED_LEN_BYTE_ARRAY:
        return quint64(plan.type_length) * 8;
    default: // INT32, FLOAT, and BYTE_ARRAY's length
        return 32;
    }
}

// Reads `count` plain values from [p, end) into dst as the frame holds them; returns the
// position after them. T is the frame's storage word: quint8 .. quint64.
template <typename T>
const quint8 *read_plain(const ColumnPlan &plan, const quint8 *p, const quint8 *end, size_t count, T *dst,
                         ColumnData &texts)
{
    const size_t left = size_t(end - p);
    const auto need = [&](size_t width) {
        // Dividing what is left avoids the product count * width, which could overflow for a count
        // taken from the file. With 20 bytes left and a width of 8, 20 / 8 = 2, so a count of 3
        // fails.
        if (count > left / width)
            not_read();
    };
    // T is chosen from the frame type in read_chunk, so the conversions to 64-bit words are
    // reached with an 8-byte T. Their `if constexpr` keeps the narrower instantiations from
    // compiling stores that would not fit.
    switch (plan.convert) {
    case Convert::Copy:
        need(sizeof(T));
        std::memcpy(dst, p, count * sizeof(T));
        return p + count * sizeof(T);
    case Convert::Narrow:
        need(4);
        for (size_t i = 0; i < count; ++i)
            dst[i] = T(load<quint32>(p + 4 * i));
        return p + count * 4;
    case Convert::Bool:
        // Booleans are packed eight to a byte, lowest bit first, and the last byte may be partly
        // used: 9 values take 2 bytes. A byte of 0x05 starts with true, false, true.
        if ((count + 7) / 8 > left)
            not_read();
        for (size_t i = 0; i < count; ++i)
            dst[i] = T((p[i >> 3] >> (i & 7)) & 1);
        return p + (count + 7) / 8;
    case Convert::Days:
    case Convert::Millis: {
        // Times beyond what microseconds hold (and the infinities) are DuckDB's to answer.
        const bool days = plan.convert == Convert::Days;
        const size_t width = days ? 4 : 8;
        const qint64 factor = days ? MICROS_PER_DAY : 1000;
        // The largest count whose product still fits: 106,751,991 for days, 9,223,372,036,854,775
        // for milliseconds.
        const qint64 limit = std::numeric_limits<qint64>::max() / factor;
        need(width);
        if constexpr (sizeof(T) == 8) {
            bool beyond = false;
            for (size_t i = 0; i < count; ++i) {
                const qint64 v = days ? qint64(load<qint32>(p + 4 * i)) : load<qint64>(p + 8 * i);
                // The flag is gathered over the whole loop and tested once after it. Until then a
                // product may have wrapped, which is defined because it is computed unsigned, and
                // not_read() then gives the results up.
                beyond |= v > limit || v < -limit;
                store(dst + i, qint64(quint64(v) * quint64(factor)));
            }
            if (beyond)
                not_read();
        }
        return p + count * width;
    }
    case Convert::Nanos:
        need(8);
        if constexpr (sizeof(T) == 8) {
            // Floored, so that a time before 1970 stays before its next microsecond.
            for (size_t i = 0; i < count; ++i) {
                const qint64 v = load<qint64>(p + 8 * i);
                // Division truncates towards zero, so a negative remainder takes one more off:
                // -1500 gives -1 - 1 = -2, while -2000 has no remainder and stays -2.
                store(dst + i, v / 1000 - qint64(v % 1000 < 0));
            }
        }
        return p + count * 8;
    case Convert::Int96:
        // Twelve bytes a value: eight of nanoseconds within the day, then four of the Julian day.
        need(12);
        if constexpr (sizeof(T) == 8) {
            for (size_t i = 0; i < count; ++i)
                store(dst + i, int96_micros(load<qint64>(p + 12 * i), load<qint32>(p + 12 * i + 8)));
        }
        return p + count * 12;
    case Convert::TimeOfDay: {
        const size_t width = plan.physical == INT32 ? 4 : 8;
        need(width);
        if constexpr (sizeof(T) == 8) {
            for (size_t i = 0; i < count; ++i) {
                const qint64 v = width == 4 ? qint64(load<qint32>(p + 4 * i)) : load<qint64>(p + 8 * i);
                // The end of the day itself is accepted, so 86,400,000 passes in milliseconds and
                // 86,400,001 does not. The mark cannot be mistaken for a time, as accepted ones
                // are not negative.
                store(dst + i, v < 0 || v > plan.day ? OUT_OF_RANGE : v);
            }
        }
        return p + count * width;
    }
    case Convert::Decimal: {
        const size_t width = plan.physical == INT32 ? 4 : 8;
        need(width);
        if constexpr (sizeof(T) == 8) {
            for (size_t i = 0; i < count; ++i) {
                const qint64 v = width == 4 ? qint64(load<qint32>(p + 4 * i)) : load<qint64>(p + 8 * i);
                store(dst + i, decimal_value(v, plan.decimal_scale, plan.scale));
            }
        }
        return p + count * width;
    }
    case Convert::FixedDecimal: {
        const size_t width = size_t(plan.type_length);
        need(width);
        if constexpr (sizeof(T) == 8) {
            for (size_t i = 0; i < count; ++i) {
                // The bytes FF 38 start from all ones and end as -200, which is -2.0 at scale 2.
                // Starting from zero would give 65336 instead.
                const quint8 *b = p + i * width;
                // Big-endian, sign-extended from the first byte.
                unsigned __int128 v = (b[0] & 0x80) ? ~static_cast<unsigned __int128>(0) : 0;
                for (size_t k = 0; k < width; ++k)
                    v = (v << 8) | b[k];
                store(dst + i, decimal_value(static_cast<__int128>(v), plan.decimal_scale, plan.scale));
            }
        }
        return p + count * width;
    }
    case Convert::Text:
        if constexpr (sizeof(T) == 8) {
            for (size_t i = 0; i < count; ++i) {
                // Texts have no common width, so the bounds are checked value by value, first for
                // the four length bytes and then for the text itself.
                if (size_t(end - p) < 4)
                    not_read();
                const quint32 len = load<quint32>(p);
                p += 4;
                // The fast way loads eight bytes whatever the length, so eight must be left in the
                // page. A short text near the page's end takes the general way below.
                if (len <= 7 && end - p >= 8) {
                    // Short ASCII text goes into its reference straight from one read.
                    const quint64 bytes = load<quint64>(p) & ((quint64(1) << (8 * len)) - 1);
                    if (!(bytes & 0x8080808080808080ULL)) {
                        // The text fills the low seven bytes and the top byte holds 0x80 with the
                        // length: "ab" becomes 0x8200000000006261. An empty text becomes 0x80 in
                        // the top byte alone.
                        dst[i] = bytes | ((quint64(0x80) | len) << 56);
                        p += len;
                        continue;
                    }
                }
                if (len > size_t(end - p))
                    not_read();
                if (!valid_utf8(p, len))
                    unsupported(plan.name, QStringLiteral("text that is not UTF-8"));
                // Text bytes go to the task's own store, not to the shared column, so tasks
                // running side by side do not add to the same one.
                dst[i] = texts.make_text_ref(reinterpret_cast<const char *>(p), len);
                p += len;
            }
        }
        return p;
    }
    not_read();
}

// Whether definition levels start with a run of n ones or more: a page without missing values.
bool all_present(const quint8 *p, const quint8 *end, size_t n)
{
    // The header is a varint whose lowest bit is 0 for a run of one repeated value, with the run's
    // length above it. For 1000 rows it is 2000, stored as D0 0F, followed by the level 01. False
    // is no error: levels split over several runs are simply decoded in full by read_levels.
    quint64 header = 0;
    for (int shift = 0; p != end && shift <= 56; shift += 7) {
        const quint8 b = *p++;
        header |= quint64(b & 0x7F) << shift;
        if (!(b & 0x80))
            return !(header & 1) && (header >> 1) >= n && p != end && *p == 1;
    }
    return false;
}

void check_dictionary_encoding(const ColumnPlan &plan, const PageHeader &h)
{
    // Both names mean plain values on a dictionary page; older writers use PLAIN_DICTIONARY there.
    if (h.encoding != PLAIN && h.encoding != PLAIN_DICTIONARY)
        unsupported(plan.name, QStringLiteral("a dictionary in the %1 encoding").arg(encoding_name(h.encoding)));
}

void check_level_encoding(const ColumnPlan &plan, const PageHeader &h)
{
    // Needed for the first kind of data page, whose header names the encoding of its levels; in
    // the second kind the format fixes it.
    if (h.def_encoding != RLE)
        unsupported(plan.name, QStringLiteral("missing values marked in the %1 encoding").arg(encoding_name(h.def_encoding)));
}

// Reads a column chunk's pages into its rows of the frame column. T is the storage word.
template <typename T>
class ChunkReader
{
public:
    ChunkReader(const Source &source, Task &task, const std::atomic_bool *stop, const std::atomic_bool *cancel)
        : _source(source), _task(task), _plan(task.target->plan), _stop(stop), _cancel(cancel)
    {
        ColumnData &col = *task.target->column;
        char *values = _plan.dtype == DType::Object ? reinterpret_cast<char *>(col.str_ref.data()) : col.fixed.data();
        // Each task writes from its own first row on, so tasks of one column fill separate
        // stretches without a lock. The pointer is taken once, so the column must have its final
        // size before a reader is made, as read_tasks sees to.
        _out = reinterpret_cast<T *>(values) + task.first_row;
    }

    void run()
    {
        Scratch &s = scratch();
        Pages pages(_source, _task, _stop, _cancel);
        qsizetype done = 0;
        // Runs until the chunk's rows are filled. Missing values count in a page's num_values, so
        // rows and values advance together in these flat columns.
        while (done < _task.rows) {
            const PageHeader &h = pages.next();
            const quint8 *body = pages.body();
            switch (h.type) {
            case DICTIONARY_PAGE:
                // At most one dictionary, and before any rows: a later one would change what the
                // indices mean halfway through the chunk.
                if (done > 0 || _has_dictionary)
                    not_read();
                check_dictionary_encoding(_plan, h);
                read_dictionary(pages.data(s), size_t(h.uncompressed_size), size_t(h.num_values));
                break;
            case DATA_PAGE: {
                if (h.num_values > _task.rows - done)
                    not_read();
                const quint8 *p = pages.data(s);
                const quint8 *end = p + h.uncompressed_size;
                const size_t n = size_t(h.num_values);
                size_t count = n;
                if (_plan.optional) {
                    check_level_encoding(_plan, h);
                    // Moves p past the levels, so that the values are read from where the section
                    // ends.
                    const auto [levels, levels_end] = sized_section(p, end);
                    count = read_levels(levels, levels_end, n, s);
                }
                read_values(h.encoding, p, end, n, count, s, done);
                done += qsizetype(n);
                break;
            }
            case DATA_PAGE_V2: {
                // Levels come first, never compressed; flat columns have no repetition levels.
                if (h.num_values > _task.rows - done || h.rep_bytes != 0 || h.def_bytes < 0
                    || h.def_bytes > std::min(h.compressed_size, h.uncompressed_size) || (!_plan.optional && h.def_bytes != 0))
                    not_read();
                const size_t n = size_t(h.num_values);
                size_t count = n;
                if (_plan.optional)
                    count = read_levels(body, body + h.def_bytes, n, s);
                // Just the values part may be compressed here, so the levels are read from the raw
                // body and values_v2 is told how many bytes to pass over.
                size_t size = 0;
                const quint8 *p = pages.values_v2(size_t(h.def_bytes), s, size);
                read_values(h.encoding, p, p + size, n, count, s, done);
                done += qsizetype(n);
                break;
            }
            case INDEX_PAGE:
                break;
            default:
                not_read();
            }
        }
        // Waits until all pages are in, so that one pass sees the values of every encoding, those
        // taken from the dictionary included.
        if (_plan.convert == Convert::Int96 || _plan.convert == Convert::TimeOfDay)
            drop_out_of_range();
    }

private:
    void read_dictionary(const quint8 *p, size_t size, size_t count)
    {
        // Checked before the resize, so that a count the page cannot hold does not reserve memory:
        // a million 64-bit values need 64,000,000 bits, and a page of 100 bytes has 800.
        if (quint64(count) * plain_bits(_plan) > quint64(size) * 8)
            not_read();
        _dictionary.resize(count);
        // Entries are converted once, here, and rows then copy finished words. A time marked
        // OUT_OF_RANGE in the dictionary counts only if a row uses it.
        if (count)
            read_plain(_plan, p, p + size, count, _dictionary.data(), _task.texts);
        _has_dictionary = true;
    }

    // The bytes of a plain value of fixed width; 0 for text.
    size_t plain_width() const
    {
        const quint64 bits = plain_bits(_plan);
        // Booleans come out as 0 too, since 1 / 8 rounds down, and so byte-stream-split booleans
        // are refused along with text.
        return _plan.physical == BYTE_ARRAY ? 0 : size_t(bits / 8);
    }

    // Reads the definition levels of n values into the scratch; returns how many are present.
    size_t read_levels(const quint8 *p, const quint8 *end, size_t n, Scratch &s)
    {
        // On this shortcut the scratch keeps the levels of some earlier page. That does no harm
        // because read_values looks at them only when fewer than n values are present.
        if (all_present(p, end, n))
            return n;
        s.defined.resize(std::max<size_t>(n, 1));
        quint8 *defined = s.defined.data();
        size_t at = 0;
        size_t count = 0;
        read_hybrid(
            p, end, 1, n,
            [&](quint32 level, size_t m) {
                std::memset(defined + at, int(level), m);
                // A level is 0 or 1, so the product adds the whole run or nothing.
                count += level * m;
                at += m;
            },
            [&](const quint32 *levels, size_t m) {
                // Locals, so the stores need not be read back through the captures.
                quint8 *d = defined + at;
                size_t present = 0;
                for (size_t i = 0; i < m; ++i) {
                    d[i] = quint8(levels[i]);
                    present += levels[i];
                }
                count += present;
                at += m;
            });
        return count;
    }

    // Reads `count` present values of a page of n rows starting at row `at` of the chunk.
    void read_values(int encoding, const quint8 *p, const quint8 *end, size_t n, size_t count, Scratch &s, qsizetype at)
    {
        // Present values are first written side by side from here on; where some are missing,
        // spread() then moves them to their rows.
        T *out = _out + at;
        if (encoding == PLAIN) {
            read_plain(_plan, p, end, count, out, _task.texts);
        } else if (encoding == BYTE_STREAM_SPLIT) {
            // Byte k of every value in a stream of its own: gathered back into plain values.
            const size_t width = plain_width();
            // The division bounds count * width by the bytes at hand, which also keeps the product
            // below from overflowing.
            if (width == 0 || count > size_t(end - p) / width)
                not_read();
            s.plain.resize(std::max<size_t>(count * width, 1));
            auto *plain = reinterpret_cast<quint8 *>(s.plain.data());
            for (size_t k = 0; k < width; ++k) {
                const quint8 *stream = p + k * count;
                // With 3 values of 4 bytes, byte 1 of value 2 lies at 1 * 3 + 2 = 5 and goes to 2
                // * 4 + 1 = 9.
                for (size_t i = 0; i < count; ++i)
                    plain[i * width + k] = stream[i];
            }
            read_plain(_plan, plain, plain + count * width, count, out, _task.texts);
        } else if (encoding == RLE && (_plan.physical == BOOLEAN || _plan.physical == INT32 || _plan.physical == INT64)) {
            // Booleans in one bit; integers as some writers store them, in the column's
            // declared bit width. The values follow their length.
            const int width = _plan.physical == BOOLEAN ? 1 : _plan.type_length;
            if (width < 1 || width > 32)
                not_read();
            const auto [runs, runs_end] = sized_section(p, end);
            const size_t bytes = _plan.physical == INT64 ? 8 : 4;
            s.plain.resize(std::max<size_t>(count * bytes, 1));
            auto *plain = reinterpret_cast<quint8 *>(s.plain.data());
            size_t done = 0;
            // Booleans go straight to the rows. Integers are first laid out as plain values, so
            // that read_plain applies the column's conversion, such as days or decimals, in one
            // place.
            const auto put = [&](quint32 v) {
                if (_plan.physical == BOOLEAN) {
                    if constexpr (sizeof(T) == 1)
                        out[done] = T(v);
                } else if (bytes == 8) {
                    store(reinterpret_cast<quint64 *>(plain) + done, quint64(v));
                } else {
                    store(reinterpret_cast<quint32 *>(plain) + done, v);
                }
                ++done;
            };
            read_hybrid(
                runs, runs_end, width, count,
                [&](quint32 v, size_t m) {
                    for (size_t i = 0; i < m; ++i)
                        put(v);
                },
                [&](const quint32 *values, size_t m) {
                    for (size_t i = 0; i < m; ++i)
                        put(values[i]);
                });
            if (_plan.physical != BOOLEAN)
                read_plain(_plan, plain, plain + count * bytes, count, out, _task.texts);
        } else if (encoding == PLAIN_DICTIONARY || encoding == RLE_DICTIONARY) {
            // The data starts with one byte for the bit width of the indices, so even a page with
            // no present values must hold that byte.
            if (!_has_dictionary || p == end)
                not_read();
            const int width = *p++;
            const T *dict = _dictionary.data();
            const size_t size = _dictionary.size();
            // Counts from the page's first row and hides the parameter of the same name; `out`
            // already includes that offset.
            size_t at = 0;
            read_hybrid(
                p, end, width, count,
                [&](quint32 index, size_t m) {
                    if (index >= size)
                        not_read();
                    std::fill(out + at, out + at + m, dict[index]);
                    at += m;
                },
                [&](const quint32 *indices, size_t m) {
                    // The batch is checked by its greatest index before anything is copied, which
                    // leaves the copying loop free of a test for each value.
                    quint32 top = 0;
                    for (size_t i = 0; i < m; ++i)
                        top = std::max(top, indices[i]);
                    if (top >= size)
                        not_read();
                    T *o = out + at;
                    const T *d = dict;
                    for (size_t i = 0; i < m; ++i)
                        o[i] = d[indices[i]];
                    at += m;
                });
        } else {
            unsupported(_plan.name, QStringLiteral("values in the %1 encoding").arg(encoding_name(encoding)));
        }
        // Validity bytes are written only once a chunk has had a missing value. From then on full
        // pages must mark their rows too, while a chunk without missing values leaves them
        // untouched.
        if (count < n)
            spread(out, n, count, s.defined.data(), at);
        else if (_task.wrote_valid)
            std::memset(_valid + _task.first_row + at, 1, n);
    }

    // Counts the INT96 times that microseconds do not hold, and the times of day outside a day:
    // never wrapped, never missing.
    void drop_out_of_range()
    {
        if constexpr (sizeof(T) == 8) {
            const qsizetype rows = _task.rows;
            for (qsizetype r = 0; r < rows; ++r) {
                // The validity bytes are consulted only if this task wrote them; otherwise _valid
                // is still null.
                if (qint64(_out[r]) != OUT_OF_RANGE || (_task.wrote_valid && !_valid[_task.first_row + r]))
                    continue;
                // Counted from the chunk's first row; refuse_out_of_range adds the chunk's place
                // in the file. Row 7 of a chunk that starts at 5000 is reported as row 5008.
                if (_task.first_out_of_range < 0)
                    _task.first_out_of_range = r;
                // Takes the mark out of the column. The count is what makes the file be refused
                // later.
                _out[r] = 0;
                ++_task.out_of_range;
            }
        }
    }

    // This chunk's rows get validity bytes of their own (the column's, made on first use).
    void use_valid()
    {
        Target &target = *_task.target;
        {
            // Several chunks of one column may meet their first missing value at once. The first
            // to get the lock sizes the bytes for the whole column, and the flag keeps the others
            // from resizing them. Afterwards each task writes only its own rows and needs no lock.
            std::lock_guard lock(target.mutex);
            if (!target.has_valid) {
                target.column->valid.resize(size_t(target.column->length));
                target.has_valid = true;
            }
            _valid = target.column->valid.data();
        }
        _task.wrote_valid = true;
    }

    // Moves the `count` present values at the start of out to their rows among the n, marks
    // the missing ones.
    void spread(T *out, size_t n, size_t count, const quint8 *defined, qsizetype at)
    {
        // What a missing row holds under its validity byte: NaN in floating-point columns, zero
        // bits in the others.
        T missing = 0;
        if constexpr (sizeof(T) == 8) {
            if (_plan.dtype == DType::Float64)
                store(&missing, std::numeric_limits<double>::quiet_NaN());
        } else if constexpr (sizeof(T) == 4) {
            if (_plan.dtype == DType::Float32)
                store(&missing, std::numeric_limits<float>::quiet_NaN());
        }
        // Goes from the back because source and destination overlap: a value's row is not before
        // its packed place, so nothing is overwritten before it has moved. Levels 1, 0, 1 with
        // values a, b give b in row 2, the filler in row 1 and a in row 0.
        size_t k = count;
        for (size_t i = n; i-- > 0;)
            out[i] = defined[i] ? out[--k] : missing;
        if (!_task.wrote_valid) {
            use_valid();
            // The chunk's first missing value is in this page, so the `at` rows before it are all
            // present and are marked so now.
            std::memset(_valid + _task.first_row, 1, size_t(at));
        }
        // Levels of 0 and 1 are already the validity bytes. This must follow use_valid(), which
        // sets the pointer.
        std::memcpy(_valid + _task.first_row + at, defined, n);
        _task.nulls += qsizetype(n - count);
    }

    const Source &_source;
    Task &_task;
    const ColumnPlan &_plan;
    const std::atomic_bool *_stop;
    const std::atomic_bool *_cancel;
    T *_out = nullptr;
    // Points at the column's first row, unlike _out, which points at the chunk's; hence the added
    // _task.first_row wherever it is indexed.
    quint8 *_valid = nullptr;
    // Holds converted words, not the file's bytes. For text these are references.
    std::vector<T> _dictionary;
    bool _has_dictionary = false;
};

// A key as an element of a list's text, written as DuckDB writes lists: quoted (with \\ and
// \' escaped) where it is empty, reads as NULL, has space at either end or holds a character of
// the list syntax.
void append_list_element(std::string &out, std::string_view text, bool is_text)
{
    bool quote = false;
    if (is_text) {
        const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        // Thus a,b is written 'a,b' and it's is written 'it\'s'. A backslash alone does not call
        // for quotes, and without them it is not doubled. Numbers are written bare.
        quote = text.empty() || space(text.front()) || space(text.back())
             || (text.size() == 4 && QByteArray(text.data(), 4).toLower() == "null")
             || text.find_first_of("\"'(),:=[]{}") != std::string_view::npos;
    }
    if (!quote) {
        out += text;
        return;
    }
    out += '\'';
    for (const char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    out += '\'';
}

// Reads the keys of `count` plain values (text or whole numbers) from [p, end) as texts.
void read_plain_keys(const ColumnPlan &plan, const quint8 *p, const quint8 *end, size_t count,
                     std::vector<std::string> &out)
{
    // Adds to `out` without clearing it, so the caller empties it between pages.
    for (size_t i = 0; i < count; ++i) {
        if (plan.physical == BYTE_ARRAY) {
            const auto [text, text_end] = sized_section(p, end);
            const size_t len = size_t(text_end - text);
            if (!valid_utf8(text, len))
                unsupported(plan.name, QStringLiteral("text that is not UTF-8"));
            out.emplace_back(reinterpret_cast<const char *>(text), len);
        } else {
            const size_t width = plan.physical == INT32 ? 4 : 8;
            if (size_t(end - p) < width)
                not_read();
            const qint64 v = width == 4 ? qint64(load<qint32>(p)) : load<qint64>(p);
            // The stored bits are read as signed and turned back for unsigned columns: 64 one bits
            // give 18446744073709551615, not -1.
            out.push_back(plan.dtype == DType::UInt64 ? std::to_string(quint64(v)) : plan.dtype == DType::UInt32 ? std::to_string(quint32(v)) : std::to_string(v));
            p += width;
        }
    }
}

// Reads a chunk of a map of keys: one repetition level (a key after the first of its map) and
// definition levels that tell a missing map, an empty one and a key apart.
void read_map_keys_chunk(const Source &source, Task &task, const std::atomic_bool *stop, const std::atomic_bool *cancel)
{
    const Target &target = *task.target;
    const ColumnPlan &plan = target.plan;
    // For an optional map, level 0 is a missing map, 1 an empty one and 2 a key. For a required
    // one, 0 is empty and 1 is a key.
    const int max_def = target.map_optional ? 2 : 1;
    const int def_width = max_def == 2 ? 2 : 1;
    Scratch &s = scratch();
    Pages pages(source, task, stop, cancel);
    std::vector<std::string> dictionary;
    bool has_dictionary = false;
    std::vector<std::string> keys;
    std::vector<quint8> reps;
    std::vector<quint8> defs;
    task.key_lists.clear();
    task.key_lists.reserve(size_t(task.rows));
    bool open = false; // the last row may go on in the next page
    // Counts level entries, not rows: a map of three keys takes three entries, and a missing or
    // empty one takes one.
    qint64 seen = 0;
    const auto levels = [](const quint8 *p, const quint8 *e, int width, size_t n, std::vector<quint8> &out) {
        out.clear();
        read_hybrid(
            p, e, width, n, [&](quint32 v, size_t m) { out.insert(out.end(), m, quint8(v)); },
            [&](const quint32 *v, size_t m) {
                for (size_t i = 0; i < m; ++i)
                    out.push_back(quint8(v[i]));
            });
    };
    // Goes on to the end of the chunk instead of stopping at the row count, because later pages
    // may still hold keys of the last row.
    while (!pages.at_end()) {
        const PageHeader &h = pages.next();
        const quint8 *body = pages.body();
        if (h.type == INDEX_PAGE)
            continue;
        const size_t n = size_t(h.num_values);
        if (h.type != DICTIONARY_PAGE && (h.num_values > task.entries - seen))
            not_read();
        if (h.type != DICTIONARY_PAGE)
            seen += h.num_values;
        const quint8 *p = nullptr;
        const quint8 *page_end = nullptr;
        if (h.type == DICTIONARY_PAGE) {
            // As in ChunkReader, one dictionary at most, and before the first row.
            if (has_dictionary || !task.key_lists.empty())
                not_read();
            check_dictionary_encoding(plan, h);
            p = pages.data(s);
            read_plain_keys(plan, p, p + h.uncompressed_size, n, dictionary);
            has_dictionary = true;
            continue;
        }
        if (h.type == DATA_PAGE) {
            p = pages.data(s);
            page_end = p + h.uncompressed_size;
            check_level_encoding(plan, h);
            // The order is the file's: repetition levels first, then definition levels, each
            // section with its own length.
            const std::pair<int, std::vector<quint8> *> sections[] = {{1, &reps}, {def_width, &defs}};
            for (const auto &[width, out] : sections) {
                const auto [section, section_end] = sized_section(p, page_end);
                levels(section, section_end, width, n, *out);
            }
        } else if (h.type == DATA_PAGE_V2) {
            if (h.rep_bytes < 0 || h.def_bytes < 0 || h.rep_bytes + h.def_bytes > std::min(h.compressed_size, h.uncompressed_size))
                not_read();
            // The second kind of page gives both lengths in its header, so the sections are found
            // in the raw body by offset.
            levels(body, body + h.rep_bytes, 1, n, reps);
            levels(body + h.rep_bytes, body + h.rep_bytes + h.def_bytes, def_width, n, defs);
            size_t size = 0;
            p = pages.values_v2(size_t(h.rep_bytes + h.def_bytes), s, size);
            page_end = p + size;
        } else {
            not_read();
        }
        size_t present = 0;
        // Keys are stored only for entries at the highest level, so this is how many values the
        // page must yield.
        for (const quint8 d : defs)
            present += d == max_def;
        keys.clear();
        if (h.encoding == PLAIN) {
            read_plain_keys(plan, p, page_end, present, keys);
        } else if (h.encoding == PLAIN_DICTIONARY || h.encoding == RLE_DICTIONARY) {
            if (!has_dictionary || p == page_end)
                not_read();
            const int width = *p++;
            const auto take = [&](quint32 index, size_t m) {
                // Checked once for a repeated index and, through the calls with m = 1, for each of
                // the others.
                if (index >= dictionary.size())
                    not_read();
                keys.insert(keys.end(), m, dictionary[index]);
            };
            read_hybrid(p, page_end, width, present, take, [&](const quint32 *indices, size_t m) {
                for (size_t i = 0; i < m; ++i)
                    take(indices[i], 1);
            });
        } else {
            unsupported(plan.name, QStringLiteral("values in the %1 encoding").arg(encoding_name(h.encoding)));
        }
        const bool is_text = plan.physical == BYTE_ARRAY;
        size_t k = 0;
        // Repetition levels 0, 1, 0, 0 with definition levels 2, 2, 1, 0 and the keys a and b give
        // "[a, b]", "[]" and a missing row.
        for (size_t i = 0; i < n; ++i) {
            // Two bits can also hold a 3, which stands for nothing here.
            if (reps[i] > 1 || defs[i] > max_def)
                not_read();
            if (reps[i] == 0) {
                // A list is closed only when the next row begins, since until then more keys may
                // follow, even from another page.
                if (open)
                    task.key_lists.back()->push_back(']');
                open = false;
                // True only for level 0 of an optional map; a required map has no level below that
                // of an empty one.
                if (defs[i] < max_def - 1) {
                    task.key_lists.emplace_back();
                    continue;
                }
                task.key_lists.emplace_back(std::string("["));
                open = true;
                // An empty map stays as an open "[" without using up a key, and the closing
                // bracket added later makes it "[]".
                if (defs[i] == max_def - 1)
                    continue;
            } else if (!open || defs[i] != max_def) {
                // An entry that continues a row needs an open list and must carry a key.
                not_read();
            } else {
                *task.key_lists.back() += ", ";
            }
            if (k >= keys.size())
                not_read();
            append_list_element(*task.key_lists.back(), keys[k++], is_text);
        }
        if (qsizetype(task.key_lists.size()) > task.rows)
            not_read();
    }
    // No further row comes to close the last list, so it is closed here.
    if (open)
        task.key_lists.back()->push_back(']');
    // The row count follows from the levels and must agree with what the footer declared for the
    // chunk.
    if (qsizetype(task.key_lists.size()) != task.rows)
        not_read();
}

void read_chunk(const Source &source, Task &task, const std::atomic_bool *stop, const std::atomic_bool *cancel)
{
    // Map columns go first because their rows become texts in task.key_lists and are not written
    // to the column by ChunkReader.
    if (task.target->map_keys) {
        read_map_keys_chunk(source, task, stop, cancel);
        return;
    }
    // The reader depends on the storage width alone, so 32-bit floats and 32-bit integers share
    // one. Text columns hold 8-byte references.
    switch (task.target->plan.dtype == DType::Object ? 8 : zlv_detail::dtype_width(task.target->plan.dtype)) {
    case 1:
        ChunkReader<quint8>(source, task, stop, cancel).run();
        return;
    case 2:
        ChunkReader<quint16>(source, task, stop, cancel).run();
        return;
    case 4:
        ChunkReader<quint32>(source, task, stop, cancel).run();
        return;
    case 8:
        ChunkReader<quint64>(source, task, stop, cancel).run();
        return;
    default:
        not_read();
    }
}

} // namespace

// Sizes the builder's columns for `rows` and fills them from the tasks on the engine's threads,
// so each thread's first touch of its rows happens on that thread. The first failure stops the
// other tasks and is thrown.
void read_tasks(const Source &source, DataFrameBuilder &builder, const std::vector<std::unique_ptr<Target>> &targets,
                const std::vector<std::unique_ptr<Task>> &tasks, qsizetype rows, const std::atomic_bool *cancel)
{
    auto &impl = builder.impl();
    for (size_t c = 0; c < targets.size(); ++c) {
        // All columns get their full length before the first task starts, since tasks keep
        // pointers into them. Column c of the builder belongs to target c, so the caller must add
        // both in the same order.
        impl.columns[c]->grow(rows);
        targets[c]->column = impl.columns[c].get();
    }
    // Shared by all tasks and handed down to their page readers, so it has to outlive the loop
    // below.
    std::atomic_bool stop{false};
    zlv_detail::parallel_for(int(tasks.size()), [&](int i) {
        try {
            read_chunk(source, *tasks[size_t(i)], &stop, cancel);
        } catch (...) {
            // Set before the exception travels on, so that tasks still running can notice it.
            stop = true;
            throw;
        }
    });
}

} // namespace zlv_parquet
