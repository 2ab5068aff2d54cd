#pragma once

// The Parquet reader's own pieces, shared by its files: the errors it throws, Thrift's compact
// protocol, the footer's structures, the plan of a column, the file's bytes and a chunk's pages.
// Nothing outside the reader includes this.

#include "parquet_read.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zlv_parquet {

using zlv_detail::ColumnData;
using zlv_detail::PodArray;

// Thrown where the file leaves what this reader reads, or does not add up. Every length, count
// and offset comes from the file, so each is checked before it is used. `features` names what
// the file holds that this reader does not take, where that is known: the user hears it when
// DuckDB's reader cannot read the file either.
struct NotRead
{
    QStringList features;
};

[[noreturn]] inline void not_read()
{
    throw NotRead{};
}

[[noreturn]] inline void unsupported(const QString &column, const QString &feature)
{
    throw NotRead{{QStringLiteral("%1 (column \"%2\")").arg(feature, column)}};
}

// Thrown where a page's checksum or sizes do not match its bytes: damage that other readers
// may pass over, reported rather than read.
struct Damaged
{
    const char *what;
};

[[noreturn]] inline void damaged(const char *what)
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

inline void read_fields(Thrift &t, std::initializer_list<Field> fields)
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

QString encoding_name(int encoding);
QString codec_name(int codec);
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

// The names of the logical types this reader does not read.
QString logical_name(int kind);
ColumnPlan plan_column(SchemaElement e);

// ---------------------------------------------------------------------------------------------
// Values

inline bool valid_utf8(const quint8 *s, size_t n)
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

inline Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}

// The bytes of a page as written before compression (see parquet_pages.cpp).
const quint8 *decompress(int codec, const quint8 *src, size_t src_size, size_t size, PodArray<char> &buffer);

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

PageHeader read_page_header(Thrift &t);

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
inline std::pair<const quint8 *, const quint8 *> sized_section(const quint8 *&p, const quint8 *end)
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

// The footer and the schema (parquet_footer.cpp).
// Where the chunk's bytes lie, from its first page (the dictionary's when it has one).
std::pair<quint64, size_t> chunk_range(const ChunkMeta &c, size_t file_size);
// The footer's metadata; its names point into `buffer`.
FileMeta read_footer(const Source &source, PodArray<char> &buffer);
// The number of schema elements of the subtree at `at`; damage where it runs past the end.
size_t subtree_size(const std::vector<SchemaElement> &schema, size_t at, int depth = 0);
// What a column of nested values at `at` holds, in a user's words.
QString nested_feature(const std::vector<SchemaElement> &schema, size_t at);
// Whether the column at `at` is a map whose entries hold a key alone, of text or whole numbers.
bool map_of_keys(const std::vector<SchemaElement> &schema, size_t at, size_t subtree, Target &target);
// The rows a read keeps of `total`, in order; none for all of them.
std::optional<std::vector<qint64>> picked_rows(const ParquetRowPick &pick, qint64 total);
// What the footer declares (see parquet_extent).
ParquetExtent extent_of(const FileMeta &meta);

// Reading the column chunks (parquet_values.cpp): sizes the builder's columns for `rows` and
// fills them from the tasks on the engine's threads.
void read_tasks(const Source &source, DataFrameBuilder &builder, const std::vector<std::unique_ptr<Target>> &targets,
                const std::vector<std::unique_ptr<Task>> &tasks, qsizetype rows, const std::atomic_bool *cancel);

// The checks of times (parquet_times.cpp).
// The refusal of INT96 times the frame cannot hold and of times of day outside a day, among the
// targets' tasks once read.
void refuse_out_of_range(const std::vector<std::unique_ptr<Target>> &targets, const std::vector<std::unique_ptr<Task>> &tasks);
// A day in the unit of a time-of-day leaf; 0 for any other leaf.
qint64 time_of_day_span(const SchemaElement &e);
// Refuses a file left to DuckDB's reader that holds INT96 times or times of day the frame cannot hold.
void check_held_values(const Source &source, const FileMeta &meta, const std::atomic_bool *cancel);

// The variant checker (parquet_variant.cpp).
inline quint64 little_endian(const quint8 *p, int width)
{
    quint64 v = 0;
    for (int i = 0; i < width; ++i)
        v |= quint64(p[i]) << (8 * i);
    return v;
}

// A binary column's entries in one column chunk: their levels, and the bytes of those present.
struct BinaryEntries
{
    std::vector<quint8> reps;
    std::vector<quint8> defs;
    std::vector<size_t> ends; // where each present value ends in `bytes`
    std::string bytes;
};

// Reads a chunk of a binary leaf (or, of `width` bytes a value, an integer leaf) in plain,
// dictionary or delta encoding; NotRead where it holds what this reader does not read.
void read_binary_entries(const Source &source, const ChunkMeta &chunk, int max_rep, int max_def,
                         const std::atomic_bool *cancel, BinaryEntries &out, size_t width = 0);
// Refuses a file left to DuckDB's reader whose variant values break their encoding's rules.
void check_variant_columns(const Source &source, const FileMeta &meta, const std::atomic_bool *cancel);

} // namespace zlv_parquet
