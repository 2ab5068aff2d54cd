// The engine's own Parquet reader must give exactly the frame DuckDB's reader gives, leave to
// DuckDB what it does not read, and never read past the bytes of a damaged file.

#include "../testsupport/describe_frame.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/readers/parquet_read.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTest>

#include <lz4.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

QByteArray read_bytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void write_bytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Integers, floats, booleans, text and times with missing values in each, over several row groups.
const char *const MIXED_SQL =
    "SELECT range AS id, CASE WHEN range % 7 = 0 THEN NULL ELSE (range % 100)::TINYINT END AS small, "
    "CASE WHEN range % 5 = 0 THEN NULL ELSE range / 8 END AS x, range % 3 = 0 AS b, "
    "CASE WHEN range % 11 = 0 THEN NULL ELSE ['red', 'green', 'blue'][1 + range % 3] END AS colour, "
    "CASE WHEN range % 13 = 0 THEN NULL ELSE 'label number ' || range END AS label, "
    "TIMESTAMP '2020-01-01' + INTERVAL (range) SECOND AS t FROM range(6000)";

// Writes Thrift's compact protocol, for files of kinds DuckDB does not write.
class ThriftWriter
{
public:
    enum Type { I32 = 5, I64 = 6, BINARY = 8, LIST = 9, STRUCT = 12 };

    QByteArray bytes;

    void i32(int id, qint64 v)
    {
        field(id, I32);
        zigzag(v);
    }
    void i64(int id, qint64 v)
    {
        field(id, I64);
        zigzag(v);
    }
    void boolean(int id, bool v) { field(id, v ? 1 : 2); }
    void binary(int id, const QByteArray &s)
    {
        field(id, BINARY);
        varint(quint64(s.size()));
        bytes += s;
    }
    void begin_struct(int id)
    {
        field(id, STRUCT);
        begin_element();
    }
    // A struct as an element of a list.
    void begin_element()
    {
        _last.push_back(0);
    }
    void end_struct()
    {
        bytes += char(0);
        _last.pop_back();
    }
    // Ends the outermost struct.
    void finish() { bytes += char(0); }
    void list(int id, int element_type, int size)
    {
        field(id, LIST);
        bytes += char(size << 4 | element_type);
    }
    void element_i32(qint64 v) { zigzag(v); }
    void element_binary(const QByteArray &s)
    {
        varint(quint64(s.size()));
        bytes += s;
    }

private:
    void field(int id, int type)
    {
        const int delta = id - _last.back();
        if (delta > 0 && delta < 16) {
            bytes += char(delta << 4 | type);
        } else {
            bytes += char(type);
            zigzag(id);
        }
        _last.back() = id;
    }
    void varint(quint64 v)
    {
        for (; v >= 0x80; v >>= 7)
            bytes += char(v | 0x80);
        bytes += char(v);
    }
    void zigzag(qint64 v) { varint((quint64(v) << 1) ^ quint64(v >> 63)); }

    std::vector<int> _last{0};
};

// A file of required columns, one row group of one uncompressed plain page each: a decimal of
// ten digits stored as 5 big-endian bytes, and an INT32.
QByteArray required_columns_file(const std::vector<qint64> &cents)
{
    const int rows = int(cents.size());
    QByteArray decimals;
    QByteArray ints;
    for (qint64 v : cents) {
        for (int shift = 32; shift >= 0; shift -= 8)
            decimals += char(v >> shift);
        const qint32 i = qint32(v * 7);
        ints += QByteArray(reinterpret_cast<const char *>(&i), 4);
    }
    QByteArray file("PAR1");
    struct Chunk
    {
        QByteArray name;
        int type;
        qint64 offset;
        qint64 size;
    };
    std::vector<Chunk> chunks;
    for (const auto &[name, type, values] : {std::tuple("price", 7, decimals), std::tuple("n", 1, ints)}) {
        ThriftWriter page;
        page.i32(1, 0); // a data page
        page.i32(2, values.size());
        page.i32(3, values.size());
        page.begin_struct(5);
        page.i32(1, rows);
        page.i32(2, 0); // plain
        page.i32(3, 3);
        page.i32(4, 3);
        page.end_struct();
        page.finish();
        chunks.push_back({name, type, file.size(), page.bytes.size() + values.size()});
        file += page.bytes + values;
    }
    ThriftWriter meta;
    meta.i32(1, 1);
    meta.list(2, ThriftWriter::STRUCT, 3);
    meta.begin_element();
    meta.binary(4, "schema");
    meta.i32(5, 2);
    meta.end_struct();
    meta.begin_element();
    meta.i32(1, 7);
    meta.i32(2, 5);
    meta.i32(3, 0);
    meta.binary(4, "price");
    meta.i32(6, 5); // decimal
    meta.i32(7, 2);
    meta.i32(8, 10);
    meta.end_struct();
    meta.begin_element();
    meta.i32(1, 1);
    meta.i32(3, 0);
    meta.binary(4, "n");
    meta.end_struct();
    meta.i64(3, rows);
    meta.list(4, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.list(1, ThriftWriter::STRUCT, 2);
    for (const Chunk &c : chunks) {
        meta.begin_element();
        meta.i64(2, c.offset);
        meta.begin_struct(3);
        meta.i32(1, c.type);
        meta.list(2, ThriftWriter::I32, 1);
        meta.element_i32(0);
        meta.list(3, ThriftWriter::BINARY, 1);
        meta.element_binary(c.name);
        meta.i32(4, 0);
        meta.i64(5, rows);
        meta.i64(6, c.size);
        meta.i64(7, c.size);
        meta.i64(9, c.offset);
        meta.end_struct();
        meta.end_struct();
    }
    meta.i64(2, chunks[0].size + chunks[1].size);
    meta.i64(3, rows);
    meta.end_struct();
    meta.finish();
    const quint32 footer = quint32(meta.bytes.size());
    return file + meta.bytes + QByteArray(reinterpret_cast<const char *>(&footer), 4) + "PAR1";
}

// One required column of a hand-built file: its values as one data page (version 1), encoded
// and compressed as given.
struct FlatColumn
{
    QByteArray name;
    int physical = 1;
    QByteArray values;       // the page's bytes before compression
    QByteArray stored = {};  // the page's bytes in the file; the values when empty
    int encoding = 0;        // plain
    int codec = 0;           // uncompressed
    int type_length = 0;
    int converted = -1;
    int scale = 0;
    int precision = 0;
    int time_unit = 0; // 1 millis, 2 micros, 3 nanos: the time-of-day logical type
    std::optional<quint32> crc = {};
    qint64 uncompressed_size = -1; // the page header's claim; the values' size when negative
    QByteArray pages_before = {};  // whole pages (headers and bytes) before the values' page
};

QByteArray flat_file(const std::vector<FlatColumn> &columns, int rows)
{
    QByteArray file("PAR1");
    std::vector<std::pair<qint64, qint64>> places;
    for (const FlatColumn &c : columns) {
        const QByteArray stored = c.stored.isEmpty() ? c.values : c.stored;
        ThriftWriter page;
        page.i32(1, 0); // a data page
        page.i32(2, c.uncompressed_size >= 0 ? c.uncompressed_size : c.values.size());
        page.i32(3, stored.size());
        if (c.crc)
            page.i32(4, qint32(*c.crc));
        page.begin_struct(5);
        page.i32(1, rows);
        page.i32(2, c.encoding);
        page.i32(3, 3);
        page.i32(4, 3);
        page.end_struct();
        page.finish();
        places.push_back({file.size(), c.pages_before.size() + page.bytes.size() + stored.size()});
        file += c.pages_before + page.bytes + stored;
    }
    ThriftWriter meta;
    meta.i32(1, 1);
    meta.list(2, ThriftWriter::STRUCT, int(columns.size()) + 1);
    meta.begin_element();
    meta.binary(4, "schema");
    meta.i32(5, int(columns.size()));
    meta.end_struct();
    for (const FlatColumn &c : columns) {
        meta.begin_element();
        meta.i32(1, c.physical);
        if (c.type_length)
            meta.i32(2, c.type_length);
        meta.i32(3, 0);
        meta.binary(4, c.name);
        if (c.converted >= 0)
            meta.i32(6, c.converted);
        if (c.precision) {
            meta.i32(7, c.scale);
            meta.i32(8, c.precision);
        }
        if (c.time_unit) {
            meta.begin_struct(10);
            meta.begin_struct(7);
            meta.boolean(1, false);
            meta.begin_struct(2);
            meta.begin_struct(c.time_unit);
            meta.end_struct();
            meta.end_struct();
            meta.end_struct();
            meta.end_struct();
        }
        meta.end_struct();
    }
    meta.i64(3, rows);
    meta.list(4, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.list(1, ThriftWriter::STRUCT, int(columns.size()));
    qint64 total = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const FlatColumn &c = columns[i];
        meta.begin_element();
        meta.i64(2, places[i].first);
        meta.begin_struct(3);
        meta.i32(1, c.physical);
        meta.list(2, ThriftWriter::I32, 1);
        meta.element_i32(c.encoding);
        meta.list(3, ThriftWriter::BINARY, 1);
        meta.element_binary(c.name);
        meta.i32(4, c.codec);
        meta.i64(5, rows);
        meta.i64(6, places[i].second);
        meta.i64(7, places[i].second);
        meta.i64(9, places[i].first);
        meta.end_struct();
        meta.end_struct();
        total += places[i].second;
    }
    meta.i64(2, total);
    meta.i64(3, rows);
    meta.end_struct();
    meta.finish();
    const quint32 footer = quint32(meta.bytes.size());
    return file + meta.bytes + QByteArray(reinterpret_cast<const char *>(&footer), 4) + "PAR1";
}

template <typename T>
QByteArray raw(const std::vector<T> &values)
{
    return QByteArray(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * sizeof(T)));
}

// An INT96 time as writers store it: nanoseconds into the day, then the Julian day.
QByteArray int96(qint64 nanos, qint32 julian_day)
{
    return QByteArray(reinterpret_cast<const char *>(&nanos), 8) + QByteArray(reinterpret_cast<const char *>(&julian_day), 4);
}

// The bytes in gzip's format, as one member.
QByteArray gzip_member(const QByteArray &bytes)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&z, uLong(bytes.size()))) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return status == Z_STREAM_END ? out : QByteArray();
}

// A data page of version 2 that holds no values and stores no bytes.
QByteArray empty_v2_page()
{
    ThriftWriter page;
    page.i32(1, 3);
    page.i32(2, 0);
    page.i32(3, 0);
    page.begin_struct(8);
    for (int id = 1; id <= 6; ++id)
        page.i32(id, 0); // values, nulls, rows, plain encoding, levels' bytes
    page.end_struct();
    page.finish();
    return page.bytes;
}

// A required column of variant values, one row group of one plain page for each of its two
// parts (the metadata and the value, both binary), each value with its own dictionary: the one
// given in `metadata` at its place, or else an empty one. The values' page is marked as of
// `value_encoding`; its bytes are `value_page` where given, else the values plain.
QByteArray variant_file(const std::vector<QByteArray> &values, const std::vector<QByteArray> &metadata = {},
                        int value_encoding = 0, const QByteArray &value_page = {})
{
    const int rows = int(values.size());
    const QByteArray empty_metadata("\x01\x00\x00", 3); // version 1, no keys
    QByteArray file("PAR1");
    std::vector<std::pair<qint64, qint64>> places;
    for (int part = 0; part < 2; ++part) {
        QByteArray page_values;
        for (size_t i = 0; i < values.size(); ++i) {
            const QByteArray &bytes = part == 1 ? values[i] : i < metadata.size() ? metadata[i] : empty_metadata;
            const quint32 n = quint32(bytes.size());
            page_values += QByteArray(reinterpret_cast<const char *>(&n), 4) + bytes;
        }
        if (part == 1 && !value_page.isEmpty())
            page_values = value_page;
        ThriftWriter page;
        page.i32(1, 0);
        page.i32(2, page_values.size());
        page.i32(3, page_values.size());
        page.begin_struct(5);
        page.i32(1, rows);
        page.i32(2, part == 1 ? value_encoding : 0);
        page.i32(3, 3);
        page.i32(4, 3);
        page.end_struct();
        page.finish();
        places.push_back({file.size(), page.bytes.size() + page_values.size()});
        file += page.bytes + page_values;
    }
    const QByteArray parts[2] = {"metadata", "value"};
    ThriftWriter meta;
    meta.i32(1, 1);
    meta.list(2, ThriftWriter::STRUCT, 4);
    meta.begin_element();
    meta.binary(4, "schema");
    meta.i32(5, 1);
    meta.end_struct();
    meta.begin_element();
    meta.i32(3, 0);
    meta.binary(4, "v");
    meta.i32(5, 2);
    meta.begin_struct(10);
    meta.begin_struct(16); // the variant logical type
    meta.end_struct();
    meta.end_struct();
    meta.end_struct();
    for (const QByteArray &part : parts) {
        meta.begin_element();
        meta.i32(1, 6);
        meta.i32(3, 0);
        meta.binary(4, part);
        meta.end_struct();
    }
    meta.i64(3, rows);
    meta.list(4, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.list(1, ThriftWriter::STRUCT, 2);
    for (int i = 0; i < 2; ++i) {
        meta.begin_element();
        meta.i64(2, places[size_t(i)].first);
        meta.begin_struct(3);
        meta.i32(1, 6);
        meta.list(2, ThriftWriter::I32, 1);
        meta.element_i32(i == 1 ? value_encoding : 0);
        meta.list(3, ThriftWriter::BINARY, 2);
        meta.element_binary("v");
        meta.element_binary(parts[i]);
        meta.i32(4, 0);
        meta.i64(5, rows);
        meta.i64(6, places[size_t(i)].second);
        meta.i64(7, places[size_t(i)].second);
        meta.i64(9, places[size_t(i)].first);
        meta.end_struct();
        meta.end_struct();
    }
    meta.i64(2, places[0].second + places[1].second);
    meta.i64(3, rows);
    meta.end_struct();
    meta.finish();
    const quint32 footer = quint32(meta.bytes.size());
    return file + meta.bytes + QByteArray(reinterpret_cast<const char *>(&footer), 4) + "PAR1";
}

QByteArray u32(quint32 v)
{
    return QByteArray(reinterpret_cast<const char *>(&v), 4);
}

// Three keys as plain text values.
QByteArray text_keys(const QByteArray &a, const QByteArray &b, const QByteArray &c)
{
    return u32(quint32(a.size())) + a + u32(quint32(b.size())) + b + u32(quint32(c.size())) + c;
}

// A map whose entries hold keys only, as some writers store sets: rows {k1, k2}, missing, {}
// and {k3}, the keys plain values of the physical type given (text by default). DuckDB's reader
// refuses such maps.
QByteArray keys_only_map_file(const QByteArray &keys, int physical = 6)
{
    // Repetition levels 0 1 0 0 0 in one bit, definition levels 2 2 0 1 2 in two, each as one
    // bit-packed group of eight after its length; then the three keys.
    const QByteArray repetition = QByteArray::fromHex("0302");
    const QByteArray definition = QByteArray::fromHex("034a02");
    QByteArray body = u32(quint32(repetition.size())) + repetition + u32(quint32(definition.size())) + definition + keys;
    ThriftWriter page;
    page.i32(1, 0);
    page.i32(2, body.size());
    page.i32(3, body.size());
    page.begin_struct(5);
    page.i32(1, 5);
    page.i32(2, 0);
    page.i32(3, 3);
    page.i32(4, 3);
    page.end_struct();
    page.finish();
    QByteArray file("PAR1");
    const qint64 offset = file.size();
    const qint64 size = page.bytes.size() + body.size();
    file += page.bytes + body;

    ThriftWriter meta;
    meta.i32(1, 1);
    meta.list(2, ThriftWriter::STRUCT, 4);
    meta.begin_element();
    meta.binary(4, "schema");
    meta.i32(5, 1);
    meta.end_struct();
    meta.begin_element();
    meta.i32(3, 1); // optional
    meta.binary(4, "m");
    meta.i32(5, 1);
    meta.i32(6, 1); // a map
    meta.end_struct();
    meta.begin_element();
    meta.i32(3, 2); // repeated
    meta.binary(4, "key_value");
    meta.i32(5, 1);
    meta.i32(6, 2); // its entries
    meta.end_struct();
    meta.begin_element();
    meta.i32(1, physical);
    meta.i32(3, 0);
    meta.binary(4, "key");
    if (physical == 6)
        meta.i32(6, 0); // text
    meta.end_struct();
    meta.i64(3, 4);
    meta.list(4, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.list(1, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.i64(2, offset);
    meta.begin_struct(3);
    meta.i32(1, physical);
    meta.list(2, ThriftWriter::I32, 1);
    meta.element_i32(0);
    meta.list(3, ThriftWriter::BINARY, 3);
    meta.element_binary("m");
    meta.element_binary("key_value");
    meta.element_binary("key");
    meta.i32(4, 0);
    meta.i64(5, 5);
    meta.i64(6, size);
    meta.i64(7, size);
    meta.i64(9, offset);
    meta.end_struct();
    meta.end_struct();
    meta.i64(2, size);
    meta.i64(3, 4);
    meta.end_struct();
    meta.finish();
    const quint32 footer = quint32(meta.bytes.size());
    return file + meta.bytes + QByteArray(reinterpret_cast<const char *>(&footer), 4) + "PAR1";
}

// Values in DELTA_BINARY_PACKED form, as the format's encodings document gives it: blocks of 128
// values in 4 miniblocks of 32, each miniblock's deltas above the block's least delta packed
// from the lowest bit at the miniblock's width.
QByteArray delta_packed(const std::vector<qint64> &values)
{
    QByteArray out;
    const auto uleb = [&](quint64 v) {
        for (; v >= 0x80; v >>= 7)
            out += char(v | 0x80);
        out += char(v);
    };
    const auto zigzag = [&](qint64 v) { uleb((quint64(v) << 1) ^ quint64(v >> 63)); };
    uleb(128);
    uleb(4);
    uleb(values.size());
    zigzag(values.empty() ? 0 : values[0]);
    for (size_t block = 1; block < values.size(); block += 128) {
        const size_t block_end = std::min(values.size(), block + 128);
        qint64 least = values[block] - values[block - 1];
        for (size_t i = block; i < block_end; ++i)
            least = std::min(least, values[i] - values[i - 1]);
        zigzag(least);
        QByteArray widths(4, '\0');
        QByteArray packed;
        for (size_t m = 0; m < 4 && block + 32 * m < block_end; ++m) {
            std::vector<quint64> deltas(32, 0);
            int width = 0;
            for (size_t i = 0; i < 32 && block + 32 * m + i < block_end; ++i) {
                const size_t at = block + 32 * m + i;
                deltas[i] = quint64(values[at] - values[at - 1] - least);
                while (width < 64 && (deltas[i] >> width))
                    ++width;
            }
            widths[qsizetype(m)] = char(width);
            QByteArray bits(4 * width, '\0');
            for (size_t i = 0; i < 32; ++i) {
                for (int b = 0; b < width; ++b) {
                    if ((deltas[i] >> b) & 1) {
                        const size_t bit = i * size_t(width) + size_t(b);
                        bits[qsizetype(bit / 8)] = char(bits[qsizetype(bit / 8)] | (1 << (bit % 8)));
                    }
                }
            }
            packed += bits;
        }
        out += widths + packed;
    }
    return out;
}

// Binary values as DELTA_LENGTH_BYTE_ARRAY: their lengths, then their bytes.
QByteArray delta_lengths_page(const std::vector<QByteArray> &values)
{
    std::vector<qint64> lengths;
    QByteArray bytes;
    for (const QByteArray &v : values) {
        lengths.push_back(v.size());
        bytes += v;
    }
    return delta_packed(lengths) + bytes;
}

// Binary values as DELTA_BYTE_ARRAY: each as the length of the prefix it shares with the value
// before it and the rest.
QByteArray delta_prefixes_page(const std::vector<QByteArray> &values)
{
    std::vector<qint64> prefixes;
    std::vector<QByteArray> suffixes;
    for (size_t i = 0; i < values.size(); ++i) {
        qsizetype shared = 0;
        while (i > 0 && shared < values[i].size() && shared < values[i - 1].size() && values[i][shared] == values[i - 1][shared])
            ++shared;
        prefixes.push_back(shared);
        suffixes.push_back(values[i].mid(shared));
    }
    return delta_packed(prefixes) + delta_lengths_page(suffixes);
}

// DuckDB's own reading of a file, with no part of the engine's readers in between.
DataFrame::Ptr duck_read(const QString &file)
{
    return run_sql({}, QStringLiteral("SELECT * FROM read_parquet(%1)").arg(sql_literal(file)));
}

// A file DuckDB wrote of one struct column `v` of two binary fields, metadata and value, made a
// file of variant values: DuckDB's pages as they are, under a footer that marks `v` as variant.
QByteArray as_variant_file(const QString &duck_file)
{
    const QByteArray bytes = read_bytes(duck_file);
    quint32 footer = 0;
    std::memcpy(&footer, bytes.constData() + bytes.size() - 8, 4);
    QByteArray file = bytes.left(bytes.size() - 8 - qsizetype(footer));
    const DataFrame::Ptr chunks = run_sql(
        {}, QStringLiteral("SELECT data_page_offset, coalesce(dictionary_page_offset, -1), total_compressed_size, num_values, "
                           "encodings FROM parquet_metadata(%1) ORDER BY column_id")
                .arg(sql_literal(duck_file)));
    const qint64 rows = run_sql({}, QStringLiteral("SELECT num_rows FROM parquet_file_metadata(%1)").arg(sql_literal(duck_file)))
                            ->cell(0, 0)
                            .toLongLong();
    const QByteArray parts[2] = {"metadata", "value"};
    ThriftWriter meta;
    meta.i32(1, 1);
    meta.list(2, ThriftWriter::STRUCT, 4);
    meta.begin_element();
    meta.binary(4, "schema");
    meta.i32(5, 1);
    meta.end_struct();
    meta.begin_element();
    meta.i32(3, 1);
    meta.binary(4, "v");
    meta.i32(5, 2);
    meta.begin_struct(10);
    meta.begin_struct(16); // the variant logical type
    meta.end_struct();
    meta.end_struct();
    meta.end_struct();
    for (const QByteArray &part : parts) {
        meta.begin_element();
        meta.i32(1, 6);
        meta.i32(3, 1);
        meta.binary(4, part);
        meta.end_struct();
    }
    meta.i64(3, rows);
    meta.list(4, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.list(1, ThriftWriter::STRUCT, 2);
    qint64 total = 0;
    for (int i = 0; i < 2; ++i) {
        const qint64 data = chunks->cell(i, 0).toLongLong();
        const qint64 dictionary = chunks->cell(i, 1).toLongLong();
        const qint64 size = chunks->cell(i, 2).toLongLong();
        const QString encodings = chunks->cell_text(i, 4);
        const int encoding = encodings.contains(QLatin1String("DELTA_LENGTH_BYTE_ARRAY")) ? 6
                             : encodings.contains(QLatin1String("RLE_DICTIONARY"))    ? 8
                                                                                      : 0;
        meta.begin_element();
        meta.i64(2, dictionary >= 0 ? dictionary : data);
        meta.begin_struct(3);
        meta.i32(1, 6);
        meta.list(2, ThriftWriter::I32, 1);
        meta.element_i32(encoding);
        meta.list(3, ThriftWriter::BINARY, 2);
        meta.element_binary("v");
        meta.element_binary(parts[i]);
        meta.i32(4, 0);
        meta.i64(5, chunks->cell(i, 3).toLongLong());
        meta.i64(6, size);
        meta.i64(7, size);
        meta.i64(9, data);
        if (dictionary >= 0)
            meta.i64(11, dictionary);
        meta.end_struct();
        meta.end_struct();
        total += size;
    }
    meta.i64(2, total);
    meta.i64(3, rows);
    meta.end_struct();
    meta.finish();
    const quint32 length = quint32(meta.bytes.size());
    return file + meta.bytes + QByteArray(reinterpret_cast<const char *>(&length), 4) + "PAR1";
}

// A node of a file's schema, in the order of a depth-first walk.
struct SchemaNode
{
    QByteArray name;
    int repetition = 0; // 0 required, 1 optional, 2 repeated
    int children = 0;
    int physical = -1;  // groups: none
    bool variant = false;
    int converted = -1;
};

// A leaf column's one data page (version 1, plain values after its levels).
struct LeafPage
{
    std::vector<QByteArray> path;
    int physical = 6;
    int max_rep = 0;
    int max_def = 0;
    std::vector<int> reps;
    std::vector<int> defs;
    QByteArray values;
    int encoding = 0; // plain
};

// Levels as runs of one value each, after their length.
QByteArray level_runs(const std::vector<int> &levels)
{
    QByteArray runs;
    for (int level : levels)
        runs += QByteArray(1, '\x02') + char(level);
    return u32(quint32(runs.size())) + runs;
}

QByteArray nested_file(const std::vector<SchemaNode> &schema, const std::vector<LeafPage> &leaves, int rows)
{
    QByteArray file("PAR1");
    std::vector<std::pair<qint64, qint64>> places;
    for (const LeafPage &leaf : leaves) {
        const QByteArray body = (leaf.max_rep ? level_runs(leaf.reps) : QByteArray()) + (leaf.max_def ? level_runs(leaf.defs) : QByteArray())
                                + leaf.values;
        ThriftWriter page;
        page.i32(1, 0);
        page.i32(2, body.size());
        page.i32(3, body.size());
        page.begin_struct(5);
        page.i32(1, int(leaf.defs.size()));
        page.i32(2, leaf.encoding);
        page.i32(3, 3);
        page.i32(4, 3);
        page.end_struct();
        page.finish();
        places.push_back({file.size(), page.bytes.size() + body.size()});
        file += page.bytes + body;
    }
    ThriftWriter meta;
    meta.i32(1, 1);
    meta.list(2, ThriftWriter::STRUCT, int(schema.size()) + 1);
    meta.begin_element();
    meta.binary(4, "schema");
    meta.i32(5, 1);
    meta.end_struct();
    for (const SchemaNode &node : schema) {
        meta.begin_element();
        if (node.physical >= 0)
            meta.i32(1, node.physical);
        meta.i32(3, node.repetition);
        meta.binary(4, node.name);
        if (node.children)
            meta.i32(5, node.children);
        if (node.converted >= 0)
            meta.i32(6, node.converted);
        if (node.variant) {
            meta.begin_struct(10);
            meta.begin_struct(16);
            meta.end_struct();
            meta.end_struct();
        }
        meta.end_struct();
    }
    meta.i64(3, rows);
    meta.list(4, ThriftWriter::STRUCT, 1);
    meta.begin_element();
    meta.list(1, ThriftWriter::STRUCT, int(leaves.size()));
    qint64 total = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
        meta.begin_element();
        meta.i64(2, places[i].first);
        meta.begin_struct(3);
        meta.i32(1, leaves[i].physical);
        meta.list(2, ThriftWriter::I32, 1);
        meta.element_i32(leaves[i].encoding);
        meta.list(3, ThriftWriter::BINARY, int(leaves[i].path.size()));
        for (const QByteArray &part : leaves[i].path)
            meta.element_binary(part);
        meta.i32(4, 0);
        meta.i64(5, qint64(leaves[i].defs.size()));
        meta.i64(6, places[i].second);
        meta.i64(7, places[i].second);
        meta.i64(9, places[i].first);
        meta.end_struct();
        meta.end_struct();
        total += places[i].second;
    }
    meta.i64(2, total);
    meta.i64(3, rows);
    meta.end_struct();
    meta.finish();
    const quint32 footer = quint32(meta.bytes.size());
    return file + meta.bytes + u32(footer) + "PAR1";
}

// Binary values as a plain page holds them.
QByteArray plain_binary(const std::vector<QByteArray> &values)
{
    QByteArray out;
    for (const QByteArray &v : values)
        out += u32(quint32(v.size())) + v;
    return out;
}

// Shredded variant values of two rows, {"a": 34} with the field's value typed and {"a": ...}
// with `field` as the field's variant value; the typed value of another converted type where
// given (8: a time of day in microseconds).
QByteArray shredded_object_file(const QByteArray &field, int typed_converted = -1, qint64 typed = 34)
{
    const QByteArray keys("\x01\x01\x00\x01" "a", 5);
    return nested_file({{"v", 0, 3, -1, true},
                        {"metadata", 0, 0, 6},
                        {"value", 1, 0, 6},
                        {"typed_value", 1, 1},
                        {"a", 0, 2},
                        {"value", 1, 0, 6},
                        {"typed_value", 1, 0, 2, false, typed_converted}},
                       {{{"v", "metadata"}, 6, 0, 0, {}, {0, 0}, plain_binary({keys, keys})},
                        {{"v", "value"}, 6, 0, 1, {}, {0, 0}, {}},
                        {{"v", "typed_value", "a", "value"}, 6, 0, 2, {}, {1, 2}, plain_binary({field})},
                        {{"v", "typed_value", "a", "typed_value"}, 2, 0, 2, {}, {2, 1}, QByteArray(reinterpret_cast<const char *>(&typed), 8)}},
                       2);
}

// Shredded arrays of two rows, [34] and [35, ...] with `element` as the second element's variant
// value: the other elements typed, as values of another converted type and in another encoding
// where given.
QByteArray shredded_array_file(const QByteArray &element, int typed_converted = -1, const std::vector<qint64> &typed = {34, 35},
                               int typed_encoding = 0)
{
    const QByteArray keys("\x01\x00\x00", 3);
    return nested_file({{"v", 0, 3, -1, true},
                        {"metadata", 0, 0, 6},
                        {"value", 1, 0, 6},
                        {"typed_value", 1, 1, -1, false, 3}, // a list
                        {"list", 2, 1},
                        {"element", 0, 2},
                        {"value", 1, 0, 6},
                        {"typed_value", 1, 0, 2, false, typed_converted}},
                       {{{"v", "metadata"}, 6, 0, 0, {}, {0, 0}, plain_binary({keys, keys})},
                        {{"v", "value"}, 6, 0, 1, {}, {0, 0}, {}},
                        {{"v", "typed_value", "list", "element", "value"}, 6, 1, 3, {0, 0, 1}, {2, 2, 3}, plain_binary({element})},
                        {{"v", "typed_value", "list", "element", "typed_value"}, 2, 1, 3, {0, 0, 1}, {3, 3, 2},
                         typed_encoding == 5 ? delta_packed(typed) : raw(typed), typed_encoding}},
                       2);
}

LocalReadOptions sample(const char *technique, qint64 rows)
{
    LocalReadOptions options;
    options.sampling_technique = QString::fromLatin1(technique);
    options.rows = rows;
    return options;
}

// Well-formed variant values of each kind that holds others: the 8-bit integer 34, the object
// {"a": 1} (its key in its own dictionary) and the array [1, "x"].
QByteArray nested_variant_file()
{
    return variant_file({QByteArray("\x0C\x22"), QByteArray("\x02\x01\x00\x00\x02\x0C\x01", 7), QByteArray("\x03\x02\x00\x02\x04\x0C\x01\x05x", 9)},
                        {QByteArray("\x01\x00\x00", 3), QByteArray("\x01\x01\x00\x01" "a", 5)});
}

// The child's part of malformed_variants_are_refused: reads the malformed file whole and
// sampled, then the good file, and prints what each read gave, a line each (the good file's
// cells one a line).
int read_bad_then_good(const QString &bad, const QString &good)
{
    QTextStream out(stdout);
    const auto line = [&](const QString &text) { out << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')) << '\n'; };
    for (const LocalReadOptions &options : {LocalReadOptions{}, sample("Top", 1)}) {
        try {
            read_local_file(bad, options);
            line(QStringLiteral("read"));
        } catch (const UserError &e) {
            line(QStringLiteral("refused: ") + e.message());
        } catch (const ZLVError &e) {
            line(QStringLiteral("failed: ") + e.message());
        }
    }
    try {
        const DataFrame::Ptr df = read_local_file(good);
        for (qsizetype r = 0; r < df->row_count(); ++r)
            line(df->cell_text(r, 0));
    } catch (const ZLVError &e) {
        line(QStringLiteral("failed: ") + e.message());
    }
    return 0;
}

// DuckDB's own reading of a file, in a child: DuckDB may end the process on a damaged file.
int duck_read_in_child(const QString &file)
{
    QTextStream out(stdout);
    try {
        duck_read(file);
        out << "read\n";
    } catch (const ZLVError &e) {
        out << "failed: " << e.message() << '\n';
    }
    return 0;
}

} // namespace

class TstParquetReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reads_like_duckdb_data();
    void reads_like_duckdb();
    void damaged_bytes_are_not_read_past();
    void damaged_file_gives_clear_error();
    void cancel_is_not_taken_for_damage();
    void required_columns_and_fixed_length_decimals();
    void nanosecond_times_are_floored();
    void wide_decimals_are_nearest_doubles();
    void int96_times_beyond_range_are_refused();
    void times_of_day_outside_a_day_data();
    void times_of_day_outside_a_day();
    void gzip_members_and_empty_pages_data();
    void gzip_members_and_empty_pages();
    void encrypted_footer_is_named();
    void variant_texts_keep_their_quotes();
    void malformed_variants_are_refused_data();
    void malformed_variants_are_refused();
    void unchecked_variants_are_refused();
    void delta_encoded_variants_data();
    void delta_encoded_variants();
    void shredded_variants_are_checked_data();
    void shredded_variants_are_checked();
    void hadoop_lz4_refusal_names_the_pair();
    void other_writers_encodings_and_codecs_data();
    void other_writers_encodings_and_codecs();
    void page_checksum_and_sizes_are_checked();
    void page_checksums_on_both_roads_data();
    void page_checksums_on_both_roads();
    void maps_without_values_are_lists_of_keys_data();
    void maps_without_values_are_lists_of_keys();
    void samples_read_like_whole_file_data();
    void samples_read_like_whole_file();
    void unsupported_features_are_named_data();
    void unsupported_features_are_named();
    void decimals_through_duckdb_are_nearest_doubles_data();
    void decimals_through_duckdb_are_nearest_doubles();
    // Last: its file leaves DuckDB's engine unusable for the rest of the process.
    void engine_errors_lose_native_stack_traces();

private:
    QString path(const QString &name) const { return _dir.filePath(name); }
    // Writes the query's rows as Parquet with the given COPY options; returns the file.
    QString write_parquet(const QString &name, const QString &select, const QString &options);
    // Reads the file in a child, whole and sampled, then a good file: the file reads as DuckDB's
    // reader reads it, or is refused with `refusal` and the good file still reads.
    void read_in_child(const QByteArray &file, const QString &refusal);

    QTemporaryDir _dir;
};

void TstParquetReader::initTestCase()
{
    QVERIFY(_dir.isValid());
}

QString TstParquetReader::write_parquet(const QString &name, const QString &select, const QString &options)
{
    const QString file = path(name);
    run_sql({}, QStringLiteral("COPY (%1) TO %2 (FORMAT parquet%3)")
                    .arg(select, sql_literal(file), options.isEmpty() ? QString() : QStringLiteral(", ") + options));
    return file;
}

void TstParquetReader::reads_like_duckdb_data()
{
    QTest::addColumn<QString>("select");
    QTest::addColumn<QString>("options");
    // Whether the engine's reader takes the file, or leaves it to DuckDB's.
    QTest::addColumn<bool>("own");

    const QString mixed = QString::fromLatin1(MIXED_SQL);
    QTest::newRow("mixed, snappy, row groups") << mixed << "ROW_GROUP_SIZE 1000" << true;
    QTest::newRow("mixed, zstd") << mixed << "COMPRESSION zstd, ROW_GROUP_SIZE 2500" << true;
    QTest::newRow("mixed, gzip") << mixed << "COMPRESSION gzip" << true;
    QTest::newRow("mixed, uncompressed") << mixed << "COMPRESSION uncompressed" << true;
    QTest::newRow("integers of every width")
        << QStringLiteral("SELECT (range % 256 - 128)::TINYINT AS i8, (range * 77 % 65536 - 32768)::SMALLINT AS i16, "
                          "(range * 100003 % 4294967296 - 2147483648)::INTEGER AS i32, range * -123456789012 AS i64, "
                          "(range % 256)::UTINYINT AS u8, (range * 77 % 65536)::USMALLINT AS u16, "
                          "(range * 100003 % 4294967296)::UINTEGER AS u32, range::UBIGINT * 6148914691236517::UBIGINT AS u64, "
                          "CASE WHEN range % 4 = 1 THEN NULL ELSE range::INTEGER END AS with_missing "
                          "FROM range(3000)")
        << QString() << true;
    QTest::newRow("floats")
        << QStringLiteral("SELECT CASE WHEN range % 9 = 0 THEN NULL ELSE (range / 7)::FLOAT END AS f, "
                          "CASE range % 6 WHEN 0 THEN NULL WHEN 1 THEN 'nan'::DOUBLE WHEN 2 THEN 'inf'::DOUBLE "
                          "WHEN 3 THEN -0.0 ELSE range / 3 END AS d, (range % 5)::DOUBLE AS repeated FROM range(2000)")
        << QString() << true;
    QTest::newRow("text, dictionary and plain")
        << QStringLiteral("SELECT CASE WHEN range % 10 = 0 THEN NULL ELSE ['', 'a', 'short', 'a longer text', "
                          "'\xc3\xa9mile \xe2\x82\xac \xf0\x9f\x98\x80'][1 + range % 5] END AS cat, "
                          "'unique text ' || range || repeat('z', (range % 20)::INTEGER) AS uniq, "
                          "CASE WHEN range = 7 THEN repeat('long', 9000) ELSE md5(range::VARCHAR) END AS hashes "
                          "FROM range(5000)")
        << "ROW_GROUP_SIZE 2000" << true;
    QTest::newRow("dates and times")
        << QStringLiteral("SELECT DATE '1969-12-30' + (range * 37)::INTEGER AS d, "
                          "TIMESTAMP '1969-12-31 23:59:58.123456' + INTERVAL (range * 1234567) MICROSECOND AS ts, "
                          "(TIMESTAMP '1969-12-31 23:59:58.987' + INTERVAL (range * 1001) MILLISECOND)::TIMESTAMP_MS AS ms, "
                          "('1969-12-31 23:59:' || (50 + range % 10) || '.' || lpad((range * 7919 % 1000000000)::VARCHAR, 9, '0'))"
                          "::TIMESTAMP_NS AS ns, "
                          "CASE WHEN range % 3 = 0 THEN NULL ELSE TIMESTAMPTZ '2021-06-01 12:00:00+02' "
                          "+ INTERVAL (range) MINUTE END AS tz FROM range(3000)")
        << QString() << true;
    QTest::newRow("decimals")
        << QStringLiteral("SELECT (((range * 7919 % 19999) - 9999) / 10)::DECIMAL(4, 1) AS d4, "
                          "(((range * 104729 % 1999999) - 999999) / 1000)::DECIMAL(9, 3) AS d9, "
                          "(((range * 1299709 % 19999999999) - 9999999999) / 1000000)::DECIMAL(18, 6) AS d18, "
                          "CASE WHEN range % 5 = 0 THEN NULL ELSE (range / 100)::DECIMAL(10, 2) END AS money "
                          "FROM range(4000)")
        << QString() << true;
    QTest::newRow("only missing values")
        << QStringLiteral("SELECT range AS n, NULL::VARCHAR AS nothing, NULL::DOUBLE AS none, NULL::INTEGER AS no_int "
                          "FROM range(3000)")
        << "ROW_GROUP_SIZE 1024" << true;
    QTest::newRow("no rows") << QStringLiteral("SELECT 1 AS a, 'x' AS b, 2.5 AS c WHERE false") << QString() << true;
    QTest::newRow("version 2 pages")
        << QStringLiteral("SELECT range % 3 = 0 AS b, CASE WHEN range % 11 = 0 THEN NULL ELSE ['red', 'green', 'blue'][1 + range % 3] END "
                          "AS colour, CASE WHEN range % 7 = 0 THEN NULL ELSE (range % 100)::INTEGER END AS small FROM range(6000)")
        << "PARQUET_VERSION v2, ROW_GROUP_SIZE 2500" << true;
    QTest::newRow("delta encodings are left to DuckDB") << mixed << "PARQUET_VERSION v2" << false;

    QTest::newRow("nested values are left to DuckDB")
        << QStringLiteral("SELECT range AS id, [range, range + 1] AS l, {'k': range} AS s FROM range(100)") << QString() << false;
    QTest::newRow("binary is left to DuckDB")
        << QStringLiteral("SELECT range AS id, ('\\x00\\xFF' || range)::BLOB AS raw FROM range(100)") << QString() << false;
    QTest::newRow("times of day are left to DuckDB")
        << QStringLiteral("SELECT TIME '10:00:00' + INTERVAL (range) SECOND AS t FROM range(100)") << QString() << false;
    QTest::newRow("wide decimals")
        << QStringLiteral("SELECT (range * 1234567)::DECIMAL(38, 10) AS big FROM range(100)") << QString() << true;
}

void TstParquetReader::reads_like_duckdb()
{
    QFETCH(QString, select);
    QFETCH(QString, options);
    QFETCH(bool, own);
    QString file;
    try {
        file = write_parquet(QStringLiteral("t.parquet"), select, options);
    } catch (const ZLVError &e) {
        QFAIL(qPrintable(e.message()));
    }

    const DataFrame::Ptr df = read_parquet_own(file);
    QCOMPARE(bool(df), own);
    const QStringList expected = describe(*duck_read(file));
    if (df)
        QCOMPARE(describe(*df), expected);
    QCOMPARE(describe(*read_local_file(file)), expected);
}

// Truncated and overwritten bytes of a file in every part (footer, page headers, levels,
// dictionaries, values) give a frame or nothing, never a read outside the bytes.
void TstParquetReader::damaged_bytes_are_not_read_past()
{
    const QByteArray written = read_bytes(write_parquet(QStringLiteral("good.parquet"), QString::fromLatin1(MIXED_SQL),
                                                        QStringLiteral("ROW_GROUP_SIZE 2000")));
    QVERIFY(written.size() > 1000);
    // Each damaged copy sits alone in a buffer of its own size, so a read past it is a read
    // past the buffer.
    const auto try_read = [](const QByteArray &bytes) {
        std::vector<char> exact(bytes.begin(), bytes.end());
        try {
            (void)read_parquet_bytes(exact.data(), exact.size());
        } catch (const ZLVError &e) {
            // Pages whose sizes do not add up are reported as damage.
            QVERIFY2(e.message().startsWith(QLatin1String("The file is damaged")), qPrintable(e.message()));
        }
    };
    QRandomGenerator random(20240601);
    for (const QByteArray &good : {written, keys_only_map_file(text_keys("a", "bb", "ccc"))}) {
        QVERIFY(read_parquet_bytes(good.constData(), size_t(good.size())));
        for (qsizetype cut = 0; cut < good.size(); cut += std::max<qsizetype>(1, good.size() / 300))
            try_read(good.left(cut));
        for (int i = 0; i < 2000; ++i) {
            QByteArray bad = good;
            const int edits = 1 + int(random.bounded(4));
            for (int e = 0; e < edits; ++e) {
                // Most edits land in the footer and the page headers, where lengths live.
                const qsizetype at = random.bounded(4) == 0 ? qsizetype(random.bounded(int(good.size())))
                                                            : good.size() - 1 - qsizetype(random.bounded(std::min<int>(int(good.size()), 600)));
                bad[at] = char(random.bounded(256));
            }
            try_read(bad);
        }
        // Lengths of the footer beyond the file.
        for (const quint32 footer : {0u, 1u, quint32(good.size()), quint32(good.size() - 8), 0xFFFFFFFFu}) {
            QByteArray bad = good;
            std::memcpy(bad.data() + bad.size() - 8, &footer, 4);
            try_read(bad);
        }
    }
    QVERIFY(!read_parquet_bytes(nullptr, 0));
}

void TstParquetReader::damaged_file_gives_clear_error()
{
    const QByteArray good = read_bytes(write_parquet(QStringLiteral("whole.parquet"), QString::fromLatin1(MIXED_SQL), {}));
    const QString file = path(QStringLiteral("cut.parquet"));
    write_bytes(file, good.left(good.size() / 2));
    QVERIFY(!read_parquet_own(file));
    try {
        read_local_file(file);
        QFAIL("a damaged file was read");
    } catch (const ZLVError &e) {
        QVERIFY2(e.message().contains(QLatin1String("not a Parquet file, or it is damaged")), qPrintable(e.message()));
    }
}

// A cancelled read stops with the cancel, not with a second read by DuckDB. Its chunks are read
// side by side: the first to see the cancel stops the others, whose own failures must not be
// the one the caller hears, so the file has many chunks and is read many times.
void TstParquetReader::cancel_is_not_taken_for_damage()
{
    QStringList columns;
    for (int c = 0; c < 24; ++c)
        columns << QStringLiteral("range * %1 AS c%1, 'text ' || (range % %2) AS t%1").arg(c + 1).arg(c + 7);
    const QString file = write_parquet(QStringLiteral("cancel.parquet"),
                                       QStringLiteral("SELECT %1 FROM range(20000)").arg(columns.join(QStringLiteral(", "))),
                                       QStringLiteral("ROW_GROUP_SIZE 500"));
    const std::atomic_bool cancel{true};
    for (int run = 0; run < 1000; ++run) {
        try {
            read_parquet_own(file, &cancel);
            QFAIL(qPrintable(QStringLiteral("run %1: a cancelled read went on").arg(run)));
        } catch (const ZLVError &e) {
            QCOMPARE(e.message(), QStringLiteral("The operation was cancelled."));
        }
    }
}

// Other writers store small decimals in fixed-length bytes, and columns without missing values
// as required: DuckDB writes neither, but reads both.
void TstParquetReader::required_columns_and_fixed_length_decimals()
{
    const QString file = path(QStringLiteral("required.parquet"));
    write_bytes(file, required_columns_file({0, 1, -1, 12345, -12345, 99999999, -549755813888, 549755813887, 7}));
    const DataFrame::Ptr df = read_parquet_own(file);
    QVERIFY(df);
    QCOMPARE(describe(*df), describe(*duck_read(file)));
    QCOMPARE(df->cell_text(6, 0), QStringLiteral("-5497558138.88"));
}

// Nanoseconds are floored to the microsecond, before 1970 as after it, by both readers.
void TstParquetReader::nanosecond_times_are_floored()
{
    const std::vector<std::pair<const char *, qint64>> cases{
        {"1969-12-31 23:59:59.999999999", -1},
        {"1969-12-31 23:59:59.9999995", -1},
        {"1969-12-31 23:59:59.999999", -1},
        {"1969-12-31 23:59:59.000000001", -1000000},
        {"1970-01-01 00:00:00.000000999", 0},
        {"1970-01-01 00:00:00.000001001", 1},
        {"1900-01-01 00:00:00.000000001", -2208988800000000},
        {"1899-12-31 23:59:59.999999999", -2208988800000001},
    };
    QStringList values;
    for (const auto &c : cases)
        values << QStringLiteral("('%1')").arg(QLatin1String(c.first));
    const QString file = write_parquet(QStringLiteral("ns.parquet"),
                                       QStringLiteral("SELECT CAST(t AS TIMESTAMP_NS) AS t FROM (VALUES %1) AS v(t)")
                                           .arg(values.join(QStringLiteral(", "))),
                                       {});
    const DataFrame::Ptr own = read_parquet_own(file);
    QVERIFY(own);
    for (const DataFrame::Ptr &df : {own, duck_read(file)}) {
        QCOMPARE(df->row_count(), qsizetype(cases.size()));
        for (size_t i = 0; i < cases.size(); ++i)
            QCOMPARE(qint64(*df->column(0).number(qsizetype(i))), cases[i].second);
    }
}

// Decimals of up to 38 digits become the double nearest to their exact value (strtod's), in
// the engine's reader and in DuckDB's.
void TstParquetReader::wide_decimals_are_nearest_doubles()
{
    QRandomGenerator random(35);
    QStringList wide;
    QStringList narrow;
    for (int i = 0; i < 400; ++i) {
        QString digits;
        for (int d = 0; d < 28; ++d)
            digits += QChar('0' + int(random.bounded(10)));
        wide << QStringLiteral("%1%2.%3").arg(i % 2 ? "-" : "", digits.left(18 + i % 10), digits.right(10));
        narrow << QStringLiteral("%1%2.%3").arg(i % 3 ? "" : "-", digits.left(14), digits.right(4));
    }
    QStringList rows;
    for (int i = 0; i < wide.size(); ++i)
        rows << QStringLiteral("('%1', '%2')").arg(wide[i], narrow[i]);
    const QString file = write_parquet(
        QStringLiteral("wide.parquet"),
        QStringLiteral("SELECT CAST(w AS DECIMAL(38, 10)) AS w, CAST(n AS DECIMAL(18, 4)) AS n FROM (VALUES %1) AS v(w, n)")
            .arg(rows.join(QStringLiteral(", "))),
        {});
    const DataFrame::Ptr own = read_parquet_own(file);
    QVERIFY(own);
    const DataFrame::Ptr duck = duck_read(file);
    for (int i = 0; i < wide.size(); ++i) {
        const double w = std::strtod(wide[i].toLatin1().constData(), nullptr);
        const double n = std::strtod(narrow[i].toLatin1().constData(), nullptr);
        QVERIFY2(*own->column(0).number(i) == w, qPrintable(wide[i]));
        QVERIFY2(*duck->column(0).number(i) == w, qPrintable(wide[i]));
        QVERIFY2(*own->column(1).number(i) == n, qPrintable(narrow[i]));
    }
}

// INT96 times that microseconds do not hold are refused, naming the column and the row of the
// first; never wrapped, never read as missing values (DuckDB's reader shows other years).
void TstParquetReader::int96_times_beyond_range_are_refused()
{
    constexpr qint64 NANOS_PER_DAY = 86400LL * 1000000000LL;
    const std::vector<std::tuple<qint64, qint32, qint64>> held{
        {43200123456789, 2458850, 1577880000123456},       // 2020-01-01 12:00:00.123456789
        {NANOS_PER_DAY - 1, 2440587, -1},                  // 1969-12-31 23:59:59.999999999
        {0, 2440588, 0},
        {0, 2440588 + 100000, 100000 * 86400000000LL},
    };
    QByteArray values;
    for (const auto &[nanos, day, expected] : held)
        values += int96(nanos, day);
    const QString file = path(QStringLiteral("int96.parquet"));
    write_bytes(file, flat_file({{.name = "t", .physical = 3, .values = values}}, int(held.size())));
    const DataFrame::Ptr df = read_parquet_own(file);
    QVERIFY(df);
    QCOMPARE(df->column(0).dtype(), DType::DateTime);
    for (size_t i = 0; i < held.size(); ++i)
        QCOMPARE(qint64(*df->column(0).number(qsizetype(i))), std::get<2>(held[i]));

    const std::vector<std::pair<qint64, qint32>> beyond{
        {0, std::numeric_limits<qint32>::max()},
        {0, std::numeric_limits<qint32>::min()},
        {-1, 2458850}, // nanoseconds outside the day
        {NANOS_PER_DAY, 2458850},
        {0, 2440588 + 106751992}, // past the largest microsecond
    };
    for (const auto &[nanos, day] : beyond) {
        // The value in the third row, after two the frame holds.
        const QByteArray bad = int96(0, 2440588) + int96(0, 2458850) + int96(nanos, day) + int96(0, 2440588);
        write_bytes(file, flat_file({{.name = "t", .physical = 3, .values = bad}}, 4));
        try {
            read_local_file(file);
            QFAIL("a time beyond the frame's range was read");
        } catch (const UserError &e) {
            QVERIFY2(e.message().startsWith(QLatin1String("The file \"int96.parquet\" cannot be read: its column \"t\" holds a time "
                                                          "beyond the dates the engine holds, the first in row 3")),
                     qPrintable(e.message()));
        }
    }
    // Beside a column only DuckDB's reader reads (times of day), which would show another year.
    const QByteArray times_of_day = raw(std::vector<qint32>{1, 2, 3, 4});
    const QByteArray two_beyond = int96(0, 2440588) + int96(0, 2440588) + int96(-1, 2458850) + int96(0, std::numeric_limits<qint32>::min());
    write_bytes(file, flat_file({{.name = "t", .physical = 3, .values = two_beyond}, {.name = "d", .physical = 1, .values = times_of_day, .converted = 7}}, 4));
    QVERIFY_THROWS_EXCEPTION(UserError, read_parquet_own(file));
    for (const LocalReadOptions &options : {LocalReadOptions{}, sample("Top", 1)}) {
        try {
            read_local_file(file, options);
            QFAIL("a time beyond the frame's range was read");
        } catch (const UserError &e) {
            QVERIFY2(e.message().startsWith(QLatin1String("The file \"int96.parquet\" cannot be read: its column \"t\" holds 2 times "
                                                          "beyond the dates the engine holds, the first in row 3")),
                     qPrintable(e.message()));
        }
    }
    write_bytes(file, flat_file({{.name = "t", .physical = 3, .values = values}, {.name = "d", .physical = 1, .values = times_of_day, .converted = 7}}, 4));
    QCOMPARE(read_local_file(file)->cell_text(3, 1), QStringLiteral("00:00:00.004"));
}

// A time of day past a day or before midnight: DuckDB's reader reads it as missing.
void TstParquetReader::times_of_day_outside_a_day_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("refusal"); // empty where the file reads
    QTest::addColumn<QStringList>("texts"); // column "d" as read, where it reads
    constexpr qint64 DAY_MILLIS = 86400LL * 1000;
    constexpr qint64 DAY_MICROS = DAY_MILLIS * 1000;
    constexpr qint64 DAY_NANOS = DAY_MICROS * 1000;
    const auto millis = [](std::vector<qint32> v) { return FlatColumn{.name = "d", .physical = 1, .values = raw(v), .converted = 7}; };
    const auto micros = [](std::vector<qint64> v) { return FlatColumn{.name = "d", .physical = 2, .values = raw(v), .converted = 8}; };
    const auto of_unit = [](int unit, std::vector<qint64> v) {
        return FlatColumn{.name = "d", .physical = 2, .values = raw(v), .time_unit = unit};
    };
    // Beside a column the engine's reader reads, which must not hide the refusal.
    const auto file = [](const FlatColumn &d) {
        return flat_file({{.name = "n", .physical = 1, .values = raw(std::vector<qint32>{1, 2, 3, 4})}, d}, 4);
    };
    const QString one = QStringLiteral("holds a time of day outside a day, the first in row %1");
    const QString two = QStringLiteral("holds 2 times of day outside a day, the first in row %1");
    QTest::newRow("millis past a day") << file(millis({1, 2, qint32(DAY_MILLIS + 1), 3})) << one.arg(3) << QStringList();
    QTest::newRow("millis, two past a day")
        << file(millis({1, qint32(DAY_MILLIS * 2), 3, std::numeric_limits<qint32>::max()})) << two.arg(2) << QStringList();
    QTest::newRow("millis before midnight") << file(millis({-1, 2, 3, 4})) << one.arg(1) << QStringList();
    QTest::newRow("micros of 10^15") << file(micros({1, 2, 3, 1000000000000000LL})) << one.arg(4) << QStringList();
    QTest::newRow("micros before midnight") << file(micros({1, 2, std::numeric_limits<qint64>::min(), 4})) << one.arg(3) << QStringList();
    QTest::newRow("micros of the logical type past a day")
        << file(of_unit(2, {1, DAY_MICROS + 1, 3, 4})) << one.arg(2) << QStringList();
    QTest::newRow("nanos past a day") << file(of_unit(3, {1, 2, DAY_NANOS + 1, 4})) << one.arg(3) << QStringList();
    QTest::newRow("nanos before midnight") << file(of_unit(3, {-1000, -1, 3, 4})) << two.arg(1) << QStringList();
    QTest::newRow("millis of the logical type past a day")
        << file({.name = "d", .physical = 1, .values = raw(std::vector<qint32>{1, 2, 3, qint32(DAY_MILLIS + 1)}), .time_unit = 1})
        << one.arg(4) << QStringList();
    // In the delta encoding, which the engine's decoder leaves to DuckDB's reader.
    const auto delta = [](FlatColumn c, const std::vector<qint64> &v) {
        c.values = delta_packed(v);
        c.encoding = 5;
        return c;
    };
    QTest::newRow("micros past a day, delta-encoded") << file(delta(micros({}), {1, 2, 3, DAY_MICROS + 1})) << one.arg(4) << QStringList();
    QTest::newRow("millis before midnight, delta-encoded") << file(delta(millis({}), {5, -2, 3, -4})) << two.arg(2) << QStringList();
    QTest::newRow("micros up to the day's end, delta-encoded")
        << file(delta(micros({}), {DAY_MICROS, 0, 3723000005LL, DAY_MICROS - 1})) << QString()
        << QStringList{"24:00:00", "00:00:00", "01:02:03.000005", "23:59:59.999999"};
    // Missing values as DuckDB writes them, in its first and second page versions.
    for (const char *version : {"V1", "V2"}) {
        const QString written = write_parquet(QStringLiteral("duck_times.parquet"),
                                              QStringLiteral("SELECT range::INT AS n, CASE WHEN range % 2 = 1 THEN NULL ELSE "
                                                             "TIME '01:02:03.000005' + INTERVAL (range) HOUR END AS d FROM range(4)"),
                                              QStringLiteral("PARQUET_VERSION %1").arg(QLatin1String(version)));
        QTest::addRow("missing times of day as DuckDB writes them, %s", version)
            << read_bytes(written) << QString() << QStringList{"01:02:03.000005", "", "03:02:03.000005", ""};
    }
    // Its uncompressed plain values, one of them made 10^15 microseconds in place.
    QByteArray patched = read_bytes(write_parquet(QStringLiteral("duck_times.parquet"),
                                                  QStringLiteral("SELECT range::INT AS n, CASE WHEN range % 2 = 1 THEN NULL ELSE "
                                                                 "TIME '01:02:03.000005' + INTERVAL (range) HOUR END AS d FROM range(4)"),
                                                  QStringLiteral("COMPRESSION uncompressed, PARQUET_VERSION V1")));
    const qint64 third = 10923000005LL;
    const qint64 beyond = 1000000000000000LL;
    const qsizetype at = patched.indexOf(QByteArray(reinterpret_cast<const char *>(&third), 8));
    QVERIFY(at > 0);
    patched.replace(at, 8, QByteArray(reinterpret_cast<const char *>(&beyond), 8));
    QTest::newRow("a time of day past a day among missing values") << patched << one.arg(3) << QStringList();
    // The format's times run up to a day, its end included, which DuckDB reads as 24:00:00.
    QTest::newRow("millis up to the day's end")
        << file(millis({0, 3723004, qint32(DAY_MILLIS - 1), qint32(DAY_MILLIS)})) << QString()
        << QStringList{"00:00:00", "01:02:03.004", "23:59:59.999", "24:00:00"};
    QTest::newRow("micros up to the day's end")
        << file(micros({0, 3723000005LL, DAY_MICROS - 1, DAY_MICROS})) << QString()
        << QStringList{"00:00:00", "01:02:03.000005", "23:59:59.999999", "24:00:00"};
    QTest::newRow("nanos up to the day's end")
        << file(of_unit(3, {0, 3723000005000LL, DAY_NANOS - 1000, DAY_NANOS})) << QString()
        << QStringList{"00:00:00", "01:02:03.000005", "23:59:59.999999", "24:00:00"};
}

void TstParquetReader::times_of_day_outside_a_day()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, refusal);
    QFETCH(QStringList, texts);
    const QString name = path(QStringLiteral("times.parquet"));
    write_bytes(name, file);
    if (refusal.isEmpty()) {
        const DataFrame::Ptr oracle = duck_read(name);
        for (const LocalReadOptions &options : {LocalReadOptions{}, sample("Top", 4)}) {
            const DataFrame::Ptr df = read_local_file(name, options);
            QCOMPARE(df->row_count(), qsizetype(texts.size()));
            for (qsizetype r = 0; r < df->row_count(); ++r) {
                QCOMPARE(df->cell_text(r, 1), texts[r]);
                QCOMPARE(df->cell_text(r, 1), oracle->cell_text(r, 1));
            }
        }
        return;
    }
    const QString message = QStringLiteral("The file \"times.parquet\" cannot be read: its column \"d\" %1.").arg(refusal);
    // The whole file, the first row only, and a part as the Cloud Worker reads one.
    for (const LocalReadOptions &options : {LocalReadOptions{}, sample("Top", 1)}) {
        try {
            read_local_file(name, options);
            QFAIL("a time of day outside a day was read");
        } catch (const UserError &e) {
            QCOMPARE(e.message(), message);
        }
    }
    ParquetRowPick part;
    part.kind = ParquetRowPick::Range;
    part.first = 0;
    part.rows = 1;
    try {
        read_parquet_own(name, nullptr, part);
        QFAIL("a time of day outside a day was read in part");
    } catch (const UserError &e) {
        QCOMPARE(e.message(), QStringLiteral("column \"d\" %1").arg(refusal));
    }
    try {
        parquet_check_values(name);
        QFAIL("a time of day outside a day passed the check of files DuckDB's reader reads");
    } catch (const UserError &e) {
        QCOMPARE(e.message(), QStringLiteral("column \"d\" %1").arg(refusal));
    }
}

// Pages other writers make: a gzip page of several members, a v2 page that stores nothing.
void TstParquetReader::gzip_members_and_empty_pages_data()
{
    QTest::addColumn<QByteArray>("file");
    const std::vector<qint32> ints{5, -3, 0, 2147483647, 12, 7};
    const QByteArray plain = raw(ints);
    QTest::newRow("two gzip members")
        << flat_file({{.name = "i", .physical = 1, .values = plain, .stored = gzip_member(plain.left(10)) + gzip_member(plain.mid(10)), .codec = 2}}, 6);
    QTest::newRow("an empty v2 page first")
        << flat_file({{.name = "i", .physical = 1, .values = plain, .stored = gzip_member(plain), .codec = 2, .pages_before = empty_v2_page()}}, 6);
}

void TstParquetReader::gzip_members_and_empty_pages()
{
    QFETCH(QByteArray, file);
    const QString name = path(QStringLiteral("pages.parquet"));
    write_bytes(name, file);
    const QStringList expected{"5", "-3", "0", "2147483647", "12", "7"};
    for (const DataFrame::Ptr &df : {read_parquet_own(name), read_local_file(name)}) {
        QVERIFY(df);
        QCOMPARE(df->row_count(), qsizetype(expected.size()));
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(df->cell_text(i, 0), expected[i]);
    }
}

// Variant values are shown as their JSON text: a text keeps its quotes, so that the text "34"
// and the number 34 differ.
void TstParquetReader::variant_texts_keep_their_quotes()
{
    const QString name = path(QStringLiteral("variant.parquet"));
    // A short text "34", the 8-bit integer 34, a short text holding a quote.
    write_bytes(name, variant_file({QByteArray("\x09" "34"), QByteArray("\x0C\x22"), QByteArray("\x0D" "a\"b")}));
    const DataFrame::Ptr df = read_local_file(name);
    QCOMPARE(df->row_count(), qsizetype(3));
    QCOMPARE(df->cell_text(0, 0), QStringLiteral("\"34\""));
    QCOMPARE(df->cell_text(1, 0), QStringLiteral("34"));
    QCOMPARE(df->cell_text(2, 0), QStringLiteral("\"a\\\"b\""));
}

// Variant values that break the encoding's rules never reach DuckDB's decoder, which would crash
// the process or leave its engine broken: the file is refused naming the column, the row and
// what is wrong, and the engine reads the next file as before. In a child, so that a value that
// gets through crashes the child and not the tests.
void TstParquetReader::malformed_variants_are_refused_data()
{
    QTest::addColumn<QByteArray>("metadata"); // the empty dictionary when empty
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("reason");
    const QByteArray empty;
    const QString runs_past = QStringLiteral("its value runs past its bytes");
    QTest::newRow("FF FF FF") << empty << QByteArray("\xFF\xFF\xFF") << runs_past;
    QTest::newRow("02 05: an object of five fields with none") << empty << QByteArray("\x02\x05") << runs_past;
    QTest::newRow("an array's last offset past the end") << empty << QByteArray("\x03\x01\x00\x09\x0C", 5) << runs_past;
    QTest::newRow("an array's offsets out of order") << empty << QByteArray("\x03\x02\x00\x05\x02\x0C\x01", 7)
                                                     << "its value's offsets lie outside its bytes";
    QTest::newRow("a truncated 64-bit integer") << empty << QByteArray("\x18\x01\x02\x03") << runs_past;
    QTest::newRow("a text longer than its bytes") << empty << QByteArray("\x40\x10\x00\x00\x00" "ab", 7) << runs_past;
    QTest::newRow("an unknown primitive type") << empty << QByteArray("\x7C") << "its value is of an unknown type";
    QTest::newRow("a time of day far past a day") << empty << QByteArray("\x44" "01234567")
                                                  << "its value holds a time of day past a day";
    QTest::newRow("a time of day before midnight") << empty << QByteArray("\x44\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF")
                                                   << "its value holds a time of day past a day";
    QTest::newRow("a key the dictionary does not hold") << empty << QByteArray("\x02\x01\x03\x00\x01\x00", 6)
                                                        << "its value names a key its metadata does not hold";
    // Arrays of one element each, 600 deep: the check's own recursion stays bounded.
    QByteArray deep("\x00", 1);
    for (int i = 0; i < 600; ++i) {
        const quint16 size = quint16(deep.size());
        deep = QByteArray("\x07\x01\x00\x00", 4) + QByteArray(reinterpret_cast<const char *>(&size), 2) + deep;
    }
    QTest::newRow("arrays nested 600 deep") << empty << deep << "its value nests too deeply";
    QTest::newRow("a dictionary offset past its bytes") << QByteArray("\x01\x01\x00\x09" "ab", 6) << QByteArray("\x0C\x22")
                                                        << "its metadata's keys lie outside its bytes";
    QTest::newRow("a dictionary of an unknown version") << QByteArray("\x02\x00\x00", 3) << QByteArray("\x0C\x22")
                                                        << "its metadata is not of a known version";
    QTest::newRow("a dictionary cut short") << QByteArray("\x01\x05", 2) << QByteArray("\x0C\x22")
                                            << "its metadata runs past its bytes";
}

void TstParquetReader::malformed_variants_are_refused()
{
    QFETCH(QByteArray, metadata);
    QFETCH(QByteArray, value);
    QFETCH(QString, reason);
    // The malformed value in the second row, after a good one.
    const QString bad = path(QStringLiteral("bad_variant.parquet"));
    std::vector<QByteArray> dictionaries;
    if (!metadata.isEmpty())
        dictionaries = {QByteArray("\x01\x00\x00", 3), metadata};
    write_bytes(bad, variant_file({QByteArray("\x0C\x22"), value}, dictionaries));
    const QString good = path(QStringLiteral("nested_variant.parquet"));
    write_bytes(good, nested_variant_file());
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read-bad-then-good"), bad, good});
    QVERIFY(child.waitForFinished(300000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QStringLiteral("the child crashed or failed: %1%2").arg(out, QString::fromUtf8(child.readAllStandardError()))));
    const QString refusal = QStringLiteral("refused: The file \"bad_variant.parquet\" cannot be read: its column \"v\" holds a "
                                           "damaged variant value in row 2: %1.")
                                .arg(reason);
    QCOMPARE(out.split(QLatin1Char('\n')),
             (QStringList{refusal, refusal, QStringLiteral("34"), QStringLiteral("{\"a\":1}"), QStringLiteral("[1,\"x\"]"), QString()}));
}

// Variant values stored in a way the check cannot read (here plain bytes marked as of a delta
// encoding) are refused too rather than handed to DuckDB's decoder unchecked.
void TstParquetReader::unchecked_variants_are_refused()
{
    const QString name = path(QStringLiteral("unchecked_variant.parquet"));
    write_bytes(name, variant_file({QByteArray("\x0C\x22")}, {}, 6)); // DELTA_LENGTH_BYTE_ARRAY
    try {
        read_local_file(name);
        QFAIL("unchecked variant values were read");
    } catch (const UserError &e) {
        QCOMPARE(e.message(), QStringLiteral("The file \"unchecked_variant.parquet\" cannot be read: its column \"v\" holds variant "
                                             "values stored in a way whose bytes cannot be checked here."));
    }
}

// Variant values in the delta encodings of binary values are checked as plain ones are: valid
// ones read as DuckDB's reader reads them, damaged ones (in their values or in the encoding) are
// refused. In a child, as above.
void TstParquetReader::delta_encoded_variants_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("refusal"); // empty where the file reads
    // Small integers, objects {"a": n} (their key in their own dictionary), texts of several
    // lengths and a missing value, over more than one block of lengths.
    const QString duck_file = write_parquet(
        QStringLiteral("delta_duck.parquet"),
        QStringLiteral("SELECT CASE WHEN range = 7 THEN NULL ELSE {'metadata': CASE WHEN range % 3 = 1 THEN from_hex('0101000161') "
                       "ELSE from_hex('010000') END, 'value': CASE range % 3 WHEN 0 THEN from_hex('0C' || lpad(to_hex(range % 100), 2, '0')) "
                       "WHEN 1 THEN from_hex('02010000020C' || lpad(to_hex(range % 100), 2, '0')) "
                       "ELSE from_hex(lpad(to_hex((length('t' || range) << 2) | 1), 2, '0')) || ('t' || range)::BLOB END} END AS v "
                       "FROM range(300)"),
        QStringLiteral("PARQUET_VERSION V2, COMPRESSION uncompressed, DICTIONARY_SIZE_LIMIT 1"));
    const DataFrame::Ptr encodings =
        run_sql({}, QStringLiteral("SELECT encodings FROM parquet_metadata(%1) WHERE path_in_schema LIKE '%%value'").arg(sql_literal(duck_file)));
    QCOMPARE(encodings->cell_text(0, 0), QStringLiteral("DELTA_LENGTH_BYTE_ARRAY"));
    QTest::newRow("lengths, as DuckDB writes them") << as_variant_file(duck_file) << QString();

    const QByteArray object_key("\x01\x01\x00\x01" "a", 5);
    const QByteArray empty("\x01\x00\x00", 3);
    const std::vector<QByteArray> values{QByteArray("\x0C\x22"), QByteArray("\x0C\x23"), QByteArray("\x02\x01\x00\x00\x02\x0C\x01", 7),
                                         QByteArray("\x02\x01\x00\x00\x02\x0C\x02", 7), QByteArray("\x03\x02\x00\x02\x04\x0C\x01\x05x", 9)};
    const std::vector<QByteArray> dictionaries{empty, empty, object_key, object_key, empty};
    QTest::newRow("prefixes and the rest") << variant_file(values, dictionaries, 7, delta_prefixes_page(values)) << QString();

    const QString damaged = QStringLiteral("holds a damaged variant value in row 2: its value runs past its bytes");
    const QString unchecked = QStringLiteral("holds variant values stored in a way whose bytes cannot be checked here");
    const std::vector<QByteArray> bad{QByteArray("\x0C\x22"), QByteArray("\xFF\xFF\xFF")};
    QTest::newRow("a damaged value among lengths") << variant_file(bad, {}, 6, delta_lengths_page(bad)) << damaged;
    // The second value is "02 05" only once its prefix is taken from the first.
    const std::vector<QByteArray> bad_prefix{values[2], QByteArray("\x02\x05")};
    QTest::newRow("a damaged value made of a prefix") << variant_file(bad_prefix, {object_key}, 7, delta_prefixes_page(bad_prefix))
                                                      << damaged;
    QTest::newRow("a prefix longer than the value before")
        << variant_file(bad, {}, 7, delta_packed({0, 9}) + delta_lengths_page({QByteArray("\x0C\x22"), QByteArray("\x0C")})) << unchecked;
    QTest::newRow("the first value with a prefix")
        << variant_file({values[0]}, {}, 7, delta_packed({1}) + delta_lengths_page({QByteArray("\x22")})) << unchecked;
    QTest::newRow("lengths past the page's bytes") << variant_file(bad, {}, 6, delta_packed({2, 40}) + QByteArray("\x0C\x22\x0C\x23"))
                                                   << unchecked;
    QTest::newRow("fewer lengths than values") << variant_file(bad, {}, 6, delta_lengths_page({bad[0]}) + bad[1]) << unchecked;
}

void TstParquetReader::delta_encoded_variants()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, refusal);
    read_in_child(file, refusal);
}

// The values of shredded variants that are not shredded (an object's fields, an array's
// elements) are checked as the variant's own value is: DuckDB's decoder crashes on them too, or
// reads past them. In a child, as above.
void TstParquetReader::shredded_variants_are_checked_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("refusal"); // empty where the file reads
    const QString runs_past = QStringLiteral("holds a damaged variant value in row 2: its value runs past its bytes");
    QTest::newRow("an object's field") << shredded_object_file(QByteArray("\x0C\x23")) << QString();
    QTest::newRow("an object's field of FF FF FF") << shredded_object_file(QByteArray("\xFF\xFF\xFF")) << runs_past;
    QTest::newRow("an object's field of 02 05") << shredded_object_file(QByteArray("\x02\x05")) << runs_past;
    QTest::newRow("an object's field naming a key the dictionary does not hold")
        << shredded_object_file(QByteArray("\x02\x01\x01\x00\x01\x00", 6))
        << "holds a damaged variant value in row 2: its value names a key its metadata does not hold";
    QTest::newRow("an object's field of a time far past a day") << shredded_object_file(QByteArray("\x44" "01234567"))
                                                                << "holds a damaged variant value in row 2: its value holds a time of day past a day";
    QTest::newRow("an object's typed time") << shredded_object_file(QByteArray("\x0C\x23"), 8, 3723000001LL) << QString();
    QTest::newRow("an object's typed time at the day's end")
        << shredded_object_file(QByteArray("\x0C\x23"), 8, 86400000000LL) << QString();
    QTest::newRow("an object's typed time past a day")
        << shredded_object_file(QByteArray("\x0C\x23"), 8, 86400000001LL)
        << "holds a damaged variant value in row 1: its value holds a time of day past a day";
    QTest::newRow("an object's typed time of 10^15 microseconds")
        << shredded_object_file(QByteArray("\x0C\x23"), 8, 1000000000000000LL)
        << "holds a damaged variant value in row 1: its value holds a time of day past a day";
    QTest::newRow("an object's typed time before midnight")
        << shredded_object_file(QByteArray("\x0C\x23"), 8, -1) << "holds a damaged variant value in row 1: its value holds a time of day past a day";
    QTest::newRow("an array's element") << shredded_array_file(QByteArray("\x0C\x24")) << QString();
    QTest::newRow("an array's element of FF FF FF") << shredded_array_file(QByteArray("\xFF\xFF\xFF")) << runs_past;
    QTest::newRow("an array's typed times in delta encoding")
        << shredded_array_file(QByteArray("\x0C\x24"), 8, {3600000000LL, 86400000000LL}, 5) << QString();
    QTest::newRow("an array's typed time past a day in delta encoding")
        << shredded_array_file(QByteArray("\x0C\x24"), 8, {1, 86400000001LL}, 5)
        << "holds a damaged variant value in row 2: its value holds a time of day past a day";
}

void TstParquetReader::shredded_variants_are_checked()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, refusal);
    read_in_child(file, refusal);
}

void TstParquetReader::read_in_child(const QByteArray &file, const QString &refusal)
{
    const QString name = path(QStringLiteral("checked_variant.parquet"));
    write_bytes(name, file);
    const QString good = path(QStringLiteral("nested_variant.parquet"));
    write_bytes(good, nested_variant_file());
    QStringList expected;
    if (refusal.isEmpty()) {
        // DuckDB's own reading of the values, as JSON text; the child then reads the file
        // itself in place of the good one.
        expected << QStringLiteral("read") << QStringLiteral("read");
        const DataFrame::Ptr oracle = run_sql({}, QStringLiteral("SELECT v::VARCHAR FROM read_parquet(%1)").arg(sql_literal(name)));
        QVERIFY(oracle->row_count() >= 2);
        for (qsizetype r = 0; r < oracle->row_count(); ++r) {
            expected << (oracle->is_null(r, 0) ? QString() : oracle->cell_text(r, 0));
            QVERIFY2(!expected.back().contains(QChar(0)), "DuckDB's reading holds a NUL character");
        }
    } else {
        const QString line = QStringLiteral("refused: The file \"checked_variant.parquet\" cannot be read: its column \"v\" %1.").arg(refusal);
        expected << line << line << QStringLiteral("34") << QStringLiteral("{\"a\":1}") << QStringLiteral("[1,\"x\"]");
    }
    expected << QString();
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read-bad-then-good"), name, refusal.isEmpty() ? name : good});
    QVERIFY(child.waitForFinished(300000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QStringLiteral("the child crashed or failed: %1%2").arg(out, QString::fromUtf8(child.readAllStandardError()))));
    QCOMPARE(out.split(QLatin1Char('\n')), expected);
}

// Values the engine's reader leaves to DuckDB's, in a compression only the engine's reader reads:
// the refusal names the pair, not the values alone.
void TstParquetReader::hadoop_lz4_refusal_names_the_pair()
{
    const QByteArray plain = text_keys("a", "bb", "ccc");
    QByteArray block(LZ4_compressBound(int(plain.size())), '\0');
    block.resize(LZ4_compress_default(plain.constData(), block.data(), int(plain.size()), int(block.size())));
    const auto be32 = [](quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    const QString name = path(QStringLiteral("lz4_binary.parquet"));
    const QByteArray framed = be32(quint32(plain.size())) + be32(quint32(block.size())) + block;
    write_bytes(name, flat_file({{.name = "b", .physical = 6, .values = plain, .stored = framed, .codec = 5}}, 3));
    try {
        read_local_file(name);
        QFAIL("the file was read");
    } catch (const UserError &e) {
        QVERIFY2(e.message().startsWith(QLatin1String("The file \"lz4_binary.parquet\" cannot be read: it holds binary values (column \"b\") "
                                                      "in Hadoop's LZ4 compression, which cannot be read together here.")),
                 qPrintable(e.message()));
    }
    // As text, the same page is read.
    write_bytes(name, flat_file({{.name = "b", .physical = 6, .values = plain, .stored = framed, .codec = 5, .converted = 0}}, 3));
    QCOMPARE(read_local_file(name)->cell_text(2, 0), QStringLiteral("ccc"));
}

// A file whose footer is encrypted says so, not that it is damaged.
void TstParquetReader::encrypted_footer_is_named()
{
    const QByteArray footer("\x01\x02\x03\x04\x05\x06\x07\x08 an encrypted footer");
    const quint32 length = quint32(footer.size());
    const QString name = path(QStringLiteral("secret.parquet"));
    write_bytes(name, QByteArray("PARE") + QByteArray(64, '\x5A') + footer + QByteArray(reinterpret_cast<const char *>(&length), 4) + "PARE");
    try {
        read_local_file(name);
        QFAIL("an encrypted file was read");
    } catch (const UserError &e) {
        QVERIFY2(e.message().startsWith(QLatin1String("The file \"secret.parquet\" is encrypted")), qPrintable(e.message()));
    }
}

// Encodings and codecs that other writers use and DuckDB does not write, in hand-built files
// of known values.
void TstParquetReader::other_writers_encodings_and_codecs_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected");

    const std::vector<qint32> ints{7, -1, 0, 123456789, std::numeric_limits<qint32>::min(), 42};
    const std::vector<qint64> longs{7, -1, 0, 1234567890123456789LL, std::numeric_limits<qint64>::max(), 42};
    const auto split = [](const QByteArray &plain, int width) {
        QByteArray out;
        const int n = int(plain.size()) / width;
        for (int k = 0; k < width; ++k) {
            for (int i = 0; i < n; ++i)
                out += plain[i * width + k];
        }
        return out;
    };
    const QStringList int_texts{"7", "-1", "0", "123456789", "-2147483648", "42"};
    const QStringList long_texts{"7", "-1", "0", "1234567890123456789", "9223372036854775807", "42"};
    QTest::newRow("byte stream split, INT32") << flat_file({{.name = "i", .physical = 1, .values = split(raw(ints), 4), .encoding = 9}}, 6)
                                              << int_texts;
    QTest::newRow("byte stream split, INT64") << flat_file({{.name = "i", .physical = 2, .values = split(raw(longs), 8), .encoding = 9}}, 6)
                                              << long_texts;

    // Eight values of 7 bits bit-packed, then a run of five 42s, after the length of the runs.
    QByteArray runs;
    runs += char(3); // one group of eight, bit-packed
    const std::vector<quint32> packed{1, 2, 3, 4, 5, 6, 7, 100};
    quint64 bits = 0;
    for (size_t i = 0; i < packed.size(); ++i)
        bits |= quint64(packed[i]) << (7 * i);
    runs += QByteArray(reinterpret_cast<const char *>(&bits), 7);
    runs += char(5 << 1);
    runs += char(42);
    const quint32 length = quint32(runs.size());
    const QByteArray rle = QByteArray(reinterpret_cast<const char *>(&length), 4) + runs;
    QTest::newRow("run-length integers in the declared width")
        << flat_file({{.name = "i", .physical = 1, .values = rle, .encoding = 3, .type_length = 7}}, 13)
        << QStringList{"1", "2", "3", "4", "5", "6", "7", "100", "42", "42", "42", "42", "42"};

    // Compressible values, so that LZ4 has matches to make.
    std::vector<qint32> many;
    QStringList many_texts;
    for (int i = 0; i < 300; ++i) {
        many.push_back(i % 10);
        many_texts << QString::number(i % 10);
    }
    const QByteArray plain = raw(many);
    QByteArray block(LZ4_compressBound(int(plain.size())), '\0');
    block.resize(LZ4_compress_default(plain.constData(), block.data(), int(plain.size()), int(block.size())));
    const auto be32 = [](quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    QTest::newRow("LZ4 without framing") << flat_file({{.name = "i", .physical = 1, .values = plain, .stored = block, .codec = 7}}, 300)
                                         << many_texts;
    QTest::newRow("LZ4 in Hadoop's framing")
        << flat_file({{.name = "i", .physical = 1, .values = plain, .stored = be32(quint32(plain.size())) + be32(quint32(block.size())) + block, .codec = 5}}, 300)
        << many_texts;
}

void TstParquetReader::other_writers_encodings_and_codecs()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    const QString name = path(QStringLiteral("other.parquet"));
    write_bytes(name, file);
    const DataFrame::Ptr df = read_local_file(name);
    QCOMPARE(df->row_count(), qsizetype(expected.size()));
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(df->cell_text(i, 0), expected[i]);
}

// A page whose checksum or sizes do not match its bytes is damage, even where its values could
// be read.
void TstParquetReader::page_checksum_and_sizes_are_checked()
{
    const std::vector<qint32> ints{1, 2, 3, 4};
    const QByteArray values = raw(ints);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(values.constData()), uInt(values.size())));
    const QString name = path(QStringLiteral("checked.parquet"));
    write_bytes(name, flat_file({{.name = "i", .physical = 1, .values = values, .crc = crc}}, 4));
    QCOMPARE(read_local_file(name)->cell_text(3, 0), QStringLiteral("4"));

    for (const FlatColumn &bad : {FlatColumn{.name = "i", .physical = 1, .values = values, .crc = crc ^ 1},
                                  FlatColumn{.name = "i", .physical = 1, .values = values, .uncompressed_size = 12}}) {
        write_bytes(name, flat_file({bad}, 4));
        try {
            read_local_file(name);
            QFAIL("a damaged page was read");
        } catch (const ZLVError &e) {
            QVERIFY2(e.message().contains(QLatin1String("damaged")), qPrintable(e.message()));
        }
    }
}

// Checksums are checked whichever reader reads the file: the engine's own, or DuckDB's (which
// takes types the own reader leaves to it, and passes over checksums).
void TstParquetReader::page_checksums_on_both_roads_data()
{
    QTest::addColumn<int>("converted");
    QTest::addColumn<QString>("last");
    QTest::newRow("whole numbers, the own reader") << -1 << "4";
    QTest::newRow("times of day in milliseconds, DuckDB's reader") << 7 << "00:00:00.004";
}

void TstParquetReader::page_checksums_on_both_roads()
{
    QFETCH(int, converted);
    QFETCH(QString, last);
    const QByteArray values = raw(std::vector<qint32>{1, 2, 3, 4});
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(values.constData()), uInt(values.size())));
    const QString name = path(QStringLiteral("crc.parquet"));
    write_bytes(name, flat_file({{.name = "i", .physical = 1, .values = values, .converted = converted, .crc = crc}}, 4));
    QCOMPARE(bool(read_parquet_own(name)), converted < 0);
    const DataFrame::Ptr df = read_local_file(name);
    QCOMPARE(df->row_count(), qsizetype(4));
    QCOMPARE(df->cell_text(3, 0), last);
    write_bytes(name, flat_file({{.name = "i", .physical = 1, .values = values, .converted = converted, .crc = crc ^ 0x100}}, 4));
    try {
        read_local_file(name);
        QFAIL("a page whose checksum does not match was read");
    } catch (const UserError &e) {
        QVERIFY2(e.message().contains(QLatin1String("damaged")), qPrintable(e.message()));
    }
}

// A map whose entries hold keys only is read as the list of its keys, written as DuckDB writes
// lists; whole and sampled.
void TstParquetReader::maps_without_values_are_lists_of_keys_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected");
    const QString missing = QStringLiteral("<NA>");
    QTest::newRow("text keys") << keys_only_map_file(text_keys("a", "b", "c")) << QStringList{"[a, b]", missing, "[]", "[c]"};
    QTest::newRow("keys that need quotes")
        << keys_only_map_file(text_keys("x, y", "", "it's null"))
        << QStringList{"['x, y', '']", missing, "[]", "['it\\'s null']"};
    QTest::newRow("keys that read as null") << keys_only_map_file(text_keys("NULL", " pad", "caf\xc3\xa9"))
                                            << QStringList{"['NULL', ' pad']", missing, "[]", "[caf\u00e9]"};
    const std::vector<qint64> numbers{-7, 12345678901234, 0};
    QTest::newRow("whole-number keys") << keys_only_map_file(raw(numbers), 2) << QStringList{"[-7, 12345678901234]", missing, "[]", "[0]"};
}

void TstParquetReader::maps_without_values_are_lists_of_keys()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    const QString name = path(QStringLiteral("keys.parquet"));
    write_bytes(name, file);
    const DataFrame::Ptr df = read_local_file(name);
    QCOMPARE(df->column_names(), QStringList{"m"});
    QCOMPARE(df->column(0).dtype(), DType::Object);
    QVERIFY(df->column(0).is_nested());
    QStringList cells;
    for (qsizetype r = 0; r < df->row_count(); ++r)
        cells << (df->is_null(r, 0) ? QStringLiteral("<NA>") : df->cell_text(r, 0));
    QCOMPARE(cells, expected);
    const DataFrame::Ptr bottom = read_local_file(name, sample("Bottom", 2));
    QCOMPARE(bottom->row_count(), qsizetype(2));
    QCOMPARE(bottom->cell_text(1, 0), expected.back());
}

// A sample holds the whole file's values and types: Top and Bottom its first and last rows,
// Random distinct rows in the file's order, from every part of it.
void TstParquetReader::samples_read_like_whole_file_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("technique");
    QTest::addColumn<qint64>("rows");

    const QString mixed = write_parquet(QStringLiteral("sampled.parquet"), QString::fromLatin1(MIXED_SQL),
                                        QStringLiteral("ROW_GROUP_SIZE 1000"));
    // Values of kinds DuckDB's reader does not write (INT96 times) or does not read at all.
    const QString int96_file = path(QStringLiteral("sampled_int96.parquet"));
    QByteArray times;
    for (int i = 0; i < 50; ++i)
        times += int96(qint64(i) * 1000000000, 2458850 + i);
    write_bytes(int96_file, flat_file({{.name = "t", .physical = 3, .values = times}}, 50));
    const QString rle_file = path(QStringLiteral("sampled_rle.parquet"));
    QByteArray runs;
    runs += char(40 << 1);
    runs += char(9);
    runs += char(10 << 1);
    runs += char(100);
    const quint32 length = quint32(runs.size());
    write_bytes(rle_file, flat_file({{.name = "i", .physical = 1, .values = QByteArray(reinterpret_cast<const char *>(&length), 4) + runs,
                                      .encoding = 3, .type_length = 7}}, 50));

    QTest::newRow("top, over row groups") << mixed << "Top" << qint64(2500);
    QTest::newRow("bottom, over row groups") << mixed << "Bottom" << qint64(1700);
    QTest::newRow("random") << mixed << "Random" << qint64(600);
    QTest::newRow("top, more than the file") << mixed << "Top" << qint64(10000);
    QTest::newRow("random, more than the file") << mixed << "Random" << qint64(6000);
    QTest::newRow("no rows") << mixed << "Top" << qint64(0);
    QTest::newRow("INT96 times, top") << int96_file << "Top" << qint64(20);
    QTest::newRow("INT96 times, bottom") << int96_file << "Bottom" << qint64(20);
    QTest::newRow("INT96 times, random") << int96_file << "Random" << qint64(20);
    QTest::newRow("run-length integers, top") << rle_file << "Top" << qint64(45);
    QTest::newRow("run-length integers, random") << rle_file << "Random" << qint64(12);
}

void TstParquetReader::samples_read_like_whole_file()
{
    QFETCH(QString, file);
    QFETCH(QString, technique);
    QFETCH(qint64, rows);
    const QStringList whole = describe(*read_local_file(file));
    FileReadStats stats;
    const QStringList part = describe(*read_local_file(file, sample(technique.toLatin1().constData(), rows), &stats));
    const qsizetype total = whole.size() - 2;
    const qsizetype expected_rows = std::min<qsizetype>(total, rows);
    QCOMPARE(part.mid(0, 2), whole.mid(0, 2));
    QCOMPARE(part.size() - 2, expected_rows);
    QCOMPARE(stats.total_rows, qint64(total));
    if (technique == QLatin1String("Top")) {
        QCOMPARE(part.mid(2), whole.mid(2, expected_rows));
    } else if (technique == QLatin1String("Bottom")) {
        QCOMPARE(part.mid(2), whole.mid(2 + total - expected_rows));
    } else {
        // The sample's rows are rows of the file, in its order.
        qsizetype at = 2;
        for (qsizetype r = 2; r < part.size(); ++r) {
            while (at < whole.size() && whole[at] != part[r])
                ++at;
            QVERIFY2(at < whole.size(), qPrintable(QStringLiteral("row %1 is no later row of the file: %2").arg(r - 2).arg(part[r])));
            ++at;
        }
    }
    if (technique == QLatin1String("Random") && file.endsWith(QLatin1String("sampled.parquet")) && rows < total) {
        // Ids are the rows' places: distinct, and drawn from all six row groups.
        const DataFrame::Ptr df = read_local_file(file, sample("Random", rows));
        QSet<qint64> groups;
        QSet<qint64> ids;
        for (qsizetype r = 0; r < df->row_count(); ++r) {
            const qint64 id = qint64(*df->column(0).number(r));
            ids.insert(id);
            groups.insert(id / 1000);
        }
        QCOMPARE(ids.size(), qsizetype(rows));
        QCOMPARE(groups.size(), qsizetype(6));
    }
}

// Files that neither reader reads say which column holds what is not read.
void TstParquetReader::unsupported_features_are_named_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");
    const std::vector<qint32> ints{1, 2, 3, 4};
    const std::vector<double> doubles{1.5, 2.5, 3.5};
    QTest::newRow("a map without values, of float keys") << keys_only_map_file(raw(doubles), 5)
                                                         << "a map without values (column \"m\")";
    QTest::newRow("LZO compression") << flat_file({{.name = "n", .physical = 1, .values = raw(ints), .codec = 3}}, 4)
                                     << "LZO compression (column \"n\")";
    QTest::newRow("an unknown encoding") << flat_file({{.name = "n", .physical = 1, .values = raw(ints), .encoding = 1}}, 4)
                                         << "values in the GROUP_VAR_INT encoding (column \"n\")";
}

void TstParquetReader::unsupported_features_are_named()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    const QString name = path(QStringLiteral("unsupported.parquet"));
    write_bytes(name, file);
    QStringList unsupported;
    QVERIFY(!read_parquet_own(name, nullptr, {}, &unsupported));
    QCOMPARE(unsupported, QStringList{expected});
    for (const LocalReadOptions &options : {LocalReadOptions{}, sample("Top", 2)}) {
        try {
            read_local_file(name, options);
            QFAIL("the file was read");
        } catch (const UserError &e) {
            QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
            QVERIFY2(!e.message().contains(QLatin1String("damaged")), qPrintable(e.message()));
        }
    }
}

// Decimals and whole numbers wider than a double holds, read through DuckDB (its query results,
// and Parquet files that only its reader reads), are the doubles nearest to their exact values.
// The expected doubles are Python's float(Decimal(text)).
void TstParquetReader::decimals_through_duckdb_are_nearest_doubles_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("scale");
    QTest::addColumn<double>("expected");
    const auto row = [](const char *text, int width, int scale, double expected) {
        QTest::newRow(text) << QString::fromLatin1(text) << width << scale << expected;
    };
    row("10.897782242772382", 17, 15, 0x1.5cbaa1d374619p+3);
    row("3.33857230502295254", 18, 17, 0x1.ab565658b3d45p+1);
    row("0.8720213976796054830", 19, 19, 0x1.be7996b0e4695p-1);
    row("0.16898575311336148540", 20, 20, 0x1.5a1533d8e500bp-3);
    row("23454582520873930.40260", 22, 5, 0x1.4d4f462e0c0f3p+54);
    row("-0.7847686884890867727316632", 25, 25, -0x1.91cd3397f88b8p-1);
    row("0.6576820275744796642843471", 25, 25, 0x1.50bbb2df32df6p-1);
    row("29870388815384065554.29108434", 28, 8, 0x1.9e88f05e13c4bp+64);
    row("-28107241193062894.81116000314235", 31, 14, -0x1.8f6d8c3bb707cp+54);
    row("-0.2047129896573649858859705860706213", 34, 34, -0x1.a340905d287c9p-3);
    row("-68474844003902660.5609513674308172391", 36, 19, -0x1.e68b0401ce499p+55);
    row("25607861315492658.367040718293988970362", 38, 21, 0x1.6be8db54ab6cdp+54);
    row("73317312070753423509", 20, 0, 0x1.fcbdb57033dbdp+65);
    row("612919091604149404574871284487402971", 36, 0, 0x1.d82cfa341a433p+118);
    row("-724777101078869678232701381067139693", 38, 0, -0x1.172c8a3dc5a77p+119);
}

void TstParquetReader::decimals_through_duckdb_are_nearest_doubles()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(int, scale);
    QFETCH(double, expected);
    const QString decimal = QStringLiteral("CAST(%1 AS DECIMAL(%2, %3))").arg(sql_literal(text)).arg(width).arg(scale);
    std::vector<std::pair<QString, double>> got;
    got.push_back({QStringLiteral("query result"), *run_sql({}, QStringLiteral("SELECT %1 AS d").arg(decimal))->column(0).number(0)});
    if (scale == 0)
        got.push_back({QStringLiteral("whole number"),
                       *run_sql({}, QStringLiteral("SELECT CAST(%1 AS HUGEINT) AS d").arg(sql_literal(text)))->column(0).number(0)});
    // A list beside the decimal leaves the file to DuckDB's reader, whole and sampled.
    const QString file = write_parquet(QStringLiteral("duck_decimal.parquet"),
                                       QStringLiteral("SELECT %1 AS d, [1, 2] AS l FROM range(3)").arg(decimal), {});
    QVERIFY(!read_parquet_own(file));
    got.push_back({QStringLiteral("Parquet"), *read_local_file(file)->column(0).number(2)});
    got.push_back({QStringLiteral("Parquet, sampled"), *read_local_file(file, sample("Bottom", 1))->column(0).number(0)});
    for (const auto &[path, value] : got)
        QVERIFY2(value == expected, qPrintable(QStringLiteral("%1: %2").arg(path).arg(value, 0, 'g', 17)));
}

// A variant value DuckDB's decoder fails on with an internal error, whose text carries a native
// stack trace: the user reads the reason, not the trace. (The engine's readers refuse such a
// value before DuckDB's reader sees it; here DuckDB reads the file itself.)
void TstParquetReader::engine_errors_lose_native_stack_traces()
{
    const QString name = path(QStringLiteral("bad_variant.parquet"));
    write_bytes(name, variant_file({QByteArray("\x02\x05")}));
    // DuckDB reads past the damaged value's bytes: now and then it ends the process, or fails
    // otherwise; a child that ended or read the file is asked again.
    QString out;
    for (int tries = 0; tries < 5 && !out.startsWith(QLatin1String("failed: ")); ++tries) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--duck-read"), name});
        QVERIFY(child.waitForFinished(300000));
        out = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
                  ? QString::fromUtf8(child.readAllStandardOutput())
                  : QString();
    }
    if (!out.startsWith(QLatin1String("failed: ")))
        QSKIP("DuckDB gave no error on the damaged value in five tries");
    QVERIFY2(!out.contains(QLatin1String("Stack Trace")), qPrintable(out));
    QVERIFY2(!out.contains(QLatin1String("libduckdb")), qPrintable(out));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--read-bad-then-good") == 0)
        return read_bad_then_good(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 3 && qstrcmp(argv[1], "--duck-read") == 0)
        return duck_read_in_child(QString::fromLocal8Bit(argv[2]));
    TstParquetReader test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_parquet_reader.moc"
