/*
 * Writes a frame into one growing byte array and reads it back, column by column on the calling
 * thread. frame_to_bytes estimates the size, then appends each part in the order of the layout.
 * frame_from_bytes must take the parts in that same order, since nothing in the bytes marks where
 * one begins, and Reader checks that each part fits in what is left. A column is filled completely
 * before the next is looked at, and the first part that does not fit ends the reading with an
 * exception.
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

// Appends the value's bytes as they lie in memory, so T sets the field's width in the block.
// Callers name it explicitly, and the matching get<T>() must use the same type.
template <typename T>
void put(QByteArray &out, T value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof(T));
}

// Width of one value in the block. The 0 for Object lets the size estimate call this for any
// column and add the texts separately.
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

// Walks the bytes without owning or copying them, so the pointers it hands out last only as long
// as the array they point into.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : _p(bytes.constData()), _end(bytes.constData() + bytes.size()) {}

    const char *take(quint64 count)
    {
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
        // A number can start at any address, for example right after a name of five letters, so it
        // is copied and not read through a cast pointer.
        std::memcpy(&value, take(sizeof(T)), sizeof(T));
        return value;
    }
    bool at_end() const { return _p == _end; }

private:
    const char *_p;
    const char *_end;
};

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
    const qint64 rows = df.row_count();
    // An estimate for reserve() alone: some room for the header and for each column's name and
    // flags, and two bytes a row where null flags need at most one. A longer name costs a
    // reallocation and nothing else, as append() grows the array.
    qint64 size = 64;
    for (const Column &col : df.columns()) {
        size += 64 + rows * 2 + rows * qint64(fixed_width(col.dtype()));
        if (col.dtype() == DType::Object) {
            size += rows * 8;
            for (qint64 r = 0; r < rows; ++r)
                size += qint64(col.string_view(r).size());
        }
    }
    QByteArray out;
    out.reserve(size);
    out.append(MAGIC, sizeof(MAGIC));
    put<quint32>(out, quint32(df.column_count()));
    put<qint64>(out, rows);
    for (const Column &col : df.columns()) {
        const QByteArray name = col.name().toUtf8();
        put<quint32>(out, quint32(name.size()));
        out.append(name);
        put<quint8>(out, quint8(col.dtype()));
        put<quint8>(out, col.is_nested() ? 1 : 0);
        const bool nulls = col.has_nulls();
        put<quint8>(out, nulls ? 1 : 0);
        if (nulls) {
            const qsizetype at = out.size();
            out.resize(at + rows);
            char *flags = out.data() + at;
            for (qint64 r = 0; r < rows; ++r)
                flags[r] = col.is_null(r) ? 1 : 0;
        }
        if (col.dtype() == DType::Object) {
            // Kept as an index and not as a pointer, because a later resize or append may move the
            // array. The offsets are filled in before the texts are appended behind them.
            const qsizetype at = out.size();
            out.resize(at + (rows + 1) * 8);
            quint64 offset = 0;
            for (qint64 r = 0; r < rows; ++r) {
                // Each row stores the sum of the sizes before it: texts of 2, 0 and 1 bytes give
                // 0, 2, 2 and, after the loop, 3.
                std::memcpy(out.data() + at + r * 8, &offset, 8);
                offset += col.string_view(r).size();
            }
            std::memcpy(out.data() + at + rows * 8, &offset, 8);
            for (qint64 r = 0; r < rows; ++r) {
                const std::string_view sv = col.string_view(r);
                out.append(sv.data(), qsizetype(sv.size()));
            }
        } else {
            out.append(fixed_values(col), qsizetype(rows * qint64(fixed_width(col.dtype()))));
        }
    }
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
    DataFrameBuilder builder;
    for (quint32 c = 0; c < columns; ++c) {
        const quint32 name_size = in.get<quint32>();
        const QString name = QString::fromUtf8(in.take(name_size), qsizetype(name_size));
        const quint8 type_code = in.get<quint8>();
        // The writer stores the DType's own number, so the order of the enumerators is part of the
        // format, and this check takes Object as the highest of them.
        if (type_code > quint8(DType::Object))
            damaged();
        const DType type = DType(type_code);
        const bool nested = in.get<quint8>() != 0;
        const bool has_nulls = in.get<quint8>() != 0;
        const char *nulls = has_nulls ? in.take(quint64(rows)) : nullptr;
        const int col = builder.add_column(name, type, nested);
        zlv_detail::ColumnData &data = *builder.impl().columns[size_t(col)];
        data.reserve(rows);
        data.grow(rows);
        if (type == DType::Object) {
            const char *offsets = in.take(quint64(rows + 1) * 8);
            // With 3 rows there are 4 offsets, and the one at index 3 tells how many bytes of text
            // to take next.
            const quint64 total = cell<quint64>(offsets, rows);
            const char *text = in.take(total);
            quint64 from = cell<quint64>(offsets, 0);
            for (qint64 r = 0; r < rows; ++r) {
                const quint64 to = cell<quint64>(offsets, r + 1);
                // Checked for each row before its text is touched, so the slice handed to
                // set_string lies inside the text.
                if (to < from || to > total)
                    damaged();
                data.set_string(r, text + from, size_t(to - from));
                from = to;
            }
        } else {
            const size_t width = fixed_width(type);
            std::memcpy(data.fixed.data(), in.take(quint64(rows) * width), size_t(rows) * width);
            // Only false and true are booleans.
            if (type == DType::Bool) {
                quint8 *values = data.mutable_values<quint8>();
                for (qint64 r = 0; r < rows; ++r)
                    values[r] = values[r] ? 1 : 0;
            }
        }
        for (qint64 r = 0; nulls && r < rows; ++r) {
            if (nulls[r])
                data.set_null(r);
        }
        // A NaN is missing however it came.
        if (type == DType::Float64 || type == DType::Float32) {
            for (qint64 r = 0; r < rows; ++r) {
                if (type == DType::Float64 ? std::isnan(data.values<double>()[r]) : std::isnan(data.values<float>()[r]))
                    data.set_null(r);
            }
        }
    }
    // Bytes left over after the last column mean that the counts and the content disagree, which
    // is damage as well.
    if (!in.at_end())
        damaged();
    return builder.build();
}
