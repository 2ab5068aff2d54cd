// The Parquet reader: a file read into a frame from its footer, column plans and chunks, and the
// answers about a file (its rows, row groups, extent, page checksums) for those who ask.

#include "parquet_read.h"
#include "parquet_p.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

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

using namespace zlv_parquet;

namespace {

// Works in a fixed order: footer, column plans, choice of row groups, one task per column chunk,
// then the frame. Failures leave as exceptions, which read_source turns into nullptr or an error
// for the caller.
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
    // With a pick, the estimate shrinks in proportion: a frame of 800 MB over 1,000,000 rows with
    // 10,000 wanted counts as 8 MB. A negative pick.rows leaves the full estimate in place.
    double needed = double(extent.frame_bytes);
    if (pick.kind != ParquetRowPick::All && pick.rows >= 0 && extent.rows > pick.rows)
        needed *= double(pick.rows) / double(extent.rows);
    // A negative answer skips the check. The bad_alloc thrown here ends as nullptr in read_source,
    // just as a real failed allocation does.
    if (const qint64 available = OSHelper::available_memory(); available >= 0 && needed > double(available))
        throw std::bad_alloc();

    // Every column this reader does not take is named, so that a file no reader reads says
    // what in it is not read.
    std::vector<std::unique_ptr<Target>> targets;
    QSet<QString> names;
    QStringList features;
    DataFrameBuilder builder;
    // The schema is a flat list with the root at 0, each element followed by its descendants. For
    // a root holding a leaf, a map of four elements and another leaf, `at` goes 1, 2, 6, 7, and 7
    // is also the size of the list.
    size_t at = 1;
    for (int c = 0; c < meta.schema.front().num_children; ++c) {
        const size_t subtree = subtree_size(meta.schema, at);
        const SchemaElement &e = meta.schema[at];
        const size_t element = at;
        // Advanced before either `continue` below, so that a column that cannot be taken still
        // moves the walk on to the next one.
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
                // A NotRead without features names nothing to collect and ends the read at once;
                // one with features only adds to the list, so the remaining columns are still
                // looked at.
                if (n.features.isEmpty())
                    throw;
                features << n.features;
                continue;
            }
        }
        // DuckDB's reader renames repeated names in its own way.
        const QString folded = target->plan.name.toCaseFolded();
        // Compared case-folded, so "Price" and "price" count as repeated.
        if (names.contains(folded))
            not_read();
        names.insert(folded);
        builder.add_column(target->plan.name, target->map_keys ? DType::Object : target->plan.dtype, target->map_keys);
        // A skipped column has put a feature on the list, which ends the read below. Past that
        // point targets[c] is therefore the c-th top-level column, and the chunks of a row group
        // can be matched to it by index.
        targets.push_back(std::move(target));
    }
    if (at != meta.schema.size())
        not_read();
    // The checks come before the throw because a Refused from them must reach the user as an
    // error; NotRead would merely hand the file on.
    if (!features.isEmpty()) {
        check_held_values(source, meta, cancel);
        check_variant_columns(source, meta, cancel);
        throw NotRead{features};
    }

    qsizetype total = 0;
    for (const RowGroupMeta &g : meta.groups) {
        // The running total is held to 2^40 rows. Subtracting it from the limit, rather than
        // adding g.rows to it, keeps a huge declared count from overflowing. The chunk count must
        // equal the target count, as chunks are indexed by target below.
        if (g.rows < 0 || g.rows > (qsizetype(1) << 40) - total || g.chunks.size() != targets.size())
            not_read();
        total += g.rows;
    }
    // Only the row groups that hold rows the read keeps are read; `kept` becomes their places
    // among the rows read.
    std::optional<std::vector<qint64>> kept = picked_rows(pick, total);
    // Without a pick every group is marked for reading.
    std::vector<bool> read_group(meta.groups.size(), !kept);
    qsizetype rows = total;
    if (kept) {
        rows = 0;
        qsizetype group_start = 0;
        size_t k = 0;
        // Takes kept rows in ascending order, since k only moves forward. With groups of 100, 50
        // and 100 rows and kept rows 10, 160 and 170, the first and third groups are read: 10
        // stays, the others lose 150 - 100 = 50 and become 110 and 120, and rows ends at 200.
        for (size_t g = 0; g < meta.groups.size(); ++g) {
            const qsizetype group_end = group_start + meta.groups[g].rows;
            const size_t first = k;
            while (k < kept->size() && (*kept)[k] < group_end)
                (*kept)[k++] -= group_start - rows;
            if (k > first) {
                read_group[g] = true;
                // Added only after the group's entries are rewritten, because until then `rows` is
                // the place where this group starts among the rows read.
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
        // Counted before the skip below, so file_row includes groups that are not read while
        // first_row does not. In the example above, the third group has first_row 100 and file_row
        // 150.
        file_row += gi > 0 ? meta.groups[gi - 1].rows : 0;
        if (!read_group[gi])
            continue;
        for (size_t c = 0; c < targets.size(); ++c) {
            const ChunkMeta &chunk = g.chunks[c];
            // A map's chunk counts its keys and empty or missing maps, at least one a row.
            if (chunk.elsewhere || chunk.type != targets[c]->plan.physical
                || (targets[c]->map_keys ? chunk.num_values < g.rows : chunk.num_values != g.rows))
                not_read();
            // A group without rows still has its chunks checked above but gets no task.
            if (g.rows == 0)
                continue;
            if (chunk.codec != UNCOMPRESSED && chunk.codec != SNAPPY && chunk.codec != GZIP && chunk.codec != ZSTD
                && chunk.codec != LZ4_HADOOP && chunk.codec != LZ4_RAW)
                unsupported(targets[c]->plan.name, QStringLiteral("%1 compression").arg(codec_name(chunk.codec)));
            auto task = std::make_unique<Task>();
            task->target = targets[c].get();
            std::tie(task->offset, task->size) = chunk_range(chunk, size);
            task->codec = chunk.codec;
            // For a map this may exceed task->rows, as a row with three keys has three entries;
            // for other columns the two are equal.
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
        // Emptied on failure as well as on success, so that what the read gathered there does not
        // stay behind it.
        scratch() = Scratch();
        throw;
    }
    scratch() = Scratch();

    // Rows of chunks that had no missing values, in columns that do have some.
    zlv_detail::parallel_for(int(tasks.size()), [&](int i) {
        const Task &task = *tasks[size_t(i)];
        // If a column's first group of 100 rows has no missing values and its second has some, the
        // first task wrote no valid bytes, and bytes 0 to 99 are set to 1 here. Each task touches
        // only its own rows, so the tasks can run side by side.
        if (task.target->has_valid && !task.wrote_valid)
            std::memset(task.target->column->valid.data() + task.first_row, 1, size_t(task.rows));
    });
    // Done on one thread, since tasks of different row groups add to the same column. The tasks
    // end with this function, so what the frame needs from them is handed over before it is built.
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
    // Groups were read whole; this narrows them to the picked rows, using the places worked out
    // above.
    std::vector<qsizetype> places(kept->begin(), kept->end());
    return df->take(places);
}

// Sorts the outcomes: nullptr leaves the file to another reader, while an exception is final for
// the caller.
DataFrame::Ptr read_source(const Source &source, const std::atomic_bool *cancel, const ParquetRowPick &pick,
                           QStringList *unsupported)
{
    try {
        return read_file(source, cancel, pick);
    } catch (const NotRead &n) {
        // May be an empty list, when the file was given up without a feature to name.
        if (unsupported)
            *unsupported = n.features;
        return nullptr;
    } catch (const Damaged &d) {
        // The ZLVError clause below does not catch this one, as the handlers of one try block do
        // not cover each other; damage therefore reaches the caller.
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
    // Cleared up front, so that a list from an earlier call is not taken for this file's when the
    // read succeeds or fails for another reason.
    if (unsupported)
        unsupported->clear();
    // QFileInfo gives 0 for a file that does not exist, so a missing file and an empty one both
    // return nullptr.
    const qint64 size = QFileInfo(path).size();
    return size > 0 ? read_source(Source(path, size_t(size)), cancel, pick, unsupported) : nullptr;
}

// Runs the checks on values without building a frame. A file that cannot be read or is damaged
// passes silently; a refusal becomes a UserError.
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
        // The same walk as in read_file, here only to confirm that the subtrees cover the schema
        // exactly before the checks use it.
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

// Reads the footer alone. -1 means that the count is not known, while 0 is a real answer for a
// file without rows.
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
            // One negative count drops the whole list, so a caller never gets part of the groups.
            // An empty result may also mean a file with no row groups.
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

// False only when a stored checksum was compared and differed. What cannot be checked, such as an
// encrypted file, an unreadable footer or a page without a checksum, counts as matching.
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
    // Shared by all the chunk walks: the first mismatch makes the others stop at their next page.
    // Relaxed loads suffice, since seeing the flag late costs only some extra reading.
    std::atomic_bool bad{false};
    zlv_detail::parallel_for(int(chunks.size()), [&](int i) {
        // Only the headers are read where pages carry no checksum; a header that does not read
        // ends the walk of its chunk, as it is DuckDB's reader that reads the file.
        PodArray<char> buffer;
        auto [pos, left] = chunks[size_t(i)];
        try {
            while (left > 0 && !bad.load(std::memory_order_relaxed)) {
                zlv_detail::check_cancel(cancel);
                // A header's length is not known beforehand, so parsing starts with 4 KiB and
                // retries with 16 times as much: 4096, 65536, 1048576, then 16777216 bytes. It
                // gives up at that size or once the window holds all that is left of the chunk.
                size_t window = std::min<size_t>(left, 4096);
                PageHeader h;
                size_t header = 0;
                for (;;) {
                    const quint8 *b = source.bytes(pos, window, buffer);
                    Thrift t(b, b + window);
                    try {
                        h = read_page_header(t);
                        // Kept as a length, not a pointer, because reading the body below reuses
                        // the buffer.
                        header = size_t(t.position() - b);
                        break;
                    } catch (const NotRead &) {
                        if (window == left || window >= (size_t(1) << 24))
                            throw;
                        window = std::min(left, window * 16);
                    }
                }
                // The header lies within the window and so within `left`, which keeps the
                // subtraction from wrapping. A page said to reach past its chunk ends the walk
                // without a verdict.
                if (quint64(h.compressed_size) > left - header)
                    return;
                // Tests whether a checksum is present, not its value, so a stored 0 is compared
                // too.
                if (h.crc) {
                    const quint8 *body = source.bytes(pos + header, size_t(h.compressed_size), buffer);
                    // Taken over the page's bytes as stored, so nothing is decompressed for this
                    // check.
                    if (quint32(crc32(0, body, uInt(h.compressed_size))) != *h.crc) {
                        bad = true;
                        return;
                    }
                }
                // Pages lie back to back: a header of 30 bytes and a body of 1000 move pos on by
                // 1030 and shrink left by as much.
                pos += header + size_t(h.compressed_size);
                left -= header + size_t(h.compressed_size);
            }
        } catch (const NotRead &) {
        } catch (const std::bad_alloc &) {
        }
    });
    return !bad;
}
