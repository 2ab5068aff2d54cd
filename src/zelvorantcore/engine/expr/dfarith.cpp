// Formula arithmetic over a frame's columns for rows a filter picked, in memory on every engine
// thread: the picked rows' operands are read a block at a time, then each operation runs as a
// plain loop over the block. Rows a filter left out are never read.

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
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

constexpr qsizetype BLOCK = 1024;

int slot_count(const Arithmetic &node)
{
    if (node.kind != Arithmetic::OPERATION)
        return 1;
    return 1 + slot_count(*node.a) + slot_count(*node.b);
}

// The values of the rows listed, as doubles or (for whole numbers) as 64-bit integers, whether
// each is missing (NULL in SQL; a NaN the arithmetic makes is a value there, as here) and whether
// a whole-number result in it did not fit 64 bits.
class BlockRun
{
public:
    BlockRun(const std::vector<Column> &columns, const Arithmetic &root)
        : m_columns(columns), m_values(size_t(slot_count(root)) * BLOCK), m_ints(size_t(slot_count(root)) * BLOCK),
          m_missing(size_t(slot_count(root)) * BLOCK), m_overflow(size_t(slot_count(root)) * BLOCK)
    {}

    const double *values() const { return m_values.data(); }
    const qint64 *ints() const { return m_ints.data(); }
    const quint8 *missing() const { return m_missing.data(); }
    const quint8 *overflow() const { return m_overflow.data(); }

    // Evaluates `node` into slot `slot`; its operands go to the slots after it. Returns the
    // slot after the last one it used.
    int eval(const Arithmetic &node, int slot, const qsizetype *rows, qsizetype n)
    {
        if (n <= 0)
            return slot + slot_count(node);
        double *__restrict v = m_values.data() + size_t(slot) * BLOCK;
        qint64 *__restrict w = m_ints.data() + size_t(slot) * BLOCK;
        quint8 *__restrict m = m_missing.data() + size_t(slot) * BLOCK;
        quint8 *__restrict o = m_overflow.data() + size_t(slot) * BLOCK;
        switch (node.kind) {
        case Arithmetic::CONSTANT:
            std::fill(v, v + n, node.value);
            std::fill(w, w + n, qint64(node.value));
            std::fill(m, m + n, quint8(0));
            std::fill(o, o + n, quint8(0));
            return slot + 1;
        case Arithmetic::COLUMN:
            if (node.whole)
                load(m_columns[size_t(node.column)], rows, n, w, m);
            else
                load(m_columns[size_t(node.column)], rows, n, v, m);
            std::fill(o, o + n, quint8(0));
            return slot + 1;
        case Arithmetic::OPERATION:
            break;
        }
        const int second = eval(*node.a, slot + 1, rows, n);
        const int end = eval(*node.b, second, rows, n);
        const size_t xs = size_t(slot + 1) * BLOCK, ys = size_t(second) * BLOCK;
        const quint8 *__restrict xm = m_missing.data() + xs;
        const quint8 *__restrict ym = m_missing.data() + ys;
        const quint8 *__restrict xo = m_overflow.data() + xs;
        const quint8 *__restrict yo = m_overflow.data() + ys;
        for (qsizetype i = 0; i < n; ++i)
            m[i] = quint8(xm[i] | ym[i]);
        for (qsizetype i = 0; i < n; ++i)
            o[i] = quint8(xo[i] | yo[i]);
        if (node.whole) {
            // As SQL computes it: exactly, and a result that does not fit fails, unless an
            // operand is missing.
            const qint64 *__restrict x = m_ints.data() + xs;
            const qint64 *__restrict y = m_ints.data() + ys;
            for (qsizetype i = 0; i < n; ++i) {
                long long r;
                bool over;
                if (node.op == '+')
                    over = __builtin_add_overflow(x[i], y[i], &r);
                else if (node.op == '-')
                    over = __builtin_sub_overflow(x[i], y[i], &r);
                else
                    over = __builtin_mul_overflow(x[i], y[i], &r);
                w[i] = r;
                o[i] |= quint8(over && !m[i]);
            }
            return end;
        }
        // Whole-number operands of a decimal operation are taken as doubles.
        const double *__restrict x = as_doubles(*node.a, xs, n);
        const double *__restrict y = as_doubles(*node.b, ys, n);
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
        default:
            for (qsizetype i = 0; i < n; ++i)
                v[i] = x[i] / y[i];
            break;
        }
        if (node.op == '/') {
            // Division by zero gives a missing value.
            for (qsizetype i = 0; i < n; ++i)
                m[i] |= quint8(y[i] == 0);
        }
        return end;
    }

private:
    const double *as_doubles(const Arithmetic &node, size_t at, qsizetype n)
    {
        double *v = m_values.data() + at;
        if (node.whole) {
            const qint64 *w = m_ints.data() + at;
            for (qsizetype i = 0; i < n; ++i)
                v[i] = double(w[i]);
        }
        return v;
    }

    template <typename T, typename Out>
    static void load_as(const Column &c, const qsizetype *__restrict rows, qsizetype n, Out *__restrict v, quint8 *__restrict m)
    {
        const T *__restrict cells = c.values<T>();
        for (qsizetype i = 0; i < n; ++i)
            v[i] = Out(cells[rows[i]]);
        if constexpr (std::is_floating_point_v<T>) {
            for (qsizetype i = 0; i < n; ++i)
                m[i] = quint8(std::isnan(v[i]));
        } else {
            std::fill(m, m + n, quint8(0));
        }
        const ColumnData &d = *c.data();
        if (!d.valid.empty()) {
            const quint8 *__restrict valid = d.valid.data() + c.offset();
            for (qsizetype i = 0; i < n; ++i)
                m[i] |= quint8(!valid[rows[i]]);
        }
    }

    template <typename Out>
    static void load(const Column &c, const qsizetype *rows, qsizetype n, Out *v, quint8 *m)
    {
        // Whole numbers are read as 64-bit integers only from columns whose values all fit.
        constexpr bool WHOLE = std::is_same_v<Out, qint64>;
        switch (c.dtype()) {
        case DType::Int8: load_as<qint8>(c, rows, n, v, m); break;
        case DType::Int16: load_as<qint16>(c, rows, n, v, m); break;
        case DType::Int32: load_as<qint32>(c, rows, n, v, m); break;
        case DType::Int64: load_as<qint64>(c, rows, n, v, m); break;
        case DType::UInt8: load_as<quint8>(c, rows, n, v, m); break;
        case DType::UInt16: load_as<quint16>(c, rows, n, v, m); break;
        case DType::UInt32: load_as<quint32>(c, rows, n, v, m); break;
        case DType::UInt64:
            if (WHOLE)
                throw ZLVError(QStringLiteral("A formula's column \"%1\" is not of 64-bit whole numbers.").arg(c.name()));
            load_as<quint64>(c, rows, n, v, m);
            break;
        case DType::Float32:
        case DType::Float64:
            if (WHOLE)
                throw ZLVError(QStringLiteral("A formula's column \"%1\" is not of whole numbers.").arg(c.name()));
            if (c.dtype() == DType::Float32)
                load_as<float>(c, rows, n, v, m);
            else
                load_as<double>(c, rows, n, v, m);
            break;
        default: throw ZLVError(QStringLiteral("A formula's column \"%1\" is not a number column.").arg(c.name()));
        }
    }

    const std::vector<Column> &m_columns;
    std::vector<double> m_values;
    std::vector<qint64> m_ints;
    std::vector<quint8> m_missing;
    std::vector<quint8> m_overflow;
};

} // namespace

Column zlv_detail::arithmetic_on_picks(const std::vector<Column> &columns, const Arithmetic &root,
                                       const RowPicks &picks, const QString &name, const std::atomic_bool *cancel)
{
    const int ranges = int(picks.offsets.size());
    std::vector<qsizetype> first(size_t(ranges) + 1, 0); // each range's first picked row
    for (int r = 0; r < ranges; ++r)
        first[size_t(r) + 1] = first[size_t(r)] + qsizetype(picks.offsets[size_t(r)].size());
    const qsizetype n = first.back();
    const bool whole = root.whole;
    auto out = std::make_shared<ColumnData>();
    out->dtype = whole ? DType::Int64 : DType::Float64;
    out->grow(n);
    out->valid.resize(size_t(n));
    std::vector<qsizetype> nulls(size_t(ranges), 0);
    std::atomic_bool too_big{false};
    parallel_for(ranges, [&](int r) {
        check_cancel(cancel);
        const std::vector<quint16> &offsets = picks.offsets[size_t(r)];
        if (offsets.empty() || too_big)
            return;
        double *__restrict values = out->mutable_values<double>() + first[size_t(r)];
        qint64 *__restrict ints = out->mutable_values<qint64>() + first[size_t(r)];
        quint8 *__restrict valid = out->valid.data() + first[size_t(r)];
        const qsizetype base = qsizetype(r) * RowPicks::RANGE;
        BlockRun run(columns, root);
        qsizetype missing = 0;
        std::array<qsizetype, BLOCK> at;
        for (size_t p = 0; p < offsets.size(); p += size_t(BLOCK)) {
            // The next picked rows, only they computed.
            const qsizetype len = std::min(BLOCK, qsizetype(offsets.size() - p));
            for (qsizetype i = 0; i < len; ++i)
                at[size_t(i)] = base + offsets[p + size_t(i)];
            run.eval(root, 0, at.data(), len);
            const quint8 *m = run.missing();
            const quint8 *o = run.overflow();
            for (qsizetype i = 0; i < len; ++i) {
                if (o[i]) {
                    too_big = true;
                    return;
                }
            }
            if (whole) {
                const qint64 *v = run.ints();
                for (qsizetype i = 0; i < len; ++i)
                    ints[p + size_t(i)] = m[i] ? 0 : v[i];
            } else {
                // A missing value is NaN and not valid, as the engine's results hold it.
                const double *v = run.values();
                for (qsizetype i = 0; i < len; ++i)
                    values[p + size_t(i)] = m[i] ? std::numeric_limits<double>::quiet_NaN() : v[i];
            }
            for (qsizetype i = 0; i < len; ++i) {
                valid[p + size_t(i)] = quint8(!m[i]);
                missing += m[i];
            }
        }
        nulls[size_t(r)] = missing;
    });
    check_cancel(cancel);
    if (too_big)
        throw ZLVError(QStringLiteral("A whole-number result of the formula does not fit 64 bits."));
    for (const qsizetype missing : nulls)
        out->nulls += missing;
    if (out->nulls == 0)
        out->valid.release();
    return Column(name, std::shared_ptr<const ColumnData>(std::move(out)), 0, n);
}

namespace {

std::unique_ptr<Arithmetic> arithmetic_node(const ExprTyped &node, const std::vector<Column> &columns)
{
    auto out = std::make_unique<Arithmetic>();
    switch (node.op) {
    case ExprTyped::COLUMN:
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].name() != node.name)
                continue;
            if (!dtype_is_numeric(columns[c].dtype()) || columns[c].is_nested())
                return {};
            out->kind = Arithmetic::COLUMN;
            out->column = int(c);
            // Unsigned 64-bit values may not fit a signed 64-bit whole number.
            out->whole = dtype_is_integer(columns[c].dtype()) && columns[c].dtype() != DType::UInt64;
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
        if (v > (qint64(1) << 53) || v < -(qint64(1) << 53))
            return {};
        out->value = double(v);
        out->whole = true;
        return out;
    }
    case ExprTyped::ARITHMETIC: {
        if (node.args.size() != 2 || !node.args[0] || !node.args[1])
            return {};
        const bool whole = node.type == ExprType::INTEGER;
        if (node.type != ExprType::DECIMAL && !whole)
            return {};
        // SQL divides in decimals, and its whole-number operations are + - *.
        if (node.name != QLatin1String("+") && node.name != QLatin1String("-") && node.name != QLatin1String("*")
            && (whole || node.name != QLatin1String("/")))
            return {};
        out->kind = Arithmetic::OPERATION;
        out->op = char(node.name.at(0).toLatin1());
        out->whole = whole;
        out->a = arithmetic_node(*node.args[0], columns);
        out->b = arithmetic_node(*node.args[1], columns);
        if (!out->a || !out->b || (whole && (!out->a->whole || !out->b->whole)))
            return {};
        return out;
    }
    default:
        return {};
    }
}

} // namespace

std::unique_ptr<Arithmetic> zlv_detail::arithmetic_of(const ExprTyped &node, const std::vector<Column> &columns)
{
    // A lone column or literal is given in its own type, which is not always these.
    std::unique_ptr<Arithmetic> tree = arithmetic_node(node, columns);
    if (!tree || tree->kind != Arithmetic::OPERATION)
        return {};
    return tree;
}
