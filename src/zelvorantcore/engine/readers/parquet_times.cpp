// The Parquet reader's checks of times: INT96 times beyond the dates the frame holds and times
// of day outside a day are refused, in files this reader reads and in those it leaves to
// DuckDB's reader.

#include "parquet_p.h"

#include "zelvorantcore/base/os_helper.h"

namespace zlv_parquet {

namespace {

void refuse_times_outside_a_day(const Source &source, const FileMeta &meta, const std::vector<std::unique_ptr<Target>> &targets,
                                const std::vector<size_t> &leaves, const std::atomic_bool *cancel);

} // namespace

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

namespace {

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

} // namespace

} // namespace zlv_parquet
