// Row-for-row queries run on row ranges of their frames at once, and the parts joined again.

#include "dataframe.h"
#include "dataframe_p.h"

using zlv_detail::ColumnData;

// Joins the parts top to bottom in the order given. The checks and all allocation run first on the
// calling thread, so that the copying can then be split into tasks that write to separate places.
// No parts give an empty frame, and a single part is handed back as it is, without a copy.
DataFrame::Ptr concat_rows(const std::vector<DataFrame::Ptr> &parts)
{
    if (parts.empty())
        return DataFrame::empty();
    if (parts.size() == 1)
        return parts.front();
    const DataFrame &first = *parts.front();
    qsizetype total = 0;
    bool labelled = false;
    std::vector<qsizetype> starts;
    for (const DataFrame::Ptr &p : parts) {
        if (p->column_count() != first.column_count())
            throw ZLVError(QStringLiteral("The parts of a table differ in their columns."));
        // Types and nesting must match because the cells are later copied as raw bytes. Names are
        // not compared: the result takes those of the first part.
        for (int c = 0; c < first.column_count(); ++c) {
            if (p->column(c).dtype() != first.column(c).dtype() || p->column(c).is_nested() != first.column(c).is_nested())
                throw ZLVError(QStringLiteral("The parts of a table differ in their columns."));
        }
        // Where this part's rows begin in the result: parts of 5, 3 and 4 rows start at 0, 5 and
        // 8.
        starts.push_back(total);
        total += p->row_count();
        labelled = labelled || p->has_row_labels();
    }
    const size_t ncols = size_t(first.column_count());
    std::vector<std::shared_ptr<ColumnData>> outs(ncols);
    for (size_t ci = 0; ci < ncols; ++ci) {
        auto out = std::make_shared<ColumnData>();
        out->dtype = first.column(int(ci)).dtype();
        out->nested = first.column(int(ci)).is_nested();
        out->grow(total);
        for (const DataFrame::Ptr &p : parts) {
            const Column &c = p->column(int(ci));
            // One part with a validity array is enough to need one for the whole column. It starts
            // as all present, so parts without an array need no copy later.
            if (!c.data()->valid.empty() && out->valid.empty())
                out->valid.assign(size_t(total), quint8(1));
            if (out->dtype == DType::Object) // rows point into the parts' text blocks
                out->keep_alive.push_back(c.data());
        }
        outs[ci] = std::move(out);
    }
    auto labels = labelled ? std::make_shared<RowLabels>(size_t(total)) : nullptr;
    const int nparts = int(parts.size());
    // One task per column and part, plus an extra round for the row labels. With 3 columns and 2
    // parts there are 8 tasks: task 5 is column 2 of part 1, and tasks 6 and 7 copy labels.
    zlv_detail::parallel_for(int(ncols + 1) * nparts, [&](int task) {
        const size_t ci = size_t(task / nparts);
        const DataFrame &part = *parts[size_t(task % nparts)];
        const qsizetype at = starts[size_t(task % nparts)];
        const qsizetype n = part.row_count();
        if (ci == ncols) {
            if (labels) {
                for (qsizetype i = 0; i < n; ++i)
                    (*labels)[size_t(at + i)] = part.row_label(i);
            }
            return;
        }
        const Column &c = part.column(int(ci));
        const ColumnData &in = *c.data();
        ColumnData &out = *outs[ci];
        if (out.dtype == DType::Object) {
            // A part may be a slice that starts inside its storage, so reads begin at the column's
            // offset while writes begin at the part's place in the result.
            std::memcpy(out.str_ref.data() + at, in.str_ref.data() + c.offset(), size_t(n) * sizeof(quint64));
        } else {
            const size_t w = zlv_detail::dtype_width(out.dtype);
            std::memcpy(out.fixed.data() + size_t(at) * w, in.fixed.data() + size_t(c.offset()) * w, size_t(n) * w);
        }
        if (!out.valid.empty() && !in.valid.empty())
            std::memcpy(out.valid.data() + at, in.valid.data() + c.offset(), size_t(n));
    });
    std::vector<Column> cols(ncols);
    for (size_t ci = 0; ci < ncols; ++ci) {
        ColumnData &out = *outs[ci];
        // Missing cells are counted only after all copies are done, on one thread, since tasks of
        // the same column would otherwise share the counter.
        if (!out.valid.empty()) {
            for (qsizetype i = 0; i < total; ++i)
                out.nulls += !out.valid[size_t(i)];
        }
        cols[ci] = Column(first.column(int(ci)).name(), std::shared_ptr<const ColumnData>(std::move(outs[ci])), 0, total);
    }
    return std::make_shared<const DataFrame>(std::move(cols), std::move(labels));
}

// Returns the results in row order, one per range, or a single one when the query ran undivided.
// The query must work row for row: each run sees only its own range of the tables not marked
// whole.
std::vector<DataFrame::Ptr> run_sql_on_row_ranges(const std::vector<SqlTable> &tables, const QString &sql,
                                                  const QVariantList &params, const SqlOptions &options)
{
    qsizetype rows = -1;
    for (const SqlTable &t : tables) {
        if (t.whole && t.df)
            continue;
        // Sliced tables must have equal row counts, so that the same range picks matching rows in
        // each.
        if (!t.df || (rows >= 0 && t.df->row_count() != rows))
            return {run_sql(tables, sql, params, options)};
        rows = t.df->row_count();
    }
    // A range pays for a query of its own; small frames are one range.
    constexpr qsizetype MIN_RANGE = qsizetype(1) << 16;
    // With 200000 rows and 8 threads this gives 3 ranges. If every table is whole, rows is still
    // -1 and the division gives 0, so the query runs once.
    const int ranges = int(std::min<qsizetype>(zlv_detail::engine_threads(), rows / MIN_RANGE));
    if (ranges <= 1)
        return {run_sql(tables, sql, params, options)};
    std::vector<DataFrame::Ptr> parts(static_cast<size_t>(ranges));
    zlv_detail::parallel_for(ranges, [&](int r) {
        // Each range ends where the next starts, so no row is lost or repeated: 200000 rows in 3
        // ranges split at 66666 and 133333.
        const qsizetype start = rows * r / ranges;
        const qsizetype end = rows * (r + 1) / ranges;
        std::vector<SqlTable> sliced = tables;
        for (SqlTable &t : sliced) {
            if (!t.whole)
                t.df = t.df->slice(start, end - start);
        }
        parts[size_t(r)] = run_sql(sliced, sql, params, options);
    });
    return parts;
}

DataFrame::Ptr run_rowwise_sql(const std::vector<SqlTable> &tables, const QString &sql, const QVariantList &params,
                               const SqlOptions &options)
{
    // The options go unchanged to every range, so a row limit would count per range instead of
    // over the whole result.
    if (options.max_rows >= 0)
        return run_sql(tables, sql, params, options);
    return concat_rows(run_sql_on_row_ranges(tables, sql, params, options));
}
