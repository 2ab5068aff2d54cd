#pragma once

// Storage of frame columns, shared by the frame, its builder and the DuckDB bridge.
// Only the core library's sources include this header.

#include "dataframe.h"

#include <cstring>
#include <memory>
#include <vector>

namespace zlv_detail {

size_t dtype_width(DType type);

// Column storage. Fixed-width types live in `fixed`; text in `blocks` that never move once
// allocated, addressed per row by pointer and length. `valid` is empty while no value is missing.
struct ColumnData
{
    DType dtype = DType::Object;
    bool nested = false;
    qsizetype length = 0;

    std::vector<char> fixed;

    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<size_t> block_sizes;
    size_t block_used = 0;
    std::vector<const char *> str_ptr;
    std::vector<quint32> str_len;

    std::vector<quint8> valid;
    qsizetype nulls = 0;

    template <typename T>
    const T *values() const { return reinterpret_cast<const T *>(fixed.data()); }
    template <typename T>
    T *mutable_values() { return reinterpret_cast<T *>(fixed.data()); }

    bool is_valid(qsizetype row) const { return valid.empty() || valid[size_t(row)]; }

    void reserve(qsizetype rows);
    // Grows by `rows` entries, all valid, fixed values zeroed; returns the first new row.
    qsizetype grow(qsizetype rows);
    void set_null(qsizetype row);
    // Copies text into the blocks and points the row at it.
    void set_string(qsizetype row, const char *data, size_t size);
    qint64 memory_bytes() const;

private:
    char *allocate_text(size_t size);
};

} // namespace zlv_detail

struct DataFrameBuilder::Impl
{
    std::vector<QString> names;
    std::vector<std::shared_ptr<zlv_detail::ColumnData>> columns;
};
