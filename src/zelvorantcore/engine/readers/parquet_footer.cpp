// The Parquet reader's footer: the file metadata read from Thrift's compact protocol, and the
// schema walked for what each column holds and which rows a read keeps.

#include "parquet_p.h"

#include <QRandomGenerator>

#include <unordered_set>

namespace zlv_parquet {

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

namespace {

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

} // namespace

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
size_t subtree_size(const std::vector<SchemaElement> &schema, size_t at, int depth)
{
    if (at >= schema.size() || depth > 64 || schema[at].num_children < 0)
        not_read();
    size_t size = 1;
    for (int c = 0; c < schema[at].num_children; ++c)
        size += subtree_size(schema, at + size, depth + 1);
    return size;
}

namespace {

bool is_map(const SchemaElement &e)
{
    return e.converted == 1 || e.converted == 2 || (e.logical < 0 && e.other_logical == 2);
}

bool is_list(const SchemaElement &e)
{
    return e.converted == 3 || (e.logical < 0 && e.other_logical == 3);
}

} // namespace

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

} // namespace zlv_parquet
