/*
 * Turns a DataFrame into one block of bytes and back, working on its columns in parallel. Writing
 * takes two rounds: the first finds each column's name, null flag and text offsets, a serial loop
 * derives from them where each column starts, and the second round fills those places. Reading
 * mirrors this: a serial walk with Reader finds each column's slices, then parallel tasks copy
 * them into the builder's columns. The slices point into the input, so those bytes must stay
 * unchanged until frame_from_bytes returns.
 */
#include "frame_bytes.h"

#include "dataframe_p.h"

#include "zelvorantcore/base/core_def.h"

#include <cmath>
#include <cstring>
#include <limits>

// Layout, numbers little-endian: the magic; the column count (u32) and row count (i64); per
// column its name (u32 length, UTF-8), dtype (u8), nested flag (u8), null flag (u8) and, when
// set, a byte a row (1: missing); then the values: fixed-width types as an array of their
// width, texts as rows + 1 offsets (u64) into the bytes that follow.
static constexpr char MAGIC[8] = {'Z', 'L', 'V', 'F', 'R', 'M', '1', '\n'};

namespace {

// Bytes one value takes in the block, used both for sizing it and for reading it, so the two sides
// agree. Texts have no fixed width and give 0.
size_t fixed_width(DType type)
{
    switch (type) {
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8:
        return 1;
    case DType::Int16:
    case DType::UInt16:
        return 2;
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32:
        return 4;
    case DType::Int64:
    case DType::UInt64:
    case DType::Float64:
    case DType::DateTime:
        return 8;
    case DType::Object:
        return 0;
    }
    return 0;
}

// The accessor's type has to match how the dtype is stored: Bool is read as quint8 and DateTime as
// qint64. Object gives null, as texts are copied row by row instead.
const char *fixed_values(const Column &col)
{
    switch (col.dtype()) {
    case DType::Bool:
    case DType::UInt8:
        return reinterpret_cast<const char *>(col.values<quint8>());
    case DType::Int8:
        return reinterpret_cast<const char *>(col.values<qint8>());
    case DType::Int16:
        return reinterpret_cast<const char *>(col.values<qint16>());
    case DType::UInt16:
        return reinterpret_cast<const char *>(col.values<quint16>());
    case DType::Int32:
        return reinterpret_cast<const char *>(col.values<qint32>());
    case DType::UInt32:
        return reinterpret_cast<const char *>(col.values<quint32>());
    case DType::Float32:
        return reinterpret_cast<const char *>(col.values<float>());
    case DType::Int64:
    case DType::DateTime:
        return reinterpret_cast<const char *>(col.values<qint64>());
    case DType::UInt64:
        return reinterpret_cast<const char *>(col.values<quint64>());
    case DType::Float64:
        return reinterpret_cast<const char *>(col.values<double>());
    case DType::Object:
        return nullptr;
    }
    return nullptr;
}

[[noreturn]] void damaged()
{
    throw ZLVError(QStringLiteral("The Cloud Worker's sample is empty or damaged."));
}

// A forward-only cursor over bytes it does not own. Reads go through take(), so the bounds check
// sits in one place.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : _p(bytes.constData()), _end(bytes.constData() + bytes.size()) {}

    const char *take(quint64 count)
    {
        // Comparing with what is left before moving keeps a huge count from carrying the pointer
        // past the end: with 20 bytes left, take(21) throws and take(20) leaves the cursor at the
        // end.
        if (count > quint64(_end - _p))
            damaged();
        const char *at = _p;
        _p += count;
        return at;
    }
    template <typename T>
    T get()
    {
        T value;
        // Copied instead of cast, because names of any length come before a number and it may sit
        // at an address that does not suit T's alignment.
        std::memcpy(&value, take(sizeof(T)), sizeof(T));
        return value;
    }
    bool at_end() const { return _p == _end; }

private:
    const char *_p;
    const char *_end;
};

// Reads one element of an array inside the bytes. It checks no bounds: the caller must have taken
// the whole array from Reader first.
template <typename T>
T cell(const char *values, qint64 row)
{
    T value;
    std::memcpy(&value, values + row * qint64(sizeof(T)), sizeof(T));
    return value;
}

} // namespace

QByteArray frame_to_bytes(const DataFrame &df)
{
    using zlv_detail::ColumnData;
    const qint64 rows = df.row_count();
    const std::vector<Column> &cols = df.columns();
    const int count = int(cols.size());
    // Each column's part: its size first (a text's offsets come before the texts), then every
    // part written in its place, each column on its own engine thread.
    struct Part
    {
        QByteArray name;
        bool nulls = false;
        std::vector<quint64> offsets; // texts only
        qsizetype at = 0;
    };
    std::vector<Part> parts(static_cast<size_t>(count));
    zlv_detail::parallel_for(count, [&](int c) {
        const Column &col = cols[size_t(c)];
        Part &part = parts[size_t(c)];
        part.name = col.name().toUtf8();
        part.nulls = col.has_nulls();
        if (col.dtype() != DType::Object)
            return;
        const quint64 *refs = col.data()->str_ref.data() + col.offset();
        part.offsets.resize(size_t(rows) + 1);
        quint64 offset = 0;
        for (qint64 r = 0; r < rows; ++r) {
            // The offset is stored before the text's size is added, so row r's text runs from
            // offset r to offset r + 1. The texts "ab", "" and "c" give 0, 2, 2 and, after the
            // loop, 3, which is the size of all the text.
            part.offsets[size_t(r)] = offset;
            offset += ColumnData::text_view(refs[r]).size();
        }
        part.offsets[size_t(rows)] = offset;
    });
    // The header takes 8 + 4 + 8 = 20 bytes, so the first column starts at 20. An Int32 column
    // named "a" with 3 rows and no nulls adds 4 + 1 for the name, 3 for dtype and flags and 12 for
    // the values, and the next starts at 40.
    qsizetype size = qsizetype(sizeof(MAGIC)) + 4 + 8;
    for (int c = 0; c < count; ++c) {
        Part &part = parts[size_t(c)];
        part.at = size;
        size += 4 + part.name.size() + 3 + (part.nulls ? rows : 0);
        if (cols[size_t(c)].dtype() == DType::Object)
            size += (rows + 1) * 8 + qsizetype(part.offsets[size_t(rows)]);
        else
            size += rows * qint64(fixed_width(cols[size_t(c)].dtype()));
    }
    QByteArray out;
    out.resize(size);
    char *base = out.data();
    std::memcpy(base, MAGIC, sizeof(MAGIC));
    const quint32 column_count = quint32(count);
    std::memcpy(base + sizeof(MAGIC), &column_count, 4);
    std::memcpy(base + sizeof(MAGIC) + 4, &rows, 8);
    // The places do not overlap, so the tasks write into the one buffer without a lock, and
    // nothing resizes it after base was taken. The sums above and the writes here must change
    // together, or a column would run into its neighbour.
    zlv_detail::parallel_for(count, [&](int c) {
        const Column &col = cols[size_t(c)];
        Part &part = parts[size_t(c)];
        char *p = base + part.at;
        const quint32 name_size = quint32(part.name.size());
        std::memcpy(p, &name_size, 4);
        std::memcpy(p + 4, part.name.constData(), name_size);
        p += 4 + name_size;
        *p++ = char(quint8(col.dtype()));
        *p++ = char(col.is_nested() ? 1 : 0);
        *p++ = char(part.nulls ? 1 : 0);
        if (part.nulls) {
            for (qint64 r = 0; r < rows; ++r)
                p[r] = col.is_null(r) ? 1 : 0;
            p += rows;
        }
        if (col.dtype() == DType::Object) {
            std::memcpy(p, part.offsets.data(), size_t(rows + 1) * 8);
            p += (rows + 1) * 8;
            const quint64 *refs = col.data()->str_ref.data() + col.offset();
            for (qint64 r = 0; r < rows; ++r) {
                const std::string_view sv = ColumnData::text_view(refs[r]);
                if (!sv.empty())
                    std::memcpy(p + part.offsets[size_t(r)], sv.data(), sv.size());
            }
        } else if (rows > 0) {
            std::memcpy(p, fixed_values(col), size_t(rows) * fixed_width(col.dtype()));
        }
    });
    return out;
}

DataFrame::Ptr frame_from_bytes(const QByteArray &bytes)
{
    Reader in(bytes);
    if (std::memcmp(in.take(sizeof(MAGIC)), MAGIC, sizeof(MAGIC)) != 0)
        damaged();
    const quint32 columns = in.get<quint32>();
    const qint64 rows = in.get<qint64>();
    // Every row takes at least a byte of every column: a count beyond the bytes is damage.
    if (rows < 0 || (columns > 0 && rows > bytes.size()) || columns > quint32(bytes.size()))
        damaged();
    // The columns' places in the bytes first, then the columns, each on its own engine thread.
    struct Part
    {
        DType type;
        const char *nulls;
        const char *values; // fixed-width values, or the texts' offsets
        const char *text;
        quint64 text_size;
        int column;
    };
    std::vector<Part> parts;
    DataFrameBuilder builder;
    for (quint32 c = 0; c < columns; ++c) {
        const quint32 name_size = in.get<quint32>();
        const QString name = QString::fromUtf8(in.take(name_size), qsizetype(name_size));
        const quint8 type_code = in.get<quint8>();
        if (type_code > quint8(DType::Object))
            damaged();
        Part part{DType(type_code), nullptr, nullptr, nullptr, 0, 0};
        const bool nested = in.get<quint8>() != 0;
        const bool has_nulls = in.get<quint8>() != 0;
        part.nulls = has_nulls ? in.take(quint64(rows)) : nullptr;
        // Columns are added in this serial walk and not in the tasks below, which then find the
        // builder's list complete and each touch just their own entry.
        part.column = builder.add_column(name, part.type, nested);
        if (part.type == DType::Object) {
            part.values = in.take(quint64(rows + 1) * 8);
            // The last offset is the size of the text that follows, so it has to be read before
            // the text can be taken.
            part.text_size = cell<quint64>(part.values, rows);
            part.text = in.take(part.text_size);
        } else {
            part.values = in.take(quint64(rows) * fixed_width(part.type));
        }
        parts.push_back(part);
    }
    if (!in.at_end())
        damaged();
    zlv_detail::parallel_for(int(parts.size()), [&](int p) {
        const Part &part = parts[size_t(p)];
        const DType type = part.type;
        zlv_detail::ColumnData &data = *builder.impl().columns[size_t(part.column)];
        data.reserve(rows);
        data.grow(rows);
        if (type == DType::Object) {
            quint64 from = cell<quint64>(part.values, 0);
            for (qint64 r = 0; r < rows; ++r) {
                const quint64 to = cell<quint64>(part.values, r + 1);
                // Offsets must not fall and must stay within the text: with 5 bytes of text, the
                // offsets 0, 4, 3 fail at the second row.
                if (to < from || to > part.text_size)
                    damaged();
                data.set_string(r, part.text + from, size_t(to - from));
                from = to;
            }
        } else {
            std::memcpy(data.fixed.data(), part.values, size_t(rows) * fixed_width(type));
            // Only false and true are booleans.
            if (type == DType::Bool) {
                quint8 *values = data.mutable_values<quint8>();
                for (qint64 r = 0; r < rows; ++r)
                    values[r] = values[r] ? 1 : 0;
            }
        }
        // The null marks come after the values, so a missing row is marked over whatever value its
        // place carried.
        for (qint64 r = 0; part.nulls && r < rows; ++r) {
            if (part.nulls[r])
                data.set_null(r);
        }
        // A NaN is missing however it came.
        if (type == DType::Float64 || type == DType::Float32) {
            for (qint64 r = 0; r < rows; ++r) {
                if (type == DType::Float64 ? std::isnan(data.values<double>()[r]) : std::isnan(data.values<float>()[r]))
                    data.set_null(r);
            }
        }
    });
    return builder.build();
}
