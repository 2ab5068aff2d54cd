#include "parquet_read.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

using zlv_detail::ColumnData;
using zlv_detail::PodArray;

namespace {

// Thrown where the file leaves what this reader reads, or does not add up. Every length, count
// and offset comes from the file, so each is checked before it is used. `features` names what
// the file holds that this reader does not take, where that is known: the user hears it when
// DuckDB's reader cannot read the file either.
struct NotRead
{
    QStringList features;
};

[[noreturn]] void not_read()
{
    throw NotRead{};
}

[[noreturn]] void unsupported(const QString &column, const QString &feature)
{
    throw NotRead{{QStringLiteral("%1 (column \"%2\")").arg(feature, column)}};
}

// Thrown where a page's checksum or sizes do not match its bytes: damage that other readers
// may pass over, reported rather than read.
struct Damaged
{
    const char *what;
};

[[noreturn]] void damaged(const char *what)
{
    throw Damaged{what};
}

// Thrown where a value is one the frame cannot hold: refused, in the user's words, rather than
// read as a missing value or left to a reader that would show another value.
struct Refused
{
    QString what;
};

constexpr qint64 MICROS_PER_DAY = 86400LL * 1000000LL;
// What `unsupported` says of an encrypted file.
constexpr const char *ENCRYPTION = PARQUET_ENCRYPTION;
// A page larger than this is damage, not data.
constexpr size_t MAX_PAGE_BYTES = size_t(1) << 30;

// ---------------------------------------------------------------------------------------------
// Thrift's compact protocol, in which the footer and the page headers are written

class Thrift
{
public:
    enum Type {
        BOOL_TRUE = 1,
        BOOL_FALSE = 2,
        I8 = 3,
        I16 = 4,
        I32 = 5,
        I64 = 6,
        DOUBLE = 7,
        BINARY = 8,
        LIST = 9,
        SET = 10,
        MAP = 11,
        STRUCT = 12,
    };

    Thrift(const quint8 *p, const quint8 *end) : _p(p), _end(end) {}
    const quint8 *position() const { return _p; }

    quint8 byte()
    {
        if (_p == _end)
            not_read();
        return *_p++;
    }
    quint64 varint()
    {
        quint64 v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const quint8 b = byte();
            v |= quint64(b & 0x7F) << shift;
            if (!(b & 0x80))
                return v;
        }
        not_read();
    }
    qint64 zigzag()
    {
        const quint64 v = varint();
        return qint64(v >> 1) ^ -qint64(v & 1);
    }
    qint64 integer(int type)
    {
        if (type == I8)
            return qint8(byte());
        if (type == I16 || type == I32 || type == I64)
            return zigzag();
        not_read();
    }
    // An integer field that must fit an int.
    int int32(int type)
    {
        const qint64 v = integer(type);
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            not_read();
        return int(v);
    }
    bool boolean(int type)
    {
        if (type == BOOL_TRUE || type == BOOL_FALSE)
            return type == BOOL_TRUE;
        not_read();
    }
    std::string_view binary(int type)
    {
        if (type != BINARY)
            not_read();
        const quint64 size = varint();
        if (size > quint64(_end - _p))
            not_read();
        const std::string_view s(reinterpret_cast<const char *>(_p), size_t(size));
        _p += size;
        return s;
    }

    // Calls take(id, type) for each field of a struct; the fields it does not take (it returns
    // false) are skipped.
    template <typename Fn>
    void read_struct(Fn &&take)
    {
        const Nesting nesting(*this);
        int id = 0;
        for (;;) {
            const quint8 header = byte();
            if (header == 0)
                return;
            const int type = header & 0x0F;
            const int delta = header >> 4;
            id = delta ? id + delta : int(qint16(zigzag()));
            if (!take(id, type))
                skip(type, false);
        }
    }
    // Calls each(type) for each element of a list.
    template <typename Fn>
    void read_list(int type, Fn &&each)
    {
        if (type != LIST && type != SET)
            not_read();
        const Nesting nesting(*this);
        const quint8 header = byte();
        quint64 size = header >> 4;
        if (size == 15)
            size = varint();
        // Every element takes a byte at least.
        if (size > quint64(_end - _p))
            not_read();
        for (quint64 i = 0; i < size; ++i)
            each(header & 0x0F);
    }

    void skip(int type, bool element)
    {
        switch (type) {
        case BOOL_TRUE:
        case BOOL_FALSE:
            if (element) // a list's booleans take a byte each; a struct's live in the field type
                byte();
            return;
        case I8:
            byte();
            return;
        case I16:
        case I32:
        case I64:
            varint();
            return;
        case DOUBLE:
            advance(8);
            return;
        case BINARY:
            binary(type);
            return;
        case LIST:
        case SET:
            read_list(type, [&](int t) { skip(t, true); });
            return;
        case MAP: {
            const Nesting nesting(*this);
            const quint64 size = varint();
            if (size > quint64(_end - _p))
                not_read();
            if (size == 0)
                return;
            const quint8 types = byte();
            for (quint64 i = 0; i < size; ++i) {
                skip(types >> 4, true);
                skip(types & 0x0F, true);
            }
            return;
        }
        case STRUCT:
            read_struct([](int, int) { return false; });
            return;
        default:
            not_read();
        }
    }

private:
    // Damaged headers may nest without end; real ones nest a few levels.
    struct Nesting
    {
        explicit Nesting(Thrift &t) : t(t)
        {
            if (++t._depth > 32)
                not_read();
        }
        ~Nesting() { --t._depth; }
        Thrift &t;
    };

    void advance(size_t n)
    {
        if (n > size_t(_end - _p))
            not_read();
        _p += n;
    }

    const quint8 *_p;
    const quint8 *_end;
    int _depth = 0;
};

// A field of a struct and where its value goes: an integer field that must fit an int (into an
// int, or an Int32 into a 64-bit place), a 64-bit integer, a boolean, or bytes.
struct Int32
{
    qint64 *to;
};
struct Field
{
    int id;
    std::variant<int *, Int32, qint64 *, bool *, std::string_view *> to;
};

// Reads a struct's listed fields into their places; the others go to other(id, type), which
// returns whether it took the field (if not, it is skipped).
template <typename Other>
void read_fields(Thrift &t, std::initializer_list<Field> fields, Other &&other)
{
    t.read_struct([&](int id, int type) {
        for (const Field &field : fields) {
            if (field.id != id)
                continue;
            if (auto *to = std::get_if<int *>(&field.to))
                **to = t.int32(type);
            else if (auto *to = std::get_if<Int32>(&field.to))
                *to->to = t.int32(type);
            else if (auto *to = std::get_if<qint64 *>(&field.to))
                **to = t.integer(type);
            else if (auto *to = std::get_if<bool *>(&field.to))
                **to = t.boolean(type);
            else
                *std::get<std::string_view *>(field.to) = t.binary(type);
            return true;
        }
        return other(id, type);
    });
}

void read_fields(Thrift &t, std::initializer_list<Field> fields)
{
    read_fields(t, fields, [](int, int) { return false; });
}

// ---------------------------------------------------------------------------------------------
// The footer

enum Physical {
    BOOLEAN = 0,
    INT32 = 1,
    INT64 = 2,
    INT96 = 3,
    FLOAT = 4,
    DOUBLE = 5,
    BYTE_ARRAY = 6,
    FIXED_LEN_BYTE_ARRAY = 7,
};
enum Codec { UNCOMPRESSED = 0, SNAPPY = 1, GZIP = 2, LZ4_HADOOP = 5, ZSTD = 6, LZ4_RAW = 7 };
enum Encoding {
    PLAIN = 0,
    PLAIN_DICTIONARY = 2,
    RLE = 3,
    DELTA_BINARY_PACKED = 5,
    DELTA_LENGTH_BYTE_ARRAY = 6,
    DELTA_BYTE_ARRAY = 7,
    RLE_DICTIONARY = 8,
    BYTE_STREAM_SPLIT = 9
};

QString encoding_name(int encoding)
{
    static const char *const names[] = {"PLAIN", "GROUP_VAR_INT", "PLAIN_DICTIONARY", "RLE", "BIT_PACKED",
                                        "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
                                        "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
    return encoding >= 0 && encoding < int(std::size(names)) ? QLatin1String(names[encoding]) : QString::number(encoding);
}

QString codec_name(int codec)
{
    static const char *const names[] = {"none", "Snappy", "gzip", "LZO", "Brotli", "LZ4", "Zstandard", "LZ4 (raw)"};
    return codec >= 0 && codec < int(std::size(names)) ? QLatin1String(names[codec]) : QString::number(codec);
}
enum PageType { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };

// The kinds of logical type, numbered as the footer's LogicalType union numbers them.
enum Logical { NO_LOGICAL = 0, STRING = 1, DECIMAL = 5, DATE = 6, TIME_OF_DAY = 7, TIMESTAMP = 8, INTEGER = 10 };
enum TimeUnit { NO_UNIT = 0, MILLIS = 1, MICROS = 2, NANOS = 3 };

struct SchemaElement
{
    int type = -1;
    int type_length = 0;
    int repetition = 0; // 0 required, 1 optional, 2 repeated
    std::string_view name;
    int num_children = 0;
    int converted = -1;
    int scale = 0;
    int precision = 0;
    // The logical type: a kind this reader knows, or -1 for any other (its kind in
    // `other_logical`).
    int logical = NO_LOGICAL;
    int other_logical = 0;
    int unit = NO_UNIT;
    int int_bits = 0;
    bool int_signed = true;
};

void read_logical_type(Thrift &t, SchemaElement &e)
{
    // A time's or timestamp's unit: the union in its field 2, the unit the union's one member.
    const auto read_time_unit = [&] {
        t.read_struct([&](int id, int ft) {
            if (id != 2 || ft != Thrift::STRUCT)
                return false;
            t.read_struct([&](int unit, int) {
                e.unit = unit;
                return false;
            });
            return true;
        });
    };
    t.read_struct([&](int kind, int type) {
        if (type != Thrift::STRUCT)
            not_read();
        switch (kind) {
        case STRING:
        case DATE:
            e.logical = kind;
            return false;
        case DECIMAL:
            e.logical = kind;
            read_fields(t, {{1, &e.scale}, {2, &e.precision}});
            return true;
        case TIMESTAMP:
            e.logical = kind;
            read_time_unit();
            return true;
        case INTEGER:
            e.logical = kind;
            read_fields(t, {{1, &e.int_bits}, {2, &e.int_signed}});
            return true;
        case TIME_OF_DAY:
            // Not read here, but its unit tells the values a day holds.
            e.logical = -1;
            e.other_logical = kind;
            read_time_unit();
            return true;
        default:
            e.logical = -1;
            e.other_logical = kind;
            return false;
        }
    });
}

SchemaElement read_schema_element(Thrift &t)
{
    SchemaElement e;
    read_fields(t,
                {{1, &e.type}, {2, &e.type_length}, {3, &e.repetition}, {4, &e.name}, {5, &e.num_children},
                 {6, &e.converted}, {7, &e.scale}, {8, &e.precision}},
                [&](int id, int type) {
                    if (id != 10)
                        return false;
                    if (type != Thrift::STRUCT)
                        not_read();
                    read_logical_type(t, e);
                    return true;
                });
    return e;
}

struct ChunkMeta
{
    int type = -1;
    int codec = -1;
    qint64 num_values = -1;
    qint64 uncompressed_size = -1;
    qint64 compressed_size = -1;
    qint64 data_page_offset = -1;
    qint64 dictionary_page_offset = -1;
    bool elsewhere = false; // in another file, or encrypted
};

ChunkMeta read_column_chunk(Thrift &t)
{
    ChunkMeta c;
    t.read_struct([&](int id, int type) {
        switch (id) {
        case 1: // file_path
        case 8: // crypto_metadata
        case 9: // encrypted_column_metadata
            c.elsewhere = true;
            return false;
        case 3:
            if (type != Thrift::STRUCT)
                not_read();
            read_fields(t, {{1, &c.type}, {4, &c.codec}, {5, &c.num_values}, {6, &c.uncompressed_size}, {7, &c.compressed_size},
                            {9, &c.data_page_offset}, {11, &c.dictionary_page_offset}});
            return true;
        default:
            return false;
        }
    });
    return c;
}

struct RowGroupMeta
{
    qint64 rows = -1;
    std::vector<ChunkMeta> chunks;
};

struct FileMeta
{
    std::vector<SchemaElement> schema;
    std::vector<RowGroupMeta> groups;
    bool encrypted = false;
};

FileMeta read_file_meta(const quint8 *p, const quint8 *end)
{
    FileMeta meta;
    Thrift t(p, end);
    t.read_struct([&](int id, int type) {
        switch (id) {
        case 2:
            t.read_list(type, [&](int et) {
                if (et != Thrift::STRUCT)
                    not_read();
                meta.schema.push_back(read_schema_element(t));
            });
            return true;
        case 4:
            t.read_list(type, [&](int et) {
                if (et != Thrift::STRUCT)
                    not_read();
                RowGroupMeta g;
                read_fields(t, {{3, &g.rows}}, [&](int gid, int gtype) {
                    if (gid != 1)
                        return false;
                    t.read_list(gtype, [&](int ct) {
                        if (ct != Thrift::STRUCT)
                            not_read();
                        g.chunks.push_back(read_column_chunk(t));
                    });
                    return true;
                });
                meta.groups.push_back(std::move(g));
            });
            return true;
        case 8: // encryption_algorithm
            meta.encrypted = true;
            return false;
        default:
            return false;
        }
    });
    return meta;
}

// ---------------------------------------------------------------------------------------------
// Columns: how each file column becomes a frame column

// How stored values become the frame's.
enum class Convert : quint8 {
    Copy,         // same bits
    Narrow,       // INT32 to a narrower integer
    Bool,         // bits to bytes
    Days,         // days to microseconds
    Millis,       // milliseconds to microseconds
    Nanos,        // nanoseconds to microseconds
    Int96,        // nanoseconds of a Julian day to microseconds
    TimeOfDay,    // a time of day, only checked to lie within a day
    Decimal,      // a scaled INT32 or INT64 to a double
    FixedDecimal, // a scaled big-endian integer to a double
    Text,         // UTF-8 text to text references
};

struct ColumnPlan
{
    QString name;
    int physical = -1;
    int type_length = 0;
    bool optional = false;
    DType dtype = DType::Object;
    Convert convert = Convert::Copy;
    double scale = 1; // what a decimal is divided by
    int decimal_scale = 0;
    qint64 day = 0; // TimeOfDay: a day in the column's unit
};

const char *const PHYSICAL_NAMES[] = {"booleans", "32-bit integers", "64-bit integers", "96-bit times",
                                      "floats", "doubles", "bytes", "fixed-length bytes"};

QString physical_name(int type)
{
    return type >= 0 && type < int(std::size(PHYSICAL_NAMES)) ? QLatin1String(PHYSICAL_NAMES[type])
                                                            : QStringLiteral("values of physical type %1").arg(type);
}

// The names of the logical and converted types this reader does not read.
QString logical_name(int kind)
{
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
        e.int_bits = 8 << (e.converted - 11);
        e.int_signed = false;
        return;
    case 15: // INT_8 .. INT_64
    case 16:
    case 17:
    case 18:
        e.logical = INTEGER;
        e.int_bits = 8 << (e.converted - 15);
        e.int_signed = true;
        return;
    default:
        unsupported(name, converted_name(e.converted));
    }
}

double power_of_ten(int exponent)
{
    double p = 1;
    for (int i = 0; i < exponent; ++i)
        p *= 10;
    return p;
}

// The double nearest to v / 10^scale. Below 2^53 both operands are exact and the one division
// rounds once; wider values go through their decimal text, which strtod rounds correctly.
double decimal_value(__int128 v, int scale, double divisor)
{
    constexpr __int128 EXACT = __int128(1) << 53;
    if (v < EXACT && v > -EXACT && scale <= 22)
        return double(qint64(v)) / divisor;
    char text[64];
    char *end = text + sizeof text;
    char *p = end;
    *--p = '\0';
    const int exponent = -scale;
    const bool negative = v < 0;
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    // "<digits>e<exponent>": written backwards.
    char exp_text[8];
    const int exp_len = std::snprintf(exp_text, sizeof exp_text, "e%d", exponent);
    p -= exp_len;
    std::memcpy(p, exp_text, size_t(exp_len));
    do {
        *--p = char('0' + int(u % 10));
        u /= 10;
    } while (u);
    if (negative)
        *--p = '-';
    return std::strtod(p, nullptr);
}

ColumnPlan plan_column(SchemaElement e)
{
    if (e.name.empty())
        not_read();
    ColumnPlan plan;
    const QByteArray name(e.name.data(), qsizetype(e.name.size()));
    plan.name = QString::fromUtf8(name);
    if (plan.name.toUtf8() != name)
        not_read();
    if (e.num_children != 0 || e.repetition < 0 || e.repetition > 2)
        not_read();
    if (e.repetition == 2)
        unsupported(plan.name, QStringLiteral("a repeated field"));
    if (e.logical < 0)
        unsupported(plan.name, logical_name(e.other_logical));
    if (e.logical == NO_LOGICAL)
        apply_converted_type(e, plan.name);
    // What this reader does not take of the physical and logical type.
    const auto other = [&]() {
        if (e.logical == NO_LOGICAL)
            unsupported(plan.name, e.type == FIXED_LEN_BYTE_ARRAY ? QStringLiteral("fixed-length binary values")
                                                                  : QStringLiteral("binary values"));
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
        if (e.precision < 1 || e.precision > max_precision || e.scale < 0 || e.scale > e.precision)
            unsupported(plan.name, QStringLiteral("decimals of %1 digits, %2 after the point in %3")
                                       .arg(e.precision)
                                       .arg(e.scale)
                                       .arg(physical_name(e.type)));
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
        if (e.logical == NO_LOGICAL || (e.logical == INTEGER && e.int_bits == 32)) {
            set(e.logical == INTEGER && !e.int_signed ? DType::UInt32 : DType::Int32, Convert::Copy);
        } else if (e.logical == INTEGER && (e.int_bits == 8 || e.int_bits == 16)) {
            const bool wide = e.int_bits == 16;
            const DType narrow = e.int_signed ? (wide ? DType::Int16 : DType::Int8) : (wide ? DType::UInt16 : DType::UInt8);
            set(narrow, Convert::Narrow);
        } else if (e.logical == DATE) {
            set(DType::DateTime, Convert::Days);
        } else if (e.logical == DECIMAL) {
            decimal(9);
            set(DType::Float64, Convert::Decimal);
        } else {
            other();
        }
        break;
    case INT64:
        if (e.logical == NO_LOGICAL || (e.logical == INTEGER && e.int_bits == 64)) {
            set(e.logical == INTEGER && !e.int_signed ? DType::UInt64 : DType::Int64, Convert::Copy);
        } else if (e.logical == TIMESTAMP && e.unit == MILLIS) {
            set(DType::DateTime, Convert::Millis);
        } else if (e.logical == TIMESTAMP && e.unit == MICROS) {
            set(DType::DateTime, Convert::Copy);
        } else if (e.logical == TIMESTAMP && e.unit == NANOS) {
            set(DType::DateTime, Convert::Nanos);
        } else if (e.logical == DECIMAL) {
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
        if (e.logical != STRING)
            other();
        set(DType::Object, Convert::Text);
        break;
    case FIXED_LEN_BYTE_ARRAY:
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

// ---------------------------------------------------------------------------------------------
// Values

bool valid_utf8(const quint8 *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            quint64 word;
            std::memcpy(&word, s + i, 8);
            if (!(word & 0x8080808080808080ULL)) {
                i += 8;
                continue;
            }
        }
        const quint8 c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        quint32 cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

template <typename T>
T load(const quint8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T, typename V>
void store(T *dst, V value)
{
    static_assert(sizeof(T) == sizeof(V));
    std::memcpy(dst, &value, sizeof value);
}

// Marks an INT96 time that microseconds do not hold; a file holding one is refused.
constexpr qint64 OUT_OF_RANGE = std::numeric_limits<qint64>::min();

// An INT96 time (nanoseconds into a Julian day) in microseconds since 1970, or OUT_OF_RANGE.
// The largest and smallest microseconds stand for the infinities, so they are out of range too.
qint64 int96_micros(qint64 nanos, qint32 julian_day)
{
    constexpr qint64 NANOS_PER_DAY = 86400LL * 1000000000LL;
    constexpr qint64 UNIX_EPOCH_JULIAN_DAY = 2440588;
    if (nanos < 0 || nanos >= NANOS_PER_DAY)
        return OUT_OF_RANGE;
    const qint64 days = qint64(julian_day) - UNIX_EPOCH_JULIAN_DAY;
    qint64 micros = 0;
    if (__builtin_mul_overflow(days, MICROS_PER_DAY, &micros) || __builtin_add_overflow(micros, nanos / 1000, &micros)
        || micros >= std::numeric_limits<qint64>::max() - 1 || micros <= -std::numeric_limits<qint64>::max() + 1)
        return OUT_OF_RANGE;
    return micros;
}

// The fewest bits a plain value takes.
quint64 plain_bits(const ColumnPlan &plan)
{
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
        if (count > left / width)
            not_read();
    };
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
        const qint64 limit = std::numeric_limits<qint64>::max() / factor;
        need(width);
        if constexpr (sizeof(T) == 8) {
            bool beyond = false;
            for (size_t i = 0; i < count; ++i) {
                const qint64 v = days ? qint64(load<qint32>(p + 4 * i)) : load<qint64>(p + 8 * i);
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
                store(dst + i, v / 1000 - qint64(v % 1000 < 0));
            }
        }
        return p + count * 8;
    case Convert::Int96:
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
                if (size_t(end - p) < 4)
                    not_read();
                const quint32 len = load<quint32>(p);
                p += 4;
                if (len <= 7 && end - p >= 8) {
                    // Short ASCII text goes into its reference straight from one read.
                    const quint64 bytes = load<quint64>(p) & ((quint64(1) << (8 * len)) - 1);
                    if (!(bytes & 0x8080808080808080ULL)) {
                        dst[i] = bytes | ((quint64(0x80) | len) << 56);
                        p += len;
                        continue;
                    }
                }
                if (len > size_t(end - p))
                    not_read();
                if (!valid_utf8(p, len))
                    unsupported(plan.name, QStringLiteral("text that is not UTF-8"));
                dst[i] = texts.make_text_ref(reinterpret_cast<const char *>(p), len);
                p += len;
            }
        }
        return p;
    }
    not_read();
}

// Unpacks eight values of W bits, packed from the lowest bit up, from `in`, which must have
// W + 8 bytes readable.
template <int W>
void unpack8(const quint8 *in, quint32 *out)
{
    constexpr quint64 mask = (quint64(1) << W) - 1;
    for (int k = 0; k < 8; ++k)
        out[k] = quint32((load<quint64>(in + (k * W) / 8) >> ((k * W) % 8)) & mask);
}

template <int W>
void unpack_groups(const quint8 *in, size_t bytes, size_t groups, quint32 *out)
{
    for (size_t g = 0; g < groups; ++g, in += W, bytes -= std::min<size_t>(bytes, W), out += 8) {
        if (bytes >= W + 8) {
            unpack8<W>(in, out);
        } else {
            // Near the end of the bytes: from a copy with room to read past it.
            quint8 padded[2 * 32 + 8] = {};
            std::memcpy(padded, in, std::min<size_t>(bytes, W));
            unpack8<W>(padded, out);
        }
    }
}

using UnpackFn = void (*)(const quint8 *, size_t, size_t, quint32 *);

template <int... W>
constexpr std::array<UnpackFn, sizeof...(W)> unpackers(std::integer_sequence<int, W...>)
{
    return {&unpack_groups<W + 1>...};
}

// Reads `count` values of the RLE / bit-packed hybrid encoding of `width` bits from [p, end):
// calls repeat(value, n) for a run of n equal values and some(values, n) for n values packed.
template <typename Repeat, typename Some>
void read_hybrid(const quint8 *p, const quint8 *end, int width, size_t count, Repeat &&repeat, Some &&some)
{
    static constexpr auto UNPACK = unpackers(std::make_integer_sequence<int, 32>());
    if (width < 0 || width > 32)
        not_read();
    const size_t value_bytes = size_t(width + 7) / 8;
    const quint64 mask = (quint64(1) << width) - 1;
    size_t done = 0;
    while (done < count) {
        quint64 header = 0;
        for (int shift = 0;; shift += 7) {
            if (p == end || shift > 56)
                not_read();
            const quint8 b = *p++;
            header |= quint64(b & 0x7F) << shift;
            if (!(b & 0x80))
                break;
        }
        const quint64 run = header >> 1;
        if (header & 1) {
            // Groups of eight values, `width` bytes a group; the last run may stop short of its
            // padding.
            const size_t left = size_t(end - p);
            const size_t bytes = size_t(std::min<quint64>(std::min<quint64>(run, left) * quint64(width), left));
            size_t n = run >= quint64(count - done) ? count - done : size_t(std::min<quint64>(run * 8, count - done));
            if ((quint64(n) * quint64(width) + 7) / 8 > bytes)
                not_read();
            const quint8 *in = p;
            size_t in_bytes = bytes;
            quint32 values[64];
            while (n) {
                const size_t m = std::min<size_t>(n, 64);
                const size_t groups = (m + 7) / 8;
                if (width == 0)
                    std::fill(values, values + m, 0u);
                else
                    UNPACK[size_t(width - 1)](in, in_bytes, groups, values);
                some(values, m);
                in += groups * size_t(width);
                in_bytes -= std::min(in_bytes, groups * size_t(width));
                n -= m;
                done += m;
            }
            p += bytes;
        } else {
            if (value_bytes > size_t(end - p))
                not_read();
            quint32 value = 0;
            std::memcpy(&value, p, value_bytes);
            p += value_bytes;
            if (value > mask)
                not_read();
            const size_t n = size_t(std::min<quint64>(run, count - done));
            repeat(value, n);
            done += n;
        }
    }
}

// Whether definition levels start with a run of n ones or more: a page without missing values.
bool all_present(const quint8 *p, const quint8 *end, size_t n)
{
    quint64 header = 0;
    for (int shift = 0; p != end && shift <= 56; shift += 7) {
        const quint8 b = *p++;
        header |= quint64(b & 0x7F) << shift;
        if (!(b & 0x80))
            return !(header & 1) && (header >> 1) >= n && p != end && *p == 1;
    }
    return false;
}

// Scratch memory of one worker thread, kept between the chunks and pages it reads.
struct Scratch
{
    PodArray<char> chunk;
    PodArray<char> page;
    PodArray<quint8> defined;
    PodArray<char> plain; // values of other encodings, rewritten as plain ones
};

// The file's bytes: in memory, or read piece by piece, each piece through a handle of its own
// so that workers read at once. Reading rather than mapping keeps a file that shrinks meanwhile
// from taking the process down.
class Source
{
public:
    Source(const quint8 *data, size_t size) : _data(data), _size(size) {}
    Source(QString path, size_t size) : _path(std::move(path)), _size(size) {}
    size_t size() const { return _size; }

    // The bytes [offset, offset + n): where they lie in memory, or read into `buffer`.
    const quint8 *bytes(quint64 offset, size_t n, PodArray<char> &buffer) const
    {
        if (offset > _size || n > _size - offset)
            not_read();
        if (_data)
            return _data + offset;
        buffer.resize(std::max<size_t>(n, 1));
        QFile file(_path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !file.seek(qint64(offset))
            || file.read(buffer.data(), qint64(n)) != qint64(n))
            not_read();
        return reinterpret_cast<const quint8 *>(buffer.data());
    }

private:
    const quint8 *_data = nullptr;
    QString _path;
    size_t _size = 0;
};

Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}

quint32 big_endian32(const char *p)
{
    const auto *b = reinterpret_cast<const quint8 *>(p);
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
}

// Hadoop's framing of LZ4 blocks; false when the bytes are not framed so.
bool lz4_hadoop(const char *in, size_t src_size, char *out, size_t size)
{
    size_t done = 0;
    while (src_size >= 8) {
        const size_t expected = big_endian32(in);
        const size_t block = big_endian32(in + 4);
        in += 8;
        src_size -= 8;
        if (block > src_size || expected > size - done)
            return false;
        const int n = LZ4_decompress_safe(in, out + done, int(block), int(size - done));
        if (n < 0 || size_t(n) != expected)
            return false;
        done += expected;
        in += block;
        src_size -= block;
    }
    return src_size == 0 && done == size;
}

// The bytes of a page as written before compression. Bytes that do not decompress to the
// page's size are left to DuckDB's reader, which knows more writers' ways (it reports the damage
// where it is damage); the checksums and the sizes of pages stored as they are stay checked.
const quint8 *decompress(int codec, const quint8 *src, size_t src_size, size_t size, PodArray<char> &buffer)
{
    if (size > MAX_PAGE_BYTES)
        not_read();
    if (codec == UNCOMPRESSED) {
        if (src_size != size)
            damaged("a page's sizes do not match");
        return src;
    }
    buffer.resize(std::max<size_t>(size, 1));
    char *out = buffer.data();
    // A page of no values (a v2 page holding only levels) may store no bytes at all.
    if (size == 0 && src_size == 0)
        return reinterpret_cast<const quint8 *>(out);
    const char *in = reinterpret_cast<const char *>(src);
    switch (codec) {
    case SNAPPY: {
        size_t length = 0;
        if (snappy_uncompressed_length(in, src_size, &length) != SNAPPY_OK || length != size)
            not_read();
        if (snappy_uncompress(in, src_size, out, &length) != SNAPPY_OK || length != size)
            not_read();
        break;
    }
    case ZSTD: {
        const size_t length = ZSTD_decompress(out, size, in, src_size);
        if (ZSTD_isError(length) || length != size)
            not_read();
        break;
    }
    case GZIP: {
        z_stream z{};
        if (inflateInit2(&z, 15 + 32) != Z_OK) // a gzip or zlib header
            not_read();
        z.next_in = const_cast<Bytef *>(src);
        z.avail_in = uInt(src_size);
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = uInt(size);
        // Some writers put a page's bytes into several gzip members, one after the other.
        // (A reset counts from zero again: the length is where the output got to.)
        const auto written = [&] { return size_t(reinterpret_cast<char *>(z.next_out) - out); };
        int status = inflate(&z, Z_FINISH);
        while (status == Z_STREAM_END && z.avail_in > 0 && written() < size && inflateReset(&z) == Z_OK)
            status = inflate(&z, Z_FINISH);
        const size_t length = written();
        const bool rest = z.avail_in > 0;
        inflateEnd(&z);
        if (status != Z_STREAM_END || length != size || rest)
            not_read();
        break;
    }
    case LZ4_RAW:
        if (src_size > size_t(std::numeric_limits<int>::max())
            || LZ4_decompress_safe(in, out, int(src_size), int(size)) != int(size))
            not_read();
        break;
    case LZ4_HADOOP:
        // Older writers frame blocks as Hadoop does (big-endian output and input sizes before
        // each block); some wrote the block alone.
        if (!lz4_hadoop(in, src_size, out, size)) {
            if (src_size > size_t(std::numeric_limits<int>::max())
                || LZ4_decompress_safe(in, out, int(src_size), int(size)) != int(size))
                not_read();
        }
        break;
    default:
        not_read();
    }
    return reinterpret_cast<const quint8 *>(out);
}

struct PageHeader
{
    int type = -1;
    qint64 uncompressed_size = -1;
    qint64 compressed_size = -1;
    qint64 num_values = -1;
    int encoding = -1;
    int def_encoding = -1;
    qint64 def_bytes = 0; // v2 pages
    qint64 rep_bytes = 0;
    bool compressed = true;
    std::optional<quint32> crc;
};

PageHeader read_page_header(Thrift &t)
{
    PageHeader h;
    // The data page headers of both versions and the dictionary page header share their
    // first fields: the number of values, then (v1 and dictionary) the encoding.
    read_fields(t, {{1, &h.type}, {2, Int32{&h.uncompressed_size}}, {3, Int32{&h.compressed_size}}},
                [&](int id, int type) {
                    if (id == 4) {
                        h.crc = quint32(t.int32(type));
                        return true;
                    }
                    if (id != 5 && id != 7 && id != 8)
                        return false;
                    if (type != Thrift::STRUCT)
                        not_read();
                    if (id == 5)
                        read_fields(t, {{1, Int32{&h.num_values}}, {2, &h.encoding}, {3, &h.def_encoding}});
                    else if (id == 7)
                        read_fields(t, {{1, Int32{&h.num_values}}, {2, &h.encoding}});
                    else
                        read_fields(t, {{1, Int32{&h.num_values}}, {4, &h.encoding}, {5, Int32{&h.def_bytes}},
                                        {6, Int32{&h.rep_bytes}}, {7, &h.compressed}});
                    return true;
                });
    if (h.uncompressed_size < 0 || h.compressed_size < 0 || h.num_values < 0)
        not_read();
    return h;
}

// One frame column being filled, shared by the workers that read its row groups.
struct Target
{
    ColumnPlan plan;
    // A map whose entries hold keys only: read as the list of its keys, `plan` being the key's.
    bool map_keys = false;
    bool map_optional = false;
    ColumnData *column = nullptr;
    std::mutex mutex;
    bool has_valid = false; // guarded by mutex
    qsizetype out_of_range = 0; // summed from the tasks once they are done
    qsizetype first_out_of_range = -1; // the file's row of the first
};

// One column chunk (a row group's part of a column) and what reading it gave.
struct Task
{
    Target *target = nullptr;
    quint64 offset = 0;
    size_t size = 0;
    int codec = UNCOMPRESSED;
    qsizetype first_row = 0;
    qsizetype rows = 0;
    // Long texts, handed to the column at the end.
    ColumnData texts;
    qsizetype nulls = 0;
    qsizetype out_of_range = 0; // INT96 times the frame cannot hold, times of day outside a day
    qsizetype first_out_of_range = -1; // the chunk's row of the first
    qsizetype file_first_row = 0; // the chunk's first row in the file
    bool wrote_valid = false;
    // The cells of a map of keys, as list texts; none for a missing map. `entries` is what the
    // chunk says it holds: keys, and empty or missing maps.
    std::vector<std::optional<std::string>> key_lists;
    qint64 entries = 0;
};

// A column chunk's pages in turn, each header read and each checksum checked before its
// bytes are handed out; a stop or a cancel ends the reading between pages.
class Pages
{
public:
    Pages(const Source &source, const Task &task, const std::atomic_bool *stop, const std::atomic_bool *cancel)
        : _task(task), _stop(stop), _cancel(cancel)
    {
        const quint8 *begin = source.bytes(task.offset, task.size, scratch().chunk);
        _end = begin + task.size;
        _t = Thrift(begin, _end);
    }

    bool at_end() const { return _t.position() >= _end; }

    // The next page's header; body() then points at its bytes as stored.
    const PageHeader &next()
    {
        if (_stop->load(std::memory_order_relaxed))
            not_read();
        zlv_detail::check_cancel(_cancel);
        _header = read_page_header(_t);
        _body = _t.position();
        if (_header.compressed_size > _end - _body)
            not_read();
        if (_header.crc && quint32(crc32(0, _body, uInt(_header.compressed_size))) != *_header.crc)
            damaged("a page's checksum does not match its bytes");
        _t = Thrift(_body + _header.compressed_size, _end);
        return _header;
    }
    const quint8 *body() const { return _body; }

    // The page's bytes as written (a dictionary or a v1 data page: all of them).
    const quint8 *data(Scratch &s) const
    {
        return decompress(_task.codec, _body, size_t(_header.compressed_size), size_t(_header.uncompressed_size), s.page);
    }
    // A v2 page's values, after its `levels` bytes of levels (never compressed); sets `size`.
    const quint8 *values_v2(size_t levels, Scratch &s, size_t &size) const
    {
        size = size_t(_header.uncompressed_size) - levels;
        return decompress(_header.compressed ? _task.codec : int(UNCOMPRESSED), _body + levels,
                          size_t(_header.compressed_size) - levels, size, s.page);
    }

private:
    const Task &_task;
    const std::atomic_bool *_stop;
    const std::atomic_bool *_cancel;
    const quint8 *_end = nullptr;
    Thrift _t{nullptr, nullptr};
    PageHeader _header;
    const quint8 *_body = nullptr;
};

// The bytes of a section that its 4-byte length precedes; p moves past it.
std::pair<const quint8 *, const quint8 *> sized_section(const quint8 *&p, const quint8 *end)
{
    if (end - p < 4)
        not_read();
    const quint32 len = load<quint32>(p);
    p += 4;
    if (len > size_t(end - p))
        not_read();
    const quint8 *begin = p;
    p += len;
    return {begin, p};
}

void check_dictionary_encoding(const ColumnPlan &plan, const PageHeader &h)
{
    if (h.encoding != PLAIN && h.encoding != PLAIN_DICTIONARY)
        unsupported(plan.name, QStringLiteral("a dictionary in the %1 encoding").arg(encoding_name(h.encoding)));
}

void check_level_encoding(const ColumnPlan &plan, const PageHeader &h)
{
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
        _out = reinterpret_cast<T *>(values) + task.first_row;
    }

    void run()
    {
        Scratch &s = scratch();
        Pages pages(_source, _task, _stop, _cancel);
        qsizetype done = 0;
        while (done < _task.rows) {
            const PageHeader &h = pages.next();
            const quint8 *body = pages.body();
            switch (h.type) {
            case DICTIONARY_PAGE:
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
        if (_plan.convert == Convert::Int96 || _plan.convert == Convert::TimeOfDay)
            drop_out_of_range();
    }

private:
    void read_dictionary(const quint8 *p, size_t size, size_t count)
    {
        if (quint64(count) * plain_bits(_plan) > quint64(size) * 8)
            not_read();
        _dictionary.resize(count);
        if (count)
            read_plain(_plan, p, p + size, count, _dictionary.data(), _task.texts);
        _has_dictionary = true;
    }

    // The bytes of a plain value of fixed width; 0 for text.
    size_t plain_width() const
    {
        const quint64 bits = plain_bits(_plan);
        return _plan.physical == BYTE_ARRAY ? 0 : size_t(bits / 8);
    }

    // Reads the definition levels of n values into the scratch; returns how many are present.
    size_t read_levels(const quint8 *p, const quint8 *end, size_t n, Scratch &s)
    {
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
        T *out = _out + at;
        if (encoding == PLAIN) {
            read_plain(_plan, p, end, count, out, _task.texts);
        } else if (encoding == BYTE_STREAM_SPLIT) {
            // Byte k of every value in a stream of its own: gathered back into plain values.
            const size_t width = plain_width();
            if (width == 0 || count > size_t(end - p) / width)
                not_read();
            s.plain.resize(std::max<size_t>(count * width, 1));
            auto *plain = reinterpret_cast<quint8 *>(s.plain.data());
            for (size_t k = 0; k < width; ++k) {
                const quint8 *stream = p + k * count;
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
            if (!_has_dictionary || p == end)
                not_read();
            const int width = *p++;
            const T *dict = _dictionary.data();
            const size_t size = _dictionary.size();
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
                if (qint64(_out[r]) != OUT_OF_RANGE || (_task.wrote_valid && !_valid[_task.first_row + r]))
                    continue;
                if (_task.first_out_of_range < 0)
                    _task.first_out_of_range = r;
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
        T missing = 0;
        if constexpr (sizeof(T) == 8) {
            if (_plan.dtype == DType::Float64)
                store(&missing, std::numeric_limits<double>::quiet_NaN());
        } else if constexpr (sizeof(T) == 4) {
            if (_plan.dtype == DType::Float32)
                store(&missing, std::numeric_limits<float>::quiet_NaN());
        }
        size_t k = count;
        for (size_t i = n; i-- > 0;)
            out[i] = defined[i] ? out[--k] : missing;
        if (!_task.wrote_valid) {
            use_valid();
            std::memset(_valid + _task.first_row, 1, size_t(at));
        }
        std::memcpy(_valid + _task.first_row + at, defined, n);
        _task.nulls += qsizetype(n - count);
    }

    const Source &_source;
    Task &_task;
    const ColumnPlan &_plan;
    const std::atomic_bool *_stop;
    const std::atomic_bool *_cancel;
    T *_out = nullptr;
    quint8 *_valid = nullptr;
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
            const std::pair<int, std::vector<quint8> *> sections[] = {{1, &reps}, {def_width, &defs}};
            for (const auto &[width, out] : sections) {
                const auto [section, section_end] = sized_section(p, page_end);
                levels(section, section_end, width, n, *out);
            }
        } else if (h.type == DATA_PAGE_V2) {
            if (h.rep_bytes < 0 || h.def_bytes < 0 || h.rep_bytes + h.def_bytes > std::min(h.compressed_size, h.uncompressed_size))
                not_read();
            levels(body, body + h.rep_bytes, 1, n, reps);
            levels(body + h.rep_bytes, body + h.rep_bytes + h.def_bytes, def_width, n, defs);
            size_t size = 0;
            p = pages.values_v2(size_t(h.rep_bytes + h.def_bytes), s, size);
            page_end = p + size;
        } else {
            not_read();
        }
        size_t present = 0;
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
        for (size_t i = 0; i < n; ++i) {
            if (reps[i] > 1 || defs[i] > max_def)
                not_read();
            if (reps[i] == 0) {
                if (open)
                    task.key_lists.back()->push_back(']');
                open = false;
                if (defs[i] < max_def - 1) {
                    task.key_lists.emplace_back();
                    continue;
                }
                task.key_lists.emplace_back(std::string("["));
                open = true;
                if (defs[i] == max_def - 1)
                    continue;
            } else if (!open || defs[i] != max_def) {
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
    if (open)
        task.key_lists.back()->push_back(']');
    if (qsizetype(task.key_lists.size()) != task.rows)
        not_read();
}

void read_chunk(const Source &source, Task &task, const std::atomic_bool *stop, const std::atomic_bool *cancel)
{
    if (task.target->map_keys) {
        read_map_keys_chunk(source, task, stop, cancel);
        return;
    }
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

// Where the chunk's bytes lie, from its first page (the dictionary's when it has one).
std::pair<quint64, size_t> chunk_range(const ChunkMeta &c, size_t file_size)
{
    qint64 start = c.data_page_offset;
    if (c.dictionary_page_offset > 0 && c.dictionary_page_offset < start)
        start = c.dictionary_page_offset;
    if (start < 4 || c.compressed_size < 0 || quint64(start) > file_size
        || quint64(c.compressed_size) > file_size - quint64(start))
        not_read();
    return {quint64(start), size_t(c.compressed_size)};
}

// The footer's metadata; its names point into `buffer`.
FileMeta read_footer(const Source &source, PodArray<char> &buffer)
{
    const size_t size = source.size();
    if (size < 12)
        not_read();
    // An encrypted footer is marked so at both ends of the file.
    if (std::memcmp(source.bytes(0, 4, buffer), "PARE", 4) == 0 || std::memcmp(source.bytes(size - 4, 4, buffer), "PARE", 4) == 0)
        throw NotRead{{QString::fromLatin1(ENCRYPTION)}};
    if (std::memcmp(source.bytes(0, 4, buffer), "PAR1", 4) != 0)
        not_read();
    const quint8 *tail = source.bytes(size - 8, 8, buffer);
    const quint32 footer = load<quint32>(tail);
    if (std::memcmp(tail + 4, "PAR1", 4) != 0 || footer > size - 12)
        not_read();
    const quint8 *footer_bytes = source.bytes(size - 8 - footer, footer, buffer);
    FileMeta meta = read_file_meta(footer_bytes, footer_bytes + footer);
    if (meta.schema.size() < 2 || meta.schema.front().num_children < 1)
        not_read();
    return meta;
}

// The number of schema elements of the subtree at `at`; damage where it runs past the end.
size_t subtree_size(const std::vector<SchemaElement> &schema, size_t at, int depth = 0)
{
    if (at >= schema.size() || depth > 64 || schema[at].num_children < 0)
        not_read();
    size_t size = 1;
    for (int c = 0; c < schema[at].num_children; ++c)
        size += subtree_size(schema, at + size, depth + 1);
    return size;
}

bool is_map(const SchemaElement &e)
{
    return e.converted == 1 || e.converted == 2 || (e.logical < 0 && e.other_logical == 2);
}

bool is_list(const SchemaElement &e)
{
    return e.converted == 3 || (e.logical < 0 && e.other_logical == 3);
}

// What a column of nested values at `at` holds, in a user's words.
QString nested_feature(const std::vector<SchemaElement> &schema, size_t at)
{
    const SchemaElement &e = schema[at];
    const SchemaElement *child = at + 1 < schema.size() ? &schema[at + 1] : nullptr;
    if (is_map(e)) {
        if (child && child->num_children == 1)
            return QStringLiteral("a map without values");
        return QStringLiteral("a map");
    }
    if (is_list(e) && child) {
        if (child->num_children > 1)
            return QStringLiteral("a list of structs");
        if (child->num_children == 1 && at + 2 < schema.size() && schema[at + 2].num_children > 0) {
            const SchemaElement &element = schema[at + 2];
            return is_map(element) ? QStringLiteral("a list of maps")
                 : is_list(element) ? QStringLiteral("a list of lists")
                                    : QStringLiteral("a list of structs");
        }
        return QStringLiteral("a list");
    }
    if (e.logical < 0)
        return logical_name(e.other_logical); // variant, geometry and other groups of their own
    return e.repetition == 2 ? QStringLiteral("a repeated group") : QStringLiteral("a struct");
}

// Whether the column at `at` is a map whose entries hold a key alone, of text or whole numbers:
// such a map is read as the list of its keys, as other readers read it. Sets the target's plan.
bool map_of_keys(const std::vector<SchemaElement> &schema, size_t at, size_t subtree, Target &target)
{
    if (subtree != 3 || !is_map(schema[at]) || schema[at].repetition == 2 || schema[at].num_children != 1
        || schema[at + 1].repetition != 2 || schema[at + 1].num_children != 1 || schema[at + 2].repetition != 0)
        return false;
    SchemaElement key = schema[at + 2];
    key.name = schema[at].name;
    try {
        target.plan = plan_column(key);
    } catch (const NotRead &) {
        return false;
    }
    const bool text = target.plan.convert == Convert::Text;
    const bool whole = target.plan.convert == Convert::Copy && (key.type == INT32 || key.type == INT64)
                    && dtype_is_integer(target.plan.dtype);
    if (!text && !whole)
        return false;
    target.map_keys = true;
    target.map_optional = schema[at].repetition == 1;
    return true;
}

// The rows a read keeps of `total`, in order; none for all of them.
std::optional<std::vector<qint64>> picked_rows(const ParquetRowPick &pick, qint64 total)
{
    if (pick.kind == ParquetRowPick::Range) {
        const qint64 first = std::clamp<qint64>(pick.first, 0, total);
        const qint64 end = pick.rows < 0 ? total : first + std::min(pick.rows, total - first);
        if (first == 0 && end == total)
            return std::nullopt;
        std::vector<qint64> out;
        out.reserve(size_t(end - first));
        for (qint64 r = first; r < end; ++r)
            out.push_back(r);
        return out;
    }
    if (pick.kind == ParquetRowPick::All || pick.rows < 0 || pick.rows >= total)
        return std::nullopt;
    std::vector<qint64> out;
    out.reserve(size_t(pick.rows));
    if (pick.kind == ParquetRowPick::Top || pick.kind == ParquetRowPick::Bottom) {
        const qint64 first = pick.kind == ParquetRowPick::Top ? 0 : total - pick.rows;
        for (qint64 r = 0; r < pick.rows; ++r)
            out.push_back(first + r);
        return out;
    }
    // Floyd's way: every set of `rows` rows equally likely, in time of the rows kept.
    std::unordered_set<qint64> chosen;
    chosen.reserve(size_t(pick.rows));
    QRandomGenerator *random = QRandomGenerator::global();
    for (qint64 j = total - pick.rows; j < total; ++j) {
        const qint64 r = qint64(random->bounded(quint64(j) + 1));
        chosen.insert(chosen.count(r) ? j : r);
    }
    out.assign(chosen.begin(), chosen.end());
    std::sort(out.begin(), out.end());
    return out;
}

// What the footer declares (see parquet_extent).
ParquetExtent extent_of(const FileMeta &meta)
{
    ParquetExtent extent;
    constexpr qint64 MOST = qint64(1) << 60;
    qint64 leaves = 0;
    for (const SchemaElement &e : meta.schema)
        leaves += e.num_children == 0 ? 1 : 0;
    qint64 rows = 0;
    qint64 unpacked = 0;
    for (const RowGroupMeta &g : meta.groups) {
        if (g.rows < 0)
            return extent;
        rows = g.rows > MOST - rows ? MOST : rows + g.rows;
        for (const ChunkMeta &c : g.chunks) {
            const qint64 chunk = std::max<qint64>(0, c.uncompressed_size);
            unpacked = chunk > MOST - unpacked ? MOST : unpacked + chunk;
        }
    }
    extent.rows = rows;
    extent.columns = leaves;
    // A word a cell at least, whatever the encoding packs them into.
    const qint64 cells = leaves > 0 && rows > MOST / 8 / leaves ? MOST : rows * leaves * 8;
    extent.frame_bytes = std::max(cells, unpacked);
    return extent;
}

// Sizes the builder's columns for `rows` and fills them from the tasks on the engine's threads,
// so each thread's first touch of its rows happens on that thread. The first failure stops the
// other tasks and is thrown.
void read_tasks(const Source &source, DataFrameBuilder &builder, const std::vector<std::unique_ptr<Target>> &targets,
                const std::vector<std::unique_ptr<Task>> &tasks, qsizetype rows, const std::atomic_bool *cancel)
{
    auto &impl = builder.impl();
    for (size_t c = 0; c < targets.size(); ++c) {
        impl.columns[c]->grow(rows);
        targets[c]->column = impl.columns[c].get();
    }
    std::atomic_bool stop{false};
    zlv_detail::parallel_for(int(tasks.size()), [&](int i) {
        try {
            read_chunk(source, *tasks[size_t(i)], &stop, cancel);
        } catch (...) {
            stop = true;
            throw;
        }
    });
}

// The refusal of INT96 times the frame cannot hold and of times of day outside a day, among the
// targets' tasks once read.
void refuse_out_of_range(const std::vector<std::unique_ptr<Target>> &targets, const std::vector<std::unique_ptr<Task>> &tasks)
{
    for (const auto &task : tasks) {
        Target &target = *task->target;
        target.out_of_range += task->out_of_range;
        if (task->first_out_of_range >= 0) {
            const qsizetype at = task->file_first_row + task->first_out_of_range;
            if (target.first_out_of_range < 0 || at < target.first_out_of_range)
                target.first_out_of_range = at;
        }
    }
    for (const auto &target : targets) {
        if (!target->out_of_range)
            continue;
        const bool one = target->out_of_range == 1;
        const QString count = QString::number(target->out_of_range);
        const QString row = QString::number(target->first_out_of_range + 1);
        if (target->plan.convert == Convert::TimeOfDay)
            throw Refused{QStringLiteral("column \"%1\" holds %2 outside a day, the first in row %3")
                              .arg(target->plan.name, one ? QStringLiteral("a time of day") : count + QStringLiteral(" times of day"), row)};
        throw Refused{QStringLiteral("column \"%1\" holds %2 beyond the dates the engine holds, the first in row %3")
                          .arg(target->plan.name, one ? QStringLiteral("a time") : count + QStringLiteral(" times"), row)};
    }
}

// A day in the unit of a time-of-day leaf; 0 for any other leaf.
qint64 time_of_day_span(const SchemaElement &e)
{
    int unit = NO_UNIT;
    if (e.logical < 0 && e.other_logical == TIME_OF_DAY)
        unit = e.unit;
    else if (e.logical == NO_LOGICAL && (e.converted == 7 || e.converted == 8)) // TIME_MILLIS, TIME_MICROS
        unit = e.converted == 7 ? MILLIS : MICROS;
    if (unit == MILLIS && e.type == INT32)
        return 86400LL * 1000;
    if (unit == MICROS && e.type == INT64)
        return MICROS_PER_DAY;
    if (unit == NANOS && e.type == INT64)
        return MICROS_PER_DAY * 1000;
    return 0;
}

void refuse_times_outside_a_day(const Source &source, const FileMeta &meta, const std::vector<std::unique_ptr<Target>> &targets,
                                const std::vector<size_t> &leaves, const std::atomic_bool *cancel);

// A file this reader leaves to DuckDB's: its flat INT96 and time-of-day columns are read here
// all the same, as DuckDB's reader shows other years for INT96 times beyond range, and reads
// times of day past a day as missing (one before midnight can leave its database unusable); a
// file holding one is refused. Anything in them this reader does not read leaves the file to
// DuckDB's as before.
void check_held_values(const Source &source, const FileMeta &meta, const std::atomic_bool *cancel)
{
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<size_t> leaves;
    DataFrameBuilder builder;
    size_t at = 1;
    size_t leaf = 0;
    for (int c = 0; c < meta.schema.front().num_children; ++c) {
        const size_t subtree = subtree_size(meta.schema, at);
        const SchemaElement &e = meta.schema[at];
        if (subtree == 1 && e.type == INT96) {
            auto target = std::make_unique<Target>();
            try {
                target->plan = plan_column(e);
            } catch (const NotRead &) {
                target.reset();
            }
            if (target && target->plan.convert == Convert::Int96) {
                builder.add_column(target->plan.name, target->plan.dtype, false);
                targets.push_back(std::move(target));
                leaves.push_back(leaf);
            }
        } else if (const qint64 day = subtree == 1 && e.repetition != 2 ? time_of_day_span(e) : 0) {
            auto target = std::make_unique<Target>();
            ColumnPlan &plan = target->plan;
            plan.name = QString::fromUtf8(e.name.data(), qsizetype(e.name.size()));
            plan.physical = e.type;
            plan.type_length = e.type_length;
            plan.optional = e.repetition == 1;
            plan.dtype = DType::Int64;
            plan.convert = Convert::TimeOfDay;
            plan.day = day;
            builder.add_column(plan.name, plan.dtype, false);
            targets.push_back(std::move(target));
            leaves.push_back(leaf);
        }
        for (size_t i = at; i < at + subtree; ++i)
            leaf += meta.schema[i].num_children == 0;
        at += subtree;
    }
    if (targets.empty())
        return;
    qsizetype rows = 0;
    std::vector<std::unique_ptr<Task>> tasks;
    for (const RowGroupMeta &g : meta.groups) {
        if (g.rows < 0 || g.rows > (qsizetype(1) << 40) - rows || g.chunks.size() != leaf)
            return;
        for (size_t c = 0; c < targets.size(); ++c) {
            const ChunkMeta &chunk = g.chunks[leaves[c]];
            if (chunk.elsewhere || chunk.type != targets[c]->plan.physical || chunk.num_values != g.rows)
                return;
            if (g.rows == 0)
                continue;
            if (chunk.codec != UNCOMPRESSED && chunk.codec != SNAPPY && chunk.codec != GZIP && chunk.codec != ZSTD
                && chunk.codec != LZ4_HADOOP && chunk.codec != LZ4_RAW)
                return;
            auto task = std::make_unique<Task>();
            task->target = targets[c].get();
            std::tie(task->offset, task->size) = chunk_range(chunk, source.size());
            task->codec = chunk.codec;
            task->entries = chunk.num_values;
            task->first_row = rows;
            task->file_first_row = rows;
            task->rows = g.rows;
            tasks.push_back(std::move(task));
        }
        rows += g.rows;
    }
    if (const qint64 available = OSHelper::available_memory(); available >= 0 && double(rows) * 9 * double(targets.size()) > double(available))
        return;
    try {
        read_tasks(source, builder, targets, tasks, rows, cancel);
    } catch (const NotRead &) {
        scratch() = Scratch();
        refuse_times_outside_a_day(source, meta, targets, leaves, cancel);
        return;
    } catch (...) {
        scratch() = Scratch();
        throw;
    }
    scratch() = Scratch();
    refuse_out_of_range(targets, tasks);
}

// ---------------------------------------------------------------------------------------------
// Variant values, checked before DuckDB's reader decodes them: its decoder trusts their
// offsets and lengths, and a damaged value takes the process or the database down with it.

constexpr int LOGICAL_VARIANT = 16;
// Deeper than any data nests; also what keeps the check's own recursion bounded.
constexpr int MAX_VARIANT_DEPTH = 512;

struct VariantFault
{
    const char *what;
};

[[noreturn]] void variant_fault(const char *what)
{
    throw VariantFault{what};
}

quint64 little_endian(const quint8 *p, int width)
{
    quint64 v = 0;
    for (int i = 0; i < width; ++i)
        v |= quint64(p[i]) << (8 * i);
    return v;
}

// The number of keys of a value's metadata: a header (version 1, the width of its offsets), the
// key count, an offset past each key, then the keys' bytes.
quint64 check_variant_metadata(const quint8 *p, size_t n)
{
    if (n == 0 || (p[0] & 0x0F) != 1)
        variant_fault("its metadata is not of a known version");
    const int width = ((p[0] >> 6) & 3) + 1;
    if (n < 1 + size_t(width))
        variant_fault("its metadata runs past its bytes");
    const quint64 keys = little_endian(p + 1, width);
    const size_t offsets = 1 + size_t(width);
    if (keys + 1 > (n - offsets) / size_t(width))
        variant_fault("its metadata runs past its bytes");
    const quint8 *bytes = p + offsets + (keys + 1) * size_t(width);
    const size_t size = size_t(p + n - bytes);
    quint64 previous = 0;
    for (quint64 k = 0; k <= keys; ++k) {
        const quint64 offset = little_endian(p + offsets + k * size_t(width), width);
        if ((k == 0 && offset != 0) || offset < previous || offset > size)
            variant_fault("its metadata's keys lie outside its bytes");
        if (k > 0 && !valid_utf8(bytes + previous, size_t(offset - previous)))
            variant_fault("its metadata holds a key that is not UTF-8 text");
        previous = offset;
    }
    return keys;
}

// Checks one value's bytes against the encoding: every header known, every length and offset
// within the bytes of the value that holds it, every key one the metadata holds.
class VariantValueCheck
{
public:
    VariantValueCheck(quint64 keys, size_t size) : _keys(keys), _budget(size) {}

    // The size of the value at p, of at most n bytes.
    size_t check(const quint8 *p, size_t n, int depth)
    {
        // Each part takes a byte at least: more parts than bytes means parts share bytes.
        if (n == 0 || _budget == 0)
            variant_fault("its value runs past its bytes");
        --_budget;
        if (depth > MAX_VARIANT_DEPTH)
            variant_fault("its value nests too deeply");
        const int basic = p[0] & 3;
        const int header = p[0] >> 2;
        switch (basic) {
        case 0:
            return primitive(p, n, header);
        case 1:
            return sized(p, n, 1, size_t(header), true);
        case 2:
            return nested(p, n, ((header >> 2) & 3) + 1, header & 3, (header >> 4) & 1, depth);
        default:
            return nested(p, n, 0, header & 3, (header >> 2) & 1, depth);
        }
    }

private:
    size_t sized(const quint8 *p, size_t n, size_t before, size_t length, bool text)
    {
        if (before > n || length > n - before)
            variant_fault("its value runs past its bytes");
        if (text && !valid_utf8(p + before, length))
            variant_fault("its value holds text that is not UTF-8");
        return before + length;
    }

    size_t primitive(const quint8 *p, size_t n, int type)
    {
        // The bytes after the header of each primitive type, by its number; -1 for none such.
        static constexpr int WIDTHS[] = {0, 0, 0, 1, 2, 4, 8, 8, 5, 9, 17, 4, 8, 8, 4, -1, -1, 8, 8, 8, 16};
        if (type >= int(std::size(WIDTHS)))
            variant_fault("its value is of an unknown type");
        if (WIDTHS[type] >= 0) {
            const size_t size = sized(p, n, 1, size_t(WIDTHS[type]), false);
            // A time of day counts the microseconds since midnight; DuckDB's decoder crashes on
            // counts far past a day.
            if (type == 17 && little_endian(p + 1, 8) > quint64(MICROS_PER_DAY))
                variant_fault("its value holds a time of day past a day");
            return size;
        }
        if (n < 5)
            variant_fault("its value runs past its bytes");
        return sized(p, n, 5, size_t(little_endian(p + 1, 4)), type == 16);
    }

    // An object (with the width of its key ids) or an array (id_width 0).
    size_t nested(const quint8 *p, size_t n, int id_width, int offset_bits, int large, int depth)
    {
        const int offset_width = offset_bits + 1;
        const size_t count_width = large ? 4 : 1;
        if (n < 1 + count_width)
            variant_fault("its value runs past its bytes");
        const quint64 count = little_endian(p + 1, int(count_width));
        const size_t ids = 1 + count_width;
        const size_t room = n - ids;
        if (count > room || count * size_t(id_width) + (count + 1) * size_t(offset_width) > room)
            variant_fault("its value runs past its bytes");
        const size_t offsets = ids + count * size_t(id_width);
        const size_t values = offsets + (count + 1) * size_t(offset_width);
        const auto offset = [&](quint64 i) { return little_endian(p + offsets + i * size_t(offset_width), offset_width); };
        const quint64 size = offset(count);
        if (size > n - values)
            variant_fault("its value runs past its bytes");
        for (quint64 i = 0; i < count; ++i) {
            if (id_width && little_endian(p + ids + i * size_t(id_width), id_width) >= _keys)
                variant_fault("its value names a key its metadata does not hold");
            const quint64 at = offset(i);
            // An array's elements lie in order, each up to the next one's offset.
            const quint64 end = id_width ? size : offset(i + 1);
            if (at > end || end > size)
                variant_fault("its value's offsets lie outside its bytes");
            check(p + values + at, size_t(end - at), depth + 1);
        }
        return values + size_t(size);
    }

    quint64 _keys;
    size_t _budget;
};

// A binary column's entries in one column chunk: their levels, and the bytes of those present.
struct BinaryEntries
{
    std::vector<quint8> reps;
    std::vector<quint8> defs;
    std::vector<size_t> ends; // where each present value ends in `bytes`
    std::string bytes;
};

int level_width(int max_level)
{
    int width = 0;
    while (max_level >> width)
        ++width;
    return width;
}

// The delta encodings of binary values, as the format's encodings document describes them.
// Anything that breaks their rules is NotRead: the values cannot be checked.

quint64 read_uleb(const quint8 *&p, const quint8 *end)
{
    quint64 v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end)
            not_read();
        const quint8 b = *p++;
        v |= quint64(b & 0x7F) << shift;
        if (!(b & 0x80))
            return v;
    }
    not_read();
}

qint64 unzigzag(quint64 v)
{
    return qint64(v >> 1) ^ -qint64(v & 1);
}

// DELTA_BINARY_PACKED values, exactly `count` of them, each handed to `push` as 64 bits (a
// 32-bit column's wrap at its 32 bits): a header (values a block, miniblocks a block, the count,
// the first value), then blocks of a least delta, one bit width a miniblock and the miniblocks'
// deltas above the least, packed from the lowest bit. Only the miniblocks that hold values are
// stored, the last one in full. Returns where the encoded values end.
template <typename Push>
const quint8 *read_delta_packed(const quint8 *p, const quint8 *end, size_t count, Push &&push)
{
    const quint64 block = read_uleb(p, end);
    const quint64 miniblocks = read_uleb(p, end);
    const quint64 total = read_uleb(p, end);
    if (block == 0 || block % 128 || miniblocks == 0 || block % miniblocks || (block / miniblocks) % 32 || total != count)
        not_read();
    quint64 value = quint64(unzigzag(read_uleb(p, end)));
    if (count == 0)
        return p;
    size_t done = 0;
    push(value);
    ++done;
    const quint64 per_miniblock = block / miniblocks;
    while (done < count) {
        const quint64 least = quint64(unzigzag(read_uleb(p, end)));
        if (quint64(end - p) < miniblocks)
            not_read();
        const quint8 *widths = p;
        p += miniblocks;
        for (quint64 m = 0; m < miniblocks && done < count; ++m) {
            const int width = widths[m];
            if (width > 64 || (width > 0 && per_miniblock > quint64(end - p) * 8 / quint64(width)))
                not_read();
            const size_t bytes = size_t(per_miniblock * quint64(width) / 8);
            for (quint64 i = 0; i < per_miniblock && done < count; ++i) {
                quint64 delta = 0;
                for (int b = 0; b < width;) {
                    const quint64 bit = i * quint64(width) + quint64(b);
                    const int shift = int(bit % 8);
                    const int take = std::min(8 - shift, width - b);
                    delta |= quint64((p[bit / 8] >> shift) & ((1u << take) - 1)) << b;
                    b += take;
                }
                value += least + delta;
                push(value);
                ++done;
            }
            p += bytes;
        }
    }
    return p;
}

// DELTA_BINARY_PACKED lengths of a 32-bit column, none negative.
const quint8 *read_delta_lengths(const quint8 *p, const quint8 *end, size_t count, std::vector<size_t> &out)
{
    out.clear();
    out.reserve(count);
    return read_delta_packed(p, end, count, [&](quint64 value) {
        const qint32 length = qint32(quint32(value));
        if (length < 0)
            not_read();
        out.push_back(size_t(length));
    });
}

// DELTA_LENGTH_BYTE_ARRAY: the lengths of `count` values, then their bytes one after another.
void read_delta_length_values(const quint8 *p, const quint8 *end, size_t count, std::vector<size_t> &lengths,
                              std::string &bytes, std::vector<size_t> &ends)
{
    p = read_delta_lengths(p, end, count, lengths);
    for (size_t length : lengths) {
        if (length > size_t(end - p))
            not_read();
        bytes.append(reinterpret_cast<const char *>(p), length);
        ends.push_back(bytes.size());
        p += length;
    }
}

// DELTA_BYTE_ARRAY: the lengths of the prefixes each value shares with the one before it in the
// page, then the rest of each value as DELTA_LENGTH_BYTE_ARRAY.
void read_delta_values(const quint8 *p, const quint8 *end, size_t count, std::string &bytes, std::vector<size_t> &ends)
{
    std::vector<size_t> prefixes;
    p = read_delta_lengths(p, end, count, prefixes);
    std::string suffixes;
    std::vector<size_t> suffix_ends;
    std::vector<size_t> lengths;
    suffix_ends.reserve(count);
    read_delta_length_values(p, end, count, lengths, suffixes, suffix_ends);
    // A few bytes of prefixes may repeat a long value many times over: the values a page gives
    // are held to what a page may hold.
    size_t previous = 0; // where the value before this one starts in `bytes`
    size_t page_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t previous_size = i ? ends.back() - previous : 0;
        const size_t suffix_from = i ? suffix_ends[i - 1] : 0;
        const size_t suffix_size = suffix_ends[i] - suffix_from;
        if (prefixes[i] > previous_size || suffix_size > MAX_PAGE_BYTES - page_bytes
            || prefixes[i] > MAX_PAGE_BYTES - page_bytes - suffix_size)
            not_read();
        page_bytes += prefixes[i] + suffix_size;
        const size_t start = bytes.size();
        bytes.append(bytes, previous, prefixes[i]);
        bytes.append(suffixes, suffix_from, suffix_size);
        ends.push_back(bytes.size());
        previous = start;
    }
}

// Reads a chunk of a binary leaf (or, of `width` bytes a value, an integer leaf) in plain,
// dictionary or delta encoding; NotRead where it holds what this reader does not read.
void read_binary_entries(const Source &source, const ChunkMeta &chunk, int max_rep, int max_def,
                         const std::atomic_bool *cancel, BinaryEntries &out, size_t width = 0)
{
    Task task;
    std::tie(task.offset, task.size) = chunk_range(chunk, source.size());
    task.codec = chunk.codec;
    std::atomic_bool stop{false};
    Scratch &s = scratch();
    Pages pages(source, task, &stop, cancel);
    std::string dictionary;
    std::vector<size_t> dictionary_ends;
    bool has_dictionary = false;
    const auto levels = [](const quint8 *p, const quint8 *e, int max_level, size_t n, std::vector<quint8> &to) {
        if (max_level == 0) {
            to.insert(to.end(), n, 0);
            return;
        }
        read_hybrid(
            p, e, level_width(max_level), n, [&](quint32 v, size_t m) { to.insert(to.end(), m, quint8(v)); },
            [&](const quint32 *v, size_t m) {
                for (size_t i = 0; i < m; ++i)
                    to.push_back(quint8(v[i]));
            });
    };
    const auto plain = [width](const quint8 *p, const quint8 *end, size_t count, std::string &bytes, std::vector<size_t> &ends) {
        for (size_t i = 0; i < count; ++i) {
            if (width) {
                if (size_t(end - p) < width)
                    not_read();
                bytes.append(reinterpret_cast<const char *>(p), width);
                p += width;
            } else {
                const auto [value, value_end] = sized_section(p, end);
                bytes.append(reinterpret_cast<const char *>(value), size_t(value_end - value));
            }
            ends.push_back(bytes.size());
        }
    };
    qint64 seen = 0;
    while (!pages.at_end()) {
        const PageHeader &h = pages.next();
        if (h.type == INDEX_PAGE)
            continue;
        const size_t n = size_t(h.num_values);
        if (h.type == DICTIONARY_PAGE) {
            if (has_dictionary || seen > 0 || (h.encoding != PLAIN && h.encoding != PLAIN_DICTIONARY))
                not_read();
            const quint8 *p = pages.data(s);
            plain(p, p + h.uncompressed_size, n, dictionary, dictionary_ends);
            has_dictionary = true;
            continue;
        }
        if (h.num_values > chunk.num_values - seen)
            not_read();
        seen += h.num_values;
        const size_t first = out.defs.size();
        const quint8 *p = nullptr;
        const quint8 *end = nullptr;
        if (h.type == DATA_PAGE) {
            p = pages.data(s);
            end = p + h.uncompressed_size;
            if ((max_rep > 0 || max_def > 0) && h.def_encoding != RLE)
                not_read();
            for (const auto &[max_level, to] : {std::pair{max_rep, &out.reps}, std::pair{max_def, &out.defs}}) {
                if (max_level == 0) {
                    levels(p, p, 0, n, *to);
                    continue;
                }
                const auto [section, section_end] = sized_section(p, end);
                levels(section, section_end, max_level, n, *to);
            }
        } else if (h.type == DATA_PAGE_V2) {
            if (h.rep_bytes < 0 || h.def_bytes < 0 || h.rep_bytes + h.def_bytes > std::min(h.compressed_size, h.uncompressed_size))
                not_read();
            const quint8 *body = pages.body();
            levels(body, body + h.rep_bytes, max_rep, n, out.reps);
            levels(body + h.rep_bytes, body + h.rep_bytes + h.def_bytes, max_def, n, out.defs);
            size_t size = 0;
            p = pages.values_v2(size_t(h.rep_bytes + h.def_bytes), s, size);
            end = p + size;
        } else {
            not_read();
        }
        size_t present = 0;
        for (size_t i = first; i < out.defs.size(); ++i) {
            if (out.defs[i] > max_def || out.reps[i] > max_rep)
                not_read();
            present += out.defs[i] == max_def;
        }
        if (h.encoding == PLAIN) {
            plain(p, end, present, out.bytes, out.ends);
        } else if (h.encoding == PLAIN_DICTIONARY || h.encoding == RLE_DICTIONARY) {
            if (!has_dictionary || p == end)
                not_read();
            const int width = *p++;
            const auto take = [&](quint32 index, size_t m) {
                if (index >= dictionary_ends.size())
                    not_read();
                const size_t from = index ? dictionary_ends[index - 1] : 0;
                for (size_t i = 0; i < m; ++i) {
                    out.bytes.append(dictionary, from, dictionary_ends[index] - from);
                    out.ends.push_back(out.bytes.size());
                }
            };
            read_hybrid(p, end, width, present, take, [&](const quint32 *indices, size_t m) {
                for (size_t i = 0; i < m; ++i)
                    take(indices[i], 1);
            });
        } else if (present == 0 && (h.encoding == DELTA_LENGTH_BYTE_ARRAY || h.encoding == DELTA_BYTE_ARRAY
                                    || h.encoding == DELTA_BINARY_PACKED)) {
            // A page of missing values only may store nothing at all.
        } else if (width && h.encoding == DELTA_BINARY_PACKED) {
            read_delta_packed(p, end, present, [&](quint64 value) {
                out.bytes.append(reinterpret_cast<const char *>(&value), width);
                out.ends.push_back(out.bytes.size());
            });
        } else if (width) {
            not_read();
        } else if (h.encoding == DELTA_LENGTH_BYTE_ARRAY) {
            std::vector<size_t> lengths;
            read_delta_length_values(p, end, present, lengths, out.bytes, out.ends);
        } else if (h.encoding == DELTA_BYTE_ARRAY) {
            read_delta_values(p, end, present, out.bytes, out.ends);
        } else {
            not_read();
        }
    }
    if (seen != chunk.num_values)
        not_read();
}

// A binary leaf of a shredded variant's typed_value: the values of an object's fields or an
// array's elements that are not shredded, in the encoding of the variant's own value.
struct ShreddedValue
{
    size_t leaf;
    int rep;
    int def; // at which it is present
};

// A time-of-day leaf of a shredded variant's typed_value: DuckDB shows a time past a day there as
// text holding NUL characters.
struct ShreddedTime
{
    size_t leaf;
    int rep;
    int def; // at which it is present
    int physical;
    qint64 day; // in the leaf's unit
};

// A variant column's two binary parts, with the levels at which each is present, and the
// binary values and times of day of its shredded parts.
struct VariantLeaves
{
    QString name;
    size_t metadata = size_t(-1);
    size_t value = size_t(-1);
    int rep = 0; // the metadata's and the value's
    int metadata_def = 0;
    int value_def = 0;
    std::vector<ShreddedValue> shredded;
    std::vector<ShreddedTime> times;
};

// Walks the subtree at `at`, counting its leaves, and collects the variant columns in it; within
// a variant's typed_value, `shredded` collects its binary values.
void find_variants(const std::vector<SchemaElement> &schema, size_t &at, int rep, int def, const QString &path,
                   size_t &leaf, std::vector<VariantLeaves> &out, VariantLeaves *shredded = nullptr)
{
    const SchemaElement &e = schema[at++];
    rep += e.repetition == 2;
    def += e.repetition != 0;
    const QString own = QString::fromUtf8(e.name.data(), qsizetype(e.name.size()));
    const QString name = path.isEmpty() ? own : path + QLatin1Char('.') + own;
    if (e.num_children == 0) {
        if (shredded && e.type == BYTE_ARRAY && e.name == "value")
            shredded->shredded.push_back({leaf, rep, def});
        else if (const qint64 day = shredded ? time_of_day_span(e) : 0)
            shredded->times.push_back({leaf, rep, def, e.type, day});
        ++leaf;
        return;
    }
    VariantLeaves v;
    v.name = name;
    v.rep = rep;
    const bool variant = e.logical < 0 && e.other_logical == LOGICAL_VARIANT;
    for (int c = 0; c < e.num_children; ++c) {
        const SchemaElement &child = schema[at];
        if (variant && child.num_children == 0 && child.type == BYTE_ARRAY && child.repetition != 2) {
            const int child_def = def + (child.repetition == 1);
            if (child.name == "metadata") {
                v.metadata = leaf;
                v.metadata_def = child_def;
            } else if (child.name == "value") {
                v.value = leaf;
                v.value_def = child_def;
            }
        }
        find_variants(schema, at, rep, def, name, leaf, out, variant ? (child.name == "typed_value" ? &v : nullptr) : shredded);
    }
    if (variant && v.metadata != size_t(-1))
        out.push_back(std::move(v));
}

// A file this reader leaves to DuckDB's: each variant value's metadata and value are checked
// here first, and a file holding one that breaks the encoding's rules is refused with its column
// and row; so is one whose variant values this reader cannot read to check.
void check_variant_columns(const Source &source, const FileMeta &meta, const std::atomic_bool *cancel)
{
    std::vector<VariantLeaves> variants;
    size_t at = 1;
    size_t leaves = 0;
    for (int c = 0; c < meta.schema.front().num_children; ++c)
        find_variants(meta.schema, at, 0, 0, QString(), leaves, variants);
    if (variants.empty())
        return;
    const auto readable = [&](const ChunkMeta &chunk, int type = BYTE_ARRAY) {
        return !chunk.elsewhere && chunk.type == type
            && (chunk.codec == UNCOMPRESSED || chunk.codec == SNAPPY || chunk.codec == GZIP || chunk.codec == ZSTD
                || chunk.codec == LZ4_HADOOP || chunk.codec == LZ4_RAW);
    };
    qint64 first_row = 0;
    BinaryEntries metadata;
    BinaryEntries values;
    for (const RowGroupMeta &g : meta.groups) {
        if (g.rows < 0 || g.chunks.size() != leaves)
            return; // a footer that does not add up: DuckDB's reader reports it
        for (const VariantLeaves &v : variants) {
            const bool has_value = v.value != size_t(-1);
            const ChunkMeta &m = g.chunks[v.metadata];
            const auto unchecked = [&] {
                scratch() = Scratch();
                return Refused{QStringLiteral("column \"%1\" holds variant values stored in a way whose bytes cannot be checked here")
                                   .arg(v.name)};
            };
            if (!readable(m) || (has_value && !readable(g.chunks[v.value])))
                throw unchecked();
            for (const ShreddedValue &sv : v.shredded) {
                if (!readable(g.chunks[sv.leaf]))
                    throw unchecked();
            }
            for (const ShreddedTime &st : v.times) {
                if (!readable(g.chunks[st.leaf], st.physical))
                    throw unchecked();
            }
            metadata = {};
            values = {};
            try {
                read_binary_entries(source, m, v.rep, v.metadata_def, cancel, metadata);
                if (has_value)
                    read_binary_entries(source, g.chunks[v.value], v.rep, v.value_def, cancel, values);
            } catch (const NotRead &) {
                throw unchecked();
            }
            if (has_value && values.defs.size() != metadata.defs.size())
                throw unchecked();
            size_t m_at = 0;
            size_t v_at = 0;
            qint64 row = first_row - 1;
            // The keys of each variant value's metadata, by its place; -1 where it is missing.
            std::vector<qint64> slot_keys;
            slot_keys.reserve(metadata.defs.size());
            for (size_t i = 0; i < metadata.defs.size(); ++i) {
                row += metadata.reps[i] == 0;
                const bool meta_present = metadata.defs[i] == v.metadata_def;
                const bool value_present = has_value && values.defs[i] == v.value_def;
                if (!meta_present) {
                    v_at += value_present;
                    slot_keys.push_back(-1);
                    continue;
                }
                const size_t m_from = m_at ? metadata.ends[m_at - 1] : 0;
                const size_t m_size = metadata.ends[m_at++] - m_from;
                try {
                    const auto *m_bytes = reinterpret_cast<const quint8 *>(metadata.bytes.data()) + m_from;
                    const quint64 keys = check_variant_metadata(m_bytes, m_size);
                    slot_keys.push_back(qint64(std::min<quint64>(keys, quint64(std::numeric_limits<qint64>::max()))));
                    if (value_present) {
                        const size_t v_from = v_at ? values.ends[v_at - 1] : 0;
                        const size_t v_size = values.ends[v_at++] - v_from;
                        VariantValueCheck(keys, v_size)
                            .check(reinterpret_cast<const quint8 *>(values.bytes.data()) + v_from, v_size, 0);
                    }
                } catch (const VariantFault &f) {
                    scratch() = Scratch();
                    throw Refused{QStringLiteral("column \"%1\" holds a damaged variant value in row %2: %3")
                                      .arg(v.name, QString::number(row + 1), QLatin1String(f.what))};
                }
            }
            // Shredded values: each entry with a repetition level up to the variant's own starts
            // the next variant value, whose metadata holds their keys.
            for (const ShreddedValue &sv : v.shredded) {
                values = {};
                try {
                    read_binary_entries(source, g.chunks[sv.leaf], sv.rep, sv.def, cancel, values);
                } catch (const NotRead &) {
                    throw unchecked();
                }
                size_t at_value = 0;
                qint64 slot = -1;
                row = first_row - 1;
                for (size_t i = 0; i < values.defs.size(); ++i) {
                    row += values.reps[i] == 0;
                    slot += values.reps[i] <= v.rep;
                    if (slot < 0 || size_t(slot) >= slot_keys.size())
                        throw unchecked();
                    if (values.defs[i] != sv.def)
                        continue;
                    // A value without the metadata of its variant value has no keys to be read by.
                    if (slot_keys[size_t(slot)] < 0)
                        throw unchecked();
                    const size_t from = at_value ? values.ends[at_value - 1] : 0;
                    const size_t size = values.ends[at_value++] - from;
                    try {
                        VariantValueCheck(quint64(slot_keys[size_t(slot)]), size)
                            .check(reinterpret_cast<const quint8 *>(values.bytes.data()) + from, size, 0);
                    } catch (const VariantFault &f) {
                        scratch() = Scratch();
                        throw Refused{QStringLiteral("column \"%1\" holds a damaged variant value in row %2: %3")
                                          .arg(v.name, QString::number(row + 1), QLatin1String(f.what))};
                    }
                }
                if (size_t(slot + 1) != slot_keys.size())
                    throw unchecked();
            }
            for (const ShreddedTime &st : v.times) {
                values = {};
                const size_t width = st.physical == INT32 ? 4 : 8;
                try {
                    read_binary_entries(source, g.chunks[st.leaf], st.rep, st.def, cancel, values, width);
                } catch (const NotRead &) {
                    throw unchecked();
                }
                size_t at_value = 0;
                row = first_row - 1;
                for (size_t i = 0; i < values.defs.size(); ++i) {
                    row += values.reps[i] == 0;
                    if (values.defs[i] != st.def)
                        continue;
                    const quint8 *b = reinterpret_cast<const quint8 *>(values.bytes.data()) + width * at_value++;
                    const qint64 time = width == 4 ? qint64(qint32(quint32(little_endian(b, 4)))) : qint64(little_endian(b, 8));
                    if (time < 0 || time > st.day) {
                        scratch() = Scratch();
                        throw Refused{QStringLiteral("column \"%1\" holds a damaged variant value in row %2: its value holds a "
                                                     "time of day past a day")
                                          .arg(v.name, QString::number(row + 1))};
                    }
                }
            }
        }
        first_row += g.rows;
    }
    scratch() = Scratch();
}

// The time-of-day columns among the targets, read a chunk at a time in the encodings the frame's
// decoder leaves to DuckDB's reader (the delta encoding of integers among them); what cannot be
// read here stays unchecked.
void refuse_times_outside_a_day(const Source &source, const FileMeta &meta, const std::vector<std::unique_ptr<Target>> &targets,
                                const std::vector<size_t> &leaves, const std::atomic_bool *cancel)
{
    BinaryEntries entries;
    for (size_t c = 0; c < targets.size(); ++c) {
        Target &target = *targets[c];
        if (target.plan.convert != Convert::TimeOfDay)
            continue;
        const int max_def = target.plan.optional ? 1 : 0;
        const size_t width = target.plan.physical == INT32 ? 4 : 8;
        qsizetype first_row = 0;
        try {
            for (const RowGroupMeta &g : meta.groups) {
                entries = {};
                if (g.rows > 0)
                    read_binary_entries(source, g.chunks[leaves[c]], 0, max_def, cancel, entries, width);
                size_t at = 0;
                for (size_t i = 0; i < entries.defs.size(); ++i) {
                    if (entries.defs[i] != max_def)
                        continue;
                    const quint8 *b = reinterpret_cast<const quint8 *>(entries.bytes.data()) + width * at++;
                    const qint64 time = width == 4 ? qint64(qint32(quint32(little_endian(b, 4)))) : qint64(little_endian(b, 8));
                    if (time >= 0 && time <= target.plan.day)
                        continue;
                    if (target.first_out_of_range < 0)
                        target.first_out_of_range = first_row + qsizetype(i);
                    ++target.out_of_range;
                }
                first_row += g.rows;
            }
        } catch (const NotRead &) {
            target.out_of_range = 0;
            target.first_out_of_range = -1;
        } catch (...) {
            scratch() = Scratch();
            throw;
        }
    }
    scratch() = Scratch();
    refuse_out_of_range(targets, {});
}

DataFrame::Ptr read_file(const Source &source, const std::atomic_bool *cancel, const ParquetRowPick &pick)
{
    const size_t size = source.size();
    PodArray<char> buffer;
    // The metadata's names point into the buffer.
    const FileMeta meta = read_footer(source, buffer);
    if (meta.encrypted)
        throw NotRead{{QString::fromLatin1(ENCRYPTION)}};
    // Nothing is allocated for rows that cannot fit: a few bytes may declare billions of them.
    const ParquetExtent extent = extent_of(meta);
    double needed = double(extent.frame_bytes);
    if (pick.kind != ParquetRowPick::All && pick.rows >= 0 && extent.rows > pick.rows)
        needed *= double(pick.rows) / double(extent.rows);
    if (const qint64 available = OSHelper::available_memory(); available >= 0 && needed > double(available))
        throw std::bad_alloc();

    // Every column this reader does not take is named, so that a file no reader reads says
    // what in it is not read.
    std::vector<std::unique_ptr<Target>> targets;
    QSet<QString> names;
    QStringList features;
    DataFrameBuilder builder;
    size_t at = 1;
    for (int c = 0; c < meta.schema.front().num_children; ++c) {
        const size_t subtree = subtree_size(meta.schema, at);
        const SchemaElement &e = meta.schema[at];
        const size_t element = at;
        at += subtree;
        auto target = std::make_unique<Target>();
        if (subtree > 1) {
            const QString name = QString::fromUtf8(e.name.data(), qsizetype(e.name.size()));
            if (!map_of_keys(meta.schema, element, subtree, *target)) {
                features << QStringLiteral("%1 (column \"%2\")").arg(nested_feature(meta.schema, element), name);
                continue;
            }
        } else {
            try {
                target->plan = plan_column(e);
            } catch (const NotRead &n) {
                if (n.features.isEmpty())
                    throw;
                features << n.features;
                continue;
            }
        }
        // DuckDB's reader renames repeated names in its own way.
        const QString folded = target->plan.name.toCaseFolded();
        if (names.contains(folded))
            not_read();
        names.insert(folded);
        builder.add_column(target->plan.name, target->map_keys ? DType::Object : target->plan.dtype, target->map_keys);
        targets.push_back(std::move(target));
    }
    if (at != meta.schema.size())
        not_read();
    if (!features.isEmpty()) {
        check_held_values(source, meta, cancel);
        check_variant_columns(source, meta, cancel);
        throw NotRead{features};
    }

    qsizetype total = 0;
    for (const RowGroupMeta &g : meta.groups) {
        if (g.rows < 0 || g.rows > (qsizetype(1) << 40) - total || g.chunks.size() != targets.size())
            not_read();
        total += g.rows;
    }
    // Only the row groups that hold rows the read keeps are read; `kept` becomes their places
    // among the rows read.
    std::optional<std::vector<qint64>> kept = picked_rows(pick, total);
    std::vector<bool> read_group(meta.groups.size(), !kept);
    qsizetype rows = total;
    if (kept) {
        rows = 0;
        qsizetype group_start = 0;
        size_t k = 0;
        for (size_t g = 0; g < meta.groups.size(); ++g) {
            const qsizetype group_end = group_start + meta.groups[g].rows;
            const size_t first = k;
            while (k < kept->size() && (*kept)[k] < group_end)
                (*kept)[k++] -= group_start - rows;
            if (k > first) {
                read_group[g] = true;
                rows += meta.groups[g].rows;
            }
            group_start = group_end;
        }
    }
    std::vector<std::unique_ptr<Task>> tasks;
    qsizetype first_row = 0;
    qsizetype file_row = 0;
    for (size_t gi = 0; gi < meta.groups.size(); ++gi) {
        const RowGroupMeta &g = meta.groups[gi];
        file_row += gi > 0 ? meta.groups[gi - 1].rows : 0;
        if (!read_group[gi])
            continue;
        for (size_t c = 0; c < targets.size(); ++c) {
            const ChunkMeta &chunk = g.chunks[c];
            // A map's chunk counts its keys and empty or missing maps, at least one a row.
            if (chunk.elsewhere || chunk.type != targets[c]->plan.physical
                || (targets[c]->map_keys ? chunk.num_values < g.rows : chunk.num_values != g.rows))
                not_read();
            if (g.rows == 0)
                continue;
            if (chunk.codec != UNCOMPRESSED && chunk.codec != SNAPPY && chunk.codec != GZIP && chunk.codec != ZSTD
                && chunk.codec != LZ4_HADOOP && chunk.codec != LZ4_RAW)
                unsupported(targets[c]->plan.name, QStringLiteral("%1 compression").arg(codec_name(chunk.codec)));
            auto task = std::make_unique<Task>();
            task->target = targets[c].get();
            std::tie(task->offset, task->size) = chunk_range(chunk, size);
            task->codec = chunk.codec;
            task->entries = chunk.num_values;
            task->first_row = first_row;
            task->file_first_row = file_row;
            task->rows = g.rows;
            tasks.push_back(std::move(task));
        }
        first_row += g.rows;
    }

    try {
        read_tasks(source, builder, targets, tasks, rows, cancel);
    } catch (...) {
        scratch() = Scratch();
        throw;
    }
    scratch() = Scratch();

    // Rows of chunks that had no missing values, in columns that do have some.
    zlv_detail::parallel_for(int(tasks.size()), [&](int i) {
        const Task &task = *tasks[size_t(i)];
        if (task.target->has_valid && !task.wrote_valid)
            std::memset(task.target->column->valid.data() + task.first_row, 1, size_t(task.rows));
    });
    for (auto &task : tasks) {
        ColumnData &col = *task->target->column;
        if (task->target->map_keys) {
            for (qsizetype r = 0; r < task->rows; ++r) {
                const std::optional<std::string> &cell = task->key_lists[size_t(r)];
                if (cell)
                    col.set_string(task->first_row + r, cell->data(), cell->size());
                else
                    col.set_null(task->first_row + r);
            }
            continue;
        }
        col.nulls += task->nulls;
        col.adopt_blocks(task->texts);
    }
    refuse_out_of_range(targets, tasks);
    DataFrame::Ptr df = builder.build();
    if (!kept)
        return df;
    std::vector<qsizetype> places(kept->begin(), kept->end());
    return df->take(places);
}

DataFrame::Ptr read_source(const Source &source, const std::atomic_bool *cancel, const ParquetRowPick &pick,
                           QStringList *unsupported)
{
    try {
        return read_file(source, cancel, pick);
    } catch (const NotRead &n) {
        if (unsupported)
            *unsupported = n.features;
        return nullptr;
    } catch (const Damaged &d) {
        throw ZLVError(QStringLiteral("The file is damaged: %1.").arg(QLatin1String(d.what)));
    } catch (const Refused &r) {
        throw UserError(r.what);
    } catch (const std::bad_alloc &) {
        return nullptr;
    } catch (const ZLVError &) {
        // Only a cancel is the caller's to hear; any other failure leaves the file to DuckDB.
        if (zlv_detail::cancelled(cancel))
            throw;
        return nullptr;
    }
}

} // namespace

DataFrame::Ptr read_parquet_bytes(const char *data, size_t size, const std::atomic_bool *cancel)
{
    return read_source(Source(reinterpret_cast<const quint8 *>(data), size), cancel, {}, nullptr);
}

DataFrame::Ptr read_parquet_own(const QString &path, const std::atomic_bool *cancel, const ParquetRowPick &pick,
                                QStringList *unsupported)
{
    if (unsupported)
        unsupported->clear();
    const qint64 size = QFileInfo(path).size();
    return size > 0 ? read_source(Source(path, size_t(size)), cancel, pick, unsupported) : nullptr;
}

void parquet_check_values(const QString &path, const std::atomic_bool *cancel)
{
    const qint64 size = QFileInfo(path).size();
    if (size <= 0)
        return;
    try {
        const Source source(path, size_t(size));
        PodArray<char> buffer;
        const FileMeta meta = read_footer(source, buffer);
        if (meta.encrypted)
            return;
        size_t at = 1;
        for (int c = 0; c < meta.schema.front().num_children; ++c)
            at += subtree_size(meta.schema, at);
        if (at != meta.schema.size())
            return;
        check_held_values(source, meta, cancel);
        check_variant_columns(source, meta, cancel);
    } catch (const NotRead &) {
    } catch (const Damaged &) {
    } catch (const std::bad_alloc &) {
    } catch (const Refused &r) {
        throw UserError(r.what);
    }
}

qint64 parquet_row_count(const QString &path)
{
    const qint64 size = QFileInfo(path).size();
    if (size <= 0)
        return -1;
    try {
        PodArray<char> buffer;
        const FileMeta meta = read_footer(Source(path, size_t(size)), buffer);
        qint64 rows = 0;
        for (const RowGroupMeta &g : meta.groups) {
            if (g.rows < 0 || g.rows > (qint64(1) << 40) - rows)
                return -1;
            rows += g.rows;
        }
        return rows;
    } catch (const NotRead &) {
        return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

std::vector<qint64> parquet_group_rows(const QString &path)
{
    const qint64 size = QFileInfo(path).size();
    if (size <= 0)
        return {};
    try {
        PodArray<char> buffer;
        const FileMeta meta = read_footer(Source(path, size_t(size)), buffer);
        std::vector<qint64> out;
        for (const RowGroupMeta &g : meta.groups) {
            if (g.rows < 0)
                return {};
            out.push_back(g.rows);
        }
        return out;
    } catch (const NotRead &) {
    } catch (const Damaged &) {
    } catch (const std::bad_alloc &) {
    }
    return {};
}

ParquetExtent parquet_extent(const QString &path)
{
    const qint64 size = QFileInfo(path).size();
    if (size <= 0)
        return {};
    try {
        PodArray<char> buffer;
        return extent_of(read_footer(Source(path, size_t(size)), buffer));
    } catch (const NotRead &) {
    } catch (const Damaged &) {
    } catch (const std::bad_alloc &) {
    }
    return {};
}

bool parquet_page_checksums_match(const QString &path, const std::atomic_bool *cancel)
{
    const qint64 size = QFileInfo(path).size();
    if (size <= 0)
        return true;
    const Source source(path, size_t(size));
    std::vector<std::pair<quint64, size_t>> chunks;
    try {
        PodArray<char> buffer;
        const FileMeta meta = read_footer(source, buffer);
        if (meta.encrypted)
            return true;
        for (const RowGroupMeta &g : meta.groups) {
            for (const ChunkMeta &c : g.chunks) {
                if (!c.elsewhere)
                    chunks.push_back(chunk_range(c, size_t(size)));
            }
        }
    } catch (const NotRead &) {
        return true;
    } catch (const std::bad_alloc &) {
        return true;
    }
    std::atomic_bool bad{false};
    zlv_detail::parallel_for(int(chunks.size()), [&](int i) {
        // Only the headers are read where pages carry no checksum; a header that does not read
        // ends the walk of its chunk, as it is DuckDB's reader that reads the file.
        PodArray<char> buffer;
        auto [pos, left] = chunks[size_t(i)];
        try {
            while (left > 0 && !bad.load(std::memory_order_relaxed)) {
                zlv_detail::check_cancel(cancel);
                size_t window = std::min<size_t>(left, 4096);
                PageHeader h;
                size_t header = 0;
                for (;;) {
                    const quint8 *b = source.bytes(pos, window, buffer);
                    Thrift t(b, b + window);
                    try {
                        h = read_page_header(t);
                        header = size_t(t.position() - b);
                        break;
                    } catch (const NotRead &) {
                        if (window == left || window >= (size_t(1) << 24))
                            throw;
                        window = std::min(left, window * 16);
                    }
                }
                if (quint64(h.compressed_size) > left - header)
                    return;
                if (h.crc) {
                    const quint8 *body = source.bytes(pos + header, size_t(h.compressed_size), buffer);
                    if (quint32(crc32(0, body, uInt(h.compressed_size))) != *h.crc) {
                        bad = true;
                        return;
                    }
                }
                pos += header + size_t(h.compressed_size);
                left -= header + size_t(h.compressed_size);
            }
        } catch (const NotRead &) {
        } catch (const std::bad_alloc &) {
        }
    });
    return !bad;
}
