#pragma once

// Statistics and summaries of a frame, computed in the client: the mini histogram's column
// statistics, quick statistics and quick pivots.

#include "dataframe.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// Statistics of one column for the mini histogram and the status bar.
struct ColStats
{
    QString col_name;
    // Counts per bin (10 bins of equal width between min and max).
    std::vector<qint64> hist_values;
    // Bin boundaries, one more than the bins.
    std::vector<double> bin_edges;
    // "count" (values present), "missing", "mean", "std" (n - 1), "min", "25%", "50%", "75%",
    // "max" and "sum"; NaN where a figure does not exist (e.g. std of one value).
    QMap<QString, double> stats;
    bool is_boolean_field = false;
};

using ColStatsPtr = std::shared_ptr<ColStats>;

// Statistics of a numeric or boolean column: count, missing, sum, mean, std (n - 1), min,
// quartiles by linear interpolation, max, and a histogram of 10 equal-width bins from min to
// max (the last bin includes max; a column of one value gets the bin range value +- 0.5).
// Booleans count as 0 and 1. Throws ZLVError for a missing column or another type.
ColStats compute_col_stats(const DataFrame &df, const QString &col_name);

// Descriptive statistics, one row per statistic, the statistic's name in the first column
// "stat". With numeric columns (integers, floats; not booleans) only those are described by
// count, mean, std, min, 25%, 50%, 75% and max; otherwise every column by count, unique, top
// and freq (as text). Missing values are left out.
DataFrame::Ptr describe_df(const DataFrame &df);

struct QuickPivotResult
{
    DataFrame::Ptr quick_pivot_df;
    QString quick_pivot_summary;
};

// A pivot table: groups by `arr_index_col_name` (sorted ascending, missing keys dropped), one
// value column per distinct value of `column_name` (ascending, named by its text) or, without
// it, one column named "<summary_method> of <value_column>". The aggregation is chosen by the
// lower-cased method's prefix: average, sum, median, min, max, std, var, prod. All-missing rows
// and columns are dropped. Throws ZLVError "Unknown Aggregation function for quick pivot: ..."
// for other methods, and for a column used twice.
QuickPivotResult quick_pivot(const DataFrame::Ptr &df, const QString &value_column,
                             const QStringList &arr_index_col_name, const std::optional<QString> &column_name,
                             const QString &summary_method);

// A list of names written as data people's scripts print it: ['Year', 'Month'].
QString python_list_repr(const QStringList &names);
