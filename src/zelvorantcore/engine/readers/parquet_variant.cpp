// The Parquet reader's variant checker: each variant value's metadata and value are checked
// against the encoding before DuckDB's reader decodes them, and the binary leaves it needs are
// read in plain, dictionary and delta encodings.

#include "parquet_p.h"

#include <QSet>

#include <unordered_set>

namespace zlv_parquet {

// ---------------------------------------------------------------------------------------------
// Variant values, checked before DuckDB's reader decodes them: its decoder trusts their
// offsets and lengths, and a damaged value takes the process or the database down with it.

namespace {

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

} // namespace

// Reads a chunk of a binary leaf (or, of `width` bytes a value, an integer leaf) in plain,
// dictionary or delta encoding; NotRead where it holds what this reader does not read.
void read_binary_entries(const Source &source, const ChunkMeta &chunk, int max_rep, int max_def,
                         const std::atomic_bool *cancel, BinaryEntries &out, size_t width)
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

namespace {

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

} // namespace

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

} // namespace zlv_parquet
