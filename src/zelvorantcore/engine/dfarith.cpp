// Decimal arithmetic over a frame's columns for rows a filter picked, in memory on every engine
// thread: each block of rows is computed whole (plain loops over the columns, no lookups), then
// the picked rows' values are kept. Blocks without a picked row are skipped.

#include "dataframe.h"
#include "dataframe_p.h"
#include "exprtree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

using zlv_detail::Arithmetic;
using zlv_detail::ColumnData;

namespace {

// Rows computed in one go. Every slot in BlockRun is this long, so eval must not be given a larger
// n.
constexpr qsizetype BLOCK = 1024;

// Counts the scratch slots a subtree takes, one per node. For (a + b) * c that is 1 + 3 + 1 = 5.
// eval hands out slots in the same order, so the two must change together.
int slot_count(const Arithmetic &node)
{
    if (node.kind != Arithmetic::OPERATION)
        return 1;
    return 1 + slot_count(*node.a) + slot_count(*node.b);
}

// The values of rows [row, row + n) as doubles and whether each is missing (NULL in SQL; a
// NaN the arithmetic makes is a value there, as here).
class BlockRun
{
public:
    // Both buffers are sized for the whole tree once, so eval allocates nothing per block. The
    // columns are kept by reference and must outlive the run.
    BlockRun(const std::vector<Column> &columns, const Arithmetic &root)
        : m_columns(columns), m_values(size_t(slot_count(root)) * BLOCK), m_missing(size_t(slot_count(root)) * BLOCK)
    {}

    // After eval(root, 0, ...) the root's result lies in slot 0, at the start of the buffer. The
    // next block overwrites it.
    const double *values() const { return m_values.data(); }
    const quint8 *missing() const { return m_missing.data(); }

    // Evaluates `node` into slot `slot`; its operands go to the slots after it. Returns the
    // slot after the last one it used.
    int eval(const Arithmetic &node, int slot, qsizetype row, qsizetype n)
    {
        // Nothing to compute, but the return value still steps over the whole subtree, so the
        // caller's slot numbers stay right.
        if (n <= 0)
            return slot + slot_count(node);
        // The __restrict promise holds because a node and its two operands write to different
        // BLOCK-long pieces of the buffers.
        double *__restrict v = m_values.data() + size_t(slot) * BLOCK;
        quint8 *__restrict m = m_missing.data() + size_t(slot) * BLOCK;
        switch (node.kind) {
        case Arithmetic::CONSTANT:
            std::fill(v, v + n, node.value);
            std::fill(m, m + n, quint8(0));
            return slot + 1;
        case Arithmetic::COLUMN:
            // The index counts into the vector given to the constructor, so that vector must have
            // the order arithmetic_of saw when it built the tree.
            load(m_columns[size_t(node.column)], row, n, v, m);
            return slot + 1;
        case Arithmetic::OPERATION:
            break;
        }
        // For (a + b) * c at slot 0, a + b takes slot 1 with a in 2 and b in 3, so `second` is 4.
        // Then c takes slot 4 and `end` is 5.
        const int second = eval(*node.a, slot + 1, row, n);
        const int end = eval(*node.b, second, row, n);
        const double *__restrict x = m_values.data() + size_t(slot + 1) * BLOCK;
        const double *__restrict y = m_values.data() + size_t(second) * BLOCK;
        const quint8 *__restrict xm = m_missing.data() + size_t(slot + 1) * BLOCK;
        const quint8 *__restrict ym = m_missing.data() + size_t(second) * BLOCK;
        switch (node.op) {
        case '+':
            for (qsizetype i = 0; i < n; ++i)
                v[i] = x[i] + y[i];
            break;
        case '-':
            for (qsizetype i = 0; i < n; ++i)
                v[i] = x[i] - y[i];
            break;
        case '*':
            for (qsizetype i = 0; i < n; ++i)
                v[i] = x[i] * y[i];
            break;
        // Division is whatever is left over: arithmetic_of lets through just + - * and /.
        default:
            for (qsizetype i = 0; i < n; ++i)
                v[i] = x[i] / y[i];
            break;
        }
        // One missing operand makes the result missing. The number computed beside it is
        // meaningless and is hidden by this mask.
        for (qsizetype i = 0; i < n; ++i)
            m[i] = quint8(xm[i] | ym[i]);
        if (node.op == '/') {
            // Division by zero gives a missing value.
            for (qsizetype i = 0; i < n; ++i)
                m[i] |= quint8(y[i] == 0);
        }
        return end;
    }

private:
    // Widens the cells to doubles, so 64-bit integers beyond 2^53 are rounded. The mask is written
    // first and then added to from the validity bytes.
    template <typename T>
    static void load_as(const Column &c, qsizetype row, qsizetype n, double *__restrict v, quint8 *__restrict m)
    {
        const T *__restrict cells = c.values<T>() + row;
        for (qsizetype i = 0; i < n; ++i)
            v[i] = double(cells[i]);
        // A NaN cell counts as missing in float columns. Integer columns have none, but the mask
        // still has to be cleared of the previous block's marks.
        if constexpr (std::is_floating_point_v<T>) {
            for (qsizetype i = 0; i < n; ++i)
                m[i] = quint8(std::isnan(v[i]));
        } else {
            std::fill(m, m + n, quint8(0));
        }
        const ColumnData &d = *c.data();
        if (!d.valid.empty()) {
            // The validity bytes are indexed from the start of the column's data, so the column's
            // offset is added by hand. OR keeps the NaN marks set above.
            const quint8 *__restrict valid = d.valid.data() + c.offset() + row;
            for (qsizetype i = 0; i < n; ++i)
                m[i] |= quint8(!valid[i]);
        }
    }

    static void load(const Column &c, qsizetype row, qsizetype n, double *v, quint8 *m)
    {
        switch (c.dtype()) {
        case DType::Int8: load_as<qint8>(c, row, n, v, m); break;
        case DType::Int16: load_as<qint16>(c, row, n, v, m); break;
        case DType::Int32: load_as<qint32>(c, row, n, v, m); break;
        case DType::Int64: load_as<qint64>(c, row, n, v, m); break;
        case DType::UInt8: load_as<quint8>(c, row, n, v, m); break;
        case DType::UInt16: load_as<quint16>(c, row, n, v, m); break;
        case DType::UInt32: load_as<quint32>(c, row, n, v, m); break;
        case DType::UInt64: load_as<quint64>(c, row, n, v, m); break;
        case DType::Float32: load_as<float>(c, row, n, v, m); break;
        case DType::Float64: load_as<double>(c, row, n, v, m); break;
        default: throw ZLVError(QStringLiteral("A formula's column \"%1\" is not a number column.").arg(c.name()));
        }
    }

    const std::vector<Column> &m_columns;
    std::vector<double> m_values;
    std::vector<quint8> m_missing;
};

} // namespace

// Returns one row per pick, in pick order. The offsets of each range must be ascending, since the
// loop below moves forward through them once, and range r stands for the rows from r *
// RowPicks::RANGE on.
Column zlv_detail::arithmetic_on_picks(const std::vector<Column> &columns, qsizetype rows, const Arithmetic &root,
                                       const RowPicks &picks, const QString &name, const std::atomic_bool *cancel)
{
    const int ranges = int(picks.offsets.size());
    // Running totals: ranges with 3, 0 and 2 picks give 0, 3, 3, 5. Each range then writes to its
    // own stretch of the output without a lock, and the last total is the row count.
    std::vector<qsizetype> first(size_t(ranges) + 1, 0); // each range's first picked row
    for (int r = 0; r < ranges; ++r)
        first[size_t(r) + 1] = first[size_t(r)] + qsizetype(picks.offsets[size_t(r)].size());
    const qsizetype n = first.back();
    auto out = std::make_shared<ColumnData>();
    out->dtype = DType::Float64;
    out->grow(n);
    out->valid.resize(size_t(n));
    // One counter per range, so threads share none. They are added up after the parallel part.
    std::vector<qsizetype> nulls(size_t(ranges), 0);
    parallel_for(ranges, [&](int r) {
        check_cancel(cancel);
        const std::vector<quint16> &offsets = picks.offsets[size_t(r)];
        if (offsets.empty())
            return;
        double *__restrict values = out->mutable_values<double>() + first[size_t(r)];
        quint8 *__restrict valid = out->valid.data() + first[size_t(r)];
        const qsizetype base = qsizetype(r) * RowPicks::RANGE;
        // The scratch blocks belong to this range alone, because eval overwrites them.
        BlockRun run(columns, root);
        qsizetype missing = 0;
        size_t p = 0;
        while (p < offsets.size()) {
            // The block of the next picked row, computed whole.
            const qsizetype start = qsizetype(offsets[p]) / BLOCK * BLOCK;
            // A pick at offset 2500 gives start 2048. The block has 1024 rows, or 952 if the frame
            // ends 3000 rows after `base`.
            const qsizetype len = std::min(BLOCK, rows - base - start);
            run.eval(root, 0, base + start, len);
            const double *v = run.values();
            const quint8 *m = run.missing();
            for (; p < offsets.size() && qsizetype(offsets[p]) < start + len; ++p) {
                const qsizetype i = qsizetype(offsets[p]) - start;
                // A missing value is NaN and not valid, as the engine's results hold it.
                values[p] = m[i] ? std::numeric_limits<double>::quiet_NaN() : v[i];
                valid[p] = quint8(!m[i]);
                missing += m[i];
            }
        }
        nulls[size_t(r)] = missing;
    });
    // A range tests the flag just once, at its start, so it is looked at again before the result
    // is built.
    check_cancel(cancel);
    for (const qsizetype missing : nulls)
        out->nulls += missing;
    if (out->nulls == 0)
        out->valid.release();
    return Column(name, std::shared_ptr<const ColumnData>(std::move(out)), 0, n);
}

// Builds the tree bottom up. One part it cannot take makes the whole result null, so the caller
// gets either a full tree or none.
std::unique_ptr<Arithmetic> zlv_detail::arithmetic_of(const ExprTyped &node, const std::vector<Column> &columns)
{
    auto out = std::make_unique<Arithmetic>();
    switch (node.op) {
    case ExprTyped::COLUMN:
        // The first column whose name matches exactly, case included, decides. If it is nested or
        // not numeric the search ends with null.
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].name() != node.name)
                continue;
            if (!dtype_is_numeric(columns[c].dtype()) || columns[c].is_nested())
                return {};
            out->kind = Arithmetic::COLUMN;
            out->column = int(c);
            return out;
        }
        return {};
    case ExprTyped::LITERAL: {
        // Whole numbers a double holds exactly; decimal literals are left to SQL, which reads
        // their digits its own way.
        const int type = node.value.typeId();
        if (type != QMetaType::Int && type != QMetaType::LongLong)
            return {};
        const qint64 v = node.value.toLongLong();
        // The limit 2^53 itself is let in. One more, 9007199254740993, would be rounded to
        // 9007199254740992.
        if (v > (qint64(1) << 53) || v < -(qint64(1) << 53))
            return {};
        out->value = double(v);
        return out;
    }
    case ExprTyped::ARITHMETIC: {
        // Whole-number arithmetic is exact in SQL; only decimal arithmetic is done here.
        if (node.type != ExprType::DECIMAL || node.args.size() != 2 || !node.args[0] || !node.args[1])
            return {};
        // BlockRun::eval divides for any operator it does not know, so an operator added here
        // needs its own case there.
        if (node.name != QLatin1String("+") && node.name != QLatin1String("-") && node.name != QLatin1String("*")
            && node.name != QLatin1String("/"))
            return {};
        out->kind = Arithmetic::OPERATION;
        out->op = char(node.name.at(0).toLatin1());
        out->a = arithmetic_of(*node.args[0], columns);
        out->b = arithmetic_of(*node.args[1], columns);
        if (!out->a || !out->b)
            return {};
        return out;
    }
    default:
        return {};
    }
}
