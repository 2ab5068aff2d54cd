/*
 * Computes descriptive statistics and histograms for dataframe columns, builds summary tables, and
 * makes pivot tables by writing SQL and running it through run_sql. The statistics paths first
 * copy the non-missing numbers of a column into a plain vector, which one shared routine then
 * summarizes and reorders, so anything that needs the vector in row order must run before it. The
 * pivot path checks its arguments, builds one grouped query, then trims empty columns and rows
 * from the result. Nothing is kept between calls, and bad arguments are reported by throwing
 * ZLVError.
 */
#include "dfstats.h"
#include "dataframe_p.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The defaults are the answer for a column without values: count and sum are 0 and the rest stay
// NaN. A single value fills everything but std.
struct NumericSummary
{
    qint64 count = 0;
    double sum = 0;
    double mean = NaN;
    double std = NaN;
    double min = NaN;
    double max = NaN;
    double q25 = NaN;
    double q50 = NaN;
    double q75 = NaN;
};

// Missing cells are skipped, so an index in the result no longer matches a row, and the size of
// the result is the count of present values.
std::vector<double> present_values(const Column &col)
{
    std::vector<double> v;
    v.reserve(size_t(col.size()));
    for (qsizetype i = 0; i < col.size(); ++i) {
        if (auto x = col.number(i))
            v.push_back(*x);
    }
    return v;
}

// Quartiles by linear interpolation between the two nearest ranks; `v` is reordered.
NumericSummary summarize(std::vector<double> &v)
{
    NumericSummary s;
    s.count = qint64(v.size());
    if (v.empty())
        return s;
    double sum = 0;
    double mn = v[0], mx = v[0];
    for (double x : v) {
        sum += x;
        mn = std::min(mn, x);
        mx = std::max(mx, x);
    }
    s.sum = sum;
    s.mean = sum / double(v.size());
    s.min = mn;
    s.max = mx;
    if (v.size() > 1) {
        double ss = 0;
        for (double x : v)
            ss += (x - s.mean) * (x - s.mean);
        // Sample deviation, dividing by n - 1, hence the guard for at least two values. For 1, 2,
        // 3, 4 the squares add up to 5 and the result is sqrt(5 / 3), about 1.29.
        s.std = std::sqrt(ss / double(v.size() - 1));
    }
    const size_t n = v.size();
    // For 1, 2, 3, 4 and p = 0.25, pos is 0.75, so the result lies three quarters of the way from
    // 1 to 2: 1.75. The parameter done carries the rank settled by the previous call, so calls
    // must come in rising order of p.
    auto quantile = [&](double p, size_t &done) {
        const double pos = p * double(n - 1);
        const size_t lo = size_t(std::floor(pos));
        const size_t hi = std::min(lo + 1, n - 1);
        // Partial sorting is enough: afterwards v[lo] holds its sorted value and nothing behind it
        // is smaller. Earlier calls left nothing larger before done, so the search can start
        // there.
        std::nth_element(v.begin() + ptrdiff_t(done), v.begin() + ptrdiff_t(lo), v.end());
        const double a = v[lo];
        double b = a;
        if (hi != lo) {
            // The next rank is the smallest element of the unsorted tail, which saves a second
            // nth_element.
            b = *std::min_element(v.begin() + ptrdiff_t(lo) + 1, v.end());
        }
        done = lo;
        return a + (b - a) * (pos - double(lo));
    };
    size_t done = 0;
    s.q25 = quantile(0.25, done);
    s.q50 = quantile(0.50, done);
    s.q75 = quantile(0.75, done);
    return s;
}

// Quotes text the way Python's repr does: single quotes by default, double quotes only if the text
// has a single quote and no double quote. Thus it's becomes "it's", while text with both kinds
// keeps single quotes outside and escapes those inside.
QString py_str_repr(const QString &s)
{
    const bool has_single = s.contains(QLatin1Char('\''));
    const bool has_double = s.contains(QLatin1Char('"'));
    const QChar quote = has_single && !has_double ? QLatin1Char('"') : QLatin1Char('\'');
    QString out(quote);
    for (QChar c : s) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == quote)
            out += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    out += quote;
    return out;
}

// Turns the null pointer of a failed lookup into an error that names the column, so callers can
// use the reference without a check.
const Column &require_column(const DataFrame &df, const QString &name)
{
    const Column *c = df.column(name);
    if (!c)
        throw ZLVError(QStringLiteral("Column \"%1\" does not exist.").arg(name));
    return *c;
}

} // namespace

// Gives ten equal-width bins and the summary numbers for one numeric or boolean column. Without
// present values the edges run from 0 to 1, the bins are all zero and the statistics other than
// the counts and sum are NaN.
ColStats compute_col_stats(const DataFrame &df, const QString &col_name)
{
    const Column &col = require_column(df, col_name);
    if (!dtype_is_numeric(col.dtype()) && col.dtype() != DType::Bool)
        throw ZLVError(QStringLiteral("Column \"%1\" holds %2 values; statistics need numbers.")
                           .arg(col_name, col.dtype_name()));
    ColStats out;
    out.col_name = col_name;
    out.is_boolean_field = col.dtype() == DType::Bool;
    std::vector<double> v = present_values(col);
    // The histogram comes first: summarize() reorders the values.
    double lo = 0, hi = 1;
    if (!v.empty()) {
        lo = *std::min_element(v.begin(), v.end());
        hi = *std::max_element(v.begin(), v.end());
        // A constant column would give a zero span and a division by zero in scale. If all values
        // are 5, the range becomes 4.5 to 5.5 and they land in bin 5, whose lower edge is 5.
        if (lo == hi) {
            // Half a unit either side, or more where half a unit is lost in the value's
            // precision (from 2^53 on): the bins must stay apart.
            const double pad = std::max(0.5, std::abs(lo) * 1e-9);
            // At the end of the range only the side that stays finite widens.
            if (std::isfinite(lo - pad))
                lo -= pad;
            if (std::isfinite(hi + pad))
                hi += pad;
        }
    }
    constexpr int BINS = 10;
    // The span of two huge values of opposite sign overflows: then each bound is weighed alone.
    const double span = hi - lo;
    const bool overflow = !std::isfinite(span);
    out.bin_edges.resize(BINS + 1);
    for (int i = 0; i <= BINS; ++i) {
        const double t = double(i) / BINS;
        out.bin_edges[size_t(i)] = overflow ? lo * (1 - t) + hi * t : lo + span * t;
    }
    // The outer edges are set exactly, since the interpolation above may round them slightly away
    // from lo and hi.
    out.bin_edges[0] = lo;
    out.bin_edges[BINS] = hi;
    out.hist_values.assign(BINS, 0);
    const double scale = BINS / span;
    for (double x : v) {
        // Dividing by BINS before subtracting keeps the difference finite where hi - lo is not. In
        // that case scale is 0 and goes unused.
        const double position = overflow ? (x / BINS - lo / BINS) / (hi / BINS - lo / BINS) * BINS : (x - lo) * scale;
        // The maximum has position 10 and is clamped into bin 9, so the last bin includes its
        // upper edge while the others exclude theirs. A non-finite position must not reach the
        // cast to int, which would be undefined.
        int b = std::isfinite(position) ? int(std::clamp(position, 0.0, double(BINS - 1))) : (x > lo ? BINS - 1 : 0);
        // Rounding may put a value one bin off its edges; the edges decide.
        if (b > 0 && x < out.bin_edges[size_t(b)])
            --b;
        else if (b < BINS - 1 && x >= out.bin_edges[size_t(b) + 1])
            ++b;
        ++out.hist_values[size_t(b)];
    }
    const NumericSummary s = summarize(v);
    out.stats.insert(QStringLiteral("count"), double(s.count));
    out.stats.insert(QStringLiteral("missing"), double(col.size() - s.count));
    out.stats.insert(QStringLiteral("sum"), s.count ? s.sum : 0.0);
    out.stats.insert(QStringLiteral("mean"), s.mean);
    out.stats.insert(QStringLiteral("std"), s.std);
    out.stats.insert(QStringLiteral("min"), s.min);
    out.stats.insert(QStringLiteral("25%"), s.q25);
    out.stats.insert(QStringLiteral("50%"), s.q50);
    out.stats.insert(QStringLiteral("75%"), s.q75);
    out.stats.insert(QStringLiteral("max"), s.max);
    return out;
}

// The layout depends on the columns: if at least one is numeric, only the numeric ones are
// described, with eight statistics. Otherwise each column gets count, unique, top and freq as
// text.
DataFrame::Ptr describe_df(const DataFrame &df)
{
    std::vector<int> numeric;
    for (int c = 0; c < df.column_count(); ++c) {
        if (dtype_is_numeric(df.column(c).dtype()))
            numeric.push_back(c);
    }
    DataFrameBuilder b;
    const int stat_col = b.add_column(QStringLiteral("stat"), DType::Object);
    if (!numeric.empty()) {
        static const char *const names[] = {"count", "mean", "std", "min", "25%", "50%", "75%", "max"};
        for (const char *n : names)
            b.append_string(stat_col, std::string_view(n));
        for (int c : numeric) {
            const int out = b.add_column(df.column(c).name(), DType::Float64);
            std::vector<double> v = present_values(df.column(c));
            const NumericSummary s = summarize(v);
            // The order must match names above, because values are appended by position and the
            // stat column supplies the row labels.
            for (double x : {double(s.count), s.mean, s.std, s.min, s.q25, s.q50, s.q75, s.max})
                b.append_double(out, x);
        }
        return b.build();
    }
    for (const char *n : {"count", "unique", "top", "freq"})
        b.append_string(stat_col, std::string_view(n));
    for (int c = 0; c < df.column_count(); ++c) {
        const Column &col = df.column(c);
        const int out = b.add_column(col.name(), DType::Object);
        // Counts by text form; the first value to reach the highest count is the top.
        std::unordered_map<std::string, qint64> counts;
        // Keeps keys in order of first appearance, since the iteration order of the hash map is
        // unspecified and would make the choice between ties arbitrary.
        std::vector<std::string> order;
        qint64 present = 0;
        for (qsizetype r = 0; r < col.size(); ++r) {
            if (col.is_null(r))
                continue;
            ++present;
            std::string key;
            if (col.dtype() == DType::Object) {
                const auto sv = col.string_view(r);
                key.assign(sv.data(), sv.size());
            } else {
                key = col.text(r).toStdString();
            }
            auto [it, inserted] = counts.try_emplace(key, 0);
            if (inserted)
                order.push_back(key);
            ++it->second;
        }
        QString top;
        qint64 freq = 0;
        for (const std::string &k : order) {
            // The strict comparison leaves ties with the value that appeared first: b, a, a, b
            // gives b with frequency 2.
            if (counts[k] > freq) {
                freq = counts[k];
                top = QString::fromStdString(k);
            }
        }
        b.append_string(out, QString::number(present));
        b.append_string(out, QString::number(counts.size()));
        if (present) {
            b.append_string(out, top);
            b.append_string(out, QString::number(freq));
        } else {
            // A column without values has no top, but two cells must still be appended to keep it
            // as long as the stat column.
            b.append_null(out);
            b.append_null(out);
        }
    }
    return b.build();
}

// An empty list gives [], and the names a and it's give ['a', "it's"].
QString python_list_repr(const QStringList &names)
{
    QStringList parts;
    for (const QString &n : names)
        parts << py_str_repr(n);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Groups rows by the index columns and aggregates the value column, either into one result column
// or, given column_name, into one per distinct value of that column. Column names and values enter
// the SQL only through sql_identifier and sql_literal.
QuickPivotResult quick_pivot(const DataFrame::Ptr &df, const QString &value_column,
                             const QStringList &arr_index_col_name, const std::optional<QString> &column_name,
                             const QString &summary_method)
{
    // Matched as prefixes of the lower-cased method, first hit wins: Average gives avg and stddev
    // gives stddev_samp, while mean matches nothing and throws.
    static const std::pair<const char *, const char *> aggs[] = {
        {"average", "avg"}, {"sum", "sum"}, {"median", "median"}, {"min", "min"},
        {"max", "max"},     {"std", "stddev_samp"}, {"var", "var_samp"}, {"prod", "product"},
    };
    const QString method = summary_method.toLower();
    QString agg;
    for (const auto &[prefix, fn] : aggs) {
        if (method.startsWith(QLatin1String(prefix))) {
            agg = QLatin1String(fn);
            break;
        }
    }
    if (agg.isEmpty())
        throw ZLVError(QStringLiteral("Unknown Aggregation function for quick pivot: ") + summary_method);
    if (!df)
        throw ZLVError(QStringLiteral("The worksheet has no data."));
    if (arr_index_col_name.isEmpty())
        throw ZLVError(QStringLiteral("Please choose at least one column to group by."));
    QStringList used = arr_index_col_name;
    used << value_column;
    if (column_name)
        used << *column_name;
    // Checks existence as well as duplicates, so the lookup of the value column further down can
    // be dereferenced. A column serving both as group and as value counts as a duplicate.
    for (const QString &c : used) {
        require_column(*df, c);
        if (used.count(c) > 1)
            throw ZLVError(QStringLiteral("Column \"%1\" is used more than once in the quick pivot.").arg(c));
    }

    QStringList keys;
    QStringList not_null;
    for (const QString &c : arr_index_col_name) {
        keys << sql_identifier(c);
        not_null << sql_identifier(c) + QStringLiteral(" IS NOT NULL");
    }
    const QString value = sql_identifier(value_column);
    // Sums of whole numbers stay whole numbers.
    const bool whole_sum = agg == QLatin1String("sum") && dtype_is_integer(df->column(value_column)->dtype());
    // Only a sum over an integer column is cast; an average or deviation of integers can be
    // fractional and passes through unchanged.
    const auto wrap_whole = [whole_sum](const QString &expr) {
        return whole_sum ? QStringLiteral("CAST(%1 AS BIGINT)").arg(expr) : expr;
    };
    QStringList value_exprs;
    if (column_name) {
        const QString label = sql_identifier(*column_name);
        not_null << label + QStringLiteral(" IS NOT NULL");
        // The distinct values must be known before the main query is written, as each becomes a
        // column of its own. ORDER BY 1 fixes their order from left to right.
        const DataFrame::Ptr distinct = run_sql({{QStringLiteral("df"), df}},
                                                QStringLiteral("SELECT DISTINCT %1 FROM df WHERE %1 IS NOT NULL ORDER BY 1")
                                                    .arg(label));
        const Column &vals = distinct->column(0);
        for (qsizetype i = 0; i < vals.size(); ++i) {
            // The filter limits each aggregate to its own value: with values a and b, column a
            // aggregates only the rows labelled a. A group without such rows still appears, with a
            // null there for aggregates such as sum.
            value_exprs << wrap_whole(QStringLiteral("%1(%2) FILTER (WHERE %3 = %4)").arg(agg, value, label, sql_literal(vals.value(i))))
                               + QStringLiteral(" AS ") + sql_identifier(vals.text(i));
        }
    } else {
        value_exprs << wrap_whole(QStringLiteral("%1(%2)").arg(agg, value)) + QStringLiteral(" AS ")
                           + sql_identifier(summary_method + QStringLiteral(" of ") + value_column);
    }
    // All three parts go into one arg() call, which replaces them in a single pass, so a column
    // name containing %2 is not mistaken for a placeholder.
    const QString sql = QStringLiteral("SELECT %1, %2 FROM df WHERE %3 GROUP BY %1 ORDER BY %1")
                            .arg(keys.join(QStringLiteral(", ")), value_exprs.join(QStringLiteral(", ")),
                                 not_null.join(QStringLiteral(" AND ")));
    DataFrame::Ptr table = run_sql({{QStringLiteral("df"), df}}, sql);

    // Drop value columns and rows whose value cells are all missing.
    const int nkeys = int(arr_index_col_name.size());
    QStringList keep;
    for (int c = 0; c < table->column_count(); ++c) {
        if (c < nkeys || table->column(c).null_count() < table->row_count())
            keep << table->column(c).name();
    }
    table = table->select_columns(keep);
    std::vector<qsizetype> rows;
    for (qsizetype r = 0; r < table->row_count(); ++r) {
        for (int c = nkeys; c < table->column_count(); ++c) {
            if (!table->is_null(r, c)) {
                rows.push_back(r);
                // One filled value cell is enough to keep the row, and stopping here prevents
                // adding it twice.
                break;
            }
        }
    }
    // The row numbers were gathered in ascending order, so taking them preserves the sorting by
    // key.
    if (qsizetype(rows.size()) != table->row_count())
        table = table->take(rows);

    QuickPivotResult out;
    out.quick_pivot_df = table->without_row_labels();
    // Shows the method as the caller wrote it, not the SQL function it was mapped to.
    out.quick_pivot_summary = QStringLiteral("Quick pivot summary: \nColumn: ") + (column_name ? *column_name : QStringLiteral("None"))
                              + QStringLiteral(" \nCells: ") + summary_method + QStringLiteral(" of ") + value_column
                              + QStringLiteral(" \nGroup by: ") + python_list_repr(arr_index_col_name) + QLatin1Char(' ');
    return out;
}
