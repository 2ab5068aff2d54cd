// The in-memory filter against DuckDB: a compiled filter's tree, read off the frame, keeps the
// same rows as DuckDB running the same filter's SQL.

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/engine/expr/exprlang.h"
#include "zelvorantcore/engine/expr/exprtree.h"

#include <QTest>

#include <cmath>
#include <limits>

// Most tests here run one condition twice, once as a CompiledExpr with its tree and once as its
// bare SQL text, and demand equal results. DuckDB's answer is the reference, so no expected rows
// are written down.
class TstFrameFilter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void same_rows_as_engine_data();
    void same_rows_as_engine();
    void row_limit_keeps_first_rows_data();
    void row_limit_keeps_first_rows();
    void errors_still_reported();
    void text_codes_give_same_rows_data();
    void distinct_texts_searched_as_engine_data();
    void distinct_texts_searched_as_engine();
    void text_codes_give_same_rows();
    void arithmetic_on_picks_as_engine_data();
    void arithmetic_on_picks_as_engine();

private:
    CompiledExpr compile(const QString &expression) const;
    // Built once in initTestCase and only read after that. A test that needs altered storage, such
    // as text_codes_give_same_rows, works on a copy.
    DataFrame::Ptr m_df;
};

// Over 65,536 rows, so that several threads each take a share; every kind of edge value repeats.
void TstFrameFilter::initTestCase()
{
    DataFrameBuilder b;
    // The returned index addresses the column in the append calls. The loop appends exactly one
    // value or null per row to every column, which keeps them equally long.
    const int n = b.add_column(QStringLiteral("n"), DType::Int64);
    const int small = b.add_column(QStringLiteral("small"), DType::Int8);
    const int big = b.add_column(QStringLiteral("big"), DType::UInt64);
    const int price = b.add_column(QStringLiteral("price"), DType::Float64);
    const int ratio = b.add_column(QStringLiteral("ratio"), DType::Float32);
    const int paid = b.add_column(QStringLiteral("paid"), DType::Bool);
    const int when = b.add_column(QStringLiteral("when"), DType::DateTime);
    const int name = b.add_column(QStringLiteral("name"), DType::Object);
    const int mixed = b.add_column(QStringLiteral("Mixed Case"), DType::Int32);
    // Chosen to differ in case, in a trailing space, in length and in a first letter of two UTF-8
    // bytes, so that sloppy text comparison shows.
    const QStringList names{QStringLiteral("alpha"), QStringLiteral("Alpha"), QString(), QStringLiteral("a longer text than seven bytes"),
                            QStringLiteral("émile"), QStringLiteral("zeta"), QStringLiteral("alpha "), QStringLiteral("b")};
    // Moments are counted in microseconds, so a day is 86,400 million of them.
    const qint64 day = 86400LL * 1000000LL;
    const qsizetype rows = 70000;
    for (qsizetype r = 0; r < rows; ++r) {
        // Scatters the row number the same way on every run. Row 0 gives 0, which satisfies each
        // "missing" test below, so that row is null in seven columns. Row 1 gives 427799, hence n
        // = 427799 % 200 - 100 = 99.
        const quint64 h = quint64(r) * 2654435761u % 1000003;
        if (h % 17 == 0)
            b.append_null(n);
        else if (h % 101 == 1)
            b.append_int(n, r % 2 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min());
        else
            b.append_int(n, qint64(h % 200) - 100);
        // The values run through the whole Int8 range, from -128 to 127, so comparisons with -128
        // or with 300 meet its edges.
        if (h % 23 == 0)
            b.append_null(small);
        else
            b.append_int(small, qint64(h % 256) - 128);
        // A third or so of the cells lie just under the unsigned 64-bit maximum, where a detour
        // through a signed integer would turn them negative.
        b.append_uint(big, h % 3 == 0 ? std::numeric_limits<quint64>::max() - h : h);
        // Prices are tenths from 0.0 to 99.9, with some infinities and negative zeros mixed in;
        // -0.0 must compare equal to 0.
        if (h % 13 == 0)
            b.append_null(price);
        else if (h % 97 == 0)
            b.append_double(price, h % 2 ? std::numeric_limits<double>::infinity() : -0.0);
        else
            b.append_double(price, double(h % 1000) / 10.0);
        // Steps of a quarter from -3.0 to 9.25 are exact in Float32, so an equality such as 2.25
        // finds cells: (2.25 + 3) * 4 = 21.
        if (h % 19 == 0)
            b.append_null(ratio);
        else
            b.append_double(ratio, double(h % 50) / 4.0 - 3.0);
        if (h % 11 == 0)
            b.append_null(paid);
        else
            b.append_bool(paid, h % 3 == 1);
        // Moments lie eight hours apart, each one microsecond past the step. The earliest is
        // 1970-01-01 00:00:00.000001, which the equality case looks for, and none falls exactly on
        // midnight.
        if (h % 29 == 0)
            b.append_null(when);
        else
            b.append_datetime(when, qint64(h % 4000) * day / 3 + 1);
        if (h % 31 == 0)
            b.append_null(name);
        else
            b.append_string(name, names[qsizetype(h % quint64(names.size()))]);
        // This column has no nulls, and its name with a capital and a space needs quoting in the
        // SQL.
        b.append_int(mixed, qint64(h % 7));
    }
    m_df = b.build();
}

CompiledExpr TstFrameFilter::compile(const QString &expression) const
{
    ExprSchema schema;
    // Types are derived from the frame itself, so a column added in initTestCase can be used in
    // expressions without touching this method.
    for (const Column &c : m_df->columns())
        schema.columns << ExprColumn{c.name(), expr_type_from_dtype(c.dtype_name())};
    return compile_filter_expression(expression, schema);
}

void TstFrameFilter::same_rows_as_engine_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<bool>("fast");
    // The flag says whether the in-memory filter must take the condition. It is checked in both
    // directions, so widening or narrowing what that filter accepts means changing flags here.
    // Literals with an exact binary form, such as 50.5 or 12.5, are taken; 0.1 and 12.3 are not.
    // For the Float32 column, 16777217 is the first whole number that type cannot hold.
    const std::pair<const char *, bool> cases[] = {
        // Numbers, with missing values and NaN among the cells.
        {"col[price] > 50 and col[paid]", true},
        {"col[price] > 50.5 or not col[paid]", true},
        {"col[price] <= 0 or col[price] == -0.0", true},
        {"col[price] >= 1e2", true},
        {"col[price] != 12.5", true},
        {"col[price] == BLANK", true},
        {"col[price] != BLANK and col[ratio] < 0", true},
        {"not col[price]", true},
        {"col[price] > '50'", true},
        {"col[ratio] >= -1 and col[ratio] < 2.0", true},
        {"col[ratio] == 2.25", true},
        {"col[n] > -5 and col[n] <= 30", true},
        {"col[n] == 9223372036854775807 or col[n] == -9223372036854775807", true},
        {"col[n] > 1.5", true},
        {"5 < col[n]", true},
        {"1 < col[n] <= 40", true},
        {"col[n] == '5'", true},
        {"not col[n]", true},
        {"col[small] < -100 or col[small] >= 300", true},
        {"col[big] > 1.8e19", true},
        {"col[big] < -1 or col[big] == 5", true},
        {"col[big] >= 500000", true},
        // Lists, with BLANK among the values.
        {"col[small] == [1, 2, 3, -128]", true},
        {"col[small] != [1, BLANK]", true},
        {"col[n] == [1, 2, BLANK]", true},
        {"col[price] == [50.5, BLANK]", true},
        {"col[n] != [1, 2]", true},
        {"col[name] == ['b', 'a longer text than seven bytes']", true},
        {"col[when] == ['1970-01-01 00:00:00.000001', '1972-01-01']", true},
        // Booleans.
        {"col[paid] == True", true},
        {"col[paid] != False", true},
        {"not col[paid]", true},
        {"col[paid] == 'true'", true},
        // Dates and times against texts.
        {"col[when] > '1975-06-01 12:00:00'", true},
        {"col[when] <= '1972-01-01'", true},
        {"col[when] == '1970-01-01 00:00:00.000001'", true},
        {"col[when] == BLANK", true},
        {"col[when] or col[paid]", true},
        // Texts compare by their bytes.
        {"col[name] == 'alpha'", true},
        {"col[name] > 'Alpha' and col[name] < 'zeta'", true},
        {"col[name] >= 'é'", true},
        {"col[name] == ''", true},
        {"col[name] != 'alpha'", true},
        {"col[name] == BLANK", true},
        {"col[name] != BLANK", true},
        {"col[Mixed Case] == 3 and col[name] == 'b'", true},
        // Constants and missing values.
        {"BLANK == BLANK", true},
        {"col[price] > 10 or BLANK", true},
        {"False or col[paid]", true},
        {"col[n] + BLANK == BLANK", true},
        {"col[small] == BLANK or col[n] != BLANK", true},
        // Precedence: not before and before or.
        {"not col[price] > 10 and col[paid] or col[name] == 'b'", true},
        {"not (col[price] > 10 and (col[paid] or col[name] == 'b'))", true},
        {"col[paid] or col[n] > 5 and col[small] < 0", true},
        // Left to DuckDB: the results must still agree.
        {"col[price] > 0.1", false},
        {"col[price] != 12.3", false},
        {"col[ratio] > 0.1", false},
        {"col[ratio] < 16777217", false},
        {"col[paid] == 1", false},
        {"col[name] == 5", false},
        {"col[name] == ['b', 5]", false},
        {"col[name] or col[paid]", false},
        // Text tests by the texts' bytes; a missing text passes none.
        {"col[name].startswith('a')", true},
        {"col[name].contains('ph') or col[paid]", true},
        {"col[name].contains('e')", true},
        {"col[name].contains('than seven')", true},
        {"col[name].contains('')", true},
        {"col[name].startswith('')", true},
        {"col[name].endswith('a')", true},
        {"col[name].endswith('bytes')", true},
        {"col[name].endswith('alpha ')", true},
        {"col[name].startswith('é') or col[name].contains('mil')", true},
        {"not col[name].contains('lph')", true},
        {"col[name].contains('a longer text than seven bytes, longer')", true},
        {"col[n].contains('1')", false},
        {"col[name].contains(col[name])", false},
        {"col[n] + 1 > 5", false},
        {"-col[price] > 3", false},
        {"col[n] == col[small]", false},
        {"col[when] > '1975-06-01' and col[name] + 'x' == 'bx'", false},
    };
    // The expression doubles as the row name, so a failure shows the condition itself. Some
    // contain é, hence the UTF-8 conversion.
    for (const auto &[expression, fast] : cases)
        QTest::newRow(expression) << QString::fromUtf8(expression) << fast;
}

// The oracle is DuckDB running the SQL the filter step would hand it.
void TstFrameFilter::same_rows_as_engine()
{
    QFETCH(QString, expression);
    QFETCH(bool, fast);
    const CompiledExpr condition = compile(expression);
    // A condition without a tree counts as not fast, and the short circuit keeps the tree from
    // being dereferenced then. Without this check, a condition that quietly went to DuckDB would
    // still pass the comparison below.
    QCOMPARE(condition.tree && zlv_detail::simple_filter_positions(*m_df, *condition.tree, nullptr).has_value(), fast);
    // The first call gets the compiled condition and may use its tree; the second gets only the
    // SQL text.
    const DataFrame::Ptr rows = filter_rows(m_df, condition);
    const DataFrame::Ptr engine = filter_rows(m_df, condition.sql);
    // Equal counts come first because the loop reads both frames by the same index, and QCOMPARE
    // leaves the function if they differ.
    QCOMPARE(rows->row_count(), engine->row_count());
    for (qsizetype r = 0; r < rows->row_count(); ++r) {
        // Labels are compared as well as cells, since two different source rows can hold the same
        // values.
        if (rows->row_label(r) != engine->row_label(r))
            QFAIL(qPrintable(QStringLiteral("row %1 differs").arg(r)));
    }
    // Cell values are compared as one delimited text, after the labels have shown that the rows
    // correspond.
    QCOMPARE(rows->to_delimited(), engine->to_delimited());
}

void TstFrameFilter::row_limit_keeps_first_rows_data()
{
    QTest::addColumn<qsizetype>("limit");
    // The same number goes to max_rows and to head, so both have to agree on what 0 means.
    QTest::newRow("none") << qsizetype(0);
    QTest::newRow("within the first range") << qsizetype(10);
    // About one price in thirteen is missing, which leaves roughly 64,600 rows, so this limit
    // still cuts some off, but only after most of the frame has been read.
    QTest::newRow("across ranges") << qsizetype(60000);
    // More than the 70,000 rows of the frame, so the limit must have no effect.
    QTest::newRow("more than kept") << qsizetype(1000000);
}

void TstFrameFilter::row_limit_keeps_first_rows()
{
    QFETCH(qsizetype, limit);
    const CompiledExpr condition = compile(QStringLiteral("col[price] != BLANK"));
    SqlOptions options;
    options.max_rows = limit;
    const DataFrame::Ptr rows = filter_rows(m_df, condition, options);
    // The reference filters everything first and cuts afterwards. The limited run must give the
    // same leading rows in frame order, even if its ranges finish in another order.
    const DataFrame::Ptr expected = filter_rows(m_df, condition.sql)->head(limit);
    QCOMPARE(rows->row_count(), expected->row_count());
    for (qsizetype r = 0; r < rows->row_count(); ++r) {
        if (rows->row_label(r) != expected->row_label(r))
            QFAIL(qPrintable(QStringLiteral("row %1 differs").arg(r)));
    }
    QCOMPARE(rows->to_delimited(), expected->to_delimited());
}

// The in-memory path must not swallow a failure or answer with an empty frame: in each case here a
// ZLVError has to reach the caller.
void TstFrameFilter::errors_still_reported()
{
    // A date that does not exist is DuckDB's to refuse.
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(m_df, compile(QStringLiteral("col[when] > '2024-02-30'"))));
    // A condition compiled for a column the frame no longer has.
    ExprSchema schema;
    // The schema lists a column that the frame lacks, so the condition compiles and the mismatch
    // can only show up when the rows are filtered.
    schema.columns << ExprColumn{QStringLiteral("gone"), ExprType::INTEGER};
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(m_df, compile_filter_expression(QStringLiteral("col[gone] > 1"), schema)));
    // The flag is already set when the filter starts, so the outcome does not depend on timing.
    // Only its address is passed on, so it has to outlive the call.
    std::atomic_bool cancel{true};
    SqlOptions options;
    options.cancel = &cancel;
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(m_df, compile(QStringLiteral("col[price] > 1")), options));
}

// Formula arithmetic computed for the rows a filter picked, without gathering them, against
// DuckDB running the formula's SQL over the gathered rows: the extremes of the fixture give
// infinities, NaN, missing operands, divisions by zero and whole numbers beyond 64 bits. Forms
// the SQL would compute otherwise (decimal literals, unsigned 64-bit whole numbers, a lone column)
// are left to it.
void TstFrameFilter::arithmetic_on_picks_as_engine_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("formula");
    // native says whether arithmetic_of must accept the formula; fails says that computing it must
    // throw, in DuckDB and in memory alike.
    QTest::addColumn<bool>("native");
    QTest::addColumn<bool>("fails");
    QTest::newRow("int64 times decimal") << "col[paid] == True" << "col[n] * col[price]" << true << false;
    QTest::newRow("uint64 plus float32") << "col[small] > 0" << "col[big] + col[ratio]" << true << false;
    // Some prices are 0.0 or -0.0, so the divisor really is zero in part of the rows.
    QTest::newRow("division by zero") << "col[Mixed Case] != 3" << "col[small] / col[price]" << true << false;
    QTest::newRow("whole numbers divided") << "col[price] > 20" << "col[n] / col[Mixed Case]" << true << false;
    QTest::newRow("nested with a literal") << "col[paid] == False" << "(col[price] - col[ratio]) * 3 + col[n]" << true << false;
    // No cell of n holds 1234567, and missing cells pass !=, so every row is picked. The next case
    // turns the test round and picks none, yet the result must still have the right type.
    QTest::newRow("every row") << "col[n] != 1234567" << "col[ratio] - col[price]" << true << false;
    QTest::newRow("no row") << "col[n] == 1234567" << "col[ratio] * col[price]" << true << false;
    QTest::newRow("whole numbers with missing ones") << "col[paid] == True" << "col[small] * col[Mixed Case] - 7" << true << false;
    QTest::newRow("whole numbers inside a decimal") << "col[paid] == False" << "(col[small] + col[Mixed Case]) / 2" << true << false;
    // The extremes of n are the 64-bit limits, and doubling either of them no longer fits.
    QTest::newRow("whole numbers beyond 64 bits") << "col[paid] == True" << "col[n] * 2" << true << true;
    // Every picked row lacks small, so the sum as a whole would be missing, but the product before
    // it still overflows and has to be reported.
    QTest::newRow("beyond 64 bits beside a missing one") << "col[small] == BLANK" << "col[n] * 2 + col[small]" << true << true;
    // The lowest value minus 1 overflows before the division. Having a decimal as the final result
    // does not excuse the whole-number step.
    QTest::newRow("beyond 64 bits inside a decimal") << "col[paid] == True" << "(col[n] - 1) / 2" << true << true;
    // The filter leaves out the extremes, so the formula must succeed: rows that were not picked
    // may not raise an error.
    QTest::newRow("beyond 64 bits only in rows left out") << "col[n] < 1000 and col[n] > -1000" << "col[n] * 2 - col[small]" << true << false;
    // No column takes part, so the length of the result can come only from the picks: one 6 for
    // each picked row.
    QTest::newRow("whole-number literal alone") << "col[paid] == True" << "2 * 3" << true << false;
    QTest::newRow("unsigned 64-bit whole numbers") << "col[paid] == True" << "col[big] * 2" << false << false;
    QTest::newRow("lone column") << "col[paid] == True" << "col[ratio]" << false << false;
    QTest::newRow("decimal literal") << "col[paid] == True" << "col[price] * 0.1" << false << false;
    // This is 2 to the power 53 plus 1, the first whole number a double cannot hold. Converting it
    // would silently change the operand.
    QTest::newRow("literal beyond exact doubles") << "col[paid] == True" << "col[price] * 9007199254740993" << false << false;
    QTest::newRow("text column") << "col[paid] == True" << "col[name] * 2" << false << false;
}

void TstFrameFilter::arithmetic_on_picks_as_engine()
{
    QFETCH(QString, filter);
    QFETCH(QString, formula);
    QFETCH(bool, native);
    QFETCH(bool, fails);
    // Each filter in the data has to be one that the in-memory filter accepts, because its tree is
    // dereferenced here and the picks are required below.
    const auto picks = zlv_detail::simple_filter_positions(*m_df, *compile(filter).tree, nullptr);
    QVERIFY(picks);
    ExprSchema schema;
    for (const Column &c : m_df->columns())
        schema.columns << ExprColumn{c.name(), expr_type_from_dtype(c.dtype_name())};
    CompiledExpr expr;
    try {
        // Formula mode accepts an expression that yields a value; a filter has to be a condition.
        expr = compile_expression(formula, ExprMode::FORMULA, schema, nullptr);
    } catch (const ExprError &) {
        QVERIFY(!native); // a text times a number does not compile
        return;
    }
    QVERIFY(expr.typed);
    // This step only decides whether the formula can be computed in memory; nothing is calculated
    // until arithmetic_on_picks runs.
    const auto tree = zlv_detail::arithmetic_of(*expr.typed, m_df->columns());
    QCOMPARE(bool(tree), native);
    if (!tree)
        return;
    // DuckDB needs the picked rows as a frame of their own, whereas arithmetic_on_picks reads the
    // full columns through the positions. Row r of both results therefore belongs to the same
    // pick.
    const DataFrame::Ptr rows = zlv_detail::take_picks(*m_df, *picks);
    const QString sql = QStringLiteral("SELECT %1 AS v FROM df").arg(expr.sql);
    if (fails) {
        // A result that does not fit fails both, wherever in the rows it lies.
        QVERIFY_THROWS_EXCEPTION(ZLVError, run_sql({{QStringLiteral("df"), rows}}, sql));
        QVERIFY_THROWS_EXCEPTION(ZLVError, zlv_detail::arithmetic_on_picks(m_df->columns(), *tree, *picks, QStringLiteral("v"), nullptr));
        return;
    }
    const Column column = zlv_detail::arithmetic_on_picks(m_df->columns(), *tree, *picks, QStringLiteral("v"), nullptr);
    const DataFrame::Ptr engine = run_sql({{QStringLiteral("df"), rows}}, sql);
    // Wrapping the single column in a frame lets both results be read through the same accessors.
    const DataFrame mine({column});
    QCOMPARE(mine.row_count(), engine->row_count());
    // Equal values are not enough: a whole-number result must not come back as a decimal, or the
    // other way round.
    QCOMPARE(mine.dtype_name(0), engine->dtype_name(0));
    // Nulls are counted on the engine's side and compared at the end with the count that the
    // computed column reports about itself.
    qsizetype missing = 0;
    for (qsizetype r = 0; r < mine.row_count(); ++r) {
        missing += engine->is_null(r, 0);
        // Cells are compared by their text because NaN is not equal to itself as a number, and the
        // formulas can produce it.
        if (mine.is_null(r, 0) != engine->is_null(r, 0) || mine.cell_text(r, 0) != engine->cell_text(r, 0))
            QFAIL(qPrintable(QStringLiteral("row %1: %2, the engine %3").arg(r).arg(mine.cell_text(r, 0), engine->cell_text(r, 0))));
    }
    QCOMPARE(mine.column(0).null_count(), missing);
}

// The slots are declared in the class above, so those defined below this line are run as well.
QTEST_GUILESS_MAIN(TstFrameFilter)
// A text column whose codes were built (a sort or a group-by builds them) is tested once per
// distinct text: the rows kept are DuckDB's, also in a slice that starts inside the storage.
void TstFrameFilter::text_codes_give_same_rows_data()
{
    QTest::addColumn<QString>("expression");
    // Covers text tests, comparisons, a negation and BLANK, since missing cells have to be treated
    // correctly under codes too.
    for (const char *expression : {"col[name].contains('ph')", "col[name].startswith('a')", "col[name].endswith('a')",
                                   "col[name].contains('')", "not col[name].contains('lph')", "col[name] == 'alpha'",
                                   "col[name] != 'b'", "col[name] > 'Alpha' and col[name] < 'zeta'", "col[name] == BLANK"})
        QTest::newRow(expression) << QString::fromUtf8(expression);
}

void TstFrameFilter::text_codes_give_same_rows()
{
    QFETCH(QString, expression);
    // Taking every position in order gives a full copy with the rows unchanged.
    std::vector<qsizetype> all(size_t(m_df->row_count()));
    for (size_t r = 0; r < all.size(); ++r)
        all[r] = qsizetype(r);
    // Storage of its own, so that the codes stay with this copy.
    const DataFrame::Ptr copy = m_df->take(all)->without_row_labels();
    // Called for its side effect: the codes stay with the column's data, which the first check in
    // the loop confirms.
    zlv_detail::text_codes(*copy->column(QStringLiteral("name"))->data());
    const CompiledExpr condition = compile(expression);
    // Row 0 of the slice is row 123 of the storage. A lookup that forgot this offset would read
    // the codes of other rows and keep the wrong ones.
    for (const DataFrame::Ptr &df : {copy, copy->slice(123, copy->row_count() - 500)}) {
        QVERIFY(zlv_detail::kept_text_codes(*df->column(QStringLiteral("name"))->data()));
        // The in-memory filter has to accept the condition, or the comparison below would merely
        // set DuckDB against itself.
        QVERIFY(zlv_detail::simple_filter_positions(*df, *condition.tree, nullptr).has_value());
        const DataFrame::Ptr rows = filter_rows(df, condition);
        const DataFrame::Ptr engine = filter_rows(df, condition.sql);
        // Two empty results would agree without proving anything.
        QVERIFY(rows->row_count() > 0);
        QCOMPARE(rows->row_count(), engine->row_count());
        QCOMPARE(rows->to_delimited(), engine->to_delimited());
    }
}

// Texts of every length up to 70 bytes, nearly all distinct, with two-byte characters and
// neighbours whose ends and starts together would spell a needle: each cell is searched on its
// own (short cells, long cells, a match in the last place, needles longer than a cell).
void TstFrameFilter::distinct_texts_searched_as_engine_data()
{
    QTest::addColumn<QString>("expression");
    // The three long needles are 16, 17 and 18 bytes, made of the same repeating letters, so that
    // partial matches are frequent and lengths around 16 are tried.
    for (const char *expression : {"col[t].contains('ab')", "col[t].contains('abc')", "col[t].contains('cé')", "col[t].contains('é')",
                                   "col[t].contains('ü')", "col[t].contains('end')", "col[t].contains('zend')", "col[t].contains('x')",
                                   "col[t].contains('aba')", "col[t].contains('bcabcabcabcabcab')", "col[t].contains('cabcabcabcabcabca')",
                                   "col[t].contains('abcabcabcabcabcabc')", "col[t].contains('')", "col[t].contains('startend')",
                                   "col[t].startswith('ab')", "col[t].endswith('end')", "col[t].endswith('4start')",
                                   "not col[t].contains('ca') or col[t] == BLANK"})
        QTest::newRow(expression) << QString::fromUtf8(expression);
}

void TstFrameFilter::distinct_texts_searched_as_engine()
{
    QFETCH(QString, expression);
    // Pieces overlap in their letters, so needles such as 'abc' also arise across the border of
    // two pieces. The loop below takes a remainder by 9, which has to stay equal to the number of
    // entries.
    static const char *const pieces[] = {"a", "b", "c", "ab", "bc", "é", "ü", "x", "cab"};
    DataFrameBuilder b;
    const int t = b.add_column(QStringLiteral("t"), DType::Object);
    for (qsizetype r = 0; r < 70000; ++r) {
        const quint64 h = quint64(r) * 2654435761u % 1000003;
        // About one cell in 37 is missing; the continue keeps it to one append per row.
        if (h % 37 == 0) {
            b.append_null(t);
            continue;
        }
        // Neighbours: one ends in "start", the next begins with "end".
        QByteArray text = r % 2 ? "end" : "";
        // The length to reach runs from 0 to 70 bytes, before the row number and the ending are
        // added. Whole pieces are appended, so the last one can overshoot by up to two bytes.
        const size_t length = h % 71;
        // Unsigned overflow wraps, so the sequence is the same on every run. The piece is chosen
        // from the high bits because the low bits of such a generator repeat quickly. The first k
        // is h itself, below 2 to the power 33, so the first piece appended is "a".
        for (quint64 k = h; size_t(text.size()) < length; k = k * 6364136223846793005ULL + 1442695040888963407ULL)
            text += pieces[(k >> 33) % 9];
        // No piece contains a digit, so the row number makes each text distinct. It also gives
        // '4start' its matches, in rows such as 4 and 14.
        text += QByteArray::number(r);
        // Even rows end in "start" and the odd ones after them begin with "end". If cells lie next
        // to each other in memory, a search running over a border would find 'startend', which no
        // single cell contains. Rows 1, 11, 21 and so on get "zend" as a match in the last place.
        if (r % 2 == 0)
            text += "start";
        else if (r % 5 == 1)
            text += "zend";
        b.append_string(t, QString::fromUtf8(text));
    }
    const DataFrame::Ptr df = b.build();
    ExprSchema schema;
    schema.columns << ExprColumn{QStringLiteral("t"), expr_type_from_dtype(df->column(0).dtype_name())};
    const CompiledExpr condition = compile_filter_expression(expression, schema);
    // Makes sure the in-memory search is what gets tested here, not the fallback to DuckDB.
    QVERIFY(condition.tree && zlv_detail::simple_filter_positions(*df, *condition.tree, nullptr).has_value());
    const DataFrame::Ptr rows = filter_rows(df, condition);
    const DataFrame::Ptr engine = filter_rows(df, condition.sql);
    // Every other needle has to be found somewhere, so that an empty result cannot pass unnoticed;
    // 'startend' is the one that must find nothing.
    QVERIFY(rows->row_count() > 0 || expression.contains(QLatin1String("startend")));
    QCOMPARE(rows->row_count(), engine->row_count());
    QCOMPARE(rows->to_delimited(), engine->to_delimited());
}

#include "tst_frame_filter.moc"
