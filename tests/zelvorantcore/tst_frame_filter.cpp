// The in-memory filter against DuckDB: the same conditions over the same frame keep the same rows.

#include "zelvorantcore/engine/dataframe.h"
#include "zelvorantcore/engine/dataframe_p.h"
#include "zelvorantcore/engine/exprlang.h"

#include <QTest>

#include <cmath>
#include <limits>

class TstFrameFilter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void same_rows_as_engine_data();
    void same_rows_as_engine();
    void filter_language_same_rows_data();
    void filter_language_same_rows();
    void row_limit_keeps_first_rows_data();
    void row_limit_keeps_first_rows();
    void errors_still_reported();

private:
    void compare_ways(const QString &where_sql, bool expect_fast);
    DataFrame::Ptr m_df;
};

// Over 65,536 rows, so that several threads each take a share; every kind of edge value repeats.
void TstFrameFilter::initTestCase()
{
    DataFrameBuilder b;
    const int n = b.add_column(QStringLiteral("n"), DType::Int64);
    const int small = b.add_column(QStringLiteral("small"), DType::Int8);
    const int big = b.add_column(QStringLiteral("big"), DType::UInt64);
    const int price = b.add_column(QStringLiteral("price"), DType::Float64);
    const int ratio = b.add_column(QStringLiteral("ratio"), DType::Float32);
    const int paid = b.add_column(QStringLiteral("paid"), DType::Bool);
    const int when = b.add_column(QStringLiteral("when"), DType::DateTime);
    const int name = b.add_column(QStringLiteral("name"), DType::Object);
    const int mixed = b.add_column(QStringLiteral("Mixed Case"), DType::Int32);
    const QStringList names{QStringLiteral("alpha"), QStringLiteral("Alpha"), QString(), QStringLiteral("a longer text than seven bytes"),
                            QStringLiteral("émile"), QStringLiteral("zeta"), QStringLiteral("alpha "), QStringLiteral("b")};
    const qint64 day = 86400LL * 1000000LL;
    const qsizetype rows = 70000;
    for (qsizetype r = 0; r < rows; ++r) {
        const quint64 h = quint64(r) * 2654435761u % 1000003;
        if (h % 17 == 0)
            b.append_null(n);
        else if (h % 101 == 1)
            b.append_int(n, r % 2 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min());
        else
            b.append_int(n, qint64(h % 200) - 100);
        if (h % 23 == 0)
            b.append_null(small);
        else
            b.append_int(small, qint64(h % 256) - 128);
        b.append_uint(big, h % 3 == 0 ? std::numeric_limits<quint64>::max() - h : h);
        if (h % 13 == 0)
            b.append_null(price);
        else if (h % 97 == 0)
            b.append_double(price, h % 2 ? std::numeric_limits<double>::infinity() : -0.0);
        else
            b.append_double(price, double(h % 1000) / 10.0);
        if (h % 19 == 0)
            b.append_null(ratio);
        else
            b.append_double(ratio, double(h % 50) / 4.0 - 3.0);
        if (h % 11 == 0)
            b.append_null(paid);
        else
            b.append_bool(paid, h % 3 == 1);
        if (h % 29 == 0)
            b.append_null(when);
        else
            b.append_datetime(when, qint64(h % 4000) * day / 3 + 1);
        if (h % 31 == 0)
            b.append_null(name);
        else
            b.append_string(name, names[qsizetype(h % quint64(names.size()))]);
        b.append_int(mixed, qint64(h % 7));
    }
    m_df = b.build();
}

void TstFrameFilter::compare_ways(const QString &where_sql, bool expect_fast)
{
    QCOMPARE(zlv_detail::simple_filter_positions(*m_df, where_sql, nullptr).has_value(), expect_fast);
    const DataFrame::Ptr fast = filter_rows(m_df, where_sql);
    const DataFrame::Ptr engine = zlv_detail::filter_rows_in_engine(m_df, where_sql, {}, {});
    QCOMPARE(fast->row_count(), engine->row_count());
    for (qsizetype r = 0; r < fast->row_count(); ++r) {
        if (fast->row_label(r) != engine->row_label(r))
            QFAIL(qPrintable(QStringLiteral("row %1 differs").arg(r)));
    }
    QCOMPARE(fast->to_delimited(), engine->to_delimited());
}

void TstFrameFilter::same_rows_as_engine_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("fast");
    const std::pair<const char *, bool> cases[] = {
        {"price > 50 AND paid", true},
        {"price > 50.5 OR NOT paid", true},
        {"price <= 0 OR price = -0.0", true},
        {"price >= 1e2", true},
        {"price <> 12.3", true},
        {"price IS NULL", true},
        {"price IS NOT NULL AND ratio < 0", true},
        {"(price IS NULL OR isnan(price))", true},
        {"ratio >= -1 AND ratio < 2.0::DOUBLE", true},
        {"ratio = 2.25::DOUBLE", true},
        {"n > -5 AND n <= 30", true},
        {"n = 9223372036854775807 OR n = -9223372036854775807", true},
        {"n > 1.5::DOUBLE", true},
        {"5 < n", true},
        {"small < -100 OR small >= 300", true},
        {"small IN (1, 2, 3, -128)", true},
        {"small NOT IN (1, NULL)", true},
        {"big > 1.8e19", true},
        {"big < -1 OR big = 5", true},
        {"big >= 500000", true},
        {"paid = TRUE", true},
        {"paid <> FALSE", true},
        {"NOT paid", true},
        {"paid IS NOT DISTINCT FROM TRUE", true},
        {"COALESCE(paid, TRUE)", true},
        {"\"when\" > TIMESTAMP '1975-06-01 12:00:00'", true},
        {"\"when\" <= '1972-01-01'", true},
        {"\"when\" = CAST('1970-01-01 00:00:00.000001' AS TIMESTAMP)", true},
        {"name = 'alpha'", true},
        {"name > 'Alpha' AND name < 'zeta'", true},
        {"name >= 'é'", true},
        {"name = ''", true},
        {"name IS DISTINCT FROM 'alpha'", true},
        {"name IS NOT DISTINCT FROM NULL", true},
        {"name IN ('b', 'a longer text than seven bytes')", true},
        {"NAME = 'b' AND \"Mixed Case\" = 3", true},
        {"\"mixed case\" > 2", true},
        {"price > NULL OR paid", true},
        {"TRUE", true},
        {"FALSE OR NULL", true},
        {"NOT (price > 10 AND (paid OR name = 'b'))", true},
        // Left to DuckDB: the results must still agree.
        {"n > 1.5", false},
        {"price > '50'", false},
        {"name LIKE 'a%'", false},
        {"length(name) > 3", false},
        {"n + 1 > 5", false},
        {"price BETWEEN 10 AND 20", false},
        {"ratio > 0.1", false},
    };
    for (const auto &[sql, fast] : cases)
        QTest::newRow(sql) << QString::fromUtf8(sql) << fast;
}

void TstFrameFilter::same_rows_as_engine()
{
    QFETCH(QString, where);
    QFETCH(bool, fast);
    compare_ways(where, fast);
}

void TstFrameFilter::filter_language_same_rows_data()
{
    QTest::addColumn<QString>("expression");
    for (const char *e : {"col[price] > 10", "col[price] > 10 and col[paid]", "col[price] == BLANK", "col[price] != 50.5",
                          "col[n] != 3 or not col[paid]", "col[n] == [1, 2, BLANK]", "col[n] != [1, 2]",
                          "1 < col[n] <= 40", "col[name] == 'alpha'", "col[name] != BLANK", "col[name] >= 'b'",
                          "col[when] > '1975-01-01'", "col[when] == BLANK", "col[ratio] < 1.25",
                          "col[small] == -128", "col[big] > 10", "col[paid] == True", "col[price] > 0.1"})
        QTest::newRow(e) << QString::fromUtf8(e);
}

// What the filter step hands over: the compiled filter language.
void TstFrameFilter::filter_language_same_rows()
{
    QFETCH(QString, expression);
    ExprSchema schema;
    for (const Column &c : m_df->columns())
        schema.columns << ExprColumn{c.name(), expr_type_from_dtype(c.dtype_name())};
    const QString sql = compile_filter_expression(expression, schema).sql;
    const DataFrame::Ptr fast = filter_rows(m_df, sql);
    const DataFrame::Ptr engine = zlv_detail::filter_rows_in_engine(m_df, sql, {}, {});
    QCOMPARE(fast->row_count(), engine->row_count());
    QCOMPARE(fast->to_delimited(), engine->to_delimited());
}

void TstFrameFilter::row_limit_keeps_first_rows_data()
{
    QTest::addColumn<qsizetype>("limit");
    QTest::newRow("none") << qsizetype(0);
    QTest::newRow("within the first range") << qsizetype(10);
    QTest::newRow("across ranges") << qsizetype(60000);
    QTest::newRow("more than kept") << qsizetype(1000000);
}

void TstFrameFilter::row_limit_keeps_first_rows()
{
    QFETCH(qsizetype, limit);
    const QString where = QStringLiteral("price IS NOT NULL");
    SqlOptions options;
    options.max_rows = limit;
    const DataFrame::Ptr fast = filter_rows(m_df, where, {}, options);
    const DataFrame::Ptr all = zlv_detail::filter_rows_in_engine(m_df, where, {}, {});
    const DataFrame::Ptr expected = all->head(limit);
    QCOMPARE(fast->row_count(), expected->row_count());
    for (qsizetype r = 0; r < fast->row_count(); ++r) {
        if (fast->row_label(r) != expected->row_label(r))
            QFAIL(qPrintable(QStringLiteral("row %1 differs").arg(r)));
    }
    QCOMPARE(fast->to_delimited(), expected->to_delimited());
}

void TstFrameFilter::errors_still_reported()
{
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(m_df, QStringLiteral("no_such_column > 1")));
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(m_df, QStringLiteral("\"when\" > TIMESTAMP '2024-02-30'")));
    std::atomic_bool cancel{true};
    SqlOptions options;
    options.cancel = &cancel;
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(m_df, QStringLiteral("price > 1"), {}, options));
}

QTEST_GUILESS_MAIN(TstFrameFilter)
#include "tst_frame_filter.moc"
